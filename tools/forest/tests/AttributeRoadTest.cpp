// The built-in smile and blink tables on a few val faces as the engine sees
// them (the face finder's box, the registration, its aligned face), and the
// pieces of the evaluation: the engine's road on a mirrored picture, the ROC
// curve, the label reader's teacher fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/cascade/FaceData.h"
#include "tools/forest/AttributeEval.h"
#include "tools/forest/EngineFaces.h"
#include "tools/forest/ForestTrain.h"

using namespace qel;
using namespace qel::forest;

namespace {

struct FaceData {
  std::string dir = std::string(KESTRILON_SHARED_DIR) + "/data/faces";
  std::vector<cascade::ImageRecord> records;
  std::vector<AttributeLabels> labels;
  std::string error;
  bool load() {
    return cascade::loadAnnotations(dir + "/annotations.jsonl", &records, &error) &&
           loadAttributeLabels(dir + "/annotations.jsonl", &labels, &error) &&
           records.size() == labels.size();
  }
  bool usable(size_t r) const {
    const cascade::ImageRecord& rec = records[r];
    return rec.split == "val" && !rec.negative && rec.faces.size() == 1 &&
           rec.faces[0].src != "crop_unverified" && rec.faces[0].hasEyes;
  }
};

// Fraction of (positive, negative) pairs the scores put the right way round
// (ties half): the AUC of the chosen faces.
double ordered(const std::vector<double>& pos, const std::vector<double>& neg) {
  double right = 0;
  for (double p : pos)
    for (double n : neg) right += p > n ? 1.0 : (p == n ? 0.5 : 0.0);
  return right / double(pos.size() * neg.size());
}

}  // namespace

// The faces, by rule: in record order, val faces the finder finds on the
// engine's road; for the smile the first 20 GENKI smiling faces the
// expression teacher also calls happy (above 0.9) and the first 20 GENKI
// neutral faces it calls not happy (below 0.1); for the eyes every real
// closed face (teachers' eyes label) and the first 24 open ones, both
// without the tiny LFW subset.
TEST(BuiltInTablesOnTheEngineRoad, ChosenValFacesOrderSmilesAndClosedEyes) {
  FaceData d;
  if (!d.load()) GTEST_SKIP() << "face data not found (" << d.error << ")";
  EngineRoad road;
  Scorers scorers;
  ASSERT_TRUE(road.ok());
  ASSERT_TRUE(scorers.ok());
  std::vector<double> smiling, neutral, closed, open;
  for (size_t r = 0; r < d.records.size(); ++r) {
    if (!d.usable(r)) continue;
    const AttributeLabels& l = d.labels[r];
    const bool wantSmile = (l.smile == 1 && l.happy > 0.9 && smiling.size() < 20) ||
                           (l.smile == 0 && l.happy >= 0 && l.happy < 0.1 && neutral.size() < 20);
    const bool wantEyes =
        l.source != "skimage_lfw" && (l.eyes == 1 || (l.eyes == 0 && open.size() < 24));
    if (!wantSmile && !wantEyes) continue;
    cascade::Luma picture;
    ASSERT_TRUE(cascade::loadLuma(d.dir + "/" + d.records[r].file, &picture, &d.error)) << d.error;
    EngineCut cut;
    ASSERT_TRUE(road.cut(picture, d.records[r].faces[0], false, &cut)) << d.records[r].file;
    if (!cut.found) continue;
    AttributeScores s;
    ASSERT_TRUE(scorers.score(cut.face, &cut.alignedCoords, &s));
    if (wantSmile) (l.smile == 1 ? smiling : neutral).push_back(s.smile);
    if (wantEyes) (l.eyes == 1 ? closed : open).push_back(s.blinkForest);
  }
  ASSERT_EQ(smiling.size(), 20u);
  ASSERT_EQ(neutral.size(), 20u);
  ASSERT_GE(closed.size(), 4u);
  ASSERT_EQ(open.size(), 24u);
  const double smileOrder = ordered(smiling, neutral), blinkOrder = ordered(closed, open);
  std::sort(smiling.begin(), smiling.end());
  std::sort(neutral.begin(), neutral.end());
  std::sort(closed.begin(), closed.end());
  std::sort(open.begin(), open.end());
  std::printf(
      "smile pairs ordered %.3f (median smiling %.0f, neutral %.0f); blink pairs ordered "
      "%.3f over %zu closed (median closed %.0f, open %.0f)\n",
      smileOrder, smiling[10], neutral[10], blinkOrder, closed.size(), closed[closed.size() / 2],
      open[12]);
  EXPECT_GE(smileOrder, 0.85);
  EXPECT_GT(smiling[10], neutral[10] + 64);  // medians well apart
  EXPECT_GE(blinkOrder, 0.85);
  EXPECT_GT(closed[closed.size() / 2], open[12]);
}

// The road on the picture flipped left to right finds the same face and
// cuts nearly its mirror image; the teachers' eyes land on the aligned face
// near where the registration puts its eye centres.
TEST(EngineRoad, MirroredPictureGivesTheMirroredFace) {
  FaceData d;
  if (!d.load()) GTEST_SKIP() << "face data not found (" << d.error << ")";
  EngineRoad road;
  ASSERT_TRUE(road.ok());
  int checked = 0;
  for (size_t r = 0; r < d.records.size() && checked < 5; ++r) {
    if (!d.usable(r) || d.labels[r].smile < 0) continue;
    cascade::Luma picture;
    ASSERT_TRUE(cascade::loadLuma(d.dir + "/" + d.records[r].file, &picture, &d.error));
    EngineCut plain, mirrored;
    ASSERT_TRUE(road.cut(picture, d.records[r].faces[0], false, &plain));
    ASSERT_TRUE(road.cut(picture, d.records[r].faces[0], true, &mirrored));
    if (!plain.found || !mirrored.found) continue;
    ++checked;
    EXPECT_GE(plain.overlap, 0.4);
    // The mirrored face against the plain one flipped: a close match.
    double diff = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 60; ++x)
        diff += std::abs(int(plain.face.pixels[y * 60 + x]) -
                         int(mirrored.face.pixels[y * 60 + (59 - x)]));
    EXPECT_LT(diff / 3600, 20.0) << d.records[r].file;
    // Registration eye centres (points 0 and 1) against the teachers' eyes.
    for (int e = 0; e < 2; ++e) {
      const double dx = plain.face.eyes[e][0] - plain.alignedCoords.points[e].x;
      const double dy = plain.face.eyes[e][1] - plain.alignedCoords.points[e].y;
      EXPECT_LT(std::hypot(dx, dy), 0.35 * plain.face.iod) << d.records[r].file << " eye " << e;
    }
    EXPECT_GT(plain.face.iod, 15.0);
    EXPECT_LT(plain.face.iod, 40.0);
  }
  EXPECT_EQ(checked, 5);
}

TEST(AttributeEval, RocCurve) {
  struct Case {
    std::vector<double> scores;
    std::vector<uint8_t> labels;
    std::vector<RocPoint> curve;
  };
  const Case cases[] = {
      {{4, 3, 2, 1}, {1, 1, 0, 0}, {{0, 0}, {0, 0.5}, {0, 1}, {0.5, 1}, {1, 1}}},
      {{1, 1, 1, 1}, {0, 1, 0, 1}, {{0, 0}, {1, 1}}},  // ties: one diagonal step
      {{3, 2, 2, 1}, {1, 0, 1, 0}, {{0, 0}, {0, 0.5}, {0.5, 1}, {1, 1}}},
      {{5, 5}, {1, 1}, {{0, 0}, {1, 1}}},  // one class only
  };
  for (const Case& c : cases) {
    const std::vector<RocPoint> got = rocCurve(c.scores, c.labels);
    ASSERT_EQ(got.size(), c.curve.size());
    double area = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].fpr, c.curve[i].fpr) << i;
      EXPECT_DOUBLE_EQ(got[i].tpr, c.curve[i].tpr) << i;
      if (i > 0) area += (got[i].fpr - got[i - 1].fpr) * (got[i].tpr + got[i - 1].tpr) / 2;
    }
    // The trapezoids under the curve are the AUC of the same scores.
    EXPECT_NEAR(area, areaUnderCurve(c.scores, c.labels), 1e-12);
  }
}

TEST(AttributeLabels, TeacherFieldsAreRead) {
  const std::string path = testing::TempDir() + "/attribute_labels.jsonl";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // One face with every field; one without teachers; a malformed ratio pair.
  std::fputs(
      "{\"source\":\"genki4k\",\"faces\":[{\"box_src\":\"dlib\",\"faceapi\":{\"happy\":0.8125,"
      "\"expr\":{\"happy\":0.8125}},\"ear_dlib\":[0.3,0.125],\"ear_faceapi\":[0.25,0.5],"
      "\"eyes\":\"open\"}],\"gt\":{\"smile\":1}}\n"
      "{\"source\":\"x\",\"faces\":[{\"box_src\":\"gt\",\"faceapi\":null,\"dlib\":null}]}\n"
      "{\"source\":\"y\",\"faces\":[{\"box_src\":\"dlib\",\"ear_dlib\":[0.3 0.2],"
      "\"eyes\":\"closed\"}]}\n",
      f);
  std::fclose(f);
  std::vector<AttributeLabels> l;
  std::string error;
  ASSERT_TRUE(loadAttributeLabels(path, &l, &error)) << error;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].smile, 1);
  EXPECT_EQ(l[0].eyes, 0);
  EXPECT_DOUBLE_EQ(l[0].happy, 0.8125);
  EXPECT_DOUBLE_EQ(l[0].earDlib[1], 0.125);
  EXPECT_DOUBLE_EQ(l[0].earFaceapi[1], 0.5);
  EXPECT_EQ(l[1].happy, -1);
  EXPECT_EQ(l[1].earDlib[0], -1);
  EXPECT_EQ(l[2].eyes, 1);
  EXPECT_EQ(l[2].earDlib[0], -1);  // no comma between the ratios: not read
  std::remove(path.c_str());
}

// Pictures without a face, down to sizes the finder does not take: the road
// answers "not found", never a failure, so the trainer skips such faces as
// the engine would.
TEST(EngineRoad, PicturesWithoutAFaceAreNotFound) {
  EngineRoad road;
  ASSERT_TRUE(road.ok());
  const int sizes[][2] = {{1, 1}, {2, 3}, {8, 8}, {24, 24}, {41, 30}, {160, 120}};
  for (const auto& s : sizes) {
    cascade::Luma picture;
    picture.width = s[0];
    picture.height = s[1];
    picture.pixels.assign(size_t(s[0]) * size_t(s[1]), 128);
    cascade::FaceLabel label;
    label.hasEyes = true;
    label.box[2] = s[0];
    label.box[3] = s[1];
    for (const bool mirrored : {false, true}) {
      EngineCut cut;
      cut.found = true;
      EXPECT_TRUE(road.cut(picture, label, mirrored, &cut)) << s[0] << " x " << s[1];
      EXPECT_FALSE(cut.found) << s[0] << " x " << s[1];
    }
  }
}
