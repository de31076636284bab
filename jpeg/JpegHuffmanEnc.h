// Huffman coding of the encoder with the four typical tables of ITU-T T.81
// Annex K (K.3 luminance DC, K.4 chrominance DC, K.5 luminance AC, K.6
// chrominance AC).  A table holds one code length per symbol; the codes are
// assigned canonically from the lengths when a head is written, the way
// T.81 derives codes from a DHT code-count list, so the same table also
// gives back the code counts and the value list of its DHT segment.
//
// qel_JpegEncFunc_huffmanEncBaseline codes one quantised 8 x 8 block of a
// sequential scan and appends its bits to the encoder's bit writer.
#pragma once

#include <cstdint>

#include "jpeg/JpegBitOStream.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

// The code of one symbol: length 0 means the symbol has no code.
typedef struct qel_JpegHuffmanSymbol {
  uint32_t code;
  int32_t length;
} qel_JpegHuffmanSymbol;

typedef struct qel_JpegHuffmanEnc {
  qel_JpegHuffmanSymbol* symbols;  // kJpegHuffmanEncSymbols records, record s for symbol s
  qel_JpegHuffmanSymbol** order;   // coded symbols sorted by length, then by value
  int32_t count;                   // coded symbols
  uint32_t* work;                  // counters per code length while codes are built
  qel_Heap* heap;
} qel_JpegHuffmanEnc;

// Codes one block: (bit writer, DC predictor of the block's component, DC
// table, AC table, 64 quantised coefficients, the encoder's 80-entry zigzag
// table) -> 0.
typedef QelResult (*qel_JpegEncHuffmanFunc)(qel_JpegBitOStream* bitWriter, int16_t* dcPredictor,
                                            const qel_JpegHuffmanEnc* dcTable,
                                            const qel_JpegHuffmanEnc* acTable,
                                            const int16_t* coefficients, const uint8_t* scanOrder);

}  // extern "C"

QEL_API QelResult qel_construct_JpegHuffmanEnc(qel_JpegHuffmanEnc* table, qel_Heap* heap);
QEL_API QelResult qel_destruct_JpegHuffmanEnc(qel_JpegHuffmanEnc* table);
// Renews the table's storage; 0x80000004 at the first allocation that fails.
QEL_API QelResult qel_JpegHuffmanEnc_init(qel_JpegHuffmanEnc* table);
// Removes every code (the encoder's begin).
QEL_API QelResult qel_JpegHuffmanEnc_begin(qel_JpegHuffmanEnc* table);
// Load the code lengths of one Annex K table and build its codes.
QEL_API QelResult qel_JpegHuffmanEnc_startLuminanceDC(qel_JpegHuffmanEnc* table);
QEL_API QelResult qel_JpegHuffmanEnc_startChrominanceDC(qel_JpegHuffmanEnc* table);
QEL_API QelResult qel_JpegHuffmanEnc_startLuminanceAC(qel_JpegHuffmanEnc* table);
QEL_API QelResult qel_JpegHuffmanEnc_startChrominanceAC(qel_JpegHuffmanEnc* table);
// counts (16 bytes) receives the number of codes of each length 1..16,
// values (count bytes) the symbols in code order: the two lists that a DHT
// segment carries for one table.
QEL_API QelResult qel_JpegHuffmanEnc_getHuffmanTable(const qel_JpegHuffmanEnc* table,
                                                     uint8_t* counts, uint8_t* values);
QEL_API QelResult qel_JpegEncFunc_huffmanEncBaseline(
    qel_JpegBitOStream* bitWriter, int16_t* dcPredictor, const qel_JpegHuffmanEnc* dcTable,
    const qel_JpegHuffmanEnc* acTable, const int16_t* coefficients, const uint8_t* scanOrder);

namespace qel {

// The block coder in SSE2 for the zigzag scan order only (scanOrder must
// hold qel::kJpegZigzag, as the encoder's does): the same bits as
// qel_JpegEncFunc_huffmanEncBaseline.  The encoder takes it unless the
// reference kernels are forced.
QelResult jpegHuffmanEncZigzagSse2(qel_JpegBitOStream* bitWriter, int16_t* dcPredictor,
                                   const qel_JpegHuffmanEnc* dcTable,
                                   const qel_JpegHuffmanEnc* acTable, const int16_t* coefficients,
                                   const uint8_t* scanOrder);

// Symbol records per table; only symbols 0..255 ever get a code.
inline constexpr int32_t kJpegHuffmanEncSymbols = 512;
// Counters per code length used while building codes.
inline constexpr int32_t kJpegHuffmanEncCounters = 256;

// Heap bytes one table takes after init.
constexpr uint32_t jpegHuffmanEncStorageBytes() {
  return kJpegHuffmanEncSymbols * sizeof(qel_JpegHuffmanSymbol) +
         kJpegHuffmanEncSymbols * sizeof(qel_JpegHuffmanSymbol*) +
         kJpegHuffmanEncCounters * sizeof(uint32_t);
}

}  // namespace qel
