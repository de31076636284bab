/*
 * Reads face labels and pictures, and cuts the crops that training windows are sampled from.
 * loadAnnotations() supplies the eye points, from which faceWindow() derives a centre, side and
 * angle; loadLuma() turns a JPEG or PNG into grey bytes. faceCrop() takes both and resamples the
 * face upright, with random variation if asked, and returns the window's place in crop pixels. Its
 * draws come from the caller's generator in a fixed order, so reordering them changes the crops
 * that a given generator state yields.
 */
#include "tools/cascade/FaceData.h"

#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

namespace qel::cascade {
namespace {

using nlohmann::json;

// The member key of an object, NULL when it is absent (or v is no object).
const json* field(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  // Points into v, so it must not outlive the record. A key that holds JSON null still gives a
  // pointer, which is why callers test the type as well.
  return it == v.end() ? nullptr : &*it;
}

double num(const json* v, double fallback = 0) {
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

// A box [left, top, right, bottom]; false unless four numbers.
bool box4(const json* v, double* out) {
  if (v == nullptr || !v->is_array() || v->size() != 4) return false;
  for (size_t k = 0; k < 4; ++k) {
    if (!(*v)[k].is_number()) return false;
    out[k] = (*v)[k].get<double>();
  }
  return true;
}

// Mean of points [from, to) of a 68-point list.
bool meanPoint(const json* pts, int from, int to, double* out) {
  if (pts == nullptr || !pts->is_array() || pts->size() != 68) return false;
  double x = 0, y = 0;
  for (int k = from; k < to; ++k) {
    const json& p = (*pts)[size_t(k)];
    if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) return false;
    x += p[0].get<double>();
    y += p[1].get<double>();
  }
  out[0] = x / (to - from);
  out[1] = y / (to - from);
  return true;
}

// Landmarks as the mean over the teachers that have them.
void landmarks(const json& face, FaceLabel* f) {
  int count = 0;
  double acc[4][2] = {};
  for (const char* teacher : {"faceapi", "dlib"}) {
    const json* t = field(face, teacher);
    if (t == nullptr || !t->is_object()) continue;
    const json* pts = field(*t, "pts68");
    double p[4][2];
    // A teacher counts only with all four groups usable, so one count divides every sum. Points 36
    // to 41 and 42 to 47 outline the two eyes; 48 and 54 are the mouth corners.
    if (!meanPoint(pts, 36, 42, p[0]) || !meanPoint(pts, 42, 48, p[1]) ||
        !meanPoint(pts, 48, 49, p[2]) || !meanPoint(pts, 54, 55, p[3])) {
      continue;
    }
    for (int k = 0; k < 4; ++k) acc[k][0] += p[k][0], acc[k][1] += p[k][1];
    ++count;
  }
  if (count == 0) return;
  f->hasEyes = true;
  double* dst[4] = {f->eyeLeft, f->eyeRight, f->mouthLeft, f->mouthRight};
  for (int k = 0; k < 4; ++k) dst[k][0] = acc[k][0] / count, dst[k][1] = acc[k][1] / count;
}

}  // namespace

// Appends to *out without clearing it. A bad line ends the load, and the records before it stay in
// the list; absent optional fields fall back to zero, false or empty.
bool loadAnnotations(const std::string& path, std::vector<ImageRecord>* out, std::string* error) {
  std::ifstream in(path);
  if (!in) return *error = "cannot read " + path, false;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty()) continue;
    // One JSON object per line; string escapes, u-escapes included, decode to UTF-8.
    const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
      return *error = path + ":" + std::to_string(lineNo) + ": malformed record", false;
    }
    ImageRecord r;
    const json* file = field(j, "file");
    const json* split = field(j, "split");
    if (file == nullptr || !file->is_string()) {
      return *error = path + ":" + std::to_string(lineNo) + ": record without file", false;
    }
    r.file = file->get<std::string>();
    r.width = static_cast<int>(num(field(j, "width")));
    r.height = static_cast<int>(num(field(j, "height")));
    r.split = split != nullptr && split->is_string() ? split->get<std::string>() : "";
    const json* neg = field(j, "negative");
    r.negative = neg != nullptr && neg->is_boolean() && neg->get<bool>();
    const json* faces = field(j, "faces");
    if (faces != nullptr && faces->is_array()) {
      for (const json& face : *faces) {
        FaceLabel f;
        // The result is not tested: a face without a usable box is kept, and faceWindow() needs
        // only its eye points.
        box4(field(face, "box"), f.box);
        const json* src = field(face, "src");
        if (src != nullptr && src->is_string()) f.src = src->get<std::string>();
        const json* yaw = field(face, "yaw");
        f.hasYaw = yaw != nullptr && yaw->is_number();
        f.yaw = num(yaw);
        f.yawProxy = num(field(face, "yaw_proxy"));
        landmarks(face, &f);
        r.faces.push_back(f);
      }
    }
    const json* ignore = field(j, "ignore");
    if (ignore != nullptr && ignore->is_array()) {
      for (const json& item : *ignore) {
        double b[4];
        if (box4(field(item, "box"), b)) r.ignore.push_back({b[0], b[1], b[2], b[3]});
      }
    }
    out->push_back(std::move(r));
  }
  return true;
}

namespace {

struct JpegError {
  // Has to stay the first member, because jpegFail() casts the library's pointer to mgr back to
  // the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegFail(j_common_ptr info) {
  // libjpeg's default handler exits the process, and this hook may not return to the library, so
  // it jumps back into loadJpeg().
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

bool loadJpeg(FILE* file, Luma* out) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // Set after the header, which fills in defaults, and before decompression starts, so that grey
  // files also arrive as three components.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const int w = static_cast<int>(info.output_width), h = static_cast<int>(info.output_height);
  if (info.output_components != 3 || w <= 0 || h <= 0 || w > 20000 || h > 20000) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  out->width = w;
  out->height = h;
  out->pixels.assign(size_t(w) * h, 0);
  std::vector<uint8_t> row(size_t(w) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    // Taken before the read, which advances output_scanline.
    const int y = static_cast<int>(info.output_scanline);
    jpeg_read_scanlines(&info, rows, 1);
    for (int x = 0; x < w; ++x) {
      const uint32_t r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
      // The weights add up to 32768, so white stays 255; the 16384 rounds to nearest, and pure red
      // gives 76.
      out->pixels[size_t(y) * w + x] = static_cast<uint8_t>(
          std::min<uint32_t>((9798 * r + 19235 * g + 3735 * b + 16384) >> 15, 255));
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool loadPng(const std::string& path, Luma* out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Chosen between begin and finish, so that libpng converts the file's own format to three bytes
  // a pixel. The zero stride passed below means packed rows, which the index 3 * i relies on.
  image.format = PNG_FORMAT_RGB;
  if (image.width == 0 || image.height == 0 || image.width > 20000 || image.height > 20000) {
    png_image_free(&image);
    return false;
  }
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->pixels.resize(size_t(out->width) * out->height);
  for (size_t i = 0; i < out->pixels.size(); ++i) {
    const uint32_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    out->pixels[i] = static_cast<uint8_t>(
        std::min<uint32_t>((9798 * r + 19235 * g + 3735 * b + 16384) >> 15, 255));
  }
  return true;
}

}  // namespace

bool loadLuma(const std::string& path, Luma* out, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return *error = "cannot open " + path, false;
  unsigned char magic[4] = {};
  const size_t got = std::fread(magic, 1, 4, file);
  std::rewind(file);
  bool ok = false;
  // The first bytes decide the format, not the file name. libjpeg reads on from the rewound
  // stream, while loadPng() opens the path again itself, so the stream is closed before it. After
  // a failure *out may already have been changed.
  if (got >= 2 && magic[0] == 0xFF && magic[1] == 0xD8) {
    ok = loadJpeg(file, out);
    std::fclose(file);
  } else {
    std::fclose(file);
    ok = got == 4 && magic[0] == 0x89 && magic[1] == 'P' && loadPng(path, out);
  }
  if (!ok) *error = "cannot decode " + path;
  return ok;
}

bool faceWindow(const FaceLabel& f, FaceWindow* w, double eyeSpan) {
  if (!f.hasEyes) return false;
  const double dx = f.eyeRight[0] - f.eyeLeft[0], dy = f.eyeRight[1] - f.eyeLeft[1];
  const double iod = std::sqrt(dx * dx + dy * dy);
  if (iod < 4) return false;
  w->cx = 0.5 * (f.eyeLeft[0] + f.eyeRight[0]);
  w->cy = 0.5 * (f.eyeLeft[1] + f.eyeRight[1]);
  // eyeSpan is the eye distance as a share of the window's side: eyes 40 pixels apart at 0.4 give
  // a side of 100. The centre stored above is the midpoint of the eyes, not of the window.
  w->size = iod / eyeSpan;
  w->angle = std::atan2(dy, dx);
  return true;
}

bool faceCrop(const Luma& src, const FaceWindow& fw, Rng& rng, const Augment& a, bool jitter,
              Luma* crop, int* x, int* y, int* size, double* tiltOut) {
  auto uniform = [&](double r) { return (2.0 * rng.unit() - 1.0) * r; };
  // The log form varies the size evenly in ratio, the other evenly in difference: a jitter of 0.25
  // spans 0.8 to 1.25 against 0.75 to 1.25.
  const double sz = fw.size * (!jitter      ? 1.0
                               : a.logScale ? std::exp(uniform(std::log1p(a.scaleJitter)))
                                            : 1.0 + uniform(a.scaleJitter));
  const double sx = jitter ? uniform(a.shiftJitter) * fw.size : 0.0;
  const double sy = jitter ? uniform(a.shiftJitter) * fw.size : 0.0;
  const double tilt = jitter ? uniform(a.maxTilt) : 0.0;
  const bool mirror = jitter && a.mirror && rng.below(2) != 0;
  // Sampling at the eye line's angle plus the draw shows the face turned by
  // minus the draw (the sign flips again in a mirrored crop).
  if (tiltOut != nullptr) *tiltOut = mirror ? tilt : -tilt;
  const double gain = jitter ? 1.0 + uniform(a.contrast) : 1.0;
  const double offset = jitter ? uniform(a.brightness) : 0.0;
  // Crop of twice the window around it, at the source's resolution, so that
  // the library's sampler does all the reduction.
  const int side = static_cast<int>(std::ceil(sz * 2.0));
  const double half = side * 0.5;
  const int wsize = static_cast<int>(std::lround(sz));
  const int wx = static_cast<int>(std::lround(half - 0.5 * sz));
  // Before any shift the eye midpoint falls on the crop's centre, 0.31 of the side below the
  // window's top. A side of 100 gives a 200 pixel crop with the window at (50, 69).
  const int wy = static_cast<int>(std::lround(half - 0.31 * sz));
  const double angle = fw.angle + tilt;
  const double c = std::cos(angle), s = std::sin(angle);
  crop->width = side;
  crop->height = side;
  crop->pixels.assign(size_t(side) * side, 0);
  for (int v = 0; v < side; ++v) {
    for (int u = 0; u < side; ++u) {
      double du = u + 0.5 - half, dv = v + 0.5 - half;
      // Flipping before the rotation mirrors the face about the crop's vertical centre line,
      // whatever the angle.
      if (mirror) du = -du;
      const double px = fw.cx + sx + c * du - s * dv - 0.5;
      const double py = fw.cy + sy + s * du + c * dv - 0.5;
      // Only the window and an eighth of its side around it may reject a crop: for the side of
      // 100, columns 38 to 161. Farther out, missing picture is filled from the nearest edge
      // pixel.
      const bool inWindow = u >= wx - wsize / 8 && u < wx + wsize + wsize / 8 &&
                            v >= wy - wsize / 8 && v < wy + wsize + wsize / 8;
      const double slack = 1.5 + a.maxOutside * sz;
      if (inWindow && (px < -slack || py < -slack || px > src.width - 1 + slack ||
                       py > src.height - 1 + slack)) {
        // Leaves the crop part filled and x, y and size unset, although the draws are spent and
        // *tiltOut is written.
        return false;
      }
      // Taking the floor, not truncating, keeps the fractions between 0 and 1 left of and above
      // the picture: -0.3 gives -1 and 0.7.
      const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
      const double fx = px - x0, fy = py - y0;
      auto at = [&](int xx, int yy) {
        xx = std::min(std::max(xx, 0), src.width - 1);
        yy = std::min(std::max(yy, 0), src.height - 1);
        return double(src.pixels[size_t(yy) * src.width + xx]);
      };
      const double val = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                         fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
      // Contrast turns about mid-grey 128: a value of 178 with gain 1.2 and offset 10 becomes 198.
      const double out = (val - 128.0) * gain + 128.0 + offset;
      crop->pixels[size_t(v) * side + u] =
          static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::lround(out) * 1.0)));
    }
  }
  *x = wx;
  *y = wy;
  *size = wsize;
  return true;
}

}  // namespace qel::cascade
