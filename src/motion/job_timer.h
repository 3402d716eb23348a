// job_timer.h - how long a job takes as it will move, worked out by the same planning a run uses.
#pragma once

#include "motion/path_run.h"

#include <memory>

namespace motion {

// The time a job takes as it will move, op by op: the path's planned profiles (or the vector
// moves in segment mode) and the dwells.
class JobTimer {
public:
  JobTimer(const MotionSettings &settings, const StepPoint &start);
  ~JobTimer();
  JobTimer(const JobTimer &) = delete;
  JobTimer &operator=(const JobTimer &) = delete;
  void Add(const Op &op);
  // The planned seconds of everything added; ends the path.
  double Seconds();

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace motion
