// An input stream over a caller's memory block.  The block is never copied
// or freed; reads and seeks stay inside it.
#pragma once

#include <cstdint>

#include "jpeg/IStream.h"
#include "runtime/Environment.h"

extern "C" {

typedef struct qel_IStreamMemory {
  qel_IStream base;  // base.object is the stream itself
  const uint8_t* start;
  const uint8_t* end;
  const uint8_t* current;
  qel_Environment* env;
} qel_IStreamMemory;

}  // extern "C"

QEL_API QelResult qel_construct_IStreamMemory(qel_IStreamMemory* stream, qel_Environment* env);
QEL_API QelResult qel_destruct_IStreamMemory(qel_IStreamMemory* stream);
// Rewinds and takes the block [start, end); an end before start (or a block
// with only one end given) is refused with 0x80000001, the stream unchanged.
QEL_API QelResult qel_IStreamMemory_setMemory(qel_IStreamMemory* stream, const void* start,
                                              const void* end);
