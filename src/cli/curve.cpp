// curve.cpp - the bounded reduction of a frequency curve.
#include "curve.h"

#include <algorithm>

namespace cli {

// Reduces a move's step frequencies to at most about two points per run, where each run is
// `runLength_` consecutive steps; with 5000 expected steps, (5000 + 1999) / 2000 gives runs of 3
// steps, and zero expected steps still gives runs of 1. `add` tracks each run's lowest and highest
// point and closes the run at every multiple of its length. `points` closes the open run on a copy
// only.
CurveReducer::CurveReducer(std::uint64_t expectedSteps)
    : runLength_(std::max<std::uint64_t>(1, (expectedSteps + kRuns - 1) / kRuns)) {
  kept_.reserve(2 * kRuns + 2);
}

void CurveReducer::add(double frequency) {
  ++steps_;
  // The point's time is when the step began, so the step's own period is added only after it.
  const CurvePoint point{static_cast<double>(steps_), milliseconds_, frequency};
  milliseconds_ += 1000.0 / frequency;
  if (run_.empty()) {
    run_ = {point, point};
  } else if (frequency < run_[0].frequency) {
    run_[0] = point;
  } else if (frequency > run_[1].frequency) {
    run_[1] = point;
  }
  if (steps_ % runLength_ == 0) {
    closeRun();
  }
}

void CurveReducer::closeRun() {
  if (run_.empty()) {
    return;
  }
  // Sorting by step keeps the low and the high point in the order they happened.
  std::sort(run_.begin(), run_.end(),
            [](const CurvePoint &a, const CurvePoint &b) { return a.step < b.step; });
  kept_.push_back(run_[0]);
  // A run whose lowest and highest are the same step keeps that point once.
  if (run_[1].step != run_[0].step) {
    kept_.push_back(run_[1]);
  }
  run_.clear();
}

std::vector<CurvePoint> CurveReducer::points() const {
  // Closing a copy leaves the open run open, so later `add` calls still extend it.
  CurveReducer copy = *this;
  copy.closeRun();
  return copy.kept_;
}

StepSeries SeriesOf(std::string name, const CurveReducer &curve) {
  StepSeries series{std::move(name), curve.points(), curve.steps(), false};
  series.reduced = series.steps > series.points.size();
  return series;
}

} // namespace cli
