// One cascade instance evaluated on four windows side by side: lane j reads
// the window j grid columns right of lane 0's, so every corner read of a
// weak classifier is one load of four neighbouring integral-image entries
// shared by the four windows.  The neighbour confirmation of the window
// scan reads windows one grid column apart, and it is there, around faces,
// that windows run deepest into the cascades.
//
// Every lane gives exactly the answer the one-window evaluation gives for
// its window; a lane that a stage rejects stops counting, so the lanes
// beside it see the same stages they would alone.  The caller keeps all
// four windows inside the integral image, also lanes it does not ask for
// (they are read, not used).
#pragma once

#include <cstdint>

#include "face/detect/FaceFinderCascadeData.h"

namespace qel {

inline constexpr int32_t kFaceLanes = 4;
inline constexpr uint32_t kFaceAllLanes = (1u << kFaceLanes) - 1;

// Model stages compiled on first use at the current window size, for the
// cascade tree's twenty instances: windows that reach a stage beyond the
// compiled part mostly come in numbers (around faces), and a compiled stage
// spares each of them the index arithmetic of every weak classifier.  A
// stage block is its weak-classifier count, 12 words per weak classifier
// (the eight corner offsets, rectangle 1 as o0 - o1 + o2 - o3 and
// rectangle 2 likewise, then the multiplier, the threshold and the values
// when the feature is above it and when not) and four stage-end words
// (stage threshold, carry split, the two trailer words).  Stages that find
// no room stay with the model-data evaluation; the arithmetic is the same.
inline constexpr int32_t kDeepInstances = 20;
inline constexpr int32_t kDeepMaxStages = 64;
inline constexpr int32_t kDeepCodeWords = 98304;
inline constexpr int32_t kDeepWeakWords = 12;
struct DeepCode {
  int32_t used;                                   // words of `words` taken
  int32_t start[kDeepInstances][kDeepMaxStages];  // block of each stage, -1 until compiled
  int32_t words[kDeepCodeWords];
};
// Forgets every compiled stage (a new window size).
void deepCodeReset(DeepCode* code);

// What the lane kernels read of one prepared instance: its compiled part
// and its model stages with the per-size tables arranged as one block each.
struct CascadeLaneJob {
  const int32_t* fastCode;  // compiled leading stages; nullptr for none
  int32_t fastStages;
  int32_t stageCount;
  bool carry;  // stages with score carry (else plain stages)
  const int32_t* stages;
  const int32_t* nodes;
  const int8_t* rects;
  const int32_t* table;       // oriented offsets, side x side
  int32_t side;               // window size + 1
  const int32_t* xStep;       // side entries
  const int32_t* yStep;       // side entries
  const int32_t* multiplier;  // [h x side + w]: 32768 / scaled area x 8, signed by the corner order
  DeepCode* deep;             // model stages compiled on first use, or nullptr
  int32_t slot;               // the instance's stages in `deep`
  // Lanes whose end ends the run (0: every lane asked for).  A run that
  // stops this way leaves the other lanes still alive undecided.
  uint32_t required;
};

// The compiled block of model stage `stage` of the job's instance (its
// weak-classifier count first), compiled now when it is not yet and fits;
// nullptr without a cache, or when the stage does not fit.
const int32_t* deepStage(const CascadeLaneJob& job, int32_t stage);

// Bit j set when the window of lane j (one of `lanes`) passes every stage;
// with `required` lanes, once none of them is alive the run stops and the
// lanes still alive come back set without having passed every stage.
using CascadeLanesFn = uint32_t (*)(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                                    uint32_t lanes);

// Lane by lane with the one-window arithmetic.
uint32_t cascadeLanesPortable(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                              uint32_t lanes);
#if defined(__i386__) || defined(__x86_64__)
uint32_t cascadeLanesSse2(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                          uint32_t lanes);
// Only on a CPU with AVX2.
uint32_t cascadeLanesAvx2(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                          uint32_t lanes);
#endif
// The form the CPU runs best (AVX2 where the CPU has it, else SSE2 on x86),
// chosen once.
CascadeLanesFn cascadeLanesKernel();

// Entries of the multiplier block a job points to.
inline constexpr int32_t kFaceLaneMultipliers = 32 * 32;

// The job of an instance prepared by evalStart, reading orientedTable (the
// table evalStart was given) with its multipliers worked out into
// `multiplier` (side x side entries, at most kFaceLaneMultipliers, which
// must outlive the job).  False when the instance is not bound or the
// table's rows do not lie one after another in one block.
bool faceCascadeLaneJob(const qel_kst_tak_FaceFinderCascadeData* cascade,
                        const int32_t* const* orientedTable, const int32_t* invTable15,
                        int32_t* multiplier, CascadeLaneJob* job);

// The evaluations below run a job made once per window size (the cascade
// tree keeps one per instance), so that a window pays for its cascade run
// only, not for checking and arranging the instance's tables again.  They
// answer as the instance's forms further down do with the same deep cache
// and slot, whether or not the reference kernels are forced (the caller
// goes to those forms then).
//
// One window, stopped before stage `stopStage` (the job's stage count or
// more: every stage): 1 when the window passes every stage, 0 when a stage
// rejects it, kFaceUndecided when it passes stages 0 .. stopStage - 1 and
// more remain.
int32_t faceJobEvalUntil(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                         int32_t stopStage);
// The lanes of `lanes` that the job accepts, as faceCascadeEvalLanes
// answers (its `required` and `decided` likewise; the job's own `required`
// is not read).
uint32_t faceJobEvalLanes(const CascadeLaneJob& job, const uint32_t* window, int32_t f,
                          uint32_t lanes, uint32_t required, uint32_t* decided);

// The lanes of `lanes` (bit j: the window at window + j) that the instance
// accepts, as its eval would answer each of them.  Lanes run one by one
// through eval while the reference kernels are forced or when the
// instance's tables do not suit the lane kernels.
// With a cache, stages beyond the compiled part are compiled into it on
// first use under the instance's slot (0 .. kDeepInstances - 1).
// With `required` lanes (a subset of `lanes`) the run may stop once all of
// them are rejected; `decided`, when given, receives the lanes whose answer
// is final (all of `lanes` unless the run stopped early, else those
// rejected by then).
uint32_t faceCascadeEvalLanes(qel_kst_tak_FaceFinderCascadeData* cascade, const uint32_t* window,
                              int32_t f, const int32_t* const* orientedTable,
                              const int32_t* invTable15, uint32_t lanes, DeepCode* deep = nullptr,
                              int32_t slot = 0, uint32_t required = 0, uint32_t* decided = nullptr);
// eval of one window, stages beyond the compiled part from the cache.
int32_t faceCascadeEvalDeep(qel_kst_tak_FaceFinderCascadeData* cascade, const uint32_t* window,
                            int32_t f, const int32_t* const* orientedTable,
                            const int32_t* invTable15, DeepCode* deep, int32_t slot);
// The same, stopped before stage `stopStage`: 1 when the window passes every
// stage, 0 when a stage rejects it, kFaceUndecided when it passes stages
// 0 .. stopStage - 1 and more remain.  Never undecided while the reference
// forms are forced.
inline constexpr int32_t kFaceUndecided = -1;
int32_t faceCascadeEvalDeepUntil(qel_kst_tak_FaceFinderCascadeData* cascade, const uint32_t* window,
                                 int32_t f, const int32_t* const* orientedTable,
                                 const int32_t* invTable15, DeepCode* deep, int32_t slot,
                                 int32_t stopStage);

}  // namespace qel
