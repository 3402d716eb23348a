// latency.cpp - the overshoot of busy waits, in the manner of motion-control latency tests.
#include "latency.h"

#include "exit_codes.h"

#include "commands/stop_signals.h"
#include "platform/counter.h"
#include "platform/thread.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace cli {
namespace {

// Each busy wait lasts 100 000 ns, which is 100 us; the deadline moves on by this amount every
// round.
constexpr std::int64_t kWaitNs = 100'000;
// Upper bounds of the histogram's buckets, in microseconds; the last takes the rest.
constexpr std::array<double, 9> kBucketUs = {1, 2, 5, 10, 20, 50, 100, 1000, 1e300};

// The tally of one run. `counts` has one slot for each entry of kBucketUs, at the same index.
// `waits` is the number of waits measured, and `largestNs` is the biggest overshoot seen.
struct Overshoots {
  std::array<std::uint64_t, kBucketUs.size()> counts{};
  std::uint64_t waits = 0;
  std::int64_t largestNs = 0;
};

// Spins through waits of 100 us for the given time; a stall of the thread shows as overshoot.
class LatencyThread final : public platform::Thread {
public:
  explicit LatencyThread(std::int64_t durationNs) : durationNs_(durationNs) {}
  const Overshoots &result() const { return result_; }

protected:
  // The first deadline is one wait after the start, and the run ends once a deadline reaches `end`
  // or a stop signal arrives. For example, with a deadline of 100000 ns and a spin that returns at
  // 100350 ns, 350 ns is counted and the next deadline becomes 200350 ns.
  void Execute() override {
    platform::MonotonicCounter clock;
    const std::int64_t end = clock.read() + durationNs_;
    for (std::int64_t deadline = clock.read() + kWaitNs;
         deadline < end && commands::StopSignal() == 0; deadline += kWaitNs) {
      std::int64_t now = clock.read();
      while (now < deadline) {
        now = clock.read();
      }
      Count(now - deadline);
      deadline = now; // the next wait starts where this one came back
    }
  }

private:
  // Finds the first bucket whose bound is above the overshoot. For example, 3.2 us passes 1 and 2
  // and stops at 5, so it lands in bucket 2; exactly 1 us goes to bucket 1. The `bucket + 1` test
  // keeps the index inside the array for any value.
  void Count(std::int64_t overshootNs) {
    const double us = static_cast<double>(overshootNs) / 1000.0;
    std::size_t bucket = 0;
    while (us >= kBucketUs[bucket] && bucket + 1 < kBucketUs.size()) {
      ++bucket;
    }
    ++result_.counts[bucket];
    ++result_.waits;
    result_.largestNs = std::max(result_.largestNs, overshootNs);
  }

  std::int64_t durationNs_;
  Overshoots result_;
};

// A missing or non-numeric setting gives "unknown"; a negative runtime, such as -1, means
// throttling is off.
std::string Throttling() {
  std::ifstream setting("/proc/sys/kernel/sched_rt_runtime_us");
  long runtime = -1;
  if (!(setting >> runtime)) {
    return "unknown";
  }
  return runtime < 0 ? "off (kernel.sched_rt_runtime_us=-1)"
                     : "on (kernel.sched_rt_runtime_us=" + std::to_string(runtime) + ")";
}

} // namespace

// The run length is converted to nanoseconds. The thread runs at time-critical priority and is
// joined before anything is read, so the result is complete when printed.
int RunLatency(double seconds) {
  LatencyThread thread(static_cast<std::int64_t>(seconds * 1e9));
  if (!thread.created()) {
    std::fprintf(stderr, "kdx620ctl: no thread for the measurement (%s)\n",
                 thread.creationError().c_str());
    return kExitFailure;
  }
  thread.setPriority(platform::ThreadPriority::timeCritical);
  thread.resume();
  thread.join();
  const platform::RealTimeState state = platform::realTimeState();
  const Overshoots &result = thread.result();
  std::printf("latency: %llu busy waits of 100 us in %.1f s\n",
              static_cast<unsigned long long>(result.waits), seconds);
  std::printf("real-time priority: %s%s%s\n", state.granted ? "yes (SCHED_FIFO)" : "no",
              state.cpu >= 0 ? ", pinned to CPU " : "",
              state.cpu >= 0 ? std::to_string(state.cpu).c_str() : "");
  std::printf("real-time throttling: %s\n", Throttling().c_str());
  for (std::size_t bucket = 0; bucket < kBucketUs.size(); ++bucket) {
    const auto count = static_cast<unsigned long long>(result.counts[bucket]);
    // The first and last buckets get open-ended labels; the last one uses the bound before it,
    // because 1e300 only catches everything above that.
    if (bucket == 0) {
      std::printf("  overshoot below %g us: %llu\n", kBucketUs[0], count);
    } else if (bucket + 1 == kBucketUs.size()) {
      std::printf("  overshoot %g us and more: %llu\n", kBucketUs[bucket - 1], count);
    } else {
      std::printf("  overshoot %g to %g us: %llu\n", kBucketUs[bucket - 1], kBucketUs[bucket],
                  count);
    }
  }
  std::printf("largest jitter: %.1f us\n", static_cast<double>(result.largestNs) / 1000.0);
  // A stop signal ends the loop early, so the count here is only the waits made before it.
  if (commands::StopSignal() != 0) {
    std::printf("stopped by the operator after %llu waits\n",
                static_cast<unsigned long long>(result.waits));
    return kExitStopped;
  }
  return kExitOk;
}

} // namespace cli
