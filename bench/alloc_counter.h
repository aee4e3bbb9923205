// Counts heap allocations made through the global operator new, for
// benchmarks that report allocations per operation. Linking alloc_counter.cc
// into a binary replaces the global operator new and delete of that binary.
#ifndef BENCH_ALLOC_COUNTER_H_
#define BENCH_ALLOC_COUNTER_H_

#include <cstdint>

namespace bench {

// AllocationCount returns how many allocations every thread of the process
// has made through operator new (all its forms) since the start.
uint64_t AllocationCount();

// AllocatedBytes returns the sum of the sizes those allocations asked for.
uint64_t AllocatedBytes();

// AllocationScope measures the allocations made between its construction
// and a call of allocations().
class AllocationScope {
 public:
  AllocationScope() : count_(AllocationCount()), bytes_(AllocatedBytes()) {}
  uint64_t allocations() const { return AllocationCount() - count_; }
  uint64_t bytes() const { return AllocatedBytes() - bytes_; }

 private:
  uint64_t count_;
  uint64_t bytes_;
};

}  // namespace bench

#endif  // BENCH_ALLOC_COUNTER_H_
