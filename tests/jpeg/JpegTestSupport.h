// Shared pieces of the codec stream tests: a codec Environment over a
// test-owned buffer, a host callback record over real files that counts
// every call (and can be told to fail), a temporary directory, and a
// counting input stream over memory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg/IStream.h"
#include "runtime/Environment.h"

namespace jpeg_test {

// A codec Environment whose heap lies over a vector of the given size.
class TestEnvironment {
 public:
  // The heap lies inside buffer_, which is sized before this body runs and not resized afterwards,
  // so the address given to the environment stays valid. The destructor body runs before the
  // members are destroyed, so the environment is torn down while its storage still exists.
  explicit TestEnvironment(uint32_t size = 1u << 20) : buffer_(size) {
    qel_construct_Environment(&env_, buffer_.data(), size);
  }
  ~TestEnvironment() { qel_destruct_Environment(&env_); }
  // A copied env_ would still refer to the buffer of the object it was copied from.
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  qel_Environment* env() { return &env_; }
  qel_Heap* heap() { return &env_.heap; }

 private:
  std::vector<uint8_t> buffer_;
  qel_Environment env_{};
};

// What the host saw, and how it misbehaves.
struct HostLog {
  // Calls are counted on entry, so failed ones count too; hostTell alone keeps no count.
  int creates = 0, destroys = 0, opens = 0, closes = 0, reads = 0, writes = 0, seeks = 0;
  int filesOpened = 0;  // opens that succeeded
  // The sizes asked for, not the bytes that reached the file.
  std::vector<int32_t> writeSizes;
  std::vector<int32_t> seekPositions;
  // Counts down as hostWrite uses it: with 10 left, two writes of 8 put down 8 and then 2 bytes,
  // and later ones return 0.
  int64_t writeBudget = -1;  // bytes the host will still write; -1 unlimited
  bool failOpen = false;
};

struct HostHandle {
  // Null before a successful open and again after a close.
  std::FILE* file = nullptr;
};

inline HostLog* logOf(void* context) {
  return static_cast<HostLog*>(context);
}

inline void* hostCreate(void* context) {
  ++logOf(context)->creates;
  return new HostHandle;
}
// Frees the handle alone; an open file has to go through hostClose first.
inline void hostDestroy(void* context, void* handle) {
  ++logOf(context)->destroys;
  delete static_cast<HostHandle*>(handle);
}
inline int32_t hostOpen(void* context, const char* path, const char* mode, void* handle,
                        int32_t /*ext*/) {
  ++logOf(context)->opens;
  // A forced failure still counts as an open but leaves the file system untouched.
  if (logOf(context)->failOpen) return -1;
  auto* h = static_cast<HostHandle*>(handle);
  h->file = std::fopen(path, mode);
  if (h->file == nullptr) return -1;
  ++logOf(context)->filesOpened;
  return 0;
}
inline int32_t hostClose(void* context, void* handle) {
  ++logOf(context)->closes;
  auto* h = static_cast<HostHandle*>(handle);
  if (h->file != nullptr) std::fclose(h->file);
  // Clearing the pointer lets a second close pass without closing the file twice.
  h->file = nullptr;
  return 0;
}
inline int32_t hostRead(void* context, void* buffer, int32_t count, void* handle) {
  ++logOf(context)->reads;
  auto* h = static_cast<HostHandle*>(handle);
  // With an item size of 1 the result is a byte count, short at the end of the file.
  return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), h->file));
}
inline int32_t hostWrite(void* context, const void* buffer, int32_t count, void* handle) {
  HostLog* log = logOf(context);
  ++log->writes;
  log->writeSizes.push_back(count);
  auto* h = static_cast<HostHandle*>(handle);
  int64_t n = count;
  if (log->writeBudget >= 0) {
    n = n < log->writeBudget ? n : log->writeBudget;
    log->writeBudget -= n;
  }
  return static_cast<int32_t>(std::fwrite(buffer, 1, static_cast<size_t>(n), h->file));
}
inline int32_t hostSeek(void* context, void* handle, int32_t position) {
  ++logOf(context)->seeks;
  logOf(context)->seekPositions.push_back(position);
  return std::fseek(static_cast<HostHandle*>(handle)->file, position, SEEK_SET);
}
inline int32_t hostTell(void* /*context*/, void* handle) {
  return static_cast<int32_t>(std::ftell(static_cast<HostHandle*>(handle)->file));
}

// The environment keeps the log's address as context, so the log must outlive every callback made
// through it.
inline void installHost(qel_Environment* env, HostLog* log) {
  qel_IFCallback& cb = env->callback;
  cb.context = log;
  cb.create = hostCreate;
  cb.destroy = hostDestroy;
  cb.fopen = hostOpen;
  cb.fclose = hostClose;
  cb.fread = hostRead;
  cb.fwrite = hostWrite;
  cb.fseek = hostSeek;
  cb.ftell = hostTell;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/jpegstreamXXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~TempDir() {
    // rmdir removes only an empty directory, so the files go first. Only names obtained from
    // file() are known here.
    for (const std::string& f : files_) std::remove(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Registers a path for removal without creating the file; removing one that was never made fails
  // harmlessly.
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// A file that cannot be opened and an empty one both give an empty vector.
inline std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  // An int keeps EOF apart from the byte 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion returns from this function only, which must therefore be void; the caller
  // carries on.
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// An input stream over memory that counts its reads and seeks, to tell
// which operations of a bit reader reach the stream.
struct CountingStream {
  qel_IStream base{};
  std::vector<uint8_t> data;
  uint32_t position = 0;
  int reads = 0;
  int seeks = 0;
  uint32_t lastSeek = 0;

  explicit CountingStream(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    // The callbacks get the object back through this pointer, which is why copying is deleted.
    base.object = this;
    base.open = [](void*, const char*) -> QelResult { return QEL_OK; };
    base.openExt = [](void*, const char*, int32_t) -> QelResult { return QEL_OK; };
    base.close = [](void*) -> QelResult { return QEL_OK; };
    base.read = [](void* o, void* buffer, uint32_t count) -> uint32_t {
      auto* s = static_cast<CountingStream*>(o);
      ++s->reads;
      const uint32_t size = static_cast<uint32_t>(s->data.size());
      // Seeks accept any position, so one past the end must give 0 here instead of wrapping
      // around. With 10 bytes, position 8 and a count of 4, the read returns 2 and the next
      // returns 0.
      const uint32_t left = s->position < size ? size - s->position : 0;
      const uint32_t n = count < left ? count : left;
      for (uint32_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = s->data[s->position + i];
      s->position += n;
      return n;
    };
    base.tell = [](void* o) -> uint32_t { return static_cast<CountingStream*>(o)->position; };
    base.seek = [](void* o, uint32_t p) -> QelResult {
      auto* s = static_cast<CountingStream*>(o);
      ++s->seeks;
      s->lastSeek = p;
      s->position = p;
      return QEL_OK;
    };
  }
  CountingStream(const CountingStream&) = delete;
  CountingStream& operator=(const CountingStream&) = delete;
};

}  // namespace jpeg_test
