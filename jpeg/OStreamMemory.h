// An output stream into a caller's memory block.  Writes stop at the block's
// end (the write answers the short count); the high-water mark remembers the
// furthest byte written, and sync can copy the written bytes into a file
// through the host callbacks.
#pragma once

#include <cstdint>

#include "jpeg/OStream.h"
#include "runtime/Environment.h"

extern "C" {

typedef struct qel_OStreamMemory {
  qel_OStream base;  // base.object is the stream itself
  char* name;        // heap copy of the name it was opened with
  uint8_t* start;
  uint8_t* end;
  uint8_t* current;
  uint8_t* highWater;  // furthest byte written
  int32_t synced;
  qel_Environment* env;
} qel_OStreamMemory;

}  // extern "C"

QEL_API QelResult qel_construct_OStreamMemory(qel_OStreamMemory* stream, qel_Environment* env);
QEL_API QelResult qel_destruct_OStreamMemory(qel_OStreamMemory* stream);
// Closes and takes the block [start, end); an end before start (or a block
// with only one end given) is refused with 0x80000001, the stream unchanged.
QEL_API QelResult qel_OStreamMemory_setMemory(qel_OStreamMemory* stream, void* start, void* end);
