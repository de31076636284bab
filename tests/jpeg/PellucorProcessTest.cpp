// Codec API process tests: the decode road against whole-picture decodes
// (1:1, fitted, filled, turned, cut to a target rectangle, sliced), the
// encode road read back by the decoder (sliced, to memory and to files,
// with DCF and sized thumbnails and a host maker note), failures that must
// reach the result, the two call sequences of the JNI bridge, and 4000 x
// 3000 frames decoded and encoded inside exactly the reported buffer size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "jpeg/Pellucor.h"
#include "tests/jpeg/PellucorTestSupport.h"

namespace {

using pellucor_test::Api;
using pellucor_test::CallerImage;
using pellucor_test::processAll;
using pellucor_test::testPicture;

// 8 << 20 is 8388608 bytes, the working buffer for tests whose subject is not memory use. Tests
// that check the reported size build their Api on quelta_Pellucor_getBufferSize instead, so
// raising this value cannot hide a size that is reported too small.
constexpr int32_t kLarge = 8 << 20;

// The whole picture decoded by the decoder alone, at full size.
CallerImage referenceDecode(const std::vector<uint8_t>& jpeg, int32_t format) {
  // The environment owns the heap that the decoder and the image are built on, so it is declared
  // first and goes last. The objects themselves are constructed and destructed by hand below.
  jpeg_test::TestEnvironment te(8u << 20);
  qel_IStreamMemory memory{};
  qel_construct_IStreamMemory(&memory, te.env());
  // The stream takes a begin and an end pointer rather than a length, and it reads the caller's
  // vector, which must stay unchanged until the decoder is finished.
  qel_IStreamMemory_setMemory(&memory, jpeg.data(), jpeg.data() + jpeg.size());
  qel_JpegDec dec{};
  qel_construct_JpegDec(&dec, te.heap());
  qel_JpegDec_init(&dec, 16, 16);
  // The header has to be parsed before anything else: dec.width and dec.height, which size the
  // output picture below, come from it.
  EXPECT_EQ(qel_JpegDec_header(&dec, &memory.base), QEL_OK);
  qel_JpegDec_moveToScanHead(&dec);
  qel_JpegDec_begin(&dec, format, 0, 0);
  CallerImage out(dec.width, dec.height, format);
  qel_Image image{};
  qel_construct_Image(&image, te.heap());
  // The image is set up over out.data, so qel_JpegDec_read puts its pixels straight into the
  // picture that is returned and no copy step follows.
  qel_IF_initImage(&image, &out.data, format);
  qel_JpegDec_read(&dec, &image, 0, 0);
  qel_JpegDec_end(&dec);
  // Tear-down runs in reverse order: the decoder goes before the stream it was reading from.
  qel_destruct_JpegDec(&dec);
  qel_destruct_IStreamMemory(&memory);
  return out;
}

// The defaults ask for a plain decode: scale mode 0 (1:1), no turn, an all-zero rectangle meaning
// the whole picture, and division 0 meaning one process call. In param the first value is the
// scale mode (1 fits, 2 fills) and the second the turn, where 2 is a half turn. The rectangle is
// left, top, right, bottom, with right and bottom exclusive.
struct DecodeSetup {
  const char* format = "RGB888";
  PellucorDecodeParam param{0, 0, 0};
  RectInt32 rect{0, 0, 0, 0};
  int32_t divisionNum = 0;
};

// Decodes a JPEG in memory through the API into out; the last process code.
QelResult apiDecode(const std::vector<uint8_t>& jpeg, CallerImage* out, const DecodeSetup& s,
                    int* calls = nullptr) {
  // The expectations on each setter do not stop the run, so a refused setting shows up as its own
  // failure beside whatever it causes later. Only the process code is handed back, because that is
  // the result callers want to judge.
  Api api(kLarge);
  EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), s.format), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size())),
            QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setDecodeParam(api.h(), &s.param), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setTargetRect(api.h(), &s.rect), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setDivisionNum(api.h(), s.divisionNum), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  // The output is set after start and before the first process call. Once the decode is done the
  // same call is refused with QEL_ERROR_STATE, as FailuresEndTheDecode checks.
  EXPECT_EQ(quelta_Pellucor_setOutputImage(api.h(), &out->data), QEL_OK);
  int32_t progress = 0;
  const QelResult rc = processAll(api.h(), calls, &progress);
  // 32768 (1 << 15) is the progress value of a finished job. It is reached on failure as well as
  // on success, so it says that processing ended and not that it worked; rc tells the two apart.
  EXPECT_EQ(progress, 32768);
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_DECODE_DONE);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  // stop is what brings the context back to idle; finishing the work only reaches
  // PELLUCOR_STATE_DECODE_DONE.
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_IDLE);
  return rc;
}

// Address of a pixel in an RGB888 picture: three bytes each, rows packed without padding, so it
// does not fit the YUV pictures. In a 192 wide picture (5, 2) is at byte (2 * 192 + 5) * 3 = 1167.
// The cast comes before the multiplication so that large pictures are computed in size_t. Nothing
// checks x and y against the picture; callers stay inside it.
const uint8_t* px(const CallerImage& img, int32_t x, int32_t y) {
  return img.pixels.data() + (static_cast<size_t>(y) * img.data.width + x) * 3;
}

// The JNI bridge's decode: YUV 4:2:0 semi-planar from memory, the output
// set after start, in a buffer of exactly the reported size.
TEST(PellucorDecode, JniSequenceIntoSemiplanarMatchesTheDecoder) {
  for (const char* name : {"s22.jpg", "large.jpg", "prog_s21.jpg", "size_17x9.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = testPicture(name);
    const CallerImage ref = referenceDecode(jpeg, QEL_FORMAT_YUV420_SEMIPLANAR);
    const int32_t w = ref.data.width, h = ref.data.height;
    // The last argument is the function to be run, 1 for decoding. Input and output sizes are the
    // same because the decode is 1:1.
    const int32_t size = quelta_Pellucor_getBufferSize("YUV420_SEMIPLANAR", w, h, w, h, 1);
    Api api(size);
    ASSERT_EQ(api.initResult(), QEL_OK);
    // The codes are ORed together, so one check covers all three setters: a failure in any of them
    // leaves bits behind that a later QEL_OK cannot clear.
    QelResult rc = quelta_Pellucor_setImageFormat(api.h(), "YUV420_SEMIPLANAR");
    rc |= quelta_Pellucor_setFunction(api.h(), 1);
    rc |= quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
    ASSERT_EQ(rc, QEL_OK);
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    int32_t pw = 0, ph = 0;
    // The size can be asked for once start has read the header, which is how a caller learns how
    // large an output to allocate before setting it.
    EXPECT_EQ(quelta_Pellucor_getImageSize(api.h(), &pw, &ph), QEL_OK);
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    // The fill of 0x77 makes bytes that the codec never wrote stand out as differences from the
    // reference, where a zero fill could pass for black.
    CallerImage out(w, h, QEL_FORMAT_YUV420_SEMIPLANAR, 0x77);
    ASSERT_EQ(quelta_Pellucor_setOutputImage(api.h(), &out.data), QEL_OK);
    EXPECT_EQ(processAll(api.h()), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
    // The last chroma row of an odd height follows the scalers' odd-edge
    // rule rather than the writers'; every other byte is the decoder's.
    const size_t checked =
        (h & 1) != 0 ? out.pixels.size() - static_cast<size_t>(w + (w & 1)) : out.pixels.size();
    // For a 17 x 9 picture checked leaves out the final 17 + 1 = 18 bytes, one row of interleaved
    // chroma with the width rounded up to even. differ++ is evaluated only on a mismatch, so first
    // keeps the index of the earliest one for the message.
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < checked; ++i) {
      if (out.pixels[i] != ref.pixels[i] && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << "first at " << first << " of " << out.pixels.size();
  }
}

// Both cases pre-fill the output with 0xEE and count pixels that still hold it. A pixel counts as
// untouched only if all three bytes are 0xEE, since a single channel may well decode to that
// value.
TEST(PellucorDecode, ScaleModesFitAndFill) {
  const std::vector<uint8_t> jpeg = testPicture("large.jpg");  // 192 x 128
  {
    // Fit: half size (96 x 64) centred in 96 x 96, bars left as they were.
    CallerImage out(96, 96, QEL_FORMAT_RGB888, 0xEE);
    DecodeSetup s;
    // Fitting takes the smaller of the two scales: 96 / 192 = 0.5 against 96 / 128 = 0.75, so 0.5
    // wins and the picture becomes 96 x 64.
    s.param = {1, 0, 0};
    EXPECT_EQ(apiDecode(jpeg, &out, s), QEL_OK);
    int untouched = 0;
    for (int32_t y = 0; y < 96; ++y) {
      // The 96 - 64 = 32 spare rows are split evenly: rows 0 to 15 and 80 to 95 are bars, rows 16
      // to 79 hold the picture. One column in the middle is enough to tell them apart.
      const bool bar = y < 16 || y >= 80;
      const uint8_t* p = px(out, 48, y);
      if (bar) {
        EXPECT_TRUE(p[0] == 0xEE && p[1] == 0xEE && p[2] == 0xEE) << y;
      } else if (p[0] == 0xEE && p[1] == 0xEE && p[2] == 0xEE) {
        ++untouched;
      }
    }
    EXPECT_EQ(untouched, 0);
  }
  {
    // Fill: independent scales cover the whole output.
    CallerImage out(50, 90, QEL_FORMAT_RGB888, 0xEE);
    DecodeSetup s;
    // Filling scales each axis on its own, about 50 / 192 = 0.26 across and 90 / 128 = 0.70 down,
    // so the aspect is not kept and no bar may remain.
    s.param = {2, 0, 1};
    EXPECT_EQ(apiDecode(jpeg, &out, s), QEL_OK);
    int untouched = 0;
    for (size_t i = 0; i + 2 < out.pixels.size(); i += 3) {
      if (out.pixels[i] == 0xEE && out.pixels[i + 1] == 0xEE && out.pixels[i + 2] == 0xEE) {
        ++untouched;
      }
    }
    EXPECT_EQ(untouched, 0);
  }
}

TEST(PellucorDecode, RotationTargetRectangleAndCentring) {
  const std::vector<uint8_t> jpeg = testPicture("large.jpg");
  const CallerImage ref = referenceDecode(jpeg, QEL_FORMAT_RGB888);
  const int32_t w = ref.data.width, h = ref.data.height;
  {
    CallerImage out(w, h, QEL_FORMAT_RGB888);
    DecodeSetup s;
    // A half turn keeps width and height, so the output has the size of the reference. Pixel (0,
    // 0) must then equal the reference's last pixel, (191, 127) for a 192 x 128 picture, byte for
    // byte because no scaling is involved.
    s.param = {0, 2, 0};
    EXPECT_EQ(apiDecode(jpeg, &out, s), QEL_OK);
    int bad = 0;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        if (std::memcmp(px(out, x, y), px(ref, w - 1 - x, h - 1 - y), 3) != 0) ++bad;
      }
    }
    EXPECT_EQ(bad, 0);
  }
  {
    // A 64 x 64 target rectangle at 1:1 into a 64 x 64 output is its crop.
    CallerImage out(64, 64, QEL_FORMAT_RGB888);
    DecodeSetup s;
    // 96 - 32 and 104 - 40 both give 64, so the rectangle matches the output and no scaling takes
    // place; output pixel (0, 0) is reference pixel (32, 40).
    s.rect = {32, 40, 96, 104};
    EXPECT_EQ(apiDecode(jpeg, &out, s), QEL_OK);
    int bad = 0;
    for (int32_t y = 0; y < 64; ++y) {
      for (int32_t x = 0; x < 64; ++x) {
        if (std::memcmp(px(out, x, y), px(ref, x + 32, y + 40), 3) != 0) ++bad;
      }
    }
    EXPECT_EQ(bad, 0);
  }
  {
    // 1:1 into a larger output: centred on even offsets, the rest untouched.
    CallerImage out(w + 31, h + 20, QEL_FORMAT_RGB888, 0x3C);
    DecodeSetup s;
    EXPECT_EQ(apiDecode(jpeg, &out, s), QEL_OK);
    // Each offset is half the output minus half the picture, rounded down to even. For 192 x 128
    // into 223 x 148: 111 - 96 = 15 becomes 14 across, and 74 - 64 = 10 stays 10 down. The halves
    // are taken before subtracting, so rearranging the formula can change the result for odd
    // sizes.
    const int32_t ox = ((w + 31) / 2 - w / 2) & ~1, oy = ((h + 20) / 2 - h / 2) & ~1;
    int bad = 0;
    for (int32_t y = 0; y < out.data.height; ++y) {
      for (int32_t x = 0; x < out.data.width; ++x) {
        const bool inside = x >= ox && x < ox + w && y >= oy && y < oy + h;
        const uint8_t* p = px(out, x, y);
        if (inside ? std::memcmp(p, px(ref, x - ox, y - oy), 3) != 0 : p[0] != 0x3C) ++bad;
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

// Slicing may change only how many process calls are needed, never the pixels. The exact count for
// 7 divisions is left open, as it depends on how the work is cut; without division it must be
// exactly one.
TEST(PellucorDecode, DivisionSlicesTheWork) {
  const std::vector<uint8_t> jpeg = testPicture("large.jpg");
  const CallerImage ref = referenceDecode(jpeg, QEL_FORMAT_RGB888);
  CallerImage out(ref.data.width, ref.data.height, QEL_FORMAT_RGB888);
  DecodeSetup s;
  s.divisionNum = 7;
  int calls = 0;
  EXPECT_EQ(apiDecode(jpeg, &out, s, &calls), QEL_OK);
  EXPECT_GT(calls, 2);
  EXPECT_TRUE(out.pixels == ref.pixels);
  CallerImage once(ref.data.width, ref.data.height, QEL_FORMAT_RGB888);
  // calls is reused without a reset: processAll reports the count of its own run, so the 1
  // expected here does not include the calls of the sliced decode.
  EXPECT_EQ(apiDecode(jpeg, &once, DecodeSetup{}, &calls), QEL_OK);
  EXPECT_EQ(calls, 1);
}

TEST(PellucorDecode, FailuresEndTheDecode) {
  const std::vector<uint8_t> jpeg = testPicture("large.jpg");
  {
    // Fitting into an empty output has no scale.
    Api api(kLarge);
    quelta_Pellucor_setFunction(api.h(), 1);
    quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
    const PellucorDecodeParam fit{1, 0, 0};
    quelta_Pellucor_setDecodeParam(api.h(), &fit);
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    CallerImage empty(1, 1, QEL_FORMAT_RGB888);
    // The image is made 1 x 1 so that it has real pixel memory, then its size is set to zero.
    // setOutputImage accepts that; the failure appears in process, where the scale is needed.
    empty.data.width = empty.data.height = 0;
    ASSERT_EQ(quelta_Pellucor_setOutputImage(api.h(), &empty.data), QEL_OK);
    int32_t progress = 0;
    EXPECT_EQ(quelta_Pellucor_process(api.h(), &progress), QEL_ERROR_PARAM);
    EXPECT_EQ(progress, 32768);
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_DECODE_DONE);
    EXPECT_EQ(quelta_Pellucor_setOutputImage(api.h(), &empty.data), QEL_ERROR_STATE);
  }
  {
    // Not a JPEG: start reports it and still moves to 3; process ends it.
    const std::vector<uint8_t> junk(100, 0x42);
    Api api(kLarge);
    quelta_Pellucor_setFunction(api.h(), 1);
    quelta_Pellucor_setInputData(api.h(), junk.data(), 100);
    // A failed decode start still leaves the context in the started state, so the caller has to go
    // through stop to reach idle, exactly as after a good start.
    EXPECT_NE(quelta_Pellucor_start(api.h()), QEL_OK);
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_DECODE_STARTED);
    CallerImage out(16, 16, QEL_FORMAT_RGB888);
    ASSERT_EQ(quelta_Pellucor_setOutputImage(api.h(), &out.data), QEL_OK);
    int32_t progress = 0;
    EXPECT_NE(quelta_Pellucor_process(api.h(), &progress), QEL_OK);
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_DECODE_DONE);
    EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_IDLE);
  }
  {
    // A file that cannot be opened: the error, state 3, then stop to 1.
    jpeg_test::HostLog log;
    // log is declared before the Api because the callbacks write into it, and finalising the
    // context may still call them.
    const qel_IFCallback cb = pellucor_test::hostCallbacks(&log);
    Api api(kLarge, &cb);
    quelta_Pellucor_setFunction(api.h(), 1);
    const char* name = "/nonexistent/dir/x.jpg";
    quelta_Pellucor_setInputFile(api.h(), name, static_cast<int32_t>(std::strlen(name)));
    EXPECT_NE(quelta_Pellucor_start(api.h()), QEL_OK);
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_DECODE_STARTED);
    quelta_Pellucor_stop(api.h());
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_IDLE);
    // The context is still alive here, so it is stop, not finalisation, that must have given back
    // whatever host handle the failed open created.
    EXPECT_EQ(log.creates, log.destroys);
  }
}

// ---- Encode road ------------------------------------------------------------

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Peak signal-to-noise ratio in decibels over all bytes of both pictures: a mean squared error
  // of 1 gives about 48.1, and the 30 dB limit used below allows a mean squared error of about 65.
  // Equal pictures would divide by zero, so they answer 99. a must not be empty and b must be at
  // least as long as a.
  double err = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    err += d * d;
  }
  const double mse = err / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The defaults encode RGB888 in 8 x 8 MCUs in a single process call, without a thumbnail. A sized
// thumbnail is requested only when thumbW is above 0. byteOrder is used only with the Exif
// function: 1 writes the TIFF data as 'I' (little endian), 0 as 'M' (big endian).
struct EncodeSetup {
  const char* format = "RGB888";
  PellucorEncodeParam param{8, 8, 3, 230, 0};
  int32_t function = PELLUCOR_FUNCTION_ENCODE;
  int32_t divisionNum = 0;
  bool dcfThumbnail = false;
  int32_t thumbW = -1, thumbH = -1;
  int32_t byteOrder = 0;
};

// Encodes img into a memory block; the bytes written (empty on failure).
std::vector<uint8_t> apiEncode(const CallerImage& img, const EncodeSetup& s,
                               QelResult* code = nullptr, int* calls = nullptr,
                               size_t capacity = 4u << 20) {
  // Unlike decoding, both the input image and the output block are set before start. start,
  // getOutputSize and stop are expected to succeed even when processing fails, so a test of a
  // failing encode also checks that the context can still be wound down cleanly.
  Api api(kLarge);
  std::vector<uint8_t> out(capacity);
  EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), s.format), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setFunction(api.h(), s.function), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setEncodeParam(api.h(), &s.param), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setDivisionNum(api.h(), s.divisionNum), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setInputImage(api.h(), &img.data), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size())),
            QEL_OK);
  if (s.dcfThumbnail) {
    EXPECT_EQ(quelta_Pellucor_setDcfThumbnail(api.h()), QEL_OK);
  }
  if (s.thumbW > 0) {
    EXPECT_EQ(quelta_Pellucor_setExifThumbnail(api.h(), s.thumbW, s.thumbH), QEL_OK);
  }
  if (s.function == PELLUCOR_FUNCTION_ENCODE_EXIF) {
    EXPECT_EQ(quelta_Pellucor_setTiffEndian(api.h(), s.byteOrder), QEL_OK);
  }
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  int32_t progress = 0;
  const QelResult rc = processAll(api.h(), calls, &progress);
  if (code != nullptr) *code = rc;
  EXPECT_EQ(progress, 32768);
  int32_t size = 0;
  // The size is asked for after processing and before stop, while the context still holds the
  // finished job.
  EXPECT_EQ(quelta_Pellucor_getOutputSize(api.h(), &size), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  // The block is cut from its full capacity to the bytes written, or to nothing on failure. A
  // caller that passes no code therefore still sees a failed encode as an empty vector.
  out.resize(rc == QEL_OK ? static_cast<size_t>(size) : 0);
  return out;
}

// A smooth test picture with some detail in a codec format.
CallerImage sourcePicture(int32_t w, int32_t h, int32_t format) {
  // The source is a decoded photo rather than noise, so the quality limits in the tests are
  // reachable. Sizes beyond it wrap around by remainder: in a 192 wide source, column 200 takes
  // column 8.
  const CallerImage rgb = referenceDecode(testPicture("large.jpg"), QEL_FORMAT_RGB888);
  CallerImage img(w, h, format);
  if (format == QEL_FORMAT_RGB888) {
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        std::memcpy(img.pixels.data() + (static_cast<size_t>(y) * w + x) * 3,
                    px(rgb, x % rgb.data.width, y % rgb.data.height), 3);
      }
    }
    return img;
  }
  // Luma and chroma planes: the RGB picture's green and red, tiled.
  const size_t lumaBytes = static_cast<size_t>(w) * h;
  // Bytes after the luma plane are treated as further rows of width w, starting again at the top
  // of the picture. At 4000 x 3000 luma ends at 12000000, so byte 12000005 becomes j = 5 and takes
  // the red of pixel (5, 0). Both chroma components come from red, so the colours are odd but
  // smooth, which is all the comparisons need.
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    const size_t j = i < lumaBytes ? i : i - lumaBytes;
    const int32_t x = static_cast<int32_t>(j % w), y = static_cast<int32_t>(j / w);
    img.pixels[i] = px(rgb, x % rgb.data.width, y % rgb.data.height)[i < lumaBytes ? 1 : 0];
  }
  return img;
}

// The three MCU shapes are the usual samplings for three components: 8 x 8 is 4:4:4, 16 x 16 is
// 4:2:0 and 16 x 8 is 4:2:2. Each file is read back by the decoder alone, so encoder and decoder
// must agree on the sampling.
TEST(PellucorEncode, EncodedPicturesDecodeBackClose) {
  const CallerImage src = sourcePicture(192, 128, QEL_FORMAT_RGB888);
  for (PellucorEncodeParam p :
       {PellucorEncodeParam{8, 8, 3, 230, 0}, PellucorEncodeParam{16, 16, 3, 230, 0},
        PellucorEncodeParam{16, 8, 3, 256, 0}}) {
    SCOPED_TRACE(p.mcuWidth * 100 + p.mcuHeight);
    EncodeSetup s;
    s.param = p;
    const std::vector<uint8_t> jpeg = apiEncode(src, s);
    // The length is asserted first because the marker checks index from both ends. A JPEG opens
    // with SOI (FF D8) and closes with EOI (FF D9).
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const CallerImage back = referenceDecode(jpeg, QEL_FORMAT_RGB888);
    ASSERT_EQ(back.data.width, 192);
    ASSERT_EQ(back.data.height, 128);
    EXPECT_GT(psnr(back.pixels, src.pixels), 30.0);
  }
}

TEST(PellucorEncode, DivisionNumSlicesTheEncode) {
  const CallerImage src = sourcePicture(100, 60, QEL_FORMAT_RGB888);
  int calls = 0;
  // rc starts at 1, which is not QEL_OK, so a code that was never stored would fail the check.
  QelResult rc = 1;
  EncodeSetup s;
  const std::vector<uint8_t> one = apiEncode(src, s, &rc, &calls);
  EXPECT_EQ(rc, QEL_OK);
  EXPECT_EQ(calls, 1);
  s.divisionNum = 9;
  const std::vector<uint8_t> sliced = apiEncode(src, s, &rc, &calls);
  EXPECT_EQ(rc, QEL_OK);
  // Nine divisions take ten process calls. A caller must therefore loop on the progress value and
  // not on the division number.
  EXPECT_EQ(calls, 10);
  EXPECT_TRUE(one == sliced);  // slicing changes nothing in the file
}

TEST(PellucorEncode, MemoryOutputTooSmallIsAnError) {
  const CallerImage src = sourcePicture(192, 128, QEL_FORMAT_RGB888);
  QelResult rc = 0;
  apiEncode(src, EncodeSetup{}, &rc, nullptr, 2000);
  // The code is tested by its bits because other error bits may be set along with QEL_ERROR_IO.
  // The helper still expects full progress and a good stop, so running out of room must end the
  // job in an orderly way.
  EXPECT_EQ(rc & QEL_ERROR_IO, QEL_ERROR_IO);
}

// Finds the thumbnail JPEG inside the APP1 segment: its SOI after the
// segment's own.
std::vector<uint8_t> thumbnailOf(const std::vector<uint8_t>& jpeg) {
  // APP1 (FF E1) must follow SOI directly, otherwise there is no Exif segment to search and the
  // result is empty. The segment length is big endian and counts its own two bytes, hence the 4:
  // bytes 12 34 mean 4660, and the segment ends at 4664.
  if (jpeg.size() < 6 || jpeg[2] != 0xFF || jpeg[3] != 0xE1) return {};
  const size_t end = 4 + (static_cast<size_t>(jpeg[4]) << 8 | jpeg[5]);
  for (size_t i = 6; i + 1 < end && i + 1 < jpeg.size(); ++i) {
    // The first SOI found starts the thumbnail, and everything up to the end of the segment is
    // taken with it, so this relies on the thumbnail being the last thing in the segment.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xD8) return {jpeg.begin() + i, jpeg.begin() + end};
  }
  return {};
}

TEST(PellucorEncode, DcfThumbnailIsLetterboxed160x120) {
  for (int32_t order : {0, 1}) {
    SCOPED_TRACE(order);
    // A 16:9 picture gets bars above and below.
    const CallerImage src = sourcePicture(320, 180, QEL_FORMAT_RGB888);
    EncodeSetup s;
    s.function = PELLUCOR_FUNCTION_ENCODE_EXIF;
    s.dcfThumbnail = true;
    s.byteOrder = order;
    QelResult rc = 1;
    const std::vector<uint8_t> jpeg = apiEncode(src, s, &rc);
    ASSERT_EQ(rc, QEL_OK);
    const uint8_t mark = order == 1 ? 'I' : 'M';
    // The byte order mark is at file byte 12: SOI takes 2 bytes, the APP1 marker 2, its length 2
    // and the Exif identifier 6.
    EXPECT_EQ(jpeg[12], mark);
    const std::vector<uint8_t> thumb = thumbnailOf(jpeg);
    ASSERT_FALSE(thumb.empty());
    const CallerImage t = referenceDecode(thumb, QEL_FORMAT_RGB888);
    EXPECT_EQ(t.data.width, 160);
    EXPECT_EQ(t.data.height, 120);
    // Bars: (120 - 90) / 2 = 15 black rows at the top and the bottom.
    EXPECT_LT(px(t, 80, 3)[0] + px(t, 80, 3)[1] + px(t, 80, 3)[2], 30);
    // Row 116 lies in the bottom bar, rows 105 to 119. The limit is 30 instead of 0 because lossy
    // coding does not return exact black.
    EXPECT_LT(px(t, 80, 116)[0] + px(t, 80, 116)[1], 30);
    const CallerImage back = referenceDecode(jpeg, QEL_FORMAT_RGB888);
    EXPECT_EQ(back.data.width, 320);
    EXPECT_GT(psnr(back.pixels, src.pixels), 28.0);
  }
}

// A sized thumbnail fits the picture into the given box: 200 x 100 into 80 x 80 uses the smaller
// scale, 0.4, giving 80 x 40. In the second half the box equals the 64 x 48 input, so the
// thumbnail can be compared with the source pixel by pixel. s keeps its function and its 3
// divisions for both encodes.
TEST(PellucorEncode, SizedThumbnailAndTheInputAsItsOwnThumbnail) {
  const CallerImage src = sourcePicture(200, 100, QEL_FORMAT_RGB888);
  EncodeSetup s;
  s.function = PELLUCOR_FUNCTION_ENCODE_EXIF;
  s.thumbW = 80;
  s.thumbH = 80;
  s.divisionNum = 3;
  QelResult rc = 1;
  const std::vector<uint8_t> jpeg = apiEncode(src, s, &rc);
  ASSERT_EQ(rc, QEL_OK);
  const CallerImage t = referenceDecode(thumbnailOf(jpeg), QEL_FORMAT_RGB888);
  EXPECT_EQ(t.data.width, 80);  // not letterboxed: the picture's aspect
  EXPECT_EQ(t.data.height, 40);
  const CallerImage small = sourcePicture(64, 48, QEL_FORMAT_RGB888);
  s.thumbW = 64;
  s.thumbH = 48;
  const std::vector<uint8_t> own = apiEncode(small, s, &rc);
  ASSERT_EQ(rc, QEL_OK);
  const CallerImage t2 = referenceDecode(thumbnailOf(own), QEL_FORMAT_RGB888);
  EXPECT_EQ(t2.data.width, 64);
  EXPECT_GT(psnr(t2.pixels, small.pixels), 24.0);  // thumbnail quality 179
}

// ---- Host maker note ---------------------------------------------------------

struct NoteHost {
  // answer is the size the callback will claim to have written. calls and offset record how the
  // codec called it, with offset at -1 until the first call.
  int32_t answer = 0;
  int calls = 0;
  int32_t offset = -1;
};
int32_t writeNote(void* context, int32_t offset, void* buffer, int32_t* size) {
  NoteHost* host = static_cast<NoteHost*>(context);
  ++host->calls;
  host->offset = offset;
  EXPECT_EQ(*size, 65535);
  // size works both ways: on entry it is the room in the buffer, on return the length of the note.
  // 200 bytes are written whatever answer says, so the extreme answers test how the claimed length
  // is handled and never overrun the buffer.
  std::memset(buffer, 'N', 200);
  *size = host->answer;
  return 0;
}

QelResult startWithNote(NoteHost* host, std::vector<uint8_t>* jpeg, int32_t* state) {
  qel_IFCallback cb{};
  // Only the note writer is filled in. Output goes to memory, so the file callbacks can stay null.
  cb.context = host;
  cb.makerNoteWriter = writeNote;
  Api api(kLarge, &cb);
  const CallerImage src = sourcePicture(64, 64, QEL_FORMAT_RGB888);
  std::vector<uint8_t> out(1 << 20);
  quelta_Pellucor_setFunction(api.h(), 64);
  quelta_Pellucor_setInputImage(api.h(), &src.data);
  quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
  EXPECT_EQ(quelta_Pellucor_setExifMakernote(api.h()), QEL_OK);
  // A note that is too long shows in the code of start, before any picture data is processed. The
  // state is copied out here because the context is finalised when this function returns; on
  // failure jpeg is left as it was.
  const QelResult rc = quelta_Pellucor_start(api.h());
  *state = api.c()->state;
  if (rc == QEL_OK) {
    EXPECT_EQ(processAll(api.h()), QEL_OK);
    int32_t size = 0;
    quelta_Pellucor_getOutputSize(api.h(), &size);
    out.resize(static_cast<size_t>(size));
    *jpeg = out;
  }
  return rc;
}

TEST(PellucorEncode, MakerNoteComesFromTheHostWithItsSizeBounded) {
  {
    NoteHost host;
    host.answer = 200;
    std::vector<uint8_t> jpeg;
    int32_t state = 0;
    ASSERT_EQ(startWithNote(&host, &jpeg, &state), QEL_OK);
    EXPECT_EQ(host.calls, 1);
    // The note stands at its announced TIFF offset (TIFF data at file 12).
    ASSERT_GT(jpeg.size(), static_cast<size_t>(12 + host.offset + 200));
    EXPECT_EQ(std::string(jpeg.begin() + 12 + host.offset, jpeg.begin() + 12 + host.offset + 200),
              std::string(200, 'N'));
  }
  {
    // A negative answer must not be taken as a length: the encode goes on and still succeeds.
    NoteHost host;
    host.answer = -3;  // below 0: an empty note
    std::vector<uint8_t> jpeg;
    int32_t state = 0;
    EXPECT_EQ(startWithNote(&host, &jpeg, &state), QEL_OK);
  }
  {
    // Far above the buffer: held to 65535, which the segment cannot take.
    NoteHost host;
    // 1 << 30 is 1073741824. Even held to 65535 it cannot fit, since an APP1 segment holds at most
    // 65535 bytes including its own length field, the Exif identifier and the TIFF tables.
    host.answer = 1 << 30;
    std::vector<uint8_t> jpeg;
    int32_t state = 0;
    EXPECT_EQ(startWithNote(&host, &jpeg, &state), QEL_ERROR_PARAM);
    // A refused encode start leaves the context in its function-set state, unlike a failed decode
    // start, which moves on to the started state.
    EXPECT_EQ(state, PELLUCOR_STATE_FUNCTION_SET);
  }
}

// ---- Files ---------------------------------------------------------------------

// The JNI bridge's encode: YUV 4:2:0 semi-planar to a file at quality 230.
TEST(PellucorEncode, JniSequenceToAFile) {
  jpeg_test::TempDir dir;
  const std::string path = dir.file("out.jpg");
  jpeg_test::HostLog log;
  const qel_IFCallback cb = pellucor_test::hostCallbacks(&log);
  const CallerImage yuv = referenceDecode(testPicture("large.jpg"), QEL_FORMAT_YUV420_SEMIPLANAR);
  const int32_t w = yuv.data.width, h = yuv.data.height;
  const int32_t size = quelta_Pellucor_getBufferSize("YUV420_SEMIPLANAR", w, h, w, h, 2);
  {
    // The inner block finalises the context before the log is compared and the file is read, so
    // every byte has been handed over by then.
    Api api(size, &cb);
    ASSERT_EQ(api.initResult(), QEL_OK);
    // The parameters are read first and only the quality is changed, so the other fields keep the
    // values the codec chose.
    PellucorEncodeParam p{};
    QelResult rc = quelta_Pellucor_getEncodeParam(api.h(), &p);
    p.quality = 230;
    rc |= quelta_Pellucor_setEncodeParam(api.h(), &p);
    rc |= quelta_Pellucor_setImageFormat(api.h(), "YUV420_SEMIPLANAR");
    rc |= quelta_Pellucor_setFunction(api.h(), 2);
    rc |= quelta_Pellucor_setInputImage(api.h(), &yuv.data);
    rc |= quelta_Pellucor_setOutputFile(api.h(), path.c_str(), static_cast<int32_t>(path.size()));
    ASSERT_EQ(rc, QEL_OK);
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    EXPECT_EQ(processAll(api.h()), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  }
  // Every file that was opened is closed and every handle created is destroyed, whatever their
  // number.
  EXPECT_EQ(log.closes, log.filesOpened);
  EXPECT_EQ(log.creates, log.destroys);
  const std::vector<uint8_t> jpeg = jpeg_test::readFile(path);
  const CallerImage back = referenceDecode(jpeg, QEL_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_EQ(back.data.width, w);
  EXPECT_GT(psnr(back.pixels, yuv.pixels), 32.0);

  // Decoded again through the API from the file.
  Api dec(kLarge, &cb);
  quelta_Pellucor_setImageFormat(dec.h(), "YUV420_SEMIPLANAR");
  quelta_Pellucor_setFunction(dec.h(), 1);
  quelta_Pellucor_setInputFile(dec.h(), path.c_str(), static_cast<int32_t>(path.size()));
  ASSERT_EQ(quelta_Pellucor_start(dec.h()), QEL_OK);
  CallerImage out(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
  quelta_Pellucor_setOutputImage(dec.h(), &out.data);
  EXPECT_EQ(processAll(dec.h()), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_stop(dec.h()), QEL_OK);
  // Reading through the API from a file must give the same bytes as the decoder reading from
  // memory, so this is an exact comparison and not a PSNR limit.
  EXPECT_TRUE(out.pixels == back.pixels);
}

// A full disk: the host takes fewer bytes than offered; the error reaches
// the result of process or stop, never a success.
TEST(PellucorEncode, WriteErrorsReachTheResult) {
  jpeg_test::TempDir dir;
  const std::string path = dir.file("full.jpg");
  jpeg_test::HostLog log;
  // The host accepts 300 bytes in all, far less than a 192 x 128 picture needs, so writing fails
  // after start has already succeeded.
  log.writeBudget = 300;
  const qel_IFCallback cb = pellucor_test::hostCallbacks(&log);
  const CallerImage src = sourcePicture(192, 128, QEL_FORMAT_RGB888);
  Api api(kLarge, &cb);
  quelta_Pellucor_setFunction(api.h(), 2);
  quelta_Pellucor_setInputImage(api.h(), &src.data);
  quelta_Pellucor_setOutputFile(api.h(), path.c_str(), static_cast<int32_t>(path.size()));
  ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  const QelResult processed = processAll(api.h());
  const QelResult stopped = quelta_Pellucor_stop(api.h());
  // Either call may be the one that meets the failing write, so their codes are joined before the
  // bit is checked. A caller has to look at the results of both.
  EXPECT_EQ((processed | stopped) & QEL_ERROR_IO, QEL_ERROR_IO);
}

// finalize without stop still closes the host's file and handle.
TEST(PellucorEncode, FinalizeWithoutStopClosesHostFiles) {
  jpeg_test::TempDir dir;
  const std::string path = dir.file("left.jpg");
  jpeg_test::HostLog log;
  const qel_IFCallback cb = pellucor_test::hostCallbacks(&log);
  const CallerImage src = sourcePicture(64, 64, QEL_FORMAT_RGB888);
  {
    Api api(kLarge, &cb);
    quelta_Pellucor_setFunction(api.h(), 2);
    quelta_Pellucor_setInputImage(api.h(), &src.data);
    quelta_Pellucor_setOutputFile(api.h(), path.c_str(), static_cast<int32_t>(path.size()));
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    int32_t progress = 0;
    // One call, and then the context is dropped with its output file still open. The counts are
    // read after the block, once finalisation has run.
    quelta_Pellucor_process(api.h(), &progress);
  }  // finalised here, in state 8
  EXPECT_EQ(log.filesOpened, 1);
  EXPECT_EQ(log.closes, 1);
  EXPECT_EQ(log.creates, log.destroys);
}

// ---- Buffer sizes ----------------------------------------------------------------

// 4000 x 3000 frames decode and encode inside exactly the buffer size the
// API reports for the function.
TEST(PellucorBufferSize, LargeFramesRunInsideTheReportedSize) {
  const int32_t w = 4000, h = 3000;
  const char* format = "YUV420_SEMIPLANAR";
  const CallerImage src = sourcePicture(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
  // 24 MiB is 25165824 bytes, more than the raw frame of 12000000 luma and 6000000 chroma bytes,
  // so the output block is not the limit under test.
  std::vector<uint8_t> jpeg(24u << 20);
  int32_t jpegSize = 0;
  // Both encodes write to the same block, so the decode after the loop reads the output of
  // function 64, with its Exif segment and thumbnail.
  for (int32_t function : {2, 64}) {
    SCOPED_TRACE(function);
    const int32_t size = quelta_Pellucor_getBufferSize(format, w, h, w, h, function);
    Api api(size);
    ASSERT_EQ(api.initResult(), QEL_OK);
    quelta_Pellucor_setImageFormat(api.h(), format);
    quelta_Pellucor_setFunction(api.h(), function);
    const PellucorEncodeParam param{16, 16, 3, 200, 0};
    quelta_Pellucor_setEncodeParam(api.h(), &param);
    quelta_Pellucor_setInputImage(api.h(), &src.data);
    quelta_Pellucor_setOutputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
    // The thumbnail and the maker note are switched on so that the memory they take counts against
    // the reported size too.
    if (function == 64) {
      ASSERT_EQ(quelta_Pellucor_setDcfThumbnail(api.h()), QEL_OK);
      ASSERT_EQ(quelta_Pellucor_setExifMakernote(api.h()), QEL_OK);
    }
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    ASSERT_EQ(processAll(api.h()), QEL_OK);
    ASSERT_EQ(quelta_Pellucor_getOutputSize(api.h(), &jpegSize), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
    // The peak is printed for information only; what is tested is that each step succeeds inside a
    // buffer of exactly this size.
    std::printf("function %d: buffer %d, peak %zu bytes\n", function, size, api.peakBytes());
  }
  jpeg.resize(static_cast<size_t>(jpegSize));
  const int32_t size = quelta_Pellucor_getBufferSize(format, w, h, w, h, 1);
  Api api(size);
  ASSERT_EQ(api.initResult(), QEL_OK);
  quelta_Pellucor_setImageFormat(api.h(), format);
  quelta_Pellucor_setFunction(api.h(), 1);
  quelta_Pellucor_setInputData(api.h(), jpeg.data(), jpegSize);
  ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  CallerImage out(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
  quelta_Pellucor_setOutputImage(api.h(), &out.data);
  EXPECT_EQ(processAll(api.h()), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  std::printf("function 1: buffer %d, peak %zu bytes\n", size, api.peakBytes());
  EXPECT_GT(psnr(out.pixels, src.pixels), 25.0);
}

}  // namespace

namespace {

// What a shell command printed, and whether it succeeded.
struct ToolRun {
  std::string out;
  bool ok = false;
};
// Standard error is folded into the captured text. Lines longer than the 512 byte buffer arrive in
// pieces and are joined again by the appending. ok is the shell's exit status, which for a
// pipeline is that of its last command; if the shell cannot be started, ok stays false and the
// text empty.
ToolRun runTool(const std::string& command) {
  ToolRun r;
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) r.out += line;
  r.ok = pclose(p) == 0;
  return r;
}

// The files the API writes with a DCF thumbnail, read by independent tools:
// exiftool finds no structural fault in either byte order (the tags a
// caller adds through the setters are the caller's: their absence is all
// it may note), the thumbnail extracts and djpeg decodes it at 160 x 120,
// and djpeg decodes the main picture without a word on standard error.
TEST(PellucorEncode, IndependentToolsReadTheExifFile) {
  // A machine without the tools skips the test instead of failing it. The skip returns from the
  // whole test, so nothing runs with only one of the two.
  for (const char* tool : {"exiftool", "djpeg"}) {
    if (!runTool(std::string("command -v ") + tool).ok) GTEST_SKIP() << tool << " is not installed";
  }
  jpeg_test::TempDir dir;
  for (int32_t order : {0, 1}) {
    SCOPED_TRACE(order);
    const CallerImage src = sourcePicture(320, 180, QEL_FORMAT_RGB888);
    EncodeSetup s;
    s.function = PELLUCOR_FUNCTION_ENCODE_EXIF;
    s.dcfThumbnail = true;
    s.byteOrder = order;
    const std::vector<uint8_t> jpeg = apiEncode(src, s);
    const std::string path = dir.file("dcf" + std::to_string(order) + ".jpg");
    const std::string thumb = dir.file("thumb" + std::to_string(order) + ".jpg");
    jpeg_test::writeFile(path, jpeg);
    const ToolRun validate = runTool("exiftool -validate -warning -a -s -G1 '" + path + "'");
    std::string remaining;
    size_t start = 0;
    // The output is walked line by line, keeping warnings other than missing required tags and the
    // validation summary. A last line without a newline is still examined before the loop ends,
    // because substr takes the rest of the text when end is npos.
    while (start < validate.out.size()) {
      const size_t end = validate.out.find('\n', start);
      const std::string line = validate.out.substr(start, end - start);
      if (line.find("Warning") != std::string::npos &&
          line.find("Missing required") == std::string::npos &&
          line.find("Validate") == std::string::npos) {
        remaining += line + "\n";
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    EXPECT_EQ(remaining, "");
    ASSERT_TRUE(runTool("exiftool -b -ThumbnailImage '" + path + "' > '" + thumb + "'").ok);
    // djpeg writes a PPM by default, whose header here is "P6", "160 120" and "255", each with a
    // newline: 3 + 8 + 4 = 15 bytes. Cutting there keeps the binary pixels out of the text that is
    // searched.
    const ToolRun header = runTool("djpeg '" + thumb + "' | head -c 15");
    EXPECT_NE(header.out.find("160 120"), std::string::npos) << header.out;
    const ToolRun main = runTool("djpeg '" + path + "' 2>&1 >/dev/null");
    EXPECT_TRUE(main.ok);
    EXPECT_EQ(main.out, "");
  }
}

}  // namespace
