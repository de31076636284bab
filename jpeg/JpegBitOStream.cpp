/*
 * Packs variable-length codes into bytes and hands them to an output stream through a staging
 * buffer. Bits pass from the accumulator through the drain step, which stuffs zeros, to the buffer
 * and then the stream. Construct allocates the buffer, open must precede any put, and close
 * flushes what is pending.
 */
#include "jpeg/JpegBitOStream.h"

namespace {

using qel::kJpegBitOStreamBufferSize;

void writeStaged(qel_JpegBitOStream* w) {
  const auto count = static_cast<uint32_t>(w->writePtr - w->buffer);
  if (count == 0) return;
  qel::streamWrite(w->stream, w->buffer, count);
  // Advancing the base as the buffer empties leaves base plus staged bytes, and so the reported
  // position, unchanged.
  w->writtenBase += count;
  w->writePtr = w->buffer;
}

// Sets the empty positions of the partly filled last byte to 1.
void pad(qel_JpegBitOStream* w) {
  const int32_t partial = w->freeBits & 7;
  if (partial == 0) return;
  // With freeBits 13, partial is 5: bits 8 to 12 become 1 and freeBits drops to 8, leaving three
  // whole bytes.
  w->accumulator |= ((1u << partial) - 1) << (w->freeBits & ~7);
  w->freeBits &= ~7;
}

}  // namespace

void qel::bitWriterMakeRoom(qel_JpegBitOStream* w, int32_t bytes) {
  if (w->bufferEnd - w->writePtr < bytes) writeStaged(w);
}

void qel::bitWriterDrain(qel_JpegBitOStream* w) {
  // Four accumulator bytes, each 0xFF and stuffed, need at most 8.
  if (w->bufferEnd - w->writePtr < 8) writeStaged(w);
  // Ends with freeBits at 25 to 32, hence the 25-bit limit on one put.
  while (w->freeBits <= 24) {
    const auto byte = static_cast<uint8_t>(w->accumulator >> 24);
    *w->writePtr++ = byte;
    if (byte == 0xFF) *w->writePtr++ = 0x00;
    w->accumulator <<= 8;
    w->freeBits += 8;
  }
}

QEL_API QelResult qel_construct_JpegBitOStream(qel_JpegBitOStream* writer, qel_Heap* heap) {
  writer->stream = nullptr;
  writer->writtenBase = 0;
  writer->freeBits = 32;
  writer->accumulator = 0;
  writer->heap = heap;
  writer->buffer = static_cast<uint8_t*>(qel_Heap_malloc(heap, kJpegBitOStreamBufferSize));
  writer->writePtr = nullptr;
  writer->bufferEnd =
      writer->buffer != nullptr ? writer->buffer + kJpegBitOStreamBufferSize : nullptr;
  return writer->buffer != nullptr ? QEL_OK : QEL_ERROR_MALLOC;
}

QEL_API QelResult qel_destruct_JpegBitOStream(qel_JpegBitOStream* writer) {
  // Staged bytes are not flushed here, so close must come first.
  qel_Heap_free(writer->heap, writer->buffer);
  writer->buffer = writer->writePtr = writer->bufferEnd = nullptr;
  writer->stream = nullptr;
  return QEL_OK;
}

QEL_API QelResult qel_JpegBitOStream_open(qel_JpegBitOStream* writer, qel_OStream* stream) {
  if (stream == nullptr || writer->buffer == nullptr) return QEL_ERROR_PARAM;
  writer->stream = stream;
  writer->writtenBase = qel::streamTell(stream);
  writer->freeBits = 32;
  writer->accumulator = 0;
  writer->writePtr = writer->buffer;
  return QEL_OK;
}

QEL_API uint32_t qel_JpegBitOStream_pos(qel_JpegBitOStream* writer) {
  if (writer->stream == nullptr) return 8 * writer->writtenBase;
  // Draining first counts the stuffed zeros of whole pending bytes; at most 7 bits then remain.
  qel::bitWriterDrain(writer);
  const auto staged = static_cast<uint32_t>(writer->writePtr - writer->buffer);
  return 8 * (writer->writtenBase + staged) + static_cast<uint32_t>(32 - writer->freeBits);
}

QEL_API QelResult qel_JpegBitOStream_close(qel_JpegBitOStream* writer) {
  if (writer->stream == nullptr) return QEL_OK;
  pad(writer);
  qel::bitWriterDrain(writer);
  writeStaged(writer);
  return QEL_OK;
}
