// The codec API object: buffer size, initialisation, the setters and
// getters with their state and function checks, start, stop and finalise.
// The work of process lives in PellucorProcess.cpp.
#include "jpeg/Pellucor.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using Ctx = PellucorContext;

constexpr uint32_t bit(int32_t f) {
  return static_cast<uint32_t>(f);
}
constexpr uint32_t kDecodeSide = 1 | 4 | 16 | 32;
constexpr uint32_t kEncodeOutput = 2 | 8 | 16 | 32 | 64;
constexpr uint32_t kImageInput = 2 | 8 | 64;
constexpr uint32_t kImageOutput = 1 | 4;
constexpr uint32_t kInputMap = 4 | 32;
constexpr uint32_t kOutputMap = 8 | 32;
constexpr uint32_t kReencode = 16 | 32;
constexpr uint32_t kAnyFunction = 0xFFFFFFFFu;

bool inSet(uint32_t set, int32_t function) {
  return function > 0 && (set & bit(function)) != 0;
}
bool idleState(const Ctx* c) {
  return c->state >= 0 && c->state <= 2;
}
bool notRunning(const Ctx* c) {
  switch (c->state) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 9:
      return true;
    default:
      return false;
  }
}

// The context behind a handle; NULL for a NULL handle address or an
// uninitialised handle.
Ctx* contextOf(quelta_Pellucor* handle) {
  return handle != nullptr ? *handle : nullptr;
}

// The state and function check shared by the setters.
QelResult allowed(const Ctx* c, bool stateOk, uint32_t functions) {
  if (!stateOk) return QEL_ERROR_STATE;
  if (functions != kAnyFunction && !inSet(functions, c->function)) return QEL_ERROR_STATE;
  return QEL_OK;
}

// A file name argument: not NULL and a length below the slot.
QelResult checkName(const char* name, int32_t length) {
  if (length >= PELLUCOR_NAME_SLOT) return QEL_ERROR_GENERAL;
  if (name == nullptr || length < 0) return QEL_ERROR_PARAM;
  return QEL_OK;
}
// The name is its first length bytes, or fewer when a NUL comes first: the
// caller's bytes are never read past length, terminated or not.
void storeName(char (&slot)[PELLUCOR_NAME_SLOT], const char* name, int32_t length) {
  const size_t bound = static_cast<size_t>(length);  // below the slot, checked by checkName
  const void* nul = std::memchr(name, 0, bound);
  const size_t n =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - name) : bound;
  std::memcpy(slot, name, n);
  slot[n] = '\0';
}

bool memoryArgumentOk(const void* data, int32_t size) {
  return data != nullptr && size >= 1;
}

int32_t bytesPerPixel(int32_t id) {
  if (id == QEL_FORMAT_RGB888 || id == QEL_FORMAT_YUV444_YUV) return 3;
  if (id == QEL_FORMAT_RGB565 ||
      (id >= QEL_FORMAT_YUV422_YUYV && id <= QEL_FORMAT_YVU420_SEMIPLANAR))
    return 2;
  if (id >= QEL_FORMAT_BGRA8888 && id <= QEL_FORMAT_ARGB8888) return 4;
  return 0;
}

// Scaled sides beyond this do not fit the Q15 ratios of the decode road.
constexpr int32_t kMaxSide = 65535;

QelResult wrapImage(qel_Image* image, const quelta_ImageData* data, int32_t format) {
  if (data == nullptr) return QEL_ERROR_PARAM;
  if (data->width < 0 || data->height < 0 || data->width > kMaxSide || data->height > kMaxSide) {
    return QEL_ERROR_PARAM;
  }
  return qel_IF_initImage(image, data, format);
}

void resetOperation(Ctx* c) {
  c->function = 0;
  c->inputKind = c->outputKind = c->inputMapKind = c->outputMapKind = PELLUCOR_IO_NONE;
  c->inputData = c->outputData = c->inputMapData = c->outputMapData = PellucorMemoryBlock{};
  c->mcuColumns = c->mcuRows = c->mcuColumn = c->mcuRow = c->mcusPerSlice = c->mcuTotal = 0;
  c->progress = 0;
  c->divisionNum = 0;
  c->progressStep = 32768;
  c->targetRect = RectInt32{0, 0, 0, 0};
  c->input = nullptr;
  c->output = nullptr;
}

// Closes what an operation holds open; the OR of the closing codes.
QelResult closeOperation(Ctx* c) {
  switch (c->function) {
    case PELLUCOR_FUNCTION_DECODE:
    case PELLUCOR_FUNCTION_DECODE_WITH_MAP:
      return quelta_Pellucor_closeInput(c);
    case PELLUCOR_FUNCTION_ENCODE:
    case PELLUCOR_FUNCTION_ENCODE_WITH_MAP:
    case PELLUCOR_FUNCTION_ENCODE_EXIF:
      return quelta_Pellucor_closeOutput(c);
    case PELLUCOR_FUNCTION_REENCODE:
    case PELLUCOR_FUNCTION_REENCODE_WITH_MAPS: {
      const QelResult rc = quelta_Pellucor_closeInput(c) | quelta_Pellucor_closeOutput(c);
      qel::pellucorReleaseReencode(c);
      return rc;
    }
    default:
      return QEL_ERROR_STATE;
  }
}

template <typename T>
QelResult setTag(quelta_Pellucor* handle, int32_t ifd, int32_t tag, const T* value, int32_t count,
                 int32_t type) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || value == nullptr) return QEL_ERROR_PARAM;
  if (ifd < 0 || ifd > 4) return QEL_ERROR_PARAM;
  // Tag numbers are 16-bit in the file: a larger one would be written
  // truncated, perhaps as one of the pointer tags refused below.
  if (tag < 0 || tag > 0xFFFF) return QEL_ERROR_PARAM;
  switch (tag) {
    case QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT:
    case QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH:
    case QEL_EXIF_TAG_EXIF_IFD_POINTER:
    case QEL_EXIF_TAG_GPS_IFD_POINTER:
    case QEL_EXIF_TAG_MAKER_NOTE:
    case QEL_EXIF_TAG_INTEROPERABILITY_IFD_POINTER:
      return QEL_ERROR_PARAM;
    default:
      break;
  }
  if (c->state != 2 || c->function != PELLUCOR_FUNCTION_ENCODE_EXIF) return QEL_ERROR_STATE;
  qel_Exif* list[5] = {&c->exif[0], &c->exif[1], &c->exif[2], &c->exif[3], &c->exif[4]};
  return qel_Exif_setEntry(list, ifd, type, tag, value, count);
}

}  // namespace

namespace qel {

QelResult pellucorResetExif(PellucorContext* c) {
  QelResult rc = QEL_OK;
  for (int32_t i = 0; i < 5; ++i) {
    qel_Exif* e = &c->exif[i];
    // A table that exists already is emptied in place: a reset after an
    // operation needs no allocation and so cannot fail.
    if (e->entries != nullptr && e->capacity == kExifCapacity) {
      e->index = i;
      rc |= qel_Exif_clear(e);
    } else {
      rc |= qel_Exif_init(e, i, kExifCapacity);
    }
    c->encoder.exifIfds[i] = e;
  }
  c->tiffByteOrder = 0;
  c->encoder.tiffByteOrder = 0;
  c->makerNoteRequested = 0;
  c->thumbnailState = 0;
  c->thumbnailBytes = 0;
  c->thumbnailQuality = 179;
  return rc;
}

}  // namespace qel

namespace {

// The map term: one group record per 16 blocks of 8 x 8 with a bit position
// and an end-of-band run of the one scan the encoder writes (28 bytes with
// 32-bit pointers, more with 64-bit ones), and the scan positions.  The map
// of a decode with a map belongs to the input picture, which may be larger
// than the output.
int64_t mapBytes(int32_t inWidth, int32_t inHeight, int32_t outWidth, int32_t outHeight,
                 uint32_t functions) {
  const int64_t perGroup = sizeof(qel_JpegMapGroup) + 2 * sizeof(uint32_t);
  int64_t blocks = (int64_t{outHeight} / 8) * (outWidth / 8);
  if ((functions & (4 | 32)) != 0) {
    blocks = std::max(blocks, (int64_t{inHeight} / 8) * (inWidth / 8));
  }
  return blocks / 16 * perGroup + 80;
}

// A progressive picture whose component of two block rows per MCU is
// refined in a scan of its own keeps one 8-byte word per block of a block
// row of that component: at most width / 8 + 4 blocks (the MCU columns
// times the component's blocks across), for each of up to three components,
// each in its own heap block.
int64_t rowHistoryBytes(int32_t inWidth) {
  return 3 * (int64_t{inWidth} + 64);
}

// A progressive picture whose first component has two block rows per MCU
// decodes the upper block row of each MCU row once, into a row of
// coefficient blocks held while the row is read: 128 bytes per block
// across, at most 16 x width + 512 bytes in one heap block.  Without it the
// decoder reads that row twice.
int64_t upperRowBytes(int32_t inWidth) {
  return 16 * (int64_t{inWidth} + 64);
}

// The drawer's reducer keeps three 32-bit words per RGB565 pixel across,
// one more than for the other two-byte formats, which the decode term's 44
// bytes per pixel byte do not hold for wide pictures.
// A re-encode's three bytes per pixel hold it already.
int64_t drawerAccumulatorExtra(int32_t format, int32_t bpp, int32_t inWidth) {
  return format == QEL_FORMAT_RGB565 && bpp == 2 ? int64_t{inWidth} * 4 + 64 : 0;
}

// The decoder's Huffman tables carry a combined lookup of the next few bits
// (symbol, run and value in one step) that the fixed decode term predates;
// without it small pictures decoded after an encode in the same buffer ran
// out of heap.
// A decode at 1/8 also takes skip lookups for the AC tables of its scan
// (with a heap block's header and granule).
int64_t huffmanLookupBytes() {
  return int64_t{qel::kPellucorHuffmanTables} * sizeof(qel_JpegHuffmanDec::combined) +
         int64_t{qel::kJpegDcOnlySkipBytes} + 64;
}

// An Exif thumbnail is reduced from the input image with an accumulator of
// up to four 32-bit words per input pixel across (three for two- and
// three-byte pixels).
int64_t thumbnailReducerBytes(int32_t inWidth, int32_t bpp) {
  return int64_t{inWidth} * 4 * std::max(bpp, 3) + 64;
}

}  // namespace

QEL_API const char* quelta_Pellucor_getVersion(void) {
  return qel::kPellucorVersion;
}

QEL_API int32_t quelta_Pellucor_getBufferSize(const char* formatName, int32_t inWidth,
                                              int32_t inHeight, int32_t outWidth, int32_t outHeight,
                                              int32_t functions) {
  if (formatName == nullptr) return -1;
  // Negative sizes and bits that name no function have no buffer.
  constexpr uint32_t kKnownFunctions = 1 | 2 | 4 | 8 | 16 | 32 | 64;
  if (inWidth < 0 || inHeight < 0 || outWidth < 0 || outHeight < 0) return -1;
  if ((static_cast<uint32_t>(functions) & ~kKnownFunctions) != 0) return -1;
  const int32_t format = qel_IF_getImageFormat(formatName);
  int32_t bpp = bytesPerPixel(format);
  if (bpp == 0) return -1;
  const uint32_t f = static_cast<uint32_t>(functions);
  // A re-encode decodes and encodes in "YUV444_YUV" whatever format was
  // named: its strips take three bytes a pixel.
  if ((f & kReencode) != 0) bpp = std::max(bpp, 3);
  // Sizes are counted in 64 bits and answered as -1 when they leave the
  // positive 32-bit range, instead of wrapping to a small buffer.
  const int64_t decodePart = (f & kDecodeSide) != 0
                                 ? int64_t{inWidth} * 44 * bpp + 262144 + rowHistoryBytes(inWidth) +
                                       upperRowBytes(inWidth) +
                                       drawerAccumulatorExtra(format, bpp, inWidth) +
                                       huffmanLookupBytes()
                                 : 0;
  int64_t encodePart = 0;
  if ((f & 64) != 0) {
    encodePart = 634880 + thumbnailReducerBytes(inWidth, bpp);
  } else if ((f & (2 | 8 | 16 | 32)) != 0) {
    encodePart = 262144;
  }
  int64_t size = 0;
  if ((f & kReencode) != 0) {
    size = decodePart + int64_t{outWidth} * 16 * bpp + encodePart;
  } else {
    size = decodePart > encodePart ? decodePart : encodePart;
  }
  if ((f & (4 | 8 | 32)) != 0) size += mapBytes(inWidth, inHeight, outWidth, outHeight, f);
  if (size < 0 || size > INT32_MAX) return -1;
  return static_cast<int32_t>(size);
}

namespace {

// Destroys the context's parts and frees the context through a copy of its
// Environment, the one that owns the heap; the free's code.
QelResult releaseContext(Ctx* c) {
  qel_destruct_JpegDec(&c->decoder);
  qel_destruct_JpegEnc(&c->encoder);
  qel_destruct_JpegMap(&c->inputMap);
  qel_destruct_JpegMap(&c->outputMap);
  qel_destruct_JpegDrawer(&c->drawer);
  for (qel_Exif& e : c->exif) qel_destruct_Exif(&e);
  qel_Image_init(&c->inputImage, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_Image_init(&c->outputImage, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_Image_init(&c->thumbnailImage, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_Environment copy{};
  std::memcpy(&copy, &c->environment, sizeof copy);
  const QelResult rc = qel_Heap_free(&copy.heap, c);
  qel_destruct_Environment(&copy);
  return rc;
}

}  // namespace

QEL_API QelResult quelta_Pellucor_initialize(quelta_Pellucor* handle, void* buffer, int32_t size,
                                             const qel_IFCallback* callbacks) {
  if (handle == nullptr || buffer == nullptr || size < 1) return QEL_ERROR_PARAM;
  qel_Environment stackEnv{};
  qel_construct_Environment(&stackEnv, buffer, static_cast<uint32_t>(size));
  void* block = qel_Heap_malloc(&stackEnv.heap, sizeof(Ctx));
  if (block == nullptr) {
    qel_destruct_Environment(&stackEnv);
    return QEL_ERROR_MALLOC;
  }
  std::memset(block, 0, sizeof(Ctx));
  Ctx* c = static_cast<Ctx*>(block);
  qel_construct_Environment(&c->environment, nullptr, 0);
  qel_swap_Environment(&c->environment, &stackEnv);
  qel_destruct_Environment(&stackEnv);
  QelResult rc = QEL_OK;
  if (callbacks != nullptr) rc = qel_IF_setCallback(&c->environment.callback, callbacks);

  qel_Environment* env = &c->environment;
  QelResult parts = qel_construct_JpegDec(&c->decoder, &env->heap);
  // The encoder's bit-writer buffer is allocated here: without it every
  // encode would fail later.
  parts |= qel_construct_JpegEnc(&c->encoder, env);
  parts |= qel_construct_JpegMap(&c->inputMap, &env->heap);
  parts |= qel_construct_JpegMap(&c->outputMap, &env->heap);
  for (qel_Exif& e : c->exif) parts |= qel_construct_Exif(&e, &env->heap);
  parts |= qel_construct_JpegDrawer(&c->drawer, &env->heap);
  parts |= qel_construct_Image(&c->inputImage, &env->heap);
  parts |= qel_construct_Image(&c->outputImage, &env->heap);
  parts |= qel_construct_Image(&c->thumbnailImage, &env->heap);

  c->format = QEL_FORMAT_RGB888;
  c->encodeParam = PellucorEncodeParam{8, 8, 3, 256, 0};
  c->decodeParam = PellucorDecodeParam{0, 0, 0};
  c->reencodeWidth = c->reencodeHeight = 0;
  resetOperation(c);
  c->state = PELLUCOR_STATE_IDLE;
  parts |= qel::pellucorResetExif(c);
  rc |= parts;
  if (qelFailed(rc)) {
    // A failed initialisation leaves nothing behind: no handle to a
    // half-built object, no block taken from the caller's buffer.
    releaseContext(c);
    *handle = nullptr;
    return rc;
  }
  *handle = c;
  return rc;
}

QEL_API QelResult quelta_Pellucor_finalize(quelta_Pellucor* handle) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  // An operation left running still holds host files: close them.
  if (c->state >= PELLUCOR_STATE_DECODE_STARTED) closeOperation(c);
  const QelResult rc = releaseContext(c);
  *handle = nullptr;
  return rc;
}

QEL_API QelResult quelta_Pellucor_setFunction(quelta_Pellucor* handle, int32_t function) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (!idleState(c)) return QEL_ERROR_STATE;
  switch (function) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
      break;
    default:
      return QEL_ERROR_UNSUPPORTED;
  }
  c->function = function;
  c->state = PELLUCOR_STATE_FUNCTION_SET;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setImageFormat(quelta_Pellucor* handle, const char* name) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || name == nullptr) return QEL_ERROR_PARAM;
  if (!idleState(c)) return QEL_ERROR_STATE;
  // A wrapped image keeps the format its planes were laid out in.
  if (c->inputKind == PELLUCOR_IO_IMAGE || c->outputKind == PELLUCOR_IO_IMAGE) {
    return QEL_ERROR_STATE;
  }
  const int32_t id = qel_IF_getImageFormat(name);
  if (!(id == 0 || id == 1 || (id >= 3 && id <= 29))) return QEL_ERROR_UNSUPPORTED;
  c->format = id;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_getImageFormat(quelta_Pellucor* handle, char* buffer,
                                                 int32_t size) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (size < 1) return QEL_OK;
  if (buffer == nullptr) return QEL_ERROR_PARAM;
  const char* name = qel_IF_getImageFormatStr(c->format);
  size_t n = name != nullptr ? strnlen(name, 32) : 0;
  if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
  if (n > 0) std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setInputData(quelta_Pellucor* handle, const void* data,
                                               int32_t size) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || !memoryArgumentOk(data, size)) return QEL_ERROR_PARAM;
  if (const QelResult rc = allowed(c, idleState(c), kDecodeSide)) return rc;
  c->inputData = PellucorMemoryBlock{static_cast<uint8_t*>(const_cast<void*>(data)), size};
  c->inputKind = PELLUCOR_IO_MEMORY;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setInputFile(quelta_Pellucor* handle, const char* name,
                                               int32_t length) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (const QelResult rc = checkName(name, length)) return rc;
  if (const QelResult rc = allowed(c, idleState(c), kDecodeSide)) return rc;
  storeName(c->inputName, name, length);
  c->inputKind = PELLUCOR_IO_FILE;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setInputImage(quelta_Pellucor* handle,
                                                const quelta_ImageData* imageData) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (const QelResult rc = allowed(c, idleState(c), kImageInput)) return rc;
  const QelResult rc = wrapImage(&c->inputImage, imageData, c->format);
  if (rc == QEL_OK) c->inputKind = PELLUCOR_IO_IMAGE;
  return rc;
}

QEL_API QelResult quelta_Pellucor_setInputMapData(quelta_Pellucor* handle, const void* data,
                                                  int32_t size) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || !memoryArgumentOk(data, size)) return QEL_ERROR_PARAM;
  if (const QelResult rc = allowed(c, idleState(c), kInputMap)) return rc;
  c->inputMapData = PellucorMemoryBlock{static_cast<uint8_t*>(const_cast<void*>(data)), size};
  c->inputMapKind = PELLUCOR_IO_MEMORY;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setInputMapFile(quelta_Pellucor* handle, const char* name,
                                                  int32_t length) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || name == nullptr || length < 1) return QEL_ERROR_PARAM;
  if (const QelResult rc = checkName(name, length)) return rc;
  if (const QelResult rc = allowed(c, idleState(c), kInputMap)) return rc;
  storeName(c->inputMapName, name, length);
  c->inputMapKind = PELLUCOR_IO_FILE;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setOutputData(quelta_Pellucor* handle, void* data, int32_t size) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || !memoryArgumentOk(data, size)) return QEL_ERROR_PARAM;
  if (const QelResult rc = allowed(c, notRunning(c), kEncodeOutput)) return rc;
  c->outputData = PellucorMemoryBlock{static_cast<uint8_t*>(data), size};
  c->outputKind = PELLUCOR_IO_MEMORY;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setOutputFile(quelta_Pellucor* handle, const char* name,
                                                int32_t length) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (const QelResult rc = checkName(name, length)) return rc;
  if (const QelResult rc = allowed(c, notRunning(c), kEncodeOutput)) return rc;
  storeName(c->outputName, name, length);
  c->outputKind = PELLUCOR_IO_FILE;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setOutputImage(quelta_Pellucor* handle,
                                                 const quelta_ImageData* imageData) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (const QelResult rc = allowed(c, notRunning(c), kImageOutput)) return rc;
  const QelResult rc = wrapImage(&c->outputImage, imageData, c->format);
  if (rc == QEL_OK) c->outputKind = PELLUCOR_IO_IMAGE;
  return rc;
}

QEL_API QelResult quelta_Pellucor_setOutputMapData(quelta_Pellucor* handle, void* data,
                                                   int32_t size) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || !memoryArgumentOk(data, size)) return QEL_ERROR_PARAM;
  if (const QelResult rc = allowed(c, notRunning(c), kOutputMap)) return rc;
  c->outputMapData = PellucorMemoryBlock{static_cast<uint8_t*>(data), size};
  c->outputMapKind = PELLUCOR_IO_MEMORY;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setOutputMapFile(quelta_Pellucor* handle, const char* name,
                                                   int32_t length) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || name == nullptr || length < 1) return QEL_ERROR_PARAM;
  if (const QelResult rc = checkName(name, length)) return rc;
  if (const QelResult rc = allowed(c, notRunning(c), kOutputMap)) return rc;
  storeName(c->outputMapName, name, length);
  c->outputMapKind = PELLUCOR_IO_FILE;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setTargetRect(quelta_Pellucor* handle, const RectInt32* rect) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  // A rectangle that would be used (right and bottom above 0) must not be
  // empty or start left of or above the picture.
  if (rect != nullptr && rect->right > 0 && rect->bottom > 0 &&
      (rect->left < 0 || rect->top < 0 || rect->left >= rect->right || rect->top >= rect->bottom)) {
    return QEL_ERROR_PARAM;
  }
  if (const QelResult rc = allowed(c, notRunning(c), kDecodeSide)) return rc;
  c->targetRect = rect != nullptr ? *rect : RectInt32{0, 0, 0, 0};
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setDecodeParam(quelta_Pellucor* handle,
                                                 const PellucorDecodeParam* param) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || param == nullptr) return QEL_ERROR_PARAM;
  if (!notRunning(c)) return QEL_ERROR_STATE;
  if (static_cast<uint32_t>(param->scaleMode) <= 2) c->decodeParam.scaleMode = param->scaleMode;
  if (static_cast<uint32_t>(param->rotation) <= 3) c->decodeParam.rotation = param->rotation;
  if (static_cast<uint32_t>(param->ExpAlgo) <= 1) c->decodeParam.ExpAlgo = param->ExpAlgo;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_getDecodeParam(quelta_Pellucor* handle,
                                                 PellucorDecodeParam* param) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || param == nullptr) return QEL_ERROR_PARAM;
  *param = c->decodeParam;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setEncodeParam(quelta_Pellucor* handle,
                                                 const PellucorEncodeParam* param) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || param == nullptr) return QEL_ERROR_PARAM;
  if (!notRunning(c)) return QEL_ERROR_STATE;
  PellucorEncodeParam& e = c->encodeParam;
  if (param->mcuWidth == 8 || param->mcuWidth == 16) e.mcuWidth = param->mcuWidth;
  if (param->mcuHeight == 8 || param->mcuHeight == 16) e.mcuHeight = param->mcuHeight;
  if (param->componentCount == 1 || param->componentCount == 3) {
    e.componentCount = param->componentCount;
  }
  e.quality = param->quality <= 0 ? 1 : param->quality > 256 ? 256 : param->quality;
  e.targetSize = param->targetSize < 0 ? 0 : param->targetSize;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_getEncodeParam(quelta_Pellucor* handle,
                                                 PellucorEncodeParam* param) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || param == nullptr) return QEL_ERROR_PARAM;
  *param = c->encodeParam;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setDivisionNum(quelta_Pellucor* handle, int32_t n) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (!notRunning(c)) return QEL_ERROR_STATE;
  c->divisionNum = n < 0 ? 0 : n > 32767 ? 32767 : n;
  c->progressStep = 32768 / (c->divisionNum + 1);
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_getDivisionNum(quelta_Pellucor* handle, int32_t* n) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || n == nullptr) return QEL_ERROR_PARAM;
  *n = c->divisionNum;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setReencodeOutputSize(quelta_Pellucor* handle, int32_t width,
                                                        int32_t height) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || width < 1 || height < 1) return QEL_ERROR_PARAM;
  if (const QelResult rc = allowed(c, notRunning(c), kReencode)) return rc;
  c->reencodeWidth = width;
  c->reencodeHeight = height;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_getImageSize(quelta_Pellucor* handle, int32_t* width,
                                               int32_t* height) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || width == nullptr || height == nullptr) return QEL_ERROR_PARAM;
  if (!inSet(kDecodeSide, c->function)) return QEL_ERROR_STATE;
  switch (c->state) {
    case 3:
    case 4:
    case 5:
    case 9:
    case 10:
    case 11:
      break;
    default:
      return QEL_ERROR_STATE;
  }
  *width = c->decoder.width;
  *height = c->decoder.height;
  return QEL_OK;
}

namespace {
// An encode or a re-encode has ended and its output is still open.
bool outputDone(const Ctx* c) {
  return c->state == PELLUCOR_STATE_ENCODE_DONE || c->state == PELLUCOR_STATE_REENCODE_DONE;
}
}  // namespace

QEL_API QelResult quelta_Pellucor_getOutputSize(quelta_Pellucor* handle, int32_t* size) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || size == nullptr) return QEL_ERROR_PARAM;
  // A finished re-encode has written a file too: without its size a memory
  // output could not be used.
  if (!outputDone(c) || c->output == nullptr) return QEL_ERROR_STATE;
  *size = c->output->tell(c->output->object);
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_getOutputMapSize(quelta_Pellucor* handle, int32_t* size) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || size == nullptr) return QEL_ERROR_PARAM;
  if (!outputDone(c)) return QEL_ERROR_STATE;
  *size =
      c->outputMapStream != nullptr ? static_cast<int32_t>(qel::streamTell(c->outputMapStream)) : 0;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setTiffEndian(quelta_Pellucor* handle, int32_t order) {
  Ctx* c = contextOf(handle);
  if (c == nullptr || (order != 0 && order != 1)) return QEL_ERROR_PARAM;
  if (c->state != 2 || c->function != PELLUCOR_FUNCTION_ENCODE_EXIF) return QEL_ERROR_STATE;
  c->tiffByteOrder = order;
  c->encoder.tiffByteOrder = order;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setExifMakernote(quelta_Pellucor* handle) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (c->state != 2 || c->function != PELLUCOR_FUNCTION_ENCODE_EXIF) return QEL_ERROR_STATE;
  if (c->makerNoteRequested) return QEL_OK;  // one MakerNote entry, filled at start
  qel_Exif* list[5] = {&c->exif[0], &c->exif[1], &c->exif[2], &c->exif[3], &c->exif[4]};
  const QelResult rc = qel_Exif_setEntry(list, QEL_EXIF_IFD_EXIF, QEL_EXIF_UNDEFINED,
                                         QEL_EXIF_TAG_MAKER_NOTE, nullptr, 0);
  if (rc == QEL_OK) c->makerNoteRequested = 1;
  return rc;
}

QEL_API QelResult quelta_Pellucor_setExifThumbnail(quelta_Pellucor* handle, int32_t width,
                                                   int32_t height) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  const bool dcf = width == 0 && height == 0;
  if (!dcf && (width < 4 || height < 4 || int64_t{width} * height > 76800)) return QEL_ERROR_PARAM;
  if (c->state != 2 || c->function != PELLUCOR_FUNCTION_ENCODE_EXIF) return QEL_ERROR_STATE;
  if (c->thumbnailState == 0) {
    qel_Exif* list[5] = {&c->exif[0], &c->exif[1], &c->exif[2], &c->exif[3], &c->exif[4]};
    const uint32_t zero = 0;
    QelResult rc = qel_Exif_setEntry(list, QEL_EXIF_IFD_1ST, QEL_EXIF_LONG,
                                     QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT, &zero, 1);
    rc |= qel_Exif_setEntry(list, QEL_EXIF_IFD_1ST, QEL_EXIF_LONG,
                            QEL_EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH, &zero, 1);
    if (rc != QEL_OK) return rc;
  }
  c->thumbnailState = 1;
  c->thumbnailWidth = width;
  c->thumbnailHeight = height;
  return QEL_OK;
}

QEL_API QelResult quelta_Pellucor_setDcfThumbnail(quelta_Pellucor* handle) {
  return quelta_Pellucor_setExifThumbnail(handle, 0, 0);
}

#define QEL_PELLUCOR_TAG_SETTER_DEF(name, T, type)                                          \
  QEL_API QelResult name(quelta_Pellucor* handle, int32_t ifd, int32_t tag, const T* value, \
                         int32_t count) {                                                   \
    return setTag(handle, ifd, tag, value, count, type);                                    \
  }
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagUint8, uint8_t, QEL_EXIF_BYTE)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagAscii, char, QEL_EXIF_ASCII)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagUint16, uint16_t, QEL_EXIF_SHORT)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagUint32, uint32_t, QEL_EXIF_LONG)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagUrational, uint32_t, QEL_EXIF_RATIONAL)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagInt8, int8_t, QEL_EXIF_SBYTE)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagUndefined, uint8_t, QEL_EXIF_UNDEFINED)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagInt16, int16_t, QEL_EXIF_SSHORT)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagInt32, int32_t, QEL_EXIF_SLONG)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagRational, int32_t, QEL_EXIF_SRATIONAL)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagFloat, float, QEL_EXIF_FLOAT)
QEL_PELLUCOR_TAG_SETTER_DEF(quelta_Pellucor_setExifTagDouble, double, QEL_EXIF_DOUBLE)
#undef QEL_PELLUCOR_TAG_SETTER_DEF

namespace {

// Takes the maker note's bytes from the host and puts them into the
// MakerNote entry.  Without a writer slot the entry stays empty; when the
// host's buffer or the entry's value cannot be had the start fails with
// nothing changed, instead of writing a file without the note.
QelResult fillMakerNote(Ctx* c) {
  const qel_IFCallback& cb = c->environment.callback;
  if (cb.makerNoteWriter == nullptr) return QEL_OK;
  constexpr int32_t kMaxNote = 65535;
  void* buffer = qel_Heap_malloc(&c->environment.heap, kMaxNote);
  if (buffer == nullptr) return QEL_ERROR_MALLOC;
  qel_Exif* list[5] = {&c->exif[0], &c->exif[1], &c->exif[2], &c->exif[3], &c->exif[4]};
  int32_t offset = 0;
  qel_Exif_getMakerNoteOffset(list, &offset);
  int32_t size = kMaxNote;
  cb.makerNoteWriter(cb.context, offset, buffer, &size);
  // The host's answer is bounded by the buffer it was given.
  size = size < 0 ? 0 : size > kMaxNote ? kMaxNote : size;
  const QelResult rc = qel_Exif_setReEntry(list, QEL_EXIF_IFD_EXIF, QEL_EXIF_UNDEFINED,
                                           QEL_EXIF_TAG_MAKER_NOTE, buffer, size);
  qel_Heap_free(&c->environment.heap, buffer);
  return rc;
}

}  // namespace

QEL_API QelResult quelta_Pellucor_start(quelta_Pellucor* handle) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (c->state != PELLUCOR_STATE_FUNCTION_SET) return QEL_ERROR_STATE;
  c->progress = 0;
  if (c->inputKind == PELLUCOR_IO_NONE) return QEL_ERROR_STATE;
  switch (c->function) {
    case PELLUCOR_FUNCTION_DECODE:
    case PELLUCOR_FUNCTION_DECODE_WITH_MAP: {
      const QelResult rc = quelta_Pellucor_openInput(c);
      c->state = PELLUCOR_STATE_DECODE_STARTED;
      return rc;
    }
    case PELLUCOR_FUNCTION_ENCODE:
    case PELLUCOR_FUNCTION_ENCODE_WITH_MAP:
    case PELLUCOR_FUNCTION_ENCODE_EXIF: {
      if (c->inputKind != PELLUCOR_IO_IMAGE) return QEL_ERROR_STATE;
      if (c->function != PELLUCOR_FUNCTION_ENCODE_EXIF) {
        c->encoder.exifIfds[0] = nullptr;  // no APP1 segment
        c->thumbnailState = 0;
      } else if (c->makerNoteRequested) {
        if (const QelResult rc = fillMakerNote(c)) return rc;
      }
      const QelResult rc = quelta_Pellucor_openOutput(c);
      c->state = PELLUCOR_STATE_ENCODE_STARTED;
      return rc;
    }
    case PELLUCOR_FUNCTION_REENCODE:
    case PELLUCOR_FUNCTION_REENCODE_WITH_MAPS:
      return qel::pellucorStartReencode(c);
    default:
      // No operation is set.
      return QEL_ERROR_STATE;
  }
}

QEL_API QelResult quelta_Pellucor_stop(quelta_Pellucor* handle) {
  Ctx* c = contextOf(handle);
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (c->state < PELLUCOR_STATE_DECODE_STARTED || c->state > PELLUCOR_STATE_REENCODE_DONE) {
    return QEL_ERROR_STATE;
  }
  if (c->function <= 0 || c->function > 64 || (c->function & (c->function - 1)) != 0) {
    return QEL_ERROR_STATE;  // no operation to stop
  }
  const QelResult rc = closeOperation(c);
  resetOperation(c);
  c->state = PELLUCOR_STATE_IDLE;
  return rc | qel::pellucorResetExif(c);
}
