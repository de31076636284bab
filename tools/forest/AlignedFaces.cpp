#include "tools/forest/AlignedFaces.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "face/register/FaceRegFPFTables.h"

namespace qel::forest {

void meanShapeTargets(double targets[4][2]) {
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 2; ++c) {
      const double v = fpfMeanShape[2 * k + c] / 1073741824.0;
      targets[k][c] = (v - 0.25) * 120.0;
    }
  }
}

namespace {

// Least-squares similarity p = s R q + t from q (aligned) to p (picture):
// x = a u - b v + tx, y = b u + a v + ty.
struct Similarity {
  double a, b, tx, ty;
  void apply(double u, double v, double* x, double* y) const {
    *x = a * u - b * v + tx;
    *y = b * u + a * v + ty;
  }
};

Similarity fitSimilarity(const double q[4][2], const double p[4][2]) {
  double qm[2] = {0, 0}, pm[2] = {0, 0};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 2; ++c) qm[c] += q[k][c] / 4, pm[c] += p[k][c] / 4;
  }
  double sqq = 0, sa = 0, sb = 0;
  for (int k = 0; k < 4; ++k) {
    const double u = q[k][0] - qm[0], v = q[k][1] - qm[1];
    const double x = p[k][0] - pm[0], y = p[k][1] - pm[1];
    sqq += u * u + v * v;
    sa += u * x + v * y;
    sb += u * y - v * x;
  }
  Similarity s{sa / sqq, sb / sqq, 0, 0};
  s.tx = pm[0] - (s.a * qm[0] - s.b * qm[1]);
  s.ty = pm[1] - (s.b * qm[0] + s.a * qm[1]);
  return s;
}

}  // namespace

bool cutAlignedFace(const cascade::Luma& picture, const cascade::FaceLabel& f, bool mirrored,
                    AlignedFace* out) {
  if (!f.hasEyes || picture.width < 5 || picture.height < 5) return false;
  double target[4][2];
  meanShapeTargets(target);
  // Picture points in mean-shape order: eye on the image left, eye on the
  // image right, mouth corner left, mouth corner right.  Mirrored, the
  // picture's x runs the other way, so left and right trade places.
  const double* pts[4] = {f.eyeLeft, f.eyeRight, f.mouthLeft, f.mouthRight};
  double p[4][2];
  for (int k = 0; k < 4; ++k) {
    const int from = mirrored ? (k ^ 1) : k;
    p[k][0] = mirrored ? (picture.width - 1) - pts[from][0] : pts[from][0];
    p[k][1] = pts[from][1];
  }
  const Similarity s = fitSimilarity(target, p);
  const double scale = std::hypot(s.a, s.b);
  if (!(scale > 1e-3)) return false;
  for (int j = 0; j < kAlignedSide; ++j) {
    for (int i = 0; i < kAlignedSide; ++i) {
      double x, y;
      s.apply(i, j, &x, &y);
      int xs = static_cast<int>(std::floor(x + 0.5));
      const int ys = static_cast<int>(std::floor(y + 0.5));
      int cx = std::clamp(xs, 2, picture.width - 3);
      const int cy = std::clamp(ys, 2, picture.height - 3);
      int sum = 0;
      for (int dy = -2; dy <= 2; ++dy) {
        const uint8_t* row = picture.pixels.data() + size_t(cy + dy) * picture.width;
        for (int dx = -2; dx <= 2; ++dx) {
          const int col = mirrored ? (picture.width - 1) - (cx + dx) : cx + dx;
          sum += row[col];
        }
      }
      out->pixels[j * kAlignedSide + i] = static_cast<uint8_t>(sum / 25);
    }
  }
  // Teacher eye centres in aligned pixels: invert the similarity.
  const double det = s.a * s.a + s.b * s.b;
  for (int e = 0; e < 2; ++e) {
    const double x = p[e][0] - s.tx, y = p[e][1] - s.ty;
    out->eyes[e][0] = (s.a * x + s.b * y) / det;
    out->eyes[e][1] = (-s.b * x + s.a * y) / det;
  }
  out->iod = std::hypot(out->eyes[1][0] - out->eyes[0][0], out->eyes[1][1] - out->eyes[0][1]);
  return true;
}

void closeEyes(AlignedFace* face, double lashDepth) {
  const double ax = 0.30 * face->iod, ay = 0.16 * face->iod;
  uint8_t* px = face->pixels;
  for (int e = 0; e < 2; ++e) {
    const double cx = face->eyes[e][0], cy = face->eyes[e][1];
    const int x0 = std::max(0, int(std::ceil(cx - ax))),
              x1 = std::min(kAlignedSide - 1, int(cx + ax));
    for (int x = x0; x <= x1; ++x) {
      const double t = (x - cx) / ax;
      const double half = ay * std::sqrt(std::max(0.0, 1 - t * t));
      const int top = std::max(0, int(std::floor(cy - half)) - 1);
      const int bottom = std::min(kAlignedSide - 1, int(std::ceil(cy + half)) + 1);
      if (bottom - top < 2) continue;
      const double above = px[top * kAlignedSide + x], below = px[bottom * kAlignedSide + x];
      for (int y = top + 1; y < bottom; ++y) {
        const double w = double(y - top) / (bottom - top);
        double v = above + (below - above) * w;
        // The lash line: one to two pixels darker across the middle.
        const double d = std::fabs(y - (cy + 0.1 * face->iod * 0.5));
        if (d < 1.0) v *= 1.0 - lashDepth * (1.0 - d);
        px[y * kAlignedSide + x] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
}

bool loadAttributeLabels(const std::string& path, std::vector<AttributeLabels>* out,
                         std::string* error) {
  std::ifstream in(path);
  if (!in) return *error = "cannot read " + path, false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    AttributeLabels l;
    // Only records with one face are read, so a key names that face's label.
    // "smile" is a key of the GENKI ground truth only; "eyes" one of the face.
    size_t boxes = 0;
    for (size_t at = line.find("\"box_src\":"); at != std::string::npos;
         at = line.find("\"box_src\":", at + 1)) {
      ++boxes;
    }
    const bool oneFace = boxes == 1;
    if (oneFace) {
      const size_t s = line.find("\"smile\":");
      if (s != std::string::npos) {
        const char c = line[s + 8];
        if (c == '0' || c == '1') l.smile = c - '0';
      }
      if (line.find("\"eyes\":\"closed\"") != std::string::npos) l.eyes = 1;
      if (line.find("\"eyes\":\"open\"") != std::string::npos) l.eyes = 0;
      // The first "happy" is the expression teacher's own score of the face.
      const size_t h = line.find("\"happy\":");
      if (h != std::string::npos) {
        char* end = nullptr;
        const double v = std::strtod(line.c_str() + h + 8, &end);
        if (end != line.c_str() + h + 8 && v >= 0 && v <= 1) l.happy = v;
      }
      auto pair = [&](const char* key, double* out) {
        const size_t k = line.find(key);
        if (k == std::string::npos) return;
        const char* p = line.c_str() + k + std::strlen(key);
        char* end = nullptr;
        const double a = std::strtod(p, &end);
        if (end == p || *end != ',') return;
        const char* q = end + 1;
        const double b = std::strtod(q, &end);
        if (end == q || *end != ']') return;
        out[0] = a, out[1] = b;
      };
      pair("\"ear_dlib\":[", l.earDlib);
      pair("\"ear_faceapi\":[", l.earFaceapi);
    }
    const size_t src = line.find("\"source\":\"");
    if (src != std::string::npos) {
      const size_t end = line.find('"', src + 10);
      if (end != std::string::npos) l.source = line.substr(src + 10, end - src - 10);
    }
    out->push_back(l);
  }
  return true;
}

}  // namespace qel::forest
