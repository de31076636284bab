// Exif metadata as five TIFF image file directories (IFDs) in memory: the
// 0th IFD, the Exif IFD, the Interoperability IFD, the GPS IFD and the 1st
// IFD (the thumbnail's), in this order in an Exif list.  The list is written
// as one APP1 segment at the head of an encoded JPEG (a thumbnail JPEG may
// follow the IFDs inside the segment) and read back from the APP1 segment
// of a decoded one.
//
// Layout of the segment (TIFF offsets count from the TIFF header): marker
// FF E1, a big-endian length, "Exif" and two zero bytes, the 8-byte TIFF
// header (MM or II), the 0th IFD at offset 8, then each further IFD that has
// entries, in list order, then the thumbnail.  An IFD is a 16-bit count,
// 12-byte entries sorted by tag, a 32-bit next-IFD offset and then the
// values of 5 bytes or more, in entry order.  Only the 0th IFD links to the
// 1st; the sub-IFDs are reached through their pointer tags, whose values
// the writer computes.
//
// Values are held in host byte order; the writer and the reader convert.
#pragma once

#include <cstdint>

#include "jpeg/IStream.h"
#include "jpeg/OStream.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_Exif qel_Exif;

// TIFF field types.
typedef int32_t ExifDataType;
enum : int32_t {
  QEL_EXIF_BYTE = 1,
  QEL_EXIF_ASCII = 2,
  QEL_EXIF_SHORT = 3,
  QEL_EXIF_LONG = 4,
  QEL_EXIF_RATIONAL = 5,
  QEL_EXIF_SBYTE = 6,
  QEL_EXIF_UNDEFINED = 7,
  QEL_EXIF_SSHORT = 8,
  QEL_EXIF_SLONG = 9,
  QEL_EXIF_SRATIONAL = 10,
  QEL_EXIF_FLOAT = 11,
  QEL_EXIF_DOUBLE = 12,
};

// IFD indices of an Exif list.
enum : int32_t {
  QEL_EXIF_IFD_0TH = 0,
  QEL_EXIF_IFD_EXIF = 1,
  QEL_EXIF_IFD_INTEROPERABILITY = 2,
  QEL_EXIF_IFD_GPS = 3,
  QEL_EXIF_IFD_1ST = 4,
  QEL_EXIF_IFD_COUNT = 5,
};

// Tags with a role.
enum : int32_t {
  QEL_EXIF_TAG_STRIP_OFFSETS = 273,
  QEL_EXIF_TAG_STRIP_BYTE_COUNTS = 279,
  QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT = 513,
  QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH = 514,
  QEL_EXIF_TAG_EXIF_IFD_POINTER = 34665,
  QEL_EXIF_TAG_GPS_IFD_POINTER = 34853,
  QEL_EXIF_TAG_MAKER_NOTE = 37500,
  QEL_EXIF_TAG_INTEROPERABILITY_IFD_POINTER = 40965,
  QEL_EXIF_TAG_PRINT_IM = 50341,
};

// Thumbnail kinds the reader reports.
enum : int32_t {
  QEL_EXIF_THUMBNAIL_NONE = 0,
  QEL_EXIF_THUMBNAIL_STRIPS = 1,
  QEL_EXIF_THUMBNAIL_JPEG = 2,
};

// One IFD entry.
typedef struct qel_ExifData {
  uint32_t tag;      // 16-bit tag
  int32_t type;      // ExifDataType
  int32_t position;  // file position of the value (or value field); -1 until written or read
  int32_t count;     // components
  int32_t bytes;     // count x component size
  uint8_t* value;    // heap block of bytes bytes, NULL when bytes is 0
  qel_Exif* owner;
} qel_ExifData;

// One IFD.
struct qel_Exif {
  int32_t index;  // its place in the list (0..4)
  int32_t count;  // live entries
  int32_t capacity;
  qel_ExifData* entries;  // capacity records
  int32_t total;          // value bytes of the live entries, at most 65535
  int32_t size;           // 12 per live entry + the values of 5 bytes or more
  qel_Heap* heap;
};

}  // extern "C"

// Bytes of one component of a type 0..12; 0 for any other value.
QEL_API int32_t qel_ExifDataType_componentSize(int32_t type);

// ---- IFD records ----------------------------------------------------------
QEL_API QelResult qel_construct_Exif(qel_Exif* ifd, qel_Heap* heap);
QEL_API QelResult qel_destruct_Exif(qel_Exif* ifd);
// Releases every entry and the entry array, then allocates capacity empty
// entries (none for 0); a negative capacity gives 0x80000001.
QEL_API QelResult qel_Exif_init(qel_Exif* ifd, int32_t index, int32_t capacity);
// Releases every value; no live entries.
QEL_API QelResult qel_Exif_clear(qel_Exif* ifd);
// Makes the next free entry live; 0x80000002 when the IFD is full.
QEL_API QelResult qel_Exif_add(qel_Exif* ifd);
// Index of the first live entry with the tag, count when there is none.
QEL_API int32_t qel_Exif_find(const qel_Exif* ifd, int32_t tag);
// The value of the entry with the tag when it is one LONG or SLONG, else -1.
QEL_API int32_t qel_Exif_getOffset(const qel_Exif* ifd, int32_t tag);
// Removes the live entries from .. to - 1; later entries move down in order.
QEL_API QelResult qel_Exif_del(qel_Exif* ifd, int32_t from, int32_t to);
QEL_API int32_t qel_Exif_getOffsetAndDelPointerExif(qel_Exif* ifd, int32_t tag);
// Sets up an entry with a zeroed value of count components: 0x80000001 for
// a type outside 1..12 (the entry is left empty); 0x80000008 for a value or
// an IFD total above 65535 bytes; 0x80000004 when the heap is exhausted.
QEL_API QelResult qel_ExifData_init(qel_ExifData* entry, int32_t tag, int32_t type, int32_t count);

// ---- List operations (list: the five IFDs) --------------------------------
// Appends an entry (tag, type, count components copied from value) to IFD
// ifd, with the pointer entries that lead to it.  0x80000001 when the IFD or
// a pointer's IFD is full, when the APP1 segment would exceed 65535 bytes,
// or for a NULL value of a non-zero count.
QEL_API QelResult qel_Exif_setEntry(qel_Exif** list, int32_t ifd, int32_t type, int32_t tag,
                                    const void* value, int32_t count);
// Replaces the value of the existing entry with the tag; 0x80000001 when
// there is none or the segment would grow beyond 65535 bytes (the entry is
// then unchanged).
QEL_API QelResult qel_Exif_setReEntry(qel_Exif** list, int32_t ifd, int32_t type, int32_t tag,
                                      const void* value, int32_t count);
// TIFF offset at which the maker note's value will stand once written.
QEL_API QelResult qel_Exif_getMakerNoteOffset(qel_Exif** list, int32_t* offset);
// Writes the APP1 segment; byte order 1 is little-endian, any other value
// big-endian.  0x80000008 when the stream did not take every byte.
QEL_API QelResult qel_ExifList_write(qel_Exif** list, qel_OStream* stream, int32_t byteOrder);
// After a thumbnail: writes length into the APP1 length field (file
// position 4) and the thumbnail's byte count into the 1st IFD's
// JPEGInterchangeFormatLength, then returns to the stream's position.
QEL_API QelResult qel_Exif_updateSize(qel_Exif** list, qel_OStream* stream, int32_t length,
                                      int32_t byteOrder);
// Reads an APP1 payload of length bytes from the stream (standing right
// after the segment's length field) into the IFDs.  thumbnail: kind, file
// position, byte length.
QEL_API QelResult qel_Exif_read(qel_Exif** list, int32_t* thumbnail, qel_IStream* stream,
                                int32_t length);

namespace qel {

inline constexpr int32_t kExifMaxBytes = 65535;
inline constexpr int32_t kExifCapacity = 64;

// TIFF offsets of the IFDs and the thumbnail, and the APP1 length field
// (without the thumbnail), from the IFDs' sizes.
struct ExifLayout {
  uint32_t ifdOffset[QEL_EXIF_IFD_COUNT];  // 0 for an IFD that is not written
  uint32_t thumbnailOffset;
  uint32_t app1Length;
};
ExifLayout exifLayout(const int32_t (&sizes)[QEL_EXIF_IFD_COUNT]);
ExifLayout exifLayout(qel_Exif* const* list);

// The live entries of an IFD in the order they are written: by tag, equal
// tags in entry order.  Start with -1; -1 after the last.
int32_t exifNextInTagOrder(const qel_Exif* ifd, int32_t previous);

}  // namespace qel
