// Semiplanar YUV workers of both copies: the reducer against the
// independent area model with the placement rules, every orientation of all
// six workers against orientation 0 turned, the worked cases (identity, 2 x 2
// means, odd runs, the shifted quarter turn, doubling, pass rows), stores
// that never leave the destination, and the codec's odd-edge copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "AreaReference.h"
#include "ScaleTestSupport.h"
#include "image/scale/TopBytes.h"

namespace scale_test {
namespace {

template <class ImageT>
class SemiplanarTest : public ::testing::Test {
 protected:
  Scalers<ImageT> s;
};

using Copies = ::testing::Types<qel_kst_tak_Image, qel_Image>;
TYPED_TEST_SUITE(SemiplanarTest, Copies);

enum class Kind { kReduce, kNearest, kBilinear };

// Runs one scaler of the fixture on the whole call.
template <class ImageT>
QelResult run(Scalers<ImageT>& s, Kind kind, int32_t format, TestImage<ImageT>& dst,
              TestImage<ImageT>& src, const RectInt32& rect, int32_t rx, int32_t ry, int32_t ox,
              int32_t oy) {
  using C = Copy<ImageT>;
  if (kind == Kind::kReduce) {
    EXPECT_EQ(C::init(&s.reducer, format, 64, 0), QEL_OK);
    return C::reduce2(&s.reducer, &dst.image, &src.image, &rect, rx, ry, ox, oy);
  }
  EXPECT_EQ(C::init(&s.expander, format, kind == Kind::kBilinear ? 1 : 0, 0), QEL_OK);
  return C::expand2(&s.expander, &dst.image, &src.image, &rect, rx, ry, ox, oy);
}

// The reducer's placement of draw-frame row y, value by value, with the
// mirror sizes W and H of the copy.
struct Placement {
  bool half;
  int32_t o, W, H, left, s, t;
  void luma(int32_t y, int32_t i, int32_t* col, int32_t* row) const {
    const int32_t x = left + i;
    switch (o) {
      case 0:
        *col = x, *row = y;
        break;
      case 1:
        *col = y, *row = H - 1 - left - s - i;
        break;
      case 2:
        *col = W - 1 - x, *row = H - 1 - y;
        break;
      default:
        *col = W - 1 - y, *row = left - t + i;
        break;
    }
  }
  // Chroma row and pair of pair k (the first of two rows for 4:2:2 turns).
  void chroma(int32_t y, int32_t k, int32_t* pair, int32_t* row) const {
    if (half) {
      switch (o) {
        case 0:
          *pair = (left >> 1) + k, *row = y >> 1;
          break;
        case 1:
          *pair = y >> 1, *row = ((H - 1 - left) >> 1) - s - k;
          break;
        case 2:
          *pair = (W - 1 - left - 2 * k) >> 1, *row = (H - 1 - y) >> 1;
          break;
        default:
          *pair = (W - 1 - y) >> 1, *row = (left >> 1) + k;
          break;
      }
      return;
    }
    switch (o) {
      case 0:
        *pair = ((left & ~1) + 2 * k) >> 1, *row = y;
        break;
      case 1:
        *pair = y >> 1, *row = H - 1 - left - 2 * k;
        break;
      case 2:
        *pair = (W - 1 - left - 2 * k) >> 1, *row = H - 1 - y;
        break;
      default:
        *pair = (W - 1 - y) >> 1, *row = left + 2 * k;
        break;
    }
  }
};

// Random geometry against the area model.  The model places luma and chroma
// by the placement rules, lets later rows overwrite shared chroma, stores only
// inside the destination's planes, and carries the codec's rules: 4:2:2 runs
// of whole pairs in orientations 0 and 2, the repeated last value for odd
// destination sizes and the partner copies of odd edges.
TYPED_TEST(SemiplanarTest, ReducerMatchesTheAreaModelOnRandomGeometry) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(4242);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int32_t formats[] = {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU422_SEMIPLANAR,
                             QEL_FORMAT_YVU420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR};
  for (int iter = 0; iter < 400; ++iter) {
    const int32_t f = formats[iter % 4];
    const bool half = is420(f);
    const int32_t sw = uni(1, 21), sh = uni(1, 17), dw = uni(1, 15), dh = uni(1, 13);
    const int32_t o = uni(0, 3);
    const int32_t ratioX = uni(2000, 32768), ratioY = iter % 5 == 0 ? 32768 : uni(2000, 32768);
    const int32_t offX = iter % 3 == 0 ? 32768 * uni(-2, 3) : uni(-90000, 90000);
    const int32_t offY = iter % 4 == 0 ? 0 : uni(-90000, 90000);
    const int32_t lw = uni(1, sw), lh = uni(1, sh);
    const bool turned = o == 1 || o == 3;
    const int32_t fw = turned ? dh : dw, fh = turned ? dw : dh;
    RectInt32 rect{uni(-1, fw - 1), uni(-1, fh - 1), 0, 0};
    rect.right = rect.left + uni(1, fw + 1);
    rect.bottom = rect.top + uni(1, fh + 1);

    TestImage<TypeParam> src(sw, sh, f), dst(dw, dh, f);
    src.randomize(rng);
    dst.randomize(rng);
    std::vector<uint8_t> ex = dst.mem;
    ASSERT_EQ(C::init(&s.reducer, f, fw, 0), QEL_OK);
    s.limits(lw, lh);
    s.orientation(o);

    const int64_t rx = (ratioX + 4) >> 3, ry = (ratioY + 4) >> 3;
    const int64_t ox = (int64_t{offX} + 4) >> 3, oy = (int64_t{offY} + 4) >> 3;
    auto ceilQ12 = [](int64_t v) { return (v + 4095) >> 12; };
    const int64_t left = std::max<int64_t>({rect.left, 0, ceilQ12(ox)});
    const int64_t top = std::max<int64_t>({rect.top, 0, ceilQ12(oy)});
    const int64_t right = std::min<int64_t>({rect.right, fw, ceilQ12(sw * rx + ox)});
    const int64_t bottom = std::min<int64_t>({rect.bottom, fh, ceilQ12(sh * ry + oy)});
    if (left < right && top < bottom) {
      const int32_t n = int32_t(right - left);
      const bool codec = C::kCodec;
      const int32_t L = half ? (n + 1) & ~1 : (codec && !turned) ? (n + 1) & ~1 : n;
      const int32_t P = half ? L / 2 : (n + 1) >> 1;
      const bool oddDst = codec && ((dw | dh) & 1);
      const int32_t W = dst.lumaCols() > dw ? dst.lumaCols() : dw;
      const int32_t H = codec ? dst.lumaRows() : dh;
      Placement pl{half, o, codec ? dst.lumaCols() : dw, H, int32_t(left), 0, 0};
      if (half) {
        pl.s = ((H - 1 - left) % 2 == 0 && H - left - L > 0) ? 1 : 0;
        pl.t = int32_t(left & 1);
      }
      (void)W;
      const AreaAxis ax{rx, ox, lw - 1}, ay{ry, oy, lh - 1};
      const int64_t floorCol = (4096 * left - ox) / rx;  // numerator >= 0
      const int64_t col0 = std::min<int64_t>(floorCol, lw - 1);
      const int64_t c0 = (floorCol + 1) * rx + ox - 4096 * left;
      const int64_t p0 = col0 >> 1;
      const AreaAxis axc{rx, 4096 * left + c0 - (p0 + 1) * rx, (lw - 1) >> 1};
      std::vector<uint8_t> lum(L), chr(2 * P);
      for (int32_t y = int32_t(top); y < bottom; ++y) {
        for (int32_t i = 0; i < L; ++i) {
          if (oddDst && L > 1 && i == L - 1) {
            lum[i] = lum[i - 1];
            continue;
          }
          lum[i] = uint8_t(areaMean(ax, ay, left + i, y, [&](int64_t c, int64_t r) {
            return uint32_t(src.luma(int32_t(c), int32_t(r)));
          }));
        }
        for (int32_t k = 0; k < P; ++k) {
          for (int b = 0; b < 2; ++b) {
            if (oddDst && P > 1 && k == P - 1) {
              chr[2 * k + b] = chr[2 * k - 2 + b];
              continue;
            }
            chr[2 * k + b] = uint8_t(areaMean(axc, ay, left + k, y, [&](int64_t c, int64_t r) {
              return uint32_t(src.pair(int32_t(c), int32_t(half ? r >> 1 : r))[b]);
            }));
          }
        }
        std::vector<std::pair<int32_t, int32_t>> stored;
        for (int32_t i = 0; i < L; ++i) {
          int32_t col, row;
          pl.luma(y, i, &col, &row);
          if (col < 0 || row < 0 || col >= dst.lumaCols() || row >= dst.lumaRows()) continue;
          ex[dst.pixelOffset(col, row)] = lum[i];
          stored.push_back({col, row});
        }
        for (int32_t k = 0; k < P; ++k) {
          int32_t pair, row;
          pl.chroma(y, k, &pair, &row);
          const int rows = (!half && turned && 2 * k + 1 < L) ? 2 : 1;
          for (int j = 0; j < rows; ++j) {
            const int32_t rr = row + (o == 1 ? -j : j);
            if (pair < 0 || rr < 0 || pair >= dst.chromaPairs() || rr >= dst.chromaRows()) continue;
            ex[dst.pairOffset(pair, rr)] = chr[2 * k];
            ex[dst.pairOffset(pair, rr) + 1] = chr[2 * k + 1];
          }
        }
        if (codec) {
          const bool oddBottom = (bottom & 1) && y == bottom - 1;
          int dc = 0, dr = 0;
          if (turned && ((y == pl.W - 2 && (dw & 1)) || (oddBottom && y < pl.W - 1)))
            dc = o == 1 ? 1 : -1;
          if (!turned && half && ((y == H - 2 && (dh & 1)) || (oddBottom && y < H - 1)))
            dr = o == 0 ? 1 : -1;
          for (auto [col, row] : stored) {
            const int32_t c2 = col + dc, r2 = row + dr;
            if ((dc || dr) && c2 >= 0 && r2 >= 0 && c2 < dst.lumaCols() && r2 < dst.lumaRows()) {
              ex[dst.pixelOffset(c2, r2)] = ex[dst.pixelOffset(col, row)];
            }
          }
        }
      }
    }
    ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &rect, ratioX, ratioY, offX, offY),
              QEL_OK);
    ASSERT_EQ(dst.mem, ex) << "iteration " << iter << " format " << f << " orientation " << o
                           << " rect " << rect.left << "," << rect.top << "," << rect.right << ","
                           << rect.bottom;
  }
}

// The engine's semiplanar expanders against the closed form of their
// positions on random geometry: column floor((sx0 + i step) / 2^15), pair
// (x0 >> 1) + floor((frac0 + k step) / 2^15), rows from their own position;
// taps and weights as the workers define them, every read kept inside the
// source.
TEST(SemiplanarEngine, ExpandersMatchTheClosedFormOnRandomGeometry) {
  Scalers<qel_kst_tak_Image> s;
  std::mt19937 rng(515);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto floorQ15 = [](int64_t a) { return a >= 0 ? a / 32768 : -((-a + 32767) / 32768); };
  const int32_t formats[] = {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR,
                             QEL_FORMAT_YVU420_SEMIPLANAR, QEL_FORMAT_YVU422_SEMIPLANAR};
  for (int iter = 0; iter < 400; ++iter) {
    const int32_t f = formats[iter % 4];
    const bool half = is420(f), bil = (iter / 4) % 2 == 1;
    const int32_t sw = uni(1, 11), sh = uni(1, 11), dw = uni(1, 25), dh = uni(1, 25);
    const int32_t o = uni(0, 3);
    const bool turned = o == 1 || o == 3;
    const int32_t ratioX = uni(16000, 150000), ratioY = uni(16000, 150000);
    const int32_t rsx = turned ? ratioY : ratioX, rsy = turned ? ratioX : ratioY;
    const int64_t offX = iter % 3 == 0 ? -int64_t(uni(0, 70000)) : 32768 * int64_t(uni(-2, 3));
    const int64_t offY = iter % 5 == 0 ? -int64_t(uni(0, 70000)) : 32768 * int64_t(uni(-2, 3));
    const int32_t lw = bil ? uni(1, sw) : sw;
    const int32_t fw = turned ? dh : dw, fh = turned ? dw : dh;
    RectInt32 rect{uni(-1, fw - 1), uni(-1, fh - 1), 0, 0};
    rect.right = rect.left + uni(1, fw + 1);
    rect.bottom = rect.top + uni(1, fh + 1);

    TestImage<qel_kst_tak_Image> src(sw, sh, f), dst(dw, dh, f);
    src.randomize(rng);
    dst.randomize(rng);
    std::vector<uint8_t> ex = dst.mem;
    ASSERT_EQ(Copy<qel_kst_tak_Image>::init(&s.expander, f, bil ? 1 : 0, 0), QEL_OK);
    s.limits(lw, sh);
    s.orientation(o);

    const int64_t left = std::max<int64_t>({rect.left, 0, std::max<int64_t>(offX >> 15, 0)});
    const int64_t top = std::max<int64_t>({rect.top, 0, std::max<int64_t>(offY >> 15, 0)});
    const int64_t right =
        std::min<int64_t>({rect.right, fw, (sw * int64_t{rsx} + offX + 32767) >> 15});
    const int64_t bottom =
        std::min<int64_t>({rect.bottom, fh, (sh * int64_t{rsy} + offY + 32767) >> 15});
    if (left < right && top < bottom) {
      const int32_t n = int32_t(right - left);
      const int32_t L = half ? (n + 1) & ~1 : n, P = half ? L / 2 : (n + 1) >> 1;
      const Placement pl{half, o, dw, dh, int32_t(left), 0, 0};
      const int64_t step = (int64_t{1} << 30) / rsx;
      const int64_t sx0 = ((left * 32768 - offX) * 32768) / rsx;
      const int64_t x0 = floorQ15(sx0), frac0 = sx0 - 32768 * x0;
      const int32_t srcPairs = (sw + 1) / 2, srcChromaRows = half ? (sh + 1) / 2 : sh;
      const int32_t lastPair = std::min((lw - 1) >> 1, srcPairs - 1);
      auto clampTo = [](int64_t v, int64_t last) {
        return int32_t(std::clamp<int64_t>(v, 0, last));
      };
      auto blendOf = [](uint32_t fy, uint32_t u, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        const uint32_t g = 32768 - fy, wtl = (g * u) >> 8, wtr = (g * (32768 - u)) >> 8;
        const uint32_t wbl = (fy * u) >> 8, wbr = (1u << 22) - wtl - wtr - wbl;
        return uint8_t((wtl * a + wtr * b + wbl * c + wbr * d + (1u << 21)) >> 22);
      };
      for (int32_t y = int32_t(top); y < bottom; ++y) {
        const int64_t sy = ((int64_t{y} * 32768 - offY) * 32768) / rsy;
        const int64_t r = floorQ15(sy);
        const uint32_t fy = uint32_t(sy - 32768 * r);
        const int64_t rowA = r <= 0 ? 0 : r - 1, rowB = r <= 0 ? 0 : r;
        for (int32_t i = 0; i < L; ++i) {
          const int64_t p = sx0 + i * step, c = floorQ15(p);
          uint8_t v;
          if (!bil) {
            v = src.luma(clampTo(c, sw - 1), clampTo(r, sh - 1));
          } else {
            const int32_t cl = clampTo(c, lw - 1), cr = clampTo(c + 1, lw - 1);
            const int32_t ra = clampTo(rowA, sh - 1), rb = clampTo(rowB, sh - 1);
            v = blendOf(fy, uint32_t(32768 - (p - 32768 * c)), src.luma(cl, ra), src.luma(cr, ra),
                        src.luma(cl, rb), src.luma(cr, rb));
          }
          int32_t col, row;
          pl.luma(y, i, &col, &row);
          if (col >= 0 && row >= 0 && col < dw && row < dh) ex[dst.pixelOffset(col, row)] = v;
        }
        if (!bil && half && (y - top) % 2 != 0) continue;  // nearest 4:2:0: pass rows only
        for (int32_t k = 0; k < P; ++k) {
          const int64_t p = frac0 + k * step, adv = floorQ15(p);
          uint8_t v[2];
          for (int b = 0; b < 2; ++b) {
            if (!bil) {
              v[b] = src.pair(clampTo((x0 >> 1) + adv, srcPairs - 1),
                              clampTo(half ? r >> 1 : r, srcChromaRows - 1))[b];
            } else {
              const int32_t pa = clampTo((x0 >> 1) + adv, lastPair),
                            pb = clampTo(((x0 + 1) >> 1) + adv, lastPair);
              const int32_t ca = clampTo(half ? rowA >> 1 : rowA, srcChromaRows - 1);
              const int32_t cb = clampTo(half ? rowB >> 1 : rowB, srcChromaRows - 1);
              v[b] = blendOf(fy, uint32_t(32768 - (p - 32768 * adv)), src.pair(pa, ca)[b],
                             src.pair(pb, ca)[b], src.pair(pa, cb)[b], src.pair(pb, cb)[b]);
            }
          }
          int32_t pair, row;
          pl.chroma(y, k, &pair, &row);
          const int rows = (!half && turned && 2 * k + 1 < L) ? 2 : 1;
          for (int j = 0; j < rows; ++j) {
            const int32_t rr = row + (o == 1 ? -j : j);
            if (pair < 0 || rr < 0 || pair >= dst.chromaPairs() || rr >= dst.chromaRows()) continue;
            ex[dst.pairOffset(pair, rr)] = v[0];
            ex[dst.pairOffset(pair, rr) + 1] = v[1];
          }
        }
      }
    }
    ASSERT_EQ(Copy<qel_kst_tak_Image>::expand2(&s.expander, &dst.image, &src.image, &rect, ratioX,
                                               ratioY, offX, offY),
              QEL_OK);
    ASSERT_EQ(dst.mem, ex) << "iteration " << iter << " format " << f << " bilinear " << bil
                           << " orientation " << o;
  }
}

// Orientation k equals orientation 0 turned, for the reducer and both
// expanders, on even frames that the source covers whole.  A turned
// destination chroma sample takes the orientation-0 chroma of the draw-frame
// pixel under it that was drawn last.
TYPED_TEST(SemiplanarTest, EveryOrientationIsOrientationZeroTurned) {
  auto& s = this->s;
  std::mt19937 rng(8);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int32_t formats[] = {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR,
                             QEL_FORMAT_YVU420_SEMIPLANAR, QEL_FORMAT_YVU422_SEMIPLANAR};
  for (int iter = 0; iter < 48; ++iter) {
    const int32_t f = formats[iter % 4];
    const Kind kind = Kind(iter / 4 % 3);
    const bool half = is420(f);
    const int32_t fw = 2 * uni(1, 8), fh = 2 * uni(1, 8);
    const int32_t ax = kind == Kind::kReduce ? uni(6000, 32768) : uni(20000, 140000);
    const int32_t ay = kind == Kind::kReduce ? uni(6000, 32768) : uni(20000, 140000);
    const int32_t sw = int32_t((int64_t{fw} * 32768 + ax - 1) / ax) + 1;
    const int32_t sh = int32_t((int64_t{fh} * 32768 + ay - 1) / ay) + 1;
    TestImage<TypeParam> src(sw, sh, f);
    src.randomize(rng);
    s.limits(sw, sh);
    const RectInt32 rect{0, 0, fw, fh};
    TestImage<TypeParam> base(fw, fh, f);
    s.orientation(0);
    ASSERT_EQ(run(s, kind, f, base, src, rect, ax, ay, 0, 0), QEL_OK);
    for (int32_t o = 1; o < 4; ++o) {
      const bool turned = o == 1 || o == 3;
      const int32_t dw = turned ? fh : fw, dh = turned ? fw : fh;
      TestImage<TypeParam> out(dw, dh, f);
      std::vector<uint8_t> ex = out.mem;
      // Draw-frame pixel that lands on each destination pixel.
      std::vector<int32_t> drawX(size_t(dw) * dh), drawY(size_t(dw) * dh);
      for (int32_t y = 0; y < fh; ++y) {
        for (int32_t x = 0; x < fw; ++x) {
          int32_t col, row;
          orient(o, dw, dh, x, y, &col, &row);
          ex[out.pixelOffset(col, row)] = base.luma(x, y);
          drawX[size_t(row) * dw + col] = x;
          drawY[size_t(row) * dw + col] = y;
        }
      }
      for (int32_t row = 0; row < out.chromaRows(); ++row) {
        for (int32_t pair = 0; pair < out.chromaPairs(); ++pair) {
          int32_t bx = -1, by = -1;
          for (int32_t r = half ? 2 * row : row; r < (half ? 2 * row + 2 : row + 1); ++r) {
            for (int32_t c = 2 * pair; c < 2 * pair + 2; ++c) {
              const size_t at = size_t(r) * dw + c;
              if (drawY[at] > by) bx = drawX[at], by = drawY[at];
            }
          }
          const uint8_t* from = base.pair(bx >> 1, half ? by >> 1 : by);
          ex[out.pairOffset(pair, row)] = from[0];
          ex[out.pairOffset(pair, row) + 1] = from[1];
        }
      }
      s.orientation(o);
      const int32_t rx = kind == Kind::kReduce || !turned ? ax : ay;
      const int32_t ry = kind == Kind::kReduce || !turned ? ay : ax;
      ASSERT_EQ(run(s, kind, f, out, src, rect, rx, ry, 0, 0), QEL_OK);
      ASSERT_EQ(out.mem, ex) << "iteration " << iter << " kind " << int(kind) << " orientation "
                             << o;
    }
  }
}

template <class ImageT>
void fillPattern(TestImage<ImageT>& im) {
  for (int32_t y = 0; y < im.lumaRows(); ++y)
    for (int32_t x = 0; x < im.lumaCols(); ++x) im.luma(x, y) = uint8_t(16 * y + 3 * x + 1);
  for (int32_t r = 0; r < im.chromaRows(); ++r)
    for (int32_t k = 0; k < im.chromaPairs(); ++k) {
      im.pair(k, r)[0] = uint8_t(100 + 20 * r + 2 * k);
      im.pair(k, r)[1] = uint8_t(30 + 10 * r + 5 * k);
    }
}

TYPED_TEST(SemiplanarTest, ReducerIdentityAndTwoByTwoMeans) {
  auto& s = this->s;
  const int32_t f = QEL_FORMAT_YUV420_SEMIPLANAR;
  TestImage<TypeParam> src(8, 8, f);
  std::mt19937 rng(1);
  src.randomize(rng);
  s.limits(8, 8);
  TestImage<TypeParam> same(8, 8, f);
  ASSERT_EQ(run(s, Kind::kReduce, f, same, src, {0, 0, 8, 8}, 32768, 32768, 0, 0), QEL_OK);
  EXPECT_EQ(same.mem, src.mem);

  TestImage<TypeParam> half(4, 4, f);
  ASSERT_EQ(run(s, Kind::kReduce, f, half, src, {0, 0, 4, 4}, 16384, 16384, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      const int sum = src.luma(2 * x, 2 * y) + src.luma(2 * x + 1, 2 * y) +
                      src.luma(2 * x, 2 * y + 1) + src.luma(2 * x + 1, 2 * y + 1);
      EXPECT_EQ(half.luma(x, y), sum / 4);
    }
  // Chroma row r: the mean of two neighbouring pairs of source row 2r + 1.
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t k = 0; k < 2; ++k)
      for (int b = 0; b < 2; ++b)
        EXPECT_EQ(half.pair(k, r)[b],
                  (src.pair(2 * k, 2 * r + 1)[b] + src.pair(2 * k + 1, 2 * r + 1)[b]) / 2);
}

// An odd run of 4:2:0 stores one luma column more than the rectangle holds,
// that of column right, with the pair holding it.
TYPED_TEST(SemiplanarTest, OddRunStoresTheNextColumn) {
  auto& s = this->s;
  const int32_t f = QEL_FORMAT_YUV420_SEMIPLANAR;
  TestImage<TypeParam> src(10, 2, f), dst(10, 2, f);
  fillPattern(src);
  s.limits(10, 2);
  const std::vector<uint8_t> before = dst.mem;
  ASSERT_EQ(run(s, Kind::kReduce, f, dst, src, {2, 0, 7, 1}, 32768, 32768, 0, 0), QEL_OK);
  for (int32_t x = 0; x < 10; ++x) {
    const bool stored = x >= 2 && x < 8;
    EXPECT_EQ(dst.luma(x, 0), stored ? src.luma(x, 0) : before[dst.pixelOffset(x, 0)]) << x;
  }
  for (int32_t k = 0; k < 5; ++k) {
    const bool stored = k >= 1 && k < 4;
    EXPECT_EQ(dst.pair(k, 0)[0], stored ? src.pair(k, 0)[0] : before[dst.pairOffset(k, 0)]) << k;
  }
}

// A 2 x 1 source into a 4 x 6 destination, orientation 1, offX one pixel:
// the draw rectangle is (1, 0, 3, 1) and the run shifts one row up.
TYPED_TEST(SemiplanarTest, ShiftedQuarterTurn) {
  auto& s = this->s;
  const int32_t f = QEL_FORMAT_YUV420_SEMIPLANAR;
  TestImage<TypeParam> src(2, 1, f), dst(4, 6, f);
  src.luma(0, 0) = 11, src.luma(1, 0) = 22;
  src.pair(0, 0)[0] = 33, src.pair(0, 0)[1] = 44;
  s.limits(2, 1);
  s.orientation(1);
  const std::vector<uint8_t> before = dst.mem;
  ASSERT_EQ(run(s, Kind::kReduce, f, dst, src, {0, 0, 6, 4}, 32768, 32768, 32768, 0), QEL_OK);
  std::vector<uint8_t> ex = before;
  ex[dst.pixelOffset(0, 3)] = 11;
  ex[dst.pixelOffset(0, 2)] = 22;
  ex[dst.pairOffset(0, 1)] = 33;
  ex[dst.pairOffset(0, 1) + 1] = 44;
  if (Copy<TypeParam>::kCodec) {
    // The codec copies a run that ends at an odd bottom into the partner
    // column of its pixel pairs.
    ex[dst.pixelOffset(1, 3)] = 11;
    ex[dst.pixelOffset(1, 2)] = 22;
  }
  EXPECT_EQ(dst.mem, ex);
}

TYPED_TEST(SemiplanarTest, NearestDoublingAndPassRows) {
  auto& s = this->s;
  const int32_t f = QEL_FORMAT_YUV420_SEMIPLANAR;
  TestImage<TypeParam> src(4, 4, f), dst(8, 8, f);
  fillPattern(src);
  s.limits(4, 4);
  ASSERT_EQ(run(s, Kind::kNearest, f, dst, src, {0, 0, 8, 8}, 65536, 65536, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(dst.luma(x, y), src.luma(x / 2, y / 2));
  for (int32_t j = 0; j < 4; ++j)
    for (int32_t k = 0; k < 4; ++k)
      EXPECT_EQ(std::memcmp(dst.pair(k, j), src.pair(k / 2, j / 2), 2), 0);

  // Rows 1 to 4: pass rows 1 and 3 write chroma rows 0 and 1; row 2 keeps.
  TestImage<TypeParam> band(8, 8, f);
  const std::vector<uint8_t> before = band.mem;
  ASSERT_EQ(run(s, Kind::kNearest, f, band, src, {0, 1, 8, 5}, 65536, 65536, 0, 0), QEL_OK);
  EXPECT_NE(band.pair(0, 0)[0], before[band.pairOffset(0, 0)]);
  EXPECT_NE(band.pair(0, 1)[0], before[band.pairOffset(0, 1)]);
  if (Copy<TypeParam>::kCodec) {
    // The codec fills the chroma row an odd bottom leaves out from the row
    // before it.
    EXPECT_EQ(std::memcmp(band.pair(0, 2), band.pair(0, 1), 2), 0);
  } else {
    EXPECT_EQ(band.pair(0, 2)[0], before[band.pairOffset(0, 2)]);
  }
}

// At 1:1 the bilinear expander blends source rows r - 1 and r with the
// whole weight on r - 1 (rows 0 and 1 both read row 0) and columns exactly:
// the luma comes out moved down by one row.  4:2:0 chroma row k is written
// last by row 2k + 1, which reads chroma row (2k) >> 1 = k, so it stays the
// source's; 4:2:2 chroma moves down with the luma.  Nearest is the copy.
TYPED_TEST(SemiplanarTest, OneToOneBilinearMovesTheLumaDownOneRow) {
  for (const int32_t f : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR}) {
    for (const Kind kind : {Kind::kNearest, Kind::kBilinear}) {
      auto& s = this->s;
      std::mt19937 rng(uint32_t(f) * 7 + (kind == Kind::kBilinear ? 1 : 0));
      const int32_t w = 37, h = 24;
      TestImage<TypeParam> src(w, h, f), dst(w, h, f);
      src.randomize(rng);
      dst.randomize(rng);
      s.limits(w, h);
      ASSERT_EQ(run(s, kind, f, dst, src, {0, 0, w, h}, 32768, 32768, 0, 0), QEL_OK);
      const int32_t moved = kind == Kind::kBilinear ? 1 : 0;
      const bool chromaMoves = moved == 1 && f == QEL_FORMAT_YUV422_SEMIPLANAR;
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          ASSERT_EQ(dst.luma(x, y), src.luma(x, std::max(y - moved, 0)))
              << "format " << f << " moved " << moved << " at " << x << "," << y;
        }
      }
      const int32_t chromaRows = f == QEL_FORMAT_YUV420_SEMIPLANAR ? h / 2 : h;
      for (int32_t r = 0; r < chromaRows; ++r) {
        for (int32_t k = 0; k < (w + 1) / 2; ++k) {
          const int32_t from = chromaMoves ? std::max(r - 1, 0) : r;
          ASSERT_EQ(std::memcmp(dst.pair(k, r), src.pair(k, from), 2), 0)
              << "format " << f << " moved " << moved << " pair " << k << " row " << r;
        }
      }
    }
  }
}

TYPED_TEST(SemiplanarTest, BilinearDoublingChroma) {
  auto& s = this->s;
  const int32_t f = QEL_FORMAT_YVU420_SEMIPLANAR;
  TestImage<TypeParam> src(4, 4, f), dst(8, 8, f);
  fillPattern(src);
  s.limits(4, 4);
  ASSERT_EQ(run(s, Kind::kBilinear, f, dst, src, {0, 0, 8, 8}, 65536, 65536, 0, 0), QEL_OK);
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t k = 0; k < 4; k += 2)
      EXPECT_EQ(std::memcmp(dst.pair(k, r), dst.pair(k + 1, r), 2), 0);
  // Chroma row 2, written last by row 5 (taps in luma rows 1 and 2, fy one
  // half): the rounded mean of source chroma rows 0 and 1.
  for (int b = 0; b < 2; ++b)
    EXPECT_EQ(dst.pair(0, 2)[b], (src.pair(0, 0)[b] + src.pair(0, 1)[b] + 1) / 2);
}

// The engine's 4:2:2 nearest expander with a run of three.
TEST(SemiplanarEngine, Nearest422RunOfThree) {
  Scalers<qel_kst_tak_Image> s;
  const int32_t f = QEL_FORMAT_YUV422_SEMIPLANAR;
  TestImage<qel_kst_tak_Image> src(3, 1, f), dst(3, 1, f), turned(1, 3, f);
  fillPattern(src);
  s.limits(3, 1);
  ASSERT_EQ(run(s, Kind::kNearest, f, dst, src, {0, 0, 3, 1}, 32768, 32768, 0, 0), QEL_OK);
  for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(dst.luma(x, 0), src.luma(x, 0));
  EXPECT_EQ(std::memcmp(dst.pair(0, 0), src.pair(0, 0), 2), 0);
  EXPECT_EQ(std::memcmp(dst.pair(1, 0), src.pair(1, 0), 2), 0);
  s.orientation(1);
  ASSERT_EQ(run(s, Kind::kNearest, f, turned, src, {0, 0, 3, 1}, 32768, 32768, 0, 0), QEL_OK);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(turned.luma(0, 2 - i), src.luma(i, 0));
  EXPECT_EQ(std::memcmp(turned.pair(0, 2), src.pair(0, 0), 2), 0);
  EXPECT_EQ(std::memcmp(turned.pair(0, 1), src.pair(0, 0), 2), 0);
  EXPECT_EQ(std::memcmp(turned.pair(0, 0), src.pair(1, 0), 2), 0);
}

// The same bytes as either chroma order give the same bytes out.
TYPED_TEST(SemiplanarTest, BothChromaOrdersScaleAlike) {
  auto& s = this->s;
  std::mt19937 rng(12);
  for (Kind kind : {Kind::kReduce, Kind::kNearest, Kind::kBilinear}) {
    TestImage<TypeParam> a(9, 7, QEL_FORMAT_YUV420_SEMIPLANAR),
        b(9, 7, QEL_FORMAT_YVU420_SEMIPLANAR);
    a.randomize(rng);
    b.mem = a.mem;
    const bool up = kind != Kind::kReduce;
    TestImage<TypeParam> da(up ? 13 : 5, up ? 11 : 4, QEL_FORMAT_YUV420_SEMIPLANAR);
    TestImage<TypeParam> db(up ? 13 : 5, up ? 11 : 4, QEL_FORMAT_YVU420_SEMIPLANAR);
    s.limits(9, 7);
    const int32_t ratio = up ? 47000 : 19000;
    const RectInt32 all{0, 0, da.width(), da.height()};
    ASSERT_EQ(run(s, kind, QEL_FORMAT_YUV420_SEMIPLANAR, da, a, all, ratio, ratio, 0, 0), QEL_OK);
    ASSERT_EQ(run(s, kind, QEL_FORMAT_YVU420_SEMIPLANAR, db, b, all, ratio, ratio, 0, 0), QEL_OK);
    EXPECT_EQ(da.mem, db.mem);
  }
}

// Odd runs that reach the frame's far edge would put their extra luma
// column at column W (0), row -1 (1), column -1 (2) or row H (3): nothing
// may be written outside the planes, for any worker or orientation.
TYPED_TEST(SemiplanarTest, OddRunsAtTheFarEdgeStayInside) {
  auto& s = this->s;
  std::mt19937 rng(6);
  for (Kind kind : {Kind::kReduce, Kind::kNearest, Kind::kBilinear}) {
    for (int32_t f : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR}) {
      for (int32_t o = 0; o < 4; ++o) {
        const bool turned = o == 1 || o == 3;
        const int32_t dw = turned ? 4 : 5, dh = turned ? 5 : 4;
        TestImage<TypeParam> src(5, 5, f), dst(dw, dh, f);
        src.randomize(rng);
        const std::vector<uint8_t> before = dst.mem;
        s.limits(5, 5);
        s.orientation(o);
        ASSERT_EQ(run(s, kind, f, dst, src, {0, 0, 5, 4}, 32768, 32768, 0, 0), QEL_OK);
        // Compare every byte outside the planes' pixels: guards and slack.
        std::vector<uint8_t> outside = dst.mem, kept = before;
        for (int32_t y = 0; y < dst.lumaRows(); ++y)
          for (int32_t x = 0; x < dst.lumaCols(); ++x)
            outside[dst.pixelOffset(x, y)] = kept[dst.pixelOffset(x, y)] = 0;
        for (int32_t r = 0; r < dst.chromaRows(); ++r)
          for (int32_t k = 0; k < dst.chromaPairs(); ++k) {
            outside[dst.pairOffset(k, r)] = kept[dst.pairOffset(k, r)] = 0;
            outside[dst.pairOffset(k, r) + 1] = kept[dst.pairOffset(k, r) + 1] = 0;
          }
        EXPECT_EQ(outside, kept) << "kind " << int(kind) << " format " << f << " orientation " << o;
      }
    }
  }
}

// The accumulator holds the longest odd run: a 4:2:0 rectangle as wide as
// the capacity touches no word of the next heap block.
TYPED_TEST(SemiplanarTest, FullCapacityOddRunStaysInsideTheAccumulator) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  for (int32_t f : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR}) {
    ASSERT_EQ(C::init(&s.reducer, f, 7, 0), QEL_OK);
    uint8_t* next = static_cast<uint8_t*>(C::heapMalloc(&s.heap, 64));
    ASSERT_NE(next, nullptr);
    std::memset(next, 0x5A, 64);
    TestImage<TypeParam> src(14, 4, f), dst(7, 2, f);
    std::mt19937 rng(f);
    src.randomize(rng);
    s.limits(14, 4);
    const RectInt32 all{0, 0, 7, 2};
    ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &all, 16384, 16384, 0, 0), QEL_OK);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(next[i], 0x5A);
    EXPECT_EQ(C::heapChecks(&s.heap), 1);
  }
}

// Codec: odd destination sizes repeat the last luma value and pair, and the
// partner row of an odd-height 4:2:0 destination gets the last row's luma.
TEST(SemiplanarCodec, OddDestinationCopies) {
  Scalers<qel_Image> s;
  const int32_t f = QEL_FORMAT_YUV420_SEMIPLANAR;
  TestImage<qel_Image> src(10, 6, f), dst(5, 3, f);
  fillPattern(src);
  s.limits(10, 6);
  ASSERT_EQ(run(s, Kind::kReduce, f, dst, src, {0, 0, 5, 3}, 16384, 16384, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 3; ++y) {
    EXPECT_EQ(dst.luma(5, y), dst.luma(4, y)) << y;  // the pair's partner column
    EXPECT_NE(dst.luma(4, y), dst.luma(3, y));
  }
  for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(dst.luma(x, 3), dst.luma(x, 2)) << x;  // partner row
  for (int32_t r = 0; r < 2; ++r) EXPECT_EQ(std::memcmp(dst.pair(2, r), dst.pair(1, r), 2), 0);

  // 4:2:2 nearest, orientation 1, odd run: the last row repeats the pair of
  // the row before it.
  const int32_t g = QEL_FORMAT_YUV422_SEMIPLANAR;
  TestImage<qel_Image> row(6, 1, g), col(2, 5, g);
  fillPattern(row);
  s.limits(6, 1);
  s.orientation(1);
  ASSERT_EQ(run(s, Kind::kNearest, g, col, row, {0, 0, 5, 1}, 32768, 32768, 0, 0), QEL_OK);
  EXPECT_EQ(std::memcmp(col.pair(0, 4), row.pair(0, 0), 2), 0);
  EXPECT_EQ(std::memcmp(col.pair(0, 1), row.pair(1, 0), 2), 0);
  EXPECT_EQ(std::memcmp(col.pair(0, 0), row.pair(1, 0), 2), 0);
  // The strip's bottom is odd, so its luma is copied into the partner
  // column too.
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(col.luma(0, 4 - i), row.luma(i, 0));
    EXPECT_EQ(col.luma(1, 4 - i), row.luma(i, 0));
  }
}

}  // namespace
}  // namespace scale_test

namespace scale_test {
namespace {

// The vector store of reducer means gives the portable loop's bytes for
// every length, alignment and sum.
TEST(TopBytes, VectorTwinMatchesThePortableLoop) {
  std::mt19937 rng(3);
  std::vector<uint32_t> sums(300);
  for (uint32_t& v : sums) v = uint32_t(rng()) % (255u * (1u << 24) + 1);
  sums[0] = 255u << 24;  // the largest mean
  sums[1] = (1u << 24) - 1;
  for (int32_t offset = 0; offset < 4; ++offset) {
    for (int32_t count = 0; count < 70; ++count) {
      std::vector<uint8_t> a(80, 7), b(80, 7);
      qel::scale::storeTopBytesSse2(a.data() + offset, sums.data() + offset, count);
      qel::scale::storeTopBytesPortable(b.data() + offset, sums.data() + offset, count);
      ASSERT_EQ(a, b) << offset << "/" << count;
    }
  }
}

}  // namespace
}  // namespace scale_test
