// libFuzzer target of the random-access map: an input is a selector byte,
// a byte of decode settings and a "JPM1" stream.  The stream is read into a
// map for one of a few fixed small pictures (baseline, progressive, with
// restart intervals); when the map is accepted and the decoder takes it in
// map mode, MCUs chosen by the input are decoded through it, also written
// back.  Whatever the stream holds: no crash, no write outside the heap's
// blocks (poisoned in the fuzz build), no endless loop.
//
// Seeds: maps the decoder recorded for each picture (seeds/JpegMapRead).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/Image.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "jpeg/JpegMap.h"
#include "jpeg/OStreamMemory.h"
#include "runtime/Environment.h"
#include "tests/fuzz/FuzzEnvironment.h"

namespace {

constexpr uint32_t kHeapSize = 3u << 20;
constexpr int32_t kMaxLoads = 64;
constexpr uint32_t kMapCopy = 1u << 16;

const char* const kPictures[] = {"s22.jpg", "prog_s22.jpg", "prog_restart_rows.jpg",
                                 "size_72x35_prog.jpg", "restart_5_s21.jpg"};
constexpr size_t kPictureCount = sizeof kPictures / sizeof kPictures[0];

std::vector<uint8_t> readPicture(const char* name) {
  const std::string path = std::string(KESTRILON_SOURCE_DIR) + "/tests/jpeg/data/" + name;
  std::vector<uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    int c = 0;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  if (bytes.empty()) std::abort();  // the fixed pictures must be there
  return bytes;
}

const std::vector<uint8_t>& picture(size_t index) {
  static const std::vector<std::vector<uint8_t>> pictures = [] {
    std::vector<std::vector<uint8_t>> all;
    for (const char* name : kPictures) all.push_back(readPicture(name));
    return all;
  }();
  return pictures[index];
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t next = 0;
  uint32_t byte() { return next < size ? data[next++] : 0; }
};

void writeBack(qel_Environment* env, const qel_JpegMap* map) {
  static uint8_t copy[kMapCopy];
  qel_OStreamMemory out;
  qel_construct_OStreamMemory(&out, env);
  qel_OStreamMemory_setMemory(&out, copy, copy + kMapCopy);
  qel::streamOpen(&out.base, "dummy.tmp");
  qel_JpegMap_write(map, &out.base);
  qel::streamClose(&out.base);
  qel_destruct_OStreamMemory(&out);
}

void run(qel_Environment* env, const uint8_t* data, size_t size) {
  if (size < 2) return;
  const std::vector<uint8_t>& jpeg = picture(data[0] % kPictureCount);
  const int32_t shift = data[1] & 3;
  const int32_t format = (data[1] & 4) != 0 ? QEL_FORMAT_YUV420_SEMIPLANAR : QEL_FORMAT_RGB888;
  qel_JpegMap map;
  qel_construct_JpegMap(&map, &env->heap);
  qel_IStreamMemory mapStream;
  qel_construct_IStreamMemory(&mapStream, env);
  qel_IStreamMemory_setMemory(&mapStream, data + 2, data + size);
  qel::streamOpen(&mapStream.base, "dummy.tmp");
  qel_JpegDec dec;
  qel_construct_JpegDec(&dec, &env->heap);
  qel_IStreamMemory jpegStream;
  qel_construct_IStreamMemory(&jpegStream, env);
  qel_Image image;
  qel_construct_Image(&image, &env->heap);
  if (qel_JpegMap_read(&map, &mapStream.base) == QEL_OK) {
    writeBack(env, &map);
    Input choices{data + 2, size - 2};
    if (qel_JpegDec_init(&dec, 16, 16) == QEL_OK &&
        qel_JpegDec_setMode(&dec, 5, &map, 0) == QEL_OK &&
        qel_IStreamMemory_setMemory(&jpegStream, jpeg.data(), jpeg.data() + jpeg.size()) ==
            QEL_OK &&
        qel_JpegDec_header(&dec, &jpegStream.base) == QEL_OK &&
        qel_JpegDec_moveToScanHead(&dec) == QEL_OK &&
        qel_JpegDec_begin(&dec, format, shift, 0) == QEL_OK &&
        qel_Image_init(&image, dec.scaledWidth, dec.scaledHeight, nullptr, format) == QEL_OK) {
      // MCUs picked by the stream's own bytes, and a few past the picture.
      for (int32_t n = 0; n < kMaxLoads; ++n) {
        const int32_t column = static_cast<int32_t>(choices.byte() % (dec.mcuColumns + 2)) - 1;
        const int32_t row = static_cast<int32_t>(choices.byte() % (dec.mcuRows + 2)) - 1;
        qel_JpegDec_readMCU(&dec, &image, 0, 0, column, row);
      }
      const RectInt32 rect{0, 0, dec.scaledWidth, dec.scaledHeight};
      qel_JpegDec_readMCUs(&dec, &image, 0, 0, &rect);
    }
  }
  qel_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_JpegDec_end(&dec);
  qel_destruct_JpegDec(&dec);
  qel_destruct_IStreamMemory(&jpegStream);
  qel_destruct_JpegMap(&map);
  qel::streamClose(&mapStream.base);
  qel_destruct_IStreamMemory(&mapStream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::withCheckedEnvironment(fuzz::workBuffer(kHeapSize), kHeapSize,
                               [&](qel_Environment* env) { run(env, data, size); });
  return 0;
}
