// Planar YUV workers of both copies ("YUV420_PLANAR", "YUV422_PLANAR"): the
// reducer against the independent area model and the expanders against the
// closed form of their positions, both with the placement rules and the
// codec's odd-edge rules; every orientation against orientation 0 turned;
// the worked cases; stores that never leave the planes and an accumulator
// that holds the longest odd run.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "AreaReference.h"
#include "ScaleTestSupport.h"
#include "YuvTestImages.h"

namespace scale_test {
namespace {

constexpr int32_t k420 = QEL_FORMAT_YUV420_PLANAR;
constexpr int32_t k422 = QEL_FORMAT_YUV422_PLANAR;

template <class ImageT>
class PlanarTest : public ::testing::Test {
 protected:
  Scalers<ImageT> s;
};

using Copies = ::testing::Types<qel_kst_tak_Image, qel_Image>;
TYPED_TEST_SUITE(PlanarTest, Copies);

enum class Kind { kReduce, kNearest, kBilinear };
const char* kindName(Kind k) {
  return k == Kind::kReduce ? "reduce" : k == Kind::kNearest ? "nearest" : "bilinear";
}

template <class ImageT>
QelResult run(Scalers<ImageT>& s, Kind kind, int32_t format, PlanarImage<ImageT>& dst,
              PlanarImage<ImageT>& src, const RectInt32& rect, int32_t rx, int32_t ry, int32_t ox,
              int32_t oy, int32_t capacity = 64) {
  using C = Copy<ImageT>;
  if (kind == Kind::kReduce) {
    EXPECT_EQ(C::init(&s.reducer, format, capacity, 0), QEL_OK);
    return C::reduce2(&s.reducer, &dst.image, &src.image, &rect, rx, ry, ox, oy);
  }
  EXPECT_EQ(C::init(&s.expander, format, kind == Kind::kBilinear ? 1 : 0, 0), QEL_OK);
  return C::expand2(&s.expander, &dst.image, &src.image, &rect, rx, ry, ox, oy);
}

// Where the values of draw-frame row y go, with the mirror sizes W and H
// of the copy and the 4:2:0 reducer's shifts s and t.
struct Placement {
  bool half;
  int32_t o, W, H, left, s, t;

  void luma(int32_t y, int32_t i, int32_t* col, int32_t* row) const {
    switch (o) {
      case 0:
        *col = left + i, *row = y;
        break;
      case 1:
        *col = y, *row = H - 1 - left - s - i;
        break;
      case 2:
        *col = W - 1 - left - i, *row = H - 1 - y;
        break;
      default:
        *col = W - 1 - y, *row = left - t + i;
        break;
    }
  }
  // Chroma value k: its column and first row; 4:2:2 quarter turns also
  // store it one row further along the run (up for 1, down for 3).
  void chroma(int32_t y, int32_t k, int32_t* col, int32_t* row) const {
    const int32_t shift = ((W - 1 - left) >> 1) - k;
    switch (o) {
      case 0:
        *col = (left >> 1) + k, *row = half ? y >> 1 : y;
        break;
      case 1:
        *col = y >> 1, *row = half ? ((H - 1 - left) >> 1) - s - k : H - 1 - left - 2 * k;
        break;
      case 2:
        *col = shift, *row = half ? (H - 1 - y) >> 1 : H - 1 - y;
        break;
      default:
        *col = (W - 1 - y) >> 1, *row = half ? (left >> 1) + k : left + 2 * k;
        break;
    }
  }
};

// The expected bytes of one drawn row: the luma and chroma values stored by
// the placement rules inside the planes, and for the codec the copy of the
// first `partnerCount` luma values into the partner row or column of an odd
// edge.
template <class ImageT>
struct RowModel {
  PlanarImage<ImageT>& dst;
  std::vector<uint8_t>& ex;
  Placement pl;
  bool codec;
  int32_t bottom;

  void store(int32_t y, const std::vector<uint8_t>& lum, const std::vector<uint8_t>& cu,
             const std::vector<uint8_t>& cv, int32_t partnerCount) {
    const bool turned = pl.o == 1 || pl.o == 3;
    const int32_t L = int32_t(lum.size());
    std::vector<std::pair<int32_t, int32_t>> stored;
    for (int32_t i = 0; i < L; ++i) {
      int32_t col, row;
      pl.luma(y, i, &col, &row);
      if (!dst.inside(0, col, row)) continue;
      ex[dst.offset(0, col, row)] = lum[size_t(i)];
      if (i < partnerCount) stored.push_back({col, row});
    }
    for (int32_t k = 0; k < int32_t(cu.size()); ++k) {
      int32_t col, row;
      pl.chroma(y, k, &col, &row);
      const int rows = (!pl.half && turned && 2 * k + 1 < L) ? 2 : 1;
      for (int j = 0; j < rows; ++j) {
        const int32_t r = row + (pl.o == 1 ? -j : j);
        if (!dst.inside(1, col, r)) continue;
        ex[dst.offset(1, col, r)] = cu[size_t(k)];
        ex[dst.offset(2, col, r)] = cv[size_t(k)];
      }
    }
    if (!codec) return;
    const bool oddBottom = (bottom & 1) && y == bottom - 1;
    const int32_t dw = dst.width(), dh = dst.height();
    int dc = 0, dr = 0;
    if (turned && ((y == pl.W - 2 && (dw & 1)) || (oddBottom && y < pl.W - 1)))
      dc = pl.o == 1 ? 1 : -1;
    if (!turned && pl.half && ((y == pl.H - 2 && (dh & 1)) || (oddBottom && y < pl.H - 1)))
      dr = pl.o == 0 ? 1 : -1;
    if (dc == 0 && dr == 0) return;
    for (auto [col, row] : stored) {
      if (dst.inside(0, col + dc, row + dr))
        ex[dst.offset(0, col + dc, row + dr)] = ex[dst.offset(0, col, row)];
    }
  }
};

struct RandomCase {
  int32_t f, sw, sh, dw, dh, o, fw, fh;
  RectInt32 rect;
};
RandomCase randomCase(std::mt19937& rng, int iter, int32_t maxSrc, int32_t maxDst) {
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  RandomCase c{};
  c.f = iter % 2 == 0 ? k420 : k422;
  c.sw = uni(1, maxSrc), c.sh = uni(1, maxSrc), c.dw = uni(1, maxDst), c.dh = uni(1, maxDst);
  c.o = uni(0, 3);
  const bool turned = c.o == 1 || c.o == 3;
  c.fw = turned ? c.dh : c.dw, c.fh = turned ? c.dw : c.dh;
  c.rect = RectInt32{uni(-1, c.fw - 1), uni(-1, c.fh - 1), 0, 0};
  c.rect.right = c.rect.left + uni(1, c.fw + 1);
  c.rect.bottom = c.rect.top + uni(1, c.fh + 1);
  return c;
}

// Random geometry against the area model: ratios, offsets, source limits,
// rectangles and odd sizes, every orientation, both subsamplings.
TYPED_TEST(PlanarTest, ReducerMatchesTheAreaModelOnRandomGeometry) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(4243);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 400; ++iter) {
    const RandomCase rc = randomCase(rng, iter, 21, 15);
    const bool half = rc.f == k420, codec = C::kCodec;
    const bool turned = rc.o == 1 || rc.o == 3;
    const int32_t ratioX = uni(2000, 32768), ratioY = iter % 5 == 0 ? 32768 : uni(2000, 32768);
    const int32_t offX = iter % 3 == 0 ? 32768 * uni(-2, 3) : uni(-90000, 90000);
    const int32_t offY = iter % 4 == 0 ? 0 : uni(-90000, 90000);
    const int32_t lw = uni(1, rc.sw), lh = uni(1, rc.sh);

    PlanarImage<TypeParam> src(rc.sw, rc.sh, rc.f), dst(rc.dw, rc.dh, rc.f);
    src.randomize(rng);
    dst.randomize(rng);
    std::vector<uint8_t> ex = dst.mem;
    ASSERT_EQ(C::init(&s.reducer, rc.f, rc.fw, 0), QEL_OK);
    s.limits(lw, lh);
    s.orientation(rc.o);

    const int64_t rx = (ratioX + 4) >> 3, ry = (ratioY + 4) >> 3;
    const int64_t ox = (int64_t{offX} + 4) >> 3, oy = (int64_t{offY} + 4) >> 3;
    DrawRect d;
    if (reducerDrawRect(rc.rect, rc.fw, rc.fh, rc.sw, rc.sh, rx, ry, ox, oy, &d)) {
      const int32_t n = d.n();
      const int32_t L = (half || (codec && !turned)) ? (n + 1) & ~1 : n;
      const int32_t P = (n + 1) >> 1;
      const bool oddDst = codec && ((rc.dw | rc.dh) & 1);
      const int32_t W = dst.lumaCols(), H = dst.lumaRows();
      Placement pl{half, rc.o, W, H, int32_t(d.left), 0, 0};
      if (half) {
        pl.s = ((H - 1 - d.left) % 2 == 0 && H - 1 - d.left >= L) ? 1 : 0;
        pl.t = int32_t(d.left & 1);
      }
      RowModel<TypeParam> model{dst, ex, pl, codec, int32_t(d.bottom)};
      const AreaAxis ax{rx, ox, lw - 1}, ay{ry, oy, lh - 1};
      const int64_t floorCol = (4096 * d.left - ox) / rx;  // numerator >= 0
      const int64_t c0 = (floorCol + 1) * rx + ox - 4096 * d.left;
      const int64_t first = std::min<int64_t>(floorCol, lw - 1) >> 1;
      // The chroma walk starts at the chroma column of the first column,
      // with that column's coverage.
      const AreaAxis axc{rx, 4096 * d.left + c0 - (first + 1) * rx, (lw - 1) >> 1};
      std::vector<uint8_t> lum(static_cast<size_t>(L)), cu(static_cast<size_t>(P)),
          cv(static_cast<size_t>(P));
      for (int32_t y = int32_t(d.top); y < d.bottom; ++y) {
        for (int32_t i = 0; i < L; ++i) {
          lum[size_t(i)] = (oddDst && L > 1 && i == L - 1)
                               ? lum[size_t(i) - 1]
                               : uint8_t(areaMean(ax, ay, d.left + i, y, [&](int64_t c, int64_t r) {
                                   return uint32_t(src.luma(int32_t(c), int32_t(r)));
                                 }));
        }
        for (int32_t k = 0; k < P; ++k) {
          for (int plane = 1; plane <= 2; ++plane) {
            auto& out = plane == 1 ? cu : cv;
            out[size_t(k)] =
                (oddDst && P > 1 && k == P - 1)
                    ? out[size_t(k) - 1]
                    : uint8_t(areaMean(axc, ay, d.left + k, y, [&](int64_t c, int64_t r) {
                        return uint32_t(src.at(plane, int32_t(c), int32_t(half ? r >> 1 : r)));
                      }));
          }
        }
        model.store(y, lum, cu, cv, L);
      }
    }
    ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &rc.rect, ratioX, ratioY, offX, offY),
              QEL_OK);
    ASSERT_EQ(dst.mem, ex) << "iteration " << iter << " format " << rc.f << " orientation " << rc.o
                           << " rect " << rc.rect.left << "," << rc.rect.top << "," << rc.rect.right
                           << "," << rc.rect.bottom;
  }
}

// Both expanders against the closed form of their positions: value i at
// column floor((sx0 + i step) / 2^15), chroma value k at chroma column
// (x0 >> 1) + floor((frac0 + k step) / 2^15), rows from their own position;
// bilinear taps r - 1 and r, columns c and c + 1 (chroma: the columns that
// hold x0 and x0 + 1, moved on together), every read kept inside the source.
TYPED_TEST(PlanarTest, ExpandersMatchTheClosedFormOnRandomGeometry) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(516);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 400; ++iter) {
    const RandomCase rc = randomCase(rng, iter, 11, 25);
    const bool half = rc.f == k420, bil = (iter / 2) % 2 == 1, codec = C::kCodec;
    const bool turned = rc.o == 1 || rc.o == 3;
    const int32_t ratioX = uni(16000, 150000), ratioY = uni(16000, 150000);
    const int32_t rsx = turned ? ratioY : ratioX, rsy = turned ? ratioX : ratioY;
    const int64_t offX = iter % 3 == 0 ? -int64_t(uni(0, 70000)) : 32768 * int64_t(uni(-2, 3));
    const int64_t offY = iter % 5 == 0 ? -int64_t(uni(0, 70000)) : 32768 * int64_t(uni(-2, 3));
    const int32_t lw = uni(1, rc.sw), lh = uni(1, rc.sh);

    PlanarImage<TypeParam> src(rc.sw, rc.sh, rc.f), dst(rc.dw, rc.dh, rc.f);
    src.randomize(rng);
    dst.randomize(rng);
    std::vector<uint8_t> ex = dst.mem;
    ASSERT_EQ(C::init(&s.expander, rc.f, bil ? 1 : 0, 0), QEL_OK);
    s.limits(lw, lh);
    s.orientation(rc.o);

    DrawRect d;
    if (expanderDrawRect(rc.rect, rc.fw, rc.fh, rc.sw, rc.sh, rsx, rsy, offX, offY, &d)) {
      const int32_t n = d.n();
      const int32_t L = (half || !turned) ? (n + 1) & ~1 : n, P = (n + 1) >> 1;
      const Placement pl{half, rc.o, dst.lumaCols(), dst.lumaRows(), int32_t(d.left), 0, 0};
      RowModel<TypeParam> model{dst, ex, pl, codec, int32_t(d.bottom)};
      const int64_t step = (int64_t{1} << 30) / rsx;
      const int64_t sx0 = ((d.left * 32768 - offX) * 32768) / rsx;
      const int64_t x0 = floorQ15(sx0), frac0 = sx0 - 32768 * x0;
      const int32_t srcCols = (rc.sw + 1) / 2, srcRows = half ? (rc.sh + 1) / 2 : rc.sh;
      // Nearest reads stay inside the source; bilinear columns stop at the
      // last valid one.
      const int32_t lastCol = bil ? lw - 1 : rc.sw - 1;
      const int32_t lastChroma = bil ? std::min((lw - 1) >> 1, srcCols - 1) : srcCols - 1;
      std::vector<uint8_t> lum(static_cast<size_t>(L)), cu(static_cast<size_t>(P)),
          cv(static_cast<size_t>(P));
      for (int32_t y = int32_t(d.top); y < d.bottom; ++y) {
        const int64_t sy = ((int64_t{y} * 32768 - offY) * 32768) / rsy;
        const int64_t r = floorQ15(sy);
        const uint32_t fy = uint32_t(sy - 32768 * r);
        const int64_t rowA = r <= 0 ? 0 : r - 1, rowB = r <= 0 ? 0 : r;
        const int32_t ra = clampTo(rowA, rc.sh - 1), rb = clampTo(rowB, rc.sh - 1);
        auto chromaRow = [&](int64_t lumaRow) {
          return clampTo(half ? lumaRow >> 1 : lumaRow, srcRows - 1);
        };
        for (int32_t i = 0; i < L; ++i) {
          const int64_t p = sx0 + i * step, c = floorQ15(p);
          if (!bil) {
            lum[size_t(i)] = src.luma(clampTo(c, lastCol), clampTo(r, rc.sh - 1));
          } else {
            const int32_t cl = clampTo(c, lastCol), cr = clampTo(c + 1, lastCol);
            lum[size_t(i)] = blendOf(fy, uint32_t(32768 - (p - 32768 * c)), src.luma(cl, ra),
                                     src.luma(cr, ra), src.luma(cl, rb), src.luma(cr, rb));
          }
        }
        for (int32_t k = 0; k < P; ++k) {
          const int64_t p = frac0 + k * step, adv = floorQ15(p);
          for (int plane = 1; plane <= 2; ++plane) {
            auto& out = plane == 1 ? cu : cv;
            if (!bil) {
              out[size_t(k)] = src.at(plane, clampTo((x0 >> 1) + adv, lastChroma), chromaRow(r));
            } else {
              const int32_t cl = clampTo((x0 >> 1) + adv, lastChroma);
              const int32_t cr = clampTo(((x0 + 1) >> 1) + adv, lastChroma);
              const int32_t ca = chromaRow(rowA), cb = chromaRow(rowB);
              out[size_t(k)] =
                  blendOf(fy, uint32_t(32768 - (p - 32768 * adv)), src.at(plane, cl, ca),
                          src.at(plane, cr, ca), src.at(plane, cl, cb), src.at(plane, cr, cb));
            }
          }
        }
        // The codec's 4:2:0 bilinear worker copies only the rectangle's own
        // columns into the partner line.
        model.store(y, lum, cu, cv, half && bil ? n : L);
      }
    }
    ASSERT_EQ(C::expand2(&s.expander, &dst.image, &src.image, &rc.rect, ratioX, ratioY, offX, offY),
              QEL_OK);
    ASSERT_EQ(dst.mem, ex) << "iteration " << iter << " format " << rc.f << " bilinear " << bil
                           << " orientation " << rc.o << " rect " << rc.rect.left << ","
                           << rc.rect.top << "," << rc.rect.right << "," << rc.rect.bottom;
  }
}

// Orientation k equals orientation 0 turned, for the reducer and both
// expanders, on even frames that the source covers whole (an index error in
// any placement shows here).  A turned destination chroma sample takes the
// orientation-0 chroma of the draw-frame pixel under it drawn last.
TYPED_TEST(PlanarTest, EveryOrientationIsOrientationZeroTurned) {
  auto& s = this->s;
  std::mt19937 rng(9);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 36; ++iter) {
    const int32_t f = iter % 2 == 0 ? k420 : k422;
    const Kind kind = Kind(iter / 2 % 3);
    const bool half = f == k420;
    const int32_t fw = 2 * uni(1, 8), fh = 2 * uni(1, 8);
    const int32_t ax = kind == Kind::kReduce ? uni(6000, 32768) : uni(20000, 140000);
    const int32_t ay = kind == Kind::kReduce ? uni(6000, 32768) : uni(20000, 140000);
    const int32_t sw = int32_t((int64_t{fw} * 32768 + ax - 1) / ax) + 1;
    const int32_t sh = int32_t((int64_t{fh} * 32768 + ay - 1) / ay) + 1;
    PlanarImage<TypeParam> src(sw, sh, f), base(fw, fh, f);
    src.randomize(rng);
    s.limits(sw, sh);
    const RectInt32 rect{0, 0, fw, fh};
    s.orientation(0);
    ASSERT_EQ(run(s, kind, f, base, src, rect, ax, ay, 0, 0), QEL_OK);
    for (int32_t o = 1; o < 4; ++o) {
      const bool turned = o == 1 || o == 3;
      const int32_t dw = turned ? fh : fw, dh = turned ? fw : fh;
      PlanarImage<TypeParam> out(dw, dh, f);
      std::vector<uint8_t> ex = out.mem;
      std::vector<int32_t> drawX(size_t(dw) * dh), drawY(size_t(dw) * dh);
      for (int32_t y = 0; y < fh; ++y) {
        for (int32_t x = 0; x < fw; ++x) {
          int32_t col, row;
          orient(o, dw, dh, x, y, &col, &row);
          ex[out.offset(0, col, row)] = base.luma(x, y);
          drawX[size_t(row) * dw + col] = x;
          drawY[size_t(row) * dw + col] = y;
        }
      }
      for (int32_t row = 0; row < out.chromaRows(); ++row) {
        for (int32_t col = 0; col < out.chromaCols(); ++col) {
          int32_t bx = -1, by = -1;
          for (int32_t r = half ? 2 * row : row; r < (half ? 2 * row + 2 : row + 1); ++r) {
            for (int32_t c = 2 * col; c < 2 * col + 2; ++c) {
              const size_t at = size_t(r) * dw + c;
              if (drawY[at] > by) bx = drawX[at], by = drawY[at];
            }
          }
          for (int plane = 1; plane <= 2; ++plane)
            ex[out.offset(plane, col, row)] = base.at(plane, bx >> 1, half ? by >> 1 : by);
        }
      }
      s.orientation(o);
      const int32_t rx = kind == Kind::kReduce || !turned ? ax : ay;
      const int32_t ry = kind == Kind::kReduce || !turned ? ay : ax;
      ASSERT_EQ(run(s, kind, f, out, src, rect, rx, ry, 0, 0), QEL_OK);
      ASSERT_EQ(out.mem, ex) << "iteration " << iter << " " << kindName(kind) << " orientation "
                             << o;
    }
  }
}

TYPED_TEST(PlanarTest, ReducerIdentityAndTwoByTwoMeans) {
  auto& s = this->s;
  std::mt19937 rng(2);
  for (int32_t f : {k420, k422}) {
    PlanarImage<TypeParam> src(8, 8, f), same(8, 8, f);
    src.randomize(rng);
    s.limits(8, 8);
    ASSERT_EQ(run(s, Kind::kReduce, f, same, src, {0, 0, 8, 8}, 32768, 32768, 0, 0), QEL_OK);
    EXPECT_EQ(same.mem, src.mem);
  }
  // 4 x 4 into 2 x 2: truncated means of the luma blocks; the destination U
  // is the mean of source chroma row 1 alone (row 1 is drawn last).
  PlanarImage<TypeParam> src(4, 4, k420), half(2, 2, k420);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) src.luma(x, y) = uint8_t(7 * x + 31 * y + (x * y) % 3);
  src.u(0, 0) = 10, src.u(1, 0) = 20, src.u(0, 1) = 50, src.u(1, 1) = 71;
  src.v(0, 0) = 200, src.v(1, 0) = 0, src.v(0, 1) = 9, src.v(1, 1) = 4;
  s.limits(4, 4);
  ASSERT_EQ(run(s, Kind::kReduce, k420, half, src, {0, 0, 2, 2}, 16384, 16384, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 2; ++x) {
      const int sum = src.luma(2 * x, 2 * y) + src.luma(2 * x + 1, 2 * y) +
                      src.luma(2 * x, 2 * y + 1) + src.luma(2 * x + 1, 2 * y + 1);
      EXPECT_EQ(half.luma(x, y), sum / 4);
    }
  EXPECT_EQ(half.u(0, 0), 60);
  EXPECT_EQ(half.v(0, 0), 6);
}

// 2 x 2 source (luma 10, 20 / 30, 40; U 100; V 200) into a 4 x 6
// destination at orientation 1 with offX one destination pixel: the draw
// rectangle is (1, 0, 3, 2) and the run shifts one row towards row 0.
TYPED_TEST(PlanarTest, ShiftedQuarterTurnIntoFourBySix) {
  auto& s = this->s;
  PlanarImage<TypeParam> src(2, 2, k420), dst(4, 6, k420);
  src.luma(0, 0) = 10, src.luma(1, 0) = 20, src.luma(0, 1) = 30, src.luma(1, 1) = 40;
  src.u(0, 0) = 100, src.v(0, 0) = 200;
  s.limits(2, 2);
  s.orientation(1);
  std::vector<uint8_t> ex = dst.mem;
  ex[dst.offset(0, 0, 3)] = 10, ex[dst.offset(0, 0, 2)] = 20;
  ex[dst.offset(0, 1, 3)] = 30, ex[dst.offset(0, 1, 2)] = 40;
  ex[dst.offset(1, 0, 1)] = 100, ex[dst.offset(2, 0, 1)] = 200;
  ASSERT_EQ(run(s, Kind::kReduce, k420, dst, src, {0, 0, 6, 4}, 32768, 32768, 32768, 0), QEL_OK);
  EXPECT_EQ(dst.mem, ex);  // row 4 (and every other byte) keeps its value
}

// Orientation 3 with an odd left and an even run: the luma run starts one
// row nearer to row 0 and the rectangle's last row receives no luma.
TYPED_TEST(PlanarTest, OddLeftQuarterTurnStartsOneRowEarly) {
  auto& s = this->s;
  PlanarImage<TypeParam> src(4, 1, k420), dst(2, 6, k420);
  for (int32_t x = 0; x < 4; ++x) src.luma(x, 0) = uint8_t(11 * (x + 1));
  s.limits(4, 1);
  s.orientation(3);
  const std::vector<uint8_t> before = dst.mem;
  // offX one pixel: draw rectangle (1, 0, 5, 1), N = 4, t = 1.
  ASSERT_EQ(run(s, Kind::kReduce, k420, dst, src, {0, 0, 6, 2}, 32768, 32768, 32768, 0), QEL_OK);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(dst.luma(1, i), src.luma(i, 0)) << i;
  EXPECT_EQ(dst.luma(1, 4), before[dst.offset(0, 1, 4)]);
}

// An odd 4:2:0 run stores one luma column more than the rectangle holds,
// that of column right, and the chroma value holding it.
TYPED_TEST(PlanarTest, OddRunOfFiveStoresSixLumaAndThreeChroma) {
  auto& s = this->s;
  std::mt19937 rng(4);
  for (Kind kind : {Kind::kReduce, Kind::kNearest, Kind::kBilinear}) {
    PlanarImage<TypeParam> src(12, 2, k420), dst(12, 2, k420);
    src.randomize(rng);
    s.limits(12, 2);
    const std::vector<uint8_t> before = dst.mem;
    ASSERT_EQ(run(s, kind, k420, dst, src, {2, 0, 7, 1}, 32768, 32768, 0, 0), QEL_OK);
    for (int32_t x = 0; x < 12; ++x) {
      const bool stored = x >= 2 && x < 8;
      // Bilinear at ratio 1 reads rows -1 and 0 as row 0 and column c alone.
      EXPECT_EQ(dst.luma(x, 0), stored ? src.luma(x, 0) : before[dst.offset(0, x, 0)])
          << kindName(kind) << " " << x;
    }
    for (int32_t c = 0; c < 6; ++c) {
      const bool stored = c >= 1 && c < 4;
      EXPECT_EQ(dst.u(c, 0), stored ? src.u(c, 0) : before[dst.offset(1, c, 0)])
          << kindName(kind) << " " << c;
    }
  }
}

// 4:2:2 runs of three in orientation 1: three luma rows; chroma value 0 in
// the first two rows of the run, chroma value 1 in the third alone.  The
// reducer and the nearest expander agree on this, except that the codec's
// reducer repeats the last luma value and chroma value of a run into an odd
// destination's last ones.
TYPED_TEST(PlanarTest, QuarterTurned422RunOfThree) {
  auto& s = this->s;
  PlanarImage<TypeParam> src(3, 1, k422);
  for (int32_t x = 0; x < 3; ++x) src.luma(x, 0) = uint8_t(40 + x);
  src.u(0, 0) = 1, src.u(1, 0) = 2, src.v(0, 0) = 3, src.v(1, 0) = 4;
  s.limits(3, 1);
  s.orientation(1);
  for (Kind kind : {Kind::kReduce, Kind::kNearest}) {
    const bool repeats = Copy<TypeParam>::kCodec && kind == Kind::kReduce;
    PlanarImage<TypeParam> dst(1, 3, k422);
    ASSERT_EQ(run(s, kind, k422, dst, src, {0, 0, 3, 1}, 32768, 32768, 0, 0), QEL_OK);
    EXPECT_EQ(dst.luma(0, 2), 40) << kindName(kind);
    EXPECT_EQ(dst.luma(0, 1), 41);
    EXPECT_EQ(dst.luma(0, 0), repeats ? 41 : 42);
    EXPECT_EQ(dst.u(0, 2), 1);
    EXPECT_EQ(dst.u(0, 1), 1);
    EXPECT_EQ(dst.u(0, 0), repeats ? 1 : 2);
    EXPECT_EQ(dst.v(0, 1), 3);
    EXPECT_EQ(dst.v(0, 0), repeats ? 3 : 4);
  }
}

// Bilinear doubling of a 2 x 2 source (luma 10, 20 / 30, 40): rows 0 to 2
// are 10, 15, 20, 20 and row 3 is 20, 25, 30, 30.  Rows are not limited, so
// srcLimitHeight 1 changes nothing; srcLimitWidth 1 stops every column at 0.
TYPED_TEST(PlanarTest, BilinearDoubling) {
  auto& s = this->s;
  PlanarImage<TypeParam> src(2, 2, k420);
  src.luma(0, 0) = 10, src.luma(1, 0) = 20, src.luma(0, 1) = 30, src.luma(1, 1) = 40;
  src.u(0, 0) = 90, src.v(0, 0) = 160;
  struct Case {
    int32_t limitW, limitH;
    uint8_t rows[4][4];
  };
  const Case cases[] = {
      {2, 2, {{10, 15, 20, 20}, {10, 15, 20, 20}, {10, 15, 20, 20}, {20, 25, 30, 30}}},
      {2, 1, {{10, 15, 20, 20}, {10, 15, 20, 20}, {10, 15, 20, 20}, {20, 25, 30, 30}}},
      {1, 2, {{10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}, {20, 20, 20, 20}}},
  };
  for (const Case& c : cases) {
    PlanarImage<TypeParam> dst(4, 4, k420);
    s.limits(c.limitW, c.limitH);
    ASSERT_EQ(run(s, Kind::kBilinear, k420, dst, src, {0, 0, 4, 4}, 65536, 65536, 0, 0), QEL_OK);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x)
        EXPECT_EQ(dst.luma(x, y), c.rows[y][x])
            << c.limitW << "x" << c.limitH << " " << x << "," << y;
    for (int32_t r = 0; r < 2; ++r)
      for (int32_t k = 0; k < 2; ++k) {
        EXPECT_EQ(dst.u(k, r), 90);
        EXPECT_EQ(dst.v(k, r), 160);
      }
  }
}

// With an even first column the left and right chroma taps lie in one
// chroma column: no horizontal chroma blend, while the luma blends.
TYPED_TEST(PlanarTest, BilinearChromaOfAnEvenFirstColumnHasNoHorizontalBlend) {
  auto& s = this->s;
  PlanarImage<TypeParam> src(4, 2, k420), dst(8, 2, k420);
  for (int32_t x = 0; x < 4; ++x) src.luma(x, 0) = src.luma(x, 1) = uint8_t(20 * x);
  src.u(0, 0) = 0, src.u(1, 0) = 200, src.v(0, 0) = 50, src.v(1, 0) = 150;
  s.limits(4, 2);
  // Ratio 2 along x, 1 along y: columns at half-pixel steps from column 0.
  ASSERT_EQ(run(s, Kind::kBilinear, k420, dst, src, {0, 0, 8, 2}, 65536, 32768, 0, 0), QEL_OK);
  EXPECT_EQ(dst.luma(1, 0), 10);  // luma blends columns 0 and 1
  const uint8_t u[4] = {0, 0, 200, 200}, v[4] = {50, 50, 150, 150};
  for (int32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(dst.u(k, 0), u[k]) << k;
    EXPECT_EQ(dst.v(k, 0), v[k]) << k;
  }
}

// The nearest expanders read neither source limit.
TYPED_TEST(PlanarTest, NearestIgnoresTheSourceLimits) {
  auto& s = this->s;
  std::mt19937 rng(5);
  for (int32_t f : {k420, k422}) {
    PlanarImage<TypeParam> src(7, 5, f), a(17, 11, f), b(17, 11, f);
    src.randomize(rng);
    s.limits(7, 5);
    ASSERT_EQ(run(s, Kind::kNearest, f, a, src, {0, 0, 17, 11}, 80000, 70000, 0, 0), QEL_OK);
    s.limits(1, 1);
    ASSERT_EQ(run(s, Kind::kNearest, f, b, src, {0, 0, 17, 11}, 80000, 70000, 0, 0), QEL_OK);
    EXPECT_EQ(a.mem, b.mem);
  }
}

// Codec, odd destination sizes: a 3 x 2 destination repeats its last luma
// column into the padding column and its chroma value; a 4 x 3 one repeats
// luma column 2 and chroma column 0 into the last ones, and its last row
// into the padding row below.
TEST(PlanarCodec, OddDestinationSizesRepeatTheLastValues) {
  Scalers<qel_Image> s;
  PlanarImage<qel_Image> src(3, 2, k420), dst(3, 2, k420);
  const uint8_t luma[2][3] = {{10, 20, 30}, {40, 50, 60}};
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) src.luma(x, y) = luma[y][x];
  src.u(0, 0) = 100, src.u(1, 0) = 110;
  s.limits(3, 2);
  ASSERT_EQ(run(s, Kind::kReduce, k420, dst, src, {0, 0, 3, 2}, 32768, 32768, 0, 0), QEL_OK);
  const uint8_t want[2][4] = {{10, 20, 30, 30}, {40, 50, 60, 60}};
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(dst.luma(x, y), want[y][x]) << x << "," << y;
  EXPECT_EQ(dst.u(0, 0), 100);
  EXPECT_EQ(dst.u(1, 0), 100);

  PlanarImage<qel_Image> tall(4, 3, k420), out(4, 3, k420);
  std::mt19937 rng(6);
  tall.randomize(rng);
  s.limits(4, 3);
  ASSERT_EQ(run(s, Kind::kReduce, k420, out, tall, {0, 0, 4, 3}, 32768, 32768, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(out.luma(x, y), tall.luma(x, y));
    EXPECT_EQ(out.luma(3, y), out.luma(2, y)) << y;
  }
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(out.luma(x, 3), out.luma(x, 2)) << x;
  for (int32_t r = 0; r < 2; ++r) {
    EXPECT_EQ(out.u(0, r), tall.u(0, r));
    EXPECT_EQ(out.u(1, r), out.u(0, r));
    EXPECT_EQ(out.v(1, r), out.v(0, r));
  }
}

// Odd runs that reach the frame's far edge put their extra luma column at
// column W (0), row -1 (1), column -1 (2) or row H (3): no worker writes
// outside the planes, in any orientation.
TYPED_TEST(PlanarTest, OddRunsAtTheFarEdgeStayInside) {
  auto& s = this->s;
  std::mt19937 rng(7);
  for (Kind kind : {Kind::kReduce, Kind::kNearest, Kind::kBilinear}) {
    for (int32_t f : {k420, k422}) {
      for (int32_t o = 0; o < 4; ++o) {
        const bool turned = o == 1 || o == 3;
        const int32_t dw = turned ? 4 : 5, dh = turned ? 5 : 4;
        PlanarImage<TypeParam> src(5, 5, f), dst(dw, dh, f);
        src.randomize(rng);
        const std::vector<uint8_t> before = dst.mem;
        s.limits(5, 5);
        s.orientation(o);
        ASSERT_EQ(run(s, kind, f, dst, src, {0, 0, 5, 4}, 32768, 32768, 0, 0), QEL_OK);
        EXPECT_EQ(dst.outsidePlanes(dst.mem), dst.outsidePlanes(before))
            << kindName(kind) << " format " << f << " orientation " << o;
      }
    }
  }
}

// The accumulator holds the longest odd run: a rectangle as wide as the
// capacity touches no word of the next heap block.
TYPED_TEST(PlanarTest, FullCapacityOddRunStaysInsideTheAccumulator) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  for (int32_t f : {k420, k422}) {
    ASSERT_EQ(C::init(&s.reducer, f, 7, 0), QEL_OK);
    uint8_t* next = static_cast<uint8_t*>(C::heapMalloc(&s.heap, 64));
    ASSERT_NE(next, nullptr);
    std::memset(next, 0x5A, 64);
    PlanarImage<TypeParam> src(14, 4, f), dst(7, 2, f);
    std::mt19937 rng{uint32_t(f)};
    src.randomize(rng);
    s.limits(14, 4);
    const RectInt32 all{0, 0, 7, 2};
    ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &all, 16384, 16384, 0, 0), QEL_OK);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(next[i], 0x5A);
    EXPECT_EQ(C::heapChecks(&s.heap), 1);
  }
}

// Both scalers take the planar formats; an image without its V plane is
// refused before anything is drawn.
TYPED_TEST(PlanarTest, InitAcceptsAndCallsRefuseImagesWithoutPlanes) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  for (int32_t f : {k420, k422}) {
    EXPECT_EQ(C::init(&s.reducer, f, 8, 0), QEL_OK);
    EXPECT_EQ(C::init(&s.expander, f, 0, 0), QEL_OK);
    EXPECT_EQ(C::init(&s.expander, f, 1, 0), QEL_OK);
    PlanarImage<TypeParam> src(4, 4, f), dst(4, 4, f);
    s.limits(4, 4);
    dst.image.plane2 = nullptr;
    const std::vector<uint8_t> before = dst.mem;
    const RectInt32 all{0, 0, 4, 4};
    EXPECT_EQ(run(s, Kind::kReduce, f, dst, src, all, 32768, 32768, 0, 0), QEL_ERROR_PARAM);
    EXPECT_EQ(run(s, Kind::kNearest, f, dst, src, all, 32768, 32768, 0, 0), QEL_ERROR_PARAM);
    EXPECT_EQ(dst.mem, before);
  }
}

}  // namespace
}  // namespace scale_test
