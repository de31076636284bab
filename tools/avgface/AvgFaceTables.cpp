// Writes the mean-face tables of the registration variants
// (face/register/FaceRegAvgFaceTables.cpp) from the labelled face data, by a
// fixed, deterministic procedure:
//
// Faces: split train, both teachers present and accepted (src "both"), the
// teachers agreeing (agree <= --max-agree), near-frontal (|yaw_proxy| <=
// --max-yaw), inter-ocular distance >= --min-iod pixels; every face also
// taken from its picture flipped left to right (each landmark at its mirror
// partner's flipped position).  The teachers' 68 points (their mean) are
// mapped onto the landmarks by tools/fpf/FpfLandmarkMap.h and taken as pixel
// indices (label minus 0.5); the first 20 are the SG landmarks.
//
// SG mean face (60 x 60): per face the least-squares similarity from the SG
// landmark table onto its 20 points; the face is cut through it with the
// library's own face clipping (the cut the registration makes of a face; a
// cut reaching out of the picture repeats its edge, as the registration's
// does, and with --inside 1 such faces are left out: on the train faces that
// raised SG's 20-point error from 0.112 to 0.119 inter-ocular distances),
// normalised to zero mean and unit deviation, and the cuts averaged; the
// mean is stretched to a deviation of 48 grey levels about 128 and rounded.
// Its landmarks therefore stand at the table's points.
//
// PG average face (30 x 30): the frame is the face finder's box as the
// registration gets it, onto 30 x 30 pixels (the detection evaluation's box
// mapping carries each label box into the finder's box convention).  The
// mean of the 20 landmarks in that frame over all faces is the average
// face's layout; per face the least-squares similarity from that layout onto
// its points cuts the face as above, and the cuts are averaged and stretched
// the same way: face image 1.  The motion detector itself, set up for 30 x 30
// levels as the average-face detector is (similarity, block 7, levels for
// 14, points 256 / 192, radius 2, coarse share 10), takes image 1 as its
// base: its level 0 (contrast normalised) is face image 2, its level 1 (local
// contrast) face image 3, its level-0 feature points with their block means
// the built-in points and its spread of them the base spread.
//
// Usage: AvgFaceTables OUTPUT --data DIR [--max-agree A] [--max-yaw Y]
//        [--min-iod D] [--inside 0|1]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "align/MvecDetect.h"
#include "face/register/FaceRegClip.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tools/cascade/FaceData.h"
#include "tools/common/Options.h"
#include "tools/common/Provenance.h"
#include "tools/common/Similarity.h"
#include "tools/common/TeacherPoints.h"
#include "tools/eval/FaceEvalCore.h"
#include "tools/fpf/FpfLandmarkMap.h"

namespace {

using kestrilon_tools::bothTeachers;
using kestrilon_tools::fileChecksum;
using kestrilon_tools::fitSimilarity;
using kestrilon_tools::Fnv;
using kestrilon_tools::hex64;
using kestrilon_tools::number;
using kestrilon_tools::Similarity;

using json = nlohmann::json;
namespace cascade = qel::cascade;

constexpr int kPoints = 20;
constexpr int kSgSide = 60;
constexpr int kPgSide = 30;
constexpr int kPgLevel1Side = 14;
constexpr double kStretch = 48.0;

// The SG landmark table, in mean-face pixels.
constexpr double kSgTable[kPoints][2] = {{19, 20}, {40, 20}, {21, 43}, {38, 43}, {13, 13},
                                         {24, 14}, {35, 14}, {46, 13}, {5, 21},  {13, 20},
                                         {23, 20}, {36, 20}, {46, 20}, {54, 21}, {30, 32},
                                         {26, 35}, {33, 35}, {30, 41}, {30, 46}, {30, 57}};

// Mirror partner of each of the 20 landmarks (itself on the axis).
constexpr int kMirrorOf[kPoints] = {1,  0,  3, 2, 7,  6,  5,  4,  13, 12,
                                    11, 10, 9, 8, 14, 16, 15, 17, 18, 19};

struct Face {
  size_t picture = 0;  // index into the picture list
  bool mirrored = false;
  double pts[kPoints][2] = {};  // pixel indices in the (flipped) picture
  double box[4] = {};           // the finder's box in the (flipped) picture
};

qel_kst_tak_Mvec6F32 toModel(const Similarity& s) {
  auto q15 = [](double v) { return static_cast<int32_t>(std::lround(v * 32768.0)); };
  return qel_kst_tak_Mvec6F32{q15(s.a), q15(-s.b), q15(s.tx), q15(s.b), q15(s.a), q15(s.ty)};
}

// Mean of the faces cut through their similarities from layout, each
// normalised to zero mean and unit deviation; stretched to kStretch about
// 128 and rounded.
class MeanCut {
 public:
  explicit MeanCut(int side) : side_(side), sum_(size_t(side) * side, 0.0) {}

  bool add(const qel_kst_tak_Image& picture, const Similarity& s) {
    std::vector<uint8_t> cut(size_t(side_) * side_);
    qel_kst_tak_Image dst;
    qel_kst_tak_construct_Image(&dst, nullptr);
    if (qel_kst_tak_Image_init(&dst, side_, side_, cut.data(), QEL_FORMAT_UINT8) != QEL_OK)
      return false;
    const qel_kst_tak_Mvec6F32 m = toModel(s);
    if (qel_kst_tak_FaceRegSG_clipFace(&dst, &picture, &m) != QEL_OK) return false;
    double mean = 0, sq = 0;
    for (uint8_t v : cut) mean += v;
    mean /= double(cut.size());
    for (uint8_t v : cut) sq += (v - mean) * (v - mean);
    const double sd = std::sqrt(sq / double(cut.size()));
    if (!(sd > 1.0)) return true;  // a flat cut adds nothing
    for (size_t k = 0; k < cut.size(); ++k) sum_[k] += (cut[k] - mean) / sd;
    ++count_;
    return true;
  }
  int count() const { return count_; }

  std::vector<uint8_t> result() const {
    std::vector<double> m(sum_.size());
    double mean = 0, sq = 0;
    for (size_t k = 0; k < m.size(); ++k) mean += m[k] = sum_[k] / std::max(count_, 1);
    mean /= double(m.size());
    for (double v : m) sq += (v - mean) * (v - mean);
    const double sd = std::sqrt(sq / double(m.size()));
    std::vector<uint8_t> out(m.size());
    for (size_t k = 0; k < m.size(); ++k) {
      const double v = 128.0 + kStretch * (m[k] - mean) / (sd > 0 ? sd : 1.0);
      out[k] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
    return out;
  }

 private:
  int side_;
  std::vector<double> sum_;
  int count_ = 0;
};

// Whether the similarity keeps the whole side x side cut inside the picture
// (with the 5 x 5 block of face clipping).
bool cutInside(const Similarity& s, int side, int width, int height) {
  for (int k = 0; k < 4; ++k) {
    const double i = (k & 1) ? side - 1 : 0, j = (k & 2) ? side - 1 : 0;
    const double x = s.a * i - s.b * j + s.tx, y = s.b * i + s.a * j + s.ty;
    if (x < 2 || y < 2 || x > width - 3 || y > height - 3) return false;
  }
  return true;
}

void writeBytes(std::ostream& out, const std::vector<uint8_t>& v, int perLine) {
  for (size_t i = 0; i < v.size(); ++i) {
    out << (i % perLine == 0 ? "    " : " ") << int(v[i]) << ",";
    if (i % perLine == size_t(perLine) - 1 || i + 1 == v.size()) out << "\n";
  }
}

struct Options {
  std::string output, data;
  double maxAgree = 0.10, maxYaw = 0.10, minIod = 12.0;
  long inside = 0;
};

int parseArgs(int argc, char** argv, Options* o) {
  kestrilon_tools::Options options(
      "AvgFaceTables", "OUTPUT --data DIR [options]",
      "Writes the mean-face tables of the SG registration and of the face-to-average-face\n"
      "detector (face/register/FaceRegAvgFaceTables.cpp) from the faces of the labelled\n"
      "face data where the landmark teachers agree.");
  options.positional("OUTPUT", &o->output, "the C++ source file to write")
      .text("--data", &o->data, "DIR", "the labelled face data")
      .number("--max-agree", &o->maxAgree, "A", "largest teacher disagreement, inter-ocular units")
      .number("--max-yaw", &o->maxYaw, "Y", "largest yaw proxy of a face used")
      .number("--min-iod", &o->minIod, "D", "smallest inter-ocular distance, pixels")
      .integer("--inside", &o->inside, "0|1",
               "only faces whose cuts lie inside their pictures (default 0: all)");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  if (o->data.empty()) {
    std::fprintf(stderr, "AvgFaceTables: --data is needed (see --help)\n");
    return 2;
  }
  return -1;
}

struct Picture {
  std::string file;
  cascade::Luma luma;
  cascade::Luma flipped;
};

// The motion detector's base made from face image 1, as the average-face
// detector's plan makes it.
struct DetectorBase {
  std::vector<uint8_t> level0, level1;
  std::vector<qel_kst_tak_FeatPnt> points;
  int32_t spread = 0;
};

bool detectorBase(const std::vector<uint8_t>& face, DetectorBase* out) {
  std::vector<uint8_t> memory(1 << 20);
  qel_kst_tak_Heap heap{};
  qel_kst_tak_construct_Heap(&heap, memory.data(), uint32_t(memory.size()));
  qel_kst_tak_MvecDetect d;
  qel_kst_tak_construct_MvecDetect(&d, &heap);
  d.workWidth = kPgSide;
  d.workHeight = kPgSide;
  d.cropRect = RectInt32{0, 0, kPgSide, kPgSide};
  d.mvecType = QEL_MVEC_SIMILARITY;
  bool ok = qel_kst_tak_MvecDetect_setResoParam(&d, kPgLevel1Side, 256, 192, 2, 10) == 0;
  d.blockSize = 7;
  ok = ok && d.levelNum == 2 && qel_kst_tak_MvecDetect_begin(&d) == QEL_OK;
  if (ok) {
    qel_kst_tak_Image& in = d.inputImages[0];
    ok = qel_kst_tak_Image_init(&in, kPgSide, kPgSide, nullptr, QEL_FORMAT_UINT8) == QEL_OK;
    if (ok) {
      for (int y = 0; y < kPgSide; ++y)
        std::copy_n(face.data() + size_t(y) * kPgSide, kPgSide, in.plane0 + y * in.pitch0);
      ok = qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr) == QEL_OK;
    }
  }
  if (ok) {
    const qel_kst_tak_Image& b0 = d.baseImages[0];
    const qel_kst_tak_Image& b1 = d.baseImages[1];
    ok = b0.width == kPgSide && b1.width == kPgLevel1Side && b1.height == kPgLevel1Side;
    for (int y = 0; ok && y < b0.height; ++y)
      out->level0.insert(out->level0.end(), b0.plane0 + y * b0.pitch0,
                         b0.plane0 + y * b0.pitch0 + b0.width);
    for (int y = 0; ok && y < b1.height; ++y)
      out->level1.insert(out->level1.end(), b1.plane0 + y * b1.pitch0,
                         b1.plane0 + y * b1.pitch0 + b1.width);
    const qel_kst_tak_FeatPntList& list = d.baseFeatPnts[0];
    out->points.assign(list.points, list.points + list.count);
    out->spread = d.baseSpread;
  }
  qel_kst_tak_MvecDetect_end(&d);
  qel_kst_tak_destruct_Heap(&heap);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const int status = parseArgs(argc, argv, &opt);
  if (status >= 0) return status;

  const std::string annotations = opt.data + "/annotations.jsonl";
  Fnv annFnv;
  uint64_t annBytes = 0;
  if (!fileChecksum(annotations, &annFnv, &annBytes)) {
    std::cerr << "AvgFaceTables: cannot read " << annotations << "\n";
    return 1;
  }
  const qel::eval::BoxMapping mapping = qel::eval::finderMapping();

  std::vector<Picture> pictures;
  std::vector<Face> faces;
  Fnv imageFnv;
  uint64_t imageBytes = 0;
  int skippedOutside = 0;
  {
    std::ifstream in(annotations);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const json rec = json::parse(line, nullptr, false);
      if (rec.is_discarded()) {
        std::cerr << "AvgFaceTables: malformed line in " << annotations << "\n";
        return 1;
      }
      if (rec.value("split", std::string()) != "train" || rec.value("negative", false)) continue;
      const auto list = rec.find("faces");
      if (list == rec.end() || !list->is_array()) continue;
      std::vector<Face> found;
      for (const json& f : *list) {
        if (f.value("src", std::string()) != "both") continue;
        const double agree = number(f, "agree", 1e9), yaw = number(f, "yaw_proxy", 1e9);
        if (agree > opt.maxAgree || std::fabs(yaw) > opt.maxYaw) continue;
        if (number(f, "iod", 0) < opt.minIod) continue;
        double a[68][2], b[68][2], p40[qel::fpf::kLandmarks][2];
        if (!bothTeachers(f, a, b)) continue;
        const auto box = f.find("box");
        if (box == f.end() || !box->is_array() || box->size() != 4) continue;
        qel::fpf::consensusFrom68(a, b, p40);
        Face face;
        for (int i = 0; i < kPoints; ++i)
          for (int c = 0; c < 2; ++c) face.pts[i][c] = p40[i][c] - 0.5;
        // The finder's box of this label box.
        const double l = (*box)[0].get<double>(), t = (*box)[1].get<double>();
        const double r = (*box)[2].get<double>(), bo = (*box)[3].get<double>();
        const double w = r - l, h = bo - t;
        const double cx = 0.5 * (l + r) + mapping.dx * w, cy = 0.5 * (t + bo) + mapping.dy * h;
        const double fw = mapping.sw * w, fh = mapping.sh * h;
        face.box[0] = cx - fw / 2, face.box[1] = cy - fh / 2;
        face.box[2] = cx + fw / 2, face.box[3] = cy + fh / 2;
        found.push_back(face);
      }
      if (found.empty()) continue;
      Picture pic;
      pic.file = rec.value("file", std::string());
      const std::string path = opt.data + "/" + pic.file;
      std::string error;
      imageFnv.add(pic.file.data(), pic.file.size());
      if (!fileChecksum(path, &imageFnv, &imageBytes) ||
          !cascade::loadLuma(path, &pic.luma, &error)) {
        std::cerr << "AvgFaceTables: cannot read " << path << " " << error << "\n";
        return 1;
      }
      const int width = pic.luma.width;
      pic.flipped = pic.luma;
      for (int y = 0; y < pic.luma.height; ++y)
        for (int x = 0; x < width; ++x)
          pic.flipped.pixels[size_t(y) * width + x] =
              pic.luma.pixels[size_t(y) * width + (width - 1 - x)];
      for (Face& face : found) {
        face.picture = pictures.size();
        faces.push_back(face);
        Face m = face;
        m.mirrored = true;
        for (int i = 0; i < kPoints; ++i) {
          m.pts[i][0] = width - 1 - face.pts[kMirrorOf[i]][0];
          m.pts[i][1] = face.pts[kMirrorOf[i]][1];
        }
        m.box[0] = width - face.box[2];
        m.box[2] = width - face.box[0];
        faces.push_back(m);
      }
      pictures.push_back(std::move(pic));
    }
  }
  if (faces.size() < 100) {
    std::cerr << "AvgFaceTables: only " << faces.size() << " faces qualify\n";
    return 1;
  }

  // The average face's layout: the landmarks in the finder box's 30 x 30 frame.
  double layout30[kPoints][2] = {};
  for (const Face& f : faces) {
    const double w = f.box[2] - f.box[0], h = f.box[3] - f.box[1];
    for (int i = 0; i < kPoints; ++i) {
      layout30[i][0] += (f.pts[i][0] - f.box[0]) * kPgSide / w;
      layout30[i][1] += (f.pts[i][1] - f.box[1]) * kPgSide / h;
    }
  }
  for (auto& p : layout30) p[0] /= double(faces.size()), p[1] /= double(faces.size());

  MeanCut sg(kSgSide), pg(kPgSide);
  for (const Face& f : faces) {
    const Picture& pic = pictures[f.picture];
    const cascade::Luma& luma = f.mirrored ? pic.flipped : pic.luma;
    qel_kst_tak_Image image;
    qel_kst_tak_construct_Image(&image, nullptr);
    if (qel_kst_tak_Image_init(&image, luma.width, luma.height,
                               const_cast<uint8_t*>(luma.pixels.data()),
                               QEL_FORMAT_UINT8) != QEL_OK) {
      std::cerr << "AvgFaceTables: cannot wrap " << pic.file << "\n";
      return 1;
    }
    const Similarity s60 = fitSimilarity(kSgTable, f.pts, kPoints);
    const Similarity s30 = fitSimilarity(layout30, f.pts, kPoints);
    if (opt.inside != 0 && (!cutInside(s60, kSgSide, luma.width, luma.height) ||
                            !cutInside(s30, kPgSide, luma.width, luma.height))) {
      ++skippedOutside;
      continue;
    }
    if (!sg.add(image, s60) || !pg.add(image, s30)) {
      std::cerr << "AvgFaceTables: face clipping fails on " << pic.file << "\n";
      return 1;
    }
  }
  if (sg.count() < 100 || pg.count() < 100) {
    std::cerr << "AvgFaceTables: only " << sg.count() << " faces lie inside their pictures\n";
    return 1;
  }
  const std::vector<uint8_t> sgFace = sg.result(), pgFace = pg.result();
  DetectorBase base;
  if (!detectorBase(pgFace, &base)) {
    std::cerr << "AvgFaceTables: the motion detector does not take the average face\n";
    return 1;
  }

  std::ostringstream out;
  out << "// clang-format off\n"
         "// Mean-face tables.  GENERATED by tools/avgface/AvgFaceTables\n"
         "// (tools/avgface/AvgFaceTables.cpp); do not edit, run the generator.  The\n"
         "// procedure is described at the top of the generator.\n"
         "//\n"
         "// data: annotations.jsonl of the face data ("
      << annBytes << " bytes, FNV-1a 64 " << hex64(annFnv.h)
      << "), split train\n"
         "// pictures: "
      << pictures.size() << " (" << imageBytes << " bytes, FNV-1a 64 over names and bytes "
      << hex64(imageFnv.h)
      << ")\n"
         "// parameters: src both, agree <= "
      << opt.maxAgree << ", |yaw_proxy| <= " << opt.maxYaw << ", iod >= " << opt.minIod
      << " px, mirrored copies, inside " << opt.inside << ", stretch " << kStretch
      << "\n"
         "// faces: "
      << faces.size() << " with mirrored copies, " << skippedOutside
      << " left out (their cut reaches outside the picture), " << sg.count()
      << " averaged\n"
         "// average-face layout (the 20 landmarks in the finder box's 30 x 30 frame):\n//  ";
  out << std::fixed << std::setprecision(2);
  for (int i = 0; i < kPoints; ++i) {
    out << " " << i << ": (" << layout30[i][0] << ", " << layout30[i][1] << ")";
    if (i % 5 == 4 && i + 1 < kPoints) out << "\n//  ";
  }
  out << "\n// base: " << base.points.size() << " level-0 points, spread " << base.spread
      << "\n\n"
         "#include \"face/register/FaceRegAvgFaceTables.h\"\n\n"
         "namespace qel {\n\n"
         "const uint8_t sgMeanFace60[kSgMeanFaceSide * kSgMeanFaceSide] = {\n";
  writeBytes(out, sgFace, kSgSide / 2);
  out << "};\n\nconst uint8_t pgAvgFace30Image1[kPgAvgFaceSide * kPgAvgFaceSide] = {\n";
  writeBytes(out, pgFace, kPgSide);
  out << "};\n\nconst uint8_t pgAvgFace30Image2[kPgAvgFaceSide * kPgAvgFaceSide] = {\n";
  writeBytes(out, base.level0, kPgSide);
  out << "};\n\nconst uint8_t pgAvgFace30Image3[kPgAvgFaceLevel1Side * kPgAvgFaceLevel1Side] = "
         "{\n";
  writeBytes(out, base.level1, kPgLevel1Side);
  out << "};\n\nconst int32_t pgAvgFace30PointNum = " << base.points.size()
      << ";\n\n// x0, y0, x1, y1, x, y, x2, y2, strength, mean, weight\n"
         "const qel_kst_tak_FeatPnt pgAvgFace30Points["
      << base.points.size() << "] = {\n";
  for (const qel_kst_tak_FeatPnt& p : base.points) {
    out << "    {" << p.x0 << ", " << p.y0 << ", " << p.x1 << ", " << p.y1 << ", " << p.x << ", "
        << p.y << ", 0, 0, " << p.strength << ", " << p.mean << ", 0},\n";
  }
  out << "};\n\nconst int32_t pgAvgFace30BaseSpread = " << base.spread
      << ";\n\n}  // namespace qel\n";
  std::ofstream file(opt.output, std::ios::binary);
  file << out.str();
  if (!file) {
    std::cerr << "AvgFaceTables: cannot write " << opt.output << "\n";
    return 1;
  }
  std::cerr << "AvgFaceTables: " << sg.count() << " faces on " << pictures.size() << " pictures, "
            << base.points.size() << " base points\n";
  return 0;
}
