// Decoding of JPEG frames and writing of JPEG files through the codec API,
// and the host file callbacks the codec's file streams call.
#include "jni/CodecGlue.h"

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jpeg/Pellucor.h"

namespace kst_jni {

namespace {

// Drives one codec instance per call through a set order: ask for the work size, allocate,
// initialize, configure, start, process until done, stop, finalize, free the work buffer. Decoding
// checks the picture size between start and attaching the output frame, then hands the caller a
// heap frame to release with freeFrame. Encoding reads the caller's frame and names an output
// file, which the codec reaches through the stdio callbacks registered at initialization. Any code
// other than QEL_OK ends the sequence early, but the cleanup still runs. Nothing mutable is kept
// between calls.
constexpr const char* kTag = "QueltaKestrilon.jni";
// The same mode value goes to getBufferSize and to setFunction, so the work buffer is sized for
// the operation that then runs on it.
constexpr int32_t kDecode = 1;
constexpr int32_t kEncode = 2;

// ---- Host file callbacks: a cell holds the FILE pointer of one stream ----

void* pellucorCreate(void* /*context*/) {
  // The cell must start zeroed: pellucorFopen takes a null pointer in it to mean that no file is
  // open.
  return std::calloc(1, sizeof(FILE*));
}

// Releases the cell but not a FILE still open in it, so pellucorFclose has to come first; the cell
// holds the only pointer to that FILE.
void pellucorDestroy(void* /*context*/, void* cell) {
  std::free(cell);
}

// Gives null both for a missing cell and for one whose file is not open, so the callbacks below
// need a single test.
FILE* fileOf(void* cell) {
  return cell != nullptr ? *static_cast<FILE**>(cell) : nullptr;
}

int32_t pellucorFopen(void* /*context*/, const char* path, const char* mode, void* cell,
                      int32_t /*ext*/) {
  if (cell == nullptr || path == nullptr || mode == nullptr) return -1;
  FILE** slot = static_cast<FILE**>(cell);
  if (*slot != nullptr) return -1;  // a stream opens its cell once
  *slot = std::fopen(path, mode);
  return *slot != nullptr ? 0 : -1;
}

// Clearing the cell after closing makes a second close harmless and lets the cell be opened again.
int32_t pellucorFclose(void* /*context*/, void* cell) {
  FILE* file = fileOf(cell);
  if (file != nullptr) {
    std::fclose(file);
    *static_cast<FILE**>(cell) = nullptr;
  }
  return 0;
}

// Answers the number of bytes read, which is short at end of file or on an error; bad arguments
// give 0. The element size of 1 makes fread count bytes, and the result cannot exceed count, so it
// fits int32_t.
int32_t pellucorFread(void* /*context*/, void* buffer, int32_t count, void* cell) {
  FILE* file = fileOf(cell);
  if (file == nullptr || buffer == nullptr || count <= 0) return 0;
  return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), file));
}

int32_t pellucorFwrite(void* /*context*/, const void* buffer, int32_t count, void* cell) {
  FILE* file = fileOf(cell);
  if (file == nullptr || buffer == nullptr || count <= 0) return 0;
  return static_cast<int32_t>(std::fwrite(buffer, 1, static_cast<size_t>(count), file));
}

// The offset is absolute, counted from the start of the file; 0 means success.
int32_t pellucorFseek(void* /*context*/, void* cell, int32_t offset) {
  FILE* file = fileOf(cell);
  if (file == nullptr) return -1;
  return std::fseek(file, offset, SEEK_SET);
}

int32_t pellucorFtell(void* /*context*/, void* cell) {
  FILE* file = fileOf(cell);
  if (file == nullptr) return -1;
  const long position = std::ftell(file);
  // long may have 64 bits while the callback answers 32: a position of 3000000000 is reported as
  // -1 rather than wrapping to a wrong offset.
  return position < 0 || position > INT32_MAX ? -1 : static_cast<int32_t>(position);
}

// Repeats the process step while the code is exactly QEL_IN_PROGRESS. Codes can be OR-ed, so the
// equality test matters: 0x80000008 | 1 is 0x80000009, which ends the loop, whereas testing the
// low bit would keep it running. The progress value is not used.
QelResult processAll(quelta_Pellucor* codec) {
  int32_t progress = 0;
  QelResult rc;
  do {
    rc = quelta_Pellucor_process(codec, &progress);
  } while (rc == QEL_IN_PROGRESS);
  return rc;
}

}  // namespace

qel_IFCallback hostFileCallbacks() {
  qel_IFCallback cb;
  std::memset(&cb, 0, sizeof cb);
  cb.create = pellucorCreate;
  cb.destroy = pellucorDestroy;
  cb.fopen = pellucorFopen;
  cb.fclose = pellucorFclose;
  cb.fread = pellucorFread;
  cb.fwrite = pellucorFwrite;
  cb.fseek = pellucorFseek;
  cb.ftell = pellucorFtell;
  return cb;
}

// One free covers all the pixels, because planes[1] points into the block that starts at
// planes[0]; freeing it separately would corrupt the heap.
void freeFrame(quelta_ImageData* frame) {
  if (frame == nullptr) return;
  std::free(frame->planes[0]);
  std::free(frame);
}

quelta_ImageData* decodeJpegToImage(const char* formatName, int32_t width, int32_t height,
                                    const uint8_t* data, int32_t size) {
  if (formatName == nullptr || data == nullptr || size < 1 || !evenPositive(width, height))
    return nullptr;
  const qel_IFCallback callbacks = hostFileCallbacks();
  const int32_t workSize =
      quelta_Pellucor_getBufferSize(formatName, width, height, width, height, kDecode);
  __android_log_print(ANDROID_LOG_INFO, kTag, "Pellucor size(%dx%d)\n", width, height);
  if (workSize <= 0) return nullptr;
  void* work = std::malloc(static_cast<size_t>(workSize));
  if (work == nullptr) return nullptr;

  // Computed in 64 bits because width x height can exceed int32_t. For 640x480 the luma takes
  // 307200 bytes and the whole frame 460800, leaving 153600 for the interleaved chroma. The
  // SIZE_MAX test below matters where size_t has 32 bits.
  const int64_t lumaBytes = static_cast<int64_t>(width) * height;
  const int64_t bytes = lumaBytes * 3 / 2;
  auto* frame = static_cast<quelta_ImageData*>(std::calloc(1, sizeof(quelta_ImageData)));
  auto* pixels = static_cast<uint8_t*>(static_cast<uint64_t>(bytes) <= SIZE_MAX
                                           ? std::calloc(static_cast<size_t>(bytes), 1)
                                           : nullptr);
  if (frame == nullptr || pixels == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_ImageData create error.\n");
    // The pixels are not yet attached to the descriptor, so both are freed separately; free
    // accepts whichever is null.
    std::free(pixels);
    std::free(frame);
    std::free(work);
    return nullptr;
  }
  frame->width = width;
  frame->height = height;
  frame->planes[0] = pixels;
  frame->planes[1] = pixels + lumaBytes;
  frame->planes[2] = nullptr;

  quelta_Pellucor codec = nullptr;
  QelResult rc = quelta_Pellucor_initialize(&codec, work, workSize, &callbacks);
  bool ok = rc == QEL_OK;
  if (!ok) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_Pellucor_initialize error.(0x%08x)\n", rc);
  }
  if (ok) {
    // The codes are OR-ed so that one test covers all three settings, and the log shows their
    // combined bits.
    rc = quelta_Pellucor_setImageFormat(&codec, formatName);
    rc |= quelta_Pellucor_setFunction(&codec, kDecode);
    rc |= quelta_Pellucor_setInputData(&codec, data, size);
    ok = rc == QEL_OK;
    if (!ok) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_Pellucor settings error.(0x%08x)\n", rc);
    }
  }
  if (ok) {
    rc = quelta_Pellucor_start(&codec);
    ok = rc == QEL_OK;
    if (!ok) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_Pellucor_start error.(0x%08x)\n", rc);
    }
  }
  if (ok) {
    // A picture of another size would be cut or leave part of the frame
    // empty: the engine's frames are exactly width x height.
    int32_t pictureWidth = 0;
    int32_t pictureHeight = 0;
    rc = quelta_Pellucor_getImageSize(&codec, &pictureWidth, &pictureHeight);
    if (rc == QEL_OK && (pictureWidth != width || pictureHeight != height)) {
      __android_log_print(ANDROID_LOG_ERROR, kTag,
                          "jpeg size %dx%d differs from the frame size %dx%d\n", pictureWidth,
                          pictureHeight, width, height);
      // Turns the mismatch into an ordinary failure, so the steps below are skipped and the common
      // cleanup frees the frame.
      rc = QEL_ERROR_PARAM;
    }
    ok = rc == QEL_OK;
  }
  if (ok) {
    rc = quelta_Pellucor_setOutputImage(&codec, frame);
    ok = rc == QEL_OK;
    if (!ok) {
      __android_log_print(ANDROID_LOG_ERROR, kTag,
                          "quelta_Pellucor_setOutputImage error.(0x%08x)\n", rc);
    }
  }
  if (ok) {
    rc = processAll(&codec);
    ok = rc == QEL_OK;
    if (!ok) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_Pellucor_process error.(0x%08x)\n", rc);
    }
    quelta_Pellucor_stop(&codec);
  }
  // The codec works inside the work buffer, so it must be finalized before that buffer is freed.
  // The handle can still be null if initialization failed.
  if (codec != nullptr) quelta_Pellucor_finalize(&codec);
  std::free(work);
  if (!ok) {
    freeFrame(frame);
    return nullptr;
  }
  return frame;
}

QelResult encodeImageToJpegFile(const char* path, const quelta_ImageData* image) {
  if (path == nullptr || image == nullptr || image->planes[0] == nullptr ||
      image->planes[1] == nullptr || !evenPositive(image->width, image->height))
    return QEL_ERROR_PARAM;
  const size_t pathLength = std::strlen(path);
  // A path of exactly PELLUCOR_NAME_SLOT bytes is refused too; the longest one accepted is a byte
  // shorter.
  if (pathLength >= PELLUCOR_NAME_SLOT) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "file name too long (%zu bytes)\n", pathLength);
    return QEL_ERROR_PARAM;
  }
  const qel_IFCallback callbacks = hostFileCallbacks();
  const int32_t workSize = quelta_Pellucor_getBufferSize(
      "YUV420_SEMIPLANAR", image->width, image->height, image->width, image->height, kEncode);
  __android_log_print(ANDROID_LOG_INFO, kTag, "Pellucor size(%dx%d)\n", image->width,
                      image->height);
  if (workSize <= 0) return QEL_ERROR_MALLOC;
  void* work = std::malloc(static_cast<size_t>(workSize));
  if (work == nullptr) return QEL_ERROR_MALLOC;

  quelta_Pellucor codec = nullptr;
  QelResult rc = quelta_Pellucor_initialize(&codec, work, workSize, &callbacks);
  if (rc != QEL_OK) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_Pellucor_initialize error.(0x%08x)\n", rc);
    if (codec != nullptr) quelta_Pellucor_finalize(&codec);
    std::free(work);
    return rc;
  }
  PellucorEncodeParam param;
  std::memset(&param, 0, sizeof param);
  // Reads the codec's current parameters first, so that only the quality changes and the other
  // fields go back as they were. A failure here stays in rc through the OR-ed calls and prevents
  // the start.
  rc = quelta_Pellucor_getEncodeParam(&codec, &param);
  param.quality = kJpegQuality;
  rc |= quelta_Pellucor_setEncodeParam(&codec, &param);
  rc |= quelta_Pellucor_setImageFormat(&codec, "YUV420_SEMIPLANAR");
  rc |= quelta_Pellucor_setFunction(&codec, kEncode);
  rc |= quelta_Pellucor_setInputImage(&codec, image);
  rc |= quelta_Pellucor_setOutputFile(&codec, path, static_cast<int32_t>(pathLength));
  if (rc != QEL_OK) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_Pellucor settings error.(0x%08x)\n", rc);
  } else {
    rc = quelta_Pellucor_start(&codec);
    if (rc != QEL_OK) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_Pellucor_start error.(0x%08x)\n", rc);
    } else {
      rc = processAll(&codec);
      if (rc != QEL_OK) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "quelta_Pellucor_process error.(0x%08x)\n",
                            rc);
      }
      quelta_Pellucor_stop(&codec);
    }
  }
  quelta_Pellucor_finalize(&codec);
  std::free(work);
  return rc;
}

}  // namespace kst_jni
