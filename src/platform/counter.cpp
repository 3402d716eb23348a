// counter.cpp - CLOCK_MONOTONIC as the step timer, and the seam that swaps it.
#include "counter.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace platform {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

MonotonicCounter monotonic;
// Set before any code runs, so that reading the counter, once or more a step, needs no guard of
// a static's first use.
constinit Counter *active = &monotonic;

} // namespace

bool MonotonicCounter::frequency(std::int64_t &ticksPerSecond) {
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) {
    return false;
  }
  ticksPerSecond = kNanosecondsPerSecond;
  return true;
}

std::int64_t MonotonicCounter::read() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

void Counter::pass(std::int64_t ticks) {
  std::int64_t ticksPerSecond = 0;
  if (ticks <= 0 || !frequency(ticksPerSecond) || ticksPerSecond <= 0) {
    return;
  }
  const double seconds = static_cast<double>(ticks) / static_cast<double>(ticksPerSecond);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Counter &counter() {
  return *active;
}

void installCounter(Counter *replacement) {
  active = replacement != nullptr ? replacement : &monotonic;
}

} // namespace platform
