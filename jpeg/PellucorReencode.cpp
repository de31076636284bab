// Re-encoding (functions 16 and 32): a JPEG turned into another JPEG of a
// new size, optionally cut to a target rectangle, turned by quarter turns,
// scaled by the decode parameters' scale mode and written at a quality
// chosen for a target file size.  The decoded picture is never held: each
// process call draws one 16-line strip of the output through the drawer
// into a strip image in "YUV444_YUV" and encodes that strip's MCU rows.
// Every strip decodes the input again from its first scan (sequentially up
// to the rows it needs, or through the input map in the decoder's map mode).
#include <algorithm>
#include <cstring>

#include "jpeg/Pellucor.h"
#include "runtime/FixedPoint.h"
#include "runtime/Memory.h"

namespace {

using Ctx = PellucorContext;

constexpr int32_t kDone = 32768;
constexpr int32_t kStripLines = 16;
constexpr int32_t kFormat = QEL_FORMAT_YUV444_YUV;
constexpr int32_t kBytesPerPixel = 3;
// JPEG frame sides are 16-bit.
constexpr int32_t kMaxOutputSide = 65535;
// Room for a sample encode's head (tables and frame header) beside its
// entropy data, so that small samples are measured and not cut off.
constexpr int32_t kTrialHeadRoom = 2048;
constexpr const char* kMemoryName = "dummy.tmp";
constexpr int32_t kTrialQualities[4] = {40, 170, 220, 252};
// Bounds the drawer's batches per drawing; a drawing needs far fewer.
constexpr int32_t kMaxDrawerRuns = 1 << 20;

// Slots of the context's re-encode bookkeeping.
enum Bookkeeping : int32_t {
  kOutputWidth = 0,   // Wo of this operation
  kOutputHeight = 1,  // Ho of this operation
  kScaledWidth = 2,   // the whole picture's width at the output scale, round(rX x W)
  kScaledHeight = 3,  // round(rY x H)
};

int64_t roundQ15(int64_t v) {
  return (v + 16384) >> 15;
}
int64_t evenFloor(int64_t v) {
  return v & ~int64_t{1};
}

int32_t outputWidth(const Ctx* c) {
  return c->reencodeBookkeeping[kOutputWidth];
}
int32_t outputHeight(const Ctx* c) {
  return c->reencodeBookkeeping[kOutputHeight];
}

// ---- Geometry --------------------------------------------------------------

RectInt32 sourceRectangle(const Ctx* c) {
  const int32_t W = c->decoder.width, H = c->decoder.height;
  const RectInt32& t = c->targetRect;
  if (t.right > 0 && t.bottom > 0 && int64_t{t.right} - t.left <= W &&
      int64_t{t.bottom} - t.top <= H && t.left < t.right && t.top < t.bottom) {
    return t;
  }
  return RectInt32{0, 0, W, H};
}

// Ratios, placement offsets and the half sizes, fixed for the operation.
void setGeometry(Ctx* c) {
  PellucorReencodeArea& a = c->reencode;
  const int32_t W = c->decoder.width, H = c->decoder.height;
  const int64_t Wo = outputWidth(c), Ho = outputHeight(c);
  const PellucorDecodeParam& p = c->decodeParam;
  const bool turned = (p.rotation & 1) != 0;
  a.source = sourceRectangle(c);
  const RectInt32& s = a.source;
  const int64_t w = int64_t{s.right} - s.left;
  const int64_t h = int64_t{s.bottom} - s.top;
  int32_t rX = 32768, rY = 32768;
  if (p.scaleMode != 0) {
    const int64_t sx = ((w >> 1) + ((turned ? Ho : Wo) << 15)) / w;
    const int64_t sy = ((h >> 1) + ((turned ? Wo : Ho) << 15)) / h;
    if (p.scaleMode == 1) {
      rX = rY = qel::clampToInt32(std::min(sx, sy));
    } else {
      rX = qel::clampToInt32(sx);
      rY = qel::clampToInt32(sy);
    }
  }
  a.ratioX = rX;
  a.ratioY = rY;
  a.halfWidth = static_cast<int32_t>(Wo / 2);
  a.halfHeight = static_cast<int32_t>(Ho / 2);
  const int64_t hw = roundQ15(int64_t{rX} * w) >> 1;
  const int64_t hh = roundQ15(int64_t{rY} * h) >> 1;
  a.halfScaledWidth = qel::clampToInt32(hw);
  a.halfScaledHeight = qel::clampToInt32(hh);

  const int64_t cw = a.halfWidth, ch = a.halfHeight;
  const int64_t left = (int64_t{rX} * s.left) >> 15, right = (int64_t{rX} * s.right) >> 15;
  const int64_t top = (int64_t{rY} * s.top) >> 15, bottom = (int64_t{rY} * s.bottom) >> 15;
  const int64_t scaledW = roundQ15(int64_t{rX} * W), scaledH = roundQ15(int64_t{rY} * H);
  int64_t A = 0, B = 0;
  switch (p.rotation) {
    case 0:
      A = evenFloor(cw - hw) - left;
      B = evenFloor(ch - hh) - top;
      break;
    case 1:
      A = evenFloor(cw - hh) - top;
      B = evenFloor(ch - hw) + right - scaledW;
      break;
    case 2:
      A = evenFloor(cw - hw) + right - scaledW;
      B = evenFloor(ch - hh) + bottom - scaledH;
      break;
    default:
      A = evenFloor(cw - hh) + bottom - scaledH;
      B = evenFloor(ch - hw) - left;
      break;
  }
  a.placeX = qel::clampToInt32(A);
  a.placeY = qel::clampToInt32(B);
  c->reencodeBookkeeping[kScaledWidth] = qel::clampToInt32(scaledW);
  c->reencodeBookkeeping[kScaledHeight] = qel::clampToInt32(scaledH);
}

struct Drawing {
  int64_t offX = 0, offY = 0;  // pixels
  RectInt32 rect{0, 0, 0, 0};
};

// Where the picture lands in a target of frameW x frameH output pixels whose
// top-left output pixel sees the picture's origin at (A, B); the offsets and
// the rectangle are in the drawer's frame (the target seen in the picture's
// orientation).
Drawing drawingFor(const Ctx* c, int64_t A, int64_t B, int64_t frameW, int64_t frameH) {
  const int64_t RW = c->reencodeBookkeeping[kScaledWidth];
  const int64_t RH = c->reencodeBookkeeping[kScaledHeight];
  Drawing d;
  int64_t l = 0, t = 0, r = 0, b = 0;
  switch (c->decodeParam.rotation) {
    case 0:
      d.offX = A;
      d.offY = B;
      l = std::max<int64_t>(A, 0), t = std::max<int64_t>(B, 0);
      r = std::min(frameW, A + RW), b = std::min(frameH, B + RH);
      break;
    case 1:
      d.offX = frameH - B - RW;
      d.offY = A;
      l = std::max<int64_t>(d.offX, 0), t = std::max<int64_t>(A, 0);
      r = std::min(frameH, d.offX + RW), b = std::min(frameW, A + RH);
      break;
    case 2:
      d.offX = frameW - A - RW;
      d.offY = frameH - B - RH;
      l = std::max<int64_t>(d.offX, 0), t = std::max<int64_t>(d.offY, 0);
      r = std::min(frameW, d.offX + RW), b = std::min(frameH, d.offY + RH);
      break;
    default:
      d.offX = B;
      d.offY = frameW - A - RH;
      l = std::max<int64_t>(B, 0), t = std::max<int64_t>(d.offY, 0);
      r = std::min(frameH, B + RW), b = std::min(frameW, d.offY + RH);
      break;
  }
  if (l == r) r = l + 1;
  if (t == b) b = t + 1;
  d.rect = RectInt32{qel::clampToInt32(l), qel::clampToInt32(t), qel::clampToInt32(r),
                     qel::clampToInt32(b)};
  return d;
}

// ---- Input -----------------------------------------------------------------

// Back to the input's first scan, as after opening.
QelResult rewindInput(Ctx* c) {
  if (c->input == nullptr) return QEL_ERROR_STATE;
  QelResult rc = c->input->seek(c->input->object, 0);
  rc |= qel_JpegDec_header(&c->decoder, c->input);
  if (rc == QEL_OK) rc |= qel_JpegDec_moveToScanHead(&c->decoder);
  return rc;
}

// Draws the picture into image (frameW x frameH) with the given drawing.
QelResult drawInto(Ctx* c, qel_Image* image, int32_t frameW, int32_t frameH, const Drawing& d) {
  qel_JpegDrawer& dr = c->drawer;
  const RectInt32 clip{0, 0, frameW, frameH};
  QelResult rc = qel_JpegDrawer_setOutputSize(&dr, frameW, frameH, &clip);
  rc |= rewindInput(c);
  const PellucorReencodeArea& a = c->reencode;
  rc |= qel_JpegDrawer_beginForReencode(&dr, frameW, frameH, &c->decoder, a.ratioX, a.ratioY,
                                        d.offX * 32768, d.offY * 32768, &d.rect);
  for (int32_t n = 0; n < kMaxDrawerRuns && dr.progress < kDone; ++n) {
    qel_JpegDrawer_run(&dr, image);
  }
  qel_JpegDrawer_end(&dr);
  return rc;
}

// ---- Bars ------------------------------------------------------------------

struct Span {
  int64_t first, end;  // end exclusive
};

// Rows and columns of the output that the whole picture covers (uniform
// scale only): where the drawing places it, round(r x W) by round(r x H)
// from the placement offsets, exchanged for the quarter turns.  Measured
// from the placement, not from the centre and the halved scaled size, so
// that the last column and row of an odd-sized picture are not barred.
void coveredArea(const Ctx* c, Span* rows, Span* columns) {
  const PellucorReencodeArea& a = c->reencode;
  const int64_t Wo = outputWidth(c), Ho = outputHeight(c);
  const bool turned = (c->decodeParam.rotation & 1) != 0;
  const int64_t RW = c->reencodeBookkeeping[kScaledWidth];
  const int64_t RH = c->reencodeBookkeeping[kScaledHeight];
  const int64_t L = a.placeX, T = a.placeY;
  const int64_t R = L + (turned ? RH : RW), B = T + (turned ? RW : RH);
  // Kept inside the output so that the bars never reach past the strip.
  rows->first = std::clamp<int64_t>(T, 0, Ho);
  rows->end = std::clamp<int64_t>(B, rows->first, Ho);
  columns->first = std::clamp<int64_t>(L, 0, Wo);
  columns->end = std::clamp<int64_t>(R, columns->first, Wo);
}

// Sets the strip's rows and columns outside the picture's area to zero
// bytes: whole rows above and below it, the side columns of the rows in it.
void clearBars(Ctx* c, int32_t y0) {
  Span rows{}, columns{};
  coveredArea(c, &rows, &columns);
  qel_Image& strip = c->reencodeStrip;
  const size_t stride = static_cast<size_t>(strip.alignedWidth) * kBytesPerPixel;
  const size_t rowBytes = static_cast<size_t>(outputWidth(c)) * kBytesPerPixel;
  for (int32_t j = 0; j < kStripLines; ++j) {
    uint8_t* row = strip.plane0 + stride * static_cast<size_t>(j);
    const int64_t y = int64_t{y0} + j;
    if (y < rows.first || y >= rows.end) {
      std::memset(row, 0, rowBytes);
      continue;
    }
    std::memset(row, 0, static_cast<size_t>(columns.first) * kBytesPerPixel);
    const size_t tail = static_cast<size_t>(columns.end) * kBytesPerPixel;
    std::memset(row + tail, 0, rowBytes - tail);
  }
}

// ---- Encoder ---------------------------------------------------------------

QelResult beginOutputPicture(Ctx* c) {
  const PellucorEncodeParam& e = c->encodeParam;
  QelResult rc = qel_JpegEnc_end(&c->encoder);
  rc |= qel_JpegEnc_begin(&c->encoder, kFormat, outputWidth(c), outputHeight(c), e.mcuWidth,
                          e.mcuHeight, e.componentCount, e.quality);
  qel_JpegMap* map = c->outputMapKind != PELLUCOR_IO_NONE ? &c->outputMap : nullptr;
  if (rc == QEL_OK) rc |= qel_JpegEnc_header(&c->encoder, c->output, map);
  return rc;
}

void resetWalk(Ctx* c) {
  c->mcuColumns = c->mcuRows = c->mcuColumn = c->mcuRow = c->mcusPerSlice = c->mcuTotal = 0;
}

// ---- Size trial ------------------------------------------------------------

int64_t roundDiv(int64_t v, int64_t ratio) {
  const int64_t half = ratio >> 1;
  return ((v << 15) + (v >= 0 ? half : -half)) / ratio;
}

struct Extent {
  int64_t first, last;
};

int64_t scaledMcus(const Extent& e, int64_t ratio, int64_t mcuSide) {
  return roundQ15((e.last - e.first) * ratio) / mcuSide;
}

// Output MCU columns and rows that the visible part of the source covers.
void visibleMcus(const Ctx* c, int64_t* columns, int64_t* rows) {
  const PellucorReencodeArea& a = c->reencode;
  const int64_t W = c->decoder.width, H = c->decoder.height;
  const int64_t Wo = outputWidth(c), Ho = outputHeight(c);
  const int64_t rX = a.ratioX, rY = a.ratioY;
  const RectInt32& s = a.source;
  const int64_t cx = s.left + ((int64_t{s.right} - s.left) >> 1);
  const int64_t cy = s.top + ((int64_t{s.bottom} - s.top) >> 1);
  const int64_t mw = c->encodeParam.mcuWidth, mh = c->encodeParam.mcuHeight;
  if ((c->decodeParam.rotation & 1) == 0) {
    const Extent x{std::max(roundDiv((-Wo) >> 1, rX), -cx),
                   std::min(roundDiv(Wo >> 1, rX), W - cx)};
    const Extent y{std::max(roundDiv((-Ho) >> 1, rY), -cy),
                   std::min(roundDiv(Ho >> 1, rY), H - cy)};
    *columns = scaledMcus(x, rX, mw);
    *rows = scaledMcus(y, rY, mh);
  } else {
    const Extent x{std::max(roundDiv((-Wo) >> 1, rY), -cy),
                   std::min(roundDiv(Wo >> 1, rY), H - cy)};
    const Extent y{std::max(roundDiv((-Ho) >> 1, rX), cx - W), std::min(roundDiv(Ho >> 1, rX), cx)};
    *columns = scaledMcus(x, rY, mw);
    *rows = scaledMcus(y, rX, mh);
  }
  // An output smaller than one MCU, or a source outside the output, still
  // has the one MCU the trial samples (and no division by an empty grid).
  *columns = std::clamp<int64_t>(*columns, 1, INT32_MAX / 16);
  *rows = std::clamp<int64_t>(*rows, 1, INT32_MAX / 16);
}

struct SampleGrid {
  int64_t n = 0, m = 0, step = 0, gx = 0, gy = 0;
};

SampleGrid sampleGrid(int64_t columns, int64_t rows) {
  SampleGrid g;
  g.n = columns * rows;
  g.m = std::min(g.n, g.n <= 54 ? int64_t{5} : g.n <= 1418 ? g.n / 11 : int64_t{128});
  g.step = qel_isqrt(static_cast<int32_t>(std::min<int64_t>((g.n << 8) / g.m, INT32_MAX)));
  if ((g.step >> 4) == 0) return g;
  g.gx = (columns * 16) / g.step;
  g.gy = (rows * 16) / g.step;
  if (g.m > g.gx * g.gy) {
    if (g.m <= g.gx * (g.gy + 1)) {
      ++g.gy;
    } else {
      ++g.gx;
      if (g.m > g.gx * g.gy) ++g.gy;
    }
  }
  return g;
}

// Draws the sampled output MCUs side by side into sample; the count drawn.
int64_t drawSamples(Ctx* c, const SampleGrid& g, int64_t columns, int64_t rows, qel_Image* sample,
                    qel_Image* one, QelResult* rc) {
  const int32_t mw = c->encodeParam.mcuWidth, mh = c->encodeParam.mcuHeight;
  const int64_t A0 = std::min(c->reencode.placeX, 0), B0 = std::min(c->reencode.placeY, 0);
  const size_t rowBytes = static_cast<size_t>(mw) * kBytesPerPixel;
  const size_t oneStride = static_cast<size_t>(one->alignedWidth) * kBytesPerPixel;
  const size_t sampleStride = static_cast<size_t>(sample->alignedWidth) * kBytesPerPixel;
  const int64_t half = g.step >> 5;
  int64_t k = 0;
  for (int64_t j = 0; j < g.gy && k < g.m; ++j) {
    for (int64_t i = 0; i < g.gx && k < g.m; ++i, ++k) {
      const int64_t x = std::min(((i * g.step) >> 4) + half, columns - 1);
      const int64_t y = std::min(((j * g.step) >> 4) + half, rows - 1);
      std::memset(one->plane0, 0, oneStride * static_cast<size_t>(mh));
      const Drawing d = drawingFor(c, A0 - x * mw, B0 - y * mh, mw, mh);
      *rc |= drawInto(c, one, mw, mh, d);
      for (int32_t r = 0; r < mh; ++r) {
        std::memcpy(sample->plane0 + sampleStride * static_cast<size_t>(r) + rowBytes * k,
                    one->plane0 + oneStride * static_cast<size_t>(r), rowBytes);
      }
    }
  }
  return k;
}

// Encodes sample into a scratch memory stream; the head's and the whole
// encode's sizes.  False when the scratch block cannot be had.
bool measureSample(Ctx* c, const qel_Image* sample, int32_t quality, int64_t* head, int64_t* whole,
                   QelResult* rc) {
  qel_Environment* env = &c->environment;
  const uint32_t bytes =
      qel_Image_getSize(sample->width, sample->height, kFormat, 0) + kTrialHeadRoom;
  void* block = qel_Heap_malloc(&env->heap, bytes);
  if (block == nullptr) return false;
  qel_OStreamMemory scratch{};
  qel_construct_OStreamMemory(&scratch, env);
  QelResult setup =
      qel_OStreamMemory_setMemory(&scratch, block, static_cast<uint8_t*>(block) + bytes);
  if (setup == QEL_OK) setup |= scratch.base.open(scratch.base.object, kMemoryName);
  const PellucorEncodeParam& e = c->encodeParam;
  qel_JpegEnc* enc = &c->encoder;
  setup |= qel_JpegEnc_end(enc);
  setup |= qel_JpegEnc_begin(enc, kFormat, sample->width, sample->height, e.mcuWidth, e.mcuHeight,
                             e.componentCount, quality);
  *head = *whole = 0;
  if (setup == QEL_OK) {
    // A sample that outgrows its block is measured by what fit: its write
    // error is the measurement's business, not the re-encode's.
    qel_JpegEnc_header(enc, &scratch.base, nullptr);
    *head = qel_JpegEnc_getWriteSize(enc);
    while (enc->mcuRow < enc->mcuRows) {
      const QelResult w = qel_JpegEnc_writeMCU(enc, sample, enc->mcuColumn * enc->mcuWidth,
                                               enc->mcuRow * enc->mcuHeight);
      if (w != QEL_OK && w != QEL_ERROR_IO) break;
    }
    *whole = qel_JpegEnc_getWriteSize(enc);
    qel_JpegEnc_end(enc);
  }
  scratch.base.close(scratch.base.object);
  qel_destruct_OStreamMemory(&scratch);
  qel_Heap_free(&env->heap, block);
  *rc |= setup;
  return true;
}

// Predicts the file size at four qualities from sampled output MCUs and
// sets the quality for the target size.
QelResult chooseQualityForTarget(Ctx* c) {
  int64_t columns = 0, rows = 0;
  visibleMcus(c, &columns, &rows);
  const SampleGrid g = sampleGrid(columns, rows);
  const int32_t mw = c->encodeParam.mcuWidth, mh = c->encodeParam.mcuHeight;
  qel_Heap* heap = &c->environment.heap;
  qel_Image sample{}, one{};
  qel_construct_Image(&sample, heap);
  qel_construct_Image(&one, heap);
  QelResult rc = qel_Image_init(&sample, qel::clampToInt32(std::max<int64_t>(g.m, 1) * mw), mh,
                                nullptr, kFormat);
  rc |= qel_Image_init(&one, mw, mh, nullptr, kFormat);
  if (rc != QEL_OK) {
    qel_Image_init(&one, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_Image_init(&sample, 0, 0, nullptr, QEL_FORMAT_NONE);
    return rc;
  }
  std::memset(sample.plane0, 0, qel_Image_getSize(sample.width, sample.height, kFormat, 0));
  const int64_t drawn = drawSamples(c, g, columns, rows, &sample, &one, &rc);
  qel_Image_init(&one, 0, 0, nullptr, QEL_FORMAT_NONE);
  rc |= rewindInput(c);
  if (drawn > 0) {
    // Only the drawn samples are measured.
    sample.width = qel::clampToInt32(drawn * mw);
    int32_t trials[4] = {0, 0, 0, 0};
    for (int32_t t = 0; t < 4; ++t) {
      c->encodeParam.quality = kTrialQualities[t];
      int64_t head = 0, whole = 0;
      if (!measureSample(c, &sample, kTrialQualities[t], &head, &whole, &rc)) {
        // A quality chosen from fewer measurements would give another file
        // under a success code: the operation fails instead.
        rc |= QEL_ERROR_MALLOC;
        break;
      }
      trials[t] = qel::clampToInt32((g.n / drawn) * (whole - head) + head);
    }
    if (!qelFailed(rc)) c->encodeParam.quality = quelta_Pellucor_estimateQualityForSize(c, trials);
  }
  qel_Image_init(&sample, 0, 0, nullptr, QEL_FORMAT_NONE);
  return rc;
}

// ---- Steps -----------------------------------------------------------------

// The operation's output size (the set one, or the picture's) and a strip
// image as wide as it.  The size may still change between start and the
// first step, so the first step settles it again.
QelResult settleOutputSize(Ctx* c) {
  const int64_t Wo = c->reencodeWidth < 1 ? c->decoder.width : c->reencodeWidth;
  const int64_t Ho = c->reencodeHeight < 1 ? c->decoder.height : c->reencodeHeight;
  if (Wo < 1 || Ho < 1 || Wo > kMaxOutputSide || Ho > kMaxOutputSide) return QEL_ERROR_PARAM;
  qel_Image& strip = c->reencodeStrip;
  if (strip.plane0 == nullptr || strip.width != Wo) {
    const QelResult rc =
        qel_Image_init(&strip, static_cast<int32_t>(Wo), kStripLines, nullptr, kFormat);
    if (rc != QEL_OK) return rc;
  }
  c->reencodeBookkeeping[kOutputWidth] = static_cast<int32_t>(Wo);
  c->reencodeBookkeeping[kOutputHeight] = static_cast<int32_t>(Ho);
  return QEL_OK;
}

QelResult firstCall(Ctx* c) {
  if (c->decoder.width < 1 || c->decoder.height < 1) return QEL_ERROR_PARAM;
  if (const QelResult rc = settleOutputSize(c)) return rc;
  setGeometry(c);
  qel_JpegDrawer& dr = c->drawer;
  dr.rotation = c->decodeParam.rotation;
  dr.reducer.orientation = c->decodeParam.rotation;
  dr.expander.orientation = c->decodeParam.rotation;
  QelResult rc = qel_JpegDrawer_init(&dr, kFormat, c->decoder.width, 0);
  rc |= qel_JpegDrawer_setExpAlgo(&dr, c->decodeParam.ExpAlgo);
  if (rc != QEL_OK) return rc;
  if (c->encodeParam.targetSize != 0) {
    rc |= chooseQualityForTarget(c);
    c->retryScale = 252;
  }
  c->state = PELLUCOR_STATE_REENCODE_RUNNING;
  c->progress = 1;
  rc |= beginOutputPicture(c);
  resetWalk(c);
  rc |= qel_JpegDec_begin(&c->decoder, kFormat, 0, 0);
  return rc;
}

// Draws, bars and encodes the strip at the encoder's current MCU row.
QelResult encodeStrip(Ctx* c) {
  qel_JpegEnc* enc = &c->encoder;
  const int32_t y0 = enc->mcuRow * enc->mcuHeight;
  qel_Image& strip = c->reencodeStrip;
  const int32_t Wo = outputWidth(c);
  // Rows and columns that nothing draws (rounding at the picture's edges,
  // a target rectangle reaching past the picture) hold zero bytes, never
  // what the heap held before.
  std::memset(strip.plane0, 0, qel_Image_getSize(strip.width, strip.height, kFormat, 0));
  const PellucorReencodeArea& a = c->reencode;
  const Drawing d = drawingFor(c, a.placeX, int64_t{a.placeY} - y0, Wo, kStripLines);
  QelResult rc = drawInto(c, &strip, Wo, kStripLines, d);
  if (c->decodeParam.scaleMode != 2) clearBars(c, y0);
  const int32_t rowsInStrip = kStripLines / enc->mcuHeight;
  for (int32_t k = 0; k < rowsInStrip && enc->mcuRow < enc->mcuRows; ++k) {
    do {
      rc |= qel_JpegEnc_writeMCU(enc, &strip, enc->mcuColumn * enc->mcuWidth, k * enc->mcuHeight);
    } while (enc->mcuColumn != 0 && rc == QEL_OK);
    if (rc != QEL_OK) break;
  }
  return rc;
}

// Lowers the quality along the size table after a miss; true when a
// lower quality is to be tried.
bool lowerQuality(Ctx* c, int64_t size) {
  const int64_t target = c->encodeParam.targetSize;
  if (target == 0 || c->encodeParam.quality < 2 || size <= target) return false;
  const int64_t limit = target <= 8388607 ? (target * c->retryScale + 128) >> 8
                                          : ((target + 128) >> 8) * c->retryScale;
  int32_t q = c->encodeParam.quality;
  while (size > limit && q > 1) {
    size += int64_t{c->sizeTable[q - 1]} - c->sizeTable[q];
    --q;
  }
  c->encodeParam.quality = q;
  return true;
}

// The picture is complete: either a retry at a lower quality starts the
// file again (1), or the operation ends with the codes met.
QelResult finishPicture(Ctx* c, QelResult rc) {
  if (c->outputMapKind != PELLUCOR_IO_NONE && c->outputMapStream != nullptr) {
    rc |= qel_JpegMap_write(&c->outputMap, c->outputMapStream);
  }
  const int64_t size = qel_JpegEnc_getWriteSize(&c->encoder);
  if (rc == QEL_OK && lowerQuality(c, size)) {
    qel_JpegEnc_end(&c->encoder);
    qel::pellucorReopenOutput(c);
    QelResult again = beginOutputPicture(c);
    again |= qel_JpegDec_begin(&c->decoder, kFormat, 0, 0);
    again |= rewindInput(c);
    c->retryScale -= 13;
    // Progress falls back but never to 0, which reads as "not begun".
    c->progress = std::max(c->progress >> 1, 1);
    resetWalk(c);
    if (again == QEL_OK) return QEL_IN_PROGRESS;
    rc |= again;
  }
  c->state = PELLUCOR_STATE_REENCODE_DONE;
  c->progress = kDone;
  rc |= qel_JpegEnc_end(&c->encoder);
  // A file still above its target at the lowest quality is complete but
  // missed what was asked: say so, as the encode road does.
  const int64_t written = qel_JpegEnc_getWriteSize(&c->encoder);
  if (c->encodeParam.targetSize != 0 && written > c->encodeParam.targetSize) rc |= QEL_ERROR_IO;
  return rc;
}

QelResult endWithError(Ctx* c, QelResult rc) {
  qel_JpegEnc_end(&c->encoder);
  c->state = PELLUCOR_STATE_REENCODE_DONE;
  c->progress = kDone;
  return rc;
}

}  // namespace

namespace qel {

QelResult pellucorStartReencode(PellucorContext* c) {
  qel_construct_Image(&c->reencodeStrip, &c->environment.heap);
  QelResult rc = quelta_Pellucor_openInput(c);
  rc |= quelta_Pellucor_openOutput(c);
  if (rc == QEL_OK) rc = settleOutputSize(c);
  if (rc != QEL_OK) {
    // Nothing stays open or allocated behind a start that failed: stop
    // cannot be called in state 2.
    quelta_Pellucor_closeInput(c);
    quelta_Pellucor_closeOutput(c);
    pellucorReleaseReencode(c);
    return rc;
  }
  c->format = kFormat;
  c->encoder.exifIfds[0] = nullptr;  // no APP1 segment
  c->thumbnailState = 0;
  c->state = PELLUCOR_STATE_REENCODE_STARTED;
  return QEL_OK;
}

void pellucorReleaseReencode(PellucorContext* c) {
  qel_Image_init(&c->reencodeStrip, 0, 0, nullptr, QEL_FORMAT_NONE);
}

}  // namespace qel

QEL_API QelResult quelta_Pellucor_processReencode(PellucorContext* c, int32_t* progress) {
  if (c == nullptr) return QEL_ERROR_PARAM;
  if ((c->function != PELLUCOR_FUNCTION_REENCODE &&
       c->function != PELLUCOR_FUNCTION_REENCODE_WITH_MAPS) ||
      (c->state != PELLUCOR_STATE_REENCODE_STARTED &&
       c->state != PELLUCOR_STATE_REENCODE_RUNNING)) {
    return QEL_ERROR_STATE;
  }
  QelResult rc = QEL_OK;
  // The first step is the one in state 9: a progress halved by retries must
  // not start the operation over (its size trial would choose the same
  // quality again, for ever).
  if (c->state == PELLUCOR_STATE_REENCODE_STARTED) {
    rc = firstCall(c);
    if (rc != QEL_OK) {
      rc = endWithError(c, rc);
      if (progress != nullptr) *progress = c->progress;
      return rc;
    }
  }
  rc |= encodeStrip(c);
  qel_JpegEnc* enc = &c->encoder;
  if (rc != QEL_OK) {
    rc = endWithError(c, rc);
  } else if (enc->mcuRow >= enc->mcuRows) {
    rc = finishPicture(c, rc);
  } else {
    c->progress = qel::clampToInt32((int64_t{enc->mcuRow} << 15) / enc->mcuRows);
    rc = QEL_IN_PROGRESS;
  }
  if (progress != nullptr) *progress = c->progress;
  return rc;
}
