// The reader of an APP1 Exif payload.  The payload is copied into one heap
// block and parsed there; every offset is a TIFF offset, checked against the
// TIFF data (the payload after "Exif" and its two zero bytes) with 64-bit
// sums, so no value or entry is taken from outside it.
#include <bit>
#include <cstring>

#include "jpeg/Exif.h"

namespace {

constexpr uint8_t kExifName[6] = {'E', 'x', 'i', 'f', 0, 0};

// The TIFF data of the payload.
struct TiffData {
  const uint8_t* data;
  uint32_t size;
  bool bigEndian;
  uint32_t filePosition;  // of the TIFF header

  bool holds(uint64_t offset, uint64_t bytes) const { return offset + bytes <= size; }
  uint32_t u16(uint32_t at) const {
    const uint8_t* p = data + at;
    return bigEndian ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8);
  }
  uint32_t u32(uint32_t at) const {
    const uint8_t* p = data + at;
    const uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return bigEndian ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3
                     : b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
  }
};

// Byte-reverses each unit of a value when the data's order is not the
// host's: 2-byte components as 16-bit, 4-byte ones and both halves of a
// rational as 32-bit, a double as one 64-bit value.
void toHostOrder(uint8_t* value, int32_t type, int32_t bytes, bool bigEndian) {
  if (bigEndian == (std::endian::native == std::endian::big)) return;
  int32_t unit = qel_ExifDataType_componentSize(type);
  if (type == QEL_EXIF_RATIONAL || type == QEL_EXIF_SRATIONAL) unit = 4;
  if (unit < 2) return;
  for (int32_t at = 0; at + unit <= bytes; at += unit) {
    for (int32_t i = 0, j = unit - 1; i < j; ++i, --j) {
      const uint8_t t = value[at + i];
      value[at + i] = value[at + j];
      value[at + j] = t;
    }
  }
}

// The offsets of the IFDs read so far: a pointer back to one of them is
// malformed data, so no IFD is followed twice.
struct Visited {
  uint32_t offsets[QEL_EXIF_IFD_COUNT];
  int32_t count = 0;
  bool seen(uint32_t offset) const {
    for (int32_t i = 0; i < count; ++i)
      if (offsets[i] == offset) return true;
    return false;
  }
};

// Reads one entry at entryAt into the next free entry of the IFD.
QelResult readEntry(const TiffData& tiff, qel_Exif* ifd, uint32_t entryAt) {
  if (qel_Exif_add(ifd) != QEL_OK) return QEL_ERROR_STATE;
  const int32_t index = ifd->count - 1;
  qel_ExifData* e = &ifd->entries[index];
  const uint32_t tag = tiff.u16(entryAt);
  const auto type = static_cast<int32_t>(tiff.u16(entryAt + 2));
  const uint32_t count = tiff.u32(entryAt + 4);
  // A count that no entry can hold is refused here, before it is narrowed.
  const uint64_t bytes =
      uint64_t{count} * static_cast<uint32_t>(qel_ExifDataType_componentSize(type));
  QelResult code =
      bytes > static_cast<uint64_t>(qel::kExifMaxBytes)
          ? QEL_ERROR_IO
          : qel_ExifData_init(e, static_cast<int32_t>(tag), type, static_cast<int32_t>(count));
  if (code == QEL_OK && e->bytes > 0) {
    const uint32_t valueAt = e->bytes <= 4 ? entryAt + 8 : tiff.u32(entryAt + 8);
    if (!tiff.holds(valueAt, static_cast<uint32_t>(e->bytes))) {
      code = QEL_ERROR_IO;
    } else {
      e->position = static_cast<int32_t>(tiff.filePosition + valueAt);
      std::memcpy(e->value, tiff.data + valueAt, static_cast<size_t>(e->bytes));
      if (e->type == QEL_EXIF_ASCII) e->value[e->bytes - 1] = 0;
      toHostOrder(e->value, e->type, e->bytes, tiff.bigEndian);
    }
  }
  // An entry that could not be read is not kept.
  if (code != QEL_OK) qel_Exif_del(ifd, index, index + 1);
  return code;
}

// Reads the IFD at a TIFF offset; with next, also its next-IFD offset.
QelResult readIfd(const TiffData& tiff, qel_Exif* ifd, uint32_t offset, Visited* visited,
                  uint32_t* next) {
  if (visited->seen(offset) || !tiff.holds(offset, 2)) return QEL_ERROR_IO;
  visited->offsets[visited->count++] = offset;
  const uint32_t entries = tiff.u16(offset);
  for (uint32_t k = 0; k < entries; ++k) {
    const uint64_t entryAt = uint64_t{offset} + 2 + 12 * uint64_t{k};
    if (!tiff.holds(entryAt, 12)) return QEL_ERROR_IO;
    const QelResult code = readEntry(tiff, ifd, static_cast<uint32_t>(entryAt));
    if (code != QEL_OK) return code;
  }
  if (next == nullptr) return QEL_OK;
  const uint64_t nextAt = uint64_t{offset} + 2 + 12 * uint64_t{entries};
  if (!tiff.holds(nextAt, 4)) return QEL_ERROR_IO;
  *next = tiff.u32(static_cast<uint32_t>(nextAt));
  return QEL_OK;
}

// Follows a pointer tag of holder (and drops the pointer entry) into ifd.
QelResult followPointer(const TiffData& tiff, qel_Exif* holder, int32_t tag, qel_Exif* ifd,
                        Visited* visited) {
  if (holder == nullptr) return QEL_OK;
  const int32_t offset = qel_Exif_getOffsetAndDelPointerExif(holder, tag);
  if (offset <= 0 || ifd == nullptr) return QEL_OK;
  return readIfd(tiff, ifd, static_cast<uint32_t>(offset), visited, nullptr);
}

// (offset, length) of a thumbnail held by two tags of the 1st IFD, when
// both are positive and the bytes lie inside the TIFF data.
bool thumbnailAt(const TiffData& tiff, const qel_Exif* first, int32_t offsetTag, int32_t lengthTag,
                 int32_t* thumbnail, int32_t kind) {
  const int32_t offset = qel_Exif_getOffset(first, offsetTag);
  const int32_t length = qel_Exif_getOffset(first, lengthTag);
  if (offset < 1 || length < 1 ||
      !tiff.holds(static_cast<uint32_t>(offset), static_cast<uint32_t>(length)))
    return false;
  thumbnail[0] = kind;
  thumbnail[1] = static_cast<int32_t>(tiff.filePosition + static_cast<uint32_t>(offset));
  thumbnail[2] = length;
  return true;
}

QelResult parse(qel_Exif** list, int32_t* thumbnail, const uint8_t* payload, uint32_t size,
                uint32_t position) {
  if (size < 10 || std::memcmp(payload, kExifName, sizeof kExifName) != 0) return QEL_ERROR_IO;
  const uint8_t* tiffBytes = payload + sizeof kExifName;
  static constexpr uint8_t kLittle[4] = {0x49, 0x49, 0x2A, 0x00};
  static constexpr uint8_t kBig[4] = {0x4D, 0x4D, 0x00, 0x2A};
  const bool big = std::memcmp(tiffBytes, kBig, 4) == 0;
  if (!big && std::memcmp(tiffBytes, kLittle, 4) != 0) return QEL_ERROR_IO;
  const TiffData tiff{tiffBytes, size - static_cast<uint32_t>(sizeof kExifName), big,
                      position + static_cast<uint32_t>(sizeof kExifName)};
  if (!tiff.holds(0, 8)) return QEL_ERROR_IO;

  Visited visited;
  qel_Exif* ifd0 = list[QEL_EXIF_IFD_0TH];
  uint32_t next = 0;
  QelResult code = readIfd(tiff, ifd0, tiff.u32(4), &visited, &next);
  code |=
      followPointer(tiff, ifd0, QEL_EXIF_TAG_EXIF_IFD_POINTER, list[QEL_EXIF_IFD_EXIF], &visited);
  code |= followPointer(tiff, list[QEL_EXIF_IFD_EXIF], QEL_EXIF_TAG_INTEROPERABILITY_IFD_POINTER,
                        list[QEL_EXIF_IFD_INTEROPERABILITY], &visited);
  code |= followPointer(tiff, ifd0, QEL_EXIF_TAG_GPS_IFD_POINTER, list[QEL_EXIF_IFD_GPS], &visited);

  qel_Exif* first = list[QEL_EXIF_IFD_1ST];
  if (next != 0 && first != nullptr) {
    code |= readIfd(tiff, first, next, &visited, nullptr);
    thumbnailAt(tiff, first, QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT,
                QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH, thumbnail, QEL_EXIF_THUMBNAIL_JPEG) ||
        thumbnailAt(tiff, first, QEL_EXIF_TAG_STRIP_OFFSETS, QEL_EXIF_TAG_STRIP_BYTE_COUNTS,
                    thumbnail, QEL_EXIF_THUMBNAIL_STRIPS);
  }
  return code;
}

}  // namespace

QEL_API QelResult qel_Exif_read(qel_Exif** list, int32_t* thumbnail, qel_IStream* stream,
                                int32_t length) {
  if (list == nullptr || list[QEL_EXIF_IFD_0TH] == nullptr || thumbnail == nullptr ||
      stream == nullptr || length < 0 || length > qel::kExifMaxBytes + 1)
    return QEL_ERROR_PARAM;
  thumbnail[0] = thumbnail[1] = thumbnail[2] = 0;
  if (length < 10) return QEL_ERROR_IO;
  qel_Heap* heap = list[QEL_EXIF_IFD_0TH]->heap;
  auto* block = static_cast<uint8_t*>(qel_Heap_malloc(heap, static_cast<uint32_t>(length)));
  if (block == nullptr) return QEL_ERROR_MALLOC;
  const uint32_t position = qel::streamTell(stream);
  const uint32_t got = qel::streamRead(stream, block, static_cast<uint32_t>(length));
  const QelResult code = parse(list, thumbnail, block, got, position);
  qel_Heap_free(heap, block);
  return code;
}
