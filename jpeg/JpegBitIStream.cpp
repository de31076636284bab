#include "jpeg/JpegBitIStream.h"

#include <cstddef>

#include "runtime/Memory.h"

namespace {

using qel::kJpegBitIStreamBufferSize;

void rewindBuffer(qel_JpegBitIStream* r) {
  r->bufferBase = 0;
  r->bitCount = 0;
  r->accumulator = 0;
  r->missingBits = 0;
  r->missingBytes = 0;
  r->readPtr = r->bufferEnd = r->buffer;
}

// One read of the buffer-full that follows the valid bytes.
uint32_t readNextBlock(qel_JpegBitIStream* r) {
  r->bufferBase += static_cast<uint32_t>(r->bufferEnd - r->buffer);
  uint32_t n = 0;
  if (r->stream != nullptr) {
    if (!r->sequential) qel::streamSeek(r->stream, r->bufferBase);
    n = qel::streamRead(r->stream, r->buffer, kJpegBitIStreamBufferSize);
  }
  r->bufferEnd = r->buffer + n;
  return n;
}

// Loads bytes until more than 16 bits are valid; false when data ran out.
bool prime(qel_JpegBitIStream* r) {
  qel::bitReaderFill(r);
  return r->missingBits == 0;
}

}  // namespace

bool qel::bitReaderRefill(qel_JpegBitIStream* r) {
  // A skip past the old end (the byte after a final 0xFF) is carried over.
  uint32_t skip = static_cast<uint32_t>(r->readPtr - r->bufferEnd);
  while (readNextBlock(r) != 0) {
    const auto valid = static_cast<uint32_t>(r->bufferEnd - r->buffer);
    if (skip < valid) {
      r->readPtr = r->buffer + skip;
      return true;
    }
    skip -= valid;
  }
  // Nothing came: the buffer is empty and the skip is kept in the count of
  // bytes past the end, so positions still count it.
  r->missingBytes += skip;
  r->readPtr = r->buffer;
  return false;
}

void qel::bitReaderLoadMissing(qel_JpegBitIStream* r) {
  ++r->missingBytes;
  r->missingBits += 8;
}

void qel::bitReaderFillWide(qel_JpegBitIStream* r) {
  while (r->bitCount <= 55) bitReaderLoadByte(r);
}

QEL_API QelResult qel_construct_JpegBitIStream(qel_JpegBitIStream* reader, qel_Heap* heap) {
  reader->stream = nullptr;
  reader->sequential = 1;
  reader->heap = heap;
  reader->buffer = static_cast<uint8_t*>(qel_Heap_malloc(heap, kJpegBitIStreamBufferSize));
  rewindBuffer(reader);
  return reader->buffer != nullptr ? QEL_OK : QEL_ERROR_MALLOC;
}

QEL_API QelResult qel_destruct_JpegBitIStream(qel_JpegBitIStream* reader) {
  qel_Heap_free(reader->heap, reader->buffer);
  reader->buffer = nullptr;
  rewindBuffer(reader);
  reader->stream = nullptr;
  return QEL_OK;
}

QEL_API QelResult qel_JpegBitIStream_open(qel_JpegBitIStream* reader, qel_IStream* stream,
                                          int32_t sequential) {
  if (stream == nullptr || reader->buffer == nullptr) return QEL_ERROR_PARAM;
  rewindBuffer(reader);
  reader->stream = stream;
  reader->bufferBase = qel::streamTell(stream);
  reader->sequential = sequential;
  return prime(reader) ? QEL_OK : QEL_ERROR_IO;
}

QEL_API QelResult qel_JpegBitIStream_close(qel_JpegBitIStream* reader) {
  if (reader->stream == nullptr) return QEL_OK;
  reader->stream = nullptr;
  rewindBuffer(reader);
  return QEL_OK;
}

QEL_API uint32_t qel_JpegBitIStream_pos(qel_JpegBitIStream* reader) {
  if (reader->bitCount < 8) prime(reader);
  // Offset of the next byte to load (past the end of the data, behind the
  // bytes counted there), then back over every byte still held in the
  // accumulator (two stream bytes for a 0xFF and the byte it hid, one for a
  // zero byte served past the end).
  uint32_t p = reader->bufferBase + static_cast<uint32_t>(reader->readPtr - reader->buffer) +
               reader->missingBytes;
  for (int32_t shift = 0; shift < reader->bitCount; shift += 8) {
    p -= ((reader->accumulator >> shift) & 0xFF) == 0xFF ? 2 : 1;
  }
  const auto roundedUp = static_cast<uint32_t>((reader->bitCount + 7) & ~7);
  return 8 * p + (roundedUp - static_cast<uint32_t>(reader->bitCount));
}

QEL_API QelResult qel_JpegBitIStream_setPos(qel_JpegBitIStream* reader, uint32_t position) {
  const uint32_t byte = position >> 3;
  const auto length = static_cast<uint32_t>(reader->bufferEnd - reader->buffer);
  const uint64_t base = reader->bufferBase;
  if (byte >= base && byte < base + length) {
    reader->readPtr = reader->buffer + (byte - reader->bufferBase);
  } else if (byte >= base + length && byte < base + length + kJpegBitIStreamBufferSize) {
    readNextBlock(reader);
    reader->readPtr = reader->buffer + (byte - reader->bufferBase);
  } else {
    if (reader->stream != nullptr) qel::streamSeek(reader->stream, byte);
    reader->bufferBase = byte;
    reader->bufferEnd = reader->buffer;  // nothing valid before the read below
    const uint32_t n = reader->stream != nullptr ? qel::streamRead(reader->stream, reader->buffer,
                                                                   kJpegBitIStreamBufferSize)
                                                 : 0;
    reader->bufferEnd = reader->buffer + n;
    reader->readPtr = reader->buffer;
  }
  reader->accumulator = 0;
  reader->bitCount = 0;
  reader->missingBits = 0;
  reader->missingBytes = 0;
  const bool complete = prime(reader);
  reader->bitCount -= static_cast<int32_t>(position & 7);
  return complete ? QEL_OK : QEL_ERROR_IO;
}

QEL_API QelResult qel_JpegBitIStream_copy(qel_JpegBitIStream* destination,
                                          const qel_JpegBitIStream* source) {
  if (destination == nullptr || source == nullptr) return QEL_ERROR_PARAM;
  if (destination == source) return QEL_OK;
  if (destination->buffer == nullptr || source->buffer == nullptr) return QEL_ERROR_PARAM;
  destination->bufferBase = source->bufferBase;
  destination->bitCount = source->bitCount;
  destination->accumulator = source->accumulator;
  destination->sequential = source->sequential;
  destination->missingBits = source->missingBits;
  destination->missingBytes = source->missingBytes;
  const auto valid = static_cast<size_t>(source->bufferEnd - source->buffer);
  qel_custom_memcpy(destination->buffer, source->buffer, static_cast<uint32_t>(valid));
  destination->readPtr = destination->buffer + (source->readPtr - source->buffer);
  destination->bufferEnd = destination->buffer + valid;
  return QEL_OK;
}
