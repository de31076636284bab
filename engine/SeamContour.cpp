// The seam contour of a face target: ellipse choice, growth, active contour,
// drawing and filling, on a working copy of the difference image scaled to
// about 2^18 pixels.  Also the 60 contour directions.
#include <cstdint>

#include "engine/Compose.h"
#include "image/ImageClear.h"
#include "runtime/HeapBlocks.h"
#include "runtime/Memory.h"

using qel::composeScaled;
using qel::heapArrayAlloc;
using qel::heapArrayFree;

namespace {

// sin(k x 6 degrees) for k = 0..15 by its Taylor series (x <= pi/2, so the
// series converges fast and without cancellation).
constexpr double quarterSine(int32_t k) {
  // The caller keeps k within 0..15; sine folds every other direction into that range first.
  const double pi = 3.14159265358979323846264338327950288;
  const double x = k * pi / 30.0;
  double term = x, sum = x;
  for (int32_t n = 1; n < 20; ++n) {
    // Each term follows from the one before by the factor -x^2 / (2n (2n + 1)), so neither a power
    // nor a factorial is ever formed. Nineteen steps are far more than a double needs at x = pi/2.
    term *= -x * x / ((2.0 * n) * (2.0 * n + 1.0));
    sum += term;
  }
  return sum;
}

// Folds the circle onto its first quarter: 16..30 mirror about 15, and 31..59 are the negated
// first half. Direction 40 becomes -sine(10), then -quarterSine(10), about -0.866. The recursion
// goes one level deep, because k - 30 is at most 29.
constexpr double sine(int32_t k) {
  k %= 60;
  if (k <= 15) return quarterSine(k);
  if (k <= 30) return quarterSine(30 - k);
  return -sine(k - 30);
}

// 32768 f + 0.5 truncated towards zero.
constexpr int32_t f32Entry(double f) {
  // Adding a half before truncation rounds positive values to nearest but shifts negative ones up:
  // 1.0 gives 32768, while -1.0 gives -32767.5 and so -32767. Opposite directions therefore differ
  // by one unit in places, and negating a positive entry doesn't reproduce its counterpart.
  return static_cast<int32_t>(32768.0 * f + 0.5);
}

struct Tables {
  int32_t s[QEL_CONTOUR_POINTS];
  int32_t c[QEL_CONTOUR_POINTS];
};

constexpr Tables makeTables() {
  Tables t{};
  for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) t.s[k] = f32Entry(sine(k));
  // A cosine is the sine 90 degrees, or 15 entries, further on, so s must be complete before this
  // loop. Entry 0 takes s[15] = 32768 and entry 50 wraps round to s[5].
  for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) t.c[k] = t.s[(k + 15) % 60];
  return t;
}

constexpr Tables kTables = makeTables();
// Pins the peak, the trough with its uneven rounding, and the zero crossing, so a change to the
// series or the rounding stops the build.
static_assert(kTables.s[15] == 32768 && kTables.s[45] == -32767 && kTables.s[30] == 0);

inline bool insideImage(const qel_kst_tak_Image* img, int32_t x, int32_t y) {
  return x >= 0 && y >= 0 && x < img->width && y < img->height;
}

// Takes 64-bit values so that callers can clamp a product or sum before narrowing it. Both bounds
// must themselves fit 32 bits for the cast to keep them.
inline int32_t clampInt(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// Sum and count of the pixels of the 2 x 2 samples of one segment.
struct SegmentSum {
  // Sum and count stay separate so that two segments can share one accumulator and be averaged by
  // pixel, not by segment.
  int64_t sum = 0;
  int64_t pixels = 0;
};

// Adds the 2 x 2 blocks along the walk from a to b to acc, which the caller may already have
// filled from another segment. Both branches give the same totals; the first merely avoids the
// bounds test.
void addSegment(const qel_kst_tak_Image* img, int32_t ax, int32_t ay, int32_t bx, int32_t by,
                SegmentSum* acc) {
  // Clearing the low bit puts the ends on the grid of even positions; negative values go down as
  // well, so -3 becomes -4.
  ax &= ~1;
  ay &= ~1;
  bx &= ~1;
  by &= ~1;
  // The walk stays within the ends' bounding box widened by one minor step,
  // so a segment well inside the image needs no test per pixel.
  const int64_t x0 = (ax < bx ? ax : bx) - 2, x1 = (ax < bx ? bx : ax) + 3;
  const int64_t y0 = (ay < by ? ay : by) - 2, y1 = (ay < by ? by : ay) + 3;
  // The far margin of 3 is one step of 2 plus the second pixel of the block. With ends at x = 10
  // and 40 the reads stay within 8..43, so the width must be at least 44.
  if (x0 >= 0 && y0 >= 0 && x1 < img->width && y1 < img->height) {
    const uint8_t* p = img->plane0;
    const intptr_t pitch = img->pitch0;
    int64_t sum = 0, samples = 0;
    qel::composeWalkSegment(ax, ay, bx, by, [&](int32_t x, int32_t y) {
      const uint8_t* q = p + intptr_t{y} * pitch + x;
      sum += q[0] + q[1] + q[pitch] + q[pitch + 1];
      ++samples;
    });
    acc->sum += sum;
    acc->pixels += 4 * samples;
    return;
  }
  // Near the border, pixels outside the image enter neither the sum nor the count, so they don't
  // pull the average towards 0.
  qel::composeWalkSegment(ax, ay, bx, by, [&](int32_t x, int32_t y) {
    for (int32_t v = 0; v < 2; ++v)
      for (int32_t u = 0; u < 2; ++u)
        if (insideImage(img, x + u, y + v)) {
          acc->sum += img->plane0[intptr_t{y + v} * img->pitch0 + x + u];
          acc->pixels += 1;
        }
  });
}

// The working copy and the state of one seam.
struct Seam {
  qel_kst_tak_Snakes snakes;
  int32_t cx, cy;
  int32_t minX, maxX, minY, maxY;  // clamp of the points
};

// Places point k at the centre plus the radii turned into direction k. The products carry 15
// fraction bits, and 16384 rounds them to nearest: rx = 100 at k = 5 gives (100 x 28378 + 16384)
// >> 15 = 87; with cx = 200 that is 287, made even as 286. The clamp comes last and its upper
// bound may be odd, so the readers of the points clear the low bit again.
void setPoint(Seam* seam, int32_t k, int64_t rx, int64_t ry) {
  int64_t x = ((rx * tbl_cos[k] + 16384) >> 15) + seam->cx;
  int64_t y = ((ry * tbl_sin[k] + 16384) >> 15) + seam->cy;
  x &= ~int64_t{1};
  y &= ~int64_t{1};
  qel_kst_tak_Snakes_inputXY(&seam->snakes, k, clampInt(x, seam->minX, seam->maxX),
                             clampInt(y, seam->minY, seam->maxY));
}

// The cost depends on the stored positions of both neighbours too, so they must be placed before
// the call.
int32_t pointCost(const Seam* seam, const qel_kst_tak_Image* img, int32_t k) {
  int32_t x = 0, y = 0;
  qel_kst_tak_Snakes_getXY(&seam->snakes, k, &x, &y);
  return qel_kst_tak_Kestrilon_getContourSegmentCost(&seam->snakes, img, k, x, y);
}

// Clamp range of the points: 20 pixels from the border, or for a working
// copy too small for that margin every even position inside it.
void clampRange(int32_t size, int32_t* lo, int32_t* hi) {
  // A size of 41 is the smallest that keeps the margin, with 20 as its only position. A size of 40
  // falls back to 0..38, where a 2 x 2 block at 38 still ends inside.
  if (size - 21 >= 20) {
    *lo = 20;
    *hi = size - 21;
  } else {
    *lo = 0;
    *hi = size >= 2 ? ((size - 2) & ~1) : 0;
  }
}

}  // namespace

// Both tables list the 60 entries of their column in order.
#define QEL_CONTOUR_ENTRIES(t)                                                                   \
  t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], t[12], t[13], t[14], \
      t[15], t[16], t[17], t[18], t[19], t[20], t[21], t[22], t[23], t[24], t[25], t[26], t[27], \
      t[28], t[29], t[30], t[31], t[32], t[33], t[34], t[35], t[36], t[37], t[38], t[39], t[40], \
      t[41], t[42], t[43], t[44], t[45], t[46], t[47], t[48], t[49], t[50], t[51], t[52], t[53], \
      t[54], t[55], t[56], t[57], t[58], t[59]
// The entry list is written out by hand for 60 points; with a larger count the remaining table
// entries would silently be 0.
static_assert(QEL_CONTOUR_POINTS == 60);

extern "C" {
const int32_t tbl_sin[QEL_CONTOUR_POINTS] = {QEL_CONTOUR_ENTRIES(kTables.s)};
const int32_t tbl_cos[QEL_CONTOUR_POINTS] = {QEL_CONTOUR_ENTRIES(kTables.c)};
}  // extern "C"
#undef QEL_CONTOUR_ENTRIES

namespace qel {

// Returns the scale with 15 fraction bits, 32768 meaning 1. For 1024 x 1024, kilo is 1024, q is
// 8192, the root of 8192 x 32 is 512 and the result 16384, a half, which gives 512 x 512. Below
// 1024 pixels kilo is 0 and the fixed q yields exactly 1. The result must not be 0, because
// findSeamContour divides by it.
int32_t composeWorkScale(int32_t w, int32_t h) {
  const int64_t n = int64_t{w < 0 ? 0 : w} * (h < 0 ? 0 : h);
  const int64_t kilo = n >> 10;
  int64_t q = kilo != 0 ? 8388608 / kilo : 32768;
  if (q < 1) q = 1;  // keeps the scale above 0 for any box
  return qel_kst_tak_isqrt(static_cast<int32_t>(q << 5)) << 5;
}

// Turns a closed outline of nonzero pixels on a 0 background into a filled shape. The value 1
// serves as the mark for the outside, so the image must not contain it beforehand. The fill moves
// only up, down, left and right, so an outline whose pixels touch just at corners still holds it.
// Returns false when the stack can't grow; the image is then back to its outline.
bool composeFillInside(qel_kst_tak_Image* image, qel_kst_tak_Heap* heap) {
  const int32_t w = image->width, h = image->height;
  if (w < 1 || h < 1) return true;
  uint8_t* px = image->plane0;
  const intptr_t pitch = image->pitch0;
  // Mark the outside (1) by a scanline fill from every 0 pixel of the border.
  int64_t capacity = 256, top = 0;
  // Capacity counts points, and each takes two integers, x then y.
  int32_t* stack = heapArrayAlloc<int32_t>(heap, 2 * capacity);
  if (stack == nullptr) return false;
  bool ok = true;
  auto push = [&](int32_t x, int32_t y) {
    if (!ok) return;
    if (top == capacity) {
      int32_t* bigger = heapArrayAlloc<int32_t>(heap, 4 * capacity);
      // The old stack stays in place on failure, so the single free after the fill covers this
      // case too.
      if (bigger == nullptr) {
        ok = false;
        return;
      }
      for (int64_t i = 0; i < 2 * top; ++i) bigger[i] = stack[i];
      heapArrayFree(heap, stack);
      stack = bigger;
      capacity *= 2;
    }
    stack[2 * top] = x;
    stack[2 * top + 1] = y;
    ++top;
  };
  auto at = [&](int32_t x, int32_t y) -> uint8_t& { return px[intptr_t{y} * pitch + x]; };
  auto run = [&](int32_t x, int32_t y) {
    // A seed may have been filled through another run since it was pushed, and border seeds may
    // lie on the outline; both end here.
    if (at(x, y) != 0) return;
    while (x > 0 && at(x - 1, y) == 0) --x;
    // Each flag lets one seed through per stretch of 0 pixels in the neighbouring row. A row above
    // reading 0 0 255 0 gets seeds at its first and fourth pixel only, which keeps the stack
    // short.
    bool up = true, down = true;
    for (; x < w && at(x, y) == 0; ++x) {
      if (y > 0) {
        if (at(x, y - 1) == 0) {
          if (up) push(x, y - 1);
          up = false;
        } else {
          up = true;
        }
      }
      if (y + 1 < h) {
        if (at(x, y + 1) == 0) {
          if (down) push(x, y + 1);
          down = false;
        } else {
          down = true;
        }
      }
      at(x, y) = 1;
    }
  };
  auto drain = [&]() {
    while (ok && top > 0) {
      --top;
      run(stack[2 * top], stack[2 * top + 1]);
    }
  };
  // Draining after each run empties the stack before the next border pixel is tried, so later
  // border pixels that are already marked cost one test.
  for (int32_t x = 0; x < w && ok; ++x) {
    run(x, 0);
    drain();
    run(x, h - 1);
    drain();
  }
  for (int32_t y = 0; y < h && ok; ++y) {
    run(0, y);
    drain();
    run(w - 1, y);
    drain();
  }
  heapArrayFree(heap, stack);
  // Outside back to 0; with the fill complete every pixel still 0 is inside.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // After an incomplete fill a remaining 0 might be outside as well as inside, so it stays 0
      // and only the marks are removed.
      uint8_t& v = at(x, y);
      if (v == 1)
        v = 0;
      else if (v == 0 && ok)
        v = 255;
    }
  return ok;
}

}  // namespace qel

// Mean pixel value along the two segments joining (x, y) to the neighbours of point k. The
// position is passed in and need not be the stored one. Weighting is by pixel: 40 pixels summing
// to 800 and 8 summing to 640 give 1440 / 48 = 30, not the 50 of two averaged means. Without any
// pixel inside the image the cost is 0.
int32_t qel_kst_tak_Kestrilon_getContourSegmentCost(const qel_kst_tak_Snakes* snakes,
                                                    const qel_kst_tak_Image* image, int32_t k,
                                                    int32_t x, int32_t y) {
  if (snakes == nullptr || snakes->n < 1 || image == nullptr || image->plane0 == nullptr || k < 0 ||
      k >= snakes->n)
    return 0;
  int32_t px = 0, py = 0, nx = 0, ny = 0;
  qel_kst_tak_Snakes_getPrevXY(snakes, k, &px, &py);
  qel_kst_tak_Snakes_getNextXY(snakes, k, &nx, &ny);
  SegmentSum acc;
  addSegment(image, px, py, x, y, &acc);
  addSegment(image, x, y, nx, ny, &acc);
  return acc.pixels == 0 ? 0 : static_cast<int32_t>(acc.sum / acc.pixels);
}

QelResult qel_kst_tak_Kestrilon_drawContour(const qel_kst_tak_Snakes* snakes,
                                            qel_kst_tak_Image* image) {
  if (snakes == nullptr || image == nullptr || image->plane0 == nullptr) return QEL_ERROR_PARAM;
  auto block = [&](int32_t x, int32_t y) {
    for (int32_t v = 0; v < 2; ++v)
      for (int32_t u = 0; u < 2; ++u)
        if (insideImage(image, x + u, y + v))
          image->plane0[intptr_t{y + v} * image->pitch0 + x + u] = 255;
  };
  const int32_t n = snakes->n;
  for (int32_t k = 0; k < n; ++k) {
    int32_t ax = 0, ay = 0, bx = 0, by = 0;
    qel_kst_tak_Snakes_getXY(snakes, k, &ax, &ay);
    // The last point connects back to the first, which closes the outline that composeFillInside
    // depends on.
    qel_kst_tak_Snakes_getXY(snakes, k + 1 < n ? k + 1 : 0, &bx, &by);
    qel::composeWalkSegment(ax & ~1, ay & ~1, bx & ~1, by & ~1, block);
  }
  // Stamps the block of every point itself, so each point is drawn whatever the walks between them
  // cover.
  for (int32_t k = 0; k < n; ++k) {
    int32_t x = 0, y = 0;
    qel_kst_tak_Snakes_getXY(snakes, k, &x, &y);
    block(x & ~1, y & ~1);
  }
  return QEL_OK;
}

// Writes the seam into mask as 255 on 0, in the box coordinates of d. Bad arguments are refused
// before mask is touched; later failures leave it either empty or holding the outline alone.
QelResult qel_kst_tak_Kestrilon_findSeamContour(
    const qel_kst_tak_Kestrilon* engine, qel_kst_tak_Image* mask, const qel_kst_tak_Image* d,
    qel_kst_tak_Heap* heap, const qel_kst_tak_FaceFinderFace* face, int32_t bx0, int32_t by0,
    int32_t baseFaceIndex, const qel_kst_tak_ContourPoint* points, const int32_t* radiiX,
    const int32_t* radiiY, int32_t turned) {
  (void)points;  // the limits' points are not needed here, only their radii
  if (engine == nullptr || mask == nullptr || d == nullptr || heap == nullptr || face == nullptr ||
      d->format != QEL_FORMAT_UINT8 || mask->format != QEL_FORMAT_UINT8 || d->plane0 == nullptr ||
      mask->plane0 == nullptr || mask->width != d->width || mask->height != d->height ||
      d->width < 1 || d->height < 1)
    return QEL_ERROR_PARAM;
  // Both the drawing and the fill need a mask of zeros, and an early failure below then leaves it
  // empty.
  qel_kst_tak_ImageUint8_clear(mask, 0);
  // Without both radius tables and a valid base face the contour grows unrestricted, bounded only
  // by the working copy.
  const bool limited = radiiX != nullptr && radiiY != nullptr && baseFaceIndex >= 0 &&
                       baseFaceIndex < engine->faceNum;

  // 1. Working copy D' at about 2^18 pixels.
  const int64_t s = qel::composeWorkScale(d->width, d->height);
  // The reciprocal of s, also with 15 fraction bits: s = 16384 gives 65536, a factor of 2, used to
  // bring the points back at the end.
  const int64_t inv = 1073741824 / s;
  const int64_t w2 = composeScaled(d->width, s), h2 = composeScaled(d->height, s);
  // A side scaled to 0 would make the sampling steps below divide by zero.
  if (w2 < 1 || h2 < 1 || w2 > 0x7FFF || h2 > 0x7FFF) return QEL_ERROR_PARAM;
  const int32_t W = static_cast<int32_t>(w2), H = static_cast<int32_t>(h2);
  qel_kst_tak_Image work;
  qel_kst_tak_construct_Image(&work, heap);
  // Once this succeeds the function has no early return, because the pixels are given back only at
  // its end.
  if (qel_kst_tak_Image_init(&work, W, H, nullptr, QEL_FORMAT_UINT8) != 0) return QEL_ERROR_MALLOC;
  {
    // The steps come from the actual sizes instead of s, so the copy spans the whole source
    // despite rounding. Enlarging 32 columns to 512 gives a step of 2048; column 511 then rounds
    // to 32, which the clamp brings back to 31.
    const int64_t xs = (int64_t{d->width} << 15) / W, ys = (int64_t{d->height} << 15) / H;
    for (int32_t j = 0; j < H; ++j) {
      const int64_t sy0 = (j * ys + 16384) >> 15;
      const int64_t sy = sy0 < d->height - 1 ? sy0 : d->height - 1;
      const uint8_t* srow = d->plane0 + static_cast<intptr_t>(sy) * d->pitch0;
      uint8_t* drow = work.plane0 + intptr_t{j} * work.pitch0;
      for (int32_t i = 0; i < W; ++i) {
        const int64_t sx0 = (i * xs + 16384) >> 15;
        drow[i] = srow[sx0 < d->width - 1 ? sx0 : d->width - 1];
      }
    }
  }

  // 2. The base face's limits at the working scale (never below 0).
  int32_t* limX = heapArrayAlloc<int32_t>(heap, QEL_CONTOUR_POINTS);
  int32_t* limY = heapArrayAlloc<int32_t>(heap, QEL_CONTOUR_POINTS);
  int32_t* rX = heapArrayAlloc<int32_t>(heap, QEL_CONTOUR_POINTS);
  int32_t* rY = heapArrayAlloc<int32_t>(heap, QEL_CONTOUR_POINTS);
  Seam seam;
  // Constructed ahead of the allocation checks so that the shared clean-up can destruct it even
  // when its init never ran.
  qel_kst_tak_construct_Snakes(&seam.snakes, heap);
  QelResult result = QEL_OK;
  if (limX == nullptr || limY == nullptr || rX == nullptr || rY == nullptr ||
      qel_kst_tak_Snakes_init(&seam.snakes, QEL_CONTOUR_POINTS) != 0) {
    result = QEL_ERROR_MALLOC;
  } else {
    const int64_t unlimited = int64_t{W} + H;
    for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) {
      int64_t lx = unlimited, ly = unlimited;
      if (limited) {
        // The tables hold 60 radii per face in sequence: face 2, direction 5 is entry 125.
        lx = composeScaled(radiiX[baseFaceIndex * QEL_CONTOUR_POINTS + k], s);
        ly = composeScaled(radiiY[baseFaceIndex * QEL_CONTOUR_POINTS + k], s);
      }
      limX[k] = clampInt(lx, 0, unlimited);
      limY[k] = clampInt(ly, 0, unlimited);
    }
    // 4. Centre and the clamp of the points.
    seam.cx =
        clampInt(composeScaled(int64_t{face->x} - bx0 + (face->size >> 1), s), -(1 << 24), 1 << 24);
    seam.cy =
        clampInt(composeScaled(int64_t{face->y} - by0 + (face->size >> 1), s), -(1 << 24), 1 << 24);
    clampRange(W, &seam.minX, &seam.maxX);
    clampRange(H, &seam.minY, &seam.maxY);
    const int64_t faceW = composeScaled(face->size < 0 ? 0 : face->size, s);
    auto radiiFor = [&](int32_t t, int32_t k, int64_t* rx, int64_t* ry) {
      // t is the ellipse's short axis in tenths of the face size, and the long axis is one and a
      // half times that. With faceW = 100 and t = 12, r is 120 and the half axes are 60 and 90.
      const int64_t r = (faceW * t) / 10, ra = r >> 1, rb = (3 * r) >> 2;
      // A face on its side swaps the ellipse's axes; the caps stay those of
      // their own image direction, so a turned face still spares its
      // neighbours.
      if (turned == 1) {
        *rx = limX[k] < rb ? limX[k] : rb;
        *ry = limY[k] < ra ? limY[k] : ra;
      } else {
        *rx = limX[k] < ra ? limX[k] : ra;
        *ry = limY[k] < rb ? limY[k] : rb;
      }
    };
    // 6. Start size where the disagreement along the ellipse is least.
    int32_t bestT = 12;
    int64_t bestCost = -1;
    for (int32_t t = 12; t <= 20; ++t) {
      for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) {
        int64_t rx, ry;
        radiiFor(t, k, &rx, &ry);
        setPoint(&seam, k, rx, ry);
      }
      int64_t cost = 0;
      // Costs are summed in a second loop because each one reads the next point, which must
      // already belong to this size.
      for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) cost += pointCost(&seam, &work, k);
      // The strict comparison keeps the smaller size on a tie, so an image of zeros stays at 12.
      if (bestCost < 0 || cost < bestCost) {
        bestCost = cost;
        bestT = t;
      }
    }
    // 7. The kept size.
    for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) {
      int64_t rx, ry;
      radiiFor(bestT, k, &rx, &ry);
      rX[k] = static_cast<int32_t>(rx);
      rY[k] = static_cast<int32_t>(ry);
      // The contour still has the shape of the last size tried, so the best one must be placed
      // again.
      setPoint(&seam, k, rX[k], rY[k]);
    }
    // 8. Growth where the contour still lies on disagreement.
    const int32_t* capX = limX;
    const int32_t* capY = limY;
    bool grew = true;
    // A point that has reached its caps but still lies on disagreement also sets grew, so in that
    // case the limit of 300 passes ends the loop.
    for (int32_t pass = 0; pass < 300 && grew; ++pass) {
      grew = false;
      for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) {
        if (pointCost(&seam, &work, k) >= 16) {
          rX[k] = rX[k] + 1 < capX[k] ? rX[k] + 1 : capX[k];
          rY[k] = rY[k] + 1 < capY[k] ? rY[k] + 1 : capY[k];
          grew = true;
        }
        // Stored at once, so the next point is measured against the moved neighbour within the
        // same pass.
        setPoint(&seam, k, rX[k], rY[k]);
      }
    }
    // 10. Active contour.
    int32_t quiet = 0;
    for (int32_t i = 0; i < 300; ++i) {
      int32_t moved = 0;
      // A failed step leaves the points as they were, and the contour reached so far is used.
      if (qel_kst_tak_Snakes_getNextShape(&seam.snakes, &work, i, &moved) != 0) break;
      // Stops after 11 successive steps in which all 60 points together moved fewer than 6 pixels;
      // a single livelier step restarts the count.
      quiet = moved < 6 ? quiet + 1 : 0;
      if (quiet >= 11) break;
    }
    // 11. Back to box coordinates.
    int32_t minX = d->width, maxX = -1, minY = d->height, maxY = -1;
    for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) {
      int32_t x = 0, y = 0;
      qel_kst_tak_Snakes_getXY(&seam.snakes, k, &x, &y);
      x = clampInt((x * inv + 16384) >> 15, 0, d->width - 1);
      y = clampInt((y * inv + 16384) >> 15, 0, d->height - 1);
      // From here on the points are in box coordinates and no longer fit the working copy.
      qel_kst_tak_Snakes_inputXY(&seam.snakes, k, x, y);
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
    // 12, 13. Draw, and fill unless degenerate.
    const bool degenerate = maxX - minX < d->width / 30 || maxY - minY < d->height / 30;
    qel_kst_tak_Kestrilon_drawContour(&seam.snakes, mask);
    if (!degenerate && !qel::composeFillInside(mask, heap)) result = QEL_ERROR_MALLOC;
  }
  qel_kst_tak_destruct_Snakes(&seam.snakes);
  heapArrayFree(heap, rX);
  heapArrayFree(heap, rY);
  heapArrayFree(heap, limX);
  heapArrayFree(heap, limY);
  qel_kst_tak_Image_init(&work, 0, 0, nullptr, QEL_FORMAT_NONE);
  return result;
}
