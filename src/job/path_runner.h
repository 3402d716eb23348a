// path_runner.h - a job's moves as one continuous path: a step loop of our own beside the vector
// move, on one time-critical worker. The job's thread plans the path with look-ahead and feeds
// the worker through a ring it never waits on; the worker steps each segment back to back,
// every step at its absolute time on the planned speed profile, so that small delays never add
// up and the tool keeps moving through the corners that allow it.
#pragma once

#include "job/planner.h"
#include "job/runner.h"
#include "job/segments.h"

#include <cstddef>

namespace job {

// How closely the steps kept their planned times: lateness past each step's deadline.
struct PathTiming {
  std::uint64_t steps = 0;
  std::uint64_t lateSteps = 0; // more than 10 us late
  std::int64_t maxLateTicks = 0;
  std::uint64_t stalls = 0;    // late by more than a step's interval: the schedule moved on
  std::uint64_t underruns = 0; // the worker reached the queue's end while still moving
};

struct PathOutcome {
  RunOutcome run;
  PathTiming timing;
};

// Times `plan` as one continuous path from `start`: each step's planned seconds become the
// durations of its planned segments (a dwell keeps its own), and the total their sum.
void TimeAsPath(JobPlan &plan, const PathLimits &limits, const StepPoint &start);

// Runs `plan` from step `from` with the axes at `position`, as one continuous path (a stop at a
// dwell, a pause, a switching of pin 14, and where `limits` ask for exact stops). An operator's
// stop request brakes along the path at the configured acceleration; the axes then stand, and
// the outcome says where, exactly.
PathOutcome RunPathSteps(const JobPlan &plan, const PathLimits &limits, platform::OutputMode mode,
                         std::size_t from, const StepPoint &position, RunProgress &progress);

} // namespace job
