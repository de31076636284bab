// The feature stage of the blink scorers: contrast normalisation of the face
// in place, a 3 x 3 binomial blur made of shifts, a grey erosion by a cross of
// five pixels, and nine values per pixel of the eye band.  The kernels work on
// plain pixel rows so that the tests can hold them against naive references.
#pragma once

#include <cstdint>

#include "face/register/BlinkDetect.h"
#include "face/register/RandomForest.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

namespace qel {

// Shift of each neighbour of the blur, row by row over the 3 x 3 window:
// weights 1/16 at the corners, 1/8 at the sides and 1/4 at the centre.
inline constexpr int32_t kBlinkBlurShifts[9] = {4, 3, 4, 3, 2, 3, 4, 3, 4};

// Contrast normalisation over the whole width x height block: every pixel
// becomes about 64 (p - mean) / sd + 128, clamped to 0..255.  Answers false
// and changes nothing when the block is of one grey level (variance below 1).
bool blinkNormalise(uint8_t* pixels, int32_t pitch, int32_t width, int32_t height);

// dst(x, y) = sum of the 3 x 3 neighbours of src shifted right by their
// kBlinkBlurShifts, neighbour positions clamped into the image.
void blinkBlur(const uint8_t* src, int32_t srcPitch, uint8_t* dst, int32_t dstPitch, int32_t width,
               int32_t height);

// dst(x, y) = minimum of src over (x, y) and its four edge neighbours,
// positions clamped into the image.
void blinkErode(const uint8_t* src, int32_t srcPitch, uint8_t* dst, int32_t dstPitch, int32_t width,
                int32_t height);

// Number of descriptor values of a width x height face: nine per pixel of rows
// 9 .. height / 2 - 1 and columns 9 .. width - 10; 0 when there are none.
int32_t blinkDescriptorCount(int32_t width, int32_t height);

// Nine values per band pixel (row-major), from the eroded image: p,
// right(1) - p, right(2) - p, right(1) + p, right(2) + p, below(1) - p,
// below(2) - p, p + below(1), p + below(2); rows below the last repeat it.
void blinkDescriptors(const uint8_t* eroded, int32_t pitch, int32_t width, int32_t height,
                      int32_t* out);

// Heap bytes of the feature stage of one 60 x 60 face: the descriptor vector
// and the two work images.
int64_t blinkFeatureHeapBytes();

// The whole stage on a 60 x 60 "UINT8" face, as both variants run it: fills
// vector (kBlinkFeatureCount values) and leaves the eroded image in the face.
// *flat becomes true for a face of one grey level, which is then left as it
// was and vector unwritten.  Codes: QEL_ERROR_MALLOC when a work image cannot
// be allocated (the face then unchanged), else the code of the final copy.
QelResult blinkFeatureStage(qel_kst_tak_Heap* heap, qel_kst_tak_Image* face, int32_t* vector,
                            bool* flat);

// Forest score of a descriptor vector: 255 x class-0 (eyes closed) votes /
// all votes.  QEL_ERROR_SYSTEM with score unwritten when no vote is cast.
QelResult blinkForestScore(const ForestModel& forest, const int32_t* vector, int32_t* score);

// Stump score: the sum over count stumps {feature, threshold, polarity} of
// +polarity x weight when the value is at least the threshold, else
// -polarity x weight; 255 when the sum is negative, else 0.
QelResult blinkStumpScore(const int32_t* stumps, const int32_t* weights, int32_t count,
                          const int32_t* vector, int32_t* score);

// True for a 60 x 60 "UINT8" face with pixels.
bool blinkFaceUsable(const qel_kst_tak_Image* face);

}  // namespace qel
