// Where the error of a reduced decode (1/2, 1/4, 1/8) comes from.
//
// For each picture the quantised coefficients are read with the reference
// library (libjpeg, loaded at run time) and turned into exact references in
// double precision:
//   box     the exact full-size inverse DCT of all 64 coefficients, clamped
//           to 0..255, averaged over the 2 x 2, 4 x 4 or 8 x 8 pixels each
//           reduced sample covers: what the file holds at that size;
//   kept    the same from only the coefficients a reduced decode keeps (the
//           top-left 4 x 4, 2 x 2 or 1 x 1 of each block);
// and the decodes are measured against them: our reduced decode (decoder
// begun at the reduction, "YUV444_YUV" out), the box average of our full
// decode, the reference library's scaled decode (scale 1/N, its accurate
// integer DCT) and the box average of its full decode.  Our reduced luma is
// also recomputed block by block from the same coefficients through the
// decoder's scalar reduced kernels (bit-exact with the decode), and through
// the same kernels with the final shift rounded instead of truncated (+16
// on the dequantised DC term), to split the kernel's rounding from its
// transform.  Luma and chroma are reported apart: at a reduction the decoder
// reduces subsampled chroma by the same factor and repeats it, where the
// reference decodes it at a larger scale.
//
//   bench_jpeg_reduced_accuracy picture.jpg...
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The reference library's own header, for its records; its functions are
// looked up at run time.
#include <jpeglib.h>

#include "bench/jpeg/CodecBenchSupport.h"
#include "image/Image.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDct.h"
#include "jpeg/JpegDec.h"
#include "runtime/Environment.h"

namespace {

// ---- The reference library ----------------------------------------------------

struct Libjpeg {
  void* lib = nullptr;
  jpeg_error_mgr* (*stdError)(jpeg_error_mgr*) = nullptr;
  void (*createDecompress)(j_decompress_ptr, int, size_t) = nullptr;
  void (*memSrc)(j_decompress_ptr, const unsigned char*, unsigned long) = nullptr;
  int (*readHeader)(j_decompress_ptr, boolean) = nullptr;
  jvirt_barray_ptr* (*readCoefficients)(j_decompress_ptr) = nullptr;
  boolean (*startDecompress)(j_decompress_ptr) = nullptr;
  JDIMENSION (*readScanlines)(j_decompress_ptr, JSAMPARRAY, JDIMENSION) = nullptr;
  boolean (*finishDecompress)(j_decompress_ptr) = nullptr;
  void (*destroyDecompress)(j_decompress_ptr) = nullptr;

  bool load() {
    lib = dlopen("libjpeg.so.62", RTLD_NOW | RTLD_LOCAL);
    using codec_bench::bind;
    return bind(lib, "jpeg_std_error", &stdError) &&
           bind(lib, "jpeg_CreateDecompress", &createDecompress) &&
           bind(lib, "jpeg_mem_src", &memSrc) && bind(lib, "jpeg_read_header", &readHeader) &&
           bind(lib, "jpeg_read_coefficients", &readCoefficients) &&
           bind(lib, "jpeg_start_decompress", &startDecompress) &&
           bind(lib, "jpeg_read_scanlines", &readScanlines) &&
           bind(lib, "jpeg_finish_decompress", &finishDecompress) &&
           bind(lib, "jpeg_destroy_decompress", &destroyDecompress);
  }
};

Libjpeg gLib;

// A picture as three full-size planes of doubles or bytes.
template <typename T>
struct Planes {
  int32_t w = 0, h = 0;
  std::vector<T> p[3];
  void resize(int32_t width, int32_t height) {
    w = width, h = height;
    for (auto& v : p) v.assign(size_t(w) * h, T{});
  }
};

// One component's quantised coefficients, block rows of natural-order blocks.
struct Component {
  int32_t hs = 1, vs = 1, blocksW = 0, blocksH = 0;
  uint16_t quant[64] = {};
  std::vector<JCOEF> coef;  // 64 per block, natural order (row v, column u)
  const JCOEF* block(int32_t bx, int32_t by) const {
    return coef.data() + (size_t(by) * blocksW + bx) * 64;
  }
};

struct Coefficients {
  int32_t w = 0, h = 0, hmax = 1, vmax = 1;
  std::vector<Component> comps;
};

// A reference decompression of the file from memory, read up to its header;
// errors go through err.
void readHeader(const std::vector<uint8_t>& jpeg, jpeg_decompress_struct* cinfo,
                jpeg_error_mgr* err) {
  cinfo->err = gLib.stdError(err);
  gLib.createDecompress(cinfo, JPEG_LIB_VERSION, sizeof *cinfo);
  gLib.memSrc(cinfo, jpeg.data(), jpeg.size());
  gLib.readHeader(cinfo, TRUE);
}

bool readCoefficients(const std::vector<uint8_t>& jpeg, Coefficients* out) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  readHeader(jpeg, &cinfo, &err);
  jvirt_barray_ptr* arrays = gLib.readCoefficients(&cinfo);
  out->w = int32_t(cinfo.image_width);
  out->h = int32_t(cinfo.image_height);
  out->hmax = cinfo.max_h_samp_factor;
  out->vmax = cinfo.max_v_samp_factor;
  out->comps.clear();
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& ci = cinfo.comp_info[c];
    Component k;
    k.hs = ci.h_samp_factor;
    k.vs = ci.v_samp_factor;
    k.blocksW = int32_t(ci.width_in_blocks);
    k.blocksH = int32_t(ci.height_in_blocks);
    for (int i = 0; i < 64; ++i) k.quant[i] = ci.quant_table->quantval[i];
    k.coef.resize(size_t(k.blocksW) * k.blocksH * 64);
    for (int32_t by = 0; by < k.blocksH; ++by) {
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo),
                                                      arrays[c], JDIMENSION(by), 1, FALSE);
      for (int32_t bx = 0; bx < k.blocksW; ++bx) {
        std::memcpy(k.coef.data() + (size_t(by) * k.blocksW + bx) * 64, row[0][bx],
                    64 * sizeof(JCOEF));
      }
    }
    out->comps.push_back(std::move(k));
  }
  gLib.finishDecompress(&cinfo);
  gLib.destroyDecompress(&cinfo);
  return !out->comps.empty();
}

// The reference decode to YCbCr at 1/denom (accurate DCT, plain upsampling);
// planes of the scaled size.
bool referenceDecode(const std::vector<uint8_t>& jpeg, int denom, Planes<uint8_t>* out) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  readHeader(jpeg, &cinfo, &err);
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
  cinfo.scale_num = 1;
  cinfo.scale_denom = unsigned(denom);
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;
  gLib.startDecompress(&cinfo);
  out->resize(int32_t(cinfo.output_width), int32_t(cinfo.output_height));
  const int n = cinfo.output_components;
  std::vector<uint8_t> line(size_t(out->w) * n);
  JSAMPROW row = line.data();
  for (int32_t y = 0; y < out->h; ++y) {
    gLib.readScanlines(&cinfo, &row, 1);
    for (int32_t x = 0; x < out->w; ++x) {
      for (int c = 0; c < 3; ++c) {
        out->p[c][size_t(y) * out->w + x] = c < n ? line[size_t(x) * n + c] : 128;
      }
    }
  }
  gLib.finishDecompress(&cinfo);
  gLib.destroyDecompress(&cinfo);
  return true;
}

// ---- Ours -----------------------------------------------------------------------

// Our decoder begun at the reduction into a "YUV444_YUV" image of the
// reduced size (no drawer, no scaler).
bool ourDecode(const std::vector<uint8_t>& jpeg, int32_t shift, Planes<uint8_t>* out) {
  constexpr uint32_t kHeap = 4u << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kHeap]);
  qel_Environment env{};
  qel_construct_Environment(&env, buffer.get(), kHeap);
  qel_JpegDec dec{};
  qel_IStreamMemory in{};
  qel_construct_JpegDec(&dec, &env.heap);
  qel_construct_IStreamMemory(&in, &env);
  qel_IStreamMemory_setMemory(&in, jpeg.data(), jpeg.data() + jpeg.size());
  QelResult rc = qel_JpegDec_init(&dec, 16, 16);
  if (rc == QEL_OK) rc = qel_JpegDec_header(&dec, &in.base);
  if (rc == QEL_OK) rc = qel_JpegDec_moveToScanHead(&dec);
  if (rc == QEL_OK) rc = qel_JpegDec_begin(&dec, QEL_FORMAT_YUV444_YUV, shift, 0);
  std::vector<uint8_t> pixels;
  if (rc == QEL_OK) {
    const int32_t w = dec.scaledWidth, h = dec.scaledHeight;
    pixels.assign(size_t(w) * h * 3, 0);
    quelta_ImageData data{};
    data.width = w;
    data.height = h;
    data.planes[0] = pixels.data();
    qel_Image image{};
    qel_construct_Image(&image, &env.heap);
    rc = qel_IF_initImage(&image, &data, QEL_FORMAT_YUV444_YUV);
    if (rc == QEL_OK) rc = qel_JpegDec_read(&dec, &image, 0, 0);
    out->resize(w, h);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      for (int c = 0; c < 3; ++c) out->p[c][i] = pixels[3 * i + size_t(c)];
    }
  }
  qel_JpegDec_end(&dec);
  qel_destruct_JpegDec(&dec);
  qel_destruct_IStreamMemory(&in);
  qel_destruct_Environment(&env);
  return rc == QEL_OK;
}

// ---- Exact references ------------------------------------------------------------

// cos((2x + 1) u pi / 16) C(u) / 2, C(0) = 1 / sqrt 2.
struct Basis {
  double c[8][8];  // [x][u]
  Basis() {
    for (int x = 0; x < 8; ++x) {
      for (int u = 0; u < 8; ++u) {
        c[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) * 0.5 * std::cos((2 * x + 1) * u * M_PI / 16);
      }
    }
  }
};
const Basis gBasis;

// The exact 8 x 8 inverse DCT of the dequantised coefficients with u, v below
// keep, clamped to 0..255 (level shift included).
void exactBlock(const JCOEF* coef, const uint16_t* quant, int keep, double out[64]) {
  double f[64];
  for (int i = 0; i < 64; ++i)
    f[i] = (i % 8 < keep && i / 8 < keep) ? double(coef[i]) * quant[i] : 0;
  double rows[8][8];  // [v][x]
  for (int v = 0; v < 8; ++v) {
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int u = 0; u < 8; ++u) s += gBasis.c[x][u] * f[8 * v + u];
      rows[v][x] = s;
    }
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int v = 0; v < 8; ++v) s += gBasis.c[y][v] * rows[v][x];
      out[8 * y + x] = std::clamp(s + 128.0, 0.0, 255.0);
    }
  }
}

// A component's exact samples at full size in its own resolution.
std::vector<double> exactComponent(const Component& k, int keep) {
  std::vector<double> plane(size_t(k.blocksW) * 8 * size_t(k.blocksH) * 8);
  const size_t stride = size_t(k.blocksW) * 8;
  double b[64];
  for (int32_t by = 0; by < k.blocksH; ++by) {
    for (int32_t bx = 0; bx < k.blocksW; ++bx) {
      exactBlock(k.block(bx, by), k.quant, keep, b);
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x)
          plane[(size_t(by) * 8 + y) * stride + bx * 8 + x] = b[8 * y + x];
      }
    }
  }
  return plane;
}

// The exact full-size picture, chroma repeated to full size, each plane the
// mean over n x n pixels (n = 1 << shift) at the reduced size.
Planes<double> exactReduced(const Coefficients& co, int keep, int32_t shift) {
  const int32_t n = 1 << shift;
  Planes<double> out;
  out.resize((co.w + n / 2) >> shift, (co.h + n / 2) >> shift);
  for (size_t c = 0; c < 3; ++c) {
    if (c >= co.comps.size()) {
      std::fill(out.p[c].begin(), out.p[c].end(), 128.0);
      continue;
    }
    const Component& k = co.comps[c];
    const std::vector<double> plane = exactComponent(k, keep);
    const size_t stride = size_t(k.blocksW) * 8;
    const int32_t fx = co.hmax / k.hs, fy = co.vmax / k.vs;
    for (int32_t y = 0; y < out.h; ++y) {
      for (int32_t x = 0; x < out.w; ++x) {
        double s = 0;
        int32_t count = 0;
        for (int32_t j = 0; j < n; ++j) {
          for (int32_t i = 0; i < n; ++i) {
            const int32_t px = std::min(x * n + i, co.w - 1), py = std::min(y * n + j, co.h - 1);
            s += plane[size_t(py / fy) * stride + size_t(px / fx)];
            ++count;
          }
        }
        out.p[c][size_t(y) * out.w + x] = s / count;
      }
    }
  }
  return out;
}

// A decoded full-size picture's box average at the reduction (double).
Planes<double> boxOf(const Planes<uint8_t>& full, int32_t shift) {
  const int32_t n = 1 << shift;
  Planes<double> out;
  out.resize((full.w + n / 2) >> shift, (full.h + n / 2) >> shift);
  for (int c = 0; c < 3; ++c) {
    for (int32_t y = 0; y < out.h; ++y) {
      for (int32_t x = 0; x < out.w; ++x) {
        double s = 0;
        for (int32_t j = 0; j < n; ++j) {
          for (int32_t i = 0; i < n; ++i) {
            const int32_t px = std::min(x * n + i, full.w - 1),
                          py = std::min(y * n + j, full.h - 1);
            s += full.p[c][size_t(py) * full.w + px];
          }
        }
        out.p[c][size_t(y) * out.w + x] = s / (n * n);
      }
    }
  }
  return out;
}

// ---- The decoder's reduced kernels on the same coefficients -------------------

// Our luma at the reduction recomputed block by block from the coefficients
// with the decoder's scalar kernel; with rounded, +16 on the dequantised DC
// (the block's DC term reaches every sample through the passes, so the final
// shift by 5 rounds instead of truncating).
Planes<double> kernelLuma(const Coefficients& co, int32_t shift, bool rounded) {
  using Kernel =
      int32_t (*)(uint8_t*, void*, const int16_t*, const uint16_t*, int32_t, const uint8_t*);
  const Kernel kernels[4] = {qel::inverseDct8x8Scalar, qel::inverseDct4x4Scalar,
                             qel::inverseDct2x2Scalar, qel::inverseDct1x1Scalar};
  const Component& k = co.comps[0];
  alignas(16) uint16_t table[64];
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      const uint32_t q = k.quant[8 * v + u];
      table[8 * u + v] = uint16_t((q * uint32_t(qel::kJpegAanScale[8 * u + v]) + 2048) >> 12);
    }
  }
  alignas(16) uint8_t constants[qel::kIdctConstantsSize];
  qel::fillIdctConstants(constants);
  const int32_t m = 8 >> shift;
  Planes<double> out;
  out.resize(k.blocksW * m, k.blocksH * m);
  alignas(16) int16_t block[64];
  alignas(16) uint8_t samples[64];
  alignas(16) uint16_t dcTable[64];
  for (int32_t by = 0; by < k.blocksH; ++by) {
    for (int32_t bx = 0; bx < k.blocksW; ++bx) {
      const JCOEF* c = k.block(bx, by);
      for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) block[8 * u + v] = (u < m && v < m) ? c[8 * v + u] : 0;
      }
      const uint16_t* t = table;
      if (rounded) {
        // c0 d + 16 as c0' d' with the DC entry: add 16 through a block of
        // its own, since the product is taken modulo 2^16 like the kernel's.
        std::memcpy(dcTable, table, sizeof table);
        block[0] = int16_t(block[0] * table[0] + 16);
        dcTable[0] = 1;
        t = dcTable;
      }
      kernels[shift](samples, nullptr, block, t, 1, constants);
      for (int y = 0; y < m; ++y) {
        for (int x = 0; x < m; ++x)
          out.p[0][(size_t(by) * m + y) * out.w + bx * m + x] = samples[8 * y + x];
      }
    }
  }
  return out;
}

// ---- Measures ----------------------------------------------------------------------

struct Error {
  double psnr = 0, bias = 0, maxAbs = 0;
};

// Plane c of a against b over the first w x h samples (a rounded to whole
// levels where it holds doubles: a decode delivers bytes).
template <typename A, typename B>
Error compare(const Planes<A>& a, const Planes<B>& b, int c, bool roundA, bool roundB) {
  const int32_t w = std::min(a.w, b.w), h = std::min(a.h, b.h);
  double sum = 0, bias = 0, worst = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      double va = double(a.p[c][size_t(y) * a.w + x]);
      double vb = double(b.p[c][size_t(y) * b.w + x]);
      if (roundA) va = std::floor(va + 0.5);
      if (roundB) vb = std::floor(vb + 0.5);
      const double d = va - vb;
      sum += d * d;
      bias += d;
      worst = std::max(worst, std::fabs(d));
    }
  }
  const double n = double(w) * h;
  Error e;
  e.psnr = sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / sum);
  e.bias = bias / n;
  e.maxAbs = worst;
  return e;
}

template <typename A, typename B>
void line(const char* what, const Planes<A>& a, const Planes<B>& b, bool roundA, bool roundB,
          bool lumaOnly = false) {
  const Error y = compare(a, b, 0, roundA, roundB);
  std::printf("    %-46s Y %6.2f dB (bias %+.3f, max %3.0f)", what, y.psnr, y.bias, y.maxAbs);
  if (!lumaOnly) {
    const Error cb = compare(a, b, 1, roundA, roundB);
    const Error cr = compare(a, b, 2, roundA, roundB);
    std::printf("   Cb %6.2f dB (max %3.0f)   Cr %6.2f dB (max %3.0f)", cb.psnr, cb.maxAbs, cr.psnr,
                cr.maxAbs);
  }
  std::printf("\n");
}

void study(const char* path) {
  const std::vector<uint8_t> jpeg = codec_bench::readBytes(path);
  Coefficients co;
  if (jpeg.empty() || !readCoefficients(jpeg, &co)) {
    std::printf("%s: cannot read\n", path);
    return;
  }
  std::printf("%s: %d x %d, %zu components, luma %dx%d\n", path, co.w, co.h, co.comps.size(),
              co.comps[0].hs, co.comps[0].vs);
  Planes<uint8_t> oursFull, refFull;
  ourDecode(jpeg, 0, &oursFull);
  referenceDecode(jpeg, 1, &refFull);
  const Planes<double> exactFull = exactReduced(co, 8, 0);
  line("full size: ours vs exact", oursFull, exactFull, false, true);
  line("full size: reference vs exact", refFull, exactFull, false, true);
  for (int32_t shift = 1; shift <= 3; ++shift) {
    const int n = 1 << shift;
    std::printf("  1/%d\n", n);
    Planes<uint8_t> ours, ref;
    ourDecode(jpeg, shift, &ours);
    referenceDecode(jpeg, n, &ref);
    const Planes<double> box = exactReduced(co, 8, shift);
    const Planes<double> kept = exactReduced(co, 8 >> shift, shift);
    const Planes<double> oursBox = boxOf(oursFull, shift);
    const Planes<double> refBox = boxOf(refFull, shift);
    line("ours reduced vs box of our full decode", ours, oursBox, false, true);
    line("reference reduced vs box of its full decode", ref, refBox, false, true);
    line("ours reduced vs exact box", ours, box, false, true);
    line("reference reduced vs exact box", ref, box, false, true);
    line("box of our full decode vs exact box", oursBox, box, true, true);
    line("box of reference full decode vs exact box", refBox, box, true, true);
    line("exact from kept coefficients vs exact box", kept, box, true, true);
    line("ours reduced vs exact from kept coefficients", ours, kept, false, true);
    if (co.comps[0].hs == co.hmax && co.comps[0].vs == co.vmax) {
      const Planes<double> kernel = kernelLuma(co, shift, false);
      const Planes<double> rounded = kernelLuma(co, shift, true);
      line("kernel recomputed vs ours reduced", kernel, ours, false, false, true);
      line("kernel, rounded final shift, vs exact box", rounded, box, false, true, true);
      line("kernel, rounded final shift, vs box of ours", rounded, oursBox, false, true, true);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::printf("usage: %s picture.jpg...\n", argv[0]);
    return argc < 2 ? 2 : 0;
  }
  if (!gLib.load()) {
    std::fprintf(stderr, "the reference library (libjpeg.so.62) is not installed\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) study(argv[i]);
  return 0;
}
