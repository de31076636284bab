/*
 * Offers several face registration variants through one front, which holds the variant object, the
 * heap block it lives in and a copy of that variant's table of slot functions. Construction
 * chooses by type and fills the front only once the variant is completely built, so a non-null
 * instanceBlock means that the slots can be called. Later calls check the front, then their
 * arguments, and forward to a slot; the order of init, process and the getters is left to the
 * variants. Aligned landmarks are the exception: where a table leaves that slot null, the front
 * computes them from the variant's model and frame landmarks.
 */
#include "face/register/FaceReg.h"

#include <cstdint>
#include <cstring>

#include "face/register/FaceRegFPF.h"
#include "face/register/FaceRegPG.h"
#include "face/register/FaceRegSG.h"
#include "runtime/FixedPoint.h"
#include "runtime/HeapBlocks.h"
#include "runtime/HeapCore.h"

namespace {

// Slot adapters: the table holds one signature for every variant.
QelResult fpfDestruct(void* p) {
  // The cast from void* cannot be checked, so a table may only be called with an object of its own
  // variant. The construct functions ensure this by setting instance and slots together.
  return qel_kst_tak_destruct_FaceRegFPF(static_cast<qel_kst_tak_FaceRegFPF*>(p));
}
QelResult fpfInit(void* p) {
  return qel_kst_tak_FaceRegFPF_initialize(static_cast<qel_kst_tak_FaceRegFPF*>(p));
}
QelResult fpfProcess(void* p, const qel_kst_tak_Image* frame, const RectInt32* rect,
                     int32_t direction) {
  return qel_kst_tak_FaceRegFPF_process(static_cast<qel_kst_tak_FaceRegFPF*>(p), frame, rect,
                                        direction);
}
QelResult fpfGetMvec(void* p, qel_kst_tak_Mvec6F32* mvec) {
  return qel_kst_tak_FaceRegFPF_getMvec(static_cast<qel_kst_tak_FaceRegFPF*>(p), mvec);
}
QelResult fpfGetCoords(void* p, qel_kst_tak_FaceRegCoords* coords) {
  return qel_kst_tak_FaceRegFPF_getCoords(static_cast<qel_kst_tak_FaceRegFPF*>(p), coords);
}
QelResult fpfGetAlignedFace(void* p, const qel_kst_tak_Image* frame, qel_kst_tak_Image* face) {
  return qel_kst_tak_FaceRegFPF_getAlignedFace(static_cast<qel_kst_tak_FaceRegFPF*>(p), frame,
                                               face);
}
QelResult fpfGetAlignedCoords(void* p, qel_kst_tak_FaceRegCoords* coords) {
  return qel_kst_tak_FaceRegFPF_getAlignedCoords(static_cast<qel_kst_tak_FaceRegFPF*>(p), coords);
}

// Filled by position, so the order must follow the fields of qel_kst_tak_FaceRegFunc. Slots of
// equal signature, such as destruct and init or the two coordinate getters, could be swapped
// without the compiler noticing.
constexpr qel_kst_tak_FaceRegFunc kFpfSlots = {
    fpfDestruct,  fpfInit,           fpfProcess,          fpfGetMvec,
    fpfGetCoords, fpfGetAlignedFace, fpfGetAlignedCoords,
};

QelResult sgDestruct(void* p) {
  return qel_kst_tak_destruct_FaceRegSG(static_cast<qel_kst_tak_FaceRegSG*>(p));
}
QelResult sgInit(void* p) {
  return qel_kst_tak_FaceRegSG_initialize(static_cast<qel_kst_tak_FaceRegSG*>(p));
}
QelResult sgProcess(void* p, const qel_kst_tak_Image* frame, const RectInt32* rect,
                    int32_t direction) {
  return qel_kst_tak_FaceRegSG_process(static_cast<qel_kst_tak_FaceRegSG*>(p), frame, rect,
                                       direction);
}
QelResult sgGetMvec(void* p, qel_kst_tak_Mvec6F32* mvec) {
  return qel_kst_tak_FaceRegSG_getMvec(static_cast<qel_kst_tak_FaceRegSG*>(p), mvec);
}
QelResult sgGetCoords(void* p, qel_kst_tak_FaceRegCoords* coords) {
  return qel_kst_tak_FaceRegSG_getCoords(static_cast<qel_kst_tak_FaceRegSG*>(p), coords);
}
QelResult sgGetAlignedFace(void* p, const qel_kst_tak_Image* frame, qel_kst_tak_Image* face) {
  return qel_kst_tak_FaceRegSG_getAlignedFace(static_cast<qel_kst_tak_FaceRegSG*>(p), frame, face);
}

// SG has no aligned mapping of its own: the front maps its landmarks.
constexpr qel_kst_tak_FaceRegFunc kSgSlots = {
    sgDestruct, sgInit, sgProcess, sgGetMvec, sgGetCoords, sgGetAlignedFace, nullptr,
};

// Header plus the payload rounded up to whole granules: payloads of 1 byte and of exactly
// kHeapGranule bytes both take one granule, and one byte more takes two.
int64_t blockBytes(int64_t payload) {
  return qel::kHeapHeaderSize +
         (payload + qel::kHeapGranule - 1) / qel::kHeapGranule * qel::kHeapGranule;
}

// Zeroing the table makes the slots null. The heap pointer is left alone, so construct sets it
// separately.
void clearFront(qel_kst_tak_FaceReg* front) {
  front->instance = nullptr;
  front->instanceBlock = nullptr;
  std::memset(&front->slots, 0, sizeof(front->slots));
}

// Callers must rule out a null front first.
bool ready(const qel_kst_tak_FaceReg* front) {
  return front->instanceBlock != nullptr;
}

QelResult pgDestruct(void* p) {
  return qel_kst_tak_destruct_FaceRegPG(static_cast<qel_kst_tak_FaceRegPG*>(p));
}
QelResult pgInit(void* p) {
  return qel_kst_tak_FaceRegPG_init(static_cast<qel_kst_tak_FaceRegPG*>(p));
}
QelResult pgProcess(void* p, const qel_kst_tak_Image* frame, const RectInt32* rect,
                    int32_t direction) {
  return qel_kst_tak_FaceRegPG_process(static_cast<qel_kst_tak_FaceRegPG*>(p), frame, rect,
                                       direction);
}
QelResult pgGetMvec(void* p, qel_kst_tak_Mvec6F32* mvec) {
  return qel_kst_tak_FaceRegPG_getMvec(static_cast<qel_kst_tak_FaceRegPG*>(p), mvec);
}
QelResult pgGetCoords(void* p, qel_kst_tak_FaceRegCoords* coords) {
  return qel_kst_tak_FaceRegPG_getCoords(static_cast<qel_kst_tak_FaceRegPG*>(p), coords);
}
QelResult pgGetAlignedFace(void* p, const qel_kst_tak_Image* frame, qel_kst_tak_Image* face) {
  return qel_kst_tak_FaceRegPG_getAlignedFace(static_cast<qel_kst_tak_FaceRegPG*>(p), frame, face);
}

// PG has no aligned mapping of its own either.
constexpr qel_kst_tak_FaceRegFunc kPgSlots = {
    pgDestruct, pgInit, pgProcess, pgGetMvec, pgGetCoords, pgGetAlignedFace, nullptr,
};

// Touches the front only after the variant is complete; on failure it stays as construct cleared
// it.
QelResult constructPG(qel_kst_tak_FaceReg* front, qel_kst_tak_Heap* heap) {
  void* block = qel_kst_tak_Heap_malloc(heap, sizeof(qel_kst_tak_FaceRegPG));
  if (block == nullptr) return QEL_ERROR_MALLOC;
  auto* pg = static_cast<qel_kst_tak_FaceRegPG*>(block);
  const QelResult code = qel_kst_tak_construct_FaceRegPG(pg, heap);
  if (code != QEL_OK) {
    // The variant's destruct meets a half-built object here, so it must cope with whatever its
    // construct leaves behind on each error. It has to run before the block under it is freed.
    qel_kst_tak_destruct_FaceRegPG(pg);
    qel_kst_tak_Heap_free(heap, block);
    return code;
  }
  front->instance = pg;
  front->instanceBlock = block;
  front->slots = kPgSlots;
  return QEL_OK;
}

// Follows the same steps as constructPG: allocate, build, undo on failure, and only then fill the
// front.
QelResult constructSG(qel_kst_tak_FaceReg* front, qel_kst_tak_Heap* heap) {
  void* block = qel_kst_tak_Heap_malloc(heap, sizeof(qel_kst_tak_FaceRegSG));
  if (block == nullptr) return QEL_ERROR_MALLOC;
  auto* sg = static_cast<qel_kst_tak_FaceRegSG*>(block);
  const QelResult code = qel_kst_tak_construct_FaceRegSG(sg, heap);
  if (code != QEL_OK) {
    qel_kst_tak_destruct_FaceRegSG(sg);
    qel_kst_tak_Heap_free(heap, block);
    return code;
  }
  front->instance = sg;
  front->instanceBlock = block;
  // The table is copied into the front, and its null last slot is what later sends
  // getAlignedCoords to the front's own mapping.
  front->slots = kSgSlots;
  return QEL_OK;
}

}  // namespace

namespace qel {

// Landmarks of a variant without its own aligned mapping: the frame
// landmarks through the inverse of the aligned-face model, with the model's
// input scaled to aligned-face pixels as getAlignedFace scales it, so that
// the points land on the pixels of the face that is cut.
QelResult faceRegMapAlignedCoords(qel_kst_tak_FaceReg* front, qel_kst_tak_FaceRegCoords* coords) {
  // The variant writes its frame landmarks here and not into coords, so that the caller's array
  // receives mapped points only.
  auto* frameCoords = static_cast<qel_kst_tak_FaceRegCoords*>(
      qel_kst_tak_Heap_malloc(front->heap, sizeof(qel_kst_tak_FaceRegCoords)));
  if (frameCoords == nullptr) return QEL_ERROR_MALLOC;
  // Starts at zero so that the divisions below work on defined values even if getMvec fails
  // without writing.
  qel_kst_tak_Mvec6F32 model{};
  QelResult code = front->slots.getMvec(front->instance, &model);
  // Only the four factors that multiply the input are divided. The offsets c and f are in frame
  // units and stay as they are, since rescaling the input does not move the origin.
  model.a /= QEL_FACE_REG_ALIGNED_SIZE;
  model.b /= QEL_FACE_REG_ALIGNED_SIZE;
  model.d /= QEL_FACE_REG_ALIGNED_SIZE;
  model.e /= QEL_FACE_REG_ALIGNED_SIZE;
  qel_kst_tak_Mvec6F32 inverse;
  // Kept apart from the combined code because the loop depends on this result alone: without an
  // inverse there is nothing to map with, and coords is left unwritten.
  const QelResult inverted = qel_kst_tak_Mvec6F32_inv2(&inverse, &model);
  code |= inverted;
  code |= front->slots.getCoords(front->instance, frameCoords);
  if (inverted == QEL_OK) {
    // Frame landmarks are whole pixels rounded down; their pixels' centres
    // (x + 0.5, y + 0.5, here in halves) are what is mapped.
    for (int32_t i = 0; i < QEL_FACE_REG_POINT_NUM; ++i) {
      // A landmark at x = 10 becomes 21, which is 10.5 counted in halves. Widening to 64 bits
      // before doubling keeps large coordinates from overflowing.
      const int64_t x2 = 2 * int64_t{frameCoords->points[i].x} + 1;
      const int64_t y2 = 2 * int64_t{frameCoords->points[i].y} + 1;
      // The offset is doubled to match the doubled x2 and y2. Adding 32768, half of 65536, makes
      // the shift round to the nearest whole number: a sum of 98304, or 1.5, becomes 2. The sum is
      // 64 bits wide, and clampToInt32 brings the result back into the range of a point.
      coords->points[i].x =
          clampToInt32((inverse.a * x2 + inverse.b * y2 + 2 * int64_t{inverse.c} + 32768) >> 16);
      coords->points[i].y =
          clampToInt32((inverse.d * x2 + inverse.e * y2 + 2 * int64_t{inverse.f} + 32768) >> 16);
    }
  }
  // Runs whether or not the inversion succeeded; the returned code is QEL_OK only if the model,
  // its inverse and the landmarks all were.
  qel_kst_tak_Heap_free(front->heap, frameCoords);
  return code;
}

// The one temporary block of the mapping above, to be added for each variant whose table leaves
// the aligned slot null.
int64_t faceRegMapAlignedBytes() {
  return blockBytes(sizeof(qel_kst_tak_FaceRegCoords));
}

}  // namespace qel

int32_t qel_kst_tak_FaceReg_getBufferSize(int32_t type) {
  // No mapping block is counted here, since this variant fills its own aligned slot and the
  // front's mapping is not run for it.
  if (type == QEL_FACE_REG_TYPE_FPF) {
    return static_cast<int32_t>(blockBytes(sizeof(qel_kst_tak_FaceRegFPF)) +
                                qel_kst_tak_FaceRegFPF_getBufferSize());
  }
  if (type == QEL_FACE_REG_TYPE_SG) {
    // The instance, the detector's plan and the front's aligned mapping.
    return static_cast<int32_t>(blockBytes(sizeof(qel_kst_tak_FaceRegSG)) +
                                qel_kst_tak_FaceRegSG_getBufferSize() +
                                qel::faceRegMapAlignedBytes());
  }
  if (type == QEL_FACE_REG_TYPE_PG) {
    // The instance, what its init keeps and one face's work, and the
    // front's aligned mapping.
    return qel::clampBufferSize(qel::heapBlockBytes(sizeof(qel_kst_tak_FaceRegPG)) +
                                int64_t{qel_kst_tak_FaceRegPG_getBufferSize()} +
                                qel::faceRegMapAlignedBytes());
  }
  // Type 2 is reserved: nothing to hold.
  return 0;
}

QelResult qel_kst_tak_construct_FaceReg(qel_kst_tak_FaceReg* front, qel_kst_tak_Heap* heap,
                                        int32_t type) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  // Comes before the heap and type checks so that every error leaves an empty front. The old
  // contents are not read, so the front may be raw memory, but one that still holds a variant must
  // be destructed first or its block is lost.
  clearFront(front);
  front->heap = heap;
  if (heap == nullptr) return QEL_ERROR_PARAM;
  // Two types are built by their helpers and return from there; FPF leaves the switch and is built
  // below in the same way.
  switch (type) {
    case QEL_FACE_REG_TYPE_SG:
      return constructSG(front, heap);
    case QEL_FACE_REG_TYPE_PG:
      return constructPG(front, heap);
    // Answered differently from an unknown type, so a caller can tell a reserved code from a wrong
    // one.
    case QEL_FACE_REG_TYPE_RESERVED:
      return QEL_ERROR_UNSUPPORTED;
    case QEL_FACE_REG_TYPE_FPF:
      break;
    default:
      return QEL_ERROR_PARAM;
  }
  void* block = qel_kst_tak_Heap_malloc(heap, sizeof(qel_kst_tak_FaceRegFPF));
  if (block == nullptr) return QEL_ERROR_MALLOC;
  auto* fpf = static_cast<qel_kst_tak_FaceRegFPF*>(block);
  const QelResult code = qel_kst_tak_construct_FaceRegFPF(fpf, heap);
  if (code != QEL_OK) {
    // A variant that could not be built completely is not kept.
    qel_kst_tak_destruct_FaceRegFPF(fpf);
    qel_kst_tak_Heap_free(heap, block);
    return code;
  }
  // From here on the front counts as ready, so all three fields are set together after the last
  // step that can fail.
  front->instance = fpf;
  front->instanceBlock = block;
  front->slots = kFpfSlots;
  return QEL_OK;
}

// A null or empty front is accepted, so it may be called after a failed construct and more than
// once.
QelResult qel_kst_tak_destruct_FaceReg(qel_kst_tak_FaceReg* front) {
  if (front == nullptr || !ready(front)) return QEL_OK;
  // The variant goes first, while its memory is still valid; the block is then returned to the
  // heap it came from, and clearing last removes the dangling pointers.
  if (front->slots.destruct != nullptr) front->slots.destruct(front->instance);
  qel_kst_tak_Heap_free(front->heap, front->instanceBlock);
  clearFront(front);
  return QEL_OK;
}

// A missing front is a parameter error and an empty one a state error, a distinction the calls
// below keep.
QelResult qel_kst_tak_FaceReg_init(qel_kst_tak_FaceReg* front) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (!ready(front)) return QEL_ERROR_STATE;
  return front->slots.init(front->instance);
}

QelResult qel_kst_tak_FaceReg_process(qel_kst_tak_FaceReg* front, const qel_kst_tak_Image* frame,
                                      const RectInt32* rect, int32_t direction) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  // Tested before the other arguments, so an empty front answers QEL_ERROR_STATE even when frame
  // or rect is null.
  if (!ready(front)) return QEL_ERROR_STATE;
  if (frame == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  // The direction and the contents of rect are passed on unchecked; judging them is up to the
  // variant.
  return front->slots.process(front->instance, frame, rect, direction);
}

QelResult qel_kst_tak_FaceReg_getMvec(qel_kst_tak_FaceReg* front, qel_kst_tak_Mvec6F32* mvec) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (!ready(front)) return QEL_ERROR_STATE;
  if (mvec == nullptr) return QEL_ERROR_PARAM;
  // The front's aligned mapping calls this same slot directly, so a change in what it delivers
  // also moves the aligned landmarks.
  return front->slots.getMvec(front->instance, mvec);
}

QelResult qel_kst_tak_FaceReg_getCoords(qel_kst_tak_FaceReg* front,
                                        qel_kst_tak_FaceRegCoords* coords) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (!ready(front)) return QEL_ERROR_STATE;
  if (coords == nullptr) return QEL_ERROR_PARAM;
  // Delivers landmarks in pixels of the frame, in contrast to getAlignedCoords, which gives them
  // in pixels of the cut face.
  return front->slots.getCoords(front->instance, coords);
}

// The frame has to be passed in again, because the front itself keeps no pointer to the one given
// to process.
QelResult qel_kst_tak_FaceReg_getAlignedFace(qel_kst_tak_FaceReg* front,
                                             const qel_kst_tak_Image* frame,
                                             qel_kst_tak_Image* alignedFace) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (!ready(front)) return QEL_ERROR_STATE;
  if (frame == nullptr || alignedFace == nullptr) return QEL_ERROR_PARAM;
  return front->slots.getAlignedFace(front->instance, frame, alignedFace);
}

QelResult qel_kst_tak_FaceReg_getAlignedCoords(qel_kst_tak_FaceReg* front,
                                               qel_kst_tak_FaceRegCoords* coords) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (!ready(front)) return QEL_ERROR_STATE;
  if (coords == nullptr) return QEL_ERROR_PARAM;
  // A variant's own mapping takes precedence; a null slot is a normal case here, not an error.
  if (front->slots.getAlignedCoords != nullptr) {
    return front->slots.getAlignedCoords(front->instance, coords);
  }
  return qel::faceRegMapAlignedCoords(front, coords);
}
