/*
 * Fits 40 landmarks to a face by coarse-to-fine template matching held in check by a linear shape
 * model. Construction copies the point templates to the heap. A process call starts from the mean
 * shape on the face box, then runs six levels that refit the pose and cut a patch where the level
 * asks for it, move the points to their best template match and project the result onto the shape
 * basis. currentShape carries the landmarks between these steps in unit-square coordinates, while
 * the pose absorbs their common rotation, scale and shift. The final shape and model stay in the
 * object, and the getters derive their answers from them, so they describe the latest face
 * processed.
 */
#include "face/register/FaceRegFPF.h"

#include <cstdint>
#include <cstring>

#include "face/register/FaceRegClip.h"
#include "face/register/FaceRegFPFSearch.h"
#include "image/ImageCopy.h"
#include "runtime/FixedPoint.h"
#include "runtime/HeapCore.h"
#include "runtime/Memory.h"

namespace {

using qel::Double;
using qel::kFpfCoordNum;
using qel::kFpfPointNum;

// The six levels: patch log2, whether the pose is refitted and a new patch
// cut, shape vectors kept, search radius in patch pixels.
struct Level {
  int32_t log2;
  bool refit;
  // At most kFpfCoordNum, the length of the coefficient arrays in FpfWork.
  int32_t vectors;
  int32_t radius;
};
// A row without a refit searches the patch of the row before it, so it must keep that row's log2.
// The reach shrinks as the patches grow: 2 pixels of 32 are 1/16 of the patch side, 2 of 128 only
// 1/64.
constexpr Level kLevels[] = {
    {5, true, 6, 2},  {5, true, 6, 2},  {6, true, 6, 3},
    {6, false, 8, 2}, {7, true, 10, 3}, {7, false, 30, 2},
};
constexpr int32_t kLevelNum = sizeof(kLevels) / sizeof(kLevels[0]);
constexpr int32_t kShapeFitIterations = 10;
constexpr int32_t kStartCost = 1 << 30;
// With corners within this limit a box side is at most 32768 pixels, which is 2^30 in Q15 and
// still fits int32.
constexpr int32_t kRectLimit = 16384;
// 2^-16: half a Q15 unit, added before the pose coefficients are truncated.
constexpr Double kHalfQ15Unit = 0x3EF0000000000000ull;

// Everything one process call allocates, as one block.
struct FpfWork {
  int32_t table[256];  // patch normalisation
  // Shape fit, Q30: the shape less the mean shape, what the coefficients
  // leave of it, the coefficients and their steps.
  int64_t offset[kFpfCoordNum];
  int64_t residual[kFpfCoordNum];
  int64_t coefficients[kFpfCoordNum];
  int64_t step[kFpfCoordNum];
  uint8_t patch[qel::kFpfMaxPatchSide * qel::kFpfMaxPatchSide];
};

Double D(int32_t v) {
  return qel_kst_tak_Int32ToDouble(v);
}
Double G(int32_t q) {
  return qel_kst_tak_F32ToDouble(q);
}
int32_t Q(Double x) {
  return qel_kst_tak_DoubleToF32(x);
}
Double add(Double a, Double b) {
  return qel_kst_tak_Double_add(a, b);
}
Double sub(Double a, Double b) {
  return qel_kst_tak_Double_sub(a, b);
}
Double mul(Double a, Double b) {
  return qel_kst_tak_Double_mul(a, b);
}
Double div(Double a, Double b) {
  return qel_kst_tak_Double_div(a, b);
}
// A Double is held as its raw IEEE bits, so flipping the top bit changes the sign.
Double neg(Double a) {
  return a ^ 0x8000000000000000ull;
}

// Rounds towards minus infinity, so -1 gives -1 and not 0.
int64_t floorShift30(int64_t v) {
  return v >> 30;
}

// Product of a coefficient and a basis entry in Q30, rounded down.  The
// coefficient is kept inside int32, so the product fits 64 bits.
int64_t basisTerm(int64_t c, int32_t b) {
  return floorShift30(c * b);
}

// A sum can overflow only when both operands have the same sign, so the sign of a tells which end
// to saturate at.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// The mean shape is Q30 while G reads Q15, hence the second division by 32768: an entry of 2^29
// becomes 16384.0 and then 0.5. referenceShape keeps this value through the whole search as the
// fixed side of refitPose.
void resetShapes(qel_kst_tak_FaceRegFPF* fpf) {
  const Double q15 = D(32768);
  for (int32_t c = 0; c < kFpfCoordNum; ++c) {
    fpf->referenceShape[c] = div(G(qel::fpfMeanShape[c]), q15);
    fpf->currentShape[c] = fpf->referenceShape[c];
  }
}

// The result of a face that could not be searched: the mean shape on the box.
void placeMeanShape(qel_kst_tak_FaceRegFPF* fpf, const RectInt32& rect, int32_t direction) {
  resetShapes(fpf);
  for (int32_t c = 0; c < kFpfCoordNum; ++c) fpf->shape[c] = Q(fpf->currentShape[c]);
  qel::fpfBoxModel(rect, direction, &fpf->model);
}

// Fits current = S(reference) for a similarity S, composes it into the pose
// and takes it out of the current shape.
void refitPose(qel_kst_tak_FaceRegFPF* fpf, int32_t weightRow, qel_kst_tak_Mvec6F32* pose) {
  const Double zero = D(0);
  Double smm = zero, smx = zero, smy = zero, sw = zero, sa = zero, sb = zero, ssx = zero,
         ssy = zero;
  for (int32_t i = 0; i < kFpfPointNum; ++i) {
    const Double w = D(qel::fpfPointWeights[weightRow][i]);
    const Double mx = fpf->referenceShape[2 * i], my = fpf->referenceShape[2 * i + 1];
    const Double sx = fpf->currentShape[2 * i], sy = fpf->currentShape[2 * i + 1];
    smm = add(smm, mul(w, add(mul(mx, mx), mul(my, my))));
    smx = add(smx, mul(w, mx));
    smy = add(smy, mul(w, my));
    sw = add(sw, w);
    sa = add(sa, mul(w, add(mul(mx, sx), mul(my, sy))));
    sb = add(sb, mul(w, sub(mul(my, sx), mul(mx, sy))));
    ssx = add(ssx, mul(w, sx));
    ssy = add(ssy, mul(w, sy));
  }
  // Normal equations for the unknowns a, b, tx, ty in that order. The zeros are cross terms that
  // cancel between the x and y equations of a similarity.
  Double m[4][4] = {{smm, zero, smx, smy},
                    {zero, smm, smy, neg(smx)},
                    {smx, smy, sw, zero},
                    {smy, neg(smx), zero, sw}};
  Double r[4] = {sa, sb, ssx, ssy};
  // Elimination without row exchanges. It relies on the weights leaving at least two distinct
  // reference points in play, or a pivot would become zero.
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = i + 1; j < 4; ++j) {
      const Double f = div(m[j][i], m[i][i]);
      m[j][i] = zero;
      for (int32_t k = i + 1; k < 4; ++k) m[j][k] = sub(m[j][k], mul(m[i][k], f));
      r[j] = sub(r[j], mul(r[i], f));
    }
  }
  Double x[4];
  // Back substitution: once x[i] is known, its share is taken out of the rows above.
  for (int32_t i = 3; i >= 0; --i) {
    x[i] = div(r[i], m[i][i]);
    for (int32_t j = 0; j < i; ++j) r[j] = sub(r[j], mul(m[j][i], x[i]));
  }
  // With the half unit, truncation rounds to nearest: 0.99999 is 32767.67 in Q15 and becomes
  // 32768, not 32767, so a near-identity step does not shrink the pose.
  const int32_t fa = Q(add(x[0], kHalfQ15Unit)), fb = Q(add(x[1], kHalfQ15Unit));
  const int32_t ftx = Q(add(x[2], kHalfQ15Unit)), fty = Q(add(x[3], kHalfQ15Unit));
  // -fb: the negation of a truncated coefficient, taken in 64 bits.
  qel_kst_tak_Mvec6F32 s{fa, fb, ftx, qel::clampToInt32(-int64_t{fb}), fa, fty};
  // The pose must take S before S is inverted in place. Pose after S, applied to the inverse of S
  // of a point, gives the same position as the old pose applied to that point.
  qel_kst_tak_Mvec6F32_multDouble(pose, pose, &s);
  qel_kst_tak_Mvec6F32_inv2(&s, &s);
  const Double ia = G(s.a), ib = G(s.b), ic = G(s.c), id = G(s.d), ie = G(s.e), iff = G(s.f);
  for (int32_t i = 0; i < kFpfPointNum; ++i) {
    const Double px = fpf->currentShape[2 * i], py = fpf->currentShape[2 * i + 1];
    fpf->currentShape[2 * i] = add(add(mul(ia, px), mul(ib, py)), ic);
    fpf->currentShape[2 * i + 1] = add(add(mul(id, px), mul(ie, py)), iff);
  }
}

// Cuts the P x P patch of the face through box after pose after 1/P and
// normalises it.
QelResult cutPatch(const qel_kst_tak_Image* frame, const qel_kst_tak_Mvec6F32& box,
                   const qel_kst_tak_Mvec6F32& pose, int32_t log2, FpfWork* work,
                   qel_kst_tak_Image* patch) {
  const int32_t side = 1 << log2;
  // 1 / side in Q15. For a 32-pixel patch this is 1024, so patch pixel 16 maps to 16384, the
  // middle of the unit square.
  const int32_t scale = 1 << (15 - log2);
  const qel_kst_tak_Mvec6F32 toUnit{scale, 0, 0, 0, scale, 0};
  qel_kst_tak_Mvec6F32 crop;
  qel_kst_tak_Mvec6F32_multDouble(&crop, &pose, &toUnit);
  qel_kst_tak_Mvec6F32_multDouble(&crop, &box, &crop);
  // The image borrows the pixels inside work, so it must not be used after work is freed.
  QelResult code = qel_kst_tak_Image_init(patch, side, side, work->patch, QEL_FORMAT_UINT8);
  if (code != QEL_OK) return code;
  code = qel_kst_tak_FaceRegSG_clipFace(patch, frame, &crop);
  if (code != QEL_OK) return code;
  qel::fpfNormalisePatch(patch, work->table);
  return QEL_OK;
}

// Rounds to nearest with integers only. For area 81, a sum of 121 gives (2 + 1) >> 1 = 1 and a sum
// of 122 gives (3 + 1) >> 1 = 2.
int32_t roundedMean(int32_t sum, int32_t area) {
  return ((2 * sum) / area + 1) >> 1;
}

// Pulls the current shape onto the first `vectors` basis vectors by ten
// half steps of the gradient of the squared residual.
void fitShape(qel_kst_tak_FaceRegFPF* fpf, int32_t vectors, FpfWork* work) {
  const Double q15 = D(32768);
  int64_t* d = work->offset;  // Q30
  int64_t* e = work->residual;
  int64_t* c = work->coefficients;
  int64_t* g = work->step;
  for (int32_t k = 0; k < kFpfCoordNum; ++k) {
    // Scaling by 2^15 before a Q15 conversion yields Q30: 0.5 becomes 2^29. An int32 in Q30 spans
    // -2 to just under 2, ample for points around the unit square.
    fpf->shapeQ30[k] = Q(mul(fpf->currentShape[k], q15));
    d[k] = int64_t{fpf->shapeQ30[k]} - qel::fpfMeanShape[k];
  }
  for (int32_t k = 0; k < vectors; ++k) c[k] = 0;
  for (int32_t it = 0; it < kShapeFitIterations; ++it) {
    // The residual is rebuilt from d in each pass rather than updated, so rounding errors do not
    // pile up.
    for (int32_t k = 0; k < kFpfCoordNum; ++k) {
      int64_t v = d[k];
      for (int32_t n = 0; n < vectors; ++n) v -= basisTerm(c[n], qel::fpfShapeBasis[n][k]);
      e[k] = v;
    }
    for (int32_t n = 0; n < vectors; ++n) {
      const int32_t* b = qel::fpfShapeBasis[n];
      int64_t sum = 0;
      for (int32_t k = 0; k < kFpfCoordNum; ++k) {
        // floor(x) + floor(-x): -1 where c b is not a multiple of 2^30.
        const int64_t term = e[k] + basisTerm(c[n], b[k]) + basisTerm(-c[n], b[k]);
        // |b| < 2^31 and the residual of any shape inside int32 keeps each
        // product inside 2^63; only the sum of 80 can leave it.
        const int64_t clamped = term > INT32_MAX ? INT32_MAX : term < INT32_MIN ? INT32_MIN : term;
        sum = saturatingAdd(sum, -int64_t{b[k]} * clamped);
      }
      g[n] = floorShift30(sum);
    }
    // The coefficients move together after all steps are known, so the order of the vectors has no
    // influence. The clamp keeps the range that basisTerm relies on.
    for (int32_t n = 0; n < vectors; ++n) c[n] = qel::clampToInt32(c[n] - (g[n] >> 1));
  }
  // Mean plus weighted vectors replaces the searched shape. The Double copy is taken from the
  // clamped Q30 value, so both hold the same shape.
  for (int32_t k = 0; k < kFpfCoordNum; ++k) {
    int64_t q = qel::fpfMeanShape[k];
    for (int32_t n = 0; n < vectors; ++n) q += basisTerm(c[n], qel::fpfShapeBasis[n][k]);
    fpf->shapeQ30[k] = qel::clampToInt32(q);
    fpf->currentShape[k] = div(G(fpf->shapeQ30[k]), q15);
  }
}

// The limits are inclusive. The strict comparisons refuse empty and mirrored boxes.
bool rectUsable(const RectInt32& r) {
  auto inside = [](int32_t v) { return v >= -kRectLimit && v <= kRectLimit; };
  return inside(r.left) && inside(r.top) && inside(r.right) && inside(r.bottom) &&
         r.right > r.left && r.bottom > r.top;
}

}  // namespace

namespace qel {

// Moves each point on its own to the window with the lowest cost within radius pixels of its
// present position. The patch must be the one cut for log2, and log2 must be at least 5, because
// side >> 5 scales the positions.
void fpfSearchPoints(qel_kst_tak_FaceRegFPF* fpf, const qel_kst_tak_Image& patch, int32_t log2,
                     int32_t radius) {
  const qel::FpfWindowCost windowCost = qel::fpfWindowCostKernel();
  const int32_t side = 1 << log2;
  const Double sideD = D(side);
  const int32_t pw = patch.width, ph = patch.height;
  for (int32_t i = 0; i < kFpfPointNum; ++i) {
    // Every template copy is 9 x 9 (construction fails otherwise).
    const qel_kst_tak_Image& t = fpf->templates[log2][i][0];
    const int32_t tw = qel::kFpfWindowSide, th = qel::kFpfWindowSide, area = tw * th;
    const int32_t x = Q(fpf->currentShape[2 * i]), y = Q(fpf->currentShape[2 * i + 1]);
    // Floor of x times side, less half a window to get the window's left edge. For x = 16384 (0.5)
    // and side 64: 512 * 2 >> 5 = 32, less 4 is 28, so the window spans columns 28 to 36.
    const int32_t px = (((x >> 5) * (side >> 5)) >> 5) - tw / 2;
    const int32_t py = (((y >> 5) * (side >> 5)) >> 5) - th / 2;
    // A point whose own window does not fit in the patch keeps its position here; fitShape may
    // still move it along with the others. Past this test the zero shift is always a valid
    // candidate.
    if (px < 0 || px > pw - tw || py < 0 || py > ph - th) continue;
    int32_t sumT = 0;
    for (int32_t r = 0; r < th; ++r) {
      const uint8_t* row = t.plane0 + intptr_t{r} * t.pitch0;
      for (int32_t c = 0; c < tw; ++c) sumT += row[c];
    }
    // The template mean does not depend on the window, so it is taken once per point.
    const int32_t muT = roundedMean(sumT, area);
    int32_t bestCost = kStartCost, bestDist = 0, bestDx = 0, bestDy = 0;
    for (int32_t dy = -radius; dy <= radius; ++dy) {
      const int32_t wy = py + dy;
      if (wy < 0 || wy > ph - th) continue;
      for (int32_t dx = -radius; dx <= radius; ++dx) {
        const int32_t wx = px + dx;
        if (wx < 0 || wx > pw - tw) continue;
        const uint8_t* win = patch.plane0 + intptr_t{wy} * patch.pitch0 + wx;
        const int32_t cost = windowCost(t.plane0, t.pitch0, muT, win, patch.pitch0);
        const int32_t dist = dx * dx + dy * dy;
        // On equal cost the shorter move wins, so a featureless area leaves the point where it is
        // instead of dragging it to the first window scanned. At equal distance too, the earlier
        // window stays.
        if (cost < bestCost || (cost == bestCost && dist < bestDist)) {
          bestCost = cost;
          bestDist = dist;
          bestDx = dx;
          bestDy = dy;
        }
      }
    }
    // The best shift is in whole pixels and is added to the unscaled coordinate, so the point
    // keeps its fraction of a pixel. A shift of 2 at side 32 adds 0.0625.
    fpf->currentShape[2 * i] = add(fpf->currentShape[2 * i], div(D(bestDx), sideD));
    fpf->currentShape[2 * i + 1] = add(fpf->currentShape[2 * i + 1], div(D(bestDy), sideD));
  }
}

// Gives the size of the file-local work block to code that cannot see its type.
int64_t fpfWorkBytes() {
  return sizeof(FpfWork);
}

}  // namespace qel

QelResult qel_kst_tak_construct_FaceRegFPF(qel_kst_tak_FaceRegFPF* fpf, qel_kst_tak_Heap* heap) {
  if (fpf == nullptr || heap == nullptr) return QEL_ERROR_PARAM;
  std::memset(fpf, 0, sizeof(*fpf));
  fpf->heap = heap;
  // Every image is set up before the first step that can fail, including the sizes without
  // templates, so destruct can walk all slots after a construction that stopped halfway.
  for (int32_t s = 0; s < qel::kFpfLog2Num; ++s) {
    for (int32_t i = 0; i < kFpfPointNum; ++i) {
      for (int32_t t = 0; t < qel::kFpfTemplatesPerPoint; ++t) {
        qel_kst_tak_construct_Image(&fpf->templateViews[s][i][t], heap);
        qel_kst_tak_construct_Image(&fpf->templates[s][i][t], heap);
      }
    }
  }
  resetShapes(fpf);
  qel_kst_tak_Mvec6F32_setIdentity(&fpf->model);
  QelResult code = QEL_OK;
  for (int32_t s = qel::kFpfFirstTemplateLog2; s < qel::kFpfLog2Num; ++s) {
    for (int32_t i = 0; i < kFpfPointNum; ++i) {
      for (int32_t t = 0; t < qel::kFpfTemplatesPerPoint; ++t) {
        // The view only reads the constant table.
        void* pixels = const_cast<uint8_t*>(qel::fpfTemplates + qel::fpfTemplateOffset(s, i, t));
        qel_kst_tak_Image& view = fpf->templateViews[s][i][t];
        code |= qel_kst_tak_Image_init(&view, qel::kFpfTemplateSide, qel::kFpfTemplateSide, pixels,
                                       QEL_FORMAT_UINT8);
        // A copy without pixels must not reach the search, which divides by
        // the template's area: the whole construction fails instead.
        code |= qel_kst_tak_Image_copy(&fpf->templates[s][i][t], &view);
        // Either failure, of the view or of the copy, is reported as an allocation failure. Copies
        // made so far are not undone here.
        if (code != QEL_OK) return QEL_ERROR_MALLOC;
      }
    }
  }
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceRegFPF(qel_kst_tak_FaceRegFPF* fpf) {
  if (fpf == nullptr) return QEL_OK;
  for (int32_t s = 0; s < qel::kFpfLog2Num; ++s) {
    for (int32_t i = 0; i < kFpfPointNum; ++i) {
      for (int32_t t = 0; t < qel::kFpfTemplatesPerPoint; ++t) {
        qel_kst_tak_Image_init(&fpf->templateViews[s][i][t], 0, 0, nullptr, QEL_FORMAT_NONE);
        qel_kst_tak_Image_init(&fpf->templates[s][i][t], 0, 0, nullptr, QEL_FORMAT_NONE);
      }
    }
  }
  return QEL_OK;
}

// Counts a heap header plus the size rounded up to whole granules for each block. The views add
// nothing because they point into the constant table, and the work block counts once because
// process frees it before returning.
int32_t qel_kst_tak_FaceRegFPF_getBufferSize(void) {
  const int64_t copy = qel::kHeapHeaderSize +
                       (qel_kst_tak_Image_getSize(qel::kFpfTemplateSide, qel::kFpfTemplateSide,
                                                  QEL_FORMAT_UINT8, QEL_IMAGE_SIZE_WHOLE) +
                        qel::kHeapGranule - 1) /
                           qel::kHeapGranule * qel::kHeapGranule;
  const int64_t work = qel::kHeapHeaderSize + (qel::fpfWorkBytes() + qel::kHeapGranule - 1) /
                                                  qel::kHeapGranule * qel::kHeapGranule;
  const int64_t copies =
      int64_t{qel::kFpfTemplateSets} * kFpfPointNum * qel::kFpfTemplatesPerPoint * copy;
  return static_cast<int32_t>(copies + work);
}

// There is nothing to prepare between faces: process restarts from the mean shape by itself.
QelResult qel_kst_tak_FaceRegFPF_initialize(qel_kst_tak_FaceRegFPF* fpf) {
  return fpf == nullptr ? QEL_ERROR_PARAM : QEL_OK;
}

QelResult qel_kst_tak_FaceRegFPF_process(qel_kst_tak_FaceRegFPF* fpf,
                                         const qel_kst_tak_Image* frame, const RectInt32* rect,
                                         int32_t direction) {
  if (fpf == nullptr || frame == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  // A refused box returns before anything is written, so the result of the previous face survives.
  // Later failures replace it with the mean shape.
  if (!rectUsable(*rect)) return QEL_ERROR_PARAM;
  // Until the search has run the result is the mean shape on the box, which
  // is what a face that cannot be searched keeps.
  placeMeanShape(fpf, *rect, direction);
  const QelResult sampled = qel::faceClipSourceCheck(frame);
  if (sampled != QEL_OK) return sampled;
  auto* work = static_cast<FpfWork*>(qel_kst_tak_Heap_malloc(fpf->heap, sizeof(FpfWork)));
  if (work == nullptr) return QEL_ERROR_MALLOC;

  // box maps the unit square to the face box in the frame and stays fixed, while pose is the
  // correction inside that square that the levels refine.
  qel_kst_tak_Mvec6F32 pose, box;
  qel_kst_tak_Mvec6F32_setIdentity(&pose);
  qel::fpfBoxModel(*rect, direction, &box);
  qel_kst_tak_Image patch;
  qel_kst_tak_construct_Image(&patch, fpf->heap);
  QelResult code = QEL_OK;
  // No level has run before the first one, so it uses its own weight row. Its shape still equals
  // the reference, so the first refit leaves the pose practically at identity.
  int32_t previousLog2 = kLevels[0].log2;
  for (int32_t level = 0; level < kLevelNum && code == QEL_OK; ++level) {
    const Level& lv = kLevels[level];
    if (lv.refit) {
      refitPose(fpf, previousLog2, &pose);
      code = cutPatch(frame, box, pose, lv.log2, work, &patch);
      if (code != QEL_OK) break;
    }
    qel::fpfSearchPoints(fpf, patch, lv.log2, lv.radius);
    fitShape(fpf, lv.vectors, work);
    previousLog2 = lv.log2;
  }
  // The patch lets go of its pixels before the block that contains them is freed.
  qel_kst_tak_Image_init(&patch, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_kst_tak_Heap_free(fpf->heap, work);
  if (code != QEL_OK) {
    // A failed cut leaves a half-searched shape that belongs to a pose about to be lost, so the
    // result goes back to the mean shape on the box.
    placeMeanShape(fpf, *rect, direction);
    return code;
  }
  for (int32_t c = 0; c < kFpfCoordNum; ++c) fpf->shape[c] = Q(fpf->currentShape[c]);
  // The shape is relative to the refined pose, so the stored model must contain both maps: pose
  // first, then box.
  qel_kst_tak_Mvec6F32_multDouble(&fpf->model, &box, &pose);
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegFPF_getCoords(qel_kst_tak_FaceRegFPF* fpf,
                                           qel_kst_tak_FaceRegCoords* coords) {
  if (fpf == nullptr || coords == nullptr) return QEL_ERROR_PARAM;
  const qel_kst_tak_Mvec6F32& m = fpf->model;
  for (int32_t i = 0; i < kFpfPointNum; ++i) {
    // The shift leaves Q7, steps of 1/128 of the unit square. With a = 100 pixels (3276800), c =
    // 10 pixels (327680), b = 0 and x = 16384: 64 * 3276800 >> 7 = 1638400, plus 327680 is
    // 1966080, and >> 15 gives 60. The result is rounded down.
    const int64_t x = fpf->shape[2 * i] >> 8, y = fpf->shape[2 * i + 1] >> 8;
    coords->points[i].x = qel::clampToInt32((((m.a * x) >> 7) + m.c + ((m.b * y) >> 7)) >> 15);
    coords->points[i].y = qel::clampToInt32((((m.d * x) >> 7) + m.f + ((m.e * y) >> 7)) >> 15);
  }
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegFPF_getMvec(qel_kst_tak_FaceRegFPF* fpf, qel_kst_tak_Mvec6F32* mvec) {
  if (fpf == nullptr || mvec == nullptr) return QEL_ERROR_PARAM;
  const qel_kst_tak_Mvec6F32& m = fpf->model;
  // The aligned face is the middle half of the model's square, so the origin moves by a quarter of
  // both axes and the axes are halved. A model 200 pixels wide starting at 10 gives an aligned
  // face 100 pixels wide starting at 60.
  mvec->c = qel::clampToInt32(int64_t{m.c} + (m.a >> 2) + (m.b >> 2));
  mvec->f = qel::clampToInt32(int64_t{m.f} + (m.d >> 2) + (m.e >> 2));
  mvec->a = m.a / 2;
  mvec->b = m.b / 2;
  mvec->d = m.d / 2;
  mvec->e = m.e / 2;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegFPF_getAlignedFace(qel_kst_tak_FaceRegFPF* fpf,
                                                const qel_kst_tak_Image* frame,
                                                qel_kst_tak_Image* alignedFace) {
  if (fpf == nullptr || frame == nullptr || alignedFace == nullptr) return QEL_ERROR_PARAM;
  // The model is divided by the face's size: an empty face has none.
  if (alignedFace->width < 1 || alignedFace->height < 1) return QEL_ERROR_PARAM;
  qel_kst_tak_Mvec6F32 m;
  // Uses the model of the last process call, so frame should be the picture that call was given.
  qel_kst_tak_FaceRegFPF_getMvec(fpf, &m);
  // clipFace feeds pixel indices, not unit coordinates. On the 60 x 60 face an axis of 120 frame
  // pixels, 3932160 in Q15, becomes 65536, two frame pixels per aligned pixel.
  m.a /= alignedFace->width;
  m.b /= alignedFace->width;
  m.d /= alignedFace->height;
  m.e /= alignedFace->height;
  return qel_kst_tak_FaceRegSG_clipFace(alignedFace, frame, &m);
}

QelResult qel_kst_tak_FaceRegFPF_getAlignedCoords(qel_kst_tak_FaceRegFPF* fpf,
                                                  qel_kst_tak_FaceRegCoords* coords) {
  if (fpf == nullptr || coords == nullptr) return QEL_ERROR_PARAM;
  // The aligned face's unit square covers 0.25..0.75 of the normalised frame
  // (getMvec), so a shape coordinate U (Q15) lies at (U - 0.25) x 2 x 60
  // aligned pixels.
  constexpr int64_t kQuarter = 8192;
  // With 120 pixels per unit, U = 8192 gives 0, 16384 gives 30 and 24576 gives 60. Points outside
  // the middle half come out negative or above 60 and are not cut off.
  constexpr int64_t kPixelsPerUnit = 2 * QEL_FACE_REG_ALIGNED_SIZE;
  for (int32_t c = 0; c < kFpfCoordNum; ++c) {
    const int64_t v = ((int64_t{fpf->shape[c]} - kQuarter) * kPixelsPerUnit + 16384) >> 15;
    // Even entries of the shape are x, odd ones y.
    int32_t* out = (c & 1) == 0 ? &coords->points[c / 2].x : &coords->points[c / 2].y;
    *out = qel::clampToInt32(v);
  }
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegFPF_setAveFace(qel_kst_tak_FaceRegFPF* /*fpf*/, void* /*unused*/) {
  return QEL_OK;
}

QelResult qel_kst_tak_FaceRegFPF_getFacePartsCoords(qel_kst_tak_FaceRegFPF* /*fpf*/,
                                                    void* /*unused*/) {
  return QEL_OK;
}
