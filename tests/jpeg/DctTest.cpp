// DCT kernels: the SSE2 kernels against their scalar references bit for bit
// (random blocks over the whole 16-bit range, so wrap and saturation are
// exercised), against a floating-point DCT within measured tolerances, and
// the fixed behaviours of the DC path and of flat blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "jpeg/JpegDct.h"
#include "jpeg/JpegZigzag.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A 64-byte aligned scratch area, used at any offset to test misalignment.
struct alignas(64) Scratch {
  uint8_t bytes[256];
};

template <class T>
T* at(Scratch& s, size_t offset) {
  return reinterpret_cast<T*>(s.bytes + offset);
}

struct Kernel {
  const char* name;
  qel_JpegDecIdctFunc simd;
  qel_JpegDecIdctFunc scalar;
  int size;          // defined samples per side
  int bytesWritten;  // of the sample block
};

const Kernel kInverseKernels[] = {
    {"8x8", qel_JpegDecFunc_inverseDCT8x8SSE2, qel::inverseDct8x8Scalar, 8, 64},
    {"4x4", qel_JpegDecFunc_inverseDCT4x4SSE2, qel::inverseDct4x4Scalar, 4, 32},
    {"2x2", qel_JpegDecFunc_inverseDCT2x2SSE2, qel::inverseDct2x2Scalar, 2, 16},
    {"1x1", qel_JpegDecFunc_inverseDCT1x1SSE2, qel::inverseDct1x1Scalar, 1, 16},
};

std::vector<uint8_t> idctConstants() {
  std::vector<uint8_t> c(qel::kIdctConstantsSize + 16);
  qel::fillIdctConstants(c.data());
  return c;
}

std::vector<uint8_t> fdctConstants() {
  std::vector<uint8_t> c(qel::kFdctConstantsSize + 16);
  qel::fillFdctConstants(c.data());
  return c;
}

// Coefficient blocks of four kinds: any 16-bit values, values of a few
// bits (sums of products stay near the range), sparse extremes, and any
// values at frequencies below 4 only (the full-size kernel's low-frequency
// road).
void randomBlock(std::mt19937& rng, int kind, int16_t* coefficients, uint16_t* table) {
  for (int i = 0; i < 64; ++i) {
    switch (kind) {
      case 0:
        coefficients[i] = static_cast<int16_t>(rng());
        table[i] = static_cast<uint16_t>(rng());
        break;
      case 1:
        coefficients[i] = static_cast<int16_t>(static_cast<int>(rng() % 129) - 64);
        table[i] = static_cast<uint16_t>(rng() % 400);
        break;
      case 2:
        coefficients[i] = rng() % 6 != 0 ? 0 : rng() % 2 ? 32767 : -32768;
        table[i] = static_cast<uint16_t>(rng() % 2 ? 1 : 65535);
        break;
      default:
        coefficients[i] = i / 8 < 4 && i % 8 < 4 ? static_cast<int16_t>(rng()) : 0;
        table[i] = static_cast<uint16_t>(rng());
    }
  }
}

TEST(JpegDct, InverseKernelsMatchTheirScalarReferences) {
  const std::vector<uint8_t> constants = idctConstants();
  std::mt19937 rng(1);
  for (const Kernel& k : kInverseKernels) {
    SCOPED_TRACE(k.name);
    for (int trial = 0; trial < 30000; ++trial) {
      Scratch in, out1, out2, tab;
      const size_t offset = static_cast<size_t>(trial % 16);  // every alignment
      int16_t* coefficients = at<int16_t>(in, 2 * offset);
      uint16_t* table = at<uint16_t>(tab, 2 * offset);
      randomBlock(rng, trial % 4, coefficients, table);
      std::memset(&out1, 0xCD, sizeof out1);
      std::memset(&out2, 0xCD, sizeof out2);
      uint8_t* s1 = out1.bytes + offset;
      uint8_t* s2 = out2.bytes + offset;
      ASSERT_EQ(k.simd(s1, nullptr, coefficients, table, 1, constants.data()), 1);
      ASSERT_EQ(k.scalar(s2, nullptr, coefficients, table, 1, constants.data()), 1);
      for (int y = 0; y < k.size; ++y) {
        for (int x = 0; x < k.size; ++x) {
          ASSERT_EQ(s1[8 * y + x], s2[8 * y + x]) << "trial " << trial << " x " << x << " y " << y;
        }
      }
      // Nothing beyond the bytes the kernel writes is touched.
      for (int i = k.bytesWritten; i < 96; ++i) ASSERT_EQ(s1[i], 0xCD) << i;
    }
  }
}

// The full-size kernel takes a shortcut for blocks whose dequantised AC
// terms are all zero; it must give the passes' bits exactly and must not be
// taken when a single AC term survives, at any position.
TEST(JpegDct, InverseKernelsMatchTheirReferencesOnNearlyFlatBlocks) {
  const std::vector<uint8_t> constants = idctConstants();
  std::mt19937 rng(7);
  enum Shape { kDcOnly, kOneAc, kAcProductWrapsToZero, kOneAcOfOne };
  for (const Kernel& k : kInverseKernels) {
    SCOPED_TRACE(k.name);
    for (int trial = 0; trial < 4 * 63 * 8; ++trial) {
      const Shape shape = static_cast<Shape>(trial % 4);
      const int position = 1 + (trial / 4) % 63;
      Scratch in, out1, out2, tab;
      const size_t offset = static_cast<size_t>((trial / 252) % 16);
      int16_t* coefficients = at<int16_t>(in, 2 * offset);
      uint16_t* table = at<uint16_t>(tab, 2 * offset);
      for (int i = 0; i < 64; ++i) {
        coefficients[i] = 0;
        table[i] = static_cast<uint16_t>(1 + rng() % 255);
      }
      coefficients[0] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048);
      switch (shape) {
        case kDcOnly:
          break;
        case kOneAc:
          coefficients[position] = static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
          if (coefficients[position] == 0) coefficients[position] = 3;
          break;
        case kAcProductWrapsToZero:  // 256 x 256 keeps no low bits
          coefficients[position] = 256;
          table[position] = 256;
          break;
        case kOneAcOfOne:  // the smallest term that still moves a sample
          coefficients[position] = rng() % 2 ? 1 : -1;
          table[position] = 64;
          break;
      }
      std::memset(&out1, 0xCD, sizeof out1);
      std::memset(&out2, 0xCD, sizeof out2);
      uint8_t* s1 = out1.bytes + offset;
      uint8_t* s2 = out2.bytes + offset;
      k.simd(s1, nullptr, coefficients, table, 1, constants.data());
      k.scalar(s2, nullptr, coefficients, table, 1, constants.data());
      for (int y = 0; y < k.size; ++y) {
        for (int x = 0; x < k.size; ++x) {
          ASSERT_EQ(s1[8 * y + x], s2[8 * y + x])
              << "shape " << shape << " position " << position << " x " << x << " y " << y;
        }
      }
      for (int i = k.bytesWritten; i < 96; ++i) ASSERT_EQ(s1[i], 0xCD) << i;
    }
  }
}

// The SSE2 kernel, and where the CPU has AVX2 the two-block kernel (on
// this block and the previous trial's, of another kind and offset), give
// the scalar reference's coefficients and write nothing past them.
TEST(JpegDct, ForwardKernelMatchesItsScalarReference) {
  const std::vector<uint8_t> constants = fdctConstants();
  const bool avx2 = qel::cpuHasAvx2ForDct();
  if (!avx2) std::printf("[ note ] no AVX2 here: the two-block kernel is not run\n");
  std::mt19937 rng(2);
  Scratch in[2], rec;
  for (int trial = 0; trial < 30000; ++trial) {
    Scratch out1, out2, pair[2];
    const size_t offset = static_cast<size_t>(trial % 16);
    uint8_t* samples = in[trial % 2].bytes + offset;
    const uint8_t* previous = in[(trial + 1) % 2].bytes + (offset + 15) % 16;
    int16_t* reciprocals = at<int16_t>(rec, 2 * offset);
    for (int i = 0; i < 64; ++i) {
      // Noise, extremes (checkerboards of 0 and 255) and flat blocks.
      samples[i] = trial % 3 == 0   ? static_cast<uint8_t>(rng())
                   : trial % 3 == 1 ? static_cast<uint8_t>(((i + i / 8) % 2) * 255)
                                    : static_cast<uint8_t>(trial);
      reciprocals[i] = static_cast<int16_t>(rng());
    }
    ASSERT_EQ(qel_JpegEncFunc_forwardDCT_SIMD(at<int16_t>(out1, 2 * offset), nullptr, samples,
                                              reciprocals, 1, constants.data()),
              1);
    ASSERT_EQ(qel::forwardDctScalar(at<int16_t>(out2, 2 * offset), nullptr, samples, reciprocals, 1,
                                    constants.data()),
              1);
    ASSERT_EQ(std::memcmp(out1.bytes + 2 * offset, out2.bytes + 2 * offset, 128), 0) << trial;
    if (!avx2 || trial == 0) continue;
    Scratch ref;
    qel::forwardDctScalar(at<int16_t>(ref, 0), nullptr, previous, reciprocals, 1, constants.data());
    for (Scratch& p : pair) std::memset(p.bytes, 0xCD, sizeof p.bytes);
    qel::forwardDctPairAvx2(at<int16_t>(pair[0], 2 * offset), at<int16_t>(pair[1], 2), samples,
                            previous, reciprocals, constants.data());
    ASSERT_EQ(std::memcmp(pair[0].bytes + 2 * offset, out2.bytes + 2 * offset, 128), 0) << trial;
    ASSERT_EQ(std::memcmp(pair[1].bytes + 2, ref.bytes, 128), 0) << trial;
    for (size_t i = 2 * offset + 128; i < sizeof pair[0].bytes; ++i)
      ASSERT_EQ(pair[0].bytes[i], 0xCD);
    for (size_t i = 130; i < sizeof pair[1].bytes; ++i) ASSERT_EQ(pair[1].bytes[i], 0xCD);
  }
}

TEST(JpegDct, CountRepeatsTheSameWork) {
  const std::vector<uint8_t> constants = idctConstants();
  alignas(16) int16_t coefficients[64] = {40, 3, -2};
  alignas(16) uint16_t table[64];
  std::fill(table, table + 64, 20);
  for (const Kernel& k : kInverseKernels) {
    alignas(16) uint8_t once[64], thrice[64], never[64];
    std::memset(never, 0x5A, 64);
    k.simd(once, nullptr, coefficients, table, 1, constants.data());
    EXPECT_EQ(k.simd(thrice, nullptr, coefficients, table, 3, constants.data()), 3);
    EXPECT_EQ(std::memcmp(once, thrice, static_cast<size_t>(k.bytesWritten)), 0) << k.name;
    EXPECT_EQ(k.simd(never, nullptr, coefficients, table, 0, constants.data()), 0);
    EXPECT_EQ(never[0], 0x5A);
  }
}

TEST(JpegDct, DcOnlyGivesFlatSaturatedSamplesInEveryKernel) {
  const std::vector<uint8_t> constants = idctConstants();
  struct Case {
    int16_t dc;
    uint16_t entry;
  };
  // 8 x 4 >> 5 = 1; large values saturate instead of wrapping; 1000 x 100
  // wraps in the 16-bit product before the shift.
  for (const Case c : {Case{8, 4}, Case{0, 4}, Case{-8, 4}, Case{2000, 16}, Case{-2000, 16},
                       Case{100, 37}, Case{-77, 91}, Case{1000, 100}}) {
    alignas(16) int16_t coefficients[64] = {};
    alignas(16) uint16_t table[64];
    std::fill(table, table + 64, 999);
    coefficients[0] = c.dc;
    table[0] = c.entry;
    const int product = static_cast<int16_t>(c.dc * c.entry);
    const int expected = std::clamp(product >> 5, -128, 127) + 128;
    for (const Kernel& k : kInverseKernels) {
      alignas(16) uint8_t samples[64];
      k.simd(samples, nullptr, coefficients, table, 1, constants.data());
      for (int y = 0; y < k.size; ++y) {
        for (int x = 0; x < k.size; ++x) {
          ASSERT_EQ(samples[8 * y + x], expected) << k.name << " dc " << c.dc;
        }
      }
    }
  }
  alignas(16) int16_t coefficients[64] = {8};
  alignas(16) uint16_t table[64];
  std::fill(table, table + 64, 4);
  alignas(16) uint8_t samples[64];
  qel_JpegDecFunc_inverseDCT8x8SSE2(samples, nullptr, coefficients, table, 1, constants.data());
  EXPECT_EQ(samples[0], 129);
  EXPECT_EQ(samples[63], 129);
}

TEST(JpegDct, QuarterKernelKeepsTheLowFrequencyShape) {
  const std::vector<uint8_t> constants = idctConstants();
  alignas(16) int16_t coefficients[64] = {};
  alignas(16) uint16_t table[64];
  for (int i = 0; i < 64; ++i)
    table[i] = static_cast<uint16_t>((4 * qel::kJpegAanScale[i] + 2048) >> 12);
  coefficients[8] = 40;  // stored row 1: horizontal frequency 1
  alignas(16) uint8_t samples[64];
  qel_JpegDecFunc_inverseDCT4x4SSE2(samples, nullptr, coefficients, table, 1, constants.data());
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_GT(samples[8 * y + x], samples[8 * y + x + 1]);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(samples[8 * y + x], samples[x]);
  }
}

TEST(JpegDct, ForwardKernelOnAFlatBlock) {
  const std::vector<uint8_t> constants = fdctConstants();
  alignas(16) int16_t reciprocals[64];
  for (int i = 0; i < 64; ++i)
    reciprocals[i] = static_cast<int16_t>(0x10000000 / (16 * qel::kJpegAanScale[i]));
  for (int v : {0, 1, 100, 127, 128, 129, 200, 255}) {
    alignas(16) uint8_t samples[64];
    std::memset(samples, v, 64);
    alignas(16) int16_t coefficients[64];
    qel_JpegEncFunc_forwardDCT_SIMD(coefficients, nullptr, samples, reciprocals, 1,
                                    constants.data());
    const int y0 = 64 * (v - 128);
    EXPECT_EQ(coefficients[0], (((y0 * reciprocals[0]) >> 16) + 1) >> 1) << v;
    for (int i = 1; i < 64; ++i) EXPECT_EQ(coefficients[i], 0) << v << " at " << i;
  }
}

TEST(JpegDct, TablesHaveTheirLayout) {
  // Scale factors from their definition.
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) {
      const double sa = a == 0 ? 1 : std::sqrt(2.0) * std::cos(a * kPi / 16);
      const double sb = b == 0 ? 1 : std::sqrt(2.0) * std::cos(b * kPi / 16);
      EXPECT_EQ(qel::kJpegAanScale[8 * a + b], std::lround(16384 * sa * sb));
    }
  }
  const std::vector<uint8_t> c = idctConstants();
  const int16_t expected[5] = {23170, 30274, 17734, 21407, -21407};
  for (int k = 0; k < 5; ++k) {
    for (int lane = 0; lane < 8; ++lane) {
      int16_t v;
      std::memcpy(&v, c.data() + 64 + 16 * k + 2 * lane, 2);
      EXPECT_EQ(v, expected[k]);
    }
  }
  for (int i = 144; i < 160; ++i) EXPECT_EQ(c[i], 128);
  const std::vector<uint8_t> f = fdctConstants();
  const int16_t forward[7] = {6270, 8867, 21407, 11585, 0, 1, 256};
  for (int k = 0; k < 7; ++k) {
    int16_t v;
    std::memcpy(&v, f.data() + 64 + 16 * k + 14, 2);
    EXPECT_EQ(v, forward[k]);
  }
  // The zigzag order, transposed, and its tail.
  const uint8_t head[16] = {0, 8, 1, 2, 9, 16, 24, 17, 10, 3, 4, 11, 18, 25, 32, 40};
  EXPECT_TRUE(std::equal(head, head + 16, qel::kJpegZigzag.begin()));
  EXPECT_EQ(qel::kJpegZigzag[61], 62);
  EXPECT_EQ(qel::kJpegZigzag[62], 55);
  EXPECT_EQ(qel::kJpegZigzag[63], 63);
  for (size_t k = 64; k < 80; ++k) EXPECT_EQ(qel::kJpegZigzag[k], 63);
  std::vector<uint8_t> sorted(qel::kJpegZigzag.begin(), qel::kJpegZigzag.begin() + 64);
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(sorted[static_cast<size_t>(i)], i);
}

// Floating-point references.  F(u, v) with u the horizontal and v the
// vertical frequency, stored at 8u + v.
struct Basis {
  double value[8][8];  // [frequency][position]
  Basis() {
    for (int f = 0; f < 8; ++f) {
      for (int p = 0; p < 8; ++p) {
        value[f][p] = (f == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * p + 1) * f * kPi / 16);
      }
    }
  }
};

double basis(int frequency, int position) {
  static const Basis table;
  return table.value[frequency][position];
}

void floatForward(const uint8_t* samples, double* coefficients) {
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) sum += (samples[8 * y + x] - 128.0) * basis(u, x) * basis(v, y);
      }
      coefficients[8 * u + v] = sum / 4;
    }
  }
}

// Samples of the block reduced by 2^shift: the means of 2^shift x 2^shift
// squares of the inverse DCT of the frequencies below 8 >> shift.
double floatInverseReduced(const double* coefficients, int shift, int x, int y) {
  const int n = 8 >> shift;
  const int step = 1 << shift;
  double sum = 0;
  for (int yy = y * step; yy < (y + 1) * step; ++yy) {
    for (int xx = x * step; xx < (x + 1) * step; ++xx) {
      for (int u = 0; u < n; ++u) {
        for (int v = 0; v < n; ++v) {
          sum += coefficients[8 * u + v] * basis(u, xx) * basis(v, yy) / 4;
        }
      }
    }
  }
  return sum / (step * step) + 128;
}

// ITU-T T.81 Table K.1, the luminance quantisation table, in zigzag order's
// natural layout (row = vertical frequency).
const int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// A photograph-like block: a smooth random surface with some noise.
void naturalBlock(std::mt19937& rng, uint8_t* samples) {
  std::uniform_real_distribution<double> unit(0, 1);
  const double base = 20 + 215 * unit(rng);
  const double gx = 60 * (unit(rng) - 0.5), gy = 60 * (unit(rng) - 0.5);
  const double wave = 30 * unit(rng), fx = unit(rng), fy = unit(rng);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const double v = base + gx * (x - 3.5) / 7 + gy * (y - 3.5) / 7 +
                       wave * std::sin(fx * x + fy * y) + 8 * (unit(rng) - 0.5);
      samples[8 * y + x] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
}

// Largest difference to the floating-point reference over many natural
// blocks quantised with the T.81 luminance table at the given scale.
int worstInverseError(int shift, int scalePercent) {
  const std::vector<uint8_t> constants = idctConstants();
  const qel_JpegDecIdctFunc kernel = kInverseKernels[shift].simd;
  const int n = 8 >> shift;
  std::mt19937 rng(static_cast<uint32_t>(10 + shift));
  int worst = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    alignas(16) uint8_t pixels[64];
    naturalBlock(rng, pixels);
    double exact[64];
    floatForward(pixels, exact);
    alignas(16) int16_t coefficients[64];
    alignas(16) uint16_t table[64];
    double dequantised[64];
    for (int u = 0; u < 8; ++u) {
      for (int v = 0; v < 8; ++v) {
        const int q = std::max(1, kLuminance[8 * v + u] * scalePercent / 100);
        const int i = 8 * u + v;
        coefficients[i] = static_cast<int16_t>(std::lround(exact[i] / q));
        dequantised[i] = coefficients[i] * q;
        table[i] = static_cast<uint16_t>((q * qel::kJpegAanScale[i] + 2048) >> 12);
      }
    }
    alignas(16) uint8_t samples[64];
    kernel(samples, nullptr, coefficients, table, 1, constants.data());
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double reference =
            std::clamp(std::round(floatInverseReduced(dequantised, shift, x, y)), 0.0, 255.0);
        const int d = std::abs(samples[8 * y + x] - static_cast<int>(reference));
        worst = std::max(worst, d);
      }
    }
  }
  return worst;
}

// Measured worst cases over natural blocks.  The decoder's tables carry two
// fraction bits ((q x scale + 2048) >> 12), so with divisors near 1 (T.81
// luminance table at 1 % and 10 %) a large coefficient can be dequantised up
// to 8 % off; from 25 % on the 16-bit passes and the flooring last shift
// keep every kernel within 2 of the exact transform.
TEST(JpegDct, InverseKernelsFollowTheExactTransform) {
  struct Bound {
    int scalePercent;
    int worst[4];  // 8x8, 4x4, 2x2, 1x1
  };
  for (const Bound b :
       {Bound{1, {6, 5, 3, 1}}, Bound{10, {6, 5, 3, 1}}, Bound{25, {2, 2, 1, 1}},
        Bound{50, {2, 2, 1, 1}}, Bound{100, {1, 1, 1, 1}}, Bound{300, {1, 1, 1, 1}}}) {
    for (int shift = 0; shift < 4; ++shift) {
      EXPECT_LE(worstInverseError(shift, b.scalePercent), b.worst[shift])
          << "scale " << b.scalePercent << " % shift " << shift;
    }
  }
}

// The forward kernel quantises by reciprocals: at most 1 away from the
// rounded exact coefficient over natural blocks and every divisor used.
// Largest difference of the forward kernel to the rounded exact quantised
// coefficient over natural blocks, with T.81 luminance divisors at the given
// scale (never below the least divisor whose reciprocal fits 16 bits).
int worstForwardError(int scalePercent) {
  const std::vector<uint8_t> constants = fdctConstants();
  std::mt19937 rng(20);
  alignas(16) int16_t reciprocals[64];
  int divisors[64];
  for (int i = 0; i < 64; ++i) {
    const int minimum = 8192 / qel::kJpegAanScale[i] + 1;
    const int u = i / 8, v = i % 8;
    divisors[i] = std::max(minimum, std::max(1, kLuminance[8 * v + u] * scalePercent / 100));
    reciprocals[i] = static_cast<int16_t>(0x10000000 / (divisors[i] * qel::kJpegAanScale[i]));
  }
  int worst = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    alignas(16) uint8_t pixels[64];
    naturalBlock(rng, pixels);
    double exact[64];
    floatForward(pixels, exact);
    alignas(16) int16_t coefficients[64];
    qel_JpegEncFunc_forwardDCT_SIMD(coefficients, nullptr, pixels, reciprocals, 1,
                                    constants.data());
    for (int i = 0; i < 64; ++i) {
      const long reference = std::lround(exact[i] / divisors[i]);
      worst = std::max(worst, static_cast<int>(std::labs(coefficients[i] - reference)));
    }
  }
  return worst;
}

// Measured: within 2 with divisors near 1, within 1 from 25 % on.
TEST(JpegDct, ForwardKernelFollowsTheExactTransform) {
  EXPECT_LE(worstForwardError(1), 2);
  EXPECT_LE(worstForwardError(10), 2);
  for (int scale : {25, 50, 100, 300}) EXPECT_LE(worstForwardError(scale), 1) << scale;
}

}  // namespace
