/*
 * Scores a 9 x 9 window with plain integer loops and hands the search either this loop or the SSE2
 * twin, chosen by one process-wide flag read at each request, so a pointer already fetched keeps
 * its kernel.
 */
#include "face/register/FaceRegFPFSearch.h"

#include <atomic>
#include <cstdint>

namespace qel {
namespace {

constexpr int32_t kArea = kFpfWindowSide * kFpfWindowSide;

std::atomic<bool> forcePortable{false};

}  // namespace

int32_t fpfWindowCostPortable(const uint8_t* tpl, intptr_t tplPitch, int32_t muT,
                              const uint8_t* win, intptr_t winPitch) {
  int32_t sumI = 0;
  for (int32_t r = 0; r < kFpfWindowSide; ++r) {
    const uint8_t* row = win + r * winPitch;
    for (int32_t c = 0; c < kFpfWindowSide; ++c) sumI += row[c];
  }
  // Taking out the difference of the means makes even brightness shifts free: 20 added to each
  // window pixel raises its rounded mean by 20 too.
  const int32_t offset = muT - (((2 * sumI) / kArea + 1) >> 1);
  int32_t sad = 0;
  for (int32_t r = 0; r < kFpfWindowSide; ++r) {
    const uint8_t* row = win + r * winPitch;
    const uint8_t* trow = tpl + r * tplPitch;
    for (int32_t c = 0; c < kFpfWindowSide; ++c) {
      const int32_t v = (trow[c] - row[c]) - offset;
      sad += v < 0 ? -v : v;
    }
  }
  return ((2 * sad) / kArea + 1) >> 1;
}

FpfWindowCost fpfWindowCostKernel() {
  return forcePortable.load(std::memory_order_relaxed) ? fpfWindowCostPortable : fpfWindowCostSse2;
}

void fpfForcePortableSearch(bool force) {
  forcePortable.store(force, std::memory_order_relaxed);
}

}  // namespace qel
