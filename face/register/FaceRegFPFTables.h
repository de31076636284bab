// The constant model of the FPF landmark variant: mean shape, point
// weights, shape basis and patch templates.  The values are written by
// tools/fpf (FaceRegFPFTables.cpp is generated; see its header for how).
#pragma once

#include <cstdint>

namespace qel {

inline constexpr int32_t kFpfPointNum = 40;
inline constexpr int32_t kFpfCoordNum = 2 * kFpfPointNum;  // x then y of each point
inline constexpr int32_t kFpfBasisNum = 80;
inline constexpr int32_t kFpfLog2Num = 9;            // patch sizes 2^0 .. 2^8
inline constexpr int32_t kFpfFirstTemplateLog2 = 3;  // template sets exist for 2^3 .. 2^8
inline constexpr int32_t kFpfTemplateSets = kFpfLog2Num - kFpfFirstTemplateLog2;
inline constexpr int32_t kFpfTemplatesPerPoint = 3;
inline constexpr int32_t kFpfTemplateSide = 9;
inline constexpr int32_t kFpfTemplateBytes = kFpfTemplateSide * kFpfTemplateSide;
inline constexpr int32_t kFpfTemplateTableBytes =
    kFpfTemplateSets * kFpfPointNum * kFpfTemplatesPerPoint * kFpfTemplateBytes;

// Q30 units of the normalised frame; entry 2i is the x of point i, 2i + 1 its y.
extern const int32_t fpfMeanShape[kFpfCoordNum];
// Row r: the weight of each point in the pose fit after a level of patch 2^r.
extern const int32_t fpfPointWeights[kFpfLog2Num][kFpfPointNum];
// 80 unit vectors of 80 Q30 entries.
extern const int32_t fpfShapeBasis[kFpfBasisNum][kFpfCoordNum];
// Template (set s, point i, template t) of patch size 2^(s + 3) starts at
// byte ((s * 40 + i) * 3 + t) * 81; 9 x 9 bytes, row-major.
extern const uint8_t fpfTemplates[kFpfTemplateTableBytes];

// Byte offset of a template in fpfTemplates; log2 in 3..8.
constexpr int32_t fpfTemplateOffset(int32_t log2, int32_t point, int32_t t) {
  return (((log2 - kFpfFirstTemplateLog2) * kFpfPointNum + point) * kFpfTemplatesPerPoint + t) *
         kFpfTemplateBytes;
}

}  // namespace qel
