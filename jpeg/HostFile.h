// The file streams' access to the host's file functions and to the heap copy
// of a file name.  A host record with a missing function behaves like a host
// whose function fails: no handle, open refused, nothing read or written.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/Environment.h"

namespace qel::host {

inline const qel_IFCallback* callbacks(const qel_Environment* env) {
  return env != nullptr ? &env->callback : nullptr;
}

inline void* create(const qel_Environment* env) {
  const qel_IFCallback* cb = callbacks(env);
  return cb != nullptr && cb->create != nullptr ? cb->create(cb->context) : nullptr;
}

inline void destroy(const qel_Environment* env, void* handle) {
  const qel_IFCallback* cb = callbacks(env);
  if (cb != nullptr && cb->destroy != nullptr && handle != nullptr)
    cb->destroy(cb->context, handle);
}

// True when the host opened the file.
inline bool open(const qel_Environment* env, void* handle, const char* name, const char* mode,
                 int32_t ext) {
  const qel_IFCallback* cb = callbacks(env);
  if (cb == nullptr || cb->fopen == nullptr) return false;
  return cb->fopen(cb->context, name, mode, handle, ext) == 0;
}

inline void close(const qel_Environment* env, void* handle) {
  const qel_IFCallback* cb = callbacks(env);
  if (cb != nullptr && cb->fclose != nullptr) cb->fclose(cb->context, handle);
}

// Requests are cut to what one host call can express; a negative answer (a
// host error) counts as nothing read, an answer above the request as the
// request, so a caller never copies more than it asked for.
inline uint32_t clampCount(int32_t answer, uint32_t asked) {
  if (answer <= 0) return 0;
  return static_cast<uint32_t>(answer) < asked ? static_cast<uint32_t>(answer) : asked;
}

inline uint32_t read(const qel_Environment* env, void* handle, void* buffer, uint32_t count) {
  const qel_IFCallback* cb = callbacks(env);
  if (cb == nullptr || cb->fread == nullptr || count == 0) return 0;
  const uint32_t asked = count > INT32_MAX ? INT32_MAX : count;
  return clampCount(cb->fread(cb->context, buffer, static_cast<int32_t>(asked), handle), asked);
}

inline uint32_t write(const qel_Environment* env, void* handle, const void* buffer,
                      uint32_t count) {
  const qel_IFCallback* cb = callbacks(env);
  if (cb == nullptr || cb->fwrite == nullptr || count == 0) return 0;
  const uint32_t asked = count > INT32_MAX ? INT32_MAX : count;
  return clampCount(cb->fwrite(cb->context, buffer, static_cast<int32_t>(asked), handle), asked);
}

inline void seek(const qel_Environment* env, void* handle, uint32_t position) {
  const qel_IFCallback* cb = callbacks(env);
  if (cb != nullptr && cb->fseek != nullptr)
    cb->fseek(cb->context, handle, static_cast<int32_t>(position));
}

// A heap copy of a NUL-terminated name; NULL when the heap is exhausted.
inline char* copyName(qel_Environment* env, const char* name) {
  if (env == nullptr) return nullptr;
  const size_t n = std::strlen(name) + 1;
  if (n > UINT32_MAX) return nullptr;
  auto* copy = static_cast<char*>(qel_Heap_malloc(&env->heap, static_cast<uint32_t>(n)));
  if (copy != nullptr) std::memcpy(copy, name, n);
  return copy;
}

inline void freeName(qel_Environment* env, char** name) {
  if (*name != nullptr && env != nullptr) qel_Heap_free(&env->heap, *name);
  *name = nullptr;
}

inline bool sameName(const char* copy, const char* name) {
  return copy != nullptr && std::strcmp(copy, name) == 0;
}

}  // namespace qel::host
