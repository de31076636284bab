#include "runtime/Memory.h"

#include <cstring>
#include <utility>

#include "runtime/Memory_sse2.h"

// Every routine is written once below; the engine and codec entry points at the
// end of the file only forward to it.
namespace {

uintptr_t addressOf(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Aligned 32-bit store and copy; memcpy keeps them free of aliasing rules and
// compiles to one move.
void storeWord(uint8_t* dst, uint32_t word) {
  std::memcpy(dst, &word, 4);
}
void copyWord(uint8_t* dst, const uint8_t* src) {
  std::memcpy(dst, src, 4);
}

// ---- fill -----------------------------------------------------------------

// Bytes up to a 4-byte boundary, words up to a 16-byte boundary, 16-byte
// blocks, then the remaining words and bytes.
void fillBytes(uint8_t* dst, uint8_t value, uint32_t count) {
  for (; count != 0 && (addressOf(dst) & 3) != 0; --count) *dst++ = value;
  const uint32_t word = value * 0x01010101u;
  uint32_t words = count >> 2;
  for (; words != 0 && (addressOf(dst) & 15) != 0; --words, dst += 4) storeWord(dst, word);
  const uint32_t blocks = words >> 2;
  qel::fillBlocks16(dst, word, blocks);
  dst += blocks * 16u;
  for (words &= 3; words != 0; --words, dst += 4) storeWord(dst, word);
  for (count &= 3; count != 0; --count) *dst++ = value;
}

// ---- forward copy ---------------------------------------------------------

// Copies from the lowest address up, each unit read before it is written, so
// an overlapping copy gives the same bytes as a byte-by-byte loop.
void copySmall(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (((addressOf(dst) | addressOf(src)) & 3) == 0) {
    // Both on word boundaries: their distance is 0 or at least one word, so
    // word moves keep the byte-by-byte result.
    for (; n >= 4; n -= 4, dst += 4, src += 4) copyWord(dst, src);
  }
  for (; n != 0; --n) *dst++ = *src++;
}

// 16-byte blocks into an aligned destination when the regions are more than
// 16 bytes apart (a block then never reads bytes that it writes), the edges and
// everything else through copySmall.
void copyForward(uint8_t* dst, const uint8_t* src, uint32_t n) {
  const uintptr_t d = addressOf(dst);
  const uintptr_t s = addressOf(src);
  const uintptr_t distance = d > s ? d - s : s - d;
  const uint32_t head = static_cast<uint32_t>(-d & 15);
  if (distance > 16 && n >= head + 16) {
    copySmall(dst, src, head);
    dst += head;
    src += head;
    n -= head;
    const uint32_t blocks = n >> 4;
    qel::copyBlocks16(dst, src, blocks);
    dst += blocks * 16u;
    src += blocks * 16u;
    n &= 15;
  }
  copySmall(dst, src, n);
}

// ---- comparisons and strings ----------------------------------------------

int32_t sign(int32_t a, int32_t b) {
  return a < b ? -1 : 1;
}

// Unsigned bytes; a count of 0 or below compares nothing.
int32_t compareMemory(const void* a, const void* b, int32_t n) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return sign(pa[i], pb[i]);
  }
  return 0;
}

uint32_t stringLength(const char* s) {
  if (s == nullptr) return 0;
  uint32_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Bytes compare as signed 8-bit values, so 0x80..0xFF sort below 0x00..0x7F.
int32_t signedByte(char c) {
  return static_cast<int8_t>(c);
}

// Only the capital letters 0x41..0x5A fold; every other byte stays as it is.
int32_t foldedByte(char c) {
  const int32_t v = signedByte(c);
  return v >= 0x41 && v <= 0x5A ? (v | 0x20) : v;
}

template <int32_t (*kByte)(char)>
int32_t compareStrings(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int32_t ca = kByte(*a);
    const int32_t cb = kByte(*b);
    if (ca != cb) return sign(ca, cb);
    if (ca == 0) return 0;
  }
}

char* copyString(char* dst, const char* src) {
  char* d = dst;
  while ((*d++ = *src++) != '\0') {
  }
  return dst;
}

// The terminator is not part of the search, so c == 0 finds nothing.
char* findFirst(const char* s, int32_t c) {
  const uint32_t len = stringLength(s);
  const auto wanted = static_cast<uint8_t>(c);
  for (uint32_t i = 0; i < len; ++i) {
    if (static_cast<uint8_t>(s[i]) == wanted) return const_cast<char*>(s + i);
  }
  return nullptr;
}

char* findLast(const char* s, int32_t c) {
  const auto wanted = static_cast<uint8_t>(c);
  for (uint32_t i = stringLength(s); i != 0; --i) {
    if (static_cast<uint8_t>(s[i - 1]) == wanted) return const_cast<char*>(s + i - 1);
  }
  return nullptr;
}

// ---- integers ---------------------------------------------------------------

// Floor of the square root by Newton's method from a power of two at or above
// the root.  A negative n has no real root; it gives 0.
int32_t squareRoot(int32_t n) {
  if (n <= 0) return 0;
  int32_t x = 1;
  if (n > 1) {
    int32_t d = n;
    do {
      d >>= 1;
      x <<= 1;
    } while (x < d);
  }
  for (;;) {
    const int32_t y = (n / x + x) >> 1;
    if (y >= x) return x;
    x = y;
  }
}

template <int kBytes>
QelResult reverseBytes(void* p) {
  if (p == nullptr) return QEL_ERROR_PARAM;
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < kBytes / 2; ++i) std::swap(b[i], b[kBytes - 1 - i]);
  return QEL_OK;
}

}  // namespace

// ---- engine entry points ------------------------------------------------------

QEL_API void qel_kst_tak_custom_memset(void* dst, int32_t value, uint32_t count) {
  fillBytes(static_cast<uint8_t*>(dst), static_cast<uint8_t>(value), count);
}
QEL_API int32_t qel_kst_tak_custom_memcmp(const void* a, const void* b, int32_t n) {
  return compareMemory(a, b, n);
}
QEL_API uint32_t qel_kst_tak_custom_strlen(const char* s) {
  return stringLength(s);
}
QEL_API int32_t qel_kst_tak_custom_strcmp(const char* a, const char* b) {
  return compareStrings<signedByte>(a, b);
}
QEL_API int32_t qel_kst_tak_custom_stricmp(const char* a, const char* b) {
  return compareStrings<foldedByte>(a, b);
}
QEL_API char* qel_kst_tak_custom_strcpy(char* dst, const char* src) {
  return copyString(dst, src);
}
QEL_API char* qel_kst_tak_custom_strchr(const char* s, int32_t c) {
  return findFirst(s, c);
}
QEL_API char* qel_kst_tak_custom_strrchr(const char* s, int32_t c) {
  return findLast(s, c);
}
QEL_API int32_t qel_kst_tak_isqrt(int32_t n) {
  return squareRoot(n);
}
QEL_API QelResult qel_kst_tak_swapbo2(void* p) {
  return reverseBytes<2>(p);
}
QEL_API QelResult qel_kst_tak_swapbo4(void* p) {
  return reverseBytes<4>(p);
}
QEL_API QelResult qel_kst_tak_swapbo8(void* p) {
  return reverseBytes<8>(p);
}

// ---- codec entry points -------------------------------------------------------

QEL_API void qel_custom_memset(void* dst, int32_t value, uint32_t count) {
  fillBytes(static_cast<uint8_t*>(dst), static_cast<uint8_t>(value), count);
}
QEL_API int32_t qel_custom_memcmp(const void* a, const void* b, int32_t n) {
  return compareMemory(a, b, n);
}
QEL_API uint32_t qel_custom_strlen(const char* s) {
  return stringLength(s);
}
QEL_API int32_t qel_custom_strcmp(const char* a, const char* b) {
  return compareStrings<signedByte>(a, b);
}
QEL_API int32_t qel_custom_stricmp(const char* a, const char* b) {
  return compareStrings<foldedByte>(a, b);
}
QEL_API char* qel_custom_strcpy(char* dst, const char* src) {
  return copyString(dst, src);
}
QEL_API char* qel_custom_strchr(const char* s, int32_t c) {
  return findFirst(s, c);
}
QEL_API char* qel_custom_strrchr(const char* s, int32_t c) {
  return findLast(s, c);
}
QEL_API int32_t qel_isqrt(int32_t n) {
  return squareRoot(n);
}
QEL_API QelResult qel_swapbo2(void* p) {
  return reverseBytes<2>(p);
}
QEL_API QelResult qel_swapbo4(void* p) {
  return reverseBytes<4>(p);
}
QEL_API QelResult qel_swapbo8(void* p) {
  return reverseBytes<8>(p);
}

QEL_API void qel_custom_memcpy(void* dst, const void* src, uint32_t n) {
  copyForward(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
}
QEL_API QelResult qel_8bit_memcpy(void* dst, const void* src, uint32_t n) {
  copyForward(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
  return QEL_OK;
}
QEL_API QelResult qel_8bit_memset(void* dst, int32_t value, uint32_t n) {
  fillBytes(static_cast<uint8_t*>(dst), static_cast<uint8_t>(value), n);
  return QEL_OK;
}
