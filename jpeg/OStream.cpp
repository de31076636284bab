/*
 * Writes 16-, 32- and 64-bit integers in a fixed byte order. The exported functions pick the
 * template by order and its type by width; the bytes come from shifts, not from the value's memory
 * layout, so the host's byte order has no effect.
 */
#include "jpeg/OStream.h"

namespace {

template <class T>
QelResult writeBigEndian(qel_OStream* stream, const T* value) {
  uint8_t bytes[sizeof(T)];
  T v = *value;
  // Testing before the decrement lets the unsigned index reach 0 and stop there; a 16-bit 0x1234
  // becomes the bytes 12 34.
  for (uint32_t i = sizeof(T); i-- > 0;) {
    bytes[i] = static_cast<uint8_t>(v);
    v = static_cast<T>(v >> 8);
  }
  return qel::streamWrite(stream, bytes, sizeof(T)) == sizeof(T) ? QEL_OK : QEL_ERROR_IO;
}

template <class T>
QelResult writeLittleEndian(qel_OStream* stream, const T* value) {
  uint8_t bytes[sizeof(T)];
  T v = *value;
  // The low byte goes first, so 0x1234 becomes 34 12.
  for (uint32_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<uint8_t>(v);
    v = static_cast<T>(v >> 8);
  }
  return qel::streamWrite(stream, bytes, sizeof(T)) == sizeof(T) ? QEL_OK : QEL_ERROR_IO;
}

}  // namespace

QEL_API QelResult qel_OStream_write16BE(qel_OStream* stream, const uint16_t* value) {
  return writeBigEndian(stream, value);
}
QEL_API QelResult qel_OStream_write32BE(qel_OStream* stream, const uint32_t* value) {
  return writeBigEndian(stream, value);
}
QEL_API QelResult qel_OStream_write64BE(qel_OStream* stream, const uint64_t* value) {
  return writeBigEndian(stream, value);
}
QEL_API QelResult qel_OStream_write16LE(qel_OStream* stream, const uint16_t* value) {
  return writeLittleEndian(stream, value);
}
QEL_API QelResult qel_OStream_write32LE(qel_OStream* stream, const uint32_t* value) {
  return writeLittleEndian(stream, value);
}
QEL_API QelResult qel_OStream_write64LE(qel_OStream* stream, const uint64_t* value) {
  return writeLittleEndian(stream, value);
}
