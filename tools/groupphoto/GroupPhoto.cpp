// groupphoto: composes one group photograph from a folder of burst frames.
//
// Every frame (JPEG) is decoded with the library's codec into semi-planar
// YUV 4:2:0 and attached to the group-photo engine; at the end of the burst
// each person gets the frame the engine recommends (or the one chosen with
// --choose), and the composed photograph is written as JPEG beside a contact
// sheet of the frames with face boxes, person ids and smile/blink scores.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/KestrilonApi.h"
#include "jpeg/Pellucor.h"
#include "tools/groupphoto/GroupPhotoCodec.h"
#include "tools/groupphoto/GroupPhotoDraw.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using groupphoto::Codec;
using groupphoto::decodeFrame;
using groupphoto::encodeImage;
using groupphoto::Frame;
using groupphoto::kYuv;
using groupphoto::readFile;
using groupphoto::writeFile;

// Uses the steady clock, so a change of the system time during a run can't distort a measurement.
// The result keeps fractions of a millisecond.
double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Filled by parseArgs and read by main. The defaults here are what a run without options gets,
// except for input, which parseArgs sets itself.
struct Options {
  std::string input;
  std::string out = "groupphoto-out";
  // -1 means --base was not given; main then skips setBaseImage and leaves the engine's own base
  // frame in place.
  int32_t base = -1;
  // Being a map, it holds one frame per person, so repeating --choose for the same person keeps
  // the last one.
  std::map<int32_t, int32_t> choose;  // person id -> frame index
  int32_t thumbWidth = 320;
  int32_t width = 0;  // frames stretched to this size when not 0
  int32_t height = 0;
  int32_t frames = 0;  // at most this many frames when not 0
};

// The caller picks the stream: stdout when help was asked for, stderr after a usage error.
void usage(FILE* f) {
  std::fprintf(f,
               "usage: groupphoto [options] [FOLDER]\n"
               "Composes one group photograph from the burst frames (*.jpg, in name order)\n"
               "of FOLDER (default: %s).\n"
               "  --out DIR          where the outputs go (default: groupphoto-out)\n"
               "  --base N           frame N is the base of the composition (default 0)\n"
               "  --choose P=F       person P takes frame F instead of the recommended one\n"
               "                     (may be repeated)\n"
               "  --thumb W          contact-sheet tile width (default 320)\n"
               "  --size WxH         stretch every frame to W x H while decoding (to time\n"
               "                     the road at other frame sizes)\n"
               "  --frames N         use only the first N frames\n"
               "  --help             this text\n"
               "Writes DIR/groupphoto.jpg (the composed photograph, the frame size) and\n"
               "DIR/contact_sheet.jpg (every frame with face boxes, person ids P, smile S and\n"
               "closed-eye B scores 0-255, and the result as the last tile).\n",
               KESTRILON_DEFAULT_BURST);
}

// Accepts a decimal number only if it fills the whole string, so "12" passes while "" and "12x"
// fail. On failure *v keeps its old value.
bool parseInt(const char* s, int32_t* v) {
  char* end = nullptr;
  const long n = std::strtol(s, &end, 10);
  // The range test also catches overflow: strtol saturates at the limits of long, which lie far
  // outside one million either way.
  if (end == s || *end != '\0' || n < -1000000 || n > 1000000) return false;
  *v = static_cast<int32_t>(n);
  return true;
}

// 0 on success, 1 for --help, 2 for a usage error.
int parseArgs(int argc, char** argv, Options* o) {
  // Set before the loop so that a folder on the command line replaces it; with several folders the
  // last one wins.
  o->input = KESTRILON_DEFAULT_BURST;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference and steps past the value, so the loop doesn't read it again as an
    // option. The next argument is taken whatever it looks like, even with a leading dash.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "groupphoto: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") return 1;
    if (a == "--out") {
      const char* v = value("--out");
      if (v == nullptr) return 2;
      o->out = v;
    } else if (a == "--base") {
      const char* v = value("--base");
      if (v == nullptr || !parseInt(v, &o->base) || o->base < 0) return 2;
    } else if (a == "--thumb") {
      const char* v = value("--thumb");
      if (v == nullptr || !parseInt(v, &o->thumbWidth) || o->thumbWidth < 16 ||
          o->thumbWidth > 1920) {
        return 2;
      }
    } else if (a == "--size") {
      const char* v = value("--size");
      if (v == nullptr) return 2;
      const std::string s = v;
      const size_t x = s.find('x');
      // The test for a missing 'x' must come first, since the substr calls rely on a valid
      // position. For "640x480", x is 3 and the halves are "640" and "480"; "640x480x2" fails
      // because parseInt rejects the trailing "x2".
      if (x == std::string::npos || !parseInt(s.substr(0, x).c_str(), &o->width) ||
          !parseInt(s.substr(x + 1).c_str(), &o->height) || o->width < 16 || o->height < 16 ||
          o->width > 16384 || o->height > 16384) {
        std::fprintf(stderr, "groupphoto: --size wants WIDTHxHEIGHT, got '%s'\n", v);
        return 2;
      }
    } else if (a == "--frames") {
      const char* v = value("--frames");
      if (v == nullptr || !parseInt(v, &o->frames) || o->frames < 1) return 2;
    } else if (a == "--choose") {
      const char* v = value("--choose");
      if (v == nullptr) return 2;
      const std::string s = v;
      const size_t eq = s.find('=');
      int32_t p = 0, f = 0;
      // Person ids start at 1 and frame indices at 0, so "3=0" gives person 3 the first frame.
      // Upper limits can't be tested yet: main compares the person with the count found after the
      // burst, and selectTarget answers for the frame.
      if (eq == std::string::npos || !parseInt(s.substr(0, eq).c_str(), &p) ||
          !parseInt(s.substr(eq + 1).c_str(), &f) || p < 1 || f < 0) {
        std::fprintf(stderr, "groupphoto: --choose wants PERSON=FRAME, got '%s'\n", v);
        return 2;
      }
      o->choose[p] = f;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "groupphoto: unknown option %s\n", a.c_str());
      return 2;
    } else {
      o->input = a;
    }
  }
  return 0;
}

// The engine's smile and closed-eye scores of person id in frame f (not
// part of the public API: read from the full-size engine's frame record).
bool faceScores(const KestrilonContext* c, int32_t f, int32_t id, int32_t* smile, int32_t* blink) {
  // f is used as an index without a check, so it must be a frame that has been attached.
  const qel_kst_tak_KestrilonFrameInfo* info = c->engine.frameInfos[f];
  // d counts the faces within this frame and is not a person id. The faces, smile and blink arrays
  // run in parallel, so the position of the matching id also locates its scores.
  for (int32_t d = 0; d < info->faceNum; ++d) {
    if (info->faces[d]->id == id) {
      *smile = info->smile[d];
      *blink = info->blink[d];
      return true;
    }
  }
  // The person has no face in this frame; *smile and *blink are left as the caller set them.
  return false;
}

// Returns the exit code 1, so that main can report and leave in one statement. Usage errors exit
// with 2 instead.
int fail(const char* what, QelResult rc) {
  std::fprintf(stderr, "groupphoto: %s failed (0x%08X)\n", what, rc);
  return 1;
}

}  // namespace

// The engine calls follow a fixed order: buffer size, initialize, start, one attach per frame,
// end, then base and target selection, and finally the output images. Each stage returns early on
// failure.
int main(int argc, char** argv) {
  Options o;
  const int parsed = parseArgs(argc, argv, &o);
  if (parsed == 1) {
    usage(stdout);
    return 0;
  }
  if (parsed == 2) {
    usage(stderr);
    return 2;
  }

  std::vector<fs::path> files;
  std::error_code ec;
  // With ec passed in, a folder that can't be opened gives an empty loop instead of an exception,
  // and the error is reported below.
  for (const auto& entry : fs::directory_iterator(o.input, ec)) {
    std::string ext = entry.path().extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) files.push_back(entry.path());
  }
  if (ec) {
    std::fprintf(stderr, "groupphoto: cannot read folder %s: %s\n", o.input.c_str(),
                 ec.message().c_str());
    return 1;
  }
  // Directory order is unspecified, and the position after sorting becomes the frame index used by
  // --base, --choose and the table. The comparison is by characters, so "f10.jpg" comes before
  // "f2.jpg".
  std::sort(files.begin(), files.end());
  // Must follow the sort, so that the frames kept are the first in name order.
  if (o.frames > 0 && files.size() > static_cast<size_t>(o.frames)) files.resize(o.frames);
  if (files.empty()) {
    std::fprintf(stderr, "groupphoto: no JPEG frames in %s\n", o.input.c_str());
    return 1;
  }
  fs::create_directories(o.out, ec);
  // Tests ec and not the return value, which is also false when the folder already exists.
  if (ec) {
    std::fprintf(stderr, "groupphoto: cannot make %s: %s\n", o.out.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("%s\n%zu frames from %s\n", quelta_Kestrilon_getVersion(), files.size(),
              o.input.c_str());

  // The first frame fixes the size of the burst.
  std::vector<uint8_t> jpeg;
  // Decoded ahead of the loop because the engine needs the frame size before it can be
  // initialized. The decoded image stays in frame and is attached as frame 0 later.
  if (!readFile(files[0], &jpeg)) {
    std::fprintf(stderr, "groupphoto: cannot read %s\n", files[0].c_str());
    return 1;
  }
  Frame frame;
  const Clock::time_point firstDecode = Clock::now();
  {
    Codec probe(kYuv, 8192, 8192, PELLUCOR_FUNCTION_DECODE);
    const QelResult rc = decodeFrame(probe, jpeg, &frame, o.width, o.height);
    if (rc != QEL_OK) return fail("decoding the first frame", rc);
  }
  const double firstDecodeMs = msSince(firstDecode);
  const int32_t width = frame.width, height = frame.height;
  // Never wider than the frame, and rounded down to an even number. The height follows the frame's
  // proportions: a 3000 x 2000 frame at width 320 gives 213, rounded to 212. The minimum of 2
  // keeps very flat frames from getting a tile of height zero.
  const int32_t thumbW = std::min(o.thumbWidth, width) & ~1;
  const int32_t thumbH = std::max<int32_t>(2, (static_cast<int64_t>(height) * thumbW / width) & ~1);

  KestrilonInitParam param{};
  param.inputFormat = kYuv;
  param.outputFormat = "RGB888";
  param.width = width;
  param.height = height;
  // The scaled images for the contact sheet set this limit; the photograph itself is fetched at
  // the full frame size.
  param.maxOutputWidth = thumbW;
  param.maxOutputHeight = thumbH;
  param.maxAddTargetNum = 5;
  param.maxFaceNum = 10;
  // The loop below attaches each file exactly once, so the file count is enough.
  param.maxImageNum = static_cast<int32_t>(files.size());
  const int32_t bufferSize = quelta_Kestrilon_getBufferSize(&param);
  if (bufferSize <= 0) {
    std::fprintf(stderr, "groupphoto: frames of %d x %d cannot be served\n", width, height);
    return 1;
  }
  // Holds the engine's memory and must outlive it. It is declared before closer, and locals are
  // destroyed in reverse order, so finalize runs while the buffer still exists.
  std::vector<uint8_t> work(static_cast<size_t>(bufferSize));
  quelta_Kestrilon engine = nullptr;
  QelResult rc = quelta_Kestrilon_initialize(&engine, work.data(), bufferSize, &param);
  if (rc != QEL_OK) return fail("initialize", rc);
  // Finalizes the engine on every return from here on, including the early error returns. A failed
  // initialize returns before this object exists.
  struct Closer {
    quelta_Kestrilon* h;
    ~Closer() {
      if (*h != nullptr) quelta_Kestrilon_finalize(h);
    }
  } closer{&engine};
  rc = quelta_Kestrilon_start(&engine);
  if (rc != QEL_OK) return fail("start", rc);
  std::printf(
      "frames %d x %d, work buffer %d bytes, %s\n", width, height, bufferSize,
      engine->useQuarterEngine != 0 ? "previews from the quarter-size engine" : "one engine");

  // Starts after the first decode and the engine setup, so the whole-road time excludes them,
  // while decodeMs does count the first frame.
  const Clock::time_point whole = Clock::now();
  double decodeMs = 0, attachMs = 0;
  Codec decoder(kYuv, 8192, 8192, PELLUCOR_FUNCTION_DECODE);
  for (size_t i = 0; i < files.size(); ++i) {
    Clock::time_point t = Clock::now();
    // Frame 0 is already decoded in frame; only later files are read here, reusing the same jpeg
    // and frame buffers.
    if (i > 0) {
      if (!readFile(files[i], &jpeg)) {
        std::fprintf(stderr, "groupphoto: cannot read %s\n", files[i].c_str());
        return 1;
      }
      rc = decodeFrame(decoder, jpeg, &frame, o.width, o.height);
      if (rc != QEL_OK) return fail(files[i].filename().c_str(), rc);
      // The engine was initialized for the first frame's size, so a frame of another size ends the
      // run before it is attached.
      if (frame.width != width || frame.height != height) {
        std::fprintf(stderr, "groupphoto: %s is %d x %d, the burst %d x %d\n",
                     files[i].filename().c_str(), frame.width, frame.height, width, height);
        return 1;
      }
    }
    const double d = i == 0 ? firstDecodeMs : msSince(t);
    t = Clock::now();
    rc = quelta_Kestrilon_attach(&engine, &frame.data);
    const double a = msSince(t);
    // Tests for failure and not for QEL_OK, so a warning such as QEL_WARN_FACE_DETECT lets the
    // burst go on and is only noted in the progress line.
    if (qelFailed(rc)) return fail("attach", rc);
    decodeMs += d;
    attachMs += a;
    // Files are attached in order with none skipped, so index i names the same frame here and in
    // the engine.
    std::printf("frame %zu/%zu %s: decoded in %.0f ms, attached in %.0f ms, %d faces%s\n", i + 1,
                files.size(), files[i].filename().c_str(), d, a,
                engine->engine.frameInfos[i]->faceNum,
                rc == QEL_WARN_FACE_DETECT ? " (detection did not start)" : "");
    // Shows progress at once even when stdout goes to a pipe or file, where it would otherwise be
    // held in a buffer.
    std::fflush(stdout);
  }
  Clock::time_point t = Clock::now();
  rc = quelta_Kestrilon_end(&engine);
  if (rc != QEL_OK) return fail("end", rc);
  const double endMs = msSince(t);

  const int32_t frames = static_cast<int32_t>(files.size());
  if (o.base >= 0) {
    rc = quelta_Kestrilon_setBaseImage(&engine, o.base);
    if (rc != QEL_OK) return fail("--base (no such frame)", rc);
  }
  int32_t persons = 0;
  quelta_Kestrilon_getFaceNum(&engine, &persons);
  // Checked before any target is selected. The frame number is not tested here; selectTarget's
  // result covers it.
  for (const auto& [p, f] : o.choose) {
    if (p > persons) {
      std::fprintf(stderr, "groupphoto: --choose %d=%d: there are %d persons\n", p, f, persons);
      return 2;
    }
  }
  // One extra slot lets the 1-based person ids index directly: 3 persons need 4 entries, and entry
  // 0 stays unused.
  std::vector<int32_t> recommended(static_cast<size_t>(persons) + 1, 0);
  std::vector<int32_t> chosen(static_cast<size_t>(persons) + 1, 0);
  for (int32_t p = 1; p <= persons; ++p) {
    rc = quelta_Kestrilon_getRecommendedImageIndex(&engine, &recommended[p], p);
    if (rc != QEL_OK) return fail("getRecommendedImageIndex", rc);
    const auto given = o.choose.find(p);
    // The recommendation is kept even when --choose overrides it, because the table shows both.
    chosen[p] = given != o.choose.end() ? given->second : recommended[p];
    rc = quelta_Kestrilon_selectTarget(&engine, p, chosen[p]);
    if (rc != QEL_OK) return fail("selectTarget (no such frame?)", rc);
  }

  // The table: per person and frame the scores, the recommended and chosen frames.
  std::printf(
      "\n%d persons, base frame %d (S smile, B closed eyes, 0-255; * recommended, "
      "> chosen)\n",
      persons, engine->engine.baseImageIndex);
  // The columns line up by width: 9 characters for the person, then 12 per frame in the heading,
  // in the score cells and in the dash for a missing face. Changing one format means changing the
  // others.
  std::printf("%-9s", "person");
  for (int32_t f = 0; f < frames; ++f) std::printf("  frame %-4d", f);
  std::printf("  recommended  chosen\n");
  for (int32_t p = 1; p <= persons; ++p) {
    std::printf("person %-2d", p);
    for (int32_t f = 0; f < frames; ++f) {
      int32_t s = 0, b = 0;
      if (faceScores(engine, f, p, &s, &b)) {
        // The chosen mark wins when a frame is both chosen and recommended, so '*' appears only
        // where --choose overrode the recommendation.
        std::printf("  %cS%3d B%3d", f == chosen[p] ? '>' : (f == recommended[p] ? '*' : ' '), s,
                    b);
      } else {
        std::printf("  %-10s", " -");
      }
    }
    std::printf("  %11d  %6d\n", recommended[p], chosen[p]);
  }

  // The composed photograph at the frame size.
  Frame result;
  result.init(width, height);
  t = Clock::now();
  rc = quelta_Kestrilon_getOutputImage(&engine, &result.data);
  const double outputMs = msSince(t);
  if (rc != QEL_OK) return fail("getOutputImage", rc);
  std::vector<uint8_t> bytes;
  rc = encodeImage(kYuv, result.data, &bytes);
  if (rc != QEL_OK) return fail("encoding the photograph", rc);
  const fs::path photo = fs::path(o.out) / "groupphoto.jpg";
  if (!writeFile(photo, bytes.data(), bytes.size())) {
    std::fprintf(stderr, "groupphoto: cannot write %s\n", photo.c_str());
    return 1;
  }

  // The contact sheet: every frame as a tile with its faces, then the result.
  groupphoto::Sheet sheet(thumbW, thumbH, frames + 1, 4);
  // Three bytes per pixel with no padding between rows. The one buffer serves every tile in turn,
  // so each must be put on the sheet before the next is fetched.
  std::vector<uint8_t> tile(static_cast<size_t>(thumbW) * thumbH * 3);
  quelta_ImageData tileData{thumbW, thumbH, {tile.data(), nullptr, nullptr}};
  // Runs one step past the last frame; the pass with f == frames fetches the composed result.
  for (int32_t f = 0; f <= frames; ++f) {
    rc = f < frames ? quelta_Kestrilon_getScaledAttachImage(&engine, &tileData, f)
                    : quelta_Kestrilon_getScaledOutputImage(&engine, &tileData);
    if (rc != QEL_OK) return fail(f < frames ? "getScaledAttachImage" : "getScaledOutputImage", rc);
    sheet.putTile(f, tile.data());
    char label[32];
    // For the result the format "-" uses no argument, and printf functions ignore surplus ones.
    std::snprintf(label, sizeof label, f < frames ? "%d" : "-", f);
    sheet.text(f, 4, 4, label, groupphoto::kWhite);
    // The result tile has no frame index to ask face boxes or scores for.
    if (f == frames) continue;
    for (int32_t p = 1; p <= persons; ++p) {
      RectInt32 r{};
      // A person with no rectangle in this frame is skipped, not treated as an error.
      if (quelta_Kestrilon_getFaceRect(&engine, &r, f, p) != QEL_OK) continue;
      const groupphoto::Rgb colour = f == chosen[p] ? groupphoto::kGreen : groupphoto::kYellow;
      // Maps frame coordinates to the tile: a left edge of 1000 in a frame 4000 wide lands at 80
      // on a 320-wide tile. Height has its own ratio because thumbH was rounded separately.
      const int32_t x0 = static_cast<int32_t>(static_cast<int64_t>(r.left) * thumbW / width);
      const int32_t y0 = static_cast<int32_t>(static_cast<int64_t>(r.top) * thumbH / height);
      const int32_t x1 = static_cast<int32_t>(static_cast<int64_t>(r.right) * thumbW / width);
      const int32_t y1 = static_cast<int32_t>(static_cast<int64_t>(r.bottom) * thumbH / height);
      sheet.box(f, x0, y0, x1, y1, colour);
      int32_t s = 0, b = 0;
      faceScores(engine, f, p, &s, &b);
      // Three lines of label under the box, or above it near the tile's bottom.
      const int32_t ly = y1 + 25 <= thumbH ? y1 + 2 : std::max(1, y0 - 24);
      // With a tile height of 240, a box ending at 200 gets its labels at 202, 210 and 218. One
      // from 150 to 220 leaves no room below, so they start at 126 and end above the box. The
      // minimum of 1 keeps labels on the tile when the box is also near the top.
      std::snprintf(label, sizeof label, "P%d", p);
      sheet.text(f, x0 + 2, ly, label, colour);
      std::snprintf(label, sizeof label, "S%d", s);
      sheet.text(f, x0 + 2, ly + 8, label, colour);
      std::snprintf(label, sizeof label, "B%d", b);
      sheet.text(f, x0 + 2, ly + 16, label, colour);
    }
  }
  const quelta_ImageData sheetData = sheet.data();
  // Overwrites the photograph's bytes, which have already been written to disk.
  rc = encodeImage("RGB888", sheetData, &bytes);
  if (rc != QEL_OK) return fail("encoding the contact sheet", rc);
  const fs::path sheetPath = fs::path(o.out) / "contact_sheet.jpg";
  if (!writeFile(sheetPath, bytes.data(), bytes.size())) {
    std::fprintf(stderr, "groupphoto: cannot write %s\n", sheetPath.c_str());
    return 1;
  }
  const double wholeMs = msSince(whole);

  std::printf(
      "\ntimes: decode %.0f ms, attach %.0f ms (%.0f per frame), end %.0f ms, "
      "getOutputImage %.0f ms, whole road %.0f ms\n",
      decodeMs, attachMs, attachMs / frames, endMs, outputMs, wholeMs);
  // The heap figure is read from the live engine, so this has to stay ahead of the return that
  // triggers finalize.
  std::printf("work buffer %d bytes, heap high-water %u bytes\n", bufferSize,
              qel_kst_tak_Heap_getMaxUsedSize(&engine->environment.heap));
  std::printf("wrote %s (%d x %d)\nwrote %s\n", photo.c_str(), width, height, sheetPath.c_str());
  return 0;
}
