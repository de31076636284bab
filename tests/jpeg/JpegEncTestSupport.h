// Shared pieces of the encoder and Exif tests: an output stream over test
// memory, caller images of every readable format built from plain planes,
// a segment walker and an independent baseline decoder (ITU-T T.81 with a
// floating-point inverse DCT), so encoded files are checked on every build,
// including the ones without the reference tools.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "JpegTestSupport.h"
#include "image/Image.h"
#include "jpeg/OStreamMemory.h"

namespace jpeg_enc_test {

using jpeg_test::TestEnvironment;

// An OStreamMemory over a vector of the given capacity.
class MemoryOutput {
 public:
  // The stream writes straight into block_, so the capacity (4 MiB by default) bounds the output.
  // The vector is sized once here and not resized afterwards, which keeps the pointers handed to
  // the stream valid.
  explicit MemoryOutput(qel_Environment* env, uint32_t capacity = 1u << 22) : block_(capacity) {
    qel_construct_OStreamMemory(&stream_, env);
    qel_OStreamMemory_setMemory(&stream_, block_.data(), block_.data() + block_.size());
    stream_.base.open(&stream_, "dummy.tmp");
  }
  // The destructor body runs before the members go, so the stream is torn down while block_ still
  // exists.
  ~MemoryOutput() { qel_destruct_OStreamMemory(&stream_); }
  // A copy would hold a stream whose pointers lead into the other object's block_.
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  qel_OStream* stream() { return &stream_.base; }
  // The bytes up to the furthest one written.
  std::vector<uint8_t> bytes() const {
    // Copies the range, so the result outlives this object and later writes do not change it.
    return std::vector<uint8_t>(stream_.start, stream_.highWater);
  }

 private:
  std::vector<uint8_t> block_;
  qel_OStreamMemory stream_{};
};

// ---- Caller images ------------------------------------------------------------

inline std::string formatName(int32_t format) {
  // Indexes the name table directly with no range check, so the format must be a valid one.
  return qel_kst_tak_ImageFormatStrings[format];
}

// A range test: it relies on the enum values of the subsampled YUV formats being consecutive, from
// YUYV to the 4:2:0 semiplanar V-first format.
inline bool isYuv42x(int32_t f) {
  return f >= QEL_FORMAT_YUV422_YUYV && f <= QEL_FORMAT_YVU420_SEMIPLANAR;
}
inline bool isYuv420(int32_t f) {
  return f == QEL_FORMAT_YUV420_PLANAR || f == QEL_FORMAT_YUV420_SEMIPLANAR ||
         f == QEL_FORMAT_YVU420_SEMIPLANAR;
}
inline bool isRgbFormat(int32_t f) {
  return f == QEL_FORMAT_RGB565 || f == QEL_FORMAT_RGB888 ||
         (f >= QEL_FORMAT_BGRA8888 && f <= QEL_FORMAT_ARGB8888);
}

// Every format the encoder reads.
inline std::vector<int32_t> readableFormats() {
  // The two RGB formats are named one by one and the rest come from a walk over consecutive enum
  // values. A format inserted inside that range is picked up here without further change, and
  // CallerImage::build must then be able to lay it out.
  std::vector<int32_t> formats = {QEL_FORMAT_RGB565, QEL_FORMAT_RGB888};
  for (int32_t f = QEL_FORMAT_BGRA8888; f <= QEL_FORMAT_YUV444_YUV; ++f) formats.push_back(f);
  return formats;
}

// Byte position of a letter in a format name's channel order: "BGRA8888"
// has B at 0; "YUV422_UYVY" has U at 0 and Y at 1 and 3.
inline int32_t letterAt(const std::string& order, char letter, int occurrence = 0) {
  for (size_t i = 0; i < order.size(); ++i) {
    // The count drops only on a match, because && skips the decrement otherwise. In "UYVY", letter
    // Y with occurrence 1 passes index 1 and returns 3.
    if (order[i] == letter && occurrence-- == 0) return static_cast<int32_t>(i);
  }
  // Fewer occurrences than asked for.
  return -1;
}

// The content of a picture as the formats hold it: full-resolution RGB for
// the RGB formats and Y; U and V at the format's own chroma resolution
// (cw x ch samples).
struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> r, g, b;  // width x height, RGB formats
  std::vector<uint8_t> y;        // width x height, YUV formats
  std::vector<uint8_t> u, v;     // cw x ch, YUV formats
  // Both stay 0 for RGB pictures, which carry no chroma planes.
  int32_t cw = 0, ch = 0;
};

// Halves round up, so an odd last column or row still gets its own chroma sample: 5 x 5 gives 3 x
// 3 for 4:2:0, 3 x 5 for 4:2:2 and 5 x 5 for 4:4:4.
inline void chromaSize(int32_t format, int32_t w, int32_t h, int32_t* cw, int32_t* ch) {
  *cw = isYuv42x(format) ? (w + 1) / 2 : w;
  *ch = isYuv420(format) ? (h + 1) / 2 : h;
}

// A caller image of one format over test-owned planes.
class CallerImage {
 public:
  // Copies the samples into its own planes, so the Picture may go away afterwards. The planes that
  // p fills must match the format: r, g, b for RGB, or y, u, v with cw and ch from chromaSize.
  CallerImage(int32_t format, const Picture& p) : format_(format) { build(p); }
  // image_ holds raw pointers into this object's vectors, so a copied image_ would still point at
  // the source object.
  CallerImage(const CallerImage&) = delete;
  CallerImage& operator=(const CallerImage&) = delete;
  const qel_Image* image() const { return &image_; }

 private:
  void build(const Picture& p) {
    const int32_t w = p.width, h = p.height;
    // Subsampled formats need whole chroma pairs, so the stored size is rounded up to even: a
    // width of 5 is stored as 6. The picture itself stays 5 wide.
    const int32_t aw = isYuv42x(format_) ? w + (w & 1) : w;
    const int32_t ah = isYuv420(format_) ? h + (h & 1) : h;
    image_.width = w;
    image_.height = h;
    image_.alignedWidth = aw;
    image_.alignedHeight = ah;
    image_.format = format_;
    // The pixel memory belongs to the vectors here, not to a codec heap, hence the external flag
    // and the null heap.
    image_.isExternal = 1;
    image_.heap = nullptr;
    const std::string name = formatName(format_);
    if (format_ == QEL_FORMAT_RGB565) {
      plane0_.assign(static_cast<size_t>(2 * w * h), 0);
      for (int32_t i = 0; i < w * h; ++i) {
        // Packs red in the top 5 bits, green in the middle 6 and blue in the low 5, stored low
        // byte first. For (200, 100, 50) the fields are 25, 25 and 6, giving 0xCB26 and the bytes
        // 0x26, 0xCB.
        const int32_t v = ((p.r[i] >> 3) << 11) | ((p.g[i] >> 2) << 5) | (p.b[i] >> 3);
        plane0_[2 * i] = static_cast<uint8_t>(v);
        plane0_[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
    } else if (format_ == QEL_FORMAT_RGB888) {
      plane0_.assign(static_cast<size_t>(3 * w * h), 0);
      for (int32_t i = 0; i < w * h; ++i) {
        plane0_[3 * i] = p.r[i];
        plane0_[3 * i + 1] = p.g[i];
        plane0_[3 * i + 2] = p.b[i];
      }
    } else if (format_ >= QEL_FORMAT_BGRA8888 && format_ <= QEL_FORMAT_ARGB8888) {
      // The channel offsets come from the letters of the format name, so one loop serves the
      // four-byte orders.
      const int32_t ri = letterAt(name, 'R'), gi = letterAt(name, 'G'), bi = letterAt(name, 'B');
      const int32_t ai = letterAt(name, 'A');
      plane0_.assign(static_cast<size_t>(4 * w * h), 0);
      for (int32_t i = 0; i < w * h; ++i) {
        plane0_[4 * i + ri] = p.r[i];
        plane0_[4 * i + gi] = p.g[i];
        plane0_[4 * i + bi] = p.b[i];
        // Alpha gets a fixed value unrelated to the picture, so an encoder that took it for a
        // colour channel would produce visibly different samples.
        plane0_[4 * i + ai] = 0x5A;
      }
    } else if (format_ == QEL_FORMAT_YUV444_YUV) {
      plane0_.assign(static_cast<size_t>(3 * w * h), 0);
      for (int32_t i = 0; i < w * h; ++i) {
        plane0_[3 * i] = p.y[i];
        plane0_[3 * i + 1] = p.u[i];
        plane0_[3 * i + 2] = p.v[i];
      }
    } else if (format_ >= QEL_FORMAT_YUV422_YUYV && format_ <= QEL_FORMAT_YUV422_UVYY) {
      // Search just the last four letters: the "YUV422" prefix contains Y, U and V itself and
      // would match first.
      const std::string order = name.substr(name.size() - 4);
      const int32_t y0 = letterAt(order, 'Y'), y1 = letterAt(order, 'Y', 1);
      const int32_t ui = letterAt(order, 'U'), vi = letterAt(order, 'V');
      // Two bytes per stored pixel, counted on the even width, so a row ends on a whole four-byte
      // group.
      const int32_t stride = 2 * aw;
      plane0_.assign(static_cast<size_t>(stride * h), 0);
      for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
          // Two neighbouring pixels share one four-byte group. Column 5 lands in the group at byte
          // 8 and takes its second Y. Both pixels write the same U and V, and for an odd width the
          // last group's second Y stays 0.
          uint8_t* pair = &plane0_[static_cast<size_t>(r * stride + 4 * (c / 2))];
          pair[(c & 1) ? y1 : y0] = p.y[r * w + c];
          pair[ui] = p.u[r * p.cw + c / 2];
          pair[vi] = p.v[r * p.cw + c / 2];
        }
      }
    } else {
      // Planar and semiplanar: luma plane, then chroma.
      plane0_.assign(static_cast<size_t>(aw * ah), 0);
      // Rows are aw bytes apart in the plane but w apart in the picture. The padding column and
      // row of odd sizes keep their 0, so an encoder that read them as picture content would show
      // it.
      for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) plane0_[r * aw + c] = p.y[r * w + c];
      // ah is even for 4:2:0, so the division is exact and equals the picture's ch.
      const int32_t crows = isYuv420(format_) ? ah / 2 : h;
      const bool semi =
          format_ == QEL_FORMAT_YUV422_SEMIPLANAR || format_ == QEL_FORMAT_YUV420_SEMIPLANAR ||
          format_ == QEL_FORMAT_YVU422_SEMIPLANAR || format_ == QEL_FORMAT_YVU420_SEMIPLANAR;
      if (semi) {
        const bool vFirst =
            format_ == QEL_FORMAT_YVU422_SEMIPLANAR || format_ == QEL_FORMAT_YVU420_SEMIPLANAR;
        // A chroma row holds aw / 2 pairs of two bytes, which makes it as long as a luma row.
        plane1_.assign(static_cast<size_t>(aw * crows), 0);
        for (int32_t r = 0; r < p.ch; ++r) {
          for (int32_t c = 0; c < p.cw; ++c) {
            // U and V swap places within the pair when V comes first.
            plane1_[r * aw + 2 * c + (vFirst ? 1 : 0)] = p.u[r * p.cw + c];
            plane1_[r * aw + 2 * c + (vFirst ? 0 : 1)] = p.v[r * p.cw + c];
          }
        }
      } else {
        // Since aw is even, aw / 2 equals the picture's cw. A 5 x 5 picture in 4:2:0 has a 6 x 6
        // luma plane and two 3 x 3 chroma planes.
        plane1_.assign(static_cast<size_t>((aw / 2) * crows), 0);
        plane2_.assign(plane1_.size(), 0);
        for (int32_t r = 0; r < p.ch; ++r) {
          for (int32_t c = 0; c < p.cw; ++c) {
            plane1_[r * (aw / 2) + c] = p.u[r * p.cw + c];
            plane2_[r * (aw / 2) + c] = p.v[r * p.cw + c];
          }
        }
      }
    }
    // Taken last, because assign may reallocate a vector. Planes the format does not use are empty
    // and become null.
    image_.plane0 = plane0_.data();
    image_.plane1 = plane1_.empty() ? nullptr : plane1_.data();
    image_.plane2 = plane2_.empty() ? nullptr : plane2_.data();
  }

  int32_t format_;
  std::vector<uint8_t> plane0_, plane1_, plane2_;
  qel_Image image_{};
};

// The codec's own RGB to YCbCr weights (Q15, truncating), for pictures of
// the YUV formats made from RGB content.
inline void rgbToYcc(int32_t r, int32_t g, int32_t b, int32_t* y, int32_t* u, int32_t* v) {
  *y = (9798 * r + 19235 * g + 3735 * b) >> 15;
  *u = ((-5538 * r - 10846 * g + 16384 * b) >> 15) + 128;
  *v = ((16384 * r - 13730 * g - 2654 * b) >> 15) + 128;
}

// The content of an RGB picture in a format's terms: the RGB itself, or Y
// and chroma averaged over each chroma site's pixels.
inline Picture pictureFor(int32_t format, int32_t w, int32_t h, const std::vector<uint8_t>& rgb) {
  Picture p;
  p.width = w;
  p.height = h;
  if (isRgbFormat(format)) {
    for (int32_t i = 0; i < w * h; ++i) {
      p.r.push_back(rgb[3 * i]);
      p.g.push_back(rgb[3 * i + 1]);
      p.b.push_back(rgb[3 * i + 2]);
    }
    return p;
  }
  chromaSize(format, w, h, &p.cw, &p.ch);
  // Pixels per chroma site in each direction.
  const int32_t sx = isYuv42x(format) ? 2 : 1, sy = isYuv420(format) ? 2 : 1;
  // Sums of U and V and the number of pixels for each chroma site.
  std::vector<int32_t> us(static_cast<size_t>(p.cw * p.ch)), vs(us.size()), n(us.size());
  p.y.resize(static_cast<size_t>(w * h));
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      const uint8_t* px = &rgb[3 * (r * w + c)];
      int32_t y, u, v;
      rgbToYcc(px[0], px[1], px[2], &y, &u, &v);
      p.y[r * w + c] = static_cast<uint8_t>(y);
      // With 2 x 2 sites and cw = 3, the pixel at row 3, column 4 belongs to site 1 * 3 + 2 = 5.
      const int32_t k = (r / sy) * p.cw + c / sx;
      us[k] += u;
      vs[k] += v;
      n[k] += 1;
    }
  }
  for (size_t k = 0; k < us.size(); ++k) {
    // A rounded mean: 100, 101, 101, 101 sum to 403, and (403 + 2) / 4 gives 101. Sites at an odd
    // edge cover fewer pixels, so the divisor is the counted number, not a fixed 4. It is at least
    // 1, as chromaSize creates no site without a pixel.
    p.u.push_back(static_cast<uint8_t>((us[k] + n[k] / 2) / n[k]));
    p.v.push_back(static_cast<uint8_t>((vs[k] + n[k] / 2) / n[k]));
  }
  return p;
}

// A smooth picture with some texture, RGB, deterministic.
inline std::vector<uint8_t> syntheticRgb(int32_t w, int32_t h, uint32_t seed) {
  // The C++ standard fixes this generator's output for a given seed, so the noise repeats across
  // library implementations.
  std::mt19937 rng(seed);
  std::vector<uint8_t> rgb(static_cast<size_t>(3 * w * h));
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      const double fx = c / 9.0, fy = r / 7.0;
      // Noise from -4 to 4, one value shared by the three channels of a pixel.
      const int32_t noise = static_cast<int32_t>(rng() % 9) - 4;
      const int32_t vals[3] = {
          static_cast<int32_t>(128 + 90 * std::sin(fx) * std::cos(fy * 0.7)) + noise,
          static_cast<int32_t>(120 + 80 * std::cos(fx * 0.5 + fy)) + noise,
          static_cast<int32_t>(110 + 100 * std::sin(fy * 0.9 - fx * 0.3)) + noise};
      for (int k = 0; k < 3; ++k)
        rgb[3 * (r * w + c) + k] =
            static_cast<uint8_t>(vals[k] < 0 ? 0 : (vals[k] > 255 ? 255 : vals[k]));
    }
  }
  return rgb;
}

// ---- Segments -------------------------------------------------------------------

struct Segment {
  uint32_t marker;  // 0xFFxx
  size_t offset;    // of the marker
  uint32_t length;  // the length field (0 for SOI and EOI)
};

// The marker segments of a file up to SOS (entropy data is not walked).
inline std::vector<Segment> segmentsUpToScan(const std::vector<uint8_t>& f) {
  std::vector<Segment> list;
  size_t at = 0;
  // A marker needs two bytes; a shorter tail ends the walk.
  while (at + 2 <= f.size()) {
    const uint32_t marker = (f[at] << 8) | f[at + 1];
    if (marker == 0xFFD8 || marker == 0xEED8) {
      list.push_back({marker, at, 0});
      at += 2;
      continue;
    }
    // The length field would lie past the end, so the list ends with the segments found so far.
    if (at + 4 > f.size()) break;
    const uint32_t length = (f[at + 2] << 8) | f[at + 3];
    list.push_back({marker, at, length});
    // SOS is listed before the walk stops, because entropy data follows it and cannot be skipped
    // by length.
    if (marker == 0xFFDA) break;
    // The length counts its own two bytes but not the marker. A segment at offset 20 with length
    // 67 is followed by one at 89.
    at += 2 + length;
  }
  return list;
}

// Returns the first match, or null when there is none. The pointer leads into the list, so the
// list must outlive it and stay unmodified.
inline const Segment* findSegment(const std::vector<Segment>& list, uint32_t marker) {
  for (const Segment& s : list)
    if (s.marker == marker) return &s;
  return nullptr;
}

// ---- Independent baseline decoder -------------------------------------------------

struct Decoded {
  std::string error;  // empty when the file decoded cleanly to its EOI
  int32_t width = 0, height = 0, components = 0;
  int32_t h[3] = {0, 0, 0}, v[3] = {0, 0, 0}, tq[3] = {0, 0, 0};
  int32_t quant[4][64] = {};      // natural order (row-major, row = vertical)
  std::vector<uint8_t> plane[3];  // full resolution, chroma replicated
};

// Reads headers into tables_ and out_, then decodes the scan through one bit reader. Errors do not
// throw: the first one is kept in out_.error, and the loops test that string to stop.
class BaselineDecoder {
 public:
  // A start offset allows decoding a JPEG stream that sits inside a larger buffer. The decoder
  // refers to the file without copying it, and does not outlive this call.
  static Decoded decode(const std::vector<uint8_t>& file, size_t start = 0) {
    BaselineDecoder d(file, start);
    d.run();
    return d.out_;
  }

 private:
  struct Table {
    // Indexed by code length, 1 to 16: the largest code of that length, or -1 when it has none.
    int32_t maxCode[18];
    // Index in values of the first symbol with this code length.
    int32_t valPtr[17];
    int32_t minCode[17];
    std::vector<uint8_t> values;
    bool defined = false;
  };

  BaselineDecoder(const std::vector<uint8_t>& f, size_t start) : f_(f), at_(start) {}

  bool fail(const std::string& why) {
    // Later errors are mostly consequences of the first, so they do not replace it.
    if (out_.error.empty()) out_.error = why;
    return false;
  }
  // Past the end it records the error and yields 0 without moving, so callers can finish a field
  // and check afterwards.
  uint32_t u8() { return at_ < f_.size() ? f_[at_++] : (fail("truncated"), 0); }
  uint32_t u16() {
    // Read in its own statement, because C++ does not fix which operand of | is evaluated first.
    const uint32_t hi = u8();
    return (hi << 8) | u8();
  }

  void run() {
    if (u16() != 0xFFD8) {
      fail("no SOI");
      return;
    }
    while (out_.error.empty()) {
      const uint32_t marker = u16();
      // The one exit without an error. A file that stops early yields zeros here and fails
      // instead.
      if (marker == 0xFFD9) return;
      const uint32_t length = u16();
      // The length includes its own two bytes, which have just been read.
      const size_t end = at_ + length - 2;
      if (length < 2 || end > f_.size()) {
        fail("bad segment length");
        return;
      }
      switch (marker) {
        // One segment may hold several tables back to back.
        case 0xFFDB:
          while (at_ < end && out_.error.empty()) readDqt();
          break;
        case 0xFFC4:
          while (at_ < end && out_.error.empty()) readDht();
          break;
        case 0xFFC0:
          readSof();
          break;
        case 0xFFDA:
          readSos();
          // The entropy data lies beyond the length of the SOS segment, so decoding simply goes on
          // from where readSos stopped.
          decodeScan();
          if (!out_.error.empty()) return;
          continue;  // at_ stands at the marker after the scan
        default:
          // Application segments (0xFFE0 to 0xFFEF) and comments are skipped. Other markers fail,
          // including progressive frames and restart intervals, which this decoder does not
          // handle.
          if ((marker & 0xFFF0) != 0xFFE0 && marker != 0xFFFE) {
            fail("unexpected marker");
            return;
          }
          break;
      }
      // Continue at the declared end, whatever part of the segment was consumed.
      at_ = end;
    }
  }

  void readDqt() {
    const uint32_t pq = u8();
    // The high four bits give the precision, where 0 means 8-bit entries, and the low four the
    // table number, 0 to 3.
    if ((pq >> 4) != 0 || (pq & 15) > 3) {
      fail("bad DQT");
      return;
    }
    // The file lists entries in zigzag order; storing them in natural order lets decodeBlock index
    // them like the coefficients.
    for (int k = 0; k < 64; ++k) out_.quant[pq & 15][zigzag()[k]] = static_cast<int32_t>(u8());
  }

  void readDht() {
    const uint32_t tc = u8();
    // The first index is the table class, 0 for DC and 1 for AC, and the second the table number.
    Table& t = tables_[(tc >> 4) & 1][tc & 3];
    int32_t counts[17] = {};
    int32_t total = 0;
    for (int l = 1; l <= 16; ++l) total += counts[l] = static_cast<int32_t>(u8());
    t.values.clear();
    for (int i = 0; i < total; ++i) t.values.push_back(static_cast<uint8_t>(u8()));
    // ITU-T T.81 C.2 and F.2.2.3.
    int32_t code = 0, k = 0;
    // Codes of one length are consecutive, and a shift leads to the next length. With one code of
    // length 2 and five of length 3, length 2 has code 0, and length 3 runs from 2 to 6, its
    // symbols starting at index 1.
    for (int l = 1; l <= 16; ++l) {
      t.valPtr[l] = k;
      t.minCode[l] = code;
      code += counts[l];
      k += counts[l];
      t.maxCode[l] = counts[l] ? code - 1 : -1;
      code <<= 1;
    }
    t.maxCode[17] = 0x7FFFFFFF;
    t.defined = true;
  }

  void readSof() {
    if (u8() != 8) fail("precision");
    out_.height = static_cast<int32_t>(u16());
    out_.width = static_cast<int32_t>(u16());
    out_.components = static_cast<int32_t>(u8());
    if (out_.components != 1 && out_.components != 3) {
      fail("components");
      return;
    }
    for (int c = 0; c < out_.components; ++c) {
      // Component numbers must be 1, 2, 3 in that order, which lets the rest of the decoder use
      // plain array indexes.
      if (u8() != static_cast<uint32_t>(c + 1)) fail("component id");
      const uint32_t hv = u8();
      out_.h[c] = static_cast<int32_t>(hv >> 4);
      out_.v[c] = static_cast<int32_t>(hv & 15);
      out_.tq[c] = static_cast<int32_t>(u8());
    }
  }

  void readSos() {
    const uint32_t n = u8();
    if (static_cast<int32_t>(n) != out_.components) fail("scan components");
    for (uint32_t i = 0; i < n; ++i) {
      // The component selector is passed over: entry i is taken to describe frame component i.
      u8();
      const uint32_t t = u8();
      dc_[i] = static_cast<int32_t>(t >> 4);
      ac_[i] = static_cast<int32_t>(t & 15);
    }
    // A baseline scan covers coefficients 0 to 63 with no successive approximation.
    if (u8() != 0 || u8() != 63 || u8() != 0) fail("spectral selection");
  }

  // Entropy data, bit by bit, stuffing removed; a marker ends it.
  int32_t bit() {
    // Load the next byte when the current one is used up.
    if (bitsLeft_ == 0) {
      if (at_ >= f_.size()) return fail("entropy data runs out"), 0;
      uint32_t b = f_[at_];
      // An 0xFF data byte is followed by a stuffed 0x00, and both are consumed as one byte of
      // data. Any other follower is a marker, which must not appear before the blocks are
      // complete.
      if (b == 0xFF) {
        if (at_ + 1 >= f_.size() || f_[at_ + 1] != 0x00) return fail("marker inside scan"), 0;
        at_ += 2;
      } else {
        at_ += 1;
      }
      byte_ = b;
      bitsLeft_ = 8;
    }
    --bitsLeft_;
    // Bits leave each byte from the highest to the lowest.
    return static_cast<int32_t>((byte_ >> bitsLeft_) & 1);
  }
  int32_t bits(int32_t n) {
    int32_t v = 0;
    for (int32_t i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // Maps the raw bits to a signed value: the lower half of the range stands for negatives. With
  // size 3, 5 stays 5, while 2 becomes 2 - 8 + 1 = -5.
  int32_t extend(int32_t v, int32_t size) {
    return size == 0 ? 0 : (v < (1 << (size - 1)) ? v - (1 << size) + 1 : v);
  }
  int32_t symbol(const Table& t) {
    if (!t.defined) return fail("missing table"), 0;
    int32_t code = bit();
    // Grows the code bit by bit until it falls within the range of its length. With the table
    // traced in readDht, the bits 0, 1, 1 miss at lengths 1 and 2, then give 3, which lies in 2 to
    // 6 and selects index 1 + 3 - 2 = 2.
    for (int l = 1; l <= 16; ++l) {
      if (t.maxCode[l] >= 0 && code <= t.maxCode[l] && code >= t.minCode[l])
        return t.values[static_cast<size_t>(t.valPtr[l] + code - t.minCode[l])];
      code = (code << 1) | bit();
      // Without this the loop would go on matching the zero bits returned after an error.
      if (!out_.error.empty()) return 0;
    }
    return fail("bad code"), 0;
  }

  // Decodes one 8 x 8 block into unrounded samples. pred carries the DC value from the component's
  // previous block and is updated here.
  void decodeBlock(int32_t comp, int32_t* pred, double* samples) {
    int32_t coef[64] = {};
    const int32_t s = symbol(tables_[0][dc_[comp]]);
    if (s > 11) fail("DC category");
    *pred += extend(bits(s), s);
    coef[0] = *pred;
    // k is the zigzag position, starting after the DC coefficient.
    for (int k = 1; k < 64 && out_.error.empty();) {
      const int32_t rs = symbol(tables_[1][ac_[comp]]);
      // The high four bits count the zeros to skip, the low four the bits of the value. At k = 1,
      // 0x23 skips to 3, reads three bits into natural index 16 and leaves k at 4.
      const int32_t r = rs >> 4, size = rs & 15;
      if (size == 0) {
        if (r == 15) {
          // Sixteen zeros with no value after them.
          k += 16;
          continue;
        }
        break;  // EOB
      }
      k += r;
      // Checked before zigzag() is indexed, as a run in a damaged file could reach beyond 63.
      if (k > 63) {
        fail("run past the block");
        return;
      }
      coef[zigzag()[k]] = extend(bits(size), size);
      ++k;
    }
    const int32_t* q = out_.quant[out_.tq[comp]];
    // Direct inverse DCT, slow but simple, with dequantization in the same sum. A lone DC of 4
    // with quantizer 16 gives 64 * 0.5 / 4 = 8, so each sample is 136 after the level shift.
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        double sum = 0;
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u)
            sum += cosTable()[u][x] * cosTable()[v][y] * coef[8 * v + u] * q[8 * v + u];
        samples[8 * y + x] = sum / 4 + 128;
      }
    }
  }

  void decodeScan() {
    // Bad headers must not reach the divisions and allocations below.
    if (!out_.error.empty()) return;
    const int32_t n = out_.components;
    int32_t hmax = 1, vmax = 1;
    for (int c = 0; c < n; ++c) {
      hmax = std::max(hmax, out_.h[c]);
      vmax = std::max(vmax, out_.v[c]);
    }
    // With a single component the sampling factors do not change the block order, so the stored
    // ones are overwritten with 1, also in the result.
    if (n == 1) hmax = vmax = out_.h[0] = out_.v[0] = 1;  // one block per MCU
    const int32_t mw = 8 * hmax, mh = 8 * vmax;
    // Partial MCUs at the right and bottom edges are coded in full, so the counts round up: 17
    // pixels with 16-pixel MCUs need 2 columns.
    const int32_t cols = (out_.width + mw - 1) / mw, rows = (out_.height + mh - 1) / mh;
    for (int c = 0; c < n; ++c)
      out_.plane[c].assign(static_cast<size_t>(out_.width * out_.height), 0);
    // One DC predictor per component, running through the whole scan.
    int32_t pred[3] = {0, 0, 0};
    double samples[64];
    for (int32_t my = 0; my < rows && out_.error.empty(); ++my) {
      for (int32_t mx = 0; mx < cols && out_.error.empty(); ++mx) {
        for (int c = 0; c < n; ++c) {
          // How many output pixels a sample covers in each direction: 2 for chroma in 4:2:0, 1 for
          // luma.
          const int32_t sx = hmax / out_.h[c], sy = vmax / out_.v[c];
          for (int32_t by = 0; by < out_.v[c]; ++by) {
            for (int32_t bx = 0; bx < out_.h[c]; ++bx) {
              decodeBlock(c, &pred[c], samples);
              for (int32_t y = 0; y < 8 * sy; ++y) {
                for (int32_t x = 0; x < 8 * sx; ++x) {
                  // In a 16-pixel MCU at mx = 1, the second luma block (bx = 1, sx = 1) starts at
                  // 16 + 8 = 24, while the chroma block (sx = 2) covers 16 to 31.
                  const int32_t px = mx * mw + (8 * bx) * sx + x;
                  const int32_t py = my * mh + (8 * by) * sy + y;
                  // Drops the padding samples of edge MCUs.
                  if (px >= out_.width || py >= out_.height) continue;
                  const double s = samples[8 * (y / sy) + x / sx];
                  const long r = std::lround(s);
                  out_.plane[c][py * out_.width + px] =
                      static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
                }
              }
            }
          }
        }
      }
    }
    // The scan ends with 1-bits up to the byte boundary and the EOI marker.
    while (bitsLeft_ > 0 && out_.error.empty())
      if (bit() != 1) fail("padding is not 1-bits");
    // The marker is checked but not consumed, so run reads it next and returns.
    if (out_.error.empty() && (at_ + 2 > f_.size() || f_[at_] != 0xFF || f_[at_ + 1] != 0xD9))
      fail("scan not followed by EOI");
  }

  static const std::array<int32_t, 64>& zigzag() {
    static const std::array<int32_t, 64> z = [] {
      std::array<int32_t, 64> t{};
      int k = 0;
      // Walks the 15 diagonals, where row + col = d. Even ones run up to the right and odd ones
      // down to the left, giving 0, 1, 8, 16, 9, 2 at the start.
      for (int d = 0; d < 15; ++d) {
        for (int i = 0; i < 8; ++i) {
          const int row = d % 2 == 0 ? d - i : i, col = d - row;
          if (row < 0 || row > 7 || col < 0 || col > 7) continue;
          t[k++] = 8 * row + col;
        }
      }
      return t;
    }();
    return z;
  }
  static const std::array<std::array<double, 8>, 8>& cosTable() {
    static const std::array<std::array<double, 8>, 8> t = [] {
      std::array<std::array<double, 8>, 8> c{};
      for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x)
          c[u][x] = (u == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * u * M_PI / 16);
      return c;
    }();
    return t;
  }

  // The caller's buffer, not a copy.
  const std::vector<uint8_t>& f_;
  size_t at_;
  Decoded out_;
  Table tables_[2][4];
  int32_t dc_[3] = {0, 0, 0}, ac_[3] = {0, 0, 0};
  // The byte being read and how many of its bits are still unread.
  uint32_t byte_ = 0;
  int32_t bitsLeft_ = 0;
};

// ---- Comparisons --------------------------------------------------------------

inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Both inputs must have the same size, as the loop runs over the length of a.
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  // Identical inputs would divide by zero, so they get a fixed high value.
  if (sum == 0) return 99.0;
  // If each sample is off by 1, the mean square error is 1 and the result is about 48.13 dB.
  return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

// Interleaved RGB of a decoded colour picture (JFIF full-range conversion).
inline std::vector<uint8_t> decodedRgb(const Decoded& d) {
  std::vector<uint8_t> rgb;
  for (int32_t i = 0; i < d.width * d.height; ++i) {
    // Needs three components. The chroma planes are already at full resolution, so one index fits
    // the three planes.
    const double y = d.plane[0][i], cb = d.plane[1][i] - 128.0, cr = d.plane[2][i] - 128.0;
    const double vals[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
    for (double v : vals) {
      const long r = std::lround(v);
      rgb.push_back(static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r)));
    }
  }
  return rgb;
}

}  // namespace jpeg_enc_test
