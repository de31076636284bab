#include "face/detect/FaceTrackerLightYUVHist.h"

#include <cstdint>
#include <cstring>

#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "runtime/KernelChoice.h"

namespace qel {
namespace {

enum PixelKind : int32_t {
  kSemiplanar420,  // chroma pairs, one chroma row per two luma rows
  kSemiplanar422,  // chroma pairs, one chroma row per luma row
  kPlanar420,
  kPlanar422,
  kInterleaved422,
  kInterleaved444,
  kRgb888,
  kUint8888,
  kRgb565,
};

constexpr int32_t kChannelMax = 255;

int32_t atMost255(int32_t v) {
  return v > kChannelMax ? kChannelMax : v;
}

// The tracker's RGB to YUV rule.  U and V reach 256 for saturated blue and
// red, which would index past the chroma histogram, so they are held at 255.
void rgbToYuv(int32_t r, int32_t g, int32_t b, bool limitY, int32_t* yuv) {
  const int32_t y = (9798 * r + 19235 * g + 3736 * b + 16384) >> 15;
  yuv[0] = limitY ? atMost255(y) : y;
  yuv[1] = atMost255(((-5538 * r - 10846 * g + 16384 * b + 16384) >> 15) + 128);
  yuv[2] = atMost255(((16384 * r - 13730 * g - 2654 * b + 16384) >> 15) + 128);
}

const uint8_t* rowOf(const uint8_t* plane, int32_t pitch, int32_t y) {
  return plane + static_cast<intptr_t>(pitch) * y;
}

}  // namespace

void TrackerPixelReader::read(int32_t x, int32_t y, int32_t* yuv) const {
  const qel_kst_tak_Image& im = *image;
  const uint8_t* row0 = rowOf(im.plane0, im.pitch0, y);
  switch (kind) {
    case kSemiplanar420:
    case kSemiplanar422: {
      const int32_t cy = kind == kSemiplanar420 ? y / 2 : y;
      const uint8_t* pair = rowOf(im.plane1, im.pitch1, cy) + (x & ~1);
      yuv[0] = row0[x];
      yuv[1] = pair[0];
      yuv[2] = pair[1];
      return;
    }
    case kPlanar420:
    case kPlanar422: {
      const int32_t cy = kind == kPlanar420 ? y / 2 : y;
      yuv[0] = row0[x];
      yuv[1] = rowOf(im.plane1, im.pitch1, cy)[x / 2];
      yuv[2] = rowOf(im.plane2, im.pitch2, cy)[x / 2];
      return;
    }
    case kInterleaved422: {
      const uint8_t* pair = row0 + 2 * static_cast<intptr_t>(x & ~1);
      yuv[0] = pair[(x & 1) != 0 ? pos[1] : pos[0]];
      yuv[1] = pair[pos[2]];
      yuv[2] = pair[pos[3]];
      return;
    }
    case kInterleaved444: {
      const uint8_t* p = row0 + 3 * static_cast<intptr_t>(x);
      yuv[0] = p[pos[0]];
      yuv[1] = p[pos[1]];
      yuv[2] = p[pos[2]];
      return;
    }
    case kRgb888: {
      const uint8_t* p = row0 + 3 * static_cast<intptr_t>(x);
      rgbToYuv(p[pos[0]], p[pos[1]], p[pos[2]], true, yuv);
      return;
    }
    case kUint8888: {
      const uint8_t* p = row0 + 4 * static_cast<intptr_t>(x);
      rgbToYuv(p[pos[0]], p[pos[1]], p[pos[2]], false, yuv);
      return;
    }
    default: {  // kRgb565: the raw 5-, 6- and 5-bit fields
      uint16_t p;
      std::memcpy(&p, row0 + 2 * static_cast<intptr_t>(x), sizeof p);
      rgbToYuv(p >> 11, (p >> 5) & 63, p & 31, false, yuv);
      return;
    }
  }
}

QelResult makeTrackerPixelReader(const qel_kst_tak_Image* image, TrackerPixelReader* reader) {
  const int32_t f = image->format;
  reader->image = image;
  int32_t planes = 1;
  int32_t* p = reader->pos;
  if (f == QEL_FORMAT_YUV420_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR) {
    reader->kind = kSemiplanar420, planes = 2;
  } else if (f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YVU422_SEMIPLANAR) {
    reader->kind = kSemiplanar422, planes = 2;
  } else if (f == QEL_FORMAT_YUV420_PLANAR) {
    reader->kind = kPlanar420, planes = 3;
  } else if (f == QEL_FORMAT_YUV422_PLANAR) {
    reader->kind = kPlanar422, planes = 3;
  } else if (qel_kst_tak_ImageYuv422Interleaved_getYuvIndex(&p[0], &p[1], &p[2], &p[3], f) ==
             QEL_OK) {
    reader->kind = kInterleaved422;
  } else if (qel_kst_tak_ImageYuv444Interleaved_getYuvIndex(&p[0], &p[1], &p[2], f) == QEL_OK) {
    reader->kind = kInterleaved444;
  } else if (f == QEL_FORMAT_RGB888 || f == QEL_FORMAT_BGR888) {
    qel_kst_tak_ImageRgb888_getRgbIndex(image, &p[0], &p[1], &p[2]);
    reader->kind = kRgb888;
  } else if (int32_t a = 0;
             qel_kst_tak_ImageUint8888_getUint8888Index(&p[2], &p[1], &p[0], &a, f) == QEL_OK) {
    reader->kind = kUint8888;
  } else if (f == QEL_FORMAT_RGB565) {
    reader->kind = kRgb565;
  } else {
    return QEL_ERROR_UNSUPPORTED;
  }
  if (image->width < 1 || image->height < 1 || image->plane0 == nullptr) return QEL_ERROR_PARAM;
  if (planes >= 2 && image->plane1 == nullptr) return QEL_ERROR_PARAM;
  if (planes >= 3 && image->plane2 == nullptr) return QEL_ERROR_PARAM;
  return QEL_OK;
}

}  // namespace qel

namespace {

constexpr int32_t kY = 0, kU = 1;

bool sameShape(const qel_kst_tak_FaceTrackerLightHist& a,
               const qel_kst_tak_FaceTrackerLightHist& b) {
  return a.binCount == b.binCount && a.dims == b.dims;
}

void clearBins(qel_kst_tak_FaceTrackerLightHist& hist,
               const qel_kst_tak_FaceTrackerLightHist* reference) {
  if (reference == nullptr) {
    for (int32_t i = 0; i < hist.binCount; ++i) hist.bins[i] = 0;
    return;
  }
  for (int32_t k = 0; k < reference->topUsed; ++k) hist.bins[reference->topBins[k]] = 0;
}

int32_t clampTo(int64_t v, int32_t hi) {
  if (v < 0) return 0;
  return v > hi ? hi : static_cast<int32_t>(v);
}

// The sampling of setA for what the engine hands the finder: a 4:2:0
// semi-planar image into a luminance histogram of Y and a chroma histogram
// of U and V (the two that init makes), with the planes and the bin rule
// held in locals instead of looked up per sample; the same bins.
bool semiplanarPairHist(const qel_kst_tak_FaceTrackerLightHist& lum,
                        const qel_kst_tak_FaceTrackerLightHist& chr) {
  return lum.dims == 1 && lum.channel == kY && chr.dims == 2 && chr.channel == kU;
}

void sampleSemiplanar420(qel_kst_tak_FaceTrackerLightHist& lum,
                         qel_kst_tak_FaceTrackerLightHist& chr, const qel_kst_tak_Image& image,
                         int32_t stepX, int32_t x0, int32_t stepY, int32_t y0, int32_t nx,
                         int32_t ny) {
  const int32_t lastX = image.width - 1, lastY = image.height - 1;
  int32_t* lumBins = lum.bins;
  int32_t* chrBins = chr.bins;
  const int32_t yDrop = lum.dropBits1, yShift = lum.shift1;
  const int32_t uDrop = chr.dropBits1, uShift = chr.shift1;
  const int32_t vDrop = chr.dropBits2, vShift = chr.shift2;
  for (int32_t j = 0; j < ny; ++j) {
    const int32_t row = clampTo((int64_t{y0} + int64_t{j} * stepY) >> 15, lastY);
    const uint8_t* luma = image.plane0 + static_cast<intptr_t>(image.pitch0) * row;
    const uint8_t* pairs = image.plane1 + static_cast<intptr_t>(image.pitch1) * (row / 2);
    int64_t x = x0;
    for (int32_t i = 0; i < nx; ++i, x += stepX) {
      const int32_t col = clampTo(x >> 15, lastX);
      const uint8_t* pair = pairs + (col & ~1);
      ++lumBins[(luma[col] >> yDrop) << yShift];
      ++chrBins[((pair[0] >> uDrop) << uShift) | ((pair[1] >> vDrop) << vShift)];
    }
  }
}

}  // namespace

QelResult qel_kst_tak_construct_FaceTrackerLightYUVHist(qel_kst_tak_FaceTrackerLightYUVHist* hist,
                                                        qel_kst_tak_Heap* heap) {
  if (hist == nullptr) return QEL_ERROR_PARAM;
  hist->heap = heap;
  return qel_kst_tak_construct_FaceTrackerLightHist(&hist->luminance, heap) |
         qel_kst_tak_construct_FaceTrackerLightHist(&hist->chroma, heap);
}

QelResult qel_kst_tak_destruct_FaceTrackerLightYUVHist(qel_kst_tak_FaceTrackerLightYUVHist* hist) {
  if (hist == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_destruct_FaceTrackerLightHist(&hist->luminance) |
         qel_kst_tak_destruct_FaceTrackerLightHist(&hist->chroma);
}

QelResult qel_kst_tak_FaceTrackerLightYUVHist_init(qel_kst_tak_FaceTrackerLightYUVHist* hist,
                                                   int32_t yDrop, int32_t uvDrop1, int32_t uvDrop2,
                                                   int32_t yTop, int32_t uvTop) {
  if (hist == nullptr) return QEL_ERROR_PARAM;
  const int32_t yChannels[3] = {kY, -1, -1};
  const int32_t yDrops[3] = {yDrop, -1, -1};
  const int32_t uvChannels[3] = {kU, kU + 1, -1};
  const int32_t uvDrops[3] = {uvDrop1, uvDrop2, -1};
  return qel_kst_tak_FaceTrackerLightHist_init(&hist->luminance, yChannels, yDrops, yTop) |
         qel_kst_tak_FaceTrackerLightHist_init(&hist->chroma, uvChannels, uvDrops, uvTop);
}

QelResult qel_kst_tak_FaceTrackerLightYUVHist_setA(
    qel_kst_tak_FaceTrackerLightYUVHist* hist, const qel_kst_tak_Image* image, int32_t stepX,
    int32_t x0, int32_t stepY, int32_t y0, int32_t nx, int32_t ny,
    const qel_kst_tak_FaceTrackerLightYUVHist* reference) {
  if (hist == nullptr || image == nullptr || nx < 0 || ny < 0) return QEL_ERROR_PARAM;
  if (int64_t{nx} * ny > INT32_MAX) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceTrackerLightHist& lum = hist->luminance;
  qel_kst_tak_FaceTrackerLightHist& chr = hist->chroma;
  if (lum.bins == nullptr || chr.bins == nullptr) return QEL_ERROR_STATE;
  if (reference != nullptr &&
      (!sameShape(lum, reference->luminance) || !sameShape(chr, reference->chroma))) {
    return QEL_ERROR_PARAM;
  }
  clearBins(lum, reference != nullptr ? &reference->luminance : nullptr);
  clearBins(chr, reference != nullptr ? &reference->chroma : nullptr);
  lum.total = chr.total = nx * ny;

  qel::TrackerPixelReader reader;
  const QelResult code = qel::makeTrackerPixelReader(image, &reader);
  if (code != QEL_OK) return code;
  if (reader.kind == qel::kSemiplanar420 && stepX > 0 && semiplanarPairHist(lum, chr) &&
      !qel::referenceKernelsForced()) {
    sampleSemiplanar420(lum, chr, *image, stepX, x0, stepY, y0, nx, ny);
    return QEL_OK;
  }
  const int32_t lastX = image->width - 1, lastY = image->height - 1;
  for (int32_t j = 0; j < ny; ++j) {
    const int32_t row = clampTo((int64_t{y0} + int64_t{j} * stepY) >> 15, lastY);
    for (int32_t i = 0; stepX > 0 && i < nx; ++i) {
      const int32_t col = clampTo((int64_t{x0} + int64_t{i} * stepX) >> 15, lastX);
      int32_t yuv[3];
      reader.read(col, row, yuv);
      ++lum.bins[qel::histBinOf(lum, yuv)];
      ++chr.bins[qel::histBinOf(chr, yuv)];
    }
  }
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerLightYUVHist_compile(qel_kst_tak_FaceTrackerLightYUVHist* hist) {
  if (hist == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_FaceTrackerLightHist_compile(&hist->luminance) |
         qel_kst_tak_FaceTrackerLightHist_compile(&hist->chroma);
}

QelResult qel_kst_tak_FaceTrackerLightYUVHist_cor(
    const qel_kst_tak_FaceTrackerLightYUVHist* reference,
    const qel_kst_tak_FaceTrackerLightYUVHist* candidate, int32_t* similarity) {
  if (reference == nullptr || candidate == nullptr || similarity == nullptr) {
    return QEL_ERROR_PARAM;
  }
  int32_t dY = 0, dUV = 0;
  QelResult code =
      qel_kst_tak_FaceTrackerLightHist_cor2(&reference->luminance, &candidate->luminance, &dY);
  code |= qel_kst_tak_FaceTrackerLightHist_cor2(&reference->chroma, &candidate->chroma, &dUV);
  if (code != QEL_OK) return code;
  int64_t a = dY, b = dUV;
  if (reference->luminance.compareMode == QEL_HIST_COMPARE_SHORTAGE) {
    a = reference->luminance.total - a;
    b = reference->chroma.total - b;
  }
  const int64_t t = int64_t{reference->luminance.total} * reference->chroma.total;
  if (t == 0) {
    *similarity = 0;  // an empty reference matches nothing
  } else if (a * b < 32769) {
    *similarity = static_cast<int32_t>((a << 15) * b / t);
  } else {
    *similarity = static_cast<int32_t>(((a << 8) * b / t) * 128);
  }
  return QEL_OK;
}
