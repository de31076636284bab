// Peak signal-to-noise ratio of two byte runs, shared by the tests and the
// codec benchmarks so that both report a picture's quality alike.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kstest {

// In dB over n samples; 99 for identical runs (no noise to measure).
inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

}  // namespace kstest
