#include "runtime/Memory_sse2.h"

#include <emmintrin.h>

namespace qel {

namespace {

void storeBlock(uint8_t* dst, __m128i v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(dst), v);
}
__m128i loadBlock(const uint8_t* src) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
}

}  // namespace

// Four blocks per step keep the store unit busy on long fills.
void fillBlocks16(uint8_t* dst, uint32_t pattern, uint32_t blocks) {
  const __m128i v = _mm_set1_epi32(static_cast<int>(pattern));
  for (; blocks >= 4; blocks -= 4, dst += 64) {
    storeBlock(dst, v);
    storeBlock(dst + 16, v);
    storeBlock(dst + 32, v);
    storeBlock(dst + 48, v);
  }
  for (; blocks != 0; --blocks, dst += 16) storeBlock(dst, v);
}

// Each block is loaded right before it is stored, never several loads ahead:
// with regions more than 16 bytes apart a block then reads only bytes that
// are final, as a byte-by-byte forward copy would.
void copyBlocks16(uint8_t* dst, const uint8_t* src, uint32_t blocks) {
  for (; blocks >= 4; blocks -= 4, dst += 64, src += 64) {
    storeBlock(dst, loadBlock(src));
    storeBlock(dst + 16, loadBlock(src + 16));
    storeBlock(dst + 32, loadBlock(src + 32));
    storeBlock(dst + 48, loadBlock(src + 48));
  }
  for (; blocks != 0; --blocks, dst += 16, src += 16) storeBlock(dst, loadBlock(src));
}

}  // namespace qel
