// counter.h - the monotonic tick counter that times every step, behind one seam for tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace platform {

// A monotonic counter with a known rate.
class Counter {
public:
  virtual ~Counter() = default;
  // Ticks per second; false when the counter is unavailable.
  virtual bool frequency(std::int64_t &ticksPerSecond) = 0;
  // The current count, as the timed code sees it.
  virtual std::int64_t read() = 0;
  // The current count for observers (logs), which must not disturb what the timed code sees.
  virtual std::int64_t peek() { return read(); }
  // A read by code that busy-waits for `deadline`: a virtual clock is there at once.
  virtual std::int64_t readToward(std::int64_t /*deadline*/) { return read(); }
  // The calling thread gives up `ticks` of time (it sleeps); a virtual clock moves on by as much.
  virtual void pass(std::int64_t ticks);
};

// CLOCK_MONOTONIC in nanoseconds: 10^9 ticks per second.
class MonotonicCounter final : public Counter {
public:
  bool frequency(std::int64_t &ticksPerSecond) override;
  std::int64_t read() override;
};

// A counter that moves only when read or told to: each read returns the count and then
// advances it by `stride`, so busy waits end after a known number of reads and take no real time.
class FakeCounter final : public Counter {
public:
  explicit FakeCounter(std::int64_t ticksPerSecond = 1'000'000, std::int64_t stride = 1,
                       std::int64_t start = 0)
      : ticksPerSecond_(ticksPerSecond), stride_(stride), value_(start) {}

  bool frequency(std::int64_t &ticksPerSecond) override {
    ticksPerSecond = ticksPerSecond_;
    return ticksPerSecond_ != 0;
  }
  std::int64_t read() override { return value_.fetch_add(stride_, std::memory_order_relaxed); }
  std::int64_t peek() override { return value_.load(std::memory_order_relaxed); }

  // Sleeps as long as the ticks take at its rate, and counts them: a dwell takes its time both on
  // the clock and on the counter.
  void pass(std::int64_t ticks) override {
    Counter::pass(ticks);
    advance(ticks);
  }
  void advance(std::int64_t ticks) { value_.fetch_add(ticks, std::memory_order_relaxed); }
  void setStride(std::int64_t stride) { stride_ = stride; }

private:
  std::int64_t ticksPerSecond_;
  std::int64_t stride_;
  std::atomic<std::int64_t> value_;
};

// A clock that moves only when the timed code waits: each wait ends at once, the count moved to
// its deadline, so that a run takes no longer than its computing and every step is stamped at its
// planned time. Reads alone never move it.
class VirtualCounter final : public Counter {
public:
  bool frequency(std::int64_t &ticksPerSecond) override {
    ticksPerSecond = kTicksPerSecond;
    return true;
  }
  std::int64_t read() override { return value_.load(std::memory_order_relaxed); }
  std::int64_t readToward(std::int64_t deadline) override {
    std::int64_t now = value_.load(std::memory_order_relaxed);
    while (now < deadline && !value_.compare_exchange_weak(now, deadline)) {
    }
    return std::max(now, deadline);
  }
  void pass(std::int64_t ticks) override { value_.fetch_add(ticks, std::memory_order_relaxed); }

private:
  static constexpr std::int64_t kTicksPerSecond = 1'000'000'000;
  std::atomic<std::int64_t> value_{0};
};

// The counter in use; the monotonic one unless a test installed another.
Counter &counter();
// Installs `replacement` (not owned); nullptr goes back to the monotonic counter.
void installCounter(Counter *replacement);

inline bool queryCounterFrequency(std::int64_t &ticksPerSecond) {
  return counter().frequency(ticksPerSecond);
}
inline std::int64_t readCounter() {
  return counter().read();
}
inline std::int64_t readCounterToward(std::int64_t deadline) {
  return counter().readToward(deadline);
}

// Signed difference of the low 32 bits of two counts: right for spans below 2^31 ticks,
// and immune to where the 64-bit count stands.
inline std::int32_t tickDifference(std::int64_t later, std::int64_t earlier) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(later) -
                                   static_cast<std::uint32_t>(earlier));
}

} // namespace platform
