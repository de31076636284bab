/*
 * Turns the four Annex K tables into code lengths at compile time and into canonical codes at run
 * time, then codes 8 x 8 blocks with them. A table must be constructed and initialised before a
 * start function can load it; without storage, loading returns QEL_ERROR_STATE. The records in
 * symbols hold the codes, order points into them in code order, and the DHT lists are read back
 * through order. Block coding finds the non-zero coefficients as a 64-bit mask and leaves the bit
 * writing to codeBlock.
 */
#include "jpeg/JpegHuffmanEnc.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "jpeg/JpegHuffmanEncBlock.h"
#include "jpeg/JpegZigzag.h"

namespace {

using qel::kJpegHuffmanEncCounters;
using qel::kJpegHuffmanEncSymbols;

// A table of ITU-T T.81 Annex K in the form its DHT segment carries: the
// number of codes of each length 1..16, then the symbols in code order.
template <size_t N>
struct AnnexTable {
  std::array<uint8_t, 16> counts;
  std::array<uint8_t, N> values;
};

// Table K.3.
constexpr AnnexTable<12> kLuminanceDC = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
};

// Table K.4.
constexpr AnnexTable<12> kChrominanceDC = {
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
};

// Table K.5.
constexpr AnnexTable<162> kLuminanceAC = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
     0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
     0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
     0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
     0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
};

// Table K.6.
constexpr AnnexTable<162> kChrominanceAC = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
     0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
     0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
     0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
     0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
     0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
};

// Code length of every symbol 0..255 (0: no code), derived from a DHT form.
using Lengths = std::array<uint8_t, 256>;

template <size_t N>
constexpr Lengths lengthsOf(const AnnexTable<N>& table) {
  Lengths lengths{};
  // k runs on through values across the lengths, so each symbol gets the length whose count it
  // falls under. For kLuminanceDC the counts 0, 1, 5, 1 give symbol 0 length 2, symbols 1 to 5
  // length 3 and symbol 6 length 4.
  size_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < table.counts[length - 1]; ++i) lengths[table.values[k++]] = length;
  }
  return lengths;
}

// lengthsOf consumes as many symbols as the counts add up to: a larger sum would read past values,
// a smaller one would leave listed symbols without a code.
template <size_t N>
constexpr bool countsMatchValues(const AnnexTable<N>& table) {
  size_t total = 0;
  for (uint8_t c : table.counts) total += c;
  return total == N;
}
static_assert(countsMatchValues(kLuminanceDC) && countsMatchValues(kChrominanceDC) &&
              countsMatchValues(kLuminanceAC) && countsMatchValues(kChrominanceAC));

constexpr Lengths kLuminanceDCLengths = lengthsOf(kLuminanceDC);
constexpr Lengths kChrominanceDCLengths = lengthsOf(kChrominanceDC);
constexpr Lengths kLuminanceACLengths = lengthsOf(kLuminanceAC);
constexpr Lengths kChrominanceACLengths = lengthsOf(kChrominanceAC);

bool hasStorage(const qel_JpegHuffmanEnc* t) {
  return t->symbols != nullptr && t->order != nullptr && t->work != nullptr;
}

// Covers all 512 records, including 256 to 511, to which start gives no length.
void clearCodes(qel_JpegHuffmanEnc* t) {
  for (int32_t s = 0; s < kJpegHuffmanEncSymbols; ++s) {
    t->symbols[s] = {0, 0};
    t->order[s] = nullptr;
  }
  t->count = 0;
}

// Sorts the coded symbols by length (ties by symbol value) into order and
// hands out canonical codes: consecutive within a length, shifted left by
// one from each length to the next.
void buildCodes(qel_JpegHuffmanEnc* t) {
  uint32_t* counter = t->work;
  for (int32_t i = 0; i < kJpegHuffmanEncCounters; ++i) counter[i] = 0;
  for (int32_t s = 0; s < 256; ++s) counter[t->symbols[s].length] += 1;
  // Symbols without a code were counted here; they must not shift the slots of the coded ones.
  counter[0] = 0;
  // After the sums counter[L - 1] is the first slot of length L in order. For luminance DC
  // counter[1] is 0 and counter[2] is 1, so symbol 0 takes slot 0 and symbols 1 to 5 take slots 1
  // to 5.
  for (int32_t length = 1; length <= 16; ++length) counter[length] += counter[length - 1];

  t->count = 0;
  for (int32_t s = 0; s < 256; ++s) {
    const int32_t length = t->symbols[s].length;
    if (length <= 0) continue;
    // Visiting symbols in rising order settles ties by value. The Annex lists rise within each
    // length too, so getHuffmanTable gives back the same lists.
    t->order[counter[length - 1]++] = &t->symbols[s];
    t->count += 1;
  }

  uint32_t code = 0;
  int32_t i = 0;
  for (int32_t length = 1; length <= 16 && i < t->count; ++length) {
    while (i < t->count && t->order[i]->length == length) {
      t->order[i]->code = code++;
      ++i;
    }
    // Lengths without codes shift as well. In luminance DC symbol 0 is 00, the next code 1 becomes
    // 010 for symbol 1, symbol 5 is 110, and 7 becomes 1110 for symbol 6.
    code <<= 1;
  }
}

QelResult start(qel_JpegHuffmanEnc* t, const Lengths& lengths) {
  if (!hasStorage(t)) return QEL_ERROR_STATE;
  // buildCodes writes a code just for symbols with a length, so old codes must go first: the block
  // coder counts on code 0 beside length 0.
  clearCodes(t);
  for (int32_t s = 0; s < 256; ++s) t->symbols[s].length = lengths[s];
  buildCodes(t);
  return QEL_OK;
}

// Frees *block and takes a new one of size bytes.
template <class T>
bool renew(qel_Heap* heap, T** block, uint32_t size) {
  // The old contents are lost, and a failed allocation leaves *block null, which hasStorage
  // detects.
  qel_Heap_free(heap, *block);
  *block = static_cast<T*>(qel_Heap_malloc(heap, size));
  return *block != nullptr;
}

// Eight 0/1 flag bytes as eight mask bits, with one multiplication (the
// products of distinct bytes never carry into the top byte).
inline uint64_t flagBits(const uint8_t* flags) {
  uint64_t word = 0;
  std::memcpy(&word, flags, 8);
  if constexpr (std::endian::native != std::endian::little) word = __builtin_bswap64(word);
  // Byte i sits at bit 8 i and meets the factor's bit 56 - 7 i, so it lands at bit 56 + i and ends
  // as bit i. Flags 0 and 3 set give 0x09.
  return (word * 0x0102040810204080ull) >> 56;
}

// Bit k for each non-zero coefficient at scanOrder[k], any order.
uint64_t orderedNonZeroMask(const int16_t* coefficients, const uint8_t* scanOrder) {
  uint64_t mask = 0;
  for (int32_t group = 0; group < 8; ++group) {
    uint8_t flags[8];
    for (int32_t i = 0; i < 8; ++i) flags[i] = coefficients[scanOrder[8 * group + i]] != 0 ? 1 : 0;
    mask |= flagBits(flags) << (8 * group);
  }
  return mask;
}

// Compares the contents of the first 64 entries, not the pointer, so a copy of the table also
// counts as zigzag and the tail of a longer table is ignored.
bool isZigzag(const uint8_t* scanOrder) {
  uint64_t differ = 0;
  for (size_t i = 0; i < 64; i += 8) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, scanOrder + i, 8);
    std::memcpy(&b, qel::kJpegZigzag.data() + i, 8);
    differ |= a ^ b;
  }
  return differ == 0;
}

// The zigzag-order mask from the stored coefficients.
uint64_t zigzagNonZeroMask(const int16_t* coefficients) {
  uint64_t mask = 0;
  for (int32_t r = 0; r < 8; ++r) {
    uint8_t flags[8];
    for (int32_t j = 0; j < 8; ++j) flags[j] = coefficients[8 * r + j] != 0 ? 1 : 0;
    // Rows own different zigzag positions, so OR joins them. If row 1 has just its first
    // coefficient set, the byte is 0x01 and the entry holds the mask bit of storage index 8.
    mask |= qel::huffman_enc::kZigzagBits[static_cast<size_t>(r)][flagBits(flags)];
  }
  return mask;
}

}  // namespace

QEL_API QelResult qel_construct_JpegHuffmanEnc(qel_JpegHuffmanEnc* table, qel_Heap* heap) {
  table->symbols = nullptr;
  table->order = nullptr;
  table->count = 0;
  table->work = nullptr;
  table->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_JpegHuffmanEnc(qel_JpegHuffmanEnc* table) {
  qel_Heap_free(table->heap, table->symbols);
  qel_Heap_free(table->heap, table->order);
  qel_Heap_free(table->heap, table->work);
  table->symbols = nullptr;
  table->order = nullptr;
  table->work = nullptr;
  table->count = 0;
  return QEL_OK;
}

QEL_API QelResult qel_JpegHuffmanEnc_init(qel_JpegHuffmanEnc* table) {
  // Set before the blocks are renewed, so that after a failure getHuffmanTable has no entries to
  // follow into freed storage. Blocks obtained before the failure stay with the table until init
  // or destruct frees them.
  table->count = 0;
  if (!renew(table->heap, &table->symbols, kJpegHuffmanEncSymbols * sizeof(qel_JpegHuffmanSymbol)))
    return QEL_ERROR_MALLOC;
  if (!renew(table->heap, &table->order, kJpegHuffmanEncSymbols * sizeof(qel_JpegHuffmanSymbol*)))
    return QEL_ERROR_MALLOC;
  if (!renew(table->heap, &table->work, kJpegHuffmanEncCounters * sizeof(uint32_t)))
    return QEL_ERROR_MALLOC;
  clearCodes(table);
  return QEL_OK;
}

QEL_API QelResult qel_JpegHuffmanEnc_begin(qel_JpegHuffmanEnc* table) {
  if (!hasStorage(table)) return QEL_ERROR_STATE;
  clearCodes(table);
  return QEL_OK;
}

QEL_API QelResult qel_JpegHuffmanEnc_startLuminanceDC(qel_JpegHuffmanEnc* table) {
  return start(table, kLuminanceDCLengths);
}
QEL_API QelResult qel_JpegHuffmanEnc_startChrominanceDC(qel_JpegHuffmanEnc* table) {
  return start(table, kChrominanceDCLengths);
}
QEL_API QelResult qel_JpegHuffmanEnc_startLuminanceAC(qel_JpegHuffmanEnc* table) {
  return start(table, kLuminanceACLengths);
}
QEL_API QelResult qel_JpegHuffmanEnc_startChrominanceAC(qel_JpegHuffmanEnc* table) {
  return start(table, kChrominanceACLengths);
}

// A record's distance from symbols is its symbol value, at most 255. Luminance DC gives counts 0,
// 1, 5, 1 and so on, with values 0 to 11; a cleared table gives sixteen zeros and writes no
// values.
QEL_API QelResult qel_JpegHuffmanEnc_getHuffmanTable(const qel_JpegHuffmanEnc* table,
                                                     uint8_t* counts, uint8_t* values) {
  for (int32_t i = 0; i < 16; ++i) counts[i] = 0;
  for (int32_t i = 0; i < table->count; ++i) {
    const qel_JpegHuffmanSymbol* record = table->order[i];
    counts[record->length - 1] += 1;
    values[i] = static_cast<uint8_t>(record - table->symbols);
  }
  return QEL_OK;
}

// codeBlock replaces *dcPredictor with this block's DC, so the blocks of a component must be coded
// in scan order with the same predictor, and both tables must have been started.
QEL_API QelResult qel_JpegEncFunc_huffmanEncBaseline(
    qel_JpegBitOStream* bitWriter, int16_t* dcPredictor, const qel_JpegHuffmanEnc* dcTable,
    const qel_JpegHuffmanEnc* acTable, const int16_t* coefficients, const uint8_t* scanOrder) {
  // Bit k set for each non-zero coefficient k in scan order.  In zigzag
  // order (the encoder's) the mask comes from the coefficients as stored,
  // eight at a time, and a table per byte that moves its bits to their
  // zigzag positions; any other order gathers the coefficients first.
  const uint64_t mask = isZigzag(scanOrder) ? zigzagNonZeroMask(coefficients)
                                            : orderedNonZeroMask(coefficients, scanOrder);
  qel::huffman_enc::codeBlock(bitWriter, dcPredictor, dcTable, acTable, coefficients, scanOrder,
                              mask);
  return QEL_OK;
}
