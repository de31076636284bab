// End of burst: faces linked into persons by position and size, every frame
// given one face per kept person (copied from the nearest frame that has
// it), and the face targets built on the base frame.
#include <algorithm>
#include <cstdlib>

#include "engine/Kestrilon.h"
#include "engine/KestrilonCore.h"

namespace qel {
namespace {

using Engine = qel_kst_tak_Kestrilon;
using Face = qel_kst_tak_FaceFinderFace;
using FrameInfo = qel_kst_tak_KestrilonFrameInfo;
using Target = qel_kst_tak_KestrilonTarget;

int64_t abs64(int64_t v) {
  return v < 0 ? -v : v;
}

// Phase 1: persons.  Returns the person count, or -1 when the Heap cannot
// hold the list of every person's latest face.
int32_t linkPersons(Engine& e) {
  int64_t total = 0;
  for (int32_t f = 0; f < e.imageNum; ++f) total += std::max(e.frameInfos[f]->faceNum, 0);
  if (total == 0) return 0;
  Face** latest = kestrilonAlloc<Face*>(e.heap, total);
  if (latest == nullptr) return -1;
  int32_t persons = 0;
  for (int32_t f = 0; f < e.imageNum; ++f) {
    FrameInfo& info = *e.frameInfos[f];
    for (int32_t i = 0; i < info.faceNum; ++i) {
      Face* face = info.faces[i];
      int32_t match = -1;
      for (int32_t p = 0; p < persons && match < 0; ++p) {
        if (qel_kst_tak_Kestrilon_isSameFace(latest[p], face) != 0) match = p;
      }
      if (match < 0) match = persons++;
      face->id = match + 1;
      latest[match] = face;
    }
  }
  kestrilonFree(e.heap, latest);
  return persons;
}

void clearSlot(FrameInfo& info, int32_t d) {
  *info.faces[d] = Face{0, 0, 0, 0, -1, 0};
  info.smile[d] = 0;
  info.blink[d] = 0;
}

// Keeps in each frame one face per kept person, in slot order and with its
// scores, at the front of the slots; a second face of the same person and
// the faces of persons beyond the kept count are cleared, so every slot
// below the frame's count holds a kept person.
void compactFrames(Engine& e) {
  for (int32_t f = 0; f < e.imageNum; ++f) {
    FrameInfo& info = *e.frameInfos[f];
    const int32_t n = std::max(info.faceNum, 0);
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t id = info.faces[i]->id;
      bool keep = id >= 1 && id <= e.faceNum;
      for (int32_t j = 0; keep && j < kept; ++j) keep = info.faces[j]->id != id;
      if (!keep) continue;
      if (kept != i) {
        *info.faces[kept] = *info.faces[i];
        info.smile[kept] = info.smile[i];
        info.blink[kept] = info.blink[i];
      }
      ++kept;
    }
    for (int32_t d = kept; d < e.maxFaceNum; ++d) clearSlot(info, d);
    info.faceNum = kept;
  }
}

bool holds(const FrameInfo& info, int32_t count, int32_t id) {
  for (int32_t i = 0; i < count; ++i) {
    if (info.faces[i]->id == id) return true;
  }
  return false;
}

const Face* findFace(const FrameInfo& info, int32_t count, int32_t id) {
  for (int32_t i = 0; i < count; ++i) {
    if (info.faces[i]->id == id) return info.faces[i];
  }
  return nullptr;
}

// Phase 2: gap filling.  A filled face takes the position, size, direction
// and mean of the face it copies, and scores 0: nothing was measured of the
// person in this frame, so the frame is never recommended for them.
void fillGaps(Engine& e) {
  const int32_t n = e.imageNum;
  for (int32_t f = 0; f < n; ++f) {
    FrameInfo& info = *e.frameInfos[f];
    int32_t count = info.faceNum;  // kept persons sit at the front
    for (int32_t p = 1; p <= e.faceNum; ++p) {
      if (holds(info, count, p)) continue;
      if (count >= e.faceNum || n < 2) continue;  // no free slot
      const Face* source = nullptr;
      for (int32_t k = 1; k < n && source == nullptr; ++k) {
        const int32_t after = f + k, before = f - k;
        if (after < n) {
          source = findFace(*e.frameInfos[after], e.frameInfos[after]->faceNum, p);
        }
        if (source == nullptr && before >= 0) {
          source = findFace(*e.frameInfos[before], e.frameInfos[before]->faceNum, p);
        }
      }
      if (source == nullptr) continue;
      *info.faces[count] = *source;
      info.faces[count]->id = p;
      info.smile[count] = 0;
      info.blink[count] = 0;
      ++count;
    }
    info.faceNum = count;
  }
}

// The face target box: three face sizes centred on the face, corners on
// even coordinates; what overhangs the top or left is cut from the other
// side as well, and right and bottom end at width - 1 and height - 1.
RectInt32 faceTargetRect(const Engine& e, const Face& f) {
  const int64_t s = f.size;
  int64_t left = (int64_t{f.x} - s) & ~int64_t{1};
  int64_t top = (int64_t{f.y} - s) & ~int64_t{1};
  int64_t right = (int64_t{f.x} + 2 * s) & ~int64_t{1};
  int64_t bottom = (int64_t{f.y} + 2 * s) & ~int64_t{1};
  if (left < 0) {
    right += left;
    left = 0;
  }
  if (top < 0) {
    bottom += top;
    top = 0;
  }
  right = std::min<int64_t>(right, e.width - 1);
  bottom = std::min<int64_t>(bottom, e.height - 1);
  right = std::max(right, left);
  bottom = std::max(bottom, top);
  return RectInt32{int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)};
}

}  // namespace
}  // namespace qel

using qel::Engine;

QEL_API int32_t qel_kst_tak_Kestrilon_isSameFace(const qel_kst_tak_FaceFinderFace* a,
                                                 const qel_kst_tak_FaceFinderFace* b) {
  if (a == nullptr || b == nullptr) return 0;
  const int64_t sa = a->size, sb = b->size;
  const int64_t cxa = a->x + (sa >> 1), cya = a->y + (sa >> 1);
  const int64_t cxb = b->x + (sb >> 1), cyb = b->y + (sb >> 1);
  const int64_t t = (3 * std::min(sa, sb)) >> 1;
  const int64_t distance = qel::abs64(cxa - cxb) + qel::abs64(cya - cyb);
  return distance < t && qel::abs64(sa - sb) < t ? 1 : 0;
}

QEL_API int32_t qel_kst_tak_Kestrilon_isSameFaceRectInt32(const RectInt32* a, const RectInt32* b) {
  if (a == nullptr || b == nullptr) return 0;
  const int64_t sa = ((int64_t{a->right} - a->left) + (int64_t{a->bottom} - a->top)) >> 1;
  const int64_t sb = ((int64_t{b->right} - b->left) + (int64_t{b->bottom} - b->top)) >> 1;
  const int64_t cxa = (int64_t{a->left} + a->right) >> 1, cya = (int64_t{a->top} + a->bottom) >> 1;
  const int64_t cxb = (int64_t{b->left} + b->right) >> 1, cyb = (int64_t{b->top} + b->bottom) >> 1;
  const int64_t t = std::min(sa, sb) >> 2;
  const int64_t distance = qel::abs64(cxa - cxb) + qel::abs64(cya - cyb);
  return distance < t && qel::abs64(sa - sb) < t ? 1 : 0;
}

QEL_API QelResult qel_kst_tak_Kestrilon_end(qel_kst_tak_Kestrilon* engine) {
  using namespace qel;
  if (engine == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  if (!kestrilonReady(&e)) return QEL_ERROR_STATE;
  const int32_t persons = linkPersons(e);
  if (persons < 0) return QEL_ERROR_MALLOC;
  // Face targets take the first records from here on; user records placed
  // before the end step would overlap them, so the list starts afresh.
  for (int32_t i = 0; i < e.maxFaceNum + e.maxAddTargetNum; ++i) {
    kestrilonResetTarget(e.targets[i], -1);
  }
  e.targetHead = nullptr;
  e.addTargetNum = 0;
  e.faceNum = std::min(persons, e.maxFaceNum);
  compactFrames(e);
  fillGaps(e);
  for (int32_t f = 0; f < e.imageNum; ++f) e.frameInfos[f]->faceNum = e.faceNum;
  return qel_kst_tak_Kestrilon_setBaseImage(&e, 0);
}

QEL_API QelResult qel_kst_tak_Kestrilon_setBaseImage(qel_kst_tak_Kestrilon* engine, int32_t index) {
  using namespace qel;
  if (engine == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  if (!kestrilonReady(&e)) return QEL_ERROR_STATE;
  // index = imageNum only for the end of a burst without frames.
  if (index < 0 || index > e.imageNum || (index == e.imageNum && e.imageNum > 0)) {
    return QEL_ERROR_PARAM;
  }
  // The user targets that are in the list, in list order, before the
  // links are rebuilt.
  Target* users[QEL_KESTRILON_TARGET_ID_LIMIT];
  int32_t userNum = 0;
  {
    Target* t = e.targetHead;
    for (int32_t i = 0; i < kestrilonListCount(&e) && t != nullptr; ++i, t = t->next) {
      if (t->isFace == 0 && t->id >= 0 && userNum < QEL_KESTRILON_TARGET_ID_LIMIT) {
        users[userNum++] = t;
      }
    }
  }
  e.baseImageIndex = index;
  const qel_kst_tak_KestrilonFrameInfo* info = index < e.imageNum ? e.frameInfos[index] : nullptr;
  for (int32_t i = 0; i < e.faceNum; ++i) {
    Target* t = e.targets[i];
    const qel_kst_tak_FaceFinderFace* face =
        info != nullptr ? findFace(*info, std::max(info->faceNum, 0), i + 1) : nullptr;
    t->id = i + 1;
    t->isFace = 1;
    t->imageIndex = index;
    // The rectangle is rebuilt on the new base: displacements of earlier
    // moves no longer apply to it.
    t->offsetX = 0;
    t->offsetY = 0;
    if (face != nullptr) {
      t->direction = face->direction;
      t->rect = faceTargetRect(e, *face);
    }
    t->next = i + 1 < e.faceNum ? e.targets[i + 1] : nullptr;
  }
  // Face targets first, then the user targets in their former order.
  Target* last = e.faceNum > 0 ? e.targets[e.faceNum - 1] : nullptr;
  for (int32_t u = 0; u < userNum; ++u) {
    users[u]->next = nullptr;
    if (last != nullptr) last->next = users[u];
    last = users[u];
  }
  e.addTargetNum = userNum;
  e.targetHead = e.faceNum > 0 ? e.targets[0] : (userNum > 0 ? users[0] : e.targets[0]);
  if (index < e.imageNum) {
    e.baseMvec = e.frameInfos[index]->mvec;
  } else {
    qel_kst_tak_Mvec6F32_setIdentity(&e.baseMvec);
  }
  return QEL_OK;
}
