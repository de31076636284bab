// A trained (or partly trained) boosted cascade as the trainer holds it, the
// fixed layout of the three built-in cascades, the text checkpoint format and
// the conversion into the stage, node and rectangle tables that the cascade
// evaluator reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::cascade {

inline constexpr int kWindow = 19;

// One weak classifier: rectangle pair (x, y, w, h) x 2 and its two values.
struct Weak {
  int32_t threshold = 0;
  int32_t above = 0;  // added when the feature is above the threshold
  int32_t below = 0;  // added otherwise
  int8_t rect[8] = {0, 0, 1, 1, 0, 0, 1, 1};
};

struct Stage {
  std::vector<Weak> weak;
  int32_t threshold = 0;  // a window passes when its score reaches it
  int32_t carrySplit = 0;
  int32_t carryHigh = 0;  // carried when the score exceeds the split
  int32_t carryLow = 0;
  // Training figures, kept in the checkpoint for the record.
  double positivePass = 0;
  double negativePass = 0;
  double seconds = 0;
};

// Binding layout of a built-in cascade.
struct Layout {
  int stageCount = 0;  // stages evaluated
  int nodeWords = 0;
  int rectBytes = 0;
  std::vector<int> weakPerBlock;  // stageCount + 1 blocks (the last is not evaluated)
};

// The layout of built-in cascade 1, 2 or 3 with the weak classifiers of the
// middle stages distributed in a growing series.
Layout builtInLayout(int cascade);
// Leading stages compiled at the default 2048-word budget for these counts.
int compiledStages(const std::vector<int>& weakPerBlock, int stageCount);

struct Model {
  int cascade = 1;
  uint64_t seed = 0;
  std::vector<std::string> notes;  // manifest and parameters, one line each
  std::vector<int> weakPerBlock;   // the layout the model trains towards
  std::vector<Stage> stages;       // trained stages, in order
};

bool saveModel(const Model& model, const std::string& path, std::string* error);
bool loadModel(const std::string& path, Model* model, std::string* error);

// Tables in the evaluator's layout.
struct Tables {
  std::vector<int32_t> stages;
  std::vector<int32_t> nodes;
  std::vector<int8_t> rects;
};

// Trained stages first, then untrained blocks of the layout (stage threshold
// INT32_MAX: rejects every window) up to the layout's block count.  The
// tables always hold all weakPerBlock blocks.
Tables toTables(const Model& model);
// Only the trained stages, evaluated as a cascade of model.stages.size()
// stages followed by one empty closing record.
Tables partialTables(const Model& model);

// Checks a table set: block starts inside nodes and consistent, rectangle
// indices inside rects, rectangles inside the window, equal areas, counts.
bool validateTables(const Tables& t, int stageCount, std::string* error);

// Rectangle pair fits the window and both rectangles have the same shape
// (or the transposed one), so their scaled areas agree at every scale.
bool validPair(const int8_t* r);

}  // namespace qel::cascade
