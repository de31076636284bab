// Quality of the built-in smile and blink tables on the `val` faces of the
// labelled face data, as the engine scores them (the face finder's box, the
// registration, its aligned face) and on the teachers' cuts, beside the
// teachers' own signals: the expression teacher's `happy` for smiles, the eye
// aspect ratio of each teacher's eye points for closed eyes.  Prints a
// table and writes ROC curves and a contact sheet of scored faces as PNG.
//
//
// Then the labelled bursts (../bursts beside the face data, or --bursts):
// every frame's labelled faces through the same road, and per person the
// share of frame pairs the scores order as the labels do (smile: a frame of
// the acceptable set above one that is neither acceptable nor a blink;
// blink forest: a blink frame above one that is not), the within-person
// ranking that the engine's recommendation rests on.
//
//   EvalAttributes --data FACES_DIR [--out DIR] [--threads N] [--bursts DIR]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/Options.h"
#include "tools/forest/AttributeEval.h"
#include "tools/forest/ForestTrain.h"

using namespace qel;
using namespace qel::forest;

namespace {

// Open val faces that also give a synthetic closed copy, and its seed.
constexpr double kSyntheticShare = 0.5;
// A fixed seed gives the same synthetic copies on every run, so results can be compared between
// runs.
constexpr uint64_t kSyntheticSeed = 20261228;
// The eye aspect ratio below which a threshold on it calls the eyes closed
// (the midpoint of the labels' closed and open bounds, 0.15 and 0.25).
constexpr double kEarThreshold = 0.20;

// One val face with its labels, the teachers' signals and the scores. -1 marks a label or signal
// that is missing. A non-empty error makes main give up once all workers are done.
struct Face {
  size_t record = 0;
  int smile = -1, eyes = -1;  // GENKI smile; eyes 1 closed, 0 open
  double happy = -1;
  double earDlib = -1, earFaceapi = -1;  // means of the two eyes
  bool found = false;                    // on the engine's road
  // engine holds scores only with found, teacher only with teacherCut and synthetic only with
  // hasSynthetic. Otherwise they keep their defaults.
  AttributeScores engine, teacher, synthetic;
  bool teacherCut = false, hasSynthetic = false;
  std::vector<uint8_t> pixels;  // the engine's aligned face
  std::string error;
};

// A score at or above the threshold counts as label 1. Scores 200, 100, 130 with labels 1, 0, 0 at
// 128 are right twice, so 2 / 3. Signals where a low value means the positive class must come in
// negated, together with their threshold. Empty input gives 0.
double accuracy(const std::vector<double>& scores, const std::vector<uint8_t>& labels, double at) {
  if (scores.empty()) return 0;
  int right = 0;
  for (size_t i = 0; i < scores.size(); ++i) right += (scores[i] >= at) == (labels[i] != 0);
  return double(right) / double(scores.size());
}

// One line of the printed table. accAt is only the text shown beside the accuracy, so it has to be
// kept in step with the threshold passed to accuracy().
struct Row {
  std::string what;
  int faces = 0, positives = 0;
  double auc = -1, acc = -1;
  std::string accAt;
};

// The within-person pair orderings of the labelled bursts (see the top);
// false with a message when the bursts cannot be read.  Ties count half.
struct BurstPairs {
  // A person counts once per burst. The ordered sums are not yet shares: main divides them by the
  // pair counts.
  int bursts = 0, persons = 0, faces = 0, found = 0;
  double smileOrdered = 0, blinkOrdered = 0;
  int smilePairs = 0, blinkPairs = 0;
};

// Works burst by burst: first every labelled face of every frame is scored, then each person's
// frames are compared in pairs. Bursts without a name or a list of persons are skipped and not
// counted. The first unreadable picture, malformed line or failed call ends the whole measurement.
bool measureBursts(const std::string& dir, BurstPairs* out, std::string* error) {
  using json = nlohmann::json;
  std::ifstream indexFile(dir + "/index.json");
  // With exceptions switched off, bad JSON comes back as a discarded value, which the test below
  // turns into a message.
  const json index = json::parse(indexFile, nullptr, false);
  if (!indexFile || index.is_discarded() || !index.is_array()) {
    *error = dir + "/index.json: not readable";
    return false;
  }
  auto frameSet = [](const json& person, const char* key) {
    // A missing key or one that is no list gives an empty set, and entries that are not whole
    // numbers are passed over.
    std::set<int> v;
    if (person.contains(key) && person[key].is_array())
      for (const json& x : person[key])
        if (x.is_number_integer()) v.insert(x.get<int>());
    return v;
  };
  // One road and one set of scorers serve all bursts, as this runs on a single thread.
  EngineRoad road;
  Scorers scorers;
  for (const json& burst : index) {
    const std::string name = burst.value("burst", std::string());
    if (name.empty() || !burst.contains("persons") || !burst["persons"].is_array()) continue;
    // Per person and frame: the smile and blink forest scores (-1: not found).
    std::map<int, std::map<int, AttributeScores>> scores;
    std::ifstream ann(dir + "/" + name + "/annotations.jsonl");
    std::string line;
    // k moves on for empty lines as well, so it is the line's position in the file. The frame
    // numbers in index.json are matched against it.
    for (int k = 0; std::getline(ann, line); ++k) {
      if (line.empty()) continue;
      const json frame = json::parse(line, nullptr, false);
      if (frame.is_discarded() || !frame.contains("faces")) {
        *error = dir + "/" + name + ": malformed frame line";
        return false;
      }
      cascade::Luma picture;
      if (!cascade::loadLuma(dir + "/" + name + "/" + frame.value("file", std::string()), &picture,
                             error))
        return false;
      for (const json& face : frame["faces"]) {
        if (!face.contains("box") || !face["box"].is_array() || face["box"].size() != 4) continue;
        // Only the box is filled in. The eye centres that cut maps from this label therefore mean
        // nothing here, which does no harm because score reads only the pixels.
        cascade::FaceLabel label;
        for (int c = 0; c < 4; ++c) label.box[c] = face["box"][size_t(c)].get<double>();
        ++out->faces;
        EngineCut cut;
        if (!road.cut(picture, label, false, &cut)) {
          *error = name + ": a library call failed on the engine's road";
          return false;
        }
        // A face the finder misses is no error. It stays in faces but not in found, and that frame
        // takes part in no pair for this person.
        if (!cut.found) continue;
        AttributeScores a;
        if (!scorers.score(cut.face, &cut.alignedCoords, &a)) {
          *error = name + ": a scorer failed";
          return false;
        }
        ++out->found;
        // A face without a person number goes to person 0. If a person appears twice in a frame,
        // the later face replaces the earlier.
        scores[face.value("person", 0)][k] = a;
      }
    }
    ++out->bursts;
    for (const json& person : burst["persons"]) {
      const int p = person.value("person", 0);
      const std::set<int> acceptable = frameSet(person, "acceptable_best");
      // Frames listed as closed and as blink_dip form one set of blink frames.
      std::set<int> blinks = frameSet(person, "closed");
      for (int k : frameSet(person, "blink_dip")) blinks.insert(k);
      ++out->persons;
      // For a person who was never found this makes an empty map, and the loops below add no
      // pairs.
      const std::map<int, AttributeScores>& s = scores[p];
      // Goes through all ordered pairs, with a as the frame that should score higher. As a must be
      // in a set and b outside it, a frame never meets itself and no pair counts twice. With
      // frames 0, 1, 2, acceptable 0 and blink 2, smile gets the pair (0, 1) and blink gets (2, 0)
      // and (2, 1).
      for (const auto& [a, sa] : s) {
        for (const auto& [b, sb] : s) {
          if (acceptable.count(a) && !acceptable.count(b) && !blinks.count(b)) {
            ++out->smilePairs;
            // Two wins, a tie and a loss make 2.5 of 4 pairs, a share of 0.625.
            out->smileOrdered += sa.smile > sb.smile ? 1.0 : sa.smile == sb.smile ? 0.5 : 0.0;
          }
          if (blinks.count(a) && !blinks.count(b)) {
            ++out->blinkPairs;
            out->blinkOrdered += sa.blinkForest > sb.blinkForest    ? 1.0
                                 : sa.blinkForest == sb.blinkForest ? 0.5
                                                                    : 0.0;
          }
        }
      }
    }
  }
  return true;
}

void printRow(const Row& r) {
  // Both cells start as a dash, which stays when the row's value is negative, that is, not
  // measured.
  char auc[16] = "-", acc[32] = "-";
  if (r.auc >= 0) std::snprintf(auc, sizeof auc, "%.3f", r.auc);
  if (r.acc >= 0) std::snprintf(acc, sizeof acc, "%.3f (%s)", r.acc, r.accAt.c_str());
  std::printf("| %s | %d (%d) | %s | %s |\n", r.what.c_str(), r.faces, r.positives, auc, acc);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir, outDir = ".", burstDir;
  long threadCount = 4;
  kestrilon_tools::Options options(
      "EvalAttributes", "--data DIR [options]",
      "Measures the built-in smile and blink tables on the val faces through the engine's\n"
      "finder, registration and aligned face; prints the table and writes ROC curves and a\n"
      "contact sheet as PNG.");
  options.text("--data", &dataDir, "DIR", "the labelled face data")
      .text("--out", &outDir, "DIR", "where the PNG pictures go (default .)")
      .integer("--threads", &threadCount, "N", "worker threads (default 4)")
      .text("--bursts", &burstDir, "DIR",
            "the labelled bursts (default: bursts beside the face data; empty: none)");
  const auto outcome = options.parse(argc, argv);
  // Any outcome but kRun ends the program here with the exit status that belongs to it.
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  if (dataDir.empty()) {
    std::fprintf(stderr, "EvalAttributes: --data is needed (see --help)\n");
    return 2;
  }
  // Zero or a negative number still gives one worker, and 256 is the upper limit.
  const int threads = int(std::max(1L, std::min(threadCount, 256L)));
  const auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

  const std::string annPath = dataDir + "/annotations.jsonl";
  std::vector<cascade::ImageRecord> records;
  std::vector<AttributeLabels> labels;
  std::string error;
  // Both loaders read the same file, one for the geometry and one for the attributes, and their
  // entries are paired by index.
  if (!cascade::loadAnnotations(annPath, &records, &error) ||
      !loadAttributeLabels(annPath, &labels, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Without equal counts, entry r of one list could describe another picture than entry r of the
  // other.
  if (records.size() != labels.size()) {
    std::fprintf(stderr, "%s: records and label lines disagree\n", annPath.c_str());
    return 1;
  }
  // The trainer's val faces: one face, not an unverified crop, with the
  // teachers' points, a GENKI smile label or a sure eyes label.
  std::vector<Face> faces;
  for (size_t r = 0; r < records.size(); ++r) {
    const cascade::ImageRecord& rec = records[r];
    const AttributeLabels& l = labels[r];
    if (rec.split != "val" || rec.negative || rec.faces.size() != 1) continue;
    if (rec.faces[0].src == "crop_unverified" || !rec.faces[0].hasEyes) continue;
    Face f;
    f.record = r;
    f.smile = l.smile;
    // Eyes labels from this source are not used, so such a face stays in only if it has a smile
    // label.
    f.eyes = l.source != "skimage_lfw" ? l.eyes : -1;
    if (f.smile < 0 && f.eyes < 0) continue;
    f.happy = l.happy;
    // The first eye stands for both in the test for a missing value. Ratios of 0.18 and 0.24 give
    // a mean of 0.21.
    if (l.earDlib[0] >= 0) f.earDlib = (l.earDlib[0] + l.earDlib[1]) / 2;
    if (l.earFaceapi[0] >= 0) f.earFaceapi = (l.earFaceapi[0] + l.earFaceapi[1]) / 2;
    faces.push_back(f);
  }
  std::fprintf(stderr, "scoring %zu val faces on %d threads\n", faces.size(), threads);

  // next hands each index to exactly one worker, so workers write to their own Face without a
  // lock. faces must not grow while they run, as they hold references into it.
  std::atomic<size_t> next{0}, done{0};
  auto work = [&] {
    // Each worker has its own road and scorers, because both keep state from call to call.
    EngineRoad road;
    Scorers scorers;
    for (size_t i; (i = next++) < faces.size();) {
      Face& f = faces[i];
      const cascade::ImageRecord& rec = records[f.record];
      cascade::Luma picture;
      // The message lands in the face itself. The worker goes on with the next face, and the error
      // is reported after the join.
      if (!cascade::loadLuma(dataDir + "/" + rec.file, &picture, &f.error)) continue;
      EngineCut cut;
      if (!road.cut(picture, rec.faces[0], false, &cut)) {
        f.error = rec.file + ": a library call failed on the engine's road";
        continue;
      }
      f.found = cut.found;
      if (f.found) {
        f.pixels.assign(cut.face.pixels, cut.face.pixels + sizeof cut.face.pixels);
        if (!scorers.score(cut.face, &cut.alignedCoords, &f.engine)) {
          f.error = rec.file + ": a scorer failed";
          continue;
        }
        // Seeded from the record and not from the thread, so the choice of faces and their lash
        // depths do not depend on the number of threads.
        SplitMix rng(kSyntheticSeed ^ (uint64_t(f.record) * 0x9E3779B97F4A7C15ull));
        // Only faces labelled open qualify. The first draw decides whether a closed copy is made,
        // the second sets its lash depth: 0.2 for a draw of 0, 0.4 for 0.5.
        if (f.eyes == 0 && rng.unit() < kSyntheticShare) {
          // closeEyes changes the face in place, so it gets a copy. The landmarks are passed on
          // unchanged, since closing the eyes does not move the face.
          AlignedFace closed = cut.face;
          closeEyes(&closed, 0.2 + 0.4 * rng.unit());
          f.hasSynthetic = scorers.score(closed, &cut.alignedCoords, &f.synthetic);
        }
      }
      AlignedFace a;
      // Tried even when the finder missed the face, as this cut needs only the label. There are no
      // registration landmarks for it, hence the null.
      if (cutAlignedFace(picture, rec.faces[0], false, &a)) {
        f.teacherCut = scorers.score(a, nullptr, &f.teacher);
      }
      const size_t d = ++done;
      if (d % 250 == 0) std::fprintf(stderr, "  %zu of %zu (%.0f s)\n", d, faces.size(), seconds());
    }
  };
  {
    // All workers are joined before this block ends, so the code below reads the faces without any
    // locking.
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
  }
  // A single failed face stops the evaluation, so the tables never rest on a silently smaller set.
  // The error shown is the first in record order, whichever worker met it.
  for (const Face& f : faces) {
    if (!f.error.empty()) {
      std::fprintf(stderr, "%s\n", f.error.c_str());
      return 1;
    }
  }

  // ---- Smile -----------------------------------------------------------------
  // Every measure on the same faces: GENKI-labelled, found on the engine's
  // road, with a teacher cut and a teacher happy score.
  std::vector<double> sEngine, sTeacherCut, sHappy;
  // Runs parallel to the score vectors: entry i of each belongs to the same face, so they must be
  // filled together.
  std::vector<uint8_t> smiling;
  int smileFaces = 0;
  for (const Face& f : faces) {
    if (f.smile < 0) continue;
    // Counted before the filter, so the printed line shows how many labelled faces drop out of the
    // comparison.
    ++smileFaces;
    if (!f.found || !f.teacherCut || f.happy < 0) continue;
    sEngine.push_back(f.engine.smile);
    sTeacherCut.push_back(f.teacher.smile);
    sHappy.push_back(f.happy);
    smiling.push_back(uint8_t(f.smile));
  }
  // Labels here are 0 or 1, so counting the ones gives the positives.
  const int smilePos = int(std::count(smiling.begin(), smiling.end(), 1));
  const int smileN = int(smiling.size());
  std::printf(
      "Smile: %d GENKI val faces, %d found by the finder on the engine's road (with a\n"
      "teacher cut and a happy score); GENKI labels, positives smiling\n\n",
      smileFaces, smileN);
  std::printf("| scorer | faces (smiling) | ROC AUC | accuracy |\n|---|---|---|---|\n");
  Row r;
  r = {"smile forest, engine's road",   smileN,        smilePos, areaUnderCurve(sEngine, smiling),
       accuracy(sEngine, smiling, 128), "score >= 128"};
  printRow(r);
  // r is used again for the next row, so the area is saved now for the plot's legend.
  const double smileAucEngine = r.auc;
  r = {"smile forest, teacher cut",
       smileN,
       smilePos,
       areaUnderCurve(sTeacherCut, smiling),
       accuracy(sTeacherCut, smiling, 128),
       "score >= 128"};
  printRow(r);
  const double smileAucCut = r.auc;
  r = {"expression teacher's happy",   smileN,        smilePos, areaUnderCurve(sHappy, smiling),
       accuracy(sHappy, smiling, 0.5), "happy >= 0.5"};
  printRow(r);
  const double happyAuc = r.auc;

  // ---- Blink -----------------------------------------------------------------
  // Real faces with a sure eyes label found on the engine's road; the EAR
  // thresholds on the same faces (the labels themselves are dlib's EAR).
  std::vector<double> bForest, bStumps, bStumpSum, bCut, bEarFaceapi, bEarDlib, bSynth;
  std::vector<uint8_t> closed, closedSynth;
  int eyeFaces = 0;
  for (const Face& f : faces) {
    if (f.eyes < 0) continue;
    ++eyeFaces;
    // Every real-face row below needs all of these signals, so a face that lacks one is left out
    // of all rows and the scorers stay comparable.
    if (!f.found || !f.teacherCut || f.earDlib < 0 || f.earFaceapi < 0) continue;
    bForest.push_back(f.engine.blinkForest);
    bStumps.push_back(f.engine.blinkStumps);
    // Negated because accuracy, areaUnderCurve and rocCurve expect higher values for label 1, here
    // closed. A sum of -40 becomes 40. The eye aspect ratios are turned the same way: 0.12 becomes
    // -0.12, which lies above -0.30.
    bStumpSum.push_back(-double(f.engine.blinkStumpSum));
    bCut.push_back(f.teacher.blinkForest);
    bEarFaceapi.push_back(-f.earFaceapi);
    bEarDlib.push_back(-f.earDlib);
    closed.push_back(uint8_t(f.eyes));
    // The mixed set starts from the same real scores. A closed copy is then added as one more
    // positive, while its open original remains as a negative.
    bSynth.push_back(f.engine.blinkForest);
    closedSynth.push_back(uint8_t(f.eyes));
    if (f.hasSynthetic) bSynth.push_back(f.synthetic.blinkForest), closedSynth.push_back(1);
  }
  // Real closed faces only. The synthetic ones are counted separately further down.
  const int closedN = int(std::count(closed.begin(), closed.end(), 1));
  std::printf(
      "\nBlink: %d val faces with a sure eyes label, %d found on the engine's road (%d\n"
      "closed); positives closed\n\n",
      eyeFaces, int(closed.size()), closedN);
  std::printf("| scorer | faces (closed) | ROC AUC | accuracy |\n|---|---|---|---|\n");
  r = {"blink forest, engine's road",  int(closed.size()), closedN, areaUnderCurve(bForest, closed),
       accuracy(bForest, closed, 128), "score >= 128"};
  printRow(r);
  const double blinkAuc = r.auc;
  // The stumps answer only 0 or 255, so their curve has at most one point between the corners, and
  // 128 separates the two answers just as any threshold from 1 to 255 would.
  r = {"blink stumps, engine's road",  int(closed.size()), closedN, areaUnderCurve(bStumps, closed),
       accuracy(bStumps, closed, 128), "score 255"};
  printRow(r);
  const double stumpAuc = r.auc;
  // The sums are whole numbers, so a threshold just above zero splits them by sign: a sum of -1
  // becomes 1 and counts as closed, while 0, also the value for a flat face, counts as open.
  r = {"blink stumps' sum before its sign, engine's road",
       int(closed.size()),
       closedN,
       areaUnderCurve(bStumpSum, closed),
       accuracy(bStumpSum, closed, 1e-9),
       "sum < 0"};
  printRow(r);
  r = {"blink forest, teacher cut",  int(closed.size()),          closedN,
       areaUnderCurve(bCut, closed), accuracy(bCut, closed, 128), "score >= 128"};
  printRow(r);
  const double cutAuc = r.auc;
  // The threshold is negated like the scores: a ratio of 0.18 becomes -0.18, which is above -0.20
  // and so closed, while 0.25 becomes -0.25 and is open.
  r = {"EAR threshold, face-api points",
       int(closed.size()),
       closedN,
       areaUnderCurve(bEarFaceapi, closed),
       accuracy(bEarFaceapi, closed, -kEarThreshold),
       "EAR < 0.20"};
  printRow(r);
  const double earFaceapiAuc = r.auc;
  r = {"EAR threshold, dlib points (the labels' own rule)",
       int(closed.size()),
       closedN,
       areaUnderCurve(bEarDlib, closed),
       accuracy(bEarDlib, closed, -kEarThreshold),
       "EAR < 0.20"};
  printRow(r);
  const double earDlibAuc = r.auc;
  // All positives of the mixed set less the real closed ones, which leaves the synthetic copies.
  const int synthN = int(std::count(closedSynth.begin(), closedSynth.end(), 1)) - closedN;
  r = {"blink forest, engine's road, with synthetic closed val faces",
       int(closedSynth.size()),
       closedN + synthN,
       areaUnderCurve(bSynth, closedSynth),
       accuracy(bSynth, closedSynth, 128),
       "score >= 128"};
  printRow(r);
  const double synthAuc = r.auc;

  // ---- Pictures --------------------------------------------------------------
  const uint8_t red[3] = {220, 40, 40}, blue[3] = {40, 80, 220}, green[3] = {30, 160, 60},
                orange[3] = {240, 150, 20}, violet[3] = {150, 60, 190};
  // The colours are left empty here and copied in below, because an array member cannot be
  // initialised from another array.
  std::vector<Curve> smileCurves = {
      {"FOREST ENGINE ROAD", rocCurve(sEngine, smiling), smileAucEngine, {}},
      {"FOREST TEACHER CUT", rocCurve(sTeacherCut, smiling), smileAucCut, {}},
      {"TEACHER HAPPY", rocCurve(sHappy, smiling), happyAuc, {}},
  };
  // Matched to the curves by position, so a new curve needs its colour added here; otherwise the
  // loop reads past the end.
  const uint8_t* sc[] = {red, blue, green};
  for (size_t i = 0; i < smileCurves.size(); ++i)
    std::copy(sc[i], sc[i] + 3, smileCurves[i].colour);
  // The dlib ratio appears only in the table, as the labels follow from it. The names use only
  // characters that Picture::text has glyphs for.
  std::vector<Curve> blinkCurves = {
      {"FOREST ENGINE ROAD", rocCurve(bForest, closed), blinkAuc, {}},
      {"STUMPS ENGINE ROAD", rocCurve(bStumps, closed), stumpAuc, {}},
      {"FOREST TEACHER CUT", rocCurve(bCut, closed), cutAuc, {}},
      {"EAR FACE-API", rocCurve(bEarFaceapi, closed), earFaceapiAuc, {}},
      {"FOREST WITH SYNTHETIC CLOSED", rocCurve(bSynth, closedSynth), synthAuc, {}},
  };
  const uint8_t* bc[] = {red, orange, blue, green, violet};
  for (size_t i = 0; i < blinkCurves.size(); ++i)
    std::copy(bc[i], bc[i] + 3, blinkCurves[i].colour);
  (void)earDlibAuc;
  const std::string smilePng = outDir + "/smile_roc.png", blinkPng = outDir + "/blink_roc.png",
                    sheetPng = outDir + "/attribute_faces.png";
  // The second plot is not written if the first fails. The output directory must already exist,
  // since writePng only opens the file.
  if (!writePng(rocPlot(smileCurves, "SMILE VAL ROC"), smilePng, &error) ||
      !writePng(rocPlot(blinkCurves, "BLINK VAL ROC"), blinkPng, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Contact sheet: the first faces of each kind in record order, on the
  // engine's road, each with its smile (S) and blink forest (B) score.
  constexpr int kPerRow = 8, kScale = 2, kTile = 60 * kScale + 8, kTitle = 110;
  struct Kind {
    const char* title;
    bool (*is)(const Face&);
  };
  // The groups may overlap: a smiling face with closed eyes shows up in two rows. OPEN takes only
  // faces without a smile label, so it does not repeat those of the first two rows.
  const Kind kinds[] = {
      {"SMILING", [](const Face& f) { return f.smile == 1; }},
      {"NEUTRAL", [](const Face& f) { return f.smile == 0; }},
      {"CLOSED", [](const Face& f) { return f.eyes == 1; }},
      {"OPEN", [](const Face& f) { return f.eyes == 0 && f.smile < 0; }},
  };
  // A tile is 60 x 2 + 8 = 128 pixels wide, so eight of them and the title column make 110 + 1024
  // = 1134. Each of the four rows is 148 high, which leaves 20 pixels beyond the tile for the
  // scores.
  Picture sheet(kTitle + kPerRow * kTile, 4 * (kTile + 20) + 10, 255);
  const uint8_t black[3] = {0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const int y = 10 + k * (kTile + 20);
    sheet.text(6, y + 50, kinds[k].title, black);
    int col = 0;
    for (const Face& f : faces) {
      if (col == kPerRow) break;
      // Faces the finder missed have no stored pixels to draw, so they do not use up a column.
      if (!f.found || !kinds[k].is(f)) continue;
      const int x = kTitle + col * kTile;
      sheet.face(x, y, f.pixels.data(), 60, kScale);
      char b[32];
      std::snprintf(b, sizeof b, "S%d B%d", f.engine.smile, f.engine.blinkForest);
      sheet.text(x, y + 60 * kScale + 4, b, black);
      ++col;
    }
  }
  if (!writePng(sheet, sheetPng, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("\nwrote %s, %s, %s (%.0f s)\n", smilePng.c_str(), blinkPng.c_str(), sheetPng.c_str(),
              seconds());

  if (burstDir.empty()) burstDir = dataDir + "/../bursts";
  // Opening the index tests whether there are bursts at all. A missing index is only reported,
  // while an index that opens but cannot be used ends the program with status 1.
  if (std::ifstream(burstDir + "/index.json")) {
    BurstPairs b;
    if (!measureBursts(burstDir, &b, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    // A kind without any pairs prints a share of 0.000 instead of dividing by zero, so the share
    // has to be read together with its pair count.
    std::printf(
        "\nLabelled bursts: %d bursts, %d persons, %d of %d labelled faces found on the engine's "
        "road\n"
        "smile: %.3f of %d pairs of a person's frames ordered (acceptable above neither acceptable "
        "nor blink)\n"
        "blink forest: %.3f of %d pairs ordered (blink frames above the others)\n",
        b.bursts, b.persons, b.found, b.faces, b.smilePairs ? b.smileOrdered / b.smilePairs : 0.0,
        b.smilePairs, b.blinkPairs ? b.blinkOrdered / b.blinkPairs : 0.0, b.blinkPairs);
  } else {
    std::printf("\nno labelled bursts at %s: skipped\n", burstDir.c_str());
  }
  return 0;
}
