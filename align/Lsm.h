// Weighted least-squares fits of the motion models to point correspondences
// (x, y) -> (x', y') with weight w:
//   Lsm0 identity, Lsm2 translation, Lsm3R rotation + translation,
//   Lsm3S uniform scale + translation, Lsm4 similarity, Lsm6 affine,
//   LsmRolling rolling shutter.
// add accumulates running sums in the state record; solve builds the normal
// equations, eliminates them in software Double without row exchanges and
// writes the model.  A pivot between -1/256 and +1/256 (a zero pivot for the
// rolling model), too few points, or a result that does not fit the model's
// 32-bit fields falls back to solveLowerDOF, which fits the mean translation.
//
// The sums are 64-bit, so large point sets do not wrap; for sums within the
// 32-bit range every result is the same as with 32-bit sums.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "align/MvecRolling.h"
#include "runtime/Export.h"

extern "C" {

typedef struct qel_kst_tak_Lsm0 {
  int32_t unused;  // the identity needs no sums
} qel_kst_tak_Lsm0;

typedef struct qel_kst_tak_Lsm2 {
  int64_t sumW, sumWX, sumWY, sumWXp, sumWYp;  // Xp, Yp: the matched point x', y'
} qel_kst_tak_Lsm2;

// Sums S0..S7 of the normal equations of the rotation-family solvers.
typedef struct qel_kst_tak_LsmRotationSums {
  int64_t sumWR2;     // S0: sum w (x^2 + y^2)
  int64_t sumWX;      // S1
  int64_t sumWY;      // S2
  int64_t sumW;       // S3
  int64_t sumWDot;    // S4: sum w (x x' + y y')
  int64_t sumWCross;  // S5: sum w (y x' - x y')
  int64_t sumWXp;     // S6
  int64_t sumWYp;     // S7
} qel_kst_tak_LsmRotationSums;

typedef struct qel_kst_tak_Lsm3R {
  qel_kst_tak_LsmRotationSums sums;
  int64_t sumX;   // S8: unweighted, over points with w > 0
  int64_t sumY;   // S9
  int32_t count;  // S10: points with w > 0
  uint64_t lo;    // pivot bounds, Double -1/256 and +1/256
  uint64_t hi;
} qel_kst_tak_Lsm3R;

typedef struct qel_kst_tak_Lsm3S {
  qel_kst_tak_LsmRotationSums sums;
  int32_t count;  // S8: points with w > 0
  uint64_t lo;
  uint64_t hi;
} qel_kst_tak_Lsm3S;

typedef struct qel_kst_tak_Lsm4 {
  qel_kst_tak_LsmRotationSums sums;
  int32_t count;
  uint64_t lo;
  uint64_t hi;
} qel_kst_tak_Lsm4;

typedef struct qel_kst_tak_Lsm6 {
  int64_t sumWXX, sumWYY, sumW, sumWXY, sumWY, sumWX;
  int64_t sumWXXp, sumWYXp, sumWXp, sumWXYp, sumWYYp, sumWYp;
  uint64_t lo;
  uint64_t hi;
} qel_kst_tak_Lsm6;

// d = x' - x.
typedef struct qel_kst_tak_LsmRolling {
  int64_t sumWY4, sumWY3, sumWY2, sumWY, sumW;
  int64_t sumWY2D, sumWYD, sumWD;
  int64_t sumWY2Yp, sumWYYp, sumWYp;
} qel_kst_tak_LsmRolling;

// The detector's binding to the solver of its model type.
typedef struct qel_kst_tak_LsmOps {
  void* state;
  void (*init)(void* state);
  void (*add)(void* state, int32_t x, int32_t y, int32_t w, int32_t x2, int32_t y2);
  void (*solve)(const void* state, void* model);
  void (*solveLowerDOF)(const void* state, void* model);
} qel_kst_tak_LsmOps;

// One state record of every solver, in the detector's order.
typedef struct qel_kst_tak_LsmStates {
  qel_kst_tak_Lsm0 lsm0;
  qel_kst_tak_Lsm2 lsm2;
  qel_kst_tak_Lsm3R lsm3R;
  qel_kst_tak_Lsm3S lsm3S;
  qel_kst_tak_Lsm4 lsm4;
  qel_kst_tak_Lsm6 lsm6;
  qel_kst_tak_LsmRolling lsmRolling;
} qel_kst_tak_LsmStates;

}  // extern "C"

QEL_API void qel_kst_tak_Lsm0_init(qel_kst_tak_Lsm0* state);
QEL_API void qel_kst_tak_Lsm0_add(qel_kst_tak_Lsm0* state, int32_t x, int32_t y, int32_t w,
                                  int32_t x2, int32_t y2);
QEL_API void qel_kst_tak_Lsm0_solve(const qel_kst_tak_Lsm0* state, qel_kst_tak_Mvec6F32* model);
QEL_API void qel_kst_tak_Lsm0_solveLowerDOF(const qel_kst_tak_Lsm0* state,
                                            qel_kst_tak_Mvec6F32* model);

QEL_API void qel_kst_tak_Lsm2_init(qel_kst_tak_Lsm2* state);
QEL_API void qel_kst_tak_Lsm2_add(qel_kst_tak_Lsm2* state, int32_t x, int32_t y, int32_t w,
                                  int32_t x2, int32_t y2);
QEL_API void qel_kst_tak_Lsm2_solve(const qel_kst_tak_Lsm2* state, qel_kst_tak_Mvec6F32* model);
QEL_API void qel_kst_tak_Lsm2_solveLowerDOF(const qel_kst_tak_Lsm2* state,
                                            qel_kst_tak_Mvec6F32* model);

QEL_API void qel_kst_tak_Lsm3R_init(qel_kst_tak_Lsm3R* state);
QEL_API void qel_kst_tak_Lsm3R_add(qel_kst_tak_Lsm3R* state, int32_t x, int32_t y, int32_t w,
                                   int32_t x2, int32_t y2);
QEL_API void qel_kst_tak_Lsm3R_solve(const qel_kst_tak_Lsm3R* state, qel_kst_tak_Mvec6F32* model);
QEL_API void qel_kst_tak_Lsm3R_solveLowerDOF(const qel_kst_tak_Lsm3R* state,
                                             qel_kst_tak_Mvec6F32* model);

QEL_API void qel_kst_tak_Lsm3S_init(qel_kst_tak_Lsm3S* state);
QEL_API void qel_kst_tak_Lsm3S_add(qel_kst_tak_Lsm3S* state, int32_t x, int32_t y, int32_t w,
                                   int32_t x2, int32_t y2);
QEL_API void qel_kst_tak_Lsm3S_solve(const qel_kst_tak_Lsm3S* state, qel_kst_tak_Mvec6F32* model);
QEL_API void qel_kst_tak_Lsm3S_solveLowerDOF(const qel_kst_tak_Lsm3S* state,
                                             qel_kst_tak_Mvec6F32* model);

QEL_API void qel_kst_tak_Lsm4_init(qel_kst_tak_Lsm4* state);
QEL_API void qel_kst_tak_Lsm4_add(qel_kst_tak_Lsm4* state, int32_t x, int32_t y, int32_t w,
                                  int32_t x2, int32_t y2);
QEL_API void qel_kst_tak_Lsm4_solve(const qel_kst_tak_Lsm4* state, qel_kst_tak_Mvec6F32* model);
QEL_API void qel_kst_tak_Lsm4_solveLowerDOF(const qel_kst_tak_Lsm4* state,
                                            qel_kst_tak_Mvec6F32* model);

QEL_API void qel_kst_tak_Lsm6_init(qel_kst_tak_Lsm6* state);
QEL_API void qel_kst_tak_Lsm6_add(qel_kst_tak_Lsm6* state, int32_t x, int32_t y, int32_t w,
                                  int32_t x2, int32_t y2);
QEL_API void qel_kst_tak_Lsm6_solve(const qel_kst_tak_Lsm6* state, qel_kst_tak_Mvec6F32* model);
QEL_API void qel_kst_tak_Lsm6_solveLowerDOF(const qel_kst_tak_Lsm6* state,
                                            qel_kst_tak_Mvec6F32* model);

QEL_API void qel_kst_tak_LsmRolling_init(qel_kst_tak_LsmRolling* state);
QEL_API void qel_kst_tak_LsmRolling_add(qel_kst_tak_LsmRolling* state, int32_t x, int32_t y,
                                        int32_t w, int32_t x2, int32_t y2);
QEL_API void qel_kst_tak_LsmRolling_solve(const qel_kst_tak_LsmRolling* state,
                                          qel_kst_tak_MvecRolling* model);
QEL_API void qel_kst_tak_LsmRolling_solveLowerDOF(const qel_kst_tak_LsmRolling* state,
                                                  qel_kst_tak_MvecRolling* model);

namespace qel {

// Binds the solver of a model type (0, 2, 3, -3, 4, 6, 7) with its state in
// states; 0x80000010 and an empty binding for any other type.
QelResult bindLsmOps(qel_kst_tak_LsmOps& ops, qel_kst_tak_LsmStates& states, int32_t mvecType);

// The binding of one solver to its state record, for detectors that carry
// another set of states.
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm0& state);
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm2& state);
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm3R& state);
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm3S& state);
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm4& state);
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_Lsm6& state);
qel_kst_tak_LsmOps lsmOpsOf(qel_kst_tak_LsmRolling& state);

}  // namespace qel
