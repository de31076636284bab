// Public image descriptor and format adapters: wrapping and filling
// descriptors, sizes by name, resolution classes, codec names and the copy of
// the host callback record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/ImageData.h"
#include "image/ImageRecordTestSupport.h"

namespace {

using imagetest::CodecCopy;
using imagetest::EngineCopy;
using imagetest::HeapFixture;

// Runs the same descriptor cases against the engine and codec adapters, and checks size-by-name,
// codec format names and the callback copy in plain tests. The two traits types add the adapter
// calls to the shared record interface, so the typed fixture can build one image on a small Heap
// and pass it through wrap and fill. Wrap turns a caller descriptor into an image record, and fill
// writes a record's size and planes back into a descriptor. When a case ends, the fixture empties
// the record first and then checks that the Heap has its memory back.
struct AdapterCopyEngine : EngineCopy {
  static QelResult wrap(Image* i, const quelta_ImageData* d, int32_t f) {
    return qel_kst_tak_IF_initImage(i, d, f);
  }
  static QelResult fill(quelta_ImageData* d, const Image* i) {
    return qel_kst_tak_IF_initImageData(d, i);
  }
  static int32_t displayMode(int32_t w, int32_t h) { return qel_kst_tak_IF_getDisplayMode(w, h); }
  static int32_t pixelSize(int32_t m) { return qel_kst_tak_IF_getPixelSize(m); }
};
// Inherits the codec's record calls, including a construct that clears the record first, so the
// typed cases need no branch for setup.
struct AdapterCopyCodec : CodecCopy {
  static QelResult wrap(Image* i, const quelta_ImageData* d, int32_t f) {
    return qel_IF_initImage(i, d, f);
  }
  static QelResult fill(quelta_ImageData* d, const Image* i) { return qel_IF_initImageData(d, i); }
  static int32_t displayMode(int32_t w, int32_t h) { return qel_IF_getDisplayMode(w, h); }
  static int32_t pixelSize(int32_t m) { return qel_IF_getPixelSize(m); }
};

template <class Copy>
class ImageDataTest : public ::testing::Test {
 protected:
  // The Heap member is declared before the image, so it is ready when the record is bound to it
  // here.
  ImageDataTest() { Copy::construct(&image, heap.heap()); }
  ~ImageDataTest() override {
    // Init at size 0 x 0 with no format gives an owned block back and merely forgets caller
    // planes. It has to come before the Heap check, which would otherwise count a live image as a
    // leak.
    EXPECT_EQ(Copy::init(&image, 0, 0, nullptr, QEL_FORMAT_NONE), QEL_OK);
    EXPECT_TRUE(heap.allReturned());
  }
  HeapFixture<Copy> heap{1u << 16};
  typename Copy::Image image{};
};
using Copies = ::testing::Types<AdapterCopyEngine, AdapterCopyCodec>;
TYPED_TEST_SUITE(ImageDataTest, Copies);

// Pixel counts in strictly falling order, where the index is the display mode: entry 18 is 307200,
// which is 640 x 480. The boundary loop relies on the strict order, since one pixel less than an
// entry must land on the next one.
const int64_t kTable[23] = {33177600, 12000000, 10077696, 7990272, 7680000, 5038848,
                            3981312,  3145728,  2073600,  1920000, 1470000, 1310720,
                            1228800,  1049088,  995328,   921600,  786432,  480000,
                            307200,   76800,    57600,    25344,   12288};

TYPED_TEST(ImageDataTest, DisplayModes) {
  using Copy = TypeParam;
  EXPECT_EQ(Copy::displayMode(640, 480), 18);
  EXPECT_EQ(Copy::pixelSize(18), 307200);
  // 641 x 480 is 307680 pixels, above entry 18 but below the 480000 of entry 17, so the mode stays
  // 18.
  EXPECT_EQ(Copy::displayMode(641, 480), 18);
  // 10000 pixels are fewer than the last entry, 12288, which gives 23, one past the table.
  EXPECT_EQ(Copy::displayMode(100, 100), 23);
  // 34560000 pixels exceed the first entry, so the answer is 24 and not 0: too large has its own
  // value, apart from too small.
  EXPECT_EQ(Copy::displayMode(8000, 4320), 24);
  EXPECT_EQ(Copy::displayMode(128, 96), 22);  // exactly 12288 pixels
  EXPECT_EQ(Copy::displayMode(0, 0), 23);
  // The product is -307200, which is below the last entry, so it counts as too small.
  EXPECT_EQ(Copy::displayMode(-640, 480), 23);
  // Products beyond 32 bits stay large instead of wrapping to 0 or negative.
  EXPECT_EQ(Copy::displayMode(65536, 65536), 24);
  EXPECT_EQ(Copy::displayMode(65536, 32768), 24);
  EXPECT_EQ(Copy::displayMode(0x7FFFFFFF, 0x7FFFFFFF), 24);
  // Two negative sides multiply to plus 4294967296, so this is judged by the product and not by
  // the signs.
  EXPECT_EQ(Copy::displayMode(-65536, -65536), 24);
  // Each entry is the first whose count is not above the pixels.
  for (int i = 0; i < 23; ++i) {
    EXPECT_EQ(Copy::displayMode(int32_t(kTable[i]), 1), i);
    // One pixel short of entry i moves to i + 1; for the last entry, 12287 pixels give 23.
    EXPECT_EQ(Copy::displayMode(1, int32_t(kTable[i] - 1)), i + 1);
    EXPECT_EQ(Copy::pixelSize(i), kTable[i]);
  }
  EXPECT_EQ(Copy::displayMode(33177601, 1), 24);
  // The answers 23 and 24 are not table indexes, so asking for their pixel count gives 0, as any
  // other mode outside 0 to 22 does here.
  for (int m : {23, 24, -1, 1000, INT32_MIN}) EXPECT_EQ(Copy::pixelSize(m), 0) << m;
}

TYPED_TEST(ImageDataTest, WrapsSemiplanarDescriptors) {
  using Copy = TypeParam;
  // At 9 x 5 the chroma plane rounds up to 10 bytes a row and 3 rows, since each pair of bytes
  // serves a 2 x 2 block of pixels.
  std::vector<uint8_t> y(9 * 5), uv(10 * 3);
  // A real address in the third slot shows that a two-plane format drops it: the record must end
  // with a NULL third plane.
  uint8_t third = 0;
  const quelta_ImageData d{9, 5, {y.data(), uv.data(), &third}};
  ASSERT_EQ(Copy::wrap(&this->image, &d, QEL_FORMAT_YUV420_SEMIPLANAR), QEL_OK);
  EXPECT_EQ(this->image.isExternal, 1);
  EXPECT_EQ(this->image.width, 9);
  EXPECT_EQ(this->image.height, 5);
  EXPECT_EQ(this->image.plane0, y.data());
  EXPECT_EQ(this->image.plane1, uv.data());
  EXPECT_EQ(this->image.plane2, nullptr);
  // The two records keep different layout fields: the engine stores a pitch per plane, the codec
  // the size rounded up to even, here 10 x 6.
  if constexpr (!Copy::kCodec) {
    EXPECT_EQ(this->image.pitch0, 9);
    EXPECT_EQ(this->image.pitch1, 10);
  } else {
    EXPECT_EQ(this->image.alignedWidth, 10);
    EXPECT_EQ(this->image.alignedHeight, 6);
  }
}

TYPED_TEST(ImageDataTest, WrapsPlanarAndOnePlaneDescriptors) {
  using Copy = TypeParam;
  uint8_t a[64], b[64], c[64];
  const quelta_ImageData planar{4, 4, {a, b, c}};
  ASSERT_EQ(Copy::wrap(&this->image, &planar, QEL_FORMAT_YUV444_PLANAR), QEL_OK);
  EXPECT_EQ(this->image.plane2, c);
  const quelta_ImageData packed{4, 4, {a, nullptr, nullptr}};
  // The record still holds caller planes from the planar wrap, so this also covers replacing one
  // set of caller planes with another.
  ASSERT_EQ(Copy::wrap(&this->image, &packed, QEL_FORMAT_RGB888), QEL_OK);
  EXPECT_EQ(this->image.plane0, a);
  EXPECT_EQ(this->image.isExternal, 1);
}

// Descriptors without the planes their format uses are refused: adopting NULL
// would make an image with a size and no pixels, and a NULL first plane of a
// one-plane format would quietly take a buffer from the Heap.
TYPED_TEST(ImageDataTest, RefusesMissingPlanes) {
  using Copy = TypeParam;
  // Starts from an owned 3 x 3 image, so a refused call that released or overwrote anything would
  // show in the byte comparison.
  ASSERT_EQ(Copy::init(&this->image, 3, 3, nullptr, QEL_FORMAT_UINT8), QEL_OK);
  const auto before = this->image;
  uint8_t p[64];
  const struct {
    quelta_ImageData d;
    int32_t f;
  } cases[] = {
      {{8, 8, {nullptr, nullptr, nullptr}}, QEL_FORMAT_RGB888},
      {{8, 8, {nullptr, p, p}}, QEL_FORMAT_UINT8},
      {{4, 4, {p, nullptr, nullptr}}, QEL_FORMAT_YUV420_SEMIPLANAR},
      {{4, 4, {p, p, nullptr}}, QEL_FORMAT_YUV420_PLANAR},
      {{4, 4, {nullptr, p, p}}, QEL_FORMAT_YUV444_PLANAR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Copy::wrap(&this->image, &c.d, c.f), QEL_ERROR_PARAM);
    EXPECT_EQ(std::memcmp(&this->image, &before, sizeof before), 0);
  }
  EXPECT_EQ(Copy::wrap(&this->image, nullptr, QEL_FORMAT_UINT8), QEL_ERROR_PARAM);
  EXPECT_EQ(Copy::wrap(nullptr, &cases[0].d, QEL_FORMAT_UINT8), QEL_ERROR_PARAM);
  // A negative size is refused by the record's init.
  const quelta_ImageData negative{-1, 4, {p, nullptr, nullptr}};
  // The first plane is present here, so the width of -1 is the reason for the refusal and not a
  // missing plane.
  EXPECT_EQ(Copy::wrap(&this->image, &negative, QEL_FORMAT_UINT8), QEL_ERROR_PARAM);
}

TYPED_TEST(ImageDataTest, FillsOnlyTheWordsTheFormatUses) {
  using Copy = TypeParam;
  uint8_t sentinel[3];
  // The sentinel addresses are compared and not read through. A slot that still holds its sentinel
  // was not written by fill.
  quelta_ImageData d{-7, -7, {sentinel, sentinel + 1, sentinel + 2}};
  ASSERT_EQ(Copy::init(&this->image, 6, 2, nullptr, QEL_FORMAT_RGB565), QEL_OK);
  ASSERT_EQ(Copy::fill(&d, &this->image), QEL_OK);
  EXPECT_EQ(d.width, 6);
  EXPECT_EQ(d.height, 2);
  EXPECT_EQ(d.planes[0], this->image.plane0);
  // RGB565 has one plane, so slots 1 and 2 keep what the caller had there. A caller reusing a
  // descriptor must not read those slots as planes of the new image.
  EXPECT_EQ(d.planes[1], sentinel + 1);
  EXPECT_EQ(d.planes[2], sentinel + 2);
  ASSERT_EQ(Copy::init(&this->image, 6, 2, nullptr, QEL_FORMAT_YVU422_SEMIPLANAR), QEL_OK);
  ASSERT_EQ(Copy::fill(&d, &this->image), QEL_OK);
  EXPECT_EQ(d.planes[1], this->image.plane1);
  EXPECT_EQ(d.planes[2], sentinel + 2);
  ASSERT_EQ(Copy::init(&this->image, 6, 2, nullptr, QEL_FORMAT_YUV422_PLANAR), QEL_OK);
  ASSERT_EQ(Copy::fill(&d, &this->image), QEL_OK);
  EXPECT_EQ(d.planes[2], this->image.plane2);
  EXPECT_EQ(Copy::fill(nullptr, &this->image), QEL_ERROR_PARAM);
  EXPECT_EQ(Copy::fill(&d, nullptr), QEL_ERROR_PARAM);
}

// Wrapping, then filling a descriptor back, gives the caller's planes.
TYPED_TEST(ImageDataTest, RoundTripsEveryFormat) {
  using Copy = TypeParam;
  uint8_t a[16], b[16], c[16];
  for (int f = 0; f < 60; ++f) {
    const quelta_ImageData in{2, 2, {a, b, c}};
    quelta_ImageData out{0, 0, {nullptr, nullptr, nullptr}};
    ASSERT_EQ(Copy::wrap(&this->image, &in, f), QEL_OK) << f;
    ASSERT_EQ(Copy::fill(&out, &this->image), QEL_OK);
    // Planes used by each format: three for 23, 25 and 35, two for the rest of 24 to 28, one
    // otherwise. Format 25 lies inside the two-plane range, so the three-plane test has to come
    // first.
    const int n = (f == 23 || f == 25 || f == 35) ? 3 : (f >= 24 && f <= 28) ? 2 : 1;
    // The output started with NULL planes, so slots beyond the format's count must still be NULL
    // although the input filled all three.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.planes[i], i < n ? in.planes[i] : nullptr) << f;
  }
}

TEST(ImageSizeByName, EngineNames) {
  EXPECT_EQ(qel_kst_tak_IF_getImageSize(640, 480, "RGB888"), 921600u);
  EXPECT_EQ(qel_kst_tak_IF_getImageSize(16, 12, "YUV420_SEMIPLANAR"), 288u);
  EXPECT_EQ(qel_kst_tak_IF_getImageSizeY(16, 12, "YUV420_SEMIPLANAR"), 192u);
  EXPECT_EQ(qel_kst_tak_IF_getImageSizeUV(16, 12, "YUV420_SEMIPLANAR"), 96u);
  // The U selector belongs to three-plane formats; interleaved chroma is measured by the UV call,
  // so this gives 0.
  EXPECT_EQ(qel_kst_tak_IF_getImageSizeU(16, 12, "YUV420_SEMIPLANAR"), 0u);
  // Odd sizes round up before halving: 5 x 3 becomes 6 x 4, and a chroma plane is 3 x 2.
  EXPECT_EQ(qel_kst_tak_IF_getImageSizeU(5, 3, "YUV420_PLANAR"), 6u);
  EXPECT_EQ(qel_kst_tak_IF_getImageSizeV(5, 3, "YUV420_PLANAR"), 6u);
  EXPECT_EQ(qel_kst_tak_IF_getImageSize(8, 8, "UINT16"), 0u);
  // Names match by exact case, and a name that isn't found measures 0 instead of reporting an
  // error.
  EXPECT_EQ(qel_kst_tak_IF_getImageSize(8, 8, "rgb888"), 0u);
  EXPECT_EQ(qel_kst_tak_IF_getImageSize(8, 8, nullptr), 0u);
}

TEST(ImageSizeByName, CodecNames) {
  // The codec rounds luma to 6 x 4, so the total is 24 + 6 + 6.
  EXPECT_EQ(qel_IF_getImageSize(5, 3, "YUV420_PLANAR"), 36u);
  EXPECT_EQ(qel_IF_getImageSizeY(5, 3, "YUV420_PLANAR"), 24u);
  EXPECT_EQ(qel_IF_getImageSizeU(5, 3, "YUV420_PLANAR"), 6u);
  EXPECT_EQ(qel_IF_getImageSizeV(5, 3, "YUV420_PLANAR"), 6u);
  EXPECT_EQ(qel_IF_getImageSizeUV(5, 3, "YUV420_SEMIPLANAR"), 12u);
  EXPECT_EQ(qel_IF_getImageSize(4, 4, "BAYER16_RGGB"), 0u);  // no wide Bayer in the codec
  EXPECT_EQ(qel_IF_getImageSize(4, 4, "UINT16"), 0u);        // not a codec name
  EXPECT_EQ(qel_IF_getImageSize(4, 4, nullptr), 0u);
}

TEST(CodecFormatNames, FixedSlotsOfTheFirstSixty) {
  for (int id = 0; id < 60; ++id) {
    const char* slot = qel_IF_getImageFormatStr(id);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot, qel_kst_tak_ImageFormatStrings[id]);
    // Runs from the terminator to the end of the slot, so the whole tail must be zero and not just
    // the first byte after the name.
    for (size_t i = std::strlen(slot); i < 32; ++i) EXPECT_EQ(slot[i], '\0') << id;
    EXPECT_EQ(qel_IF_getImageFormat(qel_kst_tak_ImageFormatStrings[id]), id);
  }
  // Slots are 32 bytes apart.
  EXPECT_EQ(qel_IF_getImageFormatStr(1) - qel_IF_getImageFormatStr(0), 32);
  for (int id : {60, 61, 62, 255, -1}) EXPECT_EQ(qel_IF_getImageFormatStr(id), nullptr) << id;
  EXPECT_EQ(qel_IF_getImageFormat("UINT16"), 255);
  EXPECT_EQ(qel_IF_getImageFormat("YUV420_SEMIPLANAR"), 26);
  // One trailing character is enough to miss: 255 is the answer for no match, so names read from
  // text must be trimmed first.
  EXPECT_EQ(qel_IF_getImageFormat("YUV420_SEMIPLANAR\n"), 255);
  EXPECT_EQ(qel_IF_getImageFormat(nullptr), 255);
}

TEST(CodecCallback, CopiesTheWholeRecord) {
  qel_IFCallback source;
  std::memset(&source, 0, sizeof source);
  // Neighbouring bytes differ, so a shifted or shortened copy shows up against the 0xEE fill of
  // the destination.
  for (size_t i = 0; i < sizeof source; ++i)
    reinterpret_cast<uint8_t*>(&source)[i] = uint8_t(i + 1);
  qel_IFCallback destination;
  std::memset(&destination, 0xEE, sizeof destination);
  const qel_IFCallback untouched = destination;
  EXPECT_EQ(qel_IF_setCallback(nullptr, &source), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_IF_setCallback(&destination, nullptr), QEL_ERROR_PARAM);
  // Both refusals must leave the destination as it was, so this check has to run before the
  // successful copy.
  EXPECT_EQ(std::memcmp(&destination, &untouched, sizeof destination), 0);
  ASSERT_EQ(qel_IF_setCallback(&destination, &source), QEL_OK);
  EXPECT_EQ(std::memcmp(&destination, &source, sizeof destination), 0);
  // The pointer is made of pattern bytes, so it may be compared but must not be called.
  EXPECT_EQ(destination.makerNoteWriter, source.makerNoteWriter);
}

}  // namespace
