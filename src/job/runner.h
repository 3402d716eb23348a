// runner.h - a job's steps on one time-critical worker, back to back: each move a vector move
// from where the axes stand to its target, then the next at once, with dwells and pin 14 between
// them. The worker ends at the program's end, at an operator's pause, or when a stop request or
// the reference input ends a move; the caller then holds the motors and decides.
#pragma once

#include "job/segments.h"

#include "platform/port_io.h"
#include "platform/thread.h"

#include <atomic>
#include <cstddef>

namespace job {

enum class RunEnd {
  done,         // every step made
  paused,       // at an operator pause (M0, M1): `at` is the pause
  stopped,      // an operator's stop request ended the move at `at`
  inputStopped, // the reference input ended the move at `at`
  noWorker,     // no worker thread could be started (told in the error box)
};

struct RunOutcome {
  RunEnd end = RunEnd::done;
  std::size_t at = 0;   // the step it ended at
  StepPoint position{}; // where the axes stand, in steps
};

// Where the run is, for a display on another thread.
struct RunProgress {
  std::atomic<std::size_t> step{0};
};

// Runs `plan`'s steps from `from` with the axes at `position`, on a worker of its own at
// time-critical priority, and returns once it has ended. Positions come from the driver's move
// report, so they are exact however a move ended.
RunOutcome RunJobSteps(const JobPlan &plan, const MachineConfig &machine, platform::OutputMode mode,
                       std::size_t from, const StepPoint &position, RunProgress &progress);

} // namespace job
