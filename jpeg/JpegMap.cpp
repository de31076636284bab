// The random-access map: layout, the recording steps of the encoder and the
// decoder, the loading of a decoder state at any MCU, and the "JPM1" stream.
//
// A map read from a stream is outside input: every field is checked before
// it sizes storage or steers the decoder, a stream that ends early is
// refused, and loading checks the MCU it is asked for against the map.
#include "jpeg/JpegMap.h"

#include <cstring>

#include "jpeg/JpegDec.h"

namespace {

using qel::kMapMaxComponents;
using qel::kMapMaxScans;

constexpr uint8_t kMagic[4] = {'J', 'P', 'M', '1'};

// Returns null for a count of 0 as well as for a failed allocation. The size is worked out in 64
// bits because the heap takes 32: a larger product is refused instead of being cut short.
template <typename T>
T* allocZeroed(qel_Heap* heap, uint64_t count) {
  const uint64_t bytes = count * sizeof(T);
  if (count == 0 || bytes > UINT32_MAX) return nullptr;
  void* p = qel_Heap_malloc(heap, static_cast<uint32_t>(bytes));
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(bytes));
  return static_cast<T*>(p);
}

void release(qel_Heap* heap, void* p) {
  if (p != nullptr) qel_Heap_free(heap, p);
}

// The records' bitPositions and eobRuns point into the two stores, so freeing three blocks frees
// all groups. With the cursor and count cleared, cursorInside is false and recording stores
// nothing.
void releaseGroups(qel_JpegMap* map) {
  release(map->heap, map->groups);
  release(map->heap, map->bitPositionStore);
  release(map->heap, map->eobRunStore);
  map->groups = nullptr;
  map->bitPositionStore = nullptr;
  map->eobRunStore = nullptr;
  map->groupCount = 0;
  map->cursor = nullptr;
}

bool cursorInside(const qel_JpegMap* map) {
  return map->groups != nullptr && map->cursor >= map->groups &&
         map->cursor < map->groups + map->groupCount;
}

// Recording step 1 and 3 around the filling of the record at the cursor:
// true when the record at the cursor is to be filled now.
bool recordDue(qel_JpegMap* map) {
  // The counter holds the MCUs still to pass before the next record. With groupSize 4 a record
  // sets it to 3, the next three calls bring it to 0 and the fourth is due; the -1 from begin
  // makes the first call due.
  if (map->mcuCounter > 0) {
    --map->mcuCounter;
    return false;
  }
  return true;
}

void recordTaken(qel_JpegMap* map) {
  ++map->cursor;
  map->mcuCounter = static_cast<int32_t>(map->groupSize) - 1;
}

// ---- Loading --------------------------------------------------------------

// Data units of a scan (MCUs in a scan of several components, blocks in a
// scan of one) that lie before reader 0's position in the state recorded at
// MCU b.  For a lone component with two block rows per MCU the state at the
// start of an MCU row is taken before the row change: reader 0 then stands
// at the lower block row of the row above.
uint64_t unitsBefore(const qel_JpegDec* d, const qel_JpegScanDec* scan, uint32_t b) {
  if (scan->header.Ns != 1) return b;
  const qel_JpegDecComponent& c = d->components[scan->header.componentIds[0]];
  const uint64_t columns = static_cast<uint32_t>(d->mcuColumns);
  const uint64_t q = b / columns, r = b % columns;
  const uint64_t h = static_cast<uint32_t>(c.hSampling);
  // The last MCU column adds what jpegLoneBlockColumns gives instead of h. With 10 columns, h = 2
  // and 1 block in the last MCU, a block row has 9 * 2 + 1 = 19 blocks.
  const uint64_t perBlockRow = (columns - 1) * h + static_cast<uint32_t>(qel::jpegLoneBlockColumns(
                                                       d, c.hSampling, d->mcuColumns - 1));
  if (c.vSampling == 2 && qel::jpegMultiScan(d)) {
    // With 19 blocks per row, MCU 20 has q = 2 and r = 0 and gives 3 * 19 = 57, one block row less
    // than 4 * 19. MCU 23 gives 4 * 19 + 3 * 2 = 82.
    if (r == 0 && q > 0) return (2 * q - 1) * perBlockRow;
    return 2 * q * perBlockRow + r * h;
  }
  return q * perBlockRow + r * h;
}

// Skips the MCUs from up to but not including to, so equal bounds do nothing. The line change is
// made just before the first MCU of a later row is skipped; if to itself starts a row, its change
// is still to be made.
void skipForward(qel_JpegDec* d, uint32_t from, uint32_t to) {
  for (uint32_t m = from; m < to; ++m) {
    if (d->mcuColumn == 0 && d->mcuRow != 0) qel_JpegDec_nextMCULine(d, 0);
    qel_JpegDec_skipMCU(d);
  }
}

bool scanUsed(const qel_JpegScanDec* scan) {
  return scan->coefficientLimit > scan->header.Ss;
}

// Puts the decoder at the first MCU of group g, which must be below groupCount; loadState ensures
// that by checking column and row.
void restoreGroup(qel_JpegMap* map, uint32_t g) {
  qel_JpegDec* d = map->decoder;
  const qel_JpegMapGroup& record = map->groups[g];
  const uint32_t b = g * map->groupSize;
  map->cursor = &map->groups[g];
  for (uint32_t s = 0; s < map->scanPosCount; ++s) {
    qel_JpegScanDec* scan = &d->scans[s];
    if (!scanUsed(scan)) continue;  // never touched at this reduction
    qel_JpegBitIStream_setPos(&scan->readers[0], record.bitPositions[s]);
    if (s == 0) {
      for (int32_t c = 0; c < 3; ++c) scan->dcPredictors[0][c] = record.dcPredictors[c];
    } else {
      scan->eobRun[0] = scan->eobRun[1] = record.eobRuns[s];
    }
    // The map stores no restart countdown, as it follows from the units already read. With ri = 8
    // and 20 units before, 20 % 8 = 4 leaves 4; on a multiple of 8 the full interval is left.
    const int32_t ri = scan->restartInterval;
    if (ri > 0) {
      const auto left =
          static_cast<int32_t>(ri - unitsBefore(d, scan, b) % static_cast<uint32_t>(ri));
      scan->restartCountdown[0] = scan->restartCountdown[1] = left;
    }
  }
  d->mcuRow = static_cast<int32_t>(b / static_cast<uint32_t>(d->mcuColumns));
  d->mcuColumn = static_cast<int32_t>(b % static_cast<uint32_t>(d->mcuColumns));
  qel_JpegDec_nextMCULine(d, 1);
}

// ---- Stream format --------------------------------------------------------

struct Writer {
  qel_OStream* stream;
  // The first failure sticks and turns later calls into no-ops, so a caller can write many fields
  // and look at code once.
  QelResult code = QEL_OK;

  void byte(uint32_t v) {
    if (code != QEL_OK) return;
    const auto b = static_cast<uint8_t>(v);
    if (qel::streamWrite(stream, &b, 1) != 1) code = QEL_ERROR_IO;
  }
  void word16(uint32_t v) {
    if (code != QEL_OK) return;
    const auto w = static_cast<uint16_t>(v);
    code = qel_OStream_write16BE(stream, &w);
  }
  void word32(uint32_t v) {
    if (code != QEL_OK) return;
    code = qel_OStream_write32BE(stream, &v);
  }
};

struct Reader {
  qel_IStream* stream;
  // After a failure this and later reads give 0. That is also a legal field value, so callers must
  // check code before using it; it is no escape mark, so the variable-length readers end at once.
  QelResult code = QEL_OK;

  uint32_t byte() {
    uint8_t b = 0;
    if (code == QEL_OK && qel::streamRead(stream, &b, 1) != 1) code = QEL_ERROR_IO;
    return code == QEL_OK ? b : 0;
  }
  uint32_t word16() {
    uint16_t w = 0;
    if (code == QEL_OK && qel_IStream_read16BE(stream, &w) != QEL_OK) code = QEL_ERROR_IO;
    return code == QEL_OK ? w : 0;
  }
  uint32_t word32() {
    uint32_t v = 0;
    if (code == QEL_OK && qel_IStream_read32BE(stream, &v) != QEL_OK) code = QEL_ERROR_IO;
    return code == QEL_OK ? v : 0;
  }
};

// 0xFFFF marks the long form, so 65535 needs that form itself: 65534 takes two bytes, while 65535
// becomes FFFF 0000FFFF.
void writePositionDelta(Writer& w, uint32_t d) {
  if (d <= 65534) {
    w.word16(d);
  } else {
    w.word16(0xFFFF);
    w.word32(d);
  }
}

// -128 is outside the one-byte range because its byte 0x80 is the mark, and -32768 likewise
// because of 0x8000. So -1 is FF, 300 is 80 012C, -128 is 80 FF80 and 40000 is 80 8000 00009C40.
void writeDcDelta(Writer& w, int32_t e) {
  if (e >= -127 && e <= 127) {
    w.byte(static_cast<uint32_t>(e));
  } else if (e >= -32767 && e <= 32767) {
    w.byte(0x80);
    w.word16(static_cast<uint32_t>(e));
  } else {
    w.byte(0x80);
    w.word16(0x8000);
    w.word32(static_cast<uint32_t>(e));
  }
}

// The marks here are 0xFF and 0xFFFF: 254 is FE, 255 is FF 00FF and 65535 is FF FFFF 0000FFFF.
void writeRun(Writer& w, uint32_t r) {
  if (r <= 254) {
    w.byte(r);
  } else if (r <= 65534) {
    w.byte(0xFF);
    w.word16(r);
  } else {
    w.byte(0xFF);
    w.word16(0xFFFF);
    w.word32(r);
  }
}

uint32_t readPositionDelta(Reader& r) {
  const uint32_t d = r.word16();
  return d == 0xFFFF ? r.word32() : d;
}

uint32_t readDcDelta(Reader& r) {
  const uint32_t b = r.byte();
  // The casts extend the sign: byte FF becomes 0xFFFFFFFF, and adding that to an unsigned base
  // subtracts 1.
  if (b != 0x80) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
  const uint32_t w = r.word16();
  if (w != 0x8000) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w)));
  return r.word32();
}

uint32_t readRun(Reader& r) {
  const uint32_t b = r.byte();
  if (b != 0xFF) return b;
  const uint32_t w = r.word16();
  return w == 0xFFFF ? r.word32() : w;
}

bool validMcuSize(uint32_t size) {
  return size >= 8 && size <= 32 && size % 8 == 0;
}

// The head of a stream: geometry, scans and group size, each checked before
// the map is laid out with it.
QelResult readHead(qel_JpegMap* map, Reader& r) {
  uint8_t magic[4] = {};
  if (qel::streamRead(r.stream, magic, 4) != 4 || std::memcmp(magic, kMagic, 4) != 0) {
    return QEL_ERROR_PARAM;
  }
  const uint32_t width = r.word32(), height = r.word32();
  const uint32_t mcuWidth = r.byte(), mcuHeight = r.byte(), components = r.byte();
  const uint32_t scans = r.word32();
  // Comes before the range tests, since a failed read leaves zeros that would otherwise be
  // reported as bad parameters.
  if (r.code != QEL_OK) return r.code;
  if (width < 1 || width > 65535 || height < 1 || height > 65535 || !validMcuSize(mcuWidth) ||
      !validMcuSize(mcuHeight) || components < 1 || components > kMapMaxComponents || scans < 1 ||
      scans > kMapMaxScans) {
    return QEL_ERROR_PARAM;
  }
  QelResult rc = qel_JpegMap_init(map, width, height, mcuWidth, mcuHeight, components);
  if (rc == QEL_OK) rc = qel_JpegMap_allocScanPos(map, scans);
  for (uint32_t s = 0; rc == QEL_OK && s < scans; ++s) {
    const uint32_t position = r.word32();
    if (r.code != QEL_OK) return r.code;
    rc = qel_JpegMap_addScanPos(map, position);
  }
  if (rc != QEL_OK) return rc;
  const uint32_t groupSize = r.word32();
  if (r.code != QEL_OK) return r.code;
  if (groupSize < 1) return QEL_ERROR_PARAM;
  return qel_JpegMap_allocMCUGroup(map, groupSize);
}

QelResult readGroups(qel_JpegMap* map, Reader& r) {
  const qel_JpegMapGroup* previous = nullptr;
  for (uint32_t g = 0; g < map->groupCount; ++g) {
    qel_JpegMapGroup& record = map->groups[g];
    for (uint32_t s = 0; s < map->scanPosCount; ++s) {
      // Fields are differences from the previous group, and the first group starts from 0:
      // positions 1000 and 1600 are stored as 1000 and 600.
      const uint32_t base = previous != nullptr ? previous->bitPositions[s] : 0;
      record.bitPositions[s] = base + readPositionDelta(r);
      if (s == 0) {
        for (uint32_t c = 0; c < map->componentCount; ++c) {
          const uint32_t dcBase =
              previous != nullptr ? static_cast<uint32_t>(previous->dcPredictors[c]) : 0;
          record.dcPredictors[c] = static_cast<int32_t>(dcBase + readDcDelta(r));
        }
      } else {
        record.eobRuns[s] = static_cast<int32_t>(readRun(r));
      }
      if (r.code != QEL_OK) return r.code;
    }
    previous = &record;
  }
  return QEL_OK;
}

}  // namespace

QEL_API QelResult qel_construct_JpegMap(qel_JpegMap* map, qel_Heap* heap) {
  std::memset(map, 0, sizeof *map);
  map->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_JpegMap(qel_JpegMap* map) {
  qel_JpegMap_init(map, 0, 0, 0, 0, 0);
  return QEL_OK;
}

QEL_API QelResult qel_JpegMap_init(qel_JpegMap* map, uint32_t width, uint32_t height,
                                   uint32_t mcuWidth, uint32_t mcuHeight, uint32_t componentCount) {
  releaseGroups(map);
  release(map->heap, map->scanPositions);
  // Offset and heap are carried across the memset, so an offset set before init still holds. The
  // decoder and the counter are cleared, so begin must come after init.
  const uint32_t offset = map->offset;
  qel_Heap* heap = map->heap;
  std::memset(map, 0, sizeof *map);
  map->offset = offset;
  map->heap = heap;
  // A zero dimension is how destruct and read ask for an empty map, so it is no error.
  if (width == 0 || height == 0 || mcuWidth == 0 || mcuHeight == 0) return QEL_OK;
  // A group record holds the DC predictors of three components.
  if (componentCount > kMapMaxComponents) return QEL_ERROR_PARAM;
  map->width = width;
  map->height = height;
  map->mcuWidth = mcuWidth;
  map->mcuHeight = mcuHeight;
  map->componentCount = componentCount;
  return QEL_OK;
}

// Positions stored already are not moved. New scan positions take the offset as it is, while
// saveState adds 8 times as much because it records bits; saveState4Enc stores what it is given.
QEL_API QelResult qel_JpegMap_setOffsetForEnc(qel_JpegMap* map, uint32_t offset) {
  map->offset = offset;
  return QEL_OK;
}

QEL_API QelResult qel_JpegMap_allocScanPos(qel_JpegMap* map, uint32_t capacity) {
  release(map->heap, map->scanPositions);
  map->scanPositions = nullptr;
  map->scanPosCapacity = 0;
  map->scanPosCount = 0;
  if (capacity == 0) return QEL_OK;
  map->scanPositions = allocZeroed<uint32_t>(map->heap, capacity);
  if (map->scanPositions == nullptr) return QEL_ERROR_MALLOC;
  map->scanPosCapacity = capacity;
  return QEL_OK;
}

// All scans must be added before allocMCUGroup: it lays out the records for the count at that
// time, and the loops over a record run to scanPosCount.
QEL_API QelResult qel_JpegMap_addScanPos(qel_JpegMap* map, uint32_t position) {
  if (map->scanPosCount >= map->scanPosCapacity) return QEL_ERROR_STATE;
  map->scanPositions[map->scanPosCount++] = position + map->offset;
  return QEL_OK;
}

QEL_API uint32_t qel_JpegMap_scanPos(const qel_JpegMap* map, uint32_t index) {
  if (index >= map->scanPosCount) return QEL_ERROR_PARAM;
  return map->scanPositions[index];
}

QEL_API QelResult qel_JpegMap_allocMCUGroup(qel_JpegMap* map, uint32_t groupSize) {
  if (map->scanPosCount == 0) return QEL_ERROR_STATE;
  if (groupSize < 1) return QEL_ERROR_PARAM;
  // Without the picture's geometry there is nothing to group.
  if (map->mcuWidth == 0 || map->mcuHeight == 0) return QEL_ERROR_STATE;
  releaseGroups(map);
  map->groupSize = groupSize;
  // Divisions round up: 100 x 50 pixels in 16 x 16 MCUs make 7 columns and 4 rows, and 28 MCUs in
  // groups of 5 make 27 / 5 + 1 = 6 groups, the last with 3 MCUs.
  map->mcuColumns = (map->width - 1) / map->mcuWidth + 1;
  map->mcuRows = (map->height - 1) / map->mcuHeight + 1;
  const uint64_t mcus = uint64_t{map->mcuColumns} * map->mcuRows;
  const uint64_t groups = (mcus - 1) / groupSize + 1;
  const uint64_t words = groups * map->scanPosCount;
  if (mcus > UINT32_MAX) return QEL_ERROR_MALLOC;
  map->groups = allocZeroed<qel_JpegMapGroup>(map->heap, groups);
  map->bitPositionStore = allocZeroed<uint32_t>(map->heap, words);
  map->eobRunStore = allocZeroed<int32_t>(map->heap, words);
  if (map->groups == nullptr || map->bitPositionStore == nullptr || map->eobRunStore == nullptr) {
    // Frees whichever blocks did succeed, so the map has all three or none.
    releaseGroups(map);
    return QEL_ERROR_MALLOC;
  }
  map->groupCount = static_cast<uint32_t>(groups);
  for (uint32_t g = 0; g < map->groupCount; ++g) {
    // Record g owns scanPosCount entries in each store: with 3 scans record 2 has entries 6 to 8.
    map->groups[g].bitPositions = map->bitPositionStore + uint64_t{g} * map->scanPosCount;
    map->groups[g].eobRuns = map->eobRunStore + uint64_t{g} * map->scanPosCount;
  }
  map->cursor = map->groups;
  return QEL_OK;
}

QEL_API QelResult qel_JpegMap_begin(qel_JpegMap* map, qel_JpegDec* decoder) {
  map->cursor = map->groups;
  // Recording takes -1 as a record being due, loading as no MCU loaded yet. The two read the
  // counter differently, so begin must be called between them.
  map->mcuCounter = -1;
  map->decoder = decoder;
  return QEL_OK;
}

// The counter counts calls, so this must be called once per MCU. dc needs three entries whatever
// the component count; eobRuns is indexed by scan, and its entry 0 is not read.
QEL_API QelResult qel_JpegMap_saveState4Enc(qel_JpegMap* map, uint32_t bitPosition,
                                            const int16_t* dc, const int32_t* eobRuns) {
  if (!recordDue(map)) return QEL_OK;
  if (!cursorInside(map)) return QEL_OK;  // every MCU was recorded already
  qel_JpegMapGroup* record = map->cursor;
  for (uint32_t s = 0; s < map->scanPosCount; ++s) {
    record->bitPositions[s] = bitPosition;
    if (s > 0) record->eobRuns[s] = eobRuns[s];
  }
  for (int32_t c = 0; c < 3; ++c) record->dcPredictors[c] = dc[c];
  recordTaken(map);
  return QEL_OK;
}

// Called once per MCU, before that MCU is decoded: restoreGroup returns the decoder to the
// recorded state in order to read the same MCU.
QEL_API QelResult qel_JpegMap_saveState(qel_JpegMap* map) {
  if (!recordDue(map)) return QEL_OK;
  if (!cursorInside(map) || map->decoder == nullptr) return QEL_OK;
  qel_JpegDec* d = map->decoder;
  qel_JpegMapGroup* record = map->cursor;
  // The smaller count keeps the loop inside both the record and the decoder's scans.
  const uint32_t scans = map->scanPosCount < static_cast<uint32_t>(d->scanCount)
                             ? map->scanPosCount
                             : static_cast<uint32_t>(d->scanCount);
  for (uint32_t s = 0; s < scans; ++s) {
    qel_JpegScanDec* scan = &d->scans[s];
    record->bitPositions[s] = qel_JpegBitIStream_pos(&scan->readers[0]) + 8 * map->offset;
    if (s > 0) record->eobRuns[s] = scan->eobRun[0];
  }
  if (scans > 0) {
    for (int32_t c = 0; c < 3; ++c) record->dcPredictors[c] = d->scans[0].dcPredictors[0][c];
  }
  recordTaken(map);
  return QEL_OK;
}

QEL_API QelResult qel_JpegMap_loadState(qel_JpegMap* map, int32_t column, int32_t row) {
  qel_JpegDec* d = map->decoder;
  if (d == nullptr || map->groups == nullptr || map->groupSize == 0) return QEL_ERROR_STATE;
  if (column < 0 || row < 0 || static_cast<uint32_t>(column) >= map->mcuColumns ||
      static_cast<uint32_t>(row) >= map->mcuRows) {
    return QEL_ERROR_PARAM;
  }
  // The decoder's picture must be the map's, scan for scan.
  if (d->mcuColumns != static_cast<int32_t>(map->mcuColumns) ||
      d->mcuRows != static_cast<int32_t>(map->mcuRows) ||
      d->scanCount != static_cast<int32_t>(map->scanPosCount)) {
    return QEL_ERROR_PARAM;
  }
  const uint32_t t = static_cast<uint32_t>(row) * map->mcuColumns + static_cast<uint32_t>(column);
  const uint32_t g = t / map->groupSize;
  // While loading, the cursor marks the group of the last load and mcuCounter is the index of the
  // last MCU loaded.
  const auto c = static_cast<uint32_t>(map->cursor - map->groups);
  // The walk goes on only from where the decoder stands: right after the
  // last MCU loaded.
  const uint32_t next =
      static_cast<uint32_t>(d->mcuRow) * map->mcuColumns + static_cast<uint32_t>(d->mcuColumn);
  // The counter is used just when the decoder stands exactly one MCU past it. If an MCU was loaded
  // but not decoded, last is -1 and the full restore runs.
  const int32_t last = map->mcuCounter >= 0 && static_cast<uint32_t>(map->mcuCounter) + 1 == next
                           ? map->mcuCounter
                           : -1;
  // With groupSize 4 and MCU 5 decoded last, a request for 7 skips MCU 6, and one for 3 restores
  // group 0 and skips 0 to 2. After MCU 7, a request for 8 just advances the cursor, as the
  // decoder already stands there.
  if (g == c && last != -1 && static_cast<uint32_t>(last) < t) {
    skipForward(d, static_cast<uint32_t>(last) + 1, t);
  } else if (g == c + 1 && last != -1 && static_cast<uint32_t>(last) + 1 == t) {
    ++map->cursor;
  } else {
    restoreGroup(map, g);
    skipForward(d, g * map->groupSize, t);
  }
  map->mcuCounter = static_cast<int32_t>(t);
  return QEL_OK;
}

QEL_API QelResult qel_JpegMap_getPosition(const qel_JpegMap* map, const RectInt32* rectangle,
                                          uint32_t* start, uint32_t* end) {
  if (map->groups == nullptr || map->scanPosCount == 0) return QEL_ERROR_STATE;
  // Each scan has its own position in the stream, so the rectangle is not used: the range runs
  // from the earliest position in the first record to an open end, 0x7FFFFFFF.
  if (map->scanPosCount >= 2) {
    uint32_t smallest = map->groups[0].bitPositions[0];
    for (uint32_t s = 1; s < map->scanPosCount; ++s) {
      if (map->groups[0].bitPositions[s] < smallest) smallest = map->groups[0].bitPositions[s];
    }
    *start = smallest / 8;
    *end = 0x7FFFFFFF;
    return QEL_OK;
  }
  const int64_t mw = map->mcuWidth, mh = map->mcuHeight, g = map->groupSize;
  const int64_t columns = map->mcuColumns, groups = map->groupCount;
  // With 16 x 16 MCUs, 10 columns, groups of 5, right 32 and bottom 16 this is (2 + 4 + 1 * 10) /
  // 5 = 3, so end is the start of group 4. The row is rounded up to one past the last row touched,
  // which puts e beyond the rectangle's last MCU.
  const int64_t e =
      ((mw + rectangle->right - 1) / mw + g - 1 + ((mh + rectangle->bottom - 1) / mh) * columns) /
      g;
  int64_t f = (columns * (rectangle->top / mh) + rectangle->left / mw) / g;
  // Clamped so that a rectangle outside the picture still picks an existing group.
  f = f < 0 ? 0 : f >= groups ? groups - 1 : f;
  *start = map->groups[f].bitPositions[0] / 8;
  *end = e >= 0 && e < groups - 1 ? map->groups[e + 1].bitPositions[0] / 8 : 0x7FFFFFFF;
  return QEL_OK;
}

// The stream carries no field tags, so the order here and the choice between DC and run fields
// must match readHead and readGroups.
QEL_API QelResult qel_JpegMap_write(const qel_JpegMap* map, qel_OStream* stream) {
  if (qel::streamWrite(stream, kMagic, 4) != 4) return QEL_ERROR_IO;
  Writer w{stream};
  w.word32(map->width);
  w.word32(map->height);
  w.byte(map->mcuWidth);
  w.byte(map->mcuHeight);
  w.byte(map->componentCount);
  w.word32(map->scanPosCount);
  for (uint32_t s = 0; s < map->scanPosCount; ++s) w.word32(map->scanPositions[s]);
  w.word32(map->groupSize);
  const qel_JpegMapGroup* previous = nullptr;
  for (uint32_t g = 0; g < map->groupCount && w.code == QEL_OK; ++g) {
    const qel_JpegMapGroup& record = map->groups[g];
    for (uint32_t s = 0; s < map->scanPosCount; ++s) {
      // The subtraction wraps modulo 2^32, so a falling position survives too: 600 after 1000 is
      // written as FFFF FFFFFE70, and the reader's sum wraps back to 600.
      writePositionDelta(
          w, record.bitPositions[s] - (previous != nullptr ? previous->bitPositions[s] : 0));
      if (s == 0) {
        for (uint32_t c = 0; c < map->componentCount && c < kMapMaxComponents; ++c) {
          const uint32_t base =
              previous != nullptr ? static_cast<uint32_t>(previous->dcPredictors[c]) : 0;
          writeDcDelta(w,
                       static_cast<int32_t>(static_cast<uint32_t>(record.dcPredictors[c]) - base));
        }
      } else {
        writeRun(w, static_cast<uint32_t>(record.eobRuns[s]));
      }
    }
    previous = &record;
  }
  return w.code;
}

// Whatever the map held is dropped before the first byte is read. After a successful read the
// decoder is null, so begin must supply one before loadState can work.
QEL_API QelResult qel_JpegMap_read(qel_JpegMap* map, qel_IStream* stream) {
  qel_JpegMap_init(map, 0, 0, 0, 0, 0);
  Reader r{stream};
  QelResult rc = readHead(map, r);
  if (rc == QEL_OK) rc = readGroups(map, r);
  // A refused map is left empty, so nothing can load from half of it.
  if (rc != QEL_OK) qel_JpegMap_init(map, 0, 0, 0, 0, 0);
  return rc;
}
