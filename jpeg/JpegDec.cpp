// The decoder record: construction, the pools and blocks of init, the
// registration of the picture's scans and the preparation of a decode.
#include "jpeg/JpegDec.h"

#include <cstring>

#include "jpeg/JpegMap.h"
#include "jpeg/JpegZigzag.h"
#include "runtime/Environment.h"
#include "runtime/KernelChoice.h"

namespace {

constexpr uint32_t kQuantBlockSize = 640;  // four 160-byte slots
constexpr uint32_t kQuantSlot = 160;
constexpr uint32_t kCoefficientBlockSize = 128;
constexpr uint32_t kSampleBlockSize = 64;
constexpr int32_t kAlign = 16;
constexpr uint32_t kSearchChunk = 1024;

// The codec's Heap is the first member of its Environment, so the heap the
// decoder was built on is its Environment's address too.
qel_Environment* envOf(qel_JpegDec* d) {
  return reinterpret_cast<qel_Environment*>(d->heap);
}

void* allocAligned(qel_JpegDec* d, uint32_t size) {
  return qel_Env_mallocAlignment(envOf(d), size, kAlign);
}

void freeAligned(qel_JpegDec* d, void* p) {
  if (p != nullptr) qel_Env_freeAlignment(envOf(d), p);
}

void releaseRowHistory(qel_JpegDec* d) {
  for (uint64_t*& h : d->rowHistory) {
    if (h != nullptr) qel_Heap_free(d->heap, h);
    h = nullptr;
  }
}

void releaseDcOnlySkip(qel_JpegDec* d) {
  if (d->dcOnlySkip != nullptr) qel_Heap_free(d->heap, d->dcOnlySkip);
  d->dcOnlySkip = nullptr;
  for (const qel_JpegHuffmanDec*& t : d->dcOnlySkipTables) t = nullptr;
}

// A single-scan decode that keeps only the DC terms steps over the AC
// symbols of scan 0 through skip lookups of its AC tables.  Without room on
// the heap the blocks are decoded one by one as usual.
void prepareDcOnlySkip(qel_JpegDec* d) {
  releaseDcOnlySkip(d);
  if (qel::jpegMultiScan(d) || d->scanCount < 1) return;
  const qel_JpegScanDec& scan = d->scans[0];
  if (scan.decodeBlock != qel_JpegDecHuffmanFuncBaseline_decodeHuffman ||
      scan.coefficientLimit > 1 || scan.header.Ns < 1) {
    return;
  }
  d->dcOnlySkip = static_cast<uint16_t*>(qel_Heap_malloc(d->heap, qel::kJpegDcOnlySkipBytes));
  if (d->dcOnlySkip == nullptr) return;
  const int32_t n = scan.header.Ns < 3 ? scan.header.Ns : 3;
  for (int32_t i = 0; i < n; ++i) {
    if (scan.acTable[i] == nullptr) continue;
    qel::jpegHuffmanBuildSkip(
        scan.acTable[i], d->dcOnlySkip + qel::kJpegHuffmanSkipEntries * static_cast<uint32_t>(i));
    d->dcOnlySkipTables[i] = scan.acTable[i];
  }
}

// Fields as after construction; the caller keeps what it must.
void resetFields(qel_JpegDec* d) {
  d->mode = qel::kJpegModeOutput;
  d->map = nullptr;
  d->mapSpacing = 0;
  d->stream = nullptr;
  d->headerRead = 0;
  std::memset(d->thumbnailInfo, 0, sizeof d->thumbnailInfo);
  d->frameType = qel::kJpegFrameSof0;
  d->width = d->height = 0;
  d->mcuWidth = d->mcuHeight = d->mcuColumns = d->mcuRows = 0;
  d->componentCount = 0;
  std::memset(d->components, 0, sizeof d->components);
  d->firstComponentId = 0;
  d->restartInterval = 0;
  for (int32_t i = 0; i < 4; ++i) d->dcTables[i] = d->acTables[i] = nullptr;
  d->huffmanUsed = 0;
  d->scanCount = 0;
  d->outputFormat = QEL_FORMAT_NONE;
  d->shift = d->rotation = 0;
  d->scaledWidth = d->scaledHeight = d->scaledMcuWidth = d->scaledMcuHeight = 0;
  d->idct = nullptr;
  d->clearImage = nullptr;
  d->toImage = nullptr;
  d->mcuColumn = d->mcuRow = 0;
}

void releaseAll(qel_JpegDec* d) {
  freeAligned(d, d->quantTables[0]);
  for (uint16_t*& t : d->quantTables) t = nullptr;
  for (int32_t i = 0; i < d->huffmanCapacity; ++i) qel_destruct_JpegHuffmanDec(&d->huffmanPool[i]);
  if (d->huffmanPool != nullptr) qel_Heap_free(d->heap, d->huffmanPool);
  d->huffmanPool = nullptr;
  d->huffmanCapacity = d->huffmanUsed = 0;
  for (int32_t i = 0; i < d->scanCapacity; ++i) qel_destruct_JpegScanDec(&d->scans[i]);
  if (d->scans != nullptr) qel_Heap_free(d->heap, d->scans);
  d->scans = nullptr;
  d->scanCapacity = d->scanCount = 0;
  freeAligned(d, d->idctConstants);
  d->idctConstants = nullptr;
  for (int16_t*& b : d->coefficientBlocks) {
    freeAligned(d, b);
    b = nullptr;
  }
  for (uint8_t*& b : d->sampleBlocks) {
    freeAligned(d, b);
    b = nullptr;
  }
  releaseRowHistory(d);
  releaseDcOnlySkip(d);
}

// count records of size bytes from the heap, or NULL (also when the total
// does not fit 32 bits).
void* allocArray(qel_JpegDec* d, int32_t count, size_t size) {
  const uint64_t total = uint64_t(count) * size;
  if (total == 0 || total > UINT32_MAX) return nullptr;
  return qel_Heap_malloc(d->heap, static_cast<uint32_t>(total));
}

QelResult allocPools(qel_JpegDec* d, int32_t huffmanCount, int32_t scanCount) {
  if (huffmanCount > 0) {
    d->huffmanPool =
        static_cast<qel_JpegHuffmanDec*>(allocArray(d, huffmanCount, sizeof(qel_JpegHuffmanDec)));
    if (d->huffmanPool == nullptr) return QEL_ERROR_MALLOC;
    for (int32_t i = 0; i < huffmanCount; ++i) {
      qel_construct_JpegHuffmanDec(&d->huffmanPool[i], d->heap);
    }
    d->huffmanCapacity = huffmanCount;
  }
  if (scanCount > 0) {
    d->scans = static_cast<qel_JpegScanDec*>(allocArray(d, scanCount, sizeof(qel_JpegScanDec)));
    if (d->scans == nullptr) return QEL_ERROR_MALLOC;
    for (int32_t i = 0; i < scanCount; ++i) {
      // A record whose readers could not all be had still destructs cleanly.
      d->scanCapacity = i + 1;
      if (qel_construct_JpegScanDec(&d->scans[i], d->heap) != QEL_OK) return QEL_ERROR_MALLOC;
      d->scans[i].coefficientLimit = 0;
    }
  }
  return QEL_OK;
}

QelResult allocBlocks(qel_JpegDec* d) {
  auto* quant = static_cast<uint8_t*>(allocAligned(d, kQuantBlockSize));
  if (quant == nullptr) return QEL_ERROR_MALLOC;
  std::memset(quant, 0, kQuantBlockSize);
  for (uint32_t i = 0; i < 4; ++i) {
    d->quantTables[i] = reinterpret_cast<uint16_t*>(quant + kQuantSlot * i);
  }
  d->idctConstants = static_cast<uint8_t*>(allocAligned(d, qel::kIdctConstantsSize));
  if (d->idctConstants == nullptr) return QEL_ERROR_MALLOC;
  qel::fillIdctConstants(d->idctConstants);
  for (int16_t*& b : d->coefficientBlocks) {
    b = static_cast<int16_t*>(allocAligned(d, kCoefficientBlockSize));
    if (b == nullptr) return QEL_ERROR_MALLOC;
    std::memset(b, 0, kCoefficientBlockSize);
  }
  for (uint8_t*& b : d->sampleBlocks) {
    b = static_cast<uint8_t*>(allocAligned(d, kSampleBlockSize));
    if (b == nullptr) return QEL_ERROR_MALLOC;
    std::memset(b, 128, kSampleBlockSize);
  }
  return QEL_OK;
}

// ---- Scan registration ----------------------------------------------------

// From the stream position, finds the next marker that is neither a stuffed
// 0x00 nor a restart marker and leaves the stream at its 0xFF; false when
// the data ends first.
bool findNextMarker(qel_IStream* s, uint32_t* code) {
  uint8_t chunk[kSearchChunk];
  uint32_t base = qel::streamTell(s);
  bool afterFF = false;
  for (;;) {
    const uint32_t n = qel::streamRead(s, chunk, kSearchChunk);
    if (n == 0) return false;
    for (uint32_t i = 0; i < n; ++i) {
      if (afterFF) {
        afterFF = false;
        const uint32_t b = chunk[i];
        if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) continue;
        qel::streamSeek(s, base + i - 1);
        *code = b;
        return true;
      }
      afterFF = chunk[i] == 0xFF;
    }
    base += n;
  }
}

// Reads the segments up to the next start-of-scan and sets that scan up.
// *done on EOI after at least one scan.
QelResult registerNextScan(qel_JpegDec* d, bool* done) {
  int32_t marker = 0;
  const QelResult rc = qel_JpegDec_readMarkers(d, &marker);
  if (rc != QEL_OK) return rc;
  if (marker == 0xFFDA) return qel::jpegDecReadScanHeader(d);
  if (marker == 0xFFD9 && d->scanCount > 0) {
    *done = true;
    return QEL_OK;
  }
  return QEL_ERROR_IO;
}

// Registers the scans of the file in order: one in single-scan mode, every
// scan up to EOI or the end of the data otherwise (trailing refinement
// scans carry the low bits of what came before).  With mode bit 1 the map
// learns where the search for each scan's marker began.
QelResult registerFileScans(qel_JpegDec* d) {
  qel_IStream* s = d->stream;
  const bool record = (d->mode & qel::kJpegModeRecordMap) != 0;
  for (;;) {
    bool done = false;
    const uint32_t start = qel::streamTell(s);
    const int32_t before = d->scanCount;
    const QelResult rc = registerNextScan(d, &done);
    if (rc != QEL_OK || done) return rc;
    if (record && d->scanCount > before) {
      const QelResult mapRc = qel_JpegMap_addScanPos(d->map, start);
      if (mapRc != QEL_OK) return mapRc;
    }
    if (!qel::jpegMultiScan(d)) return QEL_OK;
    uint32_t code = 0;
    if (!findNextMarker(s, &code)) return QEL_OK;
    if (code == 0xD9) return QEL_OK;
  }
}

// The map and the picture must agree in geometry and scans before the map
// may steer the decoder; a map that does not is refused.
bool mapMatches(const qel_JpegDec* d, const qel_JpegMap* map) {
  return map->groups != nullptr && map->width == uint32_t(d->width) &&
         map->height == uint32_t(d->height) && map->mcuWidth == uint32_t(d->mcuWidth) &&
         map->mcuHeight == uint32_t(d->mcuHeight) &&
         map->componentCount == uint32_t(d->componentCount) && map->scanPosCount >= 1 &&
         map->scanPosCount <= uint32_t(d->scanCapacity) &&
         map->mcuColumns == uint32_t(d->mcuColumns) && map->mcuRows == uint32_t(d->mcuRows);
}

// A group record holds the DC predictors of the first scan only: a later
// scan that codes DC values (not refinement bits) cannot be entered at a
// group.
bool laterScanCodesDc(const qel_JpegDec* d) {
  for (int32_t s = 1; s < d->scanCount; ++s) {
    const qel_JpegScanHeader& h = d->scans[s].header;
    if (h.Ss == 0 && h.Ah == 0) return true;
  }
  return false;
}

// Mode bit 2: the scans are found at the map's positions, one per position.
QelResult registerMapScans(qel_JpegDec* d) {
  const qel_JpegMap* map = d->map;
  if (!mapMatches(d, map)) return QEL_ERROR_PARAM;
  for (uint32_t i = 0; i < map->scanPosCount; ++i) {
    qel::streamSeek(d->stream, map->scanPositions[i]);
    const int32_t before = d->scanCount;
    bool done = false;
    // No scan where the map has one: the map is not this picture's.
    if (registerNextScan(d, &done) != QEL_OK || d->scanCount != before + 1) {
      return QEL_ERROR_PARAM;
    }
  }
  if (!qel::jpegMultiScan(d) && d->scanCount != 1) return QEL_ERROR_PARAM;
  if (laterScanCodesDc(d)) return QEL_ERROR_UNSUPPORTED;
  return QEL_OK;
}

// ---- Begin ----------------------------------------------------------------

struct WriterFamily {
  qel_JpegDecClearImageFunc clear;
  qel_JpegDecToImageFunc fast;
  qel_JpegDecToImageFunc all;
};

#define QEL_WRITER_FAMILY(f)                                                     \
  WriterFamily {                                                                 \
    qel_JpegDecImageFunc##f##_clearImage, qel_JpegDecImageFunc##f##_toImageFast, \
        qel_JpegDecImageFunc##f##_toImageAll                                     \
  }

bool writerFamilyFor(int32_t format, WriterFamily* family) {
  if (format == QEL_FORMAT_RGB565) {
    *family = QEL_WRITER_FAMILY(Rgb565);
  } else if (format == QEL_FORMAT_RGB888) {
    *family = QEL_WRITER_FAMILY(Rgb888);
  } else if (format >= QEL_FORMAT_BGRA8888 && format <= QEL_FORMAT_ARGB8888) {
    *family = QEL_WRITER_FAMILY(Uint8888);
  } else if (format >= QEL_FORMAT_YUV422_YUYV && format <= QEL_FORMAT_YUV422_UVYY) {
    *family = QEL_WRITER_FAMILY(Yuv422Interleaved);
  } else if (format == QEL_FORMAT_YUV422_PLANAR) {
    *family = QEL_WRITER_FAMILY(Yuv422Planar);
  } else if (format == QEL_FORMAT_YUV422_SEMIPLANAR || format == QEL_FORMAT_YVU422_SEMIPLANAR) {
    *family = QEL_WRITER_FAMILY(Yuv422Semiplanar);
  } else if (format == QEL_FORMAT_YUV420_PLANAR) {
    *family = QEL_WRITER_FAMILY(Yuv420Planar);
  } else if (format == QEL_FORMAT_YUV420_SEMIPLANAR || format == QEL_FORMAT_YVU420_SEMIPLANAR) {
    *family = QEL_WRITER_FAMILY(Yuv420Semiplanar);
  } else if (format == QEL_FORMAT_YUV444_YUV) {
    *family = QEL_WRITER_FAMILY(Yuv444Yuv);
  } else {
    return false;
  }
  return true;
}

#undef QEL_WRITER_FAMILY

bool fastLayout(const qel_JpegDec* d) {
  const qel_JpegDecComponent* c = &d->components[d->firstComponentId & 3];
  const qel_JpegDecComponent zero{};
  const qel_JpegDecComponent& cb = d->firstComponentId + 1 <= 3 ? c[1] : zero;
  const qel_JpegDecComponent& cr = d->firstComponentId + 2 <= 3 ? c[2] : zero;
  return c[0].hSampling <= 2 && c[0].vSampling <= 2 && cb.hSampling <= 1 && cb.vSampling <= 1 &&
         cr.hSampling <= 1 && cr.vSampling <= 1;
}

bool carries(const qel_JpegScanDec& scan, int32_t id) {
  for (int32_t i = 0; i < scan.header.Ns; ++i) {
    if (scan.header.componentIds[i] == id) return true;
  }
  return false;
}

bool isAcRefinement(const qel_JpegScanDec& scan) {
  return scan.decodeBlock == qel_JpegDecHuffmanFuncProgressiveRefine_decodeHuffman &&
         scan.header.Se > 0;
}

// Coefficient limits of a multi-scan picture.  A scan whose band starts at
// or beyond the limit is passed over.  A refinement of an AC band reads one
// correction bit for every coefficient that earlier scans made non-zero, so
// it can only follow the data when those scans stored their whole bands:
// every scan of a component with such a refinement keeps all coefficients.
void setMultiScanLimits(qel_JpegDec* d, int32_t limit) {
  for (int32_t s = 0; s < d->scanCount; ++s) d->scans[s].coefficientLimit = limit;
  if (limit >= 64) return;
  for (int32_t m = 0; m < d->componentCount; ++m) {
    const int32_t id = d->firstComponentId + m;
    bool refined = false;
    for (int32_t s = 0; s < d->scanCount; ++s) {
      const qel_JpegScanDec& scan = d->scans[s];
      refined |= carries(scan, id) && isAcRefinement(scan) && limit > scan.header.Ss;
    }
    if (!refined) continue;
    for (int32_t s = 0; s < d->scanCount; ++s) {
      if (carries(d->scans[s], id)) d->scans[s].coefficientLimit = 64;
    }
  }
}

// Components with two block rows per MCU that a refinement scan carries
// alone: carrying the lower row's reader over the upper block row needs the
// upper row's non-zero history (see nextMCULine).
QelResult allocRowHistory(qel_JpegDec* d) {
  releaseRowHistory(d);
  if (!qel::jpegMultiScan(d)) return QEL_OK;
  for (int32_t m = 0; m < d->componentCount; ++m) {
    const int32_t id = d->firstComponentId + m;
    const qel_JpegDecComponent& c = d->components[id];
    if (c.vSampling != 2) continue;
    bool needed = false;
    for (int32_t s = 0; s < d->scanCount; ++s) {
      const qel_JpegScanDec& scan = d->scans[s];
      needed |= scan.header.Ns == 1 && carries(scan, id) && isAcRefinement(scan) &&
                scan.coefficientLimit > scan.header.Ss;
    }
    if (!needed) continue;
    d->rowHistory[m] =
        static_cast<uint64_t*>(allocArray(d, d->mcuColumns * c.hSampling, sizeof(uint64_t)));
    if (d->rowHistory[m] == nullptr) return QEL_ERROR_MALLOC;
  }
  return QEL_OK;
}

void clearDecodeBlocks(qel_JpegDec* d) {
  for (int16_t* b : d->coefficientBlocks) std::memset(b, 0, kCoefficientBlockSize);
  // A one-component picture has no chroma: its writers read neutral chroma.
  for (uint8_t* b : d->sampleBlocks) std::memset(b, 128, kSampleBlockSize);
}

}  // namespace

QEL_API QelResult qel_construct_JpegDec(qel_JpegDec* decoder, qel_Heap* heap) {
  std::memset(decoder, 0, sizeof *decoder);
  resetFields(decoder);
  for (size_t k = 0; k < qel::kJpegZigzagSize; ++k) decoder->zigzag[k] = qel::kJpegZigzag[k];
  for (int32_t i = 0; i < 1024; ++i) {
    const int32_t v = i - 512;
    decoder->rangeLimit[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  decoder->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_init(qel_JpegDec* decoder, int32_t huffmanCount, int32_t scanCount) {
  for (int32_t i = 0; i < decoder->scanCount; ++i) {
    qel_JpegScanDec_init(&decoder->scans[i], nullptr, nullptr);
  }
  resetFields(decoder);
  releaseAll(decoder);
  QelResult rc = allocBlocks(decoder);
  if (rc == QEL_OK) rc = allocPools(decoder, huffmanCount, scanCount);
  return rc;
}

QEL_API QelResult qel_destruct_JpegDec(qel_JpegDec* decoder) {
  releaseAll(decoder);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_setMode(qel_JpegDec* decoder, int32_t mode, qel_JpegMap* map,
                                      int32_t spacing) {
  if ((mode & (qel::kJpegModeRecordMap | qel::kJpegModeUseMap)) != 0 && map == nullptr) {
    return QEL_ERROR_PARAM;
  }
  // A recorded state covers at least one MCU.
  if ((mode & qel::kJpegModeRecordMap) != 0 && spacing < 1) return QEL_ERROR_PARAM;
  decoder->mode = mode;
  decoder->map = map;
  decoder->mapSpacing = spacing;
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_moveToScanHead(qel_JpegDec* decoder) {
  if (decoder->stream == nullptr || decoder->headerRead == 0) return QEL_ERROR_STATE;
  for (int32_t i = 0; i < decoder->scanCount; ++i) {
    qel_JpegScanDec_init(&decoder->scans[i], nullptr, nullptr);
  }
  decoder->scanCount = 0;
  releaseDcOnlySkip(decoder);
  const bool record = (decoder->mode & qel::kJpegModeRecordMap) != 0;
  if ((decoder->mode & qel::kJpegModeUseMap) != 0) {
    const QelResult rc = registerMapScans(decoder);
    if (rc != QEL_OK) return rc;
    return qel_JpegMap_begin(decoder->map, decoder);
  }
  if (record) {
    qel_JpegMap* map = decoder->map;
    qel_JpegMap_init(
        map, static_cast<uint32_t>(decoder->width), static_cast<uint32_t>(decoder->height),
        static_cast<uint32_t>(decoder->mcuWidth), static_cast<uint32_t>(decoder->mcuHeight),
        static_cast<uint32_t>(decoder->componentCount));
    const QelResult rc =
        qel_JpegMap_allocScanPos(map, static_cast<uint32_t>(decoder->scanCapacity));
    if (rc != QEL_OK) return rc;
  }
  const QelResult rc = registerFileScans(decoder);
  if (rc != QEL_OK || !record) return rc;
  qel_JpegMap* map = decoder->map;
  const uint64_t groupSize = uint64_t{map->scanPosCount} * uint32_t(decoder->mapSpacing);
  if (groupSize > UINT32_MAX) return QEL_ERROR_PARAM;
  const QelResult mapRc = qel_JpegMap_allocMCUGroup(map, static_cast<uint32_t>(groupSize));
  if (mapRc != QEL_OK) return mapRc;
  return qel_JpegMap_begin(map, decoder);
}

QEL_API QelResult qel_JpegDec_begin(qel_JpegDec* decoder, int32_t format, int32_t shift,
                                    int32_t rotation) {
  qel_JpegDec* d = decoder;
  if (d->idctConstants == nullptr) return QEL_ERROR_STATE;  // not initialised
  d->rotation = rotation;
  d->outputFormat = format;
  d->shift = shift;
  d->idct = nullptr;
  d->clearImage = nullptr;
  d->toImage = nullptr;
  d->mcuColumn = d->mcuRow = 0;
  releaseDcOnlySkip(d);
  if (shift < 0 || shift > 3) {
    d->scaledWidth = d->scaledHeight = d->scaledMcuWidth = d->scaledMcuHeight = 0;
    return QEL_ERROR_UNSUPPORTED;
  }
  const int32_t half = (1 << shift) >> 1;
  d->scaledWidth = (d->width + half) >> shift;
  d->scaledHeight = (d->height + half) >> shift;
  d->scaledMcuWidth = d->mcuWidth >> shift;
  d->scaledMcuHeight = d->mcuHeight >> shift;
  static constexpr qel_JpegDecIdctFunc kIdct[4] = {
      qel_JpegDecFunc_inverseDCT8x8SSE2, qel_JpegDecFunc_inverseDCT4x4SSE2,
      qel_JpegDecFunc_inverseDCT2x2SSE2, qel_JpegDecFunc_inverseDCT1x1SSE2};
  static constexpr qel_JpegDecIdctFunc kIdctReference[4] = {
      qel::inverseDct8x8Scalar, qel::inverseDct4x4Scalar, qel::inverseDct2x2Scalar,
      qel::inverseDct1x1Scalar};
  d->idct = qel::referenceKernelsForced() ? kIdctReference[shift] : kIdct[shift];

  if (format != QEL_FORMAT_NONE) {
    WriterFamily family{};
    if (!writerFamilyFor(format, &family)) return QEL_ERROR_UNSUPPORTED;
    d->clearImage = family.clear;
    d->toImage = fastLayout(d) ? family.fast : family.all;
  }

  const int32_t limit = qel::kJpegCoefficientLimits[shift];
  if (qel::jpegMultiScan(d)) {
    setMultiScanLimits(d, (d->mode & qel::kJpegModeRecordMap) != 0 ? 64 : limit);
  } else {
    for (int32_t s = 0; s < d->scanCount; ++s) d->scans[s].coefficientLimit = limit;
  }
  const QelResult rc = allocRowHistory(d);
  prepareDcOnlySkip(d);
  clearDecodeBlocks(d);
  d->mcuColumn = d->mcuRow = 0;
  if (d->scanCount > 0) std::memset(d->scans[0].dcPredictors, 0, sizeof d->scans[0].dcPredictors);
  // The walk through the map starts afresh: the next MCU restores its
  // group's state.
  if ((d->mode & qel::kJpegModeUseMap) != 0 && d->map != nullptr && d->map->decoder == d) {
    qel_JpegMap_begin(d->map, d);
  }
  return rc;
}

QEL_API QelResult qel_JpegDec_end(qel_JpegDec* decoder) {
  for (int32_t i = 0; i < decoder->scanCount; ++i) {
    qel_JpegScanDec_init(&decoder->scans[i], nullptr, nullptr);
  }
  decoder->scanCount = 0;
  decoder->stream = nullptr;
  decoder->headerRead = 0;
  releaseRowHistory(decoder);
  releaseDcOnlySkip(decoder);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_clearFailsToRead(qel_JpegDec* decoder) {
  for (int32_t i = 0; i < decoder->scanCount; ++i) decoder->scans[i].failsToRead = 0;
  return QEL_OK;
}
