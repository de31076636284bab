// Training samples as the window scan sees them.  A sample is one window of
// an integral image built by the library's own sampler (FaceFinderImage32 at
// the window size's sampling step), kept as the block of integral entries the
// cascades can read from the window's corner, with the window's scale and its
// normalisation factor f from the scan's variance gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "face/detect/FaceFinderImage32.h"
#include "face/detect/FaceFinderScTbl.h"
#include "face/detect/FaceFinderTbl.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tools/cascade/CascadeModel.h"

namespace qel::cascade {

// Integral entries a window can reach: S(x) + S(w) is at most 39 at any
// scale up to 2.
inline constexpr int kPatch = 40;

struct Sample {
  uint32_t patch[kPatch * kPatch];  // integral entries relative to the window's corner
  int32_t f = 0;                    // 64 x standard deviation (the scan's sqrt table)
  int32_t scale = 0;                // Q15 scale of the base window
  int32_t len[kWindow + 1];         // S(k) at that scale
};

// A greyscale picture owned by the trainer.
struct Luma {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// A heap of the library's own with the tables the scan uses.
class LibraryContext {
 public:
  explicit LibraryContext(uint32_t heapBytes = 64u << 20);
  ~LibraryContext();
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;

  qel_kst_tak_Heap* heap() { return &heap_; }
  const qel_kst_tak_FaceFinderTbl& tables() const { return tbl_; }
  bool ok() const { return ok_; }

 private:
  std::vector<uint8_t> memory_;
  qel_kst_tak_Heap heap_{};
  qel_kst_tak_FaceFinderTbl tbl_{};
  bool ok_ = false;
};

// Grid samples the tree and cascades reach from a window's corner.
int32_t readExtent(int32_t scale);
// The scan's Q15 scale and sampling step of a window of `size` pixels.
int32_t shrinkFor(int32_t size);
int32_t scaleFor(int32_t size, int32_t shrink);

// Position and size jitter of training faces matched to the finder's scan
// at one accuracy: the scan places windows `step` of their side apart and
// grows them by `factor`, so a face lies up to half a step from the nearest
// window and up to the factor's square root from its size.  `steps` widens
// (or narrows) both ranges by that many of those half steps, so that more
// than the nearest window sees the face as one.
struct ScanJitter {
  double step = 0;    // window spacing / window side
  double factor = 1;  // ratio of neighbouring window sizes
  double shift = 0;   // largest offset, of the window's side
  double scale = 0;   // largest relative size: sizes within 1 / (1 + s) .. 1 + s
};
// False for an accuracy the finder does not have or steps not above 0.
bool scanJitter(int32_t accuracy, double steps, ScanJitter* out);

// Fills s->f like the scan: variance gate 64 <= var < 6400 and f from the
// library's square-root table.  False when the scan would skip the window.
bool windowFactor(const qel_kst_tak_FaceFinderImage32& t, ptrdiff_t at, int32_t g,
                  const qel_kst_tak_FaceFinderTbl& tbl, int32_t* f);

// Sampler of single windows of a picture through the library.
class WindowSampler {
 public:
  explicit WindowSampler(LibraryContext* ctx);
  ~WindowSampler();
  WindowSampler(const WindowSampler&) = delete;
  WindowSampler& operator=(const WindowSampler&) = delete;

  // The window of `size` pixels whose grid starts at pixel (x, y): sampled
  // at the size's step, gated like the scan.  False when the window leaves
  // the picture or fails the variance gate.  With a tree, also false unless
  // the tree routes the window to an accepting instance of rotation 1,
  // whose index (4 v) goes to *instance when that is not null.
  bool sample(const Luma& img, int x, int y, int size, Sample* out,
              qel_kst_tak_FaceFinderCascadeTreeSC* routeTree = nullptr,
              int32_t* instance = nullptr);

  // The window loaded as sample() loads it, with the tree prepared for its
  // size: its integral-image entry and window factor, for a caller that
  // walks the tree itself.  False as sample() without a tree, or when the
  // tree cannot be prepared.
  struct Loaded {
    const uint32_t* window = nullptr;
    int32_t f = 0;
  };
  bool loadForTree(const Luma& img, int x, int y, int size,
                   qel_kst_tak_FaceFinderCascadeTreeSC* tree, Loaded* out);

 private:
  // Integral image of the window's neighbourhood; *at its top-left entry.
  bool load(const Luma& img, int x, int y, int size, ptrdiff_t* at, int32_t* f, int32_t* scale,
            int32_t* extent);
  bool prepareTree(qel_kst_tak_FaceFinderCascadeTreeSC* tree, int32_t scale);

  LibraryContext* ctx_;
  qel_kst_tak_FaceFinderImage32 image32_{};
  qel_kst_tak_FaceFinderScTbl scTbl_{};
};

// The picture mirrored left to right.
Luma mirrored(const Luma& src);
// True when instance 4 v + r reads its window mirrored (views 2 and 4).
inline bool mirroredInstance(int32_t instance) {
  const int32_t view = instance / QEL_FACE_ROTATION_COUNT;
  return view == 2 || view == 4;
}

// Samples the window of a picture as the instance that the tree routes it
// to reads it: a mirrored instance reads the window mirrored, so the sample
// comes from the mirrored picture (flipped, or made here when that is null).
// False when the tree routes the window to no accepting instance of
// rotation 1.
bool routedSample(WindowSampler& sampler, qel_kst_tak_FaceFinderCascadeTreeSC* tree,
                  const Luma& img, const Luma* flipped, int x, int y, int size, Sample* s);

// Runtime evaluation of one weak classifier on a sample, in either form:
// compiled (leading stages) or from the model data.  True for "above".
bool weakAbove(const Sample& s, const int8_t* rect, int32_t threshold, bool compiled,
               const int32_t* inv15);
// Feature value in threshold units (real), for choosing thresholds.
double featureUnits(const Sample& s, const int8_t* rect, bool compiled, const int32_t* inv15);

// Largest |threshold| that keeps threshold x f (and, compiled, the
// area-scaled threshold x f) inside int32 for this rectangle.
int32_t thresholdLimit(const int8_t* rect);

}  // namespace qel::cascade
