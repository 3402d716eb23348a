// counted_heap.h - the heap in use and its peak, counted by a replaced operator new and delete,
// for figures of memory; a benchmark that links counted_heap.cpp counts all its allocations.
#pragma once

#include <cstddef>

namespace bench {

std::size_t HeapInUse();
std::size_t HeapPeak();
// The peak from now on starts at what is in use now.
void ResetHeapPeak();

} // namespace bench
