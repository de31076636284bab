/*
 * An outside program of both C APIs, built against an installed prefix:
 * decodes the frames of a burst with the codec, composes them through the
 * group-photo API with the recommended frame for every person, and writes
 * the composed photograph as a JPEG file.
 *
 *   burst output.jpg frame0.jpg frame1.jpg ...
 *
 * Prints the persons with their recommended frames.  Exit status 0 on
 * success, 1 on a failure, 2 on a usage error.
 */
#include <quelta_kestrilon.h>
#include <quelta_pellucor.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "consumer_io.h"

/* Takes a burst of JPEG files to one composed photograph through two handles, a codec and an
   engine. main decodes each frame into its own allocation, attaches them all to the engine,
   selects an image for each person found, and passes the composed picture back through the codec.
   The codec handle is shared by decodeFrame and encodeFile, each of which sets its own function
   and format and stops the codec before returning normally. Result codes are gathered with OR, so
   a failure survives later successful calls. */
#define MAX_FRAMES 16

/* A semi-planar 4:2:0 frame of even size: Y rows, then the chroma pairs. */
static int allocateFrame(quelta_ImageData* frame, int32_t width, int32_t height) {
  /* Half as many chroma bytes as luma bytes follow the Y rows: 64 x 48 gives 3072 + 1536 = 4608
     bytes, with planes[1] at offset 3072. Being one block, it is released by freeing planes[0]
     alone. */
  size_t luma = (size_t)width * (size_t)height;
  /* Clears the fields not set below, such as the planes this layout does not use. */
  memset(frame, 0, sizeof *frame);
  frame->width = width;
  frame->height = height;
  frame->planes[0] = (uint8_t*)malloc(luma + luma / 2);
  if (frame->planes[0] == NULL) return 0;
  frame->planes[1] = frame->planes[0] + luma;
  return 1;
}

/* Decodes a JPEG file into a newly allocated "YUV420_SEMIPLANAR" frame. */
static quelta_Result decodeFrame(quelta_Pellucor* codec, const char* path, quelta_ImageData* frame) {
  long size = 0;
  int32_t width = 0, height = 0;
  quelta_Result code;
  unsigned char* jpeg = readFile(path, &size);
  if (jpeg == NULL) return QUELTA_ERROR_IO;
  code = quelta_Pellucor_setFunction(codec, PELLUCOR_FUNCTION_DECODE);
  code |= quelta_Pellucor_setImageFormat(codec, QUELTA_FORMAT_YUV420_SEMIPLANAR);
  code |= quelta_Pellucor_setInputData(codec, jpeg, (int32_t)size);
  code |= quelta_Pellucor_start(codec);
  /* The size is known only once the codec has started, so the frame is allocated between start and
     the first processing step. */
  code |= quelta_Pellucor_getImageSize(codec, &width, &height);
  if (!QUELTA_FAILED(code) && (width < 2 || height < 2 || (width & 1) || (height & 1))) {
    code |= QUELTA_ERROR_UNSUPPORTED; /* the engine takes even frame sizes */
  }
  if (!QUELTA_FAILED(code) && !allocateFrame(frame, width, height)) code |= QUELTA_ERROR_MALLOC;
  if (!QUELTA_FAILED(code)) code |= quelta_Pellucor_setOutputImage(codec, frame);
  if (!QUELTA_FAILED(code)) code |= runToEnd(codec);
  /* Reached on failure too, so the codec is stopped before its next use. The JPEG bytes are freed
     only afterwards, because the codec was given their address. */
  code |= quelta_Pellucor_stop(codec);
  free(jpeg);
  return code;
}

/* Encodes a "YUV420_SEMIPLANAR" image as a JPEG file at quality 230. */
static quelta_Result encodeFile(quelta_Pellucor* codec, const quelta_ImageData* image,
                                const char* path) {
  PellucorEncodeParam param;
  /* Two bytes a pixel plus a fixed 64 KiB, so that small pictures still have room for the JPEG
     headers: 64 x 48 gives 6144 + 65536 = 71680. */
  int32_t capacity = image->width * image->height * 2 + 65536, written = 0;
  unsigned char* out = (unsigned char*)malloc((size_t)capacity);
  quelta_Result code;
  FILE* f;
  if (out == NULL) return QUELTA_ERROR_MALLOC;
  code = quelta_Pellucor_setFunction(codec, PELLUCOR_FUNCTION_ENCODE);
  code |= quelta_Pellucor_setImageFormat(codec, QUELTA_FORMAT_YUV420_SEMIPLANAR);
  /* Reads the current parameters first, so that fields not assigned below keep the codec's values. */
  code |= quelta_Pellucor_getEncodeParam(codec, &param);
  param.mcuWidth = 16; /* 4:2:0 chroma, as the frames have */
  param.mcuHeight = 16;
  param.quality = 230;
  code |= quelta_Pellucor_setEncodeParam(codec, &param);
  code |= quelta_Pellucor_setInputImage(codec, image);
  code |= quelta_Pellucor_setOutputData(codec, out, capacity);
  code |= quelta_Pellucor_start(codec);
  if (!QUELTA_FAILED(code)) code |= runToEnd(codec);
  if (!QUELTA_FAILED(code)) code |= quelta_Pellucor_getOutputSize(codec, &written);
  code |= quelta_Pellucor_stop(codec);
  if (!QUELTA_FAILED(code)) {
    /* Opened only after a successful encode, since "wb" would empty an existing file. The result
       of fclose counts because buffered bytes may be written only then. */
    f = fopen(path, "wb");
    if (f == NULL || fwrite(out, 1, (size_t)written, f) != (size_t)written || fclose(f) != 0) {
      code |= QUELTA_ERROR_IO;
    }
  }
  free(out);
  return code;
}

int main(int argc, char** argv) {
  quelta_ImageData frames[MAX_FRAMES], output;
  quelta_Pellucor codec = NULL;
  quelta_Kestrilon engine = NULL;
  KestrilonInitParam param;
  /* The program name and the output path are not frames: argc 5 means three frames, at argv[2] to
     argv[4]. */
  int32_t codecSize, engineSize, frameCount = argc - 2, i, persons = 0;
  void* codecBuffer;
  void* engineBuffer;
  quelta_Result code = QUELTA_OK;

  if (argc < 3 || frameCount > MAX_FRAMES) {
    fprintf(stderr, "usage: %s output.jpg frame0.jpg [frame1.jpg ...] (at most %d frames)\n",
            argv[0], MAX_FRAMES);
    return 2;
  }
  printf("%s\n%s\n", quelta_Kestrilon_getVersion(), quelta_Pellucor_getVersion());

  /* Sized for both functions, so one handle can decode the burst and later encode the result. */
  codecSize = quelta_Pellucor_getBufferSize(QUELTA_FORMAT_YUV420_SEMIPLANAR, 8192, 8192, 8192,
                                            8192, PELLUCOR_FUNCTION_DECODE | PELLUCOR_FUNCTION_ENCODE);
  /* A size of zero or less must not reach malloc, where the cast would turn a negative value into
     a huge one. */
  codecBuffer = codecSize > 0 ? malloc((size_t)codecSize) : NULL;
  if (codecBuffer == NULL ||
      QUELTA_FAILED(quelta_Pellucor_initialize(&codec, codecBuffer, codecSize, NULL))) {
    fprintf(stderr, "codec initialisation failed\n");
    return 1;
  }
  for (i = 0; i < frameCount; ++i) {
    code = decodeFrame(&codec, argv[i + 2], &frames[i]);
    /* The first frame sets the size for the whole burst. Sizes are compared only after a
       successful decode, because a failed one may leave frames[i] unset. */
    if (QUELTA_FAILED(code) || (i > 0 && (frames[i].width != frames[0].width ||
                                          frames[i].height != frames[0].height))) {
      fprintf(stderr, "%s: cannot decode (0x%08x) or another size\n", argv[i + 2], (unsigned)code);
      return 1;
    }
  }
  printf("%d frames of %d x %d\n", (int)frameCount, (int)frames[0].width, (int)frames[0].height);

  param.inputFormat = QUELTA_FORMAT_YUV420_SEMIPLANAR;
  param.outputFormat = QUELTA_FORMAT_RGB888;
  param.width = frames[0].width;
  param.height = frames[0].height;
  param.maxOutputWidth = 640;
  param.maxOutputHeight = 640;
  param.maxAddTargetNum = 0;
  param.maxFaceNum = QUELTA_KESTRILON_MAX_FACE_NUM;
  /* The engine's buffer is sized from these limits, and the same param goes to initialize, so it
     must not change in between. */
  param.maxImageNum = frameCount;
  engineSize = quelta_Kestrilon_getBufferSize(&param);
  engineBuffer = engineSize > 0 ? malloc((size_t)engineSize) : NULL;
  if (engineBuffer == NULL) {
    fprintf(stderr, "no work buffer for the engine (%d bytes)\n", (int)engineSize);
    return 1;
  }
  code = quelta_Kestrilon_initialize(&engine, engineBuffer, engineSize, &param);
  if (!QUELTA_FAILED(code)) code |= quelta_Kestrilon_start(&engine);
  /* Attaches in command-line order between start and end, stopping at the first failure. Persons
     are counted only after end. */
  for (i = 0; i < frameCount && !QUELTA_FAILED(code); ++i) {
    code |= quelta_Kestrilon_attach(&engine, &frames[i]);
  }
  if (!QUELTA_FAILED(code)) code |= quelta_Kestrilon_end(&engine);
  if (!QUELTA_FAILED(code)) code |= quelta_Kestrilon_getFaceNum(&engine, &persons);
  if (QUELTA_FAILED(code)) {
    fprintf(stderr, "burst: 0x%08x\n", (unsigned)code);
    return 1;
  }
  /* Persons are the face targets 1 .. persons; each takes its best frame. */
  for (i = 1; i <= persons && !QUELTA_FAILED(code); ++i) {
    int32_t best = 0;
    code |= quelta_Kestrilon_getRecommendedImageIndex(&engine, &best, i);
    if (!QUELTA_FAILED(code)) code |= quelta_Kestrilon_selectTarget(&engine, i, best);
    printf("person %d: frame %d\n", (int)i, (int)best);
  }
  /* Allocated in the semi-planar layout that encodeFile tells the codec to read. */
  if (!QUELTA_FAILED(code) && !allocateFrame(&output, param.width, param.height)) {
    code |= QUELTA_ERROR_MALLOC;
  }
  if (!QUELTA_FAILED(code)) code |= quelta_Kestrilon_getOutputImage(&engine, &output);
  if (!QUELTA_FAILED(code)) code |= encodeFile(&codec, &output, argv[1]);
  if (QUELTA_FAILED(code)) {
    fprintf(stderr, "composition: 0x%08x\n", (unsigned)code);
    return 1;
  }
  printf("%d persons; wrote %s: %d x %d\n", (int)persons, argv[1], (int)output.width,
         (int)output.height);

  /* The single | runs both finalize calls even if the first fails. Both come before the frees,
     because the handles were initialised on these buffers. */
  code = quelta_Kestrilon_finalize(&engine) | quelta_Pellucor_finalize(&codec);
  free(output.planes[0]);
  for (i = 0; i < frameCount; ++i) free(frames[i].planes[0]);
  free(engineBuffer);
  free(codecBuffer);
  return QUELTA_FAILED(code) ? 1 : 0;
}
