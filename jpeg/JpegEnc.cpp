#include "jpeg/JpegEnc.h"

#include <array>
#include <cstddef>

#include "jpeg/JpegMap.h"
#include "jpeg/JpegZigzag.h"
#include "runtime/FixedPoint.h"
#include "runtime/KernelChoice.h"
#include "runtime/Memory.h"

namespace {

// MCUs per recorded map state.
constexpr uint32_t kMapGroupSize = 16;

// Base quantisation tables, rows = vertical frequency, columns = horizontal
// frequency (quality 128 uses them unchanged).

constexpr int32_t kLuminanceBase[8][8] = {
    {16, 12, 14, 16, 24, 40, 58, 72},      {12, 14, 16, 24, 40, 58, 72, 92},
    {14, 16, 24, 40, 58, 72, 92, 109},     {16, 24, 40, 58, 72, 92, 109, 109},
    {24, 40, 58, 72, 92, 109, 109, 112},   {40, 58, 72, 92, 109, 109, 121, 128},
    {58, 72, 92, 109, 109, 121, 128, 160}, {72, 92, 109, 109, 121, 128, 160, 192},
};
constexpr int32_t kChrominanceBase[8][8] = {
    {17, 18, 24, 47, 99, 99, 99, 99},      {18, 21, 26, 66, 99, 99, 99, 99},
    {24, 26, 56, 99, 99, 99, 99, 109},     {47, 66, 99, 99, 99, 99, 109, 109},
    {99, 99, 99, 99, 99, 109, 109, 121},   {99, 99, 99, 99, 109, 109, 121, 128},
    {99, 99, 99, 109, 109, 121, 128, 160}, {99, 99, 109, 109, 121, 128, 160, 192},
};

// A base table in coefficient-block order: index 8 x horizontal + vertical.
constexpr std::array<int32_t, 64> transposed(const int32_t (&table)[8][8]) {
  std::array<int32_t, 64> t{};
  for (int v = 0; v < 8; ++v)
    for (int h = 0; h < 8; ++h) t[8 * h + v] = table[v][h];
  return t;
}
constexpr std::array<int32_t, 64> kBaseTables[2] = {transposed(kLuminanceBase),
                                                    transposed(kChrominanceBase)};

constexpr std::array<int32_t, 64> makeMinimumDivisors() {
  std::array<int32_t, 64> t{};
  for (int i = 0; i < 64; ++i) t[i] = 8192 / qel::kJpegAanScale[i] + 1;
  return t;
}
constexpr std::array<int32_t, 64> kMinimumDivisors = makeMinimumDivisors();

// Work blocks, 16-byte aligned for the SIMD forward transform.
constexpr int32_t kAlign = 16;
constexpr uint32_t kReciprocalBytes = 2 * 64 * sizeof(int16_t);
constexpr uint32_t kDctConstantsBytes = 224;
constexpr uint32_t kSampleBlockBytes = 64;
constexpr uint32_t kCoefficientBytes = 64 * sizeof(int16_t);
static_assert(kDctConstantsBytes >= qel::kFdctConstantsSize + 48);

// Constants past the transform's own: eight 16-bit lanes of 0x8000, four
// 32-bit lanes of 32768 and eight 16-bit lanes of 255.
void fillEncoderConstants(uint8_t* block) {
  qel::fillFdctConstants(block);
  auto* lanes16 = reinterpret_cast<uint16_t*>(block + qel::kFdctConstantsSize);
  for (int i = 0; i < 8; ++i) lanes16[i] = 0x8000;
  auto* lanes32 = reinterpret_cast<uint32_t*>(block + qel::kFdctConstantsSize + 16);
  for (int i = 0; i < 4; ++i) lanes32[i] = 32768;
  auto* lanes255 = reinterpret_cast<uint16_t*>(block + qel::kFdctConstantsSize + 32);
  for (int i = 0; i < 8; ++i) lanes255[i] = 255;
}

template <class T>
bool allocate(qel_Environment* env, T** block, uint32_t bytes) {
  if (*block != nullptr) return true;
  *block = static_cast<T*>(qel_Env_mallocAlignment(env, bytes, kAlign));
  return *block != nullptr;
}

template <class T>
void release(qel_Environment* env, T** block) {
  if (*block != nullptr) qel_Env_freeAlignment(env, *block);
  *block = nullptr;
}

// The scale applied to the base tables, 1/256 units: 32768 for quality 1
// (and below), 256 for 128, 0 for 256.
int32_t qualityScale(int32_t quality) {
  if (quality <= 0) return 32768;
  const int32_t q = quality < 256 ? quality : 256;
  return q <= 128 ? 32768 / q : 2 * (256 - q);
}

// Table entries, divisors and reciprocals of both tables.  The divisor is
// the scaled entry raised to the least value whose reciprocal fits a signed
// 16-bit lane; the DQT segment carries the divisor, so a decoder multiplies
// back by what was divided by.
void buildQuantisation(qel_JpegEnc* enc) {
  const int32_t scale = qualityScale(enc->quality);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 64; ++i) {
      int32_t e = (kBaseTables[t][i] * scale) >> 8;
      if (e == 0) e = 1;
      if (e > 255) e = 255;
      const int32_t d = e > kMinimumDivisors[i] ? e : kMinimumDivisors[i];
      enc->quantTables[t][i] = d;
      enc->reciprocalTables[t][i] = static_cast<int16_t>(0x10000000 / (d * qel::kJpegAanScale[i]));
    }
  }
}

void setComponents(qel_JpegEnc* enc) {
  for (qel_JpegEncComponent& c : enc->components) c = {0, 0, 0};
  enc->components[1] = {enc->mcuWidth == 8 ? 1 : 2, enc->mcuHeight == 8 ? 1 : 2, 0};
  enc->components[2] = {1, 1, 1};
  enc->components[3] = {1, 1, 1};
  for (int k = 0; k < 3; ++k) {
    enc->scanComponentIds[k] = k + 1;
    enc->dcTableIndex[k] = k == 0 ? 0 : 1;
    enc->acTableIndex[k] = k == 0 ? 0 : 1;
  }
}

// ---- Head -------------------------------------------------------------------

// Segment bytes collected before one write to the output.
struct Segment {
  uint8_t bytes[512];
  uint32_t size = 0;
  void u8(int32_t v) { bytes[size++] = static_cast<uint8_t>(v); }
  void u16(int32_t v) {
    u8(v >> 8);
    u8(v);
  }
};

void noteWrite(qel_JpegEnc* enc, uint32_t written, uint32_t asked) {
  if (written != asked) enc->writeFailed = 1;
}

void writeSegment(qel_JpegEnc* enc, const Segment& s) {
  noteWrite(enc, qel::streamWrite(enc->output, s.bytes, s.size), s.size);
}

void writeMarker(qel_JpegEnc* enc, uint16_t marker) {
  if (qel_OStream_write16BE(enc->output, &marker) != QEL_OK) enc->writeFailed = 1;
}

int32_t tablesUsed(const qel_JpegEnc* enc) {
  return enc->componentCount > 1 ? 2 : 1;
}

QelResult buildCodes(qel_JpegEnc* enc) {
  QelResult code = qel_JpegHuffmanEnc_startLuminanceDC(&enc->huffman[0]);
  code |= qel_JpegHuffmanEnc_startLuminanceAC(&enc->huffman[2]);
  if (enc->componentCount > 1) {
    code |= qel_JpegHuffmanEnc_startChrominanceDC(&enc->huffman[1]);
    code |= qel_JpegHuffmanEnc_startChrominanceAC(&enc->huffman[3]);
  }
  return code;
}

void writeDqt(qel_JpegEnc* enc) {
  Segment s;
  s.u16(0xFFDB);
  s.u16(2 + 65 * tablesUsed(enc));
  for (int32_t t = 0; t < tablesUsed(enc); ++t) {
    s.u8(t);
    for (int32_t k = 0; k < 64; ++k) s.u8(enc->quantTables[t][enc->scanOrder[k]]);
  }
  writeSegment(enc, s);
}

void putHuffmanTable(Segment* s, const qel_JpegHuffmanEnc* table, int32_t classAndId) {
  s->u8(classAndId);
  qel_JpegHuffmanEnc_getHuffmanTable(table, s->bytes + s->size, s->bytes + s->size + 16);
  s->size += 16 + static_cast<uint32_t>(table->count);
}

void writeDht(qel_JpegEnc* enc) {
  Segment s;
  s.u16(0xFFC4);
  int32_t length = 2;
  for (int32_t t = 0; t < tablesUsed(enc); ++t)
    length += 34 + enc->huffman[t].count + enc->huffman[2 + t].count;
  s.u16(length);
  for (int32_t t = 0; t < tablesUsed(enc); ++t) {
    putHuffmanTable(&s, &enc->huffman[t], t);
    putHuffmanTable(&s, &enc->huffman[2 + t], 0x10 | t);
  }
  writeSegment(enc, s);
}

void writeSof0(qel_JpegEnc* enc) {
  Segment s;
  s.u16(0xFFC0);
  s.u16(3 * enc->componentCount + 8);
  s.u8(8);
  s.u16(enc->height);
  s.u16(enc->width);
  s.u8(enc->componentCount);
  for (int32_t k = 1; k <= enc->componentCount; ++k) {
    const qel_JpegEncComponent& c = enc->components[k];
    s.u8(k);
    s.u8((c.h << 4) | c.v);
    s.u8(k == 1 ? 0 : 1);
  }
  writeSegment(enc, s);
}

void writeSos(qel_JpegEnc* enc) {
  Segment s;
  s.u16(0xFFDA);
  s.u16(2 * enc->componentCount + 6);
  s.u8(enc->componentCount);
  for (int32_t k = 0; k < enc->componentCount; ++k) {
    s.u8(enc->scanComponentIds[k]);
    s.u8((enc->dcTableIndex[k] << 4) | enc->acTableIndex[k]);
  }
  s.u8(0);
  s.u8(63);
  s.u8(0);
  writeSegment(enc, s);
}

// DQT, DHT, SOF0 and SOS, then the bit writer on the output.  With a map
// the scan's position (where the search for its SOS begins) is recorded and
// the map is laid out for one state per 16 MCUs.
QelResult writeTablesAndScan(qel_JpegEnc* enc) {
  writeDqt(enc);
  writeDht(enc);
  writeSof0(enc);
  QelResult mapCode = QEL_OK;
  if (enc->map != nullptr) mapCode = qel_JpegMap_addScanPos(enc->map, qel::streamTell(enc->output));
  writeSos(enc);
  const QelResult code = qel_JpegBitOStream_open(&enc->bitWriter, enc->output);
  enc->headerMode = 1;
  if (code != QEL_OK) return code;
  if (enc->map != nullptr) {
    if (mapCode == QEL_OK) mapCode = qel_JpegMap_allocMCUGroup(enc->map, kMapGroupSize);
    if (mapCode == QEL_OK) mapCode = qel_JpegMap_begin(enc->map, nullptr);
    if (mapCode != QEL_OK) return mapCode;
  }
  return enc->writeFailed ? QEL_ERROR_IO : QEL_OK;
}

// The thumbnail's head and MCUs are not the main picture's: they record
// nothing in its map.
QelResult writeThumbnailTablesAndScan(qel_JpegEnc* enc) {
  qel_JpegMap* map = enc->map;
  enc->map = nullptr;
  const QelResult code = writeTablesAndScan(enc);
  enc->map = map;
  return code;
}

// Common start of both heads: the picture must be begun, the output set.
QelResult startHead(qel_JpegEnc* enc, qel_OStream* output, qel_JpegMap* map) {
  if (output == nullptr) return QEL_ERROR_PARAM;
  if (enc->fromImage == nullptr) return QEL_ERROR_STATE;
  enc->output = output;
  enc->startPosition = qel::streamTell(output);
  enc->map = map;
  enc->writeFailed = 0;
  return QEL_OK;
}

// A head that cannot be written leaves no output, so no MCU follows it.
QelResult abandonHead(qel_JpegEnc* enc, QelResult code) {
  enc->output = nullptr;
  return code;
}

// ---- MCU --------------------------------------------------------------------

// Columns valid..7 of every row take the sample of column valid - 1.
void replicateColumns(uint8_t* block, int32_t valid) {
  for (int32_t r = 0; r < 8; ++r) {
    uint8_t* row = block + 8 * r;
    for (int32_t c = valid; c < 8; ++c) row[c] = row[valid - 1];
  }
}

// Rows valid..7 take row valid - 1.
void replicateRows(uint8_t* block, int32_t valid) {
  for (int32_t r = valid; r < 8; ++r) qel_custom_memcpy(block + 8 * r, block + 8 * (valid - 1), 8);
}

// A block wholly beyond the right edge repeats the last column of the block
// to its left; one wholly beyond the bottom repeats the last row above.
void fillFromLeft(uint8_t* block, const uint8_t* left) {
  for (int32_t r = 0; r < 8; ++r) qel_custom_memset(block + 8 * r, left[8 * r + 7], 8);
}
void fillFromAbove(uint8_t* block, const uint8_t* above) {
  for (int32_t r = 0; r < 8; ++r) qel_custom_memcpy(block + 8 * r, above + 56, 8);
}

int32_t clamp8(int32_t v) {
  return v < 0 ? 0 : (v > 8 ? 8 : v);
}

// Extends the picture's last column into the rest of the MCU: in the luma
// block the edge falls in, and in every luma block beyond it, and in the
// chroma blocks on their own grid.
void replicateRightEdge(qel_JpegEnc* enc, int32_t valid) {
  const int32_t blocksH = enc->mcuWidth / 8, blocksV = enc->mcuHeight / 8;
  for (int32_t by = 0; by < blocksV; ++by) {
    for (int32_t bx = 0; bx < blocksH; ++bx) {
      uint8_t* block = enc->lumaBlocks[2 * by + bx];
      const int32_t inBlock = clamp8(valid - 8 * bx);
      if (inBlock == 0) {
        fillFromLeft(block, enc->lumaBlocks[2 * by + bx - 1]);
      } else if (inBlock < 8) {
        replicateColumns(block, inBlock);
      }
    }
  }
  if (enc->componentCount == 1) return;
  const int32_t chroma = blocksH == 2 ? (valid + 1) / 2 : valid;
  if (chroma < 8) {
    replicateColumns(enc->cbBlock, chroma);
    replicateColumns(enc->crBlock, chroma);
  }
}

void replicateBottomEdge(qel_JpegEnc* enc, int32_t valid) {
  const int32_t blocksH = enc->mcuWidth / 8, blocksV = enc->mcuHeight / 8;
  for (int32_t by = 0; by < blocksV; ++by) {
    const int32_t inBlock = clamp8(valid - 8 * by);
    for (int32_t bx = 0; bx < blocksH; ++bx) {
      uint8_t* block = enc->lumaBlocks[2 * by + bx];
      if (inBlock == 0) {
        fillFromAbove(block, enc->lumaBlocks[2 * (by - 1) + bx]);
      } else if (inBlock < 8) {
        replicateRows(block, inBlock);
      }
    }
  }
  if (enc->componentCount == 1) return;
  const int32_t chroma = blocksV == 2 ? (valid + 1) / 2 : valid;
  if (chroma < 8) {
    replicateRows(enc->cbBlock, chroma);
    replicateRows(enc->crBlock, chroma);
  }
}

void encodeBlocks(qel_JpegEnc* enc) {
  // The MCU's blocks in sending order: Y00, Y01, Y10, Y11 (as many as
  // H x V), Cb, Cr.
  struct Job {
    const uint8_t* block;
    int32_t scanPosition;
    int32_t tq;
  };
  Job jobs[12];
  int32_t count = 0;
  for (int32_t k = 0; k < enc->componentCount; ++k) {
    const int32_t id = enc->scanComponentIds[k];
    const qel_JpegEncComponent& c = enc->components[id];
    for (int32_t v = 0; v < c.v; ++v) {
      for (int32_t h = 0; h < c.h; ++h) {
        const uint8_t* block =
            id == 1 ? enc->lumaBlocks[2 * v + h] : (id == 2 ? enc->cbBlock : enc->crBlock);
        jobs[count++] = {block, k, c.tq};
      }
    }
  }
  const auto code = [enc](const Job& job, const int16_t* coefficients) {
    const int32_t k = job.scanPosition;
    enc->huffmanEnc(&enc->bitWriter, &enc->dcPredictors[k], &enc->huffman[enc->dcTableIndex[k]],
                    &enc->huffman[2 + enc->acTableIndex[k]], coefficients, enc->scanOrder);
  };
  // Where the CPU has AVX2 the SIMD transform takes two blocks of one table
  // at a time (the second block's coefficients go to the scratch block);
  // each block's coefficients and the order of coding are unchanged.
  const bool pairs = enc->forwardDCT == qel_JpegEncFunc_forwardDCT_SIMD && qel::cpuHasAvx2ForDct();
  for (int32_t i = 0; i < count; ++i) {
    const Job& job = jobs[i];
    if (pairs && i + 1 < count && jobs[i + 1].tq == job.tq) {
      qel::forwardDctPairAvx2(enc->coefficients, enc->dctScratch, job.block, jobs[i + 1].block,
                              enc->reciprocalTables[job.tq], enc->dctConstants);
      code(job, enc->coefficients);
      code(jobs[i + 1], enc->dctScratch);
      ++i;
      continue;
    }
    enc->forwardDCT(enc->coefficients, enc->dctScratch, job.block, enc->reciprocalTables[job.tq], 1,
                    enc->dctConstants);
    code(job, enc->coefficients);
  }
}

}  // namespace

int32_t qel::jpegEncMinimumDivisor(int32_t index) {
  return kMinimumDivisors[index];
}

QEL_API QelResult qel_construct_JpegEnc(qel_JpegEnc* enc, qel_Environment* env) {
  for (qel_Exif*& ifd : enc->exifIfds) ifd = nullptr;
  enc->tiffByteOrder = 0;
  enc->format = QEL_FORMAT_NONE;
  enc->width = enc->height = 0;
  enc->mcuWidth = enc->mcuHeight = 0;
  enc->componentCount = 0;
  enc->quality = 0;
  enc->output = nullptr;
  enc->startPosition = enc->endPosition = 0;
  enc->map = nullptr;
  enc->headerMode = 0;
  enc->mcuColumns = enc->mcuRows = 0;
  for (qel_JpegEncComponent& c : enc->components) c = {0, 0, 0};
  for (int k = 0; k < 3; ++k)
    enc->scanComponentIds[k] = enc->dcTableIndex[k] = enc->acTableIndex[k] = 0;
  QelResult code = QEL_OK;
  for (qel_JpegHuffmanEnc& table : enc->huffman)
    code |= qel_construct_JpegHuffmanEnc(&table, &env->heap);
  for (size_t k = 0; k < qel::kJpegZigzagSize; ++k) enc->scanOrder[k] = qel::kJpegZigzag[k];
  for (auto& table : enc->quantTables)
    for (int32_t& q : table) q = 0;
  enc->reciprocalTables[0] = enc->reciprocalTables[1] = nullptr;
  code |= qel_construct_JpegBitOStream(&enc->bitWriter, &env->heap);
  for (int16_t& p : enc->dcPredictors) p = 0;
  enc->mcuColumn = enc->mcuRow = 0;
  enc->dctConstants = nullptr;
  enc->coefficients = nullptr;
  enc->dctScratch = nullptr;
  for (uint8_t*& b : enc->lumaBlocks) b = nullptr;
  enc->cbBlock = enc->crBlock = nullptr;
  enc->fromImage = nullptr;
  enc->forwardDCT = nullptr;
  enc->huffmanEnc = nullptr;
  enc->environment = env;
  enc->writeFailed = 0;
  return code;
}

QEL_API QelResult qel_destruct_JpegEnc(qel_JpegEnc* enc) {
  qel_Environment* env = enc->environment;
  release(env, &enc->reciprocalTables[0]);
  enc->reciprocalTables[1] = nullptr;
  release(env, &enc->dctConstants);
  release(env, &enc->lumaBlocks[0]);
  enc->lumaBlocks[1] = enc->lumaBlocks[2] = enc->lumaBlocks[3] = nullptr;
  release(env, &enc->cbBlock);
  release(env, &enc->crBlock);
  release(env, &enc->dctScratch);
  release(env, &enc->coefficients);
  for (qel_JpegHuffmanEnc& table : enc->huffman) qel_destruct_JpegHuffmanEnc(&table);
  qel_destruct_JpegBitOStream(&enc->bitWriter);
  enc->fromImage = nullptr;
  enc->output = nullptr;
  return QEL_OK;
}

QEL_API QelResult qel_JpegEnc_init(qel_JpegEnc* enc) {
  QelResult code = QEL_OK;
  for (qel_JpegHuffmanEnc& table : enc->huffman) code |= qel_JpegHuffmanEnc_init(&table);
  qel_Environment* env = enc->environment;
  if (!allocate(env, &enc->reciprocalTables[0], kReciprocalBytes)) return QEL_ERROR_MALLOC;
  enc->reciprocalTables[1] = enc->reciprocalTables[0] + 64;
  if (enc->dctConstants == nullptr) {
    if (!allocate(env, &enc->dctConstants, kDctConstantsBytes)) return QEL_ERROR_MALLOC;
    fillEncoderConstants(enc->dctConstants);
  }
  if (!allocate(env, &enc->lumaBlocks[0], 4 * kSampleBlockBytes)) return QEL_ERROR_MALLOC;
  for (int i = 1; i < 4; ++i) enc->lumaBlocks[i] = enc->lumaBlocks[0] + i * kSampleBlockBytes;
  if (!allocate(env, &enc->cbBlock, kSampleBlockBytes)) return QEL_ERROR_MALLOC;
  if (!allocate(env, &enc->crBlock, kSampleBlockBytes)) return QEL_ERROR_MALLOC;
  if (!allocate(env, &enc->dctScratch, kCoefficientBytes)) return QEL_ERROR_MALLOC;
  if (!allocate(env, &enc->coefficients, kCoefficientBytes)) return QEL_ERROR_MALLOC;
  return code;
}

QEL_API QelResult qel_JpegEnc_begin(qel_JpegEnc* enc, ImageFormat format, int32_t width,
                                    int32_t height, int32_t mcuWidth, int32_t mcuHeight,
                                    int32_t componentCount, int32_t quality) {
  enc->output = nullptr;
  enc->startPosition = enc->endPosition = 0;
  enc->map = nullptr;
  enc->headerMode = 0;
  enc->writeFailed = 0;
  enc->fromImage = nullptr;
  const qel_JpegEncReaderFunc reader = qel::jpegEncReaderFor(format);
  if (reader == nullptr) return QEL_ERROR_UNSUPPORTED;
  // SOF0 holds 16-bit sizes; the MCU and the component layout are those
  // of a baseline YCbCr or grey picture.
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return QEL_ERROR_PARAM;
  if ((mcuWidth != 8 && mcuWidth != 16) || (mcuHeight != 8 && mcuHeight != 16))
    return QEL_ERROR_PARAM;
  if (componentCount != 1 && componentCount != 3) return QEL_ERROR_PARAM;
  if (enc->reciprocalTables[0] == nullptr || enc->dctConstants == nullptr ||
      enc->coefficients == nullptr)
    return QEL_ERROR_STATE;

  enc->format = format;
  enc->width = width;
  enc->height = height;
  // A single-component scan codes its blocks one by one in raster order
  // (ITU-T T.81 A.2.2), so a grey picture is always 1 x 1 with 8 x 8 MCUs.
  enc->mcuWidth = componentCount == 1 ? 8 : mcuWidth;
  enc->mcuHeight = componentCount == 1 ? 8 : mcuHeight;
  enc->componentCount = componentCount;
  enc->quality = quality;
  enc->mcuColumns = (width - 1) / enc->mcuWidth + 1;
  enc->mcuRows = (height - 1) / enc->mcuHeight + 1;
  setComponents(enc);

  QelResult code = QEL_OK;
  for (qel_JpegHuffmanEnc& table : enc->huffman) code |= qel_JpegHuffmanEnc_begin(&table);
  if (code != QEL_OK) return code;
  buildQuantisation(enc);
  for (int16_t& p : enc->dcPredictors) p = 0;
  enc->mcuColumn = enc->mcuRow = 0;
  enc->forwardDCT =
      qel::referenceKernelsForced() ? qel::forwardDctScalar : qel_JpegEncFunc_forwardDCT_SIMD;
  // The encoder's scan order is the zigzag one, which the SSE2 coder needs.
  enc->huffmanEnc = qel::referenceKernelsForced() ? qel_JpegEncFunc_huffmanEncBaseline
                                                  : qel::jpegHuffmanEncZigzagSse2;
  enc->fromImage = reader;
  return QEL_OK;
}

QEL_API QelResult qel_JpegEnc_writeHeader(qel_JpegEnc* enc, qel_OStream* output, qel_JpegMap* map,
                                          uint16_t soiValue) {
  QelResult code = startHead(enc, output, map);
  if (code != QEL_OK) return code;
  code = buildCodes(enc);
  if (code != QEL_OK) return abandonHead(enc, code);
  if (map != nullptr) {
    code = qel_JpegMap_init(
        map, static_cast<uint32_t>(enc->width), static_cast<uint32_t>(enc->height),
        static_cast<uint32_t>(enc->mcuWidth), static_cast<uint32_t>(enc->mcuHeight),
        static_cast<uint32_t>(enc->componentCount));
    if (code == QEL_OK) code = qel_JpegMap_allocScanPos(map, qel::kMapMaxScans);
    if (code != QEL_OK) return abandonHead(enc, code);
  }
  if (enc->headerMode == 0) {
    writeMarker(enc, soiValue);
    if (enc->exifIfds[0] != nullptr)
      code |= qel_ExifList_write(enc->exifIfds, output, enc->tiffByteOrder);
  }
  return code | writeTablesAndScan(enc);
}

QEL_API QelResult qel_JpegEnc_header(qel_JpegEnc* enc, qel_OStream* output, qel_JpegMap* map) {
  return qel_JpegEnc_writeHeader(enc, output, map, 0xFFD8);
}

QEL_API QelResult qel_JpegEnc_headerCache(qel_JpegEnc* enc, qel_OStream* output, qel_JpegMap* map) {
  return qel_JpegEnc_writeHeader(enc, output, map, 0xEED8);
}

QEL_API QelResult qel_JpegEnc_headerWithThumb(qel_JpegEnc* enc, qel_OStream* output,
                                              qel_JpegMap* map) {
  QelResult code = startHead(enc, output, map);
  if (code != QEL_OK) return code;
  code = buildCodes(enc);
  if (code != QEL_OK) return abandonHead(enc, code);
  writeMarker(enc, 0xFFD8);
  // The IFDs end where the thumbnail begins: its own SOI, inside APP1.
  if (enc->exifIfds[0] != nullptr)
    code |= qel_ExifList_write(enc->exifIfds, output, enc->tiffByteOrder);
  writeMarker(enc, 0xFFD8);
  code |= writeThumbnailTablesAndScan(enc);
  // The map is the main picture's; the thumbnail's MCUs do not record.
  enc->map = nullptr;
  return code;
}

QEL_API QelResult qel_JpegEnc_writeMCU(qel_JpegEnc* enc, const qel_Image* image, int32_t x,
                                       int32_t y) {
  if (enc->output == nullptr || enc->fromImage == nullptr || enc->bitWriter.stream != enc->output)
    return QEL_ERROR_STATE;
  if (image == nullptr || image->format != enc->format) return QEL_ERROR_PARAM;
  // The encoded area starts at (x - mcuWidth x mcuColumn, y - ...) of the
  // image; the reader stops at its end or at the image's, whichever first.
  const int64_t areaRight = int64_t{x} - int64_t{enc->mcuWidth} * enc->mcuColumn + enc->width;
  const int64_t areaBottom = int64_t{y} - int64_t{enc->mcuHeight} * enc->mcuRow + enc->height;
  const int32_t limitX = qel::clampToInt32(areaRight < image->width ? areaRight : image->width);
  const int32_t limitY = qel::clampToInt32(areaBottom < image->height ? areaBottom : image->height);
  if (enc->map != nullptr) {
    // One scan: no end-of-band runs to record.
    static constexpr int32_t kNoRuns[qel::kMapMaxScans] = {};
    qel_JpegMap_saveState4Enc(enc->map, qel_JpegBitOStream_pos(&enc->bitWriter), enc->dcPredictors,
                              kNoRuns);
  }
  QelResult code = enc->fromImage(enc->lumaBlocks, enc->cbBlock, enc->crBlock, image, limitX,
                                  limitY, x, y, enc->mcuWidth / 8, enc->mcuHeight / 8);

  if (enc->mcuColumn == enc->mcuColumns - 1) {
    const int32_t valid = enc->width - enc->mcuColumn * enc->mcuWidth;
    if (valid < enc->mcuWidth) replicateRightEdge(enc, valid);
  }
  if (enc->mcuRow == enc->mcuRows - 1) {
    const int32_t valid = enc->height - enc->mcuRow * enc->mcuHeight;
    if (valid < enc->mcuHeight) replicateBottomEdge(enc, valid);
  }
  encodeBlocks(enc);

  if (++enc->mcuColumn >= enc->mcuColumns) {
    enc->mcuColumn = 0;
    enc->mcuRow += 1;
  }
  // The bit writer hands whole staging buffers to the output; a stream that
  // took fewer bytes stands behind the writer's count from then on.
  if (qel::streamTell(enc->output) != enc->bitWriter.writtenBase) enc->writeFailed = 1;
  return enc->writeFailed ? (code | QEL_ERROR_IO) : code;
}

QEL_API QelResult qel_JpegEnc_end(qel_JpegEnc* enc) {
  if (enc->output == nullptr) return QEL_OK;
  qel_JpegBitOStream_close(&enc->bitWriter);
  if (qel::streamTell(enc->output) != enc->bitWriter.writtenBase) enc->writeFailed = 1;
  writeMarker(enc, 0xFFD9);
  enc->endPosition = qel::streamTell(enc->output);
  enc->output = nullptr;
  return enc->writeFailed ? QEL_ERROR_IO : QEL_OK;
}

QEL_API uint32_t qel_JpegEnc_getWriteSize(const qel_JpegEnc* enc) {
  if (enc->output == nullptr) return enc->endPosition - enc->startPosition;
  const qel_JpegBitOStream& w = enc->bitWriter;
  const auto staged = w.writePtr != nullptr ? static_cast<uint32_t>(w.writePtr - w.buffer) : 0u;
  return qel::streamTell(enc->output) + staged - enc->startPosition;
}
