// Landmark quality of the built-in FPF tables on a split of the labelled face
// data (val by default), as the engine gets its faces: the face finder at the
// engine's settings on the picture as a semi-planar 4:2:0 frame with grey
// chroma, its boxes matched to the labelled faces, the registration on the
// matched box (corners rounded down to even, with the finder's direction).
//
// Error: the mean distance of the 40 landmarks to the reference points, in
// inter-ocular distances of the reference (eye centres, landmarks 0 and 1).
// The reference is the teachers' consensus (the mean of their 68 points,
// mapped onto the 40 landmarks by tools/fpf/FpfLandmarkMap.h) on faces both
// teachers labelled; the face-api teacher alone is given too, since the other
// teacher is the 68-point predictor the comparison runs.  Frame landmarks are
// whole pixels, compared at their centres (+0.5).
//
// Beside ours: the mean shape on the same box (the search's start), the
// 68-point shape predictor (when built with it; evaluation only) on the same
// finder box carried into its own detector's box convention and mapped onto
// the same 40 points, and the two teachers' disagreement, the floor of what
// the labels can show.  Rows for all faces, by source and by yaw bin.  A
// PNG contact sheet shows the landmarks on every n-th measured face.
//
// --type 0 or 1 measures the SG or PG registration in place of FPF on its
// 20 landmarks (the first 20 of the 40, which those variants fill), every
// column on those 20 points; "mean shape" is then the variant on a flat
// frame with the same box.
//
//   FpfEval --data FACES_DIR [--split val] [--sheet fpf_val.png] [--type 3]
//           [--predictor shape_predictor_68_face_landmarks.dat]
//
// FpfEvalTables is the same evaluation of a tables source a generator run
// wrote (--tables FILE) in place of the built-in tables, so that candidates
// are measured before they are built into the library.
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
#ifdef KESTRILON_FPF_EVAL_TABLES
#include "tools/fpf/FpfLiveTables.h"
#endif

#ifdef KESTRILON_FPF_EVAL_PREDICTOR
#include <dlib/image_processing.h>
#endif

namespace {

using kestrilon_tools::bothTeachers;

using qel::fpf::kLandmarks;
using json = nlohmann::json;
namespace cascade = qel::cascade;
namespace eval = qel::eval;

using Points = double[kLandmarks][2];

// Landmarks measured: all 40, or the first 20 for the variants that fill
// only those.
int gMeasured = kLandmarks;

// Mean point distance over the inter-ocular distance of ref.
double nme(const Points& p, const Points& ref) {
  return qel::fpf::normalisedError(p, ref, gMeasured);
}

struct Measured {
  std::string source;
  int yawBin = eval::kYawUnknown;
  double ours = 0, start = 0, predictor = -1, floor = 0;
  double oursFaceapi = 0, predictorFaceapi = -1;
  double perPoint[kLandmarks] = {};
};

struct Sums {
  int n = 0, nPredictor = 0;
  double ours = 0, start = 0, predictor = 0, floor = 0, oursFaceapi = 0, predictorFaceapi = 0;
  void add(const Measured& m) {
    ++n;
    ours += m.ours;
    start += m.start;
    floor += m.floor;
    oursFaceapi += m.oursFaceapi;
    if (m.predictor >= 0) {
      ++nPredictor;
      predictor += m.predictor;
      predictorFaceapi += m.predictorFaceapi;
    }
  }
};

void printRow(const std::string& name, const Sums& s) {
  if (s.n == 0) return;
  std::printf("| %-22s | %5d | %.4f | %.4f |", name.c_str(), s.n, s.start / s.n, s.ours / s.n);
  if (s.nPredictor > 0)
    std::printf(" %.4f |", s.predictor / s.nPredictor);
  else
    std::printf("    -   |");
  std::printf(" %.4f | %.4f |", s.floor / s.n, s.oursFaceapi / s.n);
  if (s.nPredictor > 0)
    std::printf(" %.4f |\n", s.predictorFaceapi / s.nPredictor);
  else
    std::printf("    -   |\n");
}

// ---- Contact sheet ---------------------------------------------------------

// The teachers' consensus in green, the predictor (when there is one) in blue,
// ours in red over both.
void addSheetFace(eval::LandmarkSheet& sheet, const cascade::Luma& pic, const eval::Box& box,
                  const Points& ref, const Points& ours, const Points* other) {
  static const uint8_t green[3] = {40, 230, 40}, red[3] = {250, 40, 40}, blue[3] = {60, 140, 255};
  sheet.begin(pic, box);
  for (int i = 0; i < gMeasured; ++i) sheet.dot(ref[i][0], ref[i][1], green, 2);
  if (other != nullptr)
    for (int i = 0; i < gMeasured; ++i) sheet.dot((*other)[i][0], (*other)[i][1], blue, 1);
  for (int i = 0; i < gMeasured; ++i) sheet.dot(ours[i][0], ours[i][1], red, 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = KESTRILON_FACE_DATA, split = "val", sheetPath = "fpf_val.png", predictorPath;
  long every = 0, type = QEL_FACE_REG_TYPE_FPF;
#ifdef KESTRILON_FPF_EVAL_PREDICTOR
  predictorPath = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
#endif
  kestrilon_tools::Options options(
      "FpfEval", "[options]",
      "Landmark error of the built-in FPF tables on the faces the face finder finds in a\n"
      "split of the labelled face data, beside the mean shape on the same box, the teachers'\n"
      "disagreement and (when built with it) the 68-point shape predictor.");
  options.text("--data", &data, "DIR", "the labelled face data")
      .text("--split", &split, "NAME", "the split measured (default val)")
      .text("--sheet", &sheetPath, "FILE", "contact sheet PNG (empty: none)")
      .integer("--sheet-every", &every, "N", "every N-th measured face on the sheet (0: 48 faces)")
      .integer("--type", &type, "0|1|3", "registration variant: 0 SG, 1 PG (20 points), 3 FPF")
      .text("--predictor", &predictorPath, "FILE", "68-point shape predictor model");
#ifdef KESTRILON_FPF_EVAL_TABLES
  // This build measures tables a generator run wrote, not the built-in ones.
  std::string tablesPath;
  options.text("--tables", &tablesPath, "FILE", "FPF tables source file to measure (needed)");
#endif
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
#ifdef KESTRILON_FPF_EVAL_TABLES
  {
    std::string why = "--tables is needed";
    if (tablesPath.empty() || !qel::fpf::loadLiveTables(tablesPath, &why)) {
      std::fprintf(stderr, "FpfEval: %s\n", why.c_str());
      return 1;
    }
  }
#endif

  std::string error;
  std::vector<cascade::ImageRecord> records;
  const std::string annotations = data + "/annotations.jsonl";
  std::vector<json> raw;
  if (!kestrilon_tools::loadRecords(annotations, &records, &raw, &error)) {
    std::fprintf(stderr, "FpfEval: %s\n", error.c_str());
    return 1;
  }

#ifdef KESTRILON_FPF_EVAL_PREDICTOR
  dlib::shape_predictor predictor;
  bool havePredictor = false;
  if (!predictorPath.empty()) {
    try {
      dlib::deserialize(predictorPath) >> predictor;
      havePredictor = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "FpfEval: no shape predictor (%s): %s\n", predictorPath.c_str(),
                   e.what());
    }
  }
#else
  const bool havePredictor = false;
  if (!predictorPath.empty())
    std::fprintf(stderr, "FpfEval: built without the shape predictor; --predictor ignored\n");
#endif

  if (type != QEL_FACE_REG_TYPE_SG && type != QEL_FACE_REG_TYPE_PG &&
      type != QEL_FACE_REG_TYPE_FPF) {
    std::fprintf(stderr, "FpfEval: --type must be 0, 1 or 3\n");
    return 1;
  }
  if (type != QEL_FACE_REG_TYPE_FPF) gMeasured = 20;
  const int32_t regType = int32_t(type);
  std::vector<uint8_t> regMemory(size_t(qel_kst_tak_FaceReg_getBufferSize(regType)));
  qel_kst_tak_Heap regHeap{};
  qel_kst_tak_construct_Heap(&regHeap, regMemory.data(), uint32_t(regMemory.size()));
  qel_kst_tak_FaceReg reg{};
  if (qel_kst_tak_construct_FaceReg(&reg, &regHeap, regType) != QEL_OK ||
      qel_kst_tak_FaceReg_init(&reg) != QEL_OK) {
    std::fprintf(stderr, "FpfEval: cannot build the registration\n");
    return 1;
  }

  struct SheetFace {
    size_t record;
    eval::Box box;
    Points ref, ours, other;
    bool hasOther;
  };
  std::vector<SheetFace> sheetFaces;
  std::vector<Measured> measured;
  int labelled = 0, unmatched = 0;
  std::unique_ptr<qel::fpf::EngineFinder> finder;
  const eval::BoxMapping mapping = eval::finderMapping();
  const auto t0 = std::chrono::steady_clock::now();
  double regSeconds = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    const cascade::ImageRecord& rec = records[r];
    if (rec.split != split || rec.negative || rec.faces.empty()) continue;
    const json& jr = raw[r];
    const json* jfaces = kestrilon_tools::rawFaces(jr, rec.faces.size());
    if (jfaces == nullptr) continue;
    // Faces both teachers labelled, with their mapped points.
    std::vector<int> faceIndex;
    std::vector<eval::Box> labelBoxes;
    for (size_t f = 0; f < rec.faces.size(); ++f) {
      double a[68][2], b[68][2];
      if (!bothTeachers((*jfaces)[f], a, b)) continue;
      faceIndex.push_back(int(f));
      labelBoxes.push_back(eval::labelBox(rec.faces[f]));
    }
    if (faceIndex.empty()) continue;
    labelled += int(faceIndex.size());
    cascade::Luma picture;
    if (!cascade::loadLuma(data + "/" + rec.file, &picture, &error)) {
      std::fprintf(stderr, "FpfEval: %s\n", error.c_str());
      return 1;
    }
    if (!qel::fpf::finderFor(finder, picture.width, picture.height).ok()) {
      std::fprintf(stderr, "FpfEval: cannot build the finder for %s\n", rec.file.c_str());
      return 1;
    }
    std::vector<uint8_t> luma = picture.pixels;
    std::vector<uint8_t> flat(luma.size(), 128);
    std::vector<uint8_t> chroma = qel::fpf::greyChroma(picture.width, picture.height);
    qel_kst_tak_Image frame{}, flatFrame{};
    if (!qel::fpf::wrapFrame(&frame, luma.data(), chroma.data(), picture.width, picture.height) ||
        !qel::fpf::wrapFrame(&flatFrame, flat.data(), chroma.data(), picture.width,
                             picture.height)) {
      std::fprintf(stderr, "FpfEval: cannot wrap %s\n", rec.file.c_str());
      return 1;
    }
    std::vector<qel_kst_tak_FaceFinderFace> found;
    if (!finder->find(frame, &found)) return std::fprintf(stderr, "FpfEval: finder fails\n"), 1;
    const std::vector<eval::Box> foundBoxes = eval::labelledFrom(found, mapping);
    // Matched against every labelled face of the picture, so that a box is
    // not taken from a neighbour without both teachers' points.
    const std::vector<int> matchAll =
        eval::matchBoxes(eval::labelBoxes(rec), foundBoxes, eval::kMatchIou);
    std::vector<int> match;
    for (int f : faceIndex) match.push_back(matchAll[size_t(f)]);
    QelResult rc = QEL_OK;

#ifdef KESTRILON_FPF_EVAL_PREDICTOR
    dlib::array2d<unsigned char> dimg;
    if (havePredictor) {
      dimg.set_size(picture.height, picture.width);
      for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
          dimg[y][x] = picture.pixels[size_t(y) * picture.width + x];
    }
#endif
    for (size_t k = 0; k < faceIndex.size(); ++k) {
      if (match[k] < 0) {
        ++unmatched;
        continue;
      }
      const json& jf = (*jfaces)[size_t(faceIndex[k])];
      double a68[68][2], b68[68][2];
      bothTeachers(jf, a68, b68);
      Points ref, faceapi, other, ours, start;
      qel::fpf::consensusFrom68(a68, b68, ref);
      qel::fpf::mapFrom68(a68, faceapi);
      qel::fpf::mapFrom68(b68, other);
      const qel_kst_tak_FaceFinderFace& ff = found[size_t(match[k])];
      const RectInt32 box = qel::fpf::engineBox(ff);
      qel_kst_tak_FaceRegCoords c{};
      const auto r0 = std::chrono::steady_clock::now();
      rc = qel_kst_tak_FaceReg_process(&reg, &frame, &box, ff.direction);
      rc |= qel_kst_tak_FaceReg_getCoords(&reg, &c);
      regSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
      if (rc != QEL_OK) return std::fprintf(stderr, "FpfEval: registration fails\n"), 1;
      for (int i = 0; i < kLandmarks; ++i)
        ours[i][0] = c.points[i].x + 0.5, ours[i][1] = c.points[i].y + 0.5;
      rc = qel_kst_tak_FaceReg_process(&reg, &flatFrame, &box, ff.direction);
      rc |= qel_kst_tak_FaceReg_getCoords(&reg, &c);
      if (rc != QEL_OK) return std::fprintf(stderr, "FpfEval: registration fails\n"), 1;
      for (int i = 0; i < kLandmarks; ++i)
        start[i][0] = c.points[i].x + 0.5, start[i][1] = c.points[i].y + 0.5;
      Measured m;
      m.source = jr.value("source", std::string("?"));
      m.yawBin = eval::yawOf(rec.faces[size_t(faceIndex[k])]).bin;
      m.ours = nme(ours, ref);
      m.start = nme(start, ref);
      m.floor = nme(other, faceapi);
      m.oursFaceapi = nme(ours, faceapi);
      const double iod = std::hypot(ref[1][0] - ref[0][0], ref[1][1] - ref[0][1]);
      for (int i = 0; i < kLandmarks; ++i)
        m.perPoint[i] = std::hypot(ours[i][0] - ref[i][0], ours[i][1] - ref[i][1]) / iod;
      Points pred;
      bool hasPred = false;
#ifdef KESTRILON_FPF_EVAL_PREDICTOR
      if (havePredictor) {
        // The finder's box in the predictor's own detector convention.
        const eval::Box lb = foundBoxes[size_t(match[k])];
        const dlib::rectangle rect(long(std::lround(lb.left)), long(std::lround(lb.top)),
                                   long(std::lround(lb.right)) - 1,
                                   long(std::lround(lb.bottom)) - 1);
        const dlib::full_object_detection shape = predictor(dimg, rect);
        double p68[68][2];
        for (int i = 0; i < 68; ++i)
          p68[i][0] = double(shape.part(i).x()), p68[i][1] = double(shape.part(i).y());
        qel::fpf::mapFrom68(p68, pred);
        m.predictor = nme(pred, ref);
        m.predictorFaceapi = nme(pred, faceapi);
        hasPred = true;
      }
#endif
      measured.push_back(m);
      SheetFace sf{r, labelBoxes[k], {}, {}, {}, hasPred};
      std::copy(&ref[0][0], &ref[0][0] + 2 * kLandmarks, &sf.ref[0][0]);
      std::copy(&ours[0][0], &ours[0][0] + 2 * kLandmarks, &sf.ours[0][0]);
      if (hasPred) std::copy(&pred[0][0], &pred[0][0] + 2 * kLandmarks, &sf.other[0][0]);
      sheetFaces.push_back(sf);
    }
  }
  qel_kst_tak_destruct_FaceReg(&reg);
  qel_kst_tak_destruct_Heap(&regHeap);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (measured.empty()) {
    std::fprintf(stderr, "FpfEval: no face of split %s measured\n", split.c_str());
    return 1;
  }

  std::printf(
      "split %s: %d faces with both teachers' points, %d found by the finder and measured, "
      "%d missed; %.1f s, registration %.3f ms per face\n",
      split.c_str(), labelled, int(measured.size()), unmatched, seconds,
      1e3 * regSeconds / measured.size());
  std::printf(
      "NME (mean landmark error / inter-ocular distance), %d landmarks of type %d; %s\n", gMeasured,
      regType,
      havePredictor ? "predictor on the finder's box in its own convention" : "no shape predictor");
  std::printf(
      "| faces                  |     n | mean shape | ours | predictor | teachers apart | "
      "ours vs face-api | predictor vs face-api |\n");
  Sums all;
  std::map<std::string, Sums> bySource;
  Sums byYaw[eval::kYawBinCount];
  for (const Measured& m : measured) {
    all.add(m);
    bySource[m.source].add(m);
    byYaw[m.yawBin].add(m);
  }
  printRow("all", all);
  for (const auto& [name, s] : bySource) printRow("source " + name, s);
  for (int b = 0; b < eval::kYawBinCount; ++b)
    printRow(std::string("yaw ") + eval::yawBinName(b), byYaw[b]);
  std::printf("per landmark (ours, all faces):");
  for (int i = 0; i < gMeasured; ++i) {
    double s = 0;
    for (const Measured& m : measured) s += m.perPoint[i];
    std::printf("%s %d %.3f", i % 10 == 0 ? "\n " : "", i, s / measured.size());
  }
  std::printf("\n");

  if (!sheetPath.empty()) {
    eval::LandmarkSheet sheet;
    const size_t step = every > 0 ? size_t(every) : std::max<size_t>(1, sheetFaces.size() / 48);
    size_t lastRecord = SIZE_MAX;
    cascade::Luma picture;
    for (size_t i = 0; i < sheetFaces.size() && sheet.tiles() < 96; i += step) {
      const SheetFace& sf = sheetFaces[i];
      if (sf.record != lastRecord) {
        if (!cascade::loadLuma(data + "/" + records[sf.record].file, &picture, &error)) continue;
        lastRecord = sf.record;
      }
      addSheetFace(sheet, picture, sf.box, sf.ref, sf.ours, sf.hasOther ? &sf.other : nullptr);
    }
    if (!sheet.write(sheetPath)) {
      std::fprintf(stderr, "FpfEval: cannot write %s\n", sheetPath.c_str());
      return 1;
    }
    std::printf("contact sheet %s: %d faces (green the teachers' consensus, red ours%s)\n",
                sheetPath.c_str(), int(sheet.tiles()), havePredictor ? ", blue the predictor" : "");
  }
  return 0;
}
