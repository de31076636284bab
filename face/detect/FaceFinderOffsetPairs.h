// Integral-image offsets read two at a time.  The tree walk and the cascade
// runs are bound by load slots: every feature reads eight offsets and then
// the eight entries they point to.  On 64-bit x86 two neighbouring offsets
// come in one 64-bit load and are split in registers, which frees four load
// slots per feature for the entries; the empty asm statement keeps the
// compiler from turning the wide load back into two narrow ones.  Elsewhere
// the offsets are read one by one.  The values are the same either way.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel {

struct OffsetPair {
  int32_t first;
  int32_t second;
};

// o[0] and o[1].
inline OffsetPair offsetPair(const int32_t* o) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  uint64_t v;
  std::memcpy(&v, o, sizeof v);
  asm("" : "+r"(v));
  return OffsetPair{static_cast<int32_t>(static_cast<uint32_t>(v)), static_cast<int32_t>(v >> 32)};
#else
  return OffsetPair{o[0], o[1]};
#endif
}

}  // namespace qel
