/*
 * Builds the table of function pointers through which a caller can create, move, evaluate and free
 * a motion model while holding it only as a void pointer. The type number given to bindMvecOps
 * selects a model record, tableFor fills the slots from the ModelOps specialisation for that
 * record, and a later call through a slot forwards the arguments and hands back the model
 * function's own result. Nothing is kept between calls, so the caller's table is the only record
 * of which model was bound.
 */
#include "align/MvecOps.h"

#include "align/Mvec6F32.h"
#include "align/MvecRolling.h"

namespace qel {
namespace {

// Slot functions for one model record type M.  Each has exactly the slot's
// signature and converts the opaque model pointer back to M before calling
// the model's own operation.
template <class M>
struct ModelOps;

template <>
struct ModelOps<qel_kst_tak_Mvec6F32> {
  using M = qel_kst_tak_Mvec6F32;
  // The cast checks nothing at run time: a model must have been made for the same record type as
  // the table it is passed to, or its memory is read with the wrong layout.
  static M* as(void* p) { return static_cast<M*>(p); }
  static const M* as(const void* p) { return static_cast<const M*>(p); }

  static void* create(qel_kst_tak_Heap* heap) { return qel_kst_tak_create_Mvec6F32(heap); }
  static int32_t destroy(qel_kst_tak_Heap* heap, void* m) {
    return qel_kst_tak_destroy_Mvec6F32(heap, as(m));
  }
  static QelResult copy(void* d, const void* s) { return qel_kst_tak_Mvec6F32_copy(as(d), as(s)); }
  static QelResult setIdentity(void* m) { return qel_kst_tak_Mvec6F32_setIdentity(as(m)); }
  static QelResult shift(void* m, int32_t dx, int32_t dy) {
    return qel_kst_tak_Mvec6F32_shift(as(m), dx, dy);
  }
  static QelResult trans(const void* m, int32_t* x2, int32_t* y2, int32_t x, int32_t y) {
    return qel_kst_tak_Mvec6F32_trans(as(m), x2, y2, x, y);
  }
  static QelResult changeOrigin(void* m, int32_t ox, int32_t oy) {
    return qel_kst_tak_Mvec6F32_changeOrigin(as(m), ox, oy);
  }
  static QelResult scale(void* m, int32_t sx, int32_t sy) {
    return qel_kst_tak_Mvec6F32_scale(as(m), sx, sy);
  }
};

template <>
struct ModelOps<qel_kst_tak_MvecRolling> {
  using M = qel_kst_tak_MvecRolling;
  static M* as(void* p) { return static_cast<M*>(p); }
  static const M* as(const void* p) { return static_cast<const M*>(p); }

  static void* create(qel_kst_tak_Heap* heap) { return qel_kst_tak_create_MvecRolling(heap); }
  static int32_t destroy(qel_kst_tak_Heap* heap, void* m) {
    return qel_kst_tak_destroy_MvecRolling(heap, as(m));
  }
  static QelResult copy(void* d, const void* s) {
    return qel_kst_tak_MvecRolling_copy(as(d), as(s));
  }
  static QelResult setIdentity(void* m) { return qel_kst_tak_MvecRolling_setIdentity(as(m)); }
  static QelResult shift(void* m, int32_t dx, int32_t dy) {
    return qel_kst_tak_MvecRolling_shift(as(m), dx, dy);
  }
  static QelResult trans(const void* m, int32_t* x2, int32_t* y2, int32_t x, int32_t y) {
    return qel_kst_tak_MvecRolling_trans(as(m), x2, y2, x, y);
  }
  static QelResult changeOrigin(void* m, int32_t ox, int32_t oy) {
    return qel_kst_tak_MvecRolling_changeOrigin(as(m), ox, oy);
  }
  static QelResult scale(void* m, int32_t sx, int32_t sy) {
    return qel_kst_tak_MvecRolling_scale(as(m), sx, sy);
  }
};

template <class M>
qel_kst_tak_MvecOps tableFor() {
  using O = ModelOps<M>;
  // Value-initialising sets every slot to null, which is what keeps unused5 and unused7 empty.
  qel_kst_tak_MvecOps ops{};
  // The addresses are assigned without casts, so a signature that drifts from its slot stops the
  // build.
  ops.create = &O::create;
  ops.destroy = &O::destroy;
  ops.copy = &O::copy;
  ops.setIdentity = &O::setIdentity;
  ops.shift = &O::shift;
  ops.trans = &O::trans;
  ops.changeOrigin = &O::changeOrigin;
  ops.scale = &O::scale;
  return ops;
}

}  // namespace

QelResult bindMvecOps(qel_kst_tak_MvecOps& ops, int32_t mvecType) {
  // Types 3 and -3 get identical tables; the table does not tell the affine kinds apart.
  if (isAffineMvecType(mvecType)) {
    ops = tableFor<qel_kst_tak_Mvec6F32>();
  } else if (mvecType == QEL_MVEC_ROLLING) {
    ops = tableFor<qel_kst_tak_MvecRolling>();
  } else {
    // Clearing drops pointers from an earlier binding, so after a failure no slot may be called.
    ops = qel_kst_tak_MvecOps{};
    return QEL_ERROR_UNSUPPORTED;
  }
  return QEL_OK;
}

}  // namespace qel
