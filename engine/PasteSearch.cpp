// Paste-position search: the luminance patch of a face target against the
// output around the target position, coarse to fine over nearest-sampled
// copies, with the central disc of the patch (the face) left out of the sum
// of absolute differences.
#include <cstdint>

#include "engine/Compose.h"
#include "runtime/HeapBlocks.h"

using qel::heapArrayAlloc;
using qel::heapArrayFree;

namespace {

// A UINT8 buffer of w x h on the heap, rows at a pitch equal to the width.
struct Plane {
  uint8_t* p = nullptr;
  int32_t w = 0, h = 0;
};

bool makePlane(qel_kst_tak_Heap* heap, int32_t w, int32_t h, Plane* out) {
  out->w = w;
  out->h = h;
  out->p = nullptr;
  if (w <= 0 || h <= 0) return true;  // an empty level: nothing to allocate
  out->p = heapArrayAlloc<uint8_t>(heap, int64_t{w} * h);
  return out->p != nullptr;
}

// Nearest scaling of src (w x h at the given pitch) into dst.
void scaleNearest(const uint8_t* src, intptr_t pitch, int32_t sw, int32_t sh, Plane* dst) {
  if (dst->p == nullptr) return;
  const int64_t xs = (int64_t{sw} << 15) / dst->w, ys = (int64_t{sh} << 15) / dst->h;
  for (int32_t j = 0; j < dst->h; ++j) {
    int64_t sy = (j * ys + 16384) >> 15;
    if (sy > sh - 1) sy = sh - 1;
    const uint8_t* srow = src + static_cast<intptr_t>(sy) * pitch;
    uint8_t* drow = dst->p + intptr_t{j} * dst->w;
    for (int32_t i = 0; i < dst->w; ++i) {
      int64_t sx = (i * xs + 16384) >> 15;
      if (sx > sw - 1) sx = sw - 1;
      drow[i] = srow[sx];
    }
  }
}

struct Window {
  int32_t x0, x1, y0, y1;  // inclusive bounds; empty when x1 < x0 or y1 < y0
};

}  // namespace

uint32_t qel_kst_tak_Kestrilon_searchPastePosition(const qel_kst_tak_Kestrilon* engine,
                                                   const qel_kst_tak_Image* out,
                                                   const qel_kst_tak_Image* patch,
                                                   qel_kst_tak_ContourPoint* pt,
                                                   const qel_kst_tak_ContourPoint* start,
                                                   int32_t range) {
  if (engine == nullptr || out == nullptr || patch == nullptr || pt == nullptr ||
      start == nullptr || out->plane0 == nullptr || patch->plane0 == nullptr || range < 0 ||
      patch->width < 1 || patch->height < 1 || out->width < 1 || out->height < 1 ||
      out->pitch0 < out->width)
    return QEL_ERROR_PARAM;
  qel_kst_tak_Heap* heap = engine->heap != nullptr ? engine->heap : out->heap;
  const int32_t pw = patch->width, ph = patch->height;
  const int32_t W = out->width, H = out->height;
  // The patch's rows lie a width apart (engine images); its own pitch when wider.
  const intptr_t patchPitch = patch->pitch0 > pw ? patch->pitch0 : pw;

  // Set-up: window half-width, levels, crop of the output.
  const int32_t margin =
      static_cast<int32_t>((int64_t{engine->searchMarginPercent} * pw / 100) & ~int64_t{1});
  int32_t L = 0;
  if (int64_t{pw} * ph >= 4096) {
    L = 1;
    while (int64_t{pw >> L} * (ph >> L) >= 4096) ++L;
  }
  const int64_t cx0 = int64_t{start->x} - margin, cy0 = int64_t{start->y} - margin;
  const int32_t x0 = static_cast<int32_t>(cx0 < 0 ? 0 : (cx0 > W - 1 ? W - 1 : cx0));
  const int32_t y0 = static_cast<int32_t>(cy0 < 0 ? 0 : (cy0 > H - 1 ? H - 1 : cy0));
  const int64_t ex = int64_t{start->x} + pw + margin - 1, ey = int64_t{start->y} + ph + margin - 1;
  const int32_t x1 = static_cast<int32_t>(ex > W - 1 ? W - 1 : (ex < x0 ? x0 : ex));
  const int32_t y1 = static_cast<int32_t>(ey > H - 1 ? H - 1 : (ey < y0 ? y0 : ey));
  const int32_t cw = x1 - x0 + 1, ch = y1 - y0 + 1;
  Plane crop;
  if (!makePlane(heap, cw, ch, &crop)) return QEL_ERROR_MALLOC;
  for (int32_t j = 0; j < ch; ++j) {
    const uint8_t* s = out->plane0 + (intptr_t{y0} + j) * out->pitch0 + x0;
    uint8_t* d = crop.p + intptr_t{j} * cw;
    for (int32_t i = 0; i < cw; ++i) d[i] = s[i];
  }

  // Without any comparison the patch stays where the target is.
  const int64_t homeX = int64_t{start->x} - x0 + range, homeY = int64_t{start->y} - y0 + range;
  int64_t bx = homeX >> L, by = homeY >> L;
  const int32_t mL = margin >> L;
  Window win{0, static_cast<int32_t>(int64_t{cw >> L} - ((int64_t{pw} - range) >> L)), 0,
             static_cast<int32_t>(int64_t{ch >> L} - ((int64_t{ph} - range) >> L))};
  int64_t best = 0x40000000;
  QelResult failure = QEL_OK;
  for (int32_t l = L; l >= 0; --l) {
    const int32_t spw = pw >> l, sph = ph >> l, scw = cw >> l, sch = ch >> l, sr = range >> l;
    int32_t s = l <= 1 ? 1 : (l == 2 ? 2 : engine->coarseSearchStep);
    if (s < 1) s = 1;
    const int64_t area = int64_t{spw} * sph;
    if (area > 1000000)
      s *= 4;
    else if (area > 250000)
      s *= 2;
    Plane sp, sc, weight;
    const int32_t wq = spw - 2 * sr, hq = sph - 2 * sr;
    if (!makePlane(heap, spw, sph, &sp) || !makePlane(heap, scw, sch, &sc) ||
        !makePlane(heap, wq > 0 ? wq : 0, hq > 0 ? hq : 0, &weight)) {
      heapArrayFree(heap, sp.p);
      heapArrayFree(heap, sc.p);
      heapArrayFree(heap, weight.p);
      failure = QEL_ERROR_MALLOC;
      break;
    }
    scaleNearest(patch->plane0, patchPitch, pw, ph, &sp);
    scaleNearest(crop.p, cw, cw, ch, &sc);
    // The central disc of radius 0.3 of the mean side weighs 0.
    if (weight.p != nullptr) {
      const int64_t r = (3 * int64_t{(wq + hq) >> 1}) / 10;
      for (int32_t j = 0; j < hq; ++j)
        for (int32_t i = 0; i < wq; ++i) {
          const int64_t dx = i - wq / 2, dy = j - hq / 2;
          weight.p[intptr_t{j} * wq + i] = dx * dx + dy * dy > r * r ? 255 : 0;
        }
    }
    // The compared area must stay inside the scaled crop: x + w' <= scw.
    Window w = win;
    const int32_t maxX = wq > 0 ? scw - wq : scw - 1, maxY = hq > 0 ? sch - hq : sch - 1;
    if (w.x1 > maxX) w.x1 = maxX;
    if (w.y1 > maxY) w.y1 = maxY;
    if (w.x0 < 0) w.x0 = 0;
    if (w.y0 < 0) w.y0 = 0;
    best = 0x40000000;
    const int32_t n = wq > 0 ? (wq + s - 1) / s : 0;
    const qel::SearchRowSadFn rowSad = qel::searchRowSad();
    for (int32_t y = w.y0; y <= w.y1; ++y) {
      for (int32_t x = w.x0; x <= w.x1; ++x) {
        int64_t sad = 0;
        bool abandoned = false;
        for (int32_t j = 0; j < hq; j += s) {
          const uint8_t* prow = sp.p + (intptr_t{sr} + j) * spw + sr;
          const uint8_t* crow = sc.p + (intptr_t{y} + j) * scw + x;
          const uint8_t* wrow = weight.p + intptr_t{j} * wq;
          if (s == 1) {
            sad += rowSad(prow, crow, wrow, n);
          } else {
            for (int32_t c = 0; c < n; ++c) {
              const int32_t i = c * s;
              if (wrow[i] == 0) continue;
              const int32_t diff = int32_t{prow[i]} - crow[i];
              sad += diff < 0 ? -diff : diff;
            }
          }
          if (sad >= best) {
            abandoned = true;
            break;
          }
        }
        if (!abandoned && sad < best) {
          best = sad;
          bx = x;
          by = y;
        }
      }
    }
    heapArrayFree(heap, weight.p);
    if (l > 0) {
      // The next window around twice the best position, within this level's
      // reach of the crop.
      const int64_t limX = 4 * int64_t{sr} - 1 + 2 * (int64_t{scw} - spw);
      const int64_t limY = 4 * int64_t{sr} - 1 + 2 * (int64_t{sch} - sph);
      const int64_t nx1 = (2 * bx + mL < limX ? 2 * bx + mL : limX) - 1;
      const int64_t ny1 = (2 * by + mL < limY ? 2 * by + mL : limY) - 1;
      win.x0 = static_cast<int32_t>(2 * bx - mL > 0 ? 2 * bx - mL : 0);
      win.y0 = static_cast<int32_t>(2 * by - mL > 0 ? 2 * by - mL : 0);
      win.x1 = static_cast<int32_t>(nx1);
      win.y1 = static_cast<int32_t>(ny1);
      bx *= 2;
      by *= 2;
    }
    heapArrayFree(heap, sp.p);
    heapArrayFree(heap, sc.p);
  }
  heapArrayFree(heap, crop.p);
  if (failure != QEL_OK) return failure;
  pt->x = static_cast<int32_t>(x0 - int64_t{range} + bx);
  pt->y = static_cast<int32_t>(y0 - int64_t{range} + by);
  return static_cast<uint32_t>(best);
}
