// The log stand-in: one line per call on standard error, "<letter>/<tag>:
// <message>", trailing newlines of the message folded into the one it ends
// with, long messages cut instead of overrunning.
#include <gtest/gtest.h>
#include <unistd.h>
#include "jni/host/android/log.h"

#include <cstdio>
#include <string>

namespace {

// What the calls of fn wrote to standard error.
template <typename Fn>
std::string stderrOf(Fn fn) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  EXPECT_NE(capture, nullptr);
  const int saved = dup(fileno(stderr));
  dup2(fileno(capture), fileno(stderr));
  fn();
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);
  std::string text;
  std::rewind(capture);
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) text.push_back(char(c));
  std::fclose(capture);
  return text;
}

TEST(JniHostLog, OneLinePerCallWithPriorityLetterAndTag) {
  const struct {
    int priority;
    const char* format;
    int value;
    const char* expected;
  } cases[] = {
      {ANDROID_LOG_INFO, "attach[%d]", 3, "I/QueltaKestrilon.jni: attach[3]\n"},
      {ANDROID_LOG_ERROR, "error.(0x%08x)\n", 0x1f, "E/QueltaKestrilon.jni: error.(0x0000001f)\n"},
      {ANDROID_LOG_WARN, "two newlines %d\n\n", 1, "W/QueltaKestrilon.jni: two newlines 1\n"},
      {ANDROID_LOG_DEBUG, "", 0, "D/QueltaKestrilon.jni: \n"},
      {99, "odd priority %d", 5, "?/QueltaKestrilon.jni: odd priority 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(stderrOf([&] {
                __android_log_print(c.priority, "QueltaKestrilon.jni", c.format, c.value);
              }),
              c.expected);
  }
}

TEST(JniHostLog, LongMessagesAreCutToOneLine) {
  const std::string longText(5000, 'x');
  const std::string out =
      stderrOf([&] { __android_log_print(ANDROID_LOG_INFO, "t", "%s", longText.c_str()); });
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.rfind("I/t: xxx", 0), 0u);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_LT(out.size(), 1100u);
}

}  // namespace
