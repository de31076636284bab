#include "jpeg/Exif.h"

#include <cstring>

namespace {

using qel::kExifMaxBytes;

constexpr int32_t kComponentSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

bool validType(int32_t type) {
  return type >= QEL_EXIF_BYTE && type <= QEL_EXIF_DOUBLE;
}

// Value bytes of count components of a valid type; counts that cannot be
// held (negative, or more than 65535 bytes) come out above the limit.
int64_t valueBytes(int32_t type, int64_t count) {
  if (count < 0) return int64_t{kExifMaxBytes} + 1;
  return count * qel_ExifDataType_componentSize(type);
}

// Bytes an entry's value adds to its IFD's size besides the 12-byte entry.
int32_t outOfLineBytes(int64_t bytes) {
  return bytes >= 5 ? static_cast<int32_t>(bytes) : 0;
}

void makeEmpty(qel_ExifData* e, qel_Exif* owner) {
  e->tag = 0;
  e->type = QEL_EXIF_UNDEFINED;
  e->position = -1;
  e->count = 0;
  e->bytes = 0;
  e->value = nullptr;
  e->owner = owner;
}

void releaseValue(qel_ExifData* e) {
  if (e->value != nullptr && e->owner != nullptr) qel_Heap_free(e->owner->heap, e->value);
  e->value = nullptr;
  e->bytes = 0;
  e->count = 0;
}

// Recomputes total and size from the live entries.
void recount(qel_Exif* ifd) {
  int32_t total = 0, size = 0;
  for (int32_t i = 0; i < ifd->count; ++i) {
    total += ifd->entries[i].bytes;
    size += 12 + outOfLineBytes(ifd->entries[i].bytes);
  }
  ifd->total = total;
  ifd->size = size;
}

// Sets up an entry for count components (a 64-bit count, so that the
// reader's 32-bit unsigned counts cannot wrap the byte count).
QelResult initEntry(qel_ExifData* e, uint32_t tag, int32_t type, int64_t count) {
  qel_Exif* owner = e->owner;
  const bool typeOk = validType(type);
  const int64_t bytes = typeOk ? valueBytes(type, count) : 0;
  // The new value is had before the old one goes: an entry whose value
  // cannot be allocated keeps its tag and value instead of turning into a
  // tag-0 entry that would be written into the file.
  uint8_t* value = nullptr;
  if (bytes > 0 && bytes <= kExifMaxBytes && owner != nullptr) {
    value = static_cast<uint8_t*>(qel_Heap_malloc(owner->heap, static_cast<uint32_t>(bytes)));
    if (value == nullptr) return QEL_ERROR_MALLOC;
  }
  releaseValue(e);
  e->tag = 0;
  e->type = QEL_EXIF_UNDEFINED;
  e->position = -1;
  if (owner != nullptr) recount(owner);
  if (!typeOk) return QEL_ERROR_PARAM;
  const int64_t heldElsewhere = owner != nullptr ? owner->total : 0;
  if (bytes > kExifMaxBytes || heldElsewhere + bytes > kExifMaxBytes) {
    if (value != nullptr) qel_Heap_free(owner->heap, value);
    return QEL_ERROR_IO;
  }
  if (bytes > 0) {
    if (owner == nullptr) return QEL_ERROR_PARAM;
    std::memset(value, 0, static_cast<size_t>(bytes));
    e->value = value;
  }
  e->tag = tag & 0xFFFFu;
  e->type = type;
  e->count = static_cast<int32_t>(count);
  e->bytes = static_cast<int32_t>(bytes);
  if (owner != nullptr) recount(owner);
  return QEL_OK;
}

bool hasTag(const qel_Exif* ifd, int32_t tag) {
  return qel_Exif_find(ifd, tag) < ifd->count;
}

bool hasRoom(const qel_Exif* ifd) {
  return ifd != nullptr && ifd->count < ifd->capacity;
}

// The pointer entries an entry in IFD ifd needs and does not have yet: the
// Interoperability IFD is reached through the Exif IFD, the Exif and GPS
// IFDs through the 0th IFD.
struct PointerNeeds {
  int32_t count = 0;
  int32_t ifd[2] = {0, 0};
  int32_t tag[2] = {0, 0};
  void add(int32_t i, int32_t t) {
    ifd[count] = i;
    tag[count] = t;
    ++count;
  }
};

// false when an IFD a pointer must go to is missing.
bool pointerNeeds(qel_Exif* const* list, int32_t ifd, PointerNeeds* needs) {
  qel_Exif* ifd0 = list[QEL_EXIF_IFD_0TH];
  qel_Exif* ifd1 = list[QEL_EXIF_IFD_EXIF];
  auto need = [&](qel_Exif* holder, int32_t holderIndex, int32_t tag) {
    if (holder == nullptr) return false;
    if (!hasTag(holder, tag)) needs->add(holderIndex, tag);
    return true;
  };
  switch (ifd) {
    case QEL_EXIF_IFD_INTEROPERABILITY:
      return need(ifd1, QEL_EXIF_IFD_EXIF, QEL_EXIF_TAG_INTEROPERABILITY_IFD_POINTER) &&
             need(ifd0, QEL_EXIF_IFD_0TH, QEL_EXIF_TAG_EXIF_IFD_POINTER);
    case QEL_EXIF_IFD_EXIF:
      return need(ifd0, QEL_EXIF_IFD_0TH, QEL_EXIF_TAG_EXIF_IFD_POINTER);
    case QEL_EXIF_IFD_GPS:
      return need(ifd0, QEL_EXIF_IFD_0TH, QEL_EXIF_TAG_GPS_IFD_POINTER);
    default:
      return true;
  }
}

void currentSizes(qel_Exif* const* list, int32_t (&sizes)[QEL_EXIF_IFD_COUNT]) {
  for (int32_t i = 0; i < QEL_EXIF_IFD_COUNT; ++i)
    sizes[i] = list[i] != nullptr ? list[i]->size : 0;
}

bool validList(qel_Exif* const* list, int32_t ifd) {
  return list != nullptr && ifd >= 0 && ifd < QEL_EXIF_IFD_COUNT && list[ifd] != nullptr;
}

// Checks shared by setEntry and setReEntry before anything changes.  A
// value of more than 65535 bytes could never fit the segment; the IFD
// totals stay below the segment length, which the callers check.
QelResult checkValue(int32_t type, int32_t count, const void* value) {
  if (!validType(type)) return QEL_ERROR_PARAM;
  const int64_t bytes = valueBytes(type, count);
  if (bytes > kExifMaxBytes) return QEL_ERROR_PARAM;
  if (bytes > 0 && value == nullptr) return QEL_ERROR_PARAM;
  return QEL_OK;
}

}  // namespace

// ---- Layout -----------------------------------------------------------------

qel::ExifLayout qel::exifLayout(const int32_t (&sizes)[QEL_EXIF_IFD_COUNT]) {
  ExifLayout layout{};
  uint32_t next = 8;
  for (int32_t i = 0; i < QEL_EXIF_IFD_COUNT; ++i) {
    layout.ifdOffset[i] = next;
    // The 0th IFD is always written; the others only with entries.
    if (i == QEL_EXIF_IFD_0TH || sizes[i] != 0) next += static_cast<uint32_t>(sizes[i]) + 6;
  }
  layout.thumbnailOffset = next;
  // Marker and length field aside, the segment holds "Exif", two zero
  // bytes and the TIFF data up to the thumbnail: 16 + TIFF bytes - 8.
  layout.app1Length = next + 8;
  return layout;
}

qel::ExifLayout qel::exifLayout(qel_Exif* const* list) {
  int32_t sizes[QEL_EXIF_IFD_COUNT];
  currentSizes(list, sizes);
  return exifLayout(sizes);
}

int32_t qel::exifNextInTagOrder(const qel_Exif* ifd, int32_t previous) {
  const bool first = previous < 0;
  const uint32_t previousTag = first ? 0 : ifd->entries[previous].tag;
  int32_t best = -1;
  for (int32_t i = 0; i < ifd->count; ++i) {
    const uint32_t tag = ifd->entries[i].tag;
    const bool after = first || tag > previousTag || (tag == previousTag && i > previous);
    if (!after) continue;
    if (best < 0 || tag < ifd->entries[best].tag) best = i;
  }
  return best;
}

// ---- IFD records --------------------------------------------------------------

QEL_API int32_t qel_ExifDataType_componentSize(int32_t type) {
  return type >= 0 && type <= QEL_EXIF_DOUBLE ? kComponentSize[type] : 0;
}

QEL_API QelResult qel_construct_Exif(qel_Exif* ifd, qel_Heap* heap) {
  ifd->index = 0;
  ifd->count = 0;
  ifd->capacity = 0;
  ifd->entries = nullptr;
  ifd->total = 0;
  ifd->size = 0;
  ifd->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_destruct_Exif(qel_Exif* ifd) {
  return qel_Exif_init(ifd, 0, 0);
}

QEL_API QelResult qel_Exif_init(qel_Exif* ifd, int32_t index, int32_t capacity) {
  if (capacity < 0) return QEL_ERROR_PARAM;
  if (ifd->entries != nullptr) {
    for (int32_t i = 0; i < ifd->capacity; ++i) releaseValue(&ifd->entries[i]);
    qel_Heap_free(ifd->heap, ifd->entries);
  }
  ifd->entries = nullptr;
  ifd->count = 0;
  ifd->capacity = 0;
  ifd->total = 0;
  ifd->size = 0;
  ifd->index = index;
  if (capacity == 0) return QEL_OK;
  const uint64_t bytes = uint64_t{sizeof(qel_ExifData)} * static_cast<uint64_t>(capacity);
  if (bytes > UINT32_MAX) return QEL_ERROR_MALLOC;
  ifd->entries =
      static_cast<qel_ExifData*>(qel_Heap_malloc(ifd->heap, static_cast<uint32_t>(bytes)));
  if (ifd->entries == nullptr) return QEL_ERROR_MALLOC;
  ifd->capacity = capacity;
  for (int32_t i = 0; i < capacity; ++i) makeEmpty(&ifd->entries[i], ifd);
  return QEL_OK;
}

QEL_API QelResult qel_Exif_clear(qel_Exif* ifd) {
  for (int32_t i = 0; i < ifd->capacity; ++i) {
    releaseValue(&ifd->entries[i]);
    makeEmpty(&ifd->entries[i], ifd);
  }
  ifd->count = 0;
  recount(ifd);
  return QEL_OK;
}

QEL_API QelResult qel_Exif_add(qel_Exif* ifd) {
  if (ifd->count >= ifd->capacity) return QEL_ERROR_STATE;
  ifd->count += 1;
  recount(ifd);
  return QEL_OK;
}

QEL_API int32_t qel_Exif_find(const qel_Exif* ifd, int32_t tag) {
  for (int32_t i = 0; i < ifd->count; ++i) {
    if (ifd->entries[i].tag == static_cast<uint32_t>(tag)) return i;
  }
  return ifd->count;
}

QEL_API int32_t qel_Exif_getOffset(const qel_Exif* ifd, int32_t tag) {
  const int32_t i = qel_Exif_find(ifd, tag);
  if (i >= ifd->count) return -1;
  const qel_ExifData& e = ifd->entries[i];
  if ((e.type != QEL_EXIF_LONG && e.type != QEL_EXIF_SLONG) || e.count != 1 || e.value == nullptr)
    return -1;
  int32_t v;
  std::memcpy(&v, e.value, sizeof v);
  return v;
}

QEL_API QelResult qel_Exif_del(qel_Exif* ifd, int32_t from, int32_t to) {
  if (from < 0) from = 0;
  if (to > ifd->count) to = ifd->count;
  if (from >= to) return QEL_OK;
  const int32_t removed = to - from;
  for (int32_t i = from; i < to; ++i) releaseValue(&ifd->entries[i]);
  for (int32_t i = from; i + removed < ifd->count; ++i) ifd->entries[i] = ifd->entries[i + removed];
  for (int32_t i = ifd->count - removed; i < ifd->count; ++i) makeEmpty(&ifd->entries[i], ifd);
  ifd->count -= removed;
  recount(ifd);
  return QEL_OK;
}

QEL_API int32_t qel_Exif_getOffsetAndDelPointerExif(qel_Exif* ifd, int32_t tag) {
  const int32_t offset = qel_Exif_getOffset(ifd, tag);
  const int32_t i = qel_Exif_find(ifd, tag);
  if (i < ifd->count) qel_Exif_del(ifd, i, i + 1);
  return offset;
}

QEL_API QelResult qel_ExifData_init(qel_ExifData* entry, int32_t tag, int32_t type, int32_t count) {
  return initEntry(entry, static_cast<uint32_t>(tag), type, count);
}

// ---- List operations ------------------------------------------------------------

QEL_API QelResult qel_Exif_setEntry(qel_Exif** list, int32_t ifd, int32_t type, int32_t tag,
                                    const void* value, int32_t count) {
  if (!validList(list, ifd)) return QEL_ERROR_PARAM;
  qel_Exif* target = list[ifd];
  if (!hasRoom(target)) return QEL_ERROR_PARAM;
  PointerNeeds needs;
  if (!pointerNeeds(list, ifd, &needs)) return QEL_ERROR_PARAM;
  for (int32_t k = 0; k < needs.count; ++k) {
    if (!hasRoom(list[needs.ifd[k]])) return QEL_ERROR_PARAM;
  }
  const QelResult check = checkValue(type, count, value);
  if (check != QEL_OK) return check;

  // The segment as it would be with the new entry and its pointers; its
  // 16-bit length field must hold it.
  int32_t sizes[QEL_EXIF_IFD_COUNT];
  currentSizes(list, sizes);
  sizes[ifd] += 12 + outOfLineBytes(valueBytes(type, count));
  for (int32_t k = 0; k < needs.count; ++k) sizes[needs.ifd[k]] += 12;
  if (qel::exifLayout(sizes).app1Length > static_cast<uint32_t>(kExifMaxBytes))
    return QEL_ERROR_PARAM;

  qel_ExifData* entry = &target->entries[target->count];
  QelResult code = initEntry(entry, static_cast<uint32_t>(tag), type, count);
  if (code != QEL_OK) return code;
  if (entry->bytes > 0) std::memcpy(entry->value, value, static_cast<size_t>(entry->bytes));
  qel_Exif_add(target);

  for (int32_t k = 0; k < needs.count; ++k) {
    qel_Exif* holder = list[needs.ifd[k]];
    qel_ExifData* pointer = &holder->entries[holder->count];
    const QelResult c = initEntry(pointer, static_cast<uint32_t>(needs.tag[k]), QEL_EXIF_LONG, 1);
    if (c == QEL_OK) qel_Exif_add(holder);
    code |= c;
  }
  return code;
}

QEL_API QelResult qel_Exif_setReEntry(qel_Exif** list, int32_t ifd, int32_t type, int32_t tag,
                                      const void* value, int32_t count) {
  if (!validList(list, ifd)) return QEL_ERROR_PARAM;
  qel_Exif* target = list[ifd];
  const int32_t i = qel_Exif_find(target, tag);
  if (i >= target->count) return QEL_ERROR_PARAM;
  qel_ExifData* entry = &target->entries[i];
  const QelResult check = checkValue(type, count, value);
  if (check != QEL_OK) return check;

  int32_t sizes[QEL_EXIF_IFD_COUNT];
  currentSizes(list, sizes);
  sizes[ifd] += outOfLineBytes(valueBytes(type, count)) - outOfLineBytes(entry->bytes);
  if (qel::exifLayout(sizes).app1Length > static_cast<uint32_t>(kExifMaxBytes))
    return QEL_ERROR_PARAM;

  const QelResult code = initEntry(entry, static_cast<uint32_t>(tag), type, count);
  if (code == QEL_OK && entry->bytes > 0)
    std::memcpy(entry->value, value, static_cast<size_t>(entry->bytes));
  return code;
}

// The maker note's value lands in the Exif IFD's value area after the
// values of the entries written before it (by tag order).
QEL_API QelResult qel_Exif_getMakerNoteOffset(qel_Exif** list, int32_t* offset) {
  if (list == nullptr || offset == nullptr) return QEL_ERROR_PARAM;
  const qel::ExifLayout layout = qel::exifLayout(list);
  const qel_Exif* exif = list[QEL_EXIF_IFD_EXIF];
  const int32_t entries = exif != nullptr ? exif->count : 0;
  uint32_t at = layout.ifdOffset[QEL_EXIF_IFD_EXIF] + 2 + 12 * static_cast<uint32_t>(entries) + 4;
  if (exif != nullptr) {
    for (int32_t i = qel::exifNextInTagOrder(exif, -1); i >= 0;
         i = qel::exifNextInTagOrder(exif, i)) {
      const qel_ExifData& e = exif->entries[i];
      if (e.tag == QEL_EXIF_TAG_MAKER_NOTE) break;
      at += static_cast<uint32_t>(outOfLineBytes(e.bytes));
    }
  }
  *offset = static_cast<int32_t>(at);
  return QEL_OK;
}
