// The template search's inner kernel: the cost of one 9 x 9 window of the
// patch against a point's template,
//   muI  = ((2 x sum of the window) / 81 + 1) >> 1,
//   SAD  = sum over the 81 pixels of |(T - I) - (muT - muI)|,
//   cost = ((2 x SAD) / 81 + 1) >> 1.
// A portable reference and an SSE2 twin that gives the same value for every
// input; the search takes the kernel that fpfWindowCostKernel picks.
#pragma once

#include <cstdint>

namespace qel {

inline constexpr int32_t kFpfWindowSide = 9;

using FpfWindowCost = int32_t (*)(const uint8_t* tpl, intptr_t tplPitch, int32_t muT,
                                  const uint8_t* win, intptr_t winPitch);

int32_t fpfWindowCostPortable(const uint8_t* tpl, intptr_t tplPitch, int32_t muT,
                              const uint8_t* win, intptr_t winPitch);
// Reads 8 bytes and one byte of each row: nothing beyond the 9 x 9 block.
int32_t fpfWindowCostSse2(const uint8_t* tpl, intptr_t tplPitch, int32_t muT, const uint8_t* win,
                          intptr_t winPitch);

// The kernel of this processor (SSE2 is part of both target ABIs), or the
// portable one while forced (tests and sanitizer runs).
FpfWindowCost fpfWindowCostKernel();
void fpfForcePortableSearch(bool force);

}  // namespace qel
