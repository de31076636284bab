// The four-window cascade evaluation for hosts with AVX2: the SSE2 form's
// arithmetic in 128-bit lanes, with the 32-bit lane product, the blend and
// the broadcasts these hosts do in one instruction each.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include "face/detect/FaceFinderCascadeLanes.h"
#include "face/detect/FaceFinderOffsetPairs.h"

namespace qel {
namespace {

// Runs one prepared cascade on four windows at once, one 32-bit vector lane per window, and
// returns the lanes that got through as a bit mask. A score vector and the alive bits pass from
// stage to stage: weak classifiers add to the score, then stageEnd drops lanes below the threshold
// and sets the score the next stage starts from. Stages come first from the instance's compiled
// code, then from the blocks deepStage gives, else from the model tables.
constexpr int32_t kWeakWords = 12;
constexpr int32_t kCarryEndWords = 5;
constexpr int32_t kPlainEndWords = 2;
constexpr int32_t kWeakMarker = 1;

// Multiplying as unsigned lets an overflow wrap where a signed product would be undefined, so
// threshold x f keeps its low 32 bits like the lane products.
inline int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Entries offset .. offset + 3 of the window row: lane j's entry `offset`.
__attribute__((target("avx2"))) inline __m128i entries(const uint32_t* w, int32_t offset) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + offset));
}

// a where the mask is set, else b.
__attribute__((target("avx2"))) inline __m128i pick(__m128i mask, int32_t a, int32_t b) {
  return _mm_blendv_epi8(_mm_set1_epi32(b), _mm_set1_epi32(a), mask);
}

// Takes the top bit of each lane: a compare mask set in lanes 0 and 2 gives 0b0101.
__attribute__((target("avx2"))) inline uint32_t laneBits(__m128i mask) {
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(mask)));
}

// Stage end for every lane, as the SSE2 form's.
__attribute__((target("avx2"))) inline void stageEnd(bool carry, __m128i& score, uint32_t& alive,
                                                     int32_t threshold, int32_t carrySplit,
                                                     int32_t carryHigh, int32_t carryLow) {
  if (carry) {
    // A score equal to the threshold stays in. Rejected lanes still get new scores, but their
    // alive bits are never set again.
    alive &= ~laneBits(_mm_cmpgt_epi32(_mm_set1_epi32(threshold), score));
    score = pick(_mm_cmpgt_epi32(score, _mm_set1_epi32(carrySplit)), carryHigh, carryLow);
  } else {
    // A plain stage hands its threshold over in the carryHigh place, and the next stage starts
    // from 0.
    alive &= ~laneBits(_mm_cmpgt_epi32(_mm_set1_epi32(carryHigh), score));
    score = _mm_setzero_si128();
  }
}

}  // namespace

__attribute__((target("avx2"))) uint32_t cascadeLanesAvx2(const CascadeLaneJob& job,
                                                          const uint32_t* w, int32_t f,
                                                          uint32_t lanes) {
  // With lanes 0xF and required 0x2 the run stops when lane 1 is rejected; when no required lane
  // is among the lanes, it goes on while any of them is alive.
  uint32_t alive = lanes & kFaceAllLanes;
  // The run goes on while any lane it waits for is alive.
  const uint32_t waitFor = (job.required & alive) != 0 ? job.required & alive : alive;
  __m128i score = _mm_setzero_si128();
  const int32_t* p = job.fastCode;
  for (int32_t stage = 0; stage < job.fastStages && (alive & waitFor) != 0; ++stage) {
    // A weak classifier takes 12 words: marker, eight offsets, threshold and two values. The first
    // word that is not the marker begins the stage end, which p then steps over to reach the next
    // stage.
    for (; p[0] == kWeakMarker; p += kWeakWords) {
      const OffsetPair c0 = offsetPair(p + 1), c1 = offsetPair(p + 3);
      const OffsetPair c2 = offsetPair(p + 5), c3 = offsetPair(p + 7);
      const __m128i plus =
          _mm_add_epi32(_mm_add_epi32(entries(w, c0.first), entries(w, c0.second)),
                        _mm_add_epi32(entries(w, c3.first), entries(w, c3.second)));
      const __m128i minus =
          _mm_add_epi32(_mm_add_epi32(entries(w, c1.first), entries(w, c1.second)),
                        _mm_add_epi32(entries(w, c2.first), entries(w, c2.second)));
      // The shift by 11 takes the place of a multiplier, and a difference equal to the scaled
      // threshold picks p[10].
      const __m128i d = _mm_slli_epi32(_mm_sub_epi32(plus, minus), 11);
      const __m128i below = _mm_cmpgt_epi32(_mm_set1_epi32(wrapMul(p[9], f)), d);
      score = _mm_add_epi32(score, pick(below, p[11], p[10]));
    }
    if (job.carry) {
      stageEnd(true, score, alive, p[1], p[2], p[3], p[4]);
      p += kCarryEndWords;
    } else {
      stageEnd(false, score, alive, 0, 0, p[1], 0);
      p += kPlainEndWords;
    }
  }
  const int32_t side = job.side;
  for (int32_t i = job.fastStages; i < job.stageCount && (alive & waitFor) != 0; ++i) {
    if (const int32_t* block = deepStage(job, i)) {
      const int32_t weakCount = block[0];
      const int32_t* q = block + 1;
      __m128i sum = job.carry ? score : _mm_setzero_si128();
      for (int32_t k = 0; k < weakCount; ++k, q += kDeepWeakWords) {
        const OffsetPair c0 = offsetPair(q), c1 = offsetPair(q + 2);
        const OffsetPair c2 = offsetPair(q + 4), c3 = offsetPair(q + 6);
        const __m128i sum1 =
            _mm_sub_epi32(_mm_add_epi32(entries(w, c0.first), entries(w, c1.first)),
                          _mm_add_epi32(entries(w, c0.second), entries(w, c1.second)));
        const __m128i sum2 =
            _mm_sub_epi32(_mm_add_epi32(entries(w, c2.first), entries(w, c3.first)),
                          _mm_add_epi32(entries(w, c2.second), entries(w, c3.second)));
        const __m128i v = _mm_mullo_epi32(_mm_sub_epi32(sum1, sum2), _mm_set1_epi32(q[8]));
        const __m128i above = _mm_cmpgt_epi32(v, _mm_set1_epi32(wrapMul(q[9], f)));
        sum = _mm_add_epi32(sum, pick(above, q[10], q[11]));
      }
      score = sum;
      // q has moved past the weak classifiers and stands on the four stage-end words; a plain
      // stage is judged by the third.
      stageEnd(job.carry, score, alive, q[0], q[1], q[2], q[3]);
      continue;
    }
    const int32_t start = job.stages[3 * i];
    // The next stage's start bounds this one, so a start word must follow the last stage too. With
    // starts 0 and 18 the count is (18 - 3) / 3 = 5: one rectangle position, five triples and two
    // trailer words.
    const int32_t weakCount = (job.stages[3 * i + 3] - start - 3) / 3;
    const int32_t* node = job.nodes + start + 1;
    const int8_t* rect = job.rects + job.nodes[start];
    __m128i sum = job.carry ? score : _mm_setzero_si128();
    for (int32_t k = 0; k < weakCount; ++k, node += 3, rect += 8) {
      const int32_t p1 = job.table[rect[1] * side + rect[0]];
      const int32_t x1 = job.xStep[rect[2]];
      const int32_t y1 = job.yStep[rect[3]];
      const int32_t p2 = job.table[rect[5] * side + rect[4]];
      const int32_t x2 = job.xStep[rect[6]];
      const int32_t y2 = job.yStep[rect[7]];
      const __m128i sum1 = _mm_sub_epi32(_mm_add_epi32(entries(w, p1), entries(w, p1 + x1 + y1)),
                                         _mm_add_epi32(entries(w, p1 + x1), entries(w, p1 + y1)));
      const __m128i sum2 = _mm_sub_epi32(_mm_add_epi32(entries(w, p2), entries(w, p2 + x2 + y2)),
                                         _mm_add_epi32(entries(w, p2 + x2), entries(w, p2 + y2)));
      // The first rectangle's height and width alone select the multiplier for the difference of
      // both.
      const __m128i v = _mm_mullo_epi32(_mm_sub_epi32(sum1, sum2),
                                        _mm_set1_epi32(job.multiplier[rect[3] * side + rect[2]]));
      const __m128i above = _mm_cmpgt_epi32(v, _mm_set1_epi32(wrapMul(node[0], f)));
      sum = _mm_add_epi32(sum, pick(above, node[1], node[2]));
    }
    score = sum;
    stageEnd(job.carry, score, alive, job.stages[3 * i + 1], job.stages[3 * i + 2], node[0],
             node[1]);
  }
  return alive;
}

}  // namespace qel

#endif
