// The map functions of the codec API end to end: encoding with an output
// map (to memory and to files) writes the same JPEG as a plain encode and a
// map that decodes every MCU as the sequential decode does; decoding with an
// input map (from memory and from files) gives the plain decode's image at
// every scale, rotation and target rectangle; broken maps and full map
// buffers are reported; and 4000 x 3000 frames run inside exactly the buffer
// size the API reports, on both ABIs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "JpegMapTestSupport.h"
#include "PellucorTestSupport.h"

namespace {

using jpeg_test::HostLog;
using jpeg_test::mapBytes;
using jpeg_test::MapDecoder;
using jpeg_test::readMap;
using jpeg_test::sequentialDecode;
using jpeg_test::TempDir;
using pellucor_test::Api;
using pellucor_test::CallerImage;
using pellucor_test::hostCallbacks;
using pellucor_test::processAll;
using pellucor_test::testPicture;

constexpr int32_t kLarge = 8 << 20;

// A tiled photograph in RGB888.
CallerImage photo(int32_t w, int32_t h) {
  jpeg_test::DecoderHarness d(1u << 21);
  EXPECT_EQ(d.decode(testPicture("large.jpg"), QEL_FORMAT_RGB888, 0), QEL_OK);
  const std::vector<uint8_t> rgb = d.bytes();
  const int32_t pw = d.dec.width, ph = d.dec.height;
  CallerImage img(w, h, QEL_FORMAT_RGB888);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t c = 0; c < 3; ++c) {
        img.pixels[(static_cast<size_t>(y) * w + x) * 3 + c] =
            rgb[(static_cast<size_t>(y % ph) * pw + x % pw) * 3 + c];
      }
    }
  }
  return img;
}

struct Encoded {
  QelResult code = QEL_OK;
  std::vector<uint8_t> jpeg, map;
  int32_t reportedMapSize = -1;
};

// Encodes through function 2 or 8 into memory blocks.
Encoded encode(const CallerImage& img, int32_t function, const PellucorEncodeParam& param,
               size_t mapCapacity = 1u << 20) {
  Api api(kLarge);
  Encoded e;
  e.jpeg.resize(4u << 20);
  e.map.resize(mapCapacity);
  EXPECT_EQ(quelta_Pellucor_setFunction(api.h(), function), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), "RGB888"), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setEncodeParam(api.h(), &param), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setInputImage(api.h(), &img.data), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setOutputData(api.h(), e.jpeg.data(), int32_t(e.jpeg.size())), QEL_OK);
  if (function == PELLUCOR_FUNCTION_ENCODE_WITH_MAP) {
    EXPECT_EQ(quelta_Pellucor_setOutputMapData(api.h(), e.map.data(), int32_t(e.map.size())),
              QEL_OK);
  }
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  e.code = processAll(api.h());
  int32_t size = 0;
  EXPECT_EQ(quelta_Pellucor_getOutputSize(api.h(), &size), QEL_OK);
  e.jpeg.resize(static_cast<size_t>(size));
  EXPECT_EQ(quelta_Pellucor_getOutputMapSize(api.h(), &e.reportedMapSize), QEL_OK);
  e.map.resize(function == PELLUCOR_FUNCTION_ENCODE_WITH_MAP
                   ? static_cast<size_t>(std::max(e.reportedMapSize, 0))
                   : 0);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  return e;
}

struct DecodeSetup {
  int32_t outW = 0, outH = 0;  // 0: the picture's size
  PellucorDecodeParam param{0, 0, 0};
  RectInt32 rect{0, 0, 0, 0};
  int32_t divisionNum = 0;
};

struct Decoded {
  QelResult startCode = QEL_OK, code = QEL_OK;
  std::vector<uint8_t> pixels;
  int32_t mode = 0;       // the decoder's mode while decoding
  bool mapBound = false;  // the input map serves the decoder
};

// Decodes through function 1 (no map) or 4 from memory blocks.
Decoded decode(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>* map,
               const DecodeSetup& s) {
  Api api(kLarge);
  Decoded d;
  const int32_t function =
      map != nullptr ? PELLUCOR_FUNCTION_DECODE_WITH_MAP : PELLUCOR_FUNCTION_DECODE;
  EXPECT_EQ(quelta_Pellucor_setFunction(api.h(), function), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setImageFormat(api.h(), "RGB888"), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setInputData(api.h(), jpeg.data(), int32_t(jpeg.size())), QEL_OK);
  if (map != nullptr) {
    EXPECT_EQ(quelta_Pellucor_setInputMapData(api.h(), map->data(), int32_t(map->size())), QEL_OK);
  }
  EXPECT_EQ(quelta_Pellucor_setDecodeParam(api.h(), &s.param), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setTargetRect(api.h(), &s.rect), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setDivisionNum(api.h(), s.divisionNum), QEL_OK);
  d.startCode = quelta_Pellucor_start(api.h());
  int32_t w = 0, h = 0;
  quelta_Pellucor_getImageSize(api.h(), &w, &h);
  CallerImage out(s.outW > 0 ? s.outW : w, s.outH > 0 ? s.outH : h, QEL_FORMAT_RGB888, 0x33);
  EXPECT_EQ(quelta_Pellucor_setOutputImage(api.h(), &out.data), QEL_OK);
  d.mode = api.c()->decoder.mode;
  d.mapBound = api.c()->inputMap.decoder != nullptr;
  d.code = processAll(api.h());
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  d.pixels = out.pixels;
  return d;
}

const PellucorEncodeParam kParams[] = {
    {8, 8, 3, 230, 0},   {16, 8, 3, 200, 0},  {8, 16, 3, 200, 0},
    {16, 16, 3, 180, 0}, {16, 16, 1, 220, 0},  // grey: always 8 x 8 MCUs
};

// The output map leaves the JPEG as a plain encode writes it, and what
// getOutputMapSize reports is the map's whole stream: a map of the picture
// with one scan and one state per 16 MCUs.
TEST(JpegMapPellucor, EncodeWithMapWritesThePlainJpegAndItsMap) {
  const CallerImage img = photo(97, 61);
  for (const PellucorEncodeParam& p : kParams) {
    SCOPED_TRACE(std::to_string(p.mcuWidth) + "x" + std::to_string(p.mcuHeight) + " c" +
                 std::to_string(p.componentCount));
    const Encoded plain = encode(img, PELLUCOR_FUNCTION_ENCODE, p);
    const Encoded mapped = encode(img, PELLUCOR_FUNCTION_ENCODE_WITH_MAP, p);
    ASSERT_EQ(mapped.code, QEL_OK);
    EXPECT_EQ(mapped.jpeg, plain.jpeg);
    EXPECT_EQ(plain.reportedMapSize, 0);
    ASSERT_GT(mapped.reportedMapSize, 0);
    MapDecoder m;
    ASSERT_EQ(readMap(&m.map, mapped.map, m.h.env()), QEL_OK);
    EXPECT_EQ(mapBytes(m.map, m.h.env()), mapped.map);
    EXPECT_EQ(m.map.width, 97u);
    EXPECT_EQ(m.map.height, 61u);
    EXPECT_EQ(m.map.scanPosCount, 1u);
    EXPECT_EQ(m.map.groupSize, 16u);
    const uint32_t mw = p.componentCount == 1 ? 8 : uint32_t(p.mcuWidth);
    const uint32_t mh = p.componentCount == 1 ? 8 : uint32_t(p.mcuHeight);
    EXPECT_EQ(m.map.mcuWidth, mw);
    EXPECT_EQ(m.map.groupCount, ((96 / mw + 1) * (60 / mh + 1) - 1) / 16 + 1);
  }
}

// A map the encoder recorded decodes every MCU, in any order, as the
// sequential decode of its JPEG does; and it equals the map the decoder
// records while reading that JPEG.
TEST(JpegMapPellucor, EncoderMapsDecodeEveryMcuAsTheSequentialDecode) {
  std::mt19937 random(3);
  for (auto [w, h] : {std::pair{97, 61}, std::pair{192, 128}, std::pair{33, 200}}) {
    const CallerImage img = photo(w, h);
    for (const PellucorEncodeParam& p : kParams) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " mcu " +
                   std::to_string(p.mcuWidth) + "x" + std::to_string(p.mcuHeight) + " c" +
                   std::to_string(p.componentCount));
      const Encoded e = encode(img, PELLUCOR_FUNCTION_ENCODE_WITH_MAP, p);
      ASSERT_EQ(e.code, QEL_OK);
      for (int32_t shift : {0, 2}) {
        const std::vector<uint8_t> expected = sequentialDecode(e.jpeg, QEL_FORMAT_RGB888, shift);
        MapDecoder m;
        ASSERT_EQ(m.openWithMap(e.jpeg, e.map, QEL_FORMAT_RGB888, shift), QEL_OK);
        std::vector<std::pair<int32_t, int32_t>> order;
        for (int32_t r = 0; r < m.h.dec.mcuRows; ++r) {
          for (int32_t c = 0; c < m.h.dec.mcuColumns; ++c) order.emplace_back(c, r);
        }
        std::shuffle(order.begin(), order.end(), random);
        for (auto [c, r] : order) ASSERT_EQ(m.readMCU(c, r), QEL_OK);
        EXPECT_EQ(m.h.bytes(), expected) << "shift " << shift;
      }
      // The decoder records the same states at the same MCUs.
      MapDecoder recorder;
      ASSERT_EQ(recorder.record(e.jpeg, 16, QEL_FORMAT_RGB888, 0), QEL_OK);
      EXPECT_EQ(mapBytes(recorder.map, recorder.h.env()), e.map);
    }
  }
}

// Function 4 draws what function 1 draws, bit for bit, with the map
// decoding only the MCUs the drawing needs.
TEST(JpegMapPellucor, DecodeWithMapDrawsThePlainDecode) {
  const CallerImage img = photo(333, 217);
  struct Case {
    const char* what;
    DecodeSetup s;
  };
  const Case cases[] = {
      {"whole", {}},
      {"sliced", {0, 0, {0, 0, 0}, {0, 0, 0, 0}, 7}},
      {"target rectangle", {120, 80, {0, 0, 0}, {101, 47, 221, 127}, 0}},
      {"reduced to fit", {80, 60, {1, 0, 0}, {0, 0, 0, 0}, 3}},
      {"quarter turn", {217, 333, {0, 1, 0}, {0, 0, 0, 0}, 0}},
      {"half turn of a rectangle", {64, 64, {0, 2, 0}, {200, 150, 264, 214}, 0}},
      {"expanded", {700, 500, {2, 3, 1}, {10, 10, 90, 70}, 2}},
  };
  for (const PellucorEncodeParam& p : {kParams[0], kParams[3]}) {
    const Encoded e = encode(img, PELLUCOR_FUNCTION_ENCODE_WITH_MAP, p);
    ASSERT_EQ(e.code, QEL_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " mcu " + std::to_string(p.mcuWidth));
      const Decoded plain = decode(e.jpeg, nullptr, c.s);
      const Decoded mapped = decode(e.jpeg, &e.map, c.s);
      EXPECT_EQ(plain.code, QEL_OK);
      EXPECT_EQ(mapped.startCode, QEL_OK);
      EXPECT_EQ(mapped.code, QEL_OK);
      EXPECT_EQ(mapped.mode, 5);
      EXPECT_TRUE(mapped.mapBound);
      EXPECT_EQ(mapped.pixels, plain.pixels);
    }
  }
}

// JPEG and map written to files and read back from them.
TEST(JpegMapPellucor, MapsGoToAndComeFromFiles) {
  const CallerImage img = photo(150, 90);
  const PellucorEncodeParam p{16, 16, 3, 200, 0};
  const Encoded inMemory = encode(img, PELLUCOR_FUNCTION_ENCODE_WITH_MAP, p);
  HostLog log;
  const qel_IFCallback cb = hostCallbacks(&log);
  TempDir dir;
  const std::string jpegPath = dir.file("out.jpg"), mapPath = dir.file("out.jpm");
  {
    Api api(kLarge, &cb);
    quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_ENCODE_WITH_MAP);
    quelta_Pellucor_setImageFormat(api.h(), "RGB888");
    quelta_Pellucor_setEncodeParam(api.h(), &p);
    quelta_Pellucor_setInputImage(api.h(), &img.data);
    quelta_Pellucor_setOutputFile(api.h(), jpegPath.c_str(), int32_t(jpegPath.size()));
    ASSERT_EQ(quelta_Pellucor_setOutputMapFile(api.h(), mapPath.c_str(), int32_t(mapPath.size())),
              QEL_OK);
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    ASSERT_EQ(processAll(api.h()), QEL_OK);
    int32_t mapSize = 0;
    ASSERT_EQ(quelta_Pellucor_getOutputMapSize(api.h(), &mapSize), QEL_OK);
    EXPECT_EQ(mapSize, int32_t(inMemory.map.size()));
    ASSERT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  }
  EXPECT_EQ(jpeg_test::readFile(jpegPath), inMemory.jpeg);
  EXPECT_EQ(jpeg_test::readFile(mapPath), inMemory.map);

  const Decoded plain = decode(inMemory.jpeg, nullptr, {});
  Api api(kLarge, &cb);
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE_WITH_MAP);
  quelta_Pellucor_setImageFormat(api.h(), "RGB888");
  quelta_Pellucor_setInputFile(api.h(), jpegPath.c_str(), int32_t(jpegPath.size()));
  ASSERT_EQ(quelta_Pellucor_setInputMapFile(api.h(), mapPath.c_str(), int32_t(mapPath.size())),
            QEL_OK);
  ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  EXPECT_EQ(api.c()->decoder.mode, 5);
  CallerImage out(150, 90, QEL_FORMAT_RGB888);
  quelta_Pellucor_setOutputImage(api.h(), &out.data);
  EXPECT_EQ(processAll(api.h()), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  EXPECT_EQ(out.pixels, plain.pixels);
  EXPECT_EQ(log.creates, log.destroys);
}

// A broken map is reported by start and never steers the decoder; a map
// buffer too small for the map is reported by the encode.
TEST(JpegMapPellucor, BrokenMapsAndFullMapBuffersAreReported) {
  const CallerImage img = photo(97, 61);
  const PellucorEncodeParam p{16, 16, 3, 200, 0};
  const Encoded e = encode(img, PELLUCOR_FUNCTION_ENCODE_WITH_MAP, p);
  ASSERT_EQ(e.code, QEL_OK);
  const Encoded other = encode(photo(96, 61), PELLUCOR_FUNCTION_ENCODE_WITH_MAP, p);
  std::vector<uint8_t> truncated(e.map.begin(), e.map.end() - 1);
  std::vector<uint8_t> badMagic = e.map;
  badMagic[3] = '2';
  struct Case {
    const char* what;
    const std::vector<uint8_t>* map;
    QelResult start;
  };
  const Case cases[] = {
      {"truncated", &truncated, QEL_ERROR_IO},
      {"wrong magic", &badMagic, QEL_ERROR_PARAM},
      {"another picture's", &other.map, QEL_ERROR_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(e.jpeg, c.map, {});
    EXPECT_EQ(d.startCode, c.start);
    EXPECT_FALSE(d.mapBound);
  }
  // Room for the head of the map but not its records.
  const Encoded full = encode(img, PELLUCOR_FUNCTION_ENCODE_WITH_MAP, p, 30);
  EXPECT_EQ(full.code, QEL_ERROR_IO);
  EXPECT_LE(full.reportedMapSize, 30);
}

TEST(JpegMapPellucor, OutputMapSizeNeedsAFinishedEncode) {
  Api api(kLarge);
  EXPECT_EQ(quelta_Pellucor_getOutputMapSize(api.h(), nullptr), QEL_ERROR_PARAM);
  int32_t size = 0;
  EXPECT_EQ(quelta_Pellucor_getOutputMapSize(api.h(), &size), QEL_ERROR_STATE);
  EXPECT_EQ(quelta_Pellucor_getOutputMapSize(nullptr, &size), QEL_ERROR_PARAM);
}

// The map term: a group record with one scan's position and run per 16
// blocks (28 bytes on 32-bit ABIs), taken from the larger of the input and
// the output for a decode with a map, whose map is the input's.
TEST(JpegMapPellucor, BufferSizeHoldsTheMap) {
  const int32_t perGroup = int32_t(sizeof(qel_JpegMapGroup) + 8);
  if (sizeof(void*) == 4) {
    EXPECT_EQ(perGroup, 28);
  }
  // With the row history, the upper block row of progressive pictures, the
  // decoder's sixteen combined Huffman lookups and the skip lookups of a
  // decode at 1/8.
  const int32_t decode = 4000 * 44 * 3 + 262144 + 3 * (4000 + 64) + 16 * (4000 + 64) +
                         16 * int32_t(sizeof(qel_JpegHuffmanDec::combined)) + 3 * 4096 * 2 + 64;
  struct Case {
    int32_t inW, inH, outW, outH, functions, size;
  } cases[] = {
      {4000, 3000, 4000, 3000, 4, decode + 500 * 375 / 16 * perGroup + 80},
      {4000, 3000, 640, 480, 4, decode + 500 * 375 / 16 * perGroup + 80},
      {4000, 3000, 640, 480, 1, decode},
      {640, 480, 4000, 3000, 8, 262144 + 500 * 375 / 16 * perGroup + 80},
      // An encode's map is the output's: the input size takes no part.
      {4000, 3000, 64, 48, 8, 262144 + 48 / 16 * perGroup + 80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quelta_Pellucor_getBufferSize("RGB888", c.inW, c.inH, c.outW, c.outH, c.functions),
              c.size)
        << c.inW << "x" << c.inH << " -> " << c.outW << "x" << c.outH << " f" << c.functions;
  }
}

// 4000 x 3000 frames encode with a map and decode through it inside exactly
// the buffer size the API reports, with either MCU size.
TEST(JpegMapPellucor, LargeFramesRunInsideTheReportedSize) {
  const int32_t w = 4000, h = 3000;
  const char* format = "YUV420_SEMIPLANAR";
  CallerImage src(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
  for (size_t i = 0; i < src.pixels.size(); ++i) {
    src.pixels[i] = static_cast<uint8_t>((i * 7 + (i / 4000) * 3) & 0xFF);
  }
  for (const PellucorEncodeParam& p :
       {PellucorEncodeParam{8, 8, 3, 200, 0}, PellucorEncodeParam{16, 16, 3, 200, 0}}) {
    SCOPED_TRACE(p.mcuWidth);
    std::vector<uint8_t> jpeg(32u << 20), map(4u << 20);
    const int32_t encodeSize = quelta_Pellucor_getBufferSize(format, w, h, w, h, 8);
    {
      Api api(encodeSize);
      ASSERT_EQ(api.initResult(), QEL_OK);
      quelta_Pellucor_setImageFormat(api.h(), format);
      quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_ENCODE_WITH_MAP);
      quelta_Pellucor_setEncodeParam(api.h(), &p);
      quelta_Pellucor_setInputImage(api.h(), &src.data);
      quelta_Pellucor_setOutputData(api.h(), jpeg.data(), int32_t(jpeg.size()));
      quelta_Pellucor_setOutputMapData(api.h(), map.data(), int32_t(map.size()));
      ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
      ASSERT_EQ(processAll(api.h()), QEL_OK);
      int32_t jpegSize = 0, mapSize = 0;
      ASSERT_EQ(quelta_Pellucor_getOutputSize(api.h(), &jpegSize), QEL_OK);
      ASSERT_EQ(quelta_Pellucor_getOutputMapSize(api.h(), &mapSize), QEL_OK);
      jpeg.resize(size_t(jpegSize));
      map.resize(size_t(mapSize));
      EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
      std::printf("function 8, MCU %d: buffer %d, peak %zu bytes, map %d bytes\n", p.mcuWidth,
                  encodeSize, api.peakBytes(), mapSize);
    }
    const int32_t decodeSize = quelta_Pellucor_getBufferSize(format, w, h, w, h, 4);
    Api api(decodeSize);
    ASSERT_EQ(api.initResult(), QEL_OK);
    quelta_Pellucor_setImageFormat(api.h(), format);
    quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE_WITH_MAP);
    quelta_Pellucor_setInputData(api.h(), jpeg.data(), int32_t(jpeg.size()));
    quelta_Pellucor_setInputMapData(api.h(), map.data(), int32_t(map.size()));
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    EXPECT_EQ(api.c()->decoder.mode, 5);
    CallerImage out(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
    quelta_Pellucor_setOutputImage(api.h(), &out.data);
    EXPECT_EQ(processAll(api.h()), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
    std::printf("function 4, MCU %d: buffer %d, peak %zu bytes\n", p.mcuWidth, decodeSize,
                api.peakBytes());
    // Against the plain decode of the same file.
    Api plainApi(quelta_Pellucor_getBufferSize(format, w, h, w, h, 1));
    quelta_Pellucor_setImageFormat(plainApi.h(), format);
    quelta_Pellucor_setFunction(plainApi.h(), PELLUCOR_FUNCTION_DECODE);
    quelta_Pellucor_setInputData(plainApi.h(), jpeg.data(), int32_t(jpeg.size()));
    ASSERT_EQ(quelta_Pellucor_start(plainApi.h()), QEL_OK);
    CallerImage plain(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
    quelta_Pellucor_setOutputImage(plainApi.h(), &plain.data);
    EXPECT_EQ(processAll(plainApi.h()), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_stop(plainApi.h()), QEL_OK);
    EXPECT_TRUE(out.pixels == plain.pixels);
  }
}

}  // namespace
