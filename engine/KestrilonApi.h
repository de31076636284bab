// The context behind the group-photo API's handle and the helpers its calls
// share: the state checks, the quarter-size engine's rectangle scaling and
// the pairing of its targets with the full-size ones.
#pragma once

#include <cstdint>

#include "engine/Kestrilon.h"
#include "image/Image.h"
#include "include/quelta_kestrilon.h"
#include "runtime/Environment.h"
#include "runtime/ParallelExecutor.h"
#include "runtime/ResultCode.h"

// States of the context.
inline constexpr int32_t QEL_KESTRILON_STATE_NOT_READY = 0;
inline constexpr int32_t QEL_KESTRILON_STATE_INITIALIZED = 1;
inline constexpr int32_t QEL_KESTRILON_STATE_STARTED = 2;
inline constexpr int32_t QEL_KESTRILON_STATE_ENDED = 3;

// Frames whose longer side exceeds this get the quarter-size preview engine.
inline constexpr int32_t QEL_KESTRILON_SINGLE_ENGINE_MAX_SIDE = 1920;
// Faces that one engine can track per frame.
inline constexpr int32_t QEL_KESTRILON_MAX_FACE_NUM = 10;

// The executor the API builds: up to four workers, a queue of four tasks of
// up to 384 argument bytes.
inline constexpr int32_t QEL_KESTRILON_EXECUTOR_WORKERS = 4;
inline constexpr int32_t QEL_KESTRILON_EXECUTOR_CAPACITY = 4;
inline constexpr int32_t QEL_KESTRILON_EXECUTOR_ARG_BYTES = 384;
inline constexpr int32_t QEL_KESTRILON_EXECUTOR_TASKS = 4;

struct KestrilonContext {
  qel_kst_tak_Environment environment;  // the Heap over the caller's buffer
  qel_kst_tak_ParallelExecutor executor;
  qel_kst_tak_Kestrilon engine;  // full size
  qel_kst_tak_KestrilonParam param;
  int32_t useQuarterEngine;  // 1 while the quarter-size engine serves previews
  // Full-size target id -> paired quarter-size target id, 0 for none.
  int32_t targetIdMap[QEL_KESTRILON_TARGET_ID_LIMIT];
  qel_kst_tak_Kestrilon quarterEngine;
  qel_kst_tak_KestrilonParam quarterParam;
  int32_t state;
  // Which parts were built, so that finalize after a failed initialize
  // destroys exactly those.
  int32_t engineBuilt;
  int32_t quarterEngineBuilt;
  int32_t executorBuilt;
};

namespace qel {

// 1 when frames of width x height need the quarter-size engine.
inline int32_t kestrilonUsesQuarterEngine(int32_t width, int32_t height) {
  const int32_t side = width > height ? width : height;
  return side > QEL_KESTRILON_SINGLE_ENGINE_MAX_SIDE ? 1 : 0;
}

// The engine parameters of an init record (no checks).
qel_kst_tak_KestrilonParam kestrilonParamFrom(const KestrilonInitParam& init);
// The same with a quarter of the width and height.
qel_kst_tak_KestrilonParam kestrilonQuarterParamFrom(const KestrilonInitParam& init);

// A full-size rectangle in the quarter-size engine's frame: each coordinate
// times the quarter side over the full side, truncated, rounded down to even.
// Products are 64-bit, so no frame size overflows them.
RectInt32 kestrilonScaleRect(const RectInt32& rect, int32_t fullWidth, int32_t fullHeight,
                             int32_t quarterWidth, int32_t quarterHeight);

// Pairs every person of the full-size engine with a face target of the
// quarter-size one (the first whose rectangle is the same target as the
// scaled full-size one) and fills map[1 .. faceNum].  1 when every person
// pairs, 0 when the face counts differ or one person finds no partner (the
// map may then be partly written).
int32_t kestrilonPairTargets(const qel_kst_tak_Kestrilon* full,
                             const qel_kst_tak_Kestrilon* quarter, int32_t* map, int32_t mapSize);

}  // namespace qel
