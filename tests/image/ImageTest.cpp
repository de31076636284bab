// Image record: sizes of every format in both copies against a plane table,
// names, predicates, and the (re)initialisation rules with their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/Image.h"
#include "image/ImageRecordTestSupport.h"

namespace {

using imagetest::CodecCopy;
using imagetest::EngineCopy;
using imagetest::HeapFixture;

// ---- Plane table, written from the layouts of each format class ---------

struct PlaneShape {
  // Bytes in one row including padding, not pixels: 5 pixels of RGB888 make 15.
  uint64_t rowBytes;
  // Rows stored in this plane, which for 4:2:0 chroma is half the image height, rounded up.
  uint64_t rows;
};

// Planes are listed in memory order, since the owned-buffer test adds their sizes up to get each
// plane's offset from the first.
struct Layout {
  std::vector<PlaneShape> planes;  // empty: the format has no pixels of its own
};

// Both ends are included, so in(f, 15, 22) covers eight formats.
bool in(int f, int lo, int hi) {
  return f >= lo && f <= hi;
}

// Works out the expected planes independently of the code under test. The size and init tests both
// compare with it, so a layout change in either copy must be made here as well.
Layout layoutOf(bool codec, int f, uint64_t w, uint64_t h) {
  // Rounds up to even by adding the low bit: 5 becomes 6, 4 stays 4, and 0 stays 0.
  const uint64_t w2 = w + (w & 1), h2 = h + (h & 1);
  const uint64_t lumaW = codec ? w2 : w;  // the codec pads luma rows of 4:2:x
  // Builds the layout of a format with a single tightly packed plane, using the unrounded width
  // and height.
  auto one = [&](uint64_t bytesPerPixel) { return Layout{{{bytesPerPixel * w, h}}}; };
  if (f == 0) return one(2);
  if (f == 1 || f == 2) return one(3);
  if (in(f, 3, 14)) return one(4);
  if (in(f, 15, 22)) return Layout{{{2 * w2, h}}};  // whole 4-byte pixel pairs
  // 4:2:2 planar halves the width only, so both chroma planes keep all h rows: 5 x 3 gives two
  // planes of 3 x 3.
  if (f == 23) return Layout{{{lumaW, h}, {w2 / 2, h}, {w2 / 2, h}}};
  if (f == 24 || f == 27) return Layout{{{lumaW, h}, {w2, h}}};
  // The codec also rounds luma rows up to even for 4:2:0, so 5 x 3 takes 24 luma bytes there and
  // 15 in the engine. The chroma planes are 3 x 2 in both.
  if (f == 25) return Layout{{{lumaW, codec ? h2 : h}, {w2 / 2, h2 / 2}, {w2 / 2, h2 / 2}}};
  // One chroma row holds w2 bytes, because the two half-width components share it.
  if (f == 26 || f == 28) return Layout{{{lumaW, codec ? h2 : h}, {w2, h2 / 2}}};
  if (in(f, 29, 34)) return one(3);
  if (f == 35) return Layout{{{w, h}, {w, h}, {w, h}}};
  if (in(f, 36, 39) || f == 56) return one(1);
  // The codec gives these Bayer ids no size, and this test has to come before the engine's rules
  // for the same ids.
  if (codec && in(f, 40, 55)) return Layout{};
  if (in(f, 40, 43) || in(f, 48, 55)) return one(2);
  // Four pixels share 5 bytes, and a started group counts whole: width 6 gives (6 + 3) / 4 = 2
  // groups, or 10 bytes.
  if (in(f, 44, 47)) return Layout{{{5 * ((w + 3) / 4), h}}};  // whole 5-byte groups
  if (f == 57) return one(4);
  // Ids that reach this point have no planes, so their expected size is 0.
  return Layout{};
}

bool planar(int f) {
  return f == 23 || f == 25 || f == 35;
}
bool semiplanar(int f) {
  return f == 24 || f == 26 || f == 27 || f == 28;
}

// Sums in 64 bits so that the expected value can't wrap on its own. An empty layout gives 0.
uint64_t whole(const Layout& l) {
  uint64_t n = 0;
  for (const PlaneShape& p : l.planes) n += p.rowBytes * p.rows;
  return n;
}

template <class Copy>
class ImageSizeTest : public ::testing::Test {};
using Copies = ::testing::Types<EngineCopy, CodecCopy>;
// Registers every typed case twice, once for each copy, with Copy::kCodec choosing the expected
// layout.
TYPED_TEST_SUITE(ImageSizeTest, Copies);

// Zero, odd and even sides together reach the empty image, the rounding to pairs and the 5-byte
// groups.
const int kSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 33};

// Every format, odd and even sizes: each selector against the plane table, and
// the planes adding up to the whole image.
TYPED_TEST(ImageSizeTest, EveryFormatMatchesThePlaneTable) {
  using Copy = TypeParam;
  for (int f = 0; f <= 63; ++f) {
    for (int w : kSizes) {
      for (int h : kSizes) {
        SCOPED_TRACE(testing::Message() << "format " << f << " " << w << "x" << h);
        const Layout l = layoutOf(Copy::kCodec, f, w, h);
        EXPECT_EQ(Copy::size(w, h, f, 0), whole(l));
        uint64_t sum = 0;
        if (planar(f) || semiplanar(f)) {
          // Even selectors give bytes and the next odd one gives rows: 2 and 3 for luma, 4 and 5
          // for U, 6 and 7 for V, 8 and 9 for interleaved chroma. The third entry goes unused for
          // two-plane formats, as the loop stops at the layout's plane count.
          const uint32_t sel[3] = {2, planar(f) ? 4u : 8u, 6};
          const uint32_t rowSel[3] = {3, planar(f) ? 5u : 9u, 7};
          for (size_t i = 0; i < l.planes.size(); ++i) {
            EXPECT_EQ(Copy::size(w, h, f, sel[i]), l.planes[i].rowBytes * l.planes[i].rows);
            EXPECT_EQ(Copy::size(w, h, f, rowSel[i]), l.planes[i].rows);
            sum += Copy::size(w, h, f, sel[i]);
          }
          // The parts must add up to selector 0, since a plane's offset in an owned buffer is the
          // sum of those before it.
          EXPECT_EQ(sum, Copy::size(w, h, f, 0));
        } else {
          // One-plane formats answer 0 for the byte size of any single plane, luma included; their
          // size is available through selector 0.
          for (uint32_t which : {2u, 4u, 6u, 8u}) EXPECT_EQ(Copy::size(w, h, f, which), 0u);
          // The row selectors still return the height, even for formats that have no pixels.
          EXPECT_EQ(Copy::size(w, h, f, 1), uint32_t(h));
          EXPECT_EQ(Copy::size(w, h, f, 9), uint32_t(h));
        }
        // With height 1 the whole size is one row of a one-plane format.
        if (l.planes.size() == 1) {
          EXPECT_EQ(Copy::size(w, 1, f, 0), l.planes[0].rowBytes);
        }
        // Selectors above 9 are unknown and give 0, including values with the top bit set.
        for (uint32_t which : {10u, 11u, 0x80000000u, 0xFFFFFFFFu}) {
          EXPECT_EQ(Copy::size(w, h, f, which), 0u);
        }
      }
    }
  }
}

TYPED_TEST(ImageSizeTest, NamesOnlyFormatsAndNoneSizeToZero) {
  using Copy = TypeParam;
  // The sides are large and valid, so a 0 here comes from the format id and not from the size.
  for (int f : {58, 59, 60, 61, 62, 63, 100, 255, -1}) {
    for (uint32_t which : {0u, 2u, 4u, 6u, 8u}) EXPECT_EQ(Copy::size(640, 480, f, which), 0u);
  }
}

TYPED_TEST(ImageSizeTest, OverflowIsReportedNotWrapped) {
  using Copy = TypeParam;
  // 65536 x 65536 x 4 wraps to 0 in 32 bits; 3 x 40000 x 40000 to a small value.
  EXPECT_EQ(Copy::size(65536, 65536, QEL_FORMAT_RGBA8888, 0), QEL_IMAGE_SIZE_OVERFLOW);
  EXPECT_EQ(Copy::size(40000, 40000, QEL_FORMAT_RGB888, 0), QEL_IMAGE_SIZE_OVERFLOW);
  EXPECT_EQ(Copy::size(0x7FFFFFFF, 0x7FFFFFFF, QEL_FORMAT_YUV420_SEMIPLANAR, 0),
            QEL_IMAGE_SIZE_OVERFLOW);
  // The width rounds up to 0x80000000, and two chroma rows of that reach 2 to the power 32, one
  // more than 32 bits can hold.
  EXPECT_EQ(Copy::size(0x7FFFFFFF, 4, QEL_FORMAT_YUV420_SEMIPLANAR, 8), QEL_IMAGE_SIZE_OVERFLOW);
  // The largest sizes that fit are exact.
  EXPECT_EQ(Copy::size(32768, 32767, QEL_FORMAT_RGBA8888, 0), 4u * 32768u * 32767u);
  EXPECT_EQ(Copy::size(0x7FFFFFFF, 1, QEL_FORMAT_UINT8, 0), 0x7FFFFFFFu);
  // The same width with a single chroma row still fits. Rounding 0x7FFFFFFF up must therefore be
  // done without a signed overflow.
  EXPECT_EQ(Copy::size(0x7FFFFFFF, 2, QEL_FORMAT_YUV420_SEMIPLANAR, 8), 0x80000000u);
  // Negative sizes measure nothing.
  EXPECT_EQ(Copy::size(-2, 4, QEL_FORMAT_UINT8, 0), 0u);
  // The row selector also gives 0 for a negative height, instead of returning -2 as a huge
  // unsigned number.
  EXPECT_EQ(Copy::size(4, -2, QEL_FORMAT_UINT8, 1), 0u);
}

TEST(ImageSize, WorkedExamples) {
  EXPECT_EQ(qel_kst_tak_Image_getSize(16, 12, QEL_FORMAT_YUV420_SEMIPLANAR, 0), 288u);
  EXPECT_EQ(qel_kst_tak_Image_getSize(16, 12, QEL_FORMAT_YUV420_SEMIPLANAR, 2), 192u);
  EXPECT_EQ(qel_kst_tak_Image_getSize(16, 12, QEL_FORMAT_YUV420_SEMIPLANAR, 8), 96u);
  EXPECT_EQ(qel_kst_tak_Image_getSize(16, 12, QEL_FORMAT_YUV420_SEMIPLANAR, 9), 6u);
  // Engine luma stays at 5 x 3 = 15, and two chroma planes of 6 bring it to 27; the codec answer
  // below differs only by its padded luma.
  EXPECT_EQ(qel_kst_tak_Image_getSize(5, 3, QEL_FORMAT_YUV420_PLANAR, 0), 27u);
  EXPECT_EQ(qel_kst_tak_Image_getSize(5, 3, QEL_FORMAT_YUV420_PLANAR, 4), 6u);
  EXPECT_EQ(qel_kst_tak_Image_getSize(5, 3, QEL_FORMAT_YUV420_PLANAR, 6), 6u);
  EXPECT_EQ(qel_kst_tak_Image_getSize(5, 3, QEL_FORMAT_YUV420_PLANAR, 5), 2u);
  EXPECT_EQ(qel_kst_tak_Image_getSize(5, 3, QEL_FORMAT_YUV422_SEMIPLANAR, 8), 18u);
  // The codec pads luma: 5 x 3 planar 4:2:0 is 6 x 4 x 3 / 2.
  EXPECT_EQ(qel_Image_getSize(5, 3, QEL_FORMAT_YUV420_PLANAR, 0), 36u);
  EXPECT_EQ(qel_Image_getSize(5, 3, QEL_FORMAT_YUV420_PLANAR, 3), 4u);
  // This call measures one chroma plane of a planar format: 3 x 2 for 4:2:0 and 3 x 3 for 4:2:2.
  // Semiplanar formats have no such plane and give 0.
  EXPECT_EQ(qel_Image_getSize_sub(5, 3, QEL_FORMAT_YUV420_PLANAR), 6u);
  EXPECT_EQ(qel_Image_getSize_sub(5, 3, QEL_FORMAT_YUV422_PLANAR), 9u);
  EXPECT_EQ(qel_Image_getSize_sub(5, 3, QEL_FORMAT_YUV420_SEMIPLANAR), 0u);
  // Odd-width interleaved 4:2:2 rows hold whole pixel pairs: 5 pixels, 3 groups.
  EXPECT_EQ(qel_kst_tak_Image_getSize(5, 1, QEL_FORMAT_YUV422_YUYV, 0), 12u);
  EXPECT_EQ(qel_Image_getSize(5, 1, QEL_FORMAT_YUV422_UYVY, 0), 12u);
  // Packed 10-bit Bayer rows hold whole 5-byte groups: 6 pixels take 10 bytes.
  EXPECT_EQ(qel_kst_tak_Image_getSize(6, 2, QEL_FORMAT_BAYER10_M8L2PACKED_RGGB, 0), 20u);
  EXPECT_EQ(qel_kst_tak_Image_getSize(8, 2, QEL_FORMAT_BAYER10_M8L2PACKED_RGGB, 0), 20u);
}

// ---- Names ----------------------------------------------------------------

TEST(ImageFormatNames, TableAndLookupAgree) {
  const char* expected[] = {"RGB565", "YUV420_SEMIPLANAR", "UINT8", "FLOAT"};
  const int ids[] = {0, 26, 56, 62};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(qel_kst_tak_ImageFormatStrings[ids[i]], expected[i]);
    EXPECT_STREQ(qel_kst_tak_Image_getImageFormatStr(ids[i]), expected[i]);
  }
  for (int id = 0; id < QEL_FORMAT_COUNT; ++id) {
    ASSERT_NE(qel_kst_tak_ImageFormatStrings[id], nullptr);
    // Going from id to name and back also shows that the names are distinct, as a duplicate would
    // come back with only one of its two ids.
    EXPECT_EQ(qel_kst_tak_Image_getImageFormat(qel_kst_tak_ImageFormatStrings[id]), id);
    // Compares addresses, not text: the lookup must return the table's own string, so callers have
    // nothing to free.
    EXPECT_EQ(qel_kst_tak_Image_getImageFormatStr(id), qel_kst_tak_ImageFormatStrings[id]);
  }
  // Case, a trailing space and a missing last letter each make the lookup fail with 255, which is
  // also what empty and NULL names give.
  EXPECT_EQ(qel_kst_tak_Image_getImageFormat("yuv420_semiplanar"), 255);
  EXPECT_EQ(qel_kst_tak_Image_getImageFormat("YUV420_SEMIPLANAR "), 255);
  EXPECT_EQ(qel_kst_tak_Image_getImageFormat("YUV420_SEMIPLANA"), 255);
  EXPECT_EQ(qel_kst_tak_Image_getImageFormat(""), 255);
  EXPECT_EQ(qel_kst_tak_Image_getImageFormat(nullptr), 255);
  for (int id : {63, 64, 255, -1, 0x7FFFFFFF}) {
    EXPECT_EQ(qel_kst_tak_Image_getImageFormatStr(id), nullptr) << id;
  }
}

// ---- Predicates -----------------------------------------------------------

struct PredicateCase {
  const char* name;
  // Must return exactly 1 or 0, as the test compares the value and not just its truth.
  int32_t (*engine)(ImageFormat);
  int32_t (*codec)(ImageFormat);  // NULL where the codec has none
  // The complete set of ids that answer yes; any id not listed is expected to answer no.
  std::vector<int> ids;
};

// Includes both ends and gives an empty list when hi is below lo.
std::vector<int> range(int lo, int hi) {
  std::vector<int> v;
  for (int i = lo; i <= hi; ++i) v.push_back(i);
  return v;
}
// Takes the first list by value, so appending to it leaves the caller's list alone.
std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ImagePredicates, AnswerForTheirIdsOnly) {
  const std::vector<PredicateCase> cases = {
      {"isRgb", qel_kst_tak_Image_isRgb, qel_Image_isRgb, {0, 1, 2}},
      {"isUint8888", qel_kst_tak_Image_isUint8888, qel_Image_isUint8888, range(3, 14)},
      {"isYuv422Interleaved", qel_kst_tak_Image_isYuv422Interleaved, qel_Image_isYuv422Interleaved,
       range(15, 22)},
      {"isYuv422", qel_kst_tak_Image_isYuv422, qel_Image_isYuv422, range(15, 24)},
      {"isYvu422", qel_kst_tak_Image_isYvu422, qel_Image_isYvu422, {27}},
      {"isYuv420", qel_kst_tak_Image_isYuv420, qel_Image_isYuv420, {25, 26}},
      {"isYvu420", qel_kst_tak_Image_isYvu420, qel_Image_isYvu420, {28}},
      {"isYuv444Interleaved", qel_kst_tak_Image_isYuv444Interleaved, qel_Image_isYuv444Interleaved,
       range(29, 34)},
      {"isYuv444", qel_kst_tak_Image_isYuv444, qel_Image_isYuv444, range(29, 35)},
      {"isYuv", qel_kst_tak_Image_isYuv, qel_Image_isYuv, range(15, 35)},
      {"isYuvPlanar", qel_kst_tak_Image_isYuvPlanar, qel_Image_isYuvPlanar, {23, 25, 35}},
      {"isYuvSemiplanar", qel_kst_tak_Image_isYuvSemiplanar, qel_Image_isYuvSemiplanar, {24, 26}},
      {"isYvuSemiplanar", qel_kst_tak_Image_isYvuSemiplanar, qel_Image_isYvuSemiplanar, {27, 28}},
      {"isBayer8", qel_kst_tak_Image_isBayer8, qel_Image_isBayer8, range(36, 39)},
      {"isBayer10Unpacked", qel_kst_tak_Image_isBayer10Unpacked, nullptr, range(40, 43)},
      {"isBayer10M8L2Packed", qel_kst_tak_Image_isBayer10M8L2Packed, nullptr, range(44, 47)},
      {"isBayer12Unpacked", qel_kst_tak_Image_isBayer12Unpacked, nullptr, range(48, 51)},
      {"isBayer16", qel_kst_tak_Image_isBayer16, nullptr, range(52, 55)},
      {"isBayerUnpacked", qel_kst_tak_Image_isBayerUnpacked, nullptr,
       join(range(40, 43), range(48, 55))},
  };
  for (const PredicateCase& c : cases) {
    // The RGB and four-byte predicates look at the low 8 bits only.
    const bool lowByte = std::string(c.name) == "isRgb" || std::string(c.name) == "isUint8888";
    // Goes below 0 and past 255 to show which predicates mask the id. For example 256 has low byte
    // 0, so isRgb answers 1 for it, while the unmasked predicates answer 0.
    for (int f = -300; f < 1024; ++f) {
      const int probe = lowByte ? (f & 0xFF) : f;
      const bool want = std::find(c.ids.begin(), c.ids.end(), probe) != c.ids.end();
      EXPECT_EQ(c.engine(f), want ? 1 : 0) << c.name << " " << f;
      if (c.codec != nullptr) {
        EXPECT_EQ(c.codec(f), want ? 1 : 0) << c.name << " codec " << f;
      }
    }
  }
}

// ---- Initialisation, both copies --------------------------------------------

template <class Copy>
class ImageInitTest : public ::testing::Test {
 protected:
  using Image = typename Copy::Image;
  // Binds the record to the Heap that later inits allocate from and release to.
  ImageInitTest() { Copy::construct(&image, heap.heap()); }
  ~ImageInitTest() override {
    // Emptying the record must succeed from whatever state a case left it in. It comes first
    // because a block still owned would make the Heap check fail.
    EXPECT_EQ(Copy::init(&image, 0, 0, nullptr, QEL_FORMAT_NONE), QEL_OK);
    EXPECT_TRUE(heap.allReturned());
  }
  // Lets loops pick a plane by number; any index other than 0 or 1 gives the third plane.
  static uint8_t* planeAt(const Image& i, int k) {
    return k == 0 ? i.plane0 : k == 1 ? i.plane1 : i.plane2;
  }
  // The state shared by a new, a released and a failed image. The heap pointer is left out, as the
  // record keeps it for the next init.
  void expectEmpty() {
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.height, 0);
    EXPECT_EQ(image.format, QEL_FORMAT_NONE);
    EXPECT_EQ(image.isExternal, 0);
    EXPECT_EQ(image.plane0, nullptr);
  }

  HeapFixture<Copy> heap{1u << 16};
  Image image{};
};
TYPED_TEST_SUITE(ImageInitTest, Copies);

TYPED_TEST(ImageInitTest, ConstructsEmpty) {
  this->expectEmpty();
  EXPECT_EQ(this->image.heap, this->heap.heap());
  EXPECT_EQ(TypeParam::construct(nullptr, this->heap.heap()), QEL_ERROR_PARAM);
}

// Owned buffers of every format: planes packed one after the other in one
// block of the whole size, as the plane table lays them out.
TYPED_TEST(ImageInitTest, OwnedPlanesFollowThePlaneTable) {
  using Copy = TypeParam;
  for (int f = 0; f < QEL_FORMAT_COUNT; ++f) {
    for (int w : {1, 2, 5, 8}) {
      for (int h : {1, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "format " << f << " " << w << "x" << h);
        // The same record goes through all the loops without being emptied, so each init also has
        // to reuse or return the block of the one before.
        ASSERT_EQ(Copy::init(&this->image, w, h, nullptr, f), QEL_OK);
        const Layout l = layoutOf(Copy::kCodec, f, w, h);
        EXPECT_EQ(this->image.width, w);
        EXPECT_EQ(this->image.height, h);
        EXPECT_EQ(this->image.format, f);
        EXPECT_EQ(this->image.isExternal, 0);
        // Formats without pixels still keep their size and id, but must not hold a block.
        if (l.planes.empty()) {
          EXPECT_EQ(this->image.plane0, nullptr);
          continue;
        }
        uint64_t offset = 0;
        for (size_t k = 0; k < l.planes.size(); ++k) {
          // Offsets are counted from the first plane, so any gap or wrong order between planes
          // shows here.
          EXPECT_EQ(this->planeAt(this->image, int(k)), this->image.plane0 + offset) << k;
          offset += l.planes[k].rowBytes * l.planes[k].rows;
        }
        // The whole block is writable (the poisoned Heap would catch an overrun).
        std::memset(this->image.plane0, 0x5A, offset);
        if constexpr (!Copy::kCodec) {
          // Pitches of planes the format doesn't use are not compared; the loop ends at the
          // layout's plane count.
          const int32_t pitches[3] = {this->image.pitch0, this->image.pitch1, this->image.pitch2};
          for (size_t k = 0; k < l.planes.size(); ++k) {
            EXPECT_EQ(uint64_t(pitches[k]), l.planes[k].rowBytes) << k;
          }
        } else {
          // Width is rounded for 4:2:2 and 4:2:0 alike, height for 4:2:0 only, so 5 x 3 gives 6 x
          // 3 for format 23 and 6 x 4 for format 25.
          const bool sub = f >= 15 && f <= 28;
          const bool v420 = f == 25 || f == 26 || f == 28;
          EXPECT_EQ(this->image.alignedWidth, sub ? w + (w & 1) : w);
          EXPECT_EQ(this->image.alignedHeight, v420 ? h + (h & 1) : h);
        }
      }
    }
  }
}

TYPED_TEST(ImageInitTest, EqualSizeReusesTheBuffer) {
  using Copy = TypeParam;
  // 4 x 4 "YUV420_PLANAR" and 4 x 2 "YUV444_PLANAR" are both 24 bytes.
  ASSERT_EQ(Copy::init(&this->image, 4, 4, nullptr, QEL_FORMAT_YUV420_PLANAR), QEL_OK);
  // Kept to show that the next init stays on the same block. Reuse depends on the byte count, not
  // on the format or the sides.
  uint8_t* const block = this->image.plane0;
  ASSERT_EQ(Copy::init(&this->image, 4, 2, nullptr, QEL_FORMAT_YUV444_PLANAR), QEL_OK);
  EXPECT_EQ(this->image.plane0, block);
  // The planes move to fit the new format inside the old block: each 4:4:4 plane is 4 x 2 = 8
  // bytes.
  EXPECT_EQ(this->image.plane1, block + 8);
  EXPECT_EQ(this->image.plane2, block + 16);
  // Any other size returns the block and takes a new one.
  ASSERT_EQ(Copy::init(&this->image, 64, 64, nullptr, QEL_FORMAT_RGB888), QEL_OK);
  ASSERT_EQ(Copy::init(&this->image, 2, 2, nullptr, QEL_FORMAT_UINT8), QEL_OK);
  EXPECT_NE(this->image.plane0, nullptr);
}

TYPED_TEST(ImageInitTest, ReleaseEmptiesTheRecord) {
  using Copy = TypeParam;
  ASSERT_EQ(Copy::init(&this->image, 16, 12, nullptr, QEL_FORMAT_YUV420_SEMIPLANAR), QEL_OK);
  ASSERT_EQ(Copy::init(&this->image, 0, 0, nullptr, QEL_FORMAT_NONE), QEL_OK);
  this->expectEmpty();
  // Checked here as well as in the destructor, so the block is known to come back from this
  // release and not a later one.
  EXPECT_TRUE(this->heap.allReturned());
  if constexpr (!TypeParam::kCodec) {
    EXPECT_EQ(this->image.pitch0, 0);
  }
}

// Caller planes replace an owned buffer even of the same size, which goes back
// to the Heap instead of being lost.
TYPED_TEST(ImageInitTest, CallerPlanesReturnAnOwnedBufferOfEqualSize) {
  using Copy = TypeParam;
  std::vector<uint8_t> pixels(64 * 3);
  ASSERT_EQ(Copy::init(&this->image, 8, 8, nullptr, QEL_FORMAT_RGB888), QEL_OK);
  ASSERT_EQ(Copy::init(&this->image, 8, 8, pixels.data(), QEL_FORMAT_RGB888), QEL_OK);
  EXPECT_EQ(this->image.isExternal, 1);
  EXPECT_EQ(this->image.plane0, pixels.data());
  // The image is still in use at this point, yet the Heap is full again, because its pixels now
  // belong to the caller.
  EXPECT_TRUE(this->heap.allReturned());
  // Forgetting caller planes never frees them; a new size allocates.
  ASSERT_EQ(Copy::init(&this->image, 4, 4, nullptr, QEL_FORMAT_RGB888), QEL_OK);
  EXPECT_EQ(this->image.isExternal, 0);
  // The record must not fall back on the caller's memory once it owns its pixels again.
  EXPECT_NE(this->image.plane0, pixels.data());
  EXPECT_NE(this->image.plane0, nullptr);
}

TYPED_TEST(ImageInitTest, AdoptsPlaneArrays) {
  using Copy = TypeParam;
  uint8_t y[64], u[16], v[16];
  // Formats with several planes take an array of plane addresses in the planes argument, while
  // one-plane formats take the pixel address itself.
  uint8_t* planes3[3] = {y, u, v};
  ASSERT_EQ(Copy::init(&this->image, 8, 8, planes3, QEL_FORMAT_YUV420_PLANAR), QEL_OK);
  EXPECT_EQ(this->image.plane0, y);
  EXPECT_EQ(this->image.plane1, u);
  EXPECT_EQ(this->image.plane2, v);
  EXPECT_EQ(this->image.isExternal, 1);
  uint8_t* planes2[2] = {y, u};
  // The array has only two entries, so init may read no more of them than the format has planes.
  ASSERT_EQ(Copy::init(&this->image, 4, 4, planes2, QEL_FORMAT_YVU420_SEMIPLANAR), QEL_OK);
  EXPECT_EQ(this->image.plane0, y);
  EXPECT_EQ(this->image.plane1, u);
  EXPECT_TRUE(this->heap.allReturned());
}

// Refused calls leave the record as it was.
TYPED_TEST(ImageInitTest, RefusalsChangeNothing) {
  using Copy = TypeParam;
  ASSERT_EQ(Copy::init(&this->image, 6, 4, nullptr, QEL_FORMAT_RGB565), QEL_OK);
  const typename Copy::Image before = this->image;
  uint8_t y[16];
  // Serves two cases: from its start it lacks the U plane, and from its second entry it reads as a
  // NULL luma followed by a valid chroma.
  uint8_t* withNull[3] = {y, nullptr, y};
  struct Case {
    int32_t w, h;
    void* planes;
    int32_t f;
  } cases[] = {
      {-1, 4, nullptr, QEL_FORMAT_RGB565},
      {4, -1, nullptr, QEL_FORMAT_RGB565},
      {INT32_MIN, 0, nullptr, QEL_FORMAT_NONE},
      {40000, 40000, nullptr, QEL_FORMAT_RGB888},          // whole size beyond 32 bits
      {0x40000000, 1, nullptr, QEL_FORMAT_RGBA8888},       // pitch beyond 31 bits
      {4, 4, withNull, QEL_FORMAT_YUV420_PLANAR},          // a NULL plane in the array
      {4, 4, withNull + 1, QEL_FORMAT_YUV420_SEMIPLANAR},  // NULL luma
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Copy::init(&this->image, c.w, c.h, c.planes, c.f), QEL_ERROR_PARAM);
    // The record owns a block here, so the byte comparison also shows that a refusal comes before
    // the block is released.
    EXPECT_EQ(std::memcmp(&this->image, &before, sizeof before), 0);
  }
  EXPECT_EQ(Copy::init(nullptr, 1, 1, nullptr, QEL_FORMAT_UINT8), QEL_ERROR_PARAM);
}

// A refused allocation leaves an empty image, not a record with a size and
// no pixels, and the old owned buffer is back in the Heap.
TYPED_TEST(ImageInitTest, RefusedAllocationLeavesTheImageEmpty) {
  using Copy = TypeParam;
  ASSERT_EQ(Copy::init(&this->image, 8, 8, nullptr, QEL_FORMAT_UINT8), QEL_OK);
  // 3000000 bytes can't come from a 65536-byte Heap. The request itself is valid, so the error is
  // MALLOC and not PARAM.
  EXPECT_EQ(Copy::init(&this->image, 1000, 1000, nullptr, QEL_FORMAT_RGB888), QEL_ERROR_MALLOC);
  this->expectEmpty();
  EXPECT_TRUE(this->heap.allReturned());
  if constexpr (TypeParam::kCodec) {
    // The layout fields have to be cleared too, or later code could take a size from an image that
    // has no pixels.
    EXPECT_EQ(this->image.alignedWidth, 0);
    EXPECT_EQ(this->image.alignedHeight, 0);
  } else {
    EXPECT_EQ(this->image.pitch0, 0);
  }
}

TYPED_TEST(ImageInitTest, ZeroSizedFormatsGetNoBuffer) {
  using Copy = TypeParam;
  for (int f : {QEL_FORMAT_HSV, QEL_FORMAT_LAB, QEL_FORMAT_FLOAT, QEL_FORMAT_NONE}) {
    ASSERT_EQ(Copy::init(&this->image, 32, 32, nullptr, f), QEL_OK);
    // Having no plane is a success here and not an error, so callers must check the plane pointer
    // as well as the result.
    EXPECT_EQ(this->image.plane0, nullptr);
    EXPECT_EQ(this->image.format, f);
  }
  // A zero side also means no block, but the record keeps the other side as given.
  ASSERT_EQ(Copy::init(&this->image, 0, 7, nullptr, QEL_FORMAT_RGB888), QEL_OK);
  EXPECT_EQ(this->image.plane0, nullptr);
  EXPECT_EQ(this->image.height, 7);
}

// ---- Codec specifics --------------------------------------------------------

TEST(CodecImage, ConstructKeepsAlignedSizesAndInitWithPitchLeavesThem) {
  HeapFixture<CodecCopy> heap(1u << 14);
  qel_Image image;
  // Set before construction on purpose, because construct leaves these two fields alone. A caller
  // that needs them at zero must clear the record itself.
  image.alignedWidth = 40;
  image.alignedHeight = 30;
  ASSERT_EQ(qel_construct_Image(&image, heap.heap()), QEL_OK);
  EXPECT_EQ(image.alignedWidth, 40);
  EXPECT_EQ(image.alignedHeight, 30);
  ASSERT_EQ(qel_Image_initWithPitch(&image, 5, 3, nullptr, QEL_FORMAT_YUV420_SEMIPLANAR), QEL_OK);
  EXPECT_EQ(image.alignedWidth, 40);
  EXPECT_EQ(image.alignedHeight, 30);
  // The plane offset uses the padded 6 x 4 luma although the record still says 40 x 30, so after
  // this call the aligned fields don't describe the buffer.
  EXPECT_EQ(image.plane1, image.plane0 + 6 * 4);
  ASSERT_EQ(qel_Image_init(&image, 5, 3, nullptr, QEL_FORMAT_YUV420_SEMIPLANAR), QEL_OK);
  // Plain init writes the fields again: 5 x 3 rounds up to 6 x 4.
  EXPECT_EQ(image.alignedWidth, 6);
  EXPECT_EQ(image.alignedHeight, 4);
  ASSERT_EQ(qel_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE), QEL_OK);
  EXPECT_TRUE(heap.allReturned());
}

// ---- Engine initialisation at caller pitches ---------------------------------

class PitchInitTest : public ::testing::Test {
 protected:
  PitchInitTest() { qel_kst_tak_construct_Image(&image, heap.heap()); }
  ~PitchInitTest() override {
    // Plain init also releases blocks that were laid out by initWithPitch, so one call covers each
    // case of this fixture.
    EXPECT_EQ(qel_kst_tak_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE), QEL_OK);
    EXPECT_TRUE(heap.allReturned());
  }
  HeapFixture<EngineCopy> heap{1u << 16};
  qel_kst_tak_Image image{};
};

TEST_F(PitchInitTest, OwnedPlanesAtCallerPitches) {
  // With NULL planes the descriptor gives only the pitches and the image allocates. The least
  // allowed here would be 5, 3 and 3, so each plane gets some padding.
  qel_kst_tak_ImagePitchDescriptor d{{nullptr, nullptr, nullptr}, {8, 5, 4}};
  ASSERT_EQ(qel_kst_tak_Image_initWithPitch(&image, 5, 3, &d, QEL_FORMAT_YUV420_PLANAR), QEL_OK);
  EXPECT_EQ(image.isExternal, 0);
  EXPECT_EQ(image.pitch0, 8);
  EXPECT_EQ(image.pitch1, 5);
  EXPECT_EQ(image.pitch2, 4);
  // Y: 3 rows of 8, U: 2 rows of 5, V: 2 rows of 4.
  EXPECT_EQ(image.plane1, image.plane0 + 24);
  // 24 luma bytes plus 10 of U put V at 34, and its 8 bytes end the block at 42.
  EXPECT_EQ(image.plane2, image.plane0 + 34);
  std::memset(image.plane0, 1, 42);
  // Never reuses: a second call with the same descriptor takes a new block
  // after returning the old one.
  ASSERT_EQ(qel_kst_tak_Image_initWithPitch(&image, 5, 3, &d, QEL_FORMAT_YUV420_PLANAR), QEL_OK);
  // Init of the same getSize may keep a block laid out at larger pitches.
  ASSERT_EQ(qel_kst_tak_Image_init(&image, 5, 3, nullptr, QEL_FORMAT_YUV420_PLANAR), QEL_OK);
  // The pitches go back to the tight values even if the larger block is kept, so rows must be
  // stepped by the record's pitch.
  EXPECT_EQ(image.pitch0, 5);
  EXPECT_EQ(image.pitch1, 3);
}

TEST_F(PitchInitTest, AdoptsCallerPlanesAndPitches) {
  uint8_t y[100], uv[100];
  // Both pitches hold their rows: 9 luma bytes within 12, and 10 chroma bytes exactly. A pitch
  // equal to the row size is accepted.
  qel_kst_tak_ImagePitchDescriptor d{{y, uv, nullptr}, {12, 10, 0}};
  ASSERT_EQ(qel_kst_tak_Image_initWithPitch(&image, 9, 5, &d, QEL_FORMAT_YUV420_SEMIPLANAR),
            QEL_OK);
  EXPECT_EQ(image.isExternal, 1);
  EXPECT_EQ(image.plane0, y);
  EXPECT_EQ(image.plane1, uv);
  EXPECT_EQ(image.pitch0, 12);
  EXPECT_EQ(image.pitch1, 10);
  EXPECT_EQ(image.plane2, nullptr);
  // A plane the format doesn't use is stored as NULL with pitch 0.
  EXPECT_EQ(image.pitch2, 0);
}

TEST_F(PitchInitTest, RefusesWhatCannotHoldTheRows) {
  ASSERT_EQ(qel_kst_tak_Image_init(&image, 4, 4, nullptr, QEL_FORMAT_RGB888), QEL_OK);
  const qel_kst_tak_Image before = image;
  uint8_t y[64];
  const qel_kst_tak_ImagePitchDescriptor cases[] = {
      {{nullptr, nullptr, nullptr}, {9, 0, 0}},  // 3-byte rows of 4 pixels need 12
      {{y, nullptr, nullptr}, {-12, 0, 0}},      // negative pitch
      {{y, nullptr, nullptr}, {11, 0, 0}},
  };
  // The pitch of 11 is one byte short of the 12 that a row needs, which fixes the limit from
  // below.
  for (const auto& d : cases) {
    EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, 4, 4, &d, QEL_FORMAT_RGB888),
              QEL_ERROR_PARAM);
    EXPECT_EQ(std::memcmp(&image, &before, sizeof before), 0);
  }
  // Both pitches are large enough for 4 pixels, so the missing chroma plane is what gets refused.
  const qel_kst_tak_ImagePitchDescriptor noChroma{{y, nullptr, nullptr}, {4, 4, 0}};
  EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, 4, 4, &noChroma, QEL_FORMAT_YUV420_SEMIPLANAR),
            QEL_ERROR_PARAM);
  // The pitch alone fits in 31 bits, but four rows of it go beyond 32, so the total has to be
  // checked as well.
  const qel_kst_tak_ImagePitchDescriptor huge{{nullptr, nullptr, nullptr}, {0x7FFFFFFF, 0, 0}};
  EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, 4, 4, &huge, QEL_FORMAT_RGB888),
            QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, 4, 4, nullptr, QEL_FORMAT_RGB888),
            QEL_ERROR_PARAM);
  EXPECT_EQ(std::memcmp(&image, &before, sizeof before), 0);
}

TEST_F(PitchInitTest, RefusedAllocationLeavesTheImageEmpty) {
  // A pitch of 4000 is valid for 1000-byte rows, so the request gets past the checks and fails in
  // the 65536-byte Heap, needing 4000000 bytes.
  const qel_kst_tak_ImagePitchDescriptor d{{nullptr, nullptr, nullptr}, {4000, 0, 0}};
  EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, 1000, 1000, &d, QEL_FORMAT_UINT8),
            QEL_ERROR_MALLOC);
  // Unlike a PARAM refusal, which keeps the old record, a failed allocation leaves an empty one,
  // so callers must not go on using the earlier size.
  EXPECT_EQ(image.width, 0);
  EXPECT_EQ(image.format, QEL_FORMAT_NONE);
  EXPECT_EQ(image.plane0, nullptr);
}

}  // namespace
