// job_timer.cpp - the job's time: the feeder's planned items summed, with no events made.
#include "motion/job_timer.h"

#include "motion/path_feeder.h"

namespace motion {

class JobTimer::Impl {
public:
  Impl(const MotionSettings &settings, const StepPoint &start)
      : feeder_(settings, settings.limits, start, MillimetresOf(ScalesOf(settings.limits), start)) {
  }
  void Add(const Op &op) {
    // Every op gets number 0: only the planned seconds are read here.
    feeder_.Add(op, 0);
    Sum();
  }
  double Seconds() {
    // Ending the path commits the held-back and queued segments, which Add alone leaves unsummed
    // until the look-ahead commits them.
    feeder_.EndPath();
    Sum();
    return seconds_;
  }

private:
  void Sum() {
    for (const Ready &ready : feeder_.Readied()) {
      seconds_ += SecondsOf(ready);
    }
    // Cleared once summed, so that each ready item is counted only once.
    feeder_.Readied().clear();
  }
  PathFeeder feeder_;
  double seconds_ = 0;
};

JobTimer::JobTimer(const MotionSettings &settings, const StepPoint &start)
    : impl_(std::make_unique<Impl>(settings, start)) {}

JobTimer::~JobTimer() = default;

void JobTimer::Add(const Op &op) {
  impl_->Add(op);
}

double JobTimer::Seconds() {
  return impl_->Seconds();
}

} // namespace motion
