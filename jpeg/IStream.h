// The input byte stream of the codec: a record of operation slots that every
// input implementation (file through the host callbacks, caller memory) fills.
// Callers hold a qel_IStream* and call a slot with the record's object first,
// as in s->read(s->object, buffer, count); the helpers below do just that.
//
// endOfData is set by an implementation's read whenever it delivers fewer
// bytes than asked, and cleared by open, close and seek, so that a reader of
// a segment can check once whether all of it was really there.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef QelResult (*qel_IStreamOpenFn)(void* object, const char* name);
typedef QelResult (*qel_IStreamOpenExtFn)(void* object, const char* name, int32_t ext);
typedef QelResult (*qel_IStreamCloseFn)(void* object);
typedef uint32_t (*qel_IStreamReadFn)(void* object, void* buffer, uint32_t count);
typedef uint32_t (*qel_IStreamTellFn)(void* object);
typedef QelResult (*qel_IStreamSeekFn)(void* object, uint32_t position);

typedef struct qel_IStream {
  void* object;  // the implementing stream, passed first to every slot
  qel_IStreamOpenFn open;
  qel_IStreamOpenExtFn openExt;
  qel_IStreamCloseFn close;
  qel_IStreamReadFn read;  // -> bytes delivered
  qel_IStreamTellFn tell;  // -> position in bytes from the start
  qel_IStreamSeekFn seek;  // to an absolute position
  uint32_t endOfData;      // 1 after a read that delivered fewer bytes than asked
} qel_IStream;

}  // extern "C"

// Byte-order readers: one read call of 2, 4 or 8 bytes, assembled most
// significant byte first (BE) or least significant first (LE).  A short read
// yields the value 0 and 0x80000008 (and leaves endOfData set); else 0.
QEL_API QelResult qel_IStream_read16BE(qel_IStream* stream, uint16_t* value);
QEL_API QelResult qel_IStream_read32BE(qel_IStream* stream, uint32_t* value);
QEL_API QelResult qel_IStream_read64BE(qel_IStream* stream, uint64_t* value);
QEL_API QelResult qel_IStream_read16LE(qel_IStream* stream, uint16_t* value);
QEL_API QelResult qel_IStream_read32LE(qel_IStream* stream, uint32_t* value);
QEL_API QelResult qel_IStream_read64LE(qel_IStream* stream, uint64_t* value);

namespace qel {

inline QelResult streamOpen(qel_IStream* s, const char* name) {
  return s->open(s->object, name);
}
inline QelResult streamClose(qel_IStream* s) {
  return s->close(s->object);
}
inline uint32_t streamRead(qel_IStream* s, void* buffer, uint32_t count) {
  return s->read(s->object, buffer, count);
}
inline uint32_t streamTell(qel_IStream* s) {
  return s->tell(s->object);
}
inline QelResult streamSeek(qel_IStream* s, uint32_t position) {
  return s->seek(s->object, position);
}

// For implementations: records a short delivery and passes the count on.
inline uint32_t noteDelivered(qel_IStream* s, uint32_t delivered, uint32_t asked) {
  if (delivered < asked) s->endOfData = 1;
  return delivered;
}

}  // namespace qel
