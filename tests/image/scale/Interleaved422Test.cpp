// Interleaved 4:2:2 workers of both copies (ids 15..22): the reducer against
// the independent area model and the expanders against the closed form of
// their positions, with the placement rules and the codec's whole-pair runs,
// odd-size repetition and partner columns; every orientation against
// orientation 0 turned; every byte order giving the same values; the worked
// cases; stores that never leave the rows and an accumulator that holds the
// longest run.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "AreaReference.h"
#include "ScaleTestSupport.h"
#include "YuvTestImages.h"

namespace scale_test {
namespace {

constexpr int32_t kYuyv = QEL_FORMAT_YUV422_YUYV;
constexpr int32_t kYyuv = QEL_FORMAT_YUV422_YYUV;

template <class ImageT>
class Interleaved422Test : public ::testing::Test {
 protected:
  Scalers<ImageT> s;
};

using Copies = ::testing::Types<qel_kst_tak_Image, qel_Image>;
TYPED_TEST_SUITE(Interleaved422Test, Copies);

enum class Kind { kReduce, kNearest, kBilinear };
const char* kindName(Kind k) {
  return k == Kind::kReduce ? "reduce" : k == Kind::kNearest ? "nearest" : "bilinear";
}

template <class ImageT>
QelResult run(Scalers<ImageT>& s, Kind kind, int32_t format, InterleavedImage<ImageT>& dst,
              InterleavedImage<ImageT>& src, const RectInt32& rect, int32_t rx, int32_t ry,
              int32_t ox, int32_t oy) {
  using C = Copy<ImageT>;
  if (kind == Kind::kReduce) {
    EXPECT_EQ(C::init(&s.reducer, format, 64, 0), QEL_OK);
    return C::reduce2(&s.reducer, &dst.image, &src.image, &rect, rx, ry, ox, oy);
  }
  EXPECT_EQ(C::init(&s.expander, format, kind == Kind::kBilinear ? 1 : 0, 0), QEL_OK);
  return C::expand2(&s.expander, &dst.image, &src.image, &rect, rx, ry, ox, oy);
}

// Where the values of draw-frame row y go, with the copy's mirror width W
// and height H.  lumaLeft is where orientations 0 and 2 start the run: the
// reducer's even column left & ~1, the expanders' left itself.
struct Placement {
  int32_t o, W, H, left, lumaLeft;

  void luma(int32_t y, int32_t i, int32_t* col, int32_t* row) const {
    switch (o) {
      case 0:
        *col = lumaLeft + i, *row = y;
        break;
      case 1:
        *col = y, *row = H - 1 - left - i;
        break;
      case 2:
        *col = W - 1 - lumaLeft - i, *row = H - 1 - y;
        break;
      default:
        *col = W - 1 - y, *row = left + i;
        break;
    }
  }
  // Chroma pair k: the pair and its first row; the quarter turns also store
  // it one row further along the run (up for 1, down for 3).
  void chroma(int32_t y, int32_t k, int32_t* pair, int32_t* row) const {
    switch (o) {
      case 0:
        *pair = ((left & ~1) + 2 * k) >> 1, *row = y;
        break;
      case 1:
        *pair = y >> 1, *row = H - 1 - left - 2 * k;
        break;
      case 2:
        *pair = (W - 1 - lumaLeft - 2 * k) >> 1, *row = H - 1 - y;
        break;
      default:
        *pair = (W - 1 - y) >> 1, *row = left + 2 * k;
        break;
    }
  }
};

// The expected bytes of one drawn row, stored inside the rows only, with the
// codec's copy of a quarter turn's output column into its partner column at
// an odd edge.
template <class ImageT>
struct RowModel {
  InterleavedImage<ImageT>& dst;
  std::vector<uint8_t>& ex;
  Placement pl;
  bool codec;
  int32_t bottom;

  bool lumaInside(int64_t col, int64_t row) const {
    return col >= 0 && row >= 0 && col < dst.lumaCols() && row < dst.rows();
  }
  void store(int32_t y, const std::vector<uint8_t>& lum, const std::vector<uint8_t>& cu,
             const std::vector<uint8_t>& cv) {
    const bool turned = pl.o == 1 || pl.o == 3;
    const int32_t L = int32_t(lum.size());
    std::vector<std::pair<int32_t, int32_t>> stored;
    for (int32_t i = 0; i < L; ++i) {
      int32_t col, row;
      pl.luma(y, i, &col, &row);
      if (!lumaInside(col, row)) continue;
      ex[dst.lumaOffset(col, row)] = lum[size_t(i)];
      stored.push_back({col, row});
    }
    for (int32_t k = 0; k < int32_t(cu.size()); ++k) {
      int32_t pair, row;
      pl.chroma(y, k, &pair, &row);
      const int rows = (turned && 2 * k + 1 < L) ? 2 : 1;
      for (int j = 0; j < rows; ++j) {
        const int32_t r = row + (pl.o == 1 ? -j : j);
        if (pair < 0 || r < 0 || pair >= dst.pairs() || r >= dst.rows()) continue;
        ex[dst.chromaOffset(pair, r, 0)] = cu[size_t(k)];
        ex[dst.chromaOffset(pair, r, 1)] = cv[size_t(k)];
      }
    }
    if (!codec || !turned) return;
    const bool oddBottom = (bottom & 1) && y == bottom - 1;
    if (!((y == pl.W - 2 && (dst.width() & 1)) || (oddBottom && y < pl.W - 1))) return;
    const int dc = pl.o == 1 ? 1 : -1;
    for (auto [col, row] : stored) {
      if (lumaInside(col + dc, row))
        ex[dst.lumaOffset(col + dc, row)] = ex[dst.lumaOffset(col, row)];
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
  c.f = QEL_FORMAT_YUV422_YUYV + iter % 8;
  c.sw = uni(1, maxSrc), c.sh = uni(1, maxSrc), c.dw = uni(1, maxDst), c.dh = uni(1, maxDst);
  c.o = uni(0, 3);
  const bool turned = c.o == 1 || c.o == 3;
  c.fw = turned ? c.dh : c.dw, c.fh = turned ? c.dw : c.dh;
  c.rect = RectInt32{uni(-1, c.fw - 1), uni(-1, c.fh - 1), 0, 0};
  c.rect.right = c.rect.left + uni(1, c.fw + 1);
  c.rect.bottom = c.rect.top + uni(1, c.fh + 1);
  return c;
}

// Random geometry against the area model, every byte order: luma walked
// over columns, chroma over pairs from the pair of the first column with its
// coverage, stored by the reducer's placement.
TYPED_TEST(Interleaved422Test, ReducerMatchesTheAreaModelOnRandomGeometry) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(4244);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 400; ++iter) {
    const RandomCase rc = randomCase(rng, iter, 21, 15);
    const bool codec = C::kCodec, turned = rc.o == 1 || rc.o == 3;
    const int32_t ratioX = uni(2000, 32768), ratioY = iter % 5 == 0 ? 32768 : uni(2000, 32768);
    const int32_t offX = iter % 3 == 0 ? 32768 * uni(-2, 3) : uni(-90000, 90000);
    const int32_t offY = iter % 4 == 0 ? 0 : uni(-90000, 90000);
    const int32_t lw = uni(1, rc.sw), lh = uni(1, rc.sh);

    InterleavedImage<TypeParam> src(rc.sw, rc.sh, rc.f), dst(rc.dw, rc.dh, rc.f);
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
      const int32_t L = (codec && !turned) ? (n + 1) & ~1 : n, P = (n + 1) >> 1;
      const bool oddDst = codec && ((rc.dw | rc.dh) & 1);
      const int32_t left = int32_t(d.left);
      const Placement pl{rc.o, dst.lumaCols(), dst.rows(), left, turned ? left : left & ~1};
      RowModel<TypeParam> model{dst, ex, pl, codec, int32_t(d.bottom)};
      const AreaAxis ax{rx, ox, lw - 1}, ay{ry, oy, lh - 1};
      const int64_t floorCol = (4096 * d.left - ox) / rx;  // numerator >= 0
      const int64_t c0 = (floorCol + 1) * rx + ox - 4096 * d.left;
      const int64_t first = std::min<int64_t>(floorCol, lw - 1) >> 1;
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
          for (int channel = 0; channel < 2; ++channel) {
            auto& out = channel == 0 ? cu : cv;
            out[size_t(k)] =
                (oddDst && P > 1 && k == P - 1)
                    ? out[size_t(k) - 1]
                    : uint8_t(areaMean(axc, ay, d.left + k, y, [&](int64_t c, int64_t r) {
                        return uint32_t(src.chroma(int32_t(c), int32_t(r), channel));
                      }));
          }
        }
        model.store(y, lum, cu, cv);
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
// column floor((sx0 + i step) / 2^15), pair k at (x0 >> 1) + floor((frac0 +
// k step) / 2^15), rows from their own position; bilinear taps r - 1 and r,
// columns c and c + 1, pairs p and p + 1; every read inside the source.
TYPED_TEST(Interleaved422Test, ExpandersMatchTheClosedFormOnRandomGeometry) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  std::mt19937 rng(517);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 400; ++iter) {
    const RandomCase rc = randomCase(rng, iter, 11, 25);
    const bool bil = (iter / 8) % 2 == 1, codec = C::kCodec;
    const bool turned = rc.o == 1 || rc.o == 3;
    const int32_t ratioX = uni(16000, 150000), ratioY = uni(16000, 150000);
    const int32_t rsx = turned ? ratioY : ratioX, rsy = turned ? ratioX : ratioY;
    const int64_t offX = iter % 3 == 0 ? -int64_t(uni(0, 70000)) : 32768 * int64_t(uni(-2, 3));
    const int64_t offY = iter % 5 == 0 ? -int64_t(uni(0, 70000)) : 32768 * int64_t(uni(-2, 3));
    const int32_t lw = uni(1, rc.sw), lh = uni(1, rc.sh);

    InterleavedImage<TypeParam> src(rc.sw, rc.sh, rc.f), dst(rc.dw, rc.dh, rc.f);
    src.randomize(rng);
    dst.randomize(rng);
    std::vector<uint8_t> ex = dst.mem;
    ASSERT_EQ(C::init(&s.expander, rc.f, bil ? 1 : 0, 0), QEL_OK);
    s.limits(lw, lh);
    s.orientation(rc.o);

    DrawRect d;
    if (expanderDrawRect(rc.rect, rc.fw, rc.fh, rc.sw, rc.sh, rsx, rsy, offX, offY, &d)) {
      const int32_t n = d.n();
      const int32_t L = (codec && !turned) ? (n + 1) & ~1 : n, P = (n + 1) >> 1;
      const int32_t left = int32_t(d.left);
      const Placement pl{rc.o, dst.lumaCols(), dst.rows(), left, left};
      RowModel<TypeParam> model{dst, ex, pl, codec, int32_t(d.bottom)};
      const int64_t step = (int64_t{1} << 30) / rsx;
      const int64_t sx0 = ((d.left * 32768 - offX) * 32768) / rsx;
      const int64_t x0 = floorQ15(sx0), frac0 = sx0 - 32768 * x0;
      const int32_t srcPairs = (rc.sw + 1) / 2;
      const int32_t lastCol = bil ? lw - 1 : rc.sw - 1;
      const int32_t lastPair = bil ? std::min((lw - 1) >> 1, srcPairs - 1) : srcPairs - 1;
      std::vector<uint8_t> lum(static_cast<size_t>(L)), cu(static_cast<size_t>(P)),
          cv(static_cast<size_t>(P));
      for (int32_t y = int32_t(d.top); y < d.bottom; ++y) {
        const int64_t sy = ((int64_t{y} * 32768 - offY) * 32768) / rsy;
        const int64_t r = floorQ15(sy);
        const uint32_t fy = uint32_t(sy - 32768 * r);
        const int32_t ra = clampTo(r <= 0 ? 0 : r - 1, rc.sh - 1);
        const int32_t rb = clampTo(r <= 0 ? 0 : r, rc.sh - 1);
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
          const int64_t pair = (x0 >> 1) + adv;
          for (int channel = 0; channel < 2; ++channel) {
            auto& out = channel == 0 ? cu : cv;
            if (!bil) {
              out[size_t(k)] = src.chroma(clampTo(pair, lastPair), clampTo(r, rc.sh - 1), channel);
            } else {
              const int32_t pl0 = clampTo(pair, lastPair), pr0 = clampTo(pair + 1, lastPair);
              out[size_t(k)] = blendOf(fy, uint32_t(32768 - (p - 32768 * adv)),
                                       src.chroma(pl0, ra, channel), src.chroma(pr0, ra, channel),
                                       src.chroma(pl0, rb, channel), src.chroma(pr0, rb, channel));
            }
          }
        }
        model.store(y, lum, cu, cv);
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
// expanders, on even frames that the source covers whole.  A turned
// destination pair takes the orientation-0 chroma of the draw-frame pixel
// under it drawn last.
TYPED_TEST(Interleaved422Test, EveryOrientationIsOrientationZeroTurned) {
  auto& s = this->s;
  std::mt19937 rng(10);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 48; ++iter) {
    const int32_t f = QEL_FORMAT_YUV422_YUYV + iter % 8;
    const Kind kind = Kind(iter / 8 % 3);
    const int32_t fw = 2 * uni(1, 8), fh = 2 * uni(1, 8);
    const int32_t ax = kind == Kind::kReduce ? uni(6000, 32768) : uni(20000, 140000);
    const int32_t ay = kind == Kind::kReduce ? uni(6000, 32768) : uni(20000, 140000);
    const int32_t sw = int32_t((int64_t{fw} * 32768 + ax - 1) / ax) + 1;
    const int32_t sh = int32_t((int64_t{fh} * 32768 + ay - 1) / ay) + 1;
    InterleavedImage<TypeParam> src(sw, sh, f), base(fw, fh, f);
    src.randomize(rng);
    s.limits(sw, sh);
    const RectInt32 rect{0, 0, fw, fh};
    s.orientation(0);
    ASSERT_EQ(run(s, kind, f, base, src, rect, ax, ay, 0, 0), QEL_OK);
    for (int32_t o = 1; o < 4; ++o) {
      const bool turned = o == 1 || o == 3;
      const int32_t dw = turned ? fh : fw, dh = turned ? fw : fh;
      InterleavedImage<TypeParam> out(dw, dh, f);
      std::vector<uint8_t> ex = out.mem;
      std::vector<int32_t> drawX(size_t(dw) * dh), drawY(size_t(dw) * dh);
      for (int32_t y = 0; y < fh; ++y) {
        for (int32_t x = 0; x < fw; ++x) {
          int32_t col, row;
          orient(o, dw, dh, x, y, &col, &row);
          ex[out.lumaOffset(col, row)] = base.luma(x, y);
          drawX[size_t(row) * dw + col] = x;
          drawY[size_t(row) * dw + col] = y;
        }
      }
      for (int32_t row = 0; row < dh; ++row) {
        for (int32_t k = 0; k < out.pairs(); ++k) {
          const size_t a = size_t(row) * dw + 2 * k, b = a + 1;
          const size_t last = drawY[b] > drawY[a] ? b : a;
          for (int channel = 0; channel < 2; ++channel)
            ex[out.chromaOffset(k, row, channel)] =
                base.chroma(drawX[last] >> 1, drawY[last], channel);
        }
      }
      s.orientation(o);
      const int32_t rx = kind == Kind::kReduce || !turned ? ax : ay;
      const int32_t ry = kind == Kind::kReduce || !turned ? ay : ax;
      ASSERT_EQ(run(s, kind, f, out, src, rect, rx, ry, 0, 0), QEL_OK);
      ASSERT_EQ(out.mem, ex) << "iteration " << iter << " " << kindName(kind) << " format " << f
                             << " orientation " << o;
    }
  }
}

// The same pixel values in every byte order scale to the same values, each
// in its own layout.
TYPED_TEST(Interleaved422Test, EveryByteOrderScalesAlike) {
  auto& s = this->s;
  std::mt19937 rng(11);
  for (Kind kind : {Kind::kReduce, Kind::kNearest, Kind::kBilinear}) {
    const bool up = kind != Kind::kReduce;
    const int32_t dw = up ? 15 : 5, dh = up ? 9 : 4;
    const int32_t ratio = up ? 47000 : 19000;
    for (int32_t o : {0, 1}) {
      s.orientation(o);
      const int32_t fw = o == 1 ? dh : dw, fh = o == 1 ? dw : dh;
      InterleavedImage<TypeParam> ref(9, 7, kYuyv), refOut(dw, dh, kYuyv);
      ref.randomize(rng);
      s.limits(9, 7);
      ASSERT_EQ(run(s, kind, kYuyv, refOut, ref, {0, 0, fw, fh}, ratio, ratio, 0, 0), QEL_OK);
      for (int32_t f = QEL_FORMAT_YUV422_YVYU; f <= QEL_FORMAT_YUV422_UVYY; ++f) {
        InterleavedImage<TypeParam> src(9, 7, f), out(dw, dh, f);
        for (int32_t y = 0; y < 7; ++y) {
          for (int32_t x = 0; x < src.lumaCols(); ++x) src.luma(x, y) = ref.luma(x, y);
          for (int32_t k = 0; k < src.pairs(); ++k)
            src.u(k, y) = ref.u(k, y), src.v(k, y) = ref.v(k, y);
        }
        ASSERT_EQ(run(s, kind, f, out, src, {0, 0, fw, fh}, ratio, ratio, 0, 0), QEL_OK);
        for (int32_t y = 0; y < dh; ++y) {
          for (int32_t x = 0; x < dw; ++x)
            ASSERT_EQ(out.luma(x, y), refOut.luma(x, y)) << kindName(kind) << " " << f;
          for (int32_t k = 0; k < out.pairs(); ++k) {
            ASSERT_EQ(out.u(k, y), refOut.u(k, y)) << kindName(kind) << " " << f;
            ASSERT_EQ(out.v(k, y), refOut.v(k, y)) << kindName(kind) << " " << f;
          }
        }
      }
    }
  }
}

TYPED_TEST(Interleaved422Test, ReducerIdentityAndTwoByTwoMeans) {
  auto& s = this->s;
  std::mt19937 rng(12);
  for (int32_t f : {kYuyv, kYyuv, int32_t{QEL_FORMAT_YUV422_UVYY}}) {
    InterleavedImage<TypeParam> src(8, 4, f), same(8, 4, f), half(4, 2, f);
    src.randomize(rng);
    s.limits(8, 4);
    ASSERT_EQ(run(s, Kind::kReduce, f, same, src, {0, 0, 8, 4}, 32768, 32768, 0, 0), QEL_OK);
    EXPECT_EQ(same.mem, src.mem);
    ASSERT_EQ(run(s, Kind::kReduce, f, half, src, {0, 0, 4, 2}, 16384, 16384, 0, 0), QEL_OK);
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 4; ++x) {
        const int sum = src.luma(2 * x, 2 * y) + src.luma(2 * x + 1, 2 * y) +
                        src.luma(2 * x, 2 * y + 1) + src.luma(2 * x + 1, 2 * y + 1);
        EXPECT_EQ(half.luma(x, y), sum / 4) << x << "," << y;
      }
      for (int32_t k = 0; k < 2; ++k) {
        for (int c = 0; c < 2; ++c) {
          int sum = 0;
          for (int32_t p = 2 * k; p < 2 * k + 2; ++p)
            sum += src.chroma(p, 2 * y, c) + src.chroma(p, 2 * y + 1, c);
          EXPECT_EQ(half.chroma(k, y, c), sum / 4) << k << "," << y;
        }
      }
    }
  }
}

// A run of five from an odd left in orientation 0: the reducer stores five
// luma values from the even column left & ~1 and three pairs; the codec
// rounds the run up to six values.
TYPED_TEST(Interleaved422Test, ReducerRunOfFiveStartsAtTheEvenColumn) {
  auto& s = this->s;
  std::mt19937 rng(13);
  InterleavedImage<TypeParam> src(10, 2, kYyuv), dst(10, 2, kYyuv);
  src.randomize(rng);
  const std::vector<uint8_t> before = dst.mem;
  s.limits(10, 2);
  ASSERT_EQ(run(s, Kind::kReduce, kYyuv, dst, src, {3, 0, 8, 2}, 32768, 32768, 0, 0), QEL_OK);
  const int32_t count = Copy<TypeParam>::kCodec ? 6 : 5;
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 10; ++x) {
      const bool stored = x >= 2 && x < 2 + count;
      EXPECT_EQ(dst.luma(x, y), stored ? src.luma(x + 1, y) : before[dst.lumaOffset(x, y)])
          << x << "," << y;
    }
    for (int32_t k = 0; k < 5; ++k) {
      const bool stored = k >= 1 && k < 4;
      EXPECT_EQ(dst.u(k, y), stored ? src.u(k, y) : before[dst.chromaOffset(k, y, 0)]) << k;
    }
  }
}

// Orientation 1, two draw-frame rows of two into a 2 x 2 destination: each
// source row becomes one destination column, bottom to top, and the shared
// pair keeps the chroma of draw-frame row 1.
TYPED_TEST(Interleaved422Test, QuarterTurnOfTwoRows) {
  auto& s = this->s;
  for (Kind kind : {Kind::kReduce, Kind::kNearest}) {
    InterleavedImage<TypeParam> src(2, 2, kYuyv), dst(2, 2, kYuyv);
    src.luma(0, 0) = 1, src.luma(1, 0) = 2, src.luma(0, 1) = 3, src.luma(1, 1) = 4;
    src.u(0, 0) = 10, src.v(0, 0) = 20, src.u(0, 1) = 30, src.v(0, 1) = 40;
    s.limits(2, 2);
    s.orientation(1);
    ASSERT_EQ(run(s, kind, kYuyv, dst, src, {0, 0, 2, 2}, 32768, 32768, 0, 0), QEL_OK);
    EXPECT_EQ(dst.luma(0, 1), 1) << kindName(kind);
    EXPECT_EQ(dst.luma(0, 0), 2);
    EXPECT_EQ(dst.luma(1, 1), 3);
    EXPECT_EQ(dst.luma(1, 0), 4);
    for (int32_t row = 0; row < 2; ++row) {
      EXPECT_EQ(dst.u(0, row), 30);
      EXPECT_EQ(dst.v(0, row), 40);
    }
  }
}

// Nearest doubling: luma columns 2k and 2k + 1 take source column k, rows
// likewise, and destination pair k takes source pair k >> 1.  Bilinear
// doubling: in row 0 column 1 is the rounded mean of source columns 0 and 1,
// and row 2k + 1 (k >= 1) blends source rows k - 1 and k equally.
TYPED_TEST(Interleaved422Test, Doubling) {
  auto& s = this->s;
  std::mt19937 rng(14);
  InterleavedImage<TypeParam> src(4, 4, kYyuv), near(8, 8, kYyuv), bil(8, 8, kYyuv);
  src.randomize(rng);
  s.limits(4, 4);
  ASSERT_EQ(run(s, Kind::kNearest, kYyuv, near, src, {0, 0, 8, 8}, 65536, 65536, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(near.luma(x, y), src.luma(x / 2, y / 2));
    for (int32_t k = 0; k < 4; ++k) {
      EXPECT_EQ(near.u(k, y), src.u(k / 2, y / 2));
      EXPECT_EQ(near.v(k, y), src.v(k / 2, y / 2));
    }
  }
  ASSERT_EQ(run(s, Kind::kBilinear, kYyuv, bil, src, {0, 0, 8, 8}, 65536, 65536, 0, 0), QEL_OK);
  EXPECT_EQ(bil.luma(0, 0), src.luma(0, 0));
  EXPECT_EQ(bil.luma(1, 0), (src.luma(0, 0) + src.luma(1, 0) + 1) / 2);
  for (int32_t k = 1; k < 4; ++k)
    EXPECT_EQ(bil.luma(0, 2 * k + 1), (src.luma(0, k - 1) + src.luma(0, k) + 1) / 2) << k;
}

// Runs of three: three luma values and two pairs, the second pair taken at
// the walk's position after one step; turned, three rows with the second
// pair in the third row alone.
TYPED_TEST(Interleaved422Test, ExpanderRunsOfThree) {
  auto& s = this->s;
  InterleavedImage<TypeParam> src(6, 1, kYuyv);
  for (int32_t x = 0; x < 6; ++x) src.luma(x, 0) = uint8_t(50 + 10 * x);
  for (int32_t k = 0; k < 3; ++k) src.u(k, 0) = uint8_t(1 + k), src.v(k, 0) = uint8_t(101 + k);
  s.limits(6, 1);
  for (Kind kind : {Kind::kNearest, Kind::kBilinear}) {
    // Ratio one half along x: columns 0, 2 and 4, pairs 0 and 2.
    InterleavedImage<TypeParam> row(4, 1, kYuyv), col(1, 3, kYuyv);
    const std::vector<uint8_t> before = row.mem;
    s.orientation(0);
    ASSERT_EQ(run(s, kind, kYuyv, row, src, {0, 0, 3, 1}, 16384, 32768, 0, 0), QEL_OK);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(row.luma(i, 0), 50 + 20 * i) << kindName(kind);
    // The codec rounds the run up to whole pairs; position 6 stops at the
    // source's last column.
    EXPECT_EQ(row.luma(3, 0), Copy<TypeParam>::kCodec ? 100 : before[row.lumaOffset(3, 0)]);
    EXPECT_EQ(row.u(0, 0), 1);
    EXPECT_EQ(row.u(1, 0), 3);
    EXPECT_EQ(row.v(1, 0), 103);
    s.orientation(1);
    ASSERT_EQ(run(s, kind, kYuyv, col, src, {0, 0, 3, 1}, 32768, 16384, 0, 0), QEL_OK);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(col.luma(0, 2 - i), 50 + 20 * i) << kindName(kind);
    EXPECT_EQ(col.u(0, 2), 1);
    EXPECT_EQ(col.u(0, 1), 1);
    EXPECT_EQ(col.u(0, 0), 3);
  }
}

// Runs that reach the frame's far edge from an odd left, odd widths and
// odd heights: no worker writes outside the rows' pairs, in any orientation.
TYPED_TEST(Interleaved422Test, FarEdgeRunsStayInside) {
  auto& s = this->s;
  std::mt19937 rng(15);
  for (Kind kind : {Kind::kReduce, Kind::kNearest, Kind::kBilinear}) {
    for (int32_t o = 0; o < 4; ++o) {
      for (int32_t w : {4, 5}) {
        const bool turned = o == 1 || o == 3;
        const int32_t dw = turned ? 3 : w, dh = turned ? w : 3;
        InterleavedImage<TypeParam> src(6, 6, kYyuv), dst(dw, dh, kYyuv);
        src.randomize(rng);
        const std::vector<uint8_t> before = dst.mem;
        s.limits(6, 6);
        s.orientation(o);
        ASSERT_EQ(run(s, kind, kYyuv, dst, src, {1, 0, w, 3}, 32768, 32768, 0, 0), QEL_OK);
        EXPECT_EQ(dst.outsidePlanes(dst.mem), dst.outsidePlanes(before))
            << kindName(kind) << " orientation " << o << " width " << w;
      }
    }
  }
}

// The accumulator holds the longest run: an odd rectangle as wide as the
// capacity touches no word of the next heap block.
TYPED_TEST(Interleaved422Test, FullCapacityOddRunStaysInsideTheAccumulator) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  ASSERT_EQ(C::init(&s.reducer, kYuyv, 7, 0), QEL_OK);
  uint8_t* next = static_cast<uint8_t*>(C::heapMalloc(&s.heap, 64));
  ASSERT_NE(next, nullptr);
  std::memset(next, 0x5A, 64);
  InterleavedImage<TypeParam> src(14, 4, kYuyv), dst(7, 2, kYuyv);
  std::mt19937 rng(16);
  src.randomize(rng);
  s.limits(14, 4);
  const RectInt32 all{0, 0, 7, 2};
  ASSERT_EQ(C::reduce2(&s.reducer, &dst.image, &src.image, &all, 16384, 16384, 0, 0), QEL_OK);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(next[i], 0x5A);
  EXPECT_EQ(C::heapChecks(&s.heap), 1);
}

// Both scalers take every interleaved order; the codec refuses an image
// whose aligned width would split pairs between rows.
TYPED_TEST(Interleaved422Test, InitAcceptsEveryOrder) {
  using C = Copy<TypeParam>;
  auto& s = this->s;
  for (int32_t f = QEL_FORMAT_YUV422_YUYV; f <= QEL_FORMAT_YUV422_UVYY; ++f) {
    EXPECT_EQ(C::init(&s.reducer, f, 8, 0), QEL_OK) << f;
    EXPECT_EQ(C::init(&s.expander, f, 0, 0), QEL_OK) << f;
    EXPECT_EQ(C::init(&s.expander, f, 1, 0), QEL_OK) << f;
  }
}

TEST(Interleaved422Codec, OddAlignedWidthIsRefused) {
  Scalers<qel_Image> s;
  InterleavedImage<qel_Image> src(4, 2, kYuyv), dst(3, 2, kYuyv);
  dst.image.alignedWidth = 3;
  s.limits(4, 2);
  const std::vector<uint8_t> before = dst.mem;
  const RectInt32 all{0, 0, 3, 2};
  EXPECT_EQ(run(s, Kind::kReduce, kYuyv, dst, src, all, 32768, 32768, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(run(s, Kind::kBilinear, kYuyv, dst, src, all, 65536, 65536, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(dst.mem, before);
}

// Codec: an odd destination width repeats the last luma value and pair of
// each run, and a quarter-turned run at an odd edge fills its partner
// column.
TEST(Interleaved422Codec, OddDestinationCopies) {
  Scalers<qel_Image> s;
  InterleavedImage<qel_Image> src(6, 2, kYuyv), dst(5, 2, kYuyv);
  std::mt19937 rng(17);
  src.randomize(rng);
  s.limits(6, 2);
  ASSERT_EQ(run(s, Kind::kReduce, kYuyv, dst, src, {0, 0, 5, 2}, 32768, 32768, 0, 0), QEL_OK);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(dst.luma(x, y), src.luma(x, y));
    EXPECT_EQ(dst.luma(5, y), dst.luma(4, y));
    EXPECT_EQ(dst.u(1, y), src.u(1, y));
    EXPECT_EQ(dst.u(2, y), dst.u(1, y));
  }
  // Orientation 1 into a destination of width 3 (aligned width 4): the
  // output column of draw-frame row 2 is copied into column 3.
  InterleavedImage<qel_Image> tall(4, 3, kYuyv), col(3, 4, kYuyv);
  tall.randomize(rng);
  s.limits(4, 3);
  s.orientation(1);
  ASSERT_EQ(run(s, Kind::kNearest, kYuyv, col, tall, {0, 0, 4, 3}, 32768, 32768, 0, 0), QEL_OK);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(col.luma(2, 3 - i), tall.luma(i, 2));
    EXPECT_EQ(col.luma(3, 3 - i), tall.luma(i, 2));
  }
}

}  // namespace
}  // namespace scale_test
