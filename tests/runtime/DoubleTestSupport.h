// What the software double's tests share: a seeded operand generator, so
// that a failing operand pair comes back on every run, and bit patterns
// printed in hex, as the failures report them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/Double.h"

namespace doubletest {

struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

inline std::string hex(qel::Double x) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(x));
  return text;
}

}  // namespace doubletest
