// Writable definitions of the registration's model tables for the generator
// (see FpfLiveTables.h).  The registration declares them constant; their
// names carry no type, so these definitions stand in for the built-in table
// source, which the generator does not link.  This file must not include
// face/register/FaceRegFPFTables.h (its constant declarations would clash);
// the sizes are checked against that header's by the generator at start.
#include "tools/fpf/FpfLiveTables.h"

#include <cstring>

namespace qel {

int32_t fpfMeanShape[80];
int32_t fpfPointWeights[9][40];
int32_t fpfShapeBasis[80][80];
uint8_t fpfTemplates[6 * 40 * 3 * 81];

}  // namespace qel

namespace qel::fpf {

LiveTableSizes liveTableSizes() {
  return {sizeof(fpfMeanShape) / sizeof(int32_t), sizeof(fpfPointWeights) / sizeof(int32_t),
          sizeof(fpfShapeBasis) / sizeof(int32_t), sizeof(fpfTemplates)};
}

void setLiveTables(const int32_t* mean, const int32_t* weights, const int32_t* basis,
                   const uint8_t* templates) {
  std::memcpy(fpfMeanShape, mean, sizeof fpfMeanShape);
  std::memcpy(fpfPointWeights, weights, sizeof fpfPointWeights);
  std::memcpy(fpfShapeBasis, basis, sizeof fpfShapeBasis);
  std::memcpy(fpfTemplates, templates, sizeof fpfTemplates);
}

}  // namespace qel::fpf
