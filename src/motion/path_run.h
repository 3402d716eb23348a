// path_run.h - a job's ops on the board: a feeder on the calling thread plans them with
// look-ahead and hands them to one time-critical worker through a ring it never waits on; the
// worker steps each segment back to back, every step at its absolute time on the planned speed
// profile, so that small delays never add up and the tool keeps moving through the corners that
// allow it. In segment mode (exact stop) each move is a vector move of its own instead.
#pragma once

#include "motion/run_types.h"
#include "motion/segments.h"

#include <cstdint>
#include <deque>
#include <functional>

namespace motion {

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
