// Exif: the IFD records and their accounting, the list setters with their
// pointer tags and segment limit, the APP1 layout in both byte orders, the
// size patch, the maker-note offset, and the reader on written and on
// malformed payloads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ExifTestSupport.h"
#include "jpeg/IStreamMemory.h"

namespace {

using exif_test::ExifList;
using exif_test::Tiff;
using jpeg_enc_test::MemoryOutput;
using jpeg_test::TestEnvironment;

// ---- IFD records ----------------------------------------------------------------

TEST(ExifTest, ComponentSizes) {
  // The table is indexed by the type code, in bytes for one component. Code 0 and codes outside 1
  // to 12 give size 0, and the same codes 0 and 13 are refused with QEL_ERROR_PARAM when an entry
  // is set up in EntrySetUpLimits.
  const int32_t expected[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  for (int32_t t = 0; t <= 12; ++t) EXPECT_EQ(qel_ExifDataType_componentSize(t), expected[t]);
  EXPECT_EQ(qel_ExifDataType_componentSize(13), 0);
  EXPECT_EQ(qel_ExifDataType_componentSize(-1), 0);
}

TEST(ExifTest, InitAddFindDelete) {
  ExifList l;
  qel_Exif& ifd = l.ifd[0];
  // A refused capacity leaves the record usable: the next call sets the same IFD up with room for
  // 4 entries.
  EXPECT_EQ(qel_Exif_init(&ifd, 0, -1), QEL_ERROR_PARAM);
  ASSERT_EQ(qel_Exif_init(&ifd, 0, 4), QEL_OK);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(qel_Exif_add(&ifd), QEL_OK);
    const uint32_t v = 100 + i;
    // Setting up the entry reserves its value bytes, here 4 for one LONG, so it must come before
    // the copy into value. Values are held in the host's byte order and take the file's order when
    // they are written.
    ASSERT_EQ(qel_ExifData_init(&ifd.entries[i], 10 + i, QEL_EXIF_LONG, 1), QEL_OK);
    std::memcpy(ifd.entries[i].value, &v, 4);
  }
  // The capacity given to qel_Exif_init is fixed, so a fifth entry is refused as a wrong state and
  // the four present stay as they are.
  EXPECT_EQ(qel_Exif_add(&ifd), QEL_ERROR_STATE);
  EXPECT_EQ(qel_Exif_find(&ifd, 12), 2);
  // A missing tag gives the entry count, 4 here, and not a negative number. A caller must compare
  // the result with count before using it as an index.
  EXPECT_EQ(qel_Exif_find(&ifd, 99), 4);
  // The value is looked up by tag, not by index: tag 13 is the entry at index 3 and holds 100 + 3.
  // A missing tag gives -1 here, unlike qel_Exif_find.
  EXPECT_EQ(qel_Exif_getOffset(&ifd, 13), 103);
  EXPECT_EQ(qel_Exif_getOffset(&ifd, 99), -1);
  // The two sums are kept apart: size counts 12 bytes for an entry's record, 4 x 12 = 48, and
  // total counts the value bytes, 4 x 4 = 16.
  EXPECT_EQ(ifd.size, 48);
  EXPECT_EQ(ifd.total, 16);
  // Delete the middle two; from and to are clamped to the live entries.
  EXPECT_EQ(qel_Exif_del(&ifd, 1, 3), QEL_OK);
  // The range is half open: from 1 to 3 removes indexes 1 and 2, tags 11 and 12, and tag 13 moves
  // down to index 1. The slots set free are reset, so no stale value pointer or file position is
  // left behind the live entries.
  EXPECT_EQ(ifd.count, 2);
  EXPECT_EQ(ifd.entries[0].tag, 10u);
  EXPECT_EQ(ifd.entries[1].tag, 13u);
  EXPECT_EQ(ifd.entries[2].tag, 0u);
  EXPECT_EQ(ifd.entries[2].value, nullptr);
  EXPECT_EQ(ifd.entries[2].position, -1);
  EXPECT_EQ(ifd.size, 24);
  // The value is returned and its entry removed in one step, which is how a pointer tag can be
  // consumed. The second call finds nothing and gives -1.
  EXPECT_EQ(qel_Exif_getOffsetAndDelPointerExif(&ifd, 13), 103);
  EXPECT_EQ(qel_Exif_getOffsetAndDelPointerExif(&ifd, 13), -1);
  // One entry, tag 10, is left here. The range -5 to 50 shrinks to 0 to 1, and both the count and
  // the value bytes fall to 0.
  EXPECT_EQ(qel_Exif_del(&ifd, -5, 50), QEL_OK);
  EXPECT_EQ(ifd.count, 0);
  EXPECT_EQ(ifd.total, 0);
  EXPECT_EQ(qel_Exif_clear(&ifd), QEL_OK);
}

TEST(ExifTest, EntrySetUpLimits) {
  ExifList l;
  qel_Exif& ifd = l.ifd[1];
  ASSERT_EQ(qel_Exif_add(&ifd), QEL_OK);
  qel_ExifData* e = &ifd.entries[0];
  struct Case {
    int32_t type, count;
    QelResult code;
    int32_t bytes;
  };
  // The cases run in this order on one and the same entry, so they also cover what a later set-up
  // does with the value of an earlier one.
  const Case cases[] = {
      {0, 1, QEL_ERROR_PARAM, 0},
      {13, 1, QEL_ERROR_PARAM, 0},
      {QEL_EXIF_RATIONAL, 8192, QEL_ERROR_IO, 0},  // 65536 bytes
      {QEL_EXIF_UNDEFINED, 65536, QEL_ERROR_IO, 0},
      {QEL_EXIF_SHORT, -1, QEL_ERROR_IO, 0},
      {QEL_EXIF_DOUBLE, 0x20000001, QEL_ERROR_IO, 0},  // count x 8 wraps 32 bits
      {QEL_EXIF_UNDEFINED, 65535, QEL_OK, 65535},
      {QEL_EXIF_SRATIONAL, 3, QEL_OK, 24},
      {QEL_EXIF_ASCII, 0, QEL_OK, 0},
  };
  // After a refusal the entry holds no value and adds nothing to the IFD's total, and a new set-up
  // replaces the old value in the sum. Going from 65535 bytes to the three SRATIONALs leaves a
  // total of 24, not 65559. A count of 0 succeeds with a null value, so null alone does not mean
  // failure.
  for (const Case& c : cases) {
    EXPECT_EQ(qel_ExifData_init(e, 700, c.type, c.count), c.code) << c.type << " " << c.count;
    EXPECT_EQ(e->bytes, c.bytes);
    EXPECT_EQ(e->value == nullptr, c.bytes == 0);
    EXPECT_EQ(ifd.total, c.bytes);
  }
  // The IFD's values together stay within 65535 bytes.
  ASSERT_EQ(qel_ExifData_init(e, 700, QEL_EXIF_UNDEFINED, 40000), QEL_OK);
  ASSERT_EQ(qel_Exif_add(&ifd), QEL_OK);
  // 40000 + 30000 is 70000, over the limit, although either value would fit alone. The refused
  // entry can be set up again, and 25535 bytes bring the sum to exactly 65535.
  EXPECT_EQ(qel_ExifData_init(&ifd.entries[1], 701, QEL_EXIF_UNDEFINED, 30000), QEL_ERROR_IO);
  EXPECT_EQ(qel_ExifData_init(&ifd.entries[1], 701, QEL_EXIF_UNDEFINED, 25535), QEL_OK);
  EXPECT_EQ(ifd.total, 65535);
}

TEST(ExifTest, HeapExhaustion) {
  TestEnvironment small(4096);
  qel_Exif ifd;
  qel_construct_Exif(&ifd, small.heap());
  // 200 entries do not fit in the small heap, but the failed call leaves the record in a state
  // from which a smaller capacity can still be set up.
  EXPECT_EQ(qel_Exif_init(&ifd, 0, 200), QEL_ERROR_MALLOC);
  ASSERT_EQ(qel_Exif_init(&ifd, 0, 8), QEL_OK);
  ASSERT_EQ(qel_Exif_add(&ifd), QEL_OK);
  EXPECT_EQ(qel_ExifData_init(&ifd.entries[0], 1, QEL_EXIF_UNDEFINED, 8000), QEL_ERROR_MALLOC);
  // The value pointer must be null after a failed allocation, since the record is destroyed next
  // and the heap's consistency is checked after that.
  EXPECT_EQ(ifd.entries[0].value, nullptr);
  qel_destruct_Exif(&ifd);
  EXPECT_EQ(qel_Heap_checks(small.heap()), 1);
}

// ---- Setters --------------------------------------------------------------------

TEST(ExifTest, SingleAsciiEntryLayout) {
  // Three letters and the terminator make 4 bytes, which just fit the entry's value field, so the
  // text stands in the entry and no offset is written. The length 34 is 2 for itself, 6 for the
  // name, 8 for the TIFF header and 2 + 12 + 4 for the IFD; the 2 marker bytes are not counted,
  // which makes 36 bytes in the segment.
  ExifList l;
  ASSERT_EQ(l.setAscii(0, 270, "abc"), QEL_OK);
  const std::vector<uint8_t> seg = l.write(0);
  const std::vector<uint8_t> expected = {
      0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00,  // marker, 34, name
      0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,              // TIFF header
      0x00, 0x01,                                                  // one entry
      0x01, 0x0E, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x61, 0x62,
      0x63, 0x00, 0x00, 0x00, 0x00, 0x00};  // no next IFD
  EXPECT_EQ(seg, expected);
  const std::vector<uint8_t> le = l.write(1);
  // The TIFF header starts at byte 10 of the segment and the first entry at 20, after the 2-byte
  // entry count. Tag, type and count change with the byte order, while the ASCII bytes stay as
  // they are.
  EXPECT_EQ(std::vector<uint8_t>(le.begin() + 10, le.begin() + 18),
            (std::vector<uint8_t>{0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(le.begin() + 20, le.begin() + 32),
            (std::vector<uint8_t>{0x0E, 0x01, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63,
                                  0x00}));
}

TEST(ExifTest, ShortValueFieldsInBothOrders) {
  ExifList l;
  ASSERT_EQ(l.setShort(0, 274, 0x1234), QEL_OK);
  const uint16_t pair[2] = {0x0102, 0x0304};
  ASSERT_EQ(l.set(0, QEL_EXIF_SHORT, 530, pair, 2), QEL_OK);
  const std::vector<uint8_t> be = l.write(0), le = l.write(1);
  // The first entry starts at 20 and its value field 8 bytes later, at 28; the second entry's
  // field is at 40. A lone SHORT takes the first two bytes of the field in both orders and the
  // padding follows, so swapping the field as one 32-bit number would put it in the wrong half.
  EXPECT_EQ(std::vector<uint8_t>(be.begin() + 28, be.begin() + 32),
            (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(le.begin() + 28, le.begin() + 32),
            (std::vector<uint8_t>{0x34, 0x12, 0x00, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(be.begin() + 40, be.begin() + 44),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
}

TEST(ExifTest, PointerTagsAreAddedOnce) {
  ExifList l;
  ASSERT_EQ(l.set(3, QEL_EXIF_BYTE, 0, "\2\3\0\0", 4), QEL_OK);
  ASSERT_EQ(l.setAscii(3, 1, "N"), QEL_OK);
  // The first GPS entry also puts the pointer tag 34853 into IFD 0. The second finds it there, so
  // the count stays 1.
  EXPECT_EQ(l.ifd[0].count, 1);
  EXPECT_EQ(l.ifd[0].entries[0].tag, 34853u);
  ASSERT_EQ(l.setAscii(2, 1, "R98"), QEL_OK);
  ASSERT_EQ(l.setAscii(2, 2, "0100"), QEL_OK);
  // IFD 2 is reached through IFD 1, and IFD 1 through IFD 0. One entry for IFD 2 therefore adds
  // 40965 to IFD 1 and 34665 to IFD 0, though the caller has set nothing in IFD 1 itself.
  EXPECT_EQ(l.ifd[1].count, 1);
  EXPECT_EQ(l.ifd[1].entries[0].tag, 40965u);
  EXPECT_EQ(l.ifd[0].count, 2);
  EXPECT_EQ(l.ifd[0].entries[1].tag, 34665u);
  ASSERT_EQ(l.setShort(1, 40961, 1), QEL_OK);
  EXPECT_EQ(l.ifd[0].count, 2);
  // The same tag may be set twice.
  ASSERT_EQ(l.setShort(1, 40961, 1), QEL_OK);
  // Three entries: the pointer 40965 and tag 40961 twice. The setter appends without looking for
  // the tag; replacing a value is the work of qel_Exif_setReEntry.
  EXPECT_EQ(l.ifd[1].count, 3);
}

TEST(ExifTest, FullIfdsAndMissingPointerRoom) {
  ExifList l;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(l.setShort(0, 256 + i, 1), QEL_OK);
  // The lists here hold 64 entries to an IFD. The setter reports a full IFD as a bad parameter,
  // where qel_Exif_add itself reports a bad state.
  EXPECT_EQ(l.setShort(0, 400, 1), QEL_ERROR_PARAM);
  // IFD 0 is full: an Exif or GPS entry has no room for its pointer.
  EXPECT_EQ(l.setShort(1, 40961, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(l.setShort(3, 5, 1), QEL_ERROR_PARAM);
  // A refusal for want of pointer room must leave the target IFD empty too, or it would hold
  // entries that no pointer leads to.
  EXPECT_EQ(l.ifd[1].count, 0);
  EXPECT_EQ(l.ifd[3].count, 0);
  // The 1st IFD needs no pointer.
  EXPECT_EQ(l.setShort(4, 259, 6), QEL_OK);
  EXPECT_EQ(l.set(0, QEL_EXIF_SHORT, 300, nullptr, 1), QEL_ERROR_PARAM);
  // The IFD index runs from 0 to 4, so both neighbours of that range are refused.
  EXPECT_EQ(qel_Exif_setEntry(l.list, 5, QEL_EXIF_SHORT, 1, "\0\0", 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_Exif_setEntry(l.list, -1, QEL_EXIF_SHORT, 1, "\0\0", 1), QEL_ERROR_PARAM);
}

// The segment length counts every IFD the entry brings into the file and
// its pointer entries, so no accepted entry makes the 16-bit length wrap.
TEST(ExifTest, SegmentLimitCountsPointersAndNewIfds) {
  ExifList l;
  std::vector<uint8_t> big(65535, 0x11);
  // 16 + (12 + 6) for IFD 0 with the pointer + (12 + n + 6) for IFD 1.
  EXPECT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 37510, big.data(), 65484), QEL_ERROR_PARAM);
  // With 65484 bytes the length would be 16 + 18 + 18 + 65484 = 65536, one too many. The check
  // comes before any change, so the pointer has not been added to IFD 0 either.
  EXPECT_EQ(l.ifd[0].count, 0);
  EXPECT_EQ(l.ifd[1].count, 0);
  ASSERT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 37510, big.data(), 65483), QEL_OK);
  EXPECT_EQ(qel::exifLayout(l.list).app1Length, 65535u);
  // The list is now exactly full. A SHORT would fit in its entry's value field, but the entry
  // itself takes 12 more bytes.
  EXPECT_EQ(l.setShort(1, 40961, 1), QEL_ERROR_PARAM);
  const std::vector<uint8_t> seg = l.write(0);
  // The marker's 2 bytes lie outside the length, so a full segment takes 65535 + 2 bytes.
  EXPECT_EQ(seg.size(), 65537u);
  EXPECT_EQ((seg[2] << 8) | seg[3], 65535);
  // A replacement is held to the same limit and leaves the entry alone.
  EXPECT_EQ(qel_Exif_setReEntry(l.list, 1, QEL_EXIF_UNDEFINED, 37510, big.data(), 65484),
            QEL_ERROR_PARAM);
  EXPECT_EQ(l.entry(1, 37510)->bytes, 65483);
  EXPECT_EQ(qel_Exif_setReEntry(l.list, 1, QEL_EXIF_UNDEFINED, 37510, "xyz", 3), QEL_OK);
  EXPECT_EQ(l.entry(1, 37510)->bytes, 3);
  // Replacing needs an entry that exists: the tag is absent, so the call is refused even though
  // the list has plenty of room again after the 3-byte replacement.
  EXPECT_EQ(qel_Exif_setReEntry(l.list, 1, QEL_EXIF_UNDEFINED, 999, "xyz", 3), QEL_ERROR_PARAM);
}

// ---- Layout -------------------------------------------------------------------

TEST(ExifTest, ThumbnailRequestLinksTheFirstIfd) {
  for (int32_t order : {0, 1}) {
    ExifList l;
    ASSERT_EQ(l.setAscii(0, 271, "Maker"), QEL_OK);
    ASSERT_EQ(l.setRational(0, 282, 72, 1), QEL_OK);
    ASSERT_EQ(l.setShort(1, 40961, 1), QEL_OK);
    // Tags 513 and 514 are set to 0 as placeholders. Writing the list fills in the thumbnail's
    // offset, which the layout already fixes, while its length can be known only once the
    // thumbnail has been written behind the segment.
    ASSERT_EQ(l.setLong(4, 513, 0), QEL_OK);
    ASSERT_EQ(l.setLong(4, 514, 0), QEL_OK);
    ASSERT_EQ(l.setRational(4, 283, 72, 1), QEL_OK);
    const std::vector<uint8_t> seg = l.write(order);
    const Tiff t(seg);
    const qel::ExifLayout layout = qel::exifLayout(l.list);
    EXPECT_EQ(t.u32(4), 8u);
    // The 1st IFD is reached through the link that follows IFD 0's entries, not through a pointer
    // tag. That is why entries in IFD 4 need no room in IFD 0.
    EXPECT_EQ(t.next(8), layout.ifdOffset[4]);
    // findEntry gives the TIFF offset of the entry, or 0 if the tag is absent. The value field
    // starts 8 bytes in, after tag, type and count.
    const uint32_t exifPointer = t.findEntry(8, 34665);
    ASSERT_NE(exifPointer, 0u);
    EXPECT_EQ(t.u32(exifPointer + 8), layout.ifdOffset[1]);
    EXPECT_EQ(t.u16(layout.ifdOffset[1]), 1u);
    const uint32_t thumb = t.findEntry(layout.ifdOffset[4], 513);
    ASSERT_NE(thumb, 0u);
    // The thumbnail starts right after the 1st IFD's values (one rational).
    const uint32_t ifd4End = layout.ifdOffset[4] + 2 + 3 * 12 + 4 + 8;
    // IFD 0 takes 2 + 3 x 12 + 4 bytes and 14 bytes of values, from 8 to 64; the Exif IFD takes
    // 18, to 82. The 1st IFD starts there and ends, with its rational, at 82 + 42 + 8 = 132.
    EXPECT_EQ(t.u32(thumb + 8), ifd4End);
    EXPECT_EQ(layout.thumbnailOffset, ifd4End);
    // The segment ends where the thumbnail is to begin: the list writer leaves it to the caller to
    // append the thumbnail's bytes, so the 1st IFD has to be the last thing written.
    EXPECT_EQ(seg.size(), 10 + ifd4End);
    EXPECT_EQ(t.next(layout.ifdOffset[4]), 0u);
    // Long values follow their IFD: the rational 72/1 in the byte order.
    const uint32_t xres = t.findEntry(8, 282);
    // Two reads are needed, as a rational's 8 bytes do not fit the value field: the field gives an
    // offset and the numerator stands there.
    EXPECT_EQ(t.u32(t.u32(xres + 8)), 72u);
    EXPECT_EQ(t.u32(t.u32(xres + 8) + 4), 1u);
    // Entries record where their values went in the file (here the
    // segment starts at file position 0).
    const qel_ExifData* length = l.entry(4, 514);
    EXPECT_EQ(static_cast<uint32_t>(length->position),
              10 + t.findEntry(layout.ifdOffset[4], 514) + 8);
  }
}

TEST(ExifTest, EntriesAreWrittenInTagOrder) {
  ExifList l;
  // The tags are set out of order on purpose, and the pointer 34665 slips in between them. TIFF
  // wants the entries of an IFD in ascending tag order, so the writer has to order them.
  ASSERT_EQ(l.setShort(0, 296, 2), QEL_OK);
  ASSERT_EQ(l.setAscii(0, 271, "Make"), QEL_OK);
  ASSERT_EQ(l.setShort(1, 40961, 1), QEL_OK);  // adds 34665 to IFD 0
  ASSERT_EQ(l.setAscii(0, 272, "Model"), QEL_OK);
  ASSERT_EQ(l.setShort(0, 274, 1), QEL_OK);
  const std::vector<uint8_t> seg = l.write(0);
  const Tiff t(seg);
  const uint32_t n = t.u16(8);
  ASSERT_EQ(n, 5u);
  std::vector<uint32_t> tags;
  for (uint32_t k = 0; k < n; ++k) tags.push_back(t.u16(8 + 2 + 12 * k));
  EXPECT_EQ(tags, (std::vector<uint32_t>{271, 272, 274, 296, 34665}));
  // Values follow in that order: "Make\0" first, then "Model\0".
  const uint32_t make = t.u32(t.findEntry(8, 271) + 8);
  const uint32_t model = t.u32(t.findEntry(8, 272) + 8);
  // The values start after 8 + 2 + 60 + 4 = 74 bytes of header and IFD. They are packed without
  // padding: "Make" and its terminator take 5 bytes, so the next value stands at the odd offset
  // 79.
  EXPECT_EQ(make, 8u + 2 + 5 * 12 + 4);
  EXPECT_EQ(model, make + 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&seg[10 + model])), "Model");
}

TEST(ExifTest, ValuesOfEveryTypeInBothOrders) {
  for (int32_t order : {0, 1}) {
    ExifList l;
    const uint16_t shorts[3] = {1, 0x0203, 0xFFFF};
    const uint32_t longs[2] = {0x01020304, 5};
    const int32_t srational[2] = {-3, 7};
    const double d = 1.5;
    const float f = 2.25f;
    ASSERT_EQ(l.set(0, QEL_EXIF_SHORT, 1, shorts, 3), QEL_OK);
    ASSERT_EQ(l.set(0, QEL_EXIF_LONG, 2, longs, 2), QEL_OK);
    ASSERT_EQ(l.set(0, QEL_EXIF_SRATIONAL, 3, srational, 1), QEL_OK);
    ASSERT_EQ(l.set(0, QEL_EXIF_DOUBLE, 4, &d, 1), QEL_OK);
    ASSERT_EQ(l.set(0, QEL_EXIF_FLOAT, 5, &f, 1), QEL_OK);
    const std::vector<uint8_t> seg = l.write(order);
    const Tiff t(seg);
    // Three SHORTs take 6 bytes, more than the value field holds, so the field carries an offset.
    // Swapping goes by component: each SHORT must come back on its own.
    const uint32_t s = t.u32(t.findEntry(8, 1) + 8);
    EXPECT_EQ(t.u16(s), 1u);
    EXPECT_EQ(t.u16(s + 2), 0x0203u);
    EXPECT_EQ(t.u16(s + 4), 0xFFFFu);
    const uint32_t lv = t.u32(t.findEntry(8, 2) + 8);
    EXPECT_EQ(t.u32(lv), 0x01020304u);
    EXPECT_EQ(t.u32(lv + 4), 5u);
    const uint32_t r = t.u32(t.findEntry(8, 3) + 8);
    EXPECT_EQ(static_cast<int32_t>(t.u32(r)), -3);
    EXPECT_EQ(t.u32(r + 4), 7u);
    const uint32_t dv = t.u32(t.findEntry(8, 4) + 8);
    // A DOUBLE is swapped as one 8-byte number, so the order of its two 32-bit halves depends on
    // the file's byte order as well. Big-endian data has the high half first, little-endian data
    // the low half.
    uint64_t bits = (uint64_t{t.u32(dv)} << 32) | t.u32(dv + 4);
    if (!t.big) bits = (uint64_t{t.u32(dv + 4)} << 32) | t.u32(dv);
    double back;
    std::memcpy(&back, &bits, 8);
    EXPECT_EQ(back, 1.5);
    // A FLOAT fits in the entry, so the field holds its bits and no offset has to be followed.
    const uint32_t fbits = t.u32(t.findEntry(8, 5) + 8);
    float fback;
    std::memcpy(&fback, &fbits, 4);
    EXPECT_EQ(fback, 2.25f);
  }
}

TEST(ExifTest, PrintImRecordsTakeTheByteOrder) {
  // 14 bytes raw, a 16-bit value, records of 16 + 32 bits, and 3 bytes of a
  // record that does not fit, as they are.
  std::vector<uint8_t> value(16 + 2 * 6 + 3);
  // The bytes 1 to 31 are distinct and none is zero, so a byte that is moved, swapped or dropped
  // shows up in the comparison.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i + 1);
  for (int32_t order : {0, 1}) {
    ExifList l;
    ASSERT_EQ(l.set(0, QEL_EXIF_UNDEFINED, 50341, value.data(), static_cast<int32_t>(value.size())),
              QEL_OK);
    const std::vector<uint8_t> seg = l.write(order);
    const Tiff t(seg);
    const uint32_t at = t.u32(t.findEntry(8, 50341) + 8);
    const uint8_t* w = &seg[10 + at];
    EXPECT_TRUE(std::equal(value.begin(), value.begin() + 14, w));
    // Other UNDEFINED values are written byte for byte, but this tag holds numbers inside its
    // value. They are read from the source in host order with memcpy, since they need not be
    // aligned, and must come back equal in the file's order.
    uint16_t v16;
    std::memcpy(&v16, &value[14], 2);
    EXPECT_EQ(t.u16(at + 14), v16);
    // The two records start at 16 and 22 and end at 28. Within a record the 16-bit part comes
    // first and the 32-bit part 2 bytes later.
    for (int k = 0; k < 2; ++k) {
      uint32_t v32;
      std::memcpy(&v16, &value[16 + 6 * k], 2);
      std::memcpy(&v32, &value[18 + 6 * k], 4);
      EXPECT_EQ(t.u16(at + 16 + 6 * k), v16);
      EXPECT_EQ(t.u32(at + 18 + 6 * k), v32);
    }
    EXPECT_TRUE(std::equal(value.end() - 3, value.end(), w + 28));
  }
}

TEST(ExifTest, WriterReportsAFullStream) {
  ExifList l;
  ASSERT_EQ(l.setAscii(0, 270, "a longer description of the picture"), QEL_OK);
  // The segment needs 36 bytes before the description's own text, more than the 30 this stream
  // takes, so the write must fail part way and report it.
  MemoryOutput out(l.env.env(), 30);
  EXPECT_EQ(qel_ExifList_write(l.list, out.stream(), 0), QEL_ERROR_IO);
  EXPECT_EQ(qel_ExifList_write(l.list, nullptr, 0), QEL_ERROR_PARAM);
  // The other IFDs are reached from IFD 0, directly or through one another, so a list without it
  // cannot be written.
  qel_Exif* noIfd0[5] = {nullptr, l.list[1], l.list[2], l.list[3], l.list[4]};
  EXPECT_EQ(qel_ExifList_write(noIfd0, out.stream(), 0), QEL_ERROR_PARAM);
}

// After the thumbnail: the APP1 length and the 1st IFD's thumbnail length
// are patched; the stream returns to where it stood.  Also with an empty
// 0th IFD, which still takes its 6 bytes in the segment.
TEST(ExifTest, SizePatchAfterTheThumbnail) {
  for (bool withIfd0 : {true, false}) {
    for (int32_t order : {0, 1}) {
      ExifList l;
      if (withIfd0) {
        ASSERT_EQ(l.setAscii(0, 305, "soft"), QEL_OK);
      }
      ASSERT_EQ(l.setLong(4, 513, 0), QEL_OK);
      ASSERT_EQ(l.setLong(4, 514, 0), QEL_OK);
      MemoryOutput out(l.env.env());
      const uint8_t soi[2] = {0xFF, 0xD8};
      // The two bytes in front move the TIFF header from 10 to 12. Positions recorded during
      // writing must follow the stream, or the later patch would land 2 bytes too early.
      out.stream()->write(out.stream()->object, soi, 2);
      ASSERT_EQ(qel_ExifList_write(l.list, out.stream(), order), QEL_OK);
      const std::vector<uint8_t> thumb(777, 0x42);
      out.stream()->write(out.stream()->object, thumb.data(), 777);
      const uint32_t end = out.stream()->tell(out.stream()->object);
      // The length runs from the length field itself to the end of the thumbnail, so the 2 bytes
      // before the segment and the 2 marker bytes come off.
      const int32_t length = static_cast<int32_t>(end) - 4;
      // The patch comes after both the list and the thumbnail are in the stream, and takes the
      // same list and byte order as the write did.
      ASSERT_EQ(qel_Exif_updateSize(l.list, out.stream(), length, order), QEL_OK);
      EXPECT_EQ(out.stream()->tell(out.stream()->object), end);
      const std::vector<uint8_t> f = out.bytes();
      // The segment length belongs to JPEG, not to TIFF: it is high byte first whichever order the
      // Exif data uses.
      EXPECT_EQ((f[4] << 8) | f[5], length);
      const Tiff t(f, 12);
      // With IFD 0 empty, its entry count and link fill offsets 8 to 14 and the 1st IFD follows at
      // 14. The link must still be found there.
      const uint32_t ifd4 = t.next(8);
      ASSERT_NE(ifd4, 0u);
      EXPECT_EQ(t.u32(t.findEntry(ifd4, 514) + 8), 777u);
      EXPECT_EQ(12 + t.u32(t.findEntry(ifd4, 513) + 8) + 777, end);
    }
  }
  ExifList l;
  MemoryOutput out(l.env.env());
  // A length that does not fit the 16-bit field is refused instead of being cut to its low bits.
  EXPECT_EQ(qel_Exif_updateSize(l.list, out.stream(), 70000, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_Exif_updateSize(l.list, out.stream(), -1, 0), QEL_ERROR_PARAM);
}

// The offset handed to the host for its maker note is where the note's
// value stands in the TIFF data once written.
TEST(ExifTest, MakerNoteOffsetIsWhereTheNoteLands) {
  struct Case {
    bool valuesBefore, valuesAfter, interop;
  };
  // IFD 0 takes 36 bytes here, so the Exif IFD starts at 44. With the note alone its value lands
  // at 44 + 18 = 62. An exposure time before it adds 12 bytes of entry and 8 of value, giving 82.
  // A later tag alone adds just its entry, giving 74, as its value comes after the note. The case
  // with everything has four entries and gives 44 + 54 + 8 = 106.
  for (const Case c : {Case{false, false, false}, Case{true, false, false}, Case{true, true, true},
                       Case{false, true, false}}) {
    ExifList l;
    ASSERT_EQ(l.setAscii(0, 271, "Maker"), QEL_OK);
    if (c.valuesBefore) {
      ASSERT_EQ(l.setRational(1, 33434, 1, 60), QEL_OK);  // ExposureTime
    }
    // An empty entry holds the note's place, because the host needs the offset before it can build
    // the note. A null value is accepted with a count of 0.
    ASSERT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 37500, nullptr, 0), QEL_OK);
    if (c.valuesAfter) {
      ASSERT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 37510, "ASCII\0\0\0hi", 10), QEL_OK);
    }
    if (c.interop) {
      ASSERT_EQ(l.setAscii(2, 1, "R98"), QEL_OK);
    }
    int32_t offset = 0;
    // Ask for the offset after the other entries have been set: an entry added later to IFD 0 or
    // the Exif IFD would push the note on by 12 bytes or more. The note's own length does not
    // matter, as 300 bytes replace the empty value below and the offset still holds.
    ASSERT_EQ(qel_Exif_getMakerNoteOffset(l.list, &offset), QEL_OK);
    const std::vector<uint8_t> note(300, 0x77);
    ASSERT_EQ(qel_Exif_setReEntry(l.list, 1, QEL_EXIF_UNDEFINED, 37500, note.data(), 300), QEL_OK);
    const std::vector<uint8_t> seg = l.write(0);
    const Tiff t(seg);
    const uint32_t exifIfd = t.u32(t.findEntry(8, 34665) + 8);
    EXPECT_EQ(t.u32(t.findEntry(exifIfd, 37500) + 8), static_cast<uint32_t>(offset));
    EXPECT_EQ(l.entry(1, 37500)->position - 10, offset);
  }
  EXPECT_EQ(qel_Exif_getMakerNoteOffset(nullptr, nullptr), QEL_ERROR_PARAM);
}

// ---- Reader -------------------------------------------------------------------

struct ReadResult {
  QelResult code;
  // In order: the kind of thumbnail, its position in the file and its length in bytes.
  int32_t thumbnail[3];
};

// Reads a payload (what follows an APP1 length field) that stands at file
// position 100 of a stream.
ReadResult readPayload(ExifList& l, const std::vector<uint8_t>& payload, int32_t length = -1) {
  // The 100 bytes in front make file positions differ from payload offsets, so a reader that mixed
  // the two up would be noticed.
  std::vector<uint8_t> file(100, 0);
  file.insert(file.end(), payload.begin(), payload.end());
  qel_IStreamMemory in;
  qel_construct_IStreamMemory(&in, l.env.env());
  qel_IStreamMemory_setMemory(&in, file.data(), file.data() + file.size());
  in.base.seek(&in, 100);
  ReadResult r{};
  // A negative length stands for the payload's real size. A caller can pass another length to
  // announce more data than there is.
  r.code = qel_Exif_read(l.list, r.thumbnail, &in.base,
                         length < 0 ? static_cast<int32_t>(payload.size()) : length);
  qel_destruct_IStreamMemory(&in);
  return r;
}

// Drops the 2 marker bytes and the 2 length bytes, since the reader starts behind them.
std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& segment) {
  return std::vector<uint8_t>(segment.begin() + 4, segment.end());
}

TEST(ExifTest, WrittenListReadsBack) {
  for (int32_t order : {0, 1}) {
    ExifList w;
    const uint16_t shorts[3] = {1, 0x0203, 0xFFFF};
    const uint32_t rational[2] = {28, 10};
    const double d = -0.125;
    ASSERT_EQ(w.setAscii(0, 271, "Maker"), QEL_OK);
    ASSERT_EQ(w.set(0, QEL_EXIF_SHORT, 530, shorts, 3), QEL_OK);
    ASSERT_EQ(w.set(1, QEL_EXIF_RATIONAL, 33437, rational, 1), QEL_OK);
    ASSERT_EQ(w.set(1, QEL_EXIF_DOUBLE, 60000, &d, 1), QEL_OK);
    ASSERT_EQ(w.set(1, QEL_EXIF_UNDEFINED, 36864, "0230", 4), QEL_OK);
    ASSERT_EQ(w.setAscii(2, 1, "R98"), QEL_OK);
    ASSERT_EQ(w.set(3, QEL_EXIF_BYTE, 0, "\2\3\0\0", 4), QEL_OK);
    ASSERT_EQ(w.setLong(4, 513, 0), QEL_OK);
    ASSERT_EQ(w.setLong(4, 514, 0), QEL_OK);
    std::vector<uint8_t> seg = w.write(order);
    // A 40-byte thumbnail after the IFDs, with its length filled in.
    const Tiff t(seg);
    const uint32_t ifd4 = t.next(8);
    const uint32_t lengthField = t.findEntry(ifd4, 514) + 8;
    seg.insert(seg.end(), 40, 0x33);
    // The length field was written as 0, so one byte is enough to store 40: the last of the four
    // in big-endian data, the first in little-endian data. The segment's own length field needs no
    // change, as payloadOf drops it and the reader gets the real size.
    seg[10 + lengthField + (order == 0 ? 3 : 0)] = 40;

    ExifList r;
    const ReadResult got = readPayload(r, payloadOf(seg));
    ASSERT_EQ(got.code, QEL_OK) << order;
    // Pointer entries are gone; everything else is as set, in host order.
    EXPECT_EQ(r.ifd[0].count, 2);
    // The pointer entries hold offsets that belong to the file just read, and the reader uses them
    // up while it follows them. IFD 0 keeps the two tags the caller had set.
    EXPECT_EQ(r.entry(0, 34665), nullptr);
    EXPECT_EQ(r.entry(0, 34853), nullptr);
    EXPECT_EQ(r.entry(1, 40965), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.entry(0, 271)->value)), "Maker");
    EXPECT_EQ(std::memcmp(r.entry(0, 530)->value, shorts, 6), 0);
    EXPECT_EQ(std::memcmp(r.entry(1, 33437)->value, rational, 8), 0);
    EXPECT_EQ(std::memcmp(r.entry(1, 60000)->value, &d, 8), 0);
    EXPECT_EQ(std::memcmp(r.entry(1, 36864)->value, "0230", 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.entry(2, 1)->value)), "R98");
    EXPECT_EQ(std::memcmp(r.entry(3, 0)->value, "\2\3\0\0", 4), 0);
    // Positions are file positions: the payload stands at 100, its TIFF
    // header at 106.
    EXPECT_EQ(r.entry(0, 271)->position,
              106 + static_cast<int32_t>(t.u32(t.findEntry(8, 271) + 8)));
    EXPECT_EQ(got.thumbnail[0], QEL_EXIF_THUMBNAIL_JPEG);
    // The offset comes from tag 513 as the writer filled it in, moved by the 106 bytes before the
    // TIFF header. The 40 below comes from tag 514.
    EXPECT_EQ(got.thumbnail[1],
              106 + static_cast<int32_t>(qel::exifLayout(w.list).thumbnailOffset));
    EXPECT_EQ(got.thumbnail[2], 40);
  }
}

// A hand-made big-endian payload: SHORT, LONG and RATIONAL come back in
// host order; BYTE, ASCII and UNDEFINED as they are, an ASCII value's last
// byte made a terminator.
TEST(ExifTest, BigEndianPayloadIsSwapped) {
  std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0, 0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 8};
  auto u16 = [&](uint32_t v) {
    p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v));
  };
  auto u32 = [&](uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  // The field is written as one 32-bit number, so smaller components are packed into it from the
  // high end: 0x01020304 holds the SHORTs 0x0102 and 0x0304, and 0x01020300 the bytes 1, 2, 3 and
  // a pad.
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t field) {
    u16(tag);
    u16(type);
    u32(count);
    u32(field);
  };
  // This is the TIFF offset just past the IFD: 8 + 2 + 72 + 4 = 86. The rational stands at 86 and
  // the six UNDEFINED bytes at 94, and they are appended in that order below.
  const uint32_t values = 8 + 2 + 6 * 12 + 4;
  u16(6);
  entry(1, QEL_EXIF_SHORT, 2, 0x01020304);
  entry(2, QEL_EXIF_LONG, 1, 0x0A0B0C0D);
  entry(3, QEL_EXIF_RATIONAL, 1, values);
  entry(4, QEL_EXIF_BYTE, 3, 0x01020300);
  entry(5, QEL_EXIF_ASCII, 4, 0x41424344);  // "ABCD": the D becomes 0
  entry(6, QEL_EXIF_UNDEFINED, 6, values + 8);
  u32(0);
  u32(0x11223344);
  u32(0x55667788);
  for (uint8_t b : {9, 8, 7, 6, 5, 4}) p.push_back(b);
  ExifList l;
  ASSERT_EQ(readPayload(l, p).code, QEL_OK);
  const uint16_t shorts[2] = {0x0102, 0x0304};
  const uint32_t lv = 0x0A0B0C0D;
  const uint32_t rational[2] = {0x11223344, 0x55667788};
  EXPECT_EQ(std::memcmp(l.entry(0, 1)->value, shorts, 4), 0);
  EXPECT_EQ(std::memcmp(l.entry(0, 2)->value, &lv, 4), 0);
  EXPECT_EQ(std::memcmp(l.entry(0, 3)->value, rational, 8), 0);
  EXPECT_EQ(std::memcmp(l.entry(0, 4)->value, "\1\2\3", 3), 0);
  EXPECT_EQ(std::memcmp(l.entry(0, 5)->value, "ABC\0", 4), 0);
  // The escapes are octal: \11 and \10 are the bytes 9 and 8.
  EXPECT_EQ(std::memcmp(l.entry(0, 6)->value, "\11\10\7\6\5\4", 6), 0);
}

// A little-endian payload built field by field for the malformed cases.
struct Payload {
  std::vector<uint8_t> p;
  Payload() {
    // The header's last four bytes say that IFD 0 is at 8, which is where the next appended byte
    // goes. They are p[10] to p[13], and a test can overwrite them to send the reader elsewhere.
    static const uint8_t kHead[14] = {'E', 'x', 'i', 'f', 0, 0, 0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0};
    p.assign(kHead, kHead + 14);
  }
  void u16(uint32_t v) {
    p.push_back(static_cast<uint8_t>(v));
    p.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void entry(uint32_t tag, uint32_t type, uint32_t count, uint32_t field) {
    u16(tag);
    u16(type);
    u32(count);
    u32(field);
  }
  // TIFF offset of the next byte.
  uint32_t here() const { return static_cast<uint32_t>(p.size() - 6); }
};

TEST(ExifTest, MalformedPayloadsAreRefusedWithoutReadingOutside) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    QelResult code;
  };
  std::vector<Case> cases;
  // Eight bytes cover the name and the byte-order mark but not the rest of the TIFF header. The
  // later header-only case stops just before the IFD offset.
  cases.push_back({"short", {'E', 'x', 'i', 'f', 0, 0, 0x49, 0x49}, QEL_ERROR_IO});
  cases.push_back(
      {"name", {'E', 'x', 'i', 'F', 0, 0, 0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 0, 0}, QEL_ERROR_IO});
  cases.push_back(
      {"magic", {'E', 'x', 'i', 'f', 0, 0, 0x49, 0x4D, 0x2A, 0, 8, 0, 0, 0, 0, 0}, QEL_ERROR_IO});
  cases.push_back({"header only", {'E', 'x', 'i', 'f', 0, 0, 0x49, 0x49, 0x2A, 0}, QEL_ERROR_IO});
  {
    Payload b;  // IFD offset past the data
    b.p[10] = 0xF0;
    b.u16(0);
    cases.push_back({"ifd offset", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // IFD offset near 2^32: no wrap in the bounds check
    // The offset becomes 0xFFFFFFFE. Adding the 2 bytes of an entry count in 32 bits would give 0,
    // which looks as if it were inside the data.
    b.p[10] = 0xFE, b.p[11] = b.p[12] = b.p[13] = 0xFF;
    cases.push_back({"ifd offset wrap", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // 3 entries announced, 1 present
    b.u16(3);
    b.entry(1, QEL_EXIF_SHORT, 1, 5);
    cases.push_back({"entries", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // value offset past the data
    b.u16(1);
    b.entry(1, QEL_EXIF_ASCII, 20, 1000);
    b.u32(0);
    cases.push_back({"value offset", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // value offset + bytes wraps 32 bits
    b.u16(1);
    // 0xFFFFFFF8 + 16 comes to 8 in 32 bits, well within the 26 bytes of TIFF data, so the sum
    // cannot be what the check relies on.
    b.entry(1, QEL_EXIF_UNDEFINED, 16, 0xFFFFFFF8u);
    b.u32(0);
    cases.push_back({"value wrap", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // count x 4 wraps to 0 in 32 bits
    b.u16(1);
    // A byte count wrapped to 0 would look like a tiny value held in the entry, while the count
    // still announces over a thousand million components.
    b.entry(1, QEL_EXIF_LONG, 0x40000000u, 8);
    b.u32(0);
    cases.push_back({"count wrap", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // count x 8 wraps to 8 in 32 bits
    b.u16(1);
    // With a size wrapped to 8, a value at offset 8 would end at 16 and seem to fit in the 26
    // bytes present.
    b.entry(1, QEL_EXIF_RATIONAL, 0x20000001u, 8);
    b.u32(0);
    cases.push_back({"rational count wrap", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // an unknown type ends the IFD
    b.u16(1);
    // Type 13 has no component size, so this is reported as a bad parameter, unlike the damaged
    // offsets and counts around it.
    b.entry(1, 13, 1, 0);
    b.u32(0);
    cases.push_back({"type", b.p, QEL_ERROR_PARAM});
  }
  {
    Payload b;  // next-IFD offset missing
    b.u16(1);
    b.entry(1, QEL_EXIF_SHORT, 1, 1);
    cases.push_back({"next", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // the Exif IFD pointer leads back to IFD 0
    b.u16(1);
    b.entry(34665, QEL_EXIF_LONG, 1, 8);
    b.u32(0);
    cases.push_back({"loop to ifd 0", b.p, QEL_ERROR_IO});
  }
  {
    Payload b;  // the Interoperability pointer leads back to the Exif IFD
    b.u16(1);
    // 26 is 8 + 2 + 12 + 4, the first byte after IFD 0. The entry below gives the same offset
    // again, so following it blindly would read the Exif IFD without end.
    b.entry(34665, QEL_EXIF_LONG, 1, 26);
    b.u32(0);
    b.u16(1);  // Exif IFD at 26
    b.entry(40965, QEL_EXIF_LONG, 1, 26);
    b.u32(0);
    cases.push_back({"loop to exif", b.p, QEL_ERROR_IO});
  }
  for (const Case& c : cases) {
    ExifList l;
    const ReadResult r = readPayload(l, c.payload);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.thumbnail[0], 0) << c.name;
    // The entries read before the fault may already hold memory, so the heap must still be
    // consistent after a refusal.
    EXPECT_EQ(qel_Heap_checks(l.env.heap()), 1) << c.name;
  }
  ExifList l;
  // The same bytes with their true length gave QEL_ERROR_IO above. A length beyond what a 16-bit
  // field can give is refused as a parameter.
  EXPECT_EQ(readPayload(l, cases[0].payload, 65537).code, QEL_ERROR_PARAM);
  qel_Exif* noIfd0[5] = {nullptr, l.list[1], l.list[2], l.list[3], l.list[4]};
  int32_t thumbnail[3];
  EXPECT_EQ(qel_Exif_read(noIfd0, thumbnail, nullptr, 10), QEL_ERROR_PARAM);
}

TEST(ExifTest, ThumbnailMustLieInsideTheData) {
  struct Case {
    uint32_t jpegOffset, jpegLength, stripOffset, stripLength;
    int32_t kind;
  };
  // The data is 70 bytes long, so 60 + 10 just fits and 60 + 11 does not. Offset and length of
  // 0x7FFFFFF0 add up to 0xFFFFFFE0, which is negative as a signed 32-bit number and would pass a
  // signed comparison. An offset of 0 counts as no thumbnail, though 0 + 10 lies within the data.
  const Case cases[] = {
      {60, 10, 0, 0, QEL_EXIF_THUMBNAIL_JPEG},
      {60, 11, 0, 0, QEL_EXIF_THUMBNAIL_NONE},  // runs past the data
      {60, 11, 60, 10, QEL_EXIF_THUMBNAIL_STRIPS},
      {0x7FFFFFF0u, 0x7FFFFFF0u, 0, 0, QEL_EXIF_THUMBNAIL_NONE},
      {0, 10, 0, 0, QEL_EXIF_THUMBNAIL_NONE},
  };
  for (const Case& c : cases) {
    Payload b;
    b.u16(0);  // empty IFD 0
    // IFD 0 is empty and ends at 8 + 2 + 4 = 14, so the link leads straight to the byte that
    // follows it.
    b.u32(14);
    b.u16(4);  // 1st IFD at 14
    b.entry(513, QEL_EXIF_LONG, 1, c.jpegOffset);
    b.entry(514, QEL_EXIF_LONG, 1, c.jpegLength);
    // Tags 273 and 279 describe an uncompressed thumbnail as a strip. They are used when the JPEG
    // pair does not fit, as the third case shows.
    b.entry(273, QEL_EXIF_LONG, 1, c.stripOffset);
    b.entry(279, QEL_EXIF_LONG, 1, c.stripLength);
    b.u32(0);
    while (b.here() < 70) b.p.push_back(0xD8);
    ExifList l;
    const ReadResult r = readPayload(l, b.p);
    // A thumbnail out of bounds does not spoil the read: the tags are still returned and just the
    // thumbnail is reported as absent. The kind follows from the tags and the bounds, as the bytes
    // at 60 are no JPEG stream.
    EXPECT_EQ(r.code, QEL_OK);
    EXPECT_EQ(r.thumbnail[0], c.kind) << c.jpegOffset << " " << c.jpegLength;
    if (c.kind == QEL_EXIF_THUMBNAIL_JPEG) {
      EXPECT_EQ(r.thumbnail[1], 106 + 60);
      EXPECT_EQ(r.thumbnail[2], 10);
    }
  }
}

TEST(ExifTest, TooManyEntriesFillTheIfd) {
  Payload b;
  b.u16(70);
  for (uint32_t k = 0; k < 70; ++k) b.entry(k, QEL_EXIF_SHORT, 1, k);
  b.u32(0);
  ExifList l;
  // The 65th entry finds the IFD full and the read ends with an error, but the 64 entries already
  // read stay in the list. A caller that gets an error may therefore hold a partly filled list.
  EXPECT_EQ(readPayload(l, b.p).code, QEL_ERROR_STATE);
  EXPECT_EQ(l.ifd[0].count, 64);
  EXPECT_EQ(l.ifd[0].entries[63].tag, 63u);
}

}  // namespace
