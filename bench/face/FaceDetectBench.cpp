// Face detection beside OpenCV's cascade detectors on the `val` split of the
// labelled face data: the library's finder at the group-photo engine's
// settings and haarcascade_frontalface_alt2, lbpcascade_frontalface_improved
// and haarcascade_profileface (run on the picture and on its mirror image,
// for both directions) at the same minimum face size (short side / 20) and
// the same scale step between window sizes as the finder's schedule, with
// the same matching rule (IoU >= 0.4 after each detector's box mapping, one
// to one).  Time per 1920 x 1080 frame on one thread (processor time of the
// thread, medians, the detectors taking turns run by run), as a ratio to
// ours: ours is the finder alone (start and every scan step on a frame laid
// out once, as the engine hands it one), the references their
// detectMultiScale calls on the same luminance.
//
//   bench_face_detect [--data DIR] [--cascades DIR] [--table FILE]
//                     [--summary FILE] [--repeats N] [--fit] [--finder-only]
//
// --fit measures each detector's box mapping on the `train` split instead.
// --finder-only times the finder alone on the timing frame, --repeats times
// and nothing else, for a profiler to watch (perf record bench_face_detect
// --finder-only --repeats 30).

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "face/detect/FaceFinderSchedule.h"
#include "tools/common/Options.h"
#include "tools/eval/FaceEvalCore.h"

namespace {

using namespace qel::eval;

struct Options {
  std::string data = KESTRILON_FACE_DATA;
  std::string cascades = "/usr/share/opencv4";
  std::string table;
  std::string summary;
  int repeats = 5;
  bool fit = false;
  bool finderOnly = false;
};

struct Reference {
  const char* name;
  const char* file;  // below the cascades directory
  bool bothDirections;
  BoxMapping mapping;  // measured with --fit on the `train` split
};

// Mappings measured with --fit (every fourth positive `train` picture,
// detections overlapping a label box by IoU >= 0.3 before mapping; the
// profile cascade in its own direction only: its mirrored pass is mapped on
// the mirror image).
const Reference kReferences[] = {
    {"OpenCV haarcascade_frontalface_alt2",
     "haarcascades/haarcascade_frontalface_alt2.xml",
     false,
     {0.0162, -0.0887, 1.0600, 1.0600}},
    {"OpenCV lbpcascade_frontalface_improved",
     "lbpcascades/lbpcascade_frontalface_improved.xml",
     false,
     {0.0173, 0.0060, 0.8263, 0.8263}},
    {"OpenCV haarcascade_profileface (+ mirrored)",
     "haarcascades/haarcascade_profileface.xml",
     true,
     {0.1971, -0.1254, 1.2981, 1.2968}},
};

// Reads the command line into o; -1 to go on, else the exit status.
int parse(int argc, char** argv, Options* o) {
  long repeats = o->repeats;
  kestrilon_tools::Options options(
      "bench_face_detect", "[options]",
      "The face finder beside the reference cascade detectors on the val split of the\n"
      "labelled face data: recall per yaw bin, false positives and time per frame.");
  options.text("--data", &o->data, "DIR", "the labelled face data")
      .text("--cascades", &o->cascades, "DIR", "the reference cascade files")
      .text("--table", &o->table, "FILE", "write the table as Markdown")
      .text("--summary", &o->summary, "FILE", "write the figures as tab-separated values")
      .integer("--repeats", &repeats, "N", "timing repeats")
      .flag("--fit", &o->fit, "measure how each detector's boxes sit on the label boxes")
      .flag("--finder-only", &o->finderOnly,
            "time only the finder on the timing frame (for a profiler)");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  if (repeats < 1) {
    std::fprintf(stderr, "bench_face_detect: --repeats must be at least 1\n");
    return 2;
  }
  o->repeats = int(repeats);
  return -1;
}

// Boxes of one pass in the label convention; boxes found on the mirror
// image are mapped there (the mapping describes a profile facing one way)
// and then mirrored back.
std::vector<Box> toLabelBoxes(const std::vector<cv::Rect>& rects, const BoxMapping& m,
                              int mirrorWidth) {
  std::vector<Box> out;
  for (const cv::Rect& r : rects) {
    Box b = m.toLabel(Box{double(r.x), double(r.y), double(r.x + r.width), double(r.y + r.height)});
    if (mirrorWidth > 0) b = Box{mirrorWidth - b.right, b.top, mirrorWidth - b.left, b.bottom};
    out.push_back(b);
  }
  return out;
}

// A detector over the reference cascade, its boxes already mapped; with
// bothDirections also over the mirror image, where a box that overlaps one
// of the first pass by the matching overlap is the same face and dropped.
// The ratio between neighbouring window sizes of the finder's schedule at
// the engine's accuracy (3): the references scan with the same step, so
// that both sides try windows as densely.
double finderScaleStep() {
  return 32768.0 / qel::faceScaleFactorOf(3);
}

DetectFn referenceDetector(std::shared_ptr<cv::CascadeClassifier> cascade, bool bothDirections,
                           BoxMapping mapping) {
  const double scaleStep = finderScaleStep();
  return [cascade, bothDirections, mapping, scaleStep](const Luma& p) {
    const cv::Mat image(p.height, p.width, CV_8UC1, const_cast<uint8_t*>(p.pixels.data()));
    const int minSide = std::min(p.width, p.height) / 20;
    std::vector<cv::Rect> rects;
    cascade->detectMultiScale(image, rects, scaleStep, 3, 0, cv::Size(minSide, minSide));
    std::vector<Box> boxes = toLabelBoxes(rects, mapping, 0);
    if (!bothDirections) return boxes;
    cv::Mat mirrored;
    cv::flip(image, mirrored, 1);
    rects.clear();
    cascade->detectMultiScale(mirrored, rects, scaleStep, 3, 0, cv::Size(minSide, minSide));
    const size_t direct = boxes.size();
    for (const Box& m : toLabelBoxes(rects, mapping, p.width)) {
      bool same = false;
      for (size_t k = 0; k < direct; ++k) same = same || iou(boxes[k], m) >= kMatchIou;
      if (!same) boxes.push_back(m);
    }
    return boxes;
  };
}

// The finder at the engine's settings over one frame, for timing: the
// semi-planar frame (the picture's luminance, grey chroma) and the finder
// are made once, so that a timed run is the finder's work alone: fresh
// trackers, start and every scan step, as an attach runs them.
class FinderTiming {
 public:
  explicit FinderTiming(const Luma& frame)
      : luma_(frame.pixels),
        chroma_(size_t((frame.width + 1) / 2 * 2) * size_t((frame.height + 1) / 2), 128) {
    const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(frame.width, frame.height);
    if (bytes <= 0) return;
    memory_.assign(size_t(bytes), 0);
    qel_kst_tak_construct_Heap(&heap_, memory_.data(), uint32_t(bytes));
    uint8_t* planes[2] = {luma_.data(), chroma_.data()};
    qel_kst_tak_construct_Image(&image_, &heap_);
    QelResult code = qel_kst_tak_Image_init(&image_, frame.width, frame.height, planes,
                                            QEL_FORMAT_YUV420_SEMIPLANAR);
    code |= qel_kst_tak_construct_FaceFinder(&finder_, &heap_);
    code |=
        qel_kst_tak_FaceFinder_setMinDetectSize(&finder_, std::min(frame.width, frame.height) / 20);
    code |= qel_kst_tak_FaceFinder_setInclinationType(&finder_, 3);
    code |= qel_kst_tak_FaceFinder_setAccuracy(&finder_, 3);
    code |= qel_kst_tak_FaceFinder_setTrackStability(&finder_, 0);
    code |= qel_kst_tak_FaceFinder_setUseColorMode(&finder_, 0);
    code |= qel_kst_tak_FaceFinder_init(&finder_, frame.width, frame.height);
    ok_ = code == QEL_OK;
  }
  ~FinderTiming() {
    if (memory_.empty()) return;
    qel_kst_tak_destruct_FaceFinder(&finder_);
    qel_kst_tak_destruct_Heap(&heap_);
  }
  FinderTiming(const FinderTiming&) = delete;
  FinderTiming& operator=(const FinderTiming&) = delete;

  bool ok() const { return ok_; }
  // One detection; false when a step failed.
  bool run() {
    QelResult code = qel_kst_tak_FaceFinder_clearTracker(&finder_);
    code |= qel_kst_tak_FaceFinder_start(&finder_, &image_, 0);
    int32_t more = code == QEL_OK ? 1 : 0, step = 0;
    while (more == 1) code |= qel_kst_tak_FaceFinder_process(&finder_, &step, &more);
    return code == QEL_OK;
  }
  std::vector<Box> faces() {
    std::vector<Box> out;
    int32_t num = 0;
    qel_kst_tak_FaceFinder_getFaceNum(&finder_, &num);
    for (int32_t i = 0; i < num; ++i) {
      qel_kst_tak_FaceFinderFace f{};
      if (qel_kst_tak_FaceFinder_getFace(&finder_, i, &f) != QEL_OK) continue;
      out.push_back(Box{double(f.x), double(f.y), double(f.x + f.size), double(f.y + f.size)});
    }
    return out;
  }

 private:
  std::vector<uint8_t> luma_;
  std::vector<uint8_t> chroma_;
  std::vector<uint8_t> memory_;
  qel_kst_tak_Heap heap_{};
  qel_kst_tak_Image image_{};
  qel_kst_tak_FaceFinder finder_{};
  bool ok_ = false;
};

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Milliseconds of processor time this thread has used: the detectors run
// on the calling thread (OpenCV with its threads off), and a shared host
// that takes the processor away between runs does not count against them.
double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * double(t.tv_sec) + 1e-6 * double(t.tv_nsec);
}

// Median time of one detection on the frame: ours (the finder alone) first,
// then each reference of `references`, taking turns run by run, so that a
// change in the host's load falls on every detector alike.  Empty when
// ours fails or finds other faces than the evaluation's road does.
std::vector<double> timeInTurns(const Luma& frame, const std::vector<Detector>& references,
                                int repeats) {
  FinderTiming timing(frame);
  if (!timing.ok() || !timing.run()) return {};
  const std::vector<Box> road = finderDetector(nullptr)(frame);
  const std::vector<Box> alone = timing.faces();
  bool same = road.size() == alone.size();
  for (size_t i = 0; same && i < road.size(); ++i) {
    same = road[i].left == alone[i].left && road[i].top == alone[i].top &&
           road[i].right == alone[i].right && road[i].bottom == alone[i].bottom;
  }
  if (!same) return {};
  for (const Detector& d : references) d.detect(frame);  // warms caches and per-size state
  std::vector<std::vector<double>> ms(references.size() + 1);
  for (int r = 0; r < std::max(1, repeats); ++r) {
    double t0 = threadMs();
    if (!timing.run()) return {};
    ms[0].push_back(threadMs() - t0);
    for (size_t d = 0; d < references.size(); ++d) {
      t0 = threadMs();
      references[d].detect(frame);
      ms[d + 1].push_back(threadMs() - t0);
    }
  }
  std::vector<double> out;
  for (const auto& m : ms) out.push_back(medianOf(m));
  return out;
}

// Ours first (the time ratios are to it).  For fitting, the references run
// unmapped and in their own direction only.
bool buildDetectors(const Options& o, std::vector<Detector>* out) {
  out->push_back(Detector{"ours (built-in cascades)", finderDetector(nullptr), finderMapping()});
  for (const Reference& r : kReferences) {
    auto cascade = std::make_shared<cv::CascadeClassifier>();
    const std::string path = o.cascades + "/" + r.file;
    if (!cascade->load(path)) {
      std::fprintf(stderr, "cannot load %s\n", path.c_str());
      return false;
    }
    out->push_back(Detector{r.name,
                            o.fit ? referenceDetector(cascade, false, BoxMapping{})
                                  : referenceDetector(cascade, r.bothDirections, r.mapping),
                            BoxMapping{}});
  }
  return true;
}

// The pictures and faces behind the table, and whether the built-in
// cascades can find anything yet.
std::string notes(const EvalResult& any) {
  std::string out = std::to_string(any.positiveImages + any.negativeImages) + " pictures (" +
                    std::to_string(any.negativeImages) + " face-free), " +
                    std::to_string(any.all.faces) + " faces; per yaw bin:";
  for (int b = 0; b < kYawBinCount; ++b) {
    out +=
        std::string(b == 0 ? " " : ", ") + yawBinName(b) + " " + std::to_string(any.bins[b].faces);
  }
  out += " (" + std::to_string(any.all.fromProxy) + " binned by the landmark proxy); per tilt bin:";
  for (int b = 0; b < kTiltBinCount; ++b) {
    out += std::string(b == 0 ? " " : ", ") + tiltBinName(b) + " " +
           std::to_string(any.tiltBins[b].faces);
  }
  out += ".\n";
  char step[160];
  std::snprintf(step, sizeof step,
                "Every detector scans window sizes %.4f apart (the finder's schedule), from "
                "short side / 20 up.\n",
                finderScaleStep());
  out += step;
  qel_kst_tak_FaceFinderCascadeSet builtIn{};
  qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&builtIn);
  std::string untrained;
  for (int c = 0; c < 3; ++c) {
    if (cascadeRejectsAll(builtIn, c)) {
      untrained += (untrained.empty() ? "" : ", ") + std::to_string(c + 1);
    }
  }
  if (!untrained.empty()) {
    out += "Built-in cascades " + untrained +
           " still hold untrained stages, which reject every window.\n";
  }
  return out;
}

int runFit(const std::vector<ImageRecord>& records, const Options& o,
           const std::vector<Detector>& detectors) {
  int n = 0;
  const RecordFilter sample = [&n](const ImageRecord& r) {
    return r.split == "train" && !r.negative && n++ % 4 == 0;
  };
  std::vector<MappingFit> fits;
  std::string error;
  if (!fitMappings(records, o.data, sample, detectors, 0.3, &fits, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (size_t d = 0; d < detectors.size(); ++d) {
    const MappingFit& f = fits[d];
    std::printf("%s: %d faces, dx %+.4f dy %+.4f sw %.4f sh %.4f\n", detectors[d].name.c_str(),
                f.pairs, f.mapping.dx, f.mapping.dy, f.mapping.sw, f.mapping.sh);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int status = parse(argc, argv, &o);
  if (status >= 0) return status;
  cv::setNumThreads(0);
  std::vector<ImageRecord> records;
  std::string error;
  if (!qel::cascade::loadAnnotations(o.data + "/annotations.jsonl", &records, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (o.finderOnly) {
    Luma frame;
    if (!timingFrame(records, o.data, &frame, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const std::vector<double> ms = timeInTurns(frame, {}, o.repeats);
    if (ms.empty()) {
      std::fprintf(stderr, "the finder failed on the timing frame or found other faces there\n");
      return 1;
    }
    std::printf("finder alone per 1920 x 1080 frame: %.1f ms (median of %d)\n", ms[0], o.repeats);
    return 0;
  }
  std::vector<Detector> detectors;
  if (!buildDetectors(o, &detectors)) return 1;
  if (o.fit) return runFit(records, o, detectors);

  std::vector<EvalResult> results;
  const RecordFilter val = [](const ImageRecord& r) { return r.split == "val"; };
  if (!evaluate(records, o.data, val, detectors, &results, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Luma frame;
  if (!timingFrame(records, o.data, &frame, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::vector<Detector> references(detectors.begin() + 1, detectors.end());
  const std::vector<double> ms = timeInTurns(frame, references, o.repeats);
  if (ms.empty()) {
    std::fprintf(stderr, "the finder failed on the timing frame or found other faces there\n");
    return 1;
  }
  for (size_t d = 0; d < detectors.size(); ++d) results[d].msPerFrame = ms[d];
  const std::string table =
      formatTable(results, true) + "\n" + formatTiltTable(results) + "\n" + notes(results[0]);
  std::printf("%s", table.c_str());
  if (!o.table.empty()) {
    std::ofstream out(o.table);
    out << table;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", o.table.c_str());
      return 1;
    }
  }
  if (!o.summary.empty() && !writeSummary(o.summary, results, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
