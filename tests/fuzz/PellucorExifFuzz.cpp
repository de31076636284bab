// libFuzzer target of the Exif writing through the codec API: the input
// gives a series of tag setters (every type, IFD, tag number and count,
// the values from its bytes), the byte order, a maker note of a chosen
// size and a thumbnail (DCF or of a chosen size), then an image to encode
// with function 64.  A file the encode answers success for must decode,
// and its Exif must read back.  Seeds: tests/fuzz/seeds/PellucorExif.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg/Exif.h"
#include "jpeg/IStreamMemory.h"
#include "tests/fuzz/FuzzCodec.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// Builds one Exif encode from the input and checks the result on the same handle. A run draws its
// settings, passes them to the setters, encodes, stops, and, if the encode succeeded, starts a
// decode of the file and parses its APP1 payload into five tag tables. Codes returned by the
// setters are ignored, so a refused tag just leaves the run to go on; a wrong size, an empty file
// or unreadable Exif aborts. The maker note size travels through a global, because the callback
// takes no such setting from the run.
constexpr int32_t kBufferSize = 4 << 20;

int32_t noteSize = 0;
// Fills no more than the capacity passed in through size, then reports the wanted size. With
// noteSize 70000 and a capacity of 60000, 60000 bytes are written and 70000 is reported; with -10
// nothing is written and -10 is reported.
int32_t writeNote(void*, int32_t, void* buffer, int32_t* size) {
  const int32_t n = noteSize < *size ? noteSize : *size;
  std::memset(buffer, 'K', static_cast<size_t>(n > 0 ? n : 0));
  *size = noteSize;  // may lie: the codec bounds it
  return 0;
}

QelResult setOne(quelta_Pellucor* h, fuzz::Input& in) {
  const int32_t type = in.range(1, 12);
  const int32_t ifd = in.range(-1, 5);
  // Mostly real tag numbers, sometimes any 32-bit value.
  const int32_t tag = in.flag() ? static_cast<int32_t>(in.u32()) : static_cast<int32_t>(in.u16());
  const int32_t count = in.flag() ? in.range(-2, 40) : in.range(0, 2000);
  // Eight bytes per value cover the widest types, a double or a rational's pair of 32-bit words,
  // so one buffer serves each type. The extra eight keep it non-empty when count is zero or
  // negative: count 3 gives 32 bytes, count -2 gives 8.
  std::vector<uint8_t> raw = in.bytes(static_cast<size_t>(count > 0 ? count : 0) * 8);
  raw.resize(static_cast<size_t>(count > 0 ? count : 0) * 8 + 8, 0);
  // A null pointer can go together with a positive count, so the setters meet that combination
  // too.
  const void* v = in.flag() ? raw.data() : nullptr;
  switch (type) {
    case 1:
      return quelta_Pellucor_setExifTagUint8(h, ifd, tag, static_cast<const uint8_t*>(v), count);
    case 2:
      return quelta_Pellucor_setExifTagAscii(h, ifd, tag, static_cast<const char*>(v), count);
    case 3:
      return quelta_Pellucor_setExifTagUint16(h, ifd, tag, static_cast<const uint16_t*>(v), count);
    case 4:
      return quelta_Pellucor_setExifTagUint32(h, ifd, tag, static_cast<const uint32_t*>(v), count);
    case 5:
      return quelta_Pellucor_setExifTagUrational(h, ifd, tag, static_cast<const uint32_t*>(v),
                                                 count);
    case 6:
      return quelta_Pellucor_setExifTagInt8(h, ifd, tag, static_cast<const int8_t*>(v), count);
    case 7:
      return quelta_Pellucor_setExifTagUndefined(h, ifd, tag, static_cast<const uint8_t*>(v),
                                                 count);
    case 8:
      return quelta_Pellucor_setExifTagInt16(h, ifd, tag, static_cast<const int16_t*>(v), count);
    case 9:
      return quelta_Pellucor_setExifTagInt32(h, ifd, tag, static_cast<const int32_t*>(v), count);
    case 10:
      return quelta_Pellucor_setExifTagRational(h, ifd, tag, static_cast<const int32_t*>(v), count);
    case 11:
      return quelta_Pellucor_setExifTagFloat(h, ifd, tag, static_cast<const float*>(v), count);
    default:
      return quelta_Pellucor_setExifTagDouble(h, ifd, tag, static_cast<const double*>(v), count);
  }
}

// The order of the draws gives the input bytes their meaning, so moving or adding one changes what
// existing seeds do.
void run(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t w = in.range(1, 400), hgt = in.range(1, 300);
  const int32_t format = fuzz::apiFormat(in.byte());
  const char* name = qel_IF_getImageFormatStr(format);
  // Set anew on each run, so no size is left over from the previous input. The value -1 means no
  // callback, also when the range itself yields it.
  noteSize = in.flag() ? in.range(-10, 70000) : -1;
  qel_IFCallback cb{};
  if (noteSize >= -10 && noteSize != -1) cb.makerNoteWriter = writeNote;
  uint8_t* work = fuzz::workBuffer(kBufferSize);
  quelta_Pellucor h = nullptr;
  if (quelta_Pellucor_initialize(&h, work, kBufferSize, &cb) != QEL_OK) std::abort();
  quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_ENCODE_EXIF);
  quelta_Pellucor_setImageFormat(&h, name);
  quelta_Pellucor_setTiffEndian(&h, in.range(-1, 2));
  const int32_t setters = in.range(0, 30);
  for (int32_t i = 0; i < setters; ++i) setOne(&h, in);
  if (cb.makerNoteWriter != nullptr) quelta_Pellucor_setExifMakernote(&h);
  switch (in.byte() % 3) {
    case 0:
      quelta_Pellucor_setDcfThumbnail(&h);
      break;
    case 1:
      quelta_Pellucor_setExifThumbnail(&h, in.range(-1, 400), in.range(-1, 300));
      break;
    default:
      break;
  }
  const PellucorEncodeParam ep{8, 8, 3, in.range(1, 256), in.flag() ? in.range(2000, 90000) : 0};
  quelta_Pellucor_setEncodeParam(&h, &ep);
  fuzz::CallerImage image(w, hgt, format);
  fuzz::fillFrom(in, image.pixels.data(), image.pixels.size());
  quelta_Pellucor_setInputImage(&h, &image.data);
  // The room grows with the picture, plus a fixed 256 KiB for data that does not depend on its
  // size. A 400 x 300 picture gets 416 * 316 * 8 + 262144 = 1313792 bytes.
  std::vector<uint8_t> out(static_cast<size_t>(w + 16) * (hgt + 16) * 8 + (1 << 18));
  quelta_Pellucor_setOutputData(&h, out.data(), static_cast<int32_t>(out.size()));
  const auto [rc, file] = fuzz::encodeAll(&h, out);
  quelta_Pellucor_stop(&h);
  if (rc == QEL_OK) {
    if (file.empty()) std::abort();
    // The file decodes ...
    int32_t fw = 0, fh = 0;
    const QelResult started = fuzz::startDecodeOf(&h, file, &fw, &fh);
    quelta_Pellucor_stop(&h);
    if (started != QEL_OK || fw != w || fh != hgt) {
      std::fprintf(stderr, "%s %d x %d: start %08x, %d x %d\n", name, w, hgt, started, fw, fh);
      std::abort();
    }
    // ... and its Exif reads back.
    qel_Environment* env = &h->environment;
    qel_Exif ifds[5];
    qel_Exif* list[5];
    for (int32_t i = 0; i < 5; ++i) {
      // The tables are built on the handle's own heap, so they must be destructed before finalize.
      qel_construct_Exif(&ifds[i], &env->heap);
      qel_Exif_init(&ifds[i], i, qel::kExifCapacity);
      list[i] = &ifds[i];
    }
    // The APP1 segment follows SOI; its payload starts after the length.
    QelResult read = QEL_ERROR_IO;
    if (file.size() > 6 && file[2] == 0xFF && file[3] == 0xE1) {
      // The stored big-endian length counts its own two bytes: 01 02 means 258, a payload of 256.
      const size_t length = (size_t{file[4]} << 8 | file[5]) - 2;
      if (6 + length <= file.size()) {
        qel_IStreamMemory stream{};
        qel_construct_IStreamMemory(&stream, env);
        qel_IStreamMemory_setMemory(&stream, file.data() + 6, file.data() + 6 + length);
        int32_t thumbnail[3] = {0, 0, 0};
        read = qel_Exif_read(list, thumbnail, &stream.base, static_cast<int32_t>(length));
        qel_destruct_IStreamMemory(&stream);
      }
    }
    for (qel_Exif& e : ifds) qel_destruct_Exif(&e);
    if (qelFailed(read)) {
      std::fprintf(stderr, "%s %d x %d: Exif read %08x\n", name, w, hgt, read);
      std::abort();
    }
  }
  quelta_Pellucor_finalize(&h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runInput(data, size, 1u << 20, run);
}
