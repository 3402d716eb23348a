// path_runner.h - a job's ops on the board: a feeder on the calling thread plans them with
// look-ahead and hands them to one time-critical worker through a ring it never waits on; the
// worker steps each segment back to back, every step at its absolute time on the planned speed
// profile, so that small delays never add up and the tool keeps moving through the corners that
// allow it. In segment mode (exact stop) each move is a vector move of its own instead.
#pragma once

#include "motion/vocabulary.h"
#include "gcode/interpreter.h"
#include "config/machine_file.h"
#include "motion/planner.h"
#include "motion/segments.h"
#include "motion/step_events.h"
#include "motion/stop_intents.h"

#include "platform/port_io.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
  std::uint64_t stalls = 0;    // late by more than a step's interval: the schedule moved on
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

  void Start(const StepPoint &at);
  StepPoint Position() const;
};

// A run of ops on the board that can go on after it ended at a pause or a hold: the ops it took
// from the source and did not finish are kept (never more than the planner and the worker's
// queue hold) and run again from where the axes stand.
class PathRun {
public:
  PathRun(const MotionSettings &settings, OpSource &source, const StepPoint &position);

  // Runs until the source ends, a pause, a stop request or the reference input, and returns
  // with the axes standing. Called again after a pause, it goes on after the pause; after a
  // stop (a hold), with the rest of the op it stopped in. `meanwhile` runs on this thread
  // between looks at the worker, every millisecond or so.
  RunOutcome Run(LiveProgress &progress, const std::function<void()> &meanwhile = {});

  const StepPoint &Position() const { return position_; }
  // The axes were moved between runs (the operator jogged at a pause): the next run goes on from
  // `position`. Only where the run took nothing past the op it stands at.
  void MovedTo(const StepPoint &position);
  // Every op of the source ran (or the reference input ended the run).
  bool Ended() const { return ended_; }

private:
  struct Pending {
    std::uint64_t number;
    Op op;
  };
  friend class RunFeed;

  MotionSettings settings_;
  OpSource &source_;
  StepPoint position_;
  Vec3 point_;                  // where the path stands, exactly: the next run goes on from there
  std::deque<Pending> pending_; // taken from the source, not finished
  std::uint64_t taken_ = 0;     // ops taken from the source so far
  std::uint64_t resumeAt_ = 0;  // the op the next Run starts with
  std::uint32_t lastLine_ = 0;  // the line the last Run ended at
  bool sourceEnded_ = false;    // the source has no more
  bool ended_ = false;          // the source has ended and every op ran
};

// Runs `plan` from `position` as the settings say, to its end or a pause, stop or the input.
RunOutcome RunPlan(const JobPlan &plan, const MotionSettings &settings, const StepPoint &position,
                   LiveProgress &progress);

} // namespace motion
