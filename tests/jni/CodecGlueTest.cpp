// The bridge's codec glue: frames round-trip through its JPEG files, the
// decoder refuses what is not a frame of the expected size, and the file
// callbacks and name checks fail cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jni/CodecGlue.h"
#include "jpeg/Pellucor.h"
#include "tests/jni/JniTestSupport.h"

namespace {

using jni_test::Frame;
using jni_test::ScratchDir;

// Exercises the codec glue through real files and memory. Synthetic frames are encoded into a
// scratch directory and read back by jpegOf, then decoded through decode(), whose FramePtr hands
// the image to freeFrame when it goes out of scope. The refusal tests change one input at a time
// and expect a null image or a parameter error. The callback test drives one file cell through
// opening, writing, reading and closing, where the order of the calls matters. Each test makes its
// own scratch directory, so they share no files.
struct FrameDeleter {
  void operator()(quelta_ImageData* f) const { kst_jni::freeFrame(f); }
};
using FramePtr = std::unique_ptr<quelta_ImageData, FrameDeleter>;

// A refused decode arrives as an empty pointer, for which unique_ptr does not call the deleter, so
// callers can simply compare with nullptr.
FramePtr decode(const std::vector<uint8_t>& jpeg, int32_t w, int32_t h) {
  return FramePtr(kst_jni::decodeJpegToImage("YUV420_SEMIPLANAR", w, h, jpeg.data(),
                                             static_cast<int32_t>(jpeg.size())));
}

TEST(JniCodecGlue, FramesRoundTripThroughTheirJpegFiles) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // 38 x 22 is not a whole number of 8 x 8 JPEG blocks either way, so the edge blocks are partial;
  // 2 x 2 holds a single chroma pair.
  for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{{64, 48}, {38, 22}, {2, 2}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Frame frame(w, h, 3);
    const std::vector<uint8_t> jpeg = jni_test::jpegOf(frame, dir);
    // Stops here on an empty or tiny file, so the indexing below stays in bounds. FF D8 is the
    // marker that starts every JPEG stream.
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    FramePtr back = decode(jpeg, w, h);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    // Both planes must lie in one run, chroma straight after luma: for 38 x 22 at offset 836. The
    // pairs are interleaved, so there is no third plane.
    EXPECT_EQ(back->planes[1], back->planes[0] + size_t(w) * h);
    EXPECT_EQ(back->planes[2], nullptr);
    // Quality 230 of 256 keeps the smooth test picture close.
    EXPECT_GT(jni_test::psnr(back->planes[0], frame.pixels.data(), size_t(w) * h), 30.0);
    // The chroma has h / 2 rows of w bytes, 418 bytes for 38 x 22.
    EXPECT_GT(jni_test::psnr(back->planes[1], frame.data.planes[1], size_t(w) * h / 2), 30.0);
  }
}

TEST(JniCodecGlue, DecodeRefusesWhatIsNotAFrameOfTheExpectedSize) {
  ScratchDir dir;
  Frame frame(64, 48, 1);
  const std::vector<uint8_t> jpeg = jni_test::jpegOf(frame, dir);
  // Keeps the genuine start of the file but loses the rest, whereas garbage has the full length
  // and no valid start.
  std::vector<uint8_t> truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 3);
  std::vector<uint8_t> garbage(jpeg.size(), 0x5A);
  // The wrong sizes 66 and 46 are even, so they are refused for not matching the 64 x 48 picture;
  // 63 and 47 cover odd sizes separately.
  struct Case {
    const char* name;
    const std::vector<uint8_t>* data;
    int32_t width;
    int32_t height;
  } cases[] = {
      {"larger frame", &jpeg, 66, 48},   {"smaller frame", &jpeg, 64, 46},
      {"odd width", &jpeg, 63, 48},      {"odd height", &jpeg, 64, 47},
      {"zero size", &jpeg, 0, 0},        {"negative", &jpeg, -64, 48},
      {"truncated", &truncated, 64, 48}, {"not a JPEG", &garbage, 64, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(*c.data, c.width, c.height), nullptr);
  }
  // Called directly because decode() takes a vector and could not pass a null pointer with a
  // nonzero length.
  EXPECT_EQ(kst_jni::decodeJpegToImage("YUV420_SEMIPLANAR", 64, 48, nullptr, 100), nullptr);
  EXPECT_EQ(kst_jni::decodeJpegToImage("YUV420_SEMIPLANAR", 64, 48, jpeg.data(), 0), nullptr);
  EXPECT_EQ(kst_jni::decodeJpegToImage(nullptr, 64, 48, jpeg.data(), int32_t(jpeg.size())),
            nullptr);
}

TEST(JniCodecGlue, EncodeRefusesBadArgumentsAndReportsUnwritableFiles) {
  ScratchDir dir;
  Frame frame(32, 16, 2);
  // A name of exactly the codec's slot does not fit (its NUL needs a byte).
  const std::string longName = dir.path() + "/" + std::string(PELLUCOR_NAME_SLOT, 'n');
  // The longest name that fits: 511 characters, through two directories (a
  // single name component is limited to 255 bytes by the file system).
  const std::string deep = dir.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
  // The parent directories must exist, or the write to the longest name would fail for a reason
  // other than its length.
  std::filesystem::create_directories(deep);
  // The 2 covers the slash and the NUL. With a 28-character scratch path, deep has 430 characters
  // and 80 are added: 430 + 1 + 80 = 511. The scratch path must stay under 108 characters to leave
  // room for a name.
  const std::string fitting = deep + "/" + std::string(PELLUCOR_NAME_SLOT - 2 - deep.size(), 'f');
  ASSERT_EQ(fitting.size(), size_t(PELLUCOR_NAME_SLOT - 1));
  // The copies share the pixels of frame and differ from it in one field, so each refusal has a
  // single cause.
  quelta_ImageData odd = frame.data;
  odd.width = 31;
  quelta_ImageData noChroma = frame.data;
  noChroma.planes[1] = nullptr;
  EXPECT_EQ(kst_jni::encodeImageToJpegFile(longName.c_str(), &frame.data), QEL_ERROR_PARAM);
  EXPECT_EQ(kst_jni::encodeImageToJpegFile(nullptr, &frame.data), QEL_ERROR_PARAM);
  EXPECT_EQ(kst_jni::encodeImageToJpegFile(fitting.c_str(), nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(kst_jni::encodeImageToJpegFile(fitting.c_str(), &odd), QEL_ERROR_PARAM);
  EXPECT_EQ(kst_jni::encodeImageToJpegFile(fitting.c_str(), &noChroma), QEL_ERROR_PARAM);
  // Must come before the successful write below; it shows that the refused calls created no file.
  EXPECT_FALSE(std::filesystem::exists(fitting));
  // The longest name that fits is written.
  EXPECT_EQ(kst_jni::encodeImageToJpegFile(fitting.c_str(), &frame.data), QEL_OK);
  EXPECT_TRUE(std::filesystem::exists(fitting));
  // A directory that does not exist: the codec's error, not success.
  const std::string missing = dir.path() + "/no/such/dir/x.jpg";
  const QelResult rc = kst_jni::encodeImageToJpegFile(missing.c_str(), &frame.data);
  EXPECT_TRUE(qelFailed(rc)) << std::hex << rc;
}

TEST(JniCodecGlue, FileCallbacksWrapTheStandardFileFunctions) {
  ScratchDir dir;
  const qel_IFCallback cb = kst_jni::hostFileCallbacks();
  ASSERT_NE(cb.create, nullptr);
  EXPECT_EQ(cb.context, nullptr);
  EXPECT_EQ(cb.makerNoteWriter, nullptr);
  const std::string path = dir.path() + "/cb.bin";

  void* cell = cb.create(nullptr);
  ASSERT_NE(cell, nullptr);
  // The failed open must leave the cell closed, since the next line opens the same cell.
  EXPECT_EQ(cb.fopen(nullptr, (dir.path() + "/missing/x").c_str(), "rb", cell, 0), -1);
  ASSERT_EQ(cb.fopen(nullptr, path.c_str(), "wb", cell, 0), 0);
  EXPECT_EQ(cb.fopen(nullptr, path.c_str(), "wb", cell, 0), -1) << "a cell opens once";
  EXPECT_EQ(cb.fwrite(nullptr, "abcdef", 6, cell), 6);
  EXPECT_EQ(cb.ftell(nullptr, cell), 6);
  EXPECT_EQ(cb.fclose(nullptr, cell), 0);
  EXPECT_EQ(cb.fclose(nullptr, cell), 0) << "closing twice is harmless";

  // A closed cell can be opened again, here to read the six bytes back.
  ASSERT_EQ(cb.fopen(nullptr, path.c_str(), "rb", cell, 0), 0);
  EXPECT_EQ(cb.fseek(nullptr, cell, 2), 0);
  char buffer[8] = {};
  // After the seek to 2, four of the six bytes remain, so asking for 8 returns a short count of 4.
  EXPECT_EQ(cb.fread(nullptr, buffer, 8, cell), 4);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  EXPECT_EQ(cb.fread(nullptr, buffer, -1, cell), 0);
  EXPECT_EQ(cb.fclose(nullptr, cell), 0);
  // A closed cell reads, writes and tells nothing.
  EXPECT_EQ(cb.fread(nullptr, buffer, 8, cell), 0);
  EXPECT_EQ(cb.fwrite(nullptr, buffer, 8, cell), 0);
  EXPECT_EQ(cb.ftell(nullptr, cell), -1);
  EXPECT_EQ(cb.fseek(nullptr, cell, 0), -1);
  cb.destroy(nullptr, cell);
}

}  // namespace
