// libFuzzer target of the group-photo API: the first eight bytes of an input
// choose the parameter record (frame size, one or two engines, limits,
// formats) and how much of the reported work buffer is given; the rest is a
// sequence of calls, each a byte choosing the call followed by bytes for its
// arguments (frame indices, ids, rectangles, descriptor sizes), made in
// whatever state the handle is in.  Frames are small so that every input
// ends quickly; the work buffer is poisoned in the fuzz build.
//
// Seeds (tests/fuzz/seeds/KestrilonApi): a whole burst with edits and
// previews, and runs in the wrong order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/KestrilonApi.h"
#include "image/Image.h"

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  int32_t small(int32_t lo, int32_t span) { return lo + next() % span; }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const char* const kInput[] = {"YUV420_SEMIPLANAR", "YUV420_SEMIPLANAR", "RGB565", "NV21"};
const char* const kOutput[] = {"RGB565", "RGB888", "RGBA8888", "ARGB8888", "YUV420_SEMIPLANAR",
                               "UINT8"};

// Caller memory of an image of a format, with its descriptor.
struct Picture {
  std::vector<uint8_t> pixels;
  quelta_ImageData data{};
  Picture(int32_t w, int32_t h, int32_t format, uint8_t seed) {
    const uint32_t size = qel_kst_tak_Image_getSize(w > 0 ? w : 0, h > 0 ? h : 0, format, 0);
    pixels.assign(size == 0 || size > (64u << 20) ? 16 : size, seed);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(seed + i * 13);
    data.width = w;
    data.height = h;
    data.planes[0] = pixels.data();
    if (format == QEL_FORMAT_YUV420_SEMIPLANAR && w > 0 && h > 0 &&
        static_cast<size_t>(w) * h < pixels.size()) {
      data.planes[1] = pixels.data() + static_cast<size_t>(w) * h;
    }
  }
};

RectInt32 rect(Bytes& in, int32_t w, int32_t h) {
  const int32_t l = in.small(-2, 8) * w / 8;
  const int32_t t = in.small(-2, 8) * h / 8;
  return RectInt32{l, t, l + in.small(-1, 8) * w / 8 + 2, t + in.small(-1, 8) * h / 8 + 2};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  KestrilonInitParam p{};
  const bool twoEngines = (in.next() & 7) == 0;
  p.width = twoEngines ? 1922 + 2 * in.small(0, 8) : 16 * in.small(2, 8);
  p.height = twoEngines ? 16 * in.small(1, 4) : 16 * in.small(2, 8);
  p.maxFaceNum = in.small(0, 13);
  p.maxAddTargetNum = in.small(-1, 12);
  p.maxImageNum = in.small(1, 4);
  const uint8_t formats = in.next();
  p.inputFormat = kInput[formats % 4];
  p.outputFormat = kOutput[(formats >> 2) % 6];
  p.maxOutputWidth = in.small(1, 96);
  p.maxOutputHeight = in.small(1, 96);
  const uint8_t shrink = in.next();

  int32_t bufferSize = quelta_Kestrilon_getBufferSize(&p);
  if (bufferSize <= 0) bufferSize = 1 << 16;
  // Mostly the reported size; sometimes less, down to a few kilobytes.
  if ((shrink & 3) == 0)
    bufferSize = static_cast<int32_t>(int64_t{bufferSize} * (shrink >> 2) / 64);
  if (bufferSize < 64) bufferSize = 64;
  if (bufferSize > (96 << 20)) return 0;
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
  quelta_Kestrilon h = nullptr;
  quelta_Kestrilon_initialize(&h, buffer.data(), bufferSize, &p);

  const int32_t output = qel_kst_tak_Image_getImageFormat(p.outputFormat);
  int32_t attaches = 0;
  for (int ops = 0; ops < 48 && !in.done(); ++ops) {
    const uint8_t op = in.next();
    int32_t word = 0;
    RectInt32 r{};
    switch (op % 23) {
      case 0:
        quelta_Kestrilon_start(&h);
        break;
      case 1: {
        // Frames wider than 1920 run the motion detector at full width under
        // the sanitizers; two of them reach every two-engine path.
        if (++attaches > (twoEngines ? 2 : 4)) break;
        const bool wrongSize = (op & 0x80) != 0;
        Picture f(p.width + (wrongSize ? 2 : 0), p.height, QEL_FORMAT_YUV420_SEMIPLANAR, op);
        quelta_Kestrilon_attach(&h, &f.data);
        break;
      }
      case 2:
        quelta_Kestrilon_end(&h);
        break;
      case 3:
        quelta_Kestrilon_setBaseImage(&h, in.small(-1, 6));
        break;
      case 4: {
        int32_t ids[24];
        const int32_t capacity = in.small(-1, 25);
        quelta_Kestrilon_getTargetList(&h, capacity > 0 ? ids : nullptr, &word, capacity);
        break;
      }
      case 5:
        quelta_Kestrilon_getRecommendedRect(&h, &r, in.small(-1, 8) * p.width / 6,
                                            in.small(-1, 8) * p.height / 6);
        break;
      case 6:
        r = rect(in, p.width, p.height);
        quelta_Kestrilon_addTargetRect(&h, &word, &r);
        break;
      case 7:
        quelta_Kestrilon_removeTarget(&h, in.small(-1, 24));
        break;
      case 8:
        r = rect(in, p.width, p.height);
        quelta_Kestrilon_updateTargetRect(&h, in.small(-1, 24), &r);
        break;
      case 9:
        quelta_Kestrilon_getTargetRect(&h, &r, in.small(-1, 6), in.small(-1, 24));
        break;
      case 10:
        quelta_Kestrilon_getFaceRect(&h, &r, in.small(-1, 6), in.small(-1, 24));
        break;
      case 11:
        quelta_Kestrilon_getFaceNum(&h, &word);
        break;
      case 12:
        quelta_Kestrilon_getRecommendedImageIndex(&h, &word, in.small(-1, 24));
        break;
      case 13:
        quelta_Kestrilon_selectTarget(&h, in.small(-1, 24), in.small(-1, 6));
        break;
      case 14:
      case 15:
      case 16: {
        Picture d(in.small(-1, p.maxOutputWidth + 3), in.small(-1, p.maxOutputHeight + 3), output,
                  op);
        Picture second(d.data.width, d.data.height, QEL_FORMAT_YUV420_SEMIPLANAR, op);
        if (op % 23 == 14) {
          quelta_Kestrilon_getTargetImage(&h, &d.data, (op & 0x40) ? &second.data : nullptr,
                                          in.small(-1, 6), in.small(-1, 24));
        } else if (op % 23 == 15) {
          quelta_Kestrilon_getScaledAttachImage(&h, &d.data, in.small(-1, 6));
        } else {
          quelta_Kestrilon_getScaledOutputImage(&h, &d.data);
        }
        break;
      }
      case 17: {
        Picture out(p.width, p.height - ((op & 0x80) ? 2 : 0), QEL_FORMAT_YUV420_SEMIPLANAR, op);
        quelta_Kestrilon_getOutputImage(&h, &out.data);
        break;
      }
      case 18:
        quelta_Kestrilon_getVersion();
        break;
      case 19:
        // NULL pointer arguments.
        quelta_Kestrilon_attach(&h, nullptr);
        quelta_Kestrilon_getTargetList(&h, nullptr, nullptr, 4);
        quelta_Kestrilon_addTargetRect(&h, nullptr, &r);
        quelta_Kestrilon_getOutputImage(&h, nullptr);
        break;
      case 20:
        // A second initialize over the same handle word is refused or
        // builds a fresh engine; finalize the first one beforehand.
        if (h != nullptr) quelta_Kestrilon_finalize(&h);
        quelta_Kestrilon_initialize(&h, buffer.data(), bufferSize, &p);
        break;
      default:
        break;
    }
  }
  if (h != nullptr) quelta_Kestrilon_finalize(&h);
  return 0;
}
