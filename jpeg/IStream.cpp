/*
 * Reads fixed-width integers from a stream: the type of the value pointer sets the width, and one
 * of two templates sets the byte order. Values are built by shifts, so the host's own byte order
 * plays no part. A short read stores 0 and returns QEL_ERROR_IO.
 */
#include "jpeg/IStream.h"

namespace {

// Reads n bytes in one call; false (and a zeroed buffer) when fewer arrive.
bool readExactly(qel_IStream* stream, uint8_t* bytes, uint32_t n) {
  // Callers combine the bytes before they test the result, so none may stay uninitialised after a
  // short read.
  for (uint32_t i = 0; i < n; ++i) bytes[i] = 0;
  return qel::streamRead(stream, bytes, n) == n;
}

template <class T>
QelResult readBigEndian(qel_IStream* stream, T* value) {
  uint8_t bytes[sizeof(T)];
  const bool complete = readExactly(stream, bytes, sizeof(T));
  T v = 0;
  // The first byte ends up highest: 12 34 gives 0x12, then 0x1234.
  for (uint32_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | bytes[i]);
  *value = complete ? v : 0;
  return complete ? QEL_OK : QEL_ERROR_IO;
}

template <class T>
QelResult readLittleEndian(qel_IStream* stream, T* value) {
  uint8_t bytes[sizeof(T)];
  const bool complete = readExactly(stream, bytes, sizeof(T));
  T v = 0;
  // Goes from the last byte down, so 34 12 also gives 0x1234; testing before the decrement lets
  // the unsigned index reach 0 and stop.
  for (uint32_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | bytes[i]);
  *value = complete ? v : 0;
  return complete ? QEL_OK : QEL_ERROR_IO;
}

}  // namespace

QEL_API QelResult qel_IStream_read16BE(qel_IStream* stream, uint16_t* value) {
  return readBigEndian(stream, value);
}
QEL_API QelResult qel_IStream_read32BE(qel_IStream* stream, uint32_t* value) {
  return readBigEndian(stream, value);
}
QEL_API QelResult qel_IStream_read64BE(qel_IStream* stream, uint64_t* value) {
  return readBigEndian(stream, value);
}
QEL_API QelResult qel_IStream_read16LE(qel_IStream* stream, uint16_t* value) {
  return readLittleEndian(stream, value);
}
QEL_API QelResult qel_IStream_read32LE(qel_IStream* stream, uint32_t* value) {
  return readLittleEndian(stream, value);
}
QEL_API QelResult qel_IStream_read64LE(qel_IStream* stream, uint64_t* value) {
  return readLittleEndian(stream, value);
}
