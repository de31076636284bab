// Face blend preparation: the blend source (the chosen frame placed at the
// paste point, or warped by the whole model when the placed pixels disagree
// with the output too much), the difference image, the seam drawn into the
// mask, and the box-filter feathering of the mask at about 2^18 pixels.
#include <cstdint>

#include "engine/Compose.h"
#include "engine/ScopedImage.h"
#include "image/ImageClear.h"
#include "runtime/HeapBlocks.h"

using qel::composeScaled;
using qel::heapArrayAlloc;
using qel::heapArrayFree;
using qel::ScopedImage;

namespace {

inline uint8_t& px(qel_kst_tak_Image* img, int32_t x, int32_t y) {
  return img->plane0[intptr_t{y} * img->pitch0 + x];
}
inline uint8_t& cpx(qel_kst_tak_Image* img, int32_t byteX, int32_t row) {
  return img->plane1[intptr_t{row} * img->pitch1 + byteX];
}
inline uint8_t cpx(const qel_kst_tak_Image* img, int32_t byteX, int32_t row) {
  return img->plane1[intptr_t{row} * img->pitch1 + byteX];
}
inline uint8_t px(const qel_kst_tak_Image* img, int32_t x, int32_t y) {
  return img->plane0[intptr_t{y} * img->pitch0 + x];
}

bool isYuv420sp(const qel_kst_tak_Image* img) {
  return img != nullptr && img->format == QEL_FORMAT_YUV420_SEMIPLANAR && img->plane0 != nullptr &&
         img->plane1 != nullptr && img->width > 0 && img->height > 0;
}

// Box-filter feathering of a hard mask: the edge moves out from the contour
// and falls from 255 to 0 over about a sixteenth of the box width.
void feather(qel_kst_tak_Heap* heap, qel_kst_tak_Image* mask) {
  const int32_t W = mask->width, H = mask->height;
  const int64_t s = qel::composeWorkScale(W, H);
  const int64_t w2 = composeScaled(W, s), h2 = composeScaled(H, s);
  if (w2 < 1 || h2 < 1 || w2 > 0x7FFF || h2 > 0x7FFF) return;
  const int32_t Wk = static_cast<int32_t>(w2), Hk = static_cast<int32_t>(h2);
  ScopedImage work(heap);
  if (!work.init(Wk, Hk, QEL_FORMAT_UINT8)) return;
  qel_kst_tak_Image* w = work.get();
  {
    const int64_t xs = (int64_t{W} << 15) / Wk, ys = (int64_t{H} << 15) / Hk;
    for (int32_t j = 0; j < Hk; ++j) {
      int64_t sy = (j * ys + 16384) >> 15;
      if (sy > H - 1) sy = H - 1;
      for (int32_t i = 0; i < Wk; ++i) {
        int64_t sx = (i * xs + 16384) >> 15;
        if (sx > W - 1) sx = W - 1;
        px(w, i, j) = px(mask, static_cast<int32_t>(sx), static_cast<int32_t>(sy));
      }
    }
  }
  const int64_t K = composeScaled(s, W >> 4) | 1;
  if (K >= Wk) return;
  const int32_t h = static_cast<int32_t>((K - 1) >> 1);
  const int32_t tw = Wk + 2 * h, th = Hk + 2 * h;
  uint32_t* table = heapArrayAlloc<uint32_t>(heap, int64_t{tw} * th);
  if (table == nullptr) return;
  // Summed-area table over the copy padded by h with its edge values repeated.
  for (int32_t y = 0; y < th; ++y) {
    const int32_t sy = y - h < 0 ? 0 : (y - h > Hk - 1 ? Hk - 1 : y - h);
    uint32_t rowSum = 0;
    uint32_t* row = table + intptr_t{y} * tw;
    const uint32_t* above = y > 0 ? row - tw : nullptr;
    for (int32_t x = 0; x < tw; ++x) {
      const int32_t sx = x - h < 0 ? 0 : (x - h > Wk - 1 ? Wk - 1 : x - h);
      rowSum += px(w, sx, sy);
      row[x] = rowSum + (above != nullptr ? above[x] : 0);
    }
  }
  // The 2h x 2h box ending at (x + h, y + h), scaled by 2.5 / K^2 (64-bit:
  // the scaled sum of a large box does not fit 32 bits).
  const int64_t divisor = 100 * K * K;
  for (int32_t y = 0; y < Hk; ++y) {
    const uint32_t* top = table + intptr_t{y} * tw;
    const uint32_t* bottom = table + (intptr_t{y} + 2 * h) * tw;
    for (int32_t x = 0; x < Wk; ++x) {
      const int64_t sum = int64_t{bottom[x + 2 * h]} - bottom[x] - top[x + 2 * h] + top[x];
      const int64_t v = (sum * 250) / divisor;
      px(w, x, y) = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
  heapArrayFree(heap, table);
  // Bilinear back into the mask.
  const int64_t xs = (int64_t{Wk} << 15) / W, ys = (int64_t{Hk} << 15) / H;
  for (int32_t j = 0; j < H; ++j) {
    const int64_t fy = j * ys, y0 = fy >> 15;
    // Each pair of weights sums exactly to its unit (256, 128), so a flat 255
    // stays 255: truncating both weights separately would lose up to 3 levels.
    const int64_t wy1 = (fy - (y0 << 15)) >> 7, wy0 = 256 - wy1;
    const int32_t ya = static_cast<int32_t>(y0 < Hk - 1 ? y0 : Hk - 1);
    const int32_t yb = static_cast<int32_t>(y0 + 1 < Hk - 1 ? y0 + 1 : Hk - 1);
    for (int32_t i = 0; i < W; ++i) {
      const int64_t fx = i * xs, x0 = fx >> 15;
      const int64_t wx1 = (fx - (x0 << 15)) >> 8, wx0 = 128 - wx1;
      const int32_t xa = static_cast<int32_t>(x0 < Wk - 1 ? x0 : Wk - 1);
      const int32_t xb = static_cast<int32_t>(x0 + 1 < Wk - 1 ? x0 + 1 : Wk - 1);
      const int64_t v = (((px(w, xa, ya) * wx0 + px(w, xb, ya) * wx1) * wy0 +
                          (px(w, xa, yb) * wx0 + px(w, xb, yb) * wx1) * wy1) +
                         16384) >>
                        15;
      px(mask, i, j) = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
}

}  // namespace

namespace qel {
void composeFeatherMask(qel_kst_tak_Heap* heap, qel_kst_tak_Image* mask) {
  feather(heap, mask);
}
}  // namespace qel

QelResult qel_kst_tak_Kestrilon_prepareFaceBlend(const qel_kst_tak_Kestrilon* engine,
                                                 const qel_kst_tak_FaceBlendJob* job,
                                                 qel_kst_tak_Image* mask,
                                                 qel_kst_tak_Image* source) {
  if (engine == nullptr || job == nullptr || mask == nullptr || source == nullptr ||
      job->target == nullptr || job->baseFace == nullptr || !isYuv420sp(job->frame) ||
      !isYuv420sp(job->out) || job->frame->width != engine->width ||
      job->frame->height != engine->height || job->tw < 2 || job->th < 2 || job->margin < 0 ||
      int64_t{job->tw} + 2 * int64_t{job->margin} > 0x7FFF ||
      int64_t{job->th} + 2 * int64_t{job->margin} > 0x7FFF)
    return QEL_ERROR_PARAM;
  qel_kst_tak_Heap* heap = engine->heap;
  const qel_kst_tak_Image* frame = job->frame;
  const qel_kst_tak_Image* out = job->out;
  const qel_kst_tak_Mvec6F32& M = job->model;
  const int32_t Wb = job->tw + 2 * job->margin, Hb = job->th + 2 * job->margin;
  const int32_t bx0 = job->left - job->margin, by0 = job->top - job->margin;
  const int32_t fw = engine->width, fh = engine->height;

  // 1. Placement of the supplying region's centre at the searched position.
  const int64_t uc = (Wb >> 1) + int64_t{job->pasteX} - job->left;
  const int64_t vc = (Hb >> 1) + int64_t{job->pasteY} - job->top;
  const int64_t cx = int64_t{job->originX} + (job->regionW >> 1);
  const int64_t cy = int64_t{job->originY} + (job->regionH >> 1);
  const int64_t X0 = cx * 32768 - (M.a * uc + M.b * vc);
  const int64_t Y0 = cy * 32768 - (M.d * uc + M.e * vc);

  // 2. Placed warp.
  if (qel_kst_tak_Image_init(source, Wb, Hb, nullptr, QEL_FORMAT_YUV420_SEMIPLANAR) != 0)
    return QEL_ERROR_MALLOC;
  ScopedImage outside(heap), d(heap), b(heap);
  if (!outside.init(Wb, Hb, QEL_FORMAT_UINT8)) return QEL_ERROR_MALLOC;
  qel_kst_tak_ImageYuv420Semiplanar_clear(source, 0, 128, 128);
  qel_kst_tak_ImageUint8_clear(outside.get(), 0);
  for (int32_t j = 0; j < Hb; ++j) {
    for (int32_t i = 0; i < Wb; ++i) {
      const int64_t sx = (X0 + M.a * i + M.b * j + 16384) >> 15;
      const int64_t sy = (Y0 + M.d * i + M.e * j + 16384) >> 15;
      const bool in = sx >= 0 && sy >= 0 && sx < fw && sy < fh;
      if (!in) {
        px(outside.get(), i, j) = 255;
        continue;
      }
      px(source, i, j) = px(frame, static_cast<int32_t>(sx), static_cast<int32_t>(sy));
      if ((i & 1) == 0 && (j & 1) == 0) {
        const int32_t col = static_cast<int32_t>(sx) & ~1, row = static_cast<int32_t>(sy) >> 1;
        cpx(source, i, j >> 1) = cpx(frame, col, row);
        cpx(source, i + 1, j >> 1) = cpx(frame, col + 1, row);
      }
    }
  }

  // 3. Difference D and the output's pixels B inside the output.
  if (!d.init(Wb, Hb, QEL_FORMAT_UINT8) || !b.init(Wb, Hb, QEL_FORMAT_YUV420_SEMIPLANAR))
    return QEL_ERROR_MALLOC;
  qel_kst_tak_ImageUint8_clear(d.get(), 0);
  qel_kst_tak_ImageYuv420Semiplanar_clear(b.get(), 0, 128, 128);
  const int32_t outW = out->width, outH = out->height;
  const int32_t c0 = ((bx0 < 0 ? -bx0 : 0) + 1) & ~1, r0 = ((by0 < 0 ? -by0 : 0) + 1) & ~1;
  const int32_t overX = bx0 + Wb - outW, overY = by0 + Hb - outH;
  const int32_t cr = ((overX > 0 ? overX : 0) + 1) & ~1, rr = ((overY > 0 ? overY : 0) + 1) & ~1;
  for (int32_t r = r0; r <= Hb - 2 - rr; r += 2) {
    for (int32_t c = c0; c <= Wb - 2 - cr; c += 2) {
      for (int32_t v = 0; v < 2; ++v)
        for (int32_t u = 0; u < 2; ++u) {
          const uint8_t o = px(out, bx0 + c + u, by0 + r + v);
          if (px(outside.get(), c + u, r + v) == 0) {
            const int32_t diff = int32_t{px(source, c + u, r + v)} - o;
            px(d.get(), c + u, r + v) = static_cast<uint8_t>(diff < 0 ? -diff : diff);
          }
          px(b.get(), c + u, r + v) = o;
        }
      const int32_t ocol = ((bx0 + c0) & ~1) + (c - c0), orow = (by0 + r) >> 1;
      cpx(b.get(), c, r >> 1) = cpx(out, ocol, orow);
      cpx(b.get(), c + 1, r >> 1) = cpx(out, ocol + 1, orow);
    }
  }

  // 4. Fallback when the placed pixels disagree too much.
  const int64_t n = int64_t{Wb} * Hb;
  int64_t cnt16 = 0, cnt32 = 0, cnt64 = 0;
  for (int32_t j = 0; j < Hb; ++j)
    for (int32_t i = 0; i < Wb; ++i) {
      const uint8_t v = px(d.get(), i, j);
      cnt16 += v >= 16;
      cnt32 += v >= 32;
      cnt64 += v >= 64;
    }
  if ((100 * cnt16) / n >= 40 || (100 * cnt32) / n >= 12 || (100 * cnt64) / n >= 6) {
    // 5. Model warp: the whole model from output positions; where it leaves
    // the chosen frame the source repeats the output, which blends to itself.
    qel_kst_tak_ImageYuv420Semiplanar_clear(source, 0, 128, 128);
    for (int32_t j = 0; j < Hb; ++j) {
      for (int32_t i = 0; i < Wb; ++i) {
        const int64_t x = int64_t{bx0} + i, y = int64_t{by0} + j;
        const int64_t sx = (M.a * x + M.b * y + M.c + 16384) >> 15;
        const int64_t sy = (M.d * x + M.e * y + M.f + 16384) >> 15;
        const bool in = sx >= 0 && sy >= 0 && sx < fw && sy < fh;
        px(source, i, j) =
            in ? px(frame, static_cast<int32_t>(sx), static_cast<int32_t>(sy)) : px(b.get(), i, j);
        if ((i & 1) == 0 && (j & 1) == 0) {
          if (in) {
            const int32_t col = static_cast<int32_t>(sx) & ~1, row = static_cast<int32_t>(sy) >> 1;
            cpx(source, i, j >> 1) = cpx(frame, col, row);
            cpx(source, i + 1, j >> 1) = cpx(frame, col + 1, row);
          } else {
            cpx(source, i, j >> 1) = cpx(b.get(), i, j >> 1);
            cpx(source, i + 1, j >> 1) = cpx(b.get(), i + 1, j >> 1);
          }
        }
        const int32_t diff = int32_t{px(source, i, j)} - px(b.get(), i, j);
        px(d.get(), i, j) = static_cast<uint8_t>(diff < 0 ? -diff : diff);
      }
    }
  }

  // 6, 7. The seam into the mask.
  b.release();
  if (qel_kst_tak_Image_init(mask, Wb, Hb, nullptr, QEL_FORMAT_UINT8) != 0) return QEL_ERROR_MALLOC;
  const QelResult seam = qel_kst_tak_Kestrilon_findSeamContour(
      engine, mask, d.get(), heap, job->baseFace, bx0, by0, job->baseFaceIndex, job->points,
      job->radiiX, job->radiiY, job->target->direction != 1 ? 1 : 0);
  // 8. D and the outside map are not needed any more.
  d.release();
  outside.release();
  if (seam != 0) {
    qel_kst_tak_ImageUint8_clear(mask, 0);
    return seam;
  }
  // 9. Feathering.
  feather(heap, mask);
  return QEL_OK;
}
