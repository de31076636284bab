// Text checkpoints of the view tree's threshold words: comment lines
// ("# ...", kept as the record of how the values were made), then one line
// per word, "name factor bias", every word exactly once, in any order.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "face/detect/FaceFinderViewTreeModel.h"

namespace qel::cascade {

struct ViewTreeCheckpoint {
  std::vector<std::string> comments;  // without the leading "# "
  FaceViewTreeThresholds values{};
};

inline bool parseTreeInt(const std::string& s, int32_t* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// False with a message for a line that is neither a comment nor a known
// word with two integers, a word given twice or a word missing.
inline bool parseViewTreeCheckpoint(const std::string& text, ViewTreeCheckpoint* out,
                                    std::string* error) {
  ViewTreeCheckpoint c;
  bool seen[kTreeWordCount] = {};
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '#') {
      c.comments.push_back(line.size() > 1 && line[1] == ' ' ? line.substr(2) : line.substr(1));
      continue;
    }
    std::istringstream words(line);
    std::string name, factor, bias, extra;
    words >> name >> factor >> bias;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (words >> extra) return *error = where + "more than a name and two values", false;
    int32_t k = 0;
    while (k < kTreeWordCount && name != faceTreeWordName(k)) ++k;
    if (k == kTreeWordCount) return *error = where + "unknown word '" + name + "'", false;
    if (seen[k]) return *error = where + "word '" + name + "' given twice", false;
    FaceTreeWord w{};
    if (!parseTreeInt(factor, &w.factor) || !parseTreeInt(bias, &w.bias)) {
      return *error = where + "factor and bias must be 32-bit integers", false;
    }
    seen[k] = true;
    c.values.words[k] = w;
  }
  for (int32_t k = 0; k < kTreeWordCount; ++k) {
    if (!seen[k]) return *error = std::string("word '") + faceTreeWordName(k) + "' missing", false;
  }
  *out = std::move(c);
  return true;
}

inline bool loadViewTreeCheckpoint(const std::string& path, ViewTreeCheckpoint* out,
                                   std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return *error = "cannot read " + path, false;
  std::ostringstream s;
  s << in.rdbuf();
  if (!parseViewTreeCheckpoint(s.str(), out, error)) return *error = path + ": " + *error, false;
  return true;
}

// The words as checkpoint lines, in index order.
inline std::string formatViewTreeWords(const FaceViewTreeThresholds& t) {
  std::string out;
  for (int32_t k = 0; k < kTreeWordCount; ++k) {
    out += std::string(faceTreeWordName(k)) + " " + std::to_string(t.words[k].factor) + " " +
           std::to_string(t.words[k].bias) + "\n";
  }
  return out;
}

}  // namespace qel::cascade
