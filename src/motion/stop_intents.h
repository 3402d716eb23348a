// stop_intents.h - why a running path is asked to brake: a feed hold, a stop, a jog's release,
// each a request of its own, so that whoever reads how a run ended knows which it was. A stop
// signal is a fourth: its handler can reach only the driver's stop word, which every path and
// driver move also follows.
#pragma once

#include <atomic>

namespace motion {

enum class Intent : unsigned {
  hold = 1U << 0,       // brake to a stand and wait for the operator to go on
  stop = 1U << 1,       // brake to a stand and end
  jogRelease = 1U << 2, // a jog's key let go: brake, and the jog ends as done
  now = 1U << 3,        // a second stop: stand after the current step
};

class StopIntents {
public:
  // Asks for `intent`; the driver's own moves (homing, a vector move, a wait for E1) brake too.
  // Whether it had been asked already.
  bool Ask(Intent intent);
  bool Asked(Intent intent) const {
    return (bits_.load(std::memory_order_acquire) & static_cast<unsigned>(intent)) != 0;
  }
  // Forgets `intent`. Once nothing is asked and no stop signal came, the driver's stop word is
  // cleared too, so that the next move runs.
  void Clear(Intent intent);

  // What the worker and the feeder follow: ramp down (any intent, or a stop signal), or stand at
  // once. Every intent asked is carried to the driver's stop word, which a stop signal sets too,
  // so one read of that word answers, between two counter reads of the step loop.
  enum class Brake { none, rampDown, now };
  Brake Pending() const;
  bool Now() const { return Pending() == Brake::now; }

private:
  std::atomic<unsigned> bits_{0};
};

} // namespace motion
