// Luminance of JPEG test frames, decoded by the system's JPEG library loaded
// at run time (tests only; the library has its own codec).  Where that
// library or its header is not available (the 32-bit build has no 32-bit
// copy), loadGreyJpeg reports it and the callers skip.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__has_include)
#if __has_include(<jpeglib.h>) && __has_include(<jconfig.h>)
#define ALIGN_TEST_HAVE_JPEGLIB 1
#endif
#endif

#ifdef ALIGN_TEST_HAVE_JPEGLIB
#include <dlfcn.h>
#include <jpeglib.h>

#include <csetjmp>
#endif

namespace aligntest {

struct GreyFrame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // width x height, rows without padding
};

#ifdef ALIGN_TEST_HAVE_JPEGLIB

namespace jpegdl {

struct Api {
  void* handle = nullptr;
  struct jpeg_error_mgr* (*stdError)(struct jpeg_error_mgr*) = nullptr;
  void (*create)(j_decompress_ptr, int, size_t) = nullptr;
  void (*stdioSrc)(j_decompress_ptr, FILE*) = nullptr;
  int (*readHeader)(j_decompress_ptr, boolean) = nullptr;
  boolean (*start)(j_decompress_ptr) = nullptr;
  JDIMENSION (*readScanlines)(j_decompress_ptr, JSAMPARRAY, JDIMENSION) = nullptr;
  boolean (*finish)(j_decompress_ptr) = nullptr;
  void (*destroy)(j_decompress_ptr) = nullptr;

  bool ready() const { return destroy != nullptr; }
};

template <class F>
bool bind(void* handle, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(handle, name));
  return f != nullptr;
}

inline const Api& api() {
  static const Api loaded = [] {
    Api a;
    for (const char* name : {"libjpeg.so.62", "libjpeg.so.8", "libjpeg.so"}) {
      a.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (a.handle != nullptr) break;
    }
    if (a.handle == nullptr) return a;
    Api b = a;
    if (bind(a.handle, "jpeg_std_error", b.stdError) &&
        bind(a.handle, "jpeg_CreateDecompress", b.create) &&
        bind(a.handle, "jpeg_stdio_src", b.stdioSrc) &&
        bind(a.handle, "jpeg_read_header", b.readHeader) &&
        bind(a.handle, "jpeg_start_decompress", b.start) &&
        bind(a.handle, "jpeg_read_scanlines", b.readScanlines) &&
        bind(a.handle, "jpeg_finish_decompress", b.finish) &&
        bind(a.handle, "jpeg_destroy_decompress", b.destroy)) {
      return b;
    }
    return a;
  }();
  return loaded;
}

struct ErrorJump {
  struct jpeg_error_mgr manager;
  jmp_buf jump;
};

inline void onError(j_common_ptr info) {
  longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}

}  // namespace jpegdl

inline bool jpegDecoderAvailable() {
  return jpegdl::api().ready();
}

// Decodes the file as greyscale; false when it cannot.
inline bool loadGreyJpeg(const std::string& path, GreyFrame& frame) {
  const jpegdl::Api& a = jpegdl::api();
  if (!a.ready()) return false;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  struct jpeg_decompress_struct info;
  jpegdl::ErrorJump error;
  info.err = a.stdError(&error.manager);
  error.manager.error_exit = jpegdl::onError;
  if (setjmp(error.jump) != 0) {
    a.destroy(&info);
    std::fclose(file);
    return false;
  }
  a.create(&info, JPEG_LIB_VERSION, sizeof info);
  a.stdioSrc(&info, file);
  a.readHeader(&info, TRUE);
  info.out_color_space = JCS_GRAYSCALE;
  a.start(&info);
  frame.width = int32_t(info.output_width);
  frame.height = int32_t(info.output_height);
  frame.pixels.assign(size_t(frame.width) * frame.height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = frame.pixels.data() + size_t(info.output_scanline) * frame.width;
    a.readScanlines(&info, &row, 1);
  }
  a.finish(&info);
  a.destroy(&info);
  std::fclose(file);
  return true;
}

#else

inline bool jpegDecoderAvailable() {
  return false;
}
inline bool loadGreyJpeg(const std::string&, GreyFrame&) {
  return false;
}

#endif

}  // namespace aligntest
