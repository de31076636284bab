// The tools' option parser: what each command line makes the program do and
// what it stores.
#include "tools/common/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrilon_tools::Options;
using Outcome = Options::Outcome;

// Where the parser writes what it reads. The starting values serve as the defaults, so an option
// left off the command line must leave its member as it stands here, such as 7 for count.
struct Parsed {
  Outcome outcome = Outcome::kRun;
  bool verbose = false;
  std::string output = "default.jpg", input, extra;
  std::vector<std::string> models;
  long count = 7;
  double ratio = 0.5;
};

// Takes the words by value because argv needs writable char pointers, which a.data() gives into
// this copy. The parser holds pointers to members of p, so p has to outlive the parse call.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  Options o("tool", "[options] input [extra]", "A test tool.");
  // The last argument of the second positional, false, makes it optional: "in.jpg" alone is a run,
  // while an empty command line is an error.
  o.flag("--verbose", &p.verbose, "talk")
      .text("--output", &p.output, "FILE", "where")
      .texts("--model", &p.models, "FILE", "models, repeatable")
      .integer("--count", &p.count, "N", "how many")
      .number("--ratio", &p.ratio, "X", "how much")
      .positional("input", &p.input, "what to read")
      .positional("extra", &p.extra, "more", false);
  // Unlike the argv of main, this one has no closing null pointer, so the count handed to parse is
  // its only end.
  std::vector<char*> argv{const_cast<char*>("tool")};
  for (std::string& a : args) argv.push_back(a.data());
  // Usage and error texts are swallowed to keep the test log readable. GoogleTest allows one
  // capture per stream at a time, so each must be ended before the next call of this function.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.outcome = o.parse(int(argv.size()), argv.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return p;
}

TEST(ToolOptions, OutcomeOfEachCommandLine) {
  const struct {
    std::vector<std::string> args;
    Outcome outcome = Outcome::kRun;
  } cases[] = {
      {{"in.jpg"}, Outcome::kRun},
      {{"in.jpg", "more"}, Outcome::kRun},
      {{"--help"}, Outcome::kExitSuccess},
      {{"in.jpg", "-h"}, Outcome::kExitSuccess},
      {{}, Outcome::kExitError},                             // the input is required
      {{"in.jpg", "more", "surplus"}, Outcome::kExitError},  // one positional too many
      {{"--bogus", "in.jpg"}, Outcome::kExitError},          // unknown option
      {{"in.jpg", "--output"}, Outcome::kExitError},         // trailing option without value
      {{"in.jpg", "--count", "12x"}, Outcome::kExitError},   // not a whole number
      {{"in.jpg", "--count="}, Outcome::kExitError},         // empty value
      {{"in.jpg", "--ratio", "fast"}, Outcome::kExitError},  // not a number
      {{"in.jpg", "--verbose=yes"}, Outcome::kExitError},    // a flag takes no value
      {{"in.jpg", "--count", "99999999999999999999"}, Outcome::kExitError},  // out of range
      {{"--", "--help"}, Outcome::kRun},  // after --, only arguments
  };
  for (const auto& c : cases) {
    // One EXPECT serves the whole table, so the command line is rebuilt to tell which case failed.
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(parse(c.args).outcome, c.outcome) << "tool" << shown;
  }
}

TEST(ToolOptions, ValuesAreStoredAsGiven) {
  // Mixes both ways of giving a value, "--count=-3" and "--ratio 2.25", and puts options between
  // the two positionals.
  const Parsed p = parse({"--output", "o.jpg", "--model=a", "in.jpg", "--model", "b", "--count=-3",
                          "--ratio", "2.25", "--verbose", "more"});
  // Stops here on failure, since values from a refused command line would only add misleading
  // failures.
  ASSERT_EQ(p.outcome, Outcome::kRun);
  EXPECT_EQ(p.output, "o.jpg");
  EXPECT_EQ(p.models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.count, -3);
  EXPECT_DOUBLE_EQ(p.ratio, 2.25);
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.input, "in.jpg");
  EXPECT_EQ(p.extra, "more");

  const Parsed defaults = parse({"in.jpg"});
  EXPECT_EQ(defaults.output, "default.jpg");
  EXPECT_EQ(defaults.count, 7);
  EXPECT_FALSE(defaults.verbose);
  EXPECT_TRUE(defaults.models.empty());
  // "--" makes the next word an argument even when it looks like an option.
  EXPECT_EQ(parse({"--", "--help"}).input, "--help");
}

TEST(ToolOptions, UsageListsEveryOptionAndArgument) {
  Parsed p;
  Options o("tool", "[options] input", "A test tool.");
  o.text("--output", &p.output, "FILE", "where to write").positional("input", &p.input, "what");
  std::vector<std::string> args{"tool", "--help"};
  // These pointers lead into the strings of args, which must not grow or change while argv is in
  // use.
  std::vector<char*> argv{args[0].data(), args[1].data()};
  testing::internal::CaptureStdout();
  // EXPECT rather than ASSERT, so that a failure still reaches the line that ends the capture.
  EXPECT_EQ(o.parse(2, argv.data()), Outcome::kExitSuccess);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("usage: tool [options] input"), std::string::npos) << text;
  EXPECT_NE(text.find("--output FILE"), std::string::npos) << text;
  EXPECT_NE(text.find("where to write"), std::string::npos) << text;
  EXPECT_NE(text.find("--help"), std::string::npos) << text;
  EXPECT_EQ(kestrilon_tools::exitStatus(Outcome::kExitSuccess), 0);
  EXPECT_EQ(kestrilon_tools::exitStatus(Outcome::kExitError), 2);
}

}  // namespace
