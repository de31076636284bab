// The log stand-in: each call becomes one line on standard error, written
// with a single call so that lines of the worker and of the Java thread do
// not interleave.  Trailing newlines of the message are dropped (many
// messages carry one) and one is added.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "jni/host/android/log.h"

namespace {

char priorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE:
      return 'V';
    case ANDROID_LOG_DEBUG:
      return 'D';
    case ANDROID_LOG_INFO:
      return 'I';
    case ANDROID_LOG_WARN:
      return 'W';
    case ANDROID_LOG_ERROR:
      return 'E';
    case ANDROID_LOG_FATAL:
      return 'F';
    default:
      return '?';
  }
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char message[1024];
  message[0] = '\0';
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (n < 0) message[0] = '\0';
  }
  size_t length = std::strlen(message);
  while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r'))
    message[--length] = '\0';
  const int written =
      std::fprintf(stderr, "%c/%s: %s\n", priorityLetter(prio), tag != nullptr ? tag : "", message);
  return written < 0 ? -1 : written;
}
