// One Huffman table of the decoder as a DHT segment defines it, laid out for
// decoding with an 8-bit lookahead: entries 0..255 are indexed by the next 8
// bits and give (symbol << 8) | length for codes of up to 8 bits (length 0:
// the code is longer); codes of 9 to 16 bits follow from entry 256 in code
// order and are found by comparing against codeLimit per length.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_JpegHuffmanDec {
  int32_t nextLong;        // next free entry for a long code; 256 after a build
  int32_t firstIndex[16];  // lengths 9..16 (element L - 1): entry of the first code
  int32_t codeLimit[16];   // element L - 1: the code after the last code of length L
  uint32_t entries[512];   // (symbol << 8) | length
  // Indexed by the next 10 bits (kJpegHuffmanCombinedBits): for an AC
  // symbol whose code and magnitude bits both lie within them,
  // (value << 16) | (run << 8) | (code length + magnitude bits), value as a
  // signed 16-bit number; for a code of up to 10 bits without magnitude,
  // a run of 15 (sixteen zeros: value 0) or, for any other symbol without
  // magnitude, a run of 64 that carries the position past the block.  For
  // an AC code of up to 10 bits whose magnitude bits do not fit as well,
  // (code length << 16) | (symbol << 8) with the low byte 0, so that its
  // symbol is had without the long search.  0 for every other index.  The
  // low byte tells the kinds apart: not 0 means the entry is complete.
  int32_t combined[1024];
  qel_Heap* heap;
} qel_JpegHuffmanDec;

}  // extern "C"

namespace qel {
inline constexpr int32_t kJpegHuffmanCombinedBits = 10;

// A decode that keeps only the DC term of each block needs of the AC
// symbols nothing but where they end.  The skip lookup of an AC table is
// indexed by the next kJpegHuffmanSkipBits bits and gives, for as many whole
// symbols (code and magnitude bits) as lie within them, taken in order and
// stopping after an end of block:
//   bits 0..5    the bits they take
//   bits 6..12   how far they move the zigzag position (a symbol r/s with
//                s > 0 moves it by r + 1, sixteen zeros by 16, the end of
//                block by 1), at most 64; 127 when not even the first
//                symbol fits (and 0 bits taken)
//   bit 15       the last of them is the end of the block
inline constexpr int32_t kJpegHuffmanSkipBits = 12;
inline constexpr uint32_t kJpegHuffmanSkipEntries = 1u << kJpegHuffmanSkipBits;
inline constexpr uint32_t kJpegHuffmanSkipEnd = 0x8000;
inline constexpr int32_t kJpegHuffmanSkipAdvanceShift = 6;
inline constexpr uint32_t kJpegHuffmanSkipNone = 127u << kJpegHuffmanSkipAdvanceShift;

// Fills the kJpegHuffmanSkipEntries entries of skip from a built table.
void jpegHuffmanBuildSkip(const qel_JpegHuffmanDec* table, uint16_t* skip);
}  // namespace qel

QEL_API QelResult qel_construct_JpegHuffmanDec(qel_JpegHuffmanDec* table, qel_Heap* heap);
QEL_API QelResult qel_destruct_JpegHuffmanDec(qel_JpegHuffmanDec* table);
// counts: the 16 code counts of a DHT table (lengths 1..16); symbols: the
// symbol bytes that follow.  More than 256 symbols in all give 0x80000008
// and an empty table, on which every code fails.
QEL_API QelResult qel_JpegHuffmanDec_init(qel_JpegHuffmanDec* table, const uint8_t* counts,
                                          const uint8_t* symbols);
