// Fault injection for tests: a heap can be told to fail its Nth allocation,
// so that every path that meets an exhausted heap can be driven on purpose.
// Present only in builds configured with KESTRILON_HEAP_FAULTS; elsewhere
// arming does nothing and heapFaultsAvailable answers false.
//
// A heap is named by the caller's buffer it was built over: every heap whose
// start lies inside [buffer, buffer + size) counts its allocations in that
// buffer's slot, whichever copy of the heap record makes them (records are
// moved by value between environments).  Counting starts at arming; the
// failAt-th malloc call (1-based) answers NULL, every other one is served.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

// True in builds that carry the hook.
bool heapFaultsAvailable();
// Arms the slot of a buffer; failAt 0 only counts.  False when the build has
// no hook or every slot is taken.
bool heapFaultsArm(const void* buffer, size_t size, int64_t failAt);
// The malloc calls counted since arming, and whether the armed one failed.
int64_t heapFaultsCount(const void* buffer);
bool heapFaultsFired(const void* buffer);
// Frees the buffer's slot.
void heapFaultsDisarm(const void* buffer);
// Called by every malloc: true when this call is the one to fail.
bool heapFaultsShouldFail(const void* heapStart);

// Arms a buffer for the lifetime of a scope.
class HeapFaultScope {
 public:
  HeapFaultScope(const void* buffer, size_t size, int64_t failAt) : buffer_(buffer) {
    armed_ = heapFaultsArm(buffer, size, failAt);
  }
  ~HeapFaultScope() { heapFaultsDisarm(buffer_); }
  HeapFaultScope(const HeapFaultScope&) = delete;
  HeapFaultScope& operator=(const HeapFaultScope&) = delete;
  bool armed() const { return armed_; }
  int64_t count() const { return heapFaultsCount(buffer_); }
  bool fired() const { return heapFaultsFired(buffer_); }

 private:
  const void* buffer_;
  bool armed_ = false;
};

}  // namespace qel
