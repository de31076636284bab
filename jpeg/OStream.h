// The output byte stream of the codec: a record of operation slots that every
// output implementation (file through the host callbacks, caller memory)
// fills.  Callers hold a qel_OStream* and call a slot with the record's
// object first; the helpers below do just that.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef QelResult (*qel_OStreamOpenFn)(void* object, const char* name);
typedef QelResult (*qel_OStreamCloseFn)(void* object);
typedef uint32_t (*qel_OStreamWriteFn)(void* object, const void* buffer, uint32_t count);
typedef uint32_t (*qel_OStreamTellFn)(void* object);
typedef QelResult (*qel_OStreamSeekFn)(void* object, uint32_t position);
typedef QelResult (*qel_OStreamSyncFn)(void* object);

typedef struct qel_OStream {
  void* object;  // the implementing stream, passed first to every slot
  qel_OStreamOpenFn open;
  qel_OStreamCloseFn close;
  qel_OStreamWriteFn write;  // -> bytes accepted
  qel_OStreamTellFn tell;    // -> position in bytes from the start
  qel_OStreamSeekFn seek;    // to an absolute position
  qel_OStreamSyncFn sync;
} qel_OStream;

}  // extern "C"

// Byte-order writers: one write call of 2, 4 or 8 bytes, most significant
// byte first (BE) or least significant first (LE).  0 when the stream
// accepted every byte, else 0x80000008.
QEL_API QelResult qel_OStream_write16BE(qel_OStream* stream, const uint16_t* value);
QEL_API QelResult qel_OStream_write32BE(qel_OStream* stream, const uint32_t* value);
QEL_API QelResult qel_OStream_write64BE(qel_OStream* stream, const uint64_t* value);
QEL_API QelResult qel_OStream_write16LE(qel_OStream* stream, const uint16_t* value);
QEL_API QelResult qel_OStream_write32LE(qel_OStream* stream, const uint32_t* value);
QEL_API QelResult qel_OStream_write64LE(qel_OStream* stream, const uint64_t* value);

namespace qel {

inline QelResult streamOpen(qel_OStream* s, const char* name) {
  return s->open(s->object, name);
}
inline QelResult streamClose(qel_OStream* s) {
  return s->close(s->object);
}
inline uint32_t streamWrite(qel_OStream* s, const void* buffer, uint32_t count) {
  return s->write(s->object, buffer, count);
}
inline uint32_t streamTell(qel_OStream* s) {
  return s->tell(s->object);
}
inline QelResult streamSeek(qel_OStream* s, uint32_t position) {
  return s->seek(s->object, position);
}

}  // namespace qel
