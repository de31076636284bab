/*
 * Places the normalised shape frame on a face box for four directions and evens out the contrast
 * of a patch in place. The two functions share no state; the first only fills a six-term Q15
 * model. The second uses its scratch table twice, for squared deviations and then for the grey
 * map, so the variance must be taken before the refill.
 */
#include <cstdint>

#include "face/register/FaceRegFPF.h"
#include "runtime/FixedPoint.h"
#include "runtime/Memory.h"

namespace qel {

void fpfBoxModel(const RectInt32& rect, int32_t direction, qel_kst_tak_Mvec6F32* box) {
  // Written with multiplications: the differences are negative for the
  // turned directions, and a left shift of a negative value is not wanted.
  const int64_t w2 = (int64_t{rect.right} - rect.left) * 65536;  // twice the side, Q15
  const int64_t h2 = (int64_t{rect.bottom} - rect.top) * 65536;
  const int64_t l = int64_t{rect.left} * 32768, t = int64_t{rect.top} * 32768;
  const int64_t r = int64_t{rect.right} * 32768, b = int64_t{rect.bottom} * 32768;
  int64_t m[6] = {0, 0, 0, 0, 0, 0};
  switch (direction) {
    case 2:
      m[1] = w2;
      m[2] = l - (m[1] >> 2);
      m[3] = -h2;
      m[5] = b - (m[3] >> 2);
      break;
    case 4:
      m[0] = -w2;
      m[2] = r - (m[0] >> 2);
      m[4] = -h2;
      m[5] = b - (m[4] >> 2);
      break;
    case 8:
      m[1] = -w2;
      m[2] = r - (m[1] >> 2);
      m[3] = h2;
      m[5] = t - (m[3] >> 2);
      break;
    default:
      m[0] = w2;
      // A quarter of the doubled side is half a box, which puts 0.25 on the box edge: for left 100
      // and right 200 the offset is 50, and 50 + 0.25 x 200 = 100.
      m[2] = l - (m[0] >> 2);
      m[4] = h2;
      m[5] = t - (m[4] >> 2);
      break;
  }
  box->a = clampToInt32(m[0]);
  box->b = clampToInt32(m[1]);
  box->c = clampToInt32(m[2]);
  box->d = clampToInt32(m[3]);
  box->e = clampToInt32(m[4]);
  box->f = clampToInt32(m[5]);
}

void fpfNormalisePatch(qel_kst_tak_Image* patch, int32_t* table) {
  const int32_t w = patch->width, h = patch->height;
  const int32_t x0 = w / 4, x1 = 3 * w / 4, y0 = h / 4, y1 = 3 * h / 4;
  const int32_t rw = x1 - x0, rh = y1 - y0;
  if (rw < 1 || rh < 1) return;
  auto regionMean = [&](auto value) {
    int32_t total = 0;
    for (int32_t y = y0; y < y1; ++y) {
      const uint8_t* row = patch->plane0 + intptr_t{y} * patch->pitch0;
      int32_t sum = 0;
      for (int32_t x = x0; x < x1; ++x) sum += value(row[x]);
      total += sum / rw;
    }
    return total / rh;
  };
  const int32_t mean = regionMean([](int32_t v) { return v; });
  for (int32_t v = 0; v < 256; ++v) table[v] = (v - mean) * (v - mean);
  const int32_t var = regionMean([table](int32_t v) { return table[v]; });
  int32_t sd = qel_kst_tak_isqrt(var);
  if (sd <= 0) sd = 1;
  const int32_t k = 32768 / (2 * sd);
  for (int32_t v = 0; v < 256; ++v) {
    // With sd 10, k is 1638, so a value 10 above the mean gives (128 x 1638 x 10) >> 15 = 63 and
    // lands on 191.
    const int32_t n = ((128 * k * (v - mean)) >> 15) + 128;
    table[v] = n < 0 ? 0 : n > 255 ? 255 : n;
  }
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = patch->plane0 + intptr_t{y} * patch->pitch0;
    for (int32_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(table[row[x]]);
  }
}

}  // namespace qel
