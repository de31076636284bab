// Test images and scaler objects for both copies.  Every test image lives in
// one std::vector with guard bytes before, between and after its planes (and,
// for engine semiplanar images, slack at the end of every row), so a test can
// compare the whole memory with what it expects and catch any byte written
// outside the planes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image/Image.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/ImageSizeReducer.h"
#include "runtime/Heap.h"

namespace scale_test {

// A stray store up to 24 bytes past the last plane still lands inside mem, where a comparison can
// see it; one that goes further leaves the vector.
inline constexpr size_t kGuardBytes = 24;
// The whole vector is filled with this value, so the pixels of an image that was not randomized
// hold 0xA5 too. A stray write of exactly this value cannot be told from an untouched byte.
inline constexpr uint8_t kGuardByte = 0xA5;

// Decides between the two memory layouts of TestImage: a luma plane with a plane of chroma pairs,
// or one packed plane for every other format.
inline bool isSemiplanar(int32_t f) {
  return f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YUV420_SEMIPLANAR ||
         f == QEL_FORMAT_YVU422_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR;
}
// True when two luma rows share one chroma row; the 4:2:2 formats keep one chroma row per luma
// row.
inline bool is420(int32_t f) {
  return f == QEL_FORMAT_YUV420_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR;
}
inline int32_t packedBytes(int32_t f) {
  if (f == QEL_FORMAT_RGB565) return 2;
  // The range test relies on the YUV444 constants from YUV to VUY being consecutive values.
  // Whatever matches neither test counts as 4 bytes, so ask only about packed formats.
  if (f == QEL_FORMAT_RGB888 || (f >= QEL_FORMAT_YUV444_YUV && f <= QEL_FORMAT_YUV444_VUY))
    return 3;
  return 4;
}

// What differs between the copies for the tests.
template <class ImageT>
struct Copy;

// The primary template is only declared, so using any image type without a specialization fails to
// compile. The overloads are told apart by the scaler pointer, which lets shared test code use one
// name for both scalers.
template <>
struct Copy<qel_kst_tak_Image> {
  using Heap = qel_kst_tak_Heap;
  using Reducer = qel_kst_tak_ImageSizeReducer;
  using Expander = qel_kst_tak_ImageSizeExpander;
  // Tested with if constexpr inside templates, so the branch for the other copy is not
  // instantiated and its calls need not accept this image type.
  static constexpr bool kCodec = false;
  static void constructHeap(Heap* h, void* b, uint32_t n) { qel_kst_tak_construct_Heap(h, b, n); }
  static int32_t heapChecks(const Heap* h) { return qel_kst_tak_Heap_checks(h); }
  static void* heapMalloc(Heap* h, uint32_t n) { return qel_kst_tak_Heap_malloc(h, n); }
  static void construct(Reducer* r, Heap* h) { qel_kst_tak_construct_ImageSizeReducer(r, h); }
  static void construct(Expander* e, Heap* h) { qel_kst_tak_construct_ImageSizeExpander(e, h); }
  static QelResult init(Reducer* r, int32_t f, int32_t w, int32_t a) {
    return qel_kst_tak_ImageSizeReducer_init(r, f, w, a);
  }
  static QelResult destruct(Reducer* r) { return qel_kst_tak_destruct_ImageSizeReducer(r); }
  // The argument after the format is the algorithm here (the tests pass 1 for bilinear, 0 for
  // nearest), while the reducer's init takes its width capacity in that place.
  static QelResult init(Expander* e, int32_t f, int32_t algo, int32_t a) {
    return qel_kst_tak_ImageSizeExpander_init(e, f, algo, a);
  }
  // Ratios and offsets count in units of 1/32768: a ratio of 16384 halves the size, 32768 keeps
  // it, and an offset of 32768 is one destination pixel.
  static QelResult reduce2(Reducer* r, qel_kst_tak_Image* d, const qel_kst_tak_Image* s,
                           const RectInt32* rect, int32_t rx, int32_t ry, int32_t ox, int32_t oy,
                           int32_t step = 0) {
    return qel_kst_tak_ImageSizeReducer_reduce2(r, d, s, rect, rx, ry, ox, oy, step);
  }
  static QelResult reduce(Reducer* r, qel_kst_tak_Image* d, const qel_kst_tak_Image* s,
                          const RectInt32* rect, int32_t ratio, int32_t ox, int32_t oy) {
    return qel_kst_tak_ImageSizeReducer_reduce(r, d, s, rect, ratio, ox, oy, 0);
  }
  // Offsets are 64 bits wide here but 32 bits in reduce2.
  static QelResult expand2(Expander* e, qel_kst_tak_Image* d, const qel_kst_tak_Image* s,
                           const RectInt32* rect, int32_t rx, int32_t ry, int64_t ox, int64_t oy,
                           int32_t step = 0) {
    return qel_kst_tak_ImageSizeExpander_expand2(e, d, s, rect, rx, ry, ox, oy, step);
  }
  // Needs no scaler object, so it can be called without a heap.
  static QelResult adjust(RectInt32* r, const qel_kst_tak_Image* d, int32_t o, int32_t a) {
    return qel_kst_tak_ImageSizeReducer_adjustDrawRect(r, d, o, a);
  }
  static QelResult adjustExpander(RectInt32* r, const qel_kst_tak_Image* d, int32_t o, int32_t a) {
    return qel_kst_tak_ImageSizeExpander_adjustDrawRect(r, d, o, a);
  }
};

// Offers the same names and parameter lists as the specialization above, so a typed test compiles
// for either copy; a change to one signature has to be made in both.
template <>
struct Copy<qel_Image> {
  using Heap = qel_Heap;
  using Reducer = qel_ImageSizeReducer;
  using Expander = qel_ImageSizeExpander;
  static constexpr bool kCodec = true;
  static void constructHeap(Heap* h, void* b, uint32_t n) { qel_construct_Heap(h, b, n); }
  static int32_t heapChecks(const Heap* h) { return qel_Heap_checks(h); }
  static void* heapMalloc(Heap* h, uint32_t n) { return qel_Heap_malloc(h, n); }
  static void construct(Reducer* r, Heap* h) { qel_construct_ImageSizeReducer(r, h); }
  static void construct(Expander* e, Heap* h) { qel_construct_ImageSizeExpander(e, h); }
  static QelResult init(Reducer* r, int32_t f, int32_t w, int32_t a) {
    return qel_ImageSizeReducer_init(r, f, w, a);
  }
  static QelResult destruct(Reducer* r) { return qel_destruct_ImageSizeReducer(r); }
  static QelResult init(Expander* e, int32_t f, int32_t algo, int32_t a) {
    return qel_ImageSizeExpander_init(e, f, algo, a);
  }
  static QelResult reduce2(Reducer* r, qel_Image* d, const qel_Image* s, const RectInt32* rect,
                           int32_t rx, int32_t ry, int32_t ox, int32_t oy, int32_t step = 0) {
    // This copy's function takes four more arguments before step; passing zeros keeps the
    // wrapper's parameters equal to the other copy's. expand2 does the same.
    return qel_ImageSizeReducer_reduce2(r, d, s, rect, rx, ry, ox, oy, 0, 0, 0, 0, step);
  }
  static QelResult reduce(Reducer* r, qel_Image* d, const qel_Image* s, const RectInt32* rect,
                          int32_t ratio, int32_t ox, int32_t oy) {
    return qel_ImageSizeReducer_reduce(r, d, s, rect, ratio, ox, oy, 0);
  }
  static QelResult expand2(Expander* e, qel_Image* d, const qel_Image* s, const RectInt32* rect,
                           int32_t rx, int32_t ry, int64_t ox, int64_t oy, int32_t step = 0) {
    return qel_ImageSizeExpander_expand2(e, d, s, rect, rx, ry, ox, oy, 0, 0, 0, 0, step);
  }
  static QelResult adjust(RectInt32* r, const qel_Image* d, int32_t o, int32_t a) {
    return qel_ImageSizeReducer_adjustDrawRect(r, d, o, a);
  }
  static QelResult adjustExpander(RectInt32* r, const qel_Image* d, int32_t o, int32_t a) {
    return qel_ImageSizeExpander_adjustDrawRect(r, d, o, a);
  }
};

// An external image of either copy over guarded memory.  Semiplanar images
// expose their planes as the workers address them: the engine's at its
// pitches, the codec's at the aligned width and height.
template <class ImageT>
class TestImage {
 public:
  TestImage(int32_t width, int32_t height, int32_t format) : format_(format) {
    std::memset(&image, 0, sizeof(image));
    if (isSemiplanar(format)) {
      const bool half = is420(format);
      if constexpr (Copy<ImageT>::kCodec) {
        // Rounds an odd width up to even: 5 gives a pitch of 6 and 3 chroma pairs.
        lumaPitch_ = width + (width & 1);
        // Only 4:2:0 needs an even row count: height 3 gives 4 luma and 2 chroma rows, while 4:2:2
        // keeps 3 of each.
        lumaRows_ = half ? height + (height & 1) : height;
        chromaPitch_ = lumaPitch_;
        chromaRows_ = half ? lumaRows_ / 2 : lumaRows_;
        lumaCols_ = lumaPitch_;
        chromaPairs_ = lumaPitch_ / 2;
      } else {
        // Slack at the end of every row, which must stay untouched.
        lumaPitch_ = width + 3;
        // Whole pairs, with an odd width rounded up, plus one pair of slack: width 5 gives 3
        // pairs, 6 bytes and a pitch of 8.
        chromaPitch_ = 2 * ((width + 1) / 2) + 2;
        lumaRows_ = height;
        chromaRows_ = half ? (height + 1) / 2 : height;
        lumaCols_ = width;
        chromaPairs_ = (width + 1) / 2;
      }
      lumaOffset_ = kGuardBytes;
      // For an engine 4:2:0 image of 4 x 6, luma takes 7 * 6 = 42 bytes, so chroma starts at 24 +
      // 42 + 24 = 90. Its 3 rows of 6 bytes and the last guard make mem 132 bytes long.
      chromaOffset_ = lumaOffset_ + size_t(lumaPitch_) * lumaRows_ + kGuardBytes;
      // Must come before the plane pointers are taken, because assigning can move the buffer.
      mem.assign(chromaOffset_ + size_t(chromaPitch_) * chromaRows_ + kGuardBytes, kGuardByte);
      uint8_t* planes[2] = {mem.data() + lumaOffset_, mem.data() + chromaOffset_};
      if constexpr (Copy<ImageT>::kCodec) {
        qel_construct_Image(&image, nullptr);
        // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(qel_Image_init(&image, width, height, planes, format), QEL_OK);
      } else {
        qel_kst_tak_construct_Image(&image, nullptr);
        qel_kst_tak_ImagePitchDescriptor d{{planes[0], planes[1], nullptr},
                                           {lumaPitch_, chromaPitch_, 0}};
        EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, width, height, &d, format), QEL_OK);
      }
    } else {
      bpp_ = packedBytes(format);
      // Packed rows have no slack, so only the guards at both ends catch stray writes. The chroma
      // sizes stay zero.
      lumaPitch_ = width * bpp_;
      lumaRows_ = height;
      lumaCols_ = width;
      lumaOffset_ = kGuardBytes;
      mem.assign(lumaOffset_ + size_t(lumaPitch_) * height + kGuardBytes, kGuardByte);
      if constexpr (Copy<ImageT>::kCodec) {
        qel_construct_Image(&image, nullptr);
        EXPECT_EQ(qel_Image_init(&image, width, height, mem.data() + lumaOffset_, format), QEL_OK);
      } else {
        qel_kst_tak_construct_Image(&image, nullptr);
        EXPECT_EQ(qel_kst_tak_Image_init(&image, width, height, mem.data() + lumaOffset_, format),
                  QEL_OK);
      }
    }
  }
  // init was given pointers into this object's mem; a copied image could still point at the
  // source's buffer.
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  // The size the image itself reports, which can be less than lumaCols(): a codec image 5 wide has
  // 6 luma columns.
  int32_t width() const { return image.width; }
  int32_t height() const { return image.height; }
  // Rows and columns that the planes hold (codec: the aligned sizes).
  int32_t lumaCols() const { return lumaCols_; }
  int32_t lumaRows() const { return lumaRows_; }
  int32_t chromaPairs() const { return chromaPairs_; }
  int32_t chromaRows() const { return chromaRows_; }

  // Does no range check. With bpp_ at 1 for semiplanar images, the same formula addresses a luma
  // byte.
  uint8_t* pixel(int32_t x, int32_t y) {
    return mem.data() + lumaOffset_ + size_t(y) * lumaPitch_ + size_t(x) * bpp_;
  }
  uint8_t& luma(int32_t x, int32_t y) { return *pixel(x, y); }
  // Here k counts pairs, not bytes or luma columns, and row counts chroma rows, so a 4:2:0 caller
  // halves the luma position first.
  uint8_t* pair(int32_t k, int32_t row) {
    return mem.data() + chromaOffset_ + size_t(row) * chromaPitch_ + 2 * size_t(k);
  }
  // Byte offsets in mem, for expected-memory models.
  size_t pixelOffset(int32_t x, int32_t y) const {
    // Must stay the same formula as pixel(), as pairOffset() must match pair(); otherwise expected
    // memory would describe other bytes than the ones the tests read.
    return lumaOffset_ + size_t(y) * lumaPitch_ + size_t(x) * bpp_;
  }
  size_t pairOffset(int32_t k, int32_t row) const {
    return chromaOffset_ + size_t(row) * chromaPitch_ + 2 * size_t(k);
  }
  int32_t bytesPerPixel() const { return bpp_; }

  // Fills every plane byte (not guards or slack) with random bytes.
  void randomize(std::mt19937& rng) {
    // Draws int because the standard does not allow uint8_t as the type of this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int32_t y = 0; y < lumaRows_; ++y) {
      for (int32_t x = 0; x < lumaCols_ * bpp_; ++x)
        mem[lumaOffset_ + size_t(y) * lumaPitch_ + x] = uint8_t(byte(rng));
    }
    // Does nothing for packed images, whose chromaRows_ is 0.
    for (int32_t y = 0; y < chromaRows_; ++y) {
      for (int32_t x = 0; x < 2 * chromaPairs_; ++x)
        mem[chromaOffset_ + size_t(y) * chromaPitch_ + x] = uint8_t(byte(rng));
    }
  }

  ImageT image;
  // Keep its size after construction: growing it could move the buffer away from under the plane
  // pointers given to image.
  std::vector<uint8_t> mem;

 private:
  int32_t format_;
  int32_t bpp_ = 1;
  int32_t lumaPitch_ = 0, lumaRows_ = 0, lumaCols_ = 0;
  int32_t chromaPitch_ = 0, chromaRows_ = 0, chromaPairs_ = 0;
  size_t lumaOffset_ = 0, chromaOffset_ = 0;
};

// A heap with a reducer and an expander of one copy.
template <class ImageT>
struct Scalers {
  using C = Copy<ImageT>;
  // Backing memory of the heap, 1 MiB. Declared first, so it is destroyed after the heap and the
  // scalers.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
  typename C::Heap heap{};
  typename C::Reducer reducer{};
  typename C::Expander expander{};

  Scalers() {
    // The heap has to be constructed first, because both scalers are handed a pointer to it.
    C::constructHeap(&heap, buffer.data(), uint32_t(buffer.size()));
    C::construct(&reducer, &heap);
    C::construct(&expander, &heap);
  }
  // Runs before any member is destroyed, so the heap and its buffer still exist while the reducer
  // is torn down.
  ~Scalers() { C::destruct(&reducer); }
  // Sets both scalers, so a test need not know which one will run. Values stay until the next
  // call, and tests set them before the scaler's init, relying on init to leave them and the
  // orientation alone.
  void limits(int32_t w, int32_t h) {
    reducer.srcLimitWidth = expander.srcLimitWidth = w;
    reducer.srcLimitHeight = expander.srcLimitHeight = h;
  }
  void orientation(int32_t o) { reducer.orientation = expander.orientation = o; }
};

// Destination column and row of draw-frame pixel (x, y) for a W x H
// destination.
inline void orient(int32_t o, int32_t W, int32_t H, int32_t x, int32_t y, int32_t* col,
                   int32_t* row) {
  // W and H are the destination's own sizes, so in orientations 1 and 3 x runs up to H and y up to
  // W.
  switch (o) {
    case 0:
      *col = x, *row = y;
      break;
    // A quarter turn counterclockwise: with W = 4 and H = 6, pixel (0, 0) lands at column 0, row
    // 5, and (5, 0) at column 0, row 0.
    case 1:
      *col = y, *row = H - 1 - x;
      break;
    case 2:
      *col = W - 1 - x, *row = H - 1 - y;
      break;
    // Orientation 3, a quarter turn clockwise: with W = 4, pixel (0, 0) lands at column 3, row 0,
    // and growing x moves down.
    default:
      *col = W - 1 - y, *row = x;
      break;
  }
}

}  // namespace scale_test
