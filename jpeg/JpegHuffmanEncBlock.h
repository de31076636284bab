// The block coder's work shared by its portable form (JpegHuffmanEnc.cpp)
// and its SSE2 form (JpegHuffmanEnc_sse2.cpp): the bit writer's state in
// locals with a 64-bit accumulator, and the walk over a block's non-zero
// coefficients.  The two forms differ only in how they find the zigzag
// order's non-zero mask, so they give the same bits for every block.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpeg/JpegBitOStream.h"
#include "jpeg/JpegHuffmanEnc.h"
#include "jpeg/JpegZigzag.h"

namespace qel::huffman_enc {

#define QEL_HUFFMAN_ENC_INLINE inline __attribute__((always_inline))

// Significant bits of m (0 for 0) without a branch on zero: 2m + 1 has
// exactly one bit more than m.
QEL_HUFFMAN_ENC_INLINE int32_t bitWidth(uint32_t m) {
  return 31 - __builtin_clz(2 * m + 1);
}

// Magnitude category of a coefficient or difference (|v| < 2^30).
QEL_HUFFMAN_ENC_INLINE int32_t category(int32_t v) {
  const uint32_t sign = static_cast<uint32_t>(v >> 31);
  return bitWidth((static_cast<uint32_t>(v) ^ sign) - sign);
}

// kZigzagBits[r][b]: the zigzag-order mask bits of the storage indices
// 8 r + j for the bits j set in b.
using ZigzagBits = std::array<std::array<uint64_t, 256>, 8>;
constexpr ZigzagBits makeZigzagBits() {
  std::array<int32_t, 64> positionOf{};
  for (int32_t k = 0; k < 64; ++k) positionOf[qel::kJpegZigzag[static_cast<size_t>(k)]] = k;
  ZigzagBits t{};
  for (int32_t r = 0; r < 8; ++r) {
    for (int32_t b = 0; b < 256; ++b) {
      uint64_t bits = 0;
      for (int32_t j = 0; j < 8; ++j) {
        if (((b >> j) & 1) != 0) bits |= uint64_t{1} << positionOf[static_cast<size_t>(8 * r + j)];
      }
      t[static_cast<size_t>(r)][static_cast<size_t>(b)] = bits;
    }
  }
  return t;
}
inline constexpr ZigzagBits kZigzagBits = makeZigzagBits();

// Category and magnitude bits of the small values, precomputed: entry
// v + kSmallLimit holds the low size bits of v (of v - 1 when v < 0) above
// 5 bits of size, for -kSmallLimit <= v < kSmallLimit.
inline constexpr int32_t kSmallLimit = 512;
using SmallValues = std::array<uint32_t, 2 * kSmallLimit>;
constexpr SmallValues makeSmallValues() {
  SmallValues t{};
  for (int32_t v = -kSmallLimit; v < kSmallLimit; ++v) {
    const uint32_t m = static_cast<uint32_t>(v < 0 ? -v : v);
    int32_t size = 0;
    while ((m >> size) != 0) ++size;
    const uint32_t bits = static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
    t[static_cast<size_t>(v + kSmallLimit)] = (bits << 5) | static_cast<uint32_t>(size);
  }
  return t;
}
inline constexpr SmallValues kSmallValues = makeSmallValues();

// The bit writer's state in locals for one block, with a 64-bit
// accumulator: codes collect from the top, and whole bytes go to the
// staging buffer up to eight at a time, with one unaligned store when none
// of them is 0xFF (else byte by byte with the stuffed zeros).  The record
// gets the state back with at most 32 bits pending, which its own 32-bit
// accumulator holds; the bytes and their order are the same as
// bitWriterPut gives.
struct LocalBits {
  qel_JpegBitOStream* w;
  uint64_t accumulator;  // pending bits, oldest at bit 63
  int32_t freeBits;      // empty positions at the bottom (64 = empty)
  uint8_t* writePtr;

  QEL_HUFFMAN_ENC_INLINE explicit LocalBits(qel_JpegBitOStream* writer)
      : w(writer),
        accumulator(uint64_t{writer->accumulator} << 32),
        freeBits(writer->freeBits + 32),
        writePtr(writer->writePtr) {}

  QEL_HUFFMAN_ENC_INLINE void store(qel_JpegBitOStream* writer) {
    // The record's accumulator holds up to 32 pending bits.
    if (freeBits < 32) drain();
    writer->accumulator = static_cast<uint32_t>(accumulator >> 32);
    writer->freeBits = freeBits - 32;
    writer->writePtr = writePtr;
  }

  // Moves the whole pending bytes to the staging buffer.
  void drain() {
    // Eight bytes, each perhaps followed by a stuffed zero, must fit.
    if (w->bufferEnd - writePtr < 16) {
      w->writePtr = writePtr;
      qel::bitWriterMakeRoom(w, 16);
      writePtr = w->writePtr;
    }
    const int32_t bytes = (64 - freeBits) >> 3;
    if (bytes == 0) return;
    const uint64_t whole = ~uint64_t{0} << (64 - 8 * bytes);
    // A 0xFF byte among the whole ones: its complement has a zero byte
    // (a flag can also rise above a zero byte of the rest; the byte loop
    // is exact either way).
    const uint64_t inv = ~accumulator;
    if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull & whole) == 0) {
      const uint64_t bigEndian = __builtin_bswap64(accumulator);
      std::memcpy(writePtr, &bigEndian, 8);
      writePtr += bytes;
      accumulator = (accumulator << (4 * bytes)) << (4 * bytes);
      freeBits += 8 * bytes;
      return;
    }
    for (int32_t i = 0; i < bytes; ++i) {
      const auto byte = static_cast<uint8_t>(accumulator >> 56);
      *writePtr++ = byte;
      if (byte == 0xFF) *writePtr++ = 0x00;
      accumulator <<= 8;
    }
    freeBits += 8 * bytes;
  }

  // Appends the n bits of code (0 <= n <= 32), which has no bit at or
  // above n: canonical codes of length L are below 2^L, and the magnitudes
  // beside them are masked to their size.
  QEL_HUFFMAN_ENC_INLINE void put(uint64_t code, int32_t n) {
    if (freeBits < n) drain();
    freeBits -= n;
    accumulator |= code << freeBits;
  }
  // The code of a symbol, then the low size bits of v (of v - 1 when v < 0,
  // the one's complement form of T.81), in one put (a code of up to 16 bits
  // and up to 16 magnitude bits); a symbol the table lacks (length 0, code
  // 0) puts only the magnitude.
  QEL_HUFFMAN_ENC_INLINE void putSymbolAndBits(const qel_JpegHuffmanSymbol& symbol, int32_t v,
                                               int32_t size) {
    const uint32_t sign = static_cast<uint32_t>(v >> 31);
    const uint64_t magnitude = (static_cast<uint32_t>(v) + sign) & ~(~0u << size);
    put((uint64_t{symbol.code} << size) | magnitude, symbol.length + size);
  }
  QEL_HUFFMAN_ENC_INLINE void putCode(const qel_JpegHuffmanSymbol& symbol) {
    put(symbol.code, symbol.length);
  }
};

// Codes one block whose non-zero coefficients in scan order are the bits of
// mask (bit k for scan position k; bit 0, the DC, is ignored).
QEL_HUFFMAN_ENC_INLINE void codeBlock(qel_JpegBitOStream* bitWriter, int16_t* dcPredictor,
                                      const qel_JpegHuffmanEnc* dcTable,
                                      const qel_JpegHuffmanEnc* acTable,
                                      const int16_t* coefficients, const uint8_t* scanOrder,
                                      uint64_t mask) {
  // The writer's pending bits live in locals for the block: the byte stores
  // of a drain could alias them.
  LocalBits bits(bitWriter);
  const int32_t diff = static_cast<int32_t>(coefficients[0]) - *dcPredictor;
  *dcPredictor = coefficients[0];
  const int32_t dcSize = category(diff);
  bits.putSymbolAndBits(dcTable->symbols[dcSize], diff, dcSize);

  // The walk jumps from one non-zero coefficient to the next: the zeros
  // before it are the mask's trailing zeros, and the mask then moves past
  // it (at most 63 places, the mask holding positions 1..63 only).
  uint64_t rest = mask >> 1;  // bit i for position k + i, k the next position
  const qel_JpegHuffmanSymbol* ac = acTable->symbols;
  int32_t k = 1;
  while (rest != 0) {
    int32_t run = std::countr_zero(rest);
    rest = (rest >> run) >> 1;
    k += run;
    // Runs of 16 zeros and more: one ZRL code per 16.
    if (run >= 16) [[unlikely]] {
      for (; run >= 16; run -= 16) bits.putCode(ac[0xF0]);
    }
    const int32_t v = coefficients[scanOrder[k]];
    const auto index = static_cast<uint32_t>(v + kSmallLimit);
    if (index < 2 * kSmallLimit) [[likely]] {
      const uint32_t e = kSmallValues[index];
      const int32_t size = static_cast<int32_t>(e & 31);
      const qel_JpegHuffmanSymbol& symbol = ac[(run << 4) | size];
      bits.put((uint64_t{symbol.code} << size) | (e >> 5), symbol.length + size);
    } else {
      const int32_t size = category(v);
      bits.putSymbolAndBits(ac[(run << 4) | size], v, size);
    }
    ++k;
  }
  // The block ends in zeros: one end-of-block code, no run codes.
  if (k != 64) bits.putCode(ac[0x00]);
  bits.store(bitWriter);
}

}  // namespace qel::huffman_enc
