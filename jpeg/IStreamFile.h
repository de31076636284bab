// An input stream from a file reached through the host callbacks of the
// Environment.  Mode 0 (NormalBuffer) keeps one heap buffer of the file's
// bytes around the last read; mode 1 (CompoundBuffer) first fills a head
// buffer that the caller provides with the file's leading bytes, growing it
// as reads go further, and reads beyond it as mode 0 does.  The host's file
// pointer is tracked, so a transfer seeks only when the stream's position
// and the file's differ; requests larger than the buffer bypass it.
#pragma once

#include <cstdint>

#include "jpeg/IStream.h"
#include "runtime/Environment.h"

extern "C" {

enum : int32_t {
  QEL_ISTREAMFILE_NORMAL_BUFFER = 0,
  QEL_ISTREAMFILE_COMPOUND_BUFFER = 1,
};

typedef struct qel_IStreamFile {
  qel_IStream base;  // base.object is the stream itself
  void* handle;      // the host's file handle, made at construction
  int32_t opened;
  qel_Environment* env;
  char* name;  // heap copy of the name it was opened with
  int32_t mode;
  uint8_t* buffer;
  uint32_t bufferSize;    // 16384 unless set otherwise
  uint32_t bufferStart;   // file position of the buffer's first byte
  uint32_t bufferCount;   // bytes valid in the buffer
  uint32_t position;      // the stream's current position
  uint32_t filePosition;  // where the host's file pointer stands
  uint8_t* head;          // mode 1: the caller's head buffer
  uint32_t headFilled;    // bytes of the file held in the head
  uint32_t headLimit;     // bytes the head may hold; lowered to the file's length at its end
  uint32_t headCapacity;
} qel_IStreamFile;

}  // extern "C"

QEL_API QelResult qel_construct_IStreamFile(qel_IStreamFile* stream, qel_Environment* env);
QEL_API QelResult qel_destruct_IStreamFile(qel_IStreamFile* stream);
QEL_API QelResult qel_IStreamFile_open(qel_IStreamFile* stream, const char* name);
QEL_API QelResult qel_IStreamFile_openExt(qel_IStreamFile* stream, const char* name, int32_t ext);
QEL_API QelResult qel_IStreamFile_openExt_NormalBuffer(qel_IStreamFile* stream, const char* name,
                                                       int32_t ext);
QEL_API QelResult qel_IStreamFile_openExt_CompoundBuffer(qel_IStreamFile* stream, const char* name,
                                                         int32_t ext);
// Bytes delivered; 0 when the stream is not open or its mode reads nothing.
QEL_API uint32_t qel_IStreamFile_read(qel_IStreamFile* stream, void* buffer, uint32_t count);
QEL_API uint32_t qel_IStreamFile_read_NormalBuffer(qel_IStreamFile* stream, void* buffer,
                                                   uint32_t count);
QEL_API uint32_t qel_IStreamFile_read_CompoundBuffer(qel_IStreamFile* stream, void* buffer,
                                                     uint32_t count);
QEL_API uint32_t qel_IStreamFile_read_ExtendBuffer(qel_IStreamFile* stream, void* buffer,
                                                   uint32_t count);
QEL_API QelResult qel_IStreamFile_close(qel_IStreamFile* stream);
QEL_API QelResult qel_IStreamFile_close_NormalBuffer(qel_IStreamFile* stream);
QEL_API QelResult qel_IStreamFile_close_CompoundBuffer(qel_IStreamFile* stream);
QEL_API QelResult qel_IStreamFile_setMode(qel_IStreamFile* stream, int32_t mode);
QEL_API QelResult qel_IStreamFile_changeModeForce(qel_IStreamFile* stream, int32_t mode);
QEL_API QelResult qel_IStreamFile_setBuffer(qel_IStreamFile* stream, uint8_t* head,
                                            uint32_t capacity);
QEL_API QelResult qel_IStreamFile_setBufferSize(qel_IStreamFile* stream, uint32_t size);
QEL_API QelResult qel_IStreamFile_getBufferSize(const qel_IStreamFile* stream, uint32_t* size);
