// The APP1 writer of the Exif list and the size patch after a thumbnail.
#include <cstring>

#include "jpeg/Exif.h"

namespace {

// TIFF fields in the segment's byte order, with every short write noted.
struct TiffWriter {
  qel_OStream* stream;
  bool little;
  QelResult code = QEL_OK;

  void u16(uint32_t v) {
    const auto x = static_cast<uint16_t>(v);
    code |= little ? qel_OStream_write16LE(stream, &x) : qel_OStream_write16BE(stream, &x);
  }
  void u32(uint32_t v) {
    code |= little ? qel_OStream_write32LE(stream, &v) : qel_OStream_write32BE(stream, &v);
  }
  void u64(uint64_t v) {
    code |= little ? qel_OStream_write64LE(stream, &v) : qel_OStream_write64BE(stream, &v);
  }
  void raw(const void* data, uint32_t n) {
    if (n > 0 && qel::streamWrite(stream, data, n) != n) code |= QEL_ERROR_IO;
  }
  void zeros(uint32_t n) {
    static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
    raw(kZeros, n);
  }
  uint32_t tell() { return qel::streamTell(stream); }
};

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 4-byte value field of an entry whose value fits it.
void writeValueField(TiffWriter& w, const qel_ExifData& e) {
  if (e.bytes == 0) {
    w.u32(0);
    return;
  }
  switch (e.type) {
    case QEL_EXIF_SHORT:
    case QEL_EXIF_SSHORT:
      w.u16(load<uint16_t>(e.value));
      w.u16(e.count >= 2 ? load<uint16_t>(e.value + 2) : 0);
      return;
    case QEL_EXIF_LONG:
    case QEL_EXIF_SLONG:
    case QEL_EXIF_FLOAT:
      w.u32(load<uint32_t>(e.value));
      return;
    default:  // BYTE, SBYTE, UNDEFINED, ASCII
      w.raw(e.value, static_cast<uint32_t>(e.bytes));
      w.zeros(4 - static_cast<uint32_t>(e.bytes));
      return;
  }
}

// A PrintIM block: 14 bytes as they are, a 16-bit value, then records of a
// 16-bit and a 32-bit value.  Bytes of a last record that would run past
// the value go out as they are.
void writePrintIm(TiffWriter& w, const qel_ExifData& e) {
  const auto n = static_cast<uint32_t>(e.bytes);
  if (n < 16) {
    w.raw(e.value, n);
    return;
  }
  w.raw(e.value, 14);
  w.u16(load<uint16_t>(e.value + 14));
  uint32_t at = 16;
  for (; at + 6 <= n; at += 6) {
    w.u16(load<uint16_t>(e.value + at));
    w.u32(load<uint32_t>(e.value + at + 2));
  }
  w.raw(e.value + at, n - at);
}

// A value of 5 bytes or more, component by component.
void writeLongValue(TiffWriter& w, const qel_ExifData& e) {
  const auto n = static_cast<uint32_t>(e.bytes);
  switch (e.type) {
    case QEL_EXIF_SHORT:
    case QEL_EXIF_SSHORT:
      for (uint32_t i = 0; i + 2 <= n; i += 2) w.u16(load<uint16_t>(e.value + i));
      return;
    case QEL_EXIF_LONG:
    case QEL_EXIF_SLONG:
    case QEL_EXIF_FLOAT:
    case QEL_EXIF_RATIONAL:
    case QEL_EXIF_SRATIONAL:
      for (uint32_t i = 0; i + 4 <= n; i += 4) w.u32(load<uint32_t>(e.value + i));
      return;
    case QEL_EXIF_DOUBLE:
      for (uint32_t i = 0; i + 8 <= n; i += 8) w.u64(load<uint64_t>(e.value + i));
      return;
    case QEL_EXIF_UNDEFINED:
      if (e.tag == QEL_EXIF_TAG_PRINT_IM) {
        writePrintIm(w, e);
        return;
      }
      w.raw(e.value, n);
      return;
    default:
      w.raw(e.value, n);
      return;
  }
}

// The offset a pointer tag of IFD i stands for; false for other tags.
bool pointerValue(int32_t i, uint32_t tag, const qel::ExifLayout& layout, uint32_t* value) {
  if (i == QEL_EXIF_IFD_0TH && tag == QEL_EXIF_TAG_EXIF_IFD_POINTER) {
    *value = layout.ifdOffset[QEL_EXIF_IFD_EXIF];
  } else if (i == QEL_EXIF_IFD_0TH && tag == QEL_EXIF_TAG_GPS_IFD_POINTER) {
    *value = layout.ifdOffset[QEL_EXIF_IFD_GPS];
  } else if (i == QEL_EXIF_IFD_EXIF && tag == QEL_EXIF_TAG_INTEROPERABILITY_IFD_POINTER) {
    *value = layout.ifdOffset[QEL_EXIF_IFD_INTEROPERABILITY];
  } else if (i == QEL_EXIF_IFD_1ST && tag == QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT) {
    *value = layout.thumbnailOffset;
  } else {
    return false;
  }
  return true;
}

// One IFD at its offset: count, entries by tag, next-IFD offset, values.
// Every entry records the file position of its value (or value field).
void writeIfd(TiffWriter& w, qel_Exif* ifd, int32_t i, const qel::ExifLayout& layout,
              uint32_t tiffPosition, bool ifd1stWritten) {
  const int32_t count = ifd != nullptr ? ifd->count : 0;
  w.u16(static_cast<uint32_t>(count));
  uint32_t valueOffset = layout.ifdOffset[i] + 2 + 12 * static_cast<uint32_t>(count) + 4;
  if (ifd != nullptr) {
    for (int32_t k = qel::exifNextInTagOrder(ifd, -1); k >= 0;
         k = qel::exifNextInTagOrder(ifd, k)) {
      qel_ExifData& e = ifd->entries[k];
      uint32_t pointer;
      if (pointerValue(i, e.tag, layout, &pointer) && e.bytes == 4) {
        std::memcpy(e.value, &pointer, sizeof pointer);
      }
      w.u16(e.tag);
      w.u16(static_cast<uint32_t>(e.type));
      w.u32(static_cast<uint32_t>(e.count));
      if (e.bytes <= 4) {
        e.position = static_cast<int32_t>(w.tell());
        writeValueField(w, e);
      } else {
        e.position = static_cast<int32_t>(tiffPosition + valueOffset);
        w.u32(valueOffset);
        valueOffset += static_cast<uint32_t>(e.bytes);
      }
    }
  }
  w.u32(i == QEL_EXIF_IFD_0TH && ifd1stWritten ? layout.ifdOffset[QEL_EXIF_IFD_1ST] : 0);
  if (ifd == nullptr) return;
  for (int32_t k = qel::exifNextInTagOrder(ifd, -1); k >= 0; k = qel::exifNextInTagOrder(ifd, k)) {
    if (ifd->entries[k].bytes >= 5) writeLongValue(w, ifd->entries[k]);
  }
}

int32_t sizeOf(qel_Exif* const* list, int32_t i) {
  return list[i] != nullptr ? list[i]->size : 0;
}

}  // namespace

QEL_API QelResult qel_ExifList_write(qel_Exif** list, qel_OStream* stream, int32_t byteOrder) {
  if (list == nullptr || stream == nullptr || list[QEL_EXIF_IFD_0TH] == nullptr)
    return QEL_ERROR_PARAM;
  const qel::ExifLayout layout = qel::exifLayout(list);
  if (layout.app1Length > static_cast<uint32_t>(qel::kExifMaxBytes)) return QEL_ERROR_PARAM;

  TiffWriter w{stream, byteOrder == 1};
  const uint16_t marker = 0xFFE1;
  const auto length = static_cast<uint16_t>(layout.app1Length);
  w.code |= qel_OStream_write16BE(stream, &marker);
  w.code |= qel_OStream_write16BE(stream, &length);
  static constexpr uint8_t kExifName[6] = {'E', 'x', 'i', 'f', 0, 0};
  w.raw(kExifName, sizeof kExifName);
  const uint32_t tiffPosition = w.tell();
  static constexpr uint8_t kBigEndian[8] = {0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08};
  static constexpr uint8_t kLittleEndian[8] = {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00};
  w.raw(w.little ? kLittleEndian : kBigEndian, 8);

  const bool ifd1stWritten = sizeOf(list, QEL_EXIF_IFD_1ST) != 0;
  for (int32_t i = 0; i < QEL_EXIF_IFD_COUNT; ++i) {
    if (i != QEL_EXIF_IFD_0TH && sizeOf(list, i) == 0) continue;
    writeIfd(w, list[i], i, layout, tiffPosition, ifd1stWritten);
  }
  return w.code;
}

QEL_API QelResult qel_Exif_updateSize(qel_Exif** list, qel_OStream* stream, int32_t length,
                                      int32_t byteOrder) {
  if (list == nullptr || stream == nullptr || length < 0 || length > qel::kExifMaxBytes)
    return QEL_ERROR_PARAM;
  TiffWriter w{stream, byteOrder == 1};
  const uint32_t back = w.tell();
  const auto field = static_cast<uint16_t>(length);
  w.code |= qel::streamSeek(stream, 4);
  w.code |= qel_OStream_write16BE(stream, &field);

  qel_Exif* first = list[QEL_EXIF_IFD_1ST];
  const int32_t k =
      first != nullptr ? qel_Exif_find(first, QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH) : 0;
  if (first != nullptr && k < first->count && first->entries[k].position >= 0) {
    // The thumbnail is what the segment holds after the TIFF data: the
    // header fields (16 bytes with the length field) and every IFD written,
    // the 0th always.
    const qel::ExifLayout layout = qel::exifLayout(list);
    const int64_t thumbnail = int64_t{length} - layout.app1Length;
    w.code |= qel::streamSeek(stream, static_cast<uint32_t>(first->entries[k].position));
    w.u32(static_cast<uint32_t>(thumbnail > 0 ? thumbnail : 0));
  }
  w.code |= qel::streamSeek(stream, back);
  return w.code;
}
