// Bit reader over the entropy-coded data of a JPEG scan.  Bytes come from an
// IStream in 4096-byte refills; the byte after every 0xFF (the stuffed 0x00,
// or a marker's code) is skipped as bytes are loaded, so a marker's 0xFF
// reaches the accumulator as an ordinary byte, where the restart handling
// finds it.  Bit positions (8 x stream offset + bit index from the most
// significant bit, stuffed bytes counted) can be taken and restored exactly.
//
// Several readers may share one stream: a reader that is not sequential
// seeks the stream to its refill offset before every refill.
//
// The accumulator is topped up ahead of use, so near the end of the data it
// asks for bytes that may not be needed.  Past the end it loads zero bytes
// and counts their bits (missingBits, always the newest bits held); only a
// decoder that consumes one of them has run out of data, which is what
// raises its fail flag.  A valid scan that ends just before the end of its
// stream therefore decodes without failure.  The zero bytes stand at the
// stream offsets after the data (after the byte a final 0xFF hides), so
// positions go on counting there and setPos to one of them reads zeros.
#pragma once

#include <cstdint>

#include "jpeg/IStream.h"
#include "runtime/Heap.h"

extern "C" {

typedef struct qel_JpegBitIStream {
  qel_IStream* stream;   // NULL while closed
  uint32_t bufferBase;   // stream offset of buffer[0]
  int32_t bitCount;      // valid, unconsumed bits at the bottom of accumulator (at most 64)
  uint64_t accumulator;  // oldest valid bit highest
  uint8_t* readPtr;      // next byte of buffer to load (may stand one past bufferEnd)
  uint8_t* buffer;       // kJpegBitIStreamBufferSize bytes, owned
  uint8_t* bufferEnd;    // end of the valid bytes in buffer
  int32_t sequential;    // 1: nobody else moves the stream; 0: seek before each refill
  qel_Heap* heap;
  int32_t missingBits;    // bits loaded past the end of the data (zeros)
  uint32_t missingBytes;  // stream bytes counted past the end: zero bytes served, a carried skip
} qel_JpegBitIStream;

}  // extern "C"

QEL_API QelResult qel_construct_JpegBitIStream(qel_JpegBitIStream* reader, qel_Heap* heap);
QEL_API QelResult qel_destruct_JpegBitIStream(qel_JpegBitIStream* reader);
// Binds the stream at its current position and primes the accumulator with
// more than 16 bits.  0x80000001 for a NULL stream (reader unchanged);
// 0x80000008 when the data ended while priming (the reader is still bound).
QEL_API QelResult qel_JpegBitIStream_open(qel_JpegBitIStream* reader, qel_IStream* stream,
                                          int32_t sequential);
QEL_API QelResult qel_JpegBitIStream_close(qel_JpegBitIStream* reader);
// Bit position of the next unconsumed bit.
QEL_API uint32_t qel_JpegBitIStream_pos(qel_JpegBitIStream* reader);
// Makes the bit at position the next one read.  0, or 0x80000008 when no
// data could be read there.
QEL_API QelResult qel_JpegBitIStream_setPos(qel_JpegBitIStream* reader, uint32_t position);
// The destination continues bit-exactly where the source stands; it keeps
// its own stream, buffer and heap.
QEL_API QelResult qel_JpegBitIStream_copy(qel_JpegBitIStream* destination,
                                          const qel_JpegBitIStream* source);

namespace qel {

inline constexpr uint32_t kJpegBitIStreamBufferSize = 4096;

// Reads buffer-fulls until readPtr lies inside valid data, carrying over a
// skip past the old end; false (with an empty buffer, the skip counted in
// missingBytes) when the stream gave nothing.  Called only while
// missingBytes is 0.
bool bitReaderRefill(qel_JpegBitIStream* r);

// Books a zero byte loaded in place of missing data.
void bitReaderLoadMissing(qel_JpegBitIStream* r);

// Loads one byte into the accumulator; past the end of the data a zero byte
// whose bits count as missing.  Once a refill has found nothing the data
// has ended for this reader (until setPos, open or close): the missing
// bits must stay the newest ones held, so no later read may add data
// behind them.
inline void bitReaderLoadByte(qel_JpegBitIStream* r) {
  uint32_t byte = 0;
  if (r->readPtr < r->bufferEnd || (r->missingBytes == 0 && bitReaderRefill(r))) {
    byte = *r->readPtr;
    r->readPtr += byte == 0xFF ? 2 : 1;
  } else {
    bitReaderLoadMissing(r);
  }
  r->accumulator = (r->accumulator << 8) | byte;
  r->bitCount += 8;
  // Once every valid bit is missing, the count need not grow further.
  if (r->missingBits > r->bitCount) r->missingBits = r->bitCount;
}

// Tops the accumulator up to more than 16 valid bits.
inline void bitReaderFill(qel_JpegBitIStream* r) {
  while (r->bitCount <= 16) bitReaderLoadByte(r);
}

// The next n bits (0 <= n <= 16, n <= bitCount), not consumed.
inline uint32_t bitReaderPeek(const qel_JpegBitIStream* r, int32_t n) {
  return static_cast<uint32_t>(r->accumulator >> (r->bitCount - n)) & ((1u << n) - 1);
}

// Consumes n bits; *fail is raised when one of them lay past the end.
inline void bitReaderSkip(qel_JpegBitIStream* r, int32_t n, uint32_t* fail) {
  r->bitCount -= n;
  if (r->bitCount < r->missingBits) *fail = 1;
}

// The next n bits (0 <= n <= 16), topped up first when fewer remain.
inline uint32_t bitReaderGet(qel_JpegBitIStream* r, int32_t n, uint32_t* fail) {
  if (r->bitCount < n) bitReaderFill(r);
  const uint32_t bits = bitReaderPeek(r, n);
  bitReaderSkip(r, n, fail);
  return bits;
}

// Restart check: drops the rest of the current byte and takes the next whole
// byte.  0xFF there is a marker (its code byte was skipped while loading).
inline uint32_t bitReaderTakeAlignedByte(qel_JpegBitIStream* r, uint32_t* fail) {
  r->bitCount &= ~7;
  if (r->bitCount < 8) bitReaderFill(r);
  const uint32_t byte = bitReaderPeek(r, 8);
  bitReaderSkip(r, 8, fail);
  return byte;
}

// Tops the reader up to at least 56 valid bits with the byte loader.
void bitReaderFillWide(qel_JpegBitIStream* r);

// Bit reader state held in locals by a hot decoding loop, with the valid
// bits at the top of the accumulator (oldest at bit 63; see topUp for what
// lies below them):
// a peek is one shift of the accumulator and a step one shift back, so the
// chain from one symbol to the next does not run through the bit count.
// The wide fill takes up to seven bytes with one unaligned load when none
// of them is 0xFF and falls back to the byte loader otherwise.  The state
// goes back to the reader (store) before anything else uses the reader.
struct JpegBitCursor {
  uint64_t bits;  // the valid bits from the top; below them zeros or the data's next bits
  int32_t bitCount;
  int32_t missingBits;
  uint8_t* readPtr;
  uint8_t* bufferEnd;

  explicit JpegBitCursor(const qel_JpegBitIStream* r) { load(r); }

  void load(const qel_JpegBitIStream* r) {
    bitCount = r->bitCount;
    bits = bitCount == 0 ? 0 : r->accumulator << (64 - bitCount);
    missingBits = r->missingBits;
    readPtr = r->readPtr;
    bufferEnd = r->bufferEnd;
  }
  // The reader keeps its valid bits at the bottom.
  void store(qel_JpegBitIStream* r) const {
    r->accumulator = bitCount == 0 ? 0 : bits >> (64 - bitCount);
    r->bitCount = bitCount;
    r->missingBits = missingBits;
    r->readPtr = readPtr;
    r->bufferEnd = bufferEnd;
  }
  // Tops the state up to at least 56 valid bits (at most 63).  A consumed
  // bit that lay past the end raises *fail: such a bit is always among the
  // newest, so checking before the fill (and once at the end of the work)
  // sees every one.  The byte loader works on the reader; the state goes
  // there and back, so the cursor's own address never escapes and its
  // fields can stay in registers in the loops that hold it.
  inline void fill(qel_JpegBitIStream* r, uint32_t* fail) {
    if (bitCount < missingBits) *fail = 1;
    if (bufferEnd - readPtr >= 8) {
      uint64_t word = 0;
      __builtin_memcpy(&word, readPtr, 8);
      const uint64_t inv = ~word;
      if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
        const int32_t bytes = (63 - bitCount) >> 3;
        const uint64_t taken = __builtin_bswap64(word) & ~(~uint64_t{0} >> (8 * bytes));
        bits |= taken >> bitCount;
        bitCount += 8 * bytes;
        readPtr += bytes;
        return;
      }
    }
    store(r);
    qel::bitReaderFillWide(r);
    load(r);
  }
  // Tops the state up to at least 56 valid bits whenever the next eight
  // bytes hold no 0xFF, however many bits it still has.  Where a test of the
  // bit count would be taken at irregular intervals (and so be mispredicted
  // often), this leaves only the 0xFF test, which is rarely taken; it costs
  // about sixteen instructions, so it pays at block starts, not before
  // every symbol (measured: more time, fewer mispredictions).  Below the valid bits there
  // are then the data's next bits instead of zeros: no peek reads them, and
  // the next top-up ORs the same bits in at the same place.  With a 0xFF
  // among the next bytes (or the end of the buffer near) the byte loader
  // tops up, and only when fewer than need bits remain.
  inline void topUp(qel_JpegBitIStream* r, uint32_t* fail, int32_t need) {
    if (bufferEnd - readPtr >= 8) [[likely]] {
      uint64_t word = 0;
      __builtin_memcpy(&word, readPtr, 8);
      const uint64_t inv = ~word;
      if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) [[likely]] {
        bits |= __builtin_bswap64(word) >> bitCount;
        readPtr += (63 - bitCount) >> 3;
        bitCount |= 56;
        return;
      }
    }
    if (bitCount < need) fill(r, fail);
  }
  // The next n bits, 0 <= n <= 16.
  inline uint32_t peek(int32_t n) const { return static_cast<uint32_t>((bits >> 1) >> (63 - n)); }
  inline void skip(int32_t n) {
    bits <<= n;
    bitCount -= n;
  }
};

}  // namespace qel
