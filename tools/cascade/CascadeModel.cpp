/*
 * Holds the cascade's size plan, its text checkpoint and its conversion to the flat tables that
 * the scan reads. builtInLayout spreads a fixed number of weak classifiers over the stages;
 * saveModel and loadModel carry a model between runs, complete or partly trained. toTables and
 * partialTables both write through appendBlock, and validateTables walks the same block structure
 * again to check it.
 */
#include "tools/cascade/CascadeModel.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>

namespace qel::cascade {
namespace {

struct FixedCounts {
  int stageCount;
  int nodeWords;
  // Eight bytes per weak classifier, while the node words are three per classifier plus three per
  // block. Cascade 1 has 58320 / 8 = 7290 classifiers in 26 blocks, and 3 x 7290 + 3 x 26 = 21948.
  int rectBytes;
  // Counts of the first stages; those between these and the last one are worked out by
  // builtInLayout.
  std::vector<int> leading;
  int last;
};

// Cascade 1 compiles its first four stages into 1700 words at the default
// budget, which fixes its fourth stage at 54 weak classifiers.
const FixedCounts kFixed[3] = {
    {25, 21948, 58320, {21, 32, 33, 54}, 1662},
    {28, 15930, 42248, {19, 35, 34}, 791},
    {26, 7530, 19864, {9, 14, 19}, 554},
};

// The block behind the evaluated stages is never evaluated: one neutral
// weak classifier keeps it a well-formed record.
constexpr int kUnevaluatedWeak = 1;

// Sum of round(base x r^k), k = 1..n.
int64_t seriesSum(double base, double r, int n) {
  // Only the terms are rounded, not the running value, so rounding errors do not build up: base 54
  // and r 1.1 give 59 + 65 = 124 for two terms.
  int64_t sum = 0;
  double v = base;
  for (int k = 0; k < n; ++k) {
    v *= r;
    sum += std::llround(v);
  }
  return sum;
}

}  // namespace

// Takes cascade 1 to 3. The block counts add up exactly to rectBytes / 8, so the tables come out
// at the fixed sizes.
Layout builtInLayout(int cascade) {
  const FixedCounts& f = kFixed[cascade - 1];
  Layout l;
  l.stageCount = f.stageCount;
  l.nodeWords = f.nodeWords;
  l.rectBytes = f.rectBytes;
  const int blocks = f.stageCount + 1;
  l.weakPerBlock.assign(blocks, 0);
  for (size_t i = 0; i < f.leading.size(); ++i) l.weakPerBlock[i] = f.leading[i];
  l.weakPerBlock[f.stageCount - 1] = f.last;
  l.weakPerBlock[blocks - 1] = kUnevaluatedWeak;
  const int first = static_cast<int>(f.leading.size());
  const int open = f.stageCount - 1 - first;
  const int fixed = std::accumulate(l.weakPerBlock.begin(), l.weakPerBlock.end(), 0);
  // What the open stages share. For cascade 1 the fixed blocks hold 1803 classifiers, which leaves
  // 5487 for 20 stages.
  const int rest = f.rectBytes / 8 - fixed;
  // Growing series from the last leading stage: later stages see harder
  // negatives and need more weak classifiers.
  const double base = f.leading.back();
  double lo = 1.0, hi = 2.0;
  // Bisects for the growth ratio; the sum rises with the ratio, and lo stays on the side whose sum
  // is below rest. A hundred halvings exhaust the precision of a double.
  for (int it = 0; it < 100; ++it) {
    const double mid = 0.5 * (lo + hi);
    (seriesSum(base, mid, open) < rest ? lo : hi) = mid;
  }
  double v = base;
  int used = 0;
  for (int k = 0; k < open; ++k) {
    v *= lo;
    // The last open stage takes the remainder, which absorbs the rounding and makes the total
    // exact.
    const int c = k + 1 == open ? rest - used : static_cast<int>(std::llround(v));
    l.weakPerBlock[first + k] = c;
    used += c;
  }
  return l;
}

// Counts the leading stages that fit into 2048 words, at 12 per classifier and 5 per stage; the
// last stage is never included. Cascade 1 reaches 1700 after four stages, and a fifth with at
// least 54 classifiers would need 653 more, so the answer is 4.
int compiledStages(const std::vector<int>& weakPerBlock, int stageCount) {
  int words = 0;
  int k = 0;
  while (k < stageCount - 1) {
    const int next = words + 12 * weakPerBlock[k] + 5;
    if (next > 2048) break;
    words = next;
    ++k;
  }
  return k;
}

bool saveModel(const Model& m, const std::string& path, std::string* error) {
  std::ostringstream os;
  os << "cascade-model 1\n";
  os << "cascade " << m.cascade << "\n";
  os << "seed " << m.seed << "\n";
  for (const std::string& n : m.notes) os << "note " << n << "\n";
  os << "layout " << m.weakPerBlock.size();
  for (int c : m.weakPerBlock) os << " " << c;
  os << "\n";
  // The count written here and the closing end line let loadModel recognise a truncated file.
  os << "stages " << m.stages.size() << "\n";
  char buf[256];
  for (size_t i = 0; i < m.stages.size(); ++i) {
    const Stage& s = m.stages[i];
    std::snprintf(buf, sizeof buf, "stage %zu %zu %d %d %d %d %.6f %.6f %.1f\n", i, s.weak.size(),
                  s.threshold, s.carrySplit, s.carryHigh, s.carryLow, s.positivePass,
                  s.negativePass, s.seconds);
    os << buf;
    for (const Weak& w : s.weak) {
      os << "w " << w.threshold << " " << w.above << " " << w.below;
      // Widened to int because a stream prints an int8_t as a character.
      for (int k = 0; k < 8; ++k) os << " " << int{w.rect[k]};
      os << "\n";
    }
  }
  os << "end\n";
  // Written beside the target and renamed, so that an interrupted save
  // leaves the previous checkpoint intact.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << os.str();
    out.close();
    // Tested after close, since buffered data may fail to reach the disk only then.
    if (!out) {
      *error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + tmp;
    return false;
  }
  return true;
}

// Parses into a local model and moves it out at the end, so *model is unchanged on failure. A
// malformed line mostly just leaves the loop: ended then stays false and the check below reports
// the error.
bool loadModel(const std::string& path, Model* model, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  Model m;
  std::string line;
  bool header = false, ended = false;
  size_t stageCount = 0;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    std::string key;
    is >> key;
    if (key == "cascade-model") {
      int v = 0;
      header = (is >> v) && v == 1;
    } else if (key == "cascade") {
      is >> m.cascade;
    } else if (key == "seed") {
      is >> m.seed;
    } else if (key == "note") {
      // Takes the raw text after the five characters of the key and its space, which keeps the
      // spaces inside a note.
      m.notes.push_back(line.size() > 5 ? line.substr(5) : "");
    } else if (key == "layout") {
      size_t n = 0;
      is >> n;
      // Limits the count before it is used as an allocation size.
      if (n > 1000) break;
      m.weakPerBlock.resize(n);
      for (int& c : m.weakPerBlock) is >> c;
    } else if (key == "stages") {
      is >> stageCount;
    } else if (key == "stage") {
      size_t index = 0, weak = 0;
      Stage s;
      is >> index >> weak >> s.threshold >> s.carrySplit >> s.carryHigh >> s.carryLow >>
          s.positivePass >> s.negativePass >> s.seconds;
      // Stages have to appear in order without gaps; the w lines that follow belong to the stage
      // added last.
      if (!is || index != m.stages.size() || weak > 100000) break;
      s.weak.reserve(weak);
      m.stages.push_back(s);
    } else if (key == "w") {
      if (m.stages.empty()) break;
      Weak w;
      // Read as int, because a stream would take an int8_t as a single character.
      int r[8];
      is >> w.threshold >> w.above >> w.below;
      for (int& v : r) is >> v;
      if (!is) break;
      for (int k = 0; k < 8; ++k) {
        if (r[k] < 0 || r[k] > kWindow)
          return *error = path + ": rectangle outside the window", false;
        w.rect[k] = static_cast<int8_t>(r[k]);
      }
      m.stages.back().weak.push_back(w);
    } else if (key == "end") {
      ended = true;
      break;
    } else if (!key.empty()) {
      break;
    }
    if (!is && key != "note") break;
  }
  if (!header || !ended || stageCount != m.stages.size()) {
    *error = path + ": not a complete cascade model";
    return false;
  }
  // Fewer stages than blocks are accepted, as in a checkpoint taken during training, but each
  // stage present needs exactly its planned number of classifiers.
  for (size_t i = 0; i < m.stages.size(); ++i) {
    if (i >= m.weakPerBlock.size() ||
        static_cast<int>(m.stages[i].weak.size()) != m.weakPerBlock[i]) {
      *error = path + ": stage " + std::to_string(i) + " does not match the layout";
      return false;
    }
  }
  *model = std::move(m);
  return true;
}

namespace {

void appendBlock(Tables* t, const std::vector<Weak>& weak, int32_t threshold, int32_t split,
                 int32_t high, int32_t low) {
  // Both offsets are the table sizes before anything of this block is added, so they have to be
  // pushed first. A block of n classifiers takes 3n + 3 node words and 8n rectangle bytes: 165 and
  // 432 for n = 54.
  t->stages.push_back(static_cast<int32_t>(t->nodes.size()));
  t->stages.push_back(threshold);
  t->stages.push_back(split);
  t->nodes.push_back(static_cast<int32_t>(t->rects.size()));
  for (const Weak& w : weak) {
    t->nodes.insert(t->nodes.end(), {w.threshold, w.above, w.below});
    t->rects.insert(t->rects.end(), w.rect, w.rect + 8);
  }
  t->nodes.insert(t->nodes.end(), {high, low});
}

}  // namespace

Tables toTables(const Model& m) {
  Tables t;
  for (size_t i = 0; i < m.weakPerBlock.size(); ++i) {
    if (i < m.stages.size()) {
      const Stage& s = m.stages[i];
      appendBlock(&t, s.weak, s.threshold, s.carrySplit, s.carryHigh, s.carryLow);
    } else {
      // Blocks not yet trained are filled to their planned size, so the tables have the same
      // length at every point of the training.
      appendBlock(&t, std::vector<Weak>(m.weakPerBlock[i]), std::numeric_limits<int32_t>::max(), 0,
                  0, 0);
    }
  }
  return t;
}

Tables partialTables(const Model& m) {
  Tables t;
  for (const Stage& s : m.stages) {
    appendBlock(&t, s.weak, s.threshold, s.carrySplit, s.carryHigh, s.carryLow);
  }
  // Closes the table with a block that has no classifiers; partialSet leaves it out of the stage
  // count.
  appendBlock(&t, {}, std::numeric_limits<int32_t>::max(), 0, 0, 0);
  return t;
}

bool validPair(const int8_t* r) {
  for (int k = 0; k < 2; ++k) {
    const int x = r[4 * k], y = r[4 * k + 1], w = r[4 * k + 2], h = r[4 * k + 3];
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > kWindow || y + h > kWindow) return false;
  }
  // Equal area alone is not enough: 4x6 pairs with 4x6 or 6x4, but not with 3x8.
  const bool same = r[2] == r[6] && r[3] == r[7];
  const bool transposed = r[2] == r[7] && r[3] == r[6];
  return same || transposed;
}

bool validateTables(const Tables& t, int stageCount, std::string* error) {
  const size_t blocks = t.stages.size() / 3;
  if (t.stages.size() % 3 != 0 || static_cast<int>(blocks) < stageCount) {
    return *error = "stage table too short", false;
  }
  // Where the next block has to start in each table. Comparing against these rules out gaps,
  // overlaps and negative offsets.
  size_t expectNode = 0, expectRect = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const int64_t start = t.stages[3 * b];
    const int64_t end = b + 1 < blocks ? t.stages[3 * (b + 1)] : int64_t(t.nodes.size());
    // Has to come before nodes[start] is read: it proves that the block's three fixed words lie
    // inside the table and that the rest divides into whole classifiers.
    if (start != int64_t(expectNode) || end < start + 3 || end > int64_t(t.nodes.size()) ||
        (end - start - 3) % 3 != 0) {
      return *error = "stage block " + std::to_string(b) + " inconsistent", false;
    }
    const int64_t weak = (end - start - 3) / 3;
    const int64_t rect = t.nodes[start];
    // Checked before the loop below takes addresses inside rects.
    if (rect != int64_t(expectRect) || rect + 8 * weak > int64_t(t.rects.size())) {
      return *error = "rectangle index of block " + std::to_string(b) + " outside the table", false;
    }
    for (int64_t k = 0; k < weak; ++k) {
      if (!validPair(&t.rects[rect + 8 * k])) {
        return *error = "rectangle pair " + std::to_string(k) + " of block " + std::to_string(b) +
                        " invalid",
               false;
      }
    }
    expectNode = end;
    expectRect = rect + 8 * weak;
  }
  // Catches rectangle bytes after the last block, and node words when there is no block at all.
  if (expectNode != t.nodes.size() || expectRect != t.rects.size()) {
    return *error = "tables longer than their blocks", false;
  }
  return true;
}

}  // namespace qel::cascade
