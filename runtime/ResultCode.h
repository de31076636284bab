// Result codes shared by every module of both libraries.  0 is success; codes
// with the top bit set are errors, 0x1000000x are warnings that do not stop the
// work, and 1, 2 and 4 are statuses.  Codes of successive steps are OR-ed.
#pragma once

#include <cstdint>

using QelResult = uint32_t;

enum : QelResult {
  QEL_OK = 0,
  QEL_IN_PROGRESS = 1,
  QEL_TASK_CANCELLED = 2,
  QEL_TIMEOUT = 4,
  QEL_WARN_MAX_FACE_NUM = 0x10000001u,
  QEL_WARN_FACE_DETECT = 0x10000002u,
  QEL_WARN_TARGET_FULL = 0x10000004u,
  QEL_ERROR_GENERAL = 0x80000000u,
  QEL_ERROR_PARAM = 0x80000001u,
  QEL_ERROR_STATE = 0x80000002u,
  QEL_ERROR_MALLOC = 0x80000004u,
  QEL_ERROR_IO = 0x80000008u,
  QEL_ERROR_UNSUPPORTED = 0x80000010u,
  QEL_ERROR_NOT_FOUND = 0x80000020u,
  QEL_ERROR_SYSTEM = 0xC0000000u,
};

// True for codes that stop the work (top bit set).
constexpr bool qelFailed(QelResult code) {
  return (code & 0x80000000u) != 0;
}
