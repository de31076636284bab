/*
 * Serves the stream function table from a block the caller owns and must keep alive while the
 * stream uses it. setMemory attaches the block, open names it, and write and seek move current
 * while raiseHighWater remembers the furthest point. The pointers keep the order start, current,
 * highWater, end. Sync needs the name, so it has to run between open and close.
 */
#include "jpeg/OStreamMemory.h"

#include <cstring>

#include "jpeg/HostFile.h"

namespace {

qel_OStreamMemory* self(void* object) {
  return static_cast<qel_OStreamMemory*>(object);
}

void raiseHighWater(qel_OStreamMemory* s) {
  if (s->current > s->highWater) s->highWater = s->current;
}

QelResult seek(void* object, uint32_t position) {
  qel_OStreamMemory* s = self(object);
  // Compared unsigned: a position beyond the block in either direction is
  // refused, so the write pointer never leaves the block.
  if (position > static_cast<uint32_t>(s->end - s->start)) return QEL_ERROR_IO;
  s->current = s->start + position;
  // Seeking forward raises the mark too, so sync also copies the bytes skipped.
  raiseHighWater(s);
  return QEL_OK;
}

QelResult close(void* object) {
  qel_OStreamMemory* s = self(object);
  qel::host::freeName(s->env, &s->name);
  // The high-water mark stays; opening under a new name resets it.
  s->current = s->start;
  return QEL_OK;
}

// Reopening under the same name only rewinds; a new name starts the block
// afresh.
QelResult open(void* object, const char* name) {
  qel_OStreamMemory* s = self(object);
  if (name == nullptr) return QEL_ERROR_PARAM;
  if (qel::host::sameName(s->name, name)) {
    // The mark survives: after 100 bytes, a reopen and 40 more, sync still copies 100.
    seek(s, 0);
    s->synced = 0;
    return QEL_OK;
  }
  close(s);
  s->name = qel::host::copyName(s->env, name);
  s->synced = 0;
  s->current = s->highWater = s->start;
  return s->name != nullptr ? QEL_OK : QEL_ERROR_MALLOC;
}

uint32_t write(void* object, const void* buffer, uint32_t count) {
  qel_OStreamMemory* s = self(object);
  const auto room = static_cast<uint32_t>(s->end - s->current);
  const uint32_t n = count < room ? count : room;
  // Before setMemory both pointers are null and room is 0, so the copy is skipped.
  if (n > 0) std::memcpy(s->current, buffer, n);
  s->current += n;
  raiseHighWater(s);
  return n;
}

uint32_t tell(void* object) {
  qel_OStreamMemory* s = self(object);
  return static_cast<uint32_t>(s->current - s->start);
}

// Copies the bytes written so far into the file of the stream's name.
QelResult sync(void* object) {
  qel_OStreamMemory* s = self(object);
  // One sync per open: writing more does not clear the flag, reopening does.
  if (s->name == nullptr || s->synced) return QEL_ERROR_STATE;
  void* handle = qel::host::create(s->env);
  if (handle == nullptr) return QEL_ERROR_STATE;
  if (!qel::host::open(s->env, handle, s->name, "wb", 0)) {
    qel::host::destroy(s->env, handle);
    return QEL_ERROR_STATE;
  }
  qel::host::write(s->env, handle, s->start, static_cast<uint32_t>(s->highWater - s->start));
  qel::host::close(s->env, handle);
  qel::host::destroy(s->env, handle);
  s->synced = 1;
  return QEL_OK;
}

}  // namespace

QEL_API QelResult qel_construct_OStreamMemory(qel_OStreamMemory* stream, qel_Environment* env) {
  stream->base = qel_OStream{stream, open, close, write, tell, seek, sync};
  stream->name = nullptr;
  stream->start = stream->end = stream->current = stream->highWater = nullptr;
  stream->synced = 0;
  stream->env = env;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_OStreamMemory(qel_OStreamMemory* stream) {
  close(stream);
  return QEL_OK;
}

QEL_API QelResult qel_OStreamMemory_setMemory(qel_OStreamMemory* stream, void* start, void* end) {
  auto* first = static_cast<uint8_t*>(start);
  auto* last = static_cast<uint8_t*>(end);
  // Two nulls are valid and detach the block. Comparing as integers avoids ordering pointers that
  // may not belong to one object.
  const bool invalid = first == nullptr
                           ? last != nullptr
                           : reinterpret_cast<uintptr_t>(last) < reinterpret_cast<uintptr_t>(first);
  if (invalid) return QEL_ERROR_PARAM;
  // This drops the name, so sync needs a new open after a change of block.
  close(stream);
  stream->start = stream->current = stream->highWater = first;
  stream->end = last;
  return QEL_OK;
}
