// Writes the PG registration's template sets (face/register/
// FaceRegPGTemplateData.cpp) from the labelled face data by a fixed,
// deterministic procedure:
//
// Faces: split train, both teachers present and accepted (src "both"), the
// teachers agreeing (agree <= --max-agree), |yaw_proxy| <= --max-yaw,
// inter-ocular distance >= --min-iod pixels.  The mean of the two teachers'
// 68 points is mapped onto the landmarks by tools/fpf/FpfLandmarkMap.h; the
// registration's 20 points are the first 20, taken as pixel indices (label
// minus 0.5).  With --mirror 1 every face is also taken from its picture
// flipped left to right, each point at its mirror partner's flipped place
// (off by default: the face models of flipped faces are placed differently,
// and on val faces the mirrored data raised the error from 0.1165 to 0.1193,
// most of it on the image-left eye).
//
// Boxes: the face finder at the engine's settings on every picture (and its
// flipped copy) as the engine hands a frame over, semi-planar 4:2:0 with
// grey chroma; its boxes, carried into the label convention, are matched to
// the labelled boxes (IoU >= 0.4).  Only found faces are used, on the box the
// engine passes (corners rounded down to even) with the finder's direction.
//
// Crops: the registration itself runs on every face (the library's own
// average-face measurement, crops and matcher), so the templates see the
// crops the matcher sees.  The 30 x 30 crop is cut at the face model; the 60
// x 60 crop at the face model at twice the resolution after the first pass's
// fit (which needs templates: round 0 takes the identity in its place).
//
// Model points: per set, the mean over the faces of the labelled points
// carried into crop pixels (through the inverse of the crop model), in Q6.
// Templates: per point, the mean of the faces' 7 x 7 windows centred on the
// point's whole-pixel position, each window normalised by its own mean and
// standard deviation; the mean is made zero-mean again and scaled to one
// standard deviation = 2^14 (Q14), then rounded.
//
// Rounds: round 0 cuts the 60 x 60 crops at the face model alone; each
// further round (--rounds) runs the registration with the tables of the
// round before and cuts them where its first pass puts them.  The tables of
// the last round are written.
//
// Usage: PgTables <output file> --data <face data folder> [--max-agree A]
//        [--max-yaw Y] [--min-iod D] [--max-faces N] [--mirror 0|1]
//        [--rounds N]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegPG.h"
#include "face/register/FaceRegPGCrop.h"
#include "face/register/FaceRegPGTemplateData.h"
#include "runtime/Heap.h"
#include "tools/cascade/FaceData.h"
#include "tools/common/Options.h"
#include "tools/common/Provenance.h"
#include "tools/common/TeacherPoints.h"
#include "tools/eval/FaceEvalCore.h"
#include "tools/fpf/FpfFinder.h"
#include "tools/fpf/FpfLandmarkMap.h"

namespace {

using kestrilon_tools::bothTeachers;
using kestrilon_tools::fileChecksum;
using kestrilon_tools::Fnv;
using kestrilon_tools::number;

using json = nlohmann::json;
namespace cascade = qel::cascade;
namespace eval = qel::eval;
using qel::kPgPointNum;
using qel::kPgTemplateArea;
using qel::kPgTemplateSide;

// Mirror partners of the 20 points.
constexpr int kMirror[kPgPointNum] = {1,  0,  3, 2, 7,  6,  5,  4,  13, 12,
                                      11, 10, 9, 8, 14, 16, 15, 17, 18, 19};

struct Options {
  double maxAgree = 0.15, maxYaw = 0.5, minIod = 12;
  long maxFaces = 6000, mirror = 0, rounds = 1;
};

// A labelled face with the box the finder gives it.
struct Face {
  size_t picture = 0;
  double pts[kPgPointNum][2];  // pixel indices in the (possibly flipped) picture
  RectInt32 box{};
  int32_t direction = 1;
};

struct Picture {
  std::string file;
  bool mirrored = false;
  cascade::Luma luma;
  std::vector<uint8_t> chroma;
  qel_kst_tak_Image frame{};
};

// The inverse of an affine model applied to a point (double precision).
void invert(const qel_kst_tak_Mvec6F32& m, double x, double y, double* u, double* v) {
  const double a = m.a / 32768.0, b = m.b / 32768.0, c = m.c / 32768.0;
  const double d = m.d / 32768.0, e = m.e / 32768.0, f = m.f / 32768.0;
  const double det = a * e - b * d;
  const double dx = x - c, dy = y - f;
  *u = (e * dx - b * dy) / det;
  *v = (-d * dx + a * dy) / det;
}

// Accumulates one set: crop positions of the points and normalised windows.
struct SetSums {
  int cropSize = 0;
  double pos[kPgPointNum][2] = {};
  int posCount = 0;
  double win[kPgPointNum][kPgTemplateArea] = {};
  int winCount[kPgPointNum] = {};

  void add(const qel_kst_tak_Image& crop, const double uv[kPgPointNum][2]) {
    ++posCount;
    for (int i = 0; i < kPgPointNum; ++i) {
      pos[i][0] += uv[i][0];
      pos[i][1] += uv[i][1];
      const int cx = int(std::lround(uv[i][0])), cy = int(std::lround(uv[i][1]));
      const int left = cx - kPgTemplateSide / 2, top = cy - kPgTemplateSide / 2;
      if (left < 0 || top < 0 || left + kPgTemplateSide > crop.width ||
          top + kPgTemplateSide > crop.height)
        continue;
      double v[kPgTemplateArea], mean = 0;
      for (int j = 0; j < kPgTemplateSide; ++j)
        for (int k = 0; k < kPgTemplateSide; ++k)
          mean += v[j * kPgTemplateSide + k] = crop.plane0[(top + j) * crop.pitch0 + left + k];
      mean /= kPgTemplateArea;
      double var = 0;
      for (double& x : v) var += (x - mean) * (x - mean);
      const double sd = std::sqrt(var / kPgTemplateArea);
      if (sd < 1) continue;  // a flat window says nothing about the shape
      for (int k = 0; k < kPgTemplateArea; ++k) win[i][k] += (v[k] - mean) / sd;
      ++winCount[i];
    }
  }

  // Into a table: points Q6, templates Q14 (zero-mean, sd 2^14).
  bool write(qel::PgTemplateSet* set) const {
    set->cropSize = cropSize;
    for (int i = 0; i < kPgPointNum; ++i) {
      set->points[2 * i] = int32_t(std::lround(64 * pos[i][0] / posCount));
      set->points[2 * i + 1] = int32_t(std::lround(64 * pos[i][1] / posCount));
      set->widths[i] = kPgTemplateSide;
      set->heights[i] = kPgTemplateSide;
      set->offsets[i] = i * kPgTemplateArea;
      if (winCount[i] == 0) return false;
      double t[kPgTemplateArea], mean = 0;
      for (int k = 0; k < kPgTemplateArea; ++k) mean += t[k] = win[i][k] / winCount[i];
      mean /= kPgTemplateArea;
      double var = 0;
      for (double& x : t) var += (x - mean) * (x - mean);
      const double sd = std::sqrt(var / kPgTemplateArea);
      if (!(sd > 0)) return false;
      for (int k = 0; k < kPgTemplateArea; ++k)
        set->values[i * kPgTemplateArea + k] = int32_t(std::lround(16384 * (t[k] - mean) / sd));
    }
    return true;
  }
};

void writeSet(std::ostream& out, const char* name, const qel::PgTemplateSet& s) {
  out << "const PgTemplateSet " << name << " = {\n    " << s.cropSize << ",\n    {";
  for (int i = 0; i < 2 * kPgPointNum; ++i)
    out << (i % 10 == 0 ? "\n        " : " ") << s.points[i] << ",";
  out << "\n    },\n    {";
  for (int i = 0; i < kPgPointNum; ++i) out << s.widths[i] << (i + 1 < kPgPointNum ? ", " : "");
  out << "},\n    {";
  for (int i = 0; i < kPgPointNum; ++i) out << s.heights[i] << (i + 1 < kPgPointNum ? ", " : "");
  out << "},\n    {";
  for (int i = 0; i < kPgPointNum; ++i) out << s.offsets[i] << (i + 1 < kPgPointNum ? ", " : "");
  out << "},\n    {";
  for (int i = 0; i < kPgPointNum; ++i) {
    out << "\n        // point " << i;
    for (int k = 0; k < kPgTemplateArea; ++k)
      out << (k % kPgTemplateSide == 0 ? "\n        " : " ") << s.values[i * kPgTemplateArea + k]
          << ",";
  }
  out << "\n    },\n};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string data = KESTRILON_FACE_DATA, output;
  kestrilon_tools::Options options(
      "PgTables", "<output file> [options]",
      "Writes the PG registration's template sets (FaceRegPGTemplateData.cpp) from the\n"
      "labelled face data: the finder's faces, the registration's own crops, mean points\n"
      "and mean normalised windows.");
  options.positional("output", &output, "the generated source file")
      .text("--data", &data, "DIR", "the labelled face data")
      .number("--max-agree", &opt.maxAgree, "A", "largest teachers' disagreement (0.15)")
      .number("--max-yaw", &opt.maxYaw, "Y", "largest |yaw_proxy| (0.5)")
      .number("--min-iod", &opt.minIod, "D", "smallest inter-ocular distance in pixels (12)")
      .integer("--max-faces", &opt.maxFaces, "N", "at most this many labelled faces (6000)")
      .integer("--mirror", &opt.mirror, "0|1", "also use the mirrored faces (0)")
      .integer("--rounds", &opt.rounds, "N", "rounds at the registration's own pass 1 (1)");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);

  const std::string annotations = data + "/annotations.jsonl";
  std::string error;
  std::vector<cascade::ImageRecord> records;
  std::vector<json> raw;
  if (!kestrilon_tools::loadRecords(annotations, &records, &raw, &error)) {
    std::fprintf(stderr, "PgTables: %s\n", error.c_str());
    return 1;
  }
  Fnv annFnv, imageFnv;
  uint64_t annBytes = 0, imageBytes = 0;
  fileChecksum(annotations, &annFnv, &annBytes);

  // Faces of the train split and the finder's boxes for them.
  std::vector<Picture> pictures;
  std::vector<Face> faces;
  std::unique_ptr<qel::fpf::EngineFinder> finder;
  const eval::BoxMapping mapping = eval::finderMapping();
  long labelled = 0;
  int pictureCount = 0;
  for (size_t r = 0; r < records.size() && labelled < opt.maxFaces; ++r) {
    const cascade::ImageRecord& rec = records[r];
    if (rec.split != "train" || rec.negative || rec.faces.empty()) continue;
    const json& jr = raw[r];
    const json* jfaces = kestrilon_tools::rawFaces(jr, rec.faces.size());
    if (jfaces == nullptr) continue;
    std::vector<int> chosen;
    std::vector<std::array<double, 2 * kPgPointNum>> pts;
    for (size_t f = 0; f < rec.faces.size(); ++f) {
      const json& jf = (*jfaces)[f];
      if (jf.value("src", std::string()) != "both") continue;
      if (number(jf, "agree", 1e9) > opt.maxAgree) continue;
      if (std::fabs(number(jf, "yaw_proxy", 1e9)) > opt.maxYaw) continue;
      if (number(jf, "iod", 0) < opt.minIod) continue;
      double a[68][2], b[68][2], l40[qel::fpf::kLandmarks][2];
      if (!bothTeachers(jf, a, b)) continue;
      qel::fpf::consensusFrom68(a, b, l40);
      std::array<double, 2 * kPgPointNum> p{};
      for (int i = 0; i < kPgPointNum; ++i) {
        p[2 * i] = l40[i][0] - 0.5;
        p[2 * i + 1] = l40[i][1] - 0.5;
      }
      chosen.push_back(int(f));
      pts.push_back(p);
    }
    if (chosen.empty()) continue;
    labelled += long(chosen.size());
    cascade::Luma luma;
    const std::string path = data + "/" + rec.file;
    if (!cascade::loadLuma(path, &luma, &error)) {
      std::fprintf(stderr, "PgTables: %s\n", error.c_str());
      return 1;
    }
    imageFnv.add(rec.file.data(), rec.file.size());
    fileChecksum(path, &imageFnv, &imageBytes);
    ++pictureCount;
    for (int flip = 0; flip <= (opt.mirror ? 1 : 0); ++flip) {
      Picture pic;
      pic.file = rec.file;
      pic.mirrored = flip != 0;
      pic.luma = luma;
      if (flip) {
        for (int y = 0; y < luma.height; ++y)
          std::reverse(pic.luma.pixels.begin() + size_t(y) * luma.width,
                       pic.luma.pixels.begin() + size_t(y + 1) * luma.width);
      }
      pic.chroma = qel::fpf::greyChroma(luma.width, luma.height);
      if (!qel::fpf::finderFor(finder, luma.width, luma.height).ok())
        return std::fprintf(stderr, "PgTables: no finder\n"), 1;
      if (!qel::fpf::wrapFrame(&pic.frame, pic.luma.pixels.data(), pic.chroma.data(), luma.width,
                               luma.height))
        return std::fprintf(stderr, "PgTables: cannot wrap %s\n", rec.file.c_str()), 1;
      std::vector<qel_kst_tak_FaceFinderFace> found;
      if (!finder->find(pic.frame, &found)) return std::fprintf(stderr, "PgTables: finder\n"), 1;
      const std::vector<eval::Box> foundBoxes = eval::labelledFrom(found, mapping);
      std::vector<eval::Box> allBoxes;
      for (const cascade::FaceLabel& f : rec.faces) {
        eval::Box b = eval::labelBox(f);
        if (flip) b = eval::Box{luma.width - b.right, b.top, luma.width - b.left, b.bottom};
        allBoxes.push_back(b);
      }
      const std::vector<int> match = eval::matchBoxes(allBoxes, foundBoxes, eval::kMatchIou);
      const size_t pictureIndex = pictures.size();
      bool used = false;
      for (size_t k = 0; k < chosen.size(); ++k) {
        const int m = match[size_t(chosen[k])];
        if (m < 0) continue;
        const qel_kst_tak_FaceFinderFace& ff = found[size_t(m)];
        Face face;
        face.picture = pictureIndex;
        face.box = qel::fpf::engineBox(ff);
        face.direction = ff.direction;
        for (int i = 0; i < kPgPointNum; ++i) {
          if (flip) {
            face.pts[i][0] = luma.width - 1 - pts[k][2 * kMirror[i]];
            face.pts[i][1] = pts[k][2 * kMirror[i] + 1];
          } else {
            face.pts[i][0] = pts[k][2 * i];
            face.pts[i][1] = pts[k][2 * i + 1];
          }
        }
        faces.push_back(face);
        used = true;
      }
      if (used) pictures.push_back(std::move(pic));
    }
  }
  // The frames point into the pictures' vectors: wrap them again now that
  // the pictures no longer move.
  for (Picture& pic : pictures) {
    uint8_t* planes[2] = {pic.luma.pixels.data(), pic.chroma.data()};
    qel_kst_tak_Image_init(&pic.frame, pic.luma.width, pic.luma.height, planes,
                           QEL_FORMAT_YUV420_SEMIPLANAR);
  }
  if (faces.size() < 100) {
    std::fprintf(stderr, "PgTables: only %zu faces found\n", faces.size());
    return 1;
  }
  std::fprintf(stderr,
               "PgTables: %ld labelled faces on %d pictures, %zu found (mirrors included)\n",
               labelled, pictureCount, faces.size());

  // The registration on its own heap.
  const int32_t bytes = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_PG);
  std::vector<uint8_t> memory(size_t(bytes > 0 ? bytes : 0));
  qel_kst_tak_Heap heap{};
  qel_kst_tak_construct_Heap(&heap, memory.data(), uint32_t(memory.size()));
  auto pg = std::make_unique<qel_kst_tak_FaceRegPG>();
  if (qel_kst_tak_construct_FaceRegPG(pg.get(), &heap) != QEL_OK ||
      qel_kst_tak_FaceRegPG_init(pg.get()) != QEL_OK) {
    std::fprintf(stderr, "PgTables: cannot build the registration\n");
    return 1;
  }

  qel::PgTemplateSet set30{}, set60{};
  std::vector<qel_kst_tak_Mvec6F32> firstFit(faces.size(), {32768, 0, 0, 0, 32768, 0});
  for (long round = 0; round <= opt.rounds; ++round) {
    SetSums s30, s60;
    s30.cropSize = 30;
    s60.cropSize = 60;
    std::vector<uint8_t> px30(900), px60(3600);
    qel_kst_tak_Image crop30{}, crop60{};
    qel_kst_tak_construct_Image(&crop30, nullptr);
    qel_kst_tak_construct_Image(&crop60, nullptr);
    qel_kst_tak_Image_init(&crop30, 30, 30, px30.data(), QEL_FORMAT_UINT8);
    qel_kst_tak_Image_init(&crop60, 60, 60, px60.data(), QEL_FORMAT_UINT8);
    qel_kst_tak_FaceFinderImage32 integral30{}, integral60{};
    std::vector<uint8_t> cutMemory(1 << 16);
    qel_kst_tak_Heap cutHeap{};
    qel_kst_tak_construct_Heap(&cutHeap, cutMemory.data(), uint32_t(cutMemory.size()));
    qel_kst_tak_construct_FaceFinderImage32(&integral30, &cutHeap);
    qel_kst_tak_construct_FaceFinderImage32(&integral60, &cutHeap);
    if (qel_kst_tak_FaceFinderImage32_init(&integral30, 30, 30) != QEL_OK ||
        qel_kst_tak_FaceFinderImage32_init(&integral60, 60, 60) != QEL_OK)
      return std::fprintf(stderr, "PgTables: no integral images\n"), 1;
    long failed = 0;
    for (size_t k = 0; k < faces.size(); ++k) {
      const Face& face = faces[k];
      const qel_kst_tak_Image& frame = pictures[face.picture].frame;
      // The registration measures the face model (and, with tables of an
      // earlier round, the first pass's fit).
      const QelResult rc =
          qel_kst_tak_FaceRegPG_process(pg.get(), &frame, &face.box, face.direction);
      if (rc != QEL_OK) {
        ++failed;
        continue;
      }
      const qel_kst_tak_Mvec6F32 faceModel = pg->module.faceModel;
      if (round > 0) firstFit[k] = pg->result.model1;
      qel_kst_tak_Mvec6F32 base = faceModel;
      base.a /= 2, base.b /= 2, base.d /= 2, base.e /= 2;
      qel_kst_tak_Mvec6F32 T = firstFit[k];
      T.c *= 2, T.f *= 2;
      qel_kst_tak_Mvec6F32 model60;
      qel_kst_tak_Mvec6F32_mult(&model60, &base, &T);
      // Cut as the matcher cuts them (pixels outside the frame are 0).
      if (qel_kst_tak_FaceRegPG_cropImage2(&crop30, &integral30, &frame, &faceModel,
                                           QEL_PG_CROP_NEAREST) != QEL_OK ||
          qel_kst_tak_FaceRegPG_cropImage2(&crop60, &integral60, &frame, &model60,
                                           QEL_PG_CROP_NEAREST) != QEL_OK) {
        ++failed;
        continue;
      }
      double uv30[kPgPointNum][2], uv60[kPgPointNum][2];
      for (int i = 0; i < kPgPointNum; ++i) {
        invert(faceModel, face.pts[i][0], face.pts[i][1], &uv30[i][0], &uv30[i][1]);
        invert(model60, face.pts[i][0], face.pts[i][1], &uv60[i][0], &uv60[i][1]);
      }
      s30.add(crop30, uv30);
      s60.add(crop60, uv60);
    }
    qel_kst_tak_destruct_FaceFinderImage32(&integral30);
    qel_kst_tak_destruct_FaceFinderImage32(&integral60);
    if (!s30.write(&set30) || !s60.write(&set60)) {
      std::fprintf(stderr, "PgTables: a template without faces\n");
      return 1;
    }
    std::fprintf(stderr, "PgTables: round %ld: %d faces cut, %ld failed\n", round, s30.posCount,
                 failed);
    // The next round registers with these tables.
    qel_kst_tak_FaceRegPG_Module& m = pg->module;
    QelResult rc = qel_kst_tak_FaceRegPG_Registrator_set(&m.registrator30, kPgPointNum,
                                                         set30.points, set30.widths, set30.heights,
                                                         set30.offsets, set30.values);
    rc |= qel_kst_tak_FaceRegPG_Registrator_set(&m.registrator60, kPgPointNum, set60.points,
                                                set60.widths, set60.heights, set60.offsets,
                                                set60.values);
    rc |= qel_kst_tak_FaceRegPG_Registrator_setSqrtTable(&m.registrator30, m.sqrtTable,
                                                         m.secondTable);
    rc |= qel_kst_tak_FaceRegPG_Registrator_setSqrtTable(&m.registrator60, m.sqrtTable,
                                                         m.secondTable);
    if (rc != QEL_OK) return std::fprintf(stderr, "PgTables: cannot load the tables\n"), 1;
  }
  qel_kst_tak_destruct_FaceRegPG(pg.get());

  std::ostringstream out;
  auto hex = [](uint64_t v) {
    std::ostringstream s;
    s << std::hex << std::setw(16) << std::setfill('0') << v;
    return s.str();
  };
  out << "// clang-format off\n"
      << "// PG registration template sets.  GENERATED by tools/pg/PgTables "
         "(tools/pg/PgTables.cpp);\n"
      << "// do not edit, run the generator.  The procedure is described at the top of the\n"
      << "// generator.\n//\n"
      << "// data: annotations.jsonl of the face data (" << annBytes << " bytes, FNV-1a 64 "
      << hex(annFnv.h) << "), split train\n"
      << "// pictures: " << pictureCount << " (" << imageBytes
      << " bytes, FNV-1a 64 over names and bytes " << hex(imageFnv.h) << ")\n"
      << "// parameters: src both, agree <= " << opt.maxAgree << ", |yaw_proxy| <= " << opt.maxYaw
      << ", iod >= " << opt.minIod << " px, at most " << opt.maxFaces << " faces, mirror "
      << opt.mirror << ", rounds " << opt.rounds << "\n"
      << "// faces: " << labelled << " labelled, " << faces.size()
      << " found by the finder (engine settings, boxes matched at IoU >= 0.4, mirrors included)\n\n"
      << "#include \"face/register/FaceRegPGTemplateData.h\"\n\nnamespace qel {\n\n";
  writeSet(out, "pgTemplates30", set30);
  writeSet(out, "pgTemplates60", set60);
  out << "}  // namespace qel\n";
  std::ofstream file(output);
  file << out.str();
  if (!file) {
    std::fprintf(stderr, "PgTables: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
