// The trainer's copies of a face as the coverage count makes them: refused
// only by the rule for the picture's border (more allowed outside never makes
// fewer), counted apart for found and missed faces, and, on the labelled
// data, the same faces and found faces as the evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/eval/CopyCoverage.h"

namespace {

using namespace qel::eval;

// A textured picture with one labelled face: eyes `iod` apart on a level
// line through (cx, cy).
struct OneFace {
  Luma picture;
  ImageRecord record;
};

OneFace oneFace(int width, int height, double cx, double cy, double iod) {
  OneFace t;
  t.picture.width = width;
  t.picture.height = height;
  t.picture.pixels.resize(size_t(width) * height);
  uint32_t seed = 7;
  for (uint8_t& v : t.picture.pixels) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
  t.record.file = "images/test/picture.png";
  t.record.width = width;
  t.record.height = height;
  t.record.split = "val";
  FaceLabel f;
  f.hasEyes = true;
  f.eyeLeft[0] = cx - 0.5 * iod;
  f.eyeLeft[1] = cy;
  f.eyeRight[0] = cx + 0.5 * iod;
  f.eyeRight[1] = cy;
  const double side = iod / 0.42;
  f.box[0] = cx - 0.5 * side;
  f.box[1] = cy - 0.31 * side;
  f.box[2] = f.box[0] + side;
  f.box[3] = f.box[1] + side;
  t.record.faces.push_back(f);
  return t;
}

CopySettings settings(double maxOutside) {
  CopySettings s;
  EXPECT_TRUE(trainerCopySettings(3, 1.5, maxOutside, 25, 8, 2, &s));
  return s;
}

struct Placement {
  const char* what;
  int width, height;
  double cx, cy, iod;
  bool inside;       // the labelled window lies inside the picture
  bool levelAtNone;  // the level copy is made when nothing may lie outside
};

class CopyPlacementTest : public ::testing::TestWithParam<Placement> {};

TEST_P(CopyPlacementTest, MoreRoomOutsideNeverMakesFewerCopies) {
  const Placement& p = GetParam();
  const OneFace face = oneFace(p.width, p.height, p.cx, p.cy, p.iod);
  int64_t previous = -1;
  for (double outside : {0.0, 0.15, 0.3, 1.0}) {
    SCOPED_TRACE(outside);
    CopyReport report;
    CopyCounter counter(settings(outside));
    ASSERT_TRUE(counter.ok());
    counter.add(face.record, 0, 0, face.picture, false, &report);
    const CopyTally& t = report.groups[kCopyOther][1];
    EXPECT_EQ(t.faces, 1);
    EXPECT_EQ(report.groups[kCopyOther][0].faces, 0);  // counted as missed only
    EXPECT_EQ(t.tried, 9);
    EXPECT_GE(t.made, previous);
    EXPECT_LE(t.routedAny, t.made);
    for (int c = 0; c < 3; ++c) {
      EXPECT_LE(t.routed[c], t.routedAny);
      EXPECT_EQ(t.facesRouted[c], t.routed[c] > 0 ? 1 : 0);
    }
    previous = t.made;
    if (outside == 1.0) {
      EXPECT_EQ(t.made, 9) << "nothing is refused once all may lie outside";
    }
    if (outside == 0.0) {
      EXPECT_EQ(t.levelMade, p.levelAtNone ? 1 : 0);
    }
    int asIs = 0;
    for (int b = 0; b < kTiltBinCount; ++b) {
      const AsIsTally& u = report.asIs[b][1];
      asIs += u.faces;
      EXPECT_EQ(u.outside, p.inside ? 0 : u.faces);
      EXPECT_EQ(u.first[0] + u.first[1] + u.first[2] + u.first[3], u.faces);
      EXPECT_EQ(u.insideFirst[0] + u.insideFirst[1] + u.insideFirst[2] + u.insideFirst[3],
                u.faces - u.outside);
    }
    EXPECT_EQ(asIs, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, CopyPlacementTest,
                         ::testing::Values(
                             // Room for every copy: all nine are made even when nothing may lie
                             // outside.
                             Placement{"middle", 400, 400, 200, 180, 30, true, true},
                             // A tight crop: the window fills the picture, so the margin the
                             // trainer asks for lies outside.
                             Placement{"tight crop", 64, 64, 32, 25, 23.5, true, false},
                             // Half the window beyond the left edge.
                             Placement{"at the edge", 200, 200, 10, 100, 30, false, false}),
                         [](const ::testing::TestParamInfo<Placement>& i) {
                           std::string n = i.param.what;
                           for (char& ch : n) ch = (ch == ' ') ? '_' : ch;
                           return n;
                         });

TEST(CopyCoverageTest, CopiesOfAFaceInTheMiddleAreAllMade) {
  const OneFace face = oneFace(400, 400, 200, 180, 30);
  CopyReport report;
  CopyCounter counter(settings(0));
  ASSERT_TRUE(counter.ok());
  counter.add(face.record, 0, 0, face.picture, true, &report);
  EXPECT_EQ(report.groups[kCopyOther][0].made, 9);
  EXPECT_EQ(report.groups[kCopyOther][0].levelMade, 1);
}

TEST(CopyCoverageTest, AFaceWithoutEyesHasNoWindow) {
  OneFace face = oneFace(200, 200, 100, 100, 30);
  face.record.faces[0].hasEyes = false;
  CopyReport report;
  CopyCounter counter(settings(0.15));
  ASSERT_TRUE(counter.ok());
  counter.add(face.record, 0, 0, face.picture, true, &report);
  EXPECT_EQ(report.groups[kCopyOther][0].faces, 1);
  EXPECT_EQ(report.groups[kCopyOther][0].noWindow, 1);
  EXPECT_EQ(report.groups[kCopyOther][0].tried, 0);
}

TEST(CopyCoverageTest, RefusesSettingsTheTrainerRefuses) {
  CopySettings s;
  EXPECT_FALSE(trainerCopySettings(3, 0, 0.15, 25, 8, 1, &s));    // no jitter range
  EXPECT_FALSE(trainerCopySettings(3, 1.5, -0.1, 25, 8, 1, &s));  // negative share outside
  EXPECT_FALSE(trainerCopySettings(3, 1.5, 0.15, 91, 8, 1, &s));  // beyond a quarter turn
  EXPECT_FALSE(trainerCopySettings(3, 1.5, 0.15, 25, -1, 1, &s));
  EXPECT_FALSE(trainerCopySettings(99, 1.5, 0.15, 25, 8, 1, &s));  // no such accuracy
  EXPECT_TRUE(trainerCopySettings(3, 1.5, 0.15, 25, 8, 1, &s));
  EXPECT_NEAR(s.augment.maxTilt, 25 * 3.14159265358979323846 / 180, 1e-12);
  EXPECT_EQ(s.augment.maxOutside, 0.15);
  EXPECT_TRUE(s.augment.logScale);
}

// Every count of two reports, field by field.
void expectSameCounts(const CopyReport& a, const CopyReport& b) {
  EXPECT_EQ(a.copies, b.copies);
  for (int g = 0; g < kCopyGroupCount; ++g) {
    for (int m = 0; m < 2; ++m) {
      SCOPED_TRACE(testing::Message() << copyGroupName(g) << (m ? ", missed" : ", found"));
      const CopyTally &x = a.groups[g][m], &y = b.groups[g][m];
      EXPECT_EQ(x.faces, y.faces);
      EXPECT_EQ(x.noWindow, y.noWindow);
      EXPECT_EQ(x.tried, y.tried);
      EXPECT_EQ(x.made, y.made);
      EXPECT_EQ(x.routedAny, y.routedAny);
      EXPECT_EQ(x.levelMade, y.levelMade);
      EXPECT_EQ(x.levelRouted, y.levelRouted);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(x.routed[c], y.routed[c]);
        EXPECT_EQ(x.facesRouted[c], y.facesRouted[c]);
      }
    }
  }
  for (int t = 0; t < kTiltBinCount; ++t) {
    for (int m = 0; m < 2; ++m) {
      SCOPED_TRACE(testing::Message() << tiltBinName(t) << (m ? ", missed" : ", found"));
      const AsIsTally &x = a.asIs[t][m], &y = b.asIs[t][m];
      EXPECT_EQ(x.faces, y.faces);
      EXPECT_EQ(x.outside, y.outside);
      EXPECT_EQ(x.frontal, y.frontal);
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(x.first[c], y.first[c]);
        EXPECT_EQ(x.levelFirst[c], y.levelFirst[c]);
        EXPECT_EQ(x.frontalFirst[c], y.frontalFirst[c]);
        EXPECT_EQ(x.frontalLevelFirst[c], y.frontalLevelFirst[c]);
        EXPECT_EQ(x.insideFirst[c], y.insideFirst[c]);
      }
    }
  }
}

TEST(CopyFramingTest, RefusesFramingsOutsideItsRange) {
  CopySettings s;
  EXPECT_EQ(s.eyeSpan, 0.42);  // the trainer's framing unless told otherwise
  EXPECT_EQ(s.eyeHeight, 0.31);
  struct Case {
    double span, height;
    bool ok;
  };
  for (const Case& c : {Case{0.42, 0.31, true}, Case{0.2, 0.05, true}, Case{0.8, 0.6, true},
                        Case{0.19, 0.31, false}, Case{0.81, 0.31, false}, Case{0.42, 0.04, false},
                        Case{0.42, 0.61, false}, Case{0, 0.31, false},
                        Case{std::nan(""), 0.31, false}, Case{0.42, std::nan(""), false}}) {
    SCOPED_TRACE(testing::Message() << c.span << ", " << c.height);
    CopySettings t;
    t.eyeSpan = 0.5;
    t.eyeHeight = 0.3;
    EXPECT_EQ(setCopyFraming(c.span, c.height, &t), c.ok);
    EXPECT_EQ(t.eyeSpan, c.ok ? c.span : 0.5) << "a refused framing leaves the settings";
    EXPECT_EQ(t.eyeHeight, c.ok ? c.height : 0.3);
  }
}

// The window faceCrop cuts for a framing (it puts the point it is given
// 0.31 of the side below the window's top, on the centre line, along the
// face's axes) holds the eye midpoint at (0.5, V) of a side of eye distance
// over K, whichever way the eye line runs; the trainer's framing is the
// trainer's window bit for bit.
TEST(CopyFramingTest, TheFramedWindowPutsTheEyesWhereAsked) {
  constexpr double kPi = 3.14159265358979323846;
  struct Framing {
    double span, height;
  };
  for (double degrees : {0.0, 17.0, 90.0, -35.0, 180.0}) {
    for (const Framing& fr :
         {Framing{0.42, 0.31}, Framing{0.34, 0.22}, Framing{0.50, 0.40}, Framing{0.46, 0.28}}) {
      const double kv[2] = {fr.span, fr.height};
      SCOPED_TRACE(testing::Message() << degrees << " degrees, " << kv[0] << ", " << kv[1]);
      qel::cascade::FaceLabel f;
      const double a = degrees * kPi / 180, iod = 40, ex = 120, ey = 90;
      f.hasEyes = true;
      f.eyeLeft[0] = ex - 0.5 * iod * std::cos(a);
      f.eyeLeft[1] = ey - 0.5 * iod * std::sin(a);
      f.eyeRight[0] = ex + 0.5 * iod * std::cos(a);
      f.eyeRight[1] = ey + 0.5 * iod * std::sin(a);
      qel::cascade::FaceWindow trainers;
      ASSERT_TRUE(qel::cascade::faceWindow(f, &trainers));
      CopySettings s;
      ASSERT_TRUE(setCopyFraming(kv[0], kv[1], &s));
      const qel::cascade::FaceWindow w = framedWindow(trainers, s);
      EXPECT_NEAR(w.size, iod / kv[0], 1e-9);
      EXPECT_EQ(w.angle, trainers.angle);
      // The window's top-left corner, then the eyes in the window's axes.
      const double c = std::cos(w.angle), n = std::sin(w.angle);
      const double du = -0.5 * w.size, dv = -0.31 * w.size;
      const double left = w.cx + c * du - n * dv, top = w.cy + n * du + c * dv;
      const double u = c * (ex - left) + n * (ey - top), v = -n * (ex - left) + c * (ey - top);
      EXPECT_NEAR(u / w.size, 0.5, 1e-9);
      EXPECT_NEAR(v / w.size, kv[1], 1e-9);
      if (kv[0] == 0.42 && kv[1] == 0.31) {
        EXPECT_EQ(w.cx, trainers.cx);
        EXPECT_EQ(w.cy, trainers.cy);
        EXPECT_EQ(w.size, trainers.size);
      }
    }
  }
}

// The window of a framing lies where it says: eyes 30 apart at (45, 30) in
// a 400 x 400 picture; the trainer's window (side 71.4) starts at (9.3, 7.9).
TEST(CopyFramingTest, TheWindowIsPlacedByTheFraming) {
  struct Case {
    double span, height;
    bool inside;
  };
  for (const Case& c : {
           Case{0.42, 0.31, true},
           Case{0.42, 0.40, true},   // top at 30 - 0.40 * 71.4 = 1.4
           Case{0.42, 0.45, false},  // top at 30 - 0.45 * 71.4 = -2.1
           Case{0.34, 0.31, true},   // left at 45 - 0.5 * 88.2 = 0.9
           Case{0.30, 0.22, false},  // left at 45 - 0.5 * 100 = -5
           Case{0.50, 0.40, true},
       }) {
    SCOPED_TRACE(testing::Message() << c.span << ", " << c.height);
    const OneFace face = oneFace(400, 400, 45, 30, 30);
    CopySettings s = settings(0.15);
    ASSERT_TRUE(setCopyFraming(c.span, c.height, &s));
    CopyReport report;
    CopyCounter counter(s);
    ASSERT_TRUE(counter.ok());
    counter.add(face.record, 0, 0, face.picture, false, &report);
    EXPECT_EQ(report.asIs[kTilt0][1].faces, 1);
    EXPECT_EQ(report.asIs[kTilt0][1].outside, c.inside ? 0 : 1);
  }
}

// Named explicitly, the trainer's framing counts every face of real pictures
// exactly as the settings without it do: the option leaves today's counts.
// Another framing routes some of them elsewhere.
TEST(CopyFramingTest, TheTrainersFramingKeepsTodaysCounts) {
  const std::string data = KESTRILON_FACE_DATA;
  std::vector<ImageRecord> records;
  std::string error;
  if (!qel::cascade::loadAnnotations(data + "/annotations.jsonl", &records, &error)) {
    GTEST_SKIP() << "labelled face data not found (" << error << ")";
  }
  CopySettings named = settings(0.15), other = settings(0.15);
  ASSERT_TRUE(setCopyFraming(0.42, 0.31, &named));
  ASSERT_TRUE(setCopyFraming(0.34, 0.22, &other));
  CopyCounter byDefault(settings(0.15)), byName(named), byOther(other);
  ASSERT_TRUE(byDefault.ok() && byName.ok() && byOther.ok());
  CopyReport a, b, c;
  int n = 0, faces = 0;
  for (size_t index = 0; index < records.size(); ++index) {
    const ImageRecord& r = records[index];
    if (r.split != "val" || r.negative || r.faces.empty() || n++ % 40 != 0) continue;
    Luma picture;
    ASSERT_TRUE(qel::cascade::loadLuma(data + "/" + r.file, &picture, &error)) << error;
    for (size_t k = 0; k < r.faces.size(); ++k) {
      const bool found = k % 2 == 0;  // either side of the count, all the same
      byDefault.add(r, index, k, picture, found, &a);
      byName.add(r, index, k, picture, found, &b);
      byOther.add(r, index, k, picture, found, &c);
      ++faces;
    }
  }
  ASSERT_GT(faces, 20);
  expectSameCounts(a, b);
  int differ = 0;
  for (int t = 0; t < kTiltBinCount; ++t) {
    for (int m = 0; m < 2; ++m) {
      for (int q = 0; q < 4; ++q) differ += a.asIs[t][m].first[q] != c.asIs[t][m].first[q];
    }
  }
  EXPECT_GT(differ, 0) << "a larger window with the eyes higher routes every face as before";
}

TEST(CopyCoverageTest, CountsTheFacesTheEvaluationFinds) {
  const std::string data = KESTRILON_FACE_DATA;
  std::vector<ImageRecord> records;
  std::string error;
  if (!qel::cascade::loadAnnotations(data + "/annotations.jsonl", &records, &error)) {
    GTEST_SKIP() << "labelled face data not found (" << error << ")";
  }
  // Every twentieth val picture with faces: crops and whole pictures alike.
  int n = 0;
  const RecordFilter some = [&n](const ImageRecord& r) {
    return r.split == "val" && !r.negative && n++ % 20 == 0;
  };
  std::vector<EvalResult> results;
  ASSERT_TRUE(evaluate(records, data, some,
                       {Detector{"finder", finderDetector(nullptr), finderMapping()}}, &results,
                       &error))
      << error;
  n = 0;
  CopyReport report;
  ASSERT_TRUE(
      measureCopies(records, data, some, nullptr, finderMapping(), settings(0.15), &report, &error))
      << error;
  int faces = 0, found = 0, asIs = 0, genki = 0;
  for (int g = 0; g < kCopyGroupCount; ++g) {
    for (int m = 0; m < 2; ++m) {
      const CopyTally& t = report.groups[g][m];
      faces += t.faces;
      found += m == 0 ? t.faces : 0;
      genki += g != kCopyOther ? t.faces : 0;
      EXPECT_EQ(t.tried, int64_t(t.faces - t.noWindow) * 9) << copyGroupName(g);
      EXPECT_LE(t.made, t.tried);
      EXPECT_LE(t.levelMade, t.faces - t.noWindow);
    }
  }
  for (int b = 0; b < kTiltBinCount; ++b) asIs += report.asIs[b][0].faces + report.asIs[b][1].faces;
  EXPECT_EQ(faces, results[0].all.faces);
  EXPECT_EQ(found, results[0].all.found);
  EXPECT_GT(genki, 0);
  EXPECT_LT(genki, faces);
  int withWindow = 0;
  for (int g = 0; g < kCopyGroupCount; ++g) {
    for (int m = 0; m < 2; ++m)
      withWindow += report.groups[g][m].faces - report.groups[g][m].noWindow;
  }
  EXPECT_EQ(asIs, withWindow);
  // The near-frontal faces with a window: those of the evaluation's first
  // yaw bin, each routed once as shown and once upright.
  int frontal = 0, frontalFound = 0;
  for (int b = 0; b < kTiltBinCount; ++b) {
    for (int m = 0; m < 2; ++m) {
      const AsIsTally& u = report.asIs[b][m];
      EXPECT_LE(u.frontal, u.faces);
      int shown = 0, upright = 0;
      for (int c = 0; c < 4; ++c) {
        shown += u.frontalFirst[c];
        upright += u.frontalLevelFirst[c];
        EXPECT_LE(u.frontalFirst[c], u.first[c]);
        EXPECT_LE(u.frontalLevelFirst[c], u.levelFirst[c]);
      }
      EXPECT_EQ(shown, u.frontal);
      EXPECT_EQ(upright, u.frontal);
      frontal += u.frontal;
      frontalFound += m == 0 ? u.frontal : 0;
    }
  }
  EXPECT_GT(frontal, 0);
  EXPECT_LE(frontal, results[0].bins[kYaw0].faces);
  EXPECT_LE(frontalFound, results[0].bins[kYaw0].found);
  EXPECT_NE(formatCopyReport(report).find("GENKI, unverified"), std::string::npos);
}

}  // namespace
