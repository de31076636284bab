// The scalers' vector kernels against their portable loops.  The box sums:
// word for word, over every box the reducers ask for and some they leave to
// the portable loop, every start alignment, runs of every length around the
// block size, and rows that end exactly where the run ends (each row its own
// allocation, so a read past it is an overflow the sanitizer sees).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "image/scale/BilinearDouble.h"
#include "image/scale/BoxSum.h"
#include "image/scale/ColumnPieces.h"
#include "image/scale/NearestDouble.h"
#include "image/scale/WeightedRows.h"

namespace {

using qel::scale::boxSumPortable;
using qel::scale::boxSumSse2;

TEST(BoxSum, VectorFormMatchesThePortableLoop) {
  std::mt19937 rng(2718);
  const int32_t ks[] = {1, 2, 3, 4, 8, 16};
  int compared = 0;
  for (int32_t channels = 1; channels <= 2; ++channels) {
    for (int32_t k : ks) {
      for (int32_t rowCount : {1, 2, 3, 4, 7, 8, 16, 32, 33}) {
        for (int32_t count = 0; count <= 70; count += (count < 40 ? 1 : 5)) {
          const int32_t align = int32_t(rng() % 16);
          const size_t bytes = size_t(align) + size_t(count) * size_t(k) * size_t(channels);
          std::vector<std::unique_ptr<uint8_t[]>> storage;
          std::vector<const uint8_t*> rows;
          for (int32_t r = 0; r < rowCount; ++r) {
            storage.emplace_back(new uint8_t[bytes == 0 ? 1 : bytes]);
            for (size_t i = 0; i < bytes; ++i) {
              // Mostly saturated bytes: the largest sums the kernel must hold.
              storage.back()[i] = (rng() & 3) != 0 ? 255 : uint8_t(rng());
            }
            rows.push_back(storage.back().get() + align);
          }
          const int32_t shift = int32_t(rng() % 12);
          std::vector<uint32_t> fast(size_t(count) * size_t(channels) + 1, 0xdeadbeef);
          std::vector<uint32_t> portable = fast;
          boxSumSse2(fast.data(), count, rows.data(), rowCount, k, channels, shift);
          boxSumPortable(portable.data(), count, rows.data(), rowCount, k, channels, shift);
          ASSERT_EQ(fast, portable) << "SSE2 channels " << channels << " k " << k << " rows "
                                    << rowCount << " count " << count << " align " << align;
          if (qel::scale::cpuHasSsse3()) {
            std::vector<uint32_t> ssse3(fast.size(), 0xdeadbeef);
            qel::scale::boxSumSsse3(ssse3.data(), count, rows.data(), rowCount, k, channels, shift);
            ASSERT_EQ(ssse3, portable) << "SSSE3 channels " << channels << " k " << k << " rows "
                                       << rowCount << " count " << count << " align " << align;
          }
          if (qel::scale::cpuHasAvx2()) {
            std::vector<uint32_t> avx2(fast.size(), 0xdeadbeef);
            qel::scale::boxSumAvx2(avx2.data(), count, rows.data(), rowCount, k, channels, shift);
            ASSERT_EQ(avx2, portable) << "AVX2 channels " << channels << " k " << k << " rows "
                                      << rowCount << " count " << count << " align " << align;
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// The words are the sums of the box, shifted: one worked case per channel
// count, so that both forms cannot agree on a wrong answer.
TEST(BoxSum, WorkedBoxes) {
  const uint8_t row0[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t row1[] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const uint8_t* rows[] = {row0, row1};
  uint32_t bytes[4] = {};
  qel::scale::boxSumKernel()(bytes, 4, rows, 2, 4, 1, 3);
  for (uint32_t v : bytes) EXPECT_EQ(v, 68u << 3);  // each 2 x 4 box sums to 68
  uint32_t pairs[4] = {};
  qel::scale::boxSumKernel()(pairs, 2, rows, 2, 4, 2, 0);
  // Pair 0: U from bytes 0, 2, 4, 6 of both rows, V from bytes 1, 3, 5, 7.
  EXPECT_EQ(pairs[0], 1u + 3 + 5 + 7 + 16 + 14 + 12 + 10);
  EXPECT_EQ(pairs[1], 2u + 4 + 6 + 8 + 15 + 13 + 11 + 9);
  EXPECT_EQ(pairs[2], 9u + 11 + 13 + 15 + 8 + 6 + 4 + 2);
  EXPECT_EQ(pairs[3], 10u + 12 + 14 + 16 + 7 + 5 + 3 + 1);
}

// Box means: every vector form byte for byte against the portable loop
// over the same boxes, alignments and run lengths as the sums (lengths up
// to a few of the widest form's 64-byte blocks), every shift the reducers
// use, and guard bytes after the run that no form may touch.
TEST(BoxMeans, VectorFormsMatchThePortableLoop) {
  using Fn = qel::scale::BoxMeansFn;
  struct Form {
    const char* name;
    Fn fn;
    bool available;
  };
  const Form forms[] = {{"SSE2", qel::scale::boxMeansSse2, true},
                        {"SSSE3", qel::scale::boxMeansSsse3, qel::scale::cpuHasSsse3()},
                        {"AVX2", qel::scale::boxMeansAvx2, qel::scale::cpuHasAvx2()}};
  std::mt19937 rng(1618);
  int compared = 0;
  for (int32_t channels = 1; channels <= 2; ++channels) {
    for (int32_t k : {1, 2, 3, 4, 8, 16}) {
      for (int32_t rowCount : {1, 2, 3, 4, 8, 16, 32, 33}) {
        for (int32_t count = 0; count <= 100; count += (count < 40 ? 1 : 7)) {
          const int32_t align = int32_t(rng() % 32);
          const size_t bytes = size_t(align) + size_t(count) * size_t(k) * size_t(channels);
          std::vector<std::unique_ptr<uint8_t[]>> storage;
          std::vector<const uint8_t*> rows;
          for (int32_t r = 0; r < rowCount; ++r) {
            storage.emplace_back(new uint8_t[bytes == 0 ? 1 : bytes]);
            for (size_t i = 0; i < bytes; ++i) {
              storage.back()[i] = (rng() & 3) != 0 ? 255 : uint8_t(rng());
            }
            rows.push_back(storage.back().get() + align);
          }
          // The mean's shift: log2 of the box's unit count, rounded up where
          // that is no power of two, so that every mean fits in a byte.
          int32_t log2Box = 0;
          while ((1 << (log2Box + 1)) <= k * rowCount) ++log2Box;
          const int32_t downShift =
              (k * rowCount & (k * rowCount - 1)) == 0 ? log2Box : std::min(log2Box + 1, 8);
          std::vector<uint8_t> portable(size_t(count) * size_t(channels) + 8, 0xa5);
          qel::scale::boxMeansPortable(portable.data(), count, rows.data(), rowCount, k, channels,
                                       downShift);
          for (const Form& f : forms) {
            if (!f.available) continue;
            std::vector<uint8_t> fast(portable.size(), 0xa5);
            f.fn(fast.data(), count, rows.data(), rowCount, k, channels, downShift);
            ASSERT_EQ(fast, portable)
                << f.name << " channels " << channels << " k " << k << " rows " << rowCount
                << " count " << count << " align " << align;
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// RGB565 and four-byte pixel box means: the SSE2 forms against their
// portable loops over every box shape, odd start alignments, lengths around
// their blocks and guard bytes after the run; mostly saturated bytes.
TEST(BoxMeans, PackedPixelFormsMatchThePortableLoops) {
  std::mt19937 rng(1619);
  struct Form {
    const char* name;
    int32_t bytesPerPixel;
    void (*fast)(uint8_t*, int32_t, const uint8_t* const*, int32_t, int32_t, int32_t);
    void (*portable)(uint8_t*, int32_t, const uint8_t* const*, int32_t, int32_t, int32_t);
  };
  const Form forms[] = {
      {"RGB565", 2, qel::scale::rgb565BoxMeansSse2, qel::scale::rgb565BoxMeansPortable},
      {"four bytes", 4, qel::scale::pixel4BoxMeansSse2, qel::scale::pixel4BoxMeansPortable}};
  for (const Form& form : forms)
    for (int32_t k : {1, 2, 3, 4, 8, 16}) {
      for (int32_t rowCount : {1, 2, 3, 4, 8, 32, 33}) {
        for (int32_t count = 0; count <= 40; ++count) {
          const int32_t align = int32_t(rng() % 32);
          const size_t bytes =
              size_t(align) + size_t(form.bytesPerPixel) * size_t(count) * size_t(k);
          std::vector<std::unique_ptr<uint8_t[]>> storage;
          std::vector<const uint8_t*> rows;
          for (int32_t r = 0; r < rowCount; ++r) {
            storage.emplace_back(new uint8_t[bytes == 0 ? 1 : bytes]);
            for (size_t i = 0; i < bytes; ++i) {
              storage.back()[i] = (rng() & 3) != 0 ? 255 : uint8_t(rng());
            }
            rows.push_back(storage.back().get() + align);
          }
          int32_t downShift = 0;
          while ((1 << downShift) < k * rowCount) ++downShift;
          std::vector<uint8_t> portable(size_t(form.bytesPerPixel) * size_t(count) + 8, 0xa5);
          std::vector<uint8_t> fast = portable;
          form.portable(portable.data(), count, rows.data(), rowCount, k, downShift);
          form.fast(fast.data(), count, rows.data(), rowCount, k, downShift);
          ASSERT_EQ(fast, portable) << form.name << " k " << k << " rows " << rowCount << " count "
                                    << count << " align " << align;
        }
      }
    }
  // A worked box: red 31, 31, 31, 30 gives 30 (the mean truncated), green
  // 63 and 0 alike gives 31, blue 1, 0, 0, 0 gives 0.
  const uint8_t row0[] = {0xe1, 0xff, 0x00, 0xf8}, row1[] = {0x00, 0xf8, 0xe0, 0xf7};
  const uint8_t* rows[] = {row0, row1};
  uint8_t mean[2] = {};
  qel::scale::rgb565BoxMeansSse2(mean, 1, rows, 2, 2, 2);
  EXPECT_EQ(mean[0] | (mean[1] << 8), (30 << 11) | (31 << 5) | 0);
}

// Means of worked boxes through the picked form: the two bytes of a pair
// stay apart, and the shift truncates.
TEST(BoxMeans, WorkedBoxes) {
  uint8_t row0[64], row1[64];
  for (int i = 0; i < 64; ++i) {
    row0[i] = uint8_t(i & 1 ? 200 + (i & 7) : i);
    row1[i] = uint8_t(i & 1 ? 100 : 2 * i + 1);
  }
  const uint8_t* rows[] = {row0, row1};
  uint8_t means[16] = {};
  // Eight pairs of boxes of four pairs over two rows: sixteen bytes.
  qel::scale::boxMeansKernel()(means, 8, rows, 2, 4, 2, 3);
  for (int d = 0; d < 8; ++d) {
    uint32_t u = 0, v = 0;
    for (int j = 0; j < 4; ++j) {
      const int at = 8 * d + 2 * j;
      u += row0[at] + row1[at];
      v += row0[at + 1] + row1[at + 1];
    }
    EXPECT_EQ(means[2 * d], uint8_t(u >> 3)) << d;
    EXPECT_EQ(means[2 * d + 1], uint8_t(v >> 3)) << d;
  }
  // Bytes, boxes of eight over two rows: (sum of 16 bytes) >> 4.
  qel::scale::boxMeansKernel()(means, 8, rows, 2, 8, 1, 4);
  for (int d = 0; d < 8; ++d) {
    uint32_t sum = 0;
    for (int j = 0; j < 8; ++j) sum += row0[8 * d + j] + row1[8 * d + j];
    EXPECT_EQ(means[d], uint8_t(sum >> 4)) << d;
  }
}

// RGB565 weighted row sums: the SSE2 form against the portable loop for the
// same row counts, alignments (odd ones too) and lengths around its
// eight-pixel blocks, with pixels whose fields are all at their largest
// and random ones, rows ending exactly at their last pixel.
TEST(WeightedRows, Rgb565FormMatchesThePortableLoop) {
  std::mt19937 rng(4343);
  for (int32_t rowCount : {1, 2, 3, 5, 8, 17, 64}) {
    for (int32_t units = 0; units <= 40; ++units) {
      const int32_t align = int32_t(rng() % 32);
      std::vector<std::unique_ptr<uint8_t[]>> storage;
      std::vector<const uint8_t*> rows;
      std::vector<uint16_t> weights;
      for (int32_t r = 0; r < rowCount; ++r) {
        const size_t n = size_t(align) + 2 * size_t(units);
        storage.emplace_back(new uint8_t[n == 0 ? 1 : n]);
        for (size_t i = 0; i < n; ++i) storage.back()[i] = (rng() & 3) ? 255 : uint8_t(rng());
        rows.push_back(storage.back().get() + align);
        weights.push_back(
            uint16_t(rowCount == 1 ? 4096 : 4096 / rowCount + (r == 0 ? 4096 % rowCount : 0)));
      }
      std::vector<uint32_t> portable[3], sse2[3];
      for (int f = 0; f < 3; ++f) {
        portable[f].assign(size_t(units) + 1, 0xdeadbeef);
        sse2[f] = portable[f];
      }
      qel::scale::rgb565WeightedRowsPortable(portable[0].data(), portable[1].data(),
                                             portable[2].data(), units, rows.data(), weights.data(),
                                             rowCount);
      qel::scale::rgb565WeightedRowsSse2(sse2[0].data(), sse2[1].data(), sse2[2].data(), units,
                                         rows.data(), weights.data(), rowCount);
      for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(sse2[f], portable[f])
            << "field " << f << " rows " << rowCount << " units " << units << " align " << align;
      }
    }
  }
  // One worked pixel: 0xF81F (red 31, green 0, blue 31) over 0x07E0 (green
  // 63), weights 1000 and 3096.
  const uint8_t a[] = {0x1f, 0xf8}, b[] = {0xe0, 0x07};
  const uint8_t* two[] = {a, b};
  const uint16_t w[] = {1000, 3096};
  uint32_t red = 0, green = 0, blue = 0;
  qel::scale::rgb565WeightedRowsSse2(&red, &green, &blue, 1, two, w, 2);
  EXPECT_EQ(red, 31u * 1000);
  EXPECT_EQ(green, 63u * 3096);
  EXPECT_EQ(blue, 31u * 1000);
}

// Weighted row sums: both vector forms against the portable loop for every
// length around their blocks, row counts odd and even up to the most a walk
// passes, every start alignment, and the largest bytes and weights (rows end
// exactly at their last byte, each its own allocation).
TEST(WeightedRows, VectorFormsMatchThePortableLoop) {
  std::mt19937 rng(4242);
  for (int32_t rowCount : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 64}) {
    for (int32_t bytes = 0; bytes <= 100; ++bytes) {
      const int32_t align = int32_t(rng() % 32);
      std::vector<std::unique_ptr<uint8_t[]>> storage;
      std::vector<const uint8_t*> rows;
      std::vector<uint16_t> weights;
      for (int32_t r = 0; r < rowCount; ++r) {
        const size_t n = size_t(align) + size_t(bytes);
        storage.emplace_back(new uint8_t[n == 0 ? 1 : n]);
        for (size_t i = 0; i < n; ++i) storage.back()[i] = (rng() & 3) ? 255 : uint8_t(rng());
        rows.push_back(storage.back().get() + align);
        // Row weights as a walk gives them: at most 4096 each, 4096 in all.
        weights.push_back(
            uint16_t(rowCount == 1 ? 4096 : 4096 / rowCount + (r == 0 ? 4096 % rowCount : 0)));
      }
      if (rng() & 1) weights[0] = uint16_t(rowCount == 1 ? 4096 : weights[0]);
      std::vector<uint32_t> portable(size_t(bytes) + 1, 0xdeadbeef), sse2 = portable;
      qel::scale::weightedRowsPortable(portable.data(), bytes, rows.data(), weights.data(),
                                       rowCount);
      qel::scale::weightedRowsSse2(sse2.data(), bytes, rows.data(), weights.data(), rowCount);
      ASSERT_EQ(sse2, portable) << "SSE2 rows " << rowCount << " bytes " << bytes;
      if (qel::scale::cpuHasAvx2()) {
        std::vector<uint32_t> avx2(portable.size(), 0xdeadbeef);
        qel::scale::weightedRowsAvx2(avx2.data(), bytes, rows.data(), weights.data(), rowCount);
        ASSERT_EQ(avx2, portable) << "AVX2 rows " << rowCount << " bytes " << bytes;
      }
      // The halves forms: the same sums split at bit 15, nothing written
      // past the run.
      std::vector<int16_t> low(size_t(bytes) + 1), high(size_t(bytes) + 1);
      for (int32_t j = 0; j < bytes; ++j) {
        low[size_t(j)] = int16_t(portable[size_t(j)] & 0x7fff);
        high[size_t(j)] = int16_t(portable[size_t(j)] >> 15);
      }
      low[size_t(bytes)] = high[size_t(bytes)] = 0x5a5a;
      using HalvesFn =
          void (*)(int16_t*, int16_t*, int32_t, const uint8_t* const*, const uint16_t*, int32_t);
      const std::pair<const char*, HalvesFn> forms[] = {
          {"portable", qel::scale::weightedRowsHalvesPortable},
          {"SSE2", qel::scale::weightedRowsHalvesSse2},
          {"AVX2", qel::scale::cpuHasAvx2() ? qel::scale::weightedRowsHalvesAvx2 : nullptr}};
      for (const auto& [name, form] : forms) {
        if (form == nullptr) continue;
        std::vector<int16_t> lo(low.size(), 0x5a5a), hi(high.size(), 0x5a5a);
        form(lo.data(), hi.data(), bytes, rows.data(), weights.data(), rowCount);
        ASSERT_EQ(lo, low) << name << " halves rows " << rowCount << " bytes " << bytes;
        ASSERT_EQ(hi, high) << name << " halves rows " << rowCount << " bytes " << bytes;
      }
      // The pair halves: the sums of the pairs' first and second bytes
      // apart, each split so, nothing written past the pairs.
      const int32_t pairs = bytes / 2;
      std::vector<int16_t> want[4];
      for (auto& w : want) w.assign(size_t(pairs) + 1, 0x5a5a);
      for (int32_t k = 0; k < pairs; ++k) {
        for (int32_t ch = 0; ch < 2; ++ch) {
          const uint32_t sum = portable[size_t(2 * k + ch)];
          want[2 * ch][size_t(k)] = int16_t(sum & 0x7fff);
          want[2 * ch + 1][size_t(k)] = int16_t(sum >> 15);
        }
      }
      using PairHalvesFn = void (*)(int16_t*, int16_t*, int16_t*, int16_t*, int32_t,
                                    const uint8_t* const*, const uint16_t*, int32_t);
      const std::pair<const char*, PairHalvesFn> pairForms[] = {
          {"portable", qel::scale::weightedRowsPairHalvesPortable},
          {"SSE2", qel::scale::weightedRowsPairHalvesSse2},
          {"AVX2", qel::scale::cpuHasAvx2() ? qel::scale::weightedRowsPairHalvesAvx2 : nullptr}};
      for (const auto& [name, form] : pairForms) {
        if (form == nullptr) continue;
        std::vector<int16_t> got[4];
        for (auto& g : got) g.assign(size_t(pairs) + 1, 0x5a5a);
        form(got[0].data(), got[1].data(), got[2].data(), got[3].data(), pairs, rows.data(),
             weights.data(), rowCount);
        for (int h = 0; h < 4; ++h) {
          ASSERT_EQ(got[h], want[h])
              << name << " pair halves " << h << " rows " << rowCount << " pairs " << pairs;
        }
      }
    }
  }
}

// One worked case, so that the forms cannot agree on a wrong answer: the
// sums are the weighted columns, the word past the run untouched.
TEST(WeightedRows, WorkedSums) {
  uint8_t a[20], b[20], c[20];
  for (int i = 0; i < 20; ++i) {
    a[i] = uint8_t(i);
    b[i] = 255;
    c[i] = uint8_t(200 - i);
  }
  const uint8_t* rows[] = {a, b, c};
  const uint16_t weights[] = {1000, 4096 - 1000 - 7, 7};
  uint32_t out[21];
  out[20] = 77;
  qel::scale::weightedRowsKernel()(out, 20, rows, weights, 3);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(out[i], 1000u * i + 3089u * 255 + 7u * (200 - i)) << "column " << i;
  }
  EXPECT_EQ(out[20], 77u);
}

// The column pieces: the vector form against the portable loop for every
// ratio class up to eight pieces per value, every first coverage class and
// run lengths around the block of four, on the largest column sums; sums
// end eight units past the last one the walk reaches.
TEST(ColumnPieces, VectorFormMatchesThePortableLoop) {
  std::mt19937 rng(5150);
  for (int32_t rx : {586, 587, 700, 1024, 1260, 1365, 2048, 2731, 4095, 4096}) {
    for (int32_t count = 0; count <= 41; ++count) {
      const int32_t c0 = 1 + int32_t(rng() % uint32_t(rx));
      const int32_t units = int32_t((int64_t{count} * 4096) / rx) + 2 + 8;
      std::vector<uint32_t> sums(static_cast<size_t>(units));
      for (uint32_t& v : sums)
        v = (rng() & 1) ? 255u * 4096u : uint32_t(rng() % (255u * 4096u + 1));
      std::vector<uint32_t> fast(size_t(count) + 1), portable;
      for (uint32_t& v : fast) v = rng() & 0xffff;
      portable = fast;
      std::vector<uint32_t> avx2 = fast;
      qel::scale::columnPiecesSse2(fast.data(), count, sums.data(), units, c0, rx);
      qel::scale::columnPiecesPortable(portable.data(), count, sums.data(), units, c0, rx);
      ASSERT_EQ(fast, portable) << "rx " << rx << " count " << count << " c0 " << c0;
      if (qel::scale::cpuHasAvx2()) {
        qel::scale::columnPiecesAvx2(avx2.data(), count, sums.data(), units, c0, rx);
        ASSERT_EQ(avx2, portable) << "AVX2 rx " << rx << " count " << count << " c0 " << c0;
      }
    }
  }
}

// Long runs: the vector forms move their values' first units and
// coverages on from block to block, so a slip would show only after many
// values.  Random ratios and first coverages, runs up to the most units
// the vector forms take, every run length near a block end.
TEST(ColumnPieces, LongRunsMatchThePortableLoop) {
  std::mt19937 rng(5152);
  for (int trial = 0; trial < 60; ++trial) {
    const int32_t rx = trial < 3 ? std::array<int32_t, 3>{586, 2731, 4096}[size_t(trial)]
                                 : 586 + int32_t(rng() % uint32_t(4096 - 586 + 1));
    const int32_t c0 = 1 + int32_t(rng() % uint32_t(rx));
    // units = count x 4096 / rx + 10 must stay within the vector forms' limit.
    const int32_t most = int32_t((int64_t{qel::scale::kColumnPiecesUnits - 10} * rx) / 4096);
    for (int32_t count : {most, most - 1, most - 2, most - 3, most - 5, most - 7, most / 2 + 1}) {
      const int32_t units = int32_t((int64_t{count} * 4096) / rx) + 2 + 8;
      ASSERT_LE(units, qel::scale::kColumnPiecesUnits);
      std::vector<uint32_t> sums(static_cast<size_t>(units));
      for (uint32_t& v : sums) v = uint32_t(rng() % (255u * 4096u + 1));
      std::vector<uint32_t> fast(size_t(count) + 1), portable;
      for (uint32_t& v : fast) v = rng() & 0xffff;
      portable = fast;
      std::vector<uint32_t> avx2 = fast;
      qel::scale::columnPiecesSse2(fast.data(), count, sums.data(), units, c0, rx);
      qel::scale::columnPiecesPortable(portable.data(), count, sums.data(), units, c0, rx);
      ASSERT_EQ(fast, portable) << "rx " << rx << " count " << count << " c0 " << c0;
      if (qel::scale::cpuHasAvx2()) {
        qel::scale::columnPiecesAvx2(avx2.data(), count, sums.data(), units, c0, rx);
        ASSERT_EQ(avx2, portable) << "AVX2 rx " << rx << " count " << count << " c0 " << c0;
      }
    }
  }
}

// Nearest doubling: the vector form against the portable loop for starts on
// both halves of a column, every length around the block size and lines
// that end at the last column read (own allocations).
// Pairs: both channels of every value from the same pieces, each channel
// through the picked one-channel form, over runs of several chunks; the U
// and V sums of a unit as different as they come.
TEST(ColumnPieces, PairFormMatchesThePortableLoop) {
  std::mt19937 rng(5151);
  for (int32_t rx : {586, 587, 700, 1024, 1260, 1365, 2048, 2731, 4095, 4096}) {
    for (int32_t count : {0, 1, 2, 7, 8, 9, 127, 128, 129, 300}) {
      const int32_t c0 = 1 + int32_t(rng() % uint32_t(rx));
      const int32_t units = int32_t((int64_t{count} * 4096) / rx) + 2 + 8;
      std::vector<uint32_t> sums(2 * static_cast<size_t>(units));
      for (size_t u = 0; u < sums.size(); u += 2) {
        sums[u] = (rng() & 1) ? 255u * 4096u : uint32_t(rng() % (255u * 4096u + 1));
        sums[u + 1] = (rng() & 1) ? 0u : uint32_t(rng() % (255u * 4096u + 1));
      }
      std::vector<uint32_t> fast(2 * size_t(count) + 2), portable;
      for (uint32_t& v : fast) v = rng() & 0xffff;
      portable = fast;
      qel::scale::columnPiecesPairs(fast.data(), count, sums.data(), units, c0, rx);
      qel::scale::columnPiecesPairsPortable(portable.data(), count, sums.data(), units, c0, rx);
      ASSERT_EQ(fast, portable) << "rx " << rx << " count " << count << " c0 " << c0;
    }
  }
}

// The planned forms: a plan of a whole run, read from values at every
// offset (a block of the walk starts anywhere), against the portable loop
// started with that value's coverage on the sums from its first unit.
// Every ratio class up to eight pieces, lengths around the vector blocks,
// and a run longer than the plan holds.
TEST(ColumnPieces, PlannedFormsMatchThePortableLoop) {
  std::mt19937 rng(5153);
  auto plan = std::make_unique<qel::scale::ColumnPlan>();
  for (int32_t rx : {586, 587, 700, 1024, 1260, 1365, 2048, 2731, 2949, 4095, 4096}) {
    const int32_t c0 = 1 + int32_t(rng() % uint32_t(rx));
    const int32_t runValues = rx == 1260 ? qel::scale::kColumnPlanValues + 100 : 700;
    qel::scale::buildColumnPlan(plan.get(), runValues, c0, rx);
    ASSERT_EQ(plan->count, std::min(runValues, qel::scale::kColumnPlanValues)) << "rx " << rx;
    // The vector build: the same table.
    {
      auto fast = std::make_unique<qel::scale::ColumnPlan>();
      qel::scale::buildColumnPlanSse2(fast.get(), runValues, c0, rx);
      ASSERT_EQ(fast->count, plan->count);
      ASSERT_EQ(fast->rx, plan->rx);
      for (int32_t d = 0; d <= plan->count; ++d) {
        ASSERT_EQ(fast->first[d], plan->first[d]) << "rx " << rx << " value " << d;
        if (d == plan->count) break;
        for (int j = 0; j < 8; ++j) {
          ASSERT_EQ(fast->weights[d][j], plan->weights[d][j]) << "rx " << rx << " value " << d;
        }
      }
    }
    ASSERT_EQ(plan->first[0], 0);
    ASSERT_EQ(plan->weights[0][0], c0);
    for (int32_t from : {0, 1, 2, 3, 7, 8, 13, 64, 65, 399}) {
      for (int32_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 130, 300}) {
        if (from + count > plan->count) continue;
        int32_t first = 0, coverage = 0;
        qel::scale::PieceStart(c0, rx).at(from, &first, &coverage);
        ASSERT_EQ(plan->first[from], first);
        ASSERT_EQ(plan->weights[from][0], coverage);
        const int32_t units = int32_t((int64_t{count} * 4096) / rx) + 2 + 8;
        if (units > qel::scale::kColumnPiecesUnits) continue;  // the vector forms' limit
        std::vector<uint32_t> sums(2 * size_t(units));
        for (uint32_t& v : sums)
          v = (rng() & 1) ? 255u * 4096u : uint32_t(rng() % (255u * 4096u + 1));
        std::vector<uint32_t> portable(2 * size_t(count) + 2);
        for (uint32_t& v : portable) v = rng() & 0xffff;
        const std::vector<uint32_t> start = portable;
        qel::scale::columnPiecesPortable(portable.data(), count, sums.data(), units, coverage, rx);
        const auto where = [&] {
          return "rx " + std::to_string(rx) + " from " + std::to_string(from) + " count " +
                 std::to_string(count);
        };
        std::vector<uint32_t> planned = start;
        qel::scale::columnPiecesPlannedPortable(planned.data(), count, sums.data(), units, *plan,
                                                from);
        ASSERT_EQ(planned, portable) << "portable " << where();
        planned = start;
        qel::scale::columnPiecesPlannedSse2(planned.data(), count, sums.data(), units, *plan, from);
        ASSERT_EQ(planned, portable) << "SSE2 " << where();
        if (qel::scale::cpuHasAvx2()) {
          planned = start;
          qel::scale::columnPiecesPlannedAvx2(planned.data(), count, sums.data(), units, *plan,
                                              from);
          ASSERT_EQ(planned, portable) << "AVX2 " << where();
        }
        // The halves forms, adding and storing (words past the run
        // untouched), from the sums split at bit 15 with eight zero units
        // after them.
        std::vector<int16_t> low(size_t(units) + 8, 0), high(size_t(units) + 8, 0);
        for (int32_t u = 0; u < units; ++u) {
          low[size_t(u)] = int16_t(sums[size_t(u)] & 0x7fff);
          high[size_t(u)] = int16_t(sums[size_t(u)] >> 15);
        }
        std::vector<uint32_t> stored = start;
        for (int32_t d = 0; d < count; ++d)
          stored[size_t(d)] = portable[size_t(d)] - start[size_t(d)];
        using HalvesFn = void (*)(uint32_t*, int32_t, const int16_t*, const int16_t*,
                                  const qel::scale::ColumnPlan&, int32_t);
        const bool avx2 = qel::scale::cpuHasAvx2();
        const std::tuple<const char*, HalvesFn, bool> halvesForms[] = {
            {"SSE2 halves", qel::scale::columnPiecesPlannedHalvesSse2, false},
            {"SSE2 halves store", qel::scale::columnPiecesPlannedHalvesStoreSse2, true},
            {"AVX2 halves", avx2 ? qel::scale::columnPiecesPlannedHalvesAvx2 : nullptr, false},
            {"AVX2 halves store", avx2 ? qel::scale::columnPiecesPlannedHalvesStoreAvx2 : nullptr,
             true}};
        for (const auto& [name, form, store] : halvesForms) {
          if (form == nullptr) continue;
          planned = start;
          form(planned.data(), count, low.data(), high.data(), *plan, from);
          ASSERT_EQ(planned, store ? stored : portable) << name << " " << where();
        }
        // Pairs: both channels with the same pieces.
        std::vector<uint32_t> pairs = start, pairsPortable = start;
        qel::scale::columnPiecesPairsPortable(pairsPortable.data(), count, sums.data(), units,
                                              coverage, rx);
        qel::scale::columnPiecesPairsPlanned(pairs.data(), count, sums.data(), units, *plan, from);
        ASSERT_EQ(pairs, pairsPortable) << "pairs " << where();
      }
    }
  }
  // More than eight pieces a value: no plan, and the walk keeps placing.
  qel::scale::buildColumnPlan(plan.get(), 100, 300, 584);
  EXPECT_EQ(plan->count, 0);
  qel::scale::buildColumnPlanSse2(plan.get(), 100, 300, 584);
  EXPECT_EQ(plan->count, 0);
  qel::scale::buildColumnPlan(plan.get(), 0, 300, 1000);
  EXPECT_EQ(plan->count, 0);
  qel::scale::buildColumnPlanSse2(plan.get(), 0, 300, 1000);
  EXPECT_EQ(plan->count, 0);
  EXPECT_EQ(plan->first[0], 0);
}

TEST(NearestDouble, VectorFormMatchesThePortableLoop) {
  std::mt19937 rng(31);
  for (int32_t count = 0; count <= 100; ++count) {
    for (int64_t base :
         {int64_t{0}, int64_t{16384}, int64_t{32768 * 3 + 100}, int64_t{32768 * 5 + 20000}}) {
      const int64_t last = count == 0 ? 0 : (base + int64_t{count - 1} * 16384) >> 15;
      std::unique_ptr<uint8_t[]> line(new uint8_t[size_t(last) + 1]);
      for (int64_t i = 0; i <= last; ++i) line[size_t(i)] = uint8_t(rng());
      std::vector<uint8_t> fast(size_t(count) + 1, 0x5a), portable = fast;
      qel::scale::nearestDoubleSse2(fast.data(), line.get(), base, count);
      qel::scale::nearestDoublePortable(portable.data(), line.get(), base, count);
      ASSERT_EQ(fast, portable) << "count " << count << " base " << base;
    }
  }
}

// The pair form of nearest doubling: the same starts and lengths, two bytes
// per value.
TEST(NearestDouble, PairFormMatchesThePortableLoop) {
  std::mt19937 rng(33);
  for (int32_t count = 0; count <= 60; ++count) {
    for (int64_t base :
         {int64_t{0}, int64_t{16384}, int64_t{32768 * 2 + 5}, int64_t{32768 * 7 + 20000}}) {
      const int64_t last = count == 0 ? 0 : (base + int64_t{count - 1} * 16384) >> 15;
      std::unique_ptr<uint8_t[]> line(new uint8_t[2 * size_t(last) + 2]);
      for (int64_t i = 0; i < 2 * last + 2; ++i) line[size_t(i)] = uint8_t(rng());
      std::vector<uint8_t> fast(2 * size_t(count) + 2, 0x5a), portable = fast;
      qel::scale::nearestDoublePairsSse2(fast.data(), line.get(), base, count);
      qel::scale::nearestDoublePairsPortable(portable.data(), line.get(), base, count);
      ASSERT_EQ(fast, portable) << "count " << count << " base " << base;
    }
  }
}

// Bilinear doubling: the vector form against the portable loop for starts
// on both halves of a column, every row fraction class and every length
// around the block size; lines end at the last column read.
TEST(BilinearDouble, VectorFormMatchesThePortableLoop) {
  std::mt19937 rng(37);
  for (int32_t count = 0; count <= 100; ++count) {
    for (int64_t base : {int64_t{0}, int64_t{16384}, int64_t{32768 * 2 + 1},
                         int64_t{32768 * 4 + 16383}, int64_t{32768 * 3 + 30000}}) {
      for (int32_t fy : {0, 1, 12345, 16384, 32767}) {
        const int64_t last = count == 0 ? 1 : ((base + int64_t{count - 1} * 16384) >> 15) + 1;
        std::unique_ptr<uint8_t[]> a(new uint8_t[size_t(last) + 1]),
            b(new uint8_t[size_t(last) + 1]);
        for (int64_t i = 0; i <= last; ++i) {
          a[size_t(i)] = (rng() & 1) ? 255 : uint8_t(rng());
          b[size_t(i)] = (rng() & 1) ? 0 : uint8_t(rng());
        }
        std::vector<uint8_t> fast(size_t(count) + 1, 0x5a), portable = fast;
        qel::scale::bilinearDoubleSse2(fast.data(), a.get(), b.get(), base, count, fy);
        qel::scale::bilinearDoublePortable(portable.data(), a.get(), b.get(), base, count, fy);
        ASSERT_EQ(fast, portable) << "count " << count << " base " << base << " fy " << fy;
        if (qel::scale::cpuHasAvx2()) {
          std::vector<uint8_t> avx2(fast.size(), 0x5a);
          qel::scale::bilinearDoubleAvx2(avx2.data(), a.get(), b.get(), base, count, fy);
          ASSERT_EQ(avx2, portable) << "AVX2 count " << count << " base " << base << " fy " << fy;
        }
      }
    }
  }
}

// The pair form: both deltas, the same starts and fractions.
TEST(BilinearDouble, PairFormMatchesThePortableLoop) {
  std::mt19937 rng(41);
  for (int32_t count = 0; count <= 40; ++count) {
    for (int32_t delta = 0; delta <= 1; ++delta) {
      for (int64_t base :
           {int64_t{0}, int64_t{16384}, int64_t{32768 + 7}, int64_t{32768 * 2 + 20000}}) {
        for (int32_t fy : {0, 8192, 9999, 16384, 32767}) {
          const int64_t left = int64_t(rng() % 3);
          const int64_t last =
              left + (count == 0 ? 0 : (base + int64_t{count - 1} * 16384) >> 15) + delta;
          const size_t bytes = 2 * size_t(last + 1);
          std::unique_ptr<uint8_t[]> a(new uint8_t[bytes]), b(new uint8_t[bytes]);
          for (size_t i = 0; i < bytes; ++i) {
            a[i] = uint8_t(rng());
            b[i] = (rng() & 1) ? 255 : uint8_t(rng());
          }
          std::vector<uint8_t> fast(2 * size_t(count) + 2, 0x5a), portable = fast;
          qel::scale::bilinearDoublePairsSse2(fast.data(), a.get(), b.get(), left, delta, base,
                                              count, fy);
          qel::scale::bilinearDoublePairsPortable(portable.data(), a.get(), b.get(), left, delta,
                                                  base, count, fy);
          ASSERT_EQ(fast, portable)
              << "count " << count << " delta " << delta << " base " << base << " fy " << fy;
        }
      }
    }
  }
}

}  // namespace
