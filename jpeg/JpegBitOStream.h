// Bit writer for the encoder's entropy-coded data.  Codes collect in a
// 32-bit accumulator from the top; whole bytes move to a 512-byte staging
// buffer with a 0x00 stuffed after every 0xFF, and the staging buffer goes to
// the OStream whenever fewer than 8 bytes are free in it (so a stuffed pair
// is never split).  close pads the last byte with 1-bits.
#pragma once

#include <cstdint>

#include "jpeg/OStream.h"
#include "runtime/Heap.h"

extern "C" {

typedef struct qel_JpegBitOStream {
  qel_OStream* stream;
  uint32_t writtenBase;  // stream offset at which buffer[0] will land
  int32_t freeBits;      // empty bit positions at the bottom of accumulator (32 = empty)
  uint32_t accumulator;  // pending bits in the top 32 - freeBits bits, oldest at bit 31
  uint8_t* buffer;       // kJpegBitOStreamBufferSize bytes, owned
  uint8_t* writePtr;     // next free byte of buffer; NULL until open
  uint8_t* bufferEnd;
  qel_Heap* heap;
} qel_JpegBitOStream;

}  // extern "C"

QEL_API QelResult qel_construct_JpegBitOStream(qel_JpegBitOStream* writer, qel_Heap* heap);
QEL_API QelResult qel_destruct_JpegBitOStream(qel_JpegBitOStream* writer);
QEL_API QelResult qel_JpegBitOStream_open(qel_JpegBitOStream* writer, qel_OStream* stream);
// Bit position of the next bit to be written (stuffed bytes counted).
QEL_API uint32_t qel_JpegBitOStream_pos(qel_JpegBitOStream* writer);
// Pads the last byte with 1-bits and writes everything to the stream.
QEL_API QelResult qel_JpegBitOStream_close(qel_JpegBitOStream* writer);

namespace qel {

inline constexpr uint32_t kJpegBitOStreamBufferSize = 512;

// Moves the whole bytes of the accumulator into the staging buffer, writing
// the buffer to the stream first when fewer than 8 bytes are free in it.
void bitWriterDrain(qel_JpegBitOStream* w);

// Writes the staging buffer to the stream when fewer than bytes bytes are
// free in it (bytes at most kJpegBitOStreamBufferSize).
void bitWriterMakeRoom(qel_JpegBitOStream* w, int32_t bytes);

// Appends the low n bits of code (0 <= n <= 25; n = 0 puts nothing).
inline void bitWriterPut(qel_JpegBitOStream* w, uint32_t code, int32_t n) {
  if (n <= 0) return;
  if (w->freeBits < n) bitWriterDrain(w);
  w->accumulator |= (code & ((1u << n) - 1)) << (w->freeBits - n);
  w->freeBits -= n;
}

}  // namespace qel
