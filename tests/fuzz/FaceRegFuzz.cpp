// Face registration on arbitrary frames, boxes, directions and aligned-face
// sizes, and face clipping through arbitrary models: every call answers a
// code without reading or writing outside its images, and the heap holds the
// same free space after each face as before it.
#include <cstdint>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegClip.h"
#include "face/register/FaceRegClipKernel.h"
#include "face/register/FaceRegFPF.h"
#include "face/register/FaceRegFPFSearch.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tests/fuzz/FuzzHeap.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzRegFrame.h"

namespace {

struct Registration {
  std::vector<uint8_t> buffer;
  qel_kst_tak_Heap heap{};
  qel_kst_tak_FaceReg front{};
  Registration() : buffer(size_t(qel_kst_tak_FaceReg_getBufferSize(3))) {
    qel_kst_tak_construct_Heap(&heap, buffer.data(), uint32_t(buffer.size()));
    qel_kst_tak_construct_FaceReg(&front, &heap, 3);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Registration reg;
  if (reg.front.instanceBlock == nullptr) __builtin_trap();
  fuzz::Input in(data, size);
  qel::fpfForcePortableSearch(in.flag());
  qel::faceClipForcePortable(in.flag());
  const fuzz::RegCase c = fuzz::readRegCase(in);
  const qel_kst_tak_Mvec6F32 model{int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32()),
                                   int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32())};

  fuzz::FuzzFrame frame;
  if (!frame.init(in, c, &reg.heap)) return 0;
  fuzz::FuzzFace face(c.side);
  fuzz::registerFace(&reg.front, frame, c, face);
  qel_kst_tak_FaceRegSG_clipFace(&face.image, &frame.image, &model);
  // Nothing stays allocated after a face: the heap, sized by getBufferSize,
  // still has the work block of the next one.
  fuzz::requireBlock(&reg.heap, uint32_t(qel::fpfWorkBytes()));
  return 0;
}
