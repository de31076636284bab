// An output stream into a file reached through the host callbacks of the
// Environment.  Writes are collected in one heap buffer at their stream
// position and handed to the host lazily: data written inside or directly
// after the buffered range joins the buffer, anything else writes the buffer
// back first.  The host's file pointer is tracked, so a transfer seeks only
// when the stream's position and the file's differ.  Requests of at least a
// buffer's size go to the host directly.
//
// A host write that takes fewer bytes than offered fails the stream: from
// then on write accepts nothing and close answers 0x80000008, so a lost part
// of a file never passes for a written one.
#pragma once

#include <cstdint>

#include "jpeg/OStream.h"
#include "runtime/Environment.h"

extern "C" {

typedef struct qel_OStreamFile {
  qel_OStream base;  // base.object is the stream itself
  void* handle;      // the host's file handle, made at construction
  int32_t opened;
  qel_Environment* env;
  char* name;  // heap copy of the name it was opened with
  uint8_t* buffer;
  uint32_t bufferSize;    // 16384 unless set for the next open
  uint32_t bufferStart;   // stream position of the buffer's first byte
  uint32_t bufferCount;   // bytes valid in the buffer
  uint32_t position;      // the stream's current position
  uint32_t filePosition;  // where the host's file pointer stands
  int32_t memoryOnly;     // 1: collect into the buffer only, open no file
  int32_t writeFailed;    // 1 once the host took fewer bytes than offered
} qel_OStreamFile;

}  // extern "C"

QEL_API QelResult qel_construct_OStreamFile(qel_OStreamFile* stream, qel_Environment* env);
QEL_API QelResult qel_destruct_OStreamFile(qel_OStreamFile* stream);
QEL_API QelResult qel_OStreamFile_open(qel_OStreamFile* stream, const char* name);
QEL_API QelResult qel_OStreamFile_close(qel_OStreamFile* stream);
QEL_API uint32_t qel_OStreamFile_write(qel_OStreamFile* stream, const void* buffer, uint32_t count);
QEL_API QelResult qel_OStreamFile_flushBuffer(qel_OStreamFile* stream);
// Buffer size and memory-only mode for the next open.
QEL_API QelResult qel_OStreamFile_setBufferSize(qel_OStreamFile* stream, uint32_t size,
                                                int32_t memoryOnly);
// Closes the stream but hands its buffer to the caller (who frees it on the
// Environment's heap) with the bytes still in it.
QEL_API QelResult qel_OStreamFile_closeAndProcessBuffer(qel_OStreamFile* stream, uint8_t** buffer,
                                                        uint32_t* size);
