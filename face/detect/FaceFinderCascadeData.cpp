// Boosted cascade over an integral image: the model-data evaluation, the
// compiled form of the leading stages and the loaders.
//
// Integral-image arithmetic is unsigned 32-bit (entries wrap, differences are
// exact); products with thresholds and the window factor are signed 32-bit
// with two's-complement wrap, spelled out with the helpers below.
#include "face/detect/FaceFinderCascadeData.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "face/detect/FaceFinderCascadeLanes.h"
#include "face/detect/FaceFinderOffsetPairs.h"
#include "face/detect/FaceFinderOrientation.h"
#include "face/detect/FaceFinderTbl.h"
#include "runtime/HeapBlocks.h"
#include "runtime/KernelChoice.h"

namespace qel {
namespace {

using Cascade = qel_kst_tak_FaceFinderCascadeData;
using Desc = qel_kst_tak_FaceFinderCascadeDesc;

constexpr int32_t kWeakWords = 12;     // compiled weak classifier
constexpr int32_t kCarryEndWords = 5;  // compiled stage end with carry
constexpr int32_t kPlainEndWords = 2;  // compiled stage end without carry
constexpr int32_t kWeakMarker = 1;
constexpr int32_t kStageEndMarker = 0;
constexpr int32_t kMaxWindowSize = 127;  // rectangle coordinates are signed bytes

constexpr int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
constexpr int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// One stage of the model data.
struct Stage {
  int32_t start;  // index of the block in nodes
  int32_t threshold;
  int32_t carrySplit;
  int32_t weakCount;
};

Stage stageAt(const int32_t* stages, int32_t i) {
  const int32_t start = stages[3 * i];
  return Stage{start, stages[3 * i + 1], stages[3 * i + 2], (stages[3 * i + 3] - start - 3) / 3};
}

// The tables must be self-consistent before any offset in them is followed:
// every stage block inside nodes with whole weak classifiers, every
// rectangle pair inside rects and every rectangle inside the window.
bool descriptorValid(const Desc& d) {
  if (d.windowSize < 1 || d.windowSize > kMaxWindowSize || d.stageCount < 0 ||
      d.nodeWordCount < 0 || d.rectByteCount < 0 || d.stages == nullptr) {
    return false;
  }
  if (d.stageCount > 0 && (d.nodes == nullptr || d.rects == nullptr)) return false;
  for (int32_t i = 0; i < d.stageCount; ++i) {
    const int64_t start = d.stages[3 * i];
    const int64_t next = d.stages[3 * i + 3];
    if (start < 0 || next < start + 3 || next > d.nodeWordCount || (next - start) % 3 != 0) {
      return false;
    }
    const int64_t weak = (next - start - 3) / 3;
    const int64_t header = d.nodes[start];
    if (header < 0 || header + 8 * weak > d.rectByteCount) return false;
    for (int64_t k = 0; k < 8 * weak; k += 4) {
      const int8_t* r = d.rects + header + k;
      if (r[0] < 0 || r[1] < 0 || r[2] < 0 || r[3] < 0 || r[0] + r[2] > d.windowSize ||
          r[1] + r[3] > d.windowSize) {
        return false;
      }
    }
  }
  return true;
}

int32_t stageEndWords(const Cascade& c) {
  return c.cascadeType == QEL_CASCADE_TYPE_CARRY ? kCarryEndWords : kPlainEndWords;
}

// fastStages: the most leading stages (at most all but the last) whose
// compiled size fits the budget.
void sizeFastPart(Cascade* c) {
  c->fastStages = 0;
  c->fastWords = 0;
  int64_t words = 0;
  for (int32_t k = 0; k + 1 < c->stageCount; ++k) {
    words += int64_t{kWeakWords} * stageAt(c->stages, k).weakCount + stageEndWords(*c);
    if (words > c->fastMaxLength) break;
    c->fastStages = k + 1;
    c->fastWords = static_cast<int32_t>(words);
  }
}

bool typeSupported(const Cascade& c) {
  return c.cascadeType == QEL_CASCADE_TYPE_CARRY || c.cascadeType == QEL_CASCADE_TYPE_PLAIN;
}

void releaseTables(Cascade* c) {
  if (!c->borrowed) {
    heapArrayFree(c->heap, c->stages);
    heapArrayFree(c->heap, c->nodes);
    heapArrayFree(c->heap, c->rects);
  }
  c->stages = nullptr;
  c->nodes = nullptr;
  c->rects = nullptr;
  c->borrowed = 0;
}

void clearCascade(Cascade* c) {
  releaseTables(c);
  heapArrayFree(c->heap, c->fastCode);
  heapArrayFree(c->heap, c->xStep);
  heapArrayFree(c->heap, c->yStep);
  c->windowSize = 0;
  c->stageCount = 0;
  c->nodeWordCount = 0;
  c->rectByteCount = 0;
  c->fastStages = 0;
  c->fastWords = 0;
}

// The part of every load after the tables are in place.
QelResult finishLoad(Cascade* c) {
  if (!typeSupported(*c)) {
    c->fastStages = 0;
    c->fastWords = 0;
    return QEL_ERROR_GENERAL;
  }
  sizeFastPart(c);
  c->xStep = heapArrayAlloc<int32_t>(c->heap, int64_t{c->windowSize} + 1);
  c->yStep = heapArrayAlloc<int32_t>(c->heap, int64_t{c->windowSize} + 1);
  if (c->xStep == nullptr || c->yStep == nullptr) {
    heapArrayFree(c->heap, c->xStep);
    heapArrayFree(c->heap, c->yStep);
    return QEL_ERROR_MALLOC;
  }
  return QEL_OK;
}

void adopt(Cascade* c, const Desc& d, int32_t borrowed) {
  c->windowSize = d.windowSize;
  c->stageCount = d.stageCount;
  c->nodeWordCount = d.nodeWordCount;
  c->rectByteCount = d.rectByteCount;
  c->stages = d.stages;
  c->nodes = d.nodes;
  c->rects = d.rects;
  c->borrowed = borrowed;
}

// Step tables and corner order of one orientation (t = the instance's
// oriented table).
void prepareSteps(Cascade* c, const int32_t* const* t, int32_t bit) {
  const int32_t n = c->windowSize;
  const int32_t form = readingForm(c->mirrored != 0, bit);
  for (int32_t i = 0; i <= n; ++i) {
    c->xStep[i] = stepAlongX(t, n, form, i);
    c->yStep[i] = stepAlongY(t, n, form, i);
  }
  c->flipped = formFlipped(form) ? 1 : 0;
}

// The four corner offsets of rectangle (x, y, w, h) in the order whose
// o0 + o1 - o2 - o3 is its sum.
void cornerOffsets(const Cascade& c, const int32_t* const* t, const int8_t* r, int32_t* out) {
  orderedCorners(t[r[1]][r[0]], c.xStep[r[2]], c.yStep[r[3]], c.flipped != 0, out);
}

void compile(Cascade* c, const int32_t* const* t) {
  int32_t* out = c->fastCode;
  for (int32_t i = 0; i < c->fastStages; ++i) {
    const Stage s = stageAt(c->stages, i);
    const int32_t* node = c->nodes + s.start + 1;
    const int8_t* rect = c->rects + c->nodes[s.start];
    for (int32_t k = 0; k < s.weakCount; ++k, node += 3, rect += 8, out += kWeakWords) {
      out[0] = kWeakMarker;
      cornerOffsets(*c, t, rect, out + 1);
      cornerOffsets(*c, t, rect + 4, out + 5);
      out[9] = wrapAdd(wrapMul(c->areaTable[rect[3]][rect[2]], node[0]), 64) >> 7;
      out[10] = node[1];
      out[11] = node[2];
    }
    out[0] = kStageEndMarker;
    if (c->cascadeType == QEL_CASCADE_TYPE_CARRY) {
      out[1] = s.threshold;
      out[2] = s.carrySplit;
      out[3] = node[0];
      out[4] = node[1];
      out += kCarryEndWords;
    } else {
      out[1] = node[0];
      out += kPlainEndWords;
    }
  }
}

// a when the condition holds, else b, without a branch: the outcome of a
// weak classifier is close to a coin toss, which a predicted branch pays
// for in mispredictions.
inline int32_t pick(bool condition, int32_t a, int32_t b) {
  const uint32_t mask = 0u - static_cast<uint32_t>(condition);
  return static_cast<int32_t>(static_cast<uint32_t>(b) ^
                              ((static_cast<uint32_t>(a) ^ static_cast<uint32_t>(b)) & mask));
}

inline bool isCarry(const Cascade& c) {
  return c.cascadeType == QEL_CASCADE_TYPE_CARRY;
}

// Score carried past a stage end, or false when the stage rejects.  Carry
// cascades hand one of two scores on; plain ones start the next stage at 0.
bool passStage(bool carry, int32_t& score, int32_t threshold, int32_t carrySplit, int32_t carryHigh,
               int32_t carryLow) {
  if (carry) {
    if (score < threshold) return false;
    score = score > carrySplit ? carryHigh : carryLow;
    return true;
  }
  if (score < carryHigh) return false;  // plain stages: the trailer word is the threshold
  score = 0;
  return true;
}

// The compiled stages: one sequential pass over the 12-word records.  The
// weak classifiers' answers are picked without a branch (their outcome is
// close to random per window).  Stages passed (all `stages` when none
// rejects).
int32_t compiledStagesPassed(const int32_t* p, int32_t stages, bool carry, const uint32_t* w,
                             int32_t f, int32_t& score) {
  for (int32_t stage = 0; stage < stages; ++stage) {
    for (; p[0] == kWeakMarker; p += kWeakWords) {
      const OffsetPair c0 = offsetPair(p + 1), c1 = offsetPair(p + 3);
      const OffsetPair c2 = offsetPair(p + 5), c3 = offsetPair(p + 7);
      const uint32_t sum = w[c0.first] + w[c0.second] - w[c1.first] - w[c1.second] - w[c2.first] -
                           w[c2.second] + w[c3.first] + w[c3.second];
      const int32_t d = static_cast<int32_t>(sum << 11);
      score = wrapAdd(score, pick(d < wrapMul(p[9], f), p[11], p[10]));
    }
    if (carry) {
      if (!passStage(true, score, p[1], p[2], p[3], p[4])) return stage;
      p += kCarryEndWords;
    } else {
      if (!passStage(false, score, 0, 0, p[1], 0)) return stage;
      p += kPlainEndWords;
    }
  }
  return stages;
}

bool evalCompiledCode(const int32_t* p, int32_t stages, bool carry, const uint32_t* w, int32_t f,
                      int32_t& score) {
  return compiledStagesPassed(p, stages, carry, w, f, score) == stages;
}

bool evalCompiled(const Cascade& c, const uint32_t* w, int32_t f, int32_t& score) {
  return evalCompiledCode(c.fastCode, c.fastStages, isCarry(c), w, f, score);
}

uint32_t rectSum(const Cascade& c, const uint32_t* w, const int32_t* const* t, const int8_t* r) {
  const int32_t p = t[r[1]][r[0]];
  const int32_t x = c.xStep[r[2]];
  const int32_t y = c.yStep[r[3]];
  return w[p] - w[p + x] + w[p + x + y] - w[p + y];
}

// Stages from `first` on, from the model data.
bool evalModel(const Cascade& c, const uint32_t* w, int32_t f, const int32_t* const* t,
               const int32_t* inv15, int32_t first, int32_t& score) {
  for (int32_t i = first; i < c.stageCount; ++i) {
    const Stage s = stageAt(c.stages, i);
    const int32_t* node = c.nodes + s.start + 1;
    const int8_t* rect = c.rects + c.nodes[s.start];
    if (c.cascadeType != QEL_CASCADE_TYPE_CARRY) score = 0;
    for (int32_t k = 0; k < s.weakCount; ++k, node += 3, rect += 8) {
      const int32_t diff =
          static_cast<int32_t>(rectSum(c, w, t, rect) - rectSum(c, w, t, rect + 4));
      const int32_t area = c.areaTable[rect[3]][rect[2]];
      const int32_t inv = area > 0 && area < QEL_FACE_INV15_ENTRIES ? inv15[area] : 0;
      int32_t v = wrapMul(wrapMul(diff, inv), 8);
      if (c.flipped) v = wrapMul(v, -1);
      score = wrapAdd(score, v > wrapMul(node[0], f) ? node[1] : node[2]);
    }
    if (!passStage(isCarry(c), score, s.threshold, s.carrySplit, node[0], node[1])) return false;
  }
  return true;
}

// Largest table side the arranged model evaluation serves (the built-in
// cascades' is 20).
constexpr int32_t kFastSide = 32;
static_assert(kFastSide * kFastSide == kFaceLaneMultipliers);

// The oriented table as one block of (n + 1) x (n + 1) offsets, or nullptr
// when its rows do not lie one after another.
const int32_t* contiguousTable(const int32_t* const* t, int32_t n) {
  if (n + 1 > kFastSide) return nullptr;
  const int32_t* base = t[0];
  for (int32_t r = 1; r <= n; ++r) {
    if (t[r] != base + ptrdiff_t{r} * (n + 1)) return nullptr;
  }
  return base;
}

// The multipliers inv15[area] x 8 of every rectangle size, negated for a
// flipped corner order (wrapping products commute, so this is evalModel's
// arithmetic), into out[h x side + w].
void fillMultipliers(const Cascade& c, const int32_t* inv15, int32_t* out) {
  const int32_t n = c.windowSize;
  const int32_t side = n + 1;
  const int32_t sign = c.flipped ? -1 : 1;
  for (int32_t h = 0; h <= n; ++h) {
    const int32_t* areas = c.areaTable[h];
    for (int32_t x = 0; x <= n; ++x) {
      const int32_t area = areas[x];
      const int32_t inv = area > 0 && area < QEL_FACE_INV15_ENTRIES ? inv15[area] : 0;
      out[h * side + x] = wrapMul(wrapMul(inv, 8), sign);
    }
  }
}

CascadeLaneJob laneJob(const Cascade& c, const int32_t* table, const int32_t* multiplier) {
  CascadeLaneJob job{};
  const bool compiled = c.fastCode != nullptr && c.fastStages > 0;
  job.fastCode = compiled ? c.fastCode : nullptr;
  job.fastStages = compiled ? c.fastStages : 0;
  job.stageCount = c.stageCount;
  job.carry = c.cascadeType == QEL_CASCADE_TYPE_CARRY;
  job.stages = c.stages;
  job.nodes = c.nodes;
  job.rects = c.rects;
  job.table = table;
  job.side = c.windowSize + 1;
  job.xStep = c.xStep;
  job.yStep = c.yStep;
  job.multiplier = multiplier;
  job.deep = nullptr;
  job.slot = 0;
  return job;
}

// The corners of a model weak classifier as a compiled stage holds them.
void weakCorners(const CascadeLaneJob& job, const int8_t* rect, int32_t* out) {
  const int32_t p1 = job.table[rect[1] * job.side + rect[0]];
  const int32_t x1 = job.xStep[rect[2]];
  const int32_t y1 = job.yStep[rect[3]];
  const int32_t p2 = job.table[rect[5] * job.side + rect[4]];
  const int32_t x2 = job.xStep[rect[6]];
  const int32_t y2 = job.yStep[rect[7]];
  out[0] = p1;
  out[1] = p1 + x1;
  out[2] = p1 + x1 + y1;
  out[3] = p1 + y1;
  out[4] = p2;
  out[5] = p2 + x2;
  out[6] = p2 + x2 + y2;
  out[7] = p2 + y2;
}

// One window through the job: the compiled stages as evalCompiled, the rest
// with evalModel's arithmetic arranged for speed (corners from the table as
// one block, the multiplier looked up per rectangle size).  A window that
// reaches the model stages and passes the first one goes through thousands
// of weak classifiers, which is where the finder's time goes.
bool evalJobCompiled(const CascadeLaneJob& job, const uint32_t* w, int32_t f, int32_t& score) {
  return evalCompiledCode(job.fastCode, job.fastStages, job.carry, w, f, score);
}

// One compiled model stage (a deepStage block) on one window.
bool evalDeepStage(const CascadeLaneJob& job, const int32_t* block, const uint32_t* w, int32_t f,
                   int32_t& score) {
  const int32_t weakCount = block[0];
  const int32_t* p = block + 1;
  int32_t sum = job.carry ? score : 0;
  for (int32_t k = 0; k < weakCount; ++k, p += kDeepWeakWords) {
    const OffsetPair c0 = offsetPair(p), c1 = offsetPair(p + 2);
    const OffsetPair c2 = offsetPair(p + 4), c3 = offsetPair(p + 6);
    const uint32_t sum1 = w[c0.first] - w[c0.second] + w[c1.first] - w[c1.second];
    const uint32_t sum2 = w[c2.first] - w[c2.second] + w[c3.first] - w[c3.second];
    const int32_t v = wrapMul(static_cast<int32_t>(sum1 - sum2), p[8]);
    sum = wrapAdd(sum, pick(v > wrapMul(p[9], f), p[10], p[11]));
  }
  score = sum;
  return passStage(job.carry, score, p[0], p[1], p[2], p[3]);
}

// Model stages from the compiled part's end up to `end`: the first stage
// that rejects, or `end` when none does.
int32_t modelStagesPassed(const CascadeLaneJob& job, const uint32_t* w, int32_t f, int32_t& score,
                          int32_t end) {
  const int32_t side = job.side;
  const int32_t* table = job.table;
  const int32_t* xs = job.xStep;
  const int32_t* ys = job.yStep;
  for (int32_t i = job.fastStages; i < end; ++i) {
    if (const int32_t* block = deepStage(job, i)) {
      if (!evalDeepStage(job, block, w, f, score)) return i;
      continue;
    }
    const Stage s = stageAt(job.stages, i);
    const int32_t* node = job.nodes + s.start + 1;
    const int8_t* rect = job.rects + job.nodes[s.start];
    int32_t sum = job.carry ? score : 0;
    for (int32_t k = 0; k < s.weakCount; ++k, node += 3, rect += 8) {
      // The eight coordinates in one load: loading checked them all to be
      // 0 .. window size, so each byte is its coordinate.
      uint64_t r;
      std::memcpy(&r, rect, sizeof r);
      const auto at = [=](int32_t byte) {
        if constexpr (std::endian::native == std::endian::little) {
          return static_cast<int32_t>((r >> (8 * byte)) & 0xff);
        } else {
          return static_cast<int32_t>(rect[byte]);
        }
      };
      const int32_t p1 = table[at(1) * side + at(0)];
      const int32_t x1 = xs[at(2)];
      const int32_t y1 = ys[at(3)];
      const int32_t p2 = table[at(5) * side + at(4)];
      const int32_t x2 = xs[at(6)];
      const int32_t y2 = ys[at(7)];
      const uint32_t sum1 = w[p1] - w[p1 + x1] + w[p1 + x1 + y1] - w[p1 + y1];
      const uint32_t sum2 = w[p2] - w[p2 + x2] + w[p2 + x2 + y2] - w[p2 + y2];
      const int32_t v =
          wrapMul(static_cast<int32_t>(sum1 - sum2), job.multiplier[at(3) * side + at(2)]);
      sum = wrapAdd(sum, pick(v > wrapMul(node[0], f), node[1], node[2]));
    }
    score = sum;
    if (!passStage(job.carry, score, s.threshold, s.carrySplit, node[0], node[1])) return i;
  }
  return end;
}

bool evalJobModel(const CascadeLaneJob& job, const uint32_t* w, int32_t f, int32_t& score) {
  return modelStagesPassed(job, w, f, score, job.stageCount) == job.stageCount;
}

// Stages the window passes, counting up to `end` (at most all of them).
int32_t jobStagesPassed(const CascadeLaneJob& job, const uint32_t* w, int32_t f, int32_t end) {
  int32_t score = 0;
  const int32_t compiled =
      compiledStagesPassed(job.fastCode, job.fastStages, job.carry, w, f, score);
  if (compiled < job.fastStages || end <= job.fastStages) return compiled < end ? compiled : end;
  return modelStagesPassed(job, w, f, score, end);
}

bool evalJob(const CascadeLaneJob& job, const uint32_t* w, int32_t f) {
  int32_t score = 0;
  return evalJobCompiled(job, w, f, score) && evalJobModel(job, w, f, score);
}

bool bound(const Cascade* c) {
  return c != nullptr && c->stages != nullptr && c->xStep != nullptr && c->yStep != nullptr;
}

}  // namespace
}  // namespace qel

using qel::Cascade;

QEL_API QelResult qel_kst_tak_construct_FaceFinderCascadeData(Cascade* cascade,
                                                              qel_kst_tak_Heap* heap) {
  if (cascade == nullptr) return QEL_ERROR_PARAM;
  std::memset(cascade, 0, sizeof *cascade);
  cascade->fastMaxLength = QEL_CASCADE_FAST_MAX_LENGTH;
  cascade->cascadeType = QEL_CASCADE_TYPE_CARRY;
  cascade->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_loadCascade2(
    Cascade* cascade, const qel_kst_tak_FaceFinderCascadeDesc* descriptor) {
  if (cascade == nullptr || descriptor == nullptr) return QEL_ERROR_PARAM;
  qel::clearCascade(cascade);
  if (!qel::descriptorValid(*descriptor)) return QEL_ERROR_PARAM;
  qel::adopt(cascade, *descriptor, 1);
  return qel::finishLoad(cascade);
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_loadCascade(Cascade* cascade, const void* blob,
                                                                uint32_t blobBytes,
                                                                int32_t borrow) {
  if (cascade == nullptr || blob == nullptr || blobBytes < 16) return QEL_ERROR_PARAM;
  qel::clearCascade(cascade);
  const uint8_t* bytes = static_cast<const uint8_t*>(blob);
  int32_t counts[4];
  std::memcpy(counts, bytes, sizeof counts);
  const auto [windowSize, stageCount, nodeWords, rectBytes] = counts;
  if (stageCount < 0 || nodeWords < 0 || rectBytes < 0) return QEL_ERROR_PARAM;
  const int64_t stageWords = 3 * int64_t{stageCount} + 1;
  const int64_t stageOffset = 16;
  const int64_t nodeOffset = stageOffset + 4 * stageWords;
  const int64_t rectOffset = nodeOffset + 4 * int64_t{nodeWords};
  if (rectOffset + rectBytes > blobBytes) return QEL_ERROR_PARAM;

  qel_kst_tak_FaceFinderCascadeDesc d{windowSize, stageCount, nodeWords, rectBytes,
                                      nullptr,    nullptr,    nullptr};
  if (borrow) {
    if (reinterpret_cast<uintptr_t>(blob) % alignof(int32_t) != 0) return QEL_ERROR_PARAM;
    d.stages = reinterpret_cast<const int32_t*>(bytes + stageOffset);
    d.nodes = reinterpret_cast<const int32_t*>(bytes + nodeOffset);
    d.rects = reinterpret_cast<const int8_t*>(bytes + rectOffset);
    if (!qel::descriptorValid(d)) return QEL_ERROR_PARAM;
    qel::adopt(cascade, d, 1);
    return qel::finishLoad(cascade);
  }

  int32_t* stages = qel::heapArrayAlloc<int32_t>(cascade->heap, stageWords);
  int32_t* nodes = nodeWords > 0 ? qel::heapArrayAlloc<int32_t>(cascade->heap, nodeWords) : nullptr;
  int8_t* rects = rectBytes > 0 ? qel::heapArrayAlloc<int8_t>(cascade->heap, rectBytes) : nullptr;
  qel::adopt(cascade, d, 0);
  cascade->stages = stages;
  cascade->nodes = nodes;
  cascade->rects = rects;
  if (stages == nullptr || (nodeWords > 0 && nodes == nullptr) ||
      (rectBytes > 0 && rects == nullptr)) {
    qel::clearCascade(cascade);
    return QEL_ERROR_MALLOC;
  }
  std::memcpy(stages, bytes + stageOffset, static_cast<size_t>(4 * stageWords));
  if (nodes != nullptr) std::memcpy(nodes, bytes + nodeOffset, 4 * static_cast<size_t>(nodeWords));
  if (rects != nullptr) std::memcpy(rects, bytes + rectOffset, static_cast<size_t>(rectBytes));
  d.stages = stages;
  d.nodes = nodes;
  d.rects = rects;
  if (!qel::descriptorValid(d)) {
    qel::clearCascade(cascade);
    return QEL_ERROR_PARAM;
  }
  return qel::finishLoad(cascade);
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_clear(Cascade* cascade) {
  if (cascade == nullptr) return QEL_ERROR_PARAM;
  qel::clearCascade(cascade);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_evalStart(Cascade* cascade,
                                                              const int32_t* const* orientedTable,
                                                              const int32_t* invTable15,
                                                              int32_t one, int32_t bit) {
  (void)invTable15;
  (void)one;
  if (cascade == nullptr) return QEL_ERROR_PARAM;
  if (bit != 1 && bit != 2 && bit != 4 && bit != 8) return QEL_ERROR_GENERAL;
  if (!qel::bound(cascade) || cascade->areaTable == nullptr) return QEL_ERROR_STATE;
  if (orientedTable == nullptr) return QEL_ERROR_PARAM;
  cascade->resultBit = bit;
  qel::prepareSteps(cascade, orientedTable, bit);
  if (cascade->fastStages > 0) {
    if (cascade->fastCode == nullptr) {
      cascade->fastCode = qel::heapArrayAlloc<int32_t>(cascade->heap, cascade->fastWords);
    }
    // Without a compiled part every stage comes from the model data.
    if (cascade->fastCode != nullptr) qel::compile(cascade, orientedTable);
  }
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_FaceFinderCascadeData_eval(Cascade* cascade, const uint32_t* window,
                                                       int32_t f,
                                                       const int32_t* const* orientedTable,
                                                       const int32_t* invTable15) {
  if (!qel::bound(cascade) || window == nullptr || orientedTable == nullptr ||
      invTable15 == nullptr || cascade->areaTable == nullptr) {
    return 0;
  }
  if (!qel::referenceKernelsForced()) {
    const int32_t* table = qel::contiguousTable(orientedTable, cascade->windowSize);
    if (table != nullptr) {
      // Most windows end in the compiled stages: the multipliers of the
      // model stages are worked out only for those that reach them.
      int32_t multiplier[qel::kFastSide * qel::kFastSide];
      const qel::CascadeLaneJob job = qel::laneJob(*cascade, table, multiplier);
      int32_t score = 0;
      if (!qel::evalJobCompiled(job, window, f, score)) return 0;
      if (job.fastStages >= job.stageCount) return cascade->resultBit;
      qel::fillMultipliers(*cascade, invTable15, multiplier);
      return qel::evalJobModel(job, window, f, score) ? cascade->resultBit : 0;
    }
  }
  int32_t score = 0;
  int32_t first = 0;
  if (cascade->fastCode != nullptr && cascade->fastStages > 0) {
    if (!qel::evalCompiled(*cascade, window, f, score)) return 0;
    first = cascade->fastStages;
  }
  if (!qel::evalModel(*cascade, window, f, orientedTable, invTable15, first, score)) return 0;
  return cascade->resultBit;
}

namespace qel {

uint32_t cascadeLanesPortable(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                              uint32_t lanes) {
  lanes &= kFaceAllLanes;
  const uint32_t required = job.required & lanes;
  if (required == 0) {
    uint32_t passed = 0;
    for (int32_t j = 0; j < kFaceLanes; ++j) {
      if ((lanes >> j & 1) != 0 && evalJob(job, window + j, f)) passed |= 1u << j;
    }
    return passed;
  }
  // The lanes run together until the stage where the last required lane
  // ends (that stage included): the other lanes answer whether they are
  // still alive after it.
  // (The compiled part runs whole even when the cascade is cut shorter.)
  const int32_t total = std::max(job.stageCount, job.fastStages);
  int32_t reach = 0;
  for (int32_t j = 0; j < kFaceLanes; ++j) {
    if ((required >> j & 1) == 0) continue;
    const int32_t passed = jobStagesPassed(job, window + j, f, total);
    reach = std::max(reach, std::min(passed + 1, total));
  }
  uint32_t alive = 0;
  for (int32_t j = 0; j < kFaceLanes; ++j) {
    if ((lanes >> j & 1) != 0 && jobStagesPassed(job, window + j, f, reach) == reach) {
      alive |= 1u << j;
    }
  }
  return alive;
}

CascadeLanesFn cascadeLanesKernel() {
#if defined(__i386__) || defined(__x86_64__)
  // SSE2 is part of both x86 ABIs the library is built for.
  return __builtin_cpu_supports("avx2") ? cascadeLanesAvx2 : cascadeLanesSse2;
#else
  return cascadeLanesPortable;
#endif
}

bool faceCascadeLaneJob(const Cascade* cascade, const int32_t* const* orientedTable,
                        const int32_t* invTable15, int32_t* multiplier, CascadeLaneJob* job) {
  if (!bound(cascade) || orientedTable == nullptr || invTable15 == nullptr ||
      cascade->areaTable == nullptr || multiplier == nullptr || job == nullptr) {
    return false;
  }
  const int32_t* table = contiguousTable(orientedTable, cascade->windowSize);
  if (table == nullptr) return false;
  fillMultipliers(*cascade, invTable15, multiplier);
  *job = laneJob(*cascade, table, multiplier);
  return true;
}

void deepCodeReset(DeepCode* code) {
  code->used = 0;
  for (auto& instance : code->start) {
    for (int32_t& start : instance) start = -1;
  }
}

const int32_t* deepStage(const CascadeLaneJob& job, int32_t stage) {
  DeepCode* code = job.deep;
  if (code == nullptr || job.slot < 0 || job.slot >= kDeepInstances || stage >= kDeepMaxStages) {
    return nullptr;
  }
  int32_t& start = code->start[job.slot][stage];
  if (start >= 0) return code->words + start;
  const Stage s = stageAt(job.stages, stage);
  const int64_t words = 1 + int64_t{kDeepWeakWords} * s.weakCount + 4;
  if (code->used + words > kDeepCodeWords) return nullptr;
  int32_t* out = code->words + code->used;
  out[0] = s.weakCount;
  int32_t* p = out + 1;
  const int32_t* node = job.nodes + s.start + 1;
  const int8_t* rect = job.rects + job.nodes[s.start];
  for (int32_t k = 0; k < s.weakCount; ++k, node += 3, rect += 8, p += kDeepWeakWords) {
    weakCorners(job, rect, p);
    p[8] = job.multiplier[rect[3] * job.side + rect[2]];
    p[9] = node[0];
    p[10] = node[1];
    p[11] = node[2];
  }
  p[0] = s.threshold;
  p[1] = s.carrySplit;
  p[2] = node[0];
  p[3] = node[1];
  start = code->used;
  code->used += static_cast<int32_t>(words);
  return out;
}

// Whether every model stage of the job's instance is compiled already, so
// that nothing reads the multipliers.
bool deepComplete(const CascadeLaneJob& job) {
  if (job.deep == nullptr || job.slot < 0 || job.slot >= kDeepInstances ||
      job.stageCount > kDeepMaxStages) {
    return false;
  }
  for (int32_t i = job.fastStages; i < job.stageCount; ++i) {
    if (job.deep->start[job.slot][i] < 0) return false;
  }
  return true;
}

int32_t faceCascadeEvalDeep(Cascade* cascade, const uint32_t* window, int32_t f,
                            const int32_t* const* orientedTable, const int32_t* invTable15,
                            DeepCode* deep, int32_t slot) {
  if (referenceKernelsForced() || deep == nullptr || !bound(cascade) || window == nullptr ||
      orientedTable == nullptr || invTable15 == nullptr || cascade->areaTable == nullptr) {
    return qel_kst_tak_FaceFinderCascadeData_eval(cascade, window, f, orientedTable, invTable15);
  }
  const int32_t* table = contiguousTable(orientedTable, cascade->windowSize);
  if (table == nullptr) {
    return qel_kst_tak_FaceFinderCascadeData_eval(cascade, window, f, orientedTable, invTable15);
  }
  int32_t multiplier[kFastSide * kFastSide];
  CascadeLaneJob job = laneJob(*cascade, table, multiplier);
  job.deep = deep;
  job.slot = slot;
  int32_t score = 0;
  if (!evalJobCompiled(job, window, f, score)) return 0;
  if (!deepComplete(job)) fillMultipliers(*cascade, invTable15, multiplier);
  return evalJobModel(job, window, f, score) ? cascade->resultBit : 0;
}

int32_t faceCascadeEvalDeepUntil(Cascade* cascade, const uint32_t* window, int32_t f,
                                 const int32_t* const* orientedTable, const int32_t* invTable15,
                                 DeepCode* deep, int32_t slot, int32_t stopStage) {
  const int32_t* table = nullptr;
  if (!referenceKernelsForced() && deep != nullptr && bound(cascade) && window != nullptr &&
      orientedTable != nullptr && invTable15 != nullptr && cascade->areaTable != nullptr) {
    table = contiguousTable(orientedTable, cascade->windowSize);
  }
  if (table == nullptr) {
    return qel_kst_tak_FaceFinderCascadeData_eval(cascade, window, f, orientedTable, invTable15) !=
                   0
               ? 1
               : 0;
  }
  int32_t multiplier[kFastSide * kFastSide];
  CascadeLaneJob job = laneJob(*cascade, table, multiplier);
  job.deep = deep;
  job.slot = slot;
  const int32_t end = std::max(std::min(stopStage, job.stageCount), job.fastStages);
  int32_t score = 0;
  if (!evalJobCompiled(job, window, f, score)) return 0;
  if (end > job.fastStages) {
    if (!deepComplete(job)) fillMultipliers(*cascade, invTable15, multiplier);
    if (modelStagesPassed(job, window, f, score, end) < end) return 0;
  }
  return end < job.stageCount ? kFaceUndecided : 1;
}

int32_t faceJobEvalUntil(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                         int32_t stopStage) {
  const int32_t end = std::max(std::min(stopStage, job.stageCount), job.fastStages);
  int32_t score = 0;
  if (!evalJobCompiled(job, window, f, score)) return 0;
  if (end > job.fastStages && modelStagesPassed(job, window, f, score, end) < end) return 0;
  return end < job.stageCount ? kFaceUndecided : 1;
}

uint32_t faceJobEvalLanes(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                          uint32_t lanes, uint32_t required, uint32_t* decided) {
  lanes &= kFaceAllLanes;
  required &= lanes;
  if (decided != nullptr) *decided = lanes;
  if (lanes == 0) return 0;
  CascadeLaneJob run = job;
  run.required = required;
  static const CascadeLanesFn kernel = cascadeLanesKernel();
  const uint32_t alive = kernel(run, window, f, lanes);
  // A run whose required lanes all ended early leaves the lanes alive then
  // undecided; one that any of them survived went through every stage.
  if (required == 0 || (alive & required) != 0) return alive;
  if (decided != nullptr) *decided = lanes & ~alive;
  return 0;
}

uint32_t faceCascadeEvalLanes(Cascade* cascade, const uint32_t* window, int32_t f,
                              const int32_t* const* orientedTable, const int32_t* invTable15,
                              uint32_t lanes, DeepCode* deep, int32_t slot, uint32_t required,
                              uint32_t* decided) {
  lanes &= kFaceAllLanes;
  required &= lanes;
  if (decided != nullptr) *decided = lanes;
  if (lanes == 0) return 0;
  int32_t multiplier[kFaceLaneMultipliers];
  CascadeLaneJob job;
  if (referenceKernelsForced() || window == nullptr ||
      !faceCascadeLaneJob(cascade, orientedTable, invTable15, multiplier, &job)) {
    uint32_t passed = 0;
    for (int32_t j = 0; j < kFaceLanes; ++j) {
      if ((lanes >> j & 1) != 0 && window != nullptr &&
          qel_kst_tak_FaceFinderCascadeData_eval(cascade, window + j, f, orientedTable,
                                                 invTable15) != 0) {
        passed |= 1u << j;
      }
    }
    return passed;
  }
  job.deep = deep;
  job.slot = slot;
  return faceJobEvalLanes(job, window, f, lanes, required, decided);
}

}  // namespace qel

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(Cascade* cascade,
                                                                     int32_t words) {
  if (cascade == nullptr) return QEL_ERROR_PARAM;
  cascade->fastMaxLength = words;
  qel::heapArrayFree(cascade->heap, cascade->fastCode);
  if (!qel::typeSupported(*cascade)) {
    cascade->fastStages = 0;
    cascade->fastWords = 0;
    return QEL_ERROR_GENERAL;
  }
  qel::sizeFastPart(cascade);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_setAccuracy(Cascade* cascade) {
  return cascade == nullptr ? QEL_ERROR_PARAM : QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_clearCalcCost(Cascade* cascade) {
  if (cascade == nullptr) return QEL_ERROR_PARAM;
  cascade->calcCost = 0;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_getCalcCost(const Cascade* cascade,
                                                                int32_t* cost) {
  if (cascade == nullptr || cost == nullptr) return QEL_ERROR_PARAM;
  *cost = cascade->calcCost;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_clearTmpBuffer(Cascade* cascade) {
  if (cascade == nullptr) return QEL_ERROR_PARAM;
  qel::heapArrayFree(cascade->heap, cascade->fastCode);
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_FaceFinderCascadeData_getBufferSize(
    const qel_kst_tak_FaceFinderCascadeDesc* descriptor) {
  if (descriptor == nullptr || !qel::descriptorValid(*descriptor)) return -1;
  Cascade sizing{};
  sizing.cascadeType = QEL_CASCADE_TYPE_CARRY;
  sizing.fastMaxLength = QEL_CASCADE_FAST_MAX_LENGTH;
  qel::adopt(&sizing, *descriptor, 1);
  qel::sizeFastPart(&sizing);
  const int64_t steps = 2 * qel::heapBlockBytes(4 * (int64_t{descriptor->windowSize} + 1));
  return qel::clampBufferSize(steps + qel::heapBlockBytes(4 * int64_t{sizing.fastWords}));
}
