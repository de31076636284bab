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

// The combined entries from the lookahead entries: a symbol with a
// magnitude (run/size with size 1..15) whose code and magnitude bits fit
// the 8 lookahead bits, with the value the magnitude bits give.
void buildCombined(qel_JpegHuffmanDec* table) {
  for (int32_t i = 0; i < 256; ++i) {
    const uint32_t entry = table->entries[i];
    const auto length = static_cast<int32_t>(entry & 0xFF);
    const auto symbol = static_cast<int32_t>(entry >> 8);
    const int32_t size = symbol & 15;
    const int32_t run = symbol >> 4;
    if (length == 0 || size == 0 || length + size > kLookaheadBits) continue;
    const int32_t bits = (i >> (kLookaheadBits - length - size)) & ((1 << size) - 1);
    const int32_t value = bits >= (1 << (size - 1)) ? bits : bits - ((1 << size) - 1);
    table->combined[i] = static_cast<int32_t>((static_cast<uint32_t>(value) << 16) |
                                              static_cast<uint32_t>(run << 8) |
                                              static_cast<uint32_t>(length + size));
  }
}

}  // namespace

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
