// Rolling-shutter model operations and the model-operation table.
#include "align/MvecRolling.h"

#include <gtest/gtest.h>

#include "AlignTestSupport.h"
#include "align/MvecOps.h"
#include "runtime/ResultCode.h"

namespace {

using Rolling = qel_kst_tak_MvecRolling;
using aligntest::doublePattern;
using aligntest::hostDouble;

// The model stores its six coefficients as 64-bit patterns of doubles, not as doubles, so values
// pass through doublePattern on the way in and hostDouble on the way out.
Rolling make(double p0, double p1, double p2, double p3, double p4, double p5) {
  return Rolling{{doublePattern(p0), doublePattern(p1), doublePattern(p2), doublePattern(p3),
                  doublePattern(p4), doublePattern(p5)}};
}

// The real-valued map of a rolling model.
void mapRolling(const Rolling& m, double x, double y, double& ox, double& oy) {
  // Serves as the reference for the integer operations. The factor of x is fixed at 1 and has no
  // coefficient, and the new y does not depend on x at all.
  double p[6];
  for (int i = 0; i < 6; ++i) p[i] = hostDouble(m.p[i]);
  ox = x + p[0] * y * y + p[1] * y + p[2];
  oy = p[3] * y * y + p[4] * y + p[5];
}

// The offsets 5.25 and -3.75 are exact in binary, so tests that only add to them can compare
// without a wide tolerance.
const Rolling kSample = make(2e-5, 0.02, 5.25, -1e-5, 1.01, -3.75);

TEST(MvecRolling, IdentityTransfersPointsUnchanged) {
  Rolling m;
  ASSERT_EQ(qel_kst_tak_MvecRolling_setIdentity(&m), 0u);
  // p[4] is the factor of y; it is the only coefficient that is not zero in the identity, as the x
  // factor is implied.
  EXPECT_EQ(hostDouble(m.p[4]), 1.0);
  // Negative values and values beyond a usual image are included, because a transfer is plain
  // arithmetic and does not clip.
  for (auto [x, y] : {std::pair{0, 0}, {100, 37}, {-50, 999}, {1023, -767}}) {
    int32_t ox, oy;
    ASSERT_EQ(qel_kst_tak_MvecRolling_trans(&m, &ox, &oy, x, y), 0u);
    EXPECT_EQ(ox, x);
    EXPECT_EQ(oy, y);
  }
}

TEST(MvecRolling, TransferTruncatesTowardZero) {
  const Rolling m = make(0, 0, -0.75, 0, 1, 0.75);
  int32_t ox, oy;
  qel_kst_tak_MvecRolling_trans(&m, &ox, &oy, 0, 0);
  EXPECT_EQ(ox, 0);  // -0.75 truncates to 0, not -1
  EXPECT_EQ(oy, 0);
  // By hand: 200 + 1.8 + 6 + 5.25 = 213.05 and -0.9 + 303 - 3.75 = 298.35, so the result is (213,
  // 298).
  qel_kst_tak_MvecRolling_trans(&kSample, &ox, &oy, 200, 300);
  double rx, ry;
  mapRolling(kSample, 200, 300, rx, ry);
  EXPECT_EQ(ox, int32_t(rx));
  EXPECT_EQ(oy, int32_t(ry));
}

TEST(MvecRolling, ShiftAndZero) {
  Rolling m = kSample;
  qel_kst_tak_MvecRolling_shift(&m, 3, -2);
  EXPECT_DOUBLE_EQ(hostDouble(m.p[2]), 8.25);
  EXPECT_DOUBLE_EQ(hostDouble(m.p[5]), -5.75);
  // Zero is not the identity: p[4] is cleared as well, so such a model would send each y to 0.
  qel_kst_tak_MvecRolling_setZero(&m);
  for (uint64_t p : m.p) EXPECT_EQ(p, 0u);
}

TEST(MvecRolling, ChangeOriginIgnoresOxAndKeepsTheMotion) {
  Rolling a = kSample, b = kSample;
  qel_kst_tak_MvecRolling_changeOrigin(&a, 0, 40);
  // The shift is a function of y alone, so moving the origin along x adds and subtracts the same
  // amount. The huge value makes any use of it visible in the bit comparison.
  qel_kst_tak_MvecRolling_changeOrigin(&b, 12345, 40);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a.p[i], b.p[i]);
  // new(p) = old(p + o) - o
  for (double y : {0.0, 100.0, 250.0}) {
    double nx, ny, ox, oy;
    mapRolling(a, 10, y, nx, ny);
    // The 7 is an arbitrary x origin, added before the map and taken off after it, and it must
    // cancel. At y = 0 both sides give 10 + 0.032 + 0.8 + 5.25 = 16.082.
    mapRolling(kSample, 10 + 7, y + 40, ox, oy);
    EXPECT_NEAR(nx, ox - 7, 1e-6);
    EXPECT_NEAR(ny, oy - 40, 1e-6);
  }
}

TEST(MvecRolling, ScaleExpressesTheMotionInScaledPixels) {
  Rolling m = kSample;
  // The factors are 2.0 and 3.0 in 15-bit fixed point. As y grows threefold, y^2 grows ninefold,
  // so p0 has to change by 2 / 9 and p1 by 2 / 3, while p4 stays; different factors per axis
  // expose a mix-up.
  ASSERT_EQ(qel_kst_tak_MvecRolling_scale(&m, 2 << 15, 3 << 15), 0u);
  for (double y : {0.0, 50.0, 120.0}) {
    double sx, sy, ox, oy;
    mapRolling(m, 2 * 30.0, 3 * y, sx, sy);
    mapRolling(kSample, 30.0, y, ox, oy);
    EXPECT_NEAR(sx, 2 * ox, 1e-6);
    EXPECT_NEAR(sy, 3 * oy, 1e-6);
  }
  // The refused call must return before it changes any coefficient, since the caller keeps using
  // the model.
  const Rolling before = m;
  EXPECT_EQ(qel_kst_tak_MvecRolling_scale(&m, 0, 32768), QEL_ERROR_PARAM);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.p[i], before.p[i]);
}

TEST(MvecRolling, CompositionIsNotSupported) {
  Rolling out = kSample;
  // Chaining two models that are quadratic in y gives terms up to y^4, which six coefficients
  // cannot hold, so the operation is refused and not approximated.
  EXPECT_EQ(qel_kst_tak_MvecRolling_mult(&out, &kSample, &kSample), QEL_ERROR_UNSUPPORTED);
  // out was filled beforehand to show that the refusal writes nothing.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.p[i], kSample.p[i]);
}

TEST(MvecRolling, AffineViewKeepsTheFirstOrderTerms) {
  qel_kst_tak_Mvec6F32 view;
  qel::MvecRolling_toMvec6F32(kSample, view);
  EXPECT_EQ(view.a, 32768);
  // The y factor of x lands in b, truncated: 0.02 x 32768 = 655.36 becomes 655. The two quadratic
  // coefficients have no place in the affine form and are dropped.
  EXPECT_EQ(view.b, int32_t(0.02 * 32768));
  EXPECT_EQ(view.c, int32_t(5.25 * 32768));
  EXPECT_EQ(view.d, 0);
  EXPECT_EQ(view.e, int32_t(1.01 * 32768));
  EXPECT_EQ(view.f, int32_t(-3.75 * 32768));
}

// ---- Model-operation table ---------------------------------------------------

TEST(MvecOps, AffineTypesBindTheAffineModel) {
  aligntest::TestHeap heap(4096);
  // These types share one affine record and one set of functions; the type limits what is
  // estimated, not how the model is stored.
  for (int32_t type : {0, 2, 3, -3, 4, 6}) {
    qel_kst_tak_MvecOps ops;
    ASSERT_EQ(qel::bindMvecOps(ops, type), 0u) << type;
    EXPECT_EQ(ops.unused5, nullptr);
    EXPECT_EQ(ops.unused7, nullptr);
    void* m = ops.create(heap.get());
    ASSERT_NE(m, nullptr);
    ops.setIdentity(m);
    ops.shift(m, 4, 5);
    // 65536 is 2.0, so the shift (4, 5) becomes (8, 10) while the diagonal stays 1.0. Moving the
    // origin leaves a pure shift unchanged, which is why (10, 20) ends at (18, 30).
    ops.scale(m, 65536, 65536);
    ops.changeOrigin(m, 1, 1);
    int32_t x, y;
    ops.trans(m, &x, &y, 10, 20);
    EXPECT_EQ(x, 18);
    EXPECT_EQ(y, 30);
    const auto* affine = static_cast<const qel_kst_tak_Mvec6F32*>(m);
    EXPECT_EQ(affine->c, 8 << 15);
    // The copy is a record of its own, and both are handed back to the heap that created them.
    void* copy = ops.create(heap.get());
    ops.copy(copy, m);
    EXPECT_EQ(static_cast<const qel_kst_tak_Mvec6F32*>(copy)->f, 10 << 15);
    ops.destroy(heap.get(), copy);
    ops.destroy(heap.get(), m);
  }
}

TEST(MvecOps, RollingTypeBindsTheRollingModel) {
  aligntest::TestHeap heap(4096);
  qel_kst_tak_MvecOps ops;
  // The table is bound by type number alone; afterwards the caller works through an untyped
  // pointer and must keep that model with this table.
  ASSERT_EQ(qel::bindMvecOps(ops, 7), 0u);
  void* m = ops.create(heap.get());
  ASSERT_NE(m, nullptr);
  ops.setIdentity(m);
  ops.shift(m, -3, 2);
  // Reading the coefficient as a double proves that the rolling functions were bound, since the
  // affine model would hold fixed-point integers here.
  EXPECT_EQ(hostDouble(static_cast<Rolling*>(m)->p[2]), -3.0);
  int32_t x, y;
  ops.trans(m, &x, &y, 10, 20);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 22);
  ops.destroy(heap.get(), m);
}

TEST(MvecOps, UnsupportedTypesLeaveAnEmptyTable) {
  // The list has gaps inside the valid range, such as 1 and 5, as well as values outside it, so a
  // simple range check would not pass.
  for (int32_t type : {1, 5, -4, 8, 100}) {
    qel_kst_tak_MvecOps ops;
    EXPECT_EQ(qel::bindMvecOps(ops, type), QEL_ERROR_UNSUPPORTED);
    // The entries must be null after a refusal, so a caller that tests a pointer does not run a
    // function of some earlier binding.
    EXPECT_EQ(ops.create, nullptr);
    EXPECT_EQ(ops.trans, nullptr);
  }
}

}  // namespace
