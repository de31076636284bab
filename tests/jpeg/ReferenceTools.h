// Running the independent reference tools of the encoder and Exif tests
// (djpeg, cjpeg, exiftool): availability, a command's exit code with its
// standard output and standard error, and PNM pictures.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace reference_tools {

// The tools are used on the 64-bit builds only.
inline bool wideBuild() {
  return sizeof(void*) == 8;
}

inline bool available(const std::string& tool) {
  return std::system(("command -v " + tool + " > /dev/null 2>&1").c_str()) == 0;
}

struct Tool {
  int code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string slurp(std::FILE* f) {
  std::string s;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
  return s;
}

// A mkstemp pattern for a file named stem-XXXXXX in the temporary
// directory ($TMPDIR, else /tmp), NUL-terminated.
inline std::vector<char> tempPattern(const char* stem) {
  const char* base = std::getenv("TMPDIR");
  const std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + stem + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return name;
}

// Runs a shell command line.
inline Tool run(const std::string& command) {
  Tool t;
  std::vector<char> errName = tempPattern("kestrilon-tool");
  char* errPath = errName.data();
  const int fd = mkstemp(errPath);
  if (fd < 0) return t;
  close(fd);
  std::FILE* p = popen(("{ " + command + " ; } 2> '" + errPath + "'").c_str(), "r");
  if (p == nullptr) return t;
  t.out = slurp(p);
  const int status = pclose(p);
  t.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (std::FILE* e = std::fopen(errPath, "rb")) {
    t.err = slurp(e);
    std::fclose(e);
  }
  std::remove(errPath);
  return t;
}

// A binary PGM or PPM (P5, P6) with 8-bit samples.
struct Pnm {
  int32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

inline Pnm parsePnm(const std::string& data) {
  Pnm p;
  size_t at = 0;
  auto token = [&]() {
    while (at < data.size()) {
      if (data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
      } else if (data[at] == ' ' || data[at] == '\n' || data[at] == '\r' || data[at] == '\t') {
        ++at;
      } else {
        break;
      }
    }
    const size_t start = at;
    while (at < data.size() && data[at] != ' ' && data[at] != '\n' && data[at] != '\r' &&
           data[at] != '\t')
      ++at;
    return data.substr(start, at - start);
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return p;
  p.channels = magic == "P5" ? 1 : 3;
  p.width = std::atoi(token().c_str());
  p.height = std::atoi(token().c_str());
  const int maxval = std::atoi(token().c_str());
  if (maxval != 255) return Pnm{};
  ++at;  // the single white-space byte after the header
  const size_t bytes = static_cast<size_t>(p.width) * p.height * p.channels;
  if (at + bytes > data.size()) return Pnm{};
  p.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + bytes));
  return p;
}

inline std::string pnmBytes(int32_t w, int32_t h, int32_t channels,
                            const std::vector<uint8_t>& pixels) {
  std::string s =
      (channels == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  s.append(pixels.begin(), pixels.end());
  return s;
}

}  // namespace reference_tools
