// The whole-MCU SSE2 and SSSE3 forms of the encoder's readers against the
// portable members, byte for byte over all six blocks (untouched samples
// included): every readable format, every MCU shape the encoder writes,
// odd picture sizes, every alignment of the planes, MCUs on the grid and at
// odd positions, with and without read limits.  Planes are allocated to
// their exact size, so a form that reads past its MCU shows under ASan.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "JpegEncTestFixture.h"
#include "JpegEncTestSupport.h"
#include "jpeg/JpegEncReader.h"
#include "runtime/KernelChoice.h"

namespace {

using jpeg_enc_test::formatName;
using jpeg_enc_test::isYuv420;
using jpeg_enc_test::isYuv42x;

bool isPlanar(int32_t f) {
  return f == QEL_FORMAT_YUV420_PLANAR || f == QEL_FORMAT_YUV422_PLANAR;
}
bool isSemiplanar(int32_t f) {
  return f == QEL_FORMAT_YUV420_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR ||
         f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YVU422_SEMIPLANAR;
}

// A caller image of random bytes whose planes start `offset` bytes into
// their blocks and end exactly where the layout ends.
class RandomImage {
 public:
  RandomImage(int32_t format, int32_t w, int32_t h, int32_t offset, std::mt19937& rng) {
    const int32_t aw = isYuv42x(format) ? w + (w & 1) : w;
    const int32_t ah = isYuv420(format) ? h + (h & 1) : h;
    image_ = qel_Image{};
    image_.width = w;
    image_.height = h;
    image_.alignedWidth = aw;
    image_.alignedHeight = ah;
    image_.format = format;
    image_.isExternal = 1;
    size_t sizes[3] = {0, 0, 0};
    if (format == QEL_FORMAT_RGB565) {
      sizes[0] = size_t(2) * w * h;
    } else if (format == QEL_FORMAT_RGB888 || format == QEL_FORMAT_YUV444_YUV) {
      sizes[0] = size_t(3) * w * h;
    } else if (format >= QEL_FORMAT_BGRA8888 && format <= QEL_FORMAT_ARGB8888) {
      sizes[0] = size_t(4) * w * h;
    } else if (isPlanar(format)) {
      sizes[0] = size_t(aw) * h;
      sizes[1] = sizes[2] = size_t(aw / 2) * (isYuv420(format) ? ah / 2 : h);
    } else if (isSemiplanar(format)) {
      sizes[0] = size_t(aw) * h;
      sizes[1] = size_t(aw) * (isYuv420(format) ? ah / 2 : h);
    } else {  // interleaved 4:2:2
      sizes[0] = size_t(2) * aw * h;
    }
    uint8_t** planes[3] = {&image_.plane0, &image_.plane1, &image_.plane2};
    for (int p = 0; p < 3; ++p) {
      if (sizes[p] == 0) continue;
      // The allocator's blocks start on 16-byte boundaries; the plane
      // starts offset bytes into its block and ends at the block's end.
      storage_[p].resize(sizes[p] + size_t(offset));
      for (uint8_t& b : storage_[p]) b = static_cast<uint8_t>(rng());
      const size_t start = size_t(offset);
      *planes[p] = storage_[p].data() + start;
      ends_[p] = *planes[p] + sizes[p];
    }
  }
  const qel_Image* image() const { return &image_; }
  // Whether every plane ends exactly at its block's end (so ASan guards it).
  bool exact() const {
    for (int p = 0; p < 3; ++p)
      if (!storage_[p].empty() && ends_[p] != storage_[p].data() + storage_[p].size()) return false;
    return true;
  }

 private:
  qel_Image image_{};
  std::vector<uint8_t> storage_[3];
  const uint8_t* ends_[3] = {nullptr, nullptr, nullptr};
};

struct Blocks {
  alignas(16) uint8_t luma[4][64];
  alignas(16) uint8_t cb[64];
  alignas(16) uint8_t cr[64];
  uint8_t* lumaPtr[4] = {luma[0], luma[1], luma[2], luma[3]};
  explicit Blocks(uint8_t fill) {
    std::memset(luma, fill, sizeof luma);
    std::memset(cb, fill, sizeof cb);
    std::memset(cr, fill, sizeof cr);
  }
  QelResult read(qel_JpegEncReaderFunc f, const qel_Image* image, int32_t limitX, int32_t limitY,
                 int32_t x, int32_t y, int32_t bh, int32_t bv) {
    return f(lumaPtr, cb, cr, image, limitX, limitY, x, y, bh, bv);
  }
  bool operator==(const Blocks& o) const {
    return std::memcmp(luma, o.luma, sizeof luma) == 0 && std::memcmp(cb, o.cb, 64) == 0 &&
           std::memcmp(cr, o.cr, 64) == 0;
  }
};

bool cpuHasSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}

struct Position {
  int32_t x, y, limitX, limitY;
};

// MCU positions of a picture: the grid (its last partial MCUs and one
// beyond included), then odd and shifted positions and read limits.
std::vector<Position> positionsFor(int32_t w, int32_t h, int32_t mw, int32_t mh,
                                   std::mt19937& rng) {
  std::vector<Position> out;
  for (int32_t y = 0; y <= h; y += mh)
    for (int32_t x = 0; x <= w; x += mw) out.push_back({x, y, w, h});
  for (int i = 0; i < 12; ++i) {
    const int32_t x = static_cast<int32_t>(rng() % static_cast<uint32_t>(w));
    const int32_t y = static_cast<int32_t>(rng() % static_cast<uint32_t>(h));
    int32_t lx = w, ly = h;
    if (i % 3 == 1) lx = std::max(0, w - static_cast<int32_t>(rng() % 9));
    if (i % 3 == 2) ly = std::max(0, h - static_cast<int32_t>(rng() % 9));
    out.push_back({x, y, lx, ly});
  }
  return out;
}

TEST(JpegEncReaderSimdTest, EveryFormFollowsThePortableMemberByteForByte) {
  std::mt19937 rng(26);
  const bool ssse3 = cpuHasSsse3();
  struct Size {
    int32_t w, h;
  };
  const Size sizes[] = {{16, 16}, {33, 17}, {48, 40}, {61, 35}, {8, 8}, {17, 9}};
  int32_t wholeMcus = 0;
  for (int32_t format : jpeg_enc_test::readableFormats()) {
    const qel::JpegEncReaderForms forms = qel::jpegEncReaderForms(format);
    ASSERT_NE(forms.portable, nullptr) << formatName(format);
    ASSERT_NE(forms.sse2, nullptr) << formatName(format);
    ASSERT_NE(forms.ssse3, nullptr) << formatName(format);
    for (const Size& size : sizes) {
      for (int32_t offset = 0; offset < 16; ++offset) {
        const RandomImage picture(format, size.w, size.h, offset, rng);
        ASSERT_TRUE(picture.exact());
        for (int32_t shape = 0; shape < 4; ++shape) {
          const int32_t bh = 1 + (shape & 1), bv = 1 + (shape >> 1);
          for (const Position& p : positionsFor(size.w, size.h, 8 * bh, 8 * bv, rng)) {
            const uint8_t fill = static_cast<uint8_t>(rng());
            Blocks portable(fill), sse2(fill), ssse3Blocks(fill);
            const qel_Image* image = picture.image();
            const QelResult want =
                portable.read(forms.portable, image, p.limitX, p.limitY, p.x, p.y, bh, bv);
            const std::string where =
                formatName(format) + " " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                " offset " + std::to_string(offset) + " MCU " + std::to_string(8 * bh) + "x" +
                std::to_string(8 * bv) + " at " + std::to_string(p.x) + "," + std::to_string(p.y) +
                " limits " + std::to_string(p.limitX) + "," + std::to_string(p.limitY);
            EXPECT_EQ(sse2.read(forms.sse2, image, p.limitX, p.limitY, p.x, p.y, bh, bv), want)
                << where;
            ASSERT_TRUE(sse2 == portable) << "sse2, " << where;
            if (ssse3) {
              EXPECT_EQ(ssse3Blocks.read(forms.ssse3, image, p.limitX, p.limitY, p.x, p.y, bh, bv),
                        want)
                  << where;
              ASSERT_TRUE(ssse3Blocks == portable) << "ssse3, " << where;
            }
            wholeMcus += p.x + 8 * bh <= std::min(size.w, p.limitX) &&
                         p.y + 8 * bv <= std::min(size.h, p.limitY);
          }
        }
      }
    }
  }
  // The whole-MCU roads were taken, not only the hand-over.
  EXPECT_GT(wholeMcus, 10000);
}

// Whole encodes from every readable format and MCU shape come out the same
// with the vector readers as with the portable kernels throughout.
TEST(JpegEncReaderSimdTest, EncodesAreByteIdenticalToThePortableRoad) {
  std::mt19937 rng(3);
  for (int32_t format : jpeg_enc_test::readableFormats()) {
    const RandomImage picture(format, 53, 37, 5, rng);
    for (int32_t shape = 0; shape < 4; ++shape) {
      const jpeg_enc_test::EncodeParams p{8 << (shape & 1), 8 << (shape >> 1), 3, 200};
      std::vector<uint8_t> files[2];
      for (const bool forced : {true, false}) {
        qel::forceReferenceKernels(forced);
        jpeg_enc_test::Encoder enc;
        files[forced ? 0 : 1] = enc.encode(picture.image(), p);
      }
      qel::forceReferenceKernels(false);
      EXPECT_FALSE(files[0].empty());
      EXPECT_TRUE(files[0] == files[1])
          << formatName(format) << " MCU " << p.mcuWidth << "x" << p.mcuHeight;
    }
  }
}

// The encoder's begin takes its reader from jpegEncReaderFor: a vector form
// normally, the portable member while the reference kernels are forced.
TEST(JpegEncReaderSimdTest, ReaderChoiceFollowsTheKernelSwitch) {
  for (int32_t format : jpeg_enc_test::readableFormats()) {
    const qel::JpegEncReaderForms forms = qel::jpegEncReaderForms(format);
    qel::forceReferenceKernels(true);
    EXPECT_EQ(qel::jpegEncReaderFor(format), forms.portable) << formatName(format);
    qel::forceReferenceKernels(false);
    EXPECT_EQ(qel::jpegEncReaderFor(format), cpuHasSsse3() ? forms.ssse3 : forms.sse2)
        << formatName(format);
  }
  const qel::JpegEncReaderForms none = qel::jpegEncReaderForms(QEL_FORMAT_BGR888);
  EXPECT_EQ(none.portable, nullptr);
  EXPECT_EQ(none.sse2, nullptr);
  EXPECT_EQ(none.ssse3, nullptr);
}

// A four-byte or interleaved image whose format field is not one of those
// layouts is refused by every form alike.
TEST(JpegEncReaderSimdTest, FormsRefuseAFormatOutsideTheirLayout) {
  std::mt19937 rng(7);
  const RandomImage picture(QEL_FORMAT_RGBA8888, 16, 16, 0, rng);
  qel_Image wrong = *picture.image();
  wrong.format = QEL_FORMAT_RGB888;
  for (const int32_t format : {QEL_FORMAT_RGBA8888, QEL_FORMAT_YUV422_YUYV}) {
    const qel::JpegEncReaderForms forms = qel::jpegEncReaderForms(format);
    for (const qel_JpegEncReaderFunc f : {forms.portable, forms.sse2, forms.ssse3}) {
      Blocks b(0);
      EXPECT_EQ(b.read(f, &wrong, 16, 16, 0, 0, 2, 2), QEL_ERROR_UNSUPPORTED) << format;
    }
  }
}

}  // namespace
