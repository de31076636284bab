// How a window is read in each rotation and mirroring: the step offsets
// along the window's axes, taken from the oriented offset table of the
// base window's corner points, and the corner order of a rectangle.
//
// A reading form is one of the rotation bits 1, 2, 4, 8; a mirrored
// instance reads upright as the quarter turn to the left and upside down as
// the quarter turn to the right (and back).  With t the (n + 1)-square
// oriented table:
//   form 1:  x steps  t[0][i]        y steps  t[i][0]
//   form 2:  x steps -t[0][n - i]    y steps  t[i][n]      (corners reversed)
//   form 4:  x steps -t[n][n - i]    y steps -t[n - i][n]
//   form 8:  x steps  t[n][i]        y steps -t[n - i][0]  (corners reversed)
#pragma once

#include <cstdint>

namespace qel {

constexpr int32_t readingForm(bool mirrored, int32_t bit) {
  if (!mirrored) return bit;
  return bit == 1 ? 2 : bit == 2 ? 1 : bit == 4 ? 8 : 4;
}

constexpr bool formFlipped(int32_t form) {
  return form == 2 || form == 8;
}

inline int32_t stepAlongX(const int32_t* const* t, int32_t n, int32_t form, int32_t i) {
  switch (form) {
    case 1:
      return t[0][i];
    case 2:
      return -t[0][n - i];
    case 4:
      return -t[n][n - i];
    default:
      return t[n][i];
  }
}

inline int32_t stepAlongY(const int32_t* const* t, int32_t n, int32_t form, int32_t i) {
  switch (form) {
    case 1:
      return t[i][0];
    case 2:
      return t[i][n];
    case 4:
      return -t[n - i][n];
    default:
      return -t[n - i][0];
  }
}

// The four corners of the rectangle at p with steps x and y, ordered so
// that c0 + c1 - c2 - c3 is its sum.
inline void orderedCorners(int32_t p, int32_t x, int32_t y, bool flipped, int32_t* out) {
  if (!flipped) {
    out[0] = p;
    out[1] = p + x + y;
    out[2] = p + y;
    out[3] = p + x;
  } else {
    out[0] = p + y;
    out[1] = p + x;
    out[2] = p;
    out[3] = p + x + y;
  }
}

}  // namespace qel
