// The face record of the face finder and its trackers, and of the candidates
// the window scan collects: a square window in image pixels, the rotation in
// which the face was found, the id the tracker pool gave it and the window's
// mean luminance.
#pragma once

#include <cstdint>

extern "C" {

// Rotation bits of a face: the direction of the face's top in the image.
enum : int32_t {
  QEL_FACE_DIRECTION_UP = 1,     // upright
  QEL_FACE_DIRECTION_LEFT = 2,   // quarter turn, the face's top towards the image's left
  QEL_FACE_DIRECTION_DOWN = 4,   // upside down
  QEL_FACE_DIRECTION_RIGHT = 8,  // quarter turn, the face's top towards the image's right
};

typedef struct qel_kst_tak_FaceFinderFace {
  int32_t x;          // left column
  int32_t y;          // top row
  int32_t size;       // side of the square window
  int32_t direction;  // one rotation bit
  int32_t id;         // from 1, given by the tracker pool; not set on scan candidates
  int32_t mean;       // mean luminance of the window, 0..255
} qel_kst_tak_FaceFinderFace;

}  // extern "C"
