// The data that tests share with every checkout lives in ../shared beside
// it (KESTRILON_SHARED_DIR).  A test that needs a file of it skips, saying
// which file and where the data belongs, when that file is absent.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace shared_data {

// The full path of a file or folder of the shared data, e.g. "data/faces".
inline std::string path(const std::string& relative) {
  return std::string(KESTRILON_SHARED_DIR) + "/" + relative;
}

inline bool present(const std::string& relative) {
  struct stat info;
  return stat(path(relative).c_str(), &info) == 0;
}

}  // namespace shared_data

// Skips the current test when the shared file or folder is absent.
#define KESTRILON_SKIP_WITHOUT_SHARED(relative)                                      \
  do {                                                                               \
    if (!::shared_data::present(relative)) {                                         \
      GTEST_SKIP() << "needs the shared test data (../shared beside the checkout): " \
                   << ::shared_data::path(relative) << " is absent";                 \
    }                                                                                \
  } while (0)
