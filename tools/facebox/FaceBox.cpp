// FaceBox: the library's codec and face finder on one photograph.  Decodes
// a JPEG with the codec's public API, finds the faces with the finder set
// up as the group-photo engine sets it up, draws a box around each face and
// writes the result as a JPEG with the codec's encoder.  Prints one line per
// face: its box (left, top, side) and the direction of its top.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "image/Image.h"
#include "include/quelta_pellucor.h"
#include "runtime/Heap.h"
#include "tools/common/Options.h"

namespace {

// Both planes share one buffer, the chroma starting width x height bytes in. A chroma row is as
// wide in bytes as a luma row but serves two of them: a 4 x 2 frame is 8 Y bytes followed by U V U
// V. The pointers from luma() and chroma() hold only until pixels is resized.
struct Frame {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // Y rows, then interleaved U, V rows
  uint8_t* luma() { return pixels.data(); }
  uint8_t* chroma() { return pixels.data() + size_t(width) * size_t(height); }
};

// Appends the file to bytes. An empty file counts as a failure, and so does one of 0x7fffffff
// bytes or more, since decode() hands the size on as an int32_t.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return !bytes.empty() && bytes.size() < 0x7fffffffu;
}

// Calls the codec again and again until it reports something other than "in progress"; that last
// code, success or failure, is the result. The progress value is not used.
quelta_Result finish(quelta_Pellucor* codec) {
  int32_t progress = 0;
  quelta_Result code;
  while ((code = quelta_Pellucor_process(codec, &progress)) == QUELTA_IN_PROGRESS) {
  }
  return code;
}

// The picture as "YUV420_SEMIPLANAR", cut to an even size (the engine's
// frames have even sizes).
quelta_Result decode(quelta_Pellucor* codec, const std::vector<uint8_t>& jpeg, Frame& frame) {
  // The result codes are or-ed together, so one test of the sum tells whether a call so far has
  // failed.
  quelta_Result code = quelta_Pellucor_setFunction(codec, PELLUCOR_FUNCTION_DECODE);
  code |= quelta_Pellucor_setImageFormat(codec, QUELTA_FORMAT_YUV420_SEMIPLANAR);
  code |= quelta_Pellucor_setInputData(codec, jpeg.data(), int32_t(jpeg.size()));
  code |= quelta_Pellucor_start(codec);
  int32_t w = 0, h = 0;
  // The size is asked for after start and before the output image is set, because the pixel buffer
  // is sized from it.
  code |= quelta_Pellucor_getImageSize(codec, &w, &h);
  // Clearing the lowest bit rounds down to even: 641 x 481 becomes 640 x 480. A side of one pixel
  // becomes 0 and is refused below.
  frame.width = w & ~1;
  frame.height = h & ~1;
  if (!QUELTA_FAILED(code) && (frame.width < 2 || frame.height < 2)) code |= QUELTA_ERROR_IO;
  if (!QUELTA_FAILED(code)) {
    // One byte of Y per pixel and half as much again for U and V: 640 x 480 takes 307200 + 153600
    // = 460800 bytes. The even sides make the division exact.
    frame.pixels.assign(size_t(frame.width) * size_t(frame.height) * 3 / 2, 0);
    quelta_ImageData image{};
    image.width = frame.width;
    image.height = frame.height;
    image.planes[0] = frame.luma();
    image.planes[1] = frame.chroma();
    code |= quelta_Pellucor_setOutputImage(codec, &image);
    if (!QUELTA_FAILED(code)) code |= finish(codec);
  }
  // Stop is called on failure too, and its own code joins the result.
  return code | quelta_Pellucor_stop(codec);
}

// Works on the codec handle that decode() used before, switched to the encode function. On success
// jpeg holds exactly the encoded bytes, on failure it is empty.
quelta_Result encode(quelta_Pellucor* codec, Frame& frame, int32_t quality,
                     std::vector<uint8_t>& jpeg) {
  // Room for two bytes per pixel plus 64 KiB, more than the 1.5 bytes per pixel of the raw frame;
  // the resize at the end cuts it to the size the codec reports.
  jpeg.assign(size_t(frame.width) * size_t(frame.height) * 2 + 65536, 0);
  quelta_ImageData image{};
  image.width = frame.width;
  image.height = frame.height;
  image.planes[0] = frame.luma();
  image.planes[1] = frame.chroma();
  PellucorEncodeParam param{};
  quelta_Result code = quelta_Pellucor_setFunction(codec, PELLUCOR_FUNCTION_ENCODE);
  code |= quelta_Pellucor_setImageFormat(codec, QUELTA_FORMAT_YUV420_SEMIPLANAR);
  // The parameters are read before they are changed, so the fields not set here keep the codec's
  // values.
  code |= quelta_Pellucor_getEncodeParam(codec, &param);
  // A 16 x 16 MCU is the JPEG layout for 4:2:0 chroma, which matches the frame's format.
  param.mcuWidth = 16;
  param.mcuHeight = 16;
  param.quality = quality;
  code |= quelta_Pellucor_setEncodeParam(codec, &param);
  code |= quelta_Pellucor_setInputImage(codec, &image);
  code |= quelta_Pellucor_setOutputData(codec, jpeg.data(), int32_t(jpeg.size()));
  code |= quelta_Pellucor_start(codec);
  int32_t size = 0;
  if (!QUELTA_FAILED(code)) code |= finish(codec);
  if (!QUELTA_FAILED(code)) code |= quelta_Pellucor_getOutputSize(codec, &size);
  jpeg.resize(QUELTA_FAILED(code) ? 0 : size_t(size));
  return code | quelta_Pellucor_stop(codec);
}

// The finder run to completion on the frame as the engine runs it.
quelta_Result findFaces(Frame& frame, std::vector<qel_kst_tak_FaceFinderFace>& faces) {
  const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(frame.width, frame.height);
  // Returns before anything is constructed, so there is nothing to destruct on this path.
  if (bytes <= 0) return QUELTA_ERROR_PARAM;
  std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
  qel_kst_tak_Heap heap;
  // The heap manages the local buffer, so the buffer is declared first and outlives both heap and
  // finder.
  qel_kst_tak_construct_Heap(&heap, buffer.data(), uint32_t(bytes));
  uint8_t* planes[2] = {frame.luma(), frame.chroma()};
  qel_kst_tak_Image image;
  qel_kst_tak_construct_Image(&image, nullptr);
  quelta_Result code = qel_kst_tak_Image_init(&image, frame.width, frame.height, planes,
                                              QEL_FORMAT_YUV420_SEMIPLANAR);
  qel_kst_tak_FaceFinder finder;
  code |= qel_kst_tak_construct_FaceFinder(&finder, &heap);
  const int32_t shorter = frame.width < frame.height ? frame.width : frame.height;
  // The smallest face searched for follows the picture's shorter side: 480 pixels give 24.
  code |= qel_kst_tak_FaceFinder_setMinDetectSize(&finder, shorter / 20);
  code |= qel_kst_tak_FaceFinder_setInclinationType(&finder, 3);
  code |= qel_kst_tak_FaceFinder_setAccuracy(&finder, 3);
  code |= qel_kst_tak_FaceFinder_setTrackStability(&finder, 0);
  code |= qel_kst_tak_FaceFinder_setUseColorMode(&finder, 0);
  code |= qel_kst_tak_FaceFinder_init(&finder, frame.width, frame.height);
  code |= qel_kst_tak_FaceFinder_clearTracker(&finder);
  if (!QUELTA_FAILED(code)) code |= qel_kst_tak_FaceFinder_start(&finder, &image, 0);
  // Stepping begins only if setup and start went well, and ends when the finder clears more or a
  // step fails. After a failure num stays 0 and no faces are returned.
  int32_t more = QUELTA_FAILED(code) ? 0 : 1, step = 0;
  while (more == 1 && !QUELTA_FAILED(code))
    code |= qel_kst_tak_FaceFinder_process(&finder, &step, &more);
  int32_t num = 0;
  if (!QUELTA_FAILED(code)) code |= qel_kst_tak_FaceFinder_getFaceNum(&finder, &num);
  faces.assign(size_t(num > 0 ? num : 0), qel_kst_tak_FaceFinderFace{});
  for (int32_t i = 0; i < num; ++i)
    code |= qel_kst_tak_FaceFinder_getFace(&finder, i, &faces[size_t(i)]);
  // Reached on failure as well. The finder goes before the heap it was constructed on.
  code |= qel_kst_tak_destruct_FaceFinder(&finder);
  qel_kst_tak_destruct_Heap(&heap);
  return code;
}

// A square outline in a bright red (Y 82, U 90, V 240), clipped to the frame.
void drawBox(Frame& f, int32_t x0, int32_t y0, int32_t side) {
  // The stroke grows with the box but is at least 2 pixels: side 200 gives 5, side 60 gives 60 /
  // 40 = 1 and so 2.
  const int32_t t = side / 40 > 2 ? side / 40 : 2;
  auto put = [&](int32_t x, int32_t y) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return;
    f.luma()[size_t(y) * size_t(f.width) + size_t(x)] = 82;
    // One U, V pair covers 2 x 2 pixels, so x is rounded down to even and y halved: pixel (5, 3)
    // writes bytes 4 and 5 of chroma row 1. The colour can therefore reach one pixel past the
    // stroke.
    uint8_t* uv = f.chroma() + size_t(y / 2) * size_t(f.width) + size_t(x & ~1);
    uv[0] = 90;
    uv[1] = 240;
  };
  // The strokes lie outside the box. With x0 = 100, side = 80 and t = 2 the left one takes x = 99
  // and 98, the right one 180 and 181. Running i from -t to side + t fills the corners.
  for (int32_t d = 0; d < t; ++d) {
    for (int32_t i = -t; i < side + t; ++i) {
      put(x0 + i, y0 - 1 - d);
      put(x0 + i, y0 + side + d);
      put(x0 - 1 - d, y0 + i);
      put(x0 + side + d, y0 + i);
    }
  }
}

// Only these four single values have names; 0 or a combination such as 3 gives "?".
const char* directionName(int32_t direction) {
  switch (direction) {
    case 1:
      return "upright";
    case 2:
      return "top to the left";
    case 4:
      return "upside down";
    case 8:
      return "top to the right";
    default:
      return "?";
  }
}

}  // namespace

// Exits with 0 once the picture is written, 1 when reading, the codec, the finder or writing
// fails, and 2 for a quality out of range; the option parser's own outcomes go through exitStatus.
int main(int argc, char** argv) {
  std::string input, output = "facebox.jpg";
  long quality = 230;
  kestrilon_tools::Options options(
      "FaceBox", "[options] input.jpg",
      "Decodes a JPEG with the library's codec, finds the faces with its face finder,\n"
      "draws a box around each and writes the picture as a JPEG with its encoder.\n"
      "Prints one line per face: left, top and side of its box, and its direction.");
  options.positional("input.jpg", &input, "the photograph to read")
      .text("--output", &output, "FILE", "the JPEG to write (default facebox.jpg)")
      .integer("--quality", &quality, "Q", "encoder quality 1..256, 256 best (default 230)");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  if (quality < 1 || quality > 256) {
    std::fprintf(stderr, "FaceBox: --quality must be 1..256\n");
    return 2;
  }

  std::vector<uint8_t> jpeg;
  if (!readFile(input, jpeg)) {
    std::fprintf(stderr, "FaceBox: cannot read %s\n", input.c_str());
    return 1;
  }
  // The buffer is requested before the picture's size is known, hence the 16384 limits, and for
  // both functions, so one codec serves decoding and encoding.
  const int32_t bufferSize =
      quelta_Pellucor_getBufferSize(QUELTA_FORMAT_YUV420_SEMIPLANAR, 16384, 16384, 16384, 16384,
                                    PELLUCOR_FUNCTION_DECODE | PELLUCOR_FUNCTION_ENCODE);
  // The codec works in this memory, so it must live until finalize. A size of 0 or less leaves it
  // empty, and the test below then skips initialize.
  std::vector<uint8_t> work(size_t(bufferSize > 0 ? bufferSize : 0));
  quelta_Pellucor codec = nullptr;
  if (bufferSize <= 0 ||
      QUELTA_FAILED(quelta_Pellucor_initialize(&codec, work.data(), bufferSize, nullptr))) {
    std::fprintf(stderr, "FaceBox: codec initialisation failed\n");
    return 1;
  }
  Frame frame;
  quelta_Result code = decode(&codec, jpeg, frame);
  if (QUELTA_FAILED(code)) {
    std::fprintf(stderr, "FaceBox: %s does not decode (0x%08x)\n", input.c_str(), unsigned(code));
    quelta_Pellucor_finalize(&codec);
    return 1;
  }
  // The printed time covers the face finder alone, not decoding or encoding.
  const auto started = std::chrono::steady_clock::now();
  std::vector<qel_kst_tak_FaceFinderFace> faces;
  code = findFaces(frame, faces);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (QUELTA_FAILED(code)) {
    std::fprintf(stderr, "FaceBox: face finder failed (0x%08x)\n", unsigned(code));
    quelta_Pellucor_finalize(&codec);
    return 1;
  }
  std::printf("%s: %d x %d, %zu face%s (%.0f ms)\n", input.c_str(), frame.width, frame.height,
              faces.size(), faces.size() == 1 ? "" : "s", ms);
  for (size_t i = 0; i < faces.size(); ++i) {
    const qel_kst_tak_FaceFinderFace& f = faces[i];
    std::printf("  face %zu: left %d, top %d, side %d, %s\n", i + 1, f.x, f.y, f.size,
                directionName(f.direction));
    // Drawn only after the finder is done, so the outlines cannot affect what it finds.
    drawBox(frame, f.x, f.y, f.size);
  }
  std::vector<uint8_t> out;
  code = encode(&codec, frame, int32_t(quality), out);
  quelta_Pellucor_finalize(&codec);
  // If encoding failed the file is not opened, so an earlier output is not truncated. The result
  // of fclose counts too, because buffered bytes may be written only then.
  std::FILE* f = QUELTA_FAILED(code) ? nullptr : std::fopen(output.c_str(), "wb");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "FaceBox: cannot write %s (0x%08x)\n", output.c_str(), unsigned(code));
    return 1;
  }
  std::printf("wrote %s (%zu bytes)\n", output.c_str(), out.size());
  return 0;
}
