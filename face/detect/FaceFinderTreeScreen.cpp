// The view tree walked node by node over lists of windows (see the header).
#include "face/detect/FaceFinderTreeScreen.h"

#include <bit>

namespace qel {
namespace {

using Tree = qel_kst_tak_FaceFinderCascadeTreeSC;
using Feature = qel_kst_tak_FaceFinderTreeFeature;
using ViewTree = qel_kst_tak_FaceFinderViewTree;

inline int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// (sum of the first rectangle - sum of the second) << 11, as the walk reads it.
inline int32_t featureValue(const Feature& f, const uint32_t* w) {
  const int32_t* o = f.offsets;
  const uint32_t first = w[o[0]] + w[o[1]] - w[o[2]] - w[o[3]];
  const uint32_t second = w[o[4]] + w[o[5]] - w[o[6]] - w[o[7]];
  return static_cast<int32_t>((first - second) << 11);
}

// One window and rotation on its way through a rotation's nodes: the
// window's index in the call, the rotation, the side taken (1 left) and the
// value of the last running pair.
struct Entry {
  int32_t previous;
  uint16_t window;
  uint8_t rotation;
  uint8_t left;
};

constexpr int32_t kEntries = kFaceScreenWindows * QEL_FACE_ROTATION_COUNT;

// Running pairs over a list: pair k passes when the previous pair's value
// plus its own reaches its threshold x f.  The entries that pass every pair
// stay, in order; the count of those is returned.
template <class PairOf>
int32_t keepPassing(Entry* list, int32_t count, int32_t pairs, const int32_t* thresholds,
                    const uint32_t* sum, const int32_t* at, const int32_t* f, PairOf pairOf) {
  for (int32_t k = 0; k < pairs; ++k) {
    int32_t kept = 0;
    for (int32_t e = 0; e < count; ++e) {
      Entry entry = list[e];
      const int32_t window = entry.window;
      const int32_t value = featureValue(pairOf(entry, k), sum + at[window]);
      const bool pass = wrapAdd(entry.previous, value) >= wrapMul(thresholds[k], f[window]);
      entry.previous = value;
      list[kept] = entry;
      kept += pass ? 1 : 0;
    }
    count = kept;
  }
  return count;
}

}  // namespace

void faceTreeScreen(const Tree* tree, const uint32_t* sum, const int32_t* at, const int32_t* f,
                    int32_t count, FaceTreePath* paths) {
  const ViewTree& v = *tree->tree;
  const uint32_t mask = static_cast<uint32_t>(tree->inclinationMask) & 0xFu;
  Entry rotations[kEntries];
  int32_t rotationCount = 0;
  // The root, upright / upside-down and quarter-turn nodes of every window:
  // the rotations the walk would try.
  for (int32_t i = 0; i < count; ++i) {
    paths[i].slots = 0;
    const uint32_t* w = sum + at[i];
    const int32_t fi = f[i];
    const int32_t root = featureValue(v.root, w);
    const int32_t up = featureValue(v.upright, w);
    const int32_t quarter = featureValue(v.quarter, w);
    const int32_t tr = wrapMul(v.rootThreshold, fi);
    const int32_t tu = wrapMul(v.uprightThreshold, fi);
    const int32_t minusTu = wrapMul(tu, -1);
    const bool rootA = root >= tr;
    const bool rootB = root <= wrapMul(tr, -1);
    const uint32_t upright = (up >= tu ? 1u : 0u) | (up <= minusTu ? 4u : 0u);
    const uint32_t turned = (quarter >= tu ? 2u : 0u) | (quarter <= minusTu ? 8u : 0u);
    const bool b = rootA ? up <= minusTu : rootB;
    const uint32_t candidates = ((rootA ? upright : 0u) | (b ? turned : 0u)) & mask;
    for (uint32_t open = mask; open != 0; open &= open - 1) {
      const int32_t r = std::countr_zero(open);
      rotations[rotationCount] = Entry{0, static_cast<uint16_t>(i), static_cast<uint8_t>(r), 0};
      rotationCount += static_cast<int32_t>(candidates >> r & 1u);
    }
  }

  // Side and branch nodes: the branch's B bit sends the entry to the profile
  // view of its side, its A bit to the frontal views.
  Entry profile[kEntries];
  Entry frontal[kEntries];
  int32_t profileCount = 0, frontalCount = 0;
  for (int32_t e = 0; e < rotationCount; ++e) {
    Entry entry = rotations[e];
    const int32_t r = entry.rotation;
    const uint32_t* w = sum + at[entry.window];
    const int32_t fi = f[entry.window];
    const bool left = featureValue(v.side[r], w) < wrapMul(v.sideThreshold, fi);
    const int32_t branch = featureValue(left ? v.leftBranch[r] : v.rightBranch[r], w);
    const bool a = branch >= wrapMul(left ? v.leftLow : v.rightLow, fi);
    const bool b = branch <= wrapMul(left ? v.leftHigh : v.rightHigh, fi);
    entry.left = left ? 1 : 0;
    profile[profileCount] = entry;
    profileCount += b ? 1 : 0;
    frontal[frontalCount] = entry;
    frontalCount += a ? 1 : 0;
  }

  if (tree->extraChecks == 1) {
    profileCount = keepPassing(profile, profileCount, QEL_FACE_PROFILE_PAIRS, v.profileThresholds,
                               sum, at, f, [&v](const Entry& entry, int32_t k) -> const Feature& {
                                 return entry.left != 0 ? v.profileLeft[entry.rotation][k]
                                                        : v.profileRight[entry.rotation][k];
                               });
    frontalCount = keepPassing(frontal, frontalCount, QEL_FACE_FRONTAL_PAIRS, v.frontalThresholds,
                               sum, at, f, [&v](const Entry& entry, int32_t k) -> const Feature& {
                                 return v.frontal[entry.rotation][k];
                               });
  }
  for (int32_t e = 0; e < profileCount; ++e) {
    const Entry& entry = profile[e];
    const int32_t r = entry.rotation;
    FaceTreePath& path = paths[entry.window];
    path.slots |= 1u << (2 * r);
    path.instance[2 * r] = static_cast<int8_t>(entry.left != 0 ? 8 + r : 4 + r);
  }
  // The front node picks the frontal instance.
  for (int32_t e = 0; e < frontalCount; ++e) {
    const Entry& entry = frontal[e];
    const int32_t r = entry.rotation;
    const int32_t front = featureValue(v.front[r], sum + at[entry.window]);
    const int32_t tf = wrapMul(v.frontThreshold, f[entry.window]);
    const int32_t minusTf = wrapMul(tf, -1);
    int32_t index = r;
    index = front >= tf && front > minusTf ? 12 + r : index;
    index = front < tf && front <= minusTf ? 16 + r : index;
    FaceTreePath& path = paths[entry.window];
    path.slots |= 1u << (2 * r + 1);
    path.instance[2 * r + 1] = static_cast<int8_t>(index);
  }
}

int32_t faceTreeRunPath(Tree* tree, const uint32_t* window, int32_t f, const int32_t* invTable15,
                        const FaceTreePath& path, FaceRowSeed* seed) {
  if (seed != nullptr) seed->instances = 0;
  for (uint32_t open = path.slots; open != 0; open &= open - 1) {
    const int32_t index = path.instance[std::countr_zero(open)];
    if (faceTreeInstanceAccepts(tree, index, window, f, invTable15, seed)) {
      return 1 << (index % QEL_FACE_ROTATION_COUNT);
    }
  }
  return 0;
}

}  // namespace qel
