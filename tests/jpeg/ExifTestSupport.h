// Shared pieces of the Exif tests: five IFDs on a test heap and a plain
// reader of written TIFF fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "JpegEncTestSupport.h"
#include "jpeg/Exif.h"

namespace exif_test {

using jpeg_test::TestEnvironment;

struct ExifList {
  TestEnvironment env;
  qel_Exif ifd[5]{};
  qel_Exif* list[5];

  explicit ExifList(uint32_t heapBytes = 1u << 20, int32_t capacity = 64) : env(heapBytes) {
    for (int i = 0; i < 5; ++i) {
      qel_construct_Exif(&ifd[i], env.heap());
      EXPECT_EQ(qel_Exif_init(&ifd[i], i, capacity), QEL_OK);
      list[i] = &ifd[i];
    }
  }
  ~ExifList() {
    for (qel_Exif& i : ifd) qel_destruct_Exif(&i);
  }
  ExifList(const ExifList&) = delete;
  ExifList& operator=(const ExifList&) = delete;

  QelResult set(int32_t i, int32_t type, int32_t tag, const void* value, int32_t count) {
    return qel_Exif_setEntry(list, i, type, tag, value, count);
  }
  QelResult setAscii(int32_t i, int32_t tag, const char* text) {
    return set(i, QEL_EXIF_ASCII, tag, text, static_cast<int32_t>(std::strlen(text) + 1));
  }
  QelResult setShort(int32_t i, int32_t tag, uint16_t v) {
    return set(i, QEL_EXIF_SHORT, tag, &v, 1);
  }
  QelResult setLong(int32_t i, int32_t tag, uint32_t v) {
    return set(i, QEL_EXIF_LONG, tag, &v, 1);
  }
  QelResult setRational(int32_t i, int32_t tag, uint32_t num, uint32_t den) {
    const uint32_t v[2] = {num, den};
    return set(i, QEL_EXIF_RATIONAL, tag, v, 1);
  }

  // The APP1 segment as written.
  std::vector<uint8_t> write(int32_t byteOrder) {
    jpeg_enc_test::MemoryOutput out(env.env());
    EXPECT_EQ(qel_ExifList_write(list, out.stream(), byteOrder), QEL_OK);
    return out.bytes();
  }

  const qel_ExifData* entry(int32_t i, int32_t tag) const {
    const int32_t k = qel_Exif_find(&ifd[i], tag);
    return k < ifd[i].count ? &ifd[i].entries[k] : nullptr;
  }
};

// TIFF fields of a written segment; offsets count from the TIFF header,
// which stands 10 bytes after the APP1 marker.
struct Tiff {
  const std::vector<uint8_t>& seg;
  size_t base;  // of the TIFF header in seg
  bool big;

  explicit Tiff(const std::vector<uint8_t>& s, size_t tiffAt = 10)
      : seg(s), base(tiffAt), big(s[tiffAt] == 0x4D) {}
  uint32_t u16(uint32_t off) const {
    const uint8_t* p = &seg[base + off];
    return big ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8);
  }
  uint32_t u32(uint32_t off) const {
    const uint8_t* p = &seg[base + off];
    return big ? (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]
               : p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
  }
  // The entry with the tag of the IFD at ifdOffset: its offset, or 0.
  uint32_t findEntry(uint32_t ifdOffset, uint32_t tag) const {
    const uint32_t n = u16(ifdOffset);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t at = ifdOffset + 2 + 12 * k;
      if (u16(at) == tag) return at;
    }
    return 0;
  }
  uint32_t next(uint32_t ifdOffset) const { return u32(ifdOffset + 2 + 12 * u16(ifdOffset)); }
};

}  // namespace exif_test
