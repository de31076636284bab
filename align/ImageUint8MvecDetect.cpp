/*
 * Prepares grey images for matching with three independent operations: a contrast normalisation
 * through a lookup table, a reduction to about half size, and the removal of the local mean. The
 * first two set up the destination themselves, whereas calcLocalY expects one that already
 * matches. Normalisation and calcLocalY also work in place, the former because each pixel depends
 * on its own value and a finished table, the latter through a temporary copy. Table and copy use
 * the source's heap.
 */
#include "align/ImageUint8MvecDetect.h"

#include <algorithm>
#include <cstring>

#include "align/AlignMath.h"
#include "runtime/Memory.h"

namespace qel {
namespace {

using Image = qel_kst_tak_Image;

constexpr int kLevels = 256;

bool isGrey(const Image* image) {
  return image != nullptr && image->format == QEL_FORMAT_UINT8;
}
const uint8_t* row(const Image& image, int32_t y) {
  return image.plane0 + intptr_t{y} * image.pitch0;
}
uint8_t* row(Image& image, int32_t y) {
  return image.plane0 + intptr_t{y} * image.pitch0;
}
uint8_t clampByte(int32_t v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Mean of the truncated row means of table[pixel], itself truncated; the
// identity table gives the mean grey level.
int32_t meanOfRowMeans(const Image& image, const int32_t* table) {
  // Needs a non-empty image, which the caller checks. Truncating per row can lower the result:
  // rows {1, 2} and {2, 3} give means 1 and 2 and a total of 1, although the exact mean is 2.
  int64_t total = 0;
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* p = row(image, y);
    int64_t sum = 0;
    for (int32_t x = 0; x < image.width; ++x) sum += table[p[x]];
    total += sum / image.width;
  }
  return static_cast<int32_t>(total / image.height);
}

// The 5 x 5 local mean at (x, y), clipped at the borders: a fixed-point
// reciprocal for full windows, a division near the border.
int32_t localMean(const Image& image, int32_t x, int32_t y) {
  const int32_t x0 = std::max(0, x - 2), x1 = std::min(x + 2, image.width - 1);
  const int32_t y0 = std::max(0, y - 2), y1 = std::min(y + 2, image.height - 1);
  int32_t sum = 0;
  for (int32_t v = y0; v <= y1; ++v) {
    const uint8_t* p = row(image, v);
    for (int32_t u = x0; u <= x1; ++u) sum += p[u];
  }
  const int32_t n = (x1 - x0 + 1) * (y1 - y0 + 1);
  // 2621 / 65536 is slightly under 1 / 25, so a full window of value 100 sums to 2500 and yields
  // 99, while a clipped window of the same value yields 100.
  return n == 25 ? (sum * 2621) >> 16 : sum / n;
}

// The two images must not share pixels, since the window still reads neighbours that an in-place
// write would have changed.
void localContrast(Image& dst, const Image& src) {
  for (int32_t y = 0; y < src.height; ++y) {
    const uint8_t* s = row(src, y);
    uint8_t* d = row(dst, y);
    for (int32_t x = 0; x < src.width; ++x) d[x] = clampByte(s[x] - localMean(src, x, y) + 128);
  }
}

}  // namespace
}  // namespace qel

using Image = qel_kst_tak_Image;

QEL_API QelResult qel_kst_tak_ImageUint8_normForMvecDetect(qel_kst_tak_Image* destination,
                                                           const qel_kst_tak_Image* source) {
  using namespace qel;
  if (destination == nullptr || !isGrey(source)) return QEL_ERROR_PARAM;
  if (source->width < 1 || source->height < 1) return QEL_ERROR_PARAM;
  if (destination != source) {
    const QelResult rc = qel_kst_tak_Image_init(destination, source->width, source->height, nullptr,
                                                QEL_FORMAT_UINT8);
    if (rc != QEL_OK) return rc;
  }
  // One table serves three turns: identity for the mean, squared deviations for the variance, then
  // the final mapping.
  auto* table = static_cast<int32_t*>(heapAlloc(source->heap, sizeof(int32_t) * kLevels));
  if (table == nullptr) return QEL_ERROR_MALLOC;

  for (int i = 0; i < kLevels; ++i) table[i] = i;
  const int32_t m = meanOfRowMeans(*source, table);
  for (int i = 0; i < kLevels; ++i) table[i] = (i - m) * (i - m);
  const int32_t variance = meanOfRowMeans(*source, table);
  int32_t s = qel_kst_tak_isqrt(variance);
  // A flat image has no deviation; 1 avoids the division by zero and its pixels all become 128.
  if (s == 0) s = 1;
  // 1 / (2 * s) with 15 fraction bits. For s = 20 this is 819, and with m = 100 a pixel of 120
  // becomes (20 * 128 * 819 >> 15) + 128 = 191. The largest q is 16384, at s = 1, which keeps the
  // products below within 32 bits.
  const int32_t q = 32768 / (2 * s);
  // (i - m) * 128 * q >> 15, plus 128: one standard deviation is 64 levels.
  for (int i = 0; i < kLevels; ++i)
    table[i] = clampByte(((i * (q << 7) - (m << 7) * q) >> 15) + 128);

  for (int32_t y = 0; y < source->height; ++y) {
    const uint8_t* sp = row(*source, y);
    uint8_t* dp = row(*destination, y);
    for (int32_t x = 0; x < source->width; ++x) dp[x] = static_cast<uint8_t>(table[sp[x]]);
  }
  heapFree(source->heap, table);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_ImageUint8_shrink2ForMvecDetect(qel_kst_tak_Image* destination,
                                                              const qel_kst_tak_Image* source) {
  using namespace qel;
  // In-place use is refused because the init below would resize the source before it is read.
  if (destination == nullptr || !isGrey(source) || destination == source) return QEL_ERROR_PARAM;
  // Blocks start every two pixels and are four wide, so width 640 gives 319 columns, the last
  // block covering 636 to 639. Both bands are centred on the block, so output x corresponds to
  // source position 2x + 1.5.
  const int32_t w = (source->width - 2) >> 1;
  const int32_t h = (source->height - 2) >> 1;
  const QelResult rc = qel_kst_tak_Image_init(destination, w, h, nullptr, QEL_FORMAT_UINT8);
  if (rc != QEL_OK) return rc;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* r0 = row(*source, 2 * y);
    const uint8_t* r1 = row(*source, 2 * y + 1);
    const uint8_t* r2 = row(*source, 2 * y + 2);
    const uint8_t* r3 = row(*source, 2 * y + 3);
    uint8_t* out = row(*destination, y);
    for (int32_t x = 0; x < w; ++x) {
      const int32_t j = 2 * x;
      int32_t sum;
      if ((x & 1) == 0) {
        // Band along the main diagonal of the block.
        sum = r2[j] + r3[j + 1] + r0[j + 2] + r1[j + 3] + 2 * (r1[j + 1] + r2[j + 2]);
      } else {
        // Band along the other diagonal.
        sum = r0[j + 1] + r1[j] + r2[j + 3] + r3[j + 2] + 2 * (r1[j + 2] + r2[j + 1]);
      }
      // The weights add up to 8, so the shift gives a mean that fits a byte.
      out[x] = static_cast<uint8_t>(sum >> 3);
    }
  }
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_ImageUint8_calcLocalY(qel_kst_tak_Image* destination,
                                                    const qel_kst_tak_Image* source) {
  using namespace qel;
  if (destination == nullptr || !isGrey(source)) return QEL_ERROR_PARAM;
  if (destination->format != source->format || destination->width != source->width ||
      destination->height != source->height) {
    return QEL_ERROR_PARAM;
  }
  if (source->height <= 0 || source->width <= 0) return QEL_OK;
  if (destination != source) {
    localContrast(*destination, *source);
    return QEL_OK;
  }
  // In place: read from a copy of the pixels.
  Image copy;
  qel_kst_tak_construct_Image(&copy, source->heap);
  QelResult rc =
      qel_kst_tak_Image_init(&copy, source->width, source->height, nullptr, QEL_FORMAT_UINT8);
  if (rc == QEL_OK) {
    for (int32_t y = 0; y < source->height; ++y) {
      // Copied by row because the two pitches may differ.
      std::memcpy(row(copy, y), row(*source, y), size_t(source->width));
    }
    localContrast(*destination, copy);
  }
  // Reached on success and failure alike, so the copy is given up on both paths.
  qel_kst_tak_Image_init(&copy, 0, 0, nullptr, QEL_FORMAT_NONE);
  return rc;
}
