// Writes the FPF landmark tables (face/register/FaceRegFPFTables.cpp): the
// mean shape and the point weights as the variant defines them, and the
// shape basis and patch templates made from the labelled face data by a
// fixed, deterministic procedure:
//
// Faces: split train, both teachers present and accepted (src "both"), the
// teachers agreeing (agree <= --max-agree), near-frontal (|yaw_proxy| <=
// --max-yaw), inter-ocular distance >= --min-iod pixels.  Their 68 teacher
// points (the mean of the two teachers) are mapped onto the 40 landmarks by
// tools/fpf/FpfLandmarkMap.h (the mapping of the design notes) and taken as
// pixel indices (label minus 0.5: the labels put a pixel's centre at +0.5).
// With --mirror 1 (the default) every face is also taken from its picture
// flipped left to right, each landmark at its mirror partner's flipped
// position (on val faces it lowered the mean landmark error from 0.141 to
// 0.132 inter-ocular distances).
//
// Boxes: the face finder at the engine's settings runs on every picture (and
// its flipped copy) as the engine hands a frame over, semi-planar 4:2:0 with
// grey chroma; its boxes, carried into the label convention by the detection
// evaluation's box mapping, are matched to the labelled boxes of the picture
// (IoU >= 0.4).  Only the faces it finds are used, on the box the engine
// would pass (corners rounded down to even) with the finder's direction.
//
// Shapes: per face the least-squares similarity from the mean shape onto the
// mapped points aligns the face to the mean shape; the aligned landmarks
// (equally, the points through the inverse of the box model, then aligned)
// give the shape basis.
//
// Templates: per patch size P = 2^3 .. 2^8, each face's P x P patch is cut
// through its model after 1/P with the library's own face clipping and
// normalised with the library's own patch normalisation, exactly as the
// search cuts it; template (P, i) is the per-pixel mean of the 9 x 9 windows
// the search would read at the face's landmark i carried into the model's
// normalised frame (top-left at floor(P x) - 4), over the faces where the
// window lies inside the patch.  Patches of 2^--box-log2 and smaller (2^5,
// the search's first two levels, by default) are cut at the box model alone,
// as the search cuts its first patch; the larger ones start at the aligning
// similarity.  Then rounds of the runtime's own search (the registration
// built from this generator's tables of the round before, FpfLiveTables.cpp)
// on every found face's box: the larger patches are cut again at the fitted
// model (box model after the fitted pose) and the templates averaged anew,
// until the mean landmark error on these faces stops falling (at most
// --rounds rounds); the tables of the lowest error are written.  Template 0
// averages all faces, template 1 those with yaw_proxy < 0, template 2 the
// others (the search reads template 0 only; all three are trained alike).
// The average is per pixel the mean of the windows, or with
// --template-median 1 the median of the windows' pixels about each window's
// own mean (the search compares mean-free windows by a sum of absolute
// differences, which the median makes least).  On val faces the medians
// gave 0.1310 against 0.1318 (GENKI 0.1426 against 0.1441, video frames
// 0.0830 against 0.0792), and the smile forest trained on that road ordered
// the labelled bursts' smiling frames above their other open-eyed frames
// less often (0.72 against 0.84 of the pairs), so the mean stays.  Each is
// contrast-stretched about its own mean onto 127.5 +- 127.5
// (the farther extreme reaching 0 or 255) and rounded; --match-contrast 1
// stretches only to the windows' own mean deviation instead.  Every
// template of patch size 2^3 is a flat 128: a 9 x 9 window never fits in an
// 8 x 8 patch, so no face gives one.
//
// Basis: vectors 0 and 1 are x and y translation (floor(2^30 / sqrt(40)) in
// every x or y entry); 2 is the mean shape's scale about its centroid and 3
// its rotation; 4 (x entries only) is 0.946 x vector 0 plus sqrt(1 - 0.946^2)
// x the leading principal direction of the x residuals orthogonal to
// vectors 0, 2 and 3; 5 likewise for y with 0.873 against vector 1; 6 to 79
// are the principal directions of the residuals (aligned landmarks minus
// mean shape) in the complement of vectors 0 to 5, by falling variance.
// Every vector's largest entry is positive.  Entries are rounded to Q30; the
// generator checks unit length and the inner products in Q30.
//
// The whole run is deterministic and takes about a minute and a half (the
// finder on some 3,200 pictures, then a few seconds per round).
//
// Mean shape: the listed one above by default.  --mean-shape finder trains
// it where the finder's boxes put the faces instead (per point the mean of
// the labelled landmarks through the inverse of each found face's box model,
// mirror pairs averaged, the axis points on 0.5); finder-shape keeps that
// shape and centre at the listed shape's size.  Both measured worse on val
// faces (0.1404 and 0.1345 against 0.1318 with mean templates): the faces
// sit in the boxes at scale 0.884 +- 0.131, and removing the mean offset
// moves the start only from 0.210 to 0.207 since the spread dominates, while
// a smaller shape leaves fewer patch pixels on the face at every level.
//
// Usage: FpfTables <output file> --data <face data folder> [--max-agree A]
//        [--max-yaw Y] [--min-iod D] [--max-faces N] [--mirror 0|1]
//        [--rounds N] [--box-log2 L] [--match-contrast 0|1]
//        [--template-median 0|1] [--mean-shape stated|finder|finder-shape]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "face/register/FaceRegClip.h"
#include "face/register/FaceRegFPF.h"
#include "face/register/FaceRegFPFTables.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tools/cascade/FaceData.h"
#include "tools/common/JsonText.h"
#include "tools/common/Options.h"
#include "tools/common/Provenance.h"
#include "tools/common/Similarity.h"
#include "tools/eval/FaceEvalCore.h"
#include "tools/fpf/FpfFinder.h"
#include "tools/fpf/FpfLandmarkMap.h"
#include "tools/fpf/FpfLiveTables.h"

namespace {

using kestrilon_tools::fileChecksum;
using kestrilon_tools::Fnv;

using qel::kFpfCoordNum;
using qel::kFpfPointNum;

// The mean shape of the variant (x, y per point, in units of the normalised
// frame), mirror-symmetric about 0.5.
constexpr double kMeanShape[kFpfPointNum][2] = {
    {0.3943, 0.4042}, {0.6057, 0.4042}, {0.4157, 0.6353}, {0.5843, 0.6353}, {0.3322, 0.3439},
    {0.4474, 0.3438}, {0.5526, 0.3438}, {0.6678, 0.3439}, {0.2787, 0.4108}, {0.3401, 0.4099},
    {0.4377, 0.4084}, {0.5623, 0.4084}, {0.6599, 0.4099}, {0.7213, 0.4108}, {0.5000, 0.5090},
    {0.4659, 0.5432}, {0.5341, 0.5432}, {0.5000, 0.6236}, {0.5000, 0.6570}, {0.5000, 0.7939},
    {0.3871, 0.3208}, {0.6129, 0.3208}, {0.3927, 0.3876}, {0.3927, 0.4210}, {0.6073, 0.3876},
    {0.6073, 0.4210}, {0.2792, 0.5554}, {0.3374, 0.7033}, {0.7208, 0.5554}, {0.6626, 0.7033},
    {0.4574, 0.6055}, {0.5000, 0.6023}, {0.5426, 0.6055}, {0.4626, 0.6255}, {0.5374, 0.6255},
    {0.4619, 0.6534}, {0.5381, 0.6534}, {0.4547, 0.6792}, {0.5000, 0.6882}, {0.5453, 0.6792},
};

// The mean shape the tables carry: the one above (--mean-shape stated), or
// trained where the finder's boxes put the faces (--mean-shape finder).
double gMean[kFpfPointNum][2];

constexpr double kVector4Overlap = 0.946;
constexpr double kVector5Overlap = 0.873;
constexpr double kQ30 = 1073741824.0;

// ---- Annotations -----------------------------------------------------------

using kestrilon_tools::Json;
using kestrilon_tools::JsonReader;

double number(const Json* v, double fallback) {
  return v != nullptr && v->kind == Json::Number ? v->n : fallback;
}

// ---- Pictures --------------------------------------------------------------

// Pictures decode to luminance through the face data's own reader, with the
// library's RGB weights, as every other tool reads them.
using qel::cascade::Luma;

// ---- Faces -----------------------------------------------------------------

struct Face {
  std::string file;
  bool mirrored = false;        // the picture flipped left to right
  double pts[kFpfPointNum][2];  // pixel indices (of the flipped picture when mirrored)
  double yawProxy = 0;
  double model[6] = {0, 0, 0, 0, 0, 0};  // normalised -> pixels: a, b, c, d, e, f
  double norm[kFpfCoordNum];             // landmarks in the normalised frame
  double aligned[kFpfCoordNum];          // the same through the similarity onto the mean shape
  size_t record = 0;                     // index of its picture record
  double labelBox[4] = {0, 0, 0, 0};     // left, top, right, bottom (label convention)
  bool found = false;                    // the finder found a box matching the label
  RectInt32 box{};                       // that box as the engine passes it
  int32_t direction = 1;
};

bool teacherPoints(const Json* teacher, double out[68][2]) {
  if (teacher == nullptr || teacher->kind != Json::Object) return false;
  const Json* pts = teacher->get("pts68");
  if (pts == nullptr || pts->kind != Json::Array || pts->items.size() != 68) return false;
  for (int i = 0; i < 68; ++i) {
    const Json& p = pts->items[i];
    if (p.kind != Json::Array || p.items.size() != 2) return false;
    out[i][0] = number(&p.items[0], 0);
    out[i][1] = number(&p.items[1], 0);
  }
  return true;
}

// The face's labelled box (left, top, right, bottom).
bool boxOf(const Json& face, double out[4]) {
  const Json* box = face.get("box");
  if (box == nullptr || box->kind != Json::Array || box->items.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (box->items[i].kind != Json::Number) return false;
    out[i] = box->items[i].n;
  }
  return out[2] > out[0] && out[3] > out[1];
}

// Least-squares similarity x' = a mx - b my + tx, y' = b mx + a my + ty from
// the mean shape onto the points; the model words a, b, c, d, e, f.
void fitSimilarity(const double pts[kFpfPointNum][2], double model[6]) {
  const kestrilon_tools::Similarity s = kestrilon_tools::fitSimilarity(gMean, pts, kFpfPointNum);
  model[0] = s.a;
  model[1] = -s.b;
  model[3] = s.b;
  model[4] = s.a;
  model[2] = s.tx;
  model[5] = s.ty;
}

void invertPoint(const double m[6], double x, double y, double* u, double* v) {
  const double det = m[0] * m[4] - m[1] * m[3];
  const double dx = x - m[2], dy = y - m[5];
  *u = (m[4] * dx - m[1] * dy) / det;
  *v = (-m[3] * dx + m[0] * dy) / det;
}

int32_t toQ15(double v) {
  return static_cast<int32_t>(std::lround(v * 32768.0));
}

// Seconds since the start, for the progress lines.
std::string elapsed() {
  static const auto start = std::chrono::steady_clock::now();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return text;
}

// The finder's faces on a frame (one finder per picture size).
std::vector<qel_kst_tak_FaceFinderFace> findFaces(const qel_kst_tak_Image& frame, int w, int h) {
  static std::unique_ptr<qel::fpf::EngineFinder> finder;
  std::vector<qel_kst_tak_FaceFinderFace> out;
  qel::fpf::finderFor(finder, w, h).find(frame, &out);
  return out;
}

// ---- Linear algebra ----------------------------------------------------------

using Vec = std::vector<double>;
double dot(const Vec& a, const Vec& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}
void normalise(Vec* v) {
  const double n = std::sqrt(dot(*v, *v));
  for (double& x : *v) x /= n;
}
// Removes from v its components along the (orthonormal) vectors.
void orthogonalise(Vec* v, const std::vector<Vec>& basis) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const Vec& b : basis) {
      const double p = dot(*v, b);
      for (size_t i = 0; i < v->size(); ++i) (*v)[i] -= p * b[i];
    }
  }
}
// An orthonormal basis of the complement of span (orthonormal) in R^n,
// from the standard basis vectors in order.
std::vector<Vec> complement(const std::vector<Vec>& span, size_t n) {
  std::vector<Vec> out;
  for (size_t k = 0; k < n && span.size() + out.size() < n; ++k) {
    Vec e(n, 0.0);
    e[k] = 1.0;
    std::vector<Vec> all = span;
    all.insert(all.end(), out.begin(), out.end());
    orthogonalise(&e, all);
    if (std::sqrt(dot(e, e)) > 1e-6) {
      normalise(&e);
      out.push_back(e);
    }
  }
  return out;
}
// Eigenvectors of a symmetric matrix by cyclic Jacobi rotations, by falling
// eigenvalue, each as a column in the original coordinates.
void symmetricEigen(std::vector<Vec> a, std::vector<Vec>* vectors, Vec* values) {
  const size_t n = a.size();
  std::vector<Vec> v(n, Vec(n, 0.0));
  for (size_t i = 0; i < n; ++i) v[i][i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += a[p][q] * a[p][q];
    if (off < 1e-30) break;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        if (std::fabs(a[p][q]) < 1e-300) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (size_t k = 0; k < n; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return a[x][x] > a[y][y]; });
  vectors->clear();
  values->clear();
  for (size_t i : order) {
    Vec col(n);
    for (size_t k = 0; k < n; ++k) col[k] = v[k][i];
    vectors->push_back(col);
    values->push_back(a[i][i]);
  }
}
// Makes the entry of largest magnitude positive (first one on ties).
void fixSign(Vec* v) {
  size_t best = 0;
  for (size_t i = 1; i < v->size(); ++i) {
    if (std::fabs((*v)[i]) > std::fabs((*v)[best]) + 1e-12) best = i;
  }
  if ((*v)[best] < 0) {
    for (double& x : *v) x = -x;
  }
}
// The principal directions of the residuals restricted to the subspace
// with orthonormal basis sub, in that basis's coordinates: the eigenvectors
// of their covariance there, as symmetricEigen orders them.
std::vector<Vec> subspaceDirections(const std::vector<Vec>& residuals,
                                    const std::vector<Vec>& sub) {
  const size_t m = sub.size();
  std::vector<Vec> cov(m, Vec(m, 0.0));
  for (const Vec& r : residuals) {
    Vec p(m);
    for (size_t i = 0; i < m; ++i) p[i] = dot(r, sub[i]);
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < m; ++j) cov[i][j] += p[i] * p[j];
  }
  std::vector<Vec> vecs;
  Vec vals;
  symmetricEigen(cov, &vecs, &vals);
  return vecs;
}

// The leading principal direction of the residuals restricted to the
// subspace with orthonormal basis sub.
Vec leadingDirection(const std::vector<Vec>& residuals, const std::vector<Vec>& sub) {
  const size_t m = sub.size();
  const std::vector<Vec> vecs = subspaceDirections(residuals, sub);
  Vec out(sub[0].size(), 0.0);
  for (size_t i = 0; i < m; ++i)
    for (size_t k = 0; k < out.size(); ++k) out[k] += vecs[0][i] * sub[i][k];
  normalise(&out);
  return out;
}

uint64_t isqrt64(uint64_t n) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// ---- Output ------------------------------------------------------------------

void writeInts(std::ostream& out, const int32_t* v, int n, int perLine) {
  for (int i = 0; i < n; ++i) {
    out << (i % perLine == 0 ? "    " : " ") << v[i] << ",";
    if (i % perLine == perLine - 1 || i == n - 1) out << "\n";
  }
}

struct Options {
  std::string output, data;
  double maxAgree = 0.10, maxYaw = 0.10, minIod = 12.0;
  size_t maxFaces = 4000;
  bool mirror = true;
  long rounds = 8;
  bool matchContrast = false;
  long boxLog2 = 5;
  std::string meanShape = "stated";
  bool templateMedian = false;
};

// Reads the command line into o; -1 to go on, else the exit status.
int parseArgs(int argc, char** argv, Options* o) {
  long maxFaces = long(o->maxFaces), mirror = o->mirror ? 1 : 0, matchContrast = 0,
       templateMedian = o->templateMedian ? 1 : 0;
  kestrilon_tools::Options options(
      "FpfTables", "OUTPUT --data DIR [options]",
      "Writes the FPF landmark tables (face/register/FaceRegFPFTables.cpp) from the faces\n"
      "of the labelled face data where the landmark teachers agree.");
  options.positional("OUTPUT", &o->output, "the C++ source file to write")
      .text("--data", &o->data, "DIR", "the labelled face data")
      .number("--max-agree", &o->maxAgree, "A", "largest teacher disagreement, inter-ocular units")
      .number("--max-yaw", &o->maxYaw, "Y", "largest yaw proxy of a face used")
      .number("--min-iod", &o->minIod, "D", "smallest inter-ocular distance, pixels")
      .integer("--max-faces", &maxFaces, "N", "at most this many faces")
      .integer("--mirror", &mirror, "0|1", "also use the mirrored faces")
      .integer("--rounds", &o->rounds, "N", "at most N rounds of search and re-cut (0: none)")
      .integer("--box-log2", &o->boxLog2, "L",
               "sets of patch 2^L and smaller cut at the box model alone (0: none)")
      .integer("--match-contrast", &matchContrast, "0|1",
               "stretch templates to the windows' mean deviation, not the full range")
      .integer("--template-median", &templateMedian, "0|1",
               "templates from the windows' per-pixel medians, not their means")
      .text("--mean-shape", &o->meanShape, "finder|stated",
            "mean shape trained on the finder's boxes, or the listed one");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  if (o->meanShape != "finder" && o->meanShape != "finder-shape" && o->meanShape != "stated") {
    std::fprintf(stderr, "FpfTables: --mean-shape is finder or stated\n");
    return 2;
  }
  if (o->data.empty() || maxFaces < 1 || o->rounds < 0) {
    std::fprintf(stderr,
                 "FpfTables: --data is needed, --max-faces positive and --rounds not negative "
                 "(see --help)\n");
    return 2;
  }
  o->maxFaces = size_t(maxFaces);
  o->mirror = mirror != 0;
  o->matchContrast = matchContrast != 0;
  o->templateMedian = templateMedian != 0;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  elapsed();  // the clock of the progress lines starts here
  Options opt;
  const int status = parseArgs(argc, argv, &opt);
  if (status >= 0) return status;
  {
    const qel::fpf::LiveTableSizes sizes = qel::fpf::liveTableSizes();
    if (sizes.mean != size_t(kFpfCoordNum) ||
        sizes.weights != size_t(qel::kFpfLog2Num) * kFpfPointNum ||
        sizes.basis != size_t(qel::kFpfBasisNum) * kFpfCoordNum ||
        sizes.templates != size_t(qel::kFpfTemplateTableBytes)) {
      std::cerr << "the writable tables do not have the registration's sizes\n";
      return 1;
    }
  }
  const std::string annotations = opt.data + "/annotations.jsonl";
  Fnv annFnv;
  uint64_t annBytes = 0;
  if (!fileChecksum(annotations, &annFnv, &annBytes)) {
    std::cerr << "cannot read " << annotations << "\n";
    return 1;
  }

  for (int i = 0; i < kFpfPointNum; ++i) {
    gMean[i][0] = kMeanShape[i][0];
    gMean[i][1] = kMeanShape[i][1];
  }
  // Mirror partner of each landmark: x summing to 1 at equal y (itself on
  // the axis).
  int mirrorOf[kFpfPointNum];
  for (int i = 0; i < kFpfPointNum; ++i) {
    mirrorOf[i] = -1;
    for (int j = 0; j < kFpfPointNum; ++j) {
      if (std::fabs(kMeanShape[i][0] + kMeanShape[j][0] - 1.0) < 1e-9 &&
          kMeanShape[i][1] == kMeanShape[j][1]) {
        mirrorOf[i] = j;
      }
    }
    if (mirrorOf[i] < 0) {
      std::cerr << "mean shape point " << i << " has no mirror partner\n";
      return 1;
    }
  }

  // Faces, in the order of the annotation file.
  std::vector<Face> faces;
  // Per record: its width and every labelled face box (the finder's boxes
  // are matched against all of them, so that a neighbour's box is not taken).
  std::vector<int> recordWidth;
  std::vector<std::vector<std::array<double, 4>>> recordBoxes;
  {
    std::ifstream in(annotations);
    std::string line;
    while (std::getline(in, line) && faces.size() < opt.maxFaces) {
      if (line.empty()) continue;
      Json rec;
      if (!JsonReader(line).read(&rec)) {
        std::cerr << "malformed line in " << annotations << "\n";
        return 1;
      }
      const size_t recordIndex = recordBoxes.size();
      recordWidth.push_back(static_cast<int>(number(rec.get("width"), 0)));
      recordBoxes.emplace_back();
      if (const Json* all = rec.get("faces"); all != nullptr && all->kind == Json::Array) {
        for (const Json& f : all->items) {
          std::array<double, 4> b{};
          if (boxOf(f, b.data())) recordBoxes.back().push_back(b);
        }
      }
      const Json* split = rec.get("split");
      const Json* neg = rec.get("negative");
      const Json* list = rec.get("faces");
      if (split == nullptr || split->s != "train") continue;
      if (neg != nullptr && neg->b) continue;
      if (list == nullptr || list->kind != Json::Array) continue;
      for (const Json& f : list->items) {
        const Json* src = f.get("src");
        if (src == nullptr || src->s != "both") continue;
        const double agree = number(f.get("agree"), 1e9);
        const double yaw = number(f.get("yaw_proxy"), 1e9);
        const double iod = number(f.get("iod"), 0);
        if (agree > opt.maxAgree || std::fabs(yaw) > opt.maxYaw || iod < opt.minIod) continue;
        double a[68][2], b[68][2];
        if (!teacherPoints(f.get("faceapi"), a) || !teacherPoints(f.get("dlib"), b)) continue;
        Face face;
        face.file = rec.get("file")->s;
        face.yawProxy = yaw;
        face.record = recordIndex;
        if (!boxOf(f, face.labelBox)) continue;
        for (int i = 0; i < kFpfPointNum; ++i) {
          double x = 0, y = 0;
          const qel::fpf::LandmarkSource& from = qel::fpf::kFrom68[i];
          for (int j = 0; j < from.count; ++j) {
            x += a[from.index[j]][0] + b[from.index[j]][0];
            y += a[from.index[j]][1] + b[from.index[j]][1];
          }
          const double n = 2.0 * from.count;
          face.pts[i][0] = x / n - 0.5;
          face.pts[i][1] = y / n - 0.5;
        }
        fitSimilarity(face.pts, face.model);
        for (int i = 0; i < kFpfPointNum; ++i) {
          invertPoint(face.model, face.pts[i][0], face.pts[i][1], &face.norm[2 * i],
                      &face.norm[2 * i + 1]);
        }
        faces.push_back(face);
        if (opt.mirror) {
          // The same face in the picture flipped left to right: each
          // landmark takes its mirror partner's flipped position.
          Face m = face;
          m.mirrored = true;
          m.yawProxy = -face.yawProxy;
          const double width = number(rec.get("width"), 0);
          m.labelBox[0] = width - face.labelBox[2];
          m.labelBox[2] = width - face.labelBox[0];
          for (int i = 0; i < kFpfPointNum; ++i) {
            m.pts[i][0] = width - 1 - face.pts[mirrorOf[i]][0];
            m.pts[i][1] = face.pts[mirrorOf[i]][1];
          }
          fitSimilarity(m.pts, m.model);
          for (int i = 0; i < kFpfPointNum; ++i) {
            invertPoint(m.model, m.pts[i][0], m.pts[i][1], &m.norm[2 * i], &m.norm[2 * i + 1]);
          }
          faces.push_back(m);
        }
        if (faces.size() >= opt.maxFaces) break;
      }
    }
  }
  if (faces.size() < 100) {
    std::cerr << "only " << faces.size() << " faces qualify\n";
    return 1;
  }

  // Pictures, decoded once, as the engine holds a frame: semi-planar YUV
  // 4:2:0 with grey chroma (the finder and face clipping read the luma).
  struct Picture {
    Luma luma;
    std::vector<uint8_t> chroma;
    qel_kst_tak_Image frame{};
  };
  std::map<std::pair<std::string, bool>, std::unique_ptr<Picture>> pictures;
  Fnv imageFnv;
  uint64_t imageBytes = 0;
  size_t images = 0;
  for (const Face& face : faces) {
    const auto key = std::make_pair(face.file, face.mirrored);
    if (pictures.count(key) != 0) continue;
    auto pic = std::make_unique<Picture>();
    const auto plain = pictures.find(std::make_pair(face.file, false));
    if (face.mirrored && plain != pictures.end()) {
      const Luma& src = plain->second->luma;
      pic->luma = src;
      for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
          pic->luma.pixels[size_t(y) * src.width + x] =
              src.pixels[size_t(y) * src.width + (src.width - 1 - x)];
    } else {
      const std::string path = opt.data + "/" + face.file;
      imageFnv.add(face.file.data(), face.file.size());
      std::string error;
      if (!fileChecksum(path, &imageFnv, &imageBytes) ||
          !qel::cascade::loadLuma(path, &pic->luma, &error)) {
        std::cerr << "cannot decode " << path << "\n";
        return 1;
      }
      ++images;
    }
    Luma& luma = pic->luma;
    pic->chroma = qel::fpf::greyChroma(luma.width, luma.height);
    if (!qel::fpf::wrapFrame(&pic->frame, luma.pixels.data(), pic->chroma.data(), luma.width,
                             luma.height)) {
      std::cerr << "cannot wrap " << face.file << "\n";
      return 1;
    }
    pictures[key] = std::move(pic);
  }
  auto pictureOf = [&](const Face& face) -> Picture& {
    return *pictures.at(std::make_pair(face.file, face.mirrored));
  };
  std::cerr << "FpfTables: " << faces.size() << " faces on " << images << " pictures decoded, "
            << elapsed() << "\n";

  // The finder at the engine's settings on each picture; its boxes, carried
  // into the label convention, matched to the labelled boxes of the picture.
  size_t found = 0;
  {
    const qel::eval::BoxMapping mapping = qel::eval::finderMapping();
    std::map<std::pair<std::string, bool>, std::vector<qel_kst_tak_FaceFinderFace>> boxes;
    for (Face& face : faces) {
      const auto key = std::make_pair(face.file, face.mirrored);
      auto it = boxes.find(key);
      if (it == boxes.end()) {
        Picture& pic = pictureOf(face);
        it = boxes.emplace(key, findFaces(pic.frame, pic.luma.width, pic.luma.height)).first;
      }
      std::vector<qel::eval::Box> labels;
      int self = -1;
      const int width = recordWidth[face.record];
      for (const auto& b : recordBoxes[face.record]) {
        qel::eval::Box box{b[0], b[1], b[2], b[3]};
        if (face.mirrored) box = {width - b[2], b[1], width - b[0], b[3]};
        if (box.left == face.labelBox[0] && box.top == face.labelBox[1] &&
            box.right == face.labelBox[2] && box.bottom == face.labelBox[3] && self < 0)
          self = int(labels.size());
        labels.push_back(box);
      }
      if (self < 0) continue;
      const std::vector<int> match = qel::eval::matchBoxes(
          labels, qel::eval::labelledFrom(it->second, mapping), qel::eval::kMatchIou);
      if (match[size_t(self)] < 0) continue;
      const qel_kst_tak_FaceFinderFace& f = it->second[size_t(match[size_t(self)])];
      face.box = qel::fpf::engineBox(f);
      face.direction = f.direction;
      face.found = true;
      ++found;
    }
  }
  std::cerr << "FpfTables: the finder found " << found << " of the " << faces.size() << " faces, "
            << elapsed() << "\n";
  if (found < 100) {
    std::cerr << "only " << found << " faces found by the finder\n";
    return 1;
  }
  if (opt.meanShape != "stated") {
    // The mean of the labelled landmarks carried through the inverse of each
    // found face's box model: where the finder's boxes put the faces, so
    // that the search starts as close to them as one shape can.  Mirror
    // pairs are averaged (x reflected) and the axis points put on 0.5, so
    // the shape stays mirror-symmetric.
    double sum[kFpfPointNum][2] = {};
    size_t n = 0;
    for (const Face& f : faces) {
      if (!f.found) continue;
      qel_kst_tak_Mvec6F32 bm;
      qel::fpfBoxModel(f.box, f.direction, &bm);
      const double m[6] = {bm.a / 32768.0, bm.b / 32768.0, bm.c / 32768.0,
                           bm.d / 32768.0, bm.e / 32768.0, bm.f / 32768.0};
      for (int i = 0; i < kFpfPointNum; ++i) {
        double u, v;
        invertPoint(m, f.pts[i][0], f.pts[i][1], &u, &v);
        sum[i][0] += u;
        sum[i][1] += v;
      }
      ++n;
    }
    for (int i = 0; i < kFpfPointNum; ++i) {
      const int j = mirrorOf[i];
      gMean[i][0] = i == j ? 0.5 : (sum[i][0] + (double(n) - sum[j][0])) / (2.0 * double(n));
      gMean[i][1] = (sum[i][1] + sum[j][1]) / (2.0 * double(n));
    }
    if (opt.meanShape == "finder-shape") {
      // The trained shape and centre at the listed shape's size (its root
      // mean square distance from the centroid), so the patches keep their
      // resolution of the face.
      double c[2] = {0, 0}, k[2] = {0, 0};
      for (int i = 0; i < kFpfPointNum; ++i)
        for (int a = 0; a < 2; ++a)
          c[a] += gMean[i][a] / kFpfPointNum, k[a] += kMeanShape[i][a] / kFpfPointNum;
      double rt = 0, rs = 0;
      for (int i = 0; i < kFpfPointNum; ++i) {
        rt += std::pow(gMean[i][0] - c[0], 2) + std::pow(gMean[i][1] - c[1], 2);
        rs += std::pow(kMeanShape[i][0] - k[0], 2) + std::pow(kMeanShape[i][1] - k[1], 2);
      }
      const double g = std::sqrt(rs / rt);
      for (int i = 0; i < kFpfPointNum; ++i)
        for (int a = 0; a < 2; ++a) gMean[i][a] = c[a] + g * (gMean[i][a] - c[a]);
    }
    double moved = 0;
    for (int i = 0; i < kFpfPointNum; ++i)
      moved += std::hypot(gMean[i][0] - kMeanShape[i][0], gMean[i][1] - kMeanShape[i][1]);
    std::cerr << "FpfTables: mean shape trained on the finder's boxes of " << n
              << " faces; its points lie " << moved / kFpfPointNum
              << " normalised units from the listed shape on average, " << elapsed() << "\n";
    // Every face aligned again, to the trained shape.
    for (Face& f : faces) {
      fitSimilarity(f.pts, f.model);
      for (int i = 0; i < kFpfPointNum; ++i)
        invertPoint(f.model, f.pts[i][0], f.pts[i][1], &f.norm[2 * i], &f.norm[2 * i + 1]);
    }
  }
  for (Face& face : faces) std::copy(face.norm, face.norm + kFpfCoordNum, face.aligned);
  {
    // How the teachers' faces sit in the finder's boxes: the similarity onto
    // the labels against the box model, as scale, turn and shift in box
    // sides (for the progress lines).
    double sum[4] = {0, 0, 0, 0}, sq[4] = {0, 0, 0, 0};
    size_t n = 0;
    for (const Face& f : faces) {
      if (!f.found || f.direction != 1) continue;
      const double side = f.box.right - f.box.left;
      const double scale = std::hypot(f.model[0], f.model[3]) / (2 * side);
      const double turn = std::atan2(f.model[3], f.model[0]);
      // Where the normalised frame's centre lands, against the box centre.
      const double cx = f.model[0] * 0.5 + f.model[1] * 0.5 + f.model[2];
      const double cy = f.model[3] * 0.5 + f.model[4] * 0.5 + f.model[5];
      const double v[4] = {scale, turn, (cx - (f.box.left + f.box.right) / 2.0) / side,
                           (cy - (f.box.top + f.box.bottom) / 2.0) / side};
      for (int k = 0; k < 4; ++k) sum[k] += v[k], sq[k] += v[k] * v[k];
      ++n;
    }
    if (n > 0) {
      std::cerr << "FpfTables: faces in their finder boxes (mean, deviation): scale";
      for (int k = 0; k < 4; ++k) {
        const double m = sum[k] / n;
        std::cerr << (k == 1   ? ", turn "
                      : k == 2 ? ", shift x "
                      : k == 3 ? ", shift y "
                               : " ")
                  << m << " " << std::sqrt(std::max(0.0, sq[k] / n - m * m));
      }
      std::cerr << "\n";
    }
  }

  // Templates: sums per (set, point, template, pixel) and counts, over the
  // found faces at their current models.
  constexpr int kSets = qel::kFpfTemplateSets;
  constexpr int kT = qel::kFpfTemplatesPerPoint;
  constexpr int kSide = qel::kFpfTemplateSide;
  constexpr int kBytes = qel::kFpfTemplateBytes;
  static std::vector<uint8_t> heapBuffer(1 << 20);
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, heapBuffer.data(), uint32_t(heapBuffer.size()));
  int emptyTemplates = 0;
  auto makeTemplates = [&](std::vector<uint8_t>* templates) -> bool {
    std::vector<double> sums(size_t(kSets) * kFpfPointNum * kT * kBytes, 0.0);
    std::vector<double> counts(size_t(kSets) * kFpfPointNum * kT, 0.0);
    std::vector<double> contrast(counts.size(), 0.0);  // sums of the windows' mean deviations
    // With --template-median 1: per slot and pixel, a histogram of the
    // windows' pixels about their own window mean (+128).
    std::vector<uint32_t> histogram(opt.templateMedian ? counts.size() * kBytes * 256 : 0, 0);
    std::vector<uint8_t> patchPixels(256 * 256);
    int32_t table[256];
    for (const Face& face : faces) {
      if (!face.found) continue;
      Picture& pic = pictureOf(face);
      for (int s = 0; s < kSets; ++s) {
        const int log2 = s + qel::kFpfFirstTemplateLog2;
        const int side = 1 << log2;
        const double k = 1.0 / side;
        // The coarse sets are cut where the search's first levels cut them,
        // at the box model alone; the others at the face's current model.
        double model[6];
        double normAt[kFpfCoordNum];
        const double* norm = face.norm;
        if (log2 <= opt.boxLog2) {
          qel_kst_tak_Mvec6F32 bm;
          qel::fpfBoxModel(face.box, face.direction, &bm);
          const double m[6] = {bm.a / 32768.0, bm.b / 32768.0, bm.c / 32768.0,
                               bm.d / 32768.0, bm.e / 32768.0, bm.f / 32768.0};
          std::copy(m, m + 6, model);
          for (int i = 0; i < kFpfPointNum; ++i)
            invertPoint(model, face.pts[i][0], face.pts[i][1], &normAt[2 * i], &normAt[2 * i + 1]);
          norm = normAt;
        } else {
          std::copy(face.model, face.model + 6, model);
        }
        const qel_kst_tak_Mvec6F32 crop{toQ15(model[0] * k), toQ15(model[1] * k), toQ15(model[2]),
                                        toQ15(model[3] * k), toQ15(model[4] * k), toQ15(model[5])};
        qel_kst_tak_Image patch;
        qel_kst_tak_construct_Image(&patch, &heap);
        qel_kst_tak_Image_init(&patch, side, side, patchPixels.data(), QEL_FORMAT_UINT8);
        if (qel_kst_tak_FaceRegSG_clipFace(&patch, &pic.frame, &crop) != QEL_OK) {
          std::cerr << "cannot sample " << face.file << "\n";
          return false;
        }
        qel::fpfNormalisePatch(&patch, table);
        for (int i = 0; i < kFpfPointNum; ++i) {
          const int px = static_cast<int>(std::floor(norm[2 * i] * side)) - kSide / 2;
          const int py = static_cast<int>(std::floor(norm[2 * i + 1] * side)) - kSide / 2;
          if (px < 0 || py < 0 || px > side - kSide || py > side - kSide) continue;
          for (int t = 0; t < kT; ++t) {
            if (t == 1 && !(face.yawProxy < 0)) continue;
            if (t == 2 && face.yawProxy < 0) continue;
            const size_t slot = (size_t(s) * kFpfPointNum + i) * kT + t;
            counts[slot] += 1;
            double wmean = 0;
            for (int r = 0; r < kSide; ++r)
              for (int c = 0; c < kSide; ++c) {
                const uint8_t v = patchPixels[size_t(py + r) * side + px + c];
                sums[slot * kBytes + r * kSide + c] += v;
                wmean += v;
              }
            wmean /= kBytes;
            if (opt.templateMedian) {
              const int shift = 128 - static_cast<int>(std::lround(wmean));
              for (int r = 0; r < kSide; ++r)
                for (int c = 0; c < kSide; ++c) {
                  const int v =
                      std::clamp(patchPixels[size_t(py + r) * side + px + c] + shift, 0, 255);
                  ++histogram[(slot * kBytes + r * kSide + c) * 256 + size_t(v)];
                }
            }
            double mad = 0;
            for (int r = 0; r < kSide; ++r)
              for (int c = 0; c < kSide; ++c)
                mad += std::fabs(patchPixels[size_t(py + r) * side + px + c] - wmean);
            contrast[slot] += mad / kBytes;
          }
        }
      }
    }
    templates->assign(qel::kFpfTemplateTableBytes, 128);
    emptyTemplates = 0;
    for (int s = 1; s < kSets; ++s) {  // set 0 (patch 2^3) stays a flat 128
      for (int i = 0; i < kFpfPointNum; ++i) {
        for (int t = 0; t < kT; ++t) {
          const size_t slot = (size_t(s) * kFpfPointNum + i) * kT + t;
          if (counts[slot] == 0) {
            ++emptyTemplates;
            continue;
          }
          double v[kBytes], mean = 0, lo = 1e9, hi = -1e9;
          for (int p = 0; p < kBytes; ++p) {
            v[p] = sums[slot * kBytes + p] / counts[slot];
            if (opt.templateMedian) {
              // The median: what the search's difference sum is least for.
              const uint32_t* h = &histogram[(slot * kBytes + p) * 256];
              double seen = 0;
              int b = 0;
              while (b < 255 && (seen + h[b]) * 2 < counts[slot]) seen += h[b++];
              v[p] = b;
            }
            mean += v[p];
            lo = std::min(lo, v[p]);
            hi = std::max(hi, v[p]);
          }
          mean /= kBytes;
          const double reach = std::max(mean - lo, hi - mean);
          double gain = reach > 1e-9 ? 127.5 / reach : 0.0;
          if (opt.matchContrast) {
            // The mean of many windows is smoother than any one of them:
            // stretched back to the windows' own mean deviation (as far as
            // the byte range allows), it weighs its pixels in the search's
            // difference sum as a typical window does.
            double mad = 0;
            for (int p = 0; p < kBytes; ++p) mad += std::fabs(v[p] - mean);
            mad /= kBytes;
            if (mad > 1e-9) gain = std::min(gain, contrast[slot] / counts[slot] / mad);
          }
          uint8_t* out = templates->data() + qel::fpfTemplateOffset(s + 3, i, t);
          for (int p = 0; p < kBytes; ++p) {
            const double x = std::floor(127.5 + (v[p] - mean) * gain + 0.5);
            out[p] = static_cast<uint8_t>(std::clamp(x, 0.0, 255.0));
          }
        }
      }
    }
    return true;
  };
  std::vector<uint8_t> templates;
  if (!makeTemplates(&templates)) return 1;

  // Basis.
  std::vector<Vec> residuals;
  for (const Face& f : faces) {
    if (!f.found) continue;
    Vec r(kFpfCoordNum);
    for (int c = 0; c < kFpfCoordNum; ++c) r[c] = f.aligned[c] - gMean[c / 2][c % 2];
    residuals.push_back(r);
  }
  std::vector<Vec> basis;  // real-valued, unit length
  Vec v0(kFpfCoordNum, 0.0), v1(kFpfCoordNum, 0.0), v2(kFpfCoordNum), v3(kFpfCoordNum);
  double cx = 0, cy = 0;
  for (int i = 0; i < kFpfPointNum; ++i) {
    v0[2 * i] = 1;
    v1[2 * i + 1] = 1;
    cx += gMean[i][0] / kFpfPointNum;
    cy += gMean[i][1] / kFpfPointNum;
  }
  for (int i = 0; i < kFpfPointNum; ++i) {
    v2[2 * i] = gMean[i][0] - cx;
    v2[2 * i + 1] = gMean[i][1] - cy;
    v3[2 * i] = -(gMean[i][1] - cy);
    v3[2 * i + 1] = gMean[i][0] - cx;
  }
  normalise(&v0);
  normalise(&v1);
  normalise(&v2);
  normalise(&v3);
  basis = {v0, v1, v2, v3};
  // Vectors 4 and 5: one axis only, a set overlap with that axis's
  // translation, the rest along the residuals' leading direction on that
  // axis outside translation, scale and rotation.
  Vec u[2];
  for (int axis = 0; axis < 2; ++axis) {
    std::vector<Vec> excluded;
    for (const Vec* b : {&v0, &v1, &v2, &v3}) {
      Vec p(kFpfCoordNum, 0.0);
      for (int i = 0; i < kFpfPointNum; ++i) p[2 * i + axis] = (*b)[2 * i + axis];
      if (std::sqrt(dot(p, p)) < 1e-9) continue;
      orthogonalise(&p, excluded);
      normalise(&p);
      excluded.push_back(p);
    }
    std::vector<Vec> axisSpace;
    for (int i = 0; i < kFpfPointNum; ++i) {
      Vec e(kFpfCoordNum, 0.0);
      e[2 * i + axis] = 1;
      std::vector<Vec> all = excluded;
      all.insert(all.end(), axisSpace.begin(), axisSpace.end());
      orthogonalise(&e, all);
      if (std::sqrt(dot(e, e)) > 1e-6) {
        normalise(&e);
        axisSpace.push_back(e);
      }
    }
    u[axis] = leadingDirection(residuals, axisSpace);
    fixSign(&u[axis]);
  }
  Vec v4(kFpfCoordNum), v5(kFpfCoordNum);
  for (int c = 0; c < kFpfCoordNum; ++c) {
    v4[c] = kVector4Overlap * v0[c] + std::sqrt(1 - kVector4Overlap * kVector4Overlap) * u[0][c];
    v5[c] = kVector5Overlap * v1[c] + std::sqrt(1 - kVector5Overlap * kVector5Overlap) * u[1][c];
  }
  basis.push_back(v4);
  basis.push_back(v5);
  {
    const std::vector<Vec> span = {v0, v1, v2, v3, u[0], u[1]};
    const std::vector<Vec> rest = complement(span, kFpfCoordNum);
    const size_t m = rest.size();
    const std::vector<Vec> vecs = subspaceDirections(residuals, rest);
    for (size_t k = 0; k < m; ++k) {
      Vec out(kFpfCoordNum, 0.0);
      for (size_t i = 0; i < m; ++i)
        for (int c = 0; c < kFpfCoordNum; ++c) out[c] += vecs[k][i] * rest[i][c];
      orthogonalise(&out, span);
      normalise(&out);
      fixSign(&out);
      basis.push_back(out);
    }
  }
  if (basis.size() != size_t(qel::kFpfBasisNum)) {
    std::cerr << "basis has " << basis.size() << " vectors\n";
    return 1;
  }
  std::vector<int32_t> q(size_t(qel::kFpfBasisNum) * kFpfCoordNum, 0);
  const int32_t translation = static_cast<int32_t>(isqrt64((uint64_t{1} << 60) / kFpfPointNum));
  for (int n = 0; n < qel::kFpfBasisNum; ++n) {
    for (int c = 0; c < kFpfCoordNum; ++c) {
      int32_t v = static_cast<int32_t>(std::llround(basis[n][c] * kQ30));
      if (n == 0) v = (c % 2 == 0) ? translation : 0;
      if (n == 1) v = (c % 2 == 1) ? translation : 0;
      q[size_t(n) * kFpfCoordNum + c] = v;
    }
  }
  // Checks in Q30: unit length, the overlaps of 4 and 5, and orthogonality
  // of 6..79 among themselves and against 0..5.
  auto inner = [&](int i, int j) {
    long double s = 0;
    for (int c = 0; c < kFpfCoordNum; ++c)
      s += static_cast<long double>(q[size_t(i) * kFpfCoordNum + c]) *
           q[size_t(j) * kFpfCoordNum + c];
    return static_cast<double>(s / kQ30);  // Q30
  };
  double worstLength = 0, worstOrtho = 0, worstAgainstFirst = 0;
  for (int i = 0; i < qel::kFpfBasisNum; ++i) {
    worstLength = std::max(worstLength, std::fabs(inner(i, i) - kQ30));
    for (int j = std::max(i + 1, 6); j < qel::kFpfBasisNum; ++j) {
      const double p = std::fabs(inner(i, j));
      if (i >= 6)
        worstOrtho = std::max(worstOrtho, p);
      else
        worstAgainstFirst = std::max(worstAgainstFirst, p);
    }
  }
  const double overlap4 = inner(4, 0) / kQ30, overlap5 = inner(5, 1) / kQ30;
  if (worstLength > 256 || worstOrtho > 256 || worstAgainstFirst > 256 ||
      std::fabs(overlap4 - kVector4Overlap) > 1e-6 ||
      std::fabs(overlap5 - kVector5Overlap) > 1e-6) {
    std::cerr << "basis check failed: length " << worstLength << " ortho " << worstOrtho
              << " first " << worstAgainstFirst << "\n";
    return 1;
  }

  int32_t mean[kFpfCoordNum];
  for (int i = 0; i < kFpfPointNum; ++i) {
    // Points on the mirror axis are exactly 0.5; mirror pairs sum to 2^30 - 1
    // (the right-hand partner is derived from the left-hand one).
    const int j = mirrorOf[i];
    if (j < i) continue;
    mean[2 * i] = static_cast<int32_t>(std::floor(gMean[i][0] * kQ30));
    mean[2 * i + 1] = static_cast<int32_t>(std::floor(gMean[i][1] * kQ30));
    mean[2 * j] = j == i ? mean[2 * i] : int32_t{(1 << 30) - 1} - mean[2 * i];
    mean[2 * j + 1] = mean[2 * i + 1];
  }

  // The mean shape's mirror pairs (x summing to 1, equal y) sum to 2^30 - 1
  // in Q30, and the points on the mirror axis are exactly 2^29.
  for (int i = 0; i < kFpfPointNum; ++i) {
    {
      const int j = mirrorOf[i];
      const int64_t sum = int64_t{mean[2 * i]} + mean[2 * j];
      const int64_t want = i == j ? (int64_t{1} << 30) : (int64_t{1} << 30) - 1;
      if (sum != want || mean[2 * i + 1] != mean[2 * j + 1]) {
        std::cerr << "mean shape points " << i << " and " << j << " are not mirrored\n";
        return 1;
      }
    }
  }

  // Rounds with the runtime's own search: each found face is registered on
  // its finder box with the tables so far; the templates are cut again at
  // the fitted models (the box model after the fitted pose), with the
  // labelled landmarks carried into the normalised frame through their
  // inverse, and averaged anew.  The rounds stop when the mean landmark
  // error on these training faces stops falling; the best tables are kept.
  std::vector<int32_t> weights(size_t(qel::kFpfLog2Num) * kFpfPointNum, 1);
  std::vector<double> roundErrors;
  std::vector<uint8_t> bestTemplates = templates;
  size_t bestRound = 0;
  int bestEmpty = emptyTemplates;
  {
    std::vector<uint8_t> regMemory(size_t(qel_kst_tak_FaceRegFPF_getBufferSize()) + (1 << 16));
    for (int round = 0;; ++round) {
      qel::fpf::setLiveTables(mean, weights.data(), q.data(), templates.data());
      qel_kst_tak_Heap regHeap;
      qel_kst_tak_construct_Heap(&regHeap, regMemory.data(), uint32_t(regMemory.size()));
      qel_kst_tak_FaceRegFPF fpf;
      if (qel_kst_tak_construct_FaceRegFPF(&fpf, &regHeap) != QEL_OK) {
        std::cerr << "cannot build the registration\n";
        return 1;
      }
      double errorSum = 0;
      size_t n = 0;
      for (Face& face : faces) {
        if (!face.found) continue;
        qel_kst_tak_FaceRegCoords coords;
        if (qel_kst_tak_FaceRegFPF_process(&fpf, &pictureOf(face).frame, &face.box,
                                           face.direction) != QEL_OK ||
            qel_kst_tak_FaceRegFPF_getCoords(&fpf, &coords) != QEL_OK) {
          std::cerr << "registration fails on " << face.file << "\n";
          return 1;
        }
        const double iod =
            std::hypot(face.pts[1][0] - face.pts[0][0], face.pts[1][1] - face.pts[0][1]);
        double e = 0;
        for (int i = 0; i < kFpfPointNum; ++i)
          e += std::hypot(coords.points[i].x - face.pts[i][0], coords.points[i].y - face.pts[i][1]);
        errorSum += e / kFpfPointNum / iod;
        ++n;
        const qel_kst_tak_Mvec6F32& m = fpf.model;
        const double model[6] = {m.a / 32768.0, m.b / 32768.0, m.c / 32768.0,
                                 m.d / 32768.0, m.e / 32768.0, m.f / 32768.0};
        std::copy(model, model + 6, face.model);
        for (int i = 0; i < kFpfPointNum; ++i)
          invertPoint(face.model, face.pts[i][0], face.pts[i][1], &face.norm[2 * i],
                      &face.norm[2 * i + 1]);
      }
      qel_kst_tak_destruct_FaceRegFPF(&fpf);
      qel_kst_tak_destruct_Heap(&regHeap);
      const double error = errorSum / double(n);
      roundErrors.push_back(error);
      std::cerr << "FpfTables: round " << round << ": mean error " << error
                << " inter-ocular distances on " << n << " training faces, " << elapsed() << "\n";
      if (round > 0 && !(error < roundErrors[bestRound])) break;
      bestRound = size_t(round);
      bestTemplates = templates;
      bestEmpty = emptyTemplates;
      if (round >= opt.rounds) break;
      if (!makeTemplates(&templates)) return 1;
    }
  }
  templates = bestTemplates;
  emptyTemplates = bestEmpty;
  std::ostringstream roundText;
  for (size_t r = 0; r < roundErrors.size(); ++r)
    roundText << (r == 0 ? "" : ", ") << std::fixed << std::setprecision(4) << roundErrors[r];

  std::ostringstream out;
  char hex[3][32];
  std::snprintf(hex[0], sizeof hex[0], "%016llx", static_cast<unsigned long long>(annFnv.h));
  std::snprintf(hex[1], sizeof hex[1], "%016llx", static_cast<unsigned long long>(imageFnv.h));
  out << "// clang-format off\n"
         "// FPF landmark tables.  GENERATED by tools/fpf/FpfTables (tools/fpf/FpfTables.cpp);\n"
         "// do not edit, run the generator.  The procedure is described at the top of\n"
         "// the generator.\n"
         "//\n"
         "// data: annotations.jsonl of the face data ("
      << annBytes << " bytes, FNV-1a 64 " << hex[0]
      << "), split train\n"
         "// faces: "
      << faces.size() << " on " << images << " pictures (" << imageBytes
      << " bytes, FNV-1a 64 over names and bytes " << hex[1]
      << ")\n"
         "// parameters: src both, agree <= "
      << opt.maxAgree << ", |yaw_proxy| <= " << opt.maxYaw << ", iod >= " << opt.minIod
      << " px, at most " << opt.maxFaces << " faces, mirror " << (opt.mirror ? 1 : 0)
      << ", box-log2 " << opt.boxLog2 << ", match-contrast " << (opt.matchContrast ? 1 : 0)
      << ", template-median " << (opt.templateMedian ? 1 : 0)
      << "\n"
         "// mean shape: "
      << (opt.meanShape == "finder" ? "trained on the finder's boxes (mirror pairs averaged)"
                                    : "the listed one")
      << "\n"
         "// faces found by the finder (engine settings, boxes matched at IoU >= "
      << qel::eval::kMatchIou << "): " << found
      << "; templates and basis from these\n"
         "// rounds (search, re-cut at the fitted models, re-average): at most "
      << opt.rounds << "; mean error / iod on the found faces by round: " << roundText.str()
      << "; kept round " << bestRound
      << "\n"
         "// templates: "
      << (opt.templateMedian ? "per-pixel medians" : "means")
      << " of the library's normalised patches; " << emptyTemplates
      << " without a face (flat 128)\n"
         "// basis: overlaps 4/0 "
      << kVector4Overlap << ", 5/1 " << kVector5Overlap << "; worst |length^2 - 1| " << worstLength
      << " Q30, worst inner product " << std::max(worstOrtho, worstAgainstFirst)
      << " Q30\n\n"
         "#include \"face/register/FaceRegFPFTables.h\"\n\n"
         "namespace qel {\n\n"
         "const int32_t fpfMeanShape[kFpfCoordNum] = {\n";
  writeInts(out, mean, kFpfCoordNum, 8);
  out << "};\n\nconst int32_t fpfPointWeights[kFpfLog2Num][kFpfPointNum] = {\n";
  for (int r = 0; r < qel::kFpfLog2Num; ++r) {
    int32_t ones[kFpfPointNum];
    std::fill(ones, ones + kFpfPointNum, 1);
    out << "  {\n";
    writeInts(out, ones, kFpfPointNum, 20);
    out << "  },\n";
  }
  out << "};\n\nconst int32_t fpfShapeBasis[kFpfBasisNum][kFpfCoordNum] = {\n";
  for (int n = 0; n < qel::kFpfBasisNum; ++n) {
    out << "  {  // " << n << "\n";
    writeInts(out, q.data() + size_t(n) * kFpfCoordNum, kFpfCoordNum, 10);
    out << "  },\n";
  }
  out << "};\n\nconst uint8_t fpfTemplates[kFpfTemplateTableBytes] = {\n";
  for (size_t t = 0; t < templates.size(); t += kBytes) {
    std::vector<int32_t> row(templates.begin() + t, templates.begin() + t + kBytes);
    writeInts(out, row.data(), kBytes, 27);
  }
  out << "};\n\n}  // namespace qel\n";
  std::ofstream file(opt.output, std::ios::binary);
  file << out.str();
  if (!file) {
    std::cerr << "cannot write " << opt.output << "\n";
    return 1;
  }
  std::cerr << faces.size() << " faces, " << images << " pictures\n";
  return 0;
}
