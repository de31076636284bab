// Weighted least-squares solvers: full fits, minimum counts, pivot and range
// fallbacks, and the detector's binding.
#include "align/Lsm.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "AlignTestSupport.h"
#include "align/DoubleOps.h"
#include "align/MvecOps.h"

namespace {

using Mvec = qel_kst_tak_Mvec6F32;
using aligntest::Affine;
using aligntest::hostDouble;

// One observation: the point (x, y), its weight w and the position (x2, y2) it was matched to.
struct Match {
  int32_t x, y, w, x2, y2;
};

// Points of a 1024 x 768 image mapped by an affine model, rounded to whole
// pixels as block matching gives them.
std::vector<Match> matches(const Affine& m, int n, uint32_t seed, int32_t w = 16) {
  // The seed fixes the point set, so a failing case can be repeated exactly.
  std::mt19937 rng(seed);
  std::vector<Match> out;
  for (int i = 0; i < n; ++i) {
    const int32_t x = int32_t(rng() % 1024), y = int32_t(rng() % 768);
    double ox, oy;
    m.map(x, y, ox, oy);
    // Rounding moves each coordinate by up to half a pixel. No fit can therefore recover the true
    // model exactly, and the comparisons with it need wider limits than those with a host fit of
    // the same points.
    out.push_back({x, y, w, int32_t(std::lround(ox)), int32_t(std::lround(oy))});
  }
  return out;
}

// One solver under test: its state and functions.
template <class State, class Model = Mvec>
struct Solver {
  // The signatures are the same for every solver, so one template drives them all. Only the state
  // type differs, and for the rolling solver the model type as well.
  void (*init)(State*);
  void (*add)(State*, int32_t, int32_t, int32_t, int32_t, int32_t);
  void (*solve)(const State*, Model*);
  void (*lower)(const State*, Model*);

  // Runs a whole fit on a fresh state: init must come before the first add, and solve after the
  // last. The model is not initialised here, so solve has to write every field, on its fallback
  // paths too.
  Model fit(const std::vector<Match>& points) const {
    State s;
    init(&s);
    for (const Match& p : points) add(&s, p.x, p.y, p.w, p.x2, p.y2);
    Model m;
    solve(&s, &m);
    return m;
  }
};

const Solver<qel_kst_tak_Lsm2> kLsm2{qel_kst_tak_Lsm2_init, qel_kst_tak_Lsm2_add,
                                     qel_kst_tak_Lsm2_solve, qel_kst_tak_Lsm2_solveLowerDOF};
const Solver<qel_kst_tak_Lsm3R> kLsm3R{qel_kst_tak_Lsm3R_init, qel_kst_tak_Lsm3R_add,
                                       qel_kst_tak_Lsm3R_solve, qel_kst_tak_Lsm3R_solveLowerDOF};
const Solver<qel_kst_tak_Lsm3S> kLsm3S{qel_kst_tak_Lsm3S_init, qel_kst_tak_Lsm3S_add,
                                       qel_kst_tak_Lsm3S_solve, qel_kst_tak_Lsm3S_solveLowerDOF};
const Solver<qel_kst_tak_Lsm4> kLsm4{qel_kst_tak_Lsm4_init, qel_kst_tak_Lsm4_add,
                                     qel_kst_tak_Lsm4_solve, qel_kst_tak_Lsm4_solveLowerDOF};
const Solver<qel_kst_tak_Lsm6> kLsm6{qel_kst_tak_Lsm6_init, qel_kst_tak_Lsm6_add,
                                     qel_kst_tak_Lsm6_solve, qel_kst_tak_Lsm6_solveLowerDOF};
// The rolling solver does not yield an affine model: its result holds six coefficients of two
// quadratics in y.
const Solver<qel_kst_tak_LsmRolling, qel_kst_tak_MvecRolling> kRolling{
    qel_kst_tak_LsmRolling_init, qel_kst_tak_LsmRolling_add, qel_kst_tak_LsmRolling_solve,
    qel_kst_tak_LsmRolling_solveLowerDOF};

// Largest distance between a fitted model and the truth over the image.
double worstError(const Mvec& fit, const Affine& truth) {
  // The difference of two affine maps is itself affine, so its length is greatest at a corner of
  // the area. The grid contains all four corners, and the maximum is therefore exact and not
  // sampled.
  double worst = 0;
  for (double y : {0.0, 384.0, 767.0}) {
    for (double x : {0.0, 512.0, 1023.0}) {
      double fx, fy, tx, ty;
      aligntest::mapAffine(fit, x, y, fx, fy);
      truth.map(x, y, tx, ty);
      worst = std::max(worst, std::hypot(fx - tx, fy - ty));
    }
  }
  return worst;
}

// Compares the models bit for bit, with no tolerance.
bool same(const Mvec& a, const Mvec& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Lsm, TranslationOfAShift) {
  Affine shift;
  shift.c = 3;
  shift.f = -2;
  // A whole-pixel shift loses nothing when the matches are rounded, so the result can be compared
  // exactly: 3 x 32768 = 98304 and -2 x 32768 = -65536.
  const Mvec m = kLsm2.fit(matches(shift, 20, 1));
  EXPECT_TRUE(same(m, Mvec{32768, 0, 98304, 0, 32768, -65536}));
  // No weight: the identity.
  EXPECT_TRUE(same(kLsm2.fit({{5, 5, 0, 9, 9}}), Mvec{32768, 0, 0, 0, 32768, 0}));
}

TEST(Lsm, IdentitySolverAlwaysGivesIdentity) {
  qel_kst_tak_Lsm0 s;
  qel_kst_tak_Lsm0_init(&s);
  qel_kst_tak_Lsm0_add(&s, 1, 2, 3, 40, 50);
  // Filled with other values first, so the check proves that solve overwrites all six fields and
  // ignores the point added above.
  Mvec m{1, 2, 3, 4, 5, 6};
  qel_kst_tak_Lsm0_solve(&s, &m);
  EXPECT_TRUE(same(m, Mvec{32768, 0, 0, 0, 32768, 0}));
}

// Host least squares of the design rows (one per observation) in long
// double, for checking the solvers' software-Double elimination.
template <int N>
std::array<long double, N> hostLeastSquares(
    const std::vector<std::array<long double, N + 2>>& rows) {
  // Each row: N design values, the observation, the weight.
  long double m[N][N + 1] = {};
  // Builds the normal equations: the matrix is the sum of w r_i r_j and the last column the sum of
  // w r_i times the observation. r[N] is the observation and r[N + 1] the weight.
  for (const auto& r : rows) {
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) m[i][j] += r[N + 1] * r[i] * r[j];
      m[i][N] += r[N + 1] * r[i] * r[N];
    }
  }
  // Forward elimination without row exchanges. It needs nonzero pivots, which the well spread
  // point sets of the callers provide; degenerate sets must not be passed here.
  for (int k = 0; k < N; ++k)
    for (int i = k + 1; i < N; ++i) {
      const long double f = m[i][k] / m[k][k];
      for (int j = k; j <= N; ++j) m[i][j] -= f * m[k][j];
    }
  std::array<long double, N> x{};
  // Back substitution runs from the last unknown to the first, since each row needs the values of
  // all later unknowns.
  for (int k = N - 1; k >= 0; --k) {
    long double v = m[k][N];
    for (int j = k + 1; j < N; ++j) v -= m[k][j] * x[j];
    x[k] = v / m[k][k];
  }
  return x;
}

// The host fit of each rotation-family and affine model, as an Affine.
Affine hostSimilarity(const std::vector<Match>& pts) {
  // The unknowns are a, b, c and f in x' = a x + b y + c and y' = a y - b x + f. Each match gives
  // two rows, because both equations share a and b.
  std::vector<std::array<long double, 6>> rows;
  for (const Match& p : pts) {
    rows.push_back({(long double)p.x, (long double)p.y, 1, 0, (long double)p.x2, (long double)p.w});
    rows.push_back(
        {(long double)p.y, -(long double)p.x, 0, 1, (long double)p.y2, (long double)p.w});
  }
  const auto v = hostLeastSquares<4>(rows);
  // The lower row of the linear part is (-b, a), which is what keeps the model a rotation with a
  // uniform scale.
  return Affine{double(v[0]),  double(v[1]), double(v[2]),
                double(-v[1]), double(v[0]), double(v[3])};
}
Affine hostRotation(const std::vector<Match>& pts) {
  // Starts from the similarity fit and takes its scale out, instead of solving a nonlinear
  // rotation problem.
  Affine s = hostSimilarity(pts);
  double mx = 0, my = 0;
  for (const Match& p : pts) mx += p.x, my += p.y;
  mx /= pts.size();
  my /= pts.size();
  double cx, cy;
  s.map(mx, my, cx, cy);  // the centroid keeps its displacement
  // The length of (a, b) is the scale of the similarity. Dividing by it leaves the cosine and sine
  // of the angle.
  const double n = std::hypot(s.a, s.b);
  Affine r{s.a / n, s.b / n, 0, -s.b / n, s.a / n, 0};
  // With the linear part changed, the old translation no longer fits. The new one is chosen so
  // that the centroid still lands on (cx, cy).
  r.c = cx - (r.a * mx + r.b * my);
  r.f = cy - (r.d * mx + r.e * my);
  return r;
}
Affine hostScaling(const std::vector<Match>& pts) {
  // The unknowns are the common scale and the two translations. The x rows and y rows share only
  // the scale, so all of them go into one system.
  std::vector<std::array<long double, 5>> rows;
  for (const Match& p : pts) {
    rows.push_back({(long double)p.x, 1, 0, (long double)p.x2, (long double)p.w});
    rows.push_back({(long double)p.y, 0, 1, (long double)p.y2, (long double)p.w});
  }
  const auto v = hostLeastSquares<3>(rows);
  return Affine{double(v[0]), 0, double(v[1]), 0, double(v[0]), double(v[2])};
}
Affine hostAffine(const std::vector<Match>& pts) {
  // The two rows of an affine model have no unknown in common, so x' and y' are solved as two
  // separate systems of three unknowns over the same design values.
  std::vector<std::array<long double, 5>> xr, yr;
  for (const Match& p : pts) {
    xr.push_back({(long double)p.x, (long double)p.y, 1, (long double)p.x2, (long double)p.w});
    yr.push_back({(long double)p.x, (long double)p.y, 1, (long double)p.y2, (long double)p.w});
  }
  const auto a = hostLeastSquares<3>(xr), d = hostLeastSquares<3>(yr);
  return Affine{double(a[0]), double(a[1]), double(a[2]), double(d[0]), double(d[1]), double(d[2])};
}

TEST(Lsm, SolversAgreeWithAHostLeastSquaresFit) {
  struct Case {
    const char* name;
    Affine motion;
    std::function<Mvec(const std::vector<Match>&)> fit;
    std::function<Affine(const std::vector<Match>&)> host;
  };
  const Case cases[] = {
      {"rotation", Affine::similarity(1.8, 1, 500, 400, 6.2, 3.1),
       [](auto& p) { return kLsm3R.fit(p); }, hostRotation},
      {"scaling", Affine::similarity(0, 1.02, 500, 400, -4.4, 9.9),
       [](auto& p) { return kLsm3S.fit(p); }, hostScaling},
      {"similarity", Affine::similarity(-1.5, 0.985, 300, 200, 15, -11),
       [](auto& p) { return kLsm4.fit(p); }, hostSimilarity},
      {"affine", Affine{1.01, 0.015, 8.5, -0.012, 0.99, -3.25},
       [](auto& p) { return kLsm6.fit(p); }, hostAffine},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {3u, 4u, 5u}) {
      std::vector<Match> points = matches(c.motion, 128, seed);
      std::mt19937 rng(seed);
      // Replaces the equal weights with 1 to 16. With equal weights a solver that ignored the
      // weight would still agree with the host fit.
      for (Match& p : points) p.w = 1 + int32_t(rng() % 16);
      const Mvec m = c.fit(points);
      // The factors are truncated to Q15: up to 2 x 1023 / 32768 pixels.
      EXPECT_LT(worstError(m, c.host(points)), 0.07) << c.name << " " << seed;
      // Measured against the true motion the limit is wider, since the matches were rounded to
      // whole pixels before the fit.
      EXPECT_LT(worstError(m, c.motion), 0.3) << c.name << " " << seed;
    }
  }
}

TEST(Lsm, RollingSolverAgreesWithAHostLeastSquaresFit) {
  // x' = x + p0 y^2 + p1 y + p2, y' = p3 y^2 + p4 y + p5
  const double p[6] = {2e-5, 0.02, 5.3, -1e-5, 1.01, -3.7};
  std::mt19937 rng(9);
  std::vector<Match> points;
  std::vector<std::array<long double, 5>> xr, yr;
  for (int i = 0; i < 128; ++i) {
    const int32_t x = int32_t(rng() % 1024), y = int32_t(rng() % 768), w = 1 + int32_t(rng() % 16);
    // At y = 767 the quadratic term of x' is 2e-5 x 588289, about 11.8 pixels, so a solver that
    // dropped it could not pass.
    const double ox = x + p[0] * y * y + p[1] * y + p[2], oy = p[3] * y * y + p[4] * y + p[5];
    points.push_back({x, y, w, int32_t(std::lround(ox)), int32_t(std::lround(oy))});
    const long double yy = y;
    // The factor of x is fixed at 1, so the x system fits the displacement x2 - x. The y system
    // fits y2 itself, because its factor of y is free.
    xr.push_back({yy * yy, yy, 1, (long double)(points.back().x2 - x), (long double)w});
    yr.push_back({yy * yy, yy, 1, (long double)points.back().y2, (long double)w});
  }
  const auto hx = hostLeastSquares<3>(xr), hy = hostLeastSquares<3>(yr);
  const qel_kst_tak_MvecRolling m = kRolling.fit(points);
  for (double y : {0.0, 384.0, 767.0}) {
    // The x term is left out, so fx is the displacement at row y and compares directly with the
    // host fit of x2 - x.
    const double fx = hostDouble(m.p[0]) * y * y + hostDouble(m.p[1]) * y + hostDouble(m.p[2]);
    const double fy = hostDouble(m.p[3]) * y * y + hostDouble(m.p[4]) * y + hostDouble(m.p[5]);
    // The coefficients stay in Double and are not cut to Q15, which allows a tighter limit than
    // for the affine models.
    EXPECT_NEAR(fx, double(hx[0] * y * y + hx[1] * y + hx[2]), 0.01);
    EXPECT_NEAR(fy, double(hy[0] * y * y + hy[1] * y + hy[2]), 0.01);
    EXPECT_NEAR(fx, p[0] * y * y + p[1] * y + p[2], 0.3);
  }
}

TEST(Lsm, RotationFamilyNeedsFivePoints) {
  const Affine truth = Affine::similarity(2, 1.05, 500, 400, 10, 20);
  // Four points would determine a similarity mathematically, but the solvers ask for five before
  // they trust the linear part.
  std::vector<Match> points = matches(truth, 4, 21);
  // Mean translation with a unit linear part.
  double mx = 0, my = 0;
  for (const Match& p : points) mx += p.x2 - p.x, my += p.y2 - p.y;
  // The plus sign turns each lambda into a plain function pointer. Without it the three would have
  // different types and could not share one list.
  for (auto fit : {+[](const std::vector<Match>& p) { return kLsm3R.fit(p); },
                   +[](const std::vector<Match>& p) { return kLsm3S.fit(p); },
                   +[](const std::vector<Match>& p) { return kLsm4.fit(p); }}) {
    const Mvec four = fit(points);
    EXPECT_EQ(four.a, 32768);
    EXPECT_EQ(four.e, 32768);
    EXPECT_EQ(four.b, 0);
    // Dividing by 32768 turns the Q15 translation back into pixels.
    EXPECT_NEAR(four.c / 32768.0, mx / 4, 1e-4);
    EXPECT_NEAR(four.f / 32768.0, my / 4, 1e-4);
  }
  // Points of negative weight add to the sums but do not count.
  std::vector<Match> withNegative = points;
  // The set now has five entries but only four that count, so the fit must still fall back.
  withNegative.push_back({100, 100, -1, 100, 100});
  EXPECT_EQ(kLsm4.fit(withNegative).a, 32768);
  // The fifth counted point switches to the full fit. Its factor a is near 1.05 x cos 2 degrees =
  // 1.049 and so differs from 32768.
  points.push_back(matches(truth, 1, 22)[0]);
  EXPECT_NE(kLsm4.fit(points).a, 32768);
}

TEST(Lsm, ZeroWeightPointsChangeNoSum) {
  // Returns the raw bytes of the state after a run. The state arrives value-initialised, so
  // members that init leaves alone compare equal as well.
  auto bytesAfter = [](auto init, auto add, auto state, const std::vector<Match>& points) {
    init(&state);
    for (const Match& p : points) add(&state, p.x, p.y, p.w, p.x2, p.y2);
    std::vector<uint8_t> bytes(sizeof state);
    std::memcpy(bytes.data(), &state, sizeof state);
    return bytes;
  };
  std::vector<Match> base = matches(Affine{}, 10, 4);
  std::vector<Match> extended = base;
  // The point moves by (10, -10) while all others stay in place. Any contribution to a sum, or to
  // the point count, would change the bytes.
  extended.push_back({300, 200, 0, 310, 190});
  EXPECT_EQ(
      bytesAfter(qel_kst_tak_Lsm3R_init, qel_kst_tak_Lsm3R_add, qel_kst_tak_Lsm3R{}, base),
      bytesAfter(qel_kst_tak_Lsm3R_init, qel_kst_tak_Lsm3R_add, qel_kst_tak_Lsm3R{}, extended));
  EXPECT_EQ(bytesAfter(qel_kst_tak_Lsm6_init, qel_kst_tak_Lsm6_add, qel_kst_tak_Lsm6{}, base),
            bytesAfter(qel_kst_tak_Lsm6_init, qel_kst_tak_Lsm6_add, qel_kst_tak_Lsm6{}, extended));
  EXPECT_EQ(bytesAfter(qel_kst_tak_LsmRolling_init, qel_kst_tak_LsmRolling_add,
                       qel_kst_tak_LsmRolling{}, base),
            bytesAfter(qel_kst_tak_LsmRolling_init, qel_kst_tak_LsmRolling_add,
                       qel_kst_tak_LsmRolling{}, extended));
}

TEST(Lsm, DegenerateSetsFallBackToTheMeanTranslation) {
  // All points on the column x = 0: the affine system's first pivot is 0.
  std::vector<Match> column;
  // Every point moves by (3, 5). With all x equal to 0 the factors of x cannot be determined, yet
  // the mean shift is still exact.
  for (int32_t y = 0; y < 20; ++y) column.push_back({0, 10 * y, 8, 3, 10 * y + 5});
  EXPECT_TRUE(same(kLsm6.fit(column), Mvec{32768, 0, 3 << 15, 0, 32768, 5 << 15}));

  // All points on the row y = 0: the rolling system's first pivot is 0.
  std::vector<Match> row;
  // Every point moves by (-4, 6). At y = 0 only the constant terms can be seen, so the fallback
  // sets the y factor to 1 and the quadratic terms to 0.
  for (int32_t x = 0; x < 20; ++x) row.push_back({10 * x, 0, 8, 10 * x - 4, 6});
  const qel_kst_tak_MvecRolling r = kRolling.fit(row);
  EXPECT_EQ(hostDouble(r.p[2]), -4.0);
  EXPECT_EQ(hostDouble(r.p[5]), 6.0);
  EXPECT_EQ(hostDouble(r.p[4]), 1.0);
  EXPECT_EQ(hostDouble(r.p[0]), 0.0);

  // Five copies of one point: every rotation-family system is singular.
  std::vector<Match> same5(5, Match{100, 100, 4, 103, 98});
  for (const Mvec& m : {kLsm3R.fit(same5), kLsm3S.fit(same5), kLsm4.fit(same5)}) {
    EXPECT_TRUE(same(m, Mvec{32768, 0, 3 << 15, 0, 32768, -2 << 15}));
  }
}

TEST(Lsm, RollingSolverRejectsANegativeZeroPivot) {
  // Two rows symmetric about y = 0: the quadratic in y is undetermined, the
  // odd sums are zero, and the elimination leaves the last pivot at -0.
  std::vector<Match> rows;
  for (int32_t x = 0; x < 10; ++x) {
    // Since y squared is 64 in both rows, the quadratic column is 64 times the constant one. The
    // weights sum to 80, the y squared sum is 5120 and the fourth-power sum 327680, so the last
    // pivot is 80 - 5120 x 5120 / 327680 = 0.
    rows.push_back({10 * x, -8, 4, 10 * x + 2, -7});
    rows.push_back({10 * x, 8, 4, 10 * x + 2, 9});
  }
  const qel_kst_tak_MvecRolling r = kRolling.fit(rows);
  // The translation fallback, not the infinities of a division by -0.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(qel::dbl::isFinite(r.p[i])) << i;
  // All points move by (2, 1), which is the translation the fallback has to report.
  EXPECT_EQ(hostDouble(r.p[2]), 2.0);
  EXPECT_EQ(hostDouble(r.p[5]), 1.0);
  EXPECT_EQ(hostDouble(r.p[4]), 1.0);
}

TEST(Lsm, RotationOfACollapsedSetFallsBackInsteadOfDividingByZero) {
  // Spread points all matched to one position: the similarity has no linear
  // part left, so removing its scale would divide by zero.
  std::vector<Match> collapsed;
  // Eight points pass the minimum count, so the fit reaches the step that removes the scale.
  for (int i = 0; i < 8; ++i) collapsed.push_back({100 * i, 50 * (i % 3), 4, 400, 300});
  const Mvec m = kLsm3R.fit(collapsed);
  EXPECT_EQ(m.a, 32768);
  EXPECT_EQ(m.b, 0);
  double mx = 0, my = 0;
  // The mean position is (350, 43.75), so the expected mean shift to (400, 300) is (50, 256.25).
  for (const Match& p : collapsed) mx += p.x2 - p.x, my += p.y2 - p.y;
  EXPECT_NEAR(m.c / 32768.0, mx / 8, 1e-4);
  EXPECT_NEAR(m.f / 32768.0, my / 8, 1e-4);
}

TEST(Lsm, ResultsOutsideTheModelRangeAreNotWrapped) {
  // A mean shift of 100000 pixels does not fit a Q15 word.
  std::vector<Match> far;
  // A signed 32-bit Q15 word ends just below 65536 pixels. A shift of 100000 would need about
  // 3.28e9, so the fit and the mean translation are both out of range and the identity remains.
  for (int i = 0; i < 10; ++i) far.push_back({10 * i, 5 * i, 4, 10 * i + 100000, 5 * i});
  EXPECT_TRUE(same(kLsm2.fit(far), Mvec{32768, 0, 0, 0, 32768, 0}));
  EXPECT_TRUE(same(kLsm6.fit(far), Mvec{32768, 0, 0, 0, 32768, 0}));
}

TEST(Lsm, RotationSolverRemovesScaleAboutTheCentroid) {
  // Scaled by 1.5 about the centroid (200, 150).
  const Affine scaled = Affine::similarity(0, 1.5, 200, 150, 0, 0);
  std::vector<Match> points;
  // A 9 x 7 grid whose centroid is exactly (200, 150). Offsets from it are multiples of 50, which
  // 1.5 maps to multiples of 75, so rounding adds no error.
  for (int32_t y = 0; y <= 300; y += 50)
    for (int32_t x = 0; x <= 400; x += 50) {
      double ox, oy;
      scaled.map(x, y, ox, oy);
      points.push_back({x, y, 4, int32_t(std::lround(ox)), int32_t(std::lround(oy))});
    }
  const Mvec rotation = kLsm3R.fit(points);
  EXPECT_EQ(rotation.b, 0);
  EXPECT_EQ(rotation.d, 0);
  EXPECT_NEAR(rotation.a, 32768, 2);
  int32_t cx, cy;
  // The centroid is the fixed point of the scaling and must stay fixed once the scale is gone. A
  // translation kept from the scaled fit would move it.
  qel_kst_tak_Mvec6F32_trans(&rotation, &cx, &cy, 200, 150);
  EXPECT_EQ(cx, 200);
  EXPECT_EQ(cy, 150);
  // The similarity solver keeps the scale: 1.5 x 32768 = 49152.
  EXPECT_NEAR(kLsm4.fit(points).a, 49152, 2);
}

TEST(Lsm, LargePointSetsDoNotWrapTheSums) {
  // 400 points of weight 16 over 1024 x 768: S0 and S4 exceed 2^31.
  const Affine truth = Affine::similarity(1.2, 1.01, 512, 384, 5.5, -3.5);
  // The mean of x squared is about 349500, so with a total weight of 6400 the weighted sum is near
  // 2.24e9, above 2^31.
  const std::vector<Match> points = matches(truth, 400, 17, 16);
  EXPECT_LT(worstError(kLsm4.fit(points), truth), 0.25);
  EXPECT_LT(
      worstError(kLsm3S.fit(matches(Affine::similarity(0, 1.01, 512, 384, 5.5, -3.5), 400, 18, 16)),
                 Affine::similarity(0, 1.01, 512, 384, 5.5, -3.5)),
      0.25);
}

TEST(Lsm, SolvingTwiceGivesTheSameModel) {
  qel_kst_tak_Lsm6 s;
  qel_kst_tak_Lsm6_init(&s);
  for (const Match& p : matches(Affine{1.01, 0.01, 3, 0, 0.99, 2}, 50, 8))
    qel_kst_tak_Lsm6_add(&s, p.x, p.y, p.w, p.x2, p.y2);
  Mvec first, second;
  // The first solve must leave the sums as they are. Eliminating in the state itself would give
  // the second call a ruined matrix.
  qel_kst_tak_Lsm6_solve(&s, &first);
  qel_kst_tak_Lsm6_solve(&s, &second);
  EXPECT_TRUE(same(first, second));
}

TEST(Lsm, BindingReachesTheSolverOfEachType) {
  qel_kst_tak_LsmStates states;
  const Affine truth = Affine::similarity(0, 1, 0, 0, 4, -3);
  const std::vector<Match> points = matches(truth, 40, 30);
  for (int32_t type : {0, 2, 3, -3, 4, 6}) {
    qel_kst_tak_LsmOps ops;
    // Binding fills the table with the functions of the type and the address of its state inside
    // states. It initialises no sums, so ops.init must follow before the first add.
    ASSERT_EQ(qel::bindLsmOps(ops, states, type), 0u);
    ops.init(ops.state);
    for (const Match& p : points) ops.add(ops.state, p.x, p.y, p.w, p.x2, p.y2);
    Mvec m;
    ops.solve(ops.state, &m);
    // Type 0 always yields the identity, so its translation is 0. The other types must find the
    // shift of 4 pixels.
    const int32_t expectedC = type == 0 ? 0 : 4 << 15;
    EXPECT_NEAR(m.c, expectedC, 64) << type;
    // Works on the same sums, with no new adds. One step below the translation solver is the
    // identity, so type 2 now gives 0 as type 0 does, while the higher types still give the shift.
    ops.solveLowerDOF(ops.state, &m);
    EXPECT_NEAR(m.c, type == 0 || type == 2 ? 0 : 4 << 15, 64) << type;
  }
  qel_kst_tak_LsmOps ops;
  ASSERT_EQ(qel::bindLsmOps(ops, states, 7), 0u);
  EXPECT_EQ(ops.state, &states.lsmRolling);
  EXPECT_EQ(qel::bindLsmOps(ops, states, 5), QEL_ERROR_UNSUPPORTED);
  // ops still held the rolling binding from the call above, so this shows that a refused type
  // clears the table and leaves no stale solver behind.
  EXPECT_EQ(ops.solve, nullptr);
}

}  // namespace
