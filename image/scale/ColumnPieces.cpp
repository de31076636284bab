/*
 * Turns column sums into weighted sums per destination value, each value spanning 4096 weight
 * units of the walk. The unplanned loops place every value through PieceStart; the planned loop
 * reads first units and weights that buildColumnPlan tabulated earlier, so a plan must be built
 * before it is used. The kernel getters choose between AVX2 and SSE2 forms.
 */
#include "image/scale/ColumnPieces.h"

#include <algorithm>
#include <cstddef>

#include "image/scale/WeightedRows.h"

namespace qel::scale {

void columnPiecesPortable(uint32_t* out, int32_t count, const uint32_t* sums, int32_t /*units*/,
                          int32_t c0, int32_t rx) {
  const PieceStart place(c0, rx);
  // The first coverage is at least 1, so at most 4095 remains, split into pieces of rx and rounded
  // up: rx = 1500 gives 1 + 3 = 4.
  const int32_t pieces = 1 + (4095 + rx - 1) / rx;
  for (int32_t d = 0; d < count; ++d) {
    int32_t i, c;
    place.at(d, &i, &c);
    uint32_t acc = out[d] + sums[i] * static_cast<uint32_t>(c);
    const int32_t rem = 4096 - c;
    for (int32_t j = 1; j < pieces; ++j) {
      // With rx = 1500 and c = 500 the weights are 500, 1500, 1500 and 596, together 4096; pieces
      // past the end clamp to 0.
      acc += sums[i + j] * static_cast<uint32_t>(std::min(rx, std::max(rem - (j - 1) * rx, 0)));
    }
    out[d] = acc;
  }
}

void columnPiecesPairsPortable(uint32_t* out, int32_t count, const uint32_t* sums,
                               int32_t /*units*/, int32_t c0, int32_t rx) {
  const PieceStart place(c0, rx);
  const int32_t pieces = 1 + (4095 + rx - 1) / rx;
  for (int32_t d = 0; d < count; ++d) {
    int32_t i, c;
    place.at(d, &i, &c);
    for (int32_t ch = 0; ch < 2; ++ch) {
      uint32_t acc = out[2 * d + ch] + sums[2 * i + ch] * static_cast<uint32_t>(c);
      const int32_t rem = 4096 - c;
      for (int32_t j = 1; j < pieces; ++j) {
        const int32_t w = std::min(rx, std::max(rem - (j - 1) * rx, 0));
        acc += sums[2 * (i + j) + ch] * static_cast<uint32_t>(w);
      }
      out[2 * d + ch] = acc;
    }
  }
}

void buildColumnPlan(ColumnPlan* plan, int32_t values, int32_t c0, int32_t rx) {
  plan->count = 0;
  plan->rx = rx;
  // The rx test must come first, as it guards the division. rx = 584 would need 9 pieces, so the
  // plan stays empty.
  if (rx < 1 || 1 + (4095 + rx - 1) / rx > kColumnPiecesMax) return;
  const int32_t count = std::clamp(values, 0, kColumnPlanValues);
  const PieceStart place(c0, rx);
  for (int32_t d = 0; d <= count; ++d) {
    int32_t i, c;
    place.at(d, &i, &c);
    plan->first[d] = i;
    // first has one entry more than weights, so the final pass stores only the unit and stops.
    if (d == count) break;
    int16_t* w = plan->weights[d];
    w[0] = static_cast<int16_t>(c);
    const int32_t rem = 4096 - c;
    // Fills all eight lanes, since the vector forms load eight weights whatever the piece count.
    for (int32_t j = 1; j < 8; ++j) {
      w[j] = static_cast<int16_t>(std::min(rx, std::max(rem - (j - 1) * rx, 0)));
    }
  }
  plan->count = count;
}

void columnPiecesPlannedPortable(uint32_t* out, int32_t count, const uint32_t* sums,
                                 int32_t /*units*/, const ColumnPlan& plan, int32_t from) {
  const int32_t pieces = 1 + (4095 + plan.rx - 1) / plan.rx;
  // sums starts at the first unit of value `from`, so plan units are rebased by it.
  const int32_t base = plan.first[from];
  for (int32_t d = 0; d < count; ++d) {
    const int16_t* w = plan.weights[from + d];
    const uint32_t* p = sums + (plan.first[from + d] - base);
    uint32_t acc = out[d];
    for (int32_t j = 0; j < pieces; ++j) acc += p[j] * static_cast<uint32_t>(w[j]);
    out[d] = acc;
  }
}

ColumnPiecesPlannedFn columnPiecesPlannedKernel() {
  static const ColumnPiecesPlannedFn kernel =
      cpuHasAvx2() ? columnPiecesPlannedAvx2 : columnPiecesPlannedSse2;
  return kernel;
}

ColumnPiecesPlannedHalvesFn columnPiecesPlannedHalvesKernel() {
  static const ColumnPiecesPlannedHalvesFn kernel =
      cpuHasAvx2() ? columnPiecesPlannedHalvesAvx2 : columnPiecesPlannedHalvesSse2;
  return kernel;
}

ColumnPiecesPlannedHalvesFn columnPiecesPlannedHalvesStoreKernel() {
  static const ColumnPiecesPlannedHalvesFn kernel =
      cpuHasAvx2() ? columnPiecesPlannedHalvesStoreAvx2 : columnPiecesPlannedHalvesStoreSse2;
  return kernel;
}

ColumnPiecesFn columnPiecesKernel() {
  static const ColumnPiecesFn kernel = cpuHasAvx2() ? columnPiecesAvx2 : columnPiecesSse2;
  return kernel;
}

}  // namespace qel::scale
