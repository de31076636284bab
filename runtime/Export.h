// Marks the functions and data that the library exports.  Everything else is
// compiled with hidden visibility, so the export list is exactly what is
// declared with QEL_API.
#pragma once

#define QEL_API extern "C" __attribute__((visibility("default")))
