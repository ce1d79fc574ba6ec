/*
 * Replaces the global operator new and delete. Every allocation, array forms included, adds one to
 * a single atomic counter, with memory from malloc and free.
 */
#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

namespace zorv::docs::testing {
std::size_t allocation_count() { return allocations.load(std::memory_order_relaxed); }
}  // namespace zorv::docs::testing

// The replaceable global allocation functions, counting; memory comes from malloc.
void* operator new(std::size_t size) {
  // Relaxed order is enough because only the running total is read, and no other data is published
  // with it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request must still return a distinct pointer, so it asks malloc for one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Array new forwards to the scalar form, so it is counted exactly once.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
