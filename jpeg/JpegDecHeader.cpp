// JPEG syntax of the decoder: the start-of-image search, the table and
// application segments before the frame, the frame header and the scan
// headers.  Every segment is read against its declared length and every read
// is checked, so a short or lying segment ends the reading with 0x80000008
// instead of reading past the segment or the data.
#include <cstring>

#include "jpeg/Exif.h"
#include "jpeg/JpegDec.h"

namespace {

constexpr int32_t kStartOfImageTries = 1024;

bool readByte(qel_IStream* stream, uint32_t* value) {
  uint8_t byte = 0;
  if (qel::streamRead(stream, &byte, 1) != 1) return false;
  *value = byte;
  return true;
}

bool read16(qel_IStream* stream, uint32_t* value) {
  uint16_t v = 0;
  if (qel_IStream_read16BE(stream, &v) != QEL_OK) return false;
  *value = v;
  return true;
}

bool readBytes(qel_IStream* stream, uint8_t* bytes, uint32_t count) {
  return qel::streamRead(stream, bytes, count) == count;
}

void resetHeader(qel_JpegDec* d) {
  // Scans of an earlier picture point at its tables and geometry.
  for (int32_t i = 0; i < d->scanCount; ++i) qel_JpegScanDec_init(&d->scans[i], nullptr, nullptr);
  d->scanCount = 0;
  d->stream = nullptr;
  d->headerRead = 0;
  std::memset(d->thumbnailInfo, 0, sizeof d->thumbnailInfo);
  d->frameType = qel::kJpegFrameSof0;
  d->width = d->height = 0;
  d->mcuWidth = d->mcuHeight = d->mcuColumns = d->mcuRows = 0;
  d->componentCount = 0;
  std::memset(d->components, 0, sizeof d->components);
  d->restartInterval = 0;
  for (uint16_t* table : d->quantTables) {
    if (table != nullptr) std::memset(table, 0, 64 * sizeof(uint16_t));
  }
  for (int32_t i = 0; i < 4; ++i) d->dcTables[i] = d->acTables[i] = nullptr;
  d->huffmanUsed = 0;
  // The pool's tables are built afresh in place: skip lookups made from
  // them no longer hold.
  for (const qel_JpegHuffmanDec*& t : d->dcOnlySkipTables) t = nullptr;
}

// At most 1024 tries of one byte, or of two when the first is the marker
// prefix (0xFF, or for a cached head also 0xEE).
bool findStartOfImage(qel_IStream* stream, bool cached) {
  for (int32_t tries = 0; tries < kStartOfImageTries; ++tries) {
    uint32_t byte = 0;
    if (!readByte(stream, &byte)) return false;
    if (byte != 0xFF && !(cached && byte == 0xEE)) continue;
    if (!readByte(stream, &byte)) return false;
    if (byte == 0xD8) return true;
  }
  return false;
}

QelResult readQuantTables(qel_JpegDec* d, qel_IStream* s) {
  uint32_t length = 0;
  if (!read16(s, &length) || length < 2) return QEL_ERROR_IO;
  int32_t remaining = static_cast<int32_t>(length) - 2;
  do {
    uint32_t precisionAndIndex = 0;
    if (!readByte(s, &precisionAndIndex)) return QEL_ERROR_IO;
    const uint32_t index = precisionAndIndex & 15;
    const bool wide = ((precisionAndIndex >> 4) & 1) != 0;
    if (index > 3) return QEL_ERROR_IO;
    const int32_t size = wide ? 129 : 65;
    if (remaining < size) return QEL_ERROR_IO;  // the table would run past its segment
    uint8_t bytes[128];
    if (!readBytes(s, bytes, static_cast<uint32_t>(size - 1))) return QEL_ERROR_IO;
    uint16_t* table = d->quantTables[index];
    for (int32_t i = 0; i < 64; ++i) {
      const uint32_t entry = wide ? (uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1] : bytes[i];
      const uint32_t k = d->zigzag[i];
      const auto scale = static_cast<uint32_t>(qel::kJpegAanScale[k]);
      table[k] = static_cast<uint16_t>((entry * scale + 2048) >> 12);
    }
    remaining -= size;
  } while (remaining > 0);
  return QEL_OK;
}

QelResult readHuffmanTables(qel_JpegDec* d, qel_IStream* s) {
  uint32_t length = 0;
  if (!read16(s, &length) || length < 2) return QEL_ERROR_IO;
  const uint64_t end = uint64_t{qel::streamTell(s)} + length - 2;
  while (qel::streamTell(s) < end) {
    if (d->huffmanUsed >= d->huffmanCapacity) return QEL_ERROR_IO;
    qel_JpegHuffmanDec* table = &d->huffmanPool[d->huffmanUsed++];
    uint32_t classAndIndex = 0;
    uint8_t counts[16];
    if (!readByte(s, &classAndIndex) || !readBytes(s, counts, 16)) return QEL_ERROR_IO;
    uint32_t total = 0;
    for (uint8_t c : counts) total += c;
    if (total > 256) return QEL_ERROR_IO;
    uint8_t symbols[256];
    if (!readBytes(s, symbols, total)) return QEL_ERROR_IO;
    if (qel::streamTell(s) > end) return QEL_ERROR_IO;  // the table ran past its segment
    qel_JpegHuffmanDec_init(table, counts, symbols);
    if ((classAndIndex & 0x10) != 0) {
      d->acTables[classAndIndex & 3] = table;
    } else {
      d->dcTables[classAndIndex & 3] = table;
    }
  }
  return QEL_OK;
}

QelResult readRestartInterval(qel_JpegDec* d, qel_IStream* s) {
  uint32_t length = 0;
  uint32_t interval = 0;
  if (!read16(s, &length) || length != 4) return QEL_ERROR_IO;
  if (!read16(s, &interval)) return QEL_ERROR_IO;
  d->restartInterval = static_cast<int32_t>(interval);
  return QEL_OK;
}

// APPn and COM, skipped by their length.  An APP1 segment goes to the Exif
// reader first when the owner has given the decoder its IFD slots; the
// reader's result does not stop the header.
QelResult skipSegment(qel_JpegDec* d, qel_IStream* s, uint32_t code) {
  uint32_t length = 0;
  if (!read16(s, &length) || length < 2) return QEL_ERROR_IO;
  const uint32_t start = qel::streamTell(s);
  if (code == 0xE1 && d->exifIfds != nullptr) {
    qel_Exif_read(d->exifIfds, d->thumbnailInfo, s, static_cast<int32_t>(length - 2));
  }
  const uint64_t target = uint64_t{start} + length - 2;
  qel::streamSeek(s, target > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(target));
  return QEL_OK;
}

bool isSamplingFactor(uint32_t f) {
  return f == 1 || f == 2 || f == 4;
}

QelResult readFrameHeader(qel_JpegDec* d, qel_IStream* s) {
  uint32_t length = 0, precision = 0, height = 0, width = 0, count = 0;
  if (!read16(s, &length) || !readByte(s, &precision) || !read16(s, &height) ||
      !read16(s, &width) || !readByte(s, &count)) {
    return QEL_ERROR_IO;
  }
  if (precision != 8) return QEL_ERROR_UNSUPPORTED;
  if (width == 0 || height == 0) return QEL_ERROR_IO;
  if (count != 1 && count != 3) return QEL_ERROR_IO;
  int32_t first = 256;
  d->firstComponentId = first;
  uint32_t seen = 0;
  int32_t hMax = 0, vMax = 0;
  for (uint32_t n = 0; n < count; ++n) {
    uint8_t fields[3];
    if (!readBytes(s, fields, 3)) return QEL_ERROR_IO;
    const uint32_t id = fields[0];
    if (id > 3) return QEL_ERROR_IO;
    // A repeated id would leave a component without factors or samples.
    if ((seen & (1u << id)) != 0) return QEL_ERROR_IO;
    seen |= 1u << id;
    first = static_cast<int32_t>(id) < first ? static_cast<int32_t>(id) : first;
    d->firstComponentId = first;
    const uint32_t h = count == 1 ? 1 : fields[1] >> 4;
    const uint32_t v = count == 1 ? 1 : fields[1] & 15;
    d->components[id] = {static_cast<int32_t>(h), static_cast<int32_t>(v),
                         static_cast<int32_t>(fields[2])};
    if (!isSamplingFactor(h) || !isSamplingFactor(v) || fields[2] > 3) return QEL_ERROR_IO;
    hMax = static_cast<int32_t>(h) > hMax ? static_cast<int32_t>(h) : hMax;
    vMax = static_cast<int32_t>(v) > vMax ? static_cast<int32_t>(v) : vMax;
  }
  d->componentCount = static_cast<int32_t>(count);
  // Y, Cb and Cr are the ids first, first + 1 and first + 2; a gap would
  // leave one of them without factors or samples.
  if (count == 3 && seen != (7u << first)) return QEL_ERROR_IO;
  if (hMax * vMax > 4) return QEL_ERROR_IO;
  if (d->frameType == qel::kJpegFrameSof2 && vMax > 2) return QEL_ERROR_IO;
  d->width = static_cast<int32_t>(width);
  d->height = static_cast<int32_t>(height);
  d->mcuWidth = 8 * hMax;
  d->mcuHeight = 8 * vMax;
  d->mcuColumns = (d->width - 1) / d->mcuWidth + 1;
  d->mcuRows = (d->height - 1) / d->mcuHeight + 1;
  d->headerRead = 1;
  return QEL_OK;
}

QelResult readHead(qel_JpegDec* d, qel_IStream* stream, bool cached) {
  if (stream == nullptr) return QEL_ERROR_PARAM;
  if (d->quantTables[0] == nullptr) return QEL_ERROR_STATE;  // not initialised
  resetHeader(d);
  d->stream = stream;
  if (!findStartOfImage(stream, cached)) return QEL_ERROR_IO;
  int32_t marker = 0;
  const QelResult rc = qel_JpegDec_readMarkers(d, &marker);
  if (rc != QEL_OK) return rc;
  int32_t code = marker & 0xFF;
  if (code < 0xC0 || code > 0xCF) return QEL_ERROR_IO;
  if (code == 0xC1) code = 0xC0;  // extended sequential, decoded as baseline
  if (code != 0xC0 && code != 0xC2) return QEL_ERROR_IO;
  d->frameType = 0xFF00 | code;
  return readFrameHeader(d, stream);
}

}  // namespace

QEL_API QelResult qel_JpegDec_header(qel_JpegDec* decoder, qel_IStream* stream) {
  return readHead(decoder, stream, false);
}

QEL_API QelResult qel_JpegDec_headerCache(qel_JpegDec* decoder, qel_IStream* stream) {
  return readHead(decoder, stream, true);
}

QEL_API QelResult qel_JpegDec_readMarkers(qel_JpegDec* decoder, int32_t* marker) {
  qel_IStream* s = decoder->stream;
  if (s == nullptr) return QEL_ERROR_STATE;
  for (;;) {
    uint32_t byte = 0;
    do {
      if (!readByte(s, &byte)) return QEL_ERROR_IO;
    } while (byte != 0xFF);
    do {
      if (!readByte(s, &byte)) return QEL_ERROR_IO;
    } while (byte == 0x00 || byte == 0xFF);
    QelResult rc = QEL_OK;
    switch (byte) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xD9:
      case 0xDA:
        *marker = static_cast<int32_t>(0xFF00 | byte);
        return QEL_OK;
      case 0xC4:
        rc = readHuffmanTables(decoder, s);
        break;
      case 0xDB:
        rc = readQuantTables(decoder, s);
        break;
      case 0xDD:
        rc = readRestartInterval(decoder, s);
        break;
      default:
        if ((byte >= 0xE0 && byte <= 0xEF) || byte == 0xFE) rc = skipSegment(decoder, s, byte);
        // Every other code is stepped over without a length.
        break;
    }
    if (rc != QEL_OK) return rc;
  }
}

QelResult qel::jpegDecReadScanHeader(qel_JpegDec* d) {
  qel_IStream* s = d->stream;
  if (d->scanCount >= d->scanCapacity) return QEL_ERROR_IO;
  uint32_t length = 0, count = 0;
  if (!read16(s, &length) || !readByte(s, &count)) return QEL_ERROR_IO;
  if (count < 1 || count > 3 || length != 2 * count + 6) return QEL_ERROR_IO;
  qel_JpegScanHeader header{};
  header.Ns = static_cast<int32_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t fields[2];
    if (!readBytes(s, fields, 2)) return QEL_ERROR_IO;
    if (fields[0] > 3) return QEL_ERROR_IO;
    header.componentIds[i] = fields[0];
    header.dcTableIndices[i] = (fields[1] >> 4) & 3;
    header.acTableIndices[i] = fields[1] & 3;
  }
  uint8_t band[3];
  if (!readBytes(s, band, 3)) return QEL_ERROR_IO;
  header.Ss = d->scanCount == 0 ? 0 : band[0] & 0x3F;
  header.Se = band[1] & 0x3F;
  header.Ah = band[2] >> 4;
  header.Al = band[2] & 15;
  if (header.Se < header.Ss) return QEL_ERROR_IO;
  const QelResult rc = qel_JpegScanDec_init(&d->scans[d->scanCount], &header, d);
  if (rc != QEL_OK) return rc;
  ++d->scanCount;
  return QEL_OK;
}
