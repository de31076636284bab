// The share of a picture's MCUs that one drawing decodes.  The geometry is
// the drawer's: the reduction shift from the two ratios, the drawn extent cut
// to the output and to the drawing rectangle, and that extent mapped back to
// MCU columns and rows of the reduced picture (first index rounded down, end
// rounded up to whole MCUs).  The picture's size and its MCU size enter at
// the chosen reduction, as the drawer sees them, so the MCU range here is
// the range a drawing with a random-access map decodes.
#include <algorithm>
#include <limits>

#include "jpeg/JpegDrawerMath.h"

#include "jpeg/Pellucor.h"

namespace {

bool quarterTurned(int32_t rotationDegrees) {
  const int32_t turn = ((rotationDegrees % 360) + 360) % 360;
  return turn == 90 || turn == 270;
}

// One axis of a drawing: its ratio at the reduced scale and its Q15 offset.
struct Axis {
  int64_t ratio;    // F32 at the reduced scale
  int64_t inverse;  // 2^30 / ratio
  int64_t offset;   // Q15 output position of the reduced picture's origin
  int64_t reducedSize;
  int32_t mcuSize;  // reduced MCU size
  int32_t mcuCount;
  int64_t outLimit;  // output extent along this axis of the picture
};

// End of the drawn picture along one axis, cut to the output.
int64_t drawnEnd(const Axis& a) {
  const int64_t edge = qel::drawAddSat(a.offset, qel::drawMulSat(a.ratio, a.reducedSize));
  int64_t end = qel::drawCeilQ15(edge);
  if (end < a.outLimit) end = edge >> 15;
  end = std::max(end, std::max<int64_t>(qel::drawCeilQ15(a.offset), 0) + 1);
  return std::min(end, a.outLimit);
}

// Reduced source position, in Q30 / 2^15 steps, of an output position.
int64_t sourceOf(const Axis& a, int64_t pos, int32_t shift) {
  return qel::drawAddSat(
             qel::drawMulSat(qel::drawAddSat(qel::drawMulSat(pos, 32768), -a.offset), a.inverse),
             16384) >>
         shift;
}

// MCUs of one axis that the output span [first, end) needs.
int64_t mcuSpan(const Axis& a, int64_t first, int64_t end) {
  const int64_t firstIndex = sourceOf(a, first, 30) / a.mcuSize;
  const int64_t endPixels = qel::drawCeilQ15(sourceOf(a, end, 15));
  const int64_t endIndex = qel::drawAddSat(endPixels, a.mcuSize - 1) / a.mcuSize;
  // Only the MCUs inside the picture's grid exist in the data.
  const auto grid = [&a](int64_t v) { return std::clamp<int64_t>(v, 0, a.mcuCount); };
  return std::max<int64_t>(grid(endIndex) - grid(firstIndex), 0);
}

Axis axisOf(int32_t ratio, int32_t shift, int64_t offset, int32_t size, int32_t mcuSize,
            int32_t mcuCount, int64_t outLimit) {
  Axis a{};
  a.ratio = int64_t{ratio} << shift;
  a.inverse = (int64_t{1} << 30) / a.ratio;
  a.offset = offset;
  a.reducedSize = (int64_t{size} + ((1 << shift) >> 1)) >> shift;
  a.mcuSize = std::max(mcuSize >> shift, 1);
  a.mcuCount = mcuCount;
  a.outLimit = outLimit;
  return a;
}

}  // namespace

QEL_API QelResult calcDecodeAreaRatio(int32_t outWidth, int32_t outHeight,
                                      const qel_JpegDec* decoder, int32_t ratioX, int32_t ratioY,
                                      int64_t offsetX, int64_t offsetY, int32_t rotationDegrees,
                                      const RectInt32* drawRect, int32_t* ratio) {
  if (decoder == nullptr || drawRect == nullptr || ratio == nullptr) return QEL_ERROR_PARAM;
  const qel_JpegDec* d = decoder;
  // Without a header there is no MCU grid to take a share of.
  if (d->headerRead == 0 || d->mcuColumns < 1 || d->mcuRows < 1 || d->mcuWidth < 1 ||
      d->mcuHeight < 1) {
    return QEL_ERROR_STATE;
  }
  // A ratio below 1/32768 draws nothing, as in the drawer.
  if (ratioX < 1 || ratioY < 1) {
    *ratio = 0;
    return QEL_OK;
  }
  const int32_t s = std::min(qel::drawReductionShift(ratioX), qel::drawReductionShift(ratioY));
  const bool turned = quarterTurned(rotationDegrees);
  const Axis x = axisOf(ratioX, s, offsetX, d->width, d->mcuWidth, d->mcuColumns,
                        turned ? outHeight : outWidth);
  const Axis y = axisOf(ratioY, s, offsetY, d->height, d->mcuHeight, d->mcuRows,
                        turned ? outWidth : outHeight);

  const int64_t left = std::max<int64_t>({qel::drawCeilQ15(offsetX), 0, drawRect->left});
  const int64_t top = std::max<int64_t>({qel::drawCeilQ15(offsetY), 0, drawRect->top});
  const int64_t right = std::min<int64_t>(drawRect->right, drawnEnd(x));
  const int64_t bottom = std::min<int64_t>(drawRect->bottom, drawnEnd(y));
  int64_t mcus = 0;
  if (right > left && bottom > top) mcus = mcuSpan(x, left, right) * mcuSpan(y, top, bottom);

  const int64_t total = int64_t{d->mcuColumns} * d->mcuRows;
  *ratio = static_cast<int32_t>((mcus * 32768 + total / 2) / total);
  return QEL_OK;
}
