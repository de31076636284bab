// Speed of the engine's semiplanar scalers on NV12 frames beside two
// independent references on the same data: libyuv's plane scalers (Y with
// ScalePlane, interleaved chroma with UVScale) and OpenCV's resize (Y as one
// channel, chroma as two).  Cases: a 4160 x 3120 frame reduced to 1040 x 780
// and to 1280 x 960, a ratio that is no whole fraction (area average; box
// filter; INTER_AREA) and a 1920 x 1080 frame enlarged to
// 3840 x 2160 (nearest and bilinear; point, bilinear and box filters;
// INTER_NEAREST, INTER_LINEAR and INTER_AREA), and a 1920 x 1080 frame
// through the nearest expander at 1:1 (libyuv's point filter at equal
// sizes).  Each case runs five times
// unless --benchmark_repetitions says otherwise; after the run it prints the
// filter each side applies and the ratio of each reference's median time to
// ours, measured in the same run, with the spread of both, our portable
// forms (the reference switch) beside our vector forms, and a quality line
// per case: the PSNR of every side's luma and chroma against an exact
// floating-point model (area average; centre-aligned bilinear).  RGB565, RGB888
// and BGRA frames reduced like the first case, and RGB565, RGB888, BGRA and
// YUYV frames enlarged like the 2x case, are timed against our portable walk
// alone; an NV12 enlargement by 1.5 (2880 x 1620) is timed beside libyuv's
// point and bilinear filters, and the packed and YUYV frames' bilinear
// enlargement by 1.5 beside our portable walk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>
#include <opencv2/imgproc.hpp>

#include "image/Image.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/ImageSizeReducer.h"
#include "runtime/Heap.h"
#include "runtime/KernelChoice.h"

namespace {

// The Frame images and the reducer and expander that process them are all set up with this one
// format, so it has to change in every place together.
constexpr int32_t kNv12 = QEL_FORMAT_YUV420_SEMIPLANAR;

// An NV12 frame in one buffer: w x h luma, then ceil(h / 2) rows of w bytes of
// interleaved chroma.
struct Frame {
  // The constructor sizes bytes from its own parameters, and its body then calls luma() and
  // chroma(), which read width and bytes. Those members are already initialised by that point.
  int32_t width, height;
  std::vector<uint8_t> bytes;
  // Built over pointers into bytes, so the vector must not be resized once the constructor has
  // run. What a scaler writes through the image is read back later through luma() and chroma().
  qel_kst_tak_Image image{};

  // Every timed side builds its source with seed 1 and its destination with seed 2. mt19937 yields
  // the same sequence for the same seed, so ours and the references scale identical pixels. The
  // fill runs before the timing loop and costs the measured time nothing.
  Frame(int32_t w, int32_t h, uint32_t seed)
      : width(w), height(h), bytes(size_t(w) * h + size_t(w) * ((h + 1) / 2)) {
    // One generator serves both planes in sequence, so the chroma noise depends on how many values
    // the luma loop drew, which is one per pixel.
    std::mt19937 rng(seed);
    // Smooth content with some noise, like a photograph.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        bytes[size_t(y) * w + x] = uint8_t((x / 7 + y / 5 + (rng() & 15)) & 255);
    // Chroma stays within 128 to 159: nearly flat with noise, without the ramp that luma has.
    for (size_t i = size_t(w) * h; i < bytes.size(); ++i) bytes[i] = uint8_t(128 + (rng() & 31));
    qel_kst_tak_construct_Image(&image, nullptr);
    uint8_t* planes[2] = {luma(), chroma()};
    qel_kst_tak_Image_init(&image, w, h, planes, kNv12);
  }
  uint8_t* luma() { return bytes.data(); }
  // The chroma plane starts directly after the last luma row, with no padding between rows or
  // planes. For 4160 x 3120 that is byte 12,979,200.
  uint8_t* chroma() { return bytes.data() + size_t(width) * height; }
  // Counts U/V pairs, not bytes. The references use twice this as the chroma stride, which equals
  // the luma width when the width is even, as it is in every case here.
  int32_t chromaWidth() const { return (width + 1) / 2; }
  int32_t chromaHeight() const { return (height + 1) / 2; }
};

// Sizes are in luma pixels, and the chroma sizes follow from Frame. For the turned runs dstW and
// dstH describe the frame as drawn, before the destination's sides are swapped.
struct Case {
  int32_t srcW, srcH, dstW, dstH;
};
// Exactly 4:1 on both axes, so the fixed-point ratio is 1040 * 32768 / 4160 = 8192 with no
// remainder.
constexpr Case kReduce{4160, 3120, 1040, 780};
// A ratio that is no whole fraction (0.3077): the weighted walk, no box sums.
constexpr Case kReduceGeneral{4160, 3120, 1280, 960};
// Exactly 1:2 on both axes, a fixed-point ratio of 65536.
constexpr Case kEnlarge{1920, 1080, 3840, 2160};
// An enlargement by a ratio that is no whole number (1.5).
constexpr Case kEnlargeGeneral{1920, 1080, 2880, 1620};
// 1:1 through the expander, as the codec's drawer decodes at a picture's
// own size.
constexpr Case kSameSize{1920, 1080, 1920, 1080};

// One megabyte of working memory shared by all the reduce runs. Each call builds a fresh Heap over
// these same bytes, so two reducers must not be alive at once. The static keeps the allocation out
// of every call but the first.
std::vector<uint8_t>& heapBuffer() {
  static std::vector<uint8_t> buffer(1 << 20);
  return buffer;
}

// Our scalers, one call per frame.  Reduce with both ratios at most 1,
// enlarge at 2x; the portable flag forces the reference forms (the walks
// without vector kernels) for the before / after figures of one run.
void oursReduceOnce(const Case& c, Frame& src, Frame& dst, bool* ok) {
  // Heap and reducer are built anew for each frame, so their setup and teardown count in the
  // measured time.
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, heapBuffer().data(), uint32_t(heapBuffer().size()));
  qel_kst_tak_ImageSizeReducer reducer;
  qel_kst_tak_construct_ImageSizeReducer(&reducer, &heap);
  // The reducer is given the destination width here, before any frame is seen; a case with another
  // width needs its own init.
  qel_kst_tak_ImageSizeReducer_init(&reducer, kNv12, c.dstW, 0);
  // The limits cover the full source, so the whole frame takes part in the reduction.
  reducer.srcLimitWidth = c.srcW;
  reducer.srcLimitHeight = c.srcH;
  const RectInt32 all{0, 0, c.dstW, c.dstH};
  // Ratios are destination over source with 32768 standing for 1. The general case gives 1280 *
  // 32768 / 4160 = 10082.46, truncated to 10082. The product is computed in 32 bits, which holds
  // for destination sides below 65536.
  const int32_t rx = c.dstW * 32768 / c.srcW, ry = c.dstH * 32768 / c.srcH;
  *ok = qel_kst_tak_ImageSizeReducer_reduce2(&reducer, &dst.image, &src.image, &all, rx, ry, 0, 0,
                                             0) == QEL_OK;
  // Reached on success and failure alike, since the result is only stored in ok. The reducer has
  // to go before the heap it was built on leaves scope and the buffer is used again.
  qel_kst_tak_destruct_ImageSizeReducer(&reducer);
}

// Times oursReduceOnce on one pair of frames reused for every iteration. Only the call inside the
// loop is measured; the frames and the kernel switch are prepared before it.
void oursReduce(benchmark::State& state, const Case& c, bool portable) {
  Frame src(c.srcW, c.srcH, 1), dst(c.dstW, c.dstH, 2);
  // The switch is global to the process, not a property of the reducer, so it must be set before
  // the loop and put back after it.
  qel::forceReferenceKernels(portable);
  for (auto _ : state) {
    bool ok = false;
    oursReduceOnce(c, src, dst, &ok);
    // A run marked this way reaches RatioReporter with its error flag set and is left out of the
    // ratios.
    if (!ok) state.SkipWithError("reduce2 failed");
    // Makes the compiler treat the output as used, so the scaling cannot be dropped as dead work.
    benchmark::DoNotOptimize(dst.bytes.data());
  }
  // Restores the normal choice. Without this the next benchmark, and the quality pass at the end
  // of main, would run the portable forms under the name of the vector ones.
  qel::forceReferenceKernels(false);
}

// Enlarges one frame. Unlike the reducer, the expander is constructed with a null second argument
// and takes nothing from heapBuffer. The algo value picks the filter: 0 for nearest,
// QEL_EXPAND_BILINEAR for bilinear.
void oursEnlargeOnce(const Case& c, int32_t algo, Frame& src, Frame& dst, bool* ok) {
  qel_kst_tak_ImageSizeExpander expander;
  qel_kst_tak_construct_ImageSizeExpander(&expander, nullptr);
  qel_kst_tak_ImageSizeExpander_init(&expander, kNv12, algo, 0);
  expander.srcLimitWidth = c.srcW;
  expander.srcLimitHeight = c.srcH;
  const RectInt32 all{0, 0, c.dstW, c.dstH};
  // Same fixed point as in the reduce path, now above 32768: doubling gives 65536 and the 1.5 case
  // 2880 * 32768 / 1920 = 49152.
  const int32_t rx = c.dstW * 32768 / c.srcW, ry = c.dstH * 32768 / c.srcH;
  *ok = qel_kst_tak_ImageSizeExpander_expand2(&expander, &dst.image, &src.image, &all, rx, ry, 0, 0,
                                              0) == QEL_OK;
}

// The timing loop around oursEnlargeOnce, with the same set and restore of the global kernel
// switch as oursReduce.
void oursEnlarge(benchmark::State& state, int32_t algo, bool portable, const Case& c) {
  Frame src(c.srcW, c.srcH, 1), dst(c.dstW, c.dstH, 2);
  qel::forceReferenceKernels(portable);
  for (auto _ : state) {
    bool ok = false;
    oursEnlargeOnce(c, algo, src, dst, &ok);
    if (!ok) state.SkipWithError("expand2 failed");
    benchmark::DoNotOptimize(dst.bytes.data());
  }
  qel::forceReferenceKernels(false);
}

// The nearest expander drawing mirrored or quarter-turned (the codec's
// drawer decoding with a rotation): the draw frame is the case's
// destination, the destination itself turned for orientations 1 and 3.
void oursEnlargeTurned(benchmark::State& state, int32_t orientation, int32_t algo, bool portable,
                       const Case& c) {
  // The low bit tells the quarter turns (1 and 3) from the upright and mirrored drawings (0 and
  // 2).
  const bool turned = (orientation & 1) != 0;
  // At 1:1 with orientation 1 the destination is 1080 x 1920, while the draw rectangle below stays
  // 1920 x 1080.
  Frame src(c.srcW, c.srcH, 1), dst(turned ? c.dstH : c.dstW, turned ? c.dstW : c.dstH, 2);
  qel::forceReferenceKernels(portable);
  for (auto _ : state) {
    qel_kst_tak_ImageSizeExpander expander;
    qel_kst_tak_construct_ImageSizeExpander(&expander, nullptr);
    qel_kst_tak_ImageSizeExpander_init(&expander, kNv12, algo, 0);
    expander.srcLimitWidth = c.srcW;
    expander.srcLimitHeight = c.srcH;
    // Set after init and before expand2, as the source limits are; oursEnlargeOnce leaves this
    // field alone, and so draws with whatever construct and init gave it.
    expander.orientation = orientation;
    const RectInt32 all{0, 0, c.dstW, c.dstH};
    const int32_t rx = c.dstW * 32768 / c.srcW, ry = c.dstH * 32768 / c.srcH;
    // A quarter turn passes the height ratio first and the width ratio second. Every case
    // registered here has equal ratios on both axes (49152 and 49152 for the 1.5 one), so the swap
    // only shows its effect once a case scales the axes differently.
    if (qel_kst_tak_ImageSizeExpander_expand2(&expander, &dst.image, &src.image, &all,
                                              turned ? ry : rx, turned ? rx : ry, 0, 0,
                                              0) != QEL_OK) {
      state.SkipWithError("expand2 failed");
    }
    benchmark::DoNotOptimize(dst.bytes.data());
  }
  qel::forceReferenceKernels(false);
}

// Packed-pixel frames, RGB565, three or four bytes a pixel, and interleaved
// 4:2:2 (YUYV) frames of two bytes a pixel (no reference here scales RGB565;
// the other cases are timed beside our portable walk too).
size_t packedBytesPerPixel(int32_t format) {
  if (format == QEL_FORMAT_RGB565 || format == QEL_FORMAT_YUV422_YUYV) return 2;
  return format == QEL_FORMAT_RGB888 ? 3 : 4;
}
// The one-buffer counterpart of Frame for the packed formats. It keeps no width or height, because
// no reference or quality model reads these frames back.
struct PackedFrame {
  std::vector<uint8_t> bytes;
  qel_kst_tak_Image image{};
  PackedFrame(int32_t w, int32_t h, uint32_t seed, int32_t format)
      : bytes(size_t(w) * h * packedBytesPerPixel(format)) {
    std::mt19937 rng(seed);
    const size_t bpp = packedBytesPerPixel(format);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        // Builds a 16-bit pattern with fields of 5, 6 and 5 bits. With no noise, x = 70 and y = 50
        // give 20, 23 and 16, which pack to 0xA2F0.
        const uint32_t v = ((x / 7 + y / 5 + (rng() & 7)) & 31) << 11 |
                           ((x / 3 + (rng() & 7)) & 63) << 5 | ((y / 3 + (rng() & 7)) & 31);
        uint8_t* p = &bytes[(size_t(y) * w + x) * bpp];
        // Repeats the low and high byte of v until the pixel is full: 0xA2F0 becomes F0 A2 for two
        // bytes, F0 A2 F0 for three and F0 A2 F0 A2 for four. The wider formats thus get varied
        // bytes rather than a true colour conversion of the RGB565 value.
        for (size_t b = 0; b < bpp; ++b) p[b] = uint8_t(v >> (8 * (b & 1)));
      }
    }
    qel_kst_tak_construct_Image(&image, nullptr);
    // A packed format's planes argument is its one buffer.
    qel_kst_tak_Image_init(&image, w, h, bytes.data(), format);
  }
};

// Follows the same steps as oursReduceOnce, but with the format as a parameter and on PackedFrame.
// The row stride is simply width times bytes per pixel.
void oursReducePacked(benchmark::State& state, const Case& c, int32_t format, bool portable) {
  PackedFrame src(c.srcW, c.srcH, 1, format), dst(c.dstW, c.dstH, 2, format);
  qel::forceReferenceKernels(portable);
  for (auto _ : state) {
    qel_kst_tak_Heap heap;
    // Starts again on the shared buffer in every iteration, which works because the reducer of the
    // previous iteration was destructed at the end of its pass.
    qel_kst_tak_construct_Heap(&heap, heapBuffer().data(), uint32_t(heapBuffer().size()));
    qel_kst_tak_ImageSizeReducer reducer;
    qel_kst_tak_construct_ImageSizeReducer(&reducer, &heap);
    qel_kst_tak_ImageSizeReducer_init(&reducer, format, c.dstW, 0);
    reducer.srcLimitWidth = c.srcW;
    reducer.srcLimitHeight = c.srcH;
    const RectInt32 all{0, 0, c.dstW, c.dstH};
    const int32_t rx = c.dstW * 32768 / c.srcW, ry = c.dstH * 32768 / c.srcH;
    if (qel_kst_tak_ImageSizeReducer_reduce2(&reducer, &dst.image, &src.image, &all, rx, ry, 0, 0,
                                             0) != QEL_OK) {
      state.SkipWithError("reduce2 failed");
    }
    // Runs after a failed reduce2 too, so the next iteration can rebuild the heap over the same
    // bytes.
    qel_kst_tak_destruct_ImageSizeReducer(&reducer);
    benchmark::DoNotOptimize(dst.bytes.data());
  }
  qel::forceReferenceKernels(false);
}

// Packed and interleaved 4:2:2 frames enlarged like the NV12 case, also
// mirrored or quarter-turned (the draw frame is the case's destination).
void oursEnlargePacked(benchmark::State& state, const Case& c, int32_t format, int32_t algo,
                       bool portable, int32_t orientation) {
  // Same rule as in oursEnlargeTurned: odd orientations swap the destination's sides and the order
  // of the ratios, while the draw rectangle keeps the case's own width and height.
  const bool turned = (orientation & 1) != 0;
  PackedFrame src(c.srcW, c.srcH, 1, format),
      dst(turned ? c.dstH : c.dstW, turned ? c.dstW : c.dstH, 2, format);
  qel::forceReferenceKernels(portable);
  for (auto _ : state) {
    qel_kst_tak_ImageSizeExpander expander;
    qel_kst_tak_construct_ImageSizeExpander(&expander, nullptr);
    qel_kst_tak_ImageSizeExpander_init(&expander, format, algo, 0);
    expander.srcLimitWidth = c.srcW;
    expander.srcLimitHeight = c.srcH;
    // Set even when it is 0, so one function serves the upright, mirrored and turned runs.
    expander.orientation = orientation;
    const RectInt32 all{0, 0, c.dstW, c.dstH};
    const int32_t rx = c.dstW * 32768 / c.srcW, ry = c.dstH * 32768 / c.srcH;
    if (qel_kst_tak_ImageSizeExpander_expand2(&expander, &dst.image, &src.image, &all,
                                              turned ? ry : rx, turned ? rx : ry, 0, 0,
                                              0) != QEL_OK) {
      state.SkipWithError("expand2 failed");
    }
    benchmark::DoNotOptimize(dst.bytes.data());
  }
  qel::forceReferenceKernels(false);
}

// Scales both planes of one frame with the same filter, so that a call covers the same work as one
// call of ours.
void libyuvOnce(const Case& c, libyuv::FilterMode mode, Frame& src, Frame& dst) {
  libyuv::ScalePlane(src.luma(), c.srcW, c.srcW, c.srcH, dst.luma(), c.dstW, c.dstW, c.dstH, mode);
  // UVScale takes its widths in U/V pairs but its strides in bytes. For the first reduce case that
  // is 2080 pairs with a stride of 4160 going to 520 pairs with a stride of 1040.
  libyuv::UVScale(src.chroma(), 2 * src.chromaWidth(), src.chromaWidth(), src.chromaHeight(),
                  dst.chroma(), 2 * dst.chromaWidth(), dst.chromaWidth(), dst.chromaHeight(), mode);
}

void libyuvScale(benchmark::State& state, const Case& c, libyuv::FilterMode mode) {
  Frame src(c.srcW, c.srcH, 1), dst(c.dstW, c.dstH, 2);
  for (auto _ : state) {
    libyuvOnce(c, mode, src, dst);
    benchmark::DoNotOptimize(dst.bytes.data());
  }
}

void openCvOnce(const Case& c, int interpolation, Frame& src, Frame& dst) {
  // The setting is global to OpenCV and is repeated on each call, so both the timed runs and the
  // quality pass get it without any setup elsewhere.
  cv::setNumThreads(1);  // one thread, as the engine's scalers run
  // These headers wrap the frame's memory without copying it. Mat takes rows before columns, hence
  // the height first, and with no step given the rows are taken as tightly packed.
  const cv::Mat sy(c.srcH, c.srcW, CV_8UC1, src.luma());
  const cv::Mat suv(src.chromaHeight(), src.chromaWidth(), CV_8UC2, src.chroma());
  cv::Mat dy(c.dstH, c.dstW, CV_8UC1, dst.luma());
  cv::Mat duv(dst.chromaHeight(), dst.chromaWidth(), CV_8UC2, dst.chroma());
  // The size passed equals the one dy already has, and the type matches, so resize keeps the
  // buffer and writes into the Frame. A mismatch would make OpenCV allocate a new one and leave
  // dst untouched. The two zeros let it derive the scale from the sizes.
  cv::resize(sy, dy, dy.size(), 0, 0, interpolation);
  cv::resize(suv, duv, duv.size(), 0, 0, interpolation);
}

void openCvResize(benchmark::State& state, const Case& c, int interpolation) {
  Frame src(c.srcW, c.srcH, 1), dst(c.dstW, c.dstH, 2);
  for (auto _ : state) {
    openCvOnce(c, interpolation, src, dst);
    benchmark::DoNotOptimize(dst.bytes.data());
  }
}

// Quality models in double precision, pixel centres aligned: the exact
// area average of the source under each destination pixel, and bilinear
// interpolation at the destination pixel's centre carried back into the
// source (edges repeated).  One plane of `channels` interleaved values.
struct PlaneView {
  const uint8_t* data;
  int32_t width, height, channels;
  // Coordinates outside the plane are pulled back to the nearest edge, which lets bilinearModel
  // ask for the neighbour at ix + 1 or iy + 1 without checking.
  double at(int32_t x, int32_t y, int32_t ch) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return data[(size_t(y) * width + x) * channels + ch];
  }
};

// Each output value is the sum of the source pixels under its rectangle, weighted by the covered
// area, over the rectangle's whole area. The result stays in double and is not rounded, so a
// scaler's own rounding counts as error in psnr.
std::vector<double> areaModel(const PlaneView& s, int32_t dw, int32_t dh) {
  std::vector<double> out(size_t(dw) * dh * s.channels);
  const double fx = double(s.width) / dw, fy = double(s.height) / dh;
  for (int32_t y = 0; y < dh; ++y) {
    const double y0 = y * fy, y1 = (y + 1) * fy;
    for (int32_t x = 0; x < dw; ++x) {
      // For 4160 to 1280 the step is 3.25, so pixel 1 covers 3.25 to 6.5.
      const double x0 = x * fx, x1 = (x + 1) * fx;
      for (int32_t ch = 0; ch < s.channels; ++ch) {
        double sum = 0;
        // Starts at the first row touched and stops before y1. The bound on s.height guards the
        // last row, where rounding in y1 could otherwise reach one row too far.
        for (int32_t sy = int32_t(y0); sy < y1 && sy < s.height; ++sy) {
          const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
          for (int32_t sx = int32_t(x0); sx < x1 && sx < s.width; ++sx) {
            // The part of source pixel sx that lies inside the rectangle. For 3.25 to 6.5 the
            // pixels 3, 4, 5 and 6 weigh 0.75, 1, 1 and 0.5, which add up to the step of 3.25.
            const double wx = std::min(x1, sx + 1.0) - std::max(x0, double(sx));
            sum += wx * wy * s.at(sx, sy, ch);
          }
        }
        // Dividing by fx * fy, the sum of all the weights, keeps a flat area at its own value.
        out[(size_t(y) * dw + x) * s.channels + ch] = sum / (fx * fy);
      }
    }
  }
  return out;
}

std::vector<double> bilinearModel(const PlaneView& s, int32_t dw, int32_t dh) {
  std::vector<double> out(size_t(dw) * dh * s.channels);
  const double fx = double(s.width) / dw, fy = double(s.height) / dh;
  for (int32_t y = 0; y < dh; ++y) {
    // Maps the centre of a destination pixel to source coordinates. At 2x, rows 0, 1 and 2 give
    // -0.25, 0.25 and 0.75. The negative one must be raised to 0, because the cast below truncates
    // towards zero and would leave a negative weight.
    const double py = std::max(0.0, (y + 0.5) * fy - 0.5);
    const int32_t iy = int32_t(py);
    const double ty = py - iy;
    for (int32_t x = 0; x < dw; ++x) {
      const double px = std::max(0.0, (x + 0.5) * fx - 0.5);
      const int32_t ix = int32_t(px);
      const double tx = px - ix;
      for (int32_t ch = 0; ch < s.channels; ++ch) {
        // At the right edge ix + 1 can lie outside the plane: column 3839 of 3840 maps to 1919.25,
        // and at() turns 1920 back into 1919, so the edge pixel is blended with itself.
        const double top = (1 - tx) * s.at(ix, iy, ch) + tx * s.at(ix + 1, iy, ch);
        const double bottom = (1 - tx) * s.at(ix, iy + 1, ch) + tx * s.at(ix + 1, iy + 1, ch);
        out[(size_t(y) * dw + x) * s.channels + ch] = (1 - ty) * top + ty * bottom;
      }
    }
  }
  return out;
}

// Takes the output in the same tightly packed order as the model and compares value by value. For
// chroma, U and V errors therefore share one mean.
double psnr(const uint8_t* got, const std::vector<double>& model) {
  double se = 0;
  for (size_t i = 0; i < model.size(); ++i) {
    const double d = got[i] - model[i];
    se += d * d;
  }
  const double mse = se / double(model.size());
  // An exact match has no error to divide by and is reported as 99 dB. A mean squared error of 1
  // gives about 48.13 dB.
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// PSNR (dB) of luma and chroma of every side's output against the model.
void printQuality(
    const char* title, const Case& c, bool area,
    const std::vector<std::pair<std::string, std::function<void(Frame&, Frame&)>>>& sides) {
  // The same seed as in the timed runs, so quality is judged on the pixels that were timed.
  Frame src(c.srcW, c.srcH, 1);
  const PlaneView y{src.luma(), c.srcW, c.srcH, 1};
  const PlaneView uv{src.chroma(), src.chromaWidth(), src.chromaHeight(), 2};
  // Used only for its chroma dimensions; nothing is scaled into it.
  Frame probe(c.dstW, c.dstH, 2);
  const int32_t cw = probe.chromaWidth(), ch = probe.chromaHeight();
  // The models are slow but depend only on the case, so they are computed once and shared by all
  // sides. Chroma gets its own model on its own grid, such as 2080 x 1560 to 520 x 390 in the
  // first case.
  const std::vector<double> my =
      area ? areaModel(y, c.dstW, c.dstH) : bilinearModel(y, c.dstW, c.dstH);
  const std::vector<double> muv = area ? areaModel(uv, cw, ch) : bilinearModel(uv, cw, ch);
  std::printf("\nquality %s %dx%d -> %dx%d: PSNR against the %s model, luma / chroma dB\n", title,
              c.srcW, c.srcH, c.dstW, c.dstH,
              area ? "exact area-average" : "centre-aligned bilinear");
  for (const auto& [name, run] : sides) {
    // Every side starts from a newly filled destination, so no side can profit from pixels an
    // earlier one wrote.
    Frame dst(c.dstW, c.dstH, 2);
    run(src, dst);
    std::printf("  %-24s %6.2f / %6.2f\n", name.c_str(), psnr(dst.luma(), my),
                psnr(dst.chroma(), muv));
  }
}

// Keeps each benchmark's real time for the ratios: the median when
// repetitions give one, else the mean of the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called by the library as results arrive, possibly several times per benchmark. It collects the
  // numbers that main needs after the run, then hands everything on to the normal console output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // A failed run leaves no entry, and main then omits each ratio that needs it.
      if (r.error_occurred) continue;
      // Single runs overwrite each other until a median arrives. Once the name is in medians, a
      // later single run can no longer replace the median.
      if (r.run_type == Run::RT_Iteration && medians.count(r.run_name.str()) == 0) {
        times[r.run_name.str()] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // The run name is the same for the repetitions and their aggregates, so the median lands
        // on the key the single runs used. The times are in the unit chosen at registration,
        // milliseconds throughout, and the unit cancels in the ratios.
        times[r.run_name.str()] = r.GetAdjustedRealTime();
        medians.insert(r.run_name.str());
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "cv") {
        spreads[r.run_name.str()] = r.real_accumulated_time;  // a fraction, not a time
      }
    }
    // Without this call the usual result table would not be printed.
    ConsoleReporter::ReportRuns(runs);
  }
  // Keyed by run name, exactly as registered in main. Options that extend the run name, such as
  // arguments or a fixed repetition count on a benchmark, would make the lookups there miss.
  std::map<std::string, double> times;
  std::map<std::string, double> spreads;  // coefficient of variation over the repetitions
  std::set<std::string> medians;
};

}  // namespace

// The order matters: register, complete the arguments, initialize, run, then read the reporter.
// The names registered here are repeated as text in the table of pairs below, so a renamed
// benchmark has to be renamed there too or its ratio silently disappears.
int main(int argc, char** argv) {
  // The values after the function are passed on to it at each run; for oursReduce the last one is
  // the portable flag.
  benchmark::RegisterBenchmark("reduce/ours_area", oursReduce, kReduce, false)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce/ours_area_portable", oursReduce, kReduce, true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce/libyuv_box", libyuvScale, kReduce, libyuv::kFilterBox)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce/opencv_area", openCvResize, kReduce, int(cv::INTER_AREA))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce_general/ours_area", oursReduce, kReduceGeneral, false)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce_general/ours_area_portable", oursReduce, kReduceGeneral,
                               true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce_general/libyuv_box", libyuvScale, kReduceGeneral,
                               libyuv::kFilterBox)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce_general/opencv_area", openCvResize, kReduceGeneral,
                               int(cv::INTER_AREA))
      ->Unit(benchmark::kMillisecond);
  // The first entry spells out its type so that the list's element type can be deduced; the others
  // are converted to it.
  for (const auto& [name, format] : {std::pair<const char*, int32_t>{"rgb565", QEL_FORMAT_RGB565},
                                     {"rgb888", QEL_FORMAT_RGB888},
                                     {"bgra", QEL_FORMAT_BGRA8888}}) {
    // Gives names such as reduce_rgb565/ours_area, with _portable added for the second run,
    // matching the table of pairs.
    const std::string base = std::string("reduce_") + name + "/ours_area";
    benchmark::RegisterBenchmark(base.c_str(), oursReducePacked, kReduce, format, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "_portable").c_str(), oursReducePacked, kReduce, format,
                                 true)
        ->Unit(benchmark::kMillisecond);
  }
  // The 0 is the algo value for nearest, followed by the portable flag. Note that oursEnlarge
  // takes its case last, while the reduce and reference functions take it first.
  benchmark::RegisterBenchmark("enlarge/ours_nearest", oursEnlarge, 0, false, kEnlarge)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/ours_nearest_portable", oursEnlarge, 0, true, kEnlarge)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/ours_bilinear", oursEnlarge, QEL_EXPAND_BILINEAR, false,
                               kEnlarge)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/ours_bilinear_portable", oursEnlarge, QEL_EXPAND_BILINEAR,
                               true, kEnlarge)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/libyuv_point", libyuvScale, kEnlarge, libyuv::kFilterNone)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/libyuv_bilinear", libyuvScale, kEnlarge,
                               libyuv::kFilterBilinear)
      ->Unit(benchmark::kMillisecond);
  // Enlarging with the box filter has no counterpart of the same kind on our side, so the ratio
  // table sets it against our bilinear form, as it does OpenCV's INTER_AREA.
  benchmark::RegisterBenchmark("enlarge/libyuv_box", libyuvScale, kEnlarge, libyuv::kFilterBox)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/opencv_nearest", openCvResize, kEnlarge,
                               int(cv::INTER_NEAREST))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/opencv_linear", openCvResize, kEnlarge,
                               int(cv::INTER_LINEAR))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/opencv_area", openCvResize, kEnlarge, int(cv::INTER_AREA))
      ->Unit(benchmark::kMillisecond);
  for (const auto& [name, format] : {std::pair<const char*, int32_t>{"rgb565", QEL_FORMAT_RGB565},
                                     {"rgb888", QEL_FORMAT_RGB888},
                                     {"bgra", QEL_FORMAT_BGRA8888},
                                     {"yuyv", QEL_FORMAT_YUV422_YUYV}}) {
    // Four formats with two filters, each in the vector and portable form, make sixteen
    // benchmarks. The trailing 0 is the upright orientation.
    for (const auto& [filter, algo] :
         {std::pair<const char*, int32_t>{"nearest", 0}, {"bilinear", QEL_EXPAND_BILINEAR}}) {
      const std::string base = std::string("enlarge_") + name + "/ours_" + filter;
      benchmark::RegisterBenchmark(base.c_str(), oursEnlargePacked, kEnlarge, format, algo, false,
                                   0)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "_portable").c_str(), oursEnlargePacked, kEnlarge,
                                   format, algo, true, 0)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("enlarge_general/ours_nearest", oursEnlarge, 0, false,
                               kEnlargeGeneral)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge_general/ours_nearest_portable", oursEnlarge, 0, true,
                               kEnlargeGeneral)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge_general/libyuv_point", libyuvScale, kEnlargeGeneral,
                               libyuv::kFilterNone)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge_general/ours_bilinear", oursEnlarge, QEL_EXPAND_BILINEAR,
                               false, kEnlargeGeneral)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge_general/ours_bilinear_portable", oursEnlarge,
                               QEL_EXPAND_BILINEAR, true, kEnlargeGeneral)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge_general/libyuv_bilinear", libyuvScale, kEnlargeGeneral,
                               libyuv::kFilterBilinear)
      ->Unit(benchmark::kMillisecond);
  // Packed and interleaved 4:2:2 frames enlarged by 1.5 like the NV12 case
  // (the column tables), beside the portable walk.
  for (const auto& [name, format] : {std::pair<const char*, int32_t>{"rgb565", QEL_FORMAT_RGB565},
                                     {"rgb888", QEL_FORMAT_RGB888},
                                     {"bgra", QEL_FORMAT_BGRA8888},
                                     {"yuyv", QEL_FORMAT_YUV422_YUYV}}) {
    const std::string base = std::string("enlarge_general_") + name + "/ours_bilinear";
    benchmark::RegisterBenchmark(base.c_str(), oursEnlargePacked, kEnlargeGeneral, format,
                                 QEL_EXPAND_BILINEAR, false, 0)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "_portable").c_str(), oursEnlargePacked, kEnlargeGeneral,
                                 format, QEL_EXPAND_BILINEAR, true, 0)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("same_size/ours_nearest", oursEnlarge, 0, false, kSameSize)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("same_size/ours_nearest_portable", oursEnlarge, 0, true, kSameSize)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("same_size/libyuv_point", libyuvScale, kSameSize,
                               libyuv::kFilterNone)
      ->Unit(benchmark::kMillisecond);
  // Orientations 1 and 3 swap the destination's sides and 2 keeps them, so all of these move the
  // same number of pixels as the upright 1:1 run they are compared with.
  for (const int32_t o : {1, 2, 3}) {
    const std::string base = "same_size_o" + std::to_string(o) + "/ours_nearest";
    benchmark::RegisterBenchmark(base.c_str(), oursEnlargeTurned, o, 0, false, kSameSize)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "_portable").c_str(), oursEnlargeTurned, o, 0, true,
                                 kSameSize)
        ->Unit(benchmark::kMillisecond);
  }
  // Bilinear 1.5x enlargements turned by a quarter and mirrored.
  for (const int32_t o : {1, 2}) {
    const std::string base = "enlarge_general_o" + std::to_string(o) + "/ours_bilinear";
    benchmark::RegisterBenchmark(base.c_str(), oursEnlargeTurned, o, QEL_EXPAND_BILINEAR, false,
                                 kEnlargeGeneral)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "_portable").c_str(), oursEnlargeTurned, o,
                                 QEL_EXPAND_BILINEAR, true, kEnlargeGeneral)
        ->Unit(benchmark::kMillisecond);
  }
  // Interleaved 4:2:2 frames drawn mirrored and turned by a quarter: at 1:1
  // through the nearest expander and enlarged by 1.5 through the bilinear
  // one.
  for (const int32_t o : {1, 2}) {
    // The tuple holds a pointer to the case, which the registration calls dereference. Each kind
    // pairs one filter with one size, so nearest runs at 1:1 only and bilinear at 1.5 only.
    for (const auto& [kind, algo, c] :
         {std::tuple<const char*, int32_t, const Case*>{"same_size", 0, &kSameSize},
          {"enlarge_general", QEL_EXPAND_BILINEAR, &kEnlargeGeneral}}) {
      const std::string base = std::string(kind) + "_yuyv_o" + std::to_string(o) + "/ours_" +
                               (algo == 0 ? "nearest" : "bilinear");
      benchmark::RegisterBenchmark(base.c_str(), oursEnlargePacked, *c, QEL_FORMAT_YUV422_YUYV,
                                   algo, false, o)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((base + "_portable").c_str(), oursEnlargePacked, *c,
                                   QEL_FORMAT_YUV422_YUYV, algo, true, o)
          ->Unit(benchmark::kMillisecond);
    }
  }
  // Medians of five repetitions unless the command line asks otherwise.
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) {
    // A search anchored at position 0 is a prefix test, so --benchmark_repetitions=3 counts as
    // given.
    repetitionsGiven =
        repetitionsGiven || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  }
  // The argument vector holds char*, which a string literal does not convert to, hence the
  // writable arrays.
  static char repetitions[] = "--benchmark_repetitions=5";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  if (!repetitionsGiven) {
    // Added after the user's own arguments. Aggregates-only comes with the default repetitions
    // alone; someone who sets a count also sees the single runs unless they ask otherwise.
    args.push_back(repetitions);
    args.push_back(aggregatesOnly);
  }
  // Counted before the terminating null is added, since argc does not include it.
  argc = int(args.size());
  args.push_back(nullptr);
  // Taken after the last push_back, because growing the vector may move its storage. The vector
  // must live as long as argv is in use.
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows, so anything left over is a mistake. The program then
  // stops with code 2 before measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RatioReporter reporter;
  // Passing the reporter puts it in place of the default console output; when this returns, its
  // maps are complete.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Reference time / our time: above 1 means ours is faster.
  const std::pair<const char*, const char*> pairs[] = {
      {"reduce/ours_area", "reduce/ours_area_portable"},
      {"reduce/ours_area", "reduce/libyuv_box"},
      {"reduce/ours_area", "reduce/opencv_area"},
      {"reduce_general/ours_area", "reduce_general/ours_area_portable"},
      {"reduce_general/ours_area", "reduce_general/libyuv_box"},
      {"reduce_general/ours_area", "reduce_general/opencv_area"},
      {"reduce_rgb565/ours_area", "reduce_rgb565/ours_area_portable"},
      {"reduce_rgb888/ours_area", "reduce_rgb888/ours_area_portable"},
      {"reduce_bgra/ours_area", "reduce_bgra/ours_area_portable"},
      {"enlarge/ours_nearest", "enlarge/ours_nearest_portable"},
      {"enlarge/ours_bilinear", "enlarge/ours_bilinear_portable"},
      {"enlarge/ours_nearest", "enlarge/libyuv_point"},
      {"enlarge/ours_nearest", "enlarge/opencv_nearest"},
      {"enlarge/ours_bilinear", "enlarge/libyuv_bilinear"},
      {"enlarge/ours_bilinear", "enlarge/libyuv_box"},
      {"enlarge/ours_bilinear", "enlarge/opencv_linear"},
      {"enlarge/ours_bilinear", "enlarge/opencv_area"},
      {"same_size/ours_nearest", "same_size/ours_nearest_portable"},
      {"enlarge_general/ours_nearest", "enlarge_general/ours_nearest_portable"},
      {"enlarge_general/ours_nearest", "enlarge_general/libyuv_point"},
      {"enlarge_general/ours_bilinear", "enlarge_general/ours_bilinear_portable"},
      {"enlarge_general/ours_bilinear", "enlarge_general/libyuv_bilinear"},
      {"enlarge_rgb565/ours_nearest", "enlarge_rgb565/ours_nearest_portable"},
      {"enlarge_rgb565/ours_bilinear", "enlarge_rgb565/ours_bilinear_portable"},
      {"enlarge_rgb888/ours_nearest", "enlarge_rgb888/ours_nearest_portable"},
      {"enlarge_rgb888/ours_bilinear", "enlarge_rgb888/ours_bilinear_portable"},
      {"enlarge_bgra/ours_nearest", "enlarge_bgra/ours_nearest_portable"},
      {"enlarge_bgra/ours_bilinear", "enlarge_bgra/ours_bilinear_portable"},
      {"enlarge_yuyv/ours_nearest", "enlarge_yuyv/ours_nearest_portable"},
      {"enlarge_yuyv/ours_bilinear", "enlarge_yuyv/ours_bilinear_portable"},
      {"enlarge_general_rgb565/ours_bilinear", "enlarge_general_rgb565/ours_bilinear_portable"},
      {"enlarge_general_rgb888/ours_bilinear", "enlarge_general_rgb888/ours_bilinear_portable"},
      {"enlarge_general_bgra/ours_bilinear", "enlarge_general_bgra/ours_bilinear_portable"},
      {"enlarge_general_yuyv/ours_bilinear", "enlarge_general_yuyv/ours_bilinear_portable"},
      {"same_size/ours_nearest", "same_size/libyuv_point"},
      {"same_size_o1/ours_nearest", "same_size_o1/ours_nearest_portable"},
      {"same_size_o2/ours_nearest", "same_size_o2/ours_nearest_portable"},
      {"same_size_o3/ours_nearest", "same_size_o3/ours_nearest_portable"},
      {"enlarge_general_o1/ours_bilinear", "enlarge_general_o1/ours_bilinear_portable"},
      {"enlarge_general_o2/ours_bilinear", "enlarge_general_o2/ours_bilinear_portable"},
      {"same_size_yuyv_o1/ours_nearest", "same_size_yuyv_o1/ours_nearest_portable"},
      {"same_size_yuyv_o2/ours_nearest", "same_size_yuyv_o2/ours_nearest_portable"},
      {"enlarge_general_yuyv_o1/ours_bilinear", "enlarge_general_yuyv_o1/ours_bilinear_portable"},
      {"enlarge_general_yuyv_o2/ours_bilinear", "enlarge_general_yuyv_o2/ours_bilinear_portable"},
      {"same_size_o1/ours_nearest", "same_size/ours_nearest"},
      {"same_size_o2/ours_nearest", "same_size/ours_nearest"},
      {"same_size_o3/ours_nearest", "same_size/ours_nearest"},
  };
  std::printf(
      "\nfilters: ours_area exact area average (chroma: the stored row's source rows); "
      "libyuv_box kFilterBox (box average); libyuv_point kFilterNone; libyuv_bilinear "
      "kFilterBilinear; opencv_area INTER_AREA; opencv_nearest INTER_NEAREST; opencv_linear "
      "INTER_LINEAR; luma as one plane, chroma as interleaved pairs on every side\n");
  std::printf(
      "\nratio reference time / our time (above 1: ours faster), medians; spread = "
      "coefficient of variation of ours / of the reference\n");
  // First the side under test, then what it is measured against. In the last three pairs the
  // reference is our own upright run, so the ratio shows the price of turning: 2 ms turned against
  // 1 ms upright would print 0.50.
  for (const auto& [ours, ref] : pairs) {
    const auto a = reporter.times.find(ours), b = reporter.times.find(ref);
    // Skips pairs with a missing side, as happens when --benchmark_filter leaves one out or a run
    // failed. The check on zero protects the division.
    if (a == reporter.times.end() || b == reporter.times.end() || a->second <= 0) continue;
    const auto sa = reporter.spreads.find(ours), sb = reporter.spreads.find(ref);
    // With 2 ms for ours and 6 ms for the reference this prints 3.00.
    std::printf("  %-24s vs %-26s %6.2f", ours, ref, b->second / a->second);
    // The coefficient of variation exists only when there were several repetitions, so a single
    // run prints its ratio without a spread. A stored 0.012 is shown as 1.2 %.
    if (sa != reporter.spreads.end() && sb != reporter.spreads.end()) {
      std::printf("   spread %4.1f %% / %4.1f %%", 100 * sa->second, 100 * sb->second);
    }
    std::printf("\n");
  }

  // Quality beside the times: the references filter chroma differently.
  using Sides = std::vector<std::pair<std::string, std::function<void(Frame&, Frame&)>>>;
  // Runs over addresses rather than values so that the comparison with &kReduce can choose the
  // title.
  for (const Case* c : {&kReduce, &kReduceGeneral}) {
    const Case& k = *c;
    // The lambdas capture k by reference, which is fine because printQuality calls them before the
    // iteration ends. They use the same single-frame functions as the timed loops, with the kernel
    // switch back at its normal setting.
    printQuality(
        c == &kReduce ? "reduce" : "reduce_general", k, true,
        Sides{{"ours_area",
               [&](Frame& s, Frame& d) {
                 bool ok = false;
                 oursReduceOnce(k, s, d, &ok);
               }},
              {"libyuv_box", [&](Frame& s, Frame& d) { libyuvOnce(k, libyuv::kFilterBox, s, d); }},
              {"opencv_area",
               [&](Frame& s, Frame& d) { openCvOnce(k, int(cv::INTER_AREA), s, d); }}});
  }
  // The false selects the bilinear model for all six sides. The nearest and point filters are
  // scored against it too, so their figures show how far they lie from interpolation, not how
  // exactly they pick pixels.
  printQuality(
      "enlarge", kEnlarge, false,
      Sides{{"ours_nearest",
             [&](Frame& s, Frame& d) {
               bool ok = false;
               oursEnlargeOnce(kEnlarge, 0, s, d, &ok);
             }},
            {"ours_bilinear",
             [&](Frame& s, Frame& d) {
               bool ok = false;
               oursEnlargeOnce(kEnlarge, QEL_EXPAND_BILINEAR, s, d, &ok);
             }},
            {"libyuv_point",
             [&](Frame& s, Frame& d) { libyuvOnce(kEnlarge, libyuv::kFilterNone, s, d); }},
            {"libyuv_bilinear",
             [&](Frame& s, Frame& d) { libyuvOnce(kEnlarge, libyuv::kFilterBilinear, s, d); }},
            {"opencv_nearest",
             [&](Frame& s, Frame& d) { openCvOnce(kEnlarge, int(cv::INTER_NEAREST), s, d); }},
            {"opencv_linear",
             [&](Frame& s, Frame& d) { openCvOnce(kEnlarge, int(cv::INTER_LINEAR), s, d); }}});
  // The exit code does not depend on the measured times, the ratios or the quality figures.
  return 0;
}
