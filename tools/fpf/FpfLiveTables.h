// Tables the generator's own runs of the landmark search read: the trainer
// links the registration with writable tables under the names of the built-in
// ones (FpfLiveTables.cpp), so that each round of training searches with the
// tables of the round before and never with the committed ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::fpf {

// Sizes in entries of the mean shape, point weights, shape basis and
// templates the writable tables hold.
struct LiveTableSizes {
  size_t mean, weights, basis, templates;
};
LiveTableSizes liveTableSizes();

// Copies the tables in; a registration constructed afterwards reads them.
void setLiveTables(const int32_t* mean, const int32_t* weights, const int32_t* basis,
                   const uint8_t* templates);

// Reads the four tables from a source file the generator wrote (the
// numbers between each "= {" and its "};", in the file's order) and copies
// them in; false with a reason when the file is missing or its tables do not
// have the registration's sizes.
bool loadLiveTables(const std::string& path, std::string* error);

}  // namespace qel::fpf
