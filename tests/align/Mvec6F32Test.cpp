// Affine model operations: point transfer, shifts, changes of origin and
// scale, the compositions and the inversions.
#include "align/Mvec6F32.h"

#include <gtest/gtest.h>

#include <random>

#include "AlignTestSupport.h"
#include "runtime/ResultCode.h"

namespace {

using Mvec = qel_kst_tak_Mvec6F32;
using aligntest::mapAffine;

// Factors and translations are both in Q15: 32768 stands for a factor of 1 in a and e, and for one
// pixel in c and f. The order is x' = a x + b y + c, then y' = d x + e y + f.
constexpr Mvec kIdentity{32768, 0, 0, 0, 32768, 0};

bool same(const Mvec& a, const Mvec& b) {
  return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && a.e == b.e && a.f == b.f;
}

// Moderate random models: factors within 0.8..1.2, small cross terms,
// translations within +-50 pixels.
Mvec randomModel(std::mt19937& rng) {
  std::uniform_int_distribution<int32_t> diag(26000, 39000), cross(-4000, 4000),
      shift(-50 * 32768, 50 * 32768);
  // Braces evaluate their elements from left to right, so the draws keep a fixed order. With
  // parentheses the compiler could choose another order and so other models.
  return Mvec{diag(rng), cross(rng), shift(rng), cross(rng), diag(rng), shift(rng)};
}

// Largest distance between the real-valued maps of two models over the
// corners of a 1000 x 1000 area.
double cornerDistance(const Mvec& p, const Mvec& q) {
  // The distance between two affine maps is greatest at a corner, so four points are enough for
  // the maximum over the area.
  double worst = 0;
  for (double y : {0.0, 1000.0}) {
    for (double x : {0.0, 1000.0}) {
      double px, py, qx, qy;
      mapAffine(p, x, y, px, py);
      mapAffine(q, x, y, qx, qy);
      worst = std::max(worst, std::hypot(px - qx, py - qy));
    }
  }
  return worst;
}

TEST(Mvec6F32, TransferRoundsHalfUpAndIdentityKeepsPoints) {
  int32_t x, y;
  for (auto [px, py] : {std::pair{0, 0}, {17, -5}, {-3000, 4000}, {1023, 767}}) {
    ASSERT_EQ(qel_kst_tak_Mvec6F32_trans(&kIdentity, &x, &y, px, py), 0u);
    EXPECT_EQ(x, px);
    EXPECT_EQ(y, py);
  }
  // Half a pixel rounds up, also for negative results (arithmetic shift).
  const Mvec half{32768, 0, 16384, 0, 32768, -16384};
  // For x, 327680 + 16384 plus the rounding half 16384 is exactly 11 x 32768. For y, -16384 and
  // the rounding half cancel and leave 10.
  qel_kst_tak_Mvec6F32_trans(&half, &x, &y, 10, 10);
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 10);
  const Mvec back{32768, 0, -16385, 0, 32768, 0};
  // -16385 + 16384 = -1, and the arithmetic shift floors this to -1. A division that truncates
  // would give 0.
  qel_kst_tak_Mvec6F32_trans(&back, &x, &y, 0, 0);
  EXPECT_EQ(x, -1);
}

TEST(Mvec6F32, TransferOfLargeCoordinatesDoesNotWrap) {
  // a x alone exceeds 2^31 here: 1.9 x 40000 pixels.
  const Mvec m{62259, 0, 100 << 15, 0, 62259, 0};
  int32_t x, y;
  qel_kst_tak_Mvec6F32_trans(&m, &x, &y, 40000, 40000);
  // 62259 x 40000 = 2490360000, already above 2^31 = 2147483648. The expected results are 76100
  // for x and 76000 for y.
  EXPECT_EQ(x, (int64_t{62259} * 40000 + (100 << 15) + 16384) >> 15);
  EXPECT_EQ(y, (int64_t{62259} * 40000 + 16384) >> 15);
}

TEST(Mvec6F32, ShiftAddsWholePixels) {
  Mvec m = kIdentity;
  qel_kst_tak_Mvec6F32_shift(&m, 3, -2);
  EXPECT_TRUE(same(m, Mvec{32768, 0, 3 << 15, 0, 32768, -2 << 15}));
}

TEST(Mvec6F32, ChangeOriginExpressesTheSameMotion) {
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    const Mvec old = randomModel(rng);
    Mvec moved = old;
    const int32_t ox = int32_t(rng() % 2000) - 1000, oy = int32_t(rng() % 2000) - 1000;
    // The model is rewritten for coordinates counted from (ox, oy), so a point (x, y) of the new
    // system is (x + ox, y + oy) in the old one.
    qel_kst_tak_Mvec6F32_changeOrigin(&moved, ox, oy);
    for (int k = 0; k < 10; ++k) {
      const int32_t x = int32_t(rng() % 1000), y = int32_t(rng() % 1000);
      int32_t ax, ay, bx, by;
      qel_kst_tak_Mvec6F32_trans(&moved, &ax, &ay, x, y);
      qel_kst_tak_Mvec6F32_trans(&old, &bx, &by, x + ox, y + oy);
      // Equality is exact although the results are rounded. Only the translation changes, by a
      // whole number of Q15 units, so both sides round the same sum.
      EXPECT_EQ(ax, bx - ox);
      EXPECT_EQ(ay, by - oy);
    }
  }
}

TEST(Mvec6F32, ScaleHalvesTranslationsAndKeepsTheMotion) {
  Mvec shift10{32768, 0, 327680, 0, 32768, 0};
  // The factors are Q15, so 16384 halves the coordinates. Equal factors cancel in the linear part,
  // which is why a stays at 32768.
  ASSERT_EQ(qel_kst_tak_Mvec6F32_scale(&shift10, 16384, 16384), 0u);
  EXPECT_EQ(shift10.c, 128 * 1280);  // 5 pixels
  EXPECT_EQ(shift10.a, 32768);

  // S M S^-1: the scaled model maps scaled points to scaled images.
  const Mvec m{33000, 1200, 20 << 15, -900, 32000, -7 << 15};
  Mvec s = m;
  // Unequal factors do change the cross terms: b is multiplied by 3 / 2 and d by 2 / 3, giving
  // about 1800 and -600.
  qel_kst_tak_Mvec6F32_scale(&s, 3 << 15, 2 << 15);
  double ox, oy, sx, sy;
  mapAffine(m, 100, 80, ox, oy);
  // (300, 160) is the point (100, 80) after scaling by 3 and 2, so its image must be the old image
  // scaled the same way.
  mapAffine(s, 300, 160, sx, sy);
  EXPECT_NEAR(sx, 3 * ox, 0.05);
  EXPECT_NEAR(sy, 2 * oy, 0.05);
}

TEST(Mvec6F32, ScaleRefusesZeroFactors) {
  Mvec m{33000, 1200, 5, -900, 32000, 7};
  const Mvec before = m;
  // The inverse scaling divides by both factors, so either one being zero is refused, and this
  // must happen before the model is changed.
  EXPECT_EQ(qel_kst_tak_Mvec6F32_scale(&m, 0, 32768), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Mvec6F32_scale(&m, 32768, 0), QEL_ERROR_PARAM);
  EXPECT_TRUE(same(m, before));
}

TEST(Mvec6F32, CompositionsWithIdentityShowTheirRoundings) {
  const Mvec b{40001, -1234, 123457, 777, 29999, -98765};
  Mvec out;
  // With the identity as first operand, all that remains visible is the rounding of b. Rounding
  // goes down for negative values too: -1234 becomes -1248, and 123457 becomes 123456.
  ASSERT_EQ(qel_kst_tak_Mvec6F32_mult(&out, &kIdentity, &b), 0u);
  // Every coefficient rounded down to a multiple of 32 (the 5-bit pre-shift).
  const Mvec down32{b.a & ~31, b.b & ~31, b.c & ~31, b.d & ~31, b.e & ~31, b.f & ~31};
  EXPECT_TRUE(same(out, down32));

  ASSERT_EQ(qel_kst_tak_Mvec6F32_mult2(&out, &kIdentity, &b), 0u);
  // The linear part exactly, the translations rounded down to 1024.
  EXPECT_TRUE(same(out, Mvec{b.a, b.b, b.c & ~1023, b.d, b.e, b.f & ~1023}));

  // This variant keeps the linear part exact and rounds translations only to multiples of 32,
  // finer than the 1024 above.
  ASSERT_EQ(qel_kst_tak_Mvec6F32_mult3(&out, &kIdentity, &b), 0u);
  EXPECT_EQ(out.a, b.a);
  EXPECT_EQ(out.c, b.c & ~31);
}

TEST(Mvec6F32, CompositionsApplyBFirst) {
  std::mt19937 rng(11);
  for (int i = 0; i < 100; ++i) {
    // Compositions do not commute, so with random models an operation that applied A first would
    // miss the limits below.
    const Mvec a = randomModel(rng), b = randomModel(rng);
    // Real-valued reference of A after B.
    auto ref = [&](double x, double y, double& ox, double& oy) {
      double bx, by;
      mapAffine(b, x, y, bx, by);
      mapAffine(a, bx, by, ox, oy);
    };
    Mvec outs[4];
    qel_kst_tak_Mvec6F32_mult(&outs[0], &a, &b);
    qel_kst_tak_Mvec6F32_mult2(&outs[1], &a, &b);
    qel_kst_tak_Mvec6F32_mult3(&outs[2], &a, &b);
    qel_kst_tak_Mvec6F32_multDouble(&outs[3], &a, &b);
    // mult keeps only Q10 factors: a few thousandths of 1000 pixels.
    const double tolerance[4] = {5.0, 0.2, 0.2, 0.2};
    for (int k = 0; k < 4; ++k) {
      for (double y : {0.0, 1000.0}) {
        for (double x : {0.0, 1000.0}) {
          double rx, ry, ox, oy;
          ref(x, y, rx, ry);
          mapAffine(outs[k], x, y, ox, oy);
          EXPECT_NEAR(ox, rx, tolerance[k]) << k;
          EXPECT_NEAR(oy, ry, tolerance[k]) << k;
        }
      }
    }
    // Compares the integer composition directly with the Double one, more tightly than either is
    // held to the reference.
    EXPECT_LT(cornerDistance(outs[1], outs[3]), 0.1);
  }
}

TEST(Mvec6F32, CompositionsMayWriteIntoAnOperand) {
  const Mvec a{33000, 1200, 20 << 15, -900, 32000, -7 << 15};
  const Mvec b{31000, -700, 3 << 15, 500, 34000, 9 << 15};
  using Op = QelResult (*)(Mvec*, const Mvec*, const Mvec*);
  for (Op op : {Op(qel_kst_tak_Mvec6F32_mult), Op(qel_kst_tak_Mvec6F32_mult2),
                Op(qel_kst_tak_Mvec6F32_mult3), Op(qel_kst_tak_Mvec6F32_multDouble),
                Op(qel_kst_tak_Mvec6F32_div)}) {
    Mvec expected, intoA = a, intoB = b;
    op(&expected, &a, &b);
    // The output overlaps one operand, so an operation that wrote a field before reading all its
    // inputs would mix old and new values. Both operands are tried, since either could be the one
    // spoiled.
    op(&intoA, &intoA, &b);
    op(&intoB, &a, &intoB);
    EXPECT_TRUE(same(intoA, expected));
    EXPECT_TRUE(same(intoB, expected));
  }
}

TEST(Mvec6F32, CompositionsOfLargeTranslationsAndFactorsDoNotWrap) {
  // Factor 2.0 after a shift of 3000 pixels: the 32-bit products of every
  // composition would wrap here.
  const Mvec twice{65536, 0, 0, 0, 65536, 0};
  const Mvec far{32768, 0, 3000 << 15, 0, 32768, -2500 << 15};
  Mvec out;
  using Op = QelResult (*)(Mvec*, const Mvec*, const Mvec*);
  for (Op op : {Op(qel_kst_tak_Mvec6F32_mult), Op(qel_kst_tak_Mvec6F32_mult2),
                Op(qel_kst_tak_Mvec6F32_mult3)}) {
    // The shift by 3000 and -2500 pixels comes first and is then doubled, giving 6000 and -5000.
    ASSERT_EQ(op(&out, &twice, &far), 0u);
    EXPECT_EQ(out.a, 65536);
    EXPECT_EQ(out.c, 6000 << 15);
    EXPECT_EQ(out.f, -5000 << 15);
  }
  // Factors near 2.0 in both operands: 64000 x 64000 exceeds 2^31.
  const Mvec big{64000, 0, 0, 0, 64000, 0};
  qel_kst_tak_Mvec6F32_mult2(&out, &big, &big);
  // 64000 x 64000 = 4096000000, and shifted by 15 this is 125000, a factor of about 3.81.
  EXPECT_EQ(out.a, int32_t((int64_t{64000} * 64000) >> 15));
  // A result beyond the int32 range is clamped, not wrapped.
  const Mvec huge{32768, 0, 60000 << 15, 0, 32768, 0};
  // Twice 60000 is 120000 pixels, while a Q15 word holds just under 65536.
  qel_kst_tak_Mvec6F32_mult2(&out, &twice, &huge);
  EXPECT_EQ(out.c, INT32_MAX);
}

TEST(Mvec6F32, IntegerInverseExamples) {
  Mvec out{};
  ASSERT_EQ(qel_kst_tak_Mvec6F32_inv(&out, &kIdentity), 0u);
  EXPECT_TRUE(same(out, kIdentity));

  const Mvec part{32768, 0, 13107, 0, 32768, 0};  // 0.4 pixel: rounded to 0 first
  // The integer inverse works on whole-pixel translations, so 0.4 pixel disappears before the
  // inversion and the result is not -0.4.
  qel_kst_tak_Mvec6F32_inv(&out, &part);
  EXPECT_EQ(out.c, 0);
  const Mvec ten{32768, 0, 327680, 0, 32768, 0};
  qel_kst_tak_Mvec6F32_inv(&out, &ten);
  // Ten whole pixels survive that rounding and come back with the sign reversed.
  EXPECT_EQ(out.c, -327680);
  EXPECT_EQ(out.a, 32768);
}

TEST(Mvec6F32, InversesUndoTheModel) {
  std::mt19937 rng(5);
  for (int i = 0; i < 100; ++i) {
    const Mvec m = randomModel(rng);
    Mvec inv, inv2, roundTrip;
    ASSERT_EQ(qel_kst_tak_Mvec6F32_inv(&inv, &m), 0u);
    ASSERT_EQ(qel_kst_tak_Mvec6F32_inv2(&inv2, &m), 0u);
    // inv works with Q12 factors, a Q9 reciprocal (1/512) and whole-pixel
    // translations; inv2 truncates to Q15 at the end.
    EXPECT_LT(cornerDistance(inv, inv2), 5.0);
    // Composed in Double, so the error measured is that of the inverse and not of the composition.
    qel_kst_tak_Mvec6F32_multDouble(&roundTrip, &inv2, &m);
    EXPECT_LT(cornerDistance(roundTrip, kIdentity), 0.1);
    // div(A, B) is A after the integer inverse of B: here the identity.
    qel_kst_tak_Mvec6F32_div(&roundTrip, &m, &m);
    EXPECT_LT(cornerDistance(roundTrip, kIdentity), 5.0);
  }
  // inv2 may write into its operand.
  Mvec m{33000, 1200, 20 << 15, -900, 32000, -7 << 15}, expected;
  qel_kst_tak_Mvec6F32_inv2(&expected, &m);
  // The inverse mixes all six fields, so they must all be read before the first result is stored.
  qel_kst_tak_Mvec6F32_inv2(&m, &m);
  EXPECT_TRUE(same(m, expected));
}

TEST(Mvec6F32, IntegerInverseOfLargeCrossTermsDoesNotWrap) {
  // b d = 60000^2 exceeds 2^31.
  const Mvec m{65000, 60000, 100 << 15, -60000, 65000, 50 << 15};
  Mvec inv, check;
  ASSERT_EQ(qel_kst_tak_Mvec6F32_inv(&inv, &m), 0u);
  qel_kst_tak_Mvec6F32_multDouble(&check, &inv, &m);
  // The determinant here is 65000 x 65000 + 60000 x 60000 = 7.825e9 in Q30. The limits allow about
  // 0.006 on the factors and two pixels on the translation, while a wrapped product would miss by
  // far more.
  EXPECT_NEAR(check.a, 32768, 200);
  EXPECT_NEAR(check.b, 0, 200);
  EXPECT_NEAR(check.c, 0, 2 * 32768);
}

TEST(Mvec6F32, SingularModelsAreRefusedAndLeaveOutAlone) {
  const Mvec sentinel{1, 2, 3, 4, 5, 6};
  // Both determinants are exactly 0. The second model has nonzero entries, so a test for an
  // all-zero linear part would not catch it.
  const Mvec singular[] = {
      {0, 0, 5 << 15, 0, 0, 7 << 15},  // no linear part
      {0, 0, 0, 300, 400, 0},          // first row zero
  };
  for (const Mvec& m : singular) {
    // Recognisable values go in first, so the comparison shows that a refused call writes no field
    // at all.
    Mvec out = sentinel;
    EXPECT_EQ(qel_kst_tak_Mvec6F32_inv2(&out, &m), QEL_ERROR_GENERAL);
    EXPECT_TRUE(same(out, sentinel));
  }
  Mvec out = sentinel;
  EXPECT_EQ(qel_kst_tak_Mvec6F32_inv(&out, &singular[0]), QEL_ERROR_GENERAL);
  EXPECT_TRUE(same(out, sentinel));
  // The quotient needs the inverse of its second operand, so a singular B makes it fail even
  // though A is the identity.
  EXPECT_EQ(qel_kst_tak_Mvec6F32_div(&out, &kIdentity, &singular[0]), QEL_ERROR_GENERAL);
  EXPECT_TRUE(same(out, sentinel));
}

TEST(Mvec6F32, MissingPointersAreRefused) {
  Mvec m = kIdentity;
  int32_t x;
  EXPECT_EQ(qel_kst_tak_Mvec6F32_mult(nullptr, &m, &m), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Mvec6F32_mult2(&m, nullptr, &m), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Mvec6F32_mult3(&m, &m, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Mvec6F32_div(&m, &m, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Mvec6F32_inv(nullptr, &m), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Mvec6F32_inv2(&m, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Mvec6F32_multDouble(&m, &m, nullptr), QEL_ERROR_PARAM);
  // Both output coordinates are required; a caller that wants only x still has to pass a place for
  // y.
  EXPECT_EQ(qel_kst_tak_Mvec6F32_trans(&m, &x, nullptr, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Mvec6F32_setIdentity(nullptr), QEL_ERROR_PARAM);
}

TEST(Mvec6F32, CreatedModelsComeFromTheHeap) {
  aligntest::TestHeap heap(4096);
  const uint32_t before = heap.largestFree();
  Mvec* m = qel_kst_tak_create_Mvec6F32(heap.get());
  ASSERT_NE(m, nullptr);
  // Sets all six fields, so the check does not depend on what a newly created model contains.
  qel_kst_tak_Mvec6F32_setZero(m);
  EXPECT_TRUE(same(*m, Mvec{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(qel_kst_tak_destroy_Mvec6F32(heap.get(), m), 1);
  // Destroying a null model is allowed and reports the same result as a real one.
  EXPECT_EQ(qel_kst_tak_destroy_Mvec6F32(heap.get(), nullptr), 1);
  // The largest free block is back to its first size, so the model's memory was returned and
  // merged again.
  EXPECT_EQ(heap.largestFree(), before);
  auto taken = heap.exhaust(0);
  // With no room left, creation reports the failure as a null pointer, which callers have to
  // check.
  EXPECT_EQ(qel_kst_tak_create_Mvec6F32(heap.get()), nullptr);
  heap.giveBack(taken);
}

}  // namespace
