// The 20 landmarks of the registration variants beside each other on a
// split of the labelled face data (val by default), as the engine gets its
// faces: the face finder at the engine's settings (tools/fpf/FpfFinder.h) on
// the picture as a semi-planar 4:2:0 frame with grey chroma, its boxes carried
// into the label convention by the detection evaluation's mapping and matched
// to the labelled faces (tools/eval/FaceEvalCore.h), each variant run through
// the registration front on the matched box (corners rounded down to even,
// the finder's direction).
//
// Error: the mean distance of landmarks 0 to 19 (the SG table's points, which
// the first 20 FPF points follow) to the teachers' consensus (the mean of
// their 68 points mapped by tools/fpf/FpfLandmarkMap.h) on faces both teachers
// labelled, in inter-ocular distances of the reference; frame landmarks are
// whole pixels, compared at their centres (+0.5).  Variants the front cannot
// construct are left out.  A PNG sheet shows the 20 points of the teachers
// (green) and of each variant (red, blue, yellow in the order printed) on
// every n-th measured face.
//
//   RegEval --data FACES_DIR [--split val] [--sheet reg20_val.png]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "face/register/FaceReg.h"
#include "runtime/Heap.h"
#include "tools/cascade/FaceData.h"
#include "tools/common/Options.h"
#include "tools/common/TeacherPoints.h"
#include "tools/eval/FaceEvalCore.h"
#include "tools/eval/LandmarkSheet.h"
#include "tools/fpf/FpfFinder.h"
#include "tools/fpf/FpfLandmarkMap.h"

namespace {

using kestrilon_tools::bothTeachers;

using json = nlohmann::json;
namespace cascade = qel::cascade;
namespace eval = qel::eval;

// Points arrays hold all qel::fpf::kLandmarks points, since run and the mapping functions fill
// them whole; the error sums and the sheet read just the first 20.
constexpr int kPoints = 20;
using Points = double[qel::fpf::kLandmarks][2];

double nme20(const Points& p, const Points& ref) {
  return qel::fpf::normalisedError(p, ref, kPoints);
}

// One registration variant behind the front, on a heap of the size it reports.
struct Variant {
  const char* name;
  int32_t type;
  // Storage under the heap. The front is constructed on the heap's address, so main keeps each
  // Variant behind a unique_ptr: the addresses stay fixed when its vector grows.
  std::vector<uint8_t> memory;
  qel_kst_tak_Heap heap{};
  qel_kst_tak_FaceReg front{};
  bool ok = false;
  uint32_t highWater = 0;
  // Time spent in process and getCoords, summed over the faces; the other calls in run are left
  // out.
  double seconds = 0;
  int failures = 0;
  QelResult codes = QEL_OK;  // every code of a failing call, OR-ed

  Variant(const char* n, int32_t t) : name(n), type(t) {
    const int32_t bytes = qel_kst_tak_FaceReg_getBufferSize(t);
    // The heap is told the reported size, not the 64 spare bytes: a report of 1000 gives 1064
    // bytes of memory and a heap of 1000. A negative report becomes an empty heap, and ok then
    // stays false.
    memory.assign(size_t(std::max(bytes, 0)) + 64, 0);
    qel_kst_tak_construct_Heap(&heap, memory.data(), uint32_t(std::max(bytes, 0)));
    // The order matters: the front is constructed only with a positive size, and init runs only on
    // a constructed front.
    ok = bytes > 0 && qel_kst_tak_construct_FaceReg(&front, &heap, t) == QEL_OK &&
         qel_kst_tak_FaceReg_init(&front) == QEL_OK;
  }
  ~Variant() {
    // The front goes before the heap it was constructed on. The heap is destructed in either case
    // because the constructor sets it up even when ok ends false; memory, a member, is still alive
    // here.
    if (ok) qel_kst_tak_destruct_FaceReg(&front);
    qel_kst_tak_destruct_Heap(&heap);
  }
  // The frame landmarks (pixel centres); false when a call fails.
  bool run(const qel_kst_tak_Image& frame, const RectInt32& box, int32_t direction, Points out) {
    const auto t0 = std::chrono::steady_clock::now();
    qel_kst_tak_FaceRegCoords c{}, aligned{};
    // Results are OR-ed and no failure returns early, so a later success cannot hide an earlier
    // error and out is filled on every path.
    QelResult rc = qel_kst_tak_FaceReg_process(&front, &frame, &box, direction);
    rc |= qel_kst_tak_FaceReg_getCoords(&front, &c);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The rest of the engine's calls per face, for the heap's high water.
    rc |= qel_kst_tak_FaceReg_getAlignedCoords(&front, &aligned);
    // Scratch for the aligned face, one byte per pixel. The picture is thrown away; the call is
    // made for its heap use.
    std::vector<uint8_t> pixels(QEL_FACE_REG_ALIGNED_SIZE * QEL_FACE_REG_ALIGNED_SIZE);
    qel_kst_tak_Image face;
    qel_kst_tak_construct_Image(&face, nullptr);
    qel_kst_tak_Image_init(&face, QEL_FACE_REG_ALIGNED_SIZE, QEL_FACE_REG_ALIGNED_SIZE,
                           pixels.data(), QEL_FORMAT_UINT8);
    rc |= qel_kst_tak_FaceReg_getAlignedFace(&front, &frame, &face);
    // Read after the last call, so the peak covers the whole sequence for a face; the maximum is
    // kept over all faces.
    highWater = std::max(highWater, qel_kst_tak_Heap_getMaxUsedSize(&heap));
    for (int i = 0; i < qel::fpf::kLandmarks; ++i) {
      // Whole pixel to pixel centre: a landmark at x = 10 is compared as 10.5.
      out[i][0] = c.points[i].x + 0.5;
      out[i][1] = c.points[i].y + 0.5;
    }
    // The comma puts both updates under the if. A face adds one failure here however many of its
    // calls failed.
    if (rc != QEL_OK) ++failures, codes |= rc;
    return rc == QEL_OK;
  }
};

// Running totals for a group of faces: err[v] is the sum of variant v's errors, and row divides it
// by n when printing. err must be sized to the number of variants before anything is added.
struct Sums {
  int n = 0;
  std::vector<double> err;
  explicit Sums(size_t variants = 0) : err(variants, 0.0) {}
};

// ---- Sheet -----------------------------------------------------------------

struct SheetFace {
  // Index into the records, so that writeSheet can load the picture again rather than every
  // measured face holding its pixels.
  size_t record;
  eval::Box box;
  std::vector<std::vector<std::array<double, 2>>> sets;  // teachers, then each variant
};

bool writeSheet(const std::string& path, const std::string& data,
                const std::vector<cascade::ImageRecord>& records,
                const std::vector<SheetFace>& faces) {
  static const uint8_t colours[4][3] = {
      {40, 230, 40}, {250, 40, 40}, {60, 140, 255}, {250, 200, 0}};
  eval::LandmarkSheet sheet;
  cascade::Luma pic;
  // No record loaded yet. The faces arrive in record order, so keeping one picture is enough to
  // load a picture with several chosen faces once.
  size_t last = SIZE_MAX;
  std::string error;
  for (const SheetFace& f : faces) {
    if (f.record != last) {
      // A picture that cannot be read costs its faces their place on the sheet but does not fail
      // the sheet.
      if (!cascade::loadLuma(data + "/" + records[f.record].file, &pic, &error)) continue;
      last = f.record;
    }
    sheet.begin(pic, f.box);
    // The bound of 4 matches the colour table: the teachers' set and up to three variants.
    for (size_t s = 0; s < f.sets.size() && s < 4; ++s) {
      const int reach = s == 0 ? 2 : 1;
      for (const auto& p : f.sets[s]) sheet.dot(p[0], p[1], colours[s], reach);
    }
  }
  return sheet.write(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = KESTRILON_FACE_DATA, split = "val", sheetPath = "reg20_val.png";
  long every = 0;
  kestrilon_tools::Options options(
      "RegEval", "[options]",
      "Landmark error of the 20 points of the SG, PG and FPF registrations on the faces the\n"
      "face finder finds in a split of the labelled face data, with a contact sheet.");
  options.text("--data", &data, "DIR", "the labelled face data")
      .text("--split", &split, "NAME", "the split measured (default val)")
      .text("--sheet", &sheetPath, "FILE", "contact sheet PNG (empty: none)")
      .integer("--sheet-every", &every, "N", "every N-th measured face on the sheet (0: 48)");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);

  std::string error;
  std::vector<cascade::ImageRecord> records;
  const std::string annotations = data + "/annotations.jsonl";
  // Runs parallel to records: raw[r] is the JSON of records[r], and the loop below relies on that.
  std::vector<json> raw;
  if (!kestrilon_tools::loadRecords(annotations, &records, &raw, &error)) {
    std::fprintf(stderr, "RegEval: %s\n", error.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<Variant>> variants;
  // The order here fixes the columns and the sheet colours. A variant left out moves the later
  // ones up: without SG, PG is drawn in red and FPF in blue.
  for (const auto& [name, type] : {std::pair<const char*, int32_t>{"SG", QEL_FACE_REG_TYPE_SG},
                                   {"PG", QEL_FACE_REG_TYPE_PG},
                                   {"FPF", QEL_FACE_REG_TYPE_FPF}}) {
    auto v = std::make_unique<Variant>(name, type);
    if (v->ok) {
      variants.push_back(std::move(v));
    } else {
      std::fprintf(stderr, "RegEval: %s cannot be constructed, left out\n", name);
    }
  }
  if (variants.empty()) return std::fprintf(stderr, "RegEval: no variant\n"), 1;

  const eval::BoxMapping mapping = eval::finderMapping();
  std::unique_ptr<qel::fpf::EngineFinder> finder;
  Sums all(variants.size());
  std::map<std::string, Sums> bySource;
  std::vector<std::vector<double>> perPoint(variants.size(), std::vector<double>(kPoints, 0));
  std::vector<SheetFace> sheetFaces;
  int labelled = 0, unmatched = 0, failed = 0;
  double floorSum = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    const cascade::ImageRecord& rec = records[r];
    if (rec.split != split || rec.negative || rec.faces.empty()) continue;
    const json& jr = raw[r];
    const json* jfaces = kestrilon_tools::rawFaces(jr, rec.faces.size());
    if (jfaces == nullptr) continue;
    // Indices of the faces both teachers labelled. They are gathered before the picture is loaded,
    // so a record without such a face costs no decoding or finder run.
    std::vector<int> faceIndex;
    for (size_t f = 0; f < rec.faces.size(); ++f) {
      double a[68][2], b[68][2];
      if (bothTeachers((*jfaces)[f], a, b)) faceIndex.push_back(int(f));
    }
    if (faceIndex.empty()) continue;
    // Counted before matching; each of these faces later ends up either measured or unmatched, so
    // labelled equals all.n + unmatched at the end.
    labelled += int(faceIndex.size());
    cascade::Luma picture;
    if (!cascade::loadLuma(data + "/" + rec.file, &picture, &error)) {
      std::fprintf(stderr, "RegEval: %s\n", error.c_str());
      return 1;
    }
    if (!qel::fpf::finderFor(finder, picture.width, picture.height).ok())
      return std::fprintf(stderr, "RegEval: no finder for %s\n", rec.file.c_str()), 1;
    // The frame is wrapped around pointers into luma and chroma, so both must live until the last
    // variant has run on this picture.
    std::vector<uint8_t> luma = picture.pixels;
    std::vector<uint8_t> chroma = qel::fpf::greyChroma(picture.width, picture.height);
    qel_kst_tak_Image frame;
    if (!qel::fpf::wrapFrame(&frame, luma.data(), chroma.data(), picture.width, picture.height)) {
      return std::fprintf(stderr, "RegEval: cannot wrap %s\n", rec.file.c_str()), 1;
    }
    std::vector<qel_kst_tak_FaceFinderFace> found;
    if (!finder->find(frame, &found)) return std::fprintf(stderr, "RegEval: finder fails\n"), 1;
    const std::vector<eval::Box> foundBoxes = eval::labelledFrom(found, mapping);
    // All labelled boxes go in, not just those in faceIndex, so a face index reads match directly.
    // The value is an index into found and foundBoxes alike, or below 0 for no match.
    const std::vector<int> match =
        eval::matchBoxes(eval::labelBoxes(rec), foundBoxes, eval::kMatchIou);
    for (int fi : faceIndex) {
      // Missed faces add nothing to the errors; the averages describe found faces alone.
      if (match[size_t(fi)] < 0) {
        ++unmatched;
        continue;
      }
      const json& jf = (*jfaces)[size_t(fi)];
      double a68[68][2], b68[68][2];
      // The result needs no check: faceIndex holds just the faces for which this same call
      // succeeded.
      bothTeachers(jf, a68, b68);
      Points ref, fa, dl;
      qel::fpf::consensusFrom68(a68, b68, ref);
      qel::fpf::mapFrom68(a68, fa);
      qel::fpf::mapFrom68(b68, dl);
      const qel_kst_tak_FaceFinderFace& ff = found[size_t(match[size_t(fi)])];
      // The front gets the box in the engine's own convention, taken from the finder's face; the
      // mapped box serves matching and the sheet.
      const RectInt32 box = qel::fpf::engineBox(ff);
      std::vector<double> errors;
      SheetFace sf{r, foundBoxes[size_t(match[size_t(fi)])], {}};
      sf.sets.emplace_back();
      for (int i = 0; i < kPoints; ++i) sf.sets[0].push_back({ref[i][0], ref[i][1]});
      bool ok = true;
      for (size_t v = 0; v < variants.size(); ++v) {
        Points p;
        // A failing call does not drop the face: its points still enter the sums, and the failure
        // is reported by count.
        if (!variants[v]->run(frame, box, ff.direction, p)) ok = false;
        errors.push_back(nme20(p, ref));
        // With reference points 0 and 1 at (100, 50) and (140, 80) the distance is 50, so a
        // landmark off by (3, 4) adds 5 / 50 = 0.1.
        const double iod = std::hypot(ref[1][0] - ref[0][0], ref[1][1] - ref[0][1]);
        for (int i = 0; i < kPoints; ++i)
          perPoint[v][size_t(i)] += std::hypot(p[i][0] - ref[i][0], p[i][1] - ref[i][1]) / iod;
        sf.sets.emplace_back();
        for (int i = 0; i < kPoints; ++i) sf.sets.back().push_back({p[i][0], p[i][1]});
      }
      // Counts the face once even if several variants failed on it; Variant::failures counts per
      // variant.
      if (!ok) ++failed;
      // The first face of a source creates its Sums with one slot per variant; records without a
      // source are grouped under "?".
      Sums& src =
          bySource.try_emplace(jr.value("source", std::string("?")), variants.size()).first->second;
      for (Sums* s : {&all, &src}) {
        ++s->n;
        for (size_t v = 0; v < variants.size(); ++v) s->err[v] += errors[v];
      }
      // The second teacher's error measured against the first, a yardstick for how far the
      // variants' errors can be told from labelling differences.
      floorSum += nme20(dl, fa);
      sheetFaces.push_back(std::move(sf));
    }
  }
  // Every average below divides by all.n, so an empty run has to stop here.
  if (all.n == 0) return std::fprintf(stderr, "RegEval: no face measured\n"), 1;

  std::printf(
      "split %s: %d faces with both teachers' points, %d found by the finder and measured, %d "
      "missed, %d with a failing call\n",
      split.c_str(), labelled, all.n, unmatched, failed);
  std::printf("NME of landmarks 0-19 (mean error / inter-ocular distance, teachers' consensus)\n");
  std::printf("| faces                  |     n |");
  for (const auto& v : variants) std::printf(" %-6s |", v->name);
  std::printf(" teachers apart |\n");
  // The teachers' distance is summed over all faces and not per source, so just the "all" row can
  // show it.
  auto row = [&](const std::string& name, const Sums& s, bool withFloor) {
    std::printf("| %-22s | %5d |", name.c_str(), s.n);
    for (size_t v = 0; v < variants.size(); ++v) std::printf(" %.4f |", s.err[v] / s.n);
    if (withFloor) std::printf("     %.4f     |", floorSum / s.n);
    std::printf("\n");
  };
  row("all", all, true);
  for (const auto& [name, s] : bySource) row("source " + name, s, false);
  for (size_t v = 0; v < variants.size(); ++v) {
    std::printf("%s per landmark:", variants[v]->name);
    for (int i = 0; i < kPoints; ++i)
      std::printf("%s %d %.3f", i % 10 == 0 ? "\n " : "", i, perPoint[v][size_t(i)] / all.n);
    // run is called once per variant for each measured face, hence the division by all.n: 0.9 s
    // over 300 faces prints as 3.000 ms.
    std::printf(
        "\n%s: %.3f ms per face (process and getCoords), heap high water %u of %d bytes, %d "
        "faces with a failing call (codes 0x%08x)\n",
        variants[v]->name, 1e3 * variants[v]->seconds / all.n, variants[v]->highWater,
        qel_kst_tak_FaceReg_getBufferSize(variants[v]->type), variants[v]->failures,
        unsigned(variants[v]->codes));
  }
  if (!sheetPath.empty()) {
    // Without a positive --sheet-every the step aims at 48 faces or somewhat more: 200 faces give
    // 200 / 48 = 4 and 50 tiles. That choice stays below 96, so the cap below matters for a given
    // step, such as 1 with 200 faces.
    const size_t step = every > 0 ? size_t(every) : std::max<size_t>(1, sheetFaces.size() / 48);
    std::vector<SheetFace> chosen;
    for (size_t i = 0; i < sheetFaces.size() && chosen.size() < 96; i += step)
      chosen.push_back(sheetFaces[i]);
    if (!writeSheet(sheetPath, data, records, chosen)) {
      std::fprintf(stderr, "RegEval: cannot write %s\n", sheetPath.c_str());
      return 1;
    }
    std::printf("sheet %s: %d faces; green the teachers", sheetPath.c_str(), int(chosen.size()));
    // Must follow entries 1 to 3 of the colour table in writeSheet, or the printed legend names
    // the wrong dots.
    const char* colour[] = {"red", "blue", "yellow"};
    for (size_t v = 0; v < variants.size() && v < 3; ++v)
      std::printf(", %s %s", colour[v], variants[v]->name);
    std::printf("\n");
  }
  return 0;
}
