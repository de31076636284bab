// The library's own cascade tree and window scan driven with trainer-made
// cascade sets: routing (which labelled windows the fixed view tree hands to
// cascade 1's upright instance) and hard-negative mining (the windows of
// face-free pictures that the partly trained cascade still accepts).
#pragma once

#include <cstdint>
#include <vector>

#include "face/detect/FaceClassifier.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "tools/cascade/CascadeBoost.h"
#include "tools/cascade/CascadeModel.h"
#include "tools/cascade/CascadeSamples.h"

namespace qel::cascade {

// Tables of the three cascades and the set that points at them.
struct CascadeSetHolder {
  Tables tables[3];
  int stageCounts[3] = {1, 1, 1};
  qel_kst_tak_FaceFinderCascadeSet set{};
  void bind();
};

// Cascade `trained` (1..3) runs the model's stages followed by one stage
// that accepts every window; the other two reject every window.  With an
// empty model the trained cascade accepts every window the tree routes to it.
CascadeSetHolder partialSet(const Model& model);

// A tree bound to a set, with the scan that drives it (one per thread).
class LibraryScanner {
 public:
  LibraryScanner(LibraryContext* ctx, const CascadeSetHolder* set, int accuracy);
  ~LibraryScanner();
  LibraryScanner(const LibraryScanner&) = delete;
  LibraryScanner& operator=(const LibraryScanner&) = delete;

  bool ok() const { return ok_; }
  qel_kst_tak_FaceFinderCascadeTreeSC* tree() { return &tree_; }

  struct Window {
    int32_t x, y, size;
  };
  // Windows of the picture accepted at rotation 1 by the bound tree (no
  // neighbour confirmation), over sizes from the short side down to 19 at
  // the accuracy-3 scale factor, at every grid position (the neighbour gate
  // evaluates those too); a uniform draw of at most cap of them.
  std::vector<Window> scan(const Luma& img, Rng& rng, size_t cap);

 private:
  LibraryContext* ctx_;
  qel_kst_tak_FaceFinderCascadeTreeSC tree_{};
  qel_kst_tak_FaceClassifier classifier_{};
  qel_kst_tak_FaceFinderImage32 image32_{};
  bool ok_ = false;
};

}  // namespace qel::cascade
