/*
 * Cuts single windows out of greyscale pictures as training samples and evaluates rectangle-pair
 * features on them in the scan's integer arithmetic. Each load() rebuilds the sampler's one
 * integral image, which prepareTree() and the copy into the Sample then read, so the load has to
 * come first and a later one replaces it. A finished Sample stands alone: weakAbove() and
 * featureUnits() need only it, the rectangles and the inverse table. routedSample() takes this
 * path twice when the tree picks a mirrored instance.
 */
#include "tools/cascade/CascadeSamples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "face/detect/FaceFinderSchedule.h"
#include "face/detect/FaceFinderUtil.h"

namespace qel::cascade {

// Stops at the first step that fails and leaves ok_ false, so ok() has to be asked before the
// tables are used.
LibraryContext::LibraryContext(uint32_t heapBytes) : memory_(heapBytes) {
  if (qel_kst_tak_construct_Heap(&heap_, memory_.data(), heapBytes) != QEL_OK) return;
  if (qel_kst_tak_construct_FaceFinderTbl(&tbl_, &heap_) != QEL_OK) return;
  ok_ = qel_kst_tak_FaceFinderTbl_init(&tbl_, 6401, 40) == QEL_OK;
}

LibraryContext::~LibraryContext() {
  qel_kst_tak_destruct_FaceFinderTbl(&tbl_);
  qel_kst_tak_destruct_Heap(&heap_);
}

// Each length is scaled on its own, so the farthest entry is searched for over all splits a + b <=
// 19 instead of scaling their sum.
int32_t readExtent(int32_t scale) {
  int32_t extent = 0;
  for (int32_t a = 0; a <= kWindow; ++a) {
    for (int32_t b = 0; a + b <= kWindow; ++b) {
      extent = std::max(extent, scaledLength(a, scale) + scaledLength(b, scale));
    }
  }
  return extent;
}

int32_t shrinkFor(int32_t size) {
  int32_t s = 1;
  qel_kst_tak_FaceFinderUtil_getShrinkRatio(&s, size, kWindow);
  return s;
}

int32_t scaleFor(int32_t size, int32_t shrink) {
  // Widened before the shift so that a large size cannot overflow. Size 57 at shrink 2 gives
  // 1867776 / 2 / 19 = 49152, which is 1.5 in Q15.
  return static_cast<int32_t>(((int64_t{size} << 15) / shrink) / kWindow);
}

bool scanJitter(int32_t accuracy, double steps, ScanJitter* out) {
  const int32_t scaleQ15 = qel::faceScaleFactorOf(accuracy);
  const int32_t stepQ15 = qel::faceStepFactorOf(accuracy);
  if (scaleQ15 <= 0 || stepQ15 <= 0 || !(steps > 0) || steps > 8) return false;
  // The schedule's factor shrinks the window size (Q15 below 1).
  out->step = stepQ15 / 32768.0;
  out->factor = 32768.0 / scaleQ15;
  out->shift = 0.5 * out->step * steps;
  // Half a size step is the square root of the factor: 1.21 with steps 1 gives 0.1.
  out->scale = std::pow(out->factor, 0.5 * steps) - 1.0;
  return true;
}

bool windowFactor(const qel_kst_tak_FaceFinderImage32& t, ptrdiff_t at, int32_t g,
                  const qel_kst_tak_FaceFinderTbl& tbl, int32_t* f) {
  const int32_t stride = t.gridStride;
  const ptrdiff_t c1 = g, c2 = ptrdiff_t{g} * stride, c3 = c2 + g;
  const uint32_t* sum = t.sum + at;
  const uint32_t* sq = t.sumSq + at;
  const uint32_t norm = static_cast<uint32_t>(65536 / (int64_t{g} * g));
  // Integral entries may wrap around, but unsigned differences still give the window's true sum as
  // long as that fits 32 bits.
  const uint32_t s = sum[c3] - sum[c1] - sum[c2] + sum[0];
  const uint32_t q = sq[c3] - sq[c1] - sq[c2] + sq[0];
  const uint32_t mean = (s * norm) >> 16;
  const uint32_t meanSq = (2 * q * norm) >> 16;
  const int32_t variance = static_cast<int32_t>(meanSq - mean * mean);
  // A variance that truncation made negative also falls below 64, so the index below stays within
  // the table at both ends.
  if (variance < 64 || variance >= std::min(6400, tbl.sqrtCount)) return false;
  *f = tbl.sqrtTable[variance];
  return *f != 0;
}

WindowSampler::WindowSampler(LibraryContext* ctx) : ctx_(ctx) {
  qel_kst_tak_construct_FaceFinderImage32(&image32_, ctx->heap());
  qel_kst_tak_construct_FaceFinderScTbl(&scTbl_, ctx->heap());
  qel_kst_tak_FaceFinderScTbl_init(&scTbl_, kWindow + 1);
}

WindowSampler::~WindowSampler() {
  qel_kst_tak_destruct_FaceFinderScTbl(&scTbl_);
  qel_kst_tak_destruct_FaceFinderImage32(&image32_);
}

bool WindowSampler::load(const Luma& img, int x, int y, int size, ptrdiff_t* at, int32_t* f,
                         int32_t* scale, int32_t* extent) {
  const int32_t s = shrinkFor(size);
  *scale = scaleFor(size, s);
  const int32_t g = size / s;
  // Only scales from 1 to 2 are accepted, which bounds the reach to the kPatch entries a Sample
  // stores; sizes under 19 end here.
  if (*scale < 32768 || *scale > 65536 || g < 1) return false;
  *extent = std::max(g, readExtent(*scale));
  // One grid sample of margin where the picture has it, as inside a scan.
  const int32_t margin = (x >= s && y >= s) ? 1 : 0;
  const int32_t ox = x - margin * s, oy = y - margin * s;
  const int32_t dims = margin + *extent + 1;
  if (ox < 0 || oy < 0 || ox + int64_t{dims} * s > img.width ||
      oy + int64_t{dims} * s > img.height) {
    return false;
  }
  qel_kst_tak_Image image{};
  qel_kst_tak_construct_Image(&image, ctx_->heap());
  if (qel_kst_tak_Image_init(&image, img.width, img.height, const_cast<uint8_t*>(img.pixels.data()),
                             QEL_FORMAT_UINT8) != QEL_OK) {
    return false;
  }
  if (qel_kst_tak_FaceFinderImage32_init(&image32_, dims, dims) != QEL_OK ||
      qel_kst_tak_FaceFinderImage32_set(&image32_, &image, ox, oy, s) != QEL_OK) {
    return false;
  }
  *at = ptrdiff_t{margin} * image32_.gridStride + margin;
  return windowFactor(image32_, *at, g, ctx_->tables(), f);
}

bool WindowSampler::prepareTree(qel_kst_tak_FaceFinderCascadeTreeSC* tree, int32_t scale) {
  return qel_kst_tak_FaceFinderScTbl_setScale(&scTbl_, image32_.gridStride, scale, 1) == QEL_OK &&
         !qelFailed(qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(tree, scTbl_.rows,
                                                                  ctx_->tables().invTable15, 1, 1));
}

bool WindowSampler::loadForTree(const Luma& img, int x, int y, int size,
                                qel_kst_tak_FaceFinderCascadeTreeSC* tree, Loaded* out) {
  ptrdiff_t at = 0;
  int32_t scale = 0, extent = 0;
  if (!load(img, x, y, size, &at, &out->f, &scale, &extent) || !prepareTree(tree, scale)) {
    return false;
  }
  // Points into image32_, so it is good only until this sampler loads again.
  out->window = image32_.sum + at;
  return true;
}

bool WindowSampler::sample(const Luma& img, int x, int y, int size, Sample* out,
                           qel_kst_tak_FaceFinderCascadeTreeSC* routeTree, int32_t* instance) {
  ptrdiff_t at = 0;
  int32_t f = 0, scale = 0, extent = 0;
  if (!load(img, x, y, size, &at, &f, &scale, &extent)) return false;
  if (routeTree != nullptr) {
    if (!prepareTree(routeTree, scale)) return false;
    const int32_t accepted =
        qel::faceTreeAcceptingInstance(routeTree, image32_.sum + at, f, ctx_->tables().invTable15);
    if (accepted < 0 || accepted % QEL_FACE_ROTATION_COUNT != 0) return false;
    if (instance != nullptr) *instance = accepted;
  }
  const int32_t stride = image32_.gridStride;
  std::memset(out->patch, 0, sizeof out->patch);
  // An extent of 38 copies 39 rows and columns; the rest stays zero, and nothing past the loaded
  // grid is read.
  const int32_t span = std::min<int32_t>(kPatch, extent + 1);
  for (int32_t r = 0; r < span; ++r) {
    for (int32_t c = 0; c < span; ++c) {
      out->patch[r * kPatch + c] = image32_.sum[at + ptrdiff_t{r} * stride + c];
    }
  }
  out->f = f;
  out->scale = scale;
  for (int k = 0; k <= kWindow; ++k) out->len[k] = scaledLength(k, scale);
  return true;
}

Luma mirrored(const Luma& src) {
  Luma out = src;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* in = src.pixels.data() + size_t(y) * src.width;
    std::reverse_copy(in, in + src.width, out.pixels.data() + size_t(y) * src.width);
  }
  return out;
}

bool routedSample(WindowSampler& sampler, qel_kst_tak_FaceFinderCascadeTreeSC* tree,
                  const Luma& img, const Luma* flipped, int x, int y, int size, Sample* s) {
  int32_t instance = -1;
  if (!sampler.sample(img, x, y, size, s, tree, &instance)) return false;
  if (!mirroredInstance(instance)) return true;
  // Columns x to x + size - 1 mirror to a block starting here: width 100, x 10 and size 20 give
  // 70. The second sampling has its own variance gate and f, so it can still fail.
  const int mx = img.width - x - size;
  if (flipped != nullptr) return sampler.sample(*flipped, mx, y, size, s);
  return sampler.sample(mirrored(img), mx, y, size, s);
}

namespace {

int32_t rectSum(const Sample& s, const int8_t* r) {
  // The far edge is S(x) + S(w), not S(x + w), so a rectangle's scaled size does not depend on
  // where it lies.
  const int32_t p = s.len[r[1]] * kPatch + s.len[r[0]];
  const int32_t x = s.len[r[2]];
  const int32_t y = s.len[r[3]] * kPatch;
  return static_cast<int32_t>(s.patch[p] - s.patch[p + x] + s.patch[p + x + y] - s.patch[p + y]);
}

int32_t pairDiff(const Sample& s, const int8_t* rect) {
  return static_cast<int32_t>(static_cast<uint32_t>(rectSum(s, rect)) -
                              static_cast<uint32_t>(rectSum(s, rect + 4)));
}

int32_t scaledArea(const Sample& s, const int8_t* rect) {
  return s.len[rect[3]] * s.len[rect[2]];
}

}  // namespace

bool weakAbove(const Sample& s, const int8_t* rect, int32_t threshold, bool compiled,
               const int32_t* inv15) {
  const int32_t diff = pairDiff(s, rect);
  const int32_t area = scaledArea(s, rect);
  if (compiled) {
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(diff) << 11);
    // The division by area is moved to the threshold side. With area 100, threshold 1000 and f
    // 640, t is 781 and t * f is 499840: a diff of 245 (501760) is above and 244 (499712) is
    // below. Equality counts as above here, but as below in the other form.
    const int32_t t = static_cast<int32_t>((int64_t{area} * threshold + 64) >> 7);
    return d >= t * s.f;
  }
  const int32_t inv = area > 0 && area < 2025 ? inv15[area] : 0;
  return diff * inv * 8 > threshold * s.f;
}

double featureUnits(const Sample& s, const int8_t* rect, bool compiled, const int32_t* inv15) {
  const int32_t diff = pairDiff(s, rect);
  const int32_t area = scaledArea(s, rect);
  // This is weakAbove()'s comparison solved for the threshold: the same diff of 245 comes to about
  // 1003.5. f must not be zero, which windowFactor() sees to.
  if (compiled) return double(diff) * 2048.0 * 128.0 / (double(area) * s.f);
  const int32_t inv = area > 0 && area < 2025 ? inv15[area] : 0;
  return double(diff) * inv * 8.0 / s.f;
}

int32_t thresholdLimit(const int8_t* rect) {
  // f < 5120; the scaled area is at most 4 w h at scale 2.
  const int64_t maxF = 5120;
  const int64_t area = 4 * int64_t{rect[2]} * rect[3];
  const int64_t plain = INT32_MAX / maxF;
  const int64_t compiled = plain * 128 / area;
  // The compiled bound is the tighter one once 4 w h passes 128: an 8 x 8 rectangle gives 209714,
  // a 2 x 3 one 419429. Width and height must be positive.
  return static_cast<int32_t>(std::min(plain, compiled) - 1);
}

}  // namespace qel::cascade
