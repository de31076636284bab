// An axis-aligned rectangle in pixel coordinates.  right and bottom are
// exclusive, so the rectangle is empty when left >= right or top >= bottom.
#pragma once

#include <cstdint>

extern "C" {

typedef struct RectInt32 {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} RectInt32;

}  // extern "C"
