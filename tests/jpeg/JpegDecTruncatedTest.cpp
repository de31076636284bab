// The row reader's shortcuts against the MCU-by-MCU walk (next-line
// preparation, rectangle, clear of the clip, decode of every MCU), which
// must give the same output:
// - pictures whose entropy data ends early: once the first scan's data has
//   failed, the rest of the picture is written from one flat MCU without
//   walking the scans again (every sampling, baseline and progressive, each
//   output family, every reduction);
// - progressive pictures whose luma has two block rows per MCU: the upper
//   block row is decoded once, by the carry, and a failure inside a row
//   hands the rest of the row back to the stated decoding (cuts and damaged
//   bytes in every scan).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "JpegDecTestSupport.h"

namespace {

using jpeg_test::dataFile;
using jpeg_test::DecoderHarness;

// The picture decoded MCU by MCU through the decoder's primitives, the
// stated walk that the row reader shortens.
// Rows before skipRows are passed over without an image; the picture lies
// at (ox, oy) of the image.
void walkEveryMcu(DecoderHarness& h, int32_t skipRows, int32_t ox = 0, int32_t oy = 0) {
  qel_JpegDec& d = h.dec;
  while (d.mcuRow < d.mcuRows) {
    qel_Image* image = d.mcuRow < skipRows ? nullptr : &h.image;
    if (d.mcuColumn == 0) qel_JpegDec_nextMCULine(&d, 0);
    RectInt32 rect{}, clip{};
    qel_JpegDec_getMCURect(&d, &rect, &clip, image, ox, oy, d.mcuColumn, d.mcuRow);
    if (image != nullptr && d.clearImage != nullptr && clip.left < clip.right &&
        clip.top < clip.bottom) {
      d.clearImage(image, &clip);
    }
    ASSERT_TRUE(rect.left < rect.right && rect.top < rect.bottom);
    qel_JpegDec_decodeMCU(&d, image, &rect);
  }
}

struct Decoded {
  bool opened = false;
  std::vector<uint8_t> bytes;
  uint32_t firstScanFailed = 0;
};

// skipRows: MCU rows read first without an image (as a drawer passes over
// the rows above its window).
Decoded decode(const std::vector<uint8_t>& jpeg, int32_t format, int32_t shift, bool walk,
               int32_t skipRows = 0, int32_t ox = 0, int32_t oy = 0) {
  Decoded out;
  DecoderHarness h(4u << 20);
  if (h.open(jpeg) != QEL_OK || h.begin(format, shift) != QEL_OK) return out;
  out.opened = true;
  if (walk) {
    walkEveryMcu(h, skipRows, ox, oy);
  } else {
    while (h.dec.mcuRow < h.dec.mcuRows) {
      qel_Image* image = h.dec.mcuRow < skipRows ? nullptr : &h.image;
      const int32_t row = h.dec.mcuRow;
      EXPECT_EQ(qel_JpegDec_readMCUScanline(&h.dec, image, ox, oy), QEL_OK);
      if (h.dec.mcuRow != row + 1) {
        ADD_FAILURE() << "row " << row << " left the position at row " << h.dec.mcuRow;
        return out;
      }
    }
  }
  EXPECT_EQ(h.dec.mcuRow, h.dec.mcuRows);
  out.bytes = h.bytes();
  out.firstScanFailed = h.dec.scanCount > 0 ? h.dec.scans[0].failsToRead : 0;
  EXPECT_EQ(qel_Heap_checks(h.heap()), 1);
  return out;
}

std::vector<uint8_t> cut(const std::vector<uint8_t>& full, size_t n) {
  return std::vector<uint8_t>(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
}

const int32_t kFormats[] = {
    QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_RGB888,      QEL_FORMAT_RGB565,
    QEL_FORMAT_BGRA8888,          QEL_FORMAT_YUV422_UYVY, QEL_FORMAT_YUV420_PLANAR,
    QEL_FORMAT_YUV422_SEMIPLANAR, QEL_FORMAT_YUV444_YUV,
};
constexpr int kFormatCount = sizeof kFormats / sizeof kFormats[0];

TEST(JpegDecTruncated, RowReaderMatchesTheMcuWalk) {
  const char* const files[] = {
      "s11.jpg",
      "s12.jpg",
      "s21.jpg",
      "s22.jpg",
      "s41.jpg",
      "s14.jpg",
      "grey.jpg",
      "prog_s11.jpg",
      "prog_s12.jpg",
      "prog_s21.jpg",
      "prog_s22.jpg",
      "prog_grey.jpg",
      "scans_s22.jpg",
      "restart_rows.jpg",
      "prog_restart_rows.jpg",
      "size_17x9_prog.jpg",
  };
  int flatCuts = 0;
  int trial = 0;
  for (const char* file : files) {
    const std::vector<uint8_t> full = dataFile(file);
    // Cuts spread over the file, the early ones inside the first scan.
    for (int part = 1; part <= 12; ++part) {
      const size_t n = full.size() * static_cast<size_t>(part * part) / 160;
      const int32_t format = kFormats[trial % kFormatCount];
      const int32_t shift = trial % 4;
      ++trial;
      SCOPED_TRACE(testing::Message()
                   << file << " cut at " << n << " format " << format << " shift " << shift);
      const std::vector<uint8_t> bytes = cut(full, n);
      const int32_t skipRows = trial % 3;
      const Decoded walked = decode(bytes, format, shift, true, skipRows);
      const Decoded read = decode(bytes, format, shift, false, skipRows);
      ASSERT_EQ(walked.opened, read.opened);
      if (!walked.opened) continue;
      EXPECT_EQ(walked.firstScanFailed, read.firstScanFailed);
      EXPECT_TRUE(walked.bytes == read.bytes);
      flatCuts += read.firstScanFailed != 0 ? 1 : 0;
    }
  }
  // The shortcut was reached: most cuts end inside the first scan.
  EXPECT_GT(flatCuts, 50);
}

// A frame that declares far more MCUs than its data holds: all but the
// first few MCUs are flat.
TEST(JpegDecTruncated, LargeDeclaredFrameMatchesTheMcuWalk) {
  for (const char* file : {"s22.jpg", "prog_s12.jpg", "s41.jpg"}) {
    std::vector<uint8_t> bytes = dataFile(file);
    size_t sof = 0;
    for (size_t i = 0; i + 9 < bytes.size(); ++i) {
      if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
        sof = i;
        break;
      }
    }
    ASSERT_NE(sof, 0u) << file;
    // 1500 x 1000 in place of 97 x 61.
    bytes[sof + 5] = 1000 >> 8;
    bytes[sof + 6] = 1000 & 0xFF;
    bytes[sof + 7] = 1500 >> 8;
    bytes[sof + 8] = 1500 & 0xFF;
    for (const int32_t shift : {1, 3}) {
      for (const int32_t format : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_RGBA8888}) {
        SCOPED_TRACE(testing::Message() << file << " format " << format << " shift " << shift);
        const Decoded walked = decode(bytes, format, shift, true);
        const Decoded read = decode(bytes, format, shift, false);
        ASSERT_TRUE(walked.opened && read.opened);
        EXPECT_NE(read.firstScanFailed, 0u);
        EXPECT_TRUE(walked.bytes == read.bytes);
      }
    }
  }
}

// The semi-planar 4:2:0 outputs repeat a flat MCU across the rest of its
// row: every sampling and reduction (MCUs of even and odd scaled sizes),
// both chroma orders, and the picture placed at even, odd and negative
// offsets (MCUs that start off the image, on odd coordinates or run past
// its right edge take the walk).
TEST(JpegDecTruncated, FlatRowsRepeatedAcrossMatchTheMcuWalk) {
  struct Offset {
    int32_t x, y;
  };
  const Offset offsets[] = {{0, 0}, {2, 4}, {1, 0}, {0, 3}, {-6, -2}, {-5, 2}, {18, 0}};
  int trial = 0;
  for (const char* file : {"s11.jpg", "s22.jpg", "s21.jpg", "s12.jpg", "s41.jpg", "grey.jpg",
                           "prog_s22.jpg", "restart_rows.jpg"}) {
    std::vector<uint8_t> bytes = dataFile(file);
    // A third of the entropy data, so that the flat rows begin inside the picture.
    bytes.resize(bytes.size() / 3);
    for (const int32_t format : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YVU420_SEMIPLANAR}) {
      for (int32_t shift = 0; shift < 4; ++shift, ++trial) {
        const Offset o = offsets[trial % (sizeof offsets / sizeof offsets[0])];
        SCOPED_TRACE(testing::Message() << file << " format " << format << " shift " << shift
                                        << " offset " << o.x << "," << o.y);
        const Decoded walked = decode(bytes, format, shift, true, 0, o.x, o.y);
        const Decoded read = decode(bytes, format, shift, false, 0, o.x, o.y);
        ASSERT_EQ(walked.opened, read.opened);
        if (!walked.opened) continue;
        EXPECT_NE(read.firstScanFailed, 0u);
        EXPECT_TRUE(walked.bytes == read.bytes);
      }
    }
  }
}

TEST(JpegDecTruncated, DamagedProgressiveRowsMatchTheMcuWalk) {
  std::mt19937 rng(2626);
  int trial = 0;
  for (const char* file : {"prog_s22.jpg", "prog_s12.jpg", "prog_restart_rows.jpg",
                           "prog_restart_blocks.jpg", "wide_prog_s22.jpg", "prog_large.jpg"}) {
    const std::vector<uint8_t> original = dataFile(file);
    size_t firstScan = 0;
    for (size_t i = 0; i + 1 < original.size(); ++i) {
      if (original[i] == 0xFF && original[i + 1] == 0xDA) {
        firstScan = i;
        break;
      }
    }
    for (int n = 0; n < 24; ++n, ++trial) {
      std::vector<uint8_t> bytes = original;
      if (n % 3 == 0) {
        // A cut somewhere in the scans.
        bytes.resize(firstScan + rng() % (bytes.size() - firstScan));
      } else {
        // A few flipped bits in the scans.
        for (int f = 0; f < 1 + n % 4; ++f) {
          bytes[firstScan + rng() % (bytes.size() - firstScan)] ^=
              static_cast<uint8_t>(1u << (rng() % 8));
        }
      }
      const int32_t format = kFormats[trial % kFormatCount];
      const int32_t shift = trial % 3 == 2 ? 1 : 0;
      SCOPED_TRACE(testing::Message()
                   << file << " trial " << n << " format " << format << " shift " << shift);
      const Decoded walked = decode(bytes, format, shift, true);
      const Decoded read = decode(bytes, format, shift, false);
      ASSERT_EQ(walked.opened, read.opened);
      EXPECT_TRUE(walked.bytes == read.bytes);
    }
  }
}

// The inside of each MCU row of an interleaved baseline picture is read
// with lists worked out once per row: whole and damaged files (flipped
// bits, so that the data fails inside a row, and cuts), every output
// family, the reductions that keep AC terms, restart intervals, rows passed
// over without an image first, and the picture at offsets that put MCUs off
// the image on every side.
TEST(JpegDecTruncated, InsideRowsMatchTheMcuWalk) {
  struct Offset {
    int32_t x, y;
  };
  const Offset offsets[] = {{0, 0}, {3, 1}, {-9, -5}, {40, 0}, {0, 30}, {-200, 0}, {7, -100}};
  std::mt19937 rng(2627);
  int trial = 0;
  for (const char* file : {"s11.jpg", "s12.jpg", "s21.jpg", "s22.jpg", "s41.jpg", "s14.jpg",
                           "s22c12.jpg", "restart_rows.jpg", "restart_blocks.jpg",
                           "restart_5_s21.jpg", "large.jpg", "size_72x35.jpg"}) {
    const std::vector<uint8_t> original = dataFile(file);
    size_t firstScan = 0;
    for (size_t i = 0; i + 1 < original.size(); ++i) {
      if (original[i] == 0xFF && original[i + 1] == 0xDA) {
        firstScan = i;
        break;
      }
    }
    ASSERT_NE(firstScan, 0u) << file;
    for (int n = 0; n < 12; ++n, ++trial) {
      std::vector<uint8_t> bytes = original;
      if (n % 4 == 1) {
        bytes.resize(firstScan + 20 + rng() % (bytes.size() - firstScan - 20));
      } else if (n % 4 >= 2) {
        for (int f = 0; f < n % 4; ++f) {
          bytes[firstScan + 20 + rng() % (bytes.size() - firstScan - 20)] ^=
              static_cast<uint8_t>(1u << (rng() % 8));
        }
      }
      const int32_t format = kFormats[trial % kFormatCount];
      const int32_t shift = trial % 3;
      const Offset o = offsets[trial % (sizeof offsets / sizeof offsets[0])];
      const int32_t skipRows = trial % 5 == 4 ? 2 : 0;
      SCOPED_TRACE(testing::Message() << file << " trial " << n << " format " << format << " shift "
                                      << shift << " offset " << o.x << "," << o.y);
      const Decoded walked = decode(bytes, format, shift, true, skipRows, o.x, o.y);
      const Decoded read = decode(bytes, format, shift, false, skipRows, o.x, o.y);
      ASSERT_EQ(walked.opened, read.opened);
      if (!walked.opened) continue;
      EXPECT_EQ(walked.firstScanFailed, read.firstScanFailed);
      EXPECT_TRUE(walked.bytes == read.bytes);
    }
  }
}

}  // namespace
