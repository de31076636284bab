// The packed-pixel kernels against their portable loops, and the packed
// workers' fast paths against the reference walk on sources whose buffer
// ends exactly where the picture ends (a read past it is an overflow the
// sanitizer sees).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ScaleTestSupport.h"
#include "YuvTestImages.h"
#include "image/scale/BilinearTable.h"
#include "image/scale/BoxSum.h"
#include "image/scale/NearestDouble.h"
#include "image/scale/NearestTable.h"
#include "image/scale/PackedDouble.h"
#include "image/scale/PairSplit.h"
#include "image/scale/SampleWalk.h"
#include "image/scale/WeightedRows.h"
#include "runtime/KernelChoice.h"

namespace scale_test {
namespace {

// Rows of `bytes` bytes each in an allocation of their own, starting
// `align` bytes into it; mostly saturated bytes so that the sums reach
// their largest values.
struct ExactRows {
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  std::vector<const uint8_t*> rows;
  ExactRows(std::mt19937& rng, int32_t count, size_t bytes, int32_t align) {
    for (int32_t r = 0; r < count; ++r) {
      const size_t size = size_t(align) + bytes;
      storage.emplace_back(new uint8_t[size == 0 ? 1 : size]);
      for (size_t i = 0; i < size; ++i) storage.back()[i] = (rng() & 3) != 0 ? 255 : uint8_t(rng());
      rows.push_back(storage.back().get() + align);
    }
  }
};

// Three-byte box means, every form this CPU runs against the portable loop:
// every box shape (the vector forms take 1, 2, 4 and 8 columns, up to 32
// rows), runs around the vector step (16 pixels) and the SSE2 form's block
// (768 bytes), every start alignment, guard bytes after the run.
TEST(PackedBoxMeans, ThreeByteFormsMatchThePortableLoop) {
  using Fn = void (*)(uint8_t*, int32_t, const uint8_t* const*, int32_t, int32_t, int32_t);
  struct Form {
    const char* name;
    Fn fn;
    bool available;
  };
  const Form forms[] = {{"SSE2", qel::scale::pixel3BoxMeansSse2, true},
                        {"SSSE3", qel::scale::pixel3BoxMeansSsse3, qel::scale::cpuHasSsse3()},
                        {"picked", qel::scale::pixel3BoxMeansKernel(), true}};
  std::mt19937 rng(3141);
  std::vector<int32_t> counts;
  for (int32_t c = 0; c <= 40; ++c) counts.push_back(c);
  for (int32_t c : {63, 64, 65, 127, 128, 129, 131, 200, 257}) counts.push_back(c);
  int compared = 0;
  for (int32_t k : {1, 2, 3, 4, 8, 16}) {
    for (int32_t rowCount : {1, 2, 3, 4, 8, 16, 32, 33}) {
      for (int32_t count : counts) {
        const int32_t align = int32_t(rng() % 16);
        const ExactRows in(rng, rowCount, 3 * size_t(count) * size_t(k), align);
        int32_t downShift = 0;
        while ((1 << downShift) < k * rowCount) ++downShift;
        std::vector<uint8_t> portable(3 * size_t(count) + 8, 0xa5);
        qel::scale::pixel3BoxMeansPortable(portable.data(), count, in.rows.data(), rowCount, k,
                                           downShift);
        for (const Form& f : forms) {
          if (!f.available) continue;
          std::vector<uint8_t> fast(portable.size(), 0xa5);
          f.fn(fast.data(), count, in.rows.data(), rowCount, k, downShift);
          ASSERT_EQ(fast, portable) << f.name << " k " << k << " rows " << rowCount << " count "
                                    << count << " align " << align;
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// Worked means through the picked form: the three bytes of a pixel stay
// apart and each mean truncates.  Two rows, boxes of two columns: bytes
// (10, 200, 255), (11, 0, 254) over (12, 100, 255), (13, 1, 255).
TEST(PackedBoxMeans, ThreeByteWorkedBox) {
  std::vector<uint8_t> row0(96), row1(96);
  for (size_t p = 0; p < 32; ++p) {
    const bool odd = p & 1;
    row0[3 * p] = odd ? 11 : 10;
    row0[3 * p + 1] = odd ? 0 : 200;
    row0[3 * p + 2] = odd ? 254 : 255;
    row1[3 * p] = odd ? 13 : 12;
    row1[3 * p + 1] = odd ? 1 : 100;
    row1[3 * p + 2] = 255;
  }
  const uint8_t* rows[] = {row0.data(), row1.data()};
  std::vector<uint8_t> out(48);
  qel::scale::pixel3BoxMeansKernel()(out.data(), 16, rows, 2, 2, 2);
  for (size_t d = 0; d < 16; ++d) {
    EXPECT_EQ(out[3 * d], 11) << d;       // 46 / 4
    EXPECT_EQ(out[3 * d + 1], 75) << d;   // 301 / 4
    EXPECT_EQ(out[3 * d + 2], 254) << d;  // 1019 / 4
  }
}

// Bilinear doubling of three- and four-byte pixels: the SSE2 form against
// the portable loop for starts on either half of a column, every row
// fraction class (zero, half, arbitrary: the narrow and the split
// weights), runs around the blocks, lines that end on the last pixel read.
TEST(PackedDoubling, BilinearFormMatchesThePortableLoop) {
  std::mt19937 rng(1414);
  int compared = 0;
  for (int32_t bytes : {3, 4}) {
    for (int32_t count = 0; count <= 70; ++count) {
      for (int trial = 0; trial < 12; ++trial) {
        const int64_t firstColumn = rng() % 5;
        const int64_t base = firstColumn * 32768 + int64_t(rng() % 32768);
        const int32_t fys[] = {0, 16384, int32_t(rng() % 32768), 32767};
        const int32_t fy = fys[trial % 4];
        const int64_t lastRead =
            count == 0 ? firstColumn : ((base + int64_t(count - 1) * 16384) >> 15) + 1;
        const size_t lineBytes = size_t(lastRead + 1) * size_t(bytes);
        ExactRows lines(rng, 2, lineBytes, 0);
        std::vector<uint8_t> portable(size_t(count) * size_t(bytes) + 8, 0xa5);
        std::vector<uint8_t> fast = portable;
        qel::scale::bilinearDoublePixelsPortable(portable.data(), lines.rows[0], lines.rows[1],
                                                 base, count, fy, bytes);
        qel::scale::bilinearDoublePixelsSse2(fast.data(), lines.rows[0], lines.rows[1], base, count,
                                             fy, bytes);
        ASSERT_EQ(fast, portable) << "bytes " << bytes << " count " << count << " base " << base
                                  << " fy " << fy;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// RGB565 doubling: the SSE2 form against the portable loop, as for the
// three- and four-byte pixels.
TEST(PackedDoubling, Rgb565FormMatchesThePortableLoop) {
  std::mt19937 rng(1415);
  int compared = 0;
  for (int32_t count = 0; count <= 70; ++count) {
    for (int trial = 0; trial < 12; ++trial) {
      const int64_t firstColumn = rng() % 5;
      const int64_t base = firstColumn * 32768 + int64_t(rng() % 32768);
      const int32_t fys[] = {0, 16384, int32_t(rng() % 32768), 32767};
      const int32_t fy = fys[trial % 4];
      const int64_t lastRead =
          count == 0 ? firstColumn : ((base + int64_t(count - 1) * 16384) >> 15) + 1;
      ExactRows lines(rng, 2, size_t(lastRead + 1) * 2, 0);
      std::vector<uint8_t> portable(size_t(count) * 2 + 8, 0xa5), fast = portable;
      qel::scale::bilinearDoubleRgb565Portable(portable.data(), lines.rows[0], lines.rows[1], base,
                                               count, fy);
      qel::scale::bilinearDoubleRgb565Sse2(fast.data(), lines.rows[0], lines.rows[1], base, count,
                                           fy);
      ASSERT_EQ(fast, portable) << "count " << count << " base " << base << " fy " << fy;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
  // Red fields 30 and 31 side by side: the second pixel of the doubling is
  // their mean with half a unit added, 31.
  std::vector<uint8_t> line(2 * 12);
  for (size_t p = 0; p < 12; ++p) {
    const uint32_t v = (p % 2 == 0 ? 30u : 31u) << 11;
    line[2 * p] = uint8_t(v);
    line[2 * p + 1] = uint8_t(v >> 8);
  }
  std::vector<uint8_t> out(2 * 20);
  qel::scale::bilinearDoubleRgb565Sse2(out.data(), line.data(), line.data(), 0, 20, 0);
  EXPECT_EQ((out[0] | (out[1] << 8)) >> 11, 30);
  EXPECT_EQ((out[2] | (out[3] << 8)) >> 11, 31);
  EXPECT_EQ((out[4] | (out[5] << 8)) >> 11, 31);
  EXPECT_EQ((out[6] | (out[7] << 8)) >> 11, 31);  // (31 + 30) / 2 + 1/2
}

// Nearest doubling of four-byte pixels: the SSE2 form against the portable
// loop for starts on either half of a pixel and lines that end on the last
// pixel read.
TEST(PackedDoubling, NearestQuadsMatchThePortableLoop) {
  std::mt19937 rng(1416);
  for (int32_t count = 0; count <= 45; ++count) {
    for (int trial = 0; trial < 8; ++trial) {
      const int64_t firstPixel = rng() % 4;
      const int64_t base = firstPixel * 32768 + int64_t(rng() % 32768);
      const int64_t last = count == 0 ? firstPixel : (base + int64_t(count - 1) * 16384) >> 15;
      ExactRows line(rng, 1, size_t(last + 1) * 4, 0);
      std::vector<uint8_t> portable(size_t(count) * 4 + 8, 0xa5), fast = portable;
      qel::scale::nearestDoubleQuadsPortable(portable.data(), line.rows[0], base, count);
      qel::scale::nearestDoubleQuadsSse2(fast.data(), line.rows[0], base, count);
      ASSERT_EQ(fast, portable) << "count " << count << " base " << base;
    }
  }
}

// Nearest doubling of three-byte pixels: the SSSE3 form against the
// portable loop, runs around its block of sixteen values, starts on either
// half of a pixel, lines that end on the last pixel read.
TEST(PackedDoubling, NearestTriplesMatchThePortableLoop) {
  if (!qel::scale::cpuHasSsse3()) GTEST_SKIP() << "the CPU has no SSSE3";
  std::mt19937 rng(1417);
  for (int32_t count = 0; count <= 70; ++count) {
    for (int trial = 0; trial < 8; ++trial) {
      const int64_t firstPixel = rng() % 4;
      const int64_t base = firstPixel * 32768 + int64_t(rng() % 32768);
      const int64_t last = count == 0 ? firstPixel : (base + int64_t(count - 1) * 16384) >> 15;
      ExactRows line(rng, 1, size_t(last + 1) * 3, int32_t(rng() % 16));
      std::vector<uint8_t> portable(size_t(count) * 3 + 8, 0xa5), fast = portable;
      qel::scale::nearestDoubleTriplesPortable(portable.data(), line.rows[0], base, count);
      qel::scale::nearestDoubleTriplesSsse3(fast.data(), line.rows[0], base, count);
      ASSERT_EQ(fast, portable) << "count " << count << " base " << base;
    }
  }
}

// A worked doubling of two four-byte pixels on one line (fy 0, zero
// offset): pixel 0 copies source pixel 0, pixel 1 is the truncated mean of
// bytes 0 to 2 and takes byte 3 from the left pixel.
TEST(PackedDoubling, WorkedFourBytePixels) {
  std::vector<uint8_t> line(8 * 4);
  for (size_t p = 0; p < 8; ++p) {
    line[4 * p] = uint8_t(10 * p);
    line[4 * p + 1] = uint8_t(255 - p);
    line[4 * p + 2] = uint8_t(p & 1);
    line[4 * p + 3] = uint8_t(100 + p);
  }
  std::vector<uint8_t> out(14 * 4);
  qel::scale::bilinearDoublePixelsSse2(out.data(), line.data(), line.data(), 0, 14, 0, 4);
  for (size_t i = 0; i < 14; ++i) {
    const size_t c = i / 2;
    const bool odd = i & 1;
    EXPECT_EQ(out[4 * i], odd ? 10 * c + 5 : 10 * c) << i;
    EXPECT_EQ(out[4 * i + 1], odd ? 254 - c : 255 - c) << i;  // (2 x 255 - 2c - 1) / 2
    EXPECT_EQ(out[4 * i + 2], odd ? 0 : c & 1) << i;          // (0 + 1) / 2 truncates
    EXPECT_EQ(out[4 * i + 3], 100 + c) << i;
  }
}

// Interleaved 4:2:2 pairs taken apart and put together: the SSSE3 forms
// against the portable loops for every byte order, counts around their
// blocks, odd starts and buffers that end on the last pair.
TEST(PairSplit, VectorFormsMatchThePortableLoops) {
  if (!qel::scale::cpuHasSsse3()) GTEST_SKIP() << "the CPU has no SSSE3";
  std::mt19937 rng(1732);
  for (const qel::Yuv422Positions& at : qel::kYuv422Positions) {
    for (int32_t count = 0; count <= 41; ++count) {
      const int32_t align = int32_t(rng() % 16);
      ExactRows pairs(rng, 1, 4 * size_t(count), align);
      ExactRows lines(rng, 2, 2 * size_t(count), align);
      std::vector<uint8_t> luma(2 * size_t(count) + 8, 0xa5), chroma = luma;
      std::vector<uint8_t> fastLuma = luma, fastChroma = luma;
      qel::scale::splitPairsPortable(luma.data(), chroma.data(), pairs.rows[0], count, at);
      qel::scale::splitPairsSsse3(fastLuma.data(), fastChroma.data(), pairs.rows[0], count, at);
      ASSERT_EQ(fastLuma, luma) << "count " << count << " y0 at " << at.y0 << " u at " << at.u;
      ASSERT_EQ(fastChroma, chroma) << "count " << count << " y0 at " << at.y0 << " u at " << at.u;
      std::vector<uint8_t> joined(4 * size_t(count) + 8, 0xa5), fastJoined = joined;
      qel::scale::joinPairsPortable(joined.data(), lines.rows[0], lines.rows[1], count, at);
      qel::scale::joinPairsSsse3(fastJoined.data(), lines.rows[0], lines.rows[1], count, at);
      ASSERT_EQ(fastJoined, joined) << "count " << count << " y0 at " << at.y0 << " u at " << at.u;
      // Taking apart what was put together gives the lines back.
      std::vector<uint8_t> backLuma(2 * size_t(count)), backChroma(2 * size_t(count));
      qel::scale::splitPairsSsse3(backLuma.data(), backChroma.data(), fastJoined.data(), count, at);
      for (int32_t i = 0; i < 2 * count; ++i) {
        ASSERT_EQ(backLuma[size_t(i)], lines.rows[0][i]) << i;
        ASSERT_EQ(backChroma[size_t(i)], lines.rows[1][i]) << i;
      }
    }
  }
}

// Nearest sampling through a column table: every block the table holds
// gives the units the positions name, for one-byte units and pairs, steps
// from just above 0 to one unit per value, starts on any fraction, lines
// that end on the last unit read (the last blocks load from further left).
TEST(NearestTable, BlocksTakeTheUnitsOfTheirPositions) {
  std::mt19937 rng(1123);
  const bool ssse3 = qel::scale::cpuHasSsse3();
  std::vector<qel::scale::NearestBlock> table(qel::scale::kNearestTableBlocks);
  int compared = 0;
  for (int32_t unitBytes : {1, 2, 3, 4}) {
    for (int trial = 0; trial < 400; ++trial) {
      const int32_t steps[] = {32768, 32767, 16385, 16383, 21845, 1 + int32_t(rng() % 32768)};
      const int32_t step = steps[trial % 6];
      const int64_t base = int64_t(rng() % 5) * 32768 + int64_t(rng() % 32768);
      const int32_t count = int32_t(rng() % (trial % 50 == 0 ? 9000 : 300));
      const int64_t lastUnit = count == 0 ? base >> 15 : (base + int64_t(count - 1) * step) >> 15;
      const size_t lineBytes = size_t(lastUnit + 1) * size_t(unitBytes);
      ExactRows line(rng, 1, lineBytes, int32_t(rng() % 16));
      const int32_t blocks =
          qel::scale::buildNearestTable(table.data(), base, step, count, unitBytes, lastUnit + 1);
      if (lineBytes < 16) {
        ASSERT_EQ(blocks, 0);
        continue;
      }
      // Three-byte pixels fit every block for steps up to two thirds of a
      // unit (enlargements by 1.5 and more); beyond, the table may end
      // early.
      const int32_t whole = std::min(count * unitBytes / 16, qel::scale::kNearestTableBlocks);
      if (unitBytes != 3 || step <= 21845) {
        ASSERT_EQ(blocks, whole) << "unit " << unitBytes << " step " << step;
      } else {
        ASSERT_LE(blocks, whole);
      }
      std::vector<uint8_t> expected(16 * size_t(blocks));
      for (size_t o = 0; o < expected.size(); ++o) {
        const int64_t unit = (base + int64_t(o / size_t(unitBytes)) * step) >> 15;
        expected[o] = line.rows[0][unit * unitBytes + int64_t(o % size_t(unitBytes))];
      }
      std::vector<uint8_t> portable(expected.size() + 8, 0xa5), fast = portable;
      qel::scale::nearestTablePortable(portable.data(), line.rows[0], table.data(), blocks);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), portable.begin()))
          << "unit " << unitBytes << " step " << step << " base " << base << " count " << count;
      if (ssse3) {
        qel::scale::nearestTableSsse3(fast.data(), line.rows[0], table.data(), blocks);
        ASSERT_EQ(fast, portable) << "unit " << unitBytes << " step " << step << " count " << count;
      }
      ++compared;
    }
    // A step beyond one unit per value makes no table.
    EXPECT_EQ(qel::scale::buildNearestTable(table.data(), 0, 32769, 64, unitBytes, 200), 0);
  }
  EXPECT_GT(compared, 0);
}

// Bilinear sampling through a column table: every block blends the
// columns and fractions its positions name with the exact weights, the
// SSSE3 and AVX2 forms the same as the portable loop; every row fraction class, steps
// up to one column per value, lines that end on the last column read.
TEST(BilinearTable, BlocksBlendTheColumnsOfTheirPositions) {
  std::mt19937 rng(1124);
  const bool ssse3 = qel::scale::cpuHasSsse3();
  const bool avx2 = qel::scale::cpuHasAvx2();
  std::vector<qel::scale::BilinearBlock> table(qel::scale::kBilinearTableBlocks);
  int compared = 0;
  struct Shape {
    int32_t unitBytes, delta;
  };
  for (const Shape shape : {Shape{1, 1}, Shape{2, 1}, Shape{2, 0}}) {
    const int32_t ub = shape.unitBytes;
    for (int trial = 0; trial < 400; ++trial) {
      const int32_t steps[] = {32768, 32767, 16385, 16383, 21845, 1 + int32_t(rng() % 32768)};
      const int32_t step = steps[trial % 6];
      const int64_t base = int64_t(rng() % 5) * 32768 + int64_t(rng() % 32768);
      const int32_t fys[] = {0, 16384, 32767, int32_t(rng() % 32768)};
      const int32_t fy = fys[(trial / 6) % 4];
      const int32_t count = int32_t(rng() % (trial % 50 == 0 ? 5000 : 200));
      const int64_t lastRead =
          (count == 0 ? base >> 15 : (base + int64_t(count - 1) * step) >> 15) + shape.delta;
      ExactRows lines(rng, 2, size_t(lastRead + 1) * size_t(ub), int32_t(rng() % 16));
      const int32_t blocks = qel::scale::buildBilinearTable(table.data(), base, step, count, ub,
                                                            shape.delta, lastRead + 1);
      if ((lastRead + 1) * ub < 16) {
        ASSERT_EQ(blocks, 0);
        continue;
      }
      ASSERT_EQ(blocks, std::min(count * ub / 8, qel::scale::kBilinearTableBlocks));
      const uint8_t* a = lines.rows[0];
      const uint8_t* b = lines.rows[1];
      std::vector<uint8_t> expected(8 * size_t(blocks));
      for (size_t o = 0; o < expected.size(); ++o) {
        const int64_t p = base + int64_t(o / size_t(ub)) * step;
        const int64_t l = (p >> 15) * ub + int64_t(o % size_t(ub));
        const int64_t r = l + int64_t(shape.delta) * ub;
        expected[o] = qel::scale::blendRounded(
            qel::scale::exactBilinearWeights(fy, qel::scale::Positions::u(p)), a[l], a[r], b[l],
            b[r]);
      }
      std::vector<uint8_t> portable(expected.size() + 8, 0xa5), fast = portable;
      qel::scale::bilinearTablePortable(portable.data(), a, b, table.data(), blocks, fy, 0);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), portable.begin()))
          << "unit " << ub << " step " << step << " base " << base << " count " << count;
      if (ssse3) {
        qel::scale::bilinearTableSsse3(fast.data(), a, b, table.data(), blocks, fy, 0);
        ASSERT_EQ(fast, portable) << "unit " << ub << " delta " << shape.delta << " step " << step
                                  << " base " << base << " count " << count << " fy " << fy;
      }
      if (avx2) {
        std::vector<uint8_t> wide(portable.size(), 0xa5);
        qel::scale::bilinearTableAvx2(wide.data(), a, b, table.data(), blocks, fy, 0);
        ASSERT_EQ(wide, portable) << "AVX2, unit " << ub << " delta " << shape.delta << " step "
                                  << step << " count " << count << " fy " << fy;
      }
      if (blocks > 0) {
        // The same blocks read from windows of the lines that hold only the
        // bytes the blocks load, each in an allocation of its own.
        const ptrdiff_t origin = table[0].from;
        const size_t span = size_t(table[size_t(blocks) - 1].from - origin) + 16;
        std::vector<std::unique_ptr<uint8_t[]>> windows;
        for (const uint8_t* line : {a, b}) {
          windows.emplace_back(new uint8_t[span]);
          std::copy(line + origin, line + origin + ptrdiff_t(span), windows.back().get());
        }
        std::vector<uint8_t> windowed(portable.size(), 0xa5);
        qel::scale::bilinearTableKernel()(windowed.data(), windows[0].get(), windows[1].get(),
                                          table.data(), blocks, fy, origin);
        ASSERT_EQ(windowed, portable) << "windowed, unit " << ub << " step " << step;
      }
      ++compared;
    }
    EXPECT_EQ(qel::scale::buildBilinearTable(table.data(), 0, 32769, 64, ub, shape.delta, 200), 0);
  }
  EXPECT_GT(compared, 0);
}

// The packed blends through column tables: three- and four-byte pixels
// (each weight truncated on its own, the blend truncated, a four-byte
// pixel's fourth byte from its top-left tap) and RGB565 pixels (each field
// rounded), the portable loops against the walk's arithmetic written out
// and the SSSE3 forms against the portable loops; steps up to one pixel per
// value, every row fraction class, lines that end on the last pixel read.
TEST(BilinearTable, PackedBlocksBlendThePixelsOfTheirPositions) {
  std::mt19937 rng(1125);
  const bool ssse3 = qel::scale::cpuHasSsse3();
  std::vector<qel::scale::BilinearBlock> table(qel::scale::kBilinearTableBlocks);
  int compared = 0;
  for (const int32_t ub : {2, 3, 4}) {
    for (int trial = 0; trial < 400; ++trial) {
      const int32_t steps[] = {32768, 32767, 16385, 16383, 21845, 1 + int32_t(rng() % 32768)};
      const int32_t step = steps[trial % 6];
      const int64_t base = int64_t(rng() % 5) * 32768 + int64_t(rng() % 32768);
      const int32_t fys[] = {0, 16384, 32767, int32_t(rng() % 32768)};
      const int32_t fy = fys[(trial / 6) % 4];
      const int32_t count = int32_t(rng() % (trial % 50 == 0 ? 3000 : 200));
      const int64_t lastRead =
          (count == 0 ? base >> 15 : (base + int64_t(count - 1) * step) >> 15) + 1;
      ExactRows lines(rng, 2, size_t(lastRead + 1) * size_t(ub), int32_t(rng() % 16));
      const uint8_t* a = lines.rows[0];
      const uint8_t* b = lines.rows[1];
      const int32_t blocks = ub == 2 ? qel::scale::buildRgb565BilinearTable(
                                           table.data(), base, step, count, lastRead + 1)
                                     : qel::scale::buildBilinearTable(table.data(), base, step,
                                                                      count, ub, 1, lastRead + 1);
      const int64_t perBlock = ub == 2 ? 16 : 8;  // output bytes
      if ((lastRead + 1) * ub < (ub == 2 ? 18 : 16)) {
        ASSERT_EQ(blocks, 0);
        continue;
      }
      ASSERT_EQ(blocks, std::min<int64_t>(int64_t(count) * ub / perBlock,
                                          qel::scale::kBilinearTableBlocks));
      std::vector<uint8_t> expected(size_t(perBlock) * size_t(blocks));
      for (size_t o = 0; o < expected.size(); o += size_t(ub)) {
        const int64_t p = base + int64_t(o / size_t(ub)) * step;
        const qel::scale::Weights w = qel::scale::bilinearWeights(fy, qel::scale::Positions::u(p));
        const int64_t l = (p >> 15) * ub, r = l + ub;
        uint8_t pixel[4];
        if (ub == 2) {
          auto word = [](const uint8_t* q) { return uint32_t(q[0]) | uint32_t(q[1]) << 8; };
          uint32_t v = 0;
          for (const auto& [shift, mask] : {std::pair{11, 31u}, {5, 63u}, {0, 31u}}) {
            auto f = [&](const uint8_t* q) { return (word(q) >> shift) & mask; };
            const uint32_t sum =
                w.tl * f(a + l) + w.tr * f(a + r) + w.bl * f(b + l) + w.br * f(b + r);
            v |= ((sum + (1u << 21)) >> 22) << shift;
          }
          pixel[0] = uint8_t(v);
          pixel[1] = uint8_t(v >> 8);
        } else {
          for (int c = 0; c < ub; ++c) {
            pixel[c] = c == 3 ? a[l + 3]
                              : uint8_t((w.tl * a[l + c] + w.tr * a[r + c] + w.bl * b[l + c] +
                                         w.br * b[r + c]) >>
                                        22);
          }
        }
        for (int c = 0; c < ub && o + size_t(c) < expected.size(); ++c) expected[o + c] = pixel[c];
      }
      std::vector<uint8_t> portable(expected.size() + 16, 0xa5), fast = portable;
      const uint32_t mask = ub == 4 ? 0x88u : 0u;
      if (ub == 2) {
        qel::scale::bilinearRgb565TablePortable(portable.data(), a, b, table.data(), blocks, fy);
      } else {
        qel::scale::bilinearPackedTablePortable(portable.data(), a, b, table.data(), blocks, fy,
                                                mask);
      }
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), portable.begin()))
          << "unit " << ub << " step " << step << " base " << base << " count " << count;
      ASSERT_TRUE(std::all_of(portable.begin() + ptrdiff_t(expected.size()), portable.end(),
                              [](uint8_t v) { return v == 0xa5; }));
      if (ssse3) {
        if (ub == 2) {
          qel::scale::bilinearRgb565TableSsse3(fast.data(), a, b, table.data(), blocks, fy);
        } else {
          qel::scale::bilinearPackedTableSsse3(fast.data(), a, b, table.data(), blocks, fy, mask);
        }
        ASSERT_EQ(fast, portable) << "unit " << ub << " step " << step << " base " << base
                                  << " count " << count << " fy " << fy;
      }
      if (qel::scale::cpuHasAvx2()) {
        std::vector<uint8_t> wide(portable.size(), 0xa5);
        if (ub == 2) {
          qel::scale::bilinearRgb565TableAvx2(wide.data(), a, b, table.data(), blocks, fy);
        } else {
          qel::scale::bilinearPackedTableAvx2(wide.data(), a, b, table.data(), blocks, fy, mask);
        }
        ASSERT_EQ(wide, portable) << "AVX2 unit " << ub << " step " << step << " base " << base
                                  << " count " << count << " fy " << fy;
      }
      // The stretch: the blocks and the values after them, every byte of
      // the run and none beyond it.
      qel::scale::BilinearTableCache cache;
      std::vector<uint8_t> stretch(size_t(count) * size_t(ub) + 16, 0xa5);
      qel::scale::bilinearPackedStretch(&cache, stretch.data(), a, b, base, step, 0, count, ub,
                                        lastRead + 1, fy);
      for (int32_t i = 0; i < count; ++i) {
        const int64_t p = base + int64_t(i) * step;
        const int64_t l = (p >> 15) * ub;
        uint8_t pixel[4];
        qel::scale::blendPackedPixel(pixel, a + l, a + l + ub, b + l, b + l + ub,
                                     qel::scale::bilinearWeights(fy, qel::scale::Positions::u(p)),
                                     ub);
        ASSERT_TRUE(std::equal(pixel, pixel + ub, stretch.begin() + ptrdiff_t(i) * ub))
            << "stretch value " << i << " of " << count << " unit " << ub << " step " << step;
      }
      ASSERT_TRUE(
          std::all_of(stretch.end() - 16, stretch.end(), [](uint8_t v) { return v == 0xa5; }));
      ++compared;
    }
    EXPECT_EQ(qel::scale::buildBilinearTable(table.data(), 0, 32769, 64, 3, 1, 200), 0);
    EXPECT_EQ(qel::scale::buildRgb565BilinearTable(table.data(), 0, 32769, 64, 200), 0);
  }
  EXPECT_GT(compared, 0);
}

// Restores the CPU's choice when a test ends, whatever it asserted.
class ReferenceForms {
 public:
  explicit ReferenceForms(bool on) { qel::forceReferenceKernels(on); }
  ~ReferenceForms() { qel::forceReferenceKernels(false); }
  ReferenceForms(const ReferenceForms&) = delete;
  ReferenceForms& operator=(const ReferenceForms&) = delete;
};

// A packed source of either copy in a heap block of exactly its pixels.
template <class ImageT>
struct ExactSource {
  std::unique_ptr<uint8_t[]> bytes;
  ImageT image{};
  ExactSource(int32_t w, int32_t h, int32_t format, std::mt19937& rng) {
    const size_t size = size_t(w) * size_t(h) * size_t(packedBytes(format));
    bytes.reset(new uint8_t[size]);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(rng());
    if constexpr (Copy<ImageT>::kCodec) {
      qel_construct_Image(&image, nullptr);
      EXPECT_EQ(qel_Image_init(&image, w, h, bytes.get(), format), QEL_OK);
    } else {
      qel_kst_tak_construct_Image(&image, nullptr);
      EXPECT_EQ(qel_kst_tak_Image_init(&image, w, h, bytes.get(), format), QEL_OK);
    }
  }
};

template <class ImageT>
class PackedPathTest : public ::testing::Test {};
using Copies = ::testing::Types<qel_kst_tak_Image, qel_Image>;
TYPED_TEST_SUITE(PackedPathTest, Copies);

// Reductions by whole fractions (1, 2, 4 and 8 on each axis) of every
// packed size, the source's footprint ending on the destination's edge so
// that the last boxes end on the source's last byte; the whole destination
// memory, guards included, the same with the vector forms as with the
// reference walk, in every orientation.
TYPED_TEST(PackedPathTest, WholeRatioReductionsMatchTheWalk) {
  using C = Copy<TypeParam>;
  const int32_t formats[] = {QEL_FORMAT_RGB888, QEL_FORMAT_YUV444_VUY, QEL_FORMAT_RGBA8888,
                             QEL_FORMAT_RGB565};
  const int32_t units[] = {1, 2, 4, 8};
  std::mt19937 rng(2024);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 160; ++iter) {
    const int32_t format = formats[iter % 4];
    const int32_t kx = units[uni(0, 3)], ky = units[uni(0, 3)];
    const int32_t o = uni(0, 3);
    const int32_t fw = uni(1, 150), fh = uni(1, 6);
    const int32_t sw = fw * kx - (uni(0, 1) ? 0 : uni(0, kx - 1));
    const int32_t sh = fh * ky - (uni(0, 1) ? 0 : uni(0, ky - 1));
    const bool turned = o == 1 || o == 3;
    const int32_t dw = turned ? fh : fw, dh = turned ? fw : fh;
    const uint32_t seed = uint32_t(rng());
    const RectInt32 all{0, 0, fw, fh};
    std::vector<uint8_t> out[2];
    for (int pass = 0; pass < 2; ++pass) {
      const ReferenceForms forms(pass == 1);
      std::mt19937 images(seed);
      ExactSource<TypeParam> src(sw, sh, format, images);
      TestImage<TypeParam> dst(dw, dh, format);
      dst.randomize(images);
      Scalers<TypeParam> s;
      ASSERT_EQ(C::init(&s.reducer, format, fw, 0), QEL_OK);
      s.limits(sw, sh);
      s.orientation(o);
      ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &all, 32768 / kx, 32768 / ky, 0, 0),
                QEL_OK);
      out[pass] = dst.mem;
    }
    ASSERT_EQ(out[0], out[1]) << "iteration " << iter << " format " << format << " " << sw << "x"
                              << sh << " boxes " << kx << "x" << ky << " orientation " << o;
  }
}

// Doubling of wide rows (several stretches of the interleaved path, long
// runs of the packed kernels), nearest and bilinear, every orientation,
// offsets that put the run's start on either half of a column and partly
// outside the source, limits below the source's size: the whole
// destination memory the same with the vector forms as with the reference
// walk.
// One enlargement of a random source into a random destination, drawn
// once with the vector kernels (out[0]) and once with the portable walk
// (out[1]) from the same pixels.
struct ExpandCase {
  int32_t format, sw, sh, dw, dh;
  uint32_t seed;
  bool bilinear;
  int32_t limitW, limitH, orientation;
  RectInt32 rect;
  int32_t ratioX, ratioY;
  int64_t offX, offY;
};

template <class ImageT, template <class> class Img>
void expandBothForms(const ExpandCase& e, std::vector<uint8_t> out[2]) {
  using C = Copy<ImageT>;
  for (int pass = 0; pass < 2; ++pass) {
    const ReferenceForms forms(pass == 1);
    std::mt19937 images(e.seed);
    Img<ImageT> src(e.sw, e.sh, e.format), dst(e.dw, e.dh, e.format);
    src.randomize(images);
    dst.randomize(images);
    Scalers<ImageT> s;
    ASSERT_EQ(C::init(&s.expander, e.format, e.bilinear ? QEL_EXPAND_BILINEAR : 0, 0), QEL_OK);
    s.limits(e.limitW, e.limitH);
    s.orientation(e.orientation);
    RectInt32 rect = e.rect;
    ASSERT_EQ(
        C::expand2(&s.expander, &dst.image, &src.image, &rect, e.ratioX, e.ratioY, e.offX, e.offY),
        QEL_OK);
    out[pass] = dst.mem;
  }
}

template <class ImageT, template <class> class Img>
void compareWideDoubling(const std::vector<int32_t>& formats, uint32_t seed) {
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 48; ++iter) {
    const int32_t f = formats[size_t(iter / 2) % formats.size()];
    const bool bilinear = iter % 2 == 1;
    const int32_t sw = uni(1, 700), sh = uni(1, 4);
    const int32_t o = uni(0, 5) == 0 ? uni(1, 3) : 0;
    const int32_t dw = o == 1 || o == 3 ? uni(1, 6) : uni(1, 1500);
    const int32_t dh = o == 1 || o == 3 ? uni(1, 1500) : uni(1, 6);
    const bool turned = o == 1 || o == 3;
    const int32_t fw = turned ? dh : dw, fh = turned ? dw : dh;
    RectInt32 rect{uni(0, 3) == 0 ? uni(-1, fw - 1) : 0, uni(-1, fh - 1), 0, 0};
    rect.right = uni(0, 3) == 0 ? rect.left + uni(1, fw + 1) : fw + 1;
    rect.bottom = rect.top + uni(1, fh + 1);
    const int64_t offX = uni(0, 2) == 0 ? 0 : uni(-200000, 200000);
    const int64_t offY = uni(-70000, 70000);
    const int32_t lw = uni(0, 2) == 0 ? uni(1, sw) : sw, lh = uni(0, 2) == 0 ? uni(1, sh) : sh;
    const uint32_t imageSeed = uint32_t(rng());
    std::vector<uint8_t> out[2];
    ASSERT_NO_FATAL_FAILURE((expandBothForms<ImageT, Img>(
        {f, sw, sh, dw, dh, imageSeed, bilinear, lw, lh, o, rect, 65536, 65536, offX, offY}, out)));
    ASSERT_EQ(out[0], out[1]) << "iteration " << iter << " format " << f << " " << sw << "x" << sh
                              << " -> " << dw << "x" << dh << " orientation " << o << " offX "
                              << offX << " limits " << lw << "x" << lh
                              << (bilinear ? " bilinear" : " nearest");
  }
}

TYPED_TEST(PackedPathTest, WideInterleavedDoublingMatchesTheWalk) {
  std::vector<int32_t> formats;
  for (int32_t f = QEL_FORMAT_YUV422_YUYV; f < QEL_FORMAT_YUV422_YUYV + 8; ++f) {
    formats.push_back(f);
  }
  compareWideDoubling<TypeParam, InterleavedImage>(formats, 31u);
}

TYPED_TEST(PackedPathTest, WidePackedDoublingMatchesTheWalk) {
  compareWideDoubling<TypeParam, TestImage>(
      {QEL_FORMAT_RGB888, QEL_FORMAT_BGRA8888, QEL_FORMAT_YUV444_YVU, QEL_FORMAT_ARGB8888,
       QEL_FORMAT_RGB565},
      32u);
}

// Enlargements at ratios other than 1 and 2 (one axis may shrink), nearest
// and bilinear, on rows wide enough for long tables, every orientation,
// random offsets, limits and rectangles: the whole destination memory the
// same with the vector forms as with the reference walk.
template <class ImageT, template <class> class Img>
void compareGeneralEnlargements(const std::vector<int32_t>& formats, uint32_t seed) {
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 120; ++iter) {
    const int32_t f = formats[size_t(iter) % formats.size()];
    const bool bilinear = iter % 2 == 1;
    const int32_t o = uni(0, 4) == 0 ? uni(1, 3) : 0;
    const int32_t sw = uni(1, 600), sh = uni(1, 5);
    const int32_t rx = uni(0, 5) == 0 ? uni(2000, 32768) : uni(32769, 4 * 32768);
    const int32_t ry = uni(0, 3) == 0 ? uni(8000, 32768) : uni(32769, 3 * 32768);
    const bool turned = o == 1 || o == 3;
    const int32_t fw = std::max(1, int32_t(int64_t(sw) * rx / 32768) + uni(-2, 2));
    const int32_t fh = uni(1, 6);
    const int32_t dw = turned ? fh : fw, dh = turned ? fw : fh;
    RectInt32 rect{uni(0, 3) == 0 ? uni(-1, fw - 1) : 0, uni(-1, fh - 1), 0, 0};
    rect.right = uni(0, 3) == 0 ? rect.left + uni(1, fw + 1) : fw + 1;
    rect.bottom = rect.top + uni(1, fh + 1);
    const int64_t offX =
        uni(0, 2) == 0 ? 0 : int64_t(uni(-40, 40)) * 32768 + uni(0, 1) * uni(1, 99);
    const int64_t offY = uni(-70000, 70000);
    const int32_t lw = uni(0, 2) == 0 ? uni(1, sw) : sw, lh = uni(0, 2) == 0 ? uni(1, sh) : sh;
    const uint32_t imageSeed = uint32_t(rng());
    std::vector<uint8_t> out[2];
    const int32_t ratioX = turned ? ry : rx, ratioY = turned ? rx : ry;
    ASSERT_NO_FATAL_FAILURE((expandBothForms<ImageT, Img>(
        {f, sw, sh, dw, dh, imageSeed, bilinear, lw, lh, o, rect, ratioX, ratioY, offX, offY},
        out)));
    ASSERT_EQ(out[0], out[1]) << "iteration " << iter << " format " << f << " " << sw << "x" << sh
                              << " -> " << dw << "x" << dh << " ratios " << rx << "/" << ry
                              << " orientation " << o << " offX " << offX
                              << (bilinear ? " bilinear" : " nearest");
  }
}

TYPED_TEST(PackedPathTest, GeneralRatioEnlargementsMatchTheWalk) {
  compareGeneralEnlargements<TypeParam, TestImage>(
      {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR,
       QEL_FORMAT_YVU422_SEMIPLANAR},
      4242u);
  compareGeneralEnlargements<TypeParam, PlanarImage>(
      {QEL_FORMAT_YUV420_PLANAR, QEL_FORMAT_YUV422_PLANAR}, 4243u);
  compareGeneralEnlargements<TypeParam, TestImage>(
      {QEL_FORMAT_RGB888, QEL_FORMAT_BGRA8888, QEL_FORMAT_YUV444_UVY, QEL_FORMAT_RGB565}, 4244u);
  std::vector<int32_t> interleaved;
  for (int32_t f = QEL_FORMAT_YUV422_YUYV; f < QEL_FORMAT_YUV422_YUYV + 8; ++f) {
    interleaved.push_back(f);
  }
  compareGeneralEnlargements<TypeParam, InterleavedImage>(interleaved, 4245u);
}

// Quarter-turned drawings tall enough for blocks of draw-frame rows stored
// at once, odd and even sizes and bottoms (the codec's rows that copy into
// a partner column among them), nearest and bilinear at 1:1, 2x and other
// ratios, both copies: the whole destination the same as the reference
// walk's.
template <class ImageT, template <class> class Img>
void compareTurnedBlocks(const std::vector<int32_t>& formats, uint32_t seed) {
  const int32_t ratios[] = {32768, 65536, 45000};
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 72; ++iter) {
    const int32_t f = formats[size_t(iter) % formats.size()];
    const bool bilinear = (iter / 3) % 2 == 1;
    const int32_t o = (iter / 6) % 2 == 0 ? 1 : 3;
    const int32_t ratio = ratios[(iter / 12) % 3];
    const int32_t sw = uni(1, 90), sh = uni(10, 60);
    const int32_t fw = std::max(1, int32_t(int64_t(sw) * ratio / 32768) + uni(-1, 1));
    const int32_t fh = std::max(1, int32_t(int64_t(sh) * ratio / 32768) + uni(-1, 1));
    const int32_t dw = fh, dh = fw;
    RectInt32 rect{uni(0, 2) == 0 ? uni(0, 3) : 0, uni(0, 2) == 0 ? uni(0, 5) : 0, fw, fh};
    if (uni(0, 1)) rect.bottom = std::max(rect.top + 1, fh - uni(0, 5));
    const uint32_t seed = uint32_t(rng());
    std::vector<uint8_t> out[2];
    ASSERT_NO_FATAL_FAILURE((expandBothForms<ImageT, Img>(
        {f, sw, sh, dw, dh, seed, bilinear, sw, sh, o, rect, ratio, ratio, 0, 0}, out)));
    ASSERT_EQ(out[0], out[1]) << "iteration " << iter << " format " << f << " " << sw << "x" << sh
                              << " -> " << dw << "x" << dh << " ratio " << ratio << " orientation "
                              << o << " rect " << rect.left << "," << rect.top << "," << rect.right
                              << "," << rect.bottom << (bilinear ? " bilinear" : " nearest");
  }
}

// An engine source whose every plane is a heap block of exactly its rows
// (no slack after the last row), so that a kernel reading past a plane is
// an overflow the sanitizer sees.
struct ExactPlanes {
  std::unique_ptr<uint8_t[]> planes[3];
  qel_kst_tak_Image image{};
  ExactPlanes(int32_t w, int32_t h, int32_t format, std::mt19937& rng) {
    qel_kst_tak_ImagePitchDescriptor d{{nullptr, nullptr, nullptr}, {0, 0, 0}};
    const int32_t cw = (w + 1) / 2;
    int32_t rows[3] = {h, 0, 0};
    if (isSemiplanar(format)) {
      d.pitches[0] = w;
      d.pitches[1] = 2 * cw;
      rows[1] = is420(format) ? (h + 1) / 2 : h;
    } else if (format == QEL_FORMAT_YUV420_PLANAR || format == QEL_FORMAT_YUV422_PLANAR) {
      d.pitches[0] = w;
      d.pitches[1] = d.pitches[2] = cw;
      rows[1] = rows[2] = format == QEL_FORMAT_YUV420_PLANAR ? (h + 1) / 2 : h;
    } else if (format >= QEL_FORMAT_YUV422_YUYV && format < QEL_FORMAT_YUV422_YUYV + 8) {
      d.pitches[0] = 4 * cw;
    } else {
      d.pitches[0] = w * packedBytes(format);
    }
    for (int i = 0; i < 3; ++i) {
      if (d.pitches[i] == 0) continue;
      const size_t size = size_t(d.pitches[i]) * size_t(rows[i]);
      planes[i].reset(new uint8_t[size]);
      for (size_t b = 0; b < size; ++b) planes[i][b] = uint8_t(rng());
      d.planes[i] = planes[i].get();
    }
    qel_kst_tak_construct_Image(&image, nullptr);
    EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, w, h, &d, format), QEL_OK) << format;
  }
};

// Enlargements by 2 and by other ratios of sources that end on their last
// byte, every family with a vector path, nearest and bilinear, the
// footprint reaching the source's right and bottom edges: the same as the
// reference walk, and (under the sanitizer) no read past a plane.
TEST(ExactPlaneSources, EnlargementsReadOnlyTheirPlanes) {
  using C = Copy<qel_kst_tak_Image>;
  const int32_t formats[] = {QEL_FORMAT_YUV420_SEMIPLANAR,
                             QEL_FORMAT_YVU422_SEMIPLANAR,
                             QEL_FORMAT_YUV420_PLANAR,
                             QEL_FORMAT_YUV422_PLANAR,
                             QEL_FORMAT_RGB888,
                             QEL_FORMAT_BGRA8888,
                             QEL_FORMAT_YUV422_UYVY,
                             QEL_FORMAT_YUV422_YUYV,
                             QEL_FORMAT_RGB565,
                             QEL_FORMAT_ARGB8888};
  constexpr int kFormats = int(std::size(formats));
  std::mt19937 rng(777);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 12 * kFormats; ++iter) {
    const int32_t f = formats[iter % kFormats];
    const bool bilinear = (iter / kFormats) % 2 == 1;
    const int32_t sw = uni(1, 300), sh = uni(1, 4);
    const int32_t rx = (iter / (2 * kFormats)) % 2 == 0 ? 65536 : uni(32769, 3 * 32768);
    const int32_t ry = uni(32768, 3 * 32768);
    const int32_t dw = int32_t((int64_t(sw) * rx + 32767) / 32768);
    const int32_t dh = int32_t((int64_t(sh) * ry + 32767) / 32768);
    const RectInt32 all{0, 0, dw, dh};
    const uint32_t seed = uint32_t(rng());
    std::vector<uint8_t> out[2];
    for (int pass = 0; pass < 2; ++pass) {
      const ReferenceForms forms(pass == 1);
      std::mt19937 images(seed);
      ExactPlanes src(sw, sh, f, images);
      std::unique_ptr<InterleavedImage<qel_kst_tak_Image>> yuyv;
      std::unique_ptr<PlanarImage<qel_kst_tak_Image>> planar;
      std::unique_ptr<TestImage<qel_kst_tak_Image>> other;
      qel_kst_tak_Image* dst;
      std::vector<uint8_t>* mem;
      if (f >= QEL_FORMAT_YUV422_YUYV && f < QEL_FORMAT_YUV422_YUYV + 8) {
        yuyv = std::make_unique<InterleavedImage<qel_kst_tak_Image>>(dw, dh, f);
        dst = &yuyv->image;
        mem = &yuyv->mem;
      } else if (f == QEL_FORMAT_YUV420_PLANAR || f == QEL_FORMAT_YUV422_PLANAR) {
        planar = std::make_unique<PlanarImage<qel_kst_tak_Image>>(dw, dh, f);
        dst = &planar->image;
        mem = &planar->mem;
      } else {
        other = std::make_unique<TestImage<qel_kst_tak_Image>>(dw, dh, f);
        dst = &other->image;
        mem = &other->mem;
      }
      Scalers<qel_kst_tak_Image> s;
      ASSERT_EQ(C::init(&s.expander, f, bilinear ? QEL_EXPAND_BILINEAR : 0, 0), QEL_OK);
      s.limits(sw, sh);
      s.orientation(0);
      ASSERT_EQ(C::expand2(&s.expander, dst, &src.image, &all, rx, ry, 0, 0), QEL_OK);
      out[pass] = *mem;
    }
    ASSERT_EQ(out[0], out[1]) << "iteration " << iter << " format " << f << " " << sw << "x" << sh
                              << " ratios " << rx << "/" << ry
                              << (bilinear ? " bilinear" : " nearest");
  }
}

TYPED_TEST(PackedPathTest, TurnedBlocksMatchTheWalk) {
  compareTurnedBlocks<TypeParam, TestImage>(
      {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR},
      1618u);
  compareTurnedBlocks<TypeParam, PlanarImage>({QEL_FORMAT_YUV420_PLANAR, QEL_FORMAT_YUV422_PLANAR},
                                              1619u);
  compareTurnedBlocks<TypeParam, InterleavedImage>(
      {QEL_FORMAT_YUV422_YUYV, QEL_FORMAT_YUV422_UYVY, QEL_FORMAT_YUV422_YVYU}, 1620u);
}

// Mirrored and turned drawings (the codec's drawer decoding with a
// rotation) of sources that end on their last byte, at 1:1, 2x and other
// enlargements, nearest and bilinear, odd sizes, random rectangles,
// offsets and limits: the whole destination the same with the vector forms
// as with the reference walk, and no read past a plane.
TEST(ExactPlaneSources, MirroredAndTurnedDrawingsMatchTheWalk) {
  using C = Copy<qel_kst_tak_Image>;
  const int32_t formats[] = {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU422_SEMIPLANAR,
                             QEL_FORMAT_YUV420_PLANAR, QEL_FORMAT_YUV422_PLANAR,
                             QEL_FORMAT_YUV422_UYVY};
  const int32_t ratios[] = {32768, 65536, 49152, 40000, 90000};
  std::mt19937 rng(2718);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 300; ++iter) {
    const int32_t f = formats[iter % 5];
    const bool bilinear = (iter / 4) % 2 == 1;
    // Turned drawings tall enough for blocks of rows stored at once.
    const int32_t o = (iter / 8) % 2 == 1 ? (uni(0, 1) ? 1 : 3) : 2;
    const bool turned = o == 1 || o == 3;
    const int32_t rx = ratios[(iter / 16) % 5], ry = uni(0, 1) ? rx : ratios[uni(0, 4)];
    const int32_t sw = turned ? uni(1, 150) : uni(1, 700), sh = turned ? uni(1, 45) : uni(1, 5);
    const int32_t fw = std::max(1, int32_t(int64_t(sw) * rx / 32768) + uni(-2, 2));
    const int32_t fh = std::max(1, int32_t(int64_t(sh) * ry / 32768) + uni(-1, 1));
    const int32_t dw = turned ? fh : fw, dh = turned ? fw : fh;
    RectInt32 rect{uni(0, 3) == 0 ? uni(-1, fw - 1) : 0, uni(-1, fh - 1), 0, 0};
    rect.right = uni(0, 3) == 0 ? rect.left + uni(1, fw + 1) : fw + 1;
    rect.bottom = rect.top + uni(1, fh + 1);
    const int64_t offX = uni(0, 2) == 0 ? 0 : int64_t(uni(-20, 20)) * 32768;
    const int64_t offY = uni(0, 2) == 0 ? 0 : int64_t(uni(-3, 3)) * 32768;
    const int32_t lw = uni(0, 2) == 0 ? uni(1, sw) : sw, lh = uni(0, 2) == 0 ? uni(1, sh) : sh;
    const uint32_t seed = uint32_t(rng());
    std::vector<uint8_t> out[2];
    for (int pass = 0; pass < 2; ++pass) {
      const ReferenceForms forms(pass == 1);
      std::mt19937 images(seed);
      ExactPlanes src(sw, sh, f, images);
      const bool planar = f == QEL_FORMAT_YUV420_PLANAR || f == QEL_FORMAT_YUV422_PLANAR;
      std::unique_ptr<PlanarImage<qel_kst_tak_Image>> planarDst;
      std::unique_ptr<TestImage<qel_kst_tak_Image>> otherDst;
      std::unique_ptr<InterleavedImage<qel_kst_tak_Image>> interleavedDst;
      qel_kst_tak_Image* dst;
      std::vector<uint8_t>* mem;
      if (f == QEL_FORMAT_YUV422_UYVY) {
        interleavedDst = std::make_unique<InterleavedImage<qel_kst_tak_Image>>(dw, dh, f);
        interleavedDst->randomize(images);
        dst = &interleavedDst->image;
        mem = &interleavedDst->mem;
      } else if (planar) {
        planarDst = std::make_unique<PlanarImage<qel_kst_tak_Image>>(dw, dh, f);
        planarDst->randomize(images);
        dst = &planarDst->image;
        mem = &planarDst->mem;
      } else {
        otherDst = std::make_unique<TestImage<qel_kst_tak_Image>>(dw, dh, f);
        otherDst->randomize(images);
        dst = &otherDst->image;
        mem = &otherDst->mem;
      }
      Scalers<qel_kst_tak_Image> s;
      ASSERT_EQ(C::init(&s.expander, f, bilinear ? QEL_EXPAND_BILINEAR : 0, 0), QEL_OK);
      s.limits(lw, lh);
      s.orientation(o);
      ASSERT_EQ(C::expand2(&s.expander, dst, &src.image, &rect, turned ? ry : rx, turned ? rx : ry,
                           offX, offY),
                QEL_OK);
      out[pass] = *mem;
    }
    ASSERT_EQ(out[0], out[1]) << "iteration " << iter << " format " << f << " " << sw << "x" << sh
                              << " -> " << dw << "x" << dh << " ratios " << rx << "/" << ry
                              << " orientation " << o << " offX " << offX
                              << (bilinear ? " bilinear" : " nearest");
  }
}

// RGB565 nearest stops its column at the limit each time it advances: at
// 1:1, 2x and other enlargements, with limits below the source's width and
// offsets that start the run left of the source, the vector forms store
// what the walk stores (the limit's column from the first value past it on).
TYPED_TEST(PackedPathTest, Rgb565NearestStopsAtTheLimit) {
  using C = Copy<TypeParam>;
  const int32_t ratios[] = {32768, 65536, 49152, 40000, 98304};
  const int64_t offsets[] = {0, -5 * 32768, 3 * 32768, -70001};
  std::mt19937 rng(565);
  int compared = 0;
  for (const int32_t ratio : ratios) {
    for (const int64_t offX : offsets) {
      for (const int32_t sw : {5, 40, 301}) {
        for (const int32_t lw : {1, sw / 2 + 1, sw - 1, sw}) {
          if (lw < 1) continue;
          const int32_t sh = 3;
          const int32_t dw = int32_t(int64_t(sw) * ratio / 32768) + 7, dh = 4;
          const RectInt32 all{0, 0, dw, dh};
          const uint32_t seed = uint32_t(rng());
          std::vector<uint8_t> out[2];
          for (int pass = 0; pass < 2; ++pass) {
            const ReferenceForms forms(pass == 1);
            std::mt19937 images(seed);
            TestImage<TypeParam> src(sw, sh, QEL_FORMAT_RGB565), dst(dw, dh, QEL_FORMAT_RGB565);
            src.randomize(images);
            dst.randomize(images);
            Scalers<TypeParam> s;
            ASSERT_EQ(C::init(&s.expander, QEL_FORMAT_RGB565, 0, 0), QEL_OK);
            s.limits(lw, sh);
            s.orientation(0);
            ASSERT_EQ(C::expand2(&s.expander, &dst.image, &src.image, &all, ratio, 65536, offX, 0),
                      QEL_OK);
            out[pass] = dst.mem;
          }
          ASSERT_EQ(out[0], out[1])
              << "ratio " << ratio << " offX " << offX << " width " << sw << " limit " << lw;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace scale_test
