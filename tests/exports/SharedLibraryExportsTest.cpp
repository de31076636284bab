// The shared library itself, loaded at run time as the Java side and other
// applications load it (not the static archive the other tests link): every
// name that tests/required_exports.txt lists resolves, internals stay
// hidden, and public calls answer through the addresses resolved.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "include/quelta_pellucor.h"

namespace {

std::vector<std::string> requiredNames() {
  std::vector<std::string> names;
  std::ifstream in(KESTRILON_EXPORT_LIST);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

class SharedLibrary {
 public:
  SharedLibrary() : handle_(dlopen(KESTRILON_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~SharedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* find(const char* name) const { return dlsym(handle_, name); }
  template <class F>
  F function(const char* name) const {
    return reinterpret_cast<F>(find(name));
  }

 private:
  void* handle_;
};

TEST(SharedLibraryExports, EveryRequiredNameResolves) {
  SharedLibrary library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const std::vector<std::string> names = requiredNames();
  ASSERT_FALSE(names.empty()) << "cannot read " << KESTRILON_EXPORT_LIST;
  std::string missing;
  for (const std::string& name : names) {
    if (library.find(name.c_str()) == nullptr) missing += " " + name;
  }
  EXPECT_EQ(missing, "") << "names the library does not export";
}

// Internal functions, C++ names of the library's namespace, are compiled
// hidden and must not be reachable from outside.
TEST(SharedLibraryExports, InternalsStayHidden) {
  SharedLibrary library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const char* const hidden[] = {
      "_ZN3qel17pellucorResetExifEP15PellucorContext",  // qel::pellucorResetExif
      "_ZN3qel19pellucorSampleCountEi",                 // qel::pellucorSampleCount
      "quelta_Pellucor_noSuchCall",
  };
  for (const char* name : hidden) EXPECT_EQ(library.find(name), nullptr) << name;
}

TEST(SharedLibraryExports, PublicCallsAnswerThroughTheLoadedLibrary) {
  SharedLibrary library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const auto version = library.function<const char* (*)()>("quelta_Pellucor_getVersion");
  const auto bufferSize =
      library.function<decltype(&quelta_Pellucor_getBufferSize)>("quelta_Pellucor_getBufferSize");
  const auto initialize =
      library.function<decltype(&quelta_Pellucor_initialize)>("quelta_Pellucor_initialize");
  const auto getFormat =
      library.function<decltype(&quelta_Pellucor_getImageFormat)>("quelta_Pellucor_getImageFormat");
  const auto finalize =
      library.function<decltype(&quelta_Pellucor_finalize)>("quelta_Pellucor_finalize");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(bufferSize, nullptr);
  ASSERT_NE(initialize, nullptr);
  ASSERT_NE(getFormat, nullptr);
  ASSERT_NE(finalize, nullptr);

  EXPECT_STREQ(version(), "Quelta Pellucor Ver2.0.0 2011/07/04");
  // A decode needs more for wider pictures, an Exif encode more than a plain
  // one; a format the codec cannot size answers -1.
  const int32_t narrow =
      bufferSize(QUELTA_FORMAT_RGB888, 640, 480, 640, 480, PELLUCOR_FUNCTION_DECODE);
  EXPECT_GT(narrow, 0);
  EXPECT_GT(bufferSize(QUELTA_FORMAT_RGB888, 1280, 480, 640, 480, PELLUCOR_FUNCTION_DECODE),
            narrow);
  EXPECT_GT(bufferSize(QUELTA_FORMAT_RGB888, 640, 480, 640, 480, PELLUCOR_FUNCTION_ENCODE_EXIF),
            bufferSize(QUELTA_FORMAT_RGB888, 640, 480, 640, 480, PELLUCOR_FUNCTION_ENCODE));
  EXPECT_EQ(bufferSize(QUELTA_FORMAT_BGR888, 640, 480, 640, 480, PELLUCOR_FUNCTION_DECODE), -1);

  const int32_t size = bufferSize(QUELTA_FORMAT_RGB888, 640, 480, 640, 480,
                                  PELLUCOR_FUNCTION_DECODE | PELLUCOR_FUNCTION_ENCODE);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  quelta_Pellucor codec = nullptr;
  ASSERT_EQ(initialize(&codec, buffer.data(), size, nullptr), QUELTA_OK);
  ASSERT_NE(codec, nullptr);
  char name[32] = {};
  EXPECT_EQ(getFormat(&codec, name, sizeof name), QUELTA_OK);
  EXPECT_STREQ(name, QUELTA_FORMAT_RGB888);  // the default format
  EXPECT_EQ(finalize(&codec), QUELTA_OK);

  // The group-photo API's version text, when that API is part of the build.
  if (const auto kestrilon = library.function<const char* (*)()>("quelta_Kestrilon_getVersion")) {
    EXPECT_STREQ(kestrilon(), "Quelta Kestrilon Ver.1.0.0 KARVEL 2013/09/18");
  }
}

}  // namespace
