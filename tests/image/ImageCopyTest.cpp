// Rectangle and whole-image copies on guard-filled planes with pitch slack:
// a per-pixel reference for every format with a copy rule, the refusals
// (which write nothing), and the whole-image copies of both copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "image/ImageCopy.h"
#include "image/ImageRecordTestSupport.h"

namespace {

using imagetest::CodecCopy;
using imagetest::EngineCopy;
using imagetest::GuardedPlane;
using imagetest::HeapFixture;

// Both ends are included, so in(f, 15, 22) covers eight formats.
bool in(int f, int lo, int hi) {
  return f >= lo && f <= hi;
}
// Format 25 lies inside the 24..28 range of the two-plane formats, so the three-plane test has to
// come first.
int planesOf(int f) {
  return (f == 23 || f == 25 || f == 35) ? 3 : (f >= 24 && f <= 28) ? 2 : 1;
}

// The bytes of plane p that describe pixel (x, y): row, first byte, count.
struct Bytes {
  // first and count are in bytes, not pixels. Neighbouring pixels can share the same bytes.
  int row, first, count;
};

// The format loop in MatchesThePixelReferenceForEveryFormat runs one past this range, so 58
// exercises the refusal for a format without a rule.
bool hasCopyRule(int f) {
  return in(f, 0, 57);
}

// Integer division sends all pixels of a group to the same bytes. For a format in 15..22, pixels 4
// and 5 both give first = 4 * 2 = 8 with count 4; for 44..47, pixel 6 gives 5 * (6 / 4) = 5 with
// count 5. The ranges are tested in order, and what is left after them is either a one-byte format
// or a plane of a multi-plane format.
Bytes pixelBytes(int f, int p, int x, int y) {
  if (f == 0 || in(f, 40, 43) || in(f, 48, 55)) return {y, 2 * x, 2};
  if (f == 1 || f == 2 || in(f, 29, 34)) return {y, 3 * x, 3};
  if (in(f, 3, 14) || f == 57) return {y, 4 * x, 4};
  if (in(f, 15, 22)) return {y, 4 * (x / 2), 4};  // the pixel's whole pair
  if (in(f, 44, 47)) return {y, 5 * (x / 4), 5};  // the pixel's whole group of four
  // Catches the luma plane of the multi-plane formats, the remaining one-plane formats, and all
  // three planes of format 35, whose chroma is not subsampled.
  if (p == 0 || f == 35) return {y, x, 1};
  // These three formats keep one chroma row for two luma rows, so luma rows 2 and 3 both map to
  // chroma row 1. The other chroma formats keep a chroma row per luma row.
  const bool half = f == 25 || f == 26 || f == 28;
  const int row = half ? y / 2 : y;
  if (f == 23 || f == 25) return {row, x / 2, 1};
  return {row, 2 * (x / 2), 2};  // semiplanar chroma pair
}

// Alignment of left/dstX and top/dstY.
int xAlign(int f) {
  // A start inside a group would split bytes that pixelBytes treats as one unit, so the step
  // equals the group width. Format 35 gets 1 because its chroma is at full width.
  return in(f, 44, 47) ? 4 : in(f, 15, 28) ? 2 : 1;
}
// Formats 44..47 need even rows even though pixelBytes gives each of their rows its own bytes. For
// 25, 26 and 28 the reason is the chroma row shared by two luma rows.
int yAlign(int f) {
  return (in(f, 44, 47) || f == 25 || f == 26 || f == 28) ? 2 : 1;
}

// An engine image over guarded caller planes whose pitches leave slack bytes
// at the end of every row.
class GuardedImage {
 public:
  // Sizes come from the library itself: a height of 1 with a byte selector gives the bytes of one
  // row, and a width of 1 with a row selector gives the number of rows. Planes 1 and 2 use a row
  // selector one above their byte selector; plane 0 uses 0 or 2 for bytes and 1 for rows.
  GuardedImage(int w, int h, int f, int slack = 3) {
    qel_kst_tak_construct_Image(&image, nullptr);
    const uint32_t rowSel[3] = {planesOf(f) == 1 ? 0u : 2u, planesOf(f) == 3 ? 4u : 8u, 6u};
    const uint32_t rowsSel[3] = {1u, planesOf(f) == 3 ? 5u : 9u, 7u};
    qel_kst_tak_ImagePitchDescriptor d{};
    for (int i = 0; i < planesOf(f); ++i) {
      const int pitch = int(qel_kst_tak_Image_getSize(w, 1, f, rowSel[i])) + slack;
      const int rows = int(qel_kst_tak_Image_getSize(1, h, f, rowsSel[i]));
      // The plane sits behind a unique_ptr, so its address does not change when the vector grows.
      // The slack is part of the plane's size, so snapshot() sees it as well as the guards.
      planes.push_back(std::make_unique<GuardedPlane>(size_t(pitch) * rows));
      d.planes[i] = planes.back()->data();
      d.pitches[i] = pitch;
    }
    // EXPECT, because ASSERT expands to a return statement that a constructor does not allow.
    EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, w, h, &d, f), QEL_OK);
  }
  int32_t pitch(int i) const {
    return i == 0 ? image.pitch0 : i == 1 ? image.pitch1 : image.pitch2;
  }
  // row and col count from the first pixel byte, after the front guard. col is in bytes, and the
  // row step is the pitch the image holds, slack included.
  uint8_t* byteAt(int p, int row, int col) { return planes[p]->data() + row * pitch(p) + col; }
  // The seed grows by one per plane, so planes of one image do not repeat each other.
  void randomise(uint32_t seed) {
    for (auto& p : planes) imagetest::fillRandom(p->data(), p->size(), seed++);
  }
  // all() includes the guard bytes, so an index into a snapshot is kGuardBytes higher than the
  // same index from data().
  std::vector<std::vector<uint8_t>> snapshot() const {
    std::vector<std::vector<uint8_t>> s;
    for (const auto& p : planes) s.push_back(p->all());
    return s;
  }

  // The image only points into planes, which own the memory, so the two have to live together.
  qel_kst_tak_Image image;
  std::vector<std::unique_ptr<GuardedPlane>> planes;
};

// What a correct copy leaves in dst: every pixel of the rectangle carries the
// bytes that describe it in src; nothing else changes.
std::vector<std::vector<uint8_t>> expectedCopy(GuardedImage& dst, GuardedImage& src, int dx, int dy,
                                               const RectInt32& r) {
  // Callers pass only rectangles that expectedCode accepts. With an unaligned start, the shared
  // bytes of a group would not line up between source and destination.
  const int f = src.image.format;
  GuardedImage* d = &dst;
  // Starts as the whole destination, guards and slack included, and is overwritten only where the
  // copy should write. dst itself is never changed here.
  auto before = dst.snapshot();
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      for (int p = 0; p < planesOf(f); ++p) {
        // Pixels of one group write the same bytes again, which does no harm, and the last pixel
        // of an odd width still brings its whole group. In 4:2:0 semiplanar, with r = {2, 2, 6, 6}
        // moved to (4, 0), pixel (2, 2) reads chroma row 1 at byte 2 and writes chroma row 0 at
        // byte 4, two bytes each.
        const Bytes s = pixelBytes(f, p, x, y);
        const Bytes t = pixelBytes(f, p, dx + x - r.left, dy + y - r.top);
        const size_t at = imagetest::kGuardBytes + size_t(t.row) * d->pitch(p) + t.first;
        std::memcpy(&before[p][at], src.byteAt(p, s.row, s.first), size_t(s.count));
      }
    }
  }
  return before;
}

// The rules a rectangle copy follows, stated from the outside.
QelResult expectedCode(const GuardedImage& dst, const GuardedImage& src, int64_t dx, int64_t dy,
                       const RectInt32& r) {
  // The differences need 64 bits: from INT32_MIN to INT32_MAX is 2^32 - 1, which would wrap to -1
  // in 32 bits.
  const int64_t rw = int64_t(r.right) - r.left, rh = int64_t(r.bottom) - r.top;
  if (rw < 0 || rh < 0 || r.left < 0 || r.top < 0 || r.right > src.image.width ||
      r.bottom > src.image.height || dx < 0 || dy < 0 || dx + rw > dst.image.width ||
      dy + rh > dst.image.height || src.image.format != dst.image.format) {
    // The bounds and the format match are judged before emptiness, so an empty rectangle outside
    // the image is still refused.
    return QEL_ERROR_PARAM;
  }
  // An empty rectangle succeeds before the copy rule and the alignment are looked at, so it is
  // accepted for a format without a rule and at an odd position.
  if (rw == 0 || rh == 0) return QEL_OK;
  const int f = src.image.format;
  if (!hasCopyRule(f)) return QEL_ERROR_UNSUPPORTED;
  // Only the start positions are tested. right and bottom may be odd, as in a 5 x 3 rectangle of a
  // 4:2:0 image. The coordinates are known to be non-negative here, so the remainders are too.
  if (r.left % xAlign(f) || dx % xAlign(f) || r.top % yAlign(f) || dy % yAlign(f)) {
    return QEL_ERROR_PARAM;
  }
  return QEL_OK;
}

// Both ends can be drawn. hi must be at least lo, since hi = lo - 1 would make the modulus zero.
// Each call advances the state s.
int pick(uint32_t& s, int lo, int hi) {
  return lo + int(imagetest::nextRandom(s) % uint32_t(hi - lo + 1));
}

// Random rectangles and positions, inside, on and beyond the edges, aligned
// and not, for every format; the whole of dst (guards and slack included)
// must equal the reference and src must not change.
TEST(PartialCopy, MatchesThePixelReferenceForEveryFormat) {
  // One state drives every size, position and fill seed, so adding or removing a draw changes all
  // the cases after it.
  uint32_t s = 12345;
  int copied = 0;
  for (int f = 0; f <= 58; ++f) {
    for (int iter = 0; iter < 250; ++iter) {
      const int sw = pick(s, 1, 13), sh = pick(s, 1, 9), dw = pick(s, 1, 13), dh = pick(s, 1, 9);
      GuardedImage src(sw, sh, f, pick(s, 0, 5)), dst(dw, dh, f, pick(s, 0, 5));
      // The two fills start from different seeds, so plane p of src differs from plane p of dst
      // and a byte that was wrongly copied or left out shows up.
      src.randomise(s++);
      dst.randomise(s++);
      const int ax = xAlign(f), ay = yAlign(f);
      // Rounds down to a multiple of a, for negative v too: 5 with a = 4 gives 4, and -1 with a =
      // 2 gives -2. Rounding down keeps a position that already fits inside the image.
      auto down = [](int v, int a) { return v - ((v % a) + a) % a; };
      RectInt32 r;
      int dx, dy;
      // Three cases in four take the fitting branch.
      if (pick(s, 0, 3) != 0) {
        // Mostly a rectangle that fits both images at aligned positions.
        const int rw = pick(s, 1, std::min(sw, dw)), rh = pick(s, 1, std::min(sh, dh));
        // The size is drawn first and the position from what remains, so left + rw cannot pass sw,
        // and aligning left downwards only moves the rectangle further inside.
        r.left = down(pick(s, 0, sw - rw), ax);
        r.top = down(pick(s, 0, sh - rh), ay);
        r.right = r.left + rw;
        r.bottom = r.top + rh;
        dx = down(pick(s, 0, dw - rw), ax);
        dy = down(pick(s, 0, dh - rh), ay);
      } else {
        // Otherwise anything around the edges, aligned or not.
        r.left = pick(s, -1, sw);
        // The lower end gives a negative width, the next value an empty rectangle, and the upper
        // end one that sticks out by a pixel.
        r.right = pick(s, r.left - 1, sw + 1);
        r.top = pick(s, -1, sh);
        r.bottom = pick(s, r.top - 1, sh + 1);
        dx = pick(s, -1, dw);
        dy = pick(s, -1, dh);
      }
      SCOPED_TRACE(testing::Message()
                   << "format " << f << " src " << sw << "x" << sh << " dst " << dw << "x" << dh
                   << " rect " << r.left << "," << r.top << "," << r.right << "," << r.bottom
                   << " at " << dx << "," << dy);
      // The expected code and bytes are worked out before the call, while dst still holds its old
      // content.
      const QelResult want = expectedCode(dst, src, dx, dy, r);
      const auto srcBefore = src.snapshot();
      const auto expected =
          want == QEL_OK && r.right > r.left ? expectedCopy(dst, src, dx, dy, r) : dst.snapshot();
      ASSERT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, dx, dy, &r), want);
      // Counts only accepted rectangles with an area, since refusals and empty rectangles never
      // reach the row copies.
      copied += want == QEL_OK && r.right > r.left && r.bottom > r.top;
      ASSERT_EQ(dst.snapshot(), expected);
      ASSERT_EQ(src.snapshot(), srcBefore);
    }
  }
  // A good share of the cases reach the row copies.
  EXPECT_GT(copied, 58 * 250 / 2);
}

TEST(PartialCopy, Yuv420SemiplanarExample) {
  GuardedImage src(8, 8, QEL_FORMAT_YUV420_SEMIPLANAR, 0),
      dst(8, 8, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
  for (int i = 0; i < 64; ++i) src.planes[0]->data()[i] = uint8_t(i);
  for (int i = 0; i < 32; ++i) src.planes[1]->data()[i] = uint8_t(100 + i);
  std::memset(dst.planes[0]->data(), 0, 64);
  std::memset(dst.planes[1]->data(), 0, 32);
  const RectInt32 r{2, 2, 6, 6};
  // The 4 x 4 rectangle at (2, 2) goes to the top right corner at (4, 0).
  ASSERT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 4, 0, &r), QEL_OK);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 4 && y < 4;
      // Each luma byte holds its own index, so the value tells where it came from: dst (4, 0) must
      // hold 2 * 8 + 2 = 18, the byte of src (2, 2).
      EXPECT_EQ(dst.planes[0]->data()[y * 8 + x], inside ? (y + 2) * 8 + (x - 2) : 0);
    }
  }
  // Two chroma rows of 4 bytes, read from rows 1 and 2 of the source's chroma.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 4 && y < 2;
      // The first chroma byte written, row 0 byte 4, comes from row 1 byte 2 of the source: 100 +
      // 8 + 2 = 110.
      EXPECT_EQ(dst.planes[1]->data()[y * 8 + x], inside ? 100 + (y + 1) * 8 + (x - 2) : 0);
    }
  }
  const auto before = dst.snapshot();
  // An odd dstX, and below an odd left, would cut through a chroma pair. Both are refused before
  // the first byte is written.
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 3, 0, &r), QEL_ERROR_PARAM);
  const RectInt32 oddLeft{1, 2, 5, 6};
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 4, 0, &oddLeft), QEL_ERROR_PARAM);
  EXPECT_EQ(dst.snapshot(), before);
  // 4:2:2 chroma has a row per luma row, so odd rows are accepted.
  GuardedImage s422(8, 8, QEL_FORMAT_YUV422_SEMIPLANAR), d422(8, 8, QEL_FORMAT_YUV422_SEMIPLANAR);
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&d422.image, &s422.image, 4, 1, &r), QEL_OK);
}

TEST(PartialCopy, Yuv420PlanarOddRectangleCarriesItsLastChroma) {
  // With no slack each plane is one solid block, so it can be cleared and compared whole: 15 luma
  // bytes and 3 x 2 = 6 bytes in each chroma plane.
  GuardedImage src(5, 3, QEL_FORMAT_YUV420_PLANAR, 0), dst(5, 3, QEL_FORMAT_YUV420_PLANAR, 0);
  src.randomise(7);
  std::memset(dst.planes[0]->data(), 0, 15);
  std::memset(dst.planes[1]->data(), 0, 6);
  std::memset(dst.planes[2]->data(), 0, 6);
  const RectInt32 r{0, 0, 5, 3};
  ASSERT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 0, 0, &r), QEL_OK);
  for (int p = 0; p < 3; ++p) {
    // Pixel (4, 2) has its chroma at row 1, byte 2, the last of the six bytes. Halving the odd
    // sizes downwards would copy 2 x 1 chroma bytes and fail here.
    EXPECT_EQ(std::memcmp(dst.planes[p]->data(), src.planes[p]->data(), p == 0 ? 15 : 6), 0);
    EXPECT_TRUE(dst.planes[p]->guardsIntact());
  }
}

TEST(PartialCopy, EdgesEmptyRectanglesAndFormatsWithoutRule) {
  GuardedImage src(8, 6, QEL_FORMAT_RGB888), dst(8, 6, QEL_FORMAT_RGB888);
  const RectInt32 toEdge{4, 0, 8, 6};
  // Touching the edge is allowed: 4 + 4 equals the width of 8. The two refusals below exceed it by
  // one pixel, first in the source (right is 9), then in the destination (5 + 4 = 9).
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 4, 0, &toEdge), QEL_OK);
  const RectInt32 beyond{4, 0, 9, 6};
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 0, 0, &beyond), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 5, 0, &toEdge), QEL_ERROR_PARAM);
  GuardedImage hsvSrc(4, 4, QEL_FORMAT_HSV), hsvDst(4, 4, QEL_FORMAT_HSV);
  const RectInt32 empty{2, 0, 2, 4};
  // The same format gives QEL_OK for an empty rectangle and QEL_ERROR_UNSUPPORTED for one with an
  // area, which pins the order of those checks.
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&hsvDst.image, &hsvSrc.image, 0, 0, &empty), QEL_OK);
  const RectInt32 some{0, 0, 2, 2};
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&hsvDst.image, &hsvSrc.image, 0, 0, &some),
            QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(nullptr, &src.image, 0, 0, &some), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, nullptr, 0, 0, &some), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 0, 0, nullptr), QEL_ERROR_PARAM);
}

// Positions and extents whose sums pass INT32_MAX must not wrap past the
// bounds checks.
TEST(PartialCopy, HugeCoordinatesAreRefusedWithoutWrapping) {
  GuardedImage src(8, 8, QEL_FORMAT_UINT8), dst(8, 8, QEL_FORMAT_UINT8);
  const auto before = dst.snapshot();
  const RectInt32 r{0, 0, 4, 4};
  // In 32 bits INT32_MAX - 1 + 4 wraps to a large negative number, which would pass a test against
  // the width of 8.
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, INT32_MAX - 1, 0, &r),
            QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 0, INT32_MAX - 2, &r),
            QEL_ERROR_PARAM);
  const RectInt32 wide{INT32_MIN, 0, INT32_MAX, 4};
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 0, 0, &wide), QEL_ERROR_PARAM);
  // The width here is -(2^32 - 1), which wraps to +1 in 32 bits and would look like a rectangle
  // one pixel wide.
  const RectInt32 inverted{INT32_MAX, 0, INT32_MIN, 4};
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, 0, 0, &inverted),
            QEL_ERROR_PARAM);
  // INT32_MIN + 4 does not overflow and lies below the width, so only a separate test for negative
  // positions catches it.
  EXPECT_EQ(qel_kst_tak_Image_partialCopy(&dst.image, &src.image, INT32_MIN, 0, &r),
            QEL_ERROR_PARAM);
  EXPECT_EQ(dst.snapshot(), before);
}

// A rectangle moved inside one image copies as if through a temporary.
TEST(PartialCopy, OverlappingAreasOfOneImage) {
  // The rectangle starts at (1, 1), so these offsets move it up, down, left and right, and once
  // onto itself. With dy = 3, rows 1..4 go to rows 3..6, and copying from the top down would
  // overwrite rows 3 and 4 before they are read.
  for (int dy : {0, 1, 3}) {
    for (int dx : {0, 1, 2}) {
      GuardedImage img(10, 8, QEL_FORMAT_RGB565);
      img.randomise(uint32_t(dx * 10 + dy));
      GuardedImage copy(10, 8, QEL_FORMAT_RGB565);
      std::memcpy(copy.planes[0]->data(), img.planes[0]->data(), img.planes[0]->size());
      const RectInt32 r{1, 1, 7, 5};
      const auto expected = expectedCopy(img, copy, dx, dy, r);
      ASSERT_EQ(qel_kst_tak_Image_partialCopy(&img.image, &img.image, dx, dy, &r), QEL_OK);
      EXPECT_EQ(img.snapshot(), expected) << dx << "," << dy;
      // And back again, from the moved copy.
      std::memcpy(copy.planes[0]->data(), img.planes[0]->data(), img.planes[0]->size());
      // The area the first copy wrote: 7 - 1 = 6 pixels wide and 5 - 1 = 4 high. Moving it back
      // reverses the direction of the overlap.
      const RectInt32 back{dx, dy, dx + 6, dy + 4};
      const auto expectedBack = expectedCopy(img, copy, 1, 1, back);
      ASSERT_EQ(qel_kst_tak_Image_partialCopy(&img.image, &img.image, 1, 1, &back), QEL_OK);
      EXPECT_EQ(img.snapshot(), expectedBack) << dx << "," << dy;
    }
  }
}

// ---- Whole-image copies, the same cases for both copies ---------------------

struct WholeEngine : EngineCopy {
  // The base struct supplies the image type, construct, init and size; adding copy lets one typed
  // test body run against either library.
  static QelResult copy(Image* d, const Image* s) { return qel_kst_tak_Image_copy(d, s); }
};
struct WholeCodec : CodecCopy {
  static QelResult copy(Image* d, const Image* s) { return qel_Image_copy(d, s); }
};

template <class Copy>
class WholeCopyTest : public ::testing::Test {
 protected:
  using Image = typename Copy::Image;
  WholeCopyTest() {
    Copy::construct(&src, heap.heap());
    Copy::construct(&dst, heap.heap());
  }
  // Re-initialising to 0 x 0 gives owned buffers back, so it has to come before the allReturned
  // check. Planes that a test wrapped as a destination are already destroyed by now, so nothing
  // here may read pixels.
  ~WholeCopyTest() override {
    Copy::init(&src, 0, 0, nullptr, QEL_FORMAT_NONE);
    Copy::init(&dst, 0, 0, nullptr, QEL_FORMAT_NONE);
    EXPECT_TRUE(heap.allReturned());
  }
  void makeSource(int w, int h, int f) {
    ASSERT_EQ(Copy::init(&src, w, h, nullptr, f), QEL_OK);
    // Fills all planes in one go, relying on an owned image keeping them in one block that starts
    // at plane0. A failed ASSERT above leaves only this helper, not the calling test.
    imagetest::fillRandom(src.plane0, Copy::size(w, h, f, 0), uint32_t(w * 31 + h));
  }
  // Compares the whole block from plane0, so it suits owned destinations only; planes supplied by
  // the caller have to be compared one by one. The size comes from src, so check the shape of dst
  // first.
  bool sameBytes() {
    const uint32_t n = Copy::size(src.width, src.height, src.format, 0);
    return std::memcmp(src.plane0, dst.plane0, n) == 0;
  }
  // Declared before the images, so it is constructed before them and destroyed after them.
  HeapFixture<Copy> heap{1u << 20};
  Image src{}, dst{};
};
using Copies = ::testing::Types<WholeEngine, WholeCodec>;
TYPED_TEST_SUITE(WholeCopyTest, Copies);

TYPED_TEST(WholeCopyTest, OntoAnEmptyImage) {
  using Copy = TypeParam;
  for (int f : {QEL_FORMAT_RGB888, QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_PLANAR,
                QEL_FORMAT_YUV422_YUYV, QEL_FORMAT_UINT8}) {
    // 7 x 5 makes the subsampled formats round both chroma sizes up.
    this->makeSource(f == QEL_FORMAT_RGB888 ? 320 : 7, f == QEL_FORMAT_RGB888 ? 240 : 5, f);
    // Drops the buffer of the previous round. The codec refuses a destination that already has a
    // buffer of another shape, so later rounds would fail without this.
    Copy::init(&this->dst, 0, 0, nullptr, QEL_FORMAT_NONE);
    ASSERT_EQ(Copy::copy(&this->dst, &this->src), QEL_OK) << f;
    EXPECT_EQ(this->dst.width, this->src.width);
    EXPECT_EQ(this->dst.height, this->src.height);
    EXPECT_EQ(this->dst.format, f);
    EXPECT_EQ(this->dst.isExternal, 0);
    EXPECT_TRUE(this->sameBytes()) << f;
  }
}

TYPED_TEST(WholeCopyTest, Refusals) {
  using Copy = TypeParam;
  this->makeSource(320, 240, QEL_FORMAT_RGB888);
  EXPECT_EQ(Copy::copy(&this->src, &this->src), QEL_ERROR_PARAM);
  EXPECT_EQ(Copy::copy(nullptr, &this->src), QEL_ERROR_PARAM);
  EXPECT_EQ(Copy::copy(&this->dst, nullptr), QEL_ERROR_PARAM);
  // An external destination of another size.
  GuardedPlane small(160 * 120 * 3);
  ASSERT_EQ(Copy::init(&this->dst, 160, 120, small.data(), QEL_FORMAT_RGB888), QEL_OK);
  EXPECT_EQ(Copy::copy(&this->dst, &this->src), QEL_ERROR_PARAM);
  EXPECT_TRUE(small.guardsIntact());
  EXPECT_EQ(this->dst.width, 160);
  // An owned destination of the same size and another format.
  ASSERT_EQ(Copy::init(&this->dst, 320, 240, nullptr, QEL_FORMAT_RGB565), QEL_OK);
  imagetest::fillRandom(this->dst.plane0, 320 * 240 * 2, 3);
  std::vector<uint8_t> before(this->dst.plane0, this->dst.plane0 + 320 * 240 * 2);
  // The size matches and the buffer is owned, yet both copies refuse. The engine's freedom to
  // re-size a destination does not extend to changing its format.
  EXPECT_EQ(Copy::copy(&this->dst, &this->src), QEL_ERROR_PARAM);
  EXPECT_EQ(std::memcmp(this->dst.plane0, before.data(), before.size()), 0);
  EXPECT_EQ(this->dst.format, QEL_FORMAT_RGB565);
}

TYPED_TEST(WholeCopyTest, OntoCallerPlanesOfTheSameShape) {
  using Copy = TypeParam;
  this->makeSource(9, 5, QEL_FORMAT_YUV420_PLANAR);
  const uint32_t y = Copy::size(9, 5, QEL_FORMAT_YUV420_PLANAR, 2);
  // Used for V as well, since both chroma planes have the same size.
  const uint32_t u = Copy::size(9, 5, QEL_FORMAT_YUV420_PLANAR, 4);
  GuardedPlane py(y), pu(u), pv(u);
  uint8_t* planes[3] = {py.data(), pu.data(), pv.data()};
  ASSERT_EQ(Copy::init(&this->dst, 9, 5, planes, QEL_FORMAT_YUV420_PLANAR), QEL_OK);
  ASSERT_EQ(Copy::copy(&this->dst, &this->src), QEL_OK);
  // The caller's planes are three separate buffers, so each is compared with its own source plane.
  EXPECT_EQ(std::memcmp(py.data(), this->src.plane0, y), 0);
  EXPECT_EQ(std::memcmp(pu.data(), this->src.plane1, u), 0);
  EXPECT_EQ(std::memcmp(pv.data(), this->src.plane2, u), 0);
  EXPECT_TRUE(py.guardsIntact() && pu.guardsIntact() && pv.guardsIntact());
}

TYPED_TEST(WholeCopyTest, RefusedAllocation) {
  using Copy = TypeParam;
  // The copy needs 64 * 64 * 3 = 12288 bytes, far more than this heap holds.
  HeapFixture<Copy> tiny(256);
  typename Copy::Image small;
  Copy::construct(&small, tiny.heap());
  this->makeSource(64, 64, QEL_FORMAT_RGB888);
  EXPECT_EQ(Copy::copy(&small, &this->src), QEL_ERROR_MALLOC);
  // A failed allocation must leave the destination blank, not with a size but no pixels.
  EXPECT_EQ(small.plane0, nullptr);
  EXPECT_EQ(small.width, 0);
}

// Where the copies part ways: the engine re-sizes an owned destination, the
// codec refuses any destination with a buffer of another shape.
TYPED_TEST(WholeCopyTest, OwnedDestinationOfAnotherSize) {
  using Copy = TypeParam;
  this->makeSource(12, 10, QEL_FORMAT_RGBA8888);
  ASSERT_EQ(Copy::init(&this->dst, 4, 4, nullptr, QEL_FORMAT_RGBA8888), QEL_OK);
  // 4 x 4 pixels of four bytes are 64 bytes, the whole old buffer.
  imagetest::fillRandom(this->dst.plane0, 64, 5);
  std::vector<uint8_t> before(this->dst.plane0, this->dst.plane0 + 64);
  const QelResult rc = Copy::copy(&this->dst, &this->src);
  // The codec must leave the old size and pixels in place.
  if constexpr (Copy::kCodec) {
    EXPECT_EQ(rc, QEL_ERROR_PARAM);
    EXPECT_EQ(this->dst.width, 4);
    EXPECT_EQ(std::memcmp(this->dst.plane0, before.data(), 64), 0);
  } else {
    // The engine replaces the 64-byte buffer with one of 12 * 10 * 4 = 480 bytes; the fixture's
    // destructor then checks that both went back to the heap.
    EXPECT_EQ(rc, QEL_OK);
    EXPECT_EQ(this->dst.width, 12);
    EXPECT_TRUE(this->sameBytes());
  }
}

}  // namespace
