// SG registration: the box model of every direction; a frame that shows the
// mean face in the box, straight or moved by a known similarity, in every
// direction, gives the table points through the box model and the
// similarity; the getters; a new mean face taken as the detector's base; the
// front of type 0 inside exactly its reported heap, also when the heap runs
// out; stored outputs that both ABIs must give bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "align/ImageUint8MvecDetect.h"
#include "face/register/FaceReg.h"
#include "face/register/FaceRegAvgFaceTables.h"
#include "face/register/FaceRegClip.h"
#include "face/register/FaceRegSG.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using facereg::AlignedFace;
using facereg::Frame;
using facereg::TestHeap;
// The tests below also write the side as 60 and the centre as 29.5, the midpoint of pixel indices
// 0 to 59, so a mean face of another size needs those literals changed as well.
constexpr int32_t kSide = qel::kSgMeanFaceSide;

// An affine map in double, x' = a x + b y + c, y' = d x + e y + f.
struct Affine {
  double a, b, c, d, e, f;
  // The models hold all six coefficients in units of 1/32768, the offsets too: 65536 becomes 2.0
  // frame pixels per mean-face pixel, and 100 << 15 becomes an offset of 100 pixels.
  static Affine of(const qel_kst_tak_Mvec6F32& m) {
    return {m.a / 32768.0, m.b / 32768.0, m.c / 32768.0,
            m.d / 32768.0, m.e / 32768.0, m.f / 32768.0};
  }
  // The constant terms carry the centre through the rotation, so that (cx, cy) itself moves by
  // exactly (tx, ty). With scale 1.08 about 29.5 and no rotation, c is 29.5 - 31.86 = -2.36, and x
  // = 29.5 maps back to 29.5. With y pointing down, a positive angle turns the x axis towards
  // positive y.
  static Affine similarity(double scale, double degrees, double tx, double ty, double cx,
                           double cy) {
    // About (cx, cy): p' = R (p - c) + c + t.
    const double r = degrees * M_PI / 180, ca = scale * std::cos(r), sa = scale * std::sin(r);
    return {ca, -sa, cx + tx - ca * cx + sa * cy, sa, ca, cy + ty - sa * cx - ca * cy};
  }
  // The linear parts multiply, and q's offset passes through this map's linear part before this
  // map's own offset is added. The order matters: a shift in q is scaled and turned by this map.
  Affine after(const Affine& q) const {  // this after q
    return {a * q.a + b * q.d, a * q.b + b * q.e, a * q.c + b * q.f + c,
            d * q.a + e * q.d, d * q.b + e * q.e, d * q.c + e * q.f + f};
  }
  void apply(double x, double y, double* ox, double* oy) const {
    *ox = a * x + b * y + c;
    *oy = d * x + e * y + f;
  }
  // Needs a non-zero determinant, which is not tested here. The offset is the old one taken
  // through the inverted linear part and negated, so applying the map and then its inverse returns
  // the starting point.
  Affine inverse() const {
    const double det = a * e - b * d;
    const double ia = e / det, ib = -b / det, id = -d / det, ie = a / det;
    return {ia, ib, -(ia * c + ib * f), id, ie, -(id * c + ie * f)};
  }
};

// A grey frame showing the mean face through m (mean-face pixels to frame
// pixels), bilinear, on a flat 128 background.
Frame meanFaceFrame(int32_t w, int32_t h, const Affine& m) {
  Frame frame(w, h, 128);
  // Drawing goes backwards, from each frame pixel to its place in the mean face. Going forwards
  // would leave holes, since the boxes used here spread one mean-face pixel over more than one
  // frame pixel.
  const Affine inv = m.inverse();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      double u, v;
      inv.apply(x, y, &u, &v);
      // Beyond the centres of the outermost pixels there is nothing to interpolate with, so the
      // frame keeps its background there.
      if (u < 0 || v < 0 || u > kSide - 1 || v > kSide - 1) continue;
      // Capping at kSide - 2 keeps the right and lower neighbours inside the table. At u = 59, x0
      // is 58 and fx is 1, so column 59 gets the full weight and no column 60 is read.
      const int x0 = std::min(int(u), kSide - 2), y0 = std::min(int(v), kSide - 2);
      const double fx = u - x0, fy = v - y0;
      auto at = [](int i, int j) { return double(qel::sgMeanFace60[j * kSide + i]); };
      const double value = (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x0 + 1, y0) +
                           (1 - fx) * fy * at(x0, y0 + 1) + fx * fy * at(x0 + 1, y0 + 1);
      // The four weights are non-negative and sum to 1, so the rounded value stays within the
      // range of the table's bytes.
      frame.at(x, y) = uint8_t(std::lround(value));
    }
  }
  return frame;
}

TEST(FaceRegSG, BoxModelPlacesTheMeanFaceGridInTheBoxForEveryDirection) {
  const RectInt32 box{100, 60, 220, 180};  // 120 x 120, centre (160, 120)
  struct Case {
    int32_t direction;
    qel_kst_tak_Mvec6F32 model;
    int32_t x00, y00;  // where mean-face pixel (0, 0) lands
  };
  // The box is 120 wide for 60 mean-face pixels, hence 2.0, or 65536. An axis that runs backwards
  // starts one pixel inside the box's exclusive edge: in direction 2, y' = -2x + 179, so x = 0
  // lands on 179 and x = 59 on 61.
  const Case cases[] = {
      {1, {65536, 0, 100 << 15, 0, 65536, 60 << 15}, 100, 60},
      {2, {0, 65536, 100 << 15, -65536, 0, (180 << 15) - 32768}, 100, 179},
      {4, {-65536, 0, (220 << 15) - 32768, 0, -65536, (180 << 15) - 32768}, 219, 179},
      {8, {0, -65536, (220 << 15) - 32768, 65536, 0, 60 << 15}, 219, 60},
      {3, {65536, 0, 100 << 15, 0, 65536, 60 << 15}, 100, 60},  // any other: upright
  };
  for (const Case& k : cases) {
    const qel_kst_tak_Mvec6F32 m = qel::faceRegSGBoxModel(box, k.direction, kSide, kSide);
    // A bytewise comparison leaves no tolerance: each of the six coefficients must match to the
    // last bit.
    EXPECT_EQ(std::memcmp(&m, &k.model, sizeof m), 0) << "direction " << k.direction;
    int32_t x = 0, y = 0;
    qel_kst_tak_Mvec6F32_trans(&m, &x, &y, 0, 0);
    EXPECT_EQ(x, k.x00) << k.direction;
    EXPECT_EQ(y, k.y00) << k.direction;
  }
  // Odd sizes and centres truncate toward zero; huge boxes clamp instead of
  // wrapping.
  const qel_kst_tak_Mvec6F32 odd = qel::faceRegSGBoxModel(RectInt32{-7, -3, 54, 60}, 1, 60, 60);
  // The box is 61 wide, but the halved width is truncated and doubled again, so the model covers
  // 60 pixels: 1966080 / 60 = 32768, exactly one frame pixel per mean-face pixel.
  EXPECT_EQ(odd.a, (30 << 16) / 60);    // hw = 61 / 2 = 30
  // The left edge comes from the truncated centre and half width, here -7. It is multiplied rather
  // than shifted because shifting a negative value left is undefined before C++20.
  EXPECT_EQ(odd.c, (23 - 30) * 32768);  // cx = 47 / 2 = 23
  // Height 63 shrinks to 62 in the same way, and the division truncates too: 2031616 / 60 gives
  // 33860.
  EXPECT_EQ(odd.e, (62 << 15) / 60);    // cy = 28, hh = 31: T = -3, B = 59
  // The width of 4000000000 does not fit 32 bits. Direction 4 reverses x, so the scale is negative
  // and the offset positive, and one box reaches both ends of the clamp.
  const qel_kst_tak_Mvec6F32 huge =
      qel::faceRegSGBoxModel(RectInt32{-2000000000, 0, 2000000000, 100}, 4, 60, 60);
  EXPECT_EQ(huge.a, INT32_MIN);
  EXPECT_EQ(huge.c, INT32_MAX);
}

// Gives each test a started front of the SG type on a heap of exactly the reported size, so a test
// here also fails if the front needs more memory than it reports. The front lives on heap_, so
// TearDown destructs it while the heap member still exists.
class FaceRegSGFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front_, heap_.get(), QEL_FACE_REG_TYPE_SG), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_init(&front_), QEL_OK);
  }
  // googletest calls TearDown even when an ASSERT in SetUp fails, so this can meet a front whose
  // construction did not succeed; front_ is value-initialised for that reason to start from a
  // defined state.
  void TearDown() override { qel_kst_tak_destruct_FaceReg(&front_); }
  // The cast is unchecked and holds because SetUp constructs the front with the SG type. It gives
  // the tests the model, the start flag and the detector, which they compare directly.
  qel_kst_tak_FaceRegSG& sg() { return *static_cast<qel_kst_tak_FaceRegSG*>(front_.instance); }

  TestHeap heap_{uint32_t(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_SG))};
  qel_kst_tak_FaceReg front_{};
};

// The process call receives only the frame, the plain box and the direction. The similarity drawn
// into the frame is withheld, so the landmarks can meet the bounds in the moved cases only if the
// detector recovers it.
TEST_F(FaceRegSGFrames, TheMeanFaceMovedByASimilarityGivesTheMovedTablePoints) {
  const RectInt32 box{100, 60, 220, 180};
  struct Case {
    int32_t direction;
    double scale, degrees, tx, ty;  // in mean-face pixels about its centre
  };
  // The moves are small: scales from 0.93 to 1.08, angles from -4 to 5 degrees and shifts up to
  // 1.5 mean-face pixels, which is 3 frame pixels in this box. Each direction also has an unmoved
  // case.
  const Case cases[] = {
      {1, 1.00, 0, 0, 0}, {1, 1.00, 0, 1.5, -1.0}, {1, 1.08, 0, 0, 0}, {1, 0.93, 0, 1, 1},
      {1, 1.00, 5, 0, 0}, {1, 1.05, -4, -1, 0.5},  {2, 1.00, 0, 0, 0}, {2, 1.04, 3, 1, 0},
      {4, 1.00, 0, 0, 0}, {4, 0.96, -3, 0, -1},    {8, 1.00, 0, 0, 0}, {8, 1.03, 4, -1, 1},
  };
  for (const Case& k : cases) {
    const Affine boxModel = Affine::of(qel::faceRegSGBoxModel(box, k.direction, kSide, kSide));
    // The similarity acts first, in mean-face pixels, and the box model then carries the result
    // into the frame. Swapped, the shift would count in frame pixels and the turn would be about
    // frame point (29.5, 29.5).
    const Affine truth =
        boxModel.after(Affine::similarity(k.scale, k.degrees, k.tx, k.ty, 29.5, 29.5));
    Frame frame = meanFaceFrame(320, 240, truth);
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &box, k.direction), QEL_OK);
    qel_kst_tak_FaceRegCoords c;
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &c), QEL_OK);
    double sum = 0, worst = 0;
    for (int i = 0; i < QEL_FACE_REG_SG_POINT_NUM; ++i) {
      double x, y;
      truth.apply(qel::kFaceRegSGPoints[i][0], qel::kFaceRegSGPoints[i][1], &x, &y);
      // The landmarks are whole pixels while the truth is not, so rounding to nearest can by
      // itself cost up to half a pixel on each axis, about 0.71 in distance. The bounds below
      // include that share.
      const double e = std::hypot(c.points[i].x - x, c.points[i].y - y);
      sum += e;
      worst = std::max(worst, e);
    }
    // Frame pixels; the box holds two per mean-face pixel.
    EXPECT_LT(sum / QEL_FACE_REG_SG_POINT_NUM, 1.0)
        << "direction " << k.direction << " scale " << k.scale << " degrees " << k.degrees;
    // No single point may be off by a whole mean-face pixel, while the mean must stay under half
    // of one.
    EXPECT_LT(worst, 2.0) << "direction " << k.direction << " scale " << k.scale << " degrees "
                          << k.degrees;
    // This type fills just the leading points of the shared structure. The test leaves c
    // uninitialised, so zeros in the rest have to be written by getCoords.
    for (int i = QEL_FACE_REG_SG_POINT_NUM; i < QEL_FACE_REG_POINT_NUM; ++i) {
      EXPECT_EQ(c.points[i].x, 0);
      EXPECT_EQ(c.points[i].y, 0);
    }
  }
}

TEST_F(FaceRegSGFrames, GettersFollowTheModel) {
  const RectInt32 box{40, 20, 160, 140};
  Frame frame = meanFaceFrame(200, 180,
                              Affine::of(qel::faceRegSGBoxModel(box, 1, kSide, kSide))
                                  .after(Affine::similarity(1.04, 3, 1, 0, 29.5, 29.5)));
  ASSERT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &box, 1), QEL_OK);
  // Kept as a copy, so that the getters are compared with the model as process left it, even if a
  // getter were to change it.
  const qel_kst_tak_Mvec6F32 model = sg().model;
  qel_kst_tak_Mvec6F32 mvec;
  ASSERT_EQ(qel_kst_tak_FaceReg_getMvec(&front_, &mvec), QEL_OK);
  // getMvec answers for a face of side 1 instead of 60 pixels: the linear terms grow by 60 while
  // the offsets stay. A scale of 2.0 comes back as 65536 * 60 = 3932160.
  EXPECT_EQ(mvec.a, model.a * 60);
  EXPECT_EQ(mvec.b, model.b * 60);
  EXPECT_EQ(mvec.c, model.c);
  EXPECT_EQ(mvec.d, model.d * 60);
  EXPECT_EQ(mvec.e, model.e * 60);
  EXPECT_EQ(mvec.f, model.f);
  // The table points through the model, rounded.
  qel_kst_tak_FaceRegCoords c;
  ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front_, &c), QEL_OK);
  for (int i = 0; i < QEL_FACE_REG_SG_POINT_NUM; ++i) {
    int32_t x = 0, y = 0;
    // Uses the integer transform itself instead of Affine, so the points must match exactly,
    // rounding included.
    qel_kst_tak_Mvec6F32_trans(&model, &x, &y, qel::kFaceRegSGPoints[i][0],
                               qel::kFaceRegSGPoints[i][1]);
    EXPECT_EQ(c.points[i].x, x) << i;
    EXPECT_EQ(c.points[i].y, y) << i;
  }
  // The aligned face is face clipping through the model scaled to its pixels.
  AlignedFace face(60, 0), expected(60, 0);
  ASSERT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front_, &frame.image, &face.image), QEL_OK);
  qel_kst_tak_Mvec6F32 scaled = mvec;
  // The linear terms were just shown to be multiples of 60, so these integer divisions lose
  // nothing and bring back the model.
  scaled.a /= 60, scaled.b /= 60, scaled.d /= 60, scaled.e /= 60;
  ASSERT_EQ(qel_kst_tak_FaceRegSG_clipFace(&expected.image, &frame.image, &scaled), QEL_OK);
  EXPECT_EQ(face.pixels, expected.pixels);
  // The front maps the landmarks onto the aligned face's pixels.
  qel_kst_tak_FaceRegCoords aligned;
  ASSERT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front_, &aligned), QEL_OK);
  // Alignment takes the 1.04 scale, the 3 degree turn and the shift out again, so the points
  // should return to their table places. The margin of 2 leaves room for the detector's fit and
  // for rounding.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(aligned.points[i].x, qel::kFaceRegSGPoints[i][0], 2) << i;
    EXPECT_NEAR(aligned.points[i].y, qel::kFaceRegSGPoints[i][1], 2) << i;
  }
  // An empty aligned face is not written.
  qel_kst_tak_Image empty;
  qel_kst_tak_construct_Image(&empty, nullptr);
  empty.format = QEL_FORMAT_UINT8;
  EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front_, &frame.image, &empty), QEL_OK);
}

// The started flag links the two calls: an accepted setAveFace clears it, and the following
// process sets it again after taking the new face as its base. A refused call must leave both the
// flag and the face alone.
TEST_F(FaceRegSGFrames, ANewMeanFaceBecomesTheBaseOfTheNextProcess) {
  const RectInt32 box{40, 20, 160, 140};
  Frame frame = meanFaceFrame(200, 180, Affine::of(qel::faceRegSGBoxModel(box, 1, kSide, kSide)));
  ASSERT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &box, 1), QEL_OK);
  EXPECT_EQ(sg().started, 1);
  // The mean face mirrored left to right.
  std::vector<uint8_t> mirrored(kSide * kSide);
  // Column x takes column 59 - x of the same row, which gives a valid face picture whose bytes
  // differ from the built-in one.
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      mirrored[y * kSide + x] = qel::sgMeanFace60[y * kSide + (kSide - 1 - x)];
  qel_kst_tak_Image face;
  qel_kst_tak_construct_Image(&face, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&face, kSide, kSide, mirrored.data(), QEL_FORMAT_UINT8), QEL_OK);
  // Refused: no image, a colour image, the mean face itself; nothing changes.
  std::vector<uint8_t> rgb(kSide * kSide * 3, 0);
  qel_kst_tak_Image colour;
  qel_kst_tak_construct_Image(&colour, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&colour, kSide, kSide, rgb.data(), QEL_FORMAT_RGB888), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_setAveFace(&sg(), nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_setAveFace(&sg(), &colour), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_setAveFace(&sg(), &sg().meanFace), QEL_ERROR_PARAM);
  EXPECT_EQ(sg().started, 1);
  // This compares addresses, not pixels: the mean face still points straight at the built-in
  // table.
  EXPECT_EQ(sg().meanFace.plane0, qel::sgMeanFace60);

  ASSERT_EQ(qel_kst_tak_FaceRegSG_setAveFace(&sg(), &face), QEL_OK);
  EXPECT_EQ(sg().started, 0);
  EXPECT_NE(sg().meanFace.plane0, qel::sgMeanFace60);
  // The frame still shows the unmirrored face, so the landmarks would mean little here; just the
  // result code and the flag are tested.
  ASSERT_EQ(qel_kst_tak_FaceReg_process(&front_, &frame.image, &box, 1), QEL_OK);
  EXPECT_EQ(sg().started, 1);
  // The base is the new face as the detector prepares its level 0.
  TestHeap scratch(1 << 16);
  face.heap = scratch.get();  // the normalisation's table comes from the source's heap
  qel_kst_tak_Image expected;
  qel_kst_tak_construct_Image(&expected, scratch.get());
  ASSERT_EQ(qel_kst_tak_ImageUint8_normForMvecDetect(&expected, &face), QEL_OK);
  const qel_kst_tak_Image& base = sg().detector.baseImages[0];
  // Rows are compared one at a time because the two images may have different pitches, and bytes
  // beyond kSide in a row are not pixels.
  for (int y = 0; y < kSide; ++y) {
    ASSERT_EQ(
        std::memcmp(base.plane0 + y * base.pitch0, expected.plane0 + y * expected.pitch0, kSide), 0)
        << "row " << y;
  }
  // expected was constructed on scratch, so it is emptied while that heap still exists.
  qel_kst_tak_Image_init(&expected, 0, 0, nullptr, QEL_FORMAT_NONE);
}

TEST(FaceRegSG, TheFrontRunsInsideExactlyItsReportedHeapAndGivesItAllBack) {
  const int32_t size = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_SG);
  ASSERT_GT(size, 0);
  // The frame is drawn for the first box upright. The other boxes, 60 x 60 and the whole 200 x 180
  // frame, and the other directions see a misplaced face, so result codes and heap use are
  // checked, not landmarks.
  const RectInt32 boxes[] = {{40, 20, 160, 140}, {10, 10, 70, 70}, {0, 0, 200, 180}};
  Frame frame =
      meanFaceFrame(200, 180, Affine::of(qel::faceRegSGBoxModel(boxes[0], 1, kSide, kSide)));
  {
    TestHeap heap{uint32_t(size)};
    // The largest free block is the baseline for the end of the block. It returns to this value
    // only when everything has been given back and the free pieces have merged, so it shows
    // fragmentation as well as leaks.
    const uint32_t before = heap.largestBlock();
    qel_kst_tak_FaceReg front;
    ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_SG), QEL_OK);
    // The second round initialises a front that has already processed frames; it must fit the same
    // heap and leave nothing behind.
    for (int start = 0; start < 2; ++start) {
      ASSERT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
      for (const RectInt32& box : boxes) {
        for (int32_t direction : {1, 2, 4, 8}) {
          qel_kst_tak_FaceRegCoords c;
          AlignedFace face;
          EXPECT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &box, direction), QEL_OK);
          EXPECT_EQ(qel_kst_tak_FaceReg_getCoords(&front, &c), QEL_OK);
          EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front, &c), QEL_OK);
          EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front, &frame.image, &face.image), QEL_OK);
        }
      }
    }
    EXPECT_LE(heap.highWater(), uint32_t(size));
    qel_kst_tak_destruct_FaceReg(&front);
    EXPECT_EQ(heap.largestBlock(), before);
  }
  {
    // With a heap of exactly the reported size, too great a need shows up as a failed call. Twice
    // the size lets the high water mark rise past the reported figure, so an underestimate can be
    // read off directly.
    TestHeap heap{uint32_t(size) * 2};
    qel_kst_tak_FaceReg front;
    ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_SG), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
    qel_kst_tak_FaceRegCoords c;
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &boxes[0], 1), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front, &c), QEL_OK);
    std::printf("SG front: %d bytes reported, high water %u\n", size, heap.highWater());
    EXPECT_LE(heap.highWater(), uint32_t(size));
    qel_kst_tak_destruct_FaceReg(&front);
  }
  // Smaller heaps: codes, never a crash, and nothing kept after destruction.
  for (int32_t bytes = 0; bytes < size; bytes += std::max(size / 40, 1)) {
    TestHeap heap{uint32_t(bytes)};
    const uint32_t before = heap.largestBlock();
    qel_kst_tak_FaceReg front;
    // A failed construction must already have returned its memory, because destruct is not called
    // on this path.
    if (qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_SG) != QEL_OK) {
      EXPECT_EQ(heap.largestBlock(), before) << bytes;
      continue;
    }
    // Result codes are bit flags and are ORed, so the later calls still run after a failure and
    // the allocation bit stays visible among other errors.
    QelResult rc = qel_kst_tak_FaceReg_init(&front);
    rc |= qel_kst_tak_FaceReg_process(&front, &frame.image, &boxes[0], 1);
    qel_kst_tak_FaceRegCoords c;
    rc |= qel_kst_tak_FaceReg_getAlignedCoords(&front, &c);
    // Success is accepted here: a heap somewhat below the reported size may still be enough for
    // this one box and direction.
    if (rc != QEL_OK) {
      EXPECT_NE(rc & QEL_ERROR_MALLOC, 0u) << bytes;
    }
    qel_kst_tak_destruct_FaceReg(&front);
    EXPECT_EQ(heap.largestBlock(), before) << bytes;
  }
}

// Calls the SG functions directly, without the front in between. The refused calls run on a
// constructed object, which must still work afterwards for the last process.
TEST(FaceRegSG, RefusesMissingArguments) {
  TestHeap heap{uint32_t(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_SG))};
  qel_kst_tak_FaceRegSG sg;
  EXPECT_EQ(qel_kst_tak_construct_FaceRegSG(nullptr, heap.get()), QEL_ERROR_PARAM);
  ASSERT_EQ(qel_kst_tak_construct_FaceRegSG(&sg, heap.get()), QEL_OK);
  Frame frame(64, 64);
  const RectInt32 box{8, 8, 56, 56};
  qel_kst_tak_FaceRegCoords c;
  qel_kst_tak_Mvec6F32 m;
  EXPECT_EQ(qel_kst_tak_FaceRegSG_initialize(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_process(nullptr, &frame.image, &box, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_process(&sg, nullptr, &box, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_process(&sg, &frame.image, nullptr, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_getCoords(&sg, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_getCoords(nullptr, &c), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_getMvec(&sg, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_getMvec(nullptr, &m), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_getAlignedFace(&sg, &frame.image, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_destruct_FaceRegSG(nullptr), QEL_ERROR_PARAM);
  // Before initialize the first process begins the detector itself.
  EXPECT_EQ(qel_kst_tak_FaceRegSG_process(&sg, &frame.image, &box, 1), QEL_OK);
  EXPECT_EQ(qel_kst_tak_destruct_FaceRegSG(&sg), QEL_OK);
}

// Outputs stored from a run; the 32-bit and 64-bit builds must give exactly
// these (the detector's fits go through the software Double routines).
TEST(FaceRegSG, StoredOutputsOfBothAbis) {
  struct Case {
    int32_t direction;
    double scale, degrees, tx, ty;
    qel_kst_tak_Mvec6F32 model;
    // Points 0 and 1 as x, y, x, y.
    int32_t eyes[4];
  };
  // These rows are the detector's fits, not the box model. In the first case the 96 pixel box
  // alone would give 3145728 / 60 = 52428 for the scale and 36 << 15 = 1179648 for the x offset,
  // while the stored values are 52313 and 1182105.
  const Case cases[] = {
      {1, 1.00, 0.0, 0.0, 0.0, {52313, 0, 1182105, -52, 52313, 789708}, {66, 56, 100, 56}},
      {1, 1.06, 4.0, 1.5, -1.0, {55487, -3379, 1269328, 3327, 55487, 539913}, {69, 52, 104, 54}},
      {2, 0.95, -3.0, -1.0, 0.5, {-2304, 49293, 1361056, -49324, -2254, 3933811}, {70, 90, 69, 58}},
      {4, 1.03, 2.0, 0.5, 1.0, {-53678, 1587, 4259008, -1537, -53678, 3930123}, {100, 86, 65, 85}},
      {8, 1.00, -5.0, 0.0, -1.5, {4353, -52090, 4239750, 52057, 4299, 666858}, {100, 53, 103, 87}},
  };
  TestHeap heap{uint32_t(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_SG))};
  qel_kst_tak_FaceReg front;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_SG), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
  const RectInt32 box{36, 24, 132, 120};
  // One front takes the cases in turn without a new init, so its detector carries on from one
  // direction to the next.
  for (const Case& k : cases) {
    const Affine truth = Affine::of(qel::faceRegSGBoxModel(box, k.direction, kSide, kSide))
                             .after(Affine::similarity(k.scale, k.degrees, k.tx, k.ty, 29.5, 29.5));
    // The input is drawn in the host's floating point and rounded to bytes. A build that rounds
    // one pixel differently would feed the detector another picture, so a mismatch below can start
    // here too.
    Frame frame = meanFaceFrame(176, 150, truth);
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &box, k.direction), QEL_OK);
    qel_kst_tak_FaceRegCoords c;
    ASSERT_EQ(qel_kst_tak_FaceReg_getCoords(&front, &c), QEL_OK);
    const qel_kst_tak_Mvec6F32& m = static_cast<qel_kst_tak_FaceRegSG*>(front.instance)->model;
    EXPECT_EQ(std::memcmp(&m, &k.model, sizeof m), 0) << "direction " << k.direction;
    EXPECT_EQ(c.points[0].x, k.eyes[0]);
    EXPECT_EQ(c.points[0].y, k.eyes[1]);
    EXPECT_EQ(c.points[1].x, k.eyes[2]);
    EXPECT_EQ(c.points[1].y, k.eyes[3]);
  }
  qel_kst_tak_destruct_FaceReg(&front);
}

// Boxes and frames outside what the engine passes: empty, reversed, huge or
// far outside the frame, directions outside the four, a frame too small for
// the 5 x 5 block, a format without luminance.  No crash, no access outside
// the images (the sanitizer builds), the heap within its size.
TEST(FaceRegSG, OddBoxesAndFramesAreSurvived) {
  const int32_t size = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_SG);
  TestHeap heap{uint32_t(size)};
  qel_kst_tak_FaceReg front;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), QEL_FACE_REG_TYPE_SG), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
  Frame frame(96, 80);
  // A repeatable texture with steps of 7 per column and 13 per row, wrapping at 256: x = 36, y = 1
  // gives 265, stored as 9.
  for (int32_t y = 0; y < 80; ++y)
    for (int32_t x = 0; x < 96; ++x) frame.at(x, y) = uint8_t((x * 7 + y * 13) & 0xFF);
  Frame tiny(4, 4);
  // bgrFrame points into this vector, which therefore has to outlive it.
  std::vector<uint8_t> bgr(96 * 80 * 3, 77);
  qel_kst_tak_Image bgrFrame;
  qel_kst_tak_construct_Image(&bgrFrame, nullptr);
  ASSERT_EQ(qel_kst_tak_Image_init(&bgrFrame, 96, 80, bgr.data(), QEL_FORMAT_BGR888), QEL_OK);
  // The second box has its edges swapped, the fifth has a width that overflows 32 bits, the sixth
  // overhangs the 96 x 80 frame by 2 pixels on every side, and the last is just 2 x 2.
  const RectInt32 boxes[] = {
      {0, 0, 0, 0},
      {60, 60, 20, 20},
      {-500, -500, -400, -400},
      {1000, 1000, 1200, 1200},
      {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
      {-2, -2, 98, 82},
      {10, 10, 12, 12},
  };
  for (const qel_kst_tak_Image* f : {&frame.image, &tiny.image, &bgrFrame}) {
    for (const RectInt32& box : boxes) {
      for (int32_t direction : {0, 1, 2, 4, 8, -1, 16}) {
        qel_kst_tak_FaceRegCoords c;
        // A fresh face per run keeps its 60 x 60 pixels in an allocation of their own, so a
        // sanitizer can catch a write beyond them.
        AlignedFace face;
        // The result is ignored because some of these inputs may rightly be refused. getCoords
        // must still answer QEL_OK afterwards, whatever process returned.
        qel_kst_tak_FaceReg_process(&front, f, &box, direction);
        EXPECT_EQ(qel_kst_tak_FaceReg_getCoords(&front, &c), QEL_OK);
        qel_kst_tak_FaceReg_getAlignedCoords(&front, &c);
        qel_kst_tak_FaceReg_getAlignedFace(&front, f, &face.image);
      }
    }
  }
  EXPECT_LE(heap.highWater(), uint32_t(size));
  qel_kst_tak_destruct_FaceReg(&front);
}

}  // namespace
