// Readers of the teachers' labels in a face record of the face data
// (annotations.jsonl): the records as raw JSON beside the face data's
// reader, the 68 points of a teacher and plain numbers.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/cascade/FaceData.h"

namespace kestrilon_tools {

// The records of the annotation file as raw JSON, line for line as the face
// data's reader takes them (empty lines passed over), for what that reader
// leaves out (the teachers' 68 points, the source). False when there are not
// `expected` of them: the file changed since the reader read it.
inline bool rawRecords(const std::string& path, size_t expected, std::vector<nlohmann::json>* out) {
  out->clear();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out->push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out->size() == expected;
}

// The face data's records through its reader and beside them, line for
// line, the raw JSON of each; false with a message when either cannot be
// read.
inline bool loadRecords(const std::string& path, std::vector<qel::cascade::ImageRecord>* records,
                        std::vector<nlohmann::json>* raw, std::string* error) {
  if (!qel::cascade::loadAnnotations(path, records, error)) return false;
  if (!rawRecords(path, records->size(), raw)) return *error = path + " changed while read", false;
  return true;
}

// The faces of a raw record, NULL unless they are an array of `expected`
// faces (as many as the face data's reader gave for the record).
inline const nlohmann::json* rawFaces(const nlohmann::json& record, size_t expected) {
  const auto it = record.find("faces");
  if (it == record.end() || !it->is_array() || it->size() != expected) return nullptr;
  return &*it;
}

// The teacher's 68 points (pixels) into out; false when the teacher, its
// "pts68" array or any point is missing or not a pair of numbers.
inline bool points68(const nlohmann::json& face, const char* teacher, double out[68][2]) {
  const auto t = face.find(teacher);
  if (t == face.end() || !t->is_object()) return false;
  const auto p = t->find("pts68");
  if (p == t->end() || !p->is_array() || p->size() != 68) return false;
  for (int i = 0; i < 68; ++i) {
    const nlohmann::json& q = (*p)[size_t(i)];
    if (!q.is_array() || q.size() != 2 || !q[0].is_number() || !q[1].is_number()) return false;
    out[i][0] = q[0].get<double>();
    out[i][1] = q[1].get<double>();
  }
  return true;
}

// Both teachers' 68 points of a face, the first teacher's into faceapi and
// the second's into dlib; false unless both teachers have all of them.
inline bool bothTeachers(const nlohmann::json& face, double faceapi[68][2], double dlib[68][2]) {
  return points68(face, "faceapi", faceapi) && points68(face, "dlib", dlib);
}

// The number under key, or fallback when it is absent or not a number.
inline double number(const nlohmann::json& j, const char* key, double fallback) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace kestrilon_tools
