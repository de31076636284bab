// Writes the built-in face cascade tables (face/detect/FaceFinderCascadeModel.cpp)
// in the layout the cascade evaluator reads: per cascade a stage table (three
// words per stage, the closing word, one further stage record), a node table
// (per stage a header word, three words per weak classifier and two carry
// words) and a rectangle table (eight bytes per weak classifier).
//
// Each cascade is written from its trained model file (tools/cascade, one
// per cascade): its trained stages as trained, any stages it does not hold
// yet untrained, with the model's manifest and parameters recorded in the
// generated source.  A cascade given no model is generated untrained: every
// stage threshold is the largest int32 value, which no stage score reaches,
// so it rejects every window at its first stage; the weak classifiers of the
// stages whose counts the layout does not fix are then spread evenly (the
// remainder to the earliest).
//
// Usage: FaceCascadeTables <output file> [--model <model file>]...
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cascade/CascadeModel.h"
#include "tools/common/Options.h"

namespace {

struct Layout {
  int stageCount;                // stages evaluated
  int nodeWords;                 // words of the node table
  int rectBytes;                 // bytes of the rectangle table
  std::vector<int> leadingWeak;  // weak classifiers of the first stages
  int lastWeak;                  // weak classifiers of the last evaluated stage
};

// The three cascades' fixed layout.  Cascade 1 compiles its first four
// stages into 1700 words at the default 2048-word budget, which fixes its
// fourth stage at 54 weak classifiers.
const Layout kLayouts[3] = {
    {25, 21948, 58320, {21, 32, 33, 54}, 1662},
    {28, 15930, 42248, {19, 35, 34}, 791},
    {26, 7530, 19864, {9, 14, 19}, 554},
};

constexpr int32_t kUntrainedStageThreshold = 0x7FFFFFFF;
constexpr int kWindow = 19;

struct Tables {
  std::vector<int32_t> stages;
  std::vector<int32_t> nodes;
  std::vector<int8_t> rects;
  std::vector<int> weakPerBlock;
};

// Weak classifiers of every stage block: the evaluated stages and the one
// further record behind them.
bool weakCounts(const Layout& l, std::vector<int>* out, std::string* error) {
  const int blocks = l.stageCount + 1;
  const int totalWeak = l.rectBytes / 8;
  if (l.rectBytes % 8 != 0 || l.nodeWords != 3 * totalWeak + 3 * blocks) {
    *error = "node words and rectangle bytes do not describe the same weak classifiers";
    return false;
  }
  std::vector<int> counts(blocks, 0);
  for (size_t i = 0; i < l.leadingWeak.size(); ++i) counts[i] = l.leadingWeak[i];
  counts[l.stageCount - 1] = l.lastWeak;
  const int fixed = std::accumulate(counts.begin(), counts.end(), 0);
  std::vector<int> open;
  for (int i = 0; i < blocks; ++i) {
    if (i >= static_cast<int>(l.leadingWeak.size()) && i != l.stageCount - 1) open.push_back(i);
  }
  const int rest = totalWeak - fixed;
  if (rest < 0 || open.empty()) {
    *error = "fixed stage sizes exceed the weak classifiers of the layout";
    return false;
  }
  const int each = rest / static_cast<int>(open.size());
  const int remainder = rest % static_cast<int>(open.size());
  for (size_t k = 0; k < open.size(); ++k) {
    counts[open[k]] = each + (static_cast<int>(k) < remainder ? 1 : 0);
  }
  *out = counts;
  return true;
}

Tables untrainedTables(const std::vector<int>& weak) {
  Tables t;
  t.weakPerBlock = weak;
  int32_t rectByte = 0;
  for (int count : weak) {
    t.stages.push_back(static_cast<int32_t>(t.nodes.size()));  // block start
    t.stages.push_back(kUntrainedStageThreshold);              // stage threshold
    t.stages.push_back(0);                                     // carry split
    t.nodes.push_back(rectByte);                               // header
    for (int k = 0; k < count; ++k) {
      t.nodes.insert(t.nodes.end(), {0, 0, 0});  // threshold, above, not above
      // Two equal 1 x 1 rectangles at the window's corner: feature value 0.
      t.rects.insert(t.rects.end(), {0, 0, 1, 1, 0, 0, 1, 1});
      rectByte += 8;
    }
    t.nodes.insert(t.nodes.end(), {0, 0});  // carries
  }
  return t;
}

template <class T>
void writeArray(std::ostream& os, const char* type, const std::string& name,
                const std::vector<T>& values, int perLine) {
  os << "constexpr " << type << " " << name << "[" << values.size() << "] = {\n";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i % perLine == 0) os << "    ";
    os << static_cast<int64_t>(values[i]) << ",";
    os << ((i % perLine == static_cast<size_t>(perLine - 1) || i + 1 == values.size()) ? "\n"
                                                                                       : " ");
  }
  os << "};\n";
}

std::string joined(const std::vector<int>& v) {
  std::ostringstream os;
  for (size_t i = 0; i < v.size(); ++i) os << (i ? " " : "") << v[i];
  return os.str();
}

void writeBody(std::ostringstream& os, const std::vector<Tables>& all) {
  os << "\n#include \"face/detect/FaceFinderCascadeModel.h\"\n\n"
        "namespace qel {\nnamespace {\n\n";
  for (int c = 0; c < 3; ++c) {
    const std::string n = "kCascade" + std::to_string(c + 1);
    writeArray(os, "int32_t", n + "Stages", all[c].stages, 12);
    os << "\n";
    writeArray(os, "int32_t", n + "Nodes", all[c].nodes, 24);
    os << "\n";
    writeArray(os, "int8_t", n + "Rects", all[c].rects, 32);
    os << "\n";
  }
  os << "}  // namespace\n\n"
        "const qel_kst_tak_FaceFinderCascadeDesc kFaceCascadeModels[3] = {\n";
  for (int c = 0; c < 3; ++c) {
    const Layout& l = kLayouts[c];
    const std::string n = "kCascade" + std::to_string(c + 1);
    os << "    {" << kWindow << ", " << l.stageCount << ", " << l.nodeWords << ", " << l.rectBytes
       << ", " << n << "Stages, " << n << "Nodes, " << n << "Rects},\n";
  }
  os << "};\n\n}  // namespace qel\n";
}

int writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

// Tables of one cascade from its model, checked against the fixed layout.
bool trainedTables(const Layout& l, const qel::cascade::Model& m, Tables* out, std::string* error) {
  const int blocks = l.stageCount + 1;
  if (static_cast<int>(m.weakPerBlock.size()) != blocks ||
      static_cast<int>(m.stages.size()) > l.stageCount) {
    *error = "model layout does not have the cascade's stages";
    return false;
  }
  const int totalWeak = std::accumulate(m.weakPerBlock.begin(), m.weakPerBlock.end(), 0);
  if (totalWeak * 8 != l.rectBytes || 3 * totalWeak + 3 * blocks != l.nodeWords) {
    *error = "model layout does not have the cascade's table sizes";
    return false;
  }
  for (size_t i = 0; i < l.leadingWeak.size(); ++i) {
    if (m.weakPerBlock[i] != l.leadingWeak[i]) {
      *error = "model layout differs in a fixed stage";
      return false;
    }
  }
  if (m.weakPerBlock[l.stageCount - 1] != l.lastWeak) {
    *error = "model layout differs in the last evaluated stage";
    return false;
  }
  const qel::cascade::Tables t = qel::cascade::toTables(m);
  if (!qel::cascade::validateTables(t, l.stageCount, error)) return false;
  out->stages = t.stages;
  out->nodes = t.nodes;
  out->rects = t.rects;
  out->weakPerBlock = m.weakPerBlock;
  return true;
}

int writeTrained(const std::string& path, const qel::cascade::Model* models, const bool* trained) {
  std::ostringstream os;
  os << "// clang-format off\n"
        "// Built-in face cascade tables.  GENERATED by tools/FaceCascadeTables\n"
        "// (tools/FaceCascadeTables.cpp) from trained models (tools/cascade); do not\n"
        "// edit, run the generator.  Stages a model does not hold yet are untrained:\n"
        "// their threshold 2147483647 rejects every window.\n"
        "//\n";
  std::vector<Tables> all;
  for (int c = 0; c < 3; ++c) {
    const Layout& l = kLayouts[c];
    Tables t;
    std::string error;
    if (trained[c]) {
      if (!trainedTables(l, models[c], &t, &error)) {
        std::cerr << "cascade " << c + 1 << ": " << error << "\n";
        return 1;
      }
      os << "// cascade " << c + 1 << ": " << models[c].stages.size() << " of " << l.stageCount
         << " stages trained, seed " << models[c].seed << "\n";
      for (const std::string& n : models[c].notes) os << "//   " << n << "\n";
    } else {
      std::vector<int> weak;
      if (!weakCounts(l, &weak, &error)) {
        std::cerr << "cascade " << c + 1 << ": " << error << "\n";
        return 1;
      }
      t = untrainedTables(weak);
      os << "// cascade " << c + 1 << ": UNTRAINED (rejects every window)\n";
    }
    os << "//   weak classifiers per stage (last: the further record, not evaluated):\n"
       << "//   " << joined(t.weakPerBlock) << "\n";
    all.push_back(t);
  }
  writeBody(os, all);
  return writeFile(path, os.str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  std::vector<std::string> modelFiles;
  kestrilon_tools::Options options(
      "FaceCascadeTables", "[--model FILE]... OUTPUT",
      "Writes the built-in face cascade tables (face/detect/FaceFinderCascadeModel.cpp):\n"
      "from the trained models given, or untrained tables when none is given.");
  options.positional("OUTPUT", &output, "the C++ source file to write")
      .texts("--model", &modelFiles, "FILE", "a trained cascade model (cascades 1..3), repeatable");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  qel::cascade::Model models[3];
  bool trained[3] = {false, false, false};
  for (const std::string& file : modelFiles) {
    qel::cascade::Model m;
    std::string error;
    if (!qel::cascade::loadModel(file, &m, &error)) {
      std::cerr << error << "\n";
      return 2;
    }
    if (m.cascade < 1 || m.cascade > 3 || trained[m.cascade - 1]) {
      std::cerr << file << ": cascade " << m.cascade << " not 1..3 or given twice\n";
      return 2;
    }
    trained[m.cascade - 1] = true;
    models[m.cascade - 1] = m;
  }
  if (trained[0] || trained[1] || trained[2]) return writeTrained(output, models, trained);
  std::ostringstream os;
  os << "// clang-format off\n"
        "// Built-in face cascade tables.  GENERATED by tools/FaceCascadeTables\n"
        "// (tools/FaceCascadeTables.cpp); do not edit, run the generator.\n"
        "//\n"
        "// UNTRAINED: no training data has been used (input manifest: none).  Every\n"
        "// stage threshold is 2147483647, which no stage score reaches, so every\n"
        "// cascade REJECTS EVERY WINDOW.  Weak classifiers hold threshold 0, values 0\n"
        "// and two equal 1 x 1 rectangles; carries are 0.  Only the layout is real.\n"
        "//\n"
        "// Parameters (window "
     << kWindow << "):\n";
  std::vector<Tables> all;
  for (int c = 0; c < 3; ++c) {
    const Layout& l = kLayouts[c];
    std::vector<int> weak;
    std::string error;
    if (!weakCounts(l, &weak, &error)) {
      std::cerr << "cascade " << c + 1 << ": " << error << "\n";
      return 1;
    }
    all.push_back(untrainedTables(weak));
    os << "//   cascade " << c + 1 << ": " << l.stageCount << " stages evaluated, " << l.nodeWords
       << " node words, " << l.rectBytes << " rectangle bytes;\n"
       << "//     weak classifiers per stage (last: the further record, not evaluated):\n"
       << "//     " << joined(weak) << "\n";
  }
  writeBody(os, all);
  return writeFile(output, os.str());
}
