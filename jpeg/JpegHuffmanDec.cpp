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
  return QEL_OK;
}
