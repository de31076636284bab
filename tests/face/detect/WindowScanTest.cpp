// Window scan: candidates against a reference scan written from the gates'
// rules, the variance and colour gates, neighbour confirmation, scan bounds,
// refusals, the candidate capacity, and the out-of-bounds guard over the
// finder's scan steps at common frame sizes on exactly sized tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "DetectCoreTestSupport.h"
#include "face/detect/FaceClassifier.h"

namespace {

using detecttest::CascadeTables;
using detecttest::GreyImage;
using detecttest::PlaneImage;
using detecttest::TestHeap;
using Face = qel_kst_tak_FaceFinderFace;

bool operator==(const Face& a, const Face& b) {
  return a.x == b.x && a.y == b.y && a.size == b.size && a.direction == b.direction &&
         a.mean == b.mean;
}

// A bound tree, the tables and an initialised classifier on one heap.
class Scanner {
 public:
  explicit Scanner(const qel_kst_tak_FaceFinderCascadeSet& set, uint32_t heapBytes = 16u << 20)
      : heap_(heapBytes) {
    EXPECT_EQ(qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree_, heap_.heap()), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&tree_, &set), QEL_OK);
    qel_kst_tak_construct_FaceFinderTbl(&tbl_, heap_.heap());
    EXPECT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl_, 6401, 40), QEL_OK);
    EXPECT_EQ(qel_kst_tak_construct_FaceClassifier(&cls_, heap_.heap()), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceClassifier_init(&cls_, &tree_, &tbl_), QEL_OK);
    qel_kst_tak_construct_FaceFinderImage32(&image32_, heap_.heap());
  }
  ~Scanner() {
    qel_kst_tak_destruct_FaceFinderImage32(&image32_);
    qel_kst_tak_destruct_FaceClassifier(&cls_);
    qel_kst_tak_destruct_FaceFinderTbl(&tbl_);
    qel_kst_tak_FaceFinderCascadeTreeSC_clear(&tree_);
  }
  // The integral image of a tile as the finder makes it: origin at the
  // tile's corner, an even number of samples each way.
  void integrate(qel_kst_tak_Image* image, const RectInt32& tile, int32_t s) {
    const int32_t gw = ((tile.right - tile.left) / s) & ~1,
                  gh = ((tile.bottom - tile.top) / s) & ~1;
    ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&image32_, gw, gh), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&image32_, image, tile.left, tile.top, s), QEL_OK);
  }
  QelResult find(const RectInt32& rect, int32_t size, int32_t step, int32_t mask,
                 qel_kst_tak_FaceFinderCmap* cmap = nullptr,
                 const qel_kst_tak_FaceFinderImage32* image32 = nullptr) {
    return qel_kst_tak_FaceClassifier_find(&cls_, image32 ? image32 : &image32_, cmap, &rect, size,
                                           step, mask);
  }
  std::vector<Face> candidates() const {
    return {cls_.candidates, cls_.candidates + cls_.candidateCount};
  }
  qel_kst_tak_FaceClassifier& cls() { return cls_; }
  qel_kst_tak_FaceFinderImage32& image32() { return image32_; }
  qel_kst_tak_FaceFinderCascadeTreeSC& tree() { return tree_; }
  qel_kst_tak_FaceFinderTbl& tbl() { return tbl_; }
  TestHeap& heap() { return heap_; }

 private:
  TestHeap heap_;
  qel_kst_tak_FaceFinderCascadeTreeSC tree_{};
  qel_kst_tak_FaceFinderTbl tbl_{};
  qel_kst_tak_FaceClassifier cls_{};
  qel_kst_tak_FaceFinderImage32 image32_{};
};

// Colour flags of a map, read back from its integral table.
std::vector<uint8_t> flagsOf(const qel_kst_tak_FaceFinderCmap& m) {
  const int32_t cols = m.gridStride - 1, rows = m.gridRows - 1;
  std::vector<uint8_t> f(size_t(cols) * rows);
  for (int32_t j = 0; j < rows; ++j) {
    for (int32_t i = 0; i < cols; ++i) {
      const uint32_t* t = m.table;
      const int32_t s = m.gridStride;
      f[size_t(j) * cols + i] =
          uint8_t(t[(j + 1) * s + i + 1] - t[j * s + i + 1] - t[(j + 1) * s + i] + t[j * s + i]);
    }
  }
  return f;
}

// The scan written out from its rules.  Runs after the scanner's own find
// for the same size, so that the tree is prepared for it.  Sample values
// come from the integral table by differences; the colour map from flags.
std::vector<Face> referenceScan(Scanner& sc, const RectInt32& rect, int32_t size, int32_t step,
                                const qel_kst_tak_FaceFinderCmap* cmap0,
                                std::vector<uint8_t> flags) {
  const qel_kst_tak_FaceFinderImage32& t = sc.image32();
  const int32_t s = t.step, stride = t.gridStride, gw = t.gridStride - 1, gh = t.gridRows - 1;
  const int32_t g = size / s;
  const int32_t scale = int32_t(((int64_t{size} << 15) / s) / 19);
  // Rectangles of the base window reach S(x) + S(w) samples from the corner.
  int32_t extent = g;
  for (int32_t a = 0; a <= 19; ++a) {
    for (int32_t b = 0; a + b <= 19; ++b) {
      extent = std::max(extent, ((a * scale + 16384) >> 15) + ((b * scale + 16384) >> 15));
    }
  }
  const uint32_t norm = uint32_t(65536 / (g * g));
  const auto sample = [&](const uint32_t* tab, int32_t i, int32_t j) {
    return tab[(j + 1) * stride + i + 1] - tab[j * stride + i + 1] - tab[(j + 1) * stride + i] +
           tab[j * stride + i];
  };
  const auto inside = [&](int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x + extent <= gw && y + extent <= gh;
  };
  const auto treeAt = [&](int32_t gx, int32_t gy, int32_t f) {
    return qel_kst_tak_FaceFinderCascadeTreeSC_eval(&sc.tree(), t.sum + gy * stride + gx, f,
                                                    sc.cls().scaleTable.rows, sc.tbl().invTable15);
  };
  std::vector<Face> out;
  for (int32_t y = rect.top; y < rect.bottom - size; y += step) {
    for (int32_t x = rect.left; x < rect.right - size; x += step) {
      const int32_t gx = (x - t.originX) / s, gy = (y - t.originY) / s;
      if (!inside(gx, gy)) continue;
      if (cmap0 != nullptr) {
        const int32_t cell = cmap0->cellSize, c = size / cell, cols = cmap0->gridStride - 1;
        const int32_t cx = x / cell, cy = y / cell;
        if (cx + c > cols || cy + c > cmap0->gridRows - 1) continue;
        int32_t count = 0;
        for (int32_t j = cy; j < cy + c; ++j) {
          for (int32_t i = cx; i < cx + c; ++i) count += flags[size_t(j) * cols + i];
        }
        if (count < (c * 179 * c) >> 8) continue;
      }
      uint32_t S = 0, Q = 0;
      for (int32_t j = gy; j < gy + g; ++j) {
        for (int32_t i = gx; i < gx + g; ++i) S += sample(t.sum, i, j), Q += sample(t.sumSq, i, j);
      }
      const uint32_t mean = (S * norm) >> 16;
      const int32_t variance = int32_t(((2 * Q * norm) >> 16) - mean * mean);
      if (variance < 64 || variance >= 6400) continue;
      const int32_t f = sc.tbl().sqrtTable[variance];
      const int32_t r = treeAt(gx, gy, f);
      if (r == 0) continue;
      const int32_t need = sc.cls().searchAroundCount;
      if (need >= 1) {
        int32_t agree = 0;
        for (int32_t dy = -1; dy <= 1 && agree < need; ++dy) {
          for (int32_t dx = -1; dx <= 1 && agree < need; ++dx) {
            if ((dx || dy) && inside(gx + dx, gy + dy) && treeAt(gx + dx, gy + dy, f) == r) ++agree;
          }
        }
        if (agree < need) continue;
      }
      if (out.size() < 1024) out.push_back(Face{x, y, size, r, 0, int32_t(mean)});
      if (cmap0 != nullptr) {
        const int32_t cell = cmap0->cellSize, cols = cmap0->gridStride - 1,
                      rows = cmap0->gridRows - 1;
        for (int32_t j = std::min(y / cell, rows); j < std::min((y + size) / cell, rows); ++j) {
          for (int32_t i = std::min(x / cell, cols); i < std::min((x + size) / cell, cols); ++i) {
            flags[size_t(j) * cols + i] = 0;
          }
        }
      }
    }
  }
  return out;
}

// An RGB image of skin-coloured and blue discs on a grey gradient.
void paintScene(PlaneImage* img, std::mt19937& rng) {
  const int32_t w = img->get()->width, h = img->get()->height;
  struct Disc {
    int32_t x, y, r;
    uint8_t c[3];
  };
  std::vector<Disc> discs;
  for (int32_t k = 0; k < 25; ++k) {
    const bool skin = rng() % 2;
    discs.push_back(
        {int32_t(rng() % w),
         int32_t(rng() % h),
         4 + int32_t(rng() % 20),
         {uint8_t(skin ? 210 : 40), uint8_t(skin ? 150 : 60), uint8_t(skin ? 120 : 200)}});
  }
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &img->plane(0)[size_t(3) * (size_t(y) * w + x)];
      const uint8_t g = uint8_t(std::clamp(90 + (x - y) / 3 + int32_t(rng() % 30), 0, 255));
      p[0] = p[1] = p[2] = g;
      for (const Disc& d : discs) {
        if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) {
          for (int32_t c = 0; c < 3; ++c)
            p[c] = uint8_t(std::clamp(d.c[c] + int32_t(rng() % 20), 0, 255));
        }
      }
    }
  }
}

TEST(WindowScan, CandidatesMatchTheReferenceScan) {
  std::mt19937 rng(31);
  PlaneImage img(220, 170, QEL_FORMAT_RGB888);
  paintScene(&img, rng);
  const CascadeTables yes = detecttest::acceptAll();
  Scanner sc(detecttest::cascadeSet(yes, yes, yes));
  qel_kst_tak_FaceFinderCmap cmap;
  qel_kst_tak_construct_FaceFinderCmap(&cmap, sc.heap().heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderCmap_init(&cmap, 220 / 2, 170 / 2), QEL_OK);
  size_t found = 0, foundWithColour = 0;
  // scan: the rectangle scanned when it differs from the integral image's
  // tile (starting right of or left of its origin, at steps that are no
  // whole number of samples).
  struct Case {
    int32_t s;
    RectInt32 tile;
    int32_t size, step, mask, around;
    RectInt32 scan{0, 0, 0, 0};
  } cases[] = {
      {1, {0, 0, 220, 170}, 19, 2, 15, 2},
      {1, {0, 0, 220, 170}, 25, 3, 15, 0},
      {1, {13, 7, 180, 150}, 38, 4, 5, 1},
      {2, {0, 0, 220, 170}, 40, 4, 15, 2},
      {2, {3, 5, 219, 169}, 61, 6, 15, 3},
      {2, {0, 0, 220, 170}, 76, 8, 10, 8},
      {4, {0, 0, 220, 170}, 100, 10, 15, 2},
      {4, {0, 0, 220, 170}, 152, 16, 15, 0},
      {1, {0, 0, 220, 170}, 30, 1, 15, 9},
      {2, {0, 0, 220, 170}, 45, 5, 15, 2, {7, 3, 220, 170}},
      {4, {8, 4, 220, 170}, 90, 9, 15, 2, {3, 1, 220, 170}},
      {2, {6, 2, 220, 170}, 50, 7, 15, 0, {11, 9, 200, 160}},
  };
  for (const Case& k : cases) {
    for (const bool colour : {false, true}) {
      SCOPED_TRACE(testing::Message() << "s " << k.s << " size " << k.size << " step " << k.step
                                      << " around " << k.around << " colour " << colour);
      sc.integrate(img.get(), k.tile, k.s);
      ASSERT_EQ(qel_kst_tak_FaceFinderCmap_set(&cmap, img.get(), 0, 0, 2), QEL_OK);
      const std::vector<uint8_t> flags = flagsOf(cmap);
      sc.cls().searchAroundCount = k.around;
      const RectInt32 scan = k.scan.right > 0 ? k.scan : k.tile;
      ASSERT_EQ(sc.find(scan, k.size, k.step, k.mask, colour ? &cmap : nullptr), QEL_OK);
      const std::vector<Face> got = sc.candidates();
      const std::vector<Face> want =
          referenceScan(sc, scan, k.size, k.step, colour ? &cmap : nullptr, flags);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i] == want[i]) << i;
        ASSERT_EQ(got[i].direction & ~k.mask, 0);
      }
      (colour ? foundWithColour : found) += got.size();
      if (colour) {
        // The map no longer counts the accepted windows.
        for (const Face& f : got) {
          EXPECT_EQ(qel_kst_tak_FaceFinderCmap_getSum(&cmap, f.x, f.y, f.size, f.size), 0u);
        }
      }
    }
  }
  EXPECT_GT(found, 20u);
  EXPECT_GT(foundWithColour, 0u);
  EXPECT_LT(foundWithColour, found);
  qel_kst_tak_destruct_FaceFinderCmap(&cmap);
}

TEST(WindowScan, GatesBoundsAndCapacity) {
  const CascadeTables yes = detecttest::acceptAll();
  Scanner sc(detecttest::cascadeSet(yes, yes, yes));
  sc.cls().searchAroundCount = 0;
  const RectInt32 whole{0, 0, 120, 100};
  // Flat and extreme windows never reach the tree.
  GreyImage flat(120, 100), checker(120, 100), noise(120, 100);
  std::mt19937 rng(1);
  noise.fillRandom(rng);
  for (int32_t y = 0; y < 100; ++y) {
    for (int32_t x = 0; x < 120; ++x) {
      flat.at(x, y) = uint8_t(100 + (x + y) % 3);
      checker.at(x, y) = (x + y) % 2 ? 255 : 0;
    }
  }
  for (GreyImage* img : {&flat, &checker}) {
    sc.integrate(img->get(), whole, 1);
    EXPECT_EQ(sc.find(whole, 24, 1, 15), QEL_OK);
    EXPECT_EQ(sc.cls().candidateCount, 0);
  }
  // The same scan on noise finds windows; more than the list holds are dropped.
  sc.integrate(noise.get(), whole, 1);
  EXPECT_EQ(sc.find(whole, 24, 1, 15), QEL_OK);
  EXPECT_EQ(sc.cls().candidateCount, QEL_FACE_CANDIDATE_CAPACITY);

  // A window whose right edge would lie on rect.right is not scanned.
  EXPECT_EQ(sc.find(RectInt32{0, 0, 24, 100}, 24, 1, 15), QEL_OK);
  EXPECT_EQ(sc.cls().candidateCount, 0);
  EXPECT_EQ(sc.find(RectInt32{0, 0, 25, 25}, 24, 1, 15), QEL_OK);
  EXPECT_LE(sc.cls().candidateCount, 1);
  for (const Face& f : sc.candidates()) EXPECT_EQ(f.x, 0);

  // Twice the base window at the sampling step is the largest scanned size.
  sc.integrate(noise.get(), whole, 2);
  EXPECT_EQ(sc.find(whole, 76, 4, 15), QEL_OK);
  EXPECT_EQ(sc.find(whole, 77, 4, 15), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(sc.cls().candidateCount, 0);

  // Sizes and steps that would divide by zero or never advance.
  for (const auto& [size, step] :
       {std::pair{0, 4}, std::pair{24, 0}, std::pair{1, 4}, std::pair{-5, 4}, std::pair{24, -1}}) {
    EXPECT_EQ(sc.find(whole, size, step, 15), QEL_ERROR_PARAM) << size << "," << step;
  }
  EXPECT_EQ(qel_kst_tak_FaceClassifier_find(&sc.cls(), &sc.image32(), nullptr, nullptr, 24, 4, 15),
            QEL_ERROR_PARAM);
  // Objects that are not ready.
  qel_kst_tak_FaceFinderImage32 empty;
  qel_kst_tak_construct_FaceFinderImage32(&empty, sc.heap().heap());
  EXPECT_EQ(sc.find(whole, 24, 4, 15, nullptr, &empty), QEL_ERROR_STATE);
  qel_kst_tak_FaceFinderCmap unset;
  qel_kst_tak_construct_FaceFinderCmap(&unset, sc.heap().heap());
  EXPECT_EQ(sc.find(whole, 24, 4, 15, &unset), QEL_ERROR_STATE);
  qel_kst_tak_FaceClassifier bare;
  qel_kst_tak_construct_FaceClassifier(&bare, sc.heap().heap());
  EXPECT_EQ(bare.varianceMin, 64);
  EXPECT_EQ(bare.varianceLimit, 6400);
  EXPECT_EQ(bare.candidateCapacity, 1024);
  EXPECT_EQ(bare.searchAroundCount, 2);
  EXPECT_EQ(qel_kst_tak_FaceClassifier_find(&bare, &sc.image32(), nullptr, &whole, 24, 4, 15),
            QEL_ERROR_STATE);
  EXPECT_EQ(qel_kst_tak_destruct_FaceClassifier(&bare), QEL_OK);
}

// Wide scans give their candidates in scan order, and a list that fills up
// keeps the first windows in scan order (with a list to spare, and one
// that fills).
TEST(WindowScan, WideScansKeepScanOrderAndTheFirstWindows) {
  const CascadeTables yes = detecttest::acceptAll();
  Scanner sc(detecttest::cascadeSet(yes, yes, yes));
  sc.cls().searchAroundCount = 0;
  GreyImage noise(420, 64);
  std::mt19937 rng(17);
  noise.fillRandom(rng);
  const RectInt32 whole{0, 0, 420, 64};
  struct Case {
    int32_t s, size, step;
    bool fills;
  } cases[] = {{1, 24, 3, false}, {1, 24, 1, true}, {2, 40, 2, false}, {2, 38, 5, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "s " << k.s << " size " << k.size << " step " << k.step);
    sc.integrate(noise.get(), whole, k.s);
    ASSERT_EQ(sc.find(whole, k.size, k.step, 15), QEL_OK);
    const std::vector<Face> got = sc.candidates();
    const std::vector<Face> want = referenceScan(sc, whole, k.size, k.step, nullptr, {});
    // The reference keeps the first windows of a list that fills up.
    ASSERT_EQ(want.size() == size_t{QEL_FACE_CANDIDATE_CAPACITY}, k.fills) << want.size();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << i;
  }
}

TEST(WindowScan, InitAndBufferSize) {
  const CascadeTables yes = detecttest::acceptAll();
  const auto set = detecttest::cascadeSet(yes, yes, yes);
  const int32_t bytes = qel_kst_tak_FaceClassifier_getBufferSize();
  qel_kst_tak_FaceFinderCascadeTreeSC tree;
  qel_kst_tak_FaceFinderTbl tbl;
  for (const int32_t slack : {0, -8}) {
    TestHeap heap{uint32_t(bytes + slack)};
    qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree, nullptr);
    qel_kst_tak_construct_FaceFinderTbl(&tbl, nullptr);
    qel_kst_tak_FaceClassifier cls;
    qel_kst_tak_construct_FaceClassifier(&cls, heap.heap());
    EXPECT_EQ(qel_kst_tak_FaceClassifier_init(&cls, &tree, &tbl),
              slack == 0 ? QEL_OK : QEL_ERROR_MALLOC);
    EXPECT_EQ(cls.scaleTable.size, slack == 0 ? 20 : -1);
    EXPECT_EQ(qel_kst_tak_destruct_FaceClassifier(&cls), QEL_OK);
    EXPECT_TRUE(heap.allReturned());
  }
  (void)set;
}

// Every integral-image entry that the tree and the cascades read from a
// window's corner lies within the extent the scan keeps inside the grid, in
// every orientation and at every scale the scan accepts; the extent is
// reached, so the guard is not wider than the reads.
TEST(WindowScan, EveryOffsetLiesWithinTheGuardedExtent) {
  // Rectangles of every position and length along both axes.
  std::vector<detecttest::Weak> weaks;
  for (int8_t a = 0; a <= 19; ++a) {
    for (int8_t b = 1; a + b <= 19; ++b) {
      weaks.push_back({{a, 0, b, 1}, {0, a, 1, b}, 0, 0, 0});
    }
  }
  const CascadeTables wide(
      {detecttest::Stage{INT32_MIN, 0, 0, 0, weaks}, detecttest::Stage{INT32_MIN, 0, 0, 0, weaks}});
  const auto set = detecttest::cascadeSet(wide, wide, wide);
  Scanner sc(set);
  qel_kst_tak_FaceFinderScTbl base;
  qel_kst_tak_construct_FaceFinderScTbl(&base, sc.heap().heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_init(&base, 20), QEL_OK);
  const int32_t stride = 1000;
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_setFastMaxLength(&sc.tree(), 1 << 16), QEL_OK);
  for (int32_t scale = 32768; scale <= 65536; scale += 331) {
    SCOPED_TRACE(scale);
    ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&base, stride, scale, 1), QEL_OK);
    qel_kst_tak_FaceFinderCascadeTreeSC& t = sc.tree();
    ASSERT_EQ(
        qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(&t, base.rows, sc.tbl().invTable15, 1, 15),
        QEL_OK);
    int32_t extent = 0;
    for (int32_t a = 0; a <= 19; ++a) {
      for (int32_t b = 0; a + b <= 19; ++b) {
        extent = std::max(extent, ((a * scale + 16384) >> 15) + ((b * scale + 16384) >> 15));
      }
    }
    int32_t reached = 0;
    const auto check = [&](int32_t offset) {
      ASSERT_GE(offset, 0);
      const int32_t row = offset / stride, col = offset % stride;
      ASSERT_LE(row, extent);
      ASSERT_LE(col, extent);
      reached = std::max({reached, row, col});
    };
    for (int32_t i = 0; i < QEL_FACE_INSTANCE_COUNT; ++i) {
      const qel_kst_tak_FaceFinderCascadeData& c = t.instances[i];
      ASSERT_GT(c.fastStages, 0);
      for (int32_t at = 0; at < c.fastWords; at += c.fastCode[at] == 1 ? 12 : 5) {
        if (c.fastCode[at] != 1) continue;
        for (int32_t k = 1; k <= 8; ++k) check(c.fastCode[at + k]);
      }
      for (size_t r = 0; r < wide.rects().size(); r += 4) {
        const int8_t* q = &wide.rects()[r];
        const int32_t p = t.instanceTables[i][q[1]][q[0]], x = c.xStep[q[2]], y = c.yStep[q[3]];
        for (int32_t o : {p, p + x, p + y, p + x + y}) check(o);
      }
    }
    const auto* features = reinterpret_cast<const qel_kst_tak_FaceFinderTreeFeature*>(t.tree);
    const size_t count = offsetof(qel_kst_tak_FaceFinderViewTree, rootThreshold) /
                         sizeof(qel_kst_tak_FaceFinderTreeFeature);
    for (size_t f = 0; f < count; ++f) {
      for (int32_t o : features[f].offsets) check(o);
    }
    EXPECT_EQ(reached, extent);
  }
  qel_kst_tak_FaceFinderScTbl_clear(&base);
}

// The finder's scan steps for a frame: window sizes from the short side
// down by the scale factor, the sampling step of each, tiles bounding the
// integral image to 0x20000 cells with two base windows of overlap, and
// the scan step.  Written out here so the scan can be run where the finder
// runs it.
struct ScanStep {
  int32_t size, shrink, step;
  RectInt32 tile;
};
std::vector<ScanStep> finderSteps(int32_t w, int32_t h, int32_t minSize, int32_t stepFactor) {
  std::vector<ScanStep> steps;
  const int32_t m = std::min(w, h);
  for (int32_t size = m; size >= minSize; size = (size * 28493 + 16384) >> 15) {
    int32_t shrink = 1;
    while (19 * shrink * 2 <= size) shrink *= 2;
    int32_t k = 0;
    while ((w >> k) / shrink * ((h >> k) / shrink) > 0x20000) ++k;
    const int32_t tw = w >> k, th = h >> k, margin = 38 * shrink;
    for (int32_t t = 0; t < (1 << (2 * k)); ++t) {
      const int32_t tx = t % (1 << k), ty = t / (1 << k);
      steps.push_back(
          {size, shrink, (size * stepFactor + 16384) >> 15,
           RectInt32{std::max(0, tx * tw), std::max(0, ty * th), std::min(w, tx * tw + tw + margin),
                     std::min(h, ty * th + th + margin)}});
    }
  }
  return steps;
}

TEST(WindowScan, ScheduleReplicaHasTheFinderSizesAt1080p) {
  std::vector<int32_t> sizes;
  for (const ScanStep& s : finderSteps(1920, 1080, 54, 3449)) {
    if (sizes.empty() || sizes.back() != s.size) sizes.push_back(s.size);
  }
  EXPECT_EQ(sizes, (std::vector<int32_t>{1080, 939, 816, 710, 617, 537, 467, 406, 353, 307, 267,
                                         232,  202, 176, 153, 133, 116, 101, 88,  77,  67,  58}));
  EXPECT_EQ(finderSteps(1920, 1080, 54, 3449).size(), 28u);
}

// Every scan step of the finder at common frame sizes reads only inside the
// integral image: its two tables are copied into exactly sized buffers, so
// a read past either lands in the sanitizer's red zone.  The cascades accept
// every window after reading the whole base-window extent, so the tree,
// the cascades and the neighbour confirmation all run at the edges.
TEST(WindowScan, ReadsStayInsideTheIntegralImageAtCommonFrameSizes) {
  const CascadeTables yes = detecttest::acceptAll();
  Scanner sc(detecttest::cascadeSet(yes, yes, yes), 64u << 20);
  std::mt19937 rng(9);
  const int32_t frames[][2] = {{1920, 1080}, {800, 600},   {1440, 1080}, {2592, 1944},
                               {3840, 2160}, {4000, 3000}, {640, 480}};
  for (const auto& fr : frames) {
    const int32_t w = fr[0], h = fr[1];
    GreyImage img(w, h);
    img.fillRandom(rng);
    int32_t scanned = 0;
    for (const ScanStep& st : finderSteps(w, h, std::max(19, std::min(w, h) / 20), 3449)) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " size " << st.size << " tile "
                                      << st.tile.left << "," << st.tile.top);
      sc.integrate(img.get(), st.tile, st.shrink);
      const qel_kst_tak_FaceFinderImage32& t = sc.image32();
      const size_t entries = size_t(t.gridStride) * t.gridRows;
      std::vector<uint32_t> sum(t.sum, t.sum + entries), sq(t.sumSq, t.sumSq + entries);
      qel_kst_tak_FaceFinderImage32 zoned = t;
      zoned.sum = sum.data();
      zoned.sumSq = sq.data();
      for (const int32_t around : {2, 0}) {
        sc.cls().searchAroundCount = around;
        ASSERT_EQ(sc.find(st.tile, st.size, st.step, 15, nullptr, &zoned), QEL_OK);
        for (const Face& f : sc.candidates()) {
          ASSERT_GE(f.x, st.tile.left);
          ASSERT_GE(f.y, st.tile.top);
          ASSERT_LE(f.x + f.size, st.tile.right);
          ASSERT_LE(f.y + f.size, st.tile.bottom);
        }
        scanned += sc.cls().candidateCount;
      }
    }
    EXPECT_GT(scanned, 0) << w << "x" << h;
  }
}

}  // namespace
