// Frame attach: copy the frame into the next slot, find its faces with fresh
// trackers, register and score every kept face, and measure the frame's
// motion against the first attached frame.
#include <algorithm>

#include "engine/Kestrilon.h"
#include "engine/KestrilonCore.h"
#include "image/ImageCopy.h"
#include "image/ImageShrink.h"

namespace qel {
namespace {

using Engine = qel_kst_tak_Kestrilon;
using Image = qel_kst_tak_Image;
using Face = qel_kst_tak_FaceFinderFace;
using FrameInfo = qel_kst_tak_KestrilonFrameInfo;

// Planes a format uses and the bytes of one row of plane i.
int32_t planeCount(int32_t format) {
  if (qel_kst_tak_Image_isYuvPlanar(format)) return 3;
  if (qel_kst_tak_Image_isYuvSemiplanar(format) || qel_kst_tak_Image_isYvuSemiplanar(format)) {
    return 2;
  }
  return 1;
}

uint32_t rowBytes(int32_t width, int32_t format, int32_t plane, int32_t planes) {
  if (planes == 1) return qel_kst_tak_Image_getSize(width, 1, format, QEL_IMAGE_SIZE_WHOLE);
  if (plane == 0) return qel_kst_tak_Image_getSize(width, 1, format, QEL_IMAGE_SIZE_Y);
  if (planes == 2) return qel_kst_tak_Image_getSize(width, 1, format, QEL_IMAGE_SIZE_CHROMA);
  return qel_kst_tak_Image_getSize(width, 1, format,
                                   plane == 1 ? QEL_IMAGE_SIZE_U : QEL_IMAGE_SIZE_V);
}

// A frame the engine can take: the engine's size and input format, every
// plane the format uses present, and pitches that hold a row.
bool frameUsable(const Engine& e, const Image* image) {
  if (image == nullptr || image->width != e.width || image->height != e.height ||
      image->format != e.inputFormat) {
    return false;
  }
  const int32_t planes = planeCount(image->format);
  uint8_t* const addresses[3] = {image->plane0, image->plane1, image->plane2};
  const int32_t pitches[3] = {image->pitch0, image->pitch1, image->pitch2};
  for (int32_t i = 0; i < planes; ++i) {
    const uint32_t row = rowBytes(image->width, image->format, i, planes);
    if (addresses[i] == nullptr || row == 0 || row == QEL_IMAGE_SIZE_OVERFLOW || pitches[i] < 0 ||
        uint32_t(pitches[i]) < row) {
      return false;
    }
  }
  return true;
}

// Registers and scores the kept faces of the frame in slot s; the OR of
// every face's codes.
QelResult scoreFaces(Engine& e, int32_t s) {
  FrameInfo& info = *e.frameInfos[s];
  Image aligned;
  qel_kst_tak_construct_Image(&aligned, e.heap);
  if (qel_kst_tak_Image_init(&aligned, QEL_KESTRILON_ALIGNED_FACE_SIZE,
                             QEL_KESTRILON_ALIGNED_FACE_SIZE, nullptr,
                             QEL_FORMAT_UINT8) != QEL_OK) {
    qel_kst_tak_Image_init(&aligned, 0, 0, nullptr, QEL_FORMAT_NONE);
    return QEL_ERROR_MALLOC;
  }
  QelResult rc = QEL_OK;
  for (int32_t i = 0; i < info.faceNum; ++i) {
    const Face& face = *info.faces[i];
    const RectInt32 box = kestrilonFaceBox(face);
    qel_kst_tak_FaceRegCoords landmarks{};
    rc |= qel_kst_tak_FaceReg_process(&e.faceReg, e.frames[s], &box, face.direction);
    rc |= qel_kst_tak_FaceReg_getAlignedCoords(&e.faceReg, &landmarks);
    rc |= qel_kst_tak_FaceReg_getAlignedFace(&e.faceReg, e.frames[s], &aligned);
    rc |= qel_kst_tak_SmileDetect_detectSmile(&e.smileDetect, &aligned, &landmarks, &info.smile[i]);
    rc |= qel_kst_tak_BlinkDetect_detectBlink(&e.blinkDetect, &aligned, &landmarks, &info.blink[i]);
  }
  qel_kst_tak_Image_init(&aligned, 0, 0, nullptr, QEL_FORMAT_NONE);
  return rc;
}

// Finds the faces of slot s and scores them; the face step's code.
QelResult findFaces(Engine& e, int32_t s) {
  FrameInfo& info = *e.frameInfos[s];
  qel_kst_tak_FaceFinder* finder = &e.faceFinder;
  if (qel_kst_tak_FaceFinder_clearTracker(finder) != QEL_OK ||
      qel_kst_tak_FaceFinder_start(finder, e.frames[s], 0) != QEL_OK) {
    return QEL_WARN_FACE_DETECT;  // the frame keeps faceNum -1
  }
  // Run to completion; a failing step does not stop the scan, but it is
  // reported.
  QelResult rc = QEL_OK;
  for (;;) {
    int32_t step = 0, more = 0;
    const QelResult stepCode = qel_kst_tak_FaceFinder_process(finder, &step, &more);
    if (qelFailed(stepCode)) rc |= stepCode;
    if (more == 0) break;
  }
  int32_t n = 0;
  QelResult keep = qel_kst_tak_FaceFinder_getFaceNum(finder, &n);
  const int32_t kept = std::clamp(n, 0, e.maxFaceNum);
  for (int32_t i = 0; i < kept; ++i) {
    keep |= qel_kst_tak_FaceFinder_getFace(finder, i, info.faces[i]);
  }
  info.faceNum = kept;
  if (keep != QEL_OK) return rc | QEL_ERROR_MALLOC;  // faces kept unscored
  return rc | scoreFaces(e, s);
}

// Luminance of the frame into the detector's level 0, then the measurement;
// the frame's model is the detector's result (the identity on failure).
QelResult measureMotion(Engine& e, const Image* image, int32_t s) {
  qel_kst_tak_MvecDetect& d = e.mvecDetect;
  QelResult rc = QEL_ERROR_STATE;
  if (d.inputImages != nullptr && e.mvecShrink > 0) {
    rc = qel_kst_tak_Image_toYUint8Shrink(&d.inputImages[0], image, &d.cropRect, e.mvecShrink);
    if (rc == QEL_OK) rc = qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr);
  }
  if (rc == QEL_OK) {
    qel_kst_tak_Mvec6F32_copy(&e.frameInfos[s]->mvec, &d.resultMvec);
  } else {
    qel_kst_tak_Mvec6F32_setIdentity(&e.frameInfos[s]->mvec);
  }
  return rc;
}

}  // namespace
}  // namespace qel

QEL_API QelResult qel_kst_tak_Kestrilon_attach(qel_kst_tak_Kestrilon* engine,
                                               const qel_kst_tak_Image* image) {
  using namespace qel;
  if (engine == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  if (!kestrilonReady(&e)) return QEL_ERROR_STATE;
  // Every slot taken: there is nowhere to put the frame, and it is not counted.
  if (e.imageNum >= e.maxImageNum) return QEL_ERROR_PARAM;
  if (!frameUsable(e, image)) return QEL_ERROR_PARAM;
  const int32_t s = e.imageNum;
  QelResult rc = qel_kst_tak_Image_copy(e.frames[s], image);
  if (rc == QEL_OK) {
    rc |= findFaces(e, s);
  } else {
    e.frameInfos[s]->faceNum = -1;
    rc |= QEL_WARN_FACE_DETECT;
  }
  rc |= measureMotion(e, image, s);
  e.imageNum = s + 1;
  return rc;
}

namespace qel {

QelResult kestrilonSeamAttach(qel_kst_tak_Kestrilon* engine, const KestrilonSeamFace* faces,
                              int32_t faceNum, const qel_kst_tak_Mvec6F32* mvec) {
  if (engine == nullptr || (faceNum > 0 && faces == nullptr)) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  if (!kestrilonReady(&e) || e.imageNum >= e.maxImageNum) return QEL_ERROR_STATE;
  const int32_t s = e.imageNum;
  FrameInfo& info = *e.frameInfos[s];
  if (faceNum < 0) {
    info.faceNum = -1;
  } else {
    info.faceNum = std::min(faceNum, e.maxFaceNum);
    for (int32_t i = 0; i < info.faceNum; ++i) {
      *info.faces[i] = faces[i].face;
      info.smile[i] = faces[i].smile;
      info.blink[i] = faces[i].blink;
    }
  }
  if (mvec != nullptr) {
    info.mvec = *mvec;
  } else {
    qel_kst_tak_Mvec6F32_setIdentity(&info.mvec);
  }
  e.imageNum = s + 1;
  return QEL_OK;
}

}  // namespace qel
