// Target list walks and queries, user rectangles (add, move, remove), the
// frame chosen per target and the frame recommended per person.  The list
// order is the paste order: a target that is selected or moved goes last.
#include <algorithm>

#include "engine/Kestrilon.h"
#include "engine/KestrilonCore.h"

namespace qel {
namespace {

using Engine = qel_kst_tak_Kestrilon;
using Target = qel_kst_tak_KestrilonTarget;

// Calls visit(record, predecessor) for every record of the list walk; stops
// early when visit returns false.  Returns false when the list ends before
// its count.
template <class Visit>
bool walk(const Engine& e, Visit visit) {
  // The count bounds the walk, not a null link. A count of 3 with only two records linked returns
  // false at the third step, while a count of 0 returns true without reading targetHead.
  const int32_t count = kestrilonListCount(&e);
  Target* previous = nullptr;
  Target* t = count > 0 ? e.targetHead : nullptr;
  for (int32_t i = 0; i < count; ++i) {
    if (t == nullptr) return false;
    // An early stop still returns true, so false means only that the chain broke. The next link is
    // read after visit returns, so a visitor must leave it intact.
    if (!visit(t, previous)) return true;
    previous = t;
    t = t->next;
  }
  return true;
}

// The last record of the list holding id and its predecessor.
Target* lastHolding(const Engine& e, int32_t id, Target** predecessor) {
  // The walk goes on after a match, so with duplicate ids the record nearest the end wins. The
  // predecessor is null when the match is the head and is left unwritten when nothing matches.
  Target* found = nullptr;
  walk(e, [&](Target* t, Target* previous) {
    if (t->id == id) {
      found = t;
      if (predecessor != nullptr) *predecessor = previous;
    }
    return true;
  });
  return found;
}

Target* lastRecord(const Engine& e) {
  // Stays null for an empty list, which moveLast and qel_kst_tak_Kestrilon_addTargetRect both test
  // for.
  Target* last = nullptr;
  walk(e, [&](Target* t, Target*) {
    last = t;
    return true;
  });
  return last;
}

// Moves t (with its predecessor) to the end of the list.
void moveLast(Engine& e, Target* t, Target* predecessor) {
  Target* last = lastRecord(e);
  // A record already at the end must not go through the relinking: its predecessor's link would
  // become null and the record would drop out of the list.
  if (t == last || last == nullptr) return;
  if (predecessor != nullptr) {
    predecessor->next = t->next;
  } else {
    // Without a predecessor t is the head. Moving A in A, B, C makes B the head, links C to A and
    // ends the list at A.
    e.targetHead = t->next;
  }
  last->next = t;
  t->next = nullptr;
}

// A caller's rectangle on even coordinates inside the frame: left and top
// rounded down, right and bottom up, then cut at the frame's even extent.
// false when nothing of it is left.
bool evenRectInside(const Engine& e, const RectInt32& r, RectInt32* out) {
  // A width of 101 gives an extent of 100, so a rectangle from 99 to 101 becomes 98 to 100. The
  // 64-bit arithmetic keeps the addition of 1 to right and bottom from overflowing at INT32_MAX.
  const int64_t maxX = e.width & ~1, maxY = e.height & ~1;
  auto clamp = [](int64_t v, int64_t hi) { return std::clamp<int64_t>(v, 0, hi); };
  const int64_t left = clamp(int64_t{r.left} & ~int64_t{1}, maxX);
  const int64_t top = clamp(int64_t{r.top} & ~int64_t{1}, maxY);
  const int64_t right = clamp((int64_t{r.right} + 1) & ~int64_t{1}, maxX);
  const int64_t bottom = clamp((int64_t{r.bottom} + 1) & ~int64_t{1}, maxY);
  // The caller's own edges are tested too, because rounding would give an empty rectangle some
  // width: left 5 and right 5 would become 4 and 6.
  if (r.left >= r.right || r.top >= r.bottom || left >= right || top >= bottom) return false;
  *out = RectInt32{int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)};
  return true;
}

bool userRecord(const Engine& e, int32_t i) {
  // User records follow the faceNum face entries. With faceNum 2 and maxAddTargetNum 3 they are
  // indexes 2 to 4, and the second limit still holds if faceNum exceeds maxFaceNum.
  return i >= e.faceNum && i < e.faceNum + e.maxAddTargetNum &&
         i < e.maxFaceNum + e.maxAddTargetNum && e.targets[i] != nullptr;
}

}  // namespace
}  // namespace qel

using qel::Engine;
using qel::Target;

QEL_API QelResult qel_kst_tak_Kestrilon_getTargetList(const qel_kst_tak_Kestrilon* engine,
                                                      int32_t* ids, int32_t* count,
                                                      int32_t capacity) {
  using namespace qel;
  if (engine == nullptr || count == nullptr || (ids == nullptr && capacity > 0)) {
    return QEL_ERROR_PARAM;
  }
  // The caller gets the full count even when capacity is smaller: 5 targets with a capacity of 3
  // report 5 and write three ids. A null ids with capacity 0 therefore asks for the count alone.
  const int32_t n = kestrilonListCount(engine);
  *count = n;
  int32_t written = 0;
  walk(*engine, [&](Target* t, Target*) {
    if (written >= capacity) return false;
    ids[written++] = t->id;
    return true;
  });
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_hasTarget(const qel_kst_tak_Kestrilon* engine, int32_t* has,
                                                  int32_t id) {
  using namespace qel;
  if (engine == nullptr || has == nullptr) return QEL_ERROR_PARAM;
  bool found = false;
  const bool whole = walk(*engine, [&](Target* t, Target*) {
    found = found || t->id == id;
    return !found;
  });
  *has = found ? 1 : 0;
  // A chain that ends early is an error only when the id was not met before the break, since then
  // its absence is unproven.
  return found || whole ? QEL_OK : QEL_ERROR_PARAM;
}

QEL_API QelResult qel_kst_tak_Kestrilon_getTargetRect(const qel_kst_tak_Kestrilon* engine,
                                                      RectInt32* rect, int32_t, int32_t id) {
  using namespace qel;
  if (engine == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  const Target* t = lastHolding(*engine, id, nullptr);
  // An unknown id leaves the rectangle untouched and still returns QEL_OK, so callers preset it or
  // ask qel_kst_tak_Kestrilon_hasTarget first. The frame index plays no part, as a target has one
  // rectangle for all frames.
  if (t != nullptr) *rect = t->rect;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_getFaceRect(const qel_kst_tak_Kestrilon* engine,
                                                    RectInt32* rect, int32_t imageIndex,
                                                    int32_t id) {
  using namespace qel;
  if (engine == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  if (!kestrilonReady(engine)) return QEL_ERROR_STATE;
  if (imageIndex < 0 || imageIndex >= engine->imageNum) return QEL_ERROR_PARAM;
  const qel_kst_tak_KestrilonFrameInfo& info = *engine->frameInfos[imageIndex];
  const qel_kst_tak_FaceFinderFace* found = nullptr;
  // The box comes from the faces found in this frame, not from the target list, so moving a target
  // does not change it. If an id repeats, the last face wins.
  for (int32_t i = 0; i < std::min(info.faceNum, engine->maxFaceNum); ++i) {
    if (info.faces[i]->id == id) found = info.faces[i];
  }
  if (found == nullptr) return QEL_ERROR_NOT_FOUND;
  *rect = kestrilonFaceBox(*found);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_getRecommendedRect(const qel_kst_tak_Kestrilon* engine,
                                                           RectInt32* rect, int32_t x, int32_t y) {
  if (engine == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  // The half side is a sixteenth of the frame height. For a 640 x 480 frame it is 30, so the point
  // (100, 50) gives 70 to 130 across and 20 to 80 down; at x = 630 the right edge is cut to 639.
  const int64_t d = engine->height >> 4;
  const int64_t left = std::max<int64_t>((int64_t{x} - d) & ~int64_t{1}, 0);
  const int64_t top = std::max<int64_t>((int64_t{y} - d) & ~int64_t{1}, 0);
  const int64_t right = std::min<int64_t>((int64_t{x} + d) & ~int64_t{1}, engine->width - 1);
  const int64_t bottom = std::min<int64_t>((int64_t{y} + d) & ~int64_t{1}, engine->height - 1);
  *rect = RectInt32{int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)};
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_addTargetRect(qel_kst_tak_Kestrilon* engine, int32_t* id,
                                                      const RectInt32* rect) {
  using namespace qel;
  if (engine == nullptr || id == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  if (!kestrilonReady(&e)) return QEL_ERROR_STATE;
  if (e.addTargetNum >= e.maxAddTargetNum) return QEL_WARN_TARGET_FULL;
  RectInt32 even;
  if (!evenRectInside(e, *rect, &even)) return QEL_ERROR_PARAM;
  // The smallest free user id, and the first free user record.
  int32_t newId = -1;
  // Candidates start just above faceNum. With faceNum 2 and maxAddTargetNum 3 they are 3 to 5, and
  // if 3 and 5 are in use the new target gets 4.
  for (int32_t candidate = e.faceNum + 1; candidate <= e.faceNum + e.maxAddTargetNum && newId < 0;
       ++candidate) {
    bool taken = false;
    for (int32_t i = e.faceNum; i < e.faceNum + e.maxAddTargetNum; ++i) {
      taken = taken || (userRecord(e, i) && e.targets[i]->id == candidate);
    }
    if (!taken) newId = candidate;
  }
  Target* record = nullptr;
  for (int32_t i = e.faceNum; i < e.faceNum + e.maxAddTargetNum && record == nullptr; ++i) {
    // An id of -1 marks a record as free to take.
    if (userRecord(e, i) && e.targets[i]->id == -1) record = e.targets[i];
  }
  if (newId < 0 || record == nullptr) return QEL_WARN_TARGET_FULL;
  // The end of the list is found before the new record is linked or addTargetNum is raised, so the
  // walk sees the list as it was.
  Target* last = lastRecord(e);
  record->id = newId;
  record->rect = even;
  record->isFace = 0;
  record->imageIndex = e.baseImageIndex;
  record->next = nullptr;
  if (kestrilonListCount(&e) == 0 || last == nullptr) {
    e.targetHead = record;
  } else {
    last->next = record;
  }
  e.addTargetNum += 1;
  *id = newId;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_removeTarget(qel_kst_tak_Kestrilon* engine, int32_t id) {
  using namespace qel;
  if (engine == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  if (kestrilonListCount(&e) == 0) return QEL_OK;
  Target* found = nullptr;
  Target* predecessor = nullptr;
  walk(e, [&](Target* t, Target* previous) {
    // A face target with the same id is passed over, and the search stops at the first user target
    // that matches.
    if (t->id == id && t->isFace == 0) {
      found = t;
      predecessor = previous;
      return false;
    }
    return true;
  });
  if (found == nullptr) return QEL_ERROR_PARAM;  // face targets stay
  // The record is unlinked while its next link is still intact; only then is it handed to
  // kestrilonResetTarget.
  if (predecessor != nullptr) {
    predecessor->next = found->next;
  } else {
    e.targetHead = found->next;
  }
  kestrilonResetTarget(found, 1);
  e.addTargetNum -= 1;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_updateTargetRect(qel_kst_tak_Kestrilon* engine, int32_t id,
                                                         const RectInt32* rect) {
  using namespace qel;
  if (engine == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  // An empty list returns QEL_OK before the rectangle is checked, and an unknown id further down
  // is also no error.
  if (kestrilonListCount(&e) == 0) return QEL_OK;
  RectInt32 even;
  if (!evenRectInside(e, *rect, &even)) return QEL_ERROR_PARAM;
  Target* predecessor = nullptr;
  Target* moved = lastHolding(e, id, &predecessor);
  if (moved == nullptr) return QEL_OK;
  walk(e, [&](Target* t, Target*) {
    if (t->id == id) {
      if (t->isFace == 1) {
        // The offset gathers the movement of a face target, so it must be updated before the old
        // rectangle is overwritten. An offset of 5 with left going from 40 to 52 becomes 17.
        t->offsetX = int32_t(int64_t{t->offsetX} + even.left - t->rect.left);
        t->offsetY = int32_t(int64_t{t->offsetY} + even.top - t->rect.top);
      }
      t->rect = even;
    }
    return true;
  });
  // Every record with this id took the new rectangle, but only the last of them moves to the end.
  // This waits until the walk is over because it rewrites the links.
  moveLast(e, moved, predecessor);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_selectTarget(qel_kst_tak_Kestrilon* engine, int32_t id,
                                                     int32_t imageIndex) {
  using namespace qel;
  if (engine == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  if (kestrilonListCount(&e) == 0) return QEL_OK;
  if (imageIndex < 0 || imageIndex >= e.imageNum) return QEL_ERROR_PARAM;
  Target* predecessor = nullptr;
  Target* chosen = lastHolding(e, id, &predecessor);
  if (chosen == nullptr) return QEL_OK;
  walk(e, [&](Target* t, Target*) {
    // Duplicates all take the chosen frame, though just the last one changes its place in the
    // paste order.
    if (t->id == id) t->imageIndex = imageIndex;
    return true;
  });
  moveLast(e, chosen, predecessor);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_getRecommendedImageIndex(
    const qel_kst_tak_Kestrilon* engine, int32_t* index, int32_t id) {
  using namespace qel;
  if (engine == nullptr || index == nullptr) return QEL_ERROR_PARAM;
  const Engine& e = *engine;
  int32_t best = -1000;
  int32_t chosen = 0;
  // An engine that is not ready, or an id found in no frame, yields index 0 with QEL_OK.
  if (kestrilonReady(&e)) {
    for (int32_t f = 0; f < e.imageNum; ++f) {
      const qel_kst_tak_KestrilonFrameInfo& info = *e.frameInfos[f];
      for (int32_t d = 0; d < std::min(info.faceNum, e.maxFaceNum); ++d) {
        if (info.faces[d]->id != id) continue;
        // Half the smile minus the eye closure, each product truncated.
        const int64_t score =
            (50 * int64_t{info.smile[d]}) / 100 + (-100 * int64_t{info.blink[d]}) / 100;
        // A smile of 80 and a blink of 10 score 40 - 10 = 30. On a tie the earlier frame stays,
        // and a score of exactly 0 is passed over, even against a negative best.
        if (score > best && score != 0) {
          best = int32_t(std::clamp<int64_t>(score, INT32_MIN, INT32_MAX));
          chosen = f;
        }
        // Only the first face with this id counts in each frame.
        break;
      }
    }
  }
  *index = chosen;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_getSwapInfo(const qel_kst_tak_Kestrilon* engine, int32_t id,
                                                    int32_t* baseIndex, int32_t* imageIndex) {
  using namespace qel;
  if (engine == nullptr || baseIndex == nullptr || imageIndex == nullptr) return QEL_ERROR_PARAM;
  // The first match supplies both indexes. Without one, neither output is written and the result
  // is still QEL_OK, so the caller must preset them to notice a missing target.
  walk(*engine, [&](Target* t, Target*) {
    if (t->id != id) return true;
    *baseIndex = engine->baseImageIndex;
    *imageIndex = t->imageIndex;
    return false;
  });
  return QEL_OK;
}
