// Memory, string and integer routines of both libraries: fills, copies and
// comparisons of memory and NUL-terminated byte strings, the integer square
// root and in-place byte swaps.  The engine (qel_kst_tak_) and the codec (qel_)
// each export their own copy with identical results; the codec has three
// copy/fill routines more.  Sizes are 32-bit.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// Engine copy.
QEL_API void qel_kst_tak_custom_memset(void* dst, int32_t value, uint32_t count);
QEL_API int32_t qel_kst_tak_custom_memcmp(const void* a, const void* b, int32_t n);
QEL_API uint32_t qel_kst_tak_custom_strlen(const char* s);
QEL_API int32_t qel_kst_tak_custom_strcmp(const char* a, const char* b);
QEL_API int32_t qel_kst_tak_custom_stricmp(const char* a, const char* b);
QEL_API char* qel_kst_tak_custom_strcpy(char* dst, const char* src);
QEL_API char* qel_kst_tak_custom_strchr(const char* s, int32_t c);
QEL_API char* qel_kst_tak_custom_strrchr(const char* s, int32_t c);
QEL_API int32_t qel_kst_tak_isqrt(int32_t n);
QEL_API QelResult qel_kst_tak_swapbo2(void* p);
QEL_API QelResult qel_kst_tak_swapbo4(void* p);
QEL_API QelResult qel_kst_tak_swapbo8(void* p);

// Codec copy.
QEL_API void qel_custom_memset(void* dst, int32_t value, uint32_t count);
QEL_API int32_t qel_custom_memcmp(const void* a, const void* b, int32_t n);
QEL_API uint32_t qel_custom_strlen(const char* s);
QEL_API int32_t qel_custom_strcmp(const char* a, const char* b);
QEL_API int32_t qel_custom_stricmp(const char* a, const char* b);
QEL_API char* qel_custom_strcpy(char* dst, const char* src);
QEL_API char* qel_custom_strchr(const char* s, int32_t c);
QEL_API char* qel_custom_strrchr(const char* s, int32_t c);
QEL_API int32_t qel_isqrt(int32_t n);
QEL_API QelResult qel_swapbo2(void* p);
QEL_API QelResult qel_swapbo4(void* p);
QEL_API QelResult qel_swapbo8(void* p);

// Codec only.  Both copies move bytes strictly forward, so a copy into an
// overlapping region behind its source repeats the source's leading bytes;
// qel_custom_memcpy's callers still keep their regions apart.
QEL_API void qel_custom_memcpy(void* dst, const void* src, uint32_t n);
QEL_API QelResult qel_8bit_memcpy(void* dst, const void* src, uint32_t n);
QEL_API QelResult qel_8bit_memset(void* dst, int32_t value, uint32_t n);
