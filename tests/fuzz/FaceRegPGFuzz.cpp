// PG registration on arbitrary frames, boxes and directions through the
// registration front, and its matching grids, group search and point mapping
// on arbitrary ranges, margins and models: every call answers a code without
// reading or writing outside its images and grids, and after each face the
// heap holds as much free space as before it.
#include <cstdint>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegPG.h"
#include "face/register/FaceRegPGRegistrator.h"
#include "face/register/FaceRegPGTemplate.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tests/fuzz/FuzzHeap.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzRegFrame.h"

namespace {

using fuzz::largestBlock;

struct Registration {
  std::vector<uint8_t> buffer;
  qel_kst_tak_Heap heap{};
  qel_kst_tak_FaceReg front{};
  uint32_t freeAfterInit = 0;
  Registration() : buffer(size_t(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_PG))) {
    qel_kst_tak_construct_Heap(&heap, buffer.data(), uint32_t(buffer.size()));
    if (qel_kst_tak_construct_FaceReg(&front, &heap, QEL_FACE_REG_TYPE_PG) != QEL_OK ||
        qel_kst_tak_FaceReg_init(&front) != QEL_OK)
      __builtin_trap();
    freeAfterInit = largestBlock(&heap, uint32_t(buffer.size()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Registration reg;
  fuzz::Input in(data, size);
  const fuzz::RegCase c = fuzz::readRegCase(in);

  fuzz::FuzzFrame frame;
  if (!frame.init(in, c, &reg.heap)) return 0;
  fuzz::FuzzFace face(c.side);
  fuzz::registerFace(&reg.front, frame, c, face);
  // A face's work is all given back.
  fuzz::requireBlock(&reg.heap, reg.freeAfterInit);

  // The grids and the group search of the 30 x 30 pass on a crop of the
  // fuzzed bytes, over arbitrary ranges, margins and models.
  auto* pg = static_cast<qel_kst_tak_FaceRegPG*>(reg.front.instance);
  qel_kst_tak_FaceRegPG_Module& m = pg->module;
  std::vector<uint8_t> cropPixels(900);
  fuzz::fillFrom(in, cropPixels.data(), cropPixels.size());
  qel_kst_tak_Image crop;
  qel_kst_tak_construct_Image(&crop, nullptr);
  qel_kst_tak_Image_init(&crop, 30, 30, cropPixels.data(), QEL_FORMAT_UINT8);
  qel_kst_tak_FaceFinderImage32 integral;
  qel_kst_tak_construct_FaceFinderImage32(&integral, &reg.heap);
  if (qel_kst_tak_FaceFinderImage32_init(&integral, 30, 30) == QEL_OK &&
      qel_kst_tak_FaceFinderImage32_set(&integral, &crop, 0, 0, 1) == QEL_OK) {
    qel_kst_tak_FaceRegPG_RegParam* param = &pg->result.param1;
    qel_kst_tak_FaceRegPG_RegParam_setParameter(param, &m.registrator30, &crop, &integral,
                                                qel::kPgActivePoints, 1);
    const qel_kst_tak_Mvec6F32 model{int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32()),
                                     int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32())};
    const int32_t r = in.range(0, 3);
    qel_kst_tak_FaceRegPG_Module_match(&m, &m.registrator30, param, &model, r,
                                       in.flag() ? QEL_PG_HYPOTHESIS_NUM : 0, m.hypotheses[0]);
    qel_kst_tak_Mvec6F32 out, aspect;
    int32_t error = 0;
    qel_kst_tak_FaceRegPG_Registrator_solveWithLSM4(&m.registrator30, param, &model, &out);
    qel_kst_tak_FaceRegPG_Registrator_calcTopologyError(&m.registrator30, param, &model);
    qel_kst_tak_FaceRegPG_Registrator_aspectRegistration(&m.registrator30, param, &out, &aspect,
                                                         &error);
    qel_kst_tak_FaceRegPG_MatchingResultArea2 area;
    qel_kst_tak_construct_FaceRegPG_MatchingResultArea2(&area, &reg.heap);
    const int32_t x0 = in.range(-40, 70), y0 = in.range(-40, 70);
    if (qel_kst_tak_FaceRegPG_MatchingResultArea2_init(&area, x0, y0, x0 + in.range(-2, 20),
                                                       y0 + in.range(-2, 20), in.range(-1, 4),
                                                       in.range(-1, 4)) == QEL_OK) {
      qel_kst_tak_FaceRegPG_Template_calcResidualArea2(&m.registrator30.templates[in.range(0, 19)],
                                                       &crop, &integral, &area);
    }
    qel_kst_tak_destruct_FaceRegPG_MatchingResultArea2(&area);
  }
  qel_kst_tak_destruct_FaceFinderImage32(&integral);
  fuzz::requireBlock(&reg.heap, reg.freeAfterInit);
  return 0;
}
