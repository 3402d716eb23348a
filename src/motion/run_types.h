// run_types.h - what a run of ops is given (its source, its settings, what the front ends ask of
// it) and what it gives back (how it ended, how closely it kept time, where it is meanwhile),
// shared by the run, its feeder and its worker.
#pragma once

#include "motion/planner.h"
#include "motion/stop_intents.h"
#include "motion/vocabulary.h"

#include "platform/port_io.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace motion {

// Where the ops of a run come from, one at a time, each checked (a move's target set).
class OpSource {
public:
  enum class Next { op, wait, end };
  virtual ~OpSource() = default;
  // The next op into `op`; `wait` when none is ready yet but more may come (a stream).
  virtual Next Take(Op &op) = 0;
  // Once a run ended for want of ops: waits until more may be taken or the source ends; false
  // when none will come (the source was given up).
  virtual bool WaitForMore() { return false; }
};

// Ops held in memory, in order.
class OpsSource final : public OpSource {
public:
  explicit OpsSource(std::span<const Op> ops) : ops_(ops) {}
  Next Take(Op &op) override;

private:
  std::span<const Op> ops_;
  std::size_t next_ = 0;
};

// How a job moves: one continuous path (the default), or a vector move per segment.
// A probing move's input: the status line it is read on (a mask for lpt::SampleStatusBit), the
// pin level of a touch, and whether the move ends at a touch (G38.2, G38.3) or when the touch ends
// (G38.4, G38.5).
struct ProbeSense {
  std::int32_t statusMask = 0;
  bool touchHigh = false;
  bool untilTouch = true;
};

struct MotionSettings {
  const MachineConfig *machine = nullptr;
  PathLimits limits;
  bool segmentBySegment = false;
  platform::OutputMode output = platform::OutputMode::phaseLatches;
  // The operator's overrides in percent, which a run follows as they change; none: 100 %.
  const std::atomic<int> *feedOverride = nullptr;
  const std::atomic<int> *rapidOverride = nullptr;
  // Set for a probing move: the run ends at the step after which the probe changed.
  std::optional<ProbeSense> probe;
  // What the front ends ask of the run (hold, stop, a jog's release); none: stop signals alone.
  const StopIntents *intents = nullptr;
};

MotionSettings MotionSettingsOf(const MachineConfig &machine, bool segmentBySegment,
                                platform::OutputMode output);

enum class RunEnd {
  done,         // every op run
  paused,       // at an operator pause (M0, M1)
  stopped,      // an operator's stop request ended it; the axes stand
  inputStopped, // the reference input ended a move
  probed,       // the probe's input changed as a probing move asked (where the axes stand)
  noWorker,     // no worker thread could be started (told in the error box)
};

// How closely the steps kept their planned times: lateness past each step's deadline.
struct PathTiming {
  std::uint64_t steps = 0;
  std::uint64_t lateSteps = 0; // more than 10 us late
  std::int64_t maxLateTicks = 0;
  std::uint64_t stalls = 0;    // late at speed by several intervals: planned again from rest
  std::uint64_t underruns = 0; // the worker reached the queue's end while still moving
};

struct RunOutcome {
  RunEnd end = RunEnd::done;
  std::uint32_t line = 0; // the line of the op it ended at
  StepPoint position{};   // where the axes stand, exactly
  PathTiming timing;
};

// Where a run is, for other threads: written with relaxed stores (the worker: the position at
// every step; the feeder: the speed), read at any time without disturbing either.
struct LiveProgress {
  std::array<std::atomic<std::int64_t>, 3> position{}; // steps the axes stand at
  std::atomic<std::uint64_t> op{0};   // the op running, counted from the run's start
  std::atomic<std::uint32_t> line{0}; // its line
  std::atomic<double> plannedDone{0}; // planned seconds of the run so far
  std::atomic<double> speed{0};       // mm/s along the path, as planned there
  std::atomic<int> pin14{-1};         // the level pin 14 was set to, -1 none
  // Stalls so far: the worker stands at the event it did not take until the feeder has planned
  // the rest again from rest.
  std::atomic<std::uint64_t> stalls{0};

  void Start(const StepPoint &at);
  StepPoint Position() const;
};

} // namespace motion
