// Closed active contour and its greedy step.
#include "engine/Snakes.h"

#include <cstdint>
#include <cstdlib>

#include "runtime/HeapBlocks.h"

using qel::heapArrayAlloc;
using qel::heapArrayFree;
using qel::heapBlockBytes;

namespace {

// Every accessor relies on this test; an empty contour has n = 0, so it refuses all indices.
bool validIndex(const qel_kst_tak_Snakes* s, int32_t i) {
  return s != nullptr && s->index != nullptr && i >= 0 && i < s->n;
}

QelResult readPoint(const qel_kst_tak_Snakes* s, int32_t i, int32_t* x, int32_t* y) {
  if (!validIndex(s, i) || x == nullptr || y == nullptr) return QEL_ERROR_PARAM;
  *x = s->index[i]->x;
  *y = s->index[i]->y;
  return QEL_OK;
}

// Frees every point and the index array.
void releaseAll(qel_kst_tak_Snakes* s) {
  // n must equal the number of points actually allocated, since exactly that many entries are
  // freed. Setting it to 0 afterwards keeps a second release from freeing points twice.
  if (s->index != nullptr) {
    for (int32_t i = 0; i < s->n; ++i) heapArrayFree(s->heap, s->index[i]);
  }
  heapArrayFree(s->heap, s->index);
  s->n = 0;
}

}  // namespace

// Must come before init, which releases whatever the fields describe and would otherwise read
// uninitialised ones.
QelResult qel_kst_tak_construct_Snakes(qel_kst_tak_Snakes* snakes, qel_kst_tak_Heap* heap) {
  if (snakes == nullptr) return QEL_ERROR_PARAM;
  snakes->n = 0;
  snakes->index = nullptr;
  snakes->heap = heap;
  return QEL_OK;
}

int32_t qel_kst_tak_Snakes_getBufferSize(int32_t n) {
  if (n < 0) return -1;
  // Points are separate blocks, so the block size is multiplied by n, whereas the index array is
  // one block. The sum is formed in 64 bits and clamped at the end.
  const int64_t points = int64_t{n} * heapBlockBytes(sizeof(qel_kst_tak_SnakesPoint));
  const int64_t index = heapBlockBytes(int64_t{n} * int64_t(sizeof(void*)));
  // The greedy step's two arrays of new positions live beside the contour.
  const int64_t step = 2 * heapBlockBytes(int64_t{n} * 4);
  return qel::clampBufferSize(points + index + step);
}

QelResult qel_kst_tak_Snakes_init(qel_kst_tak_Snakes* snakes, int32_t n) {
  if (snakes == nullptr || n < 0) return QEL_ERROR_PARAM;
  releaseAll(snakes);
  if (n == 0) return QEL_OK;
  snakes->index = heapArrayAlloc<qel_kst_tak_SnakesPoint*>(snakes->heap, n);
  if (snakes->index == nullptr) return QEL_ERROR_MALLOC;
  for (int32_t i = 0; i < n; ++i) {
    qel_kst_tak_SnakesPoint* p = heapArrayAlloc<qel_kst_tak_SnakesPoint>(snakes->heap, 1);
    if (p == nullptr) {
      // Only i points exist at this moment, and recording that lets releaseAll free those and
      // leave the unfilled entries alone.
      snakes->n = i;
      releaseAll(snakes);
      return QEL_ERROR_MALLOC;
    }
    p->index = i;
    p->x = -1;
    p->y = -1;
    p->next = nullptr;
    snakes->index[i] = p;
  }
  // Linking waits until all points exist, because each one needs its successor's address. The
  // modulo closes the ring, and a single point links to itself.
  for (int32_t i = 0; i < n; ++i) snakes->index[i]->next = snakes->index[(i + 1) % n];
  // Set last: until here the contour counts as empty.
  snakes->n = n;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_Snakes(qel_kst_tak_Snakes* snakes) {
  if (snakes == nullptr) return QEL_ERROR_PARAM;
  releaseAll(snakes);
  return QEL_OK;
}

// Stores the position unchecked; points outside an image are dealt with by the functions that read
// one.
QelResult qel_kst_tak_Snakes_inputXY(qel_kst_tak_Snakes* snakes, int32_t i, int32_t x, int32_t y) {
  if (!validIndex(snakes, i)) return QEL_ERROR_PARAM;
  snakes->index[i]->x = x;
  snakes->index[i]->y = y;
  return QEL_OK;
}

QelResult qel_kst_tak_Snakes_getXY(const qel_kst_tak_Snakes* snakes, int32_t i, int32_t* x,
                                   int32_t* y) {
  return readPoint(snakes, i, x, y);
}

QelResult qel_kst_tak_Snakes_getPrevXY(const qel_kst_tak_Snakes* snakes, int32_t i, int32_t* x,
                                       int32_t* y) {
  if (!validIndex(snakes, i)) return QEL_ERROR_PARAM;
  // There is no backward link, so the predecessor comes from the index array, with point 0
  // wrapping to n - 1.
  return readPoint(snakes, i == 0 ? snakes->n - 1 : i - 1, x, y);
}

QelResult qel_kst_tak_Snakes_getNextXY(const qel_kst_tak_Snakes* snakes, int32_t i, int32_t* x,
                                       int32_t* y) {
  if (!validIndex(snakes, i) || x == nullptr || y == nullptr) return QEL_ERROR_PARAM;
  // Follows the ring instead of the index array; init and remove keep the two in the same order.
  const qel_kst_tak_SnakesPoint* p = snakes->index[i]->next;
  *x = p->x;
  *y = p->y;
  return QEL_OK;
}

QelResult qel_kst_tak_Snakes_getPrevPrevXY(const qel_kst_tak_Snakes* snakes, int32_t i, int32_t* x,
                                           int32_t* y) {
  // With a single point this returns QEL_ERROR_PARAM, as 2 exceeds n, while the forward
  // counterpart follows the ring back to the point itself.
  return qel_kst_tak_Snakes_getNthPrevXY(snakes, i, x, y, 2);
}

QelResult qel_kst_tak_Snakes_getNextNextXY(const qel_kst_tak_Snakes* snakes, int32_t i, int32_t* x,
                                           int32_t* y) {
  if (!validIndex(snakes, i) || x == nullptr || y == nullptr) return QEL_ERROR_PARAM;
  const qel_kst_tak_SnakesPoint* p = snakes->index[i]->next->next;
  *x = p->x;
  *y = p->y;
  return QEL_OK;
}

QelResult qel_kst_tak_Snakes_getNthPrevXY(const qel_kst_tak_Snakes* snakes, int32_t i, int32_t* x,
                                          int32_t* y, int32_t nth) {
  if (!validIndex(snakes, i) || nth < 0 || nth > snakes->n) return QEL_ERROR_PARAM;
  // Wraps at most once, which is enough because nth is at most n. From point 1 of 60, three back
  // is 58; nth = n returns to i.
  const int32_t j = i < nth ? i - nth + snakes->n : i - nth;
  return readPoint(snakes, j, x, y);
}

QelResult qel_kst_tak_Snakes_getNthNextXY(const qel_kst_tak_Snakes* snakes, int32_t i, int32_t* x,
                                          int32_t* y, int32_t nth) {
  if (!validIndex(snakes, i) || nth < 0 || nth > snakes->n) return QEL_ERROR_PARAM;
  // From point 59 of 60, three forward is 62 - 60 = 2.
  const int32_t j = i + nth >= snakes->n ? i + nth - snakes->n : i + nth;
  return readPoint(snakes, j, x, y);
}

// The last remaining point can't be removed, so the ring never becomes empty this way.
QelResult qel_kst_tak_Snakes_remove(qel_kst_tak_Snakes* snakes, int32_t i) {
  if (snakes == nullptr) return QEL_ERROR_PARAM;
  if (snakes->n < 2) return QEL_ERROR_GENERAL;
  if (!validIndex(snakes, i)) return QEL_ERROR_PARAM;
  qel_kst_tak_SnakesPoint* victim = snakes->index[i];
  qel_kst_tak_SnakesPoint* prev = snakes->index[i == 0 ? snakes->n - 1 : i - 1];
  // The ring must bypass the victim before it is freed. With two points the survivor ends up
  // linked to itself.
  prev->next = victim->next;
  heapArrayFree(snakes->heap, victim);
  // Closes the gap and renumbers, so that index[k]->index == k still holds. The array keeps its
  // allocated size.
  for (int32_t k = i; k + 1 < snakes->n; ++k) {
    snakes->index[k] = snakes->index[k + 1];
    snakes->index[k]->index = k;
  }
  snakes->n -= 1;
  snakes->index[snakes->n] = nullptr;
  return QEL_OK;
}

int32_t qel_kst_tak_Snakes_calcImageEnergy(const qel_kst_tak_Snakes* snakes,
                                           const qel_kst_tak_Image* image) {
  if (snakes == nullptr || snakes->index == nullptr || snakes->n < 1 || image == nullptr ||
      image->plane0 == nullptr)
    return 0;
  int64_t sum = 0;
  for (int32_t i = 0; i < snakes->n; ++i) {
    const int32_t x = snakes->index[i]->x, y = snakes->index[i]->y;
    // Freshly made points at (-1, -1) are skipped here.
    if (x < 0 || y < 0 || x >= image->width || y >= image->height) continue;
    sum += image->plane0[intptr_t{y} * image->pitch0 + x];
  }
  return sum > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(sum);
}

// Every point looks at the up to nine positions around it and takes the one of least energy,
// judged against the contour as it stood before the step.
QelResult qel_kst_tak_Snakes_getNextShape(qel_kst_tak_Snakes* snakes,
                                          const qel_kst_tak_Image* image, int32_t iteration,
                                          int32_t* moved) {
  // Cleared before the argument checks so that an error also reports no movement.
  if (moved != nullptr) *moved = 0;
  if (snakes == nullptr || image == nullptr || moved == nullptr ||
      image->format != QEL_FORMAT_UINT8 || image->plane0 == nullptr || image->width < 1 ||
      image->height < 1 || image->pitch0 < image->width)
    return QEL_ERROR_PARAM;
  const int32_t n = snakes->n;
  if (n < 1 || snakes->index == nullptr) return QEL_OK;
  // New positions are collected apart from the contour; writing them directly would let a point
  // see its predecessor already moved and make the result depend on the starting point.
  int32_t* nx = heapArrayAlloc<int32_t>(snakes->heap, n);
  int32_t* ny = heapArrayAlloc<int32_t>(snakes->heap, n);
  if (nx == nullptr || ny == nullptr) {
    heapArrayFree(snakes->heap, nx);
    heapArrayFree(snakes->heap, ny);
    return QEL_ERROR_MALLOC;
  }
  int64_t sx = 0, sy = 0;
  for (int32_t i = 0; i < n; ++i) {
    sx += snakes->index[i]->x;
    sy += snakes->index[i]->y;
  }
  // The centre is the mean of the old positions, truncated to whole pixels.
  const int64_t mx = sx / n, my = sy / n;
  const bool centreTerm = iteration <= 500;
  const int32_t w = image->width, h = image->height;
  const uint8_t* img = image->plane0;
  const intptr_t pitch = image->pitch0;
  auto I = [&](int32_t x, int32_t y) -> int64_t { return img[intptr_t{y} * pitch + x]; };
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    const qel_kst_tak_SnakesPoint* c = snakes->index[i];
    const qel_kst_tak_SnakesPoint* p = snakes->index[i == 0 ? n - 1 : i - 1];
    const qel_kst_tak_SnakesPoint* q = c->next;
    // Clips the 3 x 3 window to the image. A point more than one pixel outside gets an empty
    // window and stays where it is.
    const int32_t x0 = c->x - 1 > 0 ? c->x - 1 : 0;
    const int32_t x1 = c->x + 1 < w - 1 ? c->x + 1 : w - 1;
    const int32_t y0 = c->y - 1 > 0 ? c->y - 1 : 0;
    const int32_t y1 = c->y + 1 < h - 1 ? c->y + 1 : h - 1;
    // Candidates above 2^30 never win, so a point whose neighbours are extremely far away may keep
    // its position.
    int64_t best = 0x40000000;
    int32_t bx = c->x, by = c->y;
    for (int32_t y = y0; y <= y1; ++y) {
      for (int32_t x = x0; x <= x1; ++x) {
        const int64_t ax = int64_t{x} - p->x, bxx = int64_t{q->x} - x;
        const int64_t ay = int64_t{y} - p->y, byy = int64_t{q->y} - y;
        const int64_t cx = int64_t{p->x} + q->x - 2 * int64_t{x};
        const int64_t cy = int64_t{p->y} + q->y - 2 * int64_t{y};
        // Squared distances to both neighbours favour even spacing, and cx, cy vanish midway
        // between them. With neighbours at x = 0 and 20 on one row, x = 10 costs 3 x 200 = 600 and
        // x = 11 costs 3 x (121 + 81 + 4) = 618.
        int64_t e = 3 * (ax * ax + bxx * bxx + ay * ay + byy * byy + cx * cx + cy * cy);
        if (centreTerm) e += 8 * (std::llabs(x - mx) + std::llabs(y - my));
        // Central differences, with the missing neighbour at a border replaced by the border pixel
        // itself. A difference of 100 lowers the energy by 10000, which easily outweighs the
        // spacing terms of a dense contour.
        const int64_t gx = I(x + 1 < w - 1 ? x + 1 : w - 1, y) - I(x - 1 > 0 ? x - 1 : 0, y);
        const int64_t gy = I(x, y + 1 < h - 1 ? y + 1 : h - 1) - I(x, y - 1 > 0 ? y - 1 : 0);
        e -= gx * gx + gy * gy;
        // On a tie the later candidate wins, so equal energies drift towards larger y, then larger
        // x; changing the scan order or the comparison changes the contour.
        if (e <= best) {
          best = e;
          bx = x;
          by = y;
        }
      }
    }
    nx[i] = bx;
    ny[i] = by;
    total += std::llabs(int64_t{bx} - c->x) + std::llabs(int64_t{by} - c->y);
  }
  for (int32_t i = 0; i < n; ++i) {
    snakes->index[i]->x = nx[i];
    snakes->index[i]->y = ny[i];
  }
  heapArrayFree(snakes->heap, nx);
  heapArrayFree(snakes->heap, ny);
  *moved = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(total);
  return QEL_OK;
}
