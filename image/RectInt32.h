// An axis-aligned rectangle in pixel coordinates.  right and bottom are
// exclusive, so the rectangle is empty when left >= right or top >= bottom.
#pragma once

// The record is public: one definition, in the public header.
#include "include/quelta_types.h"
