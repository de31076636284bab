// The built-in smile and blink tables on real validation faces of the face
// data, as the engine scores them: the library's own JPEG decoder, the
// registration front on the box where the face finder puts it, the aligned
// face, the smile scorer and then the blink scorer.  Runs alike on both ABIs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "face/register/BlinkDetect.h"
#include "face/register/FaceReg.h"
#include "face/register/SmileDetect.h"
#include "tests/align/JpegFrames.h"
#include "tests/face/register/AttrTestFaces.h"
#include "tests/face/register/FaceRegTestSupport.h"
#include "tests/face/register/FinderBoxes.h"

namespace {

// A label of -1 means the face isn't used for that class, so one face can count for smiles, for
// eyes, or for both.
struct ValFace {
  std::string file;
  double eyes[2][2];  // teachers' eye centres, image left first
  int smile = -1;     // GENKI ground truth
  int closed = -1;    // teachers' eyes label: 1 closed, 0 open
};

// Averages the six outline points of each eye per teacher, then over the teachers that have
// points. Returns false, leaving `eyes` unwritten, when neither has.
bool eyeCentres(const facereg::Json& face, double eyes[2][2]) {
  double acc[2][2] = {};
  int n = 0;
  for (const char* teacher : {"faceapi", "dlib"}) {
    double p[68][2];
    if (!facereg::teacher68(face.get(teacher), p)) continue;
    for (int e = 0; e < 2; ++e) {
      // In the 68-point scheme eye 0 has points 36 to 41 and eye 1 has 42 to 47; for e = 1, k = 0
      // the index is 36 + 6 = 42.
      for (int k = 0; k < 6; ++k)
        acc[e][0] += p[36 + 6 * e + k][0] / 6, acc[e][1] += p[36 + 6 * e + k][1] / 6;
    }
    ++n;
  }
  if (n == 0) return false;
  // n is the number of teachers found, so a face with only one keeps that teacher's centres
  // unscaled.
  for (int e = 0; e < 2; ++e) eyes[e][0] = acc[e][0] / n, eyes[e][1] = acc[e][1] / n;
  return true;
}

// Validation faces on JPEG pictures with one face that both teachers saw
// (src not crop_unverified): up to perClass of each smile class, every closed
// face and up to perClass open ones.
std::vector<ValFace> valFaces(size_t perClass) {
  std::vector<ValFace> out;
  std::ifstream in(facereg::facesDir() + "/annotations.jsonl");
  std::string line;
  size_t smiles[2] = {0, 0}, open = 0;
  // One JSON record per line. The file is read to its end even when the capped classes are full,
  // because closed faces have no cap.
  while (std::getline(in, line)) {
    facereg::Json rec;
    if (!facereg::JsonReader(line).read(&rec)) continue;
    const facereg::Json* split = rec.get("split");
    const facereg::Json* file = rec.get("file");
    const facereg::Json* faces = rec.get("faces");
    const facereg::Json* source = rec.get("source");
    // With exactly one face in the picture the labels can't belong to another one.
    if (split == nullptr || split->s != "val" || file == nullptr || faces == nullptr ||
        faces->items.size() != 1 || source == nullptr || source->s == "skimage_lfw") {
      continue;
    }
    // The length is tested first: size() - 4 is unsigned and would wrap for a shorter name.
    if (file->s.size() < 4 || file->s.compare(file->s.size() - 4, 4, ".jpg") != 0) continue;
    const facereg::Json& f = faces->items[0];
    const facereg::Json* src = f.get("src");
    if (src == nullptr || src->s == "crop_unverified") continue;
    ValFace v;
    v.file = file->s;
    if (!eyeCentres(f, v.eyes)) continue;
    const facereg::Json* gt = f.get("gt");
    const facereg::Json* smile = gt != nullptr ? gt->get("smile") : nullptr;
    if (smile != nullptr && smile->kind == facereg::Json::Number) {
      const int s = smile->n > 0.5 ? 1 : 0;
      // Once a smile class is full the label stays -1, but the face goes on and may still be taken
      // for its eyes.
      if (smiles[s] < perClass) v.smile = s, ++smiles[s];
    }
    const facereg::Json* eyes = f.get("eyes");
    if (eyes != nullptr && eyes->s == "closed") v.closed = 1;
    if (eyes != nullptr && eyes->s == "open" && open < perClass) v.closed = 0, ++open;
    if (v.smile >= 0 || v.closed >= 0) out.push_back(v);
  }
  return out;
}

// The share of (class 1, class 0) pairs in which the class 1 face scores higher, a tie counting
// half. Scores 200 and 90 against 90 and 10 give 1 + 1 + 0.5 + 1 = 3.5 of 4 pairs, or 0.875.
double auc(const std::vector<std::pair<int32_t, int>>& scored) {
  double pairs = 0, wins = 0;
  for (const auto& a : scored) {
    if (a.second != 1) continue;
    for (const auto& b : scored) {
      if (b.second != 0) continue;
      pairs += 1;
      wins += a.first > b.first ? 1.0 : a.first == b.first ? 0.5 : 0.0;
    }
  }
  // With one class empty there are no pairs; 0.5, the value of chance, avoids dividing by zero.
  return pairs > 0 ? wins / pairs : 0.5;
}

}  // namespace

// Checks the trained tables by how they separate the classes, not by exact scores, so new tables
// pass as long as they still tell the classes apart.
TEST(SmileBlinkVal, SmilesScoreAboveNeutralAndClosedEyesAboveOpen) {
  std::ifstream probe(facereg::facesDir() + "/annotations.jsonl");
  // The face data is optional: without the annotations the test is skipped, not failed.
  if (!probe) GTEST_SKIP() << "face data not found at " << facereg::facesDir();
  const std::vector<ValFace> faces = valFaces(60);
  ASSERT_GE(faces.size(), 120u);

  const uint32_t bytes = uint32_t(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF)) +
                         uint32_t(qel_kst_tak_SmileDetect_getBufferSize(QEL_SMILE_DETECT_RF)) +
                         uint32_t(qel_kst_tak_BlinkDetect_getBufferSize(QEL_BLINK_DETECT_RF));
  // One heap for the whole run, sized to the sum of the reported sizes, so blocks left behind by a
  // face would add up over the pictures.
  attrtest::TestHeap heap(bytes);
  qel_kst_tak_FaceReg reg;
  qel_kst_tak_SmileDetect smile;
  qel_kst_tak_BlinkDetect blink;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&reg, &heap.heap, QEL_FACE_REG_TYPE_FPF), QEL_OK);
  ASSERT_EQ(qel_kst_tak_construct_SmileDetect(&smile, &heap.heap, QEL_SMILE_DETECT_RF), QEL_OK);
  ASSERT_EQ(qel_kst_tak_construct_BlinkDetect(&blink, &heap.heap, QEL_BLINK_DETECT_RF), QEL_OK);

  std::vector<std::pair<int32_t, int>> smileScores, blinkScores;
  for (const ValFace& v : faces) {
    aligntest::GreyFrame grey;
    ASSERT_TRUE(aligntest::loadGreyJpeg(facereg::facesDir() + "/" + v.file, grey)) << v.file;
    // The number of chroma rows rounds up for an odd height: 201 luma rows need 101.
    std::vector<uint8_t> chroma(size_t(grey.width) * ((grey.height + 1) / 2) + 2, 128);
    qel_kst_tak_Image frame;
    qel_kst_tak_construct_Image(&frame, nullptr);
    uint8_t* planes[2] = {grey.pixels.data(), chroma.data()};
    ASSERT_EQ(qel_kst_tak_Image_init(&frame, grey.width, grey.height, planes,
                                     QEL_FORMAT_YUV420_SEMIPLANAR),
              QEL_OK);
    // A box where the finder puts one.
    const RectInt32 box = facereg::eyesBox(v.eyes);
    qel_kst_tak_FaceRegCoords coords;
    attrtest::TestFace face(60, 60);
    // The box comes from the labelled eyes, so a miss by the finder can't drop a face or change
    // its score.
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&reg, &frame, &box, 1), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&reg, &coords), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&reg, &frame, &face.image), QEL_OK);
    int32_t sc = -1, bc = -1;
    ASSERT_EQ(qel_kst_tak_SmileDetect_detectSmile(&smile, &face.image, &coords, &sc), QEL_OK);
    // Blink comes last because its scorer overwrites the aligned face.
    ASSERT_EQ(qel_kst_tak_BlinkDetect_detectBlink(&blink, &face.image, &coords, &bc), QEL_OK);
    // Pairs of score and class; faces without the label are left out, since mean and auc expect
    // classes 0 and 1.
    if (v.smile >= 0) smileScores.emplace_back(sc, v.smile);
    if (v.closed >= 0) blinkScores.emplace_back(bc, v.closed);
  }
  auto mean = [](const std::vector<std::pair<int32_t, int>>& s, int cls) {
    double sum = 0;
    int n = 0;
    for (const auto& p : s) {
      if (p.second == cls) sum += p.first, ++n;
    }
    return n > 0 ? sum / n : 0.0;
  };
  int closedCount = 0;
  // The class is 1 for closed and 0 for open, so the sum counts the closed faces.
  for (const auto& p : blinkScores) closedCount += p.second;
  std::printf(
      "smile: mean %.1f smiling, %.1f not, AUC %.3f on %zu faces; blink: mean %.1f closed, %.1f "
      "open, AUC %.3f (%d closed of %zu)\n",
      mean(smileScores, 1), mean(smileScores, 0), auc(smileScores), smileScores.size(),
      mean(blinkScores, 1), mean(blinkScores, 0), auc(blinkScores), closedCount,
      blinkScores.size());
  // The mean gap checks the size of the difference on the 0 to 255 scale, the AUC only the order
  // of the scores; a table could meet one and miss the other.
  EXPECT_GT(mean(smileScores, 1), mean(smileScores, 0) + 30);
  EXPECT_GT(auc(smileScores), 0.8);
  // Closed eyes are scarce, so the minimum is low; it also keeps the mean below from being taken
  // over an empty class, which would give 0.
  ASSERT_GE(closedCount, 3);
  EXPECT_GT(mean(blinkScores, 1), mean(blinkScores, 0) + 30);
  EXPECT_GT(auc(blinkScores), 0.7);
  qel_kst_tak_destruct_BlinkDetect(&blink);
  qel_kst_tak_destruct_SmileDetect(&smile);
  qel_kst_tak_destruct_FaceReg(&reg);
  EXPECT_TRUE(attrtest::allFree(heap.heap));
}
