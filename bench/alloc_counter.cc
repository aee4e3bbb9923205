// Replacement global allocation functions that count before they allocate.
// Every form of operator new ends in countedAlloc, every form of operator
// delete in free(), so the count covers the standard library's containers,
// std::make_unique and std::shared_ptr alike.
#include "bench/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench {
namespace {

// Both counters are constant-initialized, so they are ready even when another static object's
// constructor allocates before main.
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocated_bytes{0};

// Returns null on failure, leaving the choice to throw to the caller. It must not use operator new
// itself, directly or through a container, or it would recurse. Above the default alignment the
// size is rounded up: 100 octets aligned to 64 become (100 + 63) / 64 * 64 = 128.
void* countedAlloc(std::size_t size, std::size_t alignment) {
  // Relaxed order suffices because the counters are plain totals that publish no other data.
  // Requests that then fail are counted too.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // Adds the size asked for, so a zero-size request adds 0 and rounding for alignment is left out.
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null; operator new must not.
  const std::size_t n = size == 0 ? 1 : size;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    p = std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
  }
  return p;
}

void* countedAllocOrThrow(std::size_t size, std::size_t alignment) {
  void* p = countedAlloc(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// The two totals are loaded separately, so while other threads allocate, one may include an
// allocation that the other does not.
uint64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }
uint64_t AllocatedBytes() { return allocated_bytes.load(std::memory_order_relaxed); }

}  // namespace bench

// Equals the limit tested in countedAlloc, so the forms without an alignment argument take the
// malloc branch.
constexpr std::size_t kDefaultAlignment = alignof(std::max_align_t);

void* operator new(std::size_t size) { return bench::countedAllocOrThrow(size, kDefaultAlignment); }
void* operator new[](std::size_t size) {
  return bench::countedAllocOrThrow(size, kDefaultAlignment);
}
// The nothrow forms bypass countedAllocOrThrow, since an exception leaving a noexcept function
// would end the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return bench::countedAlloc(size, kDefaultAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return bench::countedAlloc(size, kDefaultAlignment);
}
void* operator new(std::size_t size, std::align_val_t al) {
  return bench::countedAllocOrThrow(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return bench::countedAllocOrThrow(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return bench::countedAlloc(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return bench::countedAlloc(size, static_cast<std::size_t>(al));
}

// free() takes memory from both malloc and aligned_alloc, and accepts null, so the deletes can
// ignore size and alignment. A different allocator in countedAlloc would need every one of them
// changed with it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
