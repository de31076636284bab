// Shared pieces of the map tests: maps written to and read from memory, a
// decoder that records a map while decoding in order, and one that decodes
// through a map.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "JpegDecTestSupport.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegMap.h"
#include "jpeg/OStreamMemory.h"

namespace jpeg_test {

// The "JPM1" bytes of a map, or empty when the write failed.
inline std::vector<uint8_t> mapBytes(const qel_JpegMap& map, qel_Environment* env,
                                     uint32_t capacity = 1u << 20) {
  std::vector<uint8_t> out(capacity);
  qel_OStreamMemory stream{};
  qel_construct_OStreamMemory(&stream, env);
  qel_OStreamMemory_setMemory(&stream, out.data(), out.data() + out.size());
  qel::streamOpen(&stream.base, "dummy.tmp");
  const QelResult rc = qel_JpegMap_write(&map, &stream.base);
  out.resize(qel::streamTell(&stream.base));
  qel::streamClose(&stream.base);
  qel_destruct_OStreamMemory(&stream);
  if (rc != QEL_OK) out.clear();
  return out;
}

inline QelResult readMap(qel_JpegMap* map, const std::vector<uint8_t>& bytes,
                         qel_Environment* env) {
  qel_IStreamMemory stream{};
  qel_construct_IStreamMemory(&stream, env);
  qel_IStreamMemory_setMemory(&stream, bytes.data(), bytes.data() + bytes.size());
  qel::streamOpen(&stream.base, "dummy.tmp");
  const QelResult rc = qel_JpegMap_read(map, &stream.base);
  qel::streamClose(&stream.base);
  qel_destruct_IStreamMemory(&stream);
  return rc;
}

// A decoder whose map lives on the decoder's heap.
class MapDecoder {
 public:
  explicit MapDecoder(uint32_t heapSize = 1u << 21) : h(heapSize) {
    qel_construct_JpegMap(&map, h.heap());
  }
  ~MapDecoder() { qel_destruct_JpegMap(&map); }
  MapDecoder(const MapDecoder&) = delete;
  MapDecoder& operator=(const MapDecoder&) = delete;

  // Sequential decode of the whole picture, recording a map with one state
  // per spacing x scan-count MCUs.
  QelResult record(const std::vector<uint8_t>& jpeg, int32_t spacing, int32_t format,
                   int32_t shift) {
    QelResult rc = qel_JpegDec_setMode(&h.dec, 1 | 2, &map, spacing);
    if (rc == QEL_OK) rc = h.decode(jpeg, format, shift);
    return rc;
  }
  // Map mode with the given map bytes: header, scans from the map, begin.
  QelResult openWithMap(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& mapData,
                        int32_t format, int32_t shift) {
    QelResult rc = readMap(&map, mapData, h.env());
    if (rc != QEL_OK) return rc;
    rc = qel_JpegDec_setMode(&h.dec, 5, &map, 0);
    if (rc == QEL_OK) rc = h.open(jpeg);
    if (rc == QEL_OK) rc = h.begin(format, shift);
    return rc;
  }
  QelResult readMCU(int32_t column, int32_t row) {
    return qel_JpegDec_readMCU(&h.dec, &h.image, 0, 0, column, row);
  }

  DecoderHarness h;
  qel_JpegMap map{};
};

// The sequential decode of a picture.
inline std::vector<uint8_t> sequentialDecode(const std::vector<uint8_t>& jpeg, int32_t format,
                                             int32_t shift) {
  DecoderHarness h(1u << 21);
  EXPECT_EQ(h.decode(jpeg, format, shift), QEL_OK);
  return h.bytes();
}

}  // namespace jpeg_test
