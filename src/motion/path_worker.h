// path_worker.h - the real-time half of a path run: on the motion worker thread, it takes the
// step events from the ring at their deadlines and steps the board, until the run ends.
#pragma once

#include "lptt/lptt.h"
#include "motion/run_types.h"
#include "motion/step_events.h"
#include "motion/stop_intents.h"
#include "platform/thread.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace motion {

class PathWorker final : public platform::Thread {
public:
  struct Setup {
    EventRing &ring;
    const std::vector<lptt::VektorfahrtRequest> &vectors; // segment mode's vector moves
    const StopIntents &intents;
    platform::OutputMode output;
    StepPoint position;
    LiveProgress &progress;
    std::optional<ProbeSense> probe;
    // Each axis's shortest step interval (its max frequency), in counter ticks: no lateness
    // makes an axis step faster.
    std::array<std::int64_t, 3> shortestInterval{};
  };
  explicit PathWorker(const Setup &setup);
  ~PathWorker() override;
  PathWorker(const PathWorker &) = delete;
  PathWorker &operator=(const PathWorker &) = delete;

  bool done() const;
  const RunOutcome &outcome() const;
  // The event the run ended at (the one it did not take, or the pause or stand it took).
  std::uint64_t endedAt() const;

  // The counter's ticks per second, the unit of the events' times.
  static std::int64_t TicksPerSecond();

protected:
  void Execute() override;

private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

} // namespace motion
