/*
 * An outside program of the codec's C API, built against an installed
 * prefix: decodes a JPEG file, draws it at half its size, encodes that as a
 * new JPEG file, and decodes the new file again to check its size.
 *
 *   halfsize input.jpg output.jpg
 *
 * Exit status 0 on success, 1 on a failure, 2 on a usage error.
 */
#include <quelta_pellucor.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "consumer_io.h"

/* Runs a started operation to its end; the OR of the codes met. */
static quelta_Result finish(quelta_Pellucor* codec) {
  return runToEnd(codec) | quelta_Pellucor_stop(codec);
}

/* Decodes jpeg into a newly allocated RGB888 picture of at most the box
 * size (0 x 0: the picture's own size), fitted keeping the aspect ratio. */
static quelta_Result decode(quelta_Pellucor* codec, const unsigned char* jpeg, long size,
                            int32_t boxWidth, int32_t boxHeight, quelta_ImageData* image) {
  PellucorDecodeParam param = {1, 0, 1}; /* fit inside the output, bilinear */
  int32_t width = 0, height = 0;
  quelta_Result code = quelta_Pellucor_setFunction(codec, PELLUCOR_FUNCTION_DECODE);
  code |= quelta_Pellucor_setImageFormat(codec, QUELTA_FORMAT_RGB888);
  code |= quelta_Pellucor_setDecodeParam(codec, &param);
  code |= quelta_Pellucor_setInputData(codec, jpeg, (int32_t)size);
  if (QUELTA_FAILED(code)) return code;
  code = quelta_Pellucor_start(codec);
  /* Once started, the header has been read: the output can be sized. */
  code |= quelta_Pellucor_getImageSize(codec, &width, &height);
  if (QUELTA_FAILED(code) || width < 2 || height < 2) {
    quelta_Pellucor_stop(codec);
    return code | QUELTA_ERROR_IO;
  }
  if (boxWidth > 0) {
    width = boxWidth;
    height = boxHeight;
  }
  memset(image, 0, sizeof *image);
  image->width = width;
  image->height = height;
  image->planes[0] = (uint8_t*)malloc((size_t)width * (size_t)height * 3u);
  if (image->planes[0] == NULL) {
    quelta_Pellucor_stop(codec);
    return QUELTA_ERROR_MALLOC;
  }
  code = quelta_Pellucor_setOutputImage(codec, image);
  if (QUELTA_FAILED(code)) {
    quelta_Pellucor_stop(codec);
    return code;
  }
  return finish(codec);
}

int main(int argc, char** argv) {
  long inSize = 0;
  unsigned char* jpeg;
  quelta_Pellucor codec = NULL;
  quelta_ImageData full, half, check;
  void* buffer;
  int32_t bufferSize, outCapacity, outSize = 0, width = 0, height = 0;
  unsigned char* out;
  quelta_Result code;
  FILE* f;

  if (argc != 3) {
    fprintf(stderr, "usage: %s input.jpg output.jpg\n", argv[0]);
    return 2;
  }
  printf("%s, headers %s\n", quelta_Pellucor_getVersion(), QUELTA_KESTRILON_VERSION_STRING);
  jpeg = readFile(argv[1], &inSize);
  if (jpeg == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }

  /* One buffer serves decoding and encoding of pictures up to 8192 wide. */
  bufferSize = quelta_Pellucor_getBufferSize(QUELTA_FORMAT_RGB888, 8192, 8192, 8192, 8192,
                                             PELLUCOR_FUNCTION_DECODE | PELLUCOR_FUNCTION_ENCODE);
  buffer = malloc((size_t)bufferSize);
  if (bufferSize <= 0 || buffer == NULL) return 1;
  code = quelta_Pellucor_initialize(&codec, buffer, bufferSize, NULL);
  if (QUELTA_FAILED(code)) {
    fprintf(stderr, "initialize: 0x%08x\n", (unsigned)code);
    return 1;
  }
  code = decode(&codec, jpeg, inSize, 0, 0, &full);
  if (QUELTA_FAILED(code)) {
    fprintf(stderr, "decode: 0x%08x\n", (unsigned)code);
    return 1;
  }
  printf("decoded %s: %d x %d\n", argv[1], (int)full.width, (int)full.height);

  /* The same JPEG drawn at half size by the decoder. */
  code = decode(&codec, jpeg, inSize, full.width / 2, full.height / 2, &half);
  if (QUELTA_FAILED(code)) {
    fprintf(stderr, "half-size decode: 0x%08x\n", (unsigned)code);
    return 1;
  }

  /* Encode the half-size picture into memory at quality 230 (about 90 on
   * the usual 1 to 100 scale). */
  outCapacity = half.width * half.height * 3 + 65536;
  out = (unsigned char*)malloc((size_t)outCapacity);
  if (out == NULL) return 1;
  {
    PellucorEncodeParam encode;
    code = quelta_Pellucor_setFunction(&codec, PELLUCOR_FUNCTION_ENCODE);
    code |= quelta_Pellucor_setImageFormat(&codec, QUELTA_FORMAT_RGB888);
    code |= quelta_Pellucor_getEncodeParam(&codec, &encode);
    encode.quality = 230;
    code |= quelta_Pellucor_setEncodeParam(&codec, &encode);
    code |= quelta_Pellucor_setInputImage(&codec, &half);
    code |= quelta_Pellucor_setOutputData(&codec, out, outCapacity);
    code |= quelta_Pellucor_start(&codec);
    if (!QUELTA_FAILED(code)) {
      int32_t progress = 0;
      do {
        code = quelta_Pellucor_process(&codec, &progress);
      } while (code == QUELTA_IN_PROGRESS);
      code |= quelta_Pellucor_getOutputSize(&codec, &outSize);
    }
    code |= quelta_Pellucor_stop(&codec);
  }
  if (QUELTA_FAILED(code) || outSize <= 0) {
    fprintf(stderr, "encode: 0x%08x\n", (unsigned)code);
    return 1;
  }
  f = fopen(argv[2], "wb");
  if (f == NULL || fwrite(out, 1, (size_t)outSize, f) != (size_t)outSize || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }

  /* The new file decodes to the half size. */
  code = decode(&codec, out, outSize, 0, 0, &check);
  width = check.width;
  height = check.height;
  if (QUELTA_FAILED(code) || width != full.width / 2 || height != full.height / 2) {
    fprintf(stderr, "re-read: 0x%08x, %d x %d\n", (unsigned)code, (int)width, (int)height);
    return 1;
  }
  printf("wrote %s: %d x %d, %d bytes\n", argv[2], (int)width, (int)height, (int)outSize);

  code = quelta_Pellucor_finalize(&codec);
  free(check.planes[0]);
  free(half.planes[0]);
  free(full.planes[0]);
  free(out);
  free(buffer);
  free(jpeg);
  return QUELTA_FAILED(code) ? 1 : 0;
}
