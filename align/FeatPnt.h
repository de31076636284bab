// A feature point of the motion detector: the cell it was found in, its
// position, and the fields the detector fills while matching it.
#pragma once

#include <cstdint>

extern "C" {

typedef struct qel_kst_tak_FeatPnt {
  int32_t x0, y0, x1, y1;  // the cell that produced the point; right and bottom exclusive
  int32_t x, y;            // the point, in image pixels
  int32_t x2, y2;          // its match in the other image
  int32_t strength;        // corner strength, 0..255
  int32_t mean;            // mean of the matching block around (x, y)
  int32_t weight;          // weight in the last fit
} qel_kst_tak_FeatPnt;

}  // extern "C"
