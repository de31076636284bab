// Four windows side by side through one cascade instance and through the
// tree: every lane answers as its window does alone, stage by stage (each
// cascade cut after every stage count), for every subset of lanes, in the
// portable, SSE2 and (where the CPU has it) AVX2 kernels; on random
// cascades over random pictures (lanes with different fates in one call)
// and on the built-in cascades around the faces of real pictures, where
// windows run deepest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DetectCoreTestSupport.h"
#include "align/JpegFrames.h"
#include "face/detect/FaceFinder.h"
#include "face/detect/FaceFinderCascadeLanes.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "face/detect/FaceFinderImage32.h"
#include "face/detect/FaceFinderScTbl.h"
#include "face/detect/FaceFinderTbl.h"
#include "face/detect/FaceFinderUtil.h"
#include "runtime/KernelChoice.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

using detecttest::CascadeTables;
using detecttest::GreyImage;
using detecttest::Stage;
using detecttest::Weak;

// Restores the CPU's choice when a test ends, whatever it asserted.
class ReferenceForms {
 public:
  explicit ReferenceForms(bool on) { qel::forceReferenceKernels(on); }
  ~ReferenceForms() { qel::forceReferenceKernels(false); }
  ReferenceForms(const ReferenceForms&) = delete;
  ReferenceForms& operator=(const ReferenceForms&) = delete;
};

// Lanes of `lanes` that the instance accepts, window by window through eval
// with the portable reference forms.
uint32_t oneByOne(qel_kst_tak_FaceFinderCascadeData* c, const uint32_t* window, int32_t f,
                  const int32_t* const* table, const int32_t* inv15, uint32_t lanes) {
  const ReferenceForms forms(true);
  uint32_t passed = 0;
  for (int32_t j = 0; j < qel::kFaceLanes; ++j) {
    if ((lanes >> j & 1) != 0 &&
        qel_kst_tak_FaceFinderCascadeData_eval(c, window + j, f, table, inv15) != 0) {
      passed |= 1u << j;
    }
  }
  return passed;
}

struct LaneCount {
  int64_t calls = 0;
  int64_t mixed = 0;  // calls whose lanes did not all end alike
};

// Every subset of lanes, and a few that the scan asks for (all four; the
// three neighbours of a row; the two beside the window itself; one alone).
const std::vector<uint32_t> kEverySubset = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::vector<uint32_t> kSomeSubsets = {15, 7, 5, 8, 2};

// Subsets of lanes through the portable kernel, the SSE2 kernel and
// faceCascadeEvalLanes against one-by-one evaluation.
void expectLanesMatch(qel_kst_tak_FaceFinderCascadeData* c, const uint32_t* window, int32_t f,
                      const int32_t* const* table, const int32_t* inv15,
                      const std::vector<uint32_t>& subsets, const std::string& what,
                      LaneCount* count) {
  int32_t multiplier[qel::kFaceLaneMultipliers];
  qel::CascadeLaneJob job{};
  ASSERT_TRUE(qel::faceCascadeLaneJob(c, table, inv15, multiplier, &job)) << what;
  const uint32_t all = oneByOne(c, window, f, table, inv15, qel::kFaceAllLanes);
  ++count->calls;
  if (all != 0 && all != qel::kFaceAllLanes) ++count->mixed;
  // Stages compiled on first use: into an empty cache, from one that holds
  // them already, and into one with room for a few short stages only.
  static auto fresh = std::make_unique<qel::DeepCode>();
  static auto warm = std::make_unique<qel::DeepCode>();
  static auto tight = std::make_unique<qel::DeepCode>();
  qel::deepCodeReset(warm.get());
  qel::deepCodeReset(tight.get());
  tight->used = qel::kDeepCodeWords - 80;
  for (const uint32_t lanes : subsets) {
    const uint32_t expected = all & lanes;
    const std::string at = what + " lanes " + std::to_string(lanes);
    qel::deepCodeReset(fresh.get());
    for (qel::DeepCode* deep :
         {static_cast<qel::DeepCode*>(nullptr), fresh.get(), warm.get(), tight.get()}) {
      qel::CascadeLaneJob cached = job;
      cached.deep = deep;
      cached.slot = 3;
#if defined(__i386__) || defined(__x86_64__)
      EXPECT_EQ(qel::cascadeLanesSse2(cached, window, f, lanes), expected) << at;
      if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(qel::cascadeLanesAvx2(cached, window, f, lanes), expected) << at;
      }
#endif
      EXPECT_EQ(qel::cascadeLanesPortable(cached, window, f, lanes), expected) << at;
      EXPECT_EQ(qel::faceCascadeEvalLanes(c, window, f, table, inv15, lanes, deep, 5), expected)
          << at;
      // Runs that wait for one lane only: both kernels stop at the same
      // stage, the lane waited for is always answered, and every lane
      // reported decided has its own answer (with the stages compiled
      // already, as the scan runs them).
      for (int32_t r = 0; deep == warm.get() && r < qel::kFaceLanes; ++r) {
        const uint32_t required = 1u << r;
        if ((lanes & required) == 0) continue;
        const std::string waiting = at + " waiting for " + std::to_string(r);
        cached.required = required;
#if defined(__i386__) || defined(__x86_64__)
        EXPECT_EQ(qel::cascadeLanesSse2(cached, window, f, lanes),
                  qel::cascadeLanesPortable(cached, window, f, lanes))
            << waiting;
        if (__builtin_cpu_supports("avx2")) {
          EXPECT_EQ(qel::cascadeLanesAvx2(cached, window, f, lanes),
                    qel::cascadeLanesPortable(cached, window, f, lanes))
              << waiting;
        }
#endif
        uint32_t decided = 0;
        const uint32_t got = qel::faceCascadeEvalLanes(c, window, f, table, inv15, lanes, deep, 5,
                                                       required, &decided);
        EXPECT_EQ(decided & required, required) << waiting;
        EXPECT_EQ(decided & ~lanes, 0u) << waiting;
        EXPECT_EQ(got, expected & decided) << waiting;
        if ((expected & required) != 0) {
          EXPECT_EQ(decided, lanes) << waiting;
        }
      }
    }
  }
  for (int32_t j = 0; j < qel::kFaceLanes; ++j) {
    EXPECT_EQ(qel::faceCascadeEvalDeep(c, window + j, f, table, inv15, warm.get(), 5) != 0,
              (all >> j & 1) != 0)
        << what << " lane " << j;
  }
}

// faceCascadeEvalDeepUntil on the instance (stageCount stages) stopped
// before stage `stop`, against eval of the instance cut to `stop` stages:
// rejected exactly when the cut cascade rejects, else accepted when nothing
// is left, else undecided.  Lanes 0..3 of the window.
void expectStopMatches(qel_kst_tak_FaceFinderCascadeData* c, const uint32_t* window, int32_t f,
                       const int32_t* const* table, const int32_t* inv15, int32_t stop,
                       const std::string& what) {
  static auto deep = std::make_unique<qel::DeepCode>();
  qel::deepCodeReset(deep.get());
  const int32_t stageCount = c->stageCount;
  for (int32_t j = 0; j < qel::kFaceLanes; ++j) {
    c->stageCount = std::min(stop, stageCount);
    const bool passes = qel_kst_tak_FaceFinderCascadeData_eval(c, window + j, f, table, inv15) != 0;
    c->stageCount = stageCount;
    const int32_t want = !passes ? 0 : stop >= stageCount ? 1 : qel::kFaceUndecided;
    EXPECT_EQ(qel::faceCascadeEvalDeepUntil(c, window + j, f, table, inv15, deep.get(), 4, stop),
              want)
        << what << " stop " << stop << " lane " << j;
    const ReferenceForms forms(true);
    EXPECT_EQ(qel::faceCascadeEvalDeepUntil(c, window + j, f, table, inv15, deep.get(), 4, stop),
              qel_kst_tak_FaceFinderCascadeData_eval(c, window + j, f, table, inv15) != 0 ? 1 : 0)
        << what << " stop " << stop << " lane " << j << " reference forms";
  }
}

// A random cascade whose stages pass about half the windows of a noisy
// picture: weak classifiers over random equal-sized rectangle pairs with
// thresholds near the feature's spread, values of both signs, stage
// thresholds and carry splits near 0.
CascadeTables randomCascade(std::mt19937& rng, int32_t stages) {
  std::uniform_int_distribution<int32_t> side(1, 9), value(1, 3000), thr(-120, 120);
  std::vector<Stage> model;
  for (int32_t s = 0; s < stages; ++s) {
    Stage st{
        std::uniform_int_distribution<int32_t>(-2000, 2000)(rng), 0, value(rng), -value(rng), {}};
    st.carrySplit = std::uniform_int_distribution<int32_t>(-500, 500)(rng);
    const int32_t weakCount = std::uniform_int_distribution<int32_t>(1, 12)(rng);
    for (int32_t k = 0; k < weakCount; ++k) {
      const int32_t w = side(rng), h = side(rng);
      std::uniform_int_distribution<int32_t> x(0, 19 - w), y(0, 19 - h);
      Weak weak{{int8_t(x(rng)), int8_t(y(rng)), int8_t(w), int8_t(h)},
                {int8_t(x(rng)), int8_t(y(rng)), int8_t(w), int8_t(h)},
                thr(rng),
                value(rng),
                -value(rng)};
      st.weaks.push_back(weak);
    }
    model.push_back(st);
  }
  return CascadeTables(model);
}

// The first `stages` stages of a cascade, as a cascade of their own.
qel_kst_tak_FaceFinderCascadeDesc firstStages(qel_kst_tak_FaceFinderCascadeDesc d, int32_t stages) {
  d.stageCount = stages;
  return d;
}

// Oriented table o (0..7: rotation o mod 4, mirrored from 4 on) of a base
// table, as the tree derives it: entry B[y][x] moves to the cell below.
class OrientedTable {
 public:
  OrientedTable(const int32_t* const* base, int32_t o) {
    constexpr int32_t n = 19;
    for (int32_t y = 0; y <= n; ++y) {
      for (int32_t x = 0; x <= n; ++x) {
        const int32_t cells[8][2] = {{y, x},     {x, n - y}, {n - y, n - x}, {n - x, y},
                                     {y, n - x}, {x, y},     {n - y, x},     {n - x, n - y}};
        data_[cells[o][0] * 20 + cells[o][1]] = base[y][x];
      }
    }
    for (int32_t r = 0; r < 20; ++r) rows_[r] = data_ + 20 * r;
  }
  const int32_t* const* rows() const { return rows_; }

 private:
  int32_t data_[400] = {};
  const int32_t* rows_[20] = {};
};

TEST(CascadeLanes, RandomCascadesMatchWindowByWindowAtEveryStage) {
  std::mt19937 rng(27);
  // A noisy picture with smooth structure, so features spread both ways.
  GreyImage image(97, 61);
  for (int32_t y = 0; y < image.height(); ++y) {
    for (int32_t x = 0; x < image.width(); ++x) {
      image.at(x, y) = uint8_t((x * 7 + y * 3) % 160 + rng() % 96);
    }
  }
  detecttest::TestHeap heap;
  qel_kst_tak_FaceFinderImage32 image32;
  qel_kst_tak_construct_FaceFinderImage32(&image32, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_init(&image32, image.width(), image.height()), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceFinderImage32_set(&image32, image.get(), 0, 0, 1), QEL_OK);
  qel_kst_tak_FaceFinderTbl tbl;
  qel_kst_tak_construct_FaceFinderTbl(&tbl, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, 6401, 40), QEL_OK);
  qel_kst_tak_FaceFinderScTbl sctbl;
  qel_kst_tak_construct_FaceFinderScTbl(&sctbl, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_init(&sctbl, 20), QEL_OK);

  struct Case {
    int32_t cascadeType;
    int32_t fastMaxLength;  // 0: all stages from the model data
    int32_t scale;          // Q15 window scale
    int32_t bit;
    int32_t mirrored;
  };
  const Case cases[] = {
      {QEL_CASCADE_TYPE_CARRY, 2048, 32768, 1, 0}, {QEL_CASCADE_TYPE_CARRY, 0, 45000, 2, 1},
      {QEL_CASCADE_TYPE_CARRY, 60, 40000, 4, 0},   {QEL_CASCADE_TYPE_PLAIN, 2048, 32768, 8, 1},
      {QEL_CASCADE_TYPE_PLAIN, 0, 52000, 1, 1},
  };
  LaneCount count;
  for (const Case& k : cases) {
    const CascadeTables tables = randomCascade(rng, 7);
    ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&sctbl, image32.gridStride, k.scale, 1), QEL_OK);
    // The area table of this scale: S(h) x S(w) from the base table's top row.
    int32_t areaData[20][20] = {};
    const int32_t* areaRows[20];
    for (int32_t i = 0; i < 20; ++i) {
      for (int32_t j = 0; j < 20; ++j)
        areaData[i][j] = i && j ? sctbl.rows[0][i] * sctbl.rows[0][j] : 0;
      areaRows[i] = areaData[i];
    }
    const int32_t extent = sctbl.rows[0][19] + 1;
    for (int32_t stages = 1; stages <= 7; ++stages) {
      qel_kst_tak_FaceFinderCascadeData c;
      qel_kst_tak_construct_FaceFinderCascadeData(&c, heap.heap());
      c.cascadeType = k.cascadeType;
      c.fastMaxLength = k.fastMaxLength;
      const auto d = firstStages(tables.descriptor(), stages);
      ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_loadCascade2(&c, &d), QEL_OK);
      c.mirrored = k.mirrored;
      c.areaTable = areaRows;
      const int32_t rotation = k.bit == 1 ? 0 : k.bit == 2 ? 1 : k.bit == 4 ? 2 : 3;
      const OrientedTable oriented(sctbl.rows, rotation + 4 * k.mirrored);
      ASSERT_EQ(qel_kst_tak_FaceFinderCascadeData_evalStart(&c, oriented.rows(), tbl.invTable15, 1,
                                                            k.bit),
                QEL_OK);
      const std::string what = "type " + std::to_string(k.cascadeType) + " budget " +
                               std::to_string(k.fastMaxLength) + " stages " +
                               std::to_string(stages);
      for (int32_t gy = 0; gy + extent <= image32.gridRows - 1; gy += 3) {
        for (int32_t gx = 0; gx + qel::kFaceLanes - 1 + extent <= image32.gridStride - 1; gx += 2) {
          const int32_t f = 1500 + int32_t(rng() % 3000);
          const uint32_t* window = image32.sum + gy * image32.gridStride + gx;
          const std::string where = what + " at " + std::to_string(gx) + ", " + std::to_string(gy);
          expectLanesMatch(&c, window, f, oriented.rows(), tbl.invTable15, kEverySubset, where,
                           &count);
          if (stages == 7) {
            for (int32_t stop = 0; stop <= 8; ++stop) {
              expectStopMatches(&c, window, f, oriented.rows(), tbl.invTable15, stop, where);
            }
          }
          if (::testing::Test::HasFailure()) return;
        }
      }
      qel_kst_tak_FaceFinderCascadeData_clear(&c);
    }
  }
  // Lanes of one call ended differently (rejected at different stages or
  // accepted beside rejected ones) in many calls.
  EXPECT_GT(count.mixed, count.calls / 10) << count.mixed << " of " << count.calls;
  qel_kst_tak_FaceFinderScTbl_clear(&sctbl);
  qel_kst_tak_FaceFinderTbl_clear(&tbl);
  qel_kst_tak_FaceFinderImage32_clear(&image32);
}

// The `file` field of the first `val` JPEG records.
std::vector<std::string> valPictures(const std::string& annotations, size_t most) {
  std::vector<std::string> out;
  std::ifstream in(annotations);
  std::string line;
  while (out.size() < most && std::getline(in, line)) {
    if (line.find("\"split\":\"val\"") == std::string::npos) continue;
    const std::string key = "\"file\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const size_t end = line.find('"', at + key.size());
    if (end == std::string::npos) continue;
    const std::string file = line.substr(at + key.size(), end - at - key.size());
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".jpg") == 0) out.push_back(file);
  }
  return out;
}

// The faces the finder reports at the engine's settings.
std::vector<qel_kst_tak_FaceFinderFace> facesOf(const facetest::TestImage& image) {
  std::vector<qel_kst_tak_FaceFinderFace> out;
  const int32_t w = image.width(), h = image.height();
  const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(w, h);
  if (bytes <= 0) return out;
  facetest::TestHeap heap{uint32_t(bytes)};
  qel_kst_tak_FaceFinder finder;
  QelResult code = qel_kst_tak_construct_FaceFinder(&finder, heap.heap());
  facetest::engineSettings(&finder, w, h);
  code |= qel_kst_tak_FaceFinder_init(&finder, w, h);
  code |= qel_kst_tak_FaceFinder_detect(&finder, image.image());
  int32_t num = 0;
  qel_kst_tak_FaceFinder_getFaceNum(&finder, &num);
  for (int32_t i = 0; code == QEL_OK && i < num; ++i) {
    qel_kst_tak_FaceFinderFace f{};
    if (qel_kst_tak_FaceFinder_getFace(&finder, i, &f) == QEL_OK) out.push_back(f);
  }
  qel_kst_tak_destruct_FaceFinder(&finder);
  return out;
}

TEST(CascadeLanes, BuiltInCascadesAndTreeMatchAroundRealFaces) {
  const std::string dir = std::string(KESTRILON_SHARED_DIR) + "/data/faces/";
  const std::vector<std::string> files = valPictures(dir + "annotations.jsonl", 40);
  if (files.empty()) GTEST_SKIP() << "the labelled face data is not in the shared data";

  detecttest::TestHeap heap(32u << 20);
  qel_kst_tak_FaceFinderCascadeTreeSC tree;
  ASSERT_EQ(qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree, heap.heap()), QEL_OK);
  qel_kst_tak_FaceFinderCascadeSet set{};
  qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&set);
  ASSERT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&tree, &set), QEL_OK);
  qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(&tree, 3);
  qel_kst_tak_FaceFinderTbl tbl;
  qel_kst_tak_construct_FaceFinderTbl(&tbl, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderTbl_init(&tbl, 6401, 40), QEL_OK);
  qel_kst_tak_FaceFinderScTbl sctbl;
  qel_kst_tak_construct_FaceFinderScTbl(&sctbl, heap.heap());
  ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_init(&sctbl, 20), QEL_OK);

  LaneCount count;
  int64_t deepWindows = 0, treeAccepts = 0, seeded = 0;
  int32_t facesCompared = 0;
  for (size_t p = 0; p < files.size() && facesCompared < 3; ++p) {
    aligntest::GreyFrame frame;
    ASSERT_TRUE(aligntest::loadGreyJpeg(dir + files[p], frame)) << files[p];
    facetest::TestImage image(frame.width, frame.height);
    for (int32_t y = 0; y < frame.height; ++y) {
      for (int32_t x = 0; x < frame.width; ++x) {
        image.y(x, y) = frame.pixels[size_t(y) * size_t(frame.width) + size_t(x)];
      }
    }
    for (const qel_kst_tak_FaceFinderFace& face : facesOf(image)) {
      if (facesCompared >= 3) break;
      int32_t shrink = 1;
      qel_kst_tak_FaceFinderUtil_getShrinkRatio(&shrink, face.size, 19);
      qel_kst_tak_FaceFinderImage32 image32;
      qel_kst_tak_construct_FaceFinderImage32(&image32, heap.heap());
      RectInt32 rect{0, 0, image.width(), image.height()};
      ASSERT_EQ(qel_kst_tak_FaceFinderUtil_setItImage(&image32, image.image(), &rect, shrink),
                QEL_OK);
      const int32_t scale = ((face.size << 15) / shrink) / 19;
      ASSERT_EQ(qel_kst_tak_FaceFinderScTbl_setScale(&sctbl, image32.gridStride, scale, 1), QEL_OK);
      ASSERT_EQ(
          qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(&tree, sctbl.rows, tbl.invTable15, 1, 15),
          QEL_OK);
      const int32_t g = face.size / shrink;
      // The grid samples a window reads from its corner: at most S(19) + 1.
      const int32_t extent = sctbl.rows[0][19] + 1;
      const int32_t cx = face.x / shrink, cy = face.y / shrink;
      const std::string what = files[p] + " face at " + std::to_string(face.x) + ", " +
                               std::to_string(face.y) + " size " + std::to_string(face.size);
      bool compared = false;
      for (int32_t gy = cy - 1; gy <= cy + 1; ++gy) {
        for (int32_t gx = cx - 3; gx <= cx + 1; ++gx) {
          if (gx < 0 || gy < 0 || gx + qel::kFaceLanes - 1 + extent > image32.gridStride - 1 ||
              gy + extent > image32.gridRows - 1) {
            continue;
          }
          compared = true;
          const uint32_t* window = image32.sum + gy * image32.gridStride + gx;
          // The window factor as the scan works it out for lane 0.
          const uint32_t* sq = image32.sumSq + gy * image32.gridStride + gx;
          const int32_t stride = image32.gridStride;
          const uint32_t s = window[g * stride + g] - window[g] - window[g * stride] + window[0];
          const uint32_t q = sq[g * stride + g] - sq[g] - sq[g * stride] + sq[0];
          const uint32_t norm = uint32_t(65536 / (g * g));
          const uint32_t mean = (s * norm) >> 16;
          const int32_t variance = int32_t(((2 * q * norm) >> 16) - mean * mean);
          if (variance < 64 || variance >= 6400) continue;
          const int32_t f = tbl.sqrtTable[variance];
          // The tree: what it answers for each lane alone.
          int32_t alone[qel::kFaceLanes];
          for (int32_t j = 0; j < qel::kFaceLanes; ++j) {
            const ReferenceForms forms(true);
            alone[j] = qel_kst_tak_FaceFinderCascadeTreeSC_eval(&tree, window + j, f, sctbl.rows,
                                                                tbl.invTable15);
            treeAccepts += alone[j] != 0;
          }
          for (int32_t j = 0; j < qel::kFaceLanes; ++j) {
            EXPECT_EQ(qel_kst_tak_FaceFinderCascadeTreeSC_eval(&tree, window + j, f, sctbl.rows,
                                                               tbl.invTable15),
                      alone[j])
                << what << " lane " << j;
          }
          for (const uint32_t lanes : kSomeSubsets) {
            for (const bool reference : {false, true}) {
              const ReferenceForms forms(reference);
              int32_t together[qel::kFaceLanes];
              qel::faceTreeEvalLanes(&tree, window, f, tbl.invTable15, lanes, together);
              for (int32_t j = 0; j < qel::kFaceLanes; ++j) {
                EXPECT_EQ(together[j], (lanes >> j & 1) != 0 ? alone[j] : 0)
                    << what << " lanes " << lanes << " lane " << j;
              }
            }
          }
          // The window of lane 1 as the scan evaluates it in its row: the
          // tree's answer, and every neighbour answer it keeps is that
          // instance's answer for the neighbour alone; the row's lanes taken
          // from that seed answer as alone.
          for (const bool reference : {false, true}) {
            const ReferenceForms forms(reference);
            qel::FaceRowSeed seed;
            EXPECT_EQ(qel::faceTreeEvalInRow(&tree, window + 1, f, tbl.invTable15, &seed), alone[1])
                << what << " in its row";
            if (reference) {
              EXPECT_EQ(seed.instances, 0u) << what;
            }
            for (int32_t i = 0; i < QEL_FACE_INSTANCE_COUNT; ++i) {
              if ((seed.instances >> i & 1) == 0) continue;
              seeded += 1;
              EXPECT_NE(seed.known[i] & 0x2u, 0u) << what << " instance " << i;
              for (int32_t j = 0; j < qel::kFaceLanes; ++j) {
                if ((seed.known[i] >> j & 1) == 0) continue;
                const ReferenceForms alone1(true);
                const bool accepts = qel_kst_tak_FaceFinderCascadeData_eval(
                                         &tree.instances[i], window + j, f, tree.instanceTables[i],
                                         tbl.invTable15) != 0;
                EXPECT_EQ((seed.accepted[i] >> j & 1) != 0, accepts)
                    << what << " instance " << i << " lane " << j;
              }
            }
            int32_t together[qel::kFaceLanes];
            qel::faceTreeEvalLanes(&tree, window, f, tbl.invTable15, 0x5u, together, &seed);
            EXPECT_EQ(together[0], alone[0]) << what << " seeded lane 0";
            EXPECT_EQ(together[2], alone[2]) << what << " seeded lane 2";
          }
          // Every instance cut after every stage count.
          for (int32_t i = 0; i < QEL_FACE_INSTANCE_COUNT; ++i) {
            qel_kst_tak_FaceFinderCascadeData* instance = &tree.instances[i];
            const int32_t stageCount = instance->stageCount;
            const bool deep = qel_kst_tak_FaceFinderCascadeData_eval(
                                  instance, window, f, tree.instanceTables[i], tbl.invTable15) != 0;
            deepWindows += deep;
            // Windows that reach no deep stage are covered by the random test.
            if (!deep && (i % 4) != 0) continue;
            for (int32_t stages = 1; stages <= stageCount; ++stages) {
              instance->stageCount = stages;
              expectLanesMatch(
                  instance, window, f, tree.instanceTables[i], tbl.invTable15, kSomeSubsets,
                  what + " instance " + std::to_string(i) + " stages " + std::to_string(stages),
                  &count);
              instance->stageCount = stageCount;
              // Stops around the compiled part's end, where the scan stops
              // and at the end.
              const int32_t fast = instance->fastStages;
              if (stages == 1 || stages == fast || stages == fast + 1 ||
                  stages == qel::kFaceRowStage || stages + 1 >= stageCount) {
                expectStopMatches(instance, window, f, tree.instanceTables[i], tbl.invTable15,
                                  stages, what + " instance " + std::to_string(i));
              }
              if (::testing::Test::HasFailure()) break;
            }
            instance->stageCount = stageCount;
            if (::testing::Test::HasFailure()) return;
          }
        }
      }
      qel_kst_tak_FaceFinderImage32_clear(&image32);
      facesCompared += compared;
    }
  }
  EXPECT_GE(facesCompared, 2);
  // The comparison means little unless the cascades accept windows there.
  EXPECT_GT(deepWindows, 10);
  EXPECT_GT(treeAccepts, 5);
  EXPECT_GT(count.mixed, 0);
  // Windows there ran deep enough to be evaluated beside their neighbours.
  EXPECT_GT(seeded, 5);
  qel_kst_tak_FaceFinderScTbl_clear(&sctbl);
  qel_kst_tak_FaceFinderTbl_clear(&tbl);
  qel_kst_tak_FaceFinderCascadeTreeSC_clear(&tree);
}

}  // namespace
