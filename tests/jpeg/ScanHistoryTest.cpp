// The non-zero history kernels of the row carry: the SSE2 forms give the
// portable forms' masks and blocks bit for bit, on random blocks of every
// density, at every alignment, and a mask survives the trip through a block.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "jpeg/JpegScanDecHistory.h"

namespace {

TEST(ScanHistoryKernels, Sse2MatchesPortable) {
  std::mt19937 rng(26);
  alignas(16) int16_t storage[64 + 8 + 8];
  alignas(16) int16_t portable[64 + 8];
  alignas(16) int16_t simd[64 + 8];
  for (int trial = 0; trial < 4000; ++trial) {
    const int offset = trial % 8;  // every 2-byte alignment of a 16-byte lane
    int16_t* block = storage + offset;
    // From nearly all zeros to nearly all set, with the extremes of the
    // range among the values.
    const uint32_t density = rng() % 65;
    for (int k = 0; k < 64; ++k) {
      const uint32_t pick = rng();
      int16_t v = 0;
      if (pick % 64 < density) {
        const int16_t extremes[] = {1, -1, 32767, -32768, 256, -256};
        v = (pick >> 8) % 4 == 0 ? extremes[(pick >> 12) % 6] : static_cast<int16_t>(pick >> 16);
        if (v == 0) v = 1;
      }
      block[k] = v;
    }
    const uint64_t mask = qel::jpegNonZeroMaskPortable(block);
    ASSERT_EQ(qel::jpegNonZeroMaskSse2(block), mask) << trial;

    std::memset(portable, 0x5A, sizeof portable);
    std::memset(simd, 0x5A, sizeof simd);
    qel::jpegExpandMaskPortable(mask, portable + offset % 8);
    qel::jpegExpandMaskSse2(mask, simd + offset % 8);
    ASSERT_EQ(std::memcmp(portable, simd, sizeof portable), 0) << trial;
    for (int k = 0; k < 64; ++k) {
      ASSERT_EQ(simd[offset % 8 + k], (mask >> k) & 1) << trial << " " << k;
    }
    ASSERT_EQ(qel::jpegNonZeroMaskSse2(simd + offset % 8), mask);
  }
}

TEST(ScanHistoryKernels, SingleBitsLandAtTheirStorageIndex) {
  alignas(16) int16_t block[64];
  for (int k = 0; k < 64; ++k) {
    std::memset(block, 0, sizeof block);
    block[k] = -7;
    EXPECT_EQ(qel::jpegNonZeroMaskSse2(block), uint64_t{1} << k);
    qel::jpegExpandMaskSse2(uint64_t{1} << k, block);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], i == k ? 1 : 0);
  }
}

}  // namespace
