// Fuzz target of the Exif reader: any bytes as an APP1 payload are read
// into five IFDs on a poisoned heap, the entries read are written back as a
// segment (in the byte order of the first byte's low bit) and that segment
// is read again.  Nothing may read or write
// outside its block, leave the heap inconsistent, or report a thumbnail
// outside the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "jpeg/Exif.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/OStreamMemory.h"
#include "runtime/Environment.h"
#include "tests/fuzz/FuzzEnvironment.h"

namespace {

struct Ifds {
  qel_Exif ifd[QEL_EXIF_IFD_COUNT];
  qel_Exif* list[QEL_EXIF_IFD_COUNT];

  explicit Ifds(qel_Heap* heap) {
    for (int i = 0; i < QEL_EXIF_IFD_COUNT; ++i) {
      qel_construct_Exif(&ifd[i], heap);
      qel_Exif_init(&ifd[i], i, qel::kExifCapacity);
      list[i] = &ifd[i];
    }
  }
  ~Ifds() {
    for (qel_Exif& i : ifd) qel_destruct_Exif(&i);
  }
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Reads a payload of size bytes standing at the start of a stream.
void read(qel_Environment* env, Ifds* ifds, const uint8_t* data, size_t size) {
  qel_IStreamMemory in;
  qel_construct_IStreamMemory(&in, env);
  qel_IStreamMemory_setMemory(&in, data, data + size);
  int32_t thumbnail[3];
  const auto length = static_cast<int32_t>(size > 65537 ? 65537 : size);
  qel_Exif_read(ifds->list, thumbnail, &in.base, length);
  if (thumbnail[0] != QEL_EXIF_THUMBNAIL_NONE) {
    check(thumbnail[1] >= 6 && thumbnail[2] > 0);
    check(static_cast<uint64_t>(thumbnail[1]) + static_cast<uint64_t>(thumbnail[2]) <= size);
  }
  qel_destruct_IStreamMemory(&in);
}

// One input: read, written back as a segment and read again.
void readWriteRead(qel_Environment* env, const uint8_t* data, size_t size) {
  Ifds first(&env->heap);
  read(env, &first, data, size);
  // What was read goes out again and comes back.
  std::vector<uint8_t> segment(70000);
  qel_OStreamMemory out;
  qel_construct_OStreamMemory(&out, env);
  qel_OStreamMemory_setMemory(&out, segment.data(), segment.data() + segment.size());
  out.base.open(&out, "fuzz.tmp");
  if (qel_ExifList_write(first.list, &out.base, size > 0 && (data[0] & 1)) == QEL_OK) {
    const uint32_t written = out.base.tell(&out);
    check(written >= 4 && written - 2 == qel::exifLayout(first.list).app1Length);
    Ifds second(&env->heap);
    read(env, &second, segment.data() + 4, written - 4);
    // No IFD is read twice, so the second reading finds no more entries
    // than the first had (a pointer may lead elsewhere when its own IFD
    // came out empty).
    int32_t before = 0, after = 0;
    for (int i = 0; i < QEL_EXIF_IFD_COUNT; ++i) {
      before += first.ifd[i].count;
      after += second.ifd[i].count;
    }
    check(after <= before);
  }
  qel_destruct_OStreamMemory(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> heapBuffer(4u << 20);
  fuzz::withCheckedEnvironment(heapBuffer.data(), static_cast<uint32_t>(heapBuffer.size()),
                               [&](qel_Environment* env) { readWriteRead(env, data, size); });
  return 0;
}
