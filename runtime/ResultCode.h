// Result codes shared by every module of both libraries.  0 is success; codes
// with the top bit set are errors, 0x1000000x are warnings that do not stop the
// work, and 1, 2 and 4 are statuses.  Codes of successive steps are OR-ed.
#pragma once

#include <cstdint>

#include "include/quelta_types.h"

// The codes the public APIs answer are defined once, in the public header;
// the statuses 2 and 4 stay inside the library.
using QelResult = quelta_Result;

enum : QelResult {
  QEL_OK = QUELTA_OK,
  QEL_IN_PROGRESS = QUELTA_IN_PROGRESS,
  QEL_TASK_CANCELLED = 2,
  QEL_TIMEOUT = 4,
  QEL_WARN_MAX_FACE_NUM = QUELTA_WARN_MAX_FACE_NUM,
  QEL_WARN_FACE_DETECT = QUELTA_WARN_FACE_DETECT,
  QEL_WARN_TARGET_FULL = QUELTA_WARN_TARGET_FULL,
  QEL_ERROR_GENERAL = QUELTA_ERROR_GENERAL,
  QEL_ERROR_PARAM = QUELTA_ERROR_PARAM,
  QEL_ERROR_STATE = QUELTA_ERROR_STATE,
  QEL_ERROR_MALLOC = QUELTA_ERROR_MALLOC,
  QEL_ERROR_IO = QUELTA_ERROR_IO,
  QEL_ERROR_UNSUPPORTED = QUELTA_ERROR_UNSUPPORTED,
  QEL_ERROR_NOT_FOUND = QUELTA_ERROR_NOT_FOUND,
  QEL_ERROR_SYSTEM = QUELTA_ERROR_SYSTEM,
};

// True for codes that stop the work (top bit set).
constexpr bool qelFailed(QelResult code) {
  return (code & 0x80000000u) != 0;
}
