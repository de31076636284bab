// Output composition: the base frame with every target whose chosen frame is
// another frame pasted in.  User rectangles are warped with the relative
// model under a feathered elliptical mask; face targets are placed by the
// paste search, cut along the seam and blended in block by block.
#include <cstdint>
#include <cstdio>

#include "engine/BlendAffine.h"
#include "engine/Compose.h"
#include "engine/Kestrilon.h"
#include "engine/ScopedImage.h"
#include "image/ImageClear.h"
#include "image/ImageCopy.h"
#include "runtime/HeapBlocks.h"

using qel::heapArrayAlloc;
using qel::heapArrayFree;
using qel::ScopedImage;

namespace {

// The comparison runs in 64 bits and only the winner is narrowed, so sums such as f->x + 2 * s
// cannot wrap before they are clamped. The smaller value must itself fit 32 bits.
inline int32_t minI(int64_t a, int64_t b) {
  return static_cast<int32_t>(a < b ? a : b);
}
inline int32_t maxI(int64_t a, int64_t b) {
  return static_cast<int32_t>(a > b ? a : b);
}
inline int64_t absI(int64_t v) {
  return v < 0 ? -v : v;
}

// The chosen frame's model after the inverse of the base model: output
// (base-frame) coordinates into the chosen frame.
QelResult relativeModel(const qel_kst_tak_Kestrilon* e, int32_t imageIndex,
                        qel_kst_tak_Mvec6F32* m) {
  qel_kst_tak_Mvec6F32 inv;
  // A base model without an inverse ends here with m unwritten, so callers must check the code
  // before they use the model.
  if (qel_kst_tak_Mvec6F32_inv(&inv, &e->baseMvec) != 0) return QEL_ERROR_GENERAL;
  return qel_kst_tak_Mvec6F32_mult(m, &e->frameInfos[imageIndex]->mvec, &inv);
}

// First face slot of a frame that holds the person; -1 when none does.
int32_t findFace(const qel_kst_tak_Kestrilon* e, int32_t frameIndex, int32_t id) {
  const qel_kst_tak_KestrilonFrameInfo* info = e->frameInfos[frameIndex];
  if (info == nullptr || info->faces == nullptr) return -1;
  // A frame whose detection failed can carry a faceNum of -1; the loop then runs zero times and
  // the answer is -1. The cap keeps k inside the allocated slots.
  const int32_t count = minI(info->faceNum, e->maxFaceNum);
  for (int32_t k = 0; k < count; ++k)
    if (info->faces[k] != nullptr && info->faces[k]->id == id) return k;
  return -1;
}

// Handles one user rectangle: builds a mask the size of the rectangle and hands it, with the
// relative model and the chosen frame, to the blend kernel. Codes are ORed, so a failed clear is
// still reported after a blend that worked.
QelResult userRoad(const qel_kst_tak_Kestrilon* e, const qel_kst_tak_KestrilonTarget* t,
                   qel_kst_tak_PartialBlendWithMaskFunc kernel, qel_kst_tak_Image* out) {
  if (kernel == nullptr) return QEL_ERROR_UNSUPPORTED;
  // Odd sizes are rounded down to even, so a rectangle 101 wide gets a mask 100 wide and both
  // half-axes are whole numbers.
  const int64_t w = (int64_t{t->rect.right} - t->rect.left) & ~int64_t{1};
  const int64_t h = (int64_t{t->rect.bottom} - t->rect.top) & ~int64_t{1};
  // The ellipse divides by its half-axes squared: at least 2 x 2.
  if (w < 2 || h < 2 || w > 0x7FFF || h > 0x7FFF) return QEL_ERROR_PARAM;
  ScopedImage mask(e->heap);
  if (!mask.init(static_cast<int32_t>(w), static_cast<int32_t>(h), QEL_FORMAT_UINT8))
    return QEL_ERROR_MALLOC;
  QelResult result = qel_kst_tak_ImageUint8_clear(mask.get(), 0);
  const int64_t a = w >> 1, b = h >> 1;
  // Fixed-point reciprocals of the squared half-axes, scaled so that each term of q reaches about
  // 255 on the ellipse's edge. For w = 100, a is 50 and kx is 26843; at dx = -50 the term is
  // 67107500 >> 18 = 255.
  const int64_t kx = 67108863 / (a * a), ky = 67108863 / (b * b);
  qel_kst_tak_Image* m = mask.get();
  for (int64_t j = 0; j < h; ++j) {
    const int64_t dy = j - b;
    uint8_t* row = m->plane0 + static_cast<intptr_t>(j) * m->pitch0;
    for (int64_t i = 0; i < w; ++i) {
      const int64_t dx = i - a;
      const int64_t q = ((kx * dx * dx) >> 18) + ((ky * dy * dy) >> 18);
      // Full weight holds while q is at most 127, then the weight falls by 2 per step to 0 at q =
      // 255. With w = 100 on the middle row, dx = 25 gives q = 63 and a clamped 255, while dx = 40
      // gives q = 163 and 184. Corners have a larger q and clamp to 0.
      const int64_t v = 510 - 2 * q;
      row[i] = static_cast<uint8_t>(v > 255 ? 255 : (v < 0 ? 0 : v));
    }
  }
  qel_kst_tak_Mvec6F32 model;
  if (relativeModel(e, t->imageIndex, &model) != 0) return result | QEL_ERROR_GENERAL;
  const qel_kst_tak_BlendPoint at{t->rect.left, t->rect.top};
  result |= kernel(&model, &at, &at, m, e->frames[t->imageIndex], out);
  return result;
}

// Blends the box (source and mask of W' x H' at (bx0, by0)) into out in
// 2 x 2 blocks; mask bytes of 0 leave the output exactly as it was.
void blockBlend(const qel_kst_tak_Image* source, const qel_kst_tak_Image* mask, int32_t bx0,
                int32_t by0, qel_kst_tak_Image* out) {
  const int32_t Wb = mask->width, Hb = mask->height;
  // Columns and rows outside the output are skipped in even steps, so c and r stay even and keep
  // addressing whole chroma pairs of the source. With bx0 = -3, c0 is 4 and the first output
  // column written is 1.
  const int32_t c0 = ((bx0 < 0 ? -bx0 : 0) + 1) & ~1, r0 = ((by0 < 0 ? -by0 : 0) + 1) & ~1;
  const int32_t overX = bx0 + Wb - out->width, overY = by0 + Hb - out->height;
  const int32_t cr = ((overX > 0 ? overX : 0) + 1) & ~1, rr = ((overY > 0 ? overY : 0) + 1) & ~1;
  // bx0 can be odd because the margin can be, while an interleaved chroma pair starts on an even
  // byte. With bx0 = 5 and c0 = 0 the first pair is at byte 4.
  const int32_t colBase = (bx0 + c0) & ~1;
  for (int32_t r = r0; r <= Hb - 2 - rr; r += 2) {
    for (int32_t v = 0; v < 2; ++v) {
      const uint8_t* mrow = mask->plane0 + intptr_t{r + v} * mask->pitch0;
      const uint8_t* srow = source->plane0 + intptr_t{r + v} * source->pitch0;
      // bx0 is already in the row pointer, so the same c indexes mask, source and output.
      uint8_t* orow = out->plane0 + (intptr_t{by0} + r + v) * out->pitch0 + bx0;
      for (int32_t c = c0; c <= Wb - 1 - cr; ++c) {
        const int32_t m = mrow[c];
        if (m != 0) orow[c] = qel::blendMix(srow[c], m, orow[c]);
      }
    }
    // One chroma pair serves the whole block. Its two bytes take their weights from columns c and
    // c + 1 of the block's upper mask row; the lower row affects luminance only.
    const uint8_t* mrow = mask->plane0 + intptr_t{r} * mask->pitch0;
    const uint8_t* srow = source->plane1 + intptr_t{r >> 1} * source->pitch1;
    uint8_t* orow = out->plane1 + intptr_t{(by0 + r) >> 1} * out->pitch1;
    for (int32_t c = c0; c <= Wb - 2 - cr; c += 2) {
      // The chroma pair of the even column at or left of the block's first pixel.
      uint8_t* o = orow + colBase + (c - c0);
      const int32_t mu = mrow[c], mv = mrow[c + 1];
      if (mu != 0) o[0] = qel::blendMix(srow[c], mu, o[0]);
      if (mv != 0) o[1] = qel::blendMix(srow[c + 1], mv, o[1]);
    }
  }
}

// Contour buffers shared by the face targets of one getImage call, which allocates and frees them.
// Their contents may be used only when ready is true, meaning that every allocation and the
// calculation succeeded.
struct Limits {
  qel_kst_tak_ContourPoint* points = nullptr;
  int32_t* radiiX = nullptr;
  int32_t* radiiY = nullptr;
  bool ready = false;
};

// Composes one face target. out already holds the base frame and the targets pasted before this
// one, so the search and the blend work against those pixels and list order matters where targets
// overlap.
QelResult faceRoad(const qel_kst_tak_Kestrilon* e, const qel_kst_tak_KestrilonTarget* t,
                   const Limits& limits, qel_kst_tak_Image* out) {
  // The patch and blockBlend both rely on interleaved chroma in plane1, so other input formats are
  // refused before any work.
  if (e->inputFormat != QEL_FORMAT_YUV420_SEMIPLANAR) return QEL_ERROR_UNSUPPORTED;
  if (!limits.ready) return QEL_ERROR_MALLOC;
  const qel_kst_tak_Image* frame = e->frames[t->imageIndex];
  // 1. The supplying region: three face sizes around the person's face.
  const int32_t k = findFace(e, t->imageIndex, t->id);
  // The person's slot in the base frame is needed as well as the one in the chosen frame: contour
  // limits are prepared by base-frame slot, which need not follow the order of ids.
  const int32_t baseIndex = findFace(e, e->baseImageIndex, t->id);
  if (k < 0 || baseIndex < 0) return QEL_ERROR_NOT_FOUND;
  const qel_kst_tak_FaceFinderFace* f = e->frameInfos[t->imageIndex]->faces[k];
  const qel_kst_tak_FaceFinderFace* baseFace = e->frameInfos[e->baseImageIndex]->faces[baseIndex];
  const int64_t s = f->size;
  const int32_t x0 = maxI(0, (f->x - s) & ~int64_t{1}), y0 = maxI(0, (f->y - s) & ~int64_t{1});
  const int32_t x1 = minI(e->width - 1, (f->x + 2 * s) & ~int64_t{1});
  const int32_t y1 = minI(e->height - 1, (f->y + 2 * s) & ~int64_t{1});
  // The clamp to width - 1 or height - 1 can leave an odd corner, so the size is rounded again.
  // With x0 = 500 and a width of 640, x1 can be 639 and regionW becomes 138.
  const int32_t regionW = (x1 - x0) & ~1, regionH = (y1 - y0) & ~1;
  // The target's offset moves the place sampled in the chosen frame; the region's size was fixed
  // before it is applied.
  const int32_t ox = static_cast<int32_t>(int64_t{x0} + t->offsetX);
  const int32_t oy = static_cast<int32_t>(int64_t{y0} + t->offsetY);
  // 2. Target size and model.
  const int64_t tw64 = (int64_t{t->rect.right} - t->rect.left) & ~int64_t{1};
  const int64_t th64 = (int64_t{t->rect.bottom} - t->rect.top) & ~int64_t{1};
  if (tw64 < 2 || th64 < 2 || tw64 > 0x7FFF || th64 > 0x7FFF) return QEL_ERROR_PARAM;
  const int32_t tw = static_cast<int32_t>(tw64), th = static_cast<int32_t>(th64);
  const int32_t left = t->rect.left, top = t->rect.top;
  qel_kst_tak_Mvec6F32 M;
  if (relativeModel(e, t->imageIndex, &M) != 0) return QEL_ERROR_GENERAL;
  // 4. Margin of the box.
  const int32_t margin = minI(minI(absI(int64_t{e->width} - tw) >> 1, (int64_t{tw} + th) / 10),
                              absI(int64_t{e->height} - th) >> 1);
  // 5. Luminance patch: the region's centre at the patch centre, in the base
  // frame's geometry (linear part of the model).
  qel_kst_tak_ContourPoint paste{left, top};
  {
    ScopedImage patch(e->heap);
    if (!patch.init(tw, th, QEL_FORMAT_YUV420_SEMIPLANAR)) return QEL_ERROR_MALLOC;
    // Patch pixels whose sample falls outside the frame are skipped by the loop below, so they
    // keep this 128.
    qel_kst_tak_ImageYuv420Semiplanar_clear(patch.get(), 128, 128, 128);
    // Coordinates carry 15 fraction bits. Subtracting the model's step to the patch centre makes i
    // = tw / 2, j = th / 2 land on the region's centre. With ox = 60, regionW = 120, tw = 100, M.a
    // = 32768 and M.b = 0, column 0 samples x = 70 and column 50 samples x = 120.
    const int64_t X0 = (int64_t{ox} + (regionW >> 1)) * 32768 - int64_t{M.a} * (tw >> 1) -
                       int64_t{M.b} * (th >> 1);
    const int64_t Y0 = (int64_t{oy} + (regionH >> 1)) * 32768 - int64_t{M.d} * (tw >> 1) -
                       int64_t{M.e} * (th >> 1);
    qel_kst_tak_Image* p = patch.get();
    for (int32_t j = 0; j < th; ++j)
      for (int32_t i = 0; i < tw; ++i) {
        // Adding 16384, half a pixel, before the shift picks the nearest sample instead of the one
        // below.
        const int64_t sx = (X0 + int64_t{M.a} * i + int64_t{M.b} * j + 16384) >> 15;
        const int64_t sy = (Y0 + int64_t{M.d} * i + int64_t{M.e} * j + 16384) >> 15;
        if (sx >= 0 && sy >= 0 && sx < e->width && sy < e->height)
          p->plane0[intptr_t{j} * p->pitch0 + i] =
              frame->plane0[static_cast<intptr_t>(sy) * frame->pitch0 + sx];
      }
    // 6, 7. Search range from the clearance to the border, then the search.
    const int64_t dist = minI(minI(left, top), minI(int64_t{out->width} - tw - left - 1,
                                                    int64_t{out->height} - th - top - 1));
    // The range is 15 percent of the mean side less the clearance, held between 0 and tw. For a
    // 120 x 120 target, a clearance of 10 gives 18 - 10 = 8, and one of 30 gives 0.
    const int64_t range64 = (15 * ((int64_t{tw} + th) >> 1)) / 100 - dist;
    const int32_t range = static_cast<int32_t>(range64 < 0 ? 0 : (range64 > tw ? tw : range64));
    const qel_kst_tak_ContourPoint start{left, top};
    const uint32_t found =
        qel_kst_tak_Kestrilon_searchPastePosition(e, out, p, &paste, &start, range);
    // Only these two codes abandon the target. After another code the work goes on with paste as
    // it stands, which was initialised to the target's own corner.
    if (found == QEL_ERROR_MALLOC || found == QEL_ERROR_PARAM) return found;
  }
  // The position is rounded down to even, 57 to 56, to stay on the chroma grid.
  paste.x &= ~1;
  paste.y &= ~1;
  std::fprintf(stderr, "p_pnt->x = %d, p_pnt->y = %d\n", paste.x, paste.y);
  // 8. Blend source and mask.
  ScopedImage mask(e->heap), source(e->heap);
  qel_kst_tak_FaceBlendJob job;
  job.target = t;
  job.model = M;
  job.originX = ox;
  job.originY = oy;
  job.regionW = regionW;
  job.regionH = regionH;
  job.left = left;
  job.top = top;
  job.frame = frame;
  job.out = out;
  job.baseFace = baseFace;
  job.pasteX = paste.x;
  job.pasteY = paste.y;
  job.margin = margin;
  job.tw = tw;
  job.th = th;
  job.baseFaceIndex = baseIndex;
  job.points = limits.points;
  job.radiiX = limits.radiiX;
  job.radiiY = limits.radiiY;
  // mask and source go in without an init here, so this step must size and fill them before
  // blockBlend reads their dimensions. The paste position reaches the blend only through the job;
  // the box itself starts margin pixels above and left of the target.
  const QelResult prepared =
      qel_kst_tak_Kestrilon_prepareFaceBlend(e, &job, mask.get(), source.get());
  if (prepared != 0) return prepared;
  // 9. Block blend of the box.
  blockBlend(source.get(), mask.get(), left - margin, top - margin, out);
  return QEL_OK;
}

}  // namespace

// Copies the base frame into out, then walks the target list once. A failing target does not stop
// the later ones; the result is the OR of the codes.
QelResult qel_kst_tak_Kestrilon_getImage(qel_kst_tak_Kestrilon* engine, qel_kst_tak_Image* out) {
  if (engine == nullptr || out == nullptr || engine->frames == nullptr ||
      engine->frameInfos == nullptr || engine->baseImageIndex < 0 ||
      engine->baseImageIndex >= engine->maxImageNum ||
      engine->frames[engine->baseImageIndex] == nullptr)
    return QEL_ERROR_PARAM;
  QelResult result = qel_kst_tak_Image_copy(out, engine->frames[engine->baseImageIndex]);
  // Nothing is pasted into an output that is not the frames' size and format.
  if (out->width != engine->width || out->height != engine->height ||
      out->format != engine->inputFormat || out->plane0 == nullptr)
    return result | QEL_ERROR_PARAM;
  const int32_t count = engine->faceNum + engine->addTargetNum;
  if (count <= 0) return result;
  const qel_kst_tak_PartialBlendWithMaskFunc kernel =
      qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(engine->inputFormat, 1);

  // Contour limits of every person of the base frame, each with the turn of
  // its own face target.
  qel_kst_tak_Heap* heap = engine->heap;
  const int32_t persons = engine->faceNum;
  Limits limits;
  int32_t* turned = nullptr;
  // A person count outside this range leaves limits unready: face targets then return
  // QEL_ERROR_MALLOC, while user targets are still blended.
  if (persons > 0 && persons <= engine->maxFaceNum) {
    limits.points = heapArrayAlloc<qel_kst_tak_ContourPoint>(heap, int64_t{persons} * 60);
    limits.radiiX = heapArrayAlloc<int32_t>(heap, int64_t{persons} * 60);
    limits.radiiY = heapArrayAlloc<int32_t>(heap, int64_t{persons} * 60);
    turned = heapArrayAlloc<int32_t>(heap, persons);
    if (limits.points != nullptr && limits.radiiX != nullptr && limits.radiiY != nullptr &&
        turned != nullptr) {
      const qel_kst_tak_KestrilonFrameInfo* base = engine->frameInfos[engine->baseImageIndex];
      for (int32_t p = 0; p < persons; ++p) {
        turned[p] = 0;
        const qel_kst_tak_FaceFinderFace* f =
            base != nullptr && base->faces != nullptr ? base->faces[p] : nullptr;
        const qel_kst_tak_KestrilonTarget* t = engine->targetHead;
        // The target is matched by id because slot p need not hold person p + 1. The first match
        // decides, a person without a face target keeps 0, and count bounds the walk.
        for (int32_t n = 0; f != nullptr && t != nullptr && n < count; ++n, t = t->next)
          if (t->isFace == 1 && t->id == f->id) {
            turned[p] = t->direction != 1 ? 1 : 0;
            break;
          }
      }
      limits.ready =
          qel_kst_tak_Kestrilon_calcFaceContourLimits(limits.points, limits.radiiX, limits.radiiY,
                                                      engine, engine->width / 50, turned) == 0;
    }
  }

  const qel_kst_tak_KestrilonTarget* t = engine->targetHead;
  for (int32_t n = 0; n < count && t != nullptr; ++n, t = t->next) {
    // The base frame's pixels are already in out. setBaseImage points every face target at the
    // base, so a face is pasted only after another frame has been chosen for it.
    if (t->imageIndex == engine->baseImageIndex) continue;
    if (t->imageIndex < 0 || t->imageIndex >= engine->imageNum ||
        t->imageIndex >= engine->maxImageNum || engine->frames[t->imageIndex] == nullptr ||
        engine->frameInfos[t->imageIndex] == nullptr) {
      result |= QEL_ERROR_PARAM;
      continue;
    }
    if (t->isFace == 1)
      result |= faceRoad(engine, t, limits, out);
    else
      result |= userRoad(engine, t, kernel, out);
  }
  // The buffers must outlive the loop, since each face job points into them through limits.
  heapArrayFree(heap, turned);
  heapArrayFree(heap, limits.points);
  heapArrayFree(heap, limits.radiiX);
  heapArrayFree(heap, limits.radiiY);
  return result;
}
