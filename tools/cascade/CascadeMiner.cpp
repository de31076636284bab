/*
 * Builds cascade sets in which only the cascade being trained can accept, and runs the library's
 * window scan with them to collect the windows it still accepts. partialSet fills the tables and
 * binds the raw descriptors to them; LibraryScanner loads that set into a tree, attaches a
 * classifier, and scan feeds it shrunken pictures row by row. A scanner whose setup failed reports
 * ok() false and finds nothing.
 */
#include "tools/cascade/CascadeMiner.h"

#include <algorithm>
#include <limits>

#include "face/detect/FaceFinderUtil.h"

namespace qel::cascade {
namespace {

Tables constantTables(bool accept) {
  Model m;
  Stage s;
  // A threshold at the end of the int32 range settles the decision whatever the score.
  s.threshold = accept ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  s.weak.push_back(Weak{});
  m.stages.push_back(s);
  return partialTables(m);
}

}  // namespace

// The descriptors point into the vectors of tables, so this has to run after their last change and
// again on a copied holder, and the holder must outlive the use of its set.
void CascadeSetHolder::bind() {
  set.windowSize = kWindow;
  for (int c = 0; c < 3; ++c) {
    qel_kst_tak_FaceFinderCascadeDesc& d = set.cascades[c];
    d.windowSize = kWindow;
    d.stageCount = stageCounts[c];
    d.nodeWordCount = static_cast<int32_t>(tables[c].nodes.size());
    d.rectByteCount = static_cast<int32_t>(tables[c].rects.size());
    d.stages = tables[c].stages.data();
    d.nodes = tables[c].nodes.data();
    d.rects = tables[c].rects.data();
  }
}

CascadeSetHolder partialSet(const Model& model) {
  CascadeSetHolder h;
  for (int c = 0; c < 3; ++c) {
    if (c + 1 == model.cascade) {
      Model open = model;
      Stage accept;
      accept.threshold = std::numeric_limits<int32_t>::min();
      accept.weak.push_back(Weak{});
      open.stages.push_back(accept);
      h.tables[c] = partialTables(open);
      // Counts the added accepting stage but not the closing block of partialTables: three trained
      // stages give a count of 4 and five blocks.
      h.stageCounts[c] = static_cast<int>(open.stages.size());
    } else {
      h.tables[c] = constantTables(false);
      h.stageCounts[c] = 1;
    }
  }
  h.bind();
  return h;
}

LibraryScanner::LibraryScanner(LibraryContext* ctx, const CascadeSetHolder* set, int accuracy)
    : ctx_(ctx) {
  // All three objects are constructed before the first early return, so the destructor can release
  // them even when setup fails.
  qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree_, ctx->heap());
  qel_kst_tak_construct_FaceClassifier(&classifier_, ctx->heap());
  qel_kst_tak_construct_FaceFinderImage32(&image32_, ctx->heap());
  if (qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&tree_, &set->set) != QEL_OK) return;
  qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(&tree_, accuracy);
  if (qel_kst_tak_FaceClassifier_init(
          &classifier_, &tree_, const_cast<qel_kst_tak_FaceFinderTbl*>(&ctx->tables())) != QEL_OK) {
    return;
  }
  classifier_.searchAroundCount = 0;
  ok_ = true;
}

LibraryScanner::~LibraryScanner() {
  qel_kst_tak_destruct_FaceFinderImage32(&image32_);
  qel_kst_tak_destruct_FaceClassifier(&classifier_);
  qel_kst_tak_FaceFinderCascadeTreeSC_clear(&tree_);
}

std::vector<LibraryScanner::Window> LibraryScanner::scan(const Luma& img, Rng& rng, size_t cap) {
  std::vector<Window> found;
  if (!ok_) return found;
  qel_kst_tak_Image image{};
  qel_kst_tak_construct_Image(&image, ctx_->heap());
  if (qel_kst_tak_Image_init(&image, img.width, img.height, const_cast<uint8_t*>(img.pixels.data()),
                             QEL_FORMAT_UINT8) != QEL_OK) {
    return found;
  }
  const int32_t m = std::min(img.width, img.height);
  // Window sizes of the engine's schedule (scale factor 28493 / 32768),
  // started at a random point of the first interval.
  std::vector<int32_t> sizes;
  // The start lies between 0.87 and 1 times the short side, about one step of the schedule, so
  // repeated scans also cover sizes between the fixed steps.
  for (double size = m * (1.0 - 0.13 * rng.unit()); size >= kWindow; size *= 28493.0 / 32768.0) {
    sizes.push_back(static_cast<int32_t>(size));
  }
  uint64_t seen = 0;
  for (int32_t size : sizes) {
    const int32_t s = shrinkFor(size);
    RectInt32 rect{0, 0, img.width, img.height};
    if (qel_kst_tak_FaceFinderUtil_setItImage(&image32_, &image, &rect, s) != QEL_OK) continue;
    const int32_t step = s;
    // One row of windows per scan keeps every row below the candidate
    // capacity (rows of more than 1024 grid positions are scanned in
    // pieces), so that no accepted window is dropped.
    for (int32_t y = static_cast<int32_t>(rng.below(step)); y + size < rect.bottom; y += step) {
      for (int32_t x0 = 0; x0 + size < rect.right; x0 += 1000 * step) {
        const RectInt32 row{x0, y, std::min(rect.right, x0 + 1000 * step + size), y + size + 1};
        if (qelFailed(qel_kst_tak_FaceClassifier_find(&classifier_, &image32_, nullptr, &row, size,
                                                      step, 1))) {
          break;
        }
        for (int32_t k = 0; k < classifier_.candidateCount; ++k) {
          const qel_kst_tak_FaceFinderFace& c = classifier_.candidates[k];
          // The window's grid starts at the sample the scan read it from.
          const int32_t gx = (c.x - image32_.originX) / s * s + image32_.originX;
          // Rounds down to the grid: originY 4, s 3 and c.y 18 give 14 / 3 * 3 + 4 = 16.
          const int32_t gy = (c.y - image32_.originY) / s * s + image32_.originY;
          // Reservoir draw over every accepted window.
          ++seen;
          if (found.size() < cap) {
            found.push_back(Window{gx, gy, size});
          } else {
            // The window numbered seen enters with probability cap / seen, one in four for the
            // 400th at cap 100, which leaves all windows equally likely to be kept.
            const uint64_t j = rng.next() % seen;
            if (j < cap) found[j] = Window{gx, gy, size};
          }
        }
      }
    }
  }
  return found;
}

}  // namespace qel::cascade
