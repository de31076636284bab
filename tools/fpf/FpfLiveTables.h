// Tables the generator's own runs of the landmark search read: the trainer
// links the registration with writable tables under the names of the built-in
// ones (FpfLiveTables.cpp), so that each round of training searches with the
// tables of the round before and never with the committed ones.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace qel::fpf
