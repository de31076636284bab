// Codec API tests without the process engine: the buffer size, the
// initialisation, every setter's checks, and the state-machine table (every
// call in every state and function; a refused call leaves the whole
// context as it was).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jpeg/Pellucor.h"
#include "tests/jpeg/PellucorTestSupport.h"

namespace {

using pellucor_test::Api;
using pellucor_test::CallerImage;

// Drives the codec's C API directly, mostly through the Api wrapper, and reads fields of
// PellucorContext to see what a call really stored. The first tests check sizes, defaults and
// argument checks, using contexts brought to the right state by setFunction. The last two cover
// the state machine: one runs a table of calls against every pair of state and function by writing
// both fields into a fresh context, the other takes start and process on their own. A refused call
// must change nothing, so many tests read a field back after an error. The 1 MiB buffer here is
// the one those contexts live in.
constexpr int32_t kSmall = 1 << 20;

// The whole text is compared, so any change to the library's version string has to be repeated
// here.
TEST(PellucorApi, VersionText) {
  EXPECT_STREQ(quelta_Pellucor_getVersion(), "Quelta Pellucor Ver2.0.0 2011/07/04");
}

// The expected sizes are written as sums of their parts, so a failing case can be traced to one
// part. A change to a work area in the library has to be matched by its term here.
TEST(PellucorApi, BufferSizeFollowsFunctionsAndFormat) {
  // A decode side also holds the row history of progressive pictures, three
  // bytes per pixel across plus their blocks, and their upper block row's
  // coefficients, sixteen; an Exif encode the thumbnail reducer's row,
  // twelve or sixteen bytes per input pixel across.  The decoder's sixteen
  // Huffman tables add their combined lookups, and a decode at 1/8 the skip
  // lookups of three AC tables.
  const auto decodeExtra = [](int32_t w) {
    // For a width of 640 this is 3 * 704 = 2112 for the row history, 16 * 704 = 11264 for the
    // coefficients and 24576 for the skip lookups, plus the combined lookups and 64 spare bytes.
    // The extra 64 pixels across are charged at any width.
    return 3 * (w + 64) + 16 * (w + 64) + 16 * int32_t(sizeof(qel_JpegHuffmanDec::combined)) +
           3 * 4096 * 2 + 64;
  };
  // The function bits may be combined here, unlike in setFunction. The base of 262144 is counted
  // once for decode with encode (1 | 2), but a re-encode (16) has it twice and charges 132 bytes
  // per input column. The map term for 320x240 is 40 * 30 = 1200 blocks, 1200 / 16 = 75 groups,
  // plus 80; with an output of 0x0 only the 80 is left.
  struct Case {
    const char* format;
    // The expected size is 0 when no function is asked for and -1 when the format is refused, so a
    // caller has to test for both before allocating.
    int32_t inW, outW, outH, functions, size;
  } cases[] = {
      {"RGB888", 640, 320, 240, 1, 640 * 44 * 3 + 262144 + decodeExtra(640)},
      {"YUV420_SEMIPLANAR", 4000, 4000, 3000, 1, 4000 * 44 * 2 + 262144 + decodeExtra(4000)},
      {"ARGB8888", 100, 0, 0, 4, 100 * 44 * 4 + 262144 + decodeExtra(100) + 80},
      {"RGB565", 100, 100, 100, 2, 262144},
      {"RGB565", 100, 100, 100, 64, 634880 + 100 * 12 + 64},
      {"ARGB8888", 100, 100, 100, 64, 634880 + 100 * 16 + 64},
      // RGB565 is drawn with three accumulator words a pixel across.
      {"RGB565", 10000, 100, 100, 1 | 2,
       10000 * 44 * 2 + 262144 + decodeExtra(10000) + 10000 * 4 + 64},
      {"YUV444_YUV", 640, 320, 240, 16, 640 * 132 + 262144 + decodeExtra(640) + 320 * 48 + 262144},
      // 16 with map bits adds the map term once.
      {"RGB888", 640, 320, 240, 16 | 32 | 4 | 8,
       640 * 132 + 262144 + decodeExtra(640) + 320 * 48 + 262144 +
           (30 * 40) / 16 * int32_t(sizeof(qel_JpegMapGroup) + 8) + 80},
      {"RGB888", 640, 320, 240, 0, 0},
      {"BGR888", 640, 320, 240, 1, -1},
      {"YUV444_YVU", 640, 320, 240, 1, -1},
      {"UINT8", 640, 320, 240, 1, -1},
      {"no such format", 640, 320, 240, 1, -1},
  };
  for (const Case& c : cases) {
    // The input height is passed as 1 throughout and no expected size has a term for it, even for
    // the 4000x3000 picture. Work memory grows with the input width, and for maps and re-encodes
    // with the output size.
    EXPECT_EQ(quelta_Pellucor_getBufferSize(c.format, c.inW, 1, c.outW, c.outH, c.functions),
              c.size)
        << c.format << " " << c.functions;
  }
  EXPECT_EQ(quelta_Pellucor_getBufferSize(nullptr, 1, 1, 1, 1, 1), -1);
  // A width whose size leaves 32 bits is no size.
  EXPECT_EQ(quelta_Pellucor_getBufferSize("RGB888", 0x7FFFFFFF, 1, 1, 1, 1), -1);
}

// A context is usable straight after initialize: each value read here is set without any setter
// having been called.
TEST(PellucorApi, InitializeSetsDefaultsAndRefusesASmallBuffer) {
  Api api(kSmall);
  ASSERT_EQ(api.initResult(), QEL_OK);
  PellucorContext* c = api.c();
  EXPECT_EQ(c->state, PELLUCOR_STATE_IDLE);
  EXPECT_EQ(c->format, QEL_FORMAT_RGB888);
  // The full step of 32768 belongs to a division number of 0; the parameter test below shows the
  // same pair.
  EXPECT_EQ(c->progressStep, 32768);
  EXPECT_EQ(c->thumbnailQuality, 179);
  PellucorEncodeParam e{};
  quelta_Pellucor_getEncodeParam(api.h(), &e);
  EXPECT_EQ(e.mcuWidth, 8);
  EXPECT_EQ(e.mcuHeight, 8);
  EXPECT_EQ(e.componentCount, 3);
  EXPECT_EQ(e.quality, 256);
  EXPECT_EQ(e.targetSize, 0);
  // The encoder reaches the five IFDs through pointers into its own context, so a context copied
  // to another address would still point at the old one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c->encoder.exifIfds[i], &c->exif[i]);

  // Half a context cannot even hold the bookkeeping, so initialize has to fail before it writes
  // the handle.
  std::vector<uint8_t> tiny(sizeof(PellucorContext) / 2);
  // A recognisable non-null value shows that a failed initialize leaves the caller's handle alone;
  // a null start value could not tell that apart from a handle being cleared.
  quelta_Pellucor handle = reinterpret_cast<quelta_Pellucor>(0x1234);
  EXPECT_EQ(
      quelta_Pellucor_initialize(&handle, tiny.data(), static_cast<int32_t>(tiny.size()), nullptr),
      QEL_ERROR_MALLOC);
  EXPECT_EQ(handle, reinterpret_cast<quelta_Pellucor>(0x1234));
  EXPECT_EQ(quelta_Pellucor_initialize(nullptr, tiny.data(), 100, nullptr), QEL_ERROR_PARAM);
}

// What is null here is the address of the handle, which every call takes in place of the handle
// itself. It is answered as a bad argument, not as a wrong state.
TEST(PellucorApi, NullHandleAddressIsAnInvalidArgument) {
  int32_t n = 0;
  EXPECT_EQ(quelta_Pellucor_setFunction(nullptr, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_start(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_process(nullptr, &n), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_stop(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_finalize(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_getDivisionNum(nullptr, &n), QEL_ERROR_PARAM);
}

TEST(PellucorApi, FunctionAndFormatChecks) {
  Api api(kSmall);
  // 3 is decode and encode together: getBufferSize takes such a sum, but a context runs one
  // function at a time. The refusal must leave both the state and the function as they were.
  EXPECT_EQ(quelta_Pellucor_setFunction(api.h(), 3), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_IDLE);
  EXPECT_EQ(api.c()->function, 0);
  EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), nullptr), QEL_ERROR_PARAM);
  // Matching is exact, including case. BGR888 is a format name the library knows elsewhere, so the
  // codec has to refuse it by its own list and not just by a failed name lookup.
  for (const char* bad : {"BGR888", "YUV444_YVU", "UINT8", "rgb888", ""}) {
    EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), bad), QEL_ERROR_UNSUPPORTED) << bad;
  }
  EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), "RGB565"), QEL_OK);
  // The array is filled with x so that the terminator must come from the call: four bytes hold RGB
  // and the closing zero, and the rest of RGB565 is cut off.
  char name[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(quelta_Pellucor_getImageFormat(api.h(), name, 4), QEL_OK);
  EXPECT_STREQ(name, "RGB");
  char untouched = 'q';
  // A size of 0 leaves no room even for a terminator, so nothing may be written, yet the call
  // still succeeds.
  EXPECT_EQ(quelta_Pellucor_getImageFormat(api.h(), &untouched, 0), QEL_OK);
  EXPECT_EQ(untouched, 'q');
  char full[32];
  EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), "YUV444_YUV"), QEL_OK);
  quelta_Pellucor_getImageFormat(api.h(), full, sizeof full);
  EXPECT_STREQ(full, "YUV444_YUV");
}

// Once an image is wrapped its planes are laid out in its format: the
// format can no longer change under it.
TEST(PellucorApi, ImageFormatIsFixedOnceAnImageIsSet) {
  Api api(kSmall);
  ASSERT_EQ(quelta_Pellucor_setImageFormat(api.h(), "YUV420_SEMIPLANAR"), QEL_OK);
  ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), 2), QEL_OK);
  CallerImage img(64, 48, QEL_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_EQ(quelta_Pellucor_setInputImage(api.h(), &img.data), QEL_OK);
  // The table below lets setImageFormat through in states 0 to 2 whatever the function, so the
  // wrapped image is a reason for refusal of its own.
  EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), "ARGB8888"), QEL_ERROR_STATE);
  EXPECT_EQ(api.c()->format, QEL_FORMAT_YUV420_SEMIPLANAR);
  // The context's format and the wrapped image's format are separate fields, and they have to go
  // on agreeing after the refusal.
  EXPECT_EQ(api.c()->inputImage.format, QEL_FORMAT_YUV420_SEMIPLANAR);
}

TEST(PellucorApi, ParameterRecordsKeepOnlyValuesInRange) {
  Api api(kSmall);
  // Each field is judged alone and the call still returns OK: the width 12 and the component count
  // 2 are dropped in favour of the stored 8 and 3, while the height 16 is taken. A caller learns
  // what was kept only by reading the record back.
  const PellucorEncodeParam odd{12, 16, 2, 300, -5};
  EXPECT_EQ(quelta_Pellucor_setEncodeParam(api.h(), &odd), QEL_OK);
  PellucorEncodeParam e{};
  quelta_Pellucor_getEncodeParam(api.h(), &e);
  EXPECT_EQ(e.mcuWidth, 8);
  EXPECT_EQ(e.mcuHeight, 16);
  EXPECT_EQ(e.componentCount, 3);
  EXPECT_EQ(e.quality, 256);
  EXPECT_EQ(e.targetSize, 0);
  // A quality of -4 ends as 1, not as the 256 stored before, so quality is clamped into its range
  // where the MCU sizes and the component count are ignored when they do not fit.
  const PellucorEncodeParam low{16, 8, 1, -4, 1000};
  quelta_Pellucor_setEncodeParam(api.h(), &low);
  quelta_Pellucor_getEncodeParam(api.h(), &e);
  EXPECT_EQ(e.mcuWidth, 16);
  EXPECT_EQ(e.mcuHeight, 8);
  EXPECT_EQ(e.componentCount, 1);
  EXPECT_EQ(e.quality, 1);
  EXPECT_EQ(e.targetSize, 1000);

  const PellucorDecodeParam d1{2, 3, 1};
  quelta_Pellucor_setDecodeParam(api.h(), &d1);
  // Read as unsigned, -1 becomes 4294967295, so a single upper limit also catches negative values.
  // The three values of d1 must survive.
  const PellucorDecodeParam d2{-1, 4, 2};  // all out of range, compared unsigned
  quelta_Pellucor_setDecodeParam(api.h(), &d2);
  PellucorDecodeParam d{};
  quelta_Pellucor_getDecodeParam(api.h(), &d);
  EXPECT_EQ(d.scaleMode, 2);
  EXPECT_EQ(d.rotation, 3);
  EXPECT_EQ(d.ExpAlgo, 1);

  int32_t n = -1;
  // The division number is clamped at both ends and the progress step follows it: -7 becomes 0
  // with a step of 32768, and 40000 becomes 32767 with a step of 1. The step never reaches 0 in
  // this range.
  quelta_Pellucor_setDivisionNum(api.h(), -7);
  quelta_Pellucor_getDivisionNum(api.h(), &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(api.c()->progressStep, 32768);
  quelta_Pellucor_setDivisionNum(api.h(), 40000);
  quelta_Pellucor_getDivisionNum(api.h(), &n);
  EXPECT_EQ(n, 32767);
  EXPECT_EQ(api.c()->progressStep, 1);
}

// File names: NULL and a length of 512 or more are refused, and a refused
// name leaves the slot; a name is never read past its length.
TEST(PellucorApi, FileNamesAreBounded) {
  Api api(kSmall);
  ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), 1), QEL_OK);
  std::string longName(600, 'a');
  EXPECT_EQ(quelta_Pellucor_setInputFile(api.h(), nullptr, 5), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setInputFile(api.h(), longName.c_str(), 600), QEL_ERROR_GENERAL);
  // 512 is the first length refused and 511, tried further down, the last one taken, since the
  // terminator needs the 512th byte. Too long a name is a general error, while a null pointer or a
  // negative length is a parameter error.
  EXPECT_EQ(quelta_Pellucor_setInputFile(api.h(), longName.c_str(), 512), QEL_ERROR_GENERAL);
  EXPECT_EQ(quelta_Pellucor_setInputFile(api.h(), "x.jpg", -1), QEL_ERROR_PARAM);
  EXPECT_EQ(api.c()->inputKind, PELLUCOR_IO_NONE);
  // A name that goes on beyond the length it was given is its first length
  // bytes: nothing past them is read (ASan sees a read of the fifth byte of
  // a four-byte name).
  auto unterminated = std::make_unique<char[]>(4);
  std::memcpy(unterminated.get(), "abcd", 4);
  EXPECT_EQ(quelta_Pellucor_setInputFile(api.h(), unterminated.get(), 4), QEL_OK);
  EXPECT_STREQ(api.c()->inputName, "abcd");
  // The buffer holds 600 characters but only 10 are asked for, and the longer source must not
  // show. This also replaces the earlier name, so an input can be set again before start.
  EXPECT_EQ(quelta_Pellucor_setInputFile(api.h(), longName.c_str(), 10), QEL_OK);
  EXPECT_EQ(std::string(api.c()->inputName), std::string(10, 'a'));
  const std::string fits(511, 'b');
  EXPECT_EQ(quelta_Pellucor_setInputFile(api.h(), fits.c_str(), 511), QEL_OK);
  EXPECT_EQ(std::string(api.c()->inputName), fits);
  EXPECT_EQ(api.c()->inputKind, PELLUCOR_IO_FILE);
  // A shorter name than the length says is taken up to its terminator.
  EXPECT_EQ(quelta_Pellucor_setInputFile(api.h(), "in.jpg", 100), QEL_OK);
  EXPECT_STREQ(api.c()->inputName, "in.jpg");

  // Naming an input starts nothing: the context is still in state 2, where stop has nothing to
  // end.
  ASSERT_EQ(quelta_Pellucor_stop(api.h()), QEL_ERROR_STATE);
  Api enc(kSmall);
  ASSERT_EQ(quelta_Pellucor_setFunction(enc.h(), 2), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setOutputFile(enc.h(), longName.c_str(), 512), QEL_ERROR_GENERAL);
  EXPECT_EQ(quelta_Pellucor_setOutputFile(enc.h(), nullptr, 3), QEL_ERROR_PARAM);
  // The length of a file name leaves out the terminator, 5 for o.jpg, whereas the Exif text calls
  // below count it.
  EXPECT_EQ(quelta_Pellucor_setOutputFile(enc.h(), "o.jpg", 5), QEL_OK);
  Api maps(kSmall);
  ASSERT_EQ(quelta_Pellucor_setFunction(maps.h(), 32), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setInputMapFile(maps.h(), "m", 0), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setInputMapFile(maps.h(), longName.c_str(), 513), QEL_ERROR_GENERAL);
  EXPECT_EQ(quelta_Pellucor_setOutputMapFile(maps.h(), nullptr, 4), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setOutputMapFile(maps.h(), "map", 3), QEL_OK);
}

TEST(PellucorApi, MemoryBlocksAndRectanglesAreChecked) {
  Api api(kSmall);
  uint8_t block[16] = {};
  ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), 1), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setInputData(api.h(), nullptr, 16), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setInputData(api.h(), block, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setInputData(api.h(), block, -5), QEL_ERROR_PARAM);
  EXPECT_EQ(api.c()->inputKind, PELLUCOR_IO_NONE);
  EXPECT_EQ(quelta_Pellucor_setInputData(api.h(), block, 16), QEL_OK);

  // The four cases are a width of zero, left beyond right, top beyond bottom, and a negative left
  // edge.
  for (RectInt32 bad : {RectInt32{10, 0, 10, 5}, RectInt32{20, 0, 10, 5}, RectInt32{0, 8, 4, 3},
                        RectInt32{-2, 0, 4, 4}}) {
    EXPECT_EQ(quelta_Pellucor_setTargetRect(api.h(), &bad), QEL_ERROR_PARAM);
  }
  const RectInt32 whole{5, 5, 0, 0};  // right 0: the whole picture
  EXPECT_EQ(quelta_Pellucor_setTargetRect(api.h(), &whole), QEL_OK);
  const RectInt32 part{2, 4, 10, 12};
  EXPECT_EQ(quelta_Pellucor_setTargetRect(api.h(), &part), QEL_OK);
  EXPECT_EQ(api.c()->targetRect.right, 10);
  // A null rectangle is not an error but a reset: right goes back to 0, which stands for the whole
  // picture, so the part set just before is forgotten.
  EXPECT_EQ(quelta_Pellucor_setTargetRect(api.h(), nullptr), QEL_OK);
  EXPECT_EQ(api.c()->targetRect.right, 0);

  CallerImage wide(8, 8, QEL_FORMAT_RGB888);
  // Only the descriptor is changed; the pixels behind it are still those of an 8x8 image. The
  // width has to be refused from the descriptor alone, before any plane is used.
  wide.data.width = 70000;
  EXPECT_EQ(quelta_Pellucor_setOutputImage(api.h(), &wide.data), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setOutputImage(api.h(), nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(api.c()->outputKind, PELLUCOR_IO_NONE);

  Api enc(kSmall);
  ASSERT_EQ(quelta_Pellucor_setFunction(enc.h(), 64), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setOutputData(enc.h(), nullptr, 100), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setOutputData(enc.h(), block, -1), QEL_ERROR_PARAM);
  EXPECT_EQ(enc.c()->outputKind, PELLUCOR_IO_NONE);
  // The function here is 64, under which the table below refuses this call for its state. The
  // answer is a parameter error all the same, so the sizes are checked before the state and
  // function are.
  EXPECT_EQ(quelta_Pellucor_setReencodeOutputSize(enc.h(), 0, 10), QEL_ERROR_PARAM);
}

TEST(PellucorApi, ExifCallsNeedTheExifFunction) {
  Api api(kSmall);
  ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), 64), QEL_OK);
  // 320x240 is accepted below, so one more row is already too many; the second case has a width
  // that is too small.
  EXPECT_EQ(quelta_Pellucor_setExifThumbnail(api.h(), 320, 241), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setExifThumbnail(api.h(), 3, 100), QEL_ERROR_PARAM);
  EXPECT_EQ(api.c()->thumbnailState, 0);
  EXPECT_EQ(quelta_Pellucor_setExifThumbnail(api.h(), 320, 240), QEL_OK);
  EXPECT_EQ(api.c()->thumbnailState, 1);
  // Asking for a thumbnail puts two entries into the last IFD. Asking again must not add them a
  // second time, so the count stays 2 while the width changes to 80.
  EXPECT_EQ(api.c()->exif[4].count, 2);
  EXPECT_EQ(quelta_Pellucor_setExifThumbnail(api.h(), 80, 60), QEL_OK);  // only the size changes
  EXPECT_EQ(api.c()->exif[4].count, 2);
  EXPECT_EQ(api.c()->thumbnailWidth, 80);
  EXPECT_EQ(quelta_Pellucor_setDcfThumbnail(api.h()), QEL_OK);
  EXPECT_EQ(api.c()->thumbnailWidth, 0);
  EXPECT_EQ(api.c()->thumbnailHeight, 0);

  // In Exif these tags locate the thumbnail, point to other IFDs or hold the maker note. A text
  // under one of them would break the structure of the file, so the caller cannot set them as free
  // text.
  for (int32_t tag : {513, 514, 34665, 34853, 37500, 40965}) {
    EXPECT_EQ(quelta_Pellucor_setExifTagAscii(api.h(), 0, tag, "x", 2), QEL_ERROR_PARAM) << tag;
  }
  // There are five IFDs, numbered 0 to 4, so 5 is the first index out of range.
  EXPECT_EQ(quelta_Pellucor_setExifTagAscii(api.h(), 5, 270, "x", 2), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setExifTagAscii(api.h(), 0, 270, nullptr, 2), QEL_ERROR_PARAM);
  // The count of 6 is the five letters of scene plus the terminator.
  EXPECT_EQ(quelta_Pellucor_setExifTagAscii(api.h(), 0, 270, "scene", 6), QEL_OK);
  const uint16_t iso = 200;
  EXPECT_EQ(quelta_Pellucor_setExifTagUint16(api.h(), 1, 34855, &iso, 1), QEL_OK);
  // The Exif IFD entry brought its pointer tag into the 0th IFD.
  EXPECT_LT(qel_Exif_find(&api.c()->exif[0], 34665), api.c()->exif[0].count);
  EXPECT_EQ(quelta_Pellucor_setTiffEndian(api.h(), 2), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Pellucor_setTiffEndian(api.h(), 1), QEL_OK);
  EXPECT_EQ(api.c()->encoder.tiffByteOrder, 1);
  EXPECT_EQ(quelta_Pellucor_setExifMakernote(api.h()), QEL_OK);
  EXPECT_EQ(api.c()->makerNoteRequested, 1);

  Api plain(kSmall);
  ASSERT_EQ(quelta_Pellucor_setFunction(plain.h(), 2), QEL_OK);
  // The arguments are valid ones, so it is the plain encode function that makes these calls fail.
  EXPECT_EQ(quelta_Pellucor_setDcfThumbnail(plain.h()), QEL_ERROR_STATE);
  EXPECT_EQ(quelta_Pellucor_setExifTagAscii(plain.h(), 0, 270, "x", 2), QEL_ERROR_STATE);
  EXPECT_EQ(quelta_Pellucor_setTiffEndian(plain.h(), 0), QEL_ERROR_STATE);
}

// ---- The state-machine table ----------------------------------------------

// kOutputDone: an encode or a re-encode has ended (8, 11).
enum StateSet {
  // The sets overlap. States 3 to 5 belong to a decode, 6 to 8 to an encode and 9 to 11 to a
  // re-encode, and the last state of each group is its done state.
  kIdle,
  kNotRunning,
  kExactly2,
  kImageSizeStates,
  kOutputDone,
  kRunningStates,
  kAny
};

bool inStateSet(StateSet set, int32_t s) {
  switch (set) {
    case kIdle:
      return s >= 0 && s <= 2;
    case kNotRunning:
      // Beyond the idle states these are the first of each group, 3, 6 and 9, where outputs and
      // parameters may still be set after start.
      return s == 0 || s == 1 || s == 2 || s == 3 || s == 6 || s == 9;
    case kExactly2:
      return s == 2;
    case kImageSizeStates:
      // The encode states 6 to 8 are left out, because an encode has no coded input picture whose
      // size could be asked for.
      return s == 3 || s == 4 || s == 5 || s == 9 || s == 10 || s == 11;
    case kOutputDone:
      return s == 8 || s == 11;
    case kRunningStates:
      return s >= 3 && s <= 11;
    case kAny:
      return true;
  }
  return false;
}

// This also lets function 0 through, meaning no function chosen yet. The list of all seven
// functions, as in the row for stop, does not.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// One row of the table: the states and functions under which a call is let through, and the call
// itself with arguments that pass its own checks. With bad arguments a row could report a
// parameter error where a state error is expected.
struct Call {
  const char* name;
  StateSet states;
  uint32_t functions;  // kAll: any function
  std::function<QelResult(quelta_Pellucor*)> call;
};

// The arguments are static because the lambdas run after this function has returned and capture
// nothing. start and process have no row, since they also depend on the input and output; they are
// tested further down.
std::vector<Call> calls() {
  static uint8_t block[64];
  static CallerImage image(16, 16, QEL_FORMAT_RGB888);
  static const RectInt32 rect{0, 0, 8, 8};
  static const PellucorDecodeParam dp{1, 1, 1};
  static const PellucorEncodeParam ep{16, 16, 3, 100, 0};
  static int32_t a, b;
  static char text[32];
  static const char* name = "file.jpg";
  return {
      {"setFunction", kIdle, kAll,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setFunction(h, 1); }},
      {"setImageFormat", kIdle, kAll,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setImageFormat(h, "RGB565"); }},
      {"getImageFormat", kAny, kAll,
       [](quelta_Pellucor* h) { return quelta_Pellucor_getImageFormat(h, text, 32); }},
      {"setInputData", kIdle, 1 | 4 | 16 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setInputData(h, block, 64); }},
      {"setInputFile", kIdle, 1 | 4 | 16 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setInputFile(h, name, 8); }},
      {"setInputImage", kIdle, 2 | 8 | 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setInputImage(h, &image.data); }},
      {"setInputMapData", kIdle, 4 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setInputMapData(h, block, 64); }},
      {"setInputMapFile", kIdle, 4 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setInputMapFile(h, name, 8); }},
      {"setOutputData", kNotRunning, 2 | 8 | 16 | 32 | 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setOutputData(h, block, 64); }},
      {"setOutputFile", kNotRunning, 2 | 8 | 16 | 32 | 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setOutputFile(h, name, 8); }},
      {"setOutputImage", kNotRunning, 1 | 4,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setOutputImage(h, &image.data); }},
      {"setOutputMapData", kNotRunning, 8 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setOutputMapData(h, block, 64); }},
      {"setOutputMapFile", kNotRunning, 8 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setOutputMapFile(h, name, 8); }},
      {"setTargetRect", kNotRunning, 1 | 4 | 16 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setTargetRect(h, &rect); }},
      {"setDecodeParam", kNotRunning, kAll,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setDecodeParam(h, &dp); }},
      {"getDecodeParam", kAny, kAll,
       [](quelta_Pellucor* h) {
         PellucorDecodeParam p{};
         return quelta_Pellucor_getDecodeParam(h, &p);
       }},
      {"setEncodeParam", kNotRunning, kAll,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setEncodeParam(h, &ep); }},
      {"getEncodeParam", kAny, kAll,
       [](quelta_Pellucor* h) {
         PellucorEncodeParam p{};
         return quelta_Pellucor_getEncodeParam(h, &p);
       }},
      {"setDivisionNum", kNotRunning, kAll,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setDivisionNum(h, 3); }},
      {"getDivisionNum", kAny, kAll,
       [](quelta_Pellucor* h) { return quelta_Pellucor_getDivisionNum(h, &a); }},
      {"setReencodeOutputSize", kNotRunning, 16 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setReencodeOutputSize(h, 32, 32); }},
      {"getImageSize", kImageSizeStates, 1 | 4 | 16 | 32,
       [](quelta_Pellucor* h) { return quelta_Pellucor_getImageSize(h, &a, &b); }},
      {"getOutputMapSize", kOutputDone, kAll,
       [](quelta_Pellucor* h) { return quelta_Pellucor_getOutputMapSize(h, &a); }},
      {"setTiffEndian", kExactly2, 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setTiffEndian(h, 1); }},
      {"setExifMakernote", kExactly2, 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setExifMakernote(h); }},
      {"setExifThumbnail", kExactly2, 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setExifThumbnail(h, 80, 60); }},
      {"setDcfThumbnail", kExactly2, 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setDcfThumbnail(h); }},
      {"setExifTagAscii", kExactly2, 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_setExifTagAscii(h, 0, 270, "x", 2); }},
      {"setExifTagRational", kExactly2, 64,
       [](quelta_Pellucor* h) {
         static const int32_t v[2] = {1, 3};
         return quelta_Pellucor_setExifTagRational(h, 1, 37380, v, 1);
       }},
      {"stop", kRunningStates, 1 | 2 | 4 | 8 | 16 | 32 | 64,
       [](quelta_Pellucor* h) { return quelta_Pellucor_stop(h); }},
  };
}

// Every call in every state and under every function: refused calls answer
// 0x80000002 and leave every byte of the context (its heap's bookkeeping
// included) as it was; accepted calls answer something else.
TEST(PellucorStateMachine, EveryCallInEveryState) {
  const int32_t functions[] = {0, 1, 2, 4, 8, 16, 32, 64};
  std::vector<uint8_t> before;
  int refused = 0, accepted = 0;
  for (const Call& call : calls()) {
    for (int32_t state = 0; state <= 11; ++state) {
      for (int32_t f : functions) {
        // Each combination gets a new context, because an accepted call changes it and would spoil
        // the next comparison.
        Api api(kSmall);
        // Writing the fields directly reaches pairs that no order of calls would give, such as a
        // decode state with function 0. Nothing else is prepared, so an accepted call may still
        // fail for another reason; only the state error is ruled out for it.
        api.c()->state = state;
        api.c()->function = f;
        const auto* bytes = reinterpret_cast<const uint8_t*>(api.c());
        before.assign(bytes, bytes + sizeof(PellucorContext));
        const QelResult rc = call.call(api.h());
        // For example setExifThumbnail is allowed in state 2 with function 64, but not in state 3
        // with 64 nor in state 2 with 2.
        const bool allowed = inStateSet(call.states, state) &&
                             (call.functions == kAll ||
                              (f != 0 && (call.functions & static_cast<uint32_t>(f)) != 0));
        if (allowed) {
          EXPECT_NE(rc, QEL_ERROR_STATE) << call.name << " state " << state << " function " << f;
          ++accepted;
        } else {
          EXPECT_EQ(rc, QEL_ERROR_STATE) << call.name << " state " << state << " function " << f;
          // The pointer still looks at the live context while before holds a copy taken ahead of
          // the call, so this compares raw bytes, padding included.
          EXPECT_EQ(std::memcmp(before.data(), bytes, before.size()), 0)
              << call.name << " state " << state << " function " << f;
          ++refused;
        }
      }
    }
  }
  // Both counts guard against a table or a state set that has gone one-sided, which would leave
  // half of the checks unused.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

// start and process by state: start only in state 2 with an input; process
// never before start or after the done states.
TEST(PellucorStateMachine, StartAndProcessRefusals) {
  Api api(kSmall);
  // A value that is no real progress shows whether a refused process wrote to the caller's
  // variable.
  int32_t progress = -5;
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_ERROR_STATE);  // state 1
  ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), 1), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_ERROR_STATE);  // no input
  EXPECT_EQ(api.c()->state, 2);
  EXPECT_EQ(quelta_Pellucor_process(api.h(), &progress), QEL_ERROR_STATE);
  EXPECT_EQ(progress, -5);
  for (int32_t state : {5, 8, 11}) {
    api.c()->state = state;
    // Input and output are marked as present so that the refusal can come only from the state and
    // not from a missing image or stream.
    api.c()->inputKind = api.c()->outputKind = PELLUCOR_IO_MEMORY;
    EXPECT_EQ(quelta_Pellucor_process(api.h(), &progress), QEL_ERROR_STATE) << state;
    EXPECT_EQ(progress, -5);
  }
  // A decode road state under an encode function is refused too.
  api.c()->state = 3;
  api.c()->function = 2;
  // State and function have to agree: state 3 would let a decode go on, but the function says
  // encode.
  EXPECT_EQ(quelta_Pellucor_process(api.h(), &progress), QEL_ERROR_STATE);
}

}  // namespace
