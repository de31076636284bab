/*
 * Turns a face into a vector of integer descriptors and turns such a vector into a score. The
 * stage runs normalisation, blur, erosion and descriptors in that order, each reading what the one
 * before wrote, and finally copies the eroded image over the face. Blur and erosion read the row
 * above the one they write, so their source and destination must be different buffers. The two
 * scoring functions only read the vector, whose order must match the feature indices of the
 * models.
 */
#include "face/register/BlinkFeatures.h"

#include "image/ImageCopy.h"
#include "runtime/HeapBlocks.h"
#include "runtime/Memory.h"

namespace qel {

bool blinkFaceUsable(const qel_kst_tak_Image* face) {
  // Feature indices are positions in the eye band of a 60 x 60 face; any other
  // size would make them name other pixels (and below 19 x 19 there is no
  // band at all).
  return face != nullptr && face->format == QEL_FORMAT_UINT8 && face->width == kBlinkFaceSide &&
         face->height == kBlinkFaceSide && face->plane0 != nullptr && face->pitch0 >= face->width;
}

QelResult blinkForestScore(const ForestModel& forest, const int32_t* vector, int32_t* score) {
  // Index 0 counts the votes for closed eyes. The division below rounds down: 2 closed votes of 7
  // give 510 / 7 = 72.
  int64_t votes[2] = {0, 0};
  forestVote(forest, vector, votes);
  const int64_t total = votes[0] + votes[1];
  // A forest without votes would divide by zero: refused as the smile scorer
  // refuses it.
  if (total <= 0) return QEL_ERROR_SYSTEM;
  *score = static_cast<int32_t>(255 * votes[0] / total);
  return QEL_OK;
}

// Has no failing case, so unlike the forest path it writes the score on each call.
QelResult blinkStumpScore(const int32_t* stumps, const int32_t* weights, int32_t count,
                          const int32_t* vector, int32_t* score) {
  *score = stumpSumOf(stumps, weights, count, vector) < 0 ? 255 : 0;  // a sum of 0 is open
  return QEL_OK;
}

bool blinkNormalise(uint8_t* pixels, int32_t pitch, int32_t width, int32_t height) {
  const int64_t n = int64_t{width} * height;
  // An empty block counts as flat, which also keeps n from being a zero divisor below.
  if (n < 1) return false;
  int64_t sum = 0, squares = 0;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels + int64_t{y} * pitch;
    for (int32_t x = 0; x < width; ++x) {
      sum += row[x];
      squares += row[x] * row[x];
    }
  }
  // Adding n / 2 first rounds the mean to the nearest grey level.
  const int64_t mean = (sum + n / 2) / n;
  // The variance from the exact sums, rounded: taken about the rounded mean
  // (squares / n - mean^2) it would be off by up to the mean itself, which
  // for a low-contrast face changes the normalised values by a tenth or more.
  const int64_t var = (n * squares - sum * sum + n * n / 2) / (n * n);
  // Nothing has been written yet, so a flat face stays intact. The variance is already rounded: a
  // half-and-half mix of levels 100 and 101 has 0.25, becomes 0 and counts as flat.
  if (var < 1) return false;
  // The shift by 8 makes the root 16 times the deviation: variance 400 gives isqrt(102400) = 320
  // for a deviation of 20. The variance of 8-bit pixels is at most about 16256, so the shifted
  // value fits 32 bits, and a variance of at least 1 keeps the divisor above zero.
  const int32_t sd16 = qel_kst_tak_isqrt(static_cast<int32_t>(var << 8));
  // One table for the 256 grey levels: the division runs 256 times, not once
  // per pixel.
  uint8_t table[256];
  const int32_t mean10 = static_cast<int32_t>(mean) * 1024;
  for (int32_t v = 0; v < 256; ++v) {
    // With mean 100 and sd16 320, level 120 gives 20 * 1024 / 320 + 128 = 192. Level 140, two
    // deviations up, gives 256 and is clamped to 255.
    const int32_t t = (v * 1024 - mean10) / sd16 + 128;
    table[v] = static_cast<uint8_t>(t < 0 ? 0 : t > 255 ? 255 : t);
  }
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels + int64_t{y} * pitch;
    for (int32_t x = 0; x < width; ++x) row[x] = table[row[x]];
  }
  return true;
}

namespace {

// Repeats the edge pixel for positions outside the image; last must be at least 0.
inline int32_t clampIndex(int32_t v, int32_t last) {
  return v < 0 ? 0 : v > last ? last : v;
}

}  // namespace

// Each neighbour is shifted before the addition, so fractions are lost one by one and the sum
// cannot overflow a byte: nine pixels of 255 give 4 * 15 + 4 * 31 + 63 = 247, not 255.
void blinkBlur(const uint8_t* src, int32_t srcPitch, uint8_t* dst, int32_t dstPitch, int32_t width,
               int32_t height) {
  const int32_t last = width - 1;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* up = src + int64_t{clampIndex(y - 1, height - 1)} * srcPitch;
    const uint8_t* mid = src + int64_t{y} * srcPitch;
    const uint8_t* down = src + int64_t{clampIndex(y + 1, height - 1)} * srcPitch;
    uint8_t* out = dst + int64_t{y} * dstPitch;
    // Columns clamped at both ends; inside, the neighbours are at hand.
    constexpr const int32_t* k = kBlinkBlurShifts;
    auto at = [&](int32_t x, int32_t l, int32_t r) {
      return static_cast<uint8_t>((up[l] >> k[0]) + (up[x] >> k[1]) + (up[r] >> k[2]) +
                                  (mid[l] >> k[3]) + (mid[x] >> k[4]) + (mid[r] >> k[5]) +
                                  (down[l] >> k[6]) + (down[x] >> k[7]) + (down[r] >> k[8]));
    };
    // In an image one pixel wide, column 0 serves as its own left and right neighbour.
    out[0] = at(0, 0, width > 1 ? 1 : 0);
    for (int32_t x = 1; x < last; ++x) out[x] = at(x, x - 1, x + 1);
    // Skipped for a width of 1, where column 0 is already written and last - 1 would lie before
    // the row.
    if (last > 0) out[last] = at(last, last - 1, last);
  }
}

// Dark areas grow by one pixel up, down, left and right: a single dark pixel comes out as a cross
// of five.
void blinkErode(const uint8_t* src, int32_t srcPitch, uint8_t* dst, int32_t dstPitch, int32_t width,
                int32_t height) {
  const int32_t last = width - 1;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* up = src + int64_t{clampIndex(y - 1, height - 1)} * srcPitch;
    const uint8_t* mid = src + int64_t{y} * srcPitch;
    const uint8_t* down = src + int64_t{clampIndex(y + 1, height - 1)} * srcPitch;
    uint8_t* out = dst + int64_t{y} * dstPitch;
    auto at = [&](int32_t x, int32_t l, int32_t r) {
      uint8_t m = mid[x];
      m = up[x] < m ? up[x] : m;
      m = down[x] < m ? down[x] : m;
      m = mid[l] < m ? mid[l] : m;
      return mid[r] < m ? mid[r] : m;
    };
    out[0] = at(0, 0, width > 1 ? 1 : 0);
    for (int32_t x = 1; x < last; ++x) out[x] = at(x, x - 1, x + 1);
    if (last > 0) out[last] = at(last, last - 1, last);
  }
}

// For 60 x 60 this is (30 - 9) * (60 - 18) * 9 = 7938. A count too large for 32 bits is answered
// as 0, like a face without a band.
int32_t blinkDescriptorCount(int32_t width, int32_t height) {
  const int64_t rows = height / 2 - kBlinkBorder;
  const int64_t cols = width - 2 * kBlinkBorder;
  if (rows < 1 || cols < 1) return 0;
  const int64_t count = rows * cols * kBlinkValuesPerPixel;
  return count > 0x7FFFFFFF ? 0 : static_cast<int32_t>(count);
}

// The caller provides room for blinkDescriptorCount values. In a 60 wide face, value k of pixel
// (x, y) lands at ((y - 9) * 42 + x - 9) * 9 + k, so the first pixel of row 10 starts at 378.
void blinkDescriptors(const uint8_t* eroded, int32_t pitch, int32_t width, int32_t height,
                      int32_t* out) {
  const int32_t lastRow = height - 1;
  for (int32_t y = kBlinkBorder; y < height / 2; ++y) {
    const uint8_t* row = eroded + int64_t{y} * pitch;
    // The clamp matters only for low images; in a 60 high face the last band row is 29 and the
    // furthest row read is 31.
    const uint8_t* below1 = eroded + int64_t{clampIndex(y + 1, lastRow)} * pitch;
    const uint8_t* below2 = eroded + int64_t{clampIndex(y + 2, lastRow)} * pitch;
    // Columns need no clamp: x + 2 reaches width - 8 at most.
    for (int32_t x = kBlinkBorder; x < width - kBlinkBorder; ++x) {
      const int32_t p = row[x];
      out[0] = p;
      out[1] = row[x + 1] - p;
      out[2] = row[x + 2] - p;
      out[3] = row[x + 1] + p;
      out[4] = row[x + 2] + p;
      out[5] = below1[x] - p;
      out[6] = below2[x] - p;
      out[7] = p + below1[x];
      out[8] = p + below2[x];
      out += kBlinkValuesPerPixel;
    }
  }
}

// Counts the vector although detectBlink allocates it, because it is held while both images exist.
int64_t blinkFeatureHeapBytes() {
  const int64_t image = qel_kst_tak_Image_getSize(kBlinkFaceSide, kBlinkFaceSide, QEL_FORMAT_UINT8,
                                                  QEL_IMAGE_SIZE_WHOLE);
  return heapBlockBytes(int64_t{kBlinkFeatureCount} * sizeof(int32_t)) + 2 * heapBlockBytes(image);
}

// Checks nothing itself: the face must have passed blinkFaceUsable and vector must have room for
// kBlinkFeatureCount values.
QelResult blinkFeatureStage(qel_kst_tak_Heap* heap, qel_kst_tak_Image* face, int32_t* vector,
                            bool* flat) {
  *flat = false;
  const int32_t w = face->width, h = face->height;
  qel_kst_tak_Image blurred, eroded;
  qel_kst_tak_construct_Image(&blurred, heap);
  qel_kst_tak_construct_Image(&eroded, heap);
  QelResult code = qel_kst_tak_Image_init(&blurred, w, h, nullptr, QEL_FORMAT_UINT8);
  // Or-ing the codes lets a failure of either image show, whichever it was.
  code |= qel_kst_tak_Image_init(&eroded, w, h, nullptr, QEL_FORMAT_UINT8);
  if (code == QEL_OK) {
    // Runs only once both images exist, since it overwrites the face and a failed allocation must
    // leave that unchanged.
    if (!blinkNormalise(face->plane0, face->pitch0, w, h)) {
      *flat = true;
    } else {
      blinkBlur(face->plane0, face->pitch0, blurred.plane0, blurred.pitch0, w, h);
      blinkErode(blurred.plane0, blurred.pitch0, eroded.plane0, eroded.pitch0, w, h);
      blinkDescriptors(eroded.plane0, eroded.pitch0, w, h, vector);
      code = qel_kst_tak_Image_copy(face, &eroded);
    }
  }
  // Both images are emptied on every path, also when only one of them could be set up.
  qel_kst_tak_Image_init(&blurred, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_kst_tak_Image_init(&eroded, 0, 0, nullptr, QEL_FORMAT_NONE);
  return code;
}

}  // namespace qel
