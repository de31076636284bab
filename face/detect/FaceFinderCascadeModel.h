// The three built-in cascades of the face finder: constant model tables
// generated into FaceFinderCascadeModel.cpp by tools/FaceCascadeTables.
#pragma once

#include "face/detect/FaceFinderCascadeData.h"

namespace qel {

// Cascade 1 (facing the camera), 2 (turned) and 3 (turned further).
extern const qel_kst_tak_FaceFinderCascadeDesc kFaceCascadeModels[3];

}  // namespace qel
