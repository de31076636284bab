// Small learned templates matched against a grey face crop, and the grids
// that hold the match results of a landmark search.
//
// A template is width x height signed Q14 values, zero-mean and scaled so
// that one standard deviation of a window is 2^14.  Both measures normalise
// the crop window by its own mean and standard deviation, read from the
// integral images that the crop fills (FaceFinderImage32: sum and sumSq of
// the crop with step 1 and origin 0), with a square-root table shared by all
// templates of a set:
//   calcResidual     ~ 32768 x the sum of squared differences between the
//                      normalised window and the template (smaller is better);
//   calcCorrelation  ~ 16384 x the sum of their products (larger is better).
//
// FaceRegPG_MatchingResultArea2 is the grid of the registration's group
// search: for every candidate centre of a point its residual, spread over a
// margin so that each cell holds the best residual of any candidate within
// the margin and where it was found.  FaceRegPG_MatchingResultArea is the
// plain form without margins.
#pragma once

#include <cstdint>

#include "face/detect/FaceFinderImage32.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

inline constexpr int32_t QEL_PG_SQRT_TABLE_SIZE = 4096;     // entries of the square-root table
inline constexpr uint32_t QEL_PG_RESIDUAL_NONE = 0xFFFFFF;  // a cell no candidate reached

extern "C" {

typedef struct qel_kst_tak_FaceRegPG_Template {
  int32_t width;               // -1 when empty
  int32_t height;              // -1 when empty
  int32_t inverseArea;         // 16384 / (width * height)
  const int32_t* values;       // width * height Q14 values, row-major; lent
  const int32_t* sqrtTable;    // QEL_PG_SQRT_TABLE_SIZE entries; lent
  const int32_t* secondTable;  // lent, not read
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegPG_Template;

// One cell of the margin grid.
typedef struct qel_kst_tak_FaceRegPG_MatchingCell {
  uint32_t residual;  // the best residual of a candidate within the margins
  int32_t x;          // that candidate's centre
  int32_t y;
} qel_kst_tak_FaceRegPG_MatchingCell;

// Candidate centres x0..x1-1 by y0..y1-1; the cells cover them widened by the
// margins, cell (x, y) at index (y - originY) * width + (x - originX).
typedef struct qel_kst_tak_FaceRegPG_MatchingResultArea2 {
  int32_t x0, x1, y0, y1;
  int32_t rx, ry;                             // margins
  int32_t originX;                            // x0 - rx
  int32_t originY;                            // y0 - ry
  int32_t width;                              // x1 - x0 + 2 rx
  int32_t height;                             // y1 - y0 + 2 ry
  int32_t computed;                           // 1 once the residuals are in
  qel_kst_tak_FaceRegPG_MatchingCell* cells;  // width * height cells, owned
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegPG_MatchingResultArea2;

typedef struct qel_kst_tak_FaceRegPG_MatchingResultArea {
  int32_t x0, x1, y0, y1;
  int32_t width;   // x1 - x0
  int32_t height;  // y1 - y0
  int32_t computed;
  uint32_t* buffer;  // width * height residuals, owned
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceRegPG_MatchingResultArea;

// Match record of one point: prediction, match and its residual.
typedef struct qel_kst_tak_FaceRegPG_MatchRecord {
  int32_t predictedX;
  int32_t predictedY;
  int32_t matchedX;
  int32_t matchedY;
  int32_t residual;  // the residual's bits (an unsigned value)
} qel_kst_tak_FaceRegPG_MatchRecord;

}  // extern "C"

// ---- Square-root table --------------------------------------------------------

// Fills QEL_PG_SQRT_TABLE_SIZE entries: entry i = isqrt(i << 14) (128 x the
// square root of i), entry 0 = 128.  Nothing for a NULL table.
QEL_API void qel_kst_tak_FaceRegPG_fillSqrtTable(int32_t* table);

// ---- Template ---------------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_FaceRegPG_Template(qel_kst_tak_FaceRegPG_Template* tmpl,
                                                           qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceRegPG_Template(qel_kst_tak_FaceRegPG_Template* tmpl);
QEL_API QelResult qel_kst_tak_FaceRegPG_Template_clear(qel_kst_tak_FaceRegPG_Template* tmpl);
// QEL_ERROR_PARAM (nothing stored) for a NULL template or values, or a size
// outside 1..64 on either side.
QEL_API QelResult qel_kst_tak_FaceRegPG_Template_set(qel_kst_tak_FaceRegPG_Template* tmpl,
                                                     int32_t width, int32_t height,
                                                     const int32_t* values);
QEL_API QelResult qel_kst_tak_FaceRegPG_Template_setSqrtTable(qel_kst_tak_FaceRegPG_Template* tmpl,
                                                              const int32_t* sqrtTable,
                                                              const int32_t* secondTable);

// Residual of the window with top-left (x, y).  The caller keeps the window
// inside the crop and the integral record sized for the crop; a template
// without values or table, or a window outside the integral record, gives
// QEL_PG_RESIDUAL_NONE.
QEL_API uint32_t qel_kst_tak_FaceRegPG_Template_calcResidual(
    const qel_kst_tak_FaceRegPG_Template* tmpl, const qel_kst_tak_Image* image,
    const qel_kst_tak_FaceFinderImage32* integral, int32_t x, int32_t y);
// Correlation of the window with top-left (x, y); mirrored non-zero pairs
// each template row with the window row read from its right end.  0 for a
// window or template that cannot be read.
QEL_API int32_t qel_kst_tak_FaceRegPG_Template_calcCorrelation(
    const qel_kst_tak_FaceRegPG_Template* tmpl, const qel_kst_tak_Image* image,
    const qel_kst_tak_FaceFinderImage32* integral, int32_t x, int32_t y, int32_t mirrored);

// Fills area2 from every candidate centre whose window lies inside the crop
// (other candidates leave their cells alone).  QEL_ERROR_PARAM for NULL
// arguments, QEL_ERROR_STATE for an area without cells.
QEL_API QelResult qel_kst_tak_FaceRegPG_Template_calcResidualArea2(
    const qel_kst_tak_FaceRegPG_Template* tmpl, const qel_kst_tak_Image* image,
    const qel_kst_tak_FaceFinderImage32* integral,
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2);
QEL_API QelResult qel_kst_tak_FaceRegPG_Template_calcResidualArea(
    const qel_kst_tak_FaceRegPG_Template* tmpl, const qel_kst_tak_Image* image,
    const qel_kst_tak_FaceFinderImage32* integral, qel_kst_tak_FaceRegPG_MatchingResultArea* area);
// The best window centre within (x +- rx, y +- ry) into record (matched x, y
// and residual; predicted x, y = x, y).  -1 in the matched words and the
// residual when no window fits.
QEL_API QelResult qel_kst_tak_FaceRegPG_Template_match(
    const qel_kst_tak_FaceRegPG_Template* tmpl, const qel_kst_tak_Image* image,
    const qel_kst_tak_FaceFinderImage32* integral, int32_t x, int32_t y, int32_t rx, int32_t ry,
    qel_kst_tak_FaceRegPG_MatchRecord* record);

// ---- Margin grid ------------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2, qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2);
QEL_API QelResult
qel_kst_tak_FaceRegPG_MatchingResultArea2_clear(qel_kst_tak_FaceRegPG_MatchingResultArea2* area2);
// Candidate centres x0..x1-1 by y0..y1-1 with margins rx, ry (0..64).
// QEL_ERROR_PARAM for an empty range (width and height then hold the bare
// differences), negative or huge margins or ranges; QEL_ERROR_MALLOC when
// the cells cannot be had.
QEL_API QelResult qel_kst_tak_FaceRegPG_MatchingResultArea2_init(
    qel_kst_tak_FaceRegPG_MatchingResultArea2* area2, int32_t x0, int32_t y0, int32_t x1,
    int32_t y1, int32_t rx, int32_t ry);
// The cell of absolute position (x, y); NULL outside the cells or without them.
QEL_API const qel_kst_tak_FaceRegPG_MatchingCell* qel_kst_tak_FaceRegPG_MatchingResultArea2_cell(
    const qel_kst_tak_FaceRegPG_MatchingResultArea2* area2, int32_t x, int32_t y);

QEL_API QelResult qel_kst_tak_construct_FaceRegPG_MatchingResultArea(
    qel_kst_tak_FaceRegPG_MatchingResultArea* area, qel_kst_tak_Heap* heap);
QEL_API QelResult
qel_kst_tak_destruct_FaceRegPG_MatchingResultArea(qel_kst_tak_FaceRegPG_MatchingResultArea* area);
QEL_API QelResult
qel_kst_tak_FaceRegPG_MatchingResultArea_clear(qel_kst_tak_FaceRegPG_MatchingResultArea* area);
QEL_API QelResult qel_kst_tak_FaceRegPG_MatchingResultArea_init(
    qel_kst_tak_FaceRegPG_MatchingResultArea* area, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// QEL_ERROR_STATE without cells or before they are computed, QEL_ERROR_PARAM
// outside [x0, x1) x [y0, y1).
QEL_API QelResult qel_kst_tak_FaceRegPG_MatchingResultArea_get(
    const qel_kst_tak_FaceRegPG_MatchingResultArea* area, int32_t x, int32_t y, uint32_t* value);
// The first smallest residual in the window [x - rx, x + rx] x [y - ry, y + ry]
// that lies inside the area (rows from the top, columns from the left) into
// record's matched x, y and residual; residual 0xFFFFFFFF when nothing lies
// inside.
QEL_API QelResult qel_kst_tak_FaceRegPG_MatchingResultArea_getMin(
    const qel_kst_tak_FaceRegPG_MatchingResultArea* area, int32_t x, int32_t y, int32_t rx,
    int32_t ry, qel_kst_tak_FaceRegPG_MatchRecord* record);

namespace qel {

// Heap bytes of one margin grid's cells for these ranges and margins.
int64_t faceRegPGArea2Bytes(int32_t spanX, int32_t spanY, int32_t rx, int32_t ry);

}  // namespace qel
