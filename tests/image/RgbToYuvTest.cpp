// RGB to YUV conversions in both copies: every conversion on guarded images
// against a per-pixel model that places each byte where its layout puts it,
// for sizes that fit and sizes that must be refused; the rectangle forms;
// the worked examples of the colour formula and of the chroma siting.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "image/ImageRgbToYuv.h"

namespace {

using convert_test::Copy;
using convert_test::TestImage;

// The lookup may return null, and building a std::string from a null pointer is undefined, so such
// a format becomes "?". The model searches these names for channel letters, so they matter to the
// expected bytes as well as to failure messages.
std::string nameOf(int32_t f) {
  const char* name = qel_kst_tak_Image_getImageFormatStr(f);
  return name != nullptr ? name : "?";
}

// ---- Model -----------------------------------------------------------------

struct Px {
  // Channels are held as int32_t rather than bytes so that two pixels can be summed (up to 510)
  // and multiplied by the weights without wrapping.
  int32_t r, g, b;
};
struct UV {
  int32_t u, v;
};

// The weights 9798, 19235 and 3735 add up to 32768, so a grey pixel keeps its own value: 128 gives
// exactly 128 and 255 gives 255. The result therefore stays within a byte and needs no clamp.
// Fractions are dropped: red 255 gives 2498490 >> 15 = 76.
int32_t lumaModel(Px p) {
  return (9798 * p.r + 19235 * p.g + 3735 * p.b) >> 15;
}
// Each row of weights adds up to zero, so greys give 128 for both components. The shift must round
// negative values down, not toward zero: red 255 has u = -1412190 >> 15 = -44, then 84. The
// extremes are -128 and 127 before the offset, so results lie in 0 to 255 without clamping.
UV chromaModel(int32_t r, int32_t g, int32_t b, int32_t shift) {
  return {((-5538 * r - 10846 * g + 16384 * b) >> shift) + 128,
          ((16384 * r - 13730 * g - 2654 * b) >> shift) + 128};
}
// The two pixels are summed first and the extra shift bit halves the sum, so there is a single
// rounding. Red beside blue gives u = 2765730 >> 16 = 42, then 170, while averaging the finished
// values 84 and 255 would give 169.
UV pairModel(Px a, Px b) {
  return chromaModel(a.r + b.r, a.g + b.g, a.b + b.b, 16);
}
// Shift 15 matches a single pixel's sum, which is half the size of a pair's. Two equal pixels
// through pairModel give the same result as one pixel here.
UV pixelModel(Px a) {
  return chromaModel(a.r, a.g, a.b, 15);
}

// How a family reads its source pixels.
enum class Family {
  kRgbAddress,  // bytes 0, 1, 2 as R, G, B
  kRgbIndexed,  // the positions of "RGB888" or "BGR888", else all at byte 0
  kFourByte,    // the positions the name gives, "BGRA8888" for other formats
  kRgb565,
};

// Returns the index of the given occurrence, counted from 0. The counter goes down only on a
// matching letter, because && skips the decrement otherwise: 'Y' with occurrence 1 in "YUYV" gives
// 2. A missing letter gives -1, and callers use the result directly as an offset, so the name must
// contain the letter.
int32_t letterAt(const std::string& s, char c, int occurrence = 0) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == c && occurrence-- == 0) return int32_t(i);
  }
  return -1;
}

template <class ImageT>
Px readModel(TestImage<ImageT>& src, Family family, int32_t x, int32_t y) {
  const uint8_t* row = src.row(y);
  const int32_t f = src->format;
  switch (family) {
    // The format is deliberately not consulted: a BGR888 source has its byte 0 taken as red too.
    // This is what separates the family from kRgbIndexed, which swaps the ends for BGR888.
    case Family::kRgbAddress:
      return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case Family::kRgbIndexed: {
      const uint8_t* p = row + 3 * x;
      if (f == QEL_FORMAT_RGB888) return {p[0], p[1], p[2]};
      if (f == QEL_FORMAT_BGR888) return {p[2], p[1], p[0]};
      // With all three channels equal, luma is that byte itself and both chroma values are 128.
      return {p[0], p[0], p[0]};
    }
    case Family::kFourByte: {
      // Formats 3 to 14 are read through their own names, so a name starting "ARGB" puts red at
      // byte 1 and blue at byte 3. Other formats use the fixed order, with blue at byte 0 and red
      // at byte 2.
      const std::string name = f >= 3 && f <= 14 ? nameOf(f) : "BGRA";
      const uint8_t* p = row + 4 * x;
      return {p[letterAt(name, 'R')], p[letterAt(name, 'G')], p[letterAt(name, 'B')]};
    }
    case Family::kRgb565: {
      // The pixel is a 16-bit word stored low byte first. Each channel is moved to the top of its
      // byte and the low bits stay zero rather than being filled by repetition, so full red 0xF800
      // reads as 248, not 255.
      const int32_t w = row[2 * x] | row[2 * x + 1] << 8;
      return {(w >> 8) & 0xF8, (w >> 3) & 0xFC, (w << 3) & 0xF8};
    }
  }
  return {};
}

// Planar layouts keep U and V in planes 1 and 2, semiplanar ones alternate them in plane 1, and
// interleaved ones keep everything in plane 0. The Yvu names put V before U. The 420 layouts hold
// one chroma row for two luma rows.
enum class Layout {
  k422Planar,
  k422Semi,
  kYvu422Semi,
  k420Planar,
  k420Semi,
  kYvu420Semi,
  k444Planar,
  k422Interleaved,
  k444Interleaved,
};

// The last pixel of an odd 4:2:2 interleaved row.
enum class Lone { kOwnChroma, kRepeatGroup };

// Right and bottom are exclusive, so left equal to right is an empty region. The pairing in
// convertModel starts at left, which must be even for the 4:2:2 and 4:2:0 layouts because chroma
// positions are computed from x.
struct Region {
  int32_t left, top, right, bottom;
};

// Writes what the conversion of region r must produce into exp.
template <class ImageT>
void convertModel(TestImage<ImageT>& exp, TestImage<ImageT>& src, Family family, Layout layout,
                  Region r, Lone lone = Lone::kOwnChroma) {
  // The layout is reduced to three independent questions: whether chroma rows are halved, whether
  // U and V have separate planes, and which of them comes first. The write code below then needs
  // no branch for each layout.
  const bool half =
      layout == Layout::k420Planar || layout == Layout::k420Semi || layout == Layout::kYvu420Semi;
  const bool planar = layout == Layout::k422Planar || layout == Layout::k420Planar;
  const bool vFirst = layout == Layout::kYvu422Semi || layout == Layout::kYvu420Semi;
  // The part after the underscore spells the byte order, so "YUV422_UYVY" gives "UYVY". Only the
  // interleaved layouts look letters up in it.
  const std::string suffix = nameOf(exp->format).substr(nameOf(exp->format).find('_') + 1);
  auto read = [&](int32_t x, int32_t y) { return readModel(src, family, x, y); };
  for (int32_t y = r.top; y < r.bottom; ++y) {
    // 4:4:4 layouts give each pixel its own chroma, so there is no pairing, no odd-width case and
    // no even left edge to respect.
    if (layout == Layout::k444Interleaved || layout == Layout::k444Planar) {
      for (int32_t x = r.left; x < r.right; ++x) {
        const Px p = read(x, y);
        const UV c = pixelModel(p);
        if (layout == Layout::k444Planar) {
          exp.row(y, 0)[x] = uint8_t(lumaModel(p));
          exp.row(y, 1)[x] = uint8_t(c.u);
          exp.row(y, 2)[x] = uint8_t(c.v);
        } else {
          // A group is three bytes per pixel, and the suffix tells which byte holds which
          // component, so one branch serves the different orders.
          uint8_t* g = exp.row(y) + 3 * x;
          g[letterAt(suffix, 'Y')] = uint8_t(lumaModel(p));
          g[letterAt(suffix, 'U')] = uint8_t(c.u);
          g[letterAt(suffix, 'V')] = uint8_t(c.v);
        }
      }
      continue;
    }
    // The loop steps over pairs. For the last pixel of an odd width p1 repeats p0 and the chroma
    // is the pixel's own. The test for a partner uses the region's edge, not the image's, so a
    // neighbour outside the region never influences the result.
    for (int32_t x = r.left; x < r.right; x += 2) {
      const bool pair = x + 1 < r.right;
      const Px p0 = read(x, y);
      const Px p1 = pair ? read(x + 1, y) : p0;
      const UV c = pair ? pairModel(p0, p1) : pixelModel(p0);
      if (layout == Layout::k422Interleaved) {
        // Two pixels share four bytes, so the pair at x starts at byte 2 * x. A lone pixel still
        // fills a complete group: in a row 5 pixels wide, x = 4 writes bytes 8 to 11, and the row
        // needs room for 12.
        uint8_t* g = exp.row(y) + 2 * x;
        // The previous group is already in exp because the row is filled from left to right. When
        // the region starts at this pixel there is no group of its own to copy, so the lone pixel
        // falls through to its own chroma.
        if (!pair && lone == Lone::kRepeatGroup && x > r.left) {
          std::memcpy(g, g - 4, 4);
          continue;
        }
        g[letterAt(suffix, 'Y', 0)] = uint8_t(lumaModel(p0));
        g[letterAt(suffix, 'Y', 1)] = uint8_t(lumaModel(p1));
        g[letterAt(suffix, 'U')] = uint8_t(c.u);
        g[letterAt(suffix, 'V')] = uint8_t(c.v);
        continue;
      }
      exp.row(y, 0)[x] = uint8_t(lumaModel(p0));
      if (pair) exp.row(y, 0)[x + 1] = uint8_t(lumaModel(p1));
      // Chroma is taken from even image rows alone, with no averaging of two rows. The parity is
      // that of the absolute row, not of the distance from r.top: a region starting at row 1
      // writes luma there, and its first chroma comes from row 2 into chroma row 1.
      if (half && y % 2 != 0) continue;
      const int32_t cy = half ? y / 2 : y;
      if (planar) {
        exp.row(cy, 1)[x / 2] = uint8_t(c.u);
        exp.row(cy, 2)[x / 2] = uint8_t(c.v);
      } else {
        // x is even, so it is also the byte offset of the pair's two chroma bytes in the shared
        // plane. A lone pixel writes both of them: at width 3, x = 2 fills bytes 2 and 3.
        exp.row(cy, 1)[x + (vFirst ? 1 : 0)] = uint8_t(c.u);
        exp.row(cy, 1)[x + (vFirst ? 0 : 1)] = uint8_t(c.v);
      }
    }
  }
}

// ---- Conversions under test ----------------------------------------------------

// Which pixels a whole-image conversion covers.
enum class Extent {
  kRounded,            // the source, right down to even unless it is the destination's width
  kDstWidthSrcHeight,  // destination width x source height
  kSource,             // the source
};

// Gives the region a conversion should cover, which may exceed either image; the caller decides
// from that whether a refusal is expected. Under kRounded a source 7 wide gives 6 columns for a
// destination 9 wide, but 7 for one that is also 7 wide.
Region regionOf(Extent e, int32_t sw, int32_t sh, int32_t dw) {
  if (e == Extent::kDstWidthSrcHeight) return {0, 0, dw, sh};
  if (e == Extent::kRounded && sw != dw) return {0, 0, sw & ~1, sh};
  return {0, 0, sw, sh};
}

// One row of the table that drives the tests: the call, how its source is read, the formats to try
// and how the result is laid out. A std::function holds both plain functions and the lambdas that
// bind a null rectangle.
template <class ImageT>
struct Conversion {
  const char* name;
  std::function<QelResult(ImageT*, const ImageT*)> run;
  Family family;
  std::vector<int32_t> sources;
  std::vector<int32_t> destinations;
  Layout layout;
  Extent extent;
  Lone lone = Lone::kOwnChroma;
};

// Both ends are included, so range(15, 22) yields eight formats and range(29, 34) six.
std::vector<int32_t> range(int32_t lo, int32_t hi) {
  std::vector<int32_t> v;
  for (int32_t f = lo; f <= hi; ++f) v.push_back(f);
  return v;
}

// These lists are shared by both tables. The three-byte list has both channel orders so that
// families ignoring the format are told apart from those that honour it; the third indexed format
// is neither RGB888 nor BGR888 and reaches the fallback that reads byte 0 for all channels.
const std::vector<int32_t> kThreeByteSources = {QEL_FORMAT_RGB888, QEL_FORMAT_BGR888};
const std::vector<int32_t> kIndexedSources = {QEL_FORMAT_RGB888, QEL_FORMAT_BGR888,
                                              QEL_FORMAT_YUV444_YUV};
const std::vector<int32_t> kFourByteSources = {QEL_FORMAT_BGRA8888, QEL_FORMAT_RGBA8888,
                                               QEL_FORMAT_ARGB8888, QEL_FORMAT_AGBR8888,
                                               QEL_FORMAT_INT32};

// There is no general definition, only a specialization for each of the two image types; any other
// type would fail to link. Both specializations must be declared before the typed tests use them.
template <class ImageT>
std::vector<Conversion<ImageT>> conversions();

using Engine = qel_kst_tak_Image;
using Codec = qel_Image;

// In this table the three-byte 4:2:2 and 4:2:0 conversions follow the rounding rule, while the
// four-byte planar and semiplanar ones take the destination's width for 4:2:2 and the source's
// size for 4:2:0. The extent decides which size pairs must be refused, so it has to be set row by
// row.
template <>
std::vector<Conversion<Engine>> conversions() {
  using F = Family;
  using L = Layout;
  using E = Extent;
  const auto& rgb = kThreeByteSources;
  const auto& quad = kFourByteSources;
  return {
      {"Rgb888_toYuv422Interleaved", qel_kst_tak_ImageRgb888_toYuv422Interleaved, F::kRgbIndexed,
       kIndexedSources, range(15, 22), L::k422Interleaved, E::kRounded},
      {"Rgb888_toYuv422Planar",
       qel_kst_tak_ImageRgb888_toYuv422Planar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV422_PLANAR},
       L::k422Planar,
       E::kRounded},
      {"Rgb888_toYuv422Semiplanar",
       qel_kst_tak_ImageRgb888_toYuv422Semiplanar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV422_SEMIPLANAR},
       L::k422Semi,
       E::kRounded},
      {"Rgb888_toYvu422Semiplanar",
       qel_kst_tak_ImageRgb888_toYvu422Semiplanar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YVU422_SEMIPLANAR},
       L::kYvu422Semi,
       E::kRounded},
      {"Rgb888_toYuv420Planar",
       qel_kst_tak_ImageRgb888_toYuv420Planar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV420_PLANAR},
       L::k420Planar,
       E::kRounded},
      {"Rgb888_toYuv420Semiplanar",
       qel_kst_tak_ImageRgb888_toYuv420Semiplanar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV420_SEMIPLANAR},
       L::k420Semi,
       E::kRounded},
      {"Rgb888_toYvu420Semiplanar",
       qel_kst_tak_ImageRgb888_toYvu420Semiplanar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YVU420_SEMIPLANAR},
       L::kYvu420Semi,
       E::kRounded},
      {"Rgb888_toYuv444Interleaved", qel_kst_tak_ImageRgb888_toYuv444Interleaved, F::kRgbIndexed,
       kIndexedSources, range(29, 34), L::k444Interleaved, E::kSource},
      {"Rgb888_toYuv444Planar",
       qel_kst_tak_ImageRgb888_toYuv444Planar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV444_PLANAR},
       L::k444Planar,
       E::kSource},
      {"Uint8888_toYuv422Interleaved",
       [](Engine* d, const Engine* s) {
         // This function also takes a rectangle; null selects the whole image, which brings it to
         // the two-argument form the table stores.
         return qel_kst_tak_ImageUint8888_toYuv422Interleaved(d, s, nullptr);
       },
       F::kFourByte, quad, range(15, 22), L::k422Interleaved, E::kRounded},
      {"Uint8888_toYuv422Planar",
       qel_kst_tak_ImageUint8888_toYuv422Planar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV422_PLANAR},
       L::k422Planar,
       E::kDstWidthSrcHeight},
      {"Uint8888_toYuv422Semiplanar",
       qel_kst_tak_ImageUint8888_toYuv422Semiplanar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV422_SEMIPLANAR},
       L::k422Semi,
       E::kDstWidthSrcHeight},
      {"Uint8888_toYvu422Semiplanar",
       qel_kst_tak_ImageUint8888_toYvu422Semiplanar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YVU422_SEMIPLANAR},
       L::kYvu422Semi,
       E::kDstWidthSrcHeight},
      {"Uint8888_toYuv420Planar",
       qel_kst_tak_ImageUint8888_toYuv420Planar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV420_PLANAR},
       L::k420Planar,
       E::kSource},
      {"Uint8888_toYuv420Semiplanar",
       qel_kst_tak_ImageUint8888_toYuv420Semiplanar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV420_SEMIPLANAR},
       L::k420Semi,
       E::kSource},
      {"Uint8888_toYvu420Semiplanar",
       qel_kst_tak_ImageUint8888_toYvu420Semiplanar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YVU420_SEMIPLANAR},
       L::kYvu420Semi,
       E::kSource},
      {"Uint8888_toYuv444Interleaved", qel_kst_tak_ImageUint8888_toYuv444Interleaved, F::kFourByte,
       quad, range(29, 34), L::k444Interleaved, E::kSource},
      {"Uint8888_toYuv444Planar",
       qel_kst_tak_ImageUint8888_toYuv444Planar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV444_PLANAR},
       L::k444Planar,
       E::kSource},
      {"Rgb565_toYuv422Interleaved",
       [](Engine* d, const Engine* s) {
         // The RGB565 row is the one entry that repeats the previous group for an odd last pixel,
         // hence its explicit Lone value.
         return qel_kst_tak_ImageRgb565_toYuv422Interleaved(d, s, nullptr);
       },
       F::kRgb565,
       {QEL_FORMAT_RGB565},
       range(15, 22),
       L::k422Interleaved,
       E::kRounded,
       Lone::kRepeatGroup},
  };
}

// The names match those of the other table, but the extents differ: here the three-byte planar and
// semiplanar conversions behave like the four-byte ones, using the destination's width for 4:2:2
// and the source's size for 4:2:0. There is no RGB565 row.
template <>
std::vector<Conversion<Codec>> conversions() {
  using F = Family;
  using L = Layout;
  using E = Extent;
  const auto& rgb = kThreeByteSources;
  const auto& quad = kFourByteSources;
  return {
      {"Rgb888_toYuv422Interleaved",
       [](Codec* d, const Codec* s) { return qel_ImageRgb888_toYuv422Interleaved(d, s, nullptr); },
       F::kRgbIndexed, kIndexedSources, range(15, 22), L::k422Interleaved, E::kRounded},
      {"Rgb888_toYuv422Planar",
       qel_ImageRgb888_toYuv422Planar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV422_PLANAR},
       L::k422Planar,
       E::kDstWidthSrcHeight},
      {"Rgb888_toYuv422Semiplanar",
       qel_ImageRgb888_toYuv422Semiplanar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV422_SEMIPLANAR},
       L::k422Semi,
       E::kDstWidthSrcHeight},
      {"Rgb888_toYvu422Semiplanar",
       qel_ImageRgb888_toYvu422Semiplanar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YVU422_SEMIPLANAR},
       L::kYvu422Semi,
       E::kDstWidthSrcHeight},
      {"Rgb888_toYuv420Planar",
       qel_ImageRgb888_toYuv420Planar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV420_PLANAR},
       L::k420Planar,
       E::kSource},
      {"Rgb888_toYuv420Semiplanar",
       qel_ImageRgb888_toYuv420Semiplanar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV420_SEMIPLANAR},
       L::k420Semi,
       E::kSource},
      {"Rgb888_toYvu420Semiplanar",
       qel_ImageRgb888_toYvu420Semiplanar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YVU420_SEMIPLANAR},
       L::kYvu420Semi,
       E::kSource},
      {"Rgb888_toYuv444Interleaved", qel_ImageRgb888_toYuv444Interleaved, F::kRgbIndexed,
       kIndexedSources, range(29, 34), L::k444Interleaved, E::kSource},
      {"Rgb888_toYuv444Planar",
       qel_ImageRgb888_toYuv444Planar,
       F::kRgbAddress,
       rgb,
       {QEL_FORMAT_YUV444_PLANAR},
       L::k444Planar,
       E::kSource},
      {"Uint8888_toYuv422Interleaved",
       [](Codec* d, const Codec* s) {
         // Null again stands for the whole image, so the general tests never pass a rectangle
         // through this table.
         return qel_ImageUint8888_toYuv422Interleaved(d, s, nullptr);
       },
       F::kFourByte, quad, range(15, 22), L::k422Interleaved, E::kRounded},
      {"Uint8888_toYuv422Planar",
       qel_ImageUint8888_toYuv422Planar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV422_PLANAR},
       L::k422Planar,
       E::kDstWidthSrcHeight},
      {"Uint8888_toYuv422Semiplanar",
       qel_ImageUint8888_toYuv422Semiplanar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV422_SEMIPLANAR},
       L::k422Semi,
       E::kDstWidthSrcHeight},
      {"Uint8888_toYvu422Semiplanar",
       qel_ImageUint8888_toYvu422Semiplanar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YVU422_SEMIPLANAR},
       L::kYvu422Semi,
       E::kDstWidthSrcHeight},
      {"Uint8888_toYuv420Planar",
       qel_ImageUint8888_toYuv420Planar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV420_PLANAR},
       L::k420Planar,
       E::kSource},
      {"Uint8888_toYuv420Semiplanar",
       qel_ImageUint8888_toYuv420Semiplanar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV420_SEMIPLANAR},
       L::k420Semi,
       E::kSource},
      {"Uint8888_toYvu420Semiplanar",
       qel_ImageUint8888_toYvu420Semiplanar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YVU420_SEMIPLANAR},
       L::kYvu420Semi,
       E::kSource},
      {"Uint8888_toYuv444Interleaved", qel_ImageUint8888_toYuv444Interleaved, F::kFourByte, quad,
       range(29, 34), L::k444Interleaved, E::kSource},
      {"Uint8888_toYuv444Planar",
       qel_ImageUint8888_toYuv444Planar,
       F::kFourByte,
       quad,
       {QEL_FORMAT_YUV444_PLANAR},
       L::k444Planar,
       E::kSource},
  };
}

// A destination and its expected twin with the same random bytes.
template <class ImageT>
struct DstPair {
  TestImage<ImageT> dst;
  TestImage<ImageT> exp;
  DstPair(int32_t w, int32_t h, int32_t f, std::mt19937& rng, int32_t slack = 0)
      : dst(w, h, f, slack), exp(w, h, f, slack) {
    // The generator is copied before dst draws from it, so both images receive the same sequence.
    // Copied afterwards, it would fill exp with different bytes. The caller's generator advances
    // once, so the next pair gets new contents.
    std::mt19937 twin = rng;
    dst.randomize(rng);
    exp.randomize(twin);
  }
};

// The fixture holds no state; each typed test below runs once for each type in
// convert_test::Copies and builds its own images.
template <class ImageT>
class RgbToYuv : public ::testing::Test {};
TYPED_TEST_SUITE(RgbToYuv, convert_test::Copies, convert_test::CopyNames);

// Each combination is run on fresh random images. When the region does not fit, exp is left
// unconverted, so the same snapshot comparison that checks a result also proves that a refusal
// wrote nothing.
TYPED_TEST(RgbToYuv, EveryConversionMatchesTheModelOrIsRefusedUntouched) {
  std::mt19937 rng(71);
  struct Sizes {
    int32_t sw, sh, dw, dh;
  };
  // The first four sizes are equal pairs with even, odd and minimal dimensions. The others
  // separate the extents: 7x5 to 9x6 is refused under kDstWidthSrcHeight, which would read 9
  // columns; 9x7 to 7x9 fits under that rule alone, with 7 columns; 5x2 to 8x3 fits as 4 columns
  // when rounded and 5 as the source.
  const Sizes sizes[] = {{6, 4, 6, 4}, {7, 5, 7, 5}, {1, 1, 1, 1}, {2, 3, 2, 3},
                         {7, 5, 9, 6}, {9, 7, 7, 9}, {5, 2, 8, 3}};
  for (const auto& c : conversions<TypeParam>()) {
    for (int32_t sf : c.sources) {
      for (int32_t df : c.destinations) {
        for (const Sizes& s : sizes) {
          // Source and destination have different slack, so using one image's pitch for the other
          // would put rows in the wrong place.
          TestImage<TypeParam> src(s.sw, s.sh, sf, 3);
          src.randomize(rng);
          DstPair<TypeParam> d(s.dw, s.dh, df, rng, 2);
          const Region r = regionOf(c.extent, s.sw, s.sh, s.dw);
          // The region has to lie within both images, since it is read from one and written to the
          // other. The images themselves need not have equal sizes.
          const bool fits =
              r.right <= s.sw && r.right <= s.dw && r.bottom <= s.sh && r.bottom <= s.dh;
          if (fits) convertModel(d.exp, src, c.family, c.layout, r, c.lone);
          const auto srcBefore = src.snapshot();
          EXPECT_EQ(fits ? QEL_OK : QEL_ERROR_PARAM, c.run(d.dst.get(), src.get()))
              << c.name << " " << nameOf(sf) << " to " << nameOf(df) << " " << s.sw << "x" << s.sh
              << " to " << s.dw << "x" << s.dh;
          EXPECT_EQ(d.exp.snapshot(), d.dst.snapshot())
              << c.name << " " << nameOf(sf) << " to " << nameOf(df) << " " << s.sw << "x" << s.sh
              << " to " << s.dw << "x" << s.dh;
          EXPECT_EQ(srcBefore, src.snapshot());
        }
      }
    }
  }
}

// ---- Worked examples ------------------------------------------------------------

template <class ImageT>
void setRgb(TestImage<ImageT>& img, int32_t x, int32_t y, Px p) {
  uint8_t* q = img.row(y) + 3 * x;
  q[0] = uint8_t(p.r);
  q[1] = uint8_t(p.g);
  q[2] = uint8_t(p.b);
}

// if constexpr drops the branch not taken when the template is instantiated, so each image type is
// compiled only against its own function. A plain if would not compile, because the pointers do
// not match.
template <class ImageT>
QelResult toYuv444Interleaved(ImageT* d, const ImageT* s) {
  if constexpr (Copy<ImageT>::kEngine) {
    return qel_kst_tak_ImageRgb888_toYuv444Interleaved(d, s);
  } else {
    return qel_ImageRgb888_toYuv444Interleaved(d, s);
  }
}
// The engine has separate functions for the whole image and for a rectangle, and its rectangle
// form refuses null, so null is routed to the other one. The codec's single function accepts null
// itself.
template <class ImageT>
QelResult toYuv422Interleaved(ImageT* d, const ImageT* s, const RectInt32* r) {
  if constexpr (Copy<ImageT>::kEngine) {
    return r != nullptr ? qel_kst_tak_ImageRgb888_toYuv422Interleaved_withRect(d, s, r)
                        : qel_kst_tak_ImageRgb888_toYuv422Interleaved(d, s);
  } else {
    return qel_ImageRgb888_toYuv422Interleaved(d, s, r);
  }
}
template <class ImageT>
QelResult toYuv420Semiplanar(ImageT* d, const ImageT* s) {
  if constexpr (Copy<ImageT>::kEngine) {
    return qel_kst_tak_ImageRgb888_toYuv420Semiplanar(d, s);
  } else {
    return qel_ImageRgb888_toYuv420Semiplanar(d, s);
  }
}

TYPED_TEST(RgbToYuv, PrimaryColoursAndTheirChroma) {
  struct Case {
    Px rgb;
    int32_t y, u, v;
  };
  // Greys must have neutral chroma and the saturated colours reach the ends of the range. Yellow
  // is the sharpest case: its u is -4177920 >> 15, which is -127.5 rounded down to -128, giving 0;
  // rounding toward zero would give 1.
  const Case cases[] = {
      {{0, 0, 0}, 0, 128, 128},         {{255, 255, 255}, 255, 128, 128},
      {{128, 128, 128}, 128, 128, 128}, {{255, 0, 0}, 76, 84, 255},
      {{0, 255, 0}, 149, 43, 21},       {{0, 0, 255}, 29, 255, 107},
      {{255, 255, 0}, 225, 0, 148},
  };
  const int32_t n = int32_t(std::size(cases));
  TestImage<TypeParam> src(n, 1, QEL_FORMAT_RGB888);
  for (int32_t i = 0; i < n; ++i) setRgb(src, i, 0, cases[i].rgb);
  TestImage<TypeParam> yuv(n, 1, QEL_FORMAT_YUV444_YUV);
  ASSERT_EQ(QEL_OK, toYuv444Interleaved(yuv.get(), src.get()));
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* p = yuv.row(0) + 3 * i;
    EXPECT_EQ(cases[i].y, p[0]) << i;
    EXPECT_EQ(cases[i].u, p[1]) << i;
    EXPECT_EQ(cases[i].v, p[2]) << i;
  }
  // A pixel paired with itself has its own chroma; red beside blue averages.
  TestImage<TypeParam> pairs(4, 1, QEL_FORMAT_RGB888);
  setRgb(pairs, 0, 0, {255, 255, 0});
  setRgb(pairs, 1, 0, {255, 255, 0});
  setRgb(pairs, 2, 0, {255, 0, 0});
  setRgb(pairs, 3, 0, {0, 0, 255});
  TestImage<TypeParam> yuyv(4, 1, QEL_FORMAT_YUV422_YUYV);
  ASSERT_EQ(QEL_OK, toYuv422Interleaved(yuyv.get(), pairs.get(), nullptr));
  // The order is Y, U, Y, V. The yellow pair keeps 0 and 148. For red beside blue, v is 3501150 >>
  // 16 = 53, then 181, and the two lumas 76 and 29 stay separate.
  const uint8_t expect[8] = {225, 0, 225, 148, 76, 170, 29, 181};
  EXPECT_EQ(0, std::memcmp(expect, yuyv.row(0), 8));
}

TYPED_TEST(RgbToYuv, Nv12ChromaComesFromTheEvenRowAndALonePixel) {
  // 3 x 2, row 0 red, red, blue: chroma row 0 is the red pair's (84, 255),
  // then the lone blue pixel's own (255, 107); row 1 writes luma only.
  std::mt19937 rng(72);
  TestImage<TypeParam> src(3, 2, QEL_FORMAT_RGB888);
  // The random fill stays in row 1, since row 0 is overwritten next. If row 1 entered the chroma,
  // the expected bytes below would not come out.
  src.randomize(rng);
  setRgb(src, 0, 0, {255, 0, 0});
  setRgb(src, 1, 0, {255, 0, 0});
  setRgb(src, 2, 0, {0, 0, 255});
  TestImage<TypeParam> nv12(3, 2, QEL_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_EQ(QEL_OK, toYuv420Semiplanar(nv12.get(), src.get()));
  // Three pixels need four chroma bytes: one U, V pair for the first two pixels and one for the
  // third.
  const uint8_t chroma[4] = {84, 255, 255, 107};
  EXPECT_EQ(0, std::memcmp(chroma, nv12.row(0, 1), 4));
  EXPECT_EQ(76, nv12.row(0)[0]);
  EXPECT_EQ(29, nv12.row(0)[2]);
  for (int32_t x = 0; x < 3; ++x) {
    const uint8_t* p = src.row(1) + 3 * x;
    EXPECT_EQ(lumaModel({p[0], p[1], p[2]}), nv12.row(1)[x]);
  }

  // A block with a red upper row and a blue lower one has red's chroma.
  TestImage<TypeParam> block(2, 2, QEL_FORMAT_RGB888);
  for (int32_t x = 0; x < 2; ++x) {
    setRgb(block, x, 0, {255, 0, 0});
    setRgb(block, x, 1, {0, 0, 255});
  }
  TestImage<TypeParam> out(2, 2, QEL_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_EQ(QEL_OK, toYuv420Semiplanar(out.get(), block.get()));
  // Averaging the two rows would give 170 and 181 here, so the values 84 and 255 show that the
  // lower row is ignored.
  EXPECT_EQ(84, out.row(0, 1)[0]);
  EXPECT_EQ(255, out.row(0, 1)[1]);
}

TYPED_TEST(RgbToYuv, Yuv422RectangleLandsWhereTheWholeImageConversionPutsIt) {
  // The rectangle (2, 2, 6, 4) of 8 x 8 images into "YUV422_UYVY" writes
  // groups 1 and 2 of rows 2 and 3, the bytes the whole-image conversion
  // writes there, and nothing else.
  std::mt19937 rng(73);
  TestImage<TypeParam> src(8, 8, QEL_FORMAT_RGB888, 5);
  src.randomize(rng);
  TestImage<TypeParam> whole(8, 8, QEL_FORMAT_YUV422_UYVY, 4);
  ASSERT_EQ(QEL_OK, toYuv422Interleaved(whole.get(), src.get(), nullptr));
  DstPair<TypeParam> d(8, 8, QEL_FORMAT_YUV422_UYVY, rng, 4);
  // Two bytes per pixel put column 2 at byte 4 and column 6 at byte 12, hence 8 bytes from offset
  // 4. Taking them from the whole-image result makes this a check of placement that does not
  // depend on the model.
  for (int32_t y = 2; y < 4; ++y) std::memcpy(d.exp.row(y) + 4, whole.row(y) + 4, 8);
  const RectInt32 r{2, 2, 6, 4};
  ASSERT_EQ(QEL_OK, toYuv422Interleaved(d.dst.get(), src.get(), &r));
  EXPECT_EQ(d.exp.snapshot(), d.dst.snapshot());

  // An odd left edge is rounded down to the start of its group.
  DstPair<TypeParam> odd(8, 8, QEL_FORMAT_YUV422_UYVY, rng, 4);
  // The left edge 3 becomes 2, byte 4, and the right edge 8 ends at byte 16, hence 12 bytes. The
  // top edge 1 is kept, as 4:2:2 has chroma on each row.
  for (int32_t y = 1; y < 3; ++y) std::memcpy(odd.exp.row(y) + 4, whole.row(y) + 4, 12);
  const RectInt32 oddLeft{3, 1, 8, 3};
  ASSERT_EQ(QEL_OK, toYuv422Interleaved(odd.dst.get(), src.get(), &oddLeft));
  EXPECT_EQ(odd.exp.snapshot(), odd.dst.snapshot());
}

TYPED_TEST(RgbToYuv, InterleavedLayoutsRefuseOtherDestinationsUntouched) {
  std::mt19937 rng(74);
  TestImage<TypeParam> src(4, 4, QEL_FORMAT_RGB888);
  src.randomize(rng);
  DstPair<TypeParam> nv12(4, 4, QEL_FORMAT_YUV420_SEMIPLANAR, rng);
  // An unsuitable destination format gives QEL_ERROR_UNSUPPORTED here, distinct from the
  // QEL_ERROR_PARAM that bad sizes, rectangles and null pointers give.
  EXPECT_EQ(QEL_ERROR_UNSUPPORTED, toYuv422Interleaved(nv12.dst.get(), src.get(), nullptr));
  EXPECT_EQ(QEL_ERROR_UNSUPPORTED, toYuv444Interleaved(nv12.dst.get(), src.get()));
  // An interleaved format is not enough in itself: a 4:2:2 destination is refused by the 4:4:4
  // conversion as well.
  DstPair<TypeParam> yuyv(4, 4, QEL_FORMAT_YUV422_YUYV, rng);
  EXPECT_EQ(QEL_ERROR_UNSUPPORTED, toYuv444Interleaved(yuyv.dst.get(), src.get()));
  EXPECT_EQ(nv12.exp.snapshot(), nv12.dst.snapshot());
  EXPECT_EQ(yuyv.exp.snapshot(), yuyv.dst.snapshot());
}

TYPED_TEST(RgbToYuv, DestinationsWithoutTheWrittenPlanesAreRefused) {
  // A one-plane image has no chroma planes; a 4:2:0 image has half the
  // chroma rows a 4:2:2 conversion writes.
  std::mt19937 rng(75);
  TestImage<TypeParam> src(6, 6, QEL_FORMAT_RGB888);
  src.randomize(rng);
  const auto all = conversions<TypeParam>();
  struct Case {
    const char* name;
    int32_t dstFormat;
  };
  // Names are looked up in the conversion table and must be spelled as they are there, since a
  // case runs only on an exact match. Sizes are equal throughout, so the format is the one reason
  // to refuse.
  const Case cases[] = {{"Rgb888_toYuv420Semiplanar", QEL_FORMAT_RGB888},
                        {"Rgb888_toYuv422Planar", QEL_FORMAT_YUV420_PLANAR},
                        {"Rgb888_toYuv422Semiplanar", QEL_FORMAT_YVU420_SEMIPLANAR},
                        {"Rgb888_toYuv420Planar", QEL_FORMAT_YUV420_SEMIPLANAR},
                        {"Rgb888_toYuv444Planar", QEL_FORMAT_YUV420_PLANAR},
                        {"Rgb888_toYuv422Interleaved", QEL_FORMAT_YUV444_YUV}};
  for (const Case& c : cases) {
    for (const auto& conv : all) {
      if (std::string(conv.name) != c.name) continue;
      DstPair<TypeParam> d(6, 6, c.dstFormat, rng);
      const QelResult rc = conv.run(d.dst.get(), src.get());
      // Either code is accepted, because the two copies and the different layouts need not report
      // the mismatch alike. What must hold in each case is that the destination is unchanged.
      EXPECT_TRUE(rc == QEL_ERROR_PARAM || rc == QEL_ERROR_UNSUPPORTED) << c.name;
      EXPECT_EQ(d.exp.snapshot(), d.dst.snapshot()) << c.name << " into " << nameOf(c.dstFormat);
    }
  }
  // Null images are tried on every conversion in the table, one side at a time. The first listed
  // destination format suits the conversion, so the null pointer is what is being tested.
  for (const auto& conv : all) {
    TestImage<TypeParam> dst(6, 6, conv.destinations.front());
    EXPECT_EQ(QEL_ERROR_PARAM, conv.run(nullptr, src.get())) << conv.name;
    EXPECT_EQ(QEL_ERROR_PARAM, conv.run(dst.get(), nullptr)) << conv.name;
  }
}

// ---- Engine rectangles ------------------------------------------------------------

using RectFn = QelResult (*)(Engine*, const Engine*, RectInt32*);

// Pairs the two entry points for one layout, which must give the same results. Both take a
// rectangle they may modify, since the rounded edges are written back to the caller.
struct RectLayout {
  RectFn run;
  RectFn sub;
  int32_t format;
  Layout layout;
};

const RectLayout kRectLayouts[] = {
    {qel_kst_tak_ImageRgb888_toYuv422Planar_withRect, qel_kst_tak_ImageRgb888_toYuv422Planar_sub,
     QEL_FORMAT_YUV422_PLANAR, Layout::k422Planar},
    {qel_kst_tak_ImageRgb888_toYuv422Semiplanar_withRect,
     qel_kst_tak_ImageRgb888_toYuv422Semiplanar_sub, QEL_FORMAT_YUV422_SEMIPLANAR,
     Layout::k422Semi},
    {qel_kst_tak_ImageRgb888_toYvu422Semiplanar_withRect,
     qel_kst_tak_ImageRgb888_toYvu422Semiplanar_sub, QEL_FORMAT_YVU422_SEMIPLANAR,
     Layout::kYvu422Semi},
    {qel_kst_tak_ImageRgb888_toYuv420Planar_withRect, qel_kst_tak_ImageRgb888_toYuv420Planar_sub,
     QEL_FORMAT_YUV420_PLANAR, Layout::k420Planar},
    {qel_kst_tak_ImageRgb888_toYuv420Semiplanar_withRect,
     qel_kst_tak_ImageRgb888_toYuv420Semiplanar_sub, QEL_FORMAT_YUV420_SEMIPLANAR,
     Layout::k420Semi},
    {qel_kst_tak_ImageRgb888_toYvu420Semiplanar_withRect,
     qel_kst_tak_ImageRgb888_toYvu420Semiplanar_sub, QEL_FORMAT_YVU420_SEMIPLANAR,
     Layout::kYvu420Semi},
};

TEST(RgbToYuvRect, RectanglesAreRoundedInPlaceAndConvertedWhereTheyLie) {
  std::mt19937 rng(76);
  struct Case {
    int32_t size;
    RectInt32 rect;
    RectInt32 rounded;
  };
  // The left edge goes down to even; so does the right edge, unless it equals the destination's
  // odd width. Top and bottom are kept, odd or not. The expected rectangle is also the region
  // given to the model.
  const Case cases[] = {
      {10, {3, 1, 7, 6}, {2, 1, 6, 6}},  // chroma rows 1 and 2 from rows 2 and 4
      {9, {3, 1, 9, 6}, {2, 1, 9, 6}},   // the destination's odd right edge stays
      {9, {3, 1, 7, 6}, {2, 1, 6, 6}},   // elsewhere an odd right edge is rounded down
      {10, {0, 0, 10, 10}, {0, 0, 10, 10}},
      {10, {1, 3, 10, 8}, {0, 3, 10, 8}},  // odd top: chroma row 1 untouched
      {10, {5, 2, 5, 6}, {4, 2, 4, 6}},    // empty after rounding: nothing written
      {10, {0, 0, 11, 4}, {0, 0, 10, 4}},  // a right edge past the image rounds into it
  };
  for (const RectLayout& l : kRectLayouts) {
    for (const Case& c : cases) {
      // The source is BGR888 while the model reads by address, so these functions are expected to
      // take byte 0 as red whatever the format says.
      TestImage<Engine> src(c.size, c.size, QEL_FORMAT_BGR888, 2);
      src.randomize(rng);
      for (RectFn fn : {l.run, l.sub}) {
        DstPair<Engine> d(c.size, c.size, l.format, rng, 3);
        convertModel(d.exp, src, Family::kRgbAddress, l.layout,
                     {c.rounded.left, c.rounded.top, c.rounded.right, c.rounded.bottom});
        // A fresh copy is needed for each call because the function writes the rounded edges into
        // it. Passing c.rect on would hand the second function an already rounded rectangle.
        RectInt32 r = c.rect;
        ASSERT_EQ(QEL_OK, fn(d.dst.get(), src.get(), &r)) << nameOf(l.format);
        EXPECT_EQ(0, std::memcmp(&c.rounded, &r, sizeof r)) << nameOf(l.format);
        EXPECT_EQ(d.exp.snapshot(), d.dst.snapshot())
            << nameOf(l.format) << " rect " << c.rect.left << "," << c.rect.top << ","
            << c.rect.right << "," << c.rect.bottom;
      }
    }
  }
}

TEST(RgbToYuvRect, TheTenByTenExampleLeavesChromaRowZero) {
  std::mt19937 rng(77);
  TestImage<Engine> src(10, 10, QEL_FORMAT_RGB888);
  src.randomize(rng);
  // The model is not run here; exp simply keeps the original random bytes, so equality means
  // untouched and inequality means written.
  DstPair<Engine> d(10, 10, QEL_FORMAT_YUV420_SEMIPLANAR, rng);
  RectInt32 r{3, 1, 7, 6};
  ASSERT_EQ(QEL_OK,
            qel_kst_tak_ImageRgb888_toYuv420Semiplanar_withRect(d.dst.get(), src.get(), &r));
  // Rows 1 to 5 include the even rows 2 and 4, which feed chroma rows 1 and 2. Rows 0 and 3 must
  // stay as they were, and in row 1 the columns 2 to 5 occupy bytes 2 to 5.
  EXPECT_EQ(0, std::memcmp(d.exp.row(0, 1), d.dst.row(0, 1), 10));
  EXPECT_NE(0, std::memcmp(d.exp.row(1, 1) + 2, d.dst.row(1, 1) + 2, 4));
  EXPECT_EQ(0, std::memcmp(d.exp.row(3, 1), d.dst.row(3, 1), 10));
  for (int32_t y = 1; y < 6; ++y) {
    // Rounded to columns 2 to 5, the rectangle leaves two luma bytes on the left and four on the
    // right of each row.
    EXPECT_EQ(0, std::memcmp(d.exp.row(y), d.dst.row(y), 2)) << y;
    EXPECT_EQ(0, std::memcmp(d.exp.row(y) + 6, d.dst.row(y) + 6, 4)) << y;
  }
}

TEST(RgbToYuvRect, RefusedRectanglesAreLeftAsTheyWere) {
  std::mt19937 rng(78);
  TestImage<Engine> src(8, 8, QEL_FORMAT_RGB888);
  src.randomize(rng);
  // One edge is out of range in each. The right edge 10 is even, so rounding does not bring it
  // inside 8, unlike the accepted 11 in a width of 10, which becomes 10.
  const RectInt32 bad[] = {{-1, 0, 4, 4}, {0, -1, 4, 4}, {0, 0, 4, 9}, {2, 0, 10, 4}};
  for (const RectLayout& l : kRectLayouts) {
    // One destination serves all the bad rectangles, because none of them may write; a single
    // comparison after the loop covers them together.
    DstPair<Engine> d(8, 8, l.format, rng);
    for (const RectInt32& b : bad) {
      RectInt32 r = b;
      EXPECT_EQ(QEL_ERROR_PARAM, l.run(d.dst.get(), src.get(), &r)) << nameOf(l.format);
      EXPECT_EQ(0, std::memcmp(&b, &r, sizeof r));
    }
    EXPECT_EQ(QEL_ERROR_PARAM, l.run(d.dst.get(), src.get(), nullptr));
    EXPECT_EQ(d.exp.snapshot(), d.dst.snapshot());
  }
  TestImage<Engine> yuyv(8, 8, QEL_FORMAT_YUV422_YUYV);
  // The interleaved form takes a const rectangle, so there is no write-back to check and only the
  // return code matters.
  const RectInt32 outside{0, 0, 8, 9};
  EXPECT_EQ(QEL_ERROR_PARAM,
            qel_kst_tak_ImageRgb888_toYuv422Interleaved_withRect(yuyv.get(), src.get(), &outside));
  EXPECT_EQ(QEL_ERROR_PARAM,
            qel_kst_tak_ImageRgb888_toYuv422Interleaved_withRect(yuyv.get(), src.get(), nullptr));
}

TEST(RgbToYuvRect, InterleavedRectanglesOfEveryFamily) {
  std::mt19937 rng(79);
  struct Family422 {
    // These functions take the rectangle as const, so the rounding shows in the converted bytes
    // alone and the model is given the rounded region separately.
    QelResult (*run)(Engine*, const Engine*, const RectInt32*);
    int32_t srcFormat;
    Family family;
    Lone lone;
  };
  const Family422 families[] = {
      {qel_kst_tak_ImageRgb888_toYuv422Interleaved_sub, QEL_FORMAT_BGR888, Family::kRgbIndexed,
       Lone::kOwnChroma},
      {qel_kst_tak_ImageUint8888_toYuv422Interleaved, QEL_FORMAT_ABRG8888, Family::kFourByte,
       Lone::kOwnChroma},
      {qel_kst_tak_ImageRgb565_toYuv422Interleaved, QEL_FORMAT_RGB565, Family::kRgb565,
       Lone::kRepeatGroup},
  };
  struct Case {
    RectInt32 rect;
    Region rounded;
  };
  // 9 x 6 images: right 9 is the destination's edge, 7 is rounded down.
  const Case cases[] = {{{3, 1, 9, 5}, {2, 1, 9, 5}},
                        {{3, 1, 7, 5}, {2, 1, 6, 5}},
                        {{8, 0, 9, 6}, {8, 0, 9, 6}},
                        {{0, 0, 9, 6}, {0, 0, 9, 6}}};
  for (const Family422& f : families) {
    TestImage<Engine> src(9, 6, f.srcFormat, 1);
    src.randomize(rng);
    for (const Case& c : cases) {
      DstPair<Engine> d(9, 6, QEL_FORMAT_YUV422_VYUY, rng, 4);
      convertModel(d.exp, src, f.family, Layout::k422Interleaved, c.rounded, f.lone);
      ASSERT_EQ(QEL_OK, f.run(d.dst.get(), src.get(), &c.rect));
      EXPECT_EQ(d.exp.snapshot(), d.dst.snapshot())
          << nameOf(f.srcFormat) << " rect " << c.rect.left << "," << c.rect.right;
    }
  }
}

// ---- Engine specifics ----------------------------------------------------------------

TEST(RgbToYuvEngine, Rgb565RepeatsThePreviousGroupForAnOddLastPixel) {
  std::mt19937 rng(80);
  TestImage<Engine> src(5, 2, QEL_FORMAT_RGB565);
  src.randomize(rng);
  TestImage<Engine> dst(5, 2, QEL_FORMAT_YUV422_YUYV);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageRgb565_toYuv422Interleaved(dst.get(), src.get(), nullptr));
  // With 5 pixels the groups start at bytes 0, 4 and 8. The third must equal the second, including
  // its luma, so the last pixel's own value does not appear in the output.
  for (int32_t y = 0; y < 2; ++y) EXPECT_EQ(0, std::memcmp(dst.row(y) + 4, dst.row(y) + 8, 4));

  // One pixel wide: no group to repeat, the pixel's own chroma.
  TestImage<Engine> one(1, 1, QEL_FORMAT_RGB565);
  one.row(0)[0] = 0x00;
  one.row(0)[1] = 0xF8;  // red 248
  TestImage<Engine> out(1, 1, QEL_FORMAT_YUV422_YUYV);
  ASSERT_EQ(QEL_OK, qel_kst_tak_ImageRgb565_toYuv422Interleaved(out.get(), one.get(), nullptr));
  const Px red{248, 0, 0};
  const UV c = pixelModel(red);
  // By the formulas this is 74, 86, 74, 252: the pixel's luma fills both Y positions of the group.
  const uint8_t expect[4] = {uint8_t(lumaModel(red)), uint8_t(c.u), uint8_t(lumaModel(red)),
                             uint8_t(c.v)};
  EXPECT_EQ(0, std::memcmp(expect, out.row(0), 4));
}

TEST(RgbToYuvEngine, FourByteTo420HonoursTheSourcePitchLikeItsYvuTwin) {
  std::mt19937 rng(81);
  // A slack of 13 makes the row pitch no multiple of the 4-byte pixel, so stepping rows by whole
  // pixels would go wrong; 0 is the packed case for comparison.
  for (int32_t slack : {0, 4, 13}) {
    TestImage<Engine> src(7, 5, QEL_FORMAT_RGBA8888, slack);
    src.randomize(rng);
    TestImage<Engine> nv12(7, 5, QEL_FORMAT_YUV420_SEMIPLANAR);
    TestImage<Engine> nv21(7, 5, QEL_FORMAT_YVU420_SEMIPLANAR);
    ASSERT_EQ(QEL_OK, qel_kst_tak_ImageUint8888_toYuv420Semiplanar(nv12.get(), src.get()));
    ASSERT_EQ(QEL_OK, qel_kst_tak_ImageUint8888_toYvu420Semiplanar(nv21.get(), src.get()));
    EXPECT_EQ(nv12.plane(0).bytes, nv21.plane(0).bytes) << slack;
    // Five rows give three chroma rows, from rows 0, 2 and 4, and seven columns give four pairs,
    // or 8 bytes. The two outputs must hold the same values with U and V exchanged.
    for (int32_t y = 0; y < 3; ++y) {
      for (int32_t x = 0; x < 8; x += 2) {
        EXPECT_EQ(nv12.row(y, 1)[x], nv21.row(y, 1)[x + 1]);
        EXPECT_EQ(nv12.row(y, 1)[x + 1], nv21.row(y, 1)[x]);
      }
    }
    // Row 4 is read through the pitch.
    const uint8_t* p = src.row(4) + 4 * 3;
    EXPECT_EQ(lumaModel({p[0], p[1], p[2]}), nv12.row(4)[3]) << slack;
  }
}

}  // namespace
