#include "jpeg/JpegHuffmanDec.h"

#include <cstring>

namespace {

constexpr int32_t kEntryCount = 512;
constexpr int32_t kLookaheadBits = 8;

void clearTable(qel_JpegHuffmanDec* table) {
  table->nextLong = 0;
  std::memset(table->firstIndex, 0, sizeof table->firstIndex);
  std::memset(table->codeLimit, 0, sizeof table->codeLimit);
  std::memset(table->entries, 0, sizeof table->entries);
  std::memset(table->combined, 0, sizeof table->combined);
}

// The symbol and length of the code at the top of a 16-bit window, as the
// decoder finds it; false when no code matches.
bool codeAt(const qel_JpegHuffmanDec* table, int32_t window, int32_t* symbol, int32_t* length) {
  const uint32_t entry = table->entries[window >> 8];
  if ((entry & 0xFF) != 0) {
    *symbol = static_cast<int32_t>(entry >> 8);
    *length = static_cast<int32_t>(entry & 0xFF);
    return true;
  }
  for (int32_t l = kLookaheadBits + 1; l <= 16; ++l) {
    const int32_t code = window >> (16 - l);
    if (code < table->codeLimit[l - 1]) {
      const int32_t index = table->firstIndex[l - 1] + code - 2 * table->codeLimit[l - 2];
      if (index < 0 || index >= kEntryCount) return false;
      *symbol = static_cast<int32_t>(table->entries[index] >> 8);
      *length = l;
      return true;
    }
  }
  return false;
}

// The combined entries: every code of up to kJpegHuffmanCombinedBits bits
// that needs no further bits (an end of block, sixteen zeros) or whose
// magnitude bits also fit, with the value the magnitude bits give; the
// other codes of up to that many bits with their symbol and length.
void buildCombined(qel_JpegHuffmanDec* table) {
  constexpr int32_t kBits = qel::kJpegHuffmanCombinedBits;
  for (int32_t i = 0; i < (1 << kBits); ++i) {
    int32_t symbol = 0;
    int32_t length = 0;
    if (!codeAt(table, i << (16 - kBits), &symbol, &length) || length > kBits) continue;
    const int32_t size = symbol & 15;
    const int32_t run = symbol >> 4;
    if (size == 0) {
      // Sixteen zeros store a zero the block already holds; any other
      // symbol without magnitude ends the block.
      const int32_t step = run == 15 ? 15 : 64;
      table->combined[i] = (step << 8) | length;
      continue;
    }
    if (length + size > kBits) {
      // The code alone: its symbol without the search, its magnitude bits
      // read after it.
      table->combined[i] = (length << 16) | (symbol << 8);
      continue;
    }
    const int32_t bits = (i >> (kBits - length - size)) & ((1 << size) - 1);
    const int32_t value = bits >= (1 << (size - 1)) ? bits : bits - ((1 << size) - 1);
    table->combined[i] = static_cast<int32_t>((static_cast<uint32_t>(value) << 16) |
                                              static_cast<uint32_t>(run << 8) |
                                              static_cast<uint32_t>(length + size));
  }
}

}  // namespace

void qel::jpegHuffmanBuildSkip(const qel_JpegHuffmanDec* table, uint16_t* skip) {
  constexpr int32_t kBits = kJpegHuffmanSkipBits;
  constexpr int32_t kMask = (1 << kBits) - 1;
  for (int32_t i = 0; i < (1 << kBits); ++i) {
    int32_t used = 0;
    int32_t advance = 0;
    uint32_t end = 0;
    while (used < kBits) {
      const int32_t left = kBits - used;
      // The bits not yet taken at the top of a 16-bit window, zeros below:
      // a code no longer than them is found from them alone.
      const int32_t window = ((i << used) & kMask) << (16 - kBits);
      int32_t symbol = 0;
      int32_t length = 0;
      if (!codeAt(table, window, &symbol, &length) || length > left) break;
      const int32_t size = symbol & 15;
      const int32_t run = symbol >> 4;
      if (size == 0 && run != 15) {
        used += length;
        advance += 1;
        end = kJpegHuffmanSkipEnd;
        break;
      }
      const int32_t step = size == 0 ? 16 : run + 1;
      if (length + size > left || advance + step > 64) break;
      used += length + size;
      advance += step;
    }
    skip[i] = static_cast<uint16_t>(
        used == 0 ? kJpegHuffmanSkipNone
                  : end | static_cast<uint32_t>(advance << kJpegHuffmanSkipAdvanceShift) |
                        static_cast<uint32_t>(used));
  }
}

QEL_API QelResult qel_construct_JpegHuffmanDec(qel_JpegHuffmanDec* table, qel_Heap* heap) {
  clearTable(table);
  table->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_JpegHuffmanDec(qel_JpegHuffmanDec* /*table*/) {
  return QEL_OK;
}

QEL_API QelResult qel_JpegHuffmanDec_init(qel_JpegHuffmanDec* table, const uint8_t* counts,
                                          const uint8_t* symbols) {
  clearTable(table);
  int32_t total = 0;
  for (int32_t i = 0; i < 16; ++i) total += counts[i];
  if (total > 256) return QEL_ERROR_IO;  // left empty: every code fails
  int32_t code = 0;
  // Codes of up to 8 bits fill every lookahead entry that starts with them.
  // Over-subscribed counts stop at the end of the entries.
  for (int32_t length = 1; length <= kLookaheadBits; ++length) {
    for (int32_t i = 0; i < counts[length - 1]; ++i) {
      const uint32_t entry = (uint32_t{*symbols++} << 8) | static_cast<uint32_t>(length);
      const int64_t first = int64_t{code} << (kLookaheadBits - length);
      const int64_t last = int64_t{code + 1} << (kLookaheadBits - length);
      for (int64_t e = first; e < last && e < kEntryCount; ++e) table->entries[e] = entry;
      ++code;
    }
    table->codeLimit[length - 1] = code;
    code *= 2;
  }
  table->nextLong = 256;
  for (int32_t length = kLookaheadBits + 1; length <= 16; ++length) {
    table->firstIndex[length - 1] = table->nextLong;
    for (int32_t i = 0; i < counts[length - 1]; ++i) {
      table->entries[table->nextLong++] =
          (uint32_t{*symbols++} << 8) | static_cast<uint32_t>(length);
      ++code;
    }
    table->codeLimit[length - 1] = code;
    code *= 2;
  }
  buildCombined(table);
  return QEL_OK;
}
