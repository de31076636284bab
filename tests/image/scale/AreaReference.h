// An independent model of exact area averaging: the weight of a source
// sample is the length of the intersection of its interval with the
// destination sample's interval, in Q12 units, with the last valid sample's
// interval reaching to infinity (the repetition of the last valid column or
// row).  Values are sums of weight products over every source sample,
// computed in 64 bits, divided by 2^24 and truncated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace scale_test {

// One axis: source sample c covers [c * ratio + offset, (c + 1) * ratio +
// offset), sample `last` reaching to infinity; destination sample X covers
// [4096 X, 4096 X + 4096).
struct AreaAxis {
  int64_t ratio;
  int64_t offset;
  int64_t last;

  int64_t weight(int64_t c, int64_t X) const {
    const int64_t lo = c * ratio + offset;
    const int64_t hi = c == last ? INT64_MAX : (c + 1) * ratio + offset;
    const int64_t dlo = 4096 * X, dhi = dlo + 4096;
    return std::max<int64_t>(0, std::min(hi, dhi) - std::max(lo, dlo));
  }
  // Samples that can overlap destination sample X.
  void range(int64_t X, int64_t* first, int64_t* end) const {
    auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    const int64_t lo = std::clamp<int64_t>(floorDiv(4096 * X - offset, ratio), 0, last);
    const int64_t hi = std::clamp<int64_t>(floorDiv(4096 * X + 4096 - offset, ratio), 0, last);
    *first = lo;
    *end = hi + 1;
  }
};

// Sum over the samples under (X, Y) of weightX * weightY * value(c, r) >> 24.
// Fails the test when the weights do not cover the destination sample.
inline uint32_t areaMean(const AreaAxis& ax, const AreaAxis& ay, int64_t X, int64_t Y,
                         const std::function<uint32_t(int64_t, int64_t)>& value) {
  int64_t c0, c1, r0, r1;
  ax.range(X, &c0, &c1);
  ay.range(Y, &r0, &r1);
  uint64_t sum = 0, total = 0;
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t wy = ay.weight(r, Y);
    if (wy == 0) continue;
    for (int64_t c = c0; c < c1; ++c) {
      const int64_t w = ax.weight(c, X) * wy;
      sum += uint64_t(w) * value(c, r);
      total += uint64_t(w);
    }
  }
  EXPECT_EQ(total, uint64_t{1} << 24) << "X " << X << " Y " << Y;
  return uint32_t(sum >> 24);
}

}  // namespace scale_test
