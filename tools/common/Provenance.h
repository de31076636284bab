// Checksums of a generator's inputs for the provenance header of the tables
// it writes: 64-bit FNV-1a over the bytes, printed as 16 hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrilon_tools {

constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;

struct Fnv {
  uint64_t h;
  explicit Fnv(uint64_t start = kFnvStart) : h(start) {}
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  // The whole file; false when it cannot be opened.
  bool addFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    const std::string d = s.str();
    add(d.data(), d.size());
    return true;
  }
};

// The file into *fnv in 64 KiB pieces, its length added to *bytes; false
// when it cannot be opened.
inline bool fileChecksum(const std::string& path, Fnv* fnv, uint64_t* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    fnv->add(buf.data(), n);
    *bytes += n;
  }
  return true;
}

inline std::string hex64(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
  return s;
}

}  // namespace kestrilon_tools
