// The window scan over one rectangle at one window size and scan step.
#include "face/detect/FaceClassifier.h"

#include <algorithm>

#include "face/detect/FaceFinderCascadeLanes.h"
#include "runtime/HeapBlocks.h"
#include "runtime/KernelChoice.h"

namespace qel {
namespace {

using Classifier = qel_kst_tak_FaceClassifier;
using Image32 = qel_kst_tak_FaceFinderImage32;
using Cmap = qel_kst_tak_FaceFinderCmap;

// The largest window, in grid samples, that the scan accepts: twice the
// base window (a Q15 scale of 2.0).
constexpr int64_t kMaxScale = 65536;

// What one find works with, prepared once before the window loop.
struct ScanSetup {
  int32_t s;       // sampling step of the integral image
  int32_t stride;  // entries per integral-image row
  int32_t gridWidth;
  int32_t gridHeight;
  int32_t g;       // window side in grid samples
  int32_t extent;  // grid samples a window reads (readExtent), at least g
  uint32_t norm;   // 65536 / (g x g)
  int32_t corner[4];
  int32_t cells;  // window side in colour-map cells
  int32_t need;   // compatible cells a window needs
};

// Grid samples that the tree and the cascades can reach from a window's
// corner: a rectangle (x, w) of the base window spans S(x) .. S(x) + S(w),
// which rounding can put one sample beyond S(x + w), and S(19) can itself
// be one sample more than the window's g samples.
int32_t readExtent(int32_t windowSize, int32_t scale) {
  int32_t extent = 0;
  for (int32_t a = 0; a <= windowSize; ++a) {
    for (int32_t b = 0; a + b <= windowSize; ++b) {
      extent = std::max(extent, scaledLength(a, scale) + scaledLength(b, scale));
    }
  }
  return extent;
}

bool insideGrid(const ScanSetup& k, int64_t gx, int64_t gy) {
  return gx >= 0 && gy >= 0 && gx + k.extent <= k.gridWidth && gy + k.extent <= k.gridHeight;
}

// Compatible cells of the window at image pixel (x, y); -1 when its cell
// block leaves the map.
int64_t compatibleCells(const Cmap& cmap, const ScanSetup& k, int64_t x, int64_t y) {
  const int64_t cx = (x - cmap.originX) / cmap.cellSize;
  const int64_t cy = (y - cmap.originY) / cmap.cellSize;
  if (cx < 0 || cy < 0 || cx + k.cells > cmap.gridStride - 1 || cy + k.cells > cmap.gridRows - 1) {
    return -1;
  }
  const uint32_t* top = cmap.table + cy * cmap.gridStride + cx;
  const uint32_t* bottom = top + ptrdiff_t{k.cells} * cmap.gridStride;
  return uint32_t{top[0] - top[k.cells] + bottom[k.cells] - bottom[0]};
}

struct Moments {
  uint32_t mean;
  int32_t variance;
};

Moments windowMoments(const uint32_t* sumTable, const uint32_t* sqTable, const ScanSetup& k,
                      ptrdiff_t at) {
  const uint32_t* sum = sumTable + at;
  const uint32_t* sq = sqTable + at;
  const uint32_t s = sum[k.corner[3]] - sum[k.corner[1]] - sum[k.corner[2]] + sum[k.corner[0]];
  const uint32_t q = sq[k.corner[3]] - sq[k.corner[1]] - sq[k.corner[2]] + sq[k.corner[0]];
  const uint32_t mean = (s * k.norm) >> 16;
  const uint32_t meanSq = (2 * q * k.norm) >> 16;
  return Moments{mean, static_cast<int32_t>(meanSq - mean * mean)};
}

// Whether the row of four windows from grid column gx - 1 (the window at gx
// and the three around it in its row) lies inside the grid, so that they
// can be evaluated side by side.
bool rowInsideGrid(const ScanSetup& k, int64_t gx, int64_t gy) {
  return insideGrid(k, gx - 1, gy) && insideGrid(k, gx - 1 + kFaceLanes - 1, gy);
}

// Neighbour confirmation: enough of the eight neighbouring grid positions
// inside the grid give the same rotation.  How many agree does not depend
// on the order they are tried in, so the window's own row comes first: the
// window's evaluation may already have answered for its neighbours there
// (`seed`).  Then the row above and the row below, each left to right,
// until searchAroundCount agree.  Where a row's three positions and the one
// right of them all lie inside the grid, the row is evaluated as four
// windows side by side (the cascades share every load among them); its
// answers are the ones the windows give one by one.
bool confirmedByNeighbours(Classifier* cls, const Image32& t, const ScanSetup& k, int64_t gx,
                           int64_t gy, int32_t f, int32_t rotation, const FaceRowSeed* seed) {
  if (cls->searchAroundCount < 1) return true;
  const bool lanesAllowed = !referenceKernelsForced();
  int32_t agree = 0;
  for (const int32_t dy : {0, -1, 1}) {
    int32_t answers[kFaceLanes] = {};
    const bool lanes = lanesAllowed && rowInsideGrid(k, gx, gy + dy);
    if (lanes) {
      // Lane j holds dx = j - 1; the window itself is not asked again.
      const uint32_t wanted = dy == 0 ? 0x5u : 0x7u;
      faceTreeEvalLanes(cls->cascadeTree, t.sum + (gy + dy) * k.stride + (gx - 1), f,
                        cls->tables->invTable15, wanted, answers, dy == 0 ? seed : nullptr);
    }
    for (int32_t dx = -1; dx <= 1; ++dx) {
      if ((dx == 0 && dy == 0) || !insideGrid(k, gx + dx, gy + dy)) continue;
      int32_t r = answers[dx + 1];
      if (!lanes) {
        const uint32_t* window = t.sum + (gy + dy) * k.stride + (gx + dx);
        r = qel_kst_tak_FaceFinderCascadeTreeSC_eval(cls->cascadeTree, window, f,
                                                     cls->scaleTable.rows, cls->tables->invTable15);
      }
      if (r == rotation && ++agree >= cls->searchAroundCount) return true;
    }
  }
  return false;
}

bool classifierReady(const Classifier& cls) {
  return cls.cascadeTree != nullptr && cls.tables != nullptr && cls.candidates != nullptr &&
         cls.scaleTable.rows != nullptr && cls.tables->sqrtTable != nullptr &&
         cls.tables->invTable15 != nullptr;
}

bool integralReady(const Image32* t) {
  return t != nullptr && t->buffer != nullptr && t->step >= 1 && t->gridStride >= 1 &&
         t->gridRows >= 1;
}

bool mapReady(const Cmap* cmap) {
  return cmap->table != nullptr && cmap->cellSize >= 1 && cmap->gridStride >= 1 &&
         cmap->gridRows >= 1;
}

}  // namespace
}  // namespace qel

using qel::Classifier;

QEL_API QelResult qel_kst_tak_construct_FaceClassifier(Classifier* cls, qel_kst_tak_Heap* heap) {
  if (cls == nullptr) return QEL_ERROR_PARAM;
  cls->cascadeTree = nullptr;
  cls->tables = nullptr;
  cls->varianceMin = QEL_FACE_VARIANCE_MIN;
  cls->varianceLimit = QEL_FACE_VARIANCE_LIMIT;
  cls->candidateCount = 0;
  cls->candidateCapacity = QEL_FACE_CANDIDATE_CAPACITY;
  cls->searchAroundCount = QEL_FACE_SEARCH_AROUND_COUNT;
  cls->candidates = nullptr;
  cls->heap = heap;
  return qel_kst_tak_construct_FaceFinderScTbl(&cls->scaleTable, heap);
}

QEL_API QelResult qel_kst_tak_destruct_FaceClassifier(Classifier* cls) {
  if (cls == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_FaceClassifier_clear(cls);
  code |= qel_kst_tak_destruct_FaceFinderScTbl(&cls->scaleTable);
  return code;
}

QEL_API QelResult qel_kst_tak_FaceClassifier_clear(Classifier* cls) {
  if (cls == nullptr) return QEL_ERROR_PARAM;
  qel::heapArrayFree(cls->heap, cls->candidates);
  cls->candidateCount = 0;
  return qel_kst_tak_FaceFinderScTbl_clear(&cls->scaleTable);
}

QEL_API QelResult qel_kst_tak_FaceClassifier_init(Classifier* cls,
                                                  qel_kst_tak_FaceFinderCascadeTreeSC* cascadeTree,
                                                  qel_kst_tak_FaceFinderTbl* tables) {
  if (cls == nullptr || cascadeTree == nullptr || tables == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceClassifier_clear(cls);
  cls->cascadeTree = cascadeTree;
  cls->tables = tables;
  cls->candidates =
      qel::heapArrayAlloc<qel_kst_tak_FaceFinderFace>(cls->heap, cls->candidateCapacity);
  if (cls->candidates == nullptr) return QEL_ERROR_MALLOC;
  return qel_kst_tak_FaceFinderScTbl_init(&cls->scaleTable, cascadeTree->windowSize + 1);
}

QEL_API QelResult qel_kst_tak_FaceClassifier_find(Classifier* cls,
                                                  const qel_kst_tak_FaceFinderImage32* image32,
                                                  qel_kst_tak_FaceFinderCmap* cmap,
                                                  const RectInt32* rect, int32_t size, int32_t step,
                                                  int32_t inclinationMask) {
  if (cls == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  cls->candidateCount = 0;
  if (!qel::classifierReady(*cls) || !qel::integralReady(image32) ||
      (cmap != nullptr && !qel::mapReady(cmap))) {
    return QEL_ERROR_STATE;
  }
  const int32_t s = image32->step;
  if (size < 1 || step < 1 || size / s < 1) return QEL_ERROR_PARAM;
  const int32_t windowSize = cls->cascadeTree->windowSize;
  const int64_t scale = ((int64_t{size} << 15) / s) / windowSize;
  if (scale > qel::kMaxScale) return QEL_ERROR_UNSUPPORTED;

  const int32_t stride = image32->gridStride;
  QelResult code = qel_kst_tak_FaceFinderScTbl_setScale(&cls->scaleTable, stride,
                                                        static_cast<int32_t>(scale), 1);
  if (code != QEL_OK) return code;
  code = qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(cls->cascadeTree, cls->scaleTable.rows,
                                                       cls->tables->invTable15, 1, inclinationMask);
  if (qelFailed(code)) return code;

  qel::ScanSetup k{};
  k.s = s;
  k.stride = stride;
  k.gridWidth = image32->gridStride - 1;
  k.gridHeight = image32->gridRows - 1;
  k.g = size / s;
  k.extent = std::max(k.g, qel::readExtent(windowSize, static_cast<int32_t>(scale)));
  k.norm = static_cast<uint32_t>(65536 / (int64_t{k.g} * k.g));
  k.corner[0] = 0;
  k.corner[1] = k.g;
  k.corner[2] = k.g * stride;
  k.corner[3] = k.g * stride + k.g;
  if (cmap != nullptr) {
    k.cells = size / cmap->cellSize;
    k.need = static_cast<int32_t>((int64_t{k.cells} * 179 * k.cells) >> 8);
  }
  // Variances index the square-root table, so they stay below its size.
  const int32_t varianceLimit = std::min(cls->varianceLimit, cls->tables->sqrtCount);

  const bool rowLanes = !qel::referenceKernelsForced();
  const int64_t yEnd = int64_t{rect->bottom} - size;
  const int64_t xEnd = int64_t{rect->right} - size;
  // Grid columns of a row's windows: the same in every row, worked out by
  // steps (a division per window costs more than the variance gate).
  const int64_t firstColumn = int64_t{rect->left} - image32->originX;
  const int64_t stepColumns = step / s;
  const int64_t stepRemainder = step % s;
  // What every window reads, held in locals: the candidate and seed stores
  // would otherwise make the compiler load them again window by window.
  qel_kst_tak_FaceFinderCascadeTreeSC* const tree = cls->cascadeTree;
  const uint32_t* const sum = image32->sum;
  const uint32_t* const sumSq = image32->sumSq;
  const int32_t* const sqrtTable = cls->tables->sqrtTable;
  const int32_t* const invTable15 = cls->tables->invTable15;
  const int32_t varianceMin = cls->varianceMin;
  // A window lies inside the grid when its column is in 0 .. lastColumn; it
  // is evaluated beside its row neighbours when they are too.
  const int64_t lastColumn = int64_t{k.gridWidth} - k.extent;
  const int64_t lastRowColumn = lastColumn - (qel::kFaceLanes - 2);
  for (int64_t y = rect->top; y < yEnd; y += step) {
    const int64_t gy = (y - image32->originY) / s;
    // No window of a row outside the grid is scanned.
    if (gy < 0 || gy + k.extent > k.gridHeight) continue;
    int64_t column = firstColumn / s;
    int64_t remainder = firstColumn % s;
    for (int64_t x = rect->left; x < xEnd; x += step) {
      // Truncating division of a negative distance does not follow the
      // steps: a rectangle starting left of the grid is divided window by
      // window.
      const int64_t gx = firstColumn < 0 ? (x - image32->originX) / s : column;
      column += stepColumns;
      remainder += stepRemainder;
      if (remainder >= s) {
        remainder -= s;
        ++column;
      }
      if (gx < 0 || gx > lastColumn) continue;
      if (cmap != nullptr && qel::compatibleCells(*cmap, k, x, y) < k.need) continue;
      const ptrdiff_t at = gy * stride + gx;
      const qel::Moments m = qel::windowMoments(sum, sumSq, k, at);
      if (m.variance < varianceMin || m.variance >= varianceLimit) continue;
      const int32_t f = sqrtTable[m.variance];
      if (f == 0) continue;
      // Inside the grid with its row neighbours, a window that runs deep
      // into a cascade is evaluated beside them (what the tree answers for
      // it is the same).
      qel::FaceRowSeed seed;
      const bool inRow = rowLanes && gx >= 1 && gx <= lastRowColumn;
      const int32_t r = inRow ? qel::faceTreeEvalInRow(tree, sum + at, f, invTable15, &seed)
                              : qel_kst_tak_FaceFinderCascadeTreeSC_eval(
                                    tree, sum + at, f, cls->scaleTable.rows, invTable15);
      if (r == 0) continue;
      if (!qel::confirmedByNeighbours(cls, *image32, k, gx, gy, f, r, inRow ? &seed : nullptr)) {
        continue;
      }
      if (cls->candidateCount < cls->candidateCapacity) {
        cls->candidates[cls->candidateCount++] = qel_kst_tak_FaceFinderFace{
            static_cast<int32_t>(x),     static_cast<int32_t>(y), size, r, 0,
            static_cast<int32_t>(m.mean)};
      }
      if (cmap != nullptr) {
        code |= qel_kst_tak_FaceFinderCmap_clearRect(cmap, static_cast<int32_t>(x),
                                                     static_cast<int32_t>(y), size, size);
      }
    }
  }
  return code;
}

QEL_API int32_t qel_kst_tak_FaceClassifier_getBufferSize(void) {
  const int64_t candidates =
      qel::heapBlockBytes(int64_t{QEL_FACE_CANDIDATE_CAPACITY} *
                          static_cast<int64_t>(sizeof(qel_kst_tak_FaceFinderFace)));
  return qel::clampBufferSize(candidates +
                              qel_kst_tak_FaceFinderScTbl_getBufferSize(QEL_FACE_WINDOW_SIZE + 1));
}
