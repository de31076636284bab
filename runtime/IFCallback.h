// The host's file functions as the codec reaches them.  The host (the JNI
// bridge, or a test) fills one record; the codec copies it into its
// Environment at initialisation and its file streams call through it.
// Every function gets the context word first.  A handle is an opaque
// pointer-sized word made by create.
#pragma once

#include <cstdint>

extern "C" {

typedef void* (*qel_IFCreateFn)(void* context);
typedef void (*qel_IFDestroyFn)(void* context, void* handle);
typedef int32_t (*qel_IFFopenFn)(void* context, const char* path, const char* mode, void* handle,
                                 int32_t ext);
typedef int32_t (*qel_IFFcloseFn)(void* context, void* handle);
typedef int32_t (*qel_IFFreadFn)(void* context, void* buffer, int32_t count, void* handle);
typedef int32_t (*qel_IFFwriteFn)(void* context, const void* buffer, int32_t count, void* handle);
typedef int32_t (*qel_IFFseekFn)(void* context, void* handle, int32_t position);
typedef int32_t (*qel_IFFtellFn)(void* context, void* handle);
typedef int32_t (*qel_IFMakerNoteWriterFn)(void* context, int32_t offset, void* buffer,
                                           int32_t* size);

// Slot order is fixed: context, eight file functions, 49 unused words, and
// the maker-note writer in the last slot (59 words in all).
typedef struct qel_IFCallback {
  void* context;
  qel_IFCreateFn create;
  qel_IFDestroyFn destroy;
  qel_IFFopenFn fopen;
  qel_IFFcloseFn fclose;
  qel_IFFreadFn fread;
  qel_IFFwriteFn fwrite;
  qel_IFFseekFn fseek;
  qel_IFFtellFn ftell;
  void* reserved[49];
  qel_IFMakerNoteWriterFn makerNoteWriter;
} qel_IFCallback;

}  // extern "C"

static_assert(sizeof(qel_IFCallback) == 59 * sizeof(void*), "callback record is 59 slots");
