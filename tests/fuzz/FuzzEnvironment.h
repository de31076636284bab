// The work memory of the codec fuzz targets: a buffer that lives as long as
// the target, and the codec's own environment for one input of a target
// that drives the decoder, the map or the Exif reader directly, made over
// the target's buffer and its heap checked once the input is done, so that
// a block header or guard a reader overwrote stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "runtime/Environment.h"

namespace fuzz {

// A work buffer of size bytes that lives as long as the target (one size a
// target: the first call's).
inline uint8_t* workBuffer(size_t size) {
  static const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  return buffer.get();
}

template <class Run>
inline void withCheckedEnvironment(uint8_t* buffer, uint32_t size, Run&& run) {
  qel_Environment env;
  qel_construct_Environment(&env, buffer, size);
  run(&env);
  if (qel_Heap_checks(&env.heap) != 1) std::abort();
  qel_destruct_Environment(&env);
}

}  // namespace fuzz
