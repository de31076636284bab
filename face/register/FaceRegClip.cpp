#include "face/register/FaceRegClip.h"

#include <atomic>
#include <cstdint>

#include "face/register/FaceRegClipKernel.h"
#include "image/ImageRgb.h"
#include "image/ImageYuv.h"

namespace {

constexpr int32_t kBlock = 5;      // side of the averaged block
constexpr int32_t kBlockHalf = 2;  // the block's reach on each side of its centre

// Where the luminance of pixel (x, y) lies: plane0 + y * pitch + x * step +
// offset, or for the interleaved 4:2:2 formats inside the 4-byte pixel pair.
struct LumaLayout {
  int32_t step = 0;       // bytes per pixel; 0 for the 4:2:2 pair layout
  int32_t offset = 0;     // byte of the sample in a pixel (even column in a pair)
  int32_t oddOffset = 0;  // 4:2:2: byte of the odd column's sample in its pair
};

bool lumaLayout(int32_t format, LumaLayout* layout) {
  if (format == QEL_FORMAT_RGB888) {
    *layout = {3, 1, 0};
    return true;
  }
  if (qel_kst_tak_Image_isUint8888(format)) {
    int32_t b = 0, g = 0, r = 0, a = 0;
    if (qel_kst_tak_ImageUint8888_getUint8888Index(&b, &g, &r, &a, format) != QEL_OK) return false;
    *layout = {4, g, 0};
    return true;
  }
  if (format == QEL_FORMAT_YUV444_YUV) {
    *layout = {3, 0, 0};
    return true;
  }
  // Grey images are their own luma plane: the registrations cut their face
  // crops from grey pictures too.
  if (format == QEL_FORMAT_UINT8 || qel_kst_tak_Image_isYuvPlanar(format) ||
      qel_kst_tak_Image_isYuvSemiplanar(format) || qel_kst_tak_Image_isYvuSemiplanar(format)) {
    *layout = {1, 0, 0};
    return true;
  }
  if (qel_kst_tak_Image_isYuv422Interleaved(format)) {
    int32_t y0 = 0, y1 = 0, u = 0, v = 0;
    if (qel_kst_tak_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, format) != QEL_OK) {
      return false;
    }
    *layout = {0, y0, y1};
    return true;
  }
  return false;
}

// Byte offsets of the five columns x - 2 .. x + 2 inside a row.
void columnOffsets(const LumaLayout& l, int32_t x, intptr_t* out) {
  for (int32_t k = 0; k < kBlock; ++k) {
    const intptr_t col = intptr_t{x} - kBlockHalf + k;
    if (l.step != 0) {
      out[k] = col * l.step + l.offset;
    } else {
      out[k] = 4 * (col >> 1) + ((col & 1) != 0 ? l.oddOffset : l.offset);
    }
  }
}

std::atomic<bool> forcePortable{false};

}  // namespace

namespace qel {

void faceClipRowPlanarPortable(const FaceClipRow& row) {
  for (int32_t i = 0; i < row.width; ++i) {
    const int32_t x = faceClipCentre((row.a * i + row.x0) >> 15, row.srcWidth);
    const int32_t y = faceClipCentre((row.d * i + row.y0) >> 15, row.srcHeight);
    const uint8_t* p = row.plane + (intptr_t{y} - kBlockHalf) * row.pitch + (x - kBlockHalf);
    uint32_t sum = 0;
    for (int32_t r = 0; r < kBlock; ++r, p += row.pitch) sum += p[0] + p[1] + p[2] + p[3] + p[4];
    row.out[i] = static_cast<uint8_t>(sum / (kBlock * kBlock));
  }
}

FaceClipRowFn faceClipRowPlanarKernel() {
  return forcePortable.load(std::memory_order_relaxed) ? faceClipRowPlanarPortable
                                                       : faceClipRowPlanarSse2;
}

void faceClipForcePortable(bool force) {
  forcePortable.store(force, std::memory_order_relaxed);
}

QelResult faceClipSourceCheck(const qel_kst_tak_Image* src) {
  if (src == nullptr) return QEL_ERROR_PARAM;
  LumaLayout layout;
  if (!lumaLayout(src->format, &layout)) return QEL_ERROR_UNSUPPORTED;
  // The 5 x 5 block must fit inside the source wherever it is clamped to.
  if (src->plane0 == nullptr || src->width < kBlock || src->height < kBlock) return QEL_ERROR_PARAM;
  return QEL_OK;
}

}  // namespace qel

QelResult qel_kst_tak_FaceRegSG_clipFace(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                                         const qel_kst_tak_Mvec6F32* model) {
  if (dst == nullptr || model == nullptr) return QEL_ERROR_PARAM;
  const QelResult check = qel::faceClipSourceCheck(src);
  if (check != QEL_OK) return check;
  if (dst->format != QEL_FORMAT_UINT8) return QEL_ERROR_PARAM;
  if (dst->width < 1 || dst->height < 1) return QEL_OK;
  if (dst->plane0 == nullptr || dst->pitch0 < dst->width) return QEL_ERROR_PARAM;

  LumaLayout layout;
  lumaLayout(src->format, &layout);
  const uint8_t* plane = src->plane0;
  const intptr_t pitch = src->pitch0;
  // Source positions in 64 bits: a frame coordinate times a factor near 1.0
  // in Q15 leaves 32 bits for frames above 65535 pixels, and a model from a
  // large box to a small image has factors well above 1.0.
  const int64_t a = model->a, b = model->b, c = model->c;
  const int64_t d = model->d, e = model->e, f = model->f;
  if (layout.step == 1) {
    // One-byte luma planes, the engine's frames: the row kernel.
    const qel::FaceClipRowFn kernel = qel::faceClipRowPlanarKernel();
    for (int32_t j = 0; j < dst->height; ++j) {
      const qel::FaceClipRow row{dst->plane0 + intptr_t{j} * dst->pitch0,
                                 dst->width,
                                 plane,
                                 pitch,
                                 src->width,
                                 src->height,
                                 a,
                                 b * j + c + 16384,
                                 d,
                                 e * j + f + 16384};
      kernel(row);
    }
    return QEL_OK;
  }
  intptr_t cols[kBlock];
  for (int32_t j = 0; j < dst->height; ++j) {
    uint8_t* out = dst->plane0 + intptr_t{j} * dst->pitch0;
    for (int32_t i = 0; i < dst->width; ++i) {
      const int64_t xs = (a * i + b * j + c + 16384) >> 15;
      const int64_t ys = (d * i + e * j + f + 16384) >> 15;
      const int32_t x = qel::faceClipCentre(xs, src->width);
      const int32_t y = qel::faceClipCentre(ys, src->height);
      columnOffsets(layout, x, cols);
      uint32_t sum = 0;
      const uint8_t* row = plane + (intptr_t{y} - kBlockHalf) * pitch;
      for (int32_t r = 0; r < kBlock; ++r, row += pitch) {
        sum += row[cols[0]] + row[cols[1]] + row[cols[2]] + row[cols[3]] + row[cols[4]];
      }
      out[i] = static_cast<uint8_t>(sum / (kBlock * kBlock));
    }
  }
  return QEL_OK;
}
