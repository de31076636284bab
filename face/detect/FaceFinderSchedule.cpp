/*
 * Turns detection parameters and an image size into a list of scan steps, each with a window size,
 * sampling step, scan step and tile rectangle. faceBuildSchedule takes its limits from
 * faceSizeRange, walks the sizes downwards and splits each into tiles.
 * faceLargestIntegralImageBytes repeats the same tile and margin arithmetic, so the two must
 * change together. No state is kept between calls.
 */
#include "face/detect/FaceFinderSchedule.h"

#include <cstdint>

#include "face/detect/FaceFinderCascadeData.h"
#include "face/detect/FaceFinderImage32.h"
#include "face/detect/FaceFinderUtil.h"

namespace qel {
namespace {

constexpr int32_t kScaleFactors[kFaceAccuracyCount] = {31208, 29789, 28493, 28493, 28493, 27307};
constexpr int32_t kStepFactors[kFaceAccuracyCount] = {2587, 3449, 5174, 3449, 5174, 6036};
// The memory-bound minimum size keeps one whole-image integral image at or
// below this many cells.
constexpr int64_t kMemoryBoundCells = 0x20000;
// Tiles overlap by two base windows at their sampling step.
constexpr int32_t kTileMarginWindows = 2;

int32_t shrinkOf(int32_t size) {
  int32_t shrink = 1;
  qel_kst_tak_FaceFinderUtil_getShrinkRatio(&shrink, size, QEL_FACE_WINDOW_SIZE);
  return shrink;
}

// Each side is divided before multiplying, as partial samples do not count: 1920 x 1080 at shrink
// 4 is 480 x 270 = 129600 cells.
int64_t cellsAt(int32_t w, int32_t h, int32_t shrink) {
  return int64_t{w / shrink} * (h / shrink);
}

int32_t scaleQ15(int32_t v, int32_t factor) {
  return static_cast<int32_t>((int64_t{v} * factor + 16384) >> 15);
}

int32_t atLeast(int32_t v, int32_t lo) {
  return v < lo ? lo : v;
}
int32_t atMost(int32_t v, int32_t hi) {
  return v > hi ? hi : v;
}

// Q15 ratio of the memory-bound minimum window size to the short side m.
int32_t memoryBoundRatio(int32_t w, int32_t h, int32_t m, int32_t maxSize, int32_t scaleFactor) {
  int32_t size = maxSize;
  int32_t prev = size;
  do {
    prev = size;
    size = faceNextWindowSize(size, scaleFactor);
    // This size needs too fine a grid, so the one before it is the smallest that fits. The
    // starting size itself is not tested. A result of 80 on a short side of 1080 gives ratio 2427,
    // which scaleQ15 rounds back to 80.
    if (cellsAt(w, h, shrinkOf(size)) > kMemoryBoundCells) {
      return static_cast<int32_t>((int64_t{prev} << 15) / m);
    }
  } while (prev > QEL_FACE_WINDOW_SIZE);
  return static_cast<int32_t>((int64_t{QEL_FACE_WINDOW_SIZE} << 15) / m);
}

}  // namespace

int32_t faceScaleFactorOf(int32_t accuracy) {
  return accuracy >= 0 && accuracy < kFaceAccuracyCount ? kScaleFactors[accuracy] : 0;
}

int32_t faceStepFactorOf(int32_t accuracy) {
  return accuracy >= 0 && accuracy < kFaceAccuracyCount ? kStepFactors[accuracy] : 0;
}

int32_t faceCellLimitOf(int32_t memoryPreference) {
  switch (memoryPreference) {
    case 1:
      return 0x400000;
    case 2:
      return 0x20000;
    case 3:
      return 0x8000;
    default:
      return 0;
  }
}

int32_t faceNextWindowSize(int32_t size, int32_t scaleFactor) {
  const int32_t next = scaleQ15(size, scaleFactor);
  // Rounding can stall small sizes: 9 at factor 31208 gives 9 again. Returning 0 then keeps the
  // loops over sizes from running forever.
  return next < size ? next : 0;
}

QelResult faceSizeRange(const FaceScheduleParams& params, int32_t w, int32_t h, int32_t* maxSize,
                        int32_t* minSize, int32_t* ratio) {
  if (w < 1 || h < 1) return QEL_ERROR_PARAM;
  const int32_t m = w < h ? w : h;
  const int32_t top = params.maxDetectSize >= 0 ? atMost(params.maxDetectSize, m) : m;
  const int32_t boundRatio = memoryBoundRatio(w, h, m, top, params.scaleFactor);
  int32_t bottom;
  // An explicit size wins over a ratio, and a ratio over the memory bound. Each result is raised
  // to the base window, below which nothing can be scanned.
  if (params.minDetectSize >= 0) {
    bottom = atLeast(params.minDetectSize, QEL_FACE_WINDOW_SIZE);
  } else if (params.minDetectRatio > 0) {
    bottom = atLeast(scaleQ15(m, params.minDetectRatio), QEL_FACE_WINDOW_SIZE);
  } else {
    bottom = atLeast(scaleQ15(m, boundRatio), QEL_FACE_WINDOW_SIZE);
  }
  if (maxSize != nullptr) *maxSize = top;
  if (minSize != nullptr) *minSize = bottom;
  // The reported ratio ignores minDetectSize, so it can differ from the minimum size returned
  // beside it.
  if (ratio != nullptr) *ratio = params.minDetectRatio > 0 ? params.minDetectRatio : boundRatio;
  return QEL_OK;
}

RectInt32 faceScanArea(const FaceScheduleParams& params, int32_t w, int32_t h) {
  const RectInt32& a = params.searchArea;
  // The search area is returned unclipped; faceBuildSchedule clips the tiles to the image.
  if (a.left < a.right && a.top < a.bottom) return a;
  return RectInt32{0, 0, w, h};
}

// Each increment halves both sides. For 1920 x 1080 at shrink 1 and limit 131072 the cells go
// 2073600, 518400, 129600, so k is 2. Margins are added later and are not counted here.
int32_t faceTileExponent(int32_t scanW, int32_t scanH, int32_t shrink, int32_t cellLimit) {
  int32_t k = 0;
  if (cellLimit <= 0) return 0;
  while (k < 30 && cellsAt(scanW >> k, scanH >> k, shrink) > cellLimit) ++k;
  return k;
}

QelResult faceBuildSchedule(const FaceScheduleParams& params, int32_t w, int32_t h,
                            int32_t capacity, int32_t* count, int32_t* sizes, int32_t* shrinks,
                            int32_t* steps, RectInt32* rects) {
  int32_t maxSize = 0, minSize = 0;
  const QelResult code = faceSizeRange(params, w, h, &maxSize, &minSize, nullptr);
  if (code != QEL_OK) return code;
  const RectInt32 area = faceScanArea(params, w, h);
  const int32_t scanW = area.right - area.left, scanH = area.bottom - area.top;

  int64_t n = 0;
  for (int32_t size = maxSize; size >= minSize && size > 0;
       size = faceNextWindowSize(size, params.scaleFactor)) {
    const int32_t shrink = shrinkOf(size);
    const int32_t k = faceTileExponent(scanW, scanH, shrink, params.cellLimit);
    const int32_t side = 1 << k;
    const int32_t tileW = scanW >> k, tileH = scanH >> k;
    // A window spans at most about two base windows at its sampling step, so one starting inside a
    // tile still fits in the widened tile. At shrink 4 this is 2 x 19 x 4 = 152 pixels.
    const int32_t margin = kTileMarginWindows * QEL_FACE_WINDOW_SIZE * shrink;
    for (int32_t t = 0; t < side * side; ++t, ++n) {
      // Counting goes on past the capacity, so a call with capacity 0 tells the caller how large
      // the arrays must be.
      if (n >= capacity) continue;
      const int32_t left = area.left + (t % side) * tileW;
      const int32_t top = area.top + (t / side) * tileH;
      if (sizes != nullptr) sizes[n] = size;
      if (shrinks != nullptr) shrinks[n] = shrink;
      if (steps != nullptr) steps[n] = scaleQ15(size, params.stepFactor);
      if (rects != nullptr) {
        // The right and bottom limits are the image's, so a margin may reach beyond the search
        // area.
        rects[n] = RectInt32{atLeast(left, 0), atLeast(top, 0), atMost(left + tileW + margin, w),
                             atMost(top + tileH + margin, h)};
      }
    }
  }
  if (n == 0) {  // an empty range: one step of size 0 ends detection at once
    if (capacity >= 1) {
      if (sizes != nullptr) sizes[0] = 0;
      if (shrinks != nullptr) shrinks[0] = 0;
      if (steps != nullptr) steps[0] = 0;
      if (rects != nullptr) rects[0] = RectInt32{0, 0, 0, 0};
    }
    n = 1;
  }
  *count = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
  return QEL_OK;
}

int64_t faceLargestIntegralImageBytes(int32_t w, int32_t h, int32_t cellLimit) {
  const int32_t m = w < h ? w : h;
  int64_t largest = 0;
  if (m < QEL_FACE_WINDOW_SIZE) return 0;
  for (int32_t shrink = 1; shrink <= shrinkOf(m); shrink *= 2) {
    // Every sampling step is tried because tiling can make a coarser grid as large as a fine one.
    // For 1920 x 1080 at limit 131072, shrink 1 with k = 2 and shrink 2 with k = 1 both give 518 x
    // 308 samples.
    const int32_t k = faceTileExponent(w, h, shrink, cellLimit);
    const int32_t margin = kTileMarginWindows * QEL_FACE_WINDOW_SIZE * shrink;
    // The first tile is the widest and tallest: later ones are cut by the image.
    const int32_t gridW = faceGridSamples(atMost((w >> k) + margin, w), shrink);
    const int32_t gridH = faceGridSamples(atMost((h >> k) + margin, h), shrink);
    const int32_t bytes = qel_kst_tak_FaceFinderImage32_getBufferSize(gridW, gridH);
    // One grid that cannot be allocated fails the whole query, not just its own sampling step.
    if (bytes < 0) return -1;
    if (bytes > largest) largest = bytes;
  }
  return largest;
}

}  // namespace qel
