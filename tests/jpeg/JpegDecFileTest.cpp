// Whole decodes of the committed pictures: pictures that carry the same
// quantised coefficients in different codings (progressive, restart
// intervals, one scan per component) decode to the same bytes at every
// reduction; every supported output format decodes every picture, writing
// the whole picture area; and truncated, corrupted and random data never
// crash, hang or reach outside the heap.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "JpegDecTestSupport.h"

namespace {

using jpeg_test::dataFile;
using jpeg_test::DecoderHarness;
using jpeg_test::Plane;
using jpeg_test::Planes;
using jpeg_test::planesOf;

std::vector<uint8_t> decodeBytes(const std::vector<uint8_t>& jpeg, int32_t format, int32_t shift) {
  DecoderHarness h;
  EXPECT_EQ(h.decode(jpeg, format, shift), QEL_OK);
  EXPECT_EQ(qel_Heap_checks(h.heap()), 1);
  return h.bytes();
}

struct SameCoefficients {
  const char* variant;
  const char* base;
};

// The same picture and quality coded in other ways.
const SameCoefficients kSame[] = {
    {"prog_s22.jpg", "s22.jpg"},
    {"prog_s21.jpg", "s21.jpg"},
    {"prog_s12.jpg", "s12.jpg"},
    {"prog_s11.jpg", "s11.jpg"},
    {"prog_grey.jpg", "grey.jpg"},
    {"prog_large.jpg", "large.jpg"},
    {"prog_restart_rows.jpg", "s22.jpg"},
    {"prog_restart_blocks.jpg", "s22.jpg"},
    {"prog_dc_last.jpg", "s22.jpg"},  // loses the DC's low bit if the last scan is dropped
    {"restart_rows.jpg", "s22.jpg"},
    {"restart_blocks.jpg", "s22.jpg"},
    {"restart_5_s21.jpg", "s21.jpg"},
    {"scans_s22.jpg", "s22.jpg"},
    {"scans_s21.jpg", "s21.jpg"},  // first scan with one block row: chroma must not be lost
    {"scans_s12.jpg", "s12.jpg"},
    {"scans_s11.jpg", "s11.jpg"},
    {"scans_restart.jpg", "s22.jpg"},  // restarts counted in blocks of the lone components
    {"size_17x9_prog.jpg", "size_17x9.jpg"},
    // Chroma with two block rows per MCU in scans of its own.
    {"prog_s22c12.jpg", "s22c12.jpg"},
};

TEST(JpegDecFile, CodingsOfTheSameCoefficientsDecodeAlike) {
  for (const SameCoefficients& c : kSame) {
    const std::vector<uint8_t> variant = dataFile(c.variant), base = dataFile(c.base);
    for (int32_t format : {QEL_FORMAT_YUV444_YUV, QEL_FORMAT_YUV420_SEMIPLANAR}) {
      for (int32_t shift = 0; shift < 4; ++shift) {
        EXPECT_EQ(decodeBytes(variant, format, shift), decodeBytes(base, format, shift))
            << c.variant << " format " << format << " 1/" << (1 << shift);
      }
    }
  }
}

const char* const kPictures[] = {
    "s11.jpg",
    "s21.jpg",
    "s12.jpg",
    "s22.jpg",
    "s41.jpg",
    "s14.jpg",
    "grey.jpg",
    "large.jpg",
    "prog_s11.jpg",
    "prog_s21.jpg",
    "prog_s12.jpg",
    "prog_s22.jpg",
    "prog_grey.jpg",
    "prog_restart_rows.jpg",
    "prog_restart_blocks.jpg",
    "prog_dc_last.jpg",
    "restart_rows.jpg",
    "restart_blocks.jpg",
    "restart_5_s21.jpg",
    "scans_s11.jpg",
    "scans_s21.jpg",
    "scans_s12.jpg",
    "scans_s22.jpg",
    "scans_restart.jpg",
    "q1.jpg",
    "size_1x1.jpg",
    "size_1x1_grey.jpg",
    "size_17x9.jpg",
    "size_17x9_s11.jpg",
    "size_17x9_prog.jpg",
    "size_40x24.jpg",
    "size_72x35.jpg",
    "size_72x35_prog.jpg",
    "s22c12.jpg",
    "prog_s22c12.jpg",
};

const int32_t kFormats[] = {
    QEL_FORMAT_RGB565,
    QEL_FORMAT_RGB888,
    QEL_FORMAT_BGRA8888,
    QEL_FORMAT_ARGB8888,
    QEL_FORMAT_YUV422_YUYV,
    QEL_FORMAT_YUV422_VUYY,
    QEL_FORMAT_YUV422_PLANAR,
    QEL_FORMAT_YUV422_SEMIPLANAR,
    QEL_FORMAT_YVU422_SEMIPLANAR,
    QEL_FORMAT_YUV420_PLANAR,
    QEL_FORMAT_YUV420_SEMIPLANAR,
    QEL_FORMAT_YVU420_SEMIPLANAR,
    QEL_FORMAT_YUV444_YUV,
};

// The samples of the picture area: luma (or R, G, B) over the picture, and
// chroma over the chroma pixels that cover it.
bool samePictureArea(const qel_Image& a, const qel_Image& b) {
  const Planes pa = planesOf(a), pb = planesOf(b);
  for (int32_t k = 0; k < 3; ++k) {
    const Plane& p = pa.c[k];
    const bool chroma = k > 0 && p.width < a.width;
    const int32_t w = chroma ? (a.width + 1) / 2 : a.width;
    const int32_t h = chroma && p.height < a.height ? (a.height + 1) / 2 : a.height;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        if (p.at(x, y) != pb.c[k].at(x, y)) return false;
      }
    }
  }
  return true;
}

TEST(JpegDecFile, EveryFormatWritesThePictureArea) {
  for (const char* file : kPictures) {
    const std::vector<uint8_t> jpeg = dataFile(file);
    for (int32_t format : kFormats) {
      for (int32_t shift = 0; shift < 4; ++shift) {
        // Two decodes over differently filled images: what they share is
        // what the decoder wrote.
        DecoderHarness a, b;
        ASSERT_EQ(a.decode(jpeg, format, shift), QEL_OK) << file;
        ASSERT_EQ(b.open(jpeg), QEL_OK);
        ASSERT_EQ(b.begin(format, shift), QEL_OK);
        b.fill(0x5A);
        ASSERT_EQ(b.read(), QEL_OK);
        EXPECT_TRUE(samePictureArea(a.image, b.image))
            << file << " format " << format << " 1/" << (1 << shift);
        EXPECT_EQ(qel_Heap_checks(a.heap()), 1);
        EXPECT_EQ(a.dec.mcuRow, a.dec.mcuRows);
        for (int32_t s = 0; s < a.dec.scanCount; ++s) {
          EXPECT_EQ(a.dec.scans[s].failsToRead, 0u) << file << " scan " << s;
        }
      }
    }
  }
}

TEST(JpegDecFile, OutputFormatsAgreeWithEachOther) {
  // The same picture into RGB888 and into the four-byte orders and RGB565.
  for (const char* file : {"s22.jpg", "s41.jpg", "prog_s12.jpg", "size_40x24.jpg"}) {
    const std::vector<uint8_t> jpeg = dataFile(file);
    DecoderHarness rgb;
    ASSERT_EQ(rgb.decode(jpeg, QEL_FORMAT_RGB888, 0), QEL_OK);
    const Planes ref = planesOf(rgb.image);
    // Block-aligned four-byte images use the block converters, whose
    // saturated chroma terms may differ on strongly coloured pixels.
    const bool blockAligned = rgb.image.width % 8 == 0 && rgb.image.height % 8 == 0;
    for (int32_t format : {QEL_FORMAT_RGBA8888, QEL_FORMAT_ABGR8888, QEL_FORMAT_RGB565}) {
      DecoderHarness other;
      ASSERT_EQ(other.decode(jpeg, format, 0), QEL_OK);
      const Planes p = planesOf(other.image);
      const int mask = format == QEL_FORMAT_RGB565 ? 0xF8 : 0xFF;
      const int greenMask = format == QEL_FORMAT_RGB565 ? 0xFC : 0xFF;
      int differing = 0;
      for (int32_t y = 0; y < rgb.image.height; ++y) {
        for (int32_t x = 0; x < rgb.image.width; ++x) {
          for (int32_t k = 0; k < 3; ++k) {
            const int m = k == 1 ? greenMask : mask;
            differing += (ref.c[k].at(x, y) & m) != p.c[k].at(x, y);
          }
        }
      }
      if (blockAligned && format != QEL_FORMAT_RGB565) {
        EXPECT_LT(differing, rgb.image.width * rgb.image.height / 20) << file << " " << format;
      } else {
        EXPECT_EQ(differing, 0) << file << " " << format;
      }
    }
  }
}

// Damaged data: every outcome is allowed except a crash, a hang, a write
// outside the image or the heap (the sanitizer build poisons the heap), or
// a broken heap.
void decodeDamaged(const std::vector<uint8_t>& bytes, int32_t format, int32_t shift) {
  DecoderHarness h;
  if (h.open(bytes) == QEL_OK && h.begin(format, shift) == QEL_OK) {
    h.read();
    EXPECT_EQ(h.dec.mcuRow, h.dec.mcuRows);
  }
  ASSERT_EQ(qel_Heap_checks(h.heap()), 1);
}

TEST(JpegDecFile, TruncatedPicturesDecodeSafely) {
  for (const char* file : {"s22.jpg", "prog_s22.jpg", "scans_restart.jpg",
                           "prog_restart_blocks.jpg", "s41.jpg", "prog_s12.jpg"}) {
    const std::vector<uint8_t> full = dataFile(file);
    for (size_t n = 0; n < full.size(); n += 5) {
      SCOPED_TRACE(testing::Message() << file << " cut at " << n);
      decodeDamaged(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)),
                    n % 2 == 0 ? QEL_FORMAT_YUV420_SEMIPLANAR : QEL_FORMAT_RGB888,
                    static_cast<int32_t>(n / 5 % 4));
    }
  }
}

TEST(JpegDecFile, CorruptedPicturesDecodeSafely) {
  std::mt19937 rng(20240611);
  for (const char* file : {"s22.jpg", "prog_s22.jpg", "prog_restart_rows.jpg", "scans_s22.jpg",
                           "s14.jpg", "prog_grey.jpg", "q1.jpg", "size_17x9_prog.jpg"}) {
    const std::vector<uint8_t> original = dataFile(file);
    for (int trial = 0; trial < 150; ++trial) {
      std::vector<uint8_t> bytes = original;
      const int flips = 1 + trial % 8;
      for (int f = 0; f < flips; ++f) {
        bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      SCOPED_TRACE(testing::Message() << file << " trial " << trial);
      decodeDamaged(bytes, kFormats[trial % 13], trial % 4);
    }
  }
}

TEST(JpegDecFile, RandomDataAfterAValidHeadDecodesSafely) {
  std::mt19937 rng(77);
  const std::vector<uint8_t> original = dataFile("prog_s22.jpg");
  size_t sos = 0;
  while (sos + 1 < original.size() && !(original[sos] == 0xFF && original[sos + 1] == 0xDA)) ++sos;
  for (int trial = 0; trial < 100; ++trial) {
    std::vector<uint8_t> bytes(original.begin(), original.begin() + static_cast<ptrdiff_t>(sos));
    const size_t extra = rng() % 3000;
    for (size_t i = 0; i < extra; ++i) {
      // Plenty of 0xFF, so that markers of every kind turn up.
      bytes.push_back(rng() % 4 == 0 ? 0xFF : static_cast<uint8_t>(rng()));
    }
    SCOPED_TRACE(trial);
    decodeDamaged(bytes, kFormats[trial % 13], trial % 4);
  }
}

}  // namespace
