// The table of model operations through which the motion detector reaches its
// model without knowing its type.  Every slot is a function of its own exact
// type that forwards to the operation of the bound model; slots 5 and 7 stay
// empty.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_MvecOps {
  void* (*create)(qel_kst_tak_Heap* heap);
  int32_t (*destroy)(qel_kst_tak_Heap* heap, void* model);
  QelResult (*copy)(void* destination, const void* source);
  QelResult (*setIdentity)(void* model);
  QelResult (*unused5)(void* model);
  QelResult (*shift)(void* model, int32_t dx, int32_t dy);
  QelResult (*unused7)(void* model);
  QelResult (*trans)(const void* model, int32_t* x2, int32_t* y2, int32_t x, int32_t y);
  QelResult (*changeOrigin)(void* model, int32_t ox, int32_t oy);
  QelResult (*scale)(void* model, int32_t sx, int32_t sy);
} qel_kst_tak_MvecOps;

}  // extern "C"

// Model types of the motion detector.
enum : int32_t {
  QEL_MVEC_IDENTITY = 0,
  QEL_MVEC_TRANSLATION = 2,
  QEL_MVEC_ROTATION = 3,  // rotation and translation
  QEL_MVEC_SCALING = -3,  // uniform scale and translation
  QEL_MVEC_SIMILARITY = 4,
  QEL_MVEC_AFFINE = 6,
  QEL_MVEC_ROLLING = 7,  // rolling shutter
};

namespace qel {

// True for the types whose model is an Mvec6F32.
constexpr bool isAffineMvecType(int32_t type) {
  return type == QEL_MVEC_IDENTITY || type == QEL_MVEC_TRANSLATION || type == QEL_MVEC_ROTATION ||
         type == QEL_MVEC_SCALING || type == QEL_MVEC_SIMILARITY || type == QEL_MVEC_AFFINE;
}
constexpr bool isSupportedMvecType(int32_t type) {
  return isAffineMvecType(type) || type == QEL_MVEC_ROLLING;
}

// Fills the table for a model type: the Mvec6F32 operations for the affine
// types, the MvecRolling ones for type 7.  0x80000010 and an empty table for
// any other type.
QelResult bindMvecOps(qel_kst_tak_MvecOps& ops, int32_t mvecType);

}  // namespace qel
