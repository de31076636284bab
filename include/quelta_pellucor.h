/*
 * Quelta Pellucor: the JPEG codec's public API.  Plain C99; usable from C
 * and C++.  Baseline and progressive decoding (with 1/1 to 1/8 reduction,
 * scaling, rotation and cutting), baseline encoding (with Exif and
 * thumbnails), re-encoding to a new size, and a random-access index map.
 *
 * One object runs one operation at a time over a caller's work buffer; it
 * never calls the system allocator.  Call order:
 *
 *   size = quelta_Pellucor_getBufferSize(format, inW, inH, outW, outH, functions);
 *   buffer = malloc(size);                    (any memory of that size)
 *   quelta_Pellucor_initialize(&codec, buffer, size, callbacks or NULL);
 *   loop over operations:
 *     quelta_Pellucor_setFunction(&codec, PELLUCOR_FUNCTION_...);
 *     quelta_Pellucor_setImageFormat(&codec, QUELTA_FORMAT_...);
 *     the input: setInputData / setInputFile / setInputImage;
 *     the output: setOutputData / setOutputFile / setOutputImage;
 *     optional parameters: setDecodeParam, setEncodeParam, setTargetRect,
 *       setReencodeOutputSize, setDivisionNum, the Exif calls;
 *     quelta_Pellucor_start(&codec);
 *     (a decode may now read the picture size with getImageSize and set
 *      its output image, sized from it)
 *     while (quelta_Pellucor_process(&codec, &progress) == QUELTA_IN_PROGRESS) {}
 *     quelta_Pellucor_getOutputSize(&codec, &bytes);   (after an encode)
 *     quelta_Pellucor_stop(&codec);
 *   quelta_Pellucor_finalize(&codec);  (free the buffer afterwards)
 *
 * process answers 1 (QUELTA_IN_PROGRESS) while it wants to be called again,
 * and 0 or the OR of the error codes met when the operation is done; progress
 * runs from 0 to 32768.  setDivisionNum(n) splits the work into about n + 1
 * process calls (0: one call).  A call in the wrong state or for the wrong
 * function answers QUELTA_ERROR_STATE and changes nothing; stop returns the
 * object to idle from any started state, and a new function must be set.
 *
 * Buffer sizing: getBufferSize answers the bytes for every function whose bit
 * is set in functions (an OR of PELLUCOR_FUNCTION_ values), for the pixel
 * format named, a picture up to inW pixels wide and an output up to outW x
 * outH; -1 for a format the codec cannot size.  A decode needs about
 * 44 x (bytes per pixel) bytes per input column plus 256 KiB, an encode
 * 256 KiB (620 KiB with Exif), a re-encode both plus 16 x (bytes per pixel)
 * per output column.  initialize answers QUELTA_ERROR_MALLOC when the buffer
 * cannot hold the object; an operation that runs out of it reports the same.
 *
 * Images: the decoder writes into, and the encoder reads from, a
 * quelta_ImageData in the format set with setImageFormat (default "RGB888").
 * A decode draws the picture into the output image by the decode parameters:
 * scaleMode 0 at 1:1 (cut to the output), 1 fitted inside the output keeping
 * the aspect ratio, 2 stretched to fill it; rotation in quarter turns.
 * setTargetRect cuts a rectangle of the picture first.
 *
 * Quality: 1 to 256, 256 best (the default).  The quantisation scale follows
 * the usual 1 to 100 scale at 2.56 times its value: 128 here corresponds to
 * the usual 50, 179 to 70, 230 to 90, 256 to 100; the codec's own base
 * tables and a minimum divisor per frequency mean that even 256 is lossy.
 * targetSize (bytes, 0 off) asks an encode or re-encode to choose the
 * quality for a file of at most about that size: it predicts sizes from
 * sampled blocks and encodes again at lower qualities while the file is
 * larger.
 *
 * Re-encoding (PELLUCOR_FUNCTION_REENCODE): JPEG in, JPEG out at the size
 * given with setReencodeOutputSize (default the picture's size), cut by the
 * target rectangle, turned and scaled by the decode parameters, drawn and
 * encoded 16 rows at a time without holding the whole picture.  With scale
 * modes 0 and 1, output areas the picture does not cover (the bars beside a
 * picture of another aspect ratio) are written as zero YCbCr samples, which
 * decode as a dark green (about R 0, G 135, B 0), not as black.  After a
 * re-encode the image format reads "YUV444_YUV".
 *
 * Files: setInputFile and setOutputFile need the host callbacks given at
 * initialize; the codec reaches files only through them.  Memory blocks and
 * images need no callbacks.  File names are at most 512 bytes.
 */
#ifndef QUELTA_PELLUCOR_H
#define QUELTA_PELLUCOR_H

#include "quelta_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The operations (PellucorFunction).  setFunction takes one of them;
 * getBufferSize takes an OR of those the buffer must serve. */
enum {
  PELLUCOR_FUNCTION_DECODE = 1,             /* JPEG (file or memory) to image */
  PELLUCOR_FUNCTION_ENCODE = 2,             /* image to JPEG */
  PELLUCOR_FUNCTION_DECODE_WITH_MAP = 4,    /* JPEG and its "JPM1" map to image */
  PELLUCOR_FUNCTION_ENCODE_WITH_MAP = 8,    /* image to JPEG and its map */
  PELLUCOR_FUNCTION_REENCODE = 16,          /* JPEG to JPEG of a new size */
  PELLUCOR_FUNCTION_REENCODE_WITH_MAPS = 32, /* JPEG and map to JPEG and map */
  PELLUCOR_FUNCTION_ENCODE_EXIF = 64        /* image to JPEG with Exif, maker note, thumbnail */
};

/* Decode parameters; an out-of-range member of a set call keeps its value. */
typedef struct PellucorDecodeParam {
  int32_t scaleMode; /* 0 1:1, 1 uniform fit keeping the aspect, 2 fill both axes (default 0) */
  int32_t rotation;  /* quarter turns 0..3 (default 0) */
  int32_t ExpAlgo;   /* up-scaling: 0 nearest (default), 1 bilinear */
} PellucorDecodeParam;

/* Encode parameters.  mcuWidth, mcuHeight and componentCount keep their
 * value when a set call gives an unsupported one; quality is clamped to
 * 1..256, a negative targetSize is taken as 0. */
typedef struct PellucorEncodeParam {
  int32_t mcuWidth;       /* 8 or 16 (default 8); 16 x 16 is 4:2:0 chroma, 8 x 8 is 4:4:4 */
  int32_t mcuHeight;      /* 8 or 16 (default 8) */
  int32_t componentCount; /* 1 grey or 3 colour (default 3) */
  int32_t quality;        /* 1..256, 256 best (default 256) */
  int32_t targetSize;     /* bytes wanted for the whole file, 0 off (default) */
} PellucorEncodeParam;

/* The handle: one word the caller keeps; initialize stores the object's
 * address in it.  The object's layout is private. */
typedef struct PellucorContext* quelta_Pellucor;

/* The host's file functions, filled by the caller and copied at initialize.
 * Every function gets the context word first.  create makes an opaque
 * per-stream handle (NULL: none), destroy releases it; one handle may be
 * opened and closed many times.  fopen (path, mode "rb" or "wb", handle,
 * ext 0) answers 0 on success, any other value is a failure; fread answers
 * the bytes read (fewer at the end of the file), fwrite the bytes written;
 * fseek moves to an absolute position; ftell is not called by the codec.
 * The maker-note writer is asked, when an Exif encode with a maker note
 * starts, to write at most *size bytes (65535) for the note's offset inside
 * the TIFF data and to leave the count written in *size.  The reserved
 * words are not used. */
typedef void* (*qel_IFCreateFn)(void* context);
typedef void (*qel_IFDestroyFn)(void* context, void* handle);
typedef int32_t (*qel_IFFopenFn)(void* context, const char* path, const char* mode, void* handle,
                                 int32_t ext);
typedef int32_t (*qel_IFFcloseFn)(void* context, void* handle);
typedef int32_t (*qel_IFFreadFn)(void* context, void* buffer, int32_t count, void* handle);
typedef int32_t (*qel_IFFwriteFn)(void* context, const void* buffer, int32_t count, void* handle);
typedef int32_t (*qel_IFFseekFn)(void* context, void* handle, int32_t position);
typedef int32_t (*qel_IFFtellFn)(void* context, void* handle);
typedef int32_t (*qel_IFMakerNoteWriterFn)(void* context, int32_t offset, void* buffer,
                                           int32_t* size);

/* Slot order is fixed: context, eight file functions, 49 reserved words,
 * and the maker-note writer in the last slot (59 words in all). */
typedef struct qel_IFCallback {
  void* context;
  qel_IFCreateFn create;
  qel_IFDestroyFn destroy;
  qel_IFFopenFn fopen;
  qel_IFFcloseFn fclose;
  qel_IFFreadFn fread;
  qel_IFFwriteFn fwrite;
  qel_IFFseekFn fseek;
  qel_IFFtellFn ftell;
  void* reserved[49];
  qel_IFMakerNoteWriterFn makerNoteWriter;
} qel_IFCallback;

/* "Quelta Pellucor Ver2.0.0 2011/07/04". */
QUELTA_API const char* quelta_Pellucor_getVersion(void);
QUELTA_API int32_t quelta_Pellucor_getBufferSize(const char* formatName, int32_t inWidth,
                                                 int32_t inHeight, int32_t outWidth,
                                                 int32_t outHeight, int32_t functions);
/* callbacks may be NULL (memory and image inputs and outputs only). */
QUELTA_API quelta_Result quelta_Pellucor_initialize(quelta_Pellucor* handle, void* buffer,
                                                    int32_t size, const qel_IFCallback* callbacks);
/* Ends the object in any state; stop a started operation first. */
QUELTA_API quelta_Result quelta_Pellucor_finalize(quelta_Pellucor* handle);

QUELTA_API quelta_Result quelta_Pellucor_setFunction(quelta_Pellucor* handle, int32_t function);
QUELTA_API quelta_Result quelta_Pellucor_setImageFormat(quelta_Pellucor* handle, const char* name);
/* Copies the current format's name, at most size - 1 characters and a NUL. */
QUELTA_API quelta_Result quelta_Pellucor_getImageFormat(quelta_Pellucor* handle, char* buffer,
                                                        int32_t size);
/* Inputs: a JPEG in memory or in a file (decode and re-encode functions),
 * an image (encode functions), a map in memory or in a file (map functions).
 * The memory must stay valid until stop. */
QUELTA_API quelta_Result quelta_Pellucor_setInputData(quelta_Pellucor* handle, const void* data,
                                                      int32_t size);
QUELTA_API quelta_Result quelta_Pellucor_setInputFile(quelta_Pellucor* handle, const char* name,
                                                      int32_t length);
QUELTA_API quelta_Result quelta_Pellucor_setInputImage(quelta_Pellucor* handle,
                                                       const quelta_ImageData* imageData);
QUELTA_API quelta_Result quelta_Pellucor_setInputMapData(quelta_Pellucor* handle, const void* data,
                                                         int32_t size);
QUELTA_API quelta_Result quelta_Pellucor_setInputMapFile(quelta_Pellucor* handle, const char* name,
                                                         int32_t length);
/* Outputs: a memory block of size bytes (its capacity), a file, an image. */
QUELTA_API quelta_Result quelta_Pellucor_setOutputData(quelta_Pellucor* handle, void* data,
                                                       int32_t size);
QUELTA_API quelta_Result quelta_Pellucor_setOutputFile(quelta_Pellucor* handle, const char* name,
                                                       int32_t length);
QUELTA_API quelta_Result quelta_Pellucor_setOutputImage(quelta_Pellucor* handle,
                                                        const quelta_ImageData* imageData);
QUELTA_API quelta_Result quelta_Pellucor_setOutputMapData(quelta_Pellucor* handle, void* data,
                                                          int32_t size);
QUELTA_API quelta_Result quelta_Pellucor_setOutputMapFile(quelta_Pellucor* handle,
                                                          const char* name, int32_t length);
/* The part of the picture to decode or re-encode; NULL or all 0: the whole. */
QUELTA_API quelta_Result quelta_Pellucor_setTargetRect(quelta_Pellucor* handle,
                                                       const RectInt32* rect);
QUELTA_API quelta_Result quelta_Pellucor_setDecodeParam(quelta_Pellucor* handle,
                                                        const PellucorDecodeParam* param);
QUELTA_API quelta_Result quelta_Pellucor_getDecodeParam(quelta_Pellucor* handle,
                                                        PellucorDecodeParam* param);
QUELTA_API quelta_Result quelta_Pellucor_setEncodeParam(quelta_Pellucor* handle,
                                                        const PellucorEncodeParam* param);
QUELTA_API quelta_Result quelta_Pellucor_getEncodeParam(quelta_Pellucor* handle,
                                                        PellucorEncodeParam* param);
/* n clamped to 0..32767: the work is split into about n + 1 process calls. */
QUELTA_API quelta_Result quelta_Pellucor_setDivisionNum(quelta_Pellucor* handle, int32_t n);
QUELTA_API quelta_Result quelta_Pellucor_getDivisionNum(quelta_Pellucor* handle, int32_t* n);
QUELTA_API quelta_Result quelta_Pellucor_setReencodeOutputSize(quelta_Pellucor* handle,
                                                               int32_t width, int32_t height);
/* The picture's size, once a decode or re-encode has started. */
QUELTA_API quelta_Result quelta_Pellucor_getImageSize(quelta_Pellucor* handle, int32_t* width,
                                                      int32_t* height);
/* Bytes written by a finished encode (state "encode done"). */
QUELTA_API quelta_Result quelta_Pellucor_getOutputSize(quelta_Pellucor* handle, int32_t* size);
QUELTA_API quelta_Result quelta_Pellucor_getOutputMapSize(quelta_Pellucor* handle, int32_t* size);
/* Predicted bytes of the file that encoding the input image at the current
 * encode parameters would write, thumbnail included. */
QUELTA_API quelta_Result quelta_Pellucor_getExpectedOutputSize(quelta_Pellucor* handle,
                                                               int32_t* size);
/* Size and even top-left position of the decoded picture fitted inside a
 * box (decode functions, once started). */
QUELTA_API quelta_Result quelta_Pellucor_getFitSize(quelta_Pellucor* handle, int32_t boxWidth,
                                                    int32_t boxHeight, int32_t* width,
                                                    int32_t* height, int32_t* x, int32_t* y);

/* Exif (function PELLUCOR_FUNCTION_ENCODE_EXIF, after setFunction and
 * before start).  ifd: 0 the 0th IFD, 1 Exif, 2 Interoperability, 3 GPS,
 * 4 the 1st IFD.  The pointer tags and the thumbnail tags are the codec's. */
QUELTA_API quelta_Result quelta_Pellucor_setTiffEndian(quelta_Pellucor* handle, int32_t order);
QUELTA_API quelta_Result quelta_Pellucor_setExifMakernote(quelta_Pellucor* handle);
/* A thumbnail of width x height (at least 4 x 4, at most 76800 pixels). */
QUELTA_API quelta_Result quelta_Pellucor_setExifThumbnail(quelta_Pellucor* handle, int32_t width,
                                                          int32_t height);
/* The 160 x 120 letterboxed thumbnail of the camera file system rule. */
QUELTA_API quelta_Result quelta_Pellucor_setDcfThumbnail(quelta_Pellucor* handle);
#define QUELTA_PELLUCOR_TAG_SETTER_(name, T)                                             \
  QUELTA_API quelta_Result name(quelta_Pellucor* handle, int32_t ifd, int32_t tag, const T* value, \
                                int32_t count)
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagUint8, uint8_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagAscii, char);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagUint16, uint16_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagUint32, uint32_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagUrational, uint32_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagInt8, int8_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagUndefined, uint8_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagInt16, int16_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagInt32, int32_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagRational, int32_t);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagFloat, float);
QUELTA_PELLUCOR_TAG_SETTER_(quelta_Pellucor_setExifTagDouble, double);
#undef QUELTA_PELLUCOR_TAG_SETTER_

QUELTA_API quelta_Result quelta_Pellucor_start(quelta_Pellucor* handle);
/* 1 while the operation wants another call; progress 0..32768. */
QUELTA_API quelta_Result quelta_Pellucor_process(quelta_Pellucor* handle, int32_t* progress);
QUELTA_API quelta_Result quelta_Pellucor_stop(quelta_Pellucor* handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUELTA_PELLUCOR_H */
