/*
 * Scales a JPEG picture into an output image band by band, holding only a short strip of reduced
 * source rows. A begin call runs prepare, which picks the decoder's reduction, the output
 * rectangle and the MCU range behind it; each run call then draws at most one band and moves
 * currentRow and progress on. Between bands refill keeps the strip's last lines, decodes more MCU
 * rows below them, and draw hands the strip to the reducer or the expander. The pair stripTop and
 * stripBottom ties strip lines to source rows, so the strip's contents and these two must change
 * together. Init must come before begin, and begin before run.
 */
#include "jpeg/JpegDrawer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "jpeg/JpegDrawerMath.h"
#include "runtime/FixedPoint.h"

namespace {

constexpr int32_t kStripLines = qel::kJpegDrawerStripLines;
constexpr int32_t kOverlap = qel::kJpegDrawerOverlapLines;

// A null func with supported set means the format is accepted but has no lines to move, whereas
// supported false makes init refuse the format.
struct ShiftChoice {
  qel_JpegDrawerShiftFunc func;
  int32_t parameter;
  bool supported;
};

// The meaning of parameter depends on the function chosen: bytes per pixel for the packed one, a
// chroma layout number 0..3 for the planar one. The range tests rely on the numeric order of the
// format constants.
ShiftChoice shiftFor(int32_t format) {
  if (format == QEL_FORMAT_RGB565 ||
      (format >= QEL_FORMAT_YUV422_YUYV && format <= QEL_FORMAT_YUV422_UVYY)) {
    return {qel_JpegDrawer_shiftStripPacked, 2, true};
  }
  if (format == QEL_FORMAT_RGB888 ||
      (format >= QEL_FORMAT_YUV444_YUV && format <= QEL_FORMAT_YUV444_VUY)) {
    return {qel_JpegDrawer_shiftStripPacked, 3, true};
  }
  if (format >= QEL_FORMAT_BGRA8888 && format <= QEL_FORMAT_ARGB8888) {
    return {qel_JpegDrawer_shiftStripPacked, 4, true};
  }
  switch (format) {
    case QEL_FORMAT_YUV422_PLANAR:
      return {qel_JpegDrawer_shiftStripPlanar, 0, true};
    case QEL_FORMAT_YUV422_SEMIPLANAR:
    case QEL_FORMAT_YVU422_SEMIPLANAR:
      return {qel_JpegDrawer_shiftStripPlanar, 1, true};
    case QEL_FORMAT_YUV420_PLANAR:
      return {qel_JpegDrawer_shiftStripPlanar, 2, true};
    case QEL_FORMAT_YUV420_SEMIPLANAR:
    case QEL_FORMAT_YVU420_SEMIPLANAR:
      return {qel_JpegDrawer_shiftStripPlanar, 3, true};
    case QEL_FORMAT_NONE:
      return {nullptr, 0, true};
    default:
      return {nullptr, 0, false};
  }
}

// Copies rows first .. first + count - 1 of a plane to rows 0 .. count - 1;
// the two ranges may overlap when the strip holds fewer than 16 lines.
void moveRows(uint8_t* plane, intptr_t stride, int32_t first, int32_t count, intptr_t bytes) {
  if (plane == nullptr || first <= 0 || bytes <= 0) return;
  // Rounding a width up to an even count can pass the end of a row; the cap keeps the copy inside
  // it.
  bytes = std::min(bytes, stride);
  // Rows are copied in ascending order so that an overlapping source row is read before it is
  // overwritten. With 12 lines held, first is 4: row 4 is read at r = 0 and replaced only at r =
  // 4.
  for (int32_t r = 0; r < count; ++r) {
    std::memmove(plane + stride * r, plane + stride * (first + r), static_cast<size_t>(bytes));
  }
}

// Sets the drawing up and begins the decoder at the drawing's reduction;
// the decoder's code (its row history may not be had), with nothing to draw
// after a failure.
QelResult prepare(qel_JpegDrawer* d, int32_t outW, int32_t outH, qel_JpegDec* decoder,
                  int32_t ratioX, int32_t ratioY, int64_t offX, int64_t offY,
                  const RectInt32* drawRect) {
  // All progress state is cleared before the first check, so every early return leaves drawn empty
  // and the next run simply reports the drawing as done.
  d->decoder = decoder;
  d->offX = offX;
  d->offY = offY;
  d->progress = 0;
  d->drawn = RectInt32{0, 0, 0, 0};
  d->firstColumn = d->firstRow = d->endColumn = d->endRow = 0;
  d->firstColumnPixel = d->firstRowPixel = d->endColumnPixel = d->endRowPixel = 0;
  d->stripTop = d->stripBottom = d->nextMcuRow = d->currentRow = 0;
  // A ratio below 1/32768 draws nothing (and would divide by zero below).
  if (ratioX < 1 || ratioY < 1 || decoder == nullptr) return QEL_OK;

  // The axis with the larger ratio decides, as the decoder reduces both axes alike. Ratios 8192
  // and 16384 ask for shifts 2 and 1; shift 1 is taken, and the ratios left for the scalers become
  // 16384 and 32768.
  const int32_t s = std::min(qel::drawReductionShift(ratioX), qel::drawReductionShift(ratioY));
  qel_JpegDec_clearFailsToRead(decoder);
  const QelResult begun = qel_JpegDec_begin(decoder, d->format, s, 0);
  if (qelFailed(begun)) return begun;
  d->rX = qel::clampToInt32(int64_t{ratioX} << s);
  d->rY = qel::clampToInt32(int64_t{ratioY} << s);
  // The inverse is Q15 as well: a ratio of 16384 (one half) gives 65536, two source pixels per
  // output pixel. The ratio is at least 1 here, so the division is defined.
  d->invX = qel::clampToInt32((int64_t{1} << 30) / d->rX);
  d->invY = qel::clampToInt32((int64_t{1} << 30) / d->rY);

  // Offsets and ratios follow the picture's own axes, so after an odd number of quarter turns its
  // x axis is bounded by the output's height.
  const bool turned = (d->rotation & 1) != 0;
  const int64_t limitX = turned ? outH : outW;
  const int64_t limitY = turned ? outW : outH;
  const int64_t edgeX = qel::drawAddSat(offX, qel::drawMulSat(d->rX, decoder->scaledWidth));
  const int64_t edgeY = qel::drawAddSat(offY, qel::drawMulSat(d->rY, decoder->scaledHeight));
  // A partly covered last pixel is drawn only where the picture reaches the output's limit. With a
  // limit of 100, an edge at 99.5 gives 100, while an edge at 50.5 is cut back to 50.
  int64_t right = qel::drawCeilQ15(edgeX);
  int64_t bottom = qel::drawCeilQ15(edgeY);
  if (right < limitX) right = edgeX >> 15;
  if (bottom < limitY) bottom = edgeY >> 15;
  // Even a picture thinner than one output pixel gets one: an edge at 0.4 with offset 0 rounds
  // down to 0 and is raised to 1. The limit is applied last and therefore wins.
  right = std::min(std::max(right, std::max<int64_t>(qel::drawCeilQ15(offX), 0) + 1), limitX);
  bottom = std::min(std::max(bottom, std::max<int64_t>(qel::drawCeilQ15(offY), 0) + 1), limitY);

  const int64_t left = std::max<int64_t>({qel::drawCeilQ15(offX), 0, drawRect->left});
  const int64_t top = std::max<int64_t>({qel::drawCeilQ15(offY), 0, drawRect->top});
  d->drawn = RectInt32{qel::clampToInt32(left), qel::clampToInt32(top),
                       qel::clampToInt32(std::min<int64_t>(drawRect->right, right)),
                       qel::clampToInt32(std::min<int64_t>(drawRect->bottom, bottom))};
  // The decoder has already begun at this point, but with an empty rectangle run never asks it for
  // a row.
  if (d->drawn.right <= d->drawn.left || d->drawn.bottom <= d->drawn.top) return QEL_OK;

  // Both sizes are divisors below, hence the minimum of 1.
  const int32_t mw = std::max(decoder->scaledMcuWidth, 1);
  const int32_t mh = std::max(decoder->scaledMcuHeight, 1);
  // Maps an output position back to the MCU holding its source pixel. Q15 position times Q15
  // inverse is Q30, and 16384 rounds it to the nearest Q15 step before the fraction is dropped.
  // Position 100 with offset 0, inverse 65536 and 8-pixel MCUs gives pixel 200, MCU 25.
  const auto firstIndex = [](int64_t pos, int64_t off, int64_t inv, int32_t m) {
    const int64_t src =
        qel::drawAddSat(qel::drawMulSat(qel::drawAddSat(qel::drawMulSat(pos, 32768), -off), inv),
                        16384) >>
        30;
    return src / m;
  };
  // The exclusive end rounds up twice, to a whole pixel and then to a whole MCU, so a partly used
  // MCU is still decoded. Position 101 under the same numbers gives pixel 202 and end 26.
  const auto endIndex = [](int64_t pos, int64_t off, int64_t inv, int32_t m) {
    const int64_t q15 =
        qel::drawAddSat(qel::drawMulSat(qel::drawAddSat(qel::drawMulSat(pos, 32768), -off), inv),
                        16384) >>
        15;
    const int64_t pixels = qel::drawCeilQ15(q15);
    return qel::drawAddSat(pixels, m - 1) / m;
  };
  // Indices are kept inside the picture's MCU grid: rows past the last one
  // do not exist in the data.
  const auto grid = [](int64_t v, int32_t count) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, count));
  };
  d->firstColumn = grid(firstIndex(d->drawn.left, offX, d->invX, mw), decoder->mcuColumns);
  d->firstRow = grid(firstIndex(d->drawn.top, offY, d->invY, mh), decoder->mcuRows);
  d->endColumn = grid(endIndex(d->drawn.right, offX, d->invX, mw), decoder->mcuColumns);
  d->endRow = grid(endIndex(d->drawn.bottom, offY, d->invY, mh), decoder->mcuRows);
  d->firstColumnPixel = d->firstColumn * mw;
  d->firstRowPixel = d->firstRow * mh;
  d->endColumnPixel = d->endColumn * mw;
  d->endRowPixel = d->endRow * mh;
  d->currentRow = d->drawn.top;
  // Equal top and bottom mean an empty strip, placed at the first MCU row the drawing needs.
  d->stripTop = d->stripBottom = d->firstRowPixel;
  d->nextMcuRow = d->firstRow;
  return QEL_OK;
}

// Decodes MCU rows into the strip below the lines it keeps; false when no
// row could be added (the drawing's rows are all decoded).
bool refill(qel_JpegDrawer* d) {
  qel_JpegDec* dec = d->decoder;
  // The line count must be taken before stripTop moves, because the shift function finds the lines
  // to keep from it.
  const int32_t lines = d->stripBottom - d->stripTop;
  if (d->shiftStrip != nullptr) {
    d->shiftStrip(&d->strip, d->endColumnPixel - d->firstColumnPixel, lines, d->shiftParameter);
  }
  d->stripTop = std::max(d->stripBottom - std::min(lines, kOverlap), d->firstRowPixel);
  const int32_t mh = std::max(dec->scaledMcuHeight, 1);
  const int32_t endRow = std::min(d->endRow, dec->mcuRows);
  // Only whole MCU rows are added. With 16-line MCUs a refill goes from 8 kept lines to 24 and
  // then 40, where it stops.
  const auto room = [&] {
    const int32_t held = d->stripBottom - d->stripTop;
    return held <= kStripLines - 1 && held + mh <= kStripLines;
  };
  bool added = false;
  if ((dec->mode & qel::kJpegModeUseMap) != 0) {
    // One MCU column past the drawing's: the scalers may read a sample
    // beyond the last one the drawing maps to (a bilinear neighbour, a
    // rounding step), which the sequential road holds from its whole MCU
    // rows; the map road must hold the same pixels there.
    const int32_t endColumn = std::min(d->endColumn + 1, dec->mcuColumns);
    while (room() && d->nextMcuRow < endRow) {
      for (int32_t c = d->firstColumn; c < endColumn; ++c) {
        // The negative offsets put source column firstColumnPixel and source row stripTop at the
        // strip's origin.
        qel_JpegDec_readMCU(dec, &d->strip, -d->firstColumnPixel, -d->stripTop, c, d->nextMcuRow);
      }
      ++d->nextMcuRow;
      d->stripBottom += mh;
      added = true;
    }
    return added;
  }
  // Without a map the data can only be read in order, so rows above the drawing are decoded with
  // no target image. If that fails, the decoder's row does not match nextMcuRow, the next loop
  // adds nothing and refill returns false.
  while (dec->mcuRow < dec->mcuRows && dec->mcuRow < d->nextMcuRow) {
    if (qel_JpegDec_readMCUScanline(dec, nullptr, 0, 0) != QEL_OK) break;
  }
  // The decoder's own row must equal nextMcuRow, otherwise the lines would be filed under the
  // wrong source rows.
  while (room() && d->nextMcuRow < endRow && dec->mcuRow == d->nextMcuRow) {
    qel_JpegDec_readMCUScanline(dec, &d->strip, -d->firstColumnPixel, -d->stripTop);
    ++d->nextMcuRow;
    d->stripBottom += mh;
    added = true;
  }
  return added;
}

// Draws output rows currentRow..last - 1 from the strip. The caller ensures that the drawn area is
// not empty, since its height is a divisor below.
void draw(qel_JpegDrawer* d, qel_Image* output, int32_t last) {
  const qel_JpegDec* dec = d->decoder;
  const RectInt32 rect{d->drawn.left, d->currentRow, d->drawn.right, last};
  // The scalers may read only the strip lines that hold decoded rows.
  const int32_t heldBottom = std::min(d->stripBottom, dec->scaledHeight);
  const int32_t limitW = dec->scaledWidth - d->firstColumnPixel;
  const int32_t limitH = heldBottom - d->stripTop;
  // Output position of the strip's origin, not the picture's: with ratio 16384 and offset 0, first
  // column pixel 16 lies at 262144, which is output pixel 8.
  const int64_t ox = qel::drawAddSat(d->offX, qel::drawMulSat(d->rX, d->firstColumnPixel));
  const int64_t oy = qel::drawAddSat(d->offY, qel::drawMulSat(d->rY, d->stripTop));
  // One axis at 1:1 or above is enough to choose the expander; the reducer is used only when both
  // ratios are below 32768.
  if (d->rX > 32767 || d->rY > 32767) {
    qel_ImageSizeExpander* e = &d->expander;
    e->srcLimitWidth = limitW;
    e->srcLimitHeight = limitH;
    const bool turned = (d->rotation & 1) != 0;
    // The expander takes its two ratios exchanged for an odd quarter turn, while the reducer below
    // takes them in fixed order.
    qel_ImageSizeExpander_expand2(e, output, &d->strip, &rect, turned ? d->rY : d->rX,
                                  turned ? d->rX : d->rY, ox, oy, d->clipWidth, d->clipHeight,
                                  d->clipX, d->clipY, d->stepMode);
  } else {
    qel_ImageSizeReducer* r = &d->reducer;
    r->srcLimitWidth = limitW;
    r->srcLimitHeight = limitH;
    // The strip may start a fraction of a pixel below the top of currentRow, as run compares whole
    // rows only. An origin of 10.5 with currentRow 10 is passed as 10.0.
    qel_ImageSizeReducer_reduce2(r, output, &d->strip, &rect, d->rX, d->rY, qel::clampToInt32(ox),
                                 qel::clampToInt32(std::min(oy, int64_t{d->currentRow} << 15)),
                                 d->clipWidth, d->clipHeight, d->clipX, d->clipY, d->stepMode);
  }
  d->currentRow = last;
  const int64_t span = int64_t{d->drawn.bottom} - d->drawn.top;
  // Reaches exactly 32768 when last is the bottom of the drawn area; 25 rows of 100 give 8192.
  d->progress = qel::clampToInt32(((int64_t{last} - d->drawn.top) << 15) / span);
}

}  // namespace

QEL_API QelResult qel_construct_JpegDrawer(qel_JpegDrawer* drawer, qel_Heap* heap) {
  // Clearing comes first because the strip and both scalers live inside the struct and are
  // constructed in place afterwards.
  std::memset(drawer, 0, sizeof *drawer);
  drawer->format = QEL_FORMAT_NONE;
  qel_construct_Image(&drawer->strip, heap);
  qel_construct_ImageSizeReducer(&drawer->reducer, heap);
  qel_construct_ImageSizeExpander(&drawer->expander, heap);
  drawer->stepMode = 3;
  drawer->expAlgo = 0;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_JpegDrawer(qel_JpegDrawer* drawer) {
  qel_Image_init(&drawer->strip, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_destruct_ImageSizeReducer(&drawer->reducer);
  qel_destruct_ImageSizeExpander(&drawer->expander);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDrawer_init(qel_JpegDrawer* drawer, int32_t format, int32_t maxWidth,
                                      int32_t alignMode) {
  qel_JpegDrawer* d = drawer;
  if (format == d->format && maxWidth == d->maxWidth && alignMode == d->alignMode) return QEL_OK;
  // The format is checked before any field changes, so a refused format leaves the earlier setup
  // in force.
  const ShiftChoice shift = shiftFor(format);
  if (!shift.supported) return QEL_ERROR_UNSUPPORTED;
  d->format = format;
  d->maxWidth = maxWidth;
  d->alignMode = alignMode;
  d->shiftStrip = shift.func;
  d->shiftParameter = shift.parameter;
  // The codes are combined rather than tested one by one, so all three parts are set up for the
  // new format even if one reports an error.
  QelResult rc = qel_Image_init(&d->strip, maxWidth, kStripLines, nullptr, format);
  rc |= qel_ImageSizeReducer_init(&d->reducer, format, maxWidth, alignMode);
  rc |= qel_ImageSizeExpander_init(&d->expander, format, d->expAlgo, alignMode);
  if (rc != QEL_OK) d->maxWidth = -1;  // a later init with the same arguments tries again
  return rc;
}

// The choice is stored as well as applied, so a later init with another format keeps it.
QEL_API QelResult qel_JpegDrawer_setExpAlgo(qel_JpegDrawer* drawer, int32_t algo) {
  drawer->expAlgo = algo;
  return qel_ImageSizeExpander_init(&drawer->expander, drawer->format, algo, drawer->alignMode);
}

// The two size arguments are ignored. The rectangle only reaches the scalers as clip values; which
// pixels are drawn is decided by the begin call's drawRect.
QEL_API QelResult qel_JpegDrawer_setOutputSize(qel_JpegDrawer* drawer, int32_t, int32_t,
                                               const RectInt32* rect) {
  drawer->clipWidth = rect->right - rect->left;
  drawer->clipHeight = rect->bottom - rect->top;
  drawer->clipX = rect->left;
  drawer->clipY = rect->top;
  return QEL_OK;
}

// Unlike begin, this leaves stepMode as it was, so the value of an earlier drawing carries over.
QEL_API QelResult qel_JpegDrawer_beginForReencode(qel_JpegDrawer* drawer, int32_t outW,
                                                  int32_t outH, qel_JpegDec* decoder,
                                                  int32_t ratioX, int32_t ratioY, int64_t offX,
                                                  int64_t offY, const RectInt32* drawRect) {
  return prepare(drawer, outW, outH, decoder, ratioX, ratioY, offX, offY, drawRect);
}

QEL_API QelResult qel_JpegDrawer_begin(qel_JpegDrawer* drawer, int32_t outW, int32_t outH,
                                       qel_JpegDec* decoder, int32_t ratioX, int32_t ratioY,
                                       int64_t offX, int64_t offY, const RectInt32* drawRect) {
  const QelResult rc = prepare(drawer, outW, outH, decoder, ratioX, ratioY, offX, offY, drawRect);
  drawer->stepMode = 3;
  return rc;
}

QEL_API QelResult qel_JpegDrawer_begin_mpf(qel_JpegDrawer* drawer, int32_t outW, int32_t outH,
                                           qel_JpegDec* decoder, int32_t ratioX, int32_t ratioY,
                                           int64_t offX, int64_t offY, const RectInt32* drawRect,
                                           int32_t stepMode) {
  const QelResult rc =
      qel_JpegDrawer_begin(drawer, outW, outH, decoder, ratioX, ratioY, offX, offY, drawRect);
  // Must follow the begin call, which resets stepMode to 3.
  drawer->stepMode = stepMode;
  return rc;
}

QEL_API QelResult qel_JpegDrawer_run(qel_JpegDrawer* drawer, qel_Image* output) {
  qel_JpegDrawer* d = drawer;
  if (d->progress >= 32768) return QEL_OK;
  if (d->drawn.bottom <= d->drawn.top || d->drawn.right <= d->drawn.left || d->decoder == nullptr) {
    d->progress = 32768;
    return QEL_OK;
  }
  // Prepare has already used rotation to choose the output limits, so it must stay the same from
  // begin to the last run.
  d->reducer.orientation = d->rotation;
  d->expander.orientation = d->rotation;
  for (;;) {
    const int64_t fed =
        qel::drawAddSat(qel::drawMulSat(int64_t{d->stripBottom} - 1, d->rY), d->offY) >> 15;
    const int32_t last = qel::clampToInt32(std::min<int64_t>(fed, d->drawn.bottom));
    const int64_t stripStart = qel::drawAddSat(qel::drawMulSat(d->stripTop, d->rY), d->offY) >> 15;
    // Both ends must fit: the strip may not start below currentRow, and at least one new output
    // row must be covered.
    if (d->currentRow >= stripStart && last > d->currentRow) {
      draw(d, output, last);
      return QEL_OK;
    }
    // One refill may not complete an output row. At a reduced ratio of 512, source rows 0..39
    // reach only output row 0; after the next refill the strip holds rows 32..71, row 71 reaches
    // output row 1, and row 0 is drawn. The loop ends because each successful refill advances
    // nextMcuRow towards a fixed end.
    if (!refill(d)) {
      // Every row the drawing needs is in the strip: the remaining output
      // rows are fed from it (the scalers repeat its last line).
      if (d->drawn.bottom > d->currentRow) {
        draw(d, output, d->drawn.bottom);
      } else {
        d->progress = 32768;
      }
      return QEL_OK;
    }
  }
}

// Nothing is released here: the strip and scalers stay set up for the next begin.
QEL_API QelResult qel_JpegDrawer_end(qel_JpegDrawer*) {
  return QEL_OK;
}

QEL_API QelResult qel_JpegDrawer_shiftStripPacked(qel_Image* strip, int32_t columns, int32_t lines,
                                                  int32_t parameter) {
  // With 8 lines or fewer, everything held is overlap and already lies at the top.
  if (lines <= kOverlap) return QEL_OK;
  // The aligned width counts pixels, so the bytes per pixel turn it into a row step.
  const intptr_t stride = intptr_t{strip->alignedWidth} * parameter;
  // Whole pixel pairs for the interleaved 4:2:2 rows.
  const intptr_t bytes = intptr_t{columns + (columns & 1)} * parameter;
  moveRows(strip->plane0, stride, lines - kOverlap, kOverlap, bytes);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDrawer_shiftStripPlanar(qel_Image* strip, int32_t columns, int32_t lines,
                                                  int32_t parameter) {
  if (lines <= kOverlap) return QEL_OK;
  const intptr_t width = strip->alignedWidth;
  // An odd width still needs its last chroma sample: 5 columns count as 6, which is 3 bytes each
  // of U and V, or 6 interleaved.
  const intptr_t evenColumns = columns + (columns & 1);
  moveRows(strip->plane0, width, lines - kOverlap, kOverlap, columns);
  switch (parameter) {
    case 0:  // 4:2:2 planar: U and V rows of half width
      moveRows(strip->plane1, width / 2, lines - kOverlap, kOverlap, evenColumns / 2);
      moveRows(strip->plane2, width / 2, lines - kOverlap, kOverlap, evenColumns / 2);
      break;
    case 1:  // 4:2:2 semi-planar: one interleaved chroma row per line
      moveRows(strip->plane1, width, lines - kOverlap, kOverlap, evenColumns);
      break;
    case 2:  // 4:2:0 planar: one U and one V row per two lines
      // Chroma moves by half the luma distance: of 40 lines, luma rows 32..39 and chroma rows
      // 16..19 go to the top. The two stay in step only for an even line count.
      moveRows(strip->plane1, width / 2, (lines - kOverlap) / 2, kOverlap / 2, evenColumns / 2);
      moveRows(strip->plane2, width / 2, (lines - kOverlap) / 2, kOverlap / 2, evenColumns / 2);
      break;
    case 3:  // 4:2:0 semi-planar: one interleaved chroma row per two lines
      moveRows(strip->plane1, width, (lines - kOverlap) / 2, kOverlap / 2, evenColumns);
      break;
    default:
      break;
  }
  return QEL_OK;
}
