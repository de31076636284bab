// The evaluation's rules: one-to-one matching by overlap, the box mapping,
// yaw and head tilt binning, the shift test's pictures, and checkpoints
// bound in place of built-in cascades.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "tools/eval/FaceEvalCore.h"

namespace {

using namespace qel::eval;

// The four numbers of a Box are its edges, left, top, right and bottom, not a corner with a width
// and height.
Box square(double left, double top, double side) {
  return Box{left, top, left + side, top + side};
}

// One matching case. The list expected has one entry per label: the index of the detection paired
// with it, or -1 when it gets none. So {-1, 0} says that the first face stays unmatched and the
// second takes detection 0.
struct MatchCase {
  const char* what;
  std::vector<Box> labels;
  std::vector<Box> detections;
  std::vector<int> expected;
};

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

// The overlaps behind the cases, by the formula below: a box at 20 overlaps the face at 0 by 80 /
// 120 = 0.67 and the one at 30 by 90 / 110 = 0.82, so the second face gets it. Of two boxes at 20
// and 5 on one face the second wins with 95 / 105 = 0.90. A side of 60 inside a side of 100 gives
// 3600 / 10000 = 0.36, under the limit although the box lies wholly on the face.
TEST_P(MatchTest, PairsOneToOneFromTheLargestOverlap) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(matchBoxes(c.labels, c.detections, kMatchIou), c.expected) << c.what;
}

// Overlaps of equal squares shifted by d: (100 - d) / (100 + d); 0.4 at
// d = 300 / 7 = 42.857.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTest,
    ::testing::Values(
        MatchCase{"same box", {square(0, 0, 100)}, {square(0, 0, 100)}, {0}},
        MatchCase{"overlap just above 0.4", {square(0, 0, 100)}, {square(42.8, 0, 100)}, {0}},
        MatchCase{"overlap just below 0.4", {square(0, 0, 100)}, {square(42.9, 0, 100)}, {-1}},
        MatchCase{"no detections", {square(0, 0, 100)}, {}, {-1}},
        MatchCase{"one box between two faces goes to the closer one",
                  {square(0, 0, 100), square(30, 0, 100)},
                  {square(20, 0, 100)},
                  {-1, 0}},
        MatchCase{"two boxes on one face: the better one counts",
                  {square(0, 0, 100)},
                  {square(20, 0, 100), square(5, 0, 100)},
                  {1}},
        MatchCase{"the best pair first, the next face takes what is left",
                  {square(0, 0, 100), square(25, 0, 100)},
                  {square(5, 0, 100), square(40, 0, 100)},
                  {0, 1}},
        MatchCase{"a box of another size overlaps too little",
                  {square(0, 0, 100)},
                  {square(0, 0, 60)},
                  {-1}}));

// The offsets count label sides, so the label's side has to be recovered from the detector's box
// before the centre can be moved back. Here the box is 96 x 72 around (248, 136); 96 / 1.2 and 72
// / 0.9 both give 80, and taking off 0.1 x 80 and -0.05 x 80 gives the centre (240, 140).
TEST(BoxMappingTest, UndoesTheRelationItDescribes) {
  const BoxMapping m{0.1, -0.05, 1.2, 0.9};
  const Box label = square(200, 100, 80);
  // The detector's box: centre dx, dy label sides away, sides scaled.
  const double w = 80 * m.sw, h = 80 * m.sh;
  // The label's centre is (200 + 40, 100 + 40).
  const double cx = 240 + m.dx * 80, cy = 140 + m.dy * 80;
  const Box back = m.toLabel(Box{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2});
  EXPECT_NEAR(back.left, label.left, 1e-9);
  EXPECT_NEAR(back.top, label.top, 1e-9);
  EXPECT_NEAR(back.right, label.right, 1e-9);
  EXPECT_NEAR(back.bottom, label.bottom, 1e-9);
  EXPECT_NEAR(iou(back, label), 1.0, 1e-12);
}

TEST(BoxMappingTest, TrainingGeometryOfALabelBoxLaidOnTheEyes) {
  // Eyes 42 apart: the training square has side 100, the eye line 31 below
  // its top.  A label box 10 % larger and 5 px lower gives the relation.
  ImageRecord r;
  // The predicate passed to the fit below selects records by this split; without it the record
  // would not count as a pair.
  r.split = "train";
  FaceLabel f;
  f.hasEyes = true;
  // The eye midpoint is (350, 231), so the training square spans 300 to 400 across and 200 to 300
  // down, with its centre at (350, 250).
  f.eyeLeft[0] = 329, f.eyeLeft[1] = 231;
  f.eyeRight[0] = 371, f.eyeRight[1] = 231;
  const double cx = 350, cy = 200 + 50 + 5, side = 110;
  f.box[0] = cx - side / 2, f.box[1] = cy - side / 2, f.box[2] = cx + side / 2,
  f.box[3] = cy + side / 2;
  r.faces.push_back(f);
  const MappingFit fit =
      fitTrainingGeometry({r}, [](const ImageRecord& x) { return x.split == "train"; });
  // With a single pair the fit has nothing to average or choose between, so the mapping must equal
  // that pair's own relation.
  ASSERT_EQ(fit.pairs, 1);
  EXPECT_NEAR(fit.mapping.dx, 0.0, 1e-9);
  // The relation runs from label to training square: the square's centre lies 5 px above the
  // label's, and offset and sides are divided by the label's side of 110, not by the square's 100.
  EXPECT_NEAR(fit.mapping.dy, -5.0 / 110, 1e-9);
  EXPECT_NEAR(fit.mapping.sw, 100.0 / 110, 1e-9);
  EXPECT_NEAR(fit.mapping.sh, 100.0 / 110, 1e-9);
}

// One yaw case: the inputs copied into a label, then the bin expected and whether it had to come
// from the proxy.
struct YawCase {
  bool hasYaw;
  double yaw;
  bool hasEyes;
  double proxy;
  int bin;
  bool fromProxy;
};

class YawTest : public ::testing::TestWithParam<YawCase> {};

TEST_P(YawTest, BinsByThePoseYawElseByTheProxy) {
  const YawCase& c = GetParam();
  FaceLabel f;
  f.hasYaw = c.hasYaw;
  f.yaw = c.yaw;
  f.hasEyes = c.hasEyes;
  f.yawProxy = c.proxy;
  const YawOfFace y = yawOf(f);
  EXPECT_EQ(y.bin, c.bin) << "yaw " << c.yaw << " proxy " << c.proxy;
  EXPECT_EQ(y.fromProxy, c.fromProxy);
}

// The sign of the yaw is dropped and a bin includes its lower bound: -15.0 is already in kYaw15
// while 14.9 is still in kYaw0. The first case gives a proxy of 0.9 beside a pose yaw of 14.9 to
// show that the pose wins. Without a pose yaw the proxy decides, also by its size alone, and a
// face with neither pose nor eyes is unknown and not marked as coming from the proxy.
INSTANTIATE_TEST_SUITE_P(Cases, YawTest,
                         ::testing::Values(YawCase{true, 14.9, true, 0.9, kYaw0, false},
                                           YawCase{true, -15.0, true, 0.0, kYaw15, false},
                                           YawCase{true, 44.9, false, 0.0, kYaw30, false},
                                           YawCase{true, -45.0, true, 0.0, kYaw45, false},
                                           YawCase{true, 60.0, true, 0.0, kYaw60, false},
                                           YawCase{false, 0.0, true, 0.1, kYaw0, true},
                                           YawCase{false, 0.0, true, -0.25, kYaw30, true},
                                           YawCase{false, 0.0, true, 0.5, kYaw60, true},
                                           YawCase{false, 0.0, false, 0.0, kYawUnknown, false}));

// Head tilt from the eye line: the angle either way, a face upside down at
// 180 degrees, faces without eye centres (or with both at one point)
// unknown.
struct TiltCase {
  bool hasEyes;
  double left[2], right[2];
  int bin;
};

class TiltTest : public ::testing::TestWithParam<TiltCase> {};

// Only the eye centres matter here, so the label's box stays unset. In the cases below the eyes at
// (100, 0) and (0, 1) give a line of about 179.4 degrees, which lands in kTilt30: that last bin
// has no upper end at 40 degrees.
TEST_P(TiltTest, BinsByTheEyeLine) {
  const TiltCase& c = GetParam();
  FaceLabel f;
  f.hasEyes = c.hasEyes;
  f.eyeLeft[0] = c.left[0];
  f.eyeLeft[1] = c.left[1];
  f.eyeRight[0] = c.right[0];
  f.eyeRight[1] = c.right[1];
  EXPECT_EQ(tiltBinOf(f), c.bin) << "tilt " << tiltDegrees(f);
}

// tan 9.9 = 0.1745, tan 10.1 = 0.1781, tan 25 = 0.4663, tan 30.5 = 0.5890.
INSTANTIATE_TEST_SUITE_P(Cases, TiltTest,
                         ::testing::Values(TiltCase{true, {10, 20}, {50, 20}, kTilt0},
                                           TiltCase{true, {0, 0}, {100, 17.45}, kTilt0},
                                           TiltCase{true, {0, 0}, {100, -17.81}, kTilt10},
                                           TiltCase{true, {0, 10}, {100, 10 + 17.81}, kTilt10},
                                           TiltCase{true, {0, 0}, {100, 46.63}, kTilt20},
                                           TiltCase{true, {0, 0}, {100, -58.90}, kTilt30},
                                           TiltCase{true, {100, 0}, {0, 1}, kTilt30},
                                           TiltCase{true, {5, 5}, {5, 5}, kTiltUnknown},
                                           TiltCase{false, {0, 0}, {100, 0}, kTiltUnknown}));

// The shift test moves the picture inside a canvas of constant size, with
// its edges repeated, and the labels with it.
TEST(ShiftTest, PictureAndLabelsMoveTogetherInsideACanvasOfOneSize) {
  Luma p;
  p.width = 5;
  p.height = 4;
  // The 20 values 0, 10, ... 190 all differ, so a pixel fetched from a wrong place cannot pass by
  // chance.
  for (int i = 0; i < 20; ++i) p.pixels.push_back(static_cast<uint8_t>(10 * i));
  ImageRecord r;
  r.width = 5;
  r.height = 4;
  FaceLabel f;
  f.box[0] = 1, f.box[1] = 0, f.box[2] = 4, f.box[3] = 3;
  f.hasEyes = true;
  f.eyeLeft[0] = 1.5, f.eyeLeft[1] = 1.5, f.eyeRight[0] = 3.5, f.eyeRight[1] = 1.5;
  r.faces.push_back(f);
  r.ignore.push_back({0, 1, 2, 3});
  for (int k = 0; k <= 3; ++k) {
    const Luma m = shiftedPicture(p, k, 3);
    // The sizes are asserted before the loops, which index the pixels with a row length of 8. The
    // canvas is the picture plus the largest shift, 5 + 3 by 4 + 3, whatever k is.
    ASSERT_EQ(m.width, 8);
    ASSERT_EQ(m.height, 7);
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 8; ++x) {
        // The source pixel, clamped to the picture's edges. For k = 2, column 0 maps to -2 and
        // repeats column 0, while column 7 maps to 5 and repeats column 4.
        const int sx = std::min(std::max(x - k, 0), 4), sy = std::min(std::max(y - k, 0), 3);
        ASSERT_EQ(m.pixels[size_t(y) * 8 + x], p.pixels[size_t(sy) * 5 + sx])
            << "k " << k << " at " << x << ", " << y;
      }
    }
    const ImageRecord s = shiftedRecord(r, k);
    EXPECT_EQ(s.faces[0].box[0], 1 + k);
    EXPECT_EQ(s.faces[0].box[3], 3 + k);
    EXPECT_EQ(s.faces[0].eyeRight[0], 3.5 + k);
    EXPECT_EQ(s.faces[0].eyeLeft[1], 1.5 + k);
    EXPECT_EQ(s.ignore[0][2], 2 + k);
    // Both eyes move by the same amount, so a shift leaves the tilt bin alone.
    EXPECT_EQ(tiltBinOf(s.faces[0]), kTilt0);
  }
  // A shift outside 0 to the maximum, or a picture without pixels, yields an empty picture.
  EXPECT_TRUE(shiftedPicture(p, 4, 3).pixels.empty());
  EXPECT_TRUE(shiftedPicture(p, -1, 3).pixels.empty());
  EXPECT_TRUE(shiftedPicture(Luma{}, 0, 3).pixels.empty());
}

// The side is 40, so the margin is 10 and the bound is inclusive: edges at 10 and 50 just fit a
// picture of 60, and one pixel less on either axis fails. Moving the left edge to 9.9 fails on
// that side, however large the picture is.
TEST(ShiftTest, InteriorFacesLieAQuarterOfTheirSideInside) {
  FaceLabel f;
  f.box[0] = 10, f.box[1] = 10, f.box[2] = 50, f.box[3] = 50;
  EXPECT_TRUE(interiorFace(f, 60, 60));
  EXPECT_FALSE(interiorFace(f, 59, 60));
  EXPECT_FALSE(interiorFace(f, 60, 59));
  f.box[0] = 9.9;
  EXPECT_FALSE(interiorFace(f, 100, 100));
}

// A model of one stage with one default weak classifier, so that the threshold alone settles the
// outcome: the lowest int32 value lets every window pass, the highest none. The cascade number
// counts from 1, while the set's array counts from 0.
qel::cascade::Model oneStageModel(int cascade, int32_t threshold) {
  qel::cascade::Model m;
  m.cascade = cascade;
  qel::cascade::Stage s;
  s.threshold = threshold;
  s.weak.push_back(qel::cascade::Weak{});
  m.stages.push_back(s);
  return m;
}

TEST(CascadeSetFromModelsTest, ReplacesOnlyTheCheckpointsCascade) {
  CascadeSetFromModels set;
  // Copied by value before the replacement, so that the checks at the end compare against the
  // state from before it.
  const qel_kst_tak_FaceFinderCascadeDesc builtIn2 = set.set()->cascades[1];
  std::string error;
  ASSERT_TRUE(set.replace(oneStageModel(1, std::numeric_limits<int32_t>::min()), &error)) << error;
  EXPECT_TRUE(set.replacedAny());
  // The trained stage and the closing stage that accepts every window.
  EXPECT_EQ(set.set()->cascades[0].stageCount, 2);
  EXPECT_FALSE(cascadeRejectsAll(*set.set(), 0));
  EXPECT_EQ(set.set()->cascades[1].nodes, builtIn2.nodes);
  EXPECT_EQ(set.set()->cascades[1].stageCount, builtIn2.stageCount);
}

TEST(CascadeSetFromModelsTest, AStageNoScoreReachesRejectsAll) {
  CascadeSetFromModels set;
  std::string error;
  ASSERT_TRUE(set.replace(oneStageModel(3, std::numeric_limits<int32_t>::max()), &error)) << error;
  EXPECT_TRUE(cascadeRejectsAll(*set.set(), 2));
}

// 0 and 4 lie just outside the numbers 1 and 3 bound in the tests around this one. A refused model
// must leave the set unmarked, and each number gets a fresh set so that one attempt cannot hide
// the other.
TEST(CascadeSetFromModelsTest, RefusesACheckpointOfNoCascade) {
  for (int cascade : {0, 4}) {
    CascadeSetFromModels set;
    std::string error;
    EXPECT_FALSE(set.replace(oneStageModel(cascade, 0), &error)) << cascade;
    EXPECT_FALSE(set.replacedAny());
  }
}

TEST(FinderSessionTest, AcceptingCascadeGivesSquaresInsideThePicture) {
  // Cascade 1 accepts every window the tree routes to it: on noise the pool
  // fills with square boxes, all inside the picture.
  CascadeSetFromModels set;
  std::string error;
  ASSERT_TRUE(set.replace(oneStageModel(1, std::numeric_limits<int32_t>::min()), &error)) << error;
  Luma p;
  p.width = 320;
  p.height = 240;
  p.pixels.resize(size_t(p.width) * p.height);
  uint32_t s = 12345;
  // A linear congruential generator with a fixed seed, so each run sees the same noise. The
  // unsigned product wraps modulo 2^32 by definition, and the top byte is taken because the low
  // bits of such a generator repeat after short periods.
  for (uint8_t& v : p.pixels) v = uint8_t((s = s * 1103515245u + 12345u) >> 24);
  // The session is bound to one picture size and takes a pointer obtained from the set, which is
  // declared earlier and so is destroyed after it.
  FinderSession session(p.width, p.height, set.set());
  ASSERT_TRUE(session.ok()) << std::hex << session.code();
  const std::vector<Box> boxes = session.detect(p);
  ASSERT_FALSE(boxes.empty());
  for (const Box& b : boxes) {
    EXPECT_EQ(b.width(), b.height());
    // The smallest box allowed is a twentieth of the shorter side, here 240 / 20 = 12.
    EXPECT_GE(b.width(), std::min(p.width, p.height) / 20);
    EXPECT_GE(b.left, 0);
    EXPECT_GE(b.top, 0);
    EXPECT_LE(b.right, p.width);
    EXPECT_LE(b.bottom, p.height);
  }
  // A picture of another size is not this session's.
  Luma other = p;
  // Width and height are swapped, so the pixel count still matches the session's and only the
  // dimensions tell the pictures apart.
  other.width = 240;
  other.height = 320;
  EXPECT_TRUE(session.detect(other).empty());
}

}  // namespace

TEST(TurnTest, PicturesAndLabelsTurnTogether) {
  // A 6 x 4 picture, dark but for one bright pixel at (4, 1).
  Luma p;
  p.width = 6;
  p.height = 4;
  p.pixels.assign(24, 0);
  p.pixels[1 * 6 + 4] = 200;
  ImageRecord r;
  r.width = 6;
  r.height = 4;
  FaceLabel f;
  // A square of side 4 around (3, 2), the centre of the picture.
  f.box[0] = 1, f.box[1] = 0, f.box[2] = 5, f.box[3] = 4;
  f.hasEyes = true;
  f.eyeLeft[0] = 2, f.eyeLeft[1] = 1.5, f.eyeRight[0] = 4, f.eyeRight[1] = 1.5;
  r.faces.push_back(f);
  r.ignore.push_back({0, 0, 2, 1});

  const Luma same = turnedPicture(p, 0);
  EXPECT_EQ(same.width, 6);
  EXPECT_EQ(same.height, 4);
  EXPECT_EQ(same.pixels, p.pixels);
  const ImageRecord unturned = turnedRecord(r, p, 0);
  EXPECT_DOUBLE_EQ(unturned.faces[0].box[0], 1);
  EXPECT_DOUBLE_EQ(unturned.faces[0].eyeRight[0], 4);

  // A quarter turn clockwise on screen: (x, y) -> (H - y, x) for pixel
  // corners, so pixel (4, 1) becomes pixel (2, 4) of a 4 x 6 canvas.
  const Luma q = turnedPicture(p, 90);
  ASSERT_EQ(q.width, 4);
  ASSERT_EQ(q.height, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Pixel (4, 1) covers x from 4 to 5 and y from 1 to 2. Its corners turn to x from 2 to 3 and
      // y from 4 to 5, which is pixel (2, 4); mapping the index itself as if it were a corner
      // would give column 3.
      EXPECT_EQ(q.pixels[size_t(y) * 4 + x], x == 2 && y == 4 ? 200 : 0) << x << ", " << y;
    }
  }
  const ImageRecord t = turnedRecord(r, p, 90);
  EXPECT_EQ(t.width, 4);
  EXPECT_EQ(t.height, 6);
  // The left eye (2, 1.5) goes to (4 - 1.5, 2) and the right eye (4, 1.5) to (2.5, 4).
  EXPECT_NEAR(t.faces[0].eyeLeft[0], 2.5, 1e-9);
  EXPECT_NEAR(t.faces[0].eyeLeft[1], 2, 1e-9);
  EXPECT_NEAR(t.faces[0].eyeRight[1], 4, 1e-9);
  // The box stays a 4 x 4 square around the turned centre (3, 2) -> (2, 3).
  EXPECT_NEAR(t.faces[0].box[0], 0, 1e-9);
  EXPECT_NEAR(t.faces[0].box[3], 5, 1e-9);
  // The eye line now runs straight down, a tilt of 90 degrees, which belongs to the last bin.
  EXPECT_EQ(tiltBinOf(t.faces[0]), kTilt30);
  // Ignored boxes keep covering what they covered: (0, 0)-(2, 1) -> (3, 0)-(4, 2).
  EXPECT_NEAR(t.ignore[0][0], 3, 1e-9);
  // Unlike a face's box, which keeps its side around the turned centre, an ignored box takes the
  // extent of its turned corners, so its 2 x 1 becomes 1 x 2.
  EXPECT_NEAR(t.ignore[0][1], 0, 1e-9);
  EXPECT_NEAR(t.ignore[0][2], 4, 1e-9);
  EXPECT_NEAR(t.ignore[0][3], 2, 1e-9);

  // A level face turned by 25 degrees lands in the 20-30 bin, either way.
  EXPECT_EQ(tiltBinOf(turnedRecord(r, p, 25).faces[0]), kTilt20);
  EXPECT_EQ(tiltBinOf(turnedRecord(r, p, -25).faces[0]), kTilt20);
  EXPECT_TRUE(turnedPicture(Luma{}, 10).pixels.empty());
}
