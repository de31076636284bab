// Masked affine blend kernels and their getters.
#include "engine/BlendAffine.h"

#include "engine/Compose.h"
#include "runtime/KernelChoice.h"

#include <atomic>
#include <cstdint>

namespace {

using qel::blendMix;

// The ranges are half-open, so a mask that misses dst altogether gives i0 == i1 or j0 == j1 and
// the kernels' loops draw nothing without a separate test.
struct Area {
  int32_t i0, i1, j0, j1;  // mask columns [i0, i1) and rows [j0, j1) that land inside dst
};

// The row size is computed in 64 bits so that width x 3 cannot overflow before it is compared. A
// size of zero passes and leads to empty loops. A negative pitch fails, because the width has
// already been found to be at least 0.
bool planeOk(const qel_kst_tak_Image* img, int32_t bytesPerPixel) {
  return img->plane0 != nullptr && img->width >= 0 && img->height >= 0 &&
         img->pitch0 >= int64_t{img->width} * bytesPerPixel;
}

// Chroma is stored as interleaved byte pairs, one per two luma columns, so an odd width rounds up:
// 5 columns need 3 pairs, or 6 bytes. The kernels address up to (height + 1) / 2 rows of plane1,
// which the caller must provide.
bool chromaOk(const qel_kst_tak_Image* img) {
  return img->plane1 != nullptr && img->pitch1 >= ((img->width + 1) & ~1);
}

// The checks every kernel makes before it touches a pixel.
bool argsOk(const qel_kst_tak_Mvec6F32* m, const qel_kst_tak_BlendPoint* start,
            const qel_kst_tak_BlendPoint* dstPoint, const qel_kst_tak_Image* mask,
            const qel_kst_tak_Image* src, const qel_kst_tak_Image* dst, ImageFormat format) {
  // This must come first, since every later check reads through these pointers.
  if (m == nullptr || start == nullptr || dstPoint == nullptr || mask == nullptr ||
      src == nullptr || dst == nullptr)
    return false;
  // No kernel converts between formats, so src and dst must both have the kernel's own format; the
  // mask is one byte per pixel.
  if (mask->format != QEL_FORMAT_UINT8 || src->format != format || dst->format != format)
    return false;
  const int32_t bpp = format == QEL_FORMAT_RGB888 ? 3 : 1;
  if (!planeOk(mask, 1) || !planeOk(src, bpp) || !planeOk(dst, bpp)) return false;
  // Only the semiplanar kernels read plane1, so RGB images may leave it null.
  if (format == QEL_FORMAT_YUV420_SEMIPLANAR && (!chromaOk(src) || !chromaOk(dst))) return false;
  return true;
}

// Example in x: dst is 5 wide, the mask 10 wide and dstPoint->x is -3. Then i0 = 3 and iw = 5 + 3
// = 8, so mask columns 3 to 7 land on dst columns 0 to 4. With x = 7 instead, iw is -2, i1 becomes
// 0 and the range is empty. The arithmetic is in 64 bits so that negating or subtracting an
// extreme offset cannot overflow.
Area clipArea(const qel_kst_tak_BlendPoint* dstPoint, const qel_kst_tak_Image* mask,
              const qel_kst_tak_Image* dst) {
  Area a;
  const int64_t dx = dstPoint->x, dy = dstPoint->y;
  a.i0 = static_cast<int32_t>(dx < 0 ? (-dx < mask->width ? -dx : mask->width) : 0);
  a.j0 = static_cast<int32_t>(dy < 0 ? (-dy < mask->height ? -dy : mask->height) : 0);
  const int64_t iw = int64_t{dst->width} - dx, jh = int64_t{dst->height} - dy;
  a.i1 = static_cast<int32_t>(iw < 0 ? 0 : (iw < mask->width ? iw : mask->width));
  a.j1 = static_cast<int32_t>(jh < 0 ? 0 : (jh < mask->height ? jh : mask->height));
  if (a.i1 < a.i0) a.i1 = a.i0;
  if (a.j1 < a.j0) a.j1 = a.j0;
  return a;
}

// Source position (Q15, rounding term included) of mask pixel (i, j).
inline void position(const qel_kst_tak_Mvec6F32* m, const qel_kst_tak_BlendPoint* start, int32_t i,
                     int32_t j, int64_t* sx, int64_t* sy) {
  // The mask pixel is first moved by start, then mapped by the model. Both results are linear in
  // i, so a row loop may call this once and then add a to sx and d to sy per column, with the same
  // values as a call for each pixel.
  const int64_t x = int64_t{start->x} + i, y = int64_t{start->y} + j;
  *sx = m->a * x + m->b * y + m->c + 16384;
  *sy = m->d * x + m->e * y + m->f + 16384;
}

// Bilinear weights of the neighbours of (px, py) that lie inside a w x h
// plane; sum is the total of the weights used.
struct Bilinear {
  // The digits give the x and y offset of the neighbour: w10 is the one to the right, w01 the one
  // below.
  int32_t w00, w10, w01, w11;
  int32_t sum;
};

inline Bilinear bilinearWeights(int64_t px, int64_t py, int32_t fx, int32_t fy, int32_t w,
                                int32_t h) {
  // Example: fx = 16384 and fy = 8192 give p = 4096, so the weights are 12288, 12288, 4096 and
  // 4096. With all four neighbours inside, the p terms cancel and the sum is exactly 32768,
  // whatever p lost in the shift.
  const int32_t p = (fx * fy) >> 15;
  Bilinear b;
  // Both neighbours are tested against both ends because the chroma pass can ask for px = -1,
  // where only the right-hand column exists.
  const bool in0x = px >= 0 && px < w, in1x = px + 1 >= 0 && px + 1 < w;
  const bool in0y = py >= 0 && py < h, in1y = py + 1 >= 0 && py + 1 < h;
  b.w00 = in0x && in0y ? 32768 - fx - fy + p : 0;
  b.w10 = in1x && in0y ? fx - p : 0;
  b.w01 = in0x && in1y ? fy - p : 0;
  b.w11 = in1x && in1y ? p : 0;
  b.sum = b.w00 + b.w10 + b.w01 + b.w11;
  return b;
}

// Weighted sample of channel ch of a plane with bpp bytes per pixel; the
// caller has checked b.sum > 0.
inline int32_t bilinearSample(const uint8_t* plane, intptr_t pitch, int32_t bpp, int32_t ch,
                              int64_t px, int64_t py, const Bilinear& b) {
  int64_t s = 0;
  const intptr_t x0 = static_cast<intptr_t>(px), y0 = static_cast<intptr_t>(py);
  // A zero weight also marks a neighbour outside the plane, so these tests are what keeps the
  // reads in bounds, not just a shortcut.
  if (b.w00) s += int64_t{b.w00} * plane[y0 * pitch + x0 * bpp + ch];
  if (b.w10) s += int64_t{b.w10} * plane[y0 * pitch + (x0 + 1) * bpp + ch];
  if (b.w01) s += int64_t{b.w01} * plane[(y0 + 1) * pitch + x0 * bpp + ch];
  if (b.w11) s += int64_t{b.w11} * plane[(y0 + 1) * pitch + (x0 + 1) * bpp + ch];
  // Dividing by the weights used, rather than shifting by 15, keeps the brightness at the borders,
  // where some neighbours are missing and the sum is below 32768.
  return static_cast<int32_t>(s / b.sum);
}

// The semiplanar kernels fill and read factor[0] only; the other two entries are then
// uninitialised.
struct Gain {
  int64_t factor[3];  // dstMeans[k] x (32767 / srcMeans[k])
};

// The means are needed for the first channels entries only. A source mean of zero or less is
// refused, which also rules out division by zero.
bool makeGain(const int32_t* srcMeans, const int32_t* dstMeans, int32_t channels, Gain* g) {
  if (srcMeans == nullptr || dstMeans == nullptr) return false;
  for (int32_t k = 0; k < channels; ++k) {
    if (srcMeans[k] <= 0) return false;
    // The integer division comes first and drops its remainder: means of 100 and 120 give 32767 /
    // 100 = 327 and a factor of 39240, a Q15 gain of about 1.1975.
    g->factor[k] = int64_t{dstMeans[k]} * (32767 / srcMeans[k]);
  }
  return true;
}

// With the factor 39240, a value of 100 becomes (3924000 + 256) >> 15 = 119. Gains above one can
// pass 255 and a negative destination mean gives a negative product, hence the clamp at both ends.
inline int32_t compensate(int32_t v, int64_t factor) {
  const int64_t r = (factor * v + 256) >> 15;
  return r < 0 ? 0 : (r > 255 ? 255 : static_cast<int32_t>(r));
}

// gain is read only when kComp is true, so the plain variants may pass null.
template <bool kBilinear, bool kComp>
QelResult rgbKernel(const qel_kst_tak_Mvec6F32* m, const qel_kst_tak_BlendPoint* start,
                    const qel_kst_tak_BlendPoint* dstPoint, const Gain* gain,
                    const qel_kst_tak_Image* mask, const qel_kst_tak_Image* src,
                    qel_kst_tak_Image* dst) {
  if (!argsOk(m, start, dstPoint, mask, src, dst, QEL_FORMAT_RGB888)) return QEL_ERROR_PARAM;
  const Area ar = clipArea(dstPoint, mask, dst);
  const int32_t w = src->width, h = src->height;
  for (int32_t j = ar.j0; j < ar.j1; ++j) {
    int64_t sx, sy;
    // The start is taken at the clipped column ar.i0, not at 0, to match the first mask pixel
    // visited.
    position(m, start, ar.i0, j, &sx, &sy);
    const uint8_t* mrow = mask->plane0 + intptr_t{j} * mask->pitch0;
    uint8_t* drow = dst->plane0 + (intptr_t{dstPoint->y} + j) * dst->pitch0;
    // The steps sit in the loop header so that a skipped pixel still advances the source position.
    for (int32_t i = ar.i0; i < ar.i1; ++i, sx += m->a, sy += m->d) {
      const int32_t mk = mrow[i];
      if (mk == 0) continue;
      const int64_t px = sx >> 15, py = sy >> 15;
      // The test is made on the 64-bit position before it is narrowed to a pointer offset, so a
      // far-off position cannot wrap back into the picture.
      if (px < 0 || py < 0 || px >= w || py >= h) continue;
      uint8_t* o = drow + (intptr_t{dstPoint->x} + i) * 3;
      int32_t v[3];
      if (kBilinear) {
        const Bilinear b = bilinearWeights(px, py, static_cast<int32_t>(sx & 32767),
                                           static_cast<int32_t>(sy & 32767), w, h);
        // Possible even though (px, py) is inside: at the bottom right pixel only w00 counts, and
        // with fx = fy = 32767 it is 32768 - 65534 + 32766 = 0. Dividing by that sum would fail.
        if (b.sum == 0) continue;
        for (int32_t k = 0; k < 3; ++k)
          v[k] = bilinearSample(src->plane0, src->pitch0, 3, k, px, py, b);
      } else {
        const uint8_t* s =
            src->plane0 + static_cast<intptr_t>(py) * src->pitch0 + static_cast<intptr_t>(px) * 3;
        for (int32_t k = 0; k < 3; ++k) v[k] = s[k];
      }
      for (int32_t k = 0; k < 3; ++k) {
        // Compensation acts on the sampled source value before the mix, so the destination's own
        // pixels are never scaled.
        if (kComp) v[k] = compensate(v[k], gain->factor[k]);
        o[k] = blendMix(v[k], mk, o[k]);
      }
    }
  }
  return QEL_OK;
}

// Bilinear luma row with optional compensation of the interpolated value.
template <bool kComp>
void lumaRow(const qel::BlendLumaRowArgs& r, int64_t factor) {
  // mask and dst already point at the first pixel of the run, and sx, sy belong to that same
  // pixel; k counts from there. A count of zero does nothing.
  int64_t sx = r.sx, sy = r.sy;
  for (int32_t k = 0; k < r.count; ++k, sx += r.a, sy += r.d) {
    const int32_t mk = r.mask[k];
    if (mk == 0) continue;
    const int64_t px = sx >> 15, py = sy >> 15;
    if (px < 0 || py < 0 || px >= r.srcW || py >= r.srcH) continue;
    const Bilinear b = bilinearWeights(px, py, static_cast<int32_t>(sx & 32767),
                                       static_cast<int32_t>(sy & 32767), r.srcW, r.srcH);
    if (b.sum == 0) continue;
    int32_t v = bilinearSample(r.src, r.srcPitch, 1, 0, px, py, b);
    if (kComp) v = compensate(v, factor);
    r.dst[k] = blendMix(v, mk, r.dst[k]);
  }
}

// Chroma pass of the bilinear YUV kernel: one sample per 2 x 2 block of the
// mask, taken in the chroma plane at the position of the block's centre, so
// that an identity model maps every chroma pair onto itself.
void yuvChromaPass(const qel_kst_tak_Mvec6F32* m, const qel_kst_tak_BlendPoint* start,
                   const qel_kst_tak_BlendPoint* dstPoint, const qel_kst_tak_Image* mask,
                   const qel_kst_tak_Image* src, qel_kst_tak_Image* dst) {
  const int32_t w = src->width, h = src->height;
  // An odd size has one more chroma sample for its last column or row, so 5 luma columns give 3
  // pairs.
  const int32_t cw = (w + 1) >> 1, ch = (h + 1) >> 1;
  const int64_t dstRowBytes = (int64_t{dst->width} + 1) & ~int64_t{1};
  const int64_t dstRows = (int64_t{dst->height} + 1) >> 1;
  // Rounding down to even keeps each write on the first byte of a pair; an odd offset would swap
  // the two chroma channels. An x of 5 gives 4, and -3 gives -4.
  const int64_t colBase = int64_t{dstPoint->x} & ~int64_t{1};
  // The block centre lies half a pixel right and half a pixel down from its first pixel, which in
  // the source is half of a + b in x and half of d + e in y.
  const int64_t half = (int64_t{m->a} + m->b) >> 1, halfY = (int64_t{m->d} + m->e) >> 1;
  // This loop runs over the whole mask and tests each pair itself, because clipArea's luma limits
  // may be odd and would shift the 2 x 2 grid.
  for (int32_t j = 0; j < mask->height; j += 2) {
    const int64_t crow = (int64_t{dstPoint->y} + j) >> 1;
    if (crow < 0 || crow >= dstRows) continue;
    const uint8_t* mrow = mask->plane0 + intptr_t{j} * mask->pitch0;
    uint8_t* drow = dst->plane1 + static_cast<intptr_t>(crow) * dst->pitch1;
    for (int32_t i = 0; i < mask->width; i += 2) {
      const int64_t col = colBase + i;
      if (col < 0 || col + 1 >= dstRowBytes) continue;
      // The block's top-left mask value stands for all four pixels and weights both chroma bytes.
      const int32_t mk = mrow[i];
      if (mk == 0) continue;
      int64_t sx, sy;
      position(m, start, i, j, &sx, &sy);
      const int64_t px = sx >> 15, py = sy >> 15;
      if (px < 0 || py < 0 || px >= w || py >= h) continue;
      // Luma position of the block centre, minus the chroma sample's centre
      // offset of half a luma pixel, halved into chroma units (Q15).
      const int64_t cx = (sx - 32768 + half) >> 1, cy = (sy - 32768 + halfY) >> 1;
      const int64_t cpx = cx >> 15, cpy = cy >> 15;
      const Bilinear b = bilinearWeights(cpx, cpy, static_cast<int32_t>(cx & 32767),
                                         static_cast<int32_t>(cy & 32767), cw, ch);
      // Near the left edge cx can be negative: -8192 gives cpx = -1 and a fraction of 24576, and
      // the sample then comes from column 0 alone.
      if (b.sum == 0) continue;
      const int32_t u = bilinearSample(src->plane1, src->pitch1, 2, 0, cpx, cpy, b);
      const int32_t v = bilinearSample(src->plane1, src->pitch1, 2, 1, cpx, cpy, b);
      uint8_t* o = drow + col;
      o[0] = blendMix(u, mk, o[0]);
      o[1] = blendMix(v, mk, o[1]);
    }
  }
}

template <bool kComp>
QelResult yuvBilinearKernel(const qel_kst_tak_Mvec6F32* m, const qel_kst_tak_BlendPoint* start,
                            const qel_kst_tak_BlendPoint* dstPoint, const Gain* gain,
                            const qel_kst_tak_Image* mask, const qel_kst_tak_Image* src,
                            qel_kst_tak_Image* dst) {
  if (!argsOk(m, start, dstPoint, mask, src, dst, QEL_FORMAT_YUV420_SEMIPLANAR))
    return QEL_ERROR_PARAM;
  yuvChromaPass(m, start, dstPoint, mask, src, dst);
  const Area ar = clipArea(dstPoint, mask, dst);
  // The row function is fetched once per call, so switching to scalar meanwhile affects the next
  // blend, not this one.
  const qel::BlendLumaRowFn row = qel::blendLumaRow();
  for (int32_t j = ar.j0; j < ar.j1; ++j) {
    qel::BlendLumaRowArgs r;
    r.src = src->plane0;
    r.srcPitch = src->pitch0;
    r.srcW = src->width;
    r.srcH = src->height;
    // mask, dst and the position below must all start at column ar.i0, since the row function
    // counts from zero.
    r.mask = mask->plane0 + intptr_t{j} * mask->pitch0 + ar.i0;
    r.dst = dst->plane0 + (intptr_t{dstPoint->y} + j) * dst->pitch0 + dstPoint->x + ar.i0;
    position(m, start, ar.i0, j, &r.sx, &r.sy);
    r.a = m->a;
    r.d = m->d;
    r.count = ar.i1 - ar.i0;
    if (kComp) {
      // The selected row function takes no gain, so compensated rows go through the template
      // directly. Only luma is compensated; the chroma pass above has no gain either.
      lumaRow<true>(r, gain->factor[0]);
    } else {
      row(r);
    }
  }
  return QEL_OK;
}

template <bool kComp>
QelResult yuvNearestKernel(const qel_kst_tak_Mvec6F32* m, const qel_kst_tak_BlendPoint* start,
                           const qel_kst_tak_BlendPoint* dstPoint, const Gain* gain,
                           const qel_kst_tak_Image* mask, const qel_kst_tak_Image* src,
                           qel_kst_tak_Image* dst) {
  if (!argsOk(m, start, dstPoint, mask, src, dst, QEL_FORMAT_YUV420_SEMIPLANAR))
    return QEL_ERROR_PARAM;
  const int32_t w = src->width, h = src->height;
  const int64_t dstRowBytes = (int64_t{dst->width} + 1) & ~int64_t{1};
  const int64_t dstRows = (int64_t{dst->height} + 1) >> 1;
  for (int32_t j = 0; j < mask->height; j += 2) {
    for (int32_t i = 0; i < mask->width; i += 2) {
      int64_t sx, sy;
      // The model is evaluated once per 2 x 2 block, at its top-left pixel. The four luma pixels
      // and the chroma pair are then copied from one source block without turning or scaling
      // inside it.
      position(m, start, i, j, &sx, &sy);
      // Snapping to even ties the luma block to one chroma pair: a position of (7, 5) becomes (6,
      // 4), which uses luma columns 6 and 7 and chroma row 2.
      const int64_t px = (sx >> 15) & ~int64_t{1}, py = (sy >> 15) & ~int64_t{1};
      // The whole 2 x 2 source block must lie inside (odd sizes included).
      if (px < 0 || py < 0 || px + 1 >= w || py + 1 >= h) continue;
      for (int32_t v = 0; v < 2; ++v) {
        const int64_t dy = int64_t{dstPoint->y} + j + v;
        // Destination and mask limits are tested per pixel, so a block that straddles an edge, or
        // the last row or column of an odd mask, is still drawn in part.
        if (j + v >= mask->height || dy < 0 || dy >= dst->height) continue;
        for (int32_t u = 0; u < 2; ++u) {
          const int64_t dx = int64_t{dstPoint->x} + i + u;
          if (i + u >= mask->width || dx < 0 || dx >= dst->width) continue;
          const int32_t mk = mask->plane0[intptr_t{j + v} * mask->pitch0 + i + u];
          if (mk == 0) continue;
          int32_t s = src->plane0[static_cast<intptr_t>(py + v) * src->pitch0 +
                                  static_cast<intptr_t>(px + u)];
          if (kComp) s = compensate(s, gain->factor[0]);
          uint8_t* o = dst->plane0 + static_cast<intptr_t>(dy) * dst->pitch0 + dx;
          *o = blendMix(s, mk, *o);
        }
      }
      const int64_t crow = (int64_t{dstPoint->y} + j) >> 1;
      const int64_t col = (int64_t{dstPoint->x} & ~int64_t{1}) + i;
      // Luma is already written here, so skipping affects only the chroma pair.
      if (crow < 0 || crow >= dstRows || col < 0 || col + 1 >= dstRowBytes) continue;
      const uint8_t* mrow = mask->plane0 + intptr_t{j} * mask->pitch0;
      const int32_t mu = mrow[i];
      // The two chroma bytes take their weights from the two mask pixels of the block's top row.
      // In the last column of an odd mask there is no second pixel, so the first is used for both.
      const int32_t mv = i + 1 < mask->width ? mrow[i + 1] : mu;
      // px serves as a byte offset without halving: two luma columns share one two-byte pair, and
      // px is even.
      const uint8_t* s =
          src->plane1 + static_cast<intptr_t>(py >> 1) * src->pitch1 + static_cast<intptr_t>(px);
      uint8_t* o = dst->plane1 + static_cast<intptr_t>(crow) * dst->pitch1 + col;
      if (mu != 0) o[0] = blendMix(s[0], mu, o[0]);
      if (mv != 0) o[1] = blendMix(s[1], mv, o[1]);
    }
  }
  return QEL_OK;
}

// Shared by both kernel getters below, and atomic so that it may be set while other threads ask
// for kernels.
std::atomic<bool> gForceScalar{false};

}  // namespace

namespace qel {

void blendLumaRowScalar(const BlendLumaRowArgs& args) {
  lumaRow<false>(args, 0);
}

// Functions already fetched from the getters are not changed; callers see the new setting at their
// next request.
void blendForceScalar(bool on) {
  gForceScalar.store(on);
}

// The search kernel follows the same switch as the blend, so one call puts both on their scalar
// versions.
SearchRowSadFn searchRowSad() {
  return gForceScalar.load() || referenceKernelsForced() ? searchRowSadScalar : searchRowSadSse2;
}

BlendLumaRowFn blendLumaRow() {
  // SSE2 is present on every target of this library (x86 with -msse2).
  return gForceScalar.load() || referenceKernelsForced() ? blendLumaRowScalar : blendLumaRowSse2;
}

}  // namespace qel

QelResult qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Nearest(QEL_BLEND_KERNEL_ARGS) {
  return rgbKernel<false, false>(m, start, dstPoint, nullptr, mask, src, dst);
}
QelResult qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Bilinear(QEL_BLEND_KERNEL_ARGS) {
  return rgbKernel<true, false>(m, start, dstPoint, nullptr, mask, src, dst);
}
QelResult qel_kst_tak_Image_AlphaBlendRGB888_partialColorCompensatedBlendWithMask_Nearest(
    QEL_BLEND_CC_KERNEL_ARGS) {
  // The gain lives on the stack and is used only during the call. Bad means are reported before
  // any pixel is written.
  Gain g;
  if (!makeGain(srcMeans, dstMeans, 3, &g)) return QEL_ERROR_PARAM;
  return rgbKernel<false, true>(m, start, dstPoint, &g, mask, src, dst);
}
QelResult qel_kst_tak_Image_AlphaBlendRGB888_partialColorCompensatedBlendWithMask_Bilinear(
    QEL_BLEND_CC_KERNEL_ARGS) {
  Gain g;
  if (!makeGain(srcMeans, dstMeans, 3, &g)) return QEL_ERROR_PARAM;
  return rgbKernel<true, true>(m, start, dstPoint, &g, mask, src, dst);
}
QelResult qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Nearest(
    QEL_BLEND_KERNEL_ARGS) {
  return yuvNearestKernel<false>(m, start, dstPoint, nullptr, mask, src, dst);
}
QelResult qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Bilinear(
    QEL_BLEND_KERNEL_ARGS) {
  return yuvBilinearKernel<false>(m, start, dstPoint, nullptr, mask, src, dst);
}
QelResult qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialColorCompensatedBlendWithMask_Nearest(
    QEL_BLEND_CC_KERNEL_ARGS) {
  Gain g;
  // One channel only: the kernel compensates luma, so just the first entry of each mean array is
  // read.
  if (!makeGain(srcMeans, dstMeans, 1, &g)) return QEL_ERROR_PARAM;
  return yuvNearestKernel<true>(m, start, dstPoint, &g, mask, src, dst);
}
QelResult
qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialColorCompensatedBlendWithMask_Bilinear(
    QEL_BLEND_CC_KERNEL_ARGS) {
  Gain g;
  if (!makeGain(srcMeans, dstMeans, 1, &g)) return QEL_ERROR_PARAM;
  return yuvBilinearKernel<true>(m, start, dstPoint, &g, mask, src, dst);
}

// Algorithm 0 is nearest and 1 is bilinear. Any other value or format gives null, which the caller
// must test before calling. The kernel checks the images' formats again itself, so a mismatch
// returns QEL_ERROR_PARAM.
qel_kst_tak_PartialBlendWithMaskFunc qel_kst_tak_Image_AlphaBlend_getPartialBlendWithMaskFunc(
    ImageFormat format, int32_t algorithm) {
  if (format == QEL_FORMAT_YUV420_SEMIPLANAR) {
    if (algorithm == 1)
      return qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Bilinear;
    if (algorithm == 0)
      return qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialBlendWithMask_Nearest;
  } else if (format == QEL_FORMAT_RGB888) {
    if (algorithm == 1) return qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Bilinear;
    if (algorithm == 0) return qel_kst_tak_Image_AlphaBlendRGB888_partialBlendWithMask_Nearest;
  }
  return nullptr;
}

// Accepts the same formats and algorithm numbers as the plain getter, but the functions returned
// also take the source and destination means, hence the separate pointer type.
qel_kst_tak_PartialColorCompensatedBlendWithMaskFunc
qel_kst_tak_Image_AlphaBlend_getPartialColorCompensatedBlendWithMaskFunc(ImageFormat format,
                                                                         int32_t algorithm) {
  if (format == QEL_FORMAT_YUV420_SEMIPLANAR) {
    if (algorithm == 1)
      return qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialColorCompensatedBlendWithMask_Bilinear;
    if (algorithm == 0)
      return qel_kst_tak_Image_AlphaBlendYuv420Semiplanar_partialColorCompensatedBlendWithMask_Nearest;
  } else if (format == QEL_FORMAT_RGB888) {
    if (algorithm == 1)
      return qel_kst_tak_Image_AlphaBlendRGB888_partialColorCompensatedBlendWithMask_Bilinear;
    if (algorithm == 0)
      return qel_kst_tak_Image_AlphaBlendRGB888_partialColorCompensatedBlendWithMask_Nearest;
  }
  return nullptr;
}
