// A small reader of one JSON text (a line of the face data's annotations or
// an index file), for the table generators and tests that are built without
// a JSON library: values, arrays and objects in their order; string escapes
// kept as the character after the backslash, a \u escape as '?' (the fields
// read are names and numbers, never text with such code points).
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestrilon_tools {

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  // Object members: keys[i] names values[i].
  std::vector<std::string> keys;
  std::vector<Json> values;
  // The member of that name (the first), NULL when there is none.
  const Json* get(const char* key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : t_(text) {}
  // The whole text as one value; false when it is not one (or more follows).
  bool read(Json* out) {
    if (!value(out)) return false;
    space();
    return p_ == t_.size();
  }

 private:
  void space() {
    while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }
  bool literal(const char* word) {
    const size_t n = std::strlen(word);
    if (t_.compare(p_, n, word) != 0) return false;
    p_ += n;
    return true;
  }
  bool text(std::string* out) {
    if (p_ >= t_.size() || t_[p_] != '"') return false;
    ++p_;
    while (p_ < t_.size() && t_[p_] != '"') {
      if (t_[p_] == '\\' && p_ + 1 < t_.size()) {
        ++p_;
        if (t_[p_] == 'u') {
          p_ += 4;
          out->push_back('?');
          ++p_;
          continue;
        }
      }
      out->push_back(t_[p_++]);
    }
    if (p_ >= t_.size()) return false;
    ++p_;
    return true;
  }
  bool value(Json* v) {
    space();
    if (p_ >= t_.size()) return false;
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      v->kind = c == '{' ? Json::Object : Json::Array;
      ++p_;
      space();
      if (p_ < t_.size() && t_[p_] == close) return ++p_, true;
      for (;;) {
        space();
        if (v->kind == Json::Object) {
          std::string key;
          if (!text(&key)) return false;
          space();
          if (p_ >= t_.size() || t_[p_] != ':') return false;
          ++p_;
          v->keys.push_back(key);
          v->values.emplace_back();
          if (!value(&v->values.back())) return false;
        } else {
          v->items.emplace_back();
          if (!value(&v->items.back())) return false;
        }
        space();
        if (p_ < t_.size() && t_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < t_.size() && t_[p_] == close) return ++p_, true;
        return false;
      }
    }
    if (c == '"') return v->kind = Json::String, text(&v->s);
    if (literal("null")) return v->kind = Json::Null, true;
    if (literal("true")) return v->kind = Json::Bool, v->b = true, true;
    if (literal("false")) return v->kind = Json::Bool, true;
    char* end = nullptr;
    v->n = std::strtod(t_.c_str() + p_, &end);
    if (end == t_.c_str() + p_) return false;
    v->kind = Json::Number;
    p_ = static_cast<size_t>(end - t_.c_str());
    return true;
  }

  const std::string& t_;
  size_t p_ = 0;
};

}  // namespace kestrilon_tools
