/*
 * Implements the stream slots over a block of memory by moving current between start and end. Open
 * and close both just rewind, so a closed stream can be read again from its first byte, and
 * setMemory is what changes the block.
 */
#include "jpeg/IStreamMemory.h"

#include <cstring>

namespace {

qel_IStreamMemory* self(void* object) {
  return static_cast<qel_IStreamMemory*>(object);
}

uint32_t remaining(const qel_IStreamMemory* s) {
  return static_cast<uint32_t>(s->end - s->current);
}

QelResult rewind(void* object) {
  qel_IStreamMemory* s = self(object);
  s->current = s->start;
  s->base.endOfData = 0;
  return QEL_OK;
}

QelResult open(void* object, const char* /*name*/) {
  return rewind(object);
}
QelResult openExt(void* object, const char* /*name*/, int32_t /*ext*/) {
  return rewind(object);
}
QelResult close(void* object) {
  return rewind(object);
}

uint32_t read(void* object, void* buffer, uint32_t count) {
  qel_IStreamMemory* s = self(object);
  const uint32_t n = count < remaining(s) ? count : remaining(s);
  // A stream without a block has null pointers, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(buffer, s->current, n);
  s->current += n;
  return qel::noteDelivered(&s->base, n, count);
}

uint32_t tell(void* object) {
  qel_IStreamMemory* s = self(object);
  return static_cast<uint32_t>(s->current - s->start);
}

QelResult seek(void* object, uint32_t position) {
  qel_IStreamMemory* s = self(object);
  const uint32_t size = static_cast<uint32_t>(s->end - s->start);
  // Clamps to the end: in a block of 100 bytes, a seek to 250 makes tell return 100, whereas the
  // file stream keeps the position asked for.
  s->current = s->start + (position < size ? position : size);
  s->base.endOfData = 0;
  return QEL_OK;
}

}  // namespace

// Until setMemory is called the stream is an empty block, and reads deliver 0 bytes.
QEL_API QelResult qel_construct_IStreamMemory(qel_IStreamMemory* stream, qel_Environment* env) {
  stream->base = qel_IStream{stream, open, openExt, close, read, tell, seek, 0};
  stream->start = stream->end = stream->current = nullptr;
  stream->env = env;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_IStreamMemory(qel_IStreamMemory* /*stream*/) {
  return QEL_OK;
}

QEL_API QelResult qel_IStreamMemory_setMemory(qel_IStreamMemory* stream, const void* start,
                                              const void* end) {
  const auto* first = static_cast<const uint8_t*>(start);
  const auto* last = static_cast<const uint8_t*>(end);
  // Compared as integers because ordering pointers into unrelated blocks is unspecified. Two nulls
  // pass and give an empty stream.
  const bool invalid = first == nullptr
                           ? last != nullptr
                           : reinterpret_cast<uintptr_t>(last) < reinterpret_cast<uintptr_t>(first);
  if (invalid) return QEL_ERROR_PARAM;
  // Clears endOfData left by the old block. The caller must keep the new block alive while the
  // stream reads it.
  close(stream);
  stream->start = stream->current = first;
  stream->end = last;
  return QEL_OK;
}
