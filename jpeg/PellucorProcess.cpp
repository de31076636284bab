// The codec API's process engine: opening and closing the operation's
// streams, the decode road (a JPEG drawn through the drawer into the
// caller's image, scaled, centred, cut to a target rectangle and turned)
// and the encode road (an image written as a JPEG, with an optional Exif
// thumbnail bounded to the APP1 segment), each advanced one slice per call.
#include <algorithm>
#include <cstring>

#include "jpeg/Pellucor.h"
#include "runtime/FixedPoint.h"

namespace {

using Ctx = PellucorContext;

constexpr const char* kMemoryName = "dummy.tmp";
constexpr int32_t kDone = 32768;

qel_Exif** exifList(Ctx* c) {
  return c->encoder.exifIfds;
}

// Each stream of an operation (input, output, input map, output map) is a
// file record and a memory record of which the kind picks one; these
// overloads let one open and one close serve all four.
QelResult constructStream(qel_IStreamFile* s, qel_Environment* env) {
  return qel_construct_IStreamFile(s, env);
}
QelResult constructStream(qel_OStreamFile* s, qel_Environment* env) {
  return qel_construct_OStreamFile(s, env);
}
QelResult constructStream(qel_IStreamMemory* s, qel_Environment* env) {
  return qel_construct_IStreamMemory(s, env);
}
QelResult constructStream(qel_OStreamMemory* s, qel_Environment* env) {
  return qel_construct_OStreamMemory(s, env);
}
QelResult openFile(qel_IStreamFile* s, const char* name) {
  return qel_IStreamFile_open(s, name);
}
QelResult openFile(qel_OStreamFile* s, const char* name) {
  return qel_OStreamFile_open(s, name);
}
QelResult closeFile(qel_IStreamFile* s) {
  return qel_IStreamFile_close(s);
}
QelResult closeFile(qel_OStreamFile* s) {
  return qel_OStreamFile_close(s);
}
QelResult setBlock(qel_IStreamMemory* s, const PellucorMemoryBlock& b) {
  return qel_IStreamMemory_setMemory(s, b.data, b.data + b.size);
}
QelResult setBlock(qel_OStreamMemory* s, const PellucorMemoryBlock& b) {
  return qel_OStreamMemory_setMemory(s, b.data, b.data + b.size);
}
void destructStream(qel_IStreamFile* s) {
  qel_destruct_IStreamFile(s);
}
void destructStream(qel_OStreamFile* s) {
  qel_destruct_OStreamFile(s);
}
void destructStream(qel_IStreamMemory* s) {
  qel_destruct_IStreamMemory(s);
}
void destructStream(qel_OStreamMemory* s) {
  qel_destruct_OStreamMemory(s);
}

// Opens the kind's stream (a file by name, or the memory block under the
// name every memory stream is opened with) and makes it the current one;
// a kind of none opens nothing.
template <class File, class Memory, class Stream>
QelResult openSide(qel_Environment* env, int32_t kind, File* file, Memory* memory, const char* name,
                   const PellucorMemoryBlock& block, Stream** current) {
  if (kind == PELLUCOR_IO_FILE) {
    constructStream(file, env);
    *current = &file->base;
    return openFile(file, name);
  }
  if (kind == PELLUCOR_IO_MEMORY) {
    constructStream(memory, env);
    *current = &memory->base;
    QelResult rc = setBlock(memory, block);
    if (rc == QEL_OK) rc = qel::streamOpen(*current, kMemoryName);
    return rc;
  }
  return QEL_OK;
}

template <class File, class Memory, class Stream>
QelResult closeSide(int32_t kind, File* file, Memory* memory, Stream** current) {
  if (*current == nullptr) return QEL_OK;
  QelResult rc = QEL_OK;
  if (kind == PELLUCOR_IO_FILE) {
    rc = closeFile(file);
    destructStream(file);
  } else if (kind == PELLUCOR_IO_MEMORY) {
    rc = qel::streamClose(*current);
    destructStream(memory);
  }
  *current = nullptr;
  return rc;
}

QelResult openOutputStream(Ctx* c) {
  return openSide(&c->environment, c->outputKind, &c->outputFile, &c->outputMemory, c->outputName,
                  c->outputData, &c->output);
}

QelResult closeOutputStream(Ctx* c) {
  return closeSide(c->outputKind, &c->outputFile, &c->outputMemory, &c->output);
}

// ---- Map streams ----------------------------------------------------------

QelResult openInputMapStream(Ctx* c) {
  return openSide(&c->environment, c->inputMapKind, &c->inputMapFile, &c->inputMapMemory,
                  c->inputMapName, c->inputMapData, &c->inputMapStream);
}

QelResult closeInputMapStream(Ctx* c) {
  return closeSide(c->inputMapKind, &c->inputMapFile, &c->inputMapMemory, &c->inputMapStream);
}

QelResult openOutputMapStream(Ctx* c) {
  return openSide(&c->environment, c->outputMapKind, &c->outputMapFile, &c->outputMapMemory,
                  c->outputMapName, c->outputMapData, &c->outputMapStream);
}

QelResult closeOutputMapStream(Ctx* c) {
  return closeSide(c->outputMapKind, &c->outputMapFile, &c->outputMapMemory, &c->outputMapStream);
}

// The map the encoder records into: the output map while its stream is open.
qel_JpegMap* recordingMap(Ctx* c) {
  return c->outputMapStream != nullptr ? &c->outputMap : nullptr;
}

void endDecode(Ctx* c) {
  c->progress = kDone;
  c->state = PELLUCOR_STATE_DECODE_DONE;
}

// ---- Decode road ----------------------------------------------------------

QelResult beginDecode(Ctx* c) {
  const qel_JpegDec& d = c->decoder;
  if (d.headerRead == 0 || d.width < 1 || d.height < 1) return QEL_ERROR_IO;  // no picture
  const int32_t outW = c->outputImage.width;
  const int32_t outH = c->outputImage.height;
  const PellucorDecodeParam& p = c->decodeParam;
  // The fitting scales divide by the output size's ratio to the picture:
  // an empty output has none.
  if (p.scaleMode != 0 && (outW < 1 || outH < 1)) return QEL_ERROR_PARAM;

  RectInt32 src{0, 0, d.width, d.height};
  const RectInt32& t = c->targetRect;
  if (t.right > 0 && t.bottom > 0 && int64_t{t.right} - t.left <= d.width &&
      int64_t{t.bottom} - t.top <= d.height && t.left < t.right && t.top < t.bottom) {
    src = t;
  }
  const int64_t w = int64_t{src.right} - src.left;
  const int64_t h = int64_t{src.bottom} - src.top;
  const bool turned = (p.rotation & 1) != 0;
  int32_t rX = 32768, rY = 32768;
  if (p.scaleMode != 0) {
    const int64_t sx = ((w >> 1) + (int64_t{turned ? outH : outW} << 15)) / w;
    const int64_t sy = ((h >> 1) + (int64_t{turned ? outW : outH} << 15)) / h;
    if (p.scaleMode == 1) {
      rX = rY = qel::clampToInt32(std::min(sx, sy));
    } else {
      rX = qel::clampToInt32(sx);
      rY = qel::clampToInt32(sy);
    }
  }
  const int64_t cx = ((int64_t{rX} * (int64_t{src.left} + src.right) + 16384) >> 15) >> 1;
  const int64_t cy = ((int64_t{rY} * (int64_t{src.top} + src.bottom) + 16384) >> 15) >> 1;
  const int32_t frameW = turned ? outH : outW;
  const int32_t frameH = turned ? outW : outH;
  const int64_t offX = ((frameW >> 1) - cx) & ~int64_t{1};
  const int64_t offY = ((frameH >> 1) - cy) & ~int64_t{1};
  const RectInt32 drawRect{0, 0, frameW, frameH};

  QelResult rc = qel_JpegDec_begin(&c->decoder, c->format, 0, 0);
  qel_JpegDrawer& dr = c->drawer;
  dr.rotation = p.rotation;
  dr.reducer.orientation = p.rotation;
  dr.expander.orientation = p.rotation;
  rc |= qel_JpegDrawer_init(&dr, c->format, d.width, 0);
  rc |= qel_JpegDrawer_setExpAlgo(&dr, p.ExpAlgo);
  const RectInt32 whole{0, 0, outW, outH};
  rc |= qel_JpegDrawer_setOutputSize(&dr, outW, outH, &whole);
  rc |= qel_JpegDrawer_begin(&dr, outW, outH, &c->decoder, rX, rY, offX * 32768, offY * 32768,
                             &drawRect);
  return rc;
}

QelResult processDecode(Ctx* c) {
  if (c->outputKind != PELLUCOR_IO_IMAGE) return QEL_ERROR_STATE;
  if (c->progress == 0) {
    const QelResult rc = beginDecode(c);
    if (rc != QEL_OK) {
      endDecode(c);
      return rc;
    }
    c->progress = 1;
    c->state = PELLUCOR_STATE_DECODE_RUNNING;
  }
  const int64_t limit = int64_t{c->progress} + c->progressStep;
  while (c->progress < limit) {
    const QelResult rc = qel_JpegDrawer_run(&c->drawer, &c->outputImage);
    if (rc != QEL_OK) {
      endDecode(c);
      return rc;
    }
    c->progress = c->drawer.progress;
    if (c->progress >= kDone) {
      endDecode(c);
      return QEL_OK;
    }
  }
  return QEL_IN_PROGRESS;
}

// ---- Encode road ----------------------------------------------------------

void setWalk(Ctx* c, int32_t width, int32_t height) {
  // The encoder's own MCU: a grey picture is always coded in 8 x 8 MCUs.
  const int32_t mw = c->encoder.mcuWidth > 0 ? c->encoder.mcuWidth : 8;
  const int32_t mh = c->encoder.mcuHeight > 0 ? c->encoder.mcuHeight : 8;
  c->mcuColumns = (width - 1) / mw + 1;
  c->mcuRows = (height - 1) / mh + 1;
  c->mcuTotal = c->mcuColumns * c->mcuRows;
  const int32_t slices = std::min(c->divisionNum + 1, c->mcuTotal);
  c->mcusPerSlice = (c->mcuTotal + slices - 1) / slices;
  c->mcuColumn = c->mcuRow = 0;
}

int32_t walkSlices(const Ctx* c) {
  return std::max(1, std::min(c->divisionNum + 1, c->mcuTotal));
}

// Writes one slice of MCUs of image; true when the last MCU was written or
// an error was met (code collects it).
bool writeSlice(Ctx* c, const qel_Image* image, QelResult* code) {
  const int32_t mw = c->encoder.mcuWidth;
  const int32_t mh = c->encoder.mcuHeight;
  for (int32_t n = 0; n < c->mcusPerSlice; ++n) {
    *code |= qel_JpegEnc_writeMCU(&c->encoder, image, c->mcuColumn * mw, c->mcuRow * mh);
    const bool last = c->mcuColumn + 1 >= c->mcuColumns && c->mcuRow + 1 >= c->mcuRows;
    if (*code != QEL_OK || last) return true;
    if (++c->mcuColumn >= c->mcuColumns) {
      c->mcuColumn = 0;
      ++c->mcuRow;
    }
  }
  return false;
}

// While work remains the reported progress stays below done, also when the
// main image's steps follow the thumbnail's.
void advanceProgress(Ctx* c) {
  c->progress =
      qel::clampToInt32(std::min<int64_t>(int64_t{c->progress} + c->progressStep, kDone - 1));
}

bool inputImageEmpty(const Ctx* c) {
  return c->inputImage.width < 1 || c->inputImage.height < 1;
}

QelResult beginMainImage(Ctx* c) {
  QelResult rc = QEL_OK;
  if (c->thumbnailState == 2) {
    c->thumbnailBytes = static_cast<int32_t>(qel_JpegEnc_getWriteSize(&c->encoder));
    rc |= qel_JpegEnc_init(&c->encoder);
    rc |= qel_JpegEnc_begin(&c->encoder, c->format, c->inputImage.width, c->inputImage.height,
                            c->encodeParam.mcuWidth, c->encodeParam.mcuHeight,
                            c->encodeParam.componentCount, c->encodeParam.quality);
    c->encoder.headerMode = 1;  // SOI and APP1 are written already
  }
  if (inputImageEmpty(c)) return rc | QEL_ERROR_PARAM;
  rc |= qel_JpegEnc_header(&c->encoder, c->output, recordingMap(c));
  if (c->thumbnailState == 2) {
    rc |= qel_Exif_updateSize(exifList(c), c->output, c->thumbnailBytes - 4, c->tiffByteOrder);
  }
  setWalk(c, c->inputImage.width, c->inputImage.height);
  c->progressStep = kDone / walkSlices(c);
  if (c->encodeParam.targetSize != 0) c->progressStep >>= 1;  // room for a retry
  if (c->thumbnailState == 2) {
    c->thumbnailState = 3;
  } else {
    c->state = PELLUCOR_STATE_ENCODE_RUNNING;
    c->progress = 1;
  }
  return rc;
}

// ---- Target size ------------------------------------------------------------

// Predicts the file at four qualities and takes the quality that the size
// table they give answers for the target; retries walk the same table.
QelResult chooseQualityForTarget(Ctx* c) {
  static constexpr int32_t kTrialQualities[4] = {40, 170, 220, 252};
  int32_t sizes[4] = {0, 0, 0, 0};
  quelta_Pellucor handle = c;
  QelResult rc = QEL_OK;
  for (int i = 0; i < 4; ++i) {
    c->encodeParam.quality = kTrialQualities[i];
    rc |= quelta_Pellucor_getExpectedOutputSize(&handle, &sizes[i]);
  }
  c->encodeParam.quality = quelta_Pellucor_estimateQualityForSize(c, sizes);
  c->retryScale = 252;
  return rc;
}

QelResult beginEncoderForInput(Ctx* c) {
  qel_JpegEnc_end(&c->encoder);
  QelResult rc = qel_JpegEnc_init(&c->encoder);
  rc |= qel_JpegEnc_begin(&c->encoder, c->format, c->inputImage.width, c->inputImage.height,
                          c->encodeParam.mcuWidth, c->encodeParam.mcuHeight,
                          c->encodeParam.componentCount, c->encodeParam.quality);
  return rc;
}

QelResult startThumbnail(Ctx* c);

// A file above the target starts again from its first byte at the quality
// where the table, walked down from the quality used, falls below a limit
// under the target; the limit drops with every retry.  False when the file
// stands: no target, the target met, or no lower quality.  Progress stays
// where it is and its step halves.
bool retryForTarget(Ctx* c, int64_t size) {
  const int64_t target = c->encodeParam.targetSize;
  int32_t q = c->encodeParam.quality;
  if (target == 0 || q < 2 || size <= target) return false;
  const int64_t limit = target <= 8388607 ? (target * c->retryScale + 128) >> 8
                                          : ((target + 128) >> 8) * c->retryScale;
  while (size > limit && q > 1) {
    size += int64_t{c->sizeTable[q - 1]} - c->sizeTable[q];
    --q;
  }
  c->encodeParam.quality = q;
  qel::pellucorReopenOutput(c);
  const int32_t progress = c->progress, step = c->progressStep;
  if (c->thumbnailState == 3) {
    c->thumbnailState = 1;
    startThumbnail(c);
  } else {
    beginEncoderForInput(c);
    beginMainImage(c);  // the head again and the walk from the first MCU
  }
  c->progress = progress;
  c->progressStep = step >> 1;
  c->retryScale -= 13;
  return true;
}

QelResult endMainImage(Ctx* c, QelResult code) {
  // The map of a picture that was written whole.
  if (code == QEL_OK && recordingMap(c) != nullptr) {
    code |= qel_JpegMap_write(&c->outputMap, c->outputMapStream);
  }
  code |= qel_JpegEnc_end(&c->encoder);
  const int64_t size = int64_t{qel_JpegEnc_getWriteSize(&c->encoder)} +
                       (c->thumbnailState != 0 ? c->thumbnailBytes : 0);
  if (retryForTarget(c, size)) return QEL_IN_PROGRESS;
  c->progress = kDone;
  c->state = PELLUCOR_STATE_ENCODE_DONE;
  if (c->encodeParam.targetSize != 0 && size > c->encodeParam.targetSize) code |= QEL_ERROR_IO;
  if (c->outputKind == PELLUCOR_IO_MEMORY && size >= c->outputData.size) code |= QEL_ERROR_IO;
  return code;
}

void releaseThumbnailScalers(Ctx* c) {
  qel_destruct_ImageSizeReducer(&c->thumbnailReducer);
  qel_destruct_ImageSizeExpander(&c->thumbnailExpander);
  qel_Image_init(&c->thumbnailImage, 0, 0, nullptr, QEL_FORMAT_NONE);
}

QelResult startThumbnail(Ctx* c) {
  if (inputImageEmpty(c)) return QEL_ERROR_PARAM;
  const QelResult rc = quelta_Pellucor_beginThumbnail(c);
  setWalk(c, c->thumbnailImage.width, c->thumbnailImage.height);
  return rc;
}

// Ends the thumbnail pass; 1 when it starts again at a lower quality.
QelResult endThumbnail(Ctx* c, QelResult code) {
  code |= qel_JpegEnc_end(&c->encoder);
  c->thumbnailBytes = static_cast<int32_t>(qel_JpegEnc_getWriteSize(&c->encoder));
  releaseThumbnailScalers(c);
  if (c->thumbnailBytes > 65535 && c->thumbnailQuality >= 2) {
    c->thumbnailQuality = c->thumbnailQuality > 26 ? c->thumbnailQuality - 26 : 1;
    qel::pellucorReopenOutput(c);
    if (c->encodeParam.targetSize != 0) chooseQualityForTarget(c);
    startThumbnail(c);
    c->progressStep >>= 1;
    return QEL_IN_PROGRESS;
  }
  c->thumbnailState = 2;
  if (c->thumbnailBytes > 65535) {
    // The segment cannot hold the thumbnail even at the lowest quality:
    // the operation ends here.
    c->progress = kDone;
    c->state = PELLUCOR_STATE_ENCODE_DONE;
    return code | QEL_ERROR_IO;
  }
  if (code != QEL_OK) {
    c->progress = kDone;
    c->state = PELLUCOR_STATE_ENCODE_DONE;
  }
  return code;
}

QelResult processEncode(Ctx* c) {
  QelResult code = QEL_OK;
  if (c->progress == 0) {
    if (c->encodeParam.targetSize != 0) {
      code = chooseQualityForTarget(c);
      if (c->thumbnailState != 1) code |= beginEncoderForInput(c);
    }
    if (c->thumbnailState == 1) {
      code |= startThumbnail(c);
      c->progressStep = (kDone / walkSlices(c)) >> 1;
    } else {
      code |= beginMainImage(c);
    }
    c->state = PELLUCOR_STATE_ENCODE_RUNNING;
    c->progress = 1;
    if (code != QEL_OK) return endMainImage(c, code);
  }
  if (c->thumbnailState == 1) {
    if (!writeSlice(c, &c->thumbnailImage, &code)) {
      advanceProgress(c);
      return QEL_IN_PROGRESS;
    }
    code = endThumbnail(c, code);
    if (code != QEL_OK) return code;  // 1: the thumbnail starts again; else an error
    code = beginMainImage(c);
    if (code != QEL_OK) return endMainImage(c, code);
  }
  if (!writeSlice(c, &c->inputImage, &code)) {
    advanceProgress(c);
    return QEL_IN_PROGRESS;
  }
  return endMainImage(c, code);
}

// ---- Thumbnail ------------------------------------------------------------

// The two-pixel black groups of the interleaved 4:2:2 orders, in memory
// order, for formats 15..22.
constexpr uint8_t kBlackPairs[8][4] = {
    {0x00, 0x80, 0x00, 0x80}, {0x00, 0x80, 0x00, 0x80},  // YUYV, YVYU
    {0x00, 0x00, 0x80, 0x80}, {0x00, 0x00, 0x80, 0x80},  // YYUV, YYVU
    {0x80, 0x00, 0x80, 0x00}, {0x80, 0x00, 0x80, 0x00},  // VYUY, UYVY
    {0x80, 0x80, 0x00, 0x00}, {0x80, 0x80, 0x00, 0x00},  // VUYY, UVYY
};

void fillBlack(qel_Image* image, int32_t format) {
  const uint32_t whole = qel_Image_getSize(image->width, image->height, format, 0);
  if (format >= QEL_FORMAT_YUV422_YUYV && format <= QEL_FORMAT_YUV422_UVYY) {
    const uint8_t* pair = kBlackPairs[format - QEL_FORMAT_YUV422_YUYV];
    for (uint32_t i = 0; i + 4 <= whole; i += 4) std::memcpy(image->plane0 + i, pair, 4);
    return;
  }
  std::memset(image->plane0, 0, whole);
  const uint32_t chroma = qel_Image_getSize(image->width, image->height, format, 8);
  const uint32_t u = qel_Image_getSize(image->width, image->height, format, 4);
  const uint32_t v = qel_Image_getSize(image->width, image->height, format, 6);
  if (chroma > 0 && image->plane1 != nullptr) std::memset(image->plane1, 128, chroma);
  if (u > 0 && image->plane1 != nullptr) std::memset(image->plane1, 128, u);
  if (v > 0 && image->plane2 != nullptr) std::memset(image->plane2, 128, v);
}

// The operation groups the stream calls below serve.
bool decodeSide(const Ctx* c) {
  switch (c->function) {
    case PELLUCOR_FUNCTION_DECODE:
    case PELLUCOR_FUNCTION_DECODE_WITH_MAP:
    case PELLUCOR_FUNCTION_REENCODE:
    case PELLUCOR_FUNCTION_REENCODE_WITH_MAPS:
      return true;
    default:
      return false;
  }
}
bool encodeOutput(const Ctx* c) {
  switch (c->function) {
    case PELLUCOR_FUNCTION_ENCODE:
    case PELLUCOR_FUNCTION_ENCODE_WITH_MAP:
    case PELLUCOR_FUNCTION_REENCODE:
    case PELLUCOR_FUNCTION_REENCODE_WITH_MAPS:
    case PELLUCOR_FUNCTION_ENCODE_EXIF:
      return true;
    default:
      return false;
  }
}
// An operation is set (state 2) or under way (3..11).
bool operationState(const Ctx* c) {
  return c->state >= PELLUCOR_STATE_FUNCTION_SET && c->state <= PELLUCOR_STATE_REENCODE_DONE;
}

}  // namespace

namespace qel {

void pellucorReopenOutput(PellucorContext* c) {
  closeOutputStream(c);
  openOutputStream(c);
  closeOutputMapStream(c);
  openOutputMapStream(c);
}

}  // namespace qel

// The stream calls are exported beside the public ones and check their
// context as they do: 0x80000001 for none, 0x80000002 outside the states
// and functions they serve.  Opening belongs to start (state 2), closing to
// an operation that is set or under way.
QEL_API QelResult quelta_Pellucor_openInput(PellucorContext* c) {
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (c->state != PELLUCOR_STATE_FUNCTION_SET || !decodeSide(c)) return QEL_ERROR_STATE;
  if (c->inputKind != PELLUCOR_IO_FILE && c->inputKind != PELLUCOR_IO_MEMORY) {
    return QEL_ERROR_STATE;
  }
  QelResult rc = openSide(&c->environment, c->inputKind, &c->inputFile, &c->inputMemory,
                          c->inputName, c->inputData, &c->input);
  rc |= openInputMapStream(c);
  if (rc != QEL_OK) {
    closeInputMapStream(c);
    c->inputMapKind = PELLUCOR_IO_NONE;
  }
  rc |= qel_JpegDec_init(&c->decoder, qel::kPellucorHuffmanTables, qel::kPellucorScans);
  if (rc != QEL_OK) return rc;
  if (c->inputMapStream != nullptr) {
    // A map that cannot be read leaves the decoder in order mode; the
    // result carries the map's error.
    const QelResult mapRc = qel_JpegMap_read(&c->inputMap, c->inputMapStream);
    if (mapRc == QEL_OK) {
      rc |= qel_JpegDec_setMode(&c->decoder, qel::kJpegModeOutput | qel::kJpegModeUseMap,
                                &c->inputMap, 0);
    }
    rc |= mapRc;
  }
  rc |= qel_JpegDec_header(&c->decoder, c->input);
  if (rc == QEL_OK) rc |= qel_JpegDec_moveToScanHead(&c->decoder);
  return rc;
}

QEL_API QelResult quelta_Pellucor_closeInput(PellucorContext* c) {
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (!operationState(c) || !decodeSide(c)) return QEL_ERROR_STATE;
  qel_JpegDrawer_end(&c->drawer);
  qel_JpegDec_end(&c->decoder);
  if (c->input == nullptr) return QEL_OK;
  const QelResult rc = closeSide(c->inputKind, &c->inputFile, &c->inputMemory, &c->input);
  return rc | closeInputMapStream(c);
}

QEL_API QelResult quelta_Pellucor_openOutput(PellucorContext* c) {
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (c->state != PELLUCOR_STATE_FUNCTION_SET || !encodeOutput(c)) return QEL_ERROR_STATE;
  QelResult rc = openOutputStream(c);
  rc |= openOutputMapStream(c);
  if (rc != QEL_OK) {
    closeOutputMapStream(c);
    c->outputMapKind = PELLUCOR_IO_NONE;
  }
  rc |= qel_JpegEnc_init(&c->encoder);
  // A re-encode has no input image: its first step begins the encoder for
  // the output size.
  if (c->inputKind != PELLUCOR_IO_IMAGE) return rc;
  rc |= qel_JpegEnc_begin(&c->encoder, c->format, c->inputImage.width, c->inputImage.height,
                          c->encodeParam.mcuWidth, c->encodeParam.mcuHeight,
                          c->encodeParam.componentCount, c->encodeParam.quality);
  return rc;
}

QEL_API QelResult quelta_Pellucor_closeOutput(PellucorContext* c) {
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (!operationState(c) || !encodeOutput(c)) return QEL_ERROR_STATE;
  // A picture left unfinished still has its bits and EOI to write.
  QelResult rc = qel_JpegEnc_end(&c->encoder);
  if (c->state == PELLUCOR_STATE_ENCODE_DONE) rc = QEL_OK;  // already reported by process
  releaseThumbnailScalers(c);
  rc |= closeOutputStream(c);
  return rc | closeOutputMapStream(c);
}

QEL_API QelResult quelta_Pellucor_beginThumbnail(PellucorContext* c) {
  if (c == nullptr) return QEL_ERROR_PARAM;
  // A thumbnail is made inside a running Exif encode, from its input image
  // into its open output.
  if (c->function != PELLUCOR_FUNCTION_ENCODE_EXIF || c->output == nullptr ||
      (c->state != PELLUCOR_STATE_ENCODE_STARTED && c->state != PELLUCOR_STATE_ENCODE_RUNNING)) {
    return QEL_ERROR_STATE;
  }
  if (inputImageEmpty(c)) return QEL_ERROR_PARAM;
  qel_Heap* heap = &c->environment.heap;
  qel_construct_ImageSizeReducer(&c->thumbnailReducer, heap);
  qel_construct_ImageSizeExpander(&c->thumbnailExpander, heap);
  const int32_t inW = c->inputImage.width;
  const int32_t inH = c->inputImage.height;
  const bool letterbox = c->thumbnailWidth == 0;
  int32_t tw = letterbox ? 160 : c->thumbnailWidth;
  int32_t th = c->thumbnailHeight == 0 ? 120 : c->thumbnailHeight;
  QelResult rc = QEL_OK;
  if (tw == inW && th == inH) {
    c->thumbnailImage = c->inputImage;
    c->thumbnailImage.isExternal = 1;  // the input's planes are never released here
  } else {
    const int64_t r64 = std::min(((inH >> 1) + (int64_t{th} << 15)) / inH,
                                 ((int64_t{tw} << 15) + (inW >> 1)) / inW);
    const int32_t r = qel::clampToInt32(r64);
    int64_t offX = 0, offY = 0;
    if (letterbox) {
      offX = ((tw - ((int64_t{inW} * r) >> 15)) / 2) << 15;
      offY = ((th - ((int64_t{inH} * r) >> 15)) / 2) << 15;
    } else {
      th = qel::clampToInt32((int64_t{r} * inH + 16384) >> 15);
      tw = qel::clampToInt32((int64_t{inW} * r + 16384) >> 15);
      th = std::max(th, 1);
      tw = std::max(tw, 1);
    }
    qel_construct_Image(&c->thumbnailImage, heap);
    rc = qel_Image_init(&c->thumbnailImage, tw, th, nullptr, c->format);
    if (rc != QEL_OK) return rc;
    fillBlack(&c->thumbnailImage, c->format);
    const RectInt32 rect{0, 0, tw, th};
    if (tw < inW || th < inH) {
      qel_ImageSizeReducer* red = &c->thumbnailReducer;
      rc = qel_ImageSizeReducer_init(red, c->format, inW, 0);
      red->srcLimitWidth = inW;
      red->srcLimitHeight = inH;
      const auto back = [](int64_t off) { return qel::clampToInt32(off < 4095 ? 0 : off - 4095); };
      qel_ImageSizeReducer_reduce2(red, &c->thumbnailImage, &c->inputImage, &rect, r, r, back(offX),
                                   back(offY), tw, th, 0, 0, 0);
    } else {
      qel_ImageSizeExpander* ex = &c->thumbnailExpander;
      rc = qel_ImageSizeExpander_init(ex, c->format, 0, 0);
      ex->srcLimitWidth = inW;
      ex->srcLimitHeight = inH;
      qel_ImageSizeExpander_expand2(ex, &c->thumbnailImage, &c->inputImage, &rect, r, r, offX, offY,
                                    tw, th, 0, 0, 0);
    }
  }
  qel_JpegEnc_end(&c->encoder);
  rc |= qel_JpegEnc_init(&c->encoder);
  rc |= qel_JpegEnc_begin(&c->encoder, c->format, c->thumbnailImage.width, c->thumbnailImage.height,
                          c->encodeParam.mcuWidth, c->encodeParam.mcuHeight,
                          c->encodeParam.componentCount, c->thumbnailQuality);
  if (rc != QEL_OK) return rc;
  return qel_JpegEnc_headerWithThumb(&c->encoder, c->output, nullptr);
}

QEL_API QelResult quelta_Pellucor_process(quelta_Pellucor* handle, int32_t* progress) {
  PellucorContext* c = handle != nullptr ? *handle : nullptr;
  if (c == nullptr) return QEL_ERROR_PARAM;
  if (c->inputKind == PELLUCOR_IO_NONE || c->outputKind == PELLUCOR_IO_NONE || c->state > 10) {
    return QEL_ERROR_STATE;
  }
  QelResult rc = QEL_ERROR_STATE;
  switch (c->state) {
    case PELLUCOR_STATE_ENCODE_STARTED:
    case PELLUCOR_STATE_ENCODE_RUNNING:
      if (c->function != PELLUCOR_FUNCTION_ENCODE && c->function != PELLUCOR_FUNCTION_ENCODE_EXIF &&
          c->function != PELLUCOR_FUNCTION_ENCODE_WITH_MAP) {
        return QEL_ERROR_STATE;
      }
      rc = processEncode(c);
      break;
    case PELLUCOR_STATE_DECODE_STARTED:
    case PELLUCOR_STATE_DECODE_RUNNING:
      if (c->function != PELLUCOR_FUNCTION_DECODE &&
          c->function != PELLUCOR_FUNCTION_DECODE_WITH_MAP) {
        return QEL_ERROR_STATE;
      }
      rc = processDecode(c);
      break;
    case PELLUCOR_STATE_REENCODE_STARTED:
    case PELLUCOR_STATE_REENCODE_RUNNING:
      if (c->function != PELLUCOR_FUNCTION_REENCODE &&
          c->function != PELLUCOR_FUNCTION_REENCODE_WITH_MAPS) {
        return QEL_ERROR_STATE;
      }
      rc = quelta_Pellucor_processReencode(c, progress);
      break;
    default:
      // The done states have no work.
      return QEL_ERROR_STATE;
  }
  if (progress != nullptr) *progress = c->progress;
  return rc;
}
