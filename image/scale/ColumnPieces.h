// The horizontal half of the reducers' two-pass area walk for one-byte
// units (luma, planar chroma): `count` destination values from column sums
// (SeparableWalk.h), value d taking the pieces of the walk that starts with
// coverage c0 at sums[0]: piece 0 of weight c_d at the value's first unit,
// pieces j >= 1 of weight min(rx, max(4096 - c_d - (j - 1) rx, 0)).  out[d]
// gets the weighted sum added.  The vector form needs pieces per value of
// at most 8 (rx >= 586) and sums readable at least 8 units past any the
// walk reaches; the sums are below 2^20 and the results below 2^32.
#pragma once

#include <cstdint>

namespace qel::scale {

inline constexpr int32_t kColumnPiecesMax = 8;
inline constexpr int32_t kColumnPiecesUnits = 2048 + 2 * kColumnPiecesMax;

void columnPiecesPortable(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                          int32_t c0, int32_t rx);
// units <= kColumnPiecesUnits: the sums it reads.
void columnPiecesSse2(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units, int32_t c0,
                      int32_t rx);

// For CPUs with AVX2 only.
void columnPiecesAvx2(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units, int32_t c0,
                      int32_t rx);
using ColumnPiecesFn = void (*)(uint32_t*, int32_t, const uint32_t*, int32_t, int32_t, int32_t);
// The form for this CPU, picked once: AVX2 where the CPU has it, else SSE2.
ColumnPiecesFn columnPiecesKernel();

// The same for units of two channels (interleaved chroma pairs): unit u's
// sums at sums[2u] and sums[2u + 1], value d's at out[2d] and out[2d + 1],
// both channels with the same pieces.  The vector form needs pieces per
// value of at most 8; it walks each channel apart through
// columnPiecesKernel, some values at a time.
void columnPiecesPairsPortable(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                               int32_t c0, int32_t rx);
void columnPiecesPairs(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                       int32_t c0, int32_t rx);

// The first unit of value d relative to the block and its coverage there:
// the first unit whose end c0 + i rx lies past 4096 d.  floor(v / rx) is
// (v x m) >> 37 for 0 <= v < 2^24 with m = ceil(2^37 / rx), as
// m x rx - 2^37 < rx <= 2^13.
struct PieceStart {
  uint64_t m;
  int32_t c0, rx;
  explicit PieceStart(int32_t coverage, int32_t ratio)
      : m(((uint64_t{1} << 37) + static_cast<uint64_t>(ratio) - 1) / static_cast<uint64_t>(ratio)),
        c0(coverage),
        rx(ratio) {}
  void at(int32_t d, int32_t* first, int32_t* coverage) const {
    const int32_t start = d * 4096;
    const int32_t i =
        start < c0 ? 0 : static_cast<int32_t>((static_cast<uint64_t>(start - c0) * m) >> 37) + 1;
    *first = i;
    *coverage = c0 + i * rx - start;
  }
};

// The pieces of every value of one call, worked out once: the column walk
// of a reducer call has the same first coverage and ratio on every
// destination row (and for the chroma walk beside the luma's), so the
// first unit and the eight piece weights of value d are a table that the
// column passes of all rows read instead of placing each value again.
// first[d] is value d's first unit counted from the walk's start; weights
// lane 0 its first coverage, lane j >= 1 min(rx, max(4096 - c_d - (j - 1)
// rx, 0)), which is 0 past the value's last piece.  Values past `count`
// (wider runs) are placed as before.
inline constexpr int32_t kColumnPlanValues = 2048;
struct ColumnPlan {
  alignas(32) int16_t weights[kColumnPlanValues][8];
  int32_t first[kColumnPlanValues + 1];
  int32_t count = 0;  // values planned; 0 when the table is not used
  int32_t rx = 0;
};
// Plans min(values, kColumnPlanValues) values of the walk with first
// coverage c0 and ratio rx, or none (count 0) when a value takes more
// than kColumnPiecesMax pieces.
void buildColumnPlan(ColumnPlan* plan, int32_t values, int32_t c0, int32_t rx);
// The same plan, each value's weights formed in one vector and the values
// placed by stepping instead of a multiply each.
void buildColumnPlanSse2(ColumnPlan* plan, int32_t values, int32_t c0, int32_t rx);

// columnPiecesPortable for values from .. from + count - 1 of a plan, whose
// sums start at the first unit of value `from`: the same sums as the
// portable loop with that value's coverage.  from + count <= plan.count.
void columnPiecesPlannedPortable(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                                 const ColumnPlan& plan, int32_t from);
void columnPiecesPlannedSse2(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                             const ColumnPlan& plan, int32_t from);
// For CPUs with AVX2 only.
void columnPiecesPlannedAvx2(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                             const ColumnPlan& plan, int32_t from);
using ColumnPiecesPlannedFn = void (*)(uint32_t*, int32_t, const uint32_t*, int32_t,
                                       const ColumnPlan&, int32_t);
ColumnPiecesPlannedFn columnPiecesPlannedKernel();
// The planned vector forms over sums handed on already split into their
// low and high 15 bits (WeightedRows.h), with at least eight zero units
// after the last one the values reach; units < kColumnPiecesUnits.
void columnPiecesPlannedHalvesSse2(uint32_t* out, int32_t count, const int16_t* low,
                                   const int16_t* high, const ColumnPlan& plan, int32_t from);
// For CPUs with AVX2 only.
void columnPiecesPlannedHalvesAvx2(uint32_t* out, int32_t count, const int16_t* low,
                                   const int16_t* high, const ColumnPlan& plan, int32_t from);
using ColumnPiecesPlannedHalvesFn = void (*)(uint32_t*, int32_t, const int16_t*, const int16_t*,
                                             const ColumnPlan&, int32_t);
ColumnPiecesPlannedHalvesFn columnPiecesPlannedHalvesKernel();
// The same storing each value's sum into out[d] instead of adding it, for
// rows whose values the planned pass alone makes (no clear beforehand).
void columnPiecesPlannedHalvesStoreSse2(uint32_t* out, int32_t count, const int16_t* low,
                                        const int16_t* high, const ColumnPlan& plan, int32_t from);
// For CPUs with AVX2 only.
void columnPiecesPlannedHalvesStoreAvx2(uint32_t* out, int32_t count, const int16_t* low,
                                        const int16_t* high, const ColumnPlan& plan, int32_t from);
ColumnPiecesPlannedHalvesFn columnPiecesPlannedHalvesStoreKernel();
// columnPiecesPairs through a plan (values from .. from + count - 1).
void columnPiecesPairsPlanned(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                              const ColumnPlan& plan, int32_t from);

}  // namespace qel::scale
