// Scalar references of the DCT kernels: the same passes as the SSE2 kernels,
// written lane by lane with explicit 16-bit wrapping, so that the two can be
// compared bit for bit.
#include "jpeg/JpegDct.h"

#include <cstring>

namespace {

using Lanes = int16_t[8];

int16_t add(int16_t a, int16_t b) {
  return static_cast<int16_t>(a + b);
}
int16_t sub(int16_t a, int16_t b) {
  return static_cast<int16_t>(a - b);
}
int16_t shl(int16_t a, int n) {
  return static_cast<int16_t>(static_cast<uint16_t>(a) << n);
}
// The high half of the 32-bit product.
int16_t mul(int16_t x, int16_t c) {
  return static_cast<int16_t>((int32_t{x} * c) >> 16);
}
// The low half of the product with a table entry.
int16_t mulLow(int16_t x, uint16_t q) {
  return static_cast<int16_t>(int32_t{x} * q);
}

uint8_t toSample(int16_t p) {
  int32_t v = p >> 5;
  v = v < -128 ? -128 : v > 127 ? 127 : v;
  return static_cast<uint8_t>(v + 128);
}

int16_t constantAt(const uint8_t* block, uint32_t offset, int lane) {
  int16_t c;
  std::memcpy(&c, block + offset + 2 * lane, sizeof c);
  return c;
}

struct IdctConstants {
  int16_t k1, k2, k3, k4, k5;
  IdctConstants(const uint8_t* block, int lane)
      : k1(constantAt(block, 64, lane)),
        k2(constantAt(block, 80, lane)),
        k3(constantAt(block, 96, lane)),
        k4(constantAt(block, 112, lane)),
        k5(constantAt(block, 128, lane)) {}
};

struct FdctConstants {
  int16_t c1, c2, c3, c4;
  FdctConstants(const uint8_t* block, int lane)
      : c1(constantAt(block, 64, lane)),
        c2(constantAt(block, 80, lane)),
        c3(constantAt(block, 96, lane)),
        c4(constantAt(block, 112, lane)) {}
};

// One 8-point inverse pass over in[0..7] of one lane.
void inversePass8(const int16_t* in, int16_t* out, const IdctConstants& k) {
  const int16_t z13 = add(in[5], in[3]);
  const int16_t z10 = sub(in[5], in[3]);
  const int16_t z11 = add(in[1], in[7]);
  const int16_t z12 = sub(in[1], in[7]);
  const int16_t t7 = add(z11, z13);
  const int16_t t11 = mul(shl(sub(z11, z13), 2), k.k1);
  const int16_t z5 = mul(shl(add(z10, z12), 2), k.k2);
  const int16_t t10 = sub(mul(shl(z12, 2), k.k3), z5);
  const int16_t t12 = add(shl(mul(shl(z10, 2), k.k5), 1), z5);
  const int16_t t6 = sub(t12, t7);
  const int16_t t5 = sub(t11, t6);
  const int16_t t4 = add(t10, t5);

  const int16_t a = add(in[0], in[4]);
  const int16_t b = sub(in[0], in[4]);
  const int16_t c13 = add(in[2], in[6]);
  const int16_t c12 = sub(mul(shl(sub(in[2], in[6]), 2), k.k1), c13);
  const int16_t e0 = add(a, c13);
  const int16_t e3 = sub(a, c13);
  const int16_t e1 = add(b, c12);
  const int16_t e2 = sub(b, c12);

  out[0] = add(e0, t7);
  out[7] = sub(e0, t7);
  out[1] = add(e1, t6);
  out[6] = sub(e1, t6);
  out[2] = add(e2, t5);
  out[5] = sub(e2, t5);
  out[4] = add(e3, t4);
  out[3] = sub(e3, t4);
}

// One 4-point inverse pass (from the four lowest frequencies).
void inversePass4(const int16_t* in, int16_t* out, const IdctConstants& k) {
  const int16_t a = mul(shl(sub(in[1], in[3]), 1), k.k2);
  const int16_t t2 = sub(mul(shl(in[1], 1), k.k3), a);
  const int16_t t0 = add(mul(shl(in[3], 2), k.k4), a);
  const int16_t b = mul(shl(in[2], 1), k.k1);
  const int16_t e0 = add(in[0], b);
  const int16_t e1 = sub(in[0], b);
  out[0] = add(e0, t0);
  out[3] = sub(e0, t0);
  out[1] = sub(e1, t2);
  out[2] = add(e1, t2);
}

// One 2-point inverse pass (from the two lowest frequencies).
void inversePass2(const int16_t* in, int16_t* out, const IdctConstants& k) {
  const int16_t t = mul(shl(in[1], 1), k.k4);
  out[0] = add(in[0], t);
  out[1] = sub(in[0], t);
}

using InversePass = void (*)(const int16_t*, int16_t*, const IdctConstants&);

// Dequantises the first n stored rows, runs the n-point pass over the
// stored rows in every lane, transposes the n x n corner, runs the pass
// again and writes the n x n samples.
void inverseN(int n, InversePass pass, uint8_t* samples, const int16_t* coefficients,
              const uint16_t* table, const uint8_t* constants) {
  int16_t columns[8][8] = {};  // columns[lane][k]: stored row k, lane u
  for (int k = 0; k < n; ++k) {
    for (int u = 0; u < n; ++u) columns[u][k] = mulLow(coefficients[8 * k + u], table[8 * k + u]);
  }
  int16_t firstPass[8][8] = {};  // firstPass[x][u] after the transpose: lanes x
  for (int u = 0; u < n; ++u) {
    int16_t out[8];
    pass(columns[u], out, IdctConstants(constants, u));
    for (int x = 0; x < n; ++x) firstPass[x][u] = out[x];
  }
  for (int x = 0; x < n; ++x) {
    int16_t out[8];
    pass(firstPass[x], out, IdctConstants(constants, x));
    for (int y = 0; y < n; ++y) samples[8 * y + x] = toSample(out[y]);
  }
}

// One 8-point forward pass over in[0..7] of one lane; levelShift takes 256
// from each of the four sums (128 from both of their samples).
void forwardPass(const int16_t* in, int16_t* out, const FdctConstants& c, int16_t levelShift) {
  const int16_t t0 = sub(add(in[0], in[7]), levelShift);
  const int16_t t7 = sub(in[0], in[7]);
  const int16_t t1 = sub(add(in[1], in[6]), levelShift);
  const int16_t t6 = sub(in[1], in[6]);
  const int16_t t2 = sub(add(in[2], in[5]), levelShift);
  const int16_t t5 = sub(in[2], in[5]);
  const int16_t t3 = sub(add(in[3], in[4]), levelShift);
  const int16_t t4 = sub(in[3], in[4]);

  const int16_t t10 = add(t0, t3);
  const int16_t t13 = sub(t0, t3);
  const int16_t t11 = add(t1, t2);
  const int16_t t12 = sub(t1, t2);
  out[0] = add(t10, t11);
  out[4] = sub(t10, t11);
  const int16_t z1 = mul(shl(add(t12, t13), 2), c.c4);
  out[2] = add(t13, z1);
  out[6] = sub(t13, z1);

  const int16_t u10 = add(t4, t5);
  const int16_t u11 = add(t5, t6);
  const int16_t u12 = add(t6, t7);
  const int16_t z5 = mul(shl(sub(u10, u12), 2), c.c1);
  const int16_t z2 = add(mul(shl(u10, 2), c.c2), z5);
  const int16_t z4 = add(mul(shl(u12, 2), c.c3), z5);
  const int16_t z3 = mul(shl(u11, 2), c.c4);
  const int16_t z11 = add(t7, z3);
  const int16_t z13 = sub(t7, z3);
  out[5] = add(z13, z2);
  out[3] = sub(z13, z2);
  out[1] = add(z11, z4);
  out[7] = sub(z11, z4);
}

void storeConstant(uint8_t* block, uint32_t offset, int16_t value) {
  for (int lane = 0; lane < 8; ++lane) std::memcpy(block + offset + 2 * lane, &value, 2);
}

}  // namespace

namespace qel {

int32_t inverseDct8x8Scalar(uint8_t* samples, void* /*unused*/, const int16_t* coefficients,
                            const uint16_t* quantTable, int32_t count, const uint8_t* constants) {
  for (int32_t i = 0; i < count; ++i)
    inverseN(8, inversePass8, samples, coefficients, quantTable, constants);
  return count;
}

int32_t inverseDct4x4Scalar(uint8_t* samples, void* /*unused*/, const int16_t* coefficients,
                            const uint16_t* quantTable, int32_t count, const uint8_t* constants) {
  for (int32_t i = 0; i < count; ++i)
    inverseN(4, inversePass4, samples, coefficients, quantTable, constants);
  return count;
}

int32_t inverseDct2x2Scalar(uint8_t* samples, void* /*unused*/, const int16_t* coefficients,
                            const uint16_t* quantTable, int32_t count, const uint8_t* constants) {
  for (int32_t i = 0; i < count; ++i)
    inverseN(2, inversePass2, samples, coefficients, quantTable, constants);
  return count;
}

int32_t inverseDct1x1Scalar(uint8_t* samples, void* /*unused*/, const int16_t* coefficients,
                            const uint16_t* quantTable, int32_t count,
                            const uint8_t* /*constants*/) {
  for (int32_t i = 0; i < count; ++i) samples[0] = toSample(mulLow(coefficients[0], quantTable[0]));
  return count;
}

int32_t forwardDctScalar(int16_t* coefficients, void* /*unused*/, const uint8_t* samples,
                         const int16_t* reciprocals, int32_t count, const uint8_t* constants) {
  for (int32_t i = 0; i < count; ++i) {
    int16_t columns[8][8];  // columns[x][r]: sample row r, lane x
    for (int r = 0; r < 8; ++r) {
      for (int x = 0; x < 8; ++x) columns[x][r] = samples[8 * r + x];
    }
    int16_t rows[8][8];  // rows[x][k] after the transpose: vertical frequency k in lane k
    for (int x = 0; x < 8; ++x) forwardPass(columns[x], rows[x], FdctConstants(constants, x), 256);
    int16_t transposed[8][8];  // transposed[k][x]: lanes k
    for (int k = 0; k < 8; ++k) {
      for (int x = 0; x < 8; ++x) transposed[k][x] = rows[x][k];
    }
    for (int k = 0; k < 8; ++k) {
      int16_t out[8];  // horizontal frequencies of vertical frequency k
      forwardPass(transposed[k], out, FdctConstants(constants, k), 0);
      for (int u = 0; u < 8; ++u) {
        const int16_t q = add(mul(out[u], reciprocals[8 * u + k]), 1);
        coefficients[8 * u + k] = static_cast<int16_t>(q >> 1);
      }
    }
  }
  return count;
}

void fillIdctConstants(uint8_t* block) {
  std::memset(block, 0, kIdctConstantsSize);
  storeConstant(block, 64, kIdctK1);
  storeConstant(block, 80, kIdctK2);
  storeConstant(block, 96, kIdctK3);
  storeConstant(block, 112, kIdctK4);
  storeConstant(block, 128, kIdctK5);
  std::memset(block + 144, 128, 16);
}

void fillFdctConstants(uint8_t* block) {
  std::memset(block, 0, kFdctConstantsSize);
  storeConstant(block, 64, kFdctC1);
  storeConstant(block, 80, kFdctC2);
  storeConstant(block, 96, kFdctC3);
  storeConstant(block, 112, kFdctC4);
  storeConstant(block, 128, 0);
  storeConstant(block, 144, 1);
  storeConstant(block, 160, 256);
}

}  // namespace qel
