// Output size prediction, the quality for a target file size, and the size a
// decoded picture takes inside a box.
//
// A prediction encodes a sparse grid of sample MCUs into a scratch stream and
// extrapolates the bytes per MCU to the whole image.  Four predictions at
// fixed qualities give a size-per-quality table: a straight line through the
// two low ones, a hyperbola through the two high ones, and a cubic blend
// where they meet.  The table is searched for the quality of a target size
// and walked again by the encode road when the real file still misses it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "jpeg/Pellucor.h"
#include "runtime/Memory.h"

namespace {

using Ctx = PellucorContext;

constexpr uint32_t kScratchBytes = 65536;
constexpr int32_t kQualityCount = 256;

int32_t clampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// ---- Scratch stream ---------------------------------------------------------

// The prediction's output: bytes land in the scratch block while it has room,
// and the position counts on past its end, so a sample whose bytes do not
// fit (or a missing block) still measures exactly instead of reporting the
// block's capacity as the size.
struct ScratchStream {
  qel_OStream base;
  uint8_t* block;
  uint32_t capacity;
  uint32_t position;
  uint32_t length;  // furthest byte written
};

ScratchStream* scratch(void* object) {
  return static_cast<ScratchStream*>(object);
}

QelResult scratchOpen(void* object, const char*) {
  ScratchStream* s = scratch(object);
  s->position = s->length = 0;
  return QEL_OK;
}

QelResult scratchClose(void* object) {
  scratch(object)->position = 0;
  return QEL_OK;
}

uint32_t scratchWrite(void* object, const void* buffer, uint32_t count) {
  ScratchStream* s = scratch(object);
  if (s->position < s->capacity) {
    const uint32_t room = s->capacity - s->position;
    std::memcpy(s->block + s->position, buffer, count < room ? count : room);
  }
  const uint64_t end = uint64_t{s->position} + count;
  const uint32_t taken = end > UINT32_MAX ? UINT32_MAX - s->position : count;
  s->position += taken;
  s->length = std::max(s->length, s->position);
  return taken;
}

uint32_t scratchTell(void* object) {
  return scratch(object)->position;
}

QelResult scratchSeek(void* object, uint32_t position) {
  ScratchStream* s = scratch(object);
  if (position > s->length) return QEL_ERROR_IO;
  s->position = position;
  return QEL_OK;
}

QelResult scratchSync(void*) {
  return QEL_ERROR_STATE;  // never backed by a file
}

void openScratch(ScratchStream* s, uint8_t* block) {
  s->base = qel_OStream{s,           scratchOpen, scratchClose, scratchWrite,
                        scratchTell, scratchSeek, scratchSync};
  s->block = block;
  s->capacity = block != nullptr ? kScratchBytes : 0;
  qel::streamOpen(&s->base, "dummy.tmp");
}

// ---- Sampling -----------------------------------------------------------------

struct Sampling {
  int32_t count;   // N: MCUs of the image
  int32_t sample;  // M: MCUs encoded
};

// Writes the sample MCUs of image.  The encoder must be begun for the image
// and its head written.
Sampling writeSamples(qel_JpegEnc* enc, const qel_Image* image, QelResult* code) {
  const int32_t mw = enc->mcuWidth, mh = enc->mcuHeight;
  const int32_t cols = (enc->width - 1) / mw + 1;
  const int32_t rows = (enc->height - 1) / mh + 1;
  int32_t xs[qel::kPellucorMaxSamples], ys[qel::kPellucorMaxSamples];
  const int32_t m = qel::pellucorSampleMcus(cols, rows, xs, ys);
  for (int32_t k = 0; k < m; ++k) *code |= qel_JpegEnc_writeMCU(enc, image, xs[k] * mw, ys[k] * mh);
  return {cols * rows, m};
}

// Bytes of the whole picture from its head H, the bytes S after the samples
// and the end, and the sampling.
int64_t extrapolate(int64_t head, int64_t sampled, const Sampling& g) {
  if (g.sample < 1) return head;
  return head + (int64_t{g.count} * (sampled - head)) / g.sample;
}

QelResult beginForInput(Ctx* c) {
  QelResult rc = qel_JpegEnc_init(&c->encoder);
  rc |= qel_JpegEnc_begin(&c->encoder, c->format, c->inputImage.width, c->inputImage.height,
                          c->encodeParam.mcuWidth, c->encodeParam.mcuHeight,
                          c->encodeParam.componentCount, c->encodeParam.quality);
  return rc;
}

// ---- Thumbnail pass -------------------------------------------------------------

struct ThumbnailScalers {
  qel_ImageSizeReducer reducer;
  qel_ImageSizeExpander expander;
  qel_Image image;
};

// Scales the input into a scratch thumbnail the way the encode road makes
// its thumbnail, with the ratio in single precision.
QelResult scaleThumbnail(Ctx* c, ThumbnailScalers* t, const qel_Image** thumbnail) {
  const int32_t inW = c->inputImage.width, inH = c->inputImage.height;
  const bool letterbox = c->thumbnailWidth == 0;
  int32_t tw = letterbox ? 160 : c->thumbnailWidth;
  int32_t th = c->thumbnailHeight == 0 ? 120 : c->thumbnailHeight;
  if (tw == inW && th == inH) {
    *thumbnail = &c->inputImage;
    return QEL_OK;
  }
  const float fr = std::min(static_cast<float>(tw) / static_cast<float>(inW),
                            static_cast<float>(th) / static_cast<float>(inH)) *
                   32768.0f;
  const int32_t r = fr >= 2147483520.0f ? INT32_MAX : static_cast<int32_t>(fr);
  int64_t offX = 0, offY = 0;
  if (letterbox) {
    offX = ((tw - ((int64_t{inW} * r) >> 15)) / 2) << 15;
    offY = ((th - ((int64_t{inH} * r) >> 15)) / 2) << 15;
  } else {
    tw = std::max(clampInt32((int64_t{inW} * r + 16384) >> 15), 1);
    th = std::max(clampInt32((int64_t{inH} * r + 16384) >> 15), 1);
  }
  QelResult rc = qel_Image_init(&t->image, tw, th, nullptr, c->format);
  if (rc != QEL_OK) return rc;
  // The letterbox bars are only cleared: the prediction never reads what the
  // heap held before.
  std::memset(t->image.plane0, 0, qel_Image_getSize(tw, th, c->format, 0));
  const RectInt32 rect{0, 0, tw, th};
  if (tw < inW || th < inH) {
    rc = qel_ImageSizeReducer_init(&t->reducer, c->format, inW, 0);
    t->reducer.srcLimitWidth = inW;
    t->reducer.srcLimitHeight = inH;
    const auto back = [](int64_t off) { return clampInt32(off < 4095 ? 0 : off - 4095); };
    qel_ImageSizeReducer_reduce2(&t->reducer, &t->image, &c->inputImage, &rect, r, r, back(offX),
                                 back(offY), tw, th, 0, 0, 0);
  } else {
    rc = qel_ImageSizeExpander_init(&t->expander, c->format, 0, 0);
    t->expander.srcLimitWidth = inW;
    t->expander.srcLimitHeight = inH;
    qel_ImageSizeExpander_expand2(&t->expander, &t->image, &c->inputImage, &rect, r, r, offX, offY,
                                  tw, th, 0, 0, 0);
  }
  *thumbnail = &t->image;
  return rc;
}

// Predicted bytes of SOI, the APP1 segment and the thumbnail inside it.
int64_t predictThumbnail(Ctx* c, qel_OStream* out, QelResult* code) {
  qel_Heap* heap = &c->environment.heap;
  ThumbnailScalers t;
  qel_construct_ImageSizeReducer(&t.reducer, heap);
  qel_construct_ImageSizeExpander(&t.expander, heap);
  qel_construct_Image(&t.image, heap);
  const qel_Image* thumbnail = nullptr;
  QelResult rc = scaleThumbnail(c, &t, &thumbnail);
  int64_t size = 0;
  if (rc == QEL_OK) {
    rc |= qel_JpegEnc_init(&c->encoder);
    rc |= qel_JpegEnc_begin(&c->encoder, c->format, thumbnail->width, thumbnail->height,
                            c->encodeParam.mcuWidth, c->encodeParam.mcuHeight,
                            c->encodeParam.componentCount, c->thumbnailQuality);
    // The JPEG bytes do not depend on a map, so none is recorded here.
    if (rc == QEL_OK) rc |= qel_JpegEnc_headerWithThumb(&c->encoder, out, nullptr);
    if (rc == QEL_OK) {
      const int64_t head = qel_JpegEnc_getWriteSize(&c->encoder);
      const Sampling g = writeSamples(&c->encoder, thumbnail, &rc);
      rc |= qel_JpegEnc_end(&c->encoder);
      size = extrapolate(head, qel_JpegEnc_getWriteSize(&c->encoder), g);
    }
  }
  qel_destruct_ImageSizeReducer(&t.reducer);
  qel_destruct_ImageSizeExpander(&t.expander);
  qel_Image_init(&t.image, 0, 0, nullptr, QEL_FORMAT_NONE);
  *code |= rc;
  return size;
}

// ---- Quality table --------------------------------------------------------------

// The hyperbola through (220, s220) and (252, s252), h(q) = s252 k / (k + 252
// - q) rounded, and the line through (40, s40) and (170, s170); both wide
// enough for any pair of 32-bit sizes.
struct SizeCurves {
  int64_t s40, s170, s252, k;

  explicit SizeCurves(const int32_t trial[4])
      : s40(trial[0]), s170(trial[1]), s252(trial[3]), k(0) {
    const int64_t s220 = trial[2];
    const int64_t d = s252 - s220;
    if (d != 0) k = ((d >> 1) + 32 * s220) / d;
  }

  int64_t hyperbola(int32_t q) const {
    const int64_t e = k + 252 - q;
    if (e == 0) return 0;
    int64_t product = 0;
    if (!__builtin_mul_overflow(s252, k, &product)) return ((e >> 1) + product) / e;
    // Only a k beyond 2^31 gets here, where s252 k / e is s252 within a
    // byte: s252 (e - c) / e with c = 252 - q.
    return s252 + ((e >> 1) - s252 * (252 - q)) / e;
  }

  int64_t line(int32_t q) const { return ((s170 - s40) * (q - 40) + 65) / 130 + s40; }
};

struct Point {
  int64_t x, y;
};

Point towards(Point a, Point b, int64_t t) {
  return {a.x + (((b.x - a.x) * t + 32) >> 6), a.y + (((b.y - a.y) * t + 32) >> 6)};
}

// A cubic curve from the line into the hyperbola around the knee K,
// evaluated at 65 steps; abscissas in 1/256 quality.
void blendKnee(int32_t* table, const SizeCurves& f, int32_t knee) {
  const int32_t a = knee >= 11 ? knee - 10 : 1;
  const int32_t b = knee >= 252 ? 256 : knee + 5;
  const int32_t c = knee < 247 ? knee + 10 : 256;
  const int32_t d = knee < 242 ? knee + 15 : 256;
  const Point p0{a * 256, f.line(a)}, p1{b * 256, f.line(b)};
  const Point p2{c * 256, f.hyperbola(c)}, p3{d * 256, f.hyperbola(d)};
  for (int64_t t = 0; t <= 64; ++t) {
    const Point l0 = towards(p0, p1, t), l1 = towards(p1, p2, t), l2 = towards(p2, p3, t);
    const Point m0 = towards(l0, l1, t), m1 = towards(l1, l2, t);
    const Point end = towards(m0, m1, t);
    table[(end.x + 128) >> 8] = clampInt32(end.y);
  }
}

void fillTable(int32_t* table, const SizeCurves& f) {
  int32_t knee = -1;
  for (int32_t q = kQualityCount; q >= 0; --q) {
    const int64_t h = f.hyperbola(q);
    table[q] = clampInt32(h);
    if (h < f.line(q)) {
      knee = q;
      break;
    }
  }
  for (int32_t q = 1; q < knee; ++q) table[q] = clampInt32(f.line(q));
  table[255] = table[256] = table[254];
  blendKnee(table, f, knee);
}

// The quality q whose next entry lies below the target; 256 from 255 on.
int32_t searchTable(const int32_t* table, int64_t target) {
  int32_t lo = 1, hi = kQualityCount;
  while (hi - lo > 1) {
    const int32_t mid = (lo + hi) >> 1;
    if (table[mid + 1] < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo >= 255 ? 256 : lo;
}

// ---- Fit size ---------------------------------------------------------------------

// The drawer's reduction shift for a ratio.
int32_t reductionShift(int64_t ratio) {
  if (ratio <= 4096) return 3;
  if (ratio <= 8192) return 2;
  if (ratio <= 16384) return 1;
  return 0;
}

int64_t ceilQ15(int64_t v) {
  return (v + 32767) >> 15;
}

// The rounding rule of a drawn edge: the ceiling, or the floor when the
// ceiling stays inside the box.
int64_t drawnEdge(int64_t v, int64_t box) {
  const int64_t up = ceilQ15(v);
  return box > up ? (v >> 15) : up;
}

bool isYuv420(int32_t format) {
  return format == QEL_FORMAT_YUV420_PLANAR || format == QEL_FORMAT_YUV420_SEMIPLANAR ||
         format == QEL_FORMAT_YVU420_SEMIPLANAR;
}

bool isYuv422(int32_t format) {
  return (format >= QEL_FORMAT_YUV422_YUYV && format <= QEL_FORMAT_YUV422_SEMIPLANAR) ||
         format == QEL_FORMAT_YVU422_SEMIPLANAR;
}

// Moves an odd offset one pixel back, widening the extent, or widens an odd
// extent, so chroma pairs stay whole.
void evenOut(int64_t* offset, int64_t* extent) {
  if (*offset & 1) {
    *offset -= 1;
    *extent += 1;
  } else if (*extent & 1) {
    *extent += 1;
  }
}

}  // namespace

namespace qel {

int32_t pellucorSampleCount(int32_t mcus) {
  const int32_t m = mcus <= 54 ? 5 : (mcus <= 1418 ? mcus / 11 : kPellucorMaxSamples);
  return std::min(mcus, m);
}

// Row-major over a grid whose step s is in sixteenths of an MCU, each point
// half a step in from its cell's corner and held inside the picture.
int32_t pellucorSampleMcus(int32_t cols, int32_t rows, int32_t* xs, int32_t* ys) {
  const int32_t n = cols * rows;  // at most 8192 x 8192 for 16-bit sides
  const int32_t m = pellucorSampleCount(n);
  if (m < 1) return 0;
  // (N << 8) / M stays below 2^27 for every M of the rule, but N << 8 alone
  // needs 64 bits for the largest pictures.
  const auto ratio = static_cast<int32_t>((int64_t{n} << 8) / m);
  const int32_t s = qel_isqrt(ratio);
  const int32_t gx = (cols * 16) / s, gy = (rows * 16) / s, half = s >> 5;
  int32_t written = 0;
  for (int32_t j = 0; j <= gy && written < m; ++j) {
    for (int32_t i = 0; i <= gx && written < m; ++i) {
      xs[written] = std::min(((i * s) >> 4) + half, cols - 1);
      ys[written] = std::min(((j * s) >> 4) + half, rows - 1);
      ++written;
    }
  }
  return written;
}

}  // namespace qel

QEL_API int32_t quelta_Pellucor_estimateQualityForSize(PellucorContext* context,
                                                       const int32_t trialSizes[4]) {
  // The answer is a quality or, as a code in the same word, a refusal.
  if (context == nullptr || trialSizes == nullptr) return static_cast<int32_t>(QEL_ERROR_PARAM);
  const SizeCurves curves(trialSizes);
  fillTable(context->sizeTable, curves);
  return searchTable(context->sizeTable, context->encodeParam.targetSize);
}

QEL_API QelResult quelta_Pellucor_getExpectedOutputSize(quelta_Pellucor* handle, int32_t* size) {
  Ctx* c = handle != nullptr ? *handle : nullptr;
  if (c == nullptr || size == nullptr) return QEL_ERROR_PARAM;
  if (c->inputImage.width < 1 || c->inputImage.height < 1) return QEL_ERROR_PARAM;
  qel_Heap* heap = &c->environment.heap;
  auto* block = static_cast<uint8_t*>(qel_Heap_malloc(heap, kScratchBytes));
  ScratchStream stream;
  openScratch(&stream, block);
  QelResult rc = QEL_OK;
  int64_t thumbnailBytes = 0;
  const bool withThumbnail = c->thumbnailState == 1;
  if (withThumbnail) thumbnailBytes = predictThumbnail(c, &stream.base, &rc);

  int64_t bytes = 0;
  QelResult mainCode = beginForInput(c);
  if (withThumbnail) c->encoder.headerMode = 1;
  if (mainCode == QEL_OK) mainCode = qel_JpegEnc_header(&c->encoder, &stream.base, nullptr);
  if (mainCode == QEL_OK) {
    const int64_t head = qel_JpegEnc_getWriteSize(&c->encoder);
    const Sampling g = writeSamples(&c->encoder, &c->inputImage, &mainCode);
    mainCode |= qel_JpegEnc_end(&c->encoder);
    bytes = extrapolate(head, qel_JpegEnc_getWriteSize(&c->encoder), g);
  }
  rc |= mainCode;
  qel::streamClose(&stream.base);
  if (block != nullptr) qel_Heap_free(heap, block);
  *size = clampInt32(bytes + thumbnailBytes);
  return rc | beginForInput(c);
}

QEL_API QelResult quelta_Pellucor_getFitSize(quelta_Pellucor* handle, int32_t boxWidth,
                                             int32_t boxHeight, int32_t* width, int32_t* height,
                                             int32_t* x, int32_t* y) {
  Ctx* c = handle != nullptr ? *handle : nullptr;
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (c->function != PELLUCOR_FUNCTION_DECODE && c->function != PELLUCOR_FUNCTION_DECODE_WITH_MAP)
    return QEL_ERROR_STATE;
  if (c->state < PELLUCOR_STATE_DECODE_STARTED || c->state > PELLUCOR_STATE_DECODE_DONE)
    return QEL_ERROR_STATE;
  const qel_JpegDec& d = c->decoder;
  // A start whose header could not be read has no picture to fit.
  if (d.headerRead == 0 || d.width < 1 || d.height < 1) return QEL_ERROR_STATE;
  if (width == nullptr || height == nullptr || x == nullptr || y == nullptr) return QEL_ERROR_PARAM;
  if (boxWidth < 1 || boxHeight < 1) return QEL_ERROR_PARAM;
  const int64_t W = d.width, H = d.height;
  const RectInt32& t = c->targetRect;
  int64_t left = 0, top = 0, right = W, bottom = H;
  if (t.right > 0 && t.bottom > 0) {
    left = std::max<int64_t>(t.left, 0);
    top = std::max<int64_t>(t.top, 0);
    right = std::min<int64_t>(t.right, W);
    bottom = std::min<int64_t>(t.bottom, H);
  }
  const int64_t w = right - left, h = bottom - top;
  if (w < 1 || h < 1) return QEL_ERROR_PARAM;  // the rectangle misses the picture

  const bool turned = (c->decodeParam.rotation & 1) != 0;
  const int64_t boxW = boxWidth, boxH = boxHeight;
  const int64_t r = std::min(((h >> 1) + ((turned ? boxW : boxH) << 15)) / h,
                             ((w >> 1) + ((turned ? boxH : boxW) << 15)) / w);
  const int32_t s = reductionShift(r);
  const int64_t reduced = r << s;
  const int64_t wr = (W + ((1 << s) >> 1)) >> s, hr = (H + ((1 << s) >> 1)) >> s;

  const int64_t cx = ((r * (left + right) + 16384) >> 15) >> 1;
  const int64_t cy = ((r * (top + bottom) + 16384) >> 15) >> 1;
  const int64_t frameW = turned ? boxH : c->outputImage.width;
  const int64_t frameH = turned ? boxW : c->outputImage.height;
  const int64_t offX = (((frameW >> 1) - cx) & ~int64_t{1}) * 32768;
  const int64_t offY = (((frameH >> 1) - cy) & ~int64_t{1}) * 32768;

  // Edges in the drawing frame; the frame is the box turned for rotations 1, 3.
  const int64_t edgeR = drawnEdge(offX + reduced * wr, turned ? boxH : boxW);
  const int64_t edgeB = drawnEdge(offY + reduced * hr, turned ? boxW : boxH);
  int64_t outW = 0, outH = 0;
  if (turned) {
    outW = std::min(edgeB, boxW) - ceilQ15(offY);
    outH = std::min(edgeR, boxH) - ceilQ15(offX);
  } else {
    outW = std::min(edgeR, boxW) - ceilQ15(offX);
    outH = std::min(edgeB, boxH) - ceilQ15(offY);
  }
  outW = std::min(outW, boxW);
  outH = std::min(outH, boxH);
  int64_t posX = (((((boxW - outW) * 32768) >> 1) + 32767) >> 15) & ~int64_t{1};
  int64_t posY = (((((boxH - outH) * 32768) >> 1) + 32767) >> 15) & ~int64_t{1};
  if (isYuv420(c->format)) {
    evenOut(&posX, &outW);
    evenOut(&posY, &outH);
  } else if (isYuv422(c->format)) {
    evenOut(&posX, &outW);
  }
  *width = clampInt32(outW);
  *height = clampInt32(outH);
  *x = clampInt32(posX);
  *y = clampInt32(posY);
  return QEL_OK;
}
