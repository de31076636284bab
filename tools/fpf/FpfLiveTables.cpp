// Writable definitions of the registration's model tables for the generator
// (see FpfLiveTables.h).  The registration declares them constant; their
// names carry no type, so these definitions stand in for the built-in table
// source, which the generator does not link.  This file must not include
// face/register/FaceRegFPFTables.h (its constant declarations would clash);
// the sizes are checked against that header's by the generator at start.
#include "tools/fpf/FpfLiveTables.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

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

namespace qel::fpf {

bool loadLiveTables(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  // Comment lines hold numbers too (the provenance): drop them first.
  std::string body;
  for (std::string line; std::getline(text, line);) {
    const size_t slash = line.find("//");
    body += (slash == std::string::npos ? line : line.substr(0, slash)) + "\n";
  }
  std::vector<std::vector<int64_t>> tables;
  for (size_t at = body.find("= {"); at != std::string::npos; at = body.find("= {", at)) {
    const size_t end = body.find("};", at);
    if (end == std::string::npos) break;
    std::vector<int64_t> values;
    for (size_t i = at + 3; i < end;) {
      const char c = body[i];
      if (c == '-' || (c >= '0' && c <= '9')) {
        size_t used = 0;
        values.push_back(std::stoll(body.substr(i, 24), &used));
        i += used;
      } else {
        ++i;
      }
    }
    tables.push_back(std::move(values));
    at = end;
  }
  const LiveTableSizes sizes = liveTableSizes();
  if (tables.size() != 4 || tables[0].size() != sizes.mean || tables[1].size() != sizes.weights ||
      tables[2].size() != sizes.basis || tables[3].size() != sizes.templates) {
    *error = path + " does not hold the four tables at the registration's sizes";
    return false;
  }
  std::vector<int32_t> mean(tables[0].begin(), tables[0].end()),
      weights(tables[1].begin(), tables[1].end()), basis(tables[2].begin(), tables[2].end());
  std::vector<uint8_t> templates(tables[3].begin(), tables[3].end());
  setLiveTables(mean.data(), weights.data(), basis.data(), templates.data());
  return true;
}

}  // namespace qel::fpf
