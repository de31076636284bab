// The learned template sets of the PG registration, one per crop size (30 x
// 30 and 60 x 60): 20 model points in Q6 crop pixels (64 = one pixel) in the
// order of the 20-point landmark table, and a 7 x 7 template per point (Q14,
// zero-mean, one window standard deviation = 2^14).  The values are written
// by tools/pg/PgTables from the labelled face data.
#pragma once

#include <cstdint>

namespace qel {

inline constexpr int32_t kPgPointNum = 20;
inline constexpr int32_t kPgTemplateSide = 7;
inline constexpr int32_t kPgTemplateArea = kPgTemplateSide * kPgTemplateSide;

struct PgTemplateSet {
  int32_t cropSize;
  int32_t points[2 * kPgPointNum];  // x then y of each point, Q6
  int32_t widths[kPgPointNum];
  int32_t heights[kPgPointNum];
  int32_t offsets[kPgPointNum];  // word offset of point i's values
  int32_t values[kPgPointNum * kPgTemplateArea];
};

extern const PgTemplateSet pgTemplates30;
extern const PgTemplateSet pgTemplates60;

}  // namespace qel
