// Cascade tree: binding of the twenty instances, the oriented offset tables
// (an image turned or mirrored and read in the matching orientation gives
// the same rectangle sums and decisions as the upright image), the compiled
// view tree and its decision logic against a reference, the rotation mask,
// setRect and the buffer size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "DetectCoreTestSupport.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "face/detect/FaceFinderImage32.h"
#include "face/detect/FaceFinderScTbl.h"
#include "face/detect/FaceFinderTbl.h"
#include "runtime/Heap.h"
#include "runtime/KernelChoice.h"

namespace {

using detecttest::CascadeTables;
using detecttest::GreyImage;
using detecttest::PixelMap;
using detecttest::Stage;
using detecttest::TestHeap;
using detecttest::Weak;
using Feature = qel_kst_tak_FaceFinderTreeFeature;

// A tree bound to a cascade set and prepared for one image at one scale
// (integral image at step 1, so grid samples are pixels).
class TreeHarness {
 public:
  // The mask passes to evalStart, which prepares only the rotations in it; 15 takes all four. As
  // it is fixed here, a test that wants another mask builds another harness.
  TreeHarness(GreyImage& image, const qel_kst_tak_FaceFinderCascadeSet& set, int32_t scale,
              int32_t mask = 15, uint32_t heapBytes = 8u << 20)
      : heap_(heapBytes) {
    qel_kst_tak_construct_FaceFinderImage32(&image32_, heap_.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&image32_, image.width(), image.height()), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinderImage32_set(&image32_, image.get(), 0, 0, 1), QEL_OK);
    qel_kst_tak_construct_FaceFinderScTbl(&sctbl_, heap_.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_init(&sctbl_, 20), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&sctbl_, image32_.gridStride, scale, 1), QEL_OK);
    qel_kst_tak_construct_FaceFinderTbl(&tbl_, heap_.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl_, 6401, 40), QEL_OK);
    EXPECT_EQ(qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree_, heap_.heap()), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&tree_, &set), QEL_OK);
    // Last step, because it combines the loaded cascades with the offset table, which itself
    // needed the stride of the integral image.
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(&tree_, sctbl_.rows, tbl_.invTable15, 1,
                                                            mask),
              QEL_OK);
  }
  ~TreeHarness() {
    qel_kst_tak_FaceFinderCascadeTreeSC_clear(&tree_);
    qel_kst_tak_FaceFinderImage32_clear(&image32_);
    qel_kst_tak_FaceFinderScTbl_clear(&sctbl_);
    qel_kst_tak_FaceFinderTbl_clear(&tbl_);
  }
  qel_kst_tak_FaceFinderCascadeTreeSC& tree() { return tree_; }
  // Valid only on a bound tree, as the pointer is followed without a check.
  const qel_kst_tak_FaceFinderViewTree& view() { return *tree_.tree; }
  const uint32_t* window(int32_t x, int32_t y) const {
    return image32_.sum + ptrdiff_t{y} * image32_.gridStride + x;
  }
  int32_t eval(int32_t x, int32_t y, int32_t f) {
    return qel_kst_tak_FaceFinderCascadeTreeSC_eval(&tree_, window(x, y), f, sctbl_.rows,
                                                    tbl_.invTable15);
  }
  // Runs one cascade instance without the view tree around it. Instance i is 4 x view + rotation,
  // and it must be given its own oriented table, not the base table that the whole tree starts
  // from.
  int32_t evalInstance(int32_t i, int32_t x, int32_t y, int32_t f) {
    return qel_kst_tak_FaceFinderCascadeData_eval(&tree_.instances[i], window(x, y), f,
                                                  tree_.instanceTables[i], tbl_.invTable15);
  }
  // (sum of the first rectangle - sum of the second) << 11 through the offsets.
  int32_t value(const Feature& f, int32_t x, int32_t y) const {
    const uint32_t* w = window(x, y);
    const int32_t* o = f.offsets;
    return int32_t(
        ((w[o[0]] + w[o[1]] - w[o[2]] - w[o[3]]) - (w[o[4]] + w[o[5]] - w[o[6]] - w[o[7]])) << 11);
  }
  // A rectangle's sum through an instance's step tables (the model-data path).
  int64_t instanceRectSum(int32_t i, const int8_t* r, int32_t x, int32_t y) const {
    const qel_kst_tak_FaceFinderCascadeData& c = tree_.instances[i];
    const uint32_t* w = window(x, y);
    // The oriented table gives one corner, and the step tables give the signed distance along each
    // side. Turned or mirrored, a step may point backwards on the grid.
    const int32_t p = tree_.instanceTables[i][r[1]][r[0]], dx = c.xStep[r[2]], dy = c.yStep[r[3]];
    const int32_t s = int32_t(w[p] - w[p + dx] + w[p + dx + dy] - w[p + dy]);
    // If exactly one of the two steps runs backwards, the added and subtracted corners trade
    // places and the sum comes out negative; `flipped` marks those instances.
    return c.flipped ? -int64_t{s} : s;
  }
  TestHeap& heap() { return heap_; }

 private:
  // Declared first, so it is constructed before anything allocates from it and destroyed after the
  // rest.
  TestHeap heap_;
  qel_kst_tak_FaceFinderImage32 image32_{};
  qel_kst_tak_FaceFinderScTbl sctbl_{};
  qel_kst_tak_FaceFinderTbl tbl_{};
  qel_kst_tak_FaceFinderCascadeTreeSC tree_{};
};

// Works from the pixels alone, which keeps it independent of the integral image and of the offsets
// under test.
int64_t pixelSum(const GreyImage& img, int32_t x, int32_t y, int32_t w, int32_t h) {
  int64_t s = 0;
  for (int32_t yy = y; yy < y + h; ++yy) {
    for (int32_t xx = x; xx < x + w; ++xx) s += img.at(xx, yy);
  }
  return s;
}

// A smooth random image: a few bright and dark discs on a gradient, so
// that features take large values of either sign.
void paintBlobs(GreyImage* img, std::mt19937& rng) {
  // Centre, radius and the brightness added inside, from -100 to 99. Where discs overlap, their
  // values add up.
  struct Disc {
    int32_t x, y, r, v;
  };
  std::vector<Disc> discs;
  for (int32_t k = 0; k < 12; ++k) {
    discs.push_back({int32_t(rng() % img->width()), int32_t(rng() % img->height()),
                     3 + int32_t(rng() % 12), int32_t(rng() % 200) - 100});
  }
  for (int32_t y = 0; y < img->height(); ++y) {
    for (int32_t x = 0; x < img->width(); ++x) {
      int32_t v = 110 + x - y + int32_t(rng() % 9);
      for (const Disc& d : discs) {
        if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) v += d.v;
      }
      // The gradient plus several overlapping discs can leave 0 to 255, and a bare cast would wrap
      // a bright spot into a dark one.
      img->at(x, y) = uint8_t(std::clamp(v, 0, 255));
    }
  }
}

// A random multi-stage cascade with thresholds near zero, so that windows
// both pass and fail.
CascadeTables randomCascade(std::mt19937& rng) {
  std::vector<Stage> stages;
  for (int32_t k = 0; k < 3; ++k) {
    Stage s{int32_t(rng() % 300) - 350, int32_t(rng() % 100) - 50, 100, -100, {}};
    for (int32_t i = 0; i < 5; ++i) {
      Weak w{};
      // Sides from 1 to 9 are not only powers of two, so the per-area values are rounded. These
      // cascades are therefore compared between orientations or paths and not with exact
      // arithmetic.
      const int8_t sw = int8_t(1 + rng() % 9), sh = int8_t(1 + rng() % 9);
      // Origin plus side stays within 19, as the loader's table check demands.
      w.rect1[0] = int8_t(rng() % (20 - sw)), w.rect1[1] = int8_t(rng() % (20 - sh));
      w.rect2[0] = int8_t(rng() % (20 - sw)), w.rect2[1] = int8_t(rng() % (20 - sh));
      w.rect1[2] = w.rect2[2] = sw, w.rect1[3] = w.rect2[3] = sh;
      w.threshold = int32_t(rng() % 4001) - 2000;
      // above lies in -100 to 300 and notAbove in -300 to 100, so stage scores spread on both
      // sides of the thresholds.
      w.above = int32_t(rng() % 401) - 100, w.notAbove = int32_t(rng() % 401) - 300;
      s.weaks.push_back(w);
    }
    stages.push_back(s);
  }
  return CascadeTables(stages);
}

// The tree's features, per rotation where the tree turns them.
std::vector<const Feature*> rotatedFeatures(const qel_kst_tak_FaceFinderViewTree& v, int32_t r) {
  // The order is the same for each rotation, so position q in two lists names the same feature and
  // the lists can be compared entry by entry. The pointers refer into the tree and last only as
  // long as it does.
  std::vector<const Feature*> f = {&v.side[r], &v.rightBranch[r], &v.leftBranch[r], &v.front[r]};
  for (const Feature& p : v.frontal[r]) f.push_back(&p);
  for (const Feature& p : v.profileRight[r]) f.push_back(&p);
  for (const Feature& p : v.profileLeft[r]) f.push_back(&p);
  return f;
}

TEST(CascadeTree, TurnedAndMirroredImagesGiveTheSameSumsAndDecisions) {
  std::mt19937 rng(17);
  const CascadeTables c1 = randomCascade(rng), c2 = randomCascade(rng), c3 = randomCascade(rng);
  const auto set = detecttest::cascadeSet(c1, c2, c3);
  for (const int32_t k : {1, 2}) {  // scale 1.0 and 2.0: S(i) = k i exactly
    // A window spans 19 steps of the table, which is 38 pixels at scale 2.0.
    const int32_t extent = 19 * k;
    GreyImage upright(extent + 17, extent + 9);  // not square: turning changes the stride
    paintBlobs(&upright, rng);
    // One upright tree serves as the standard for all eight turned and mirrored versions of the
    // image.
    TreeHarness base(upright, set, 32768 * k);
    int32_t accepted = 0, total = 0;
    for (const bool mirrored : {false, true}) {
      for (const int32_t bit : {1, 2, 4, 8}) {
        SCOPED_TRACE(testing::Message()
                     << "scale " << k << " mirrored " << mirrored << " bit " << bit);
        const PixelMap m{upright.width(), upright.height(), bit, mirrored};
        GreyImage turned(m.outWidth(), m.outHeight());
        detecttest::transform(upright, &turned, m);
        TreeHarness t(turned, set, 32768 * k);
        // Index of the rotation bit, which selects one of the four instances in a view.
        const int32_t r = bit == 1 ? 0 : bit == 2 ? 1 : bit == 4 ? 2 : 3;
        for (int32_t n = 0; n < 12; ++n) {
          // Corners from 0 to the last position where the square still fits, so windows touching
          // the image border are included.
          const int32_t wx = int32_t(rng() % (upright.width() - extent + 1));
          const int32_t wy = int32_t(rng() % (upright.height() - extent + 1));
          int32_t tx, ty;
          // Gives the upper left corner, in the turned image, of the square that holds the same
          // pixels. Without it the two trees would look at different places.
          m.mapSquare(wx, wy, extent, &tx, &ty);
          // Every cascade view of this mirroring: its instance at rotation r
          // on the turned image reads what the plain upright instance reads.
          for (const int32_t v :
               mirrored ? std::vector<int32_t>{2, 4} : std::vector<int32_t>{0, 1, 3}) {
            const int32_t i = 4 * v + r;
            // Views 2 and 4 are the mirrored uses of the cascades of views 1 and 3, whose
            // instances at rotation 0 are 4 and 12.
            const int32_t plain = v == 2   ? 4
                                  : v == 4 ? 12
                                           : 4 * v;  // view without mirroring, rotation 0
            const CascadeTables& tables = v == 0 ? c1 : v <= 2 ? c2 : c3;
            // Four bytes make a rectangle, so this visits both rectangles of each weak classifier,
            // in all stages.
            for (size_t b = 0; b < tables.rects().size(); b += 4) {
              const int8_t* rect = &tables.rects()[b];
              const int64_t expected =
                  pixelSum(upright, wx + k * rect[0], wy + k * rect[1], k * rect[2], k * rect[3]);
              ASSERT_EQ(t.instanceRectSum(i, rect, tx, ty), expected) << "instance " << i;
            }
            // The compiled records hold the same sums.
            const qel_kst_tak_FaceFinderCascadeData& ci = t.tree().instances[i];
            const qel_kst_tak_FaceFinderCascadeData& cp = base.tree().instances[plain];
            // Three stages leave two to compile, and the default mask has all rotations prepared,
            // so code must be there.
            ASSERT_NE(ci.fastCode, nullptr);
            ASSERT_EQ(ci.fastWords, cp.fastWords);
            // Walks the records by their first word: 1 marks a weak classifier of 12 words with
            // its eight offsets in words 1 to 8, and anything else is a stage end of 5 words. The
            // step is taken inside the loop because it depends on the record.
            for (int32_t at = 0; at < ci.fastWords;) {
              if (ci.fastCode[at] != 1) {
                at += 5;
                continue;
              }
              // The two rectangles are compared apart from each other; in their difference, an
              // equal error in both would vanish.
              const auto sums = [&](const TreeHarness& h, const int32_t* o, int32_t x, int32_t y) {
                const uint32_t* w = h.window(x, y);
                return std::pair{w[o[0]] + w[o[1]] - w[o[2]] - w[o[3]],
                                 w[o[4]] + w[o[5]] - w[o[6]] - w[o[7]]};
              };
              // One position serves both code blocks, because orientation changes the offsets in a
              // record but not the layout.
              ASSERT_EQ(sums(t, ci.fastCode + at + 1, tx, ty),
                        sums(base, cp.fastCode + at + 1, wx, wy));
              at += 12;
            }
            // The same decisions, through both paths.
            for (const int32_t f : {64 * 5, 64 * 20, 64 * 60}) {
              const int32_t got = t.evalInstance(i, tx, ty, f);
              const int32_t want = base.evalInstance(plain, wx, wy, f);
              // Only accepted or not is compared, as the values differ by design: the upright
              // instance answers 1, the turned one its own rotation bit.
              ASSERT_EQ(got != 0, want != 0);
              if (got != 0) {
                ASSERT_EQ(got, bit);
              }
              accepted += got != 0;
              ++total;
            }
          }
          // The tree's turned features read the same values.
          const auto turnedFeatures = rotatedFeatures(t.view(), r);
          const auto uprightFeatures = rotatedFeatures(base.view(), 0);
          if (!mirrored) {
            for (size_t q = 0; q < turnedFeatures.size(); ++q) {
              ASSERT_EQ(t.value(*turnedFeatures[q], tx, ty),
                        base.value(*uprightFeatures[q], wx, wy))
                  << "feature " << q;
            }
          } else {
            // Mirrored, the left profile pairs read what the right ones read upright.
            for (int32_t q = 0; q < QEL_FACE_PROFILE_PAIRS; ++q) {
              ASSERT_EQ(t.value(t.view().profileLeft[r][q], tx, ty),
                        base.value(base.view().profileRight[0][q], wx, wy));
            }
          }
          // The quarter feature is the upright feature turned by a quarter, so on an image turned
          // the same way it must give the same value.
          if (bit == 2 && !mirrored) {
            ASSERT_EQ(t.value(t.view().quarter, tx, ty), base.value(base.view().upright, wx, wy));
          }
        }
      }
    }
    EXPECT_GT(accepted, 0);
    // Both outcomes have to occur, otherwise the comparison of decisions would show nothing.
    EXPECT_LT(accepted, total);
  }
}

// The tree's decision, written out from its rules, over feature values
// read through the compiled offsets; accepts[c] says whether cascade c
// (0, 1, 2) accepts.  Returns the rotation bit or 0.
int32_t referenceDecision(TreeHarness& h, int32_t x, int32_t y, int32_t f, int32_t mask, bool extra,
                          const bool accepts[3]) {
  const qel_kst_tak_FaceFinderViewTree& v = h.view();
  // The thresholds may be negative, and then a and b can hold together. With the root threshold
  // -311 and f = 64, a holds from -19904 up and b holds up to 19904, so a value between the limits
  // opens both ways.
  const auto a = [&](int32_t d, int32_t t) { return int64_t{d} >= int64_t{t} * f; };
  const auto b = [&](int32_t d, int32_t t) { return int64_t{d} <= -int64_t{t} * f; };
  const int32_t root = h.value(v.root, x, y);
  int32_t c = 0;
  bool bBit = b(root, v.rootThreshold);
  // When a holds at the root, the upright feature decides whether the quarter feature is looked
  // at, and the root's own b no longer counts. The upright feature can mark rotations 0 and 2, the
  // quarter feature 1 and 3.
  if (a(root, v.rootThreshold)) {
    const int32_t up = h.value(v.upright, x, y);
    if (a(up, v.uprightThreshold)) c |= 1;
    if (b(up, v.uprightThreshold)) c |= 4;
    bBit = b(up, v.uprightThreshold);
  }
  if (bBit) {
    const int32_t q = h.value(v.quarter, x, y);
    if (a(q, v.uprightThreshold)) c |= 2;
    if (b(q, v.uprightThreshold)) c |= 8;
  }
  const auto pairsPass = [&](const Feature* pairs, const int32_t* thr, int32_t n) {
    // Each test takes the current value plus the one before it, not a running total. Values 5, -3
    // and 4 are tested as 5, 2 and 1. The first pair is tested alone, as the starting value is 0.
    int64_t prev = 0;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t val = h.value(pairs[k], x, y);
      if (prev + val < int64_t{thr[k]} * f) return false;
      prev = val;
    }
    return true;
  };
  // Rotations are tried in rising order and the first that accepts is returned, so the order
  // matters when several are marked.
  for (int32_t r = 0; r < 4; ++r) {
    if (!(c & (1 << r)) || !(mask & (1 << r))) continue;
    const bool left = int64_t{h.value(v.side[r], x, y)} < int64_t{v.sideThreshold} * f;
    const int32_t d = h.value(left ? v.leftBranch[r] : v.rightBranch[r], x, y);
    // The two ranges overlap. On the right branch low is -539 and high is 106, so a value between
    // -539 f and 106 f sets both bits, a larger one only bitA and a smaller one only bitB.
    const bool bitA = int64_t{d} >= int64_t{left ? v.leftLow : v.rightLow} * f;
    const bool bitB = int64_t{d} <= int64_t{left ? v.leftHigh : v.rightHigh} * f;
    // The profile is tried first. If its pairs or its cascade reject, the window can still be
    // accepted by the frontal part below.
    if (bitB) {
      const bool pass =
          !extra || pairsPass(left ? v.profileLeft[r] : v.profileRight[r], v.profileThresholds, 6);
      if (pass && accepts[1]) return 1 << r;  // cascade 2, mirrored on the left branch
    }
    if (bitA) {
      // Failing the frontal pairs ends this rotation, but the next one is still tried.
      if (extra && !pairsPass(v.frontal[r], v.frontalThresholds, 3)) continue;
      const int64_t df = h.value(v.front[r], x, y), t = int64_t{v.frontThreshold} * f;
      // The front threshold is positive, so a strong value of either sign selects cascade 2 and a
      // weak one cascade 0. With 3404 and f = 64 the limit is 217856: 300000 and -217856 take
      // cascade 2, 100000 takes cascade 0. Plain or mirrored makes no difference here, because
      // accepts gives one answer per cascade.
      const int32_t cascade = (df < t && df <= -t) ? 2 : (df >= t && df > -t) ? 2 : 0;
      if (accepts[cascade]) return 1 << r;
    }
  }
  return 0;
}

TEST(CascadeTree, DecisionsFollowTheViewTreeRules) {
  std::mt19937 rng(23);
  GreyImage img(160, 120);
  paintBlobs(&img, rng);
  // Cascades with a constant answer make the result depend on the path through the tree alone, so
  // the reference needs no cascade evaluation.
  const CascadeTables yes = detecttest::acceptAll(), no = detecttest::rejectAll();
  // Indexed by the returned value itself, which is 0 or one of the bits up to 8.
  int32_t seen[16] = {};
  // The three bits of the pattern run through all eight combinations of accepting and rejecting
  // cascades.
  for (int32_t pattern = 0; pattern < 8; ++pattern) {
    const bool accepts[3] = {(pattern & 1) != 0, (pattern & 2) != 0, (pattern & 4) != 0};
    const auto set =
        detecttest::cascadeSet(accepts[0] ? yes : no, accepts[1] ? yes : no, accepts[2] ? yes : no);
    // All rotations, one alone, and the two in the middle.
    for (const int32_t mask : {15, 1, 6}) {
      TreeHarness h(img, set, 32768, mask);
      // One value on each side of the limit 3, so the tree runs without and with the pair checks.
      // The setting takes effect without another evalStart.
      for (const int32_t accuracy : {2, 4}) {
        ASSERT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(&h.tree(), accuracy), QEL_OK);
        for (int32_t n = 0; n < 400; ++n) {
          // The origin goes up to 140 and 100, so that the window's last position, 19 further on,
          // is 159 and 119.
          const int32_t x = int32_t(rng() % (160 - 19)), y = int32_t(rng() % (120 - 19));
          const int32_t f = 64 * int32_t(1 + rng() % 40);
          const int32_t got = h.eval(x, y, f);
          ASSERT_EQ(got, referenceDecision(h, x, y, f, mask, accuracy >= 3, accepts))
              << "pattern " << pattern << " mask " << mask << " at " << x << "," << y << " f " << f;
          // Follows from the reference too, but states the mask's promise directly: a rotation
          // outside it is never reported.
          ASSERT_EQ(got & ~mask, 0);
          ++seen[got];
        }
      }
    }
  }
  // Every rotation was found and many windows were rejected.
  for (int32_t bit : {0, 1, 2, 4, 8}) EXPECT_GT(seen[bit], 0) << bit;
}

TEST(CascadeTree, CompiledThresholdsAndSetRect) {
  std::mt19937 rng(2);
  GreyImage img(60, 60);
  const CascadeTables yes = detecttest::acceptAll();
  const auto set = detecttest::cascadeSet(yes, yes, yes);
  TreeHarness h(img, set, 32768);
  const qel_kst_tak_FaceFinderViewTree& v = h.view();
  // (area x factor + bias) >> 7 with the second rectangle's area at scale 1.
  EXPECT_EQ(v.rootThreshold, (7 * 14 * -406 + 64) >> 7);
  EXPECT_EQ(v.uprightThreshold, (19 * 10 * -393 + 64) >> 7);
  // No bias here, so the shift rounds down; -4480 / 128 is exactly -35.
  EXPECT_EQ(v.sideThreshold, (4 * 5 * -224) >> 7);
  // A bias of 127 rounds up. 16 x -4317 = -69072 has the quotient -539.6 and becomes -539, while
  // 16 x 846 = 13536 has 105.75 and becomes 106.
  EXPECT_EQ(v.rightLow, (16 * -4317 + 127) >> 7);
  EXPECT_EQ(v.rightHigh, (16 * 846 + 127) >> 7);
  EXPECT_EQ(v.leftLow, (6 * -5253 + 127) >> 7);
  EXPECT_EQ(v.leftHigh, (6 * 2922 + 127) >> 7);
  EXPECT_EQ(v.frontThreshold, (8 * 19 * 2867) >> 7);
  EXPECT_EQ(v.frontalThresholds[1], (27 * 1154 + 64) >> 7);
  EXPECT_EQ(v.profileThresholds[3], (13 * -208 + 64) >> 7);

  // setRect: scaled area for every orientation, nothing written outside 0..7.
  const int32_t scale = 45000;
  qel_kst_tak_FaceFinderScTbl sc;
  TestHeap heap;
  qel_kst_tak_construct_FaceFinderScTbl(&sc, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_init(&sc, 20), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&sc, 200, scale, 1), QEL_OK);
  const auto S = [&](int32_t k) { return (k * scale + 16384) >> 15; };
  for (int32_t o = 0; o < 8; ++o) {
    // The oriented table o built from the base table (o = 0 is the base).
    int32_t data[20][20];
    const int32_t* rows[20];
    for (int32_t y = 0; y < 20; ++y) {
      // Moves each base entry to its place in table o. Orientations 1 to 3 are turns, and 4 to 7
      // do the same after mirroring. For o = 1 the entry at row 0, column 5 goes to row 5, column
      // 19. Each mapping is one to one, so no element of data is left unset.
      for (int32_t x = 0; x < 20; ++x) {
        const int32_t n = 19;
        int32_t rr = y, cc = x;
        switch (o) {
          case 1:
            rr = x, cc = n - y;
            break;
          case 2:
            rr = n - y, cc = n - x;
            break;
          case 3:
            rr = n - x, cc = y;
            break;
          case 4:
            rr = y, cc = n - x;
            break;
          case 5:
            rr = x, cc = y;
            break;
          case 6:
            rr = n - y, cc = x;
            break;
          case 7:
            rr = n - x, cc = n - y;
            break;
          default:
            break;
        }
        data[rr][cc] = sc.rows[y][x];
      }
    }
    for (int32_t y = 0; y < 20; ++y) rows[y] = data[y];
    for (int32_t n = 0; n < 20; ++n) {
      // Sides from 1 to 19 with the origin limited to match, so the far corner stays within the
      // table.
      const int32_t w = 1 + int32_t(rng() % 19), hh = 1 + int32_t(rng() % 19);
      const int32_t rect[4] = {int32_t(rng() % (20 - w)), int32_t(rng() % (20 - hh)), w, hh};
      int32_t offsets[4];
      // The area is the product of the two rounded sides, the same for each orientation and
      // position, although the corner offsets differ.
      EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_setRect(offsets, rect, o, rows, 19),
                S(w) * S(hh));
    }
  }
  // Marker values: an orientation outside 0 to 7 has to return 0 and leave them standing.
  int32_t offsets[4] = {7, 7, 7, 7};
  const int32_t rect[4] = {1, 1, 3, 3};
  for (int32_t o : {8, 9, -1}) {
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_setRect(offsets, rect, o, sc.rows, 19), 0);
    EXPECT_EQ(offsets[0], 7);
    EXPECT_EQ(offsets[3], 7);
  }
  qel_kst_tak_FaceFinderScTbl_clear(&sc);
}

TEST(CascadeTree, BindingMaskAccuracyAndCosts) {
  std::mt19937 rng(5);
  GreyImage img(60, 60);
  paintBlobs(&img, rng);
  const CascadeTables c1 = randomCascade(rng), c2 = randomCascade(rng), c3 = randomCascade(rng);
  const auto set = detecttest::cascadeSet(c1, c2, c3);
  TreeHarness h(img, set, 32768, 1);
  qel_kst_tak_FaceFinderCascadeTreeSC& t = h.tree();
  EXPECT_EQ(t.windowSize, 19);
  EXPECT_EQ(t.instanceCount, 20);
  EXPECT_EQ(t.extraChecks, 1);
  // Five views share three cascades: views 1 and 2 use the second one, 3 and 4 the third.
  const int32_t cascadeOfView[5] = {0, 1, 1, 2, 2};
  for (int32_t v = 0; v < 5; ++v) {
    for (int32_t r = 0; r < 4; ++r) {
      const qel_kst_tak_FaceFinderCascadeData& c = t.instances[4 * v + r];
      // Instances point at the tables of the base cascade, so twenty of them do not mean twenty
      // copies. Freeing or changing the base tables would affect all of them.
      EXPECT_EQ(c.stages, t.baseCascades[cascadeOfView[v]].stages);
      EXPECT_EQ(c.mirrored, v == 2 || v == 4 ? 1 : 0);
      EXPECT_EQ(c.areaTable, t.areaTable);
      // The oriented tables lie one after the other, 20 row pointers each: the four turns first,
      // then the four mirrored turns. View 2 at rotation 3 therefore uses table 7, which starts at
      // pointer 140.
      const int32_t o = (v == 2 || v == 4) ? 4 + r : r;
      EXPECT_EQ(t.instanceTables[4 * v + r], t.orientedTables + 20 * o);
      // Only the masked rotation was prepared.
      EXPECT_EQ(c.fastCode != nullptr, r == 0);
    }
  }
  // 19 x 19, the whole window; a side of 0 gives an area of 0.
  EXPECT_EQ(t.areaTable[19][19], 361);
  EXPECT_EQ(t.areaTable[0][5], 0);
  EXPECT_EQ(t.inclinationMask, 1);
  for (int32_t n = 0; n < 300; ++n) {
    const int32_t r =
        h.eval(int32_t(rng() % 41), int32_t(rng() % 41), 64 * int32_t(1 + rng() % 30));
    EXPECT_TRUE(r == 0 || r == 1);
  }
  // The extra pair checks switch on from accuracy 3 upwards.
  for (const auto& [accuracy, extra] :
       {std::pair{0, 0}, std::pair{2, 0}, std::pair{3, 1}, std::pair{4, 1}, std::pair{5, 1}}) {
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(&t, accuracy), QEL_OK);
    EXPECT_EQ(t.extraChecks, extra);
  }
  // Set by hand, since a total of 7 can only come out if the tree's own cost is added to those of
  // the instances and the other instances still stand at 0.
  t.instances[3].calcCost = 5;
  t.treeCost = 2;
  int32_t cost = 0;
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_getCalcCost(&t, &cost), QEL_OK);
  EXPECT_EQ(cost, 7);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_clearCalcCost(&t), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_getCalcCost(&t, &cost), QEL_OK);
  EXPECT_EQ(cost, 0);
  // The budget is handed down to the instances, which then have no compiled stages.
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_setFastMaxLength(&t, 0), QEL_OK);
  EXPECT_EQ(t.instances[0].fastStages, 0);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_clearTmpBuffer(&t), QEL_OK);
  for (const auto& c : t.instances) EXPECT_EQ(c.fastCode, nullptr);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade(&t, c1.stages().data()),
            QEL_ERROR_UNSUPPORTED);
}

// The tree arranges each instance's run once per window size; freeing the
// compiled parts (clearTmpBuffer, setFastMaxLength) must not leave those
// runs reading the freed code: the answers are then the model data's, as
// the reference forms give them.
TEST(CascadeTree, AnswersAfterTheCompiledPartsAreFreed) {
  std::mt19937 rng(11);
  GreyImage img(60, 60);
  paintBlobs(&img, rng);
  const CascadeTables c1 = randomCascade(rng), c2 = randomCascade(rng), c3 = randomCascade(rng);
  const auto set = detecttest::cascadeSet(c1, c2, c3);
  TreeHarness h(img, set, 32768, 15);
  qel_kst_tak_FaceFinderCascadeTreeSC& t = h.tree();
  struct Window {
    int32_t x, y, f;
  };
  std::vector<Window> windows;
  for (int32_t n = 0; n < 400; ++n) {
    windows.push_back({int32_t(rng() % 41), int32_t(rng() % 41), 64 * int32_t(1 + rng() % 30)});
  }
  // The choice of kernels is a global switch, so it is set back before returning; otherwise later
  // evaluations, in other tests too, would keep running the reference forms.
  const auto answers = [&](bool reference) {
    qel::forceReferenceKernels(reference);
    std::vector<int32_t> out;
    for (const Window& w : windows) out.push_back(h.eval(w.x, w.y, w.f));
    qel::forceReferenceKernels(false);
    return out;
  };
  int32_t accepted = 0;
  // This first pass is needed for more than the count: it runs while the compiled code exists, so
  // the arranged runs are in place before anything is freed.
  for (const int32_t r : answers(false)) accepted += r != 0 ? 1 : 0;
  EXPECT_GT(accepted, 0);
  using Free = QelResult (*)(qel_kst_tak_FaceFinderCascadeTreeSC*);
  // Both ways of freeing are brought to one signature; the lambda supplies the budget of 0.
  const Free frees[] = {
      qel_kst_tak_FaceFinderCascadeTreeSC_clearTmpBuffer,
      [](qel_kst_tak_FaceFinderCascadeTreeSC* tree) {
        return qel_kst_tak_FaceFinderCascadeTreeSC_setFastMaxLength(tree, 0);
      },
  };
  for (const Free free : frees) {
    ASSERT_EQ(free(&t), QEL_OK);
    // Heap blocks taken now may lie where the compiled code was.
    std::vector<void*> blocks;
    for (int32_t k = 0; k < 8; ++k) {
      void* b = qel_kst_tak_Heap_malloc(h.heap().heap(), 2048);
      // Overwrites what the freed code may have left behind. Without this, a stale read could
      // still find the old words and give the right answers by chance.
      if (b != nullptr) std::memset(b, 0x5A, 2048);
      blocks.push_back(b);
    }
    // No evalStart comes in between, so the tree has to manage without compiled code by itself.
    EXPECT_EQ(answers(false), answers(true));
    for (void* b : blocks) qel_kst_tak_Heap_free(h.heap().heap(), b);
  }
}

TEST(CascadeTree, RefusedSetsAllocationFailuresAndBufferSize) {
  std::mt19937 rng(8);
  const CascadeTables c1 = randomCascade(rng), c2 = randomCascade(rng), c3 = randomCascade(rng);
  auto set = detecttest::cascadeSet(c1, c2, c3);
  TestHeap heap;
  qel_kst_tak_FaceFinderCascadeTreeSC t;
  ASSERT_EQ(qel_kst_tak_construct_FaceFinderCascadeTreeSC(&t, heap.heap()), QEL_OK);
  // Not bound: evalStart reports the state and eval rejects.
  int32_t rows0[20] = {};
  const int32_t* rows[20];
  // All rows share one row of zeros, so any offset looked up would be 0. That suits the window
  // below, which has a single element.
  for (auto& r : rows) r = rows0;
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(&t, rows, nullptr, 1, 15),
            QEL_ERROR_STATE);
  uint32_t window[1] = {0};
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_eval(&t, window, 64, rows, nullptr), 0);

  auto bad = set;
  // Only the window size differs from the valid set, so this is the reason for the refusal; the
  // size query refuses it with -1.
  bad.windowSize = 20;
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&t, &bad), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_getBufferSize(&bad), -1);
  CascadeTables spoiled = randomCascade(rng);
  // A rectangle starting at 30 lies outside the window. Placed in the second cascade, it makes the
  // load fail after the first one has been dealt with, and clear must still return everything
  // taken.
  spoiled.rects()[0] = 30;
  bad = detecttest::cascadeSet(c1, spoiled, c3);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&t, &bad), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_clear(&t), QEL_OK);
  EXPECT_TRUE(heap.allReturned());

  // Exactly the reported size binds and prepares all four rotations; the
  // built-in set too.
  qel_kst_tak_FaceFinderCascadeSet builtin;
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&builtin), QEL_OK);
  for (const auto* s : {&set, &builtin}) {
    const int32_t bytes = qel_kst_tak_FaceFinderCascadeTreeSC_getBufferSize(s);
    ASSERT_GT(bytes, 0);
    GreyImage img(40, 40);
    qel_kst_tak_FaceFinderScTbl sc;
    // The offset table gets a heap of its own, as any block taken from the measured heap would
    // spoil the exact size.
    TestHeap side;
    qel_kst_tak_construct_FaceFinderScTbl(&sc, side.heap());
    ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_init(&sc, 20), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&sc, 41, 32768, 1), QEL_OK);
    // Once exactly the reported size and once 8 bytes less, to show that the size is enough and
    // not larger than needed.
    for (const int32_t slack : {0, -8}) {
      TestHeap exact{uint32_t(bytes + slack)};
      ASSERT_EQ(qel_kst_tak_construct_FaceFinderCascadeTreeSC(&t, exact.heap()), QEL_OK);
      QelResult code = qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&t, s);
      // No window is evaluated here, so the reciprocal table can be null and no integral image is
      // set up.
      if (code == QEL_OK)
        code = qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(&t, sc.rows, nullptr, 1, 15);
      if (slack == 0) {
        EXPECT_EQ(code, QEL_OK);
        // With enough memory, code is missing only where no stage was to be compiled.
        for (const auto& c : t.instances) EXPECT_EQ(c.fastCode != nullptr, c.fastStages > 0);
      } else if (code == QEL_OK) {
        // Short of memory only the compiled parts can be missing; evaluation
        // then reads every stage from the model data.
        int32_t missing = 0;
        // Counts instances that should have compiled stages but got no memory for them. At least
        // one must exist, or the smaller heap would have been sufficient.
        for (const auto& c : t.instances) missing += c.fastStages > 0 && c.fastCode == nullptr;
        EXPECT_GT(missing, 0);
      } else {
        // Tests for the bit instead of comparing the whole code, so a result that combines several
        // errors still counts.
        EXPECT_TRUE(code & QEL_ERROR_MALLOC);
      }
      EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_clear(&t), QEL_OK);
      // Holds after success, partial preparation and failure alike, so clear has to cope with an
      // instance in any of these states.
      EXPECT_TRUE(exact.allReturned());
    }
    qel_kst_tak_FaceFinderScTbl_clear(&sc);
  }
}

}  // namespace
