// First-fit heap over one caller buffer.  Every block, free or allocated,
// starts with a 16-byte header; free blocks form an address-ordered doubly
// linked list.  The engine copy serialises malloc and free with a spin lock;
// the codec copy is used by one thread at a time and has no lock.
//
// Header words are 32-bit offsets from the heap's start (plus one, so 0 means
// "none"), which keeps the header 16 bytes on every ABI and lets the Heap
// record be copied or moved by value.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_Heap {
  uint8_t* start;      // first usable address, header of the first block
  uint8_t* end;        // end of the usable range (exclusive)
  uint8_t* highWater;  // furthest block end ever handed out
  uint8_t* freeList;   // first free block, NULL when none
  uint32_t lock;       // spin-lock word: 0 free, 1 taken
} qel_kst_tak_Heap;

typedef struct qel_Heap {
  uint8_t* start;
  uint8_t* end;
  uint8_t* highWater;
  uint8_t* freeList;
} qel_Heap;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_Heap(qel_kst_tak_Heap* heap, void* buffer, uint32_t size);
QEL_API QelResult qel_kst_tak_destruct_Heap(qel_kst_tak_Heap* heap);
QEL_API void* qel_kst_tak_Heap_malloc(qel_kst_tak_Heap* heap, uint32_t size);
QEL_API QelResult qel_kst_tak_Heap_free(qel_kst_tak_Heap* heap, void* p);
QEL_API uint32_t qel_kst_tak_Heap_getMaxUsedSize(const qel_kst_tak_Heap* heap);
QEL_API int32_t qel_kst_tak_Heap_checks(const qel_kst_tak_Heap* heap);

QEL_API QelResult qel_construct_Heap(qel_Heap* heap, void* buffer, uint32_t size);
QEL_API QelResult qel_destruct_Heap(qel_Heap* heap);
QEL_API void* qel_Heap_malloc(qel_Heap* heap, uint32_t size);
QEL_API QelResult qel_Heap_free(qel_Heap* heap, void* p);
QEL_API uint32_t qel_Heap_getMaxUsedSize(const qel_Heap* heap);
QEL_API int32_t qel_Heap_checks(const qel_Heap* heap);
