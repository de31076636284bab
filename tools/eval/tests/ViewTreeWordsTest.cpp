// The view tree's threshold words in the tools: checkpoints (read, refused,
// written back), the committed checkpoint of the built-in words, and a
// finder session bound to other words.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tools/cascade/ViewTreeCheckpoint.h"
#include "tools/eval/FaceEvalCore.h"

namespace {

using namespace qel::eval;
using qel::cascade::ViewTreeCheckpoint;

// The '#' line in front must come back from the parser as the only comment, without its "# ".
std::string wordsText(const qel::FaceViewTreeThresholds& t) {
  return "# made by hand for the test\n" + qel::cascade::formatViewTreeWords(t);
}

// A round trip: words are formatted as text, parsed again, and each factor and bias is compared by
// index. The root and one profile word are changed first, so a parser that merely returned the
// built-in words would fail.
TEST(ViewTreeCheckpointTest, ReadsWhatItWritesWithItsComments) {
  qel::FaceViewTreeThresholds t = qel::kFaceViewTreeThresholds;
  t.words[qel::kTreeRoot] = {-512, 64};
  // The lowest int32 is a legal factor and has to survive the trip through decimal text.
  t.words[qel::kTreeProfile0 + 5] = {std::numeric_limits<int32_t>::min(), -1};
  ViewTreeCheckpoint c;
  std::string error;
  // The tail adds a line holding only a carriage return and then an empty one. Neither may count
  // as a word, a comment or an error.
  ASSERT_TRUE(qel::cascade::parseViewTreeCheckpoint(wordsText(t) + "\r\n\n", &c, &error)) << error;
  for (int32_t k = 0; k < qel::kTreeWordCount; ++k) {
    EXPECT_EQ(c.values.words[k].factor, t.words[k].factor) << k;
    EXPECT_EQ(c.values.words[k].bias, t.words[k].bias) << k;
  }
  ASSERT_EQ(c.comments.size(), 1u);
  EXPECT_EQ(c.comments[0], "made by hand for the test");
}

TEST(ViewTreeCheckpointTest, RefusesMalformedCheckpoints) {
  const std::string good = qel::cascade::formatViewTreeWords(qel::kFaceViewTreeThresholds);
  // The first formatted line is the root word. Cutting it lets the cases below put a bad root line
  // in its place without also tripping the "given twice" refusal.
  const std::string withoutRoot = good.substr(good.find('\n') + 1);
  struct Case {
    const char* what;
    std::string text;
    // A fragment the error text must contain, so a case refused for some other reason still fails.
    const char* message;
  };
  // The two range cases lie one step outside int32: 2147483648 is the maximum plus one,
  // -2147483649 the minimum minus one. "-4o6" has a letter inside the number, so reading just its
  // leading -4 must not be enough.
  const Case cases[] = {
      {"empty", "", "missing"},
      {"a word missing", withoutRoot, "'root' missing"},
      {"a word twice", good + "side 1 2\n", "given twice"},
      {"unknown word", good + "sides 1 2\n", "unknown word"},
      {"one value", withoutRoot + "root -406\n", "32-bit"},
      {"three values", withoutRoot + "root -406 64 1\n", "more than"},
      {"not a number", withoutRoot + "root -4o6 64\n", "32-bit"},
      {"above int32", withoutRoot + "root 2147483648 64\n", "32-bit"},
      {"below int32", withoutRoot + "root -406 -2147483649\n", "32-bit"},
  };
  for (const Case& k : cases) {
    ViewTreeCheckpoint c;
    std::string error;
    EXPECT_FALSE(qel::cascade::parseViewTreeCheckpoint(k.text, &c, &error)) << k.what;
    EXPECT_NE(error.find(k.message), std::string::npos) << k.what << ": " << error;
  }
}

// Ties the file in the source tree to the table compiled in: changing the words of one without the
// other fails here.
TEST(ViewTreeCheckpointTest, CommittedBuiltInCheckpointHoldsTheBuiltInWords) {
  ViewTreeCheckpoint c;
  std::string error;
  ASSERT_TRUE(qel::cascade::loadViewTreeCheckpoint(
      std::string(KESTRILON_SOURCE_DIR) + "/tools/cascade/viewtree/builtin.thresholds", &c, &error))
      << error;
  for (int32_t k = 0; k < qel::kTreeWordCount; ++k) {
    EXPECT_EQ(c.values.words[k].factor, qel::kFaceViewTreeThresholds.words[k].factor) << k;
    EXPECT_EQ(c.values.words[k].bias, qel::kFaceViewTreeThresholds.words[k].bias) << k;
  }
}

qel::cascade::Model acceptAll(int cascade) {
  qel::cascade::Model m;
  m.cascade = cascade;
  qel::cascade::Stage s;
  // The lowest int32 as threshold, so no score can fall below it.
  s.threshold = std::numeric_limits<int32_t>::min();
  s.weak.push_back(qel::cascade::Weak{});
  m.stages.push_back(s);
  return m;
}

// Order counts as well as coordinates: the same boxes listed in another order are not the same.
bool sameBoxes(const std::vector<Box>& a, const std::vector<Box>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].left != b[i].left || a[i].top != b[i].top || a[i].right != b[i].right ||
        a[i].bottom != b[i].bottom) {
      return false;
    }
  }
  return true;
}

TEST(ViewTreeWordsSessionTest, BoundWordsDecideWhatTheFinderFinds) {
  // Cascades that accept every window the tree hands them: what the finder
  // finds on noise is what the tree routes.
  CascadeSetFromModels set;
  std::string error;
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(set.replace(acceptAll(k), &error)) << error;
  Luma p;
  p.width = 320;
  p.height = 240;
  p.pixels.resize(size_t(p.width) * p.height);
  uint32_t s = 777;
  // The fixed seed gives the same picture on each run. The unsigned product wraps modulo 2^32, and
  // the top eight bits are taken because the low bits of such a generator repeat after short
  // periods.
  for (uint8_t& v : p.pixels) v = uint8_t((s = s * 1103515245u + 12345u) >> 24);

  FinderSession plain(p.width, p.height, set.set());
  // Bound to the built-in words explicitly, while the session above gets none; both must find the
  // same boxes.
  FinderSession builtIn(p.width, p.height, set.set(), &qel::kFaceViewTreeThresholds);
  // The running pairs' words so low that every pair passes: more windows
  // reach the cascades.
  qel::FaceViewTreeThresholds open = qel::kFaceViewTreeThresholds;
  for (int32_t k = qel::kTreeFrontal0; k < qel::kTreeWordCount; ++k) open.words[k] = {-20000, 0};
  FinderSession opened(p.width, p.height, set.set(), &open);
  ASSERT_TRUE(plain.ok() && builtIn.ok() && opened.ok());
  const std::vector<Box> a = plain.detect(p), b = builtIn.detect(p), c = opened.detect(p);
  // Without this, two empty results would satisfy the comparison below and prove nothing.
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(sameBoxes(a, b));
  EXPECT_FALSE(sameBoxes(a, c));
  // Through the evaluation's detector too, which copies the words.
  const DetectFn detect = [&] {
    // These words die when the lambda returns, before the detector first runs. A detector that
    // kept the pointer instead of a copy would read a dead object.
    qel::FaceViewTreeThresholds gone = open;
    return finderDetector(set.set(), &gone);
  }();
  EXPECT_TRUE(sameBoxes(detect(p), c));
}

}  // namespace
