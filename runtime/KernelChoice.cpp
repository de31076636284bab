/*
 * Keeps the override in one relaxed atomic flag, so threads may flip it without ordering other
 * memory.
 */
#include "runtime/KernelChoice.h"

#include <atomic>

namespace {
std::atomic<bool> forced{false};
}  // namespace

namespace qel {

bool referenceKernelsForced() {
  return forced.load(std::memory_order_relaxed);
}

void forceReferenceKernels(bool on) {
  forced.store(on, std::memory_order_relaxed);
}

}  // namespace qel
