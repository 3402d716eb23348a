// counted_heap.cpp - the replaced operator new and delete that count the heap in use.
#include "counted_heap.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};

void *CountedAllocation(std::size_t bytes) {
  // Zero-byte requests ask for one byte, so that a successful call always returns a distinct
  // non-null pointer.
  void *memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  // The count adds malloc_usable_size rather than `bytes`, so a release can subtract the same
  // amount without knowing the size that was asked for.
  const std::size_t inUse = heapInUse += malloc_usable_size(memory);
  std::size_t peak = heapPeak.load(std::memory_order_relaxed);
  // The loop raises the peak only while `inUse` is larger. A failed compare_exchange_weak reloads
  // `peak`, so the loop also stops once another thread has stored a larger value.
  while (inUse > peak && !heapPeak.compare_exchange_weak(peak, inUse)) {
  }
  return memory;
}

void CountedRelease(void *memory) {
  if (memory != nullptr) {
    heapInUse -= malloc_usable_size(memory);
    std::free(memory);
  }
}

} // namespace

namespace bench {

std::size_t HeapInUse() {
  return heapInUse;
}
std::size_t HeapPeak() {
  return heapPeak;
}
void ResetHeapPeak() {
  // The new peak starts from the current use, so later figures measure growth from this point.
  heapPeak = heapInUse.load();
}

} // namespace bench

void *operator new(std::size_t bytes) {
  return CountedAllocation(bytes);
}
void *operator new[](std::size_t bytes) {
  return CountedAllocation(bytes);
}
void operator delete(void *memory) noexcept {
  CountedRelease(memory);
}
void operator delete[](void *memory) noexcept {
  CountedRelease(memory);
}
// The size passed to sized delete is ignored, because the release subtracts the usable size
// instead.
void operator delete(void *memory, std::size_t) noexcept {
  CountedRelease(memory);
}
void operator delete[](void *memory, std::size_t) noexcept {
  CountedRelease(memory);
}
