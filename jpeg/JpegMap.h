// The random-access map of one JPEG's entropy-coded data: for every scan the
// stream offset where the search for its start-of-scan marker begins, and for
// every group of consecutive MCUs (raster order) the decoder state at the
// group's first MCU.  With it any MCU decodes without decoding the MCUs
// before its group.  The encoder records a map while writing, the decoder
// while reading in order; the codec API stores maps as "JPM1" streams.
//
// Life of a map: construct, init (the picture's geometry), allocScanPos and
// addScanPos per scan, allocMCUGroup, begin, then recording (one step before
// each MCU in raster order) or, after read, loading at random.
#pragma once

#include <cstdint>

#include "image/RectInt32.h"
#include "jpeg/IStream.h"
#include "jpeg/OStream.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

struct qel_JpegDec;

// The decoder state before the first MCU of one group.
typedef struct qel_JpegMapGroup {
  uint32_t* bitPositions;   // one per scan
  int32_t* eobRuns;         // one per scan; element 0 unused
  int32_t dcPredictors[3];  // of the first scan, one per component
} qel_JpegMapGroup;

typedef struct qel_JpegMap {
  uint32_t offset;  // byte offset of the JPEG in its stream, included in every position
  uint32_t width, height;
  uint32_t mcuWidth, mcuHeight;
  uint32_t componentCount;  // at most 3
  uint32_t scanPosCapacity, scanPosCount;
  uint32_t* scanPositions;
  uint32_t groupSize;  // MCUs per group record
  uint32_t mcuColumns, mcuRows;
  uint32_t groupCount;
  qel_JpegMapGroup* groups;
  qel_JpegMapGroup* cursor;  // the current group record
  // Recording: MCUs left before the next record is taken.  Loading: index
  // of the last MCU reached, -1 for none.
  int32_t mcuCounter;
  uint32_t* bitPositionStore;   // groupCount x scanPosCount words
  int32_t* eobRunStore;         // groupCount x scanPosCount words
  struct qel_JpegDec* decoder;  // set by begin
  qel_Heap* heap;
} qel_JpegMap;

}  // extern "C"

QEL_API QelResult qel_construct_JpegMap(qel_JpegMap* map, qel_Heap* heap);
QEL_API QelResult qel_destruct_JpegMap(qel_JpegMap* map);
QEL_API QelResult qel_JpegMap_init(qel_JpegMap* map, uint32_t width, uint32_t height,
                                   uint32_t mcuWidth, uint32_t mcuHeight, uint32_t componentCount);
QEL_API QelResult qel_JpegMap_setOffsetForEnc(qel_JpegMap* map, uint32_t offset);
QEL_API QelResult qel_JpegMap_allocScanPos(qel_JpegMap* map, uint32_t capacity);
QEL_API QelResult qel_JpegMap_addScanPos(qel_JpegMap* map, uint32_t position);
QEL_API uint32_t qel_JpegMap_scanPos(const qel_JpegMap* map, uint32_t index);
QEL_API QelResult qel_JpegMap_allocMCUGroup(qel_JpegMap* map, uint32_t groupSize);
QEL_API QelResult qel_JpegMap_begin(qel_JpegMap* map, struct qel_JpegDec* decoder);
QEL_API QelResult qel_JpegMap_saveState4Enc(qel_JpegMap* map, uint32_t bitPosition,
                                            const int16_t* dc, const int32_t* eobRuns);
QEL_API QelResult qel_JpegMap_saveState(qel_JpegMap* map);
QEL_API QelResult qel_JpegMap_loadState(qel_JpegMap* map, int32_t column, int32_t row);
QEL_API QelResult qel_JpegMap_getPosition(const qel_JpegMap* map, const RectInt32* rectangle,
                                          uint32_t* start, uint32_t* end);
QEL_API QelResult qel_JpegMap_write(const qel_JpegMap* map, qel_OStream* stream);
QEL_API QelResult qel_JpegMap_read(qel_JpegMap* map, qel_IStream* stream);

namespace qel {

// A group record has room for the DC predictors of three components, and
// the codec's decoder registers at most 16 scans.
inline constexpr uint32_t kMapMaxComponents = 3;
inline constexpr uint32_t kMapMaxScans = 16;

}  // namespace qel
