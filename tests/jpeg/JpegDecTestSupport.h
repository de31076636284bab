// Shared pieces of the decoder tests: the committed test pictures, a
// decoder with its stream and output image over a test heap, the planes of
// a decoded image, a writer of synthetic JPEG streams, and the independent
// reference decoder (run only in the 64-bit builds, skipped when absent).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HuffmanTestSupport.h"
#include "JpegTestSupport.h"
#include "image/Image.h"
#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"

namespace jpeg_test {

// An output image for the decoder's writers on a heap of its own, every
// byte set to fill first so that bytes a writer must not touch can be told
// apart from written ones.
class WriterOutput {
 public:
  WriterOutput(int32_t w, int32_t h, int32_t format, uint8_t fill) : env_(1u << 16) {
    qel_construct_Image(&image, env_.heap());
    EXPECT_EQ(qel_Image_init(&image, w, h, nullptr, format), QEL_OK);
    size_ = qel_Image_getSize(w, h, format, 0);
    std::memset(image.plane0, fill, size_);
  }
  ~WriterOutput() { qel_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE); }
  WriterOutput(const WriterOutput&) = delete;
  WriterOutput& operator=(const WriterOutput&) = delete;
  std::vector<uint8_t> bytes() const { return {image.plane0, image.plane0 + size_}; }
  qel_Image image{};

 private:
  TestEnvironment env_;
  uint32_t size_ = 0;
};

inline std::string dataPath(const std::string& name) {
  return std::string(KESTRILON_SOURCE_DIR) + "/tests/jpeg/data/" + name;
}

inline std::vector<uint8_t> dataFile(const std::string& name) {
  std::vector<uint8_t> bytes = readFile(dataPath(name));
  EXPECT_FALSE(bytes.empty()) << "missing test picture " << name;
  return bytes;
}

// ---- A decoder over memory ------------------------------------------------

// The decoder, its memory stream and an output image, all on one test heap
// (poisoned in the sanitizer build, so writes past a plane are caught).
class DecoderHarness {
 public:
  // The buffer is not cleared: only what the heap hands out is touched, so
  // thousands of short decodes stay cheap.
  explicit DecoderHarness(uint32_t heapSize = 1u << 20, int32_t huffman = 16, int32_t scans = 16)
      : buffer_(new uint8_t[heapSize]) {
    qel_construct_Environment(&env_, buffer_.get(), heapSize);
    qel_construct_JpegDec(&dec, &env_.heap);
    initResult = qel_JpegDec_init(&dec, huffman, scans);
    qel_construct_IStreamMemory(&memory, &env_);
    qel_construct_Image(&image, &env_.heap);
  }
  ~DecoderHarness() {
    qel_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_JpegDec_end(&dec);
    qel_destruct_JpegDec(&dec);
    qel_destruct_IStreamMemory(&memory);
    qel_destruct_Environment(&env_);
  }
  DecoderHarness(const DecoderHarness&) = delete;
  DecoderHarness& operator=(const DecoderHarness&) = delete;

  // Header only.
  QelResult header(const std::vector<uint8_t>& bytes) {
    data_ = bytes;
    qel_IStreamMemory_setMemory(&memory, data_.data(), data_.data() + data_.size());
    return qel_JpegDec_header(&dec, &memory.base);
  }
  // Header and scan registration.
  QelResult open(const std::vector<uint8_t>& bytes) {
    const QelResult rc = header(bytes);
    if (rc != QEL_OK) return rc;
    return qel_JpegDec_moveToScanHead(&dec);
  }
  // Begin and an output image of the scaled size.
  QelResult begin(int32_t format, int32_t shift) {
    QelResult rc = qel_JpegDec_begin(&dec, format, shift, 0);
    if (rc != QEL_OK || format == QEL_FORMAT_NONE) return rc;
    rc = qel_Image_init(&image, dec.scaledWidth, dec.scaledHeight, nullptr, format);
    if (rc == QEL_OK) fill(0xA5);
    return rc;
  }
  // The whole picture into the image.
  QelResult read() { return qel_JpegDec_read(&dec, &image, 0, 0); }

  QelResult decode(const std::vector<uint8_t>& bytes, int32_t format, int32_t shift) {
    QelResult rc = open(bytes);
    if (rc != QEL_OK) return rc;
    rc = begin(format, shift);
    if (rc != QEL_OK) return rc;
    return read();
  }

  // Every byte of the image.
  std::vector<uint8_t> bytes() const {
    const uint32_t n = qel_Image_getSize(image.width, image.height, image.format, 0);
    return std::vector<uint8_t>(image.plane0, image.plane0 + n);
  }
  void fill(uint8_t value) {
    const uint32_t n = qel_Image_getSize(image.width, image.height, image.format, 0);
    for (uint32_t i = 0; i < n; ++i) image.plane0[i] = value;
  }
  qel_Heap* heap() { return &env_.heap; }
  qel_Environment* env() { return &env_; }

  qel_JpegDec dec{};
  qel_IStreamMemory memory{};
  qel_Image image{};
  QelResult initResult = 0;

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  qel_Environment env_{};
  std::vector<uint8_t> data_;
};

// ---- Planes of a decoded image --------------------------------------------

struct Plane {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int32_t x, int32_t y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// Y, U and V of a YUV image (chroma at the format's own resolution), or R,
// G and B of an RGB image.
struct Planes {
  Plane c[3];
};

inline Plane makePlane(int32_t w, int32_t h) {
  Plane p;
  p.width = w;
  p.height = h;
  p.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  return p;
}

inline void set(Plane& p, int32_t x, int32_t y, uint8_t v) {
  p.pixels[static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)] = v;
}

// Planes over the aligned size (YUV: chroma of half the aligned width or
// height where the format has it).
inline Planes planesOf(const qel_Image& img) {
  Planes out;
  const int32_t w = img.width, h = img.height;
  const int32_t aw = img.alignedWidth, ah = img.alignedHeight;
  const int32_t f = img.format;
  const uint8_t* p0 = img.plane0;
  if (f == QEL_FORMAT_RGB888 || f == QEL_FORMAT_RGB565 || (f >= 3 && f <= 14)) {
    for (auto& c : out.c) c = makePlane(w, h);
    int32_t bi = 0, gi = 1, ri = 2, ai = 3;
    qel_ImageUint8888_getUint8888Index(&bi, &gi, &ri, &ai, f);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        uint8_t r = 0, g = 0, b = 0;
        if (f == QEL_FORMAT_RGB888) {
          const uint8_t* q = p0 + 3 * (static_cast<size_t>(y) * w + x);
          r = q[0], g = q[1], b = q[2];
        } else if (f == QEL_FORMAT_RGB565) {
          const uint8_t* q = p0 + 2 * (static_cast<size_t>(y) * w + x);
          const uint32_t v = q[0] | (uint32_t{q[1]} << 8);
          r = static_cast<uint8_t>((v >> 8) & 0xF8), g = static_cast<uint8_t>((v >> 3) & 0xFC),
          b = static_cast<uint8_t>((v << 3) & 0xF8);
        } else {
          const uint8_t* q = p0 + 4 * (static_cast<size_t>(y) * w + x);
          r = q[ri], g = q[gi], b = q[bi];
        }
        set(out.c[0], x, y, r), set(out.c[1], x, y, g), set(out.c[2], x, y, b);
      }
    }
    return out;
  }
  out.c[0] = makePlane(aw, ah);
  if (f == QEL_FORMAT_YUV444_YUV) {
    out.c[1] = makePlane(w, h), out.c[2] = makePlane(w, h);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* q = p0 + 3 * (static_cast<size_t>(y) * w + x);
        set(out.c[0], x, y, q[0]), set(out.c[1], x, y, q[1]), set(out.c[2], x, y, q[2]);
      }
    }
    return out;
  }
  const bool is420 = f == QEL_FORMAT_YUV420_PLANAR || f == QEL_FORMAT_YUV420_SEMIPLANAR ||
                     f == QEL_FORMAT_YVU420_SEMIPLANAR;
  const int32_t cw = aw / 2, ch = is420 ? ah / 2 : h;
  out.c[1] = makePlane(cw, ch), out.c[2] = makePlane(cw, ch);
  if (f >= QEL_FORMAT_YUV422_YUYV && f <= QEL_FORMAT_YUV422_UVYY) {
    int32_t y0 = 0, y1 = 0, u = 0, v = 0;
    qel_ImageYuv422Interleaved_getYuvIndex(&y0, &y1, &u, &v, f);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t k = 0; k < cw; ++k) {
        const uint8_t* q = p0 + 2 * static_cast<size_t>(aw) * y + 4 * k;
        set(out.c[0], 2 * k, y, q[y0]), set(out.c[0], 2 * k + 1, y, q[y1]);
        set(out.c[1], k, y, q[u]), set(out.c[2], k, y, q[v]);
      }
    }
    return out;
  }
  for (int32_t y = 0; y < ah; ++y) {
    for (int32_t x = 0; x < aw; ++x) set(out.c[0], x, y, p0[static_cast<size_t>(y) * aw + x]);
  }
  const bool semi = f == QEL_FORMAT_YUV420_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR ||
                    f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YVU422_SEMIPLANAR;
  const bool vFirst = f == QEL_FORMAT_YVU420_SEMIPLANAR || f == QEL_FORMAT_YVU422_SEMIPLANAR;
  for (int32_t y = 0; y < ch; ++y) {
    for (int32_t k = 0; k < cw; ++k) {
      if (semi) {
        const uint8_t* q = img.plane1 + static_cast<size_t>(y) * aw + 2 * k;
        set(out.c[1], k, y, q[vFirst ? 1 : 0]), set(out.c[2], k, y, q[vFirst ? 0 : 1]);
      } else {
        set(out.c[1], k, y, img.plane1[static_cast<size_t>(y) * cw + k]);
        set(out.c[2], k, y, img.plane2[static_cast<size_t>(y) * cw + k]);
      }
    }
  }
  return out;
}

// ---- Comparisons ----------------------------------------------------------

struct Difference {
  double psnr = 0;
  int maxDiff = 0;
};

// Over the top-left w x h of both planes.
inline Difference compare(const Plane& a, const Plane& b, int32_t w, int32_t h) {
  double sum = 0;
  int maxDiff = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int d = std::abs(int{a.at(x, y)} - int{b.at(x, y)});
      sum += double(d) * d;
      maxDiff = d > maxDiff ? d : maxDiff;
    }
  }
  const double mse = sum / (double(w) * h);
  Difference r;
  r.maxDiff = maxDiff;
  r.psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  return r;
}

inline Difference compareOverlap(const Plane& a, const Plane& b) {
  return compare(a, b, a.width < b.width ? a.width : b.width,
                 a.height < b.height ? a.height : b.height);
}

// ---- Synthetic streams ----------------------------------------------------

// Segments of a JPEG stream, written one after the other.
struct JpegWriter {
  std::vector<uint8_t> bytes;

  void marker(uint8_t code) {
    bytes.push_back(0xFF);
    bytes.push_back(code);
  }
  void segment(uint8_t code, const std::vector<uint8_t>& payload) {
    marker(code);
    const size_t n = payload.size() + 2;
    bytes.push_back(static_cast<uint8_t>(n >> 8));
    bytes.push_back(static_cast<uint8_t>(n));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  void soi() { marker(0xD8); }
  void eoi() { marker(0xD9); }
  // One table of 8-bit entries, all equal to value.
  void dqt(int index, int value) {
    std::vector<uint8_t> p{static_cast<uint8_t>(index)};
    p.insert(p.end(), 64, static_cast<uint8_t>(value));
    segment(0xDB, p);
  }
  void dht(int acClass, int index, const DhtTable& t) {
    std::vector<uint8_t> p{static_cast<uint8_t>((acClass << 4) | index)};
    p.insert(p.end(), t.counts, t.counts + 16);
    p.insert(p.end(), t.symbols.begin(), t.symbols.end());
    segment(0xC4, p);
  }
  struct Component {
    int id, h, v, table;
  };
  void sof(uint8_t code, int width, int height, const std::vector<Component>& components,
           int precision = 8) {
    std::vector<uint8_t> p{
        static_cast<uint8_t>(precision), static_cast<uint8_t>(height >> 8),
        static_cast<uint8_t>(height),    static_cast<uint8_t>(width >> 8),
        static_cast<uint8_t>(width),     static_cast<uint8_t>(components.size())};
    for (const Component& c : components) {
      p.push_back(static_cast<uint8_t>(c.id));
      p.push_back(static_cast<uint8_t>((c.h << 4) | c.v));
      p.push_back(static_cast<uint8_t>(c.table));
    }
    segment(code, p);
  }
  void dri(int interval) {
    segment(0xDD, {static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)});
  }
  struct ScanComponent {
    int id, dc, ac;
  };
  void sos(const std::vector<ScanComponent>& components, int ss = 0, int se = 63, int ah = 0,
           int al = 0) {
    std::vector<uint8_t> p{static_cast<uint8_t>(components.size())};
    for (const ScanComponent& c : components) {
      p.push_back(static_cast<uint8_t>(c.id));
      p.push_back(static_cast<uint8_t>((c.dc << 4) | c.ac));
    }
    p.push_back(static_cast<uint8_t>(ss));
    p.push_back(static_cast<uint8_t>(se));
    p.push_back(static_cast<uint8_t>((ah << 4) | al));
    segment(0xDA, p);
  }
  // Entropy-coded bytes from a sink, without the sink's end-of-image marker.
  void data(BitSink& sink) {
    std::vector<uint8_t> d = sink.finish();
    bytes.insert(bytes.end(), d.begin(), d.end() - 2);
  }
};

// The AC table of every symbol, and a baseline DC table of categories 0..11.
inline DhtTable acDht() {
  return fullDht();
}

// ---- The independent reference decoder ------------------------------------

// The reference decoder's library, loaded at run time; its YUV decode gives
// the planes at the picture's own sampling.
class ReferenceYuv {
 public:
  ReferenceYuv() {
    if (sizeof(void*) != 8) return;  // the reference is installed for the 64-bit builds only
    lib_ = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    init_ = reinterpret_cast<InitFn>(dlsym(lib_, "tjInitDecompress"));
    header_ = reinterpret_cast<HeaderFn>(dlsym(lib_, "tjDecompressHeader3"));
    toYuv_ = reinterpret_cast<ToYuvFn>(dlsym(lib_, "tjDecompressToYUV2"));
    planeWidth_ = reinterpret_cast<PlaneFn>(dlsym(lib_, "tjPlaneWidth"));
    planeHeight_ = reinterpret_cast<PlaneFn>(dlsym(lib_, "tjPlaneHeight"));
    destroy_ = reinterpret_cast<DestroyFn>(dlsym(lib_, "tjDestroy"));
  }
  ~ReferenceYuv() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  ReferenceYuv(const ReferenceYuv&) = delete;
  ReferenceYuv& operator=(const ReferenceYuv&) = delete;

  bool available() const {
    return init_ && header_ && toYuv_ && planeWidth_ && planeHeight_ && destroy_;
  }

  // Planes Y, Cb, Cr (one plane for greyscale) with the fast integer DCT;
  // false when the reference refuses the picture.
  bool decode(const std::vector<uint8_t>& jpeg, std::vector<Plane>* planes) const {
    void* h = init_();
    if (h == nullptr) return false;
    int w = 0, ht = 0, subsamp = 0, colorspace = 0;
    bool ok = header_(h, jpeg.data(), jpeg.size(), &w, &ht, &subsamp, &colorspace) == 0;
    const int count = subsamp == kGreySubsampling ? 1 : 3;
    std::vector<uint8_t> buffer;
    std::vector<Plane> out;
    if (ok) {
      for (int c = 0; c < count; ++c) {
        const int pw = planeWidth_(c, w, subsamp), ph = planeHeight_(c, ht, subsamp);
        ok = ok && pw > 0 && ph > 0;
        out.push_back(makePlane(pw, ph));
      }
    }
    if (ok) {
      size_t total = 0;
      for (const Plane& p : out) total += p.pixels.size();
      buffer.resize(total);
      ok = toYuv_(h, jpeg.data(), jpeg.size(), buffer.data(), w, 1, ht, kFastDct) == 0;
    }
    destroy_(h);
    if (!ok) return false;
    size_t offset = 0;
    for (Plane& p : out) {
      std::copy(buffer.begin() + offset, buffer.begin() + offset + p.pixels.size(),
                p.pixels.begin());
      offset += p.pixels.size();
    }
    *planes = std::move(out);
    return true;
  }

 private:
  static constexpr int kGreySubsampling = 3;
  static constexpr int kFastDct = 2048;
  using InitFn = void* (*)();
  using HeaderFn = int (*)(void*, const unsigned char*, unsigned long, int*, int*, int*, int*);
  using ToYuvFn = int (*)(void*, const unsigned char*, unsigned long, unsigned char*, int, int, int,
                          int);
  using PlaneFn = int (*)(int, int, int);
  using DestroyFn = int (*)(void*);
  void* lib_ = nullptr;
  InitFn init_ = nullptr;
  HeaderFn header_ = nullptr;
  ToYuvFn toYuv_ = nullptr;
  PlaneFn planeWidth_ = nullptr;
  PlaneFn planeHeight_ = nullptr;
  DestroyFn destroy_ = nullptr;
};

// The reference decoder's command-line tool.
inline std::string referenceTool() {
  if (sizeof(void*) != 8) return "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/djpeg";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Runs the tool on a picture file with the given options into a PNM file
// and reads it back as R, G, B planes (a greyscale result in all three).
inline bool referenceDecode(const std::string& tool, const std::string& input,
                            const std::vector<std::string>& options, const std::string& output,
                            Planes* planes) {
  std::vector<std::string> args{tool};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-pnm", "-outfile", output, input});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  const std::vector<uint8_t> pnm = readFile(output);
  std::remove(output.c_str());
  // Header: magic, width, height, maximum, each followed by white space.
  size_t pos = 0;
  std::string fields[4];
  for (std::string& f : fields) {
    while (pos < pnm.size() && std::isspace(pnm[pos])) ++pos;
    while (pos < pnm.size() && !std::isspace(pnm[pos])) f.push_back(static_cast<char>(pnm[pos++]));
  }
  ++pos;
  const bool colour = fields[0] == "P6";
  if (!colour && fields[0] != "P5") return false;
  const int w = std::atoi(fields[1].c_str()), h = std::atoi(fields[2].c_str());
  const size_t channels = colour ? 3 : 1;
  if (pnm.size() < pos + channels * size_t(w) * size_t(h)) return false;
  for (auto& c : planes->c) c = makePlane(w, h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const size_t i = pos + channels * (size_t(y) * size_t(w) + size_t(x));
      for (size_t c = 0; c < 3; ++c) set(planes->c[c], x, y, pnm[i + (colour ? c : 0)]);
    }
  }
  return true;
}

}  // namespace jpeg_test
