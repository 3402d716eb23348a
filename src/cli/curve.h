// curve.h - a move's step frequencies reduced to a bounded number of points that keep their
// shape, so that a plot of any move costs the same memory and file size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// One point of a frequency curve: the step's number (from 1), when it began (milliseconds from
// the first step's start), and its frequency in steps per second.
struct CurvePoint {
  double step;
  double milliseconds;
  double frequency;
};

// Takes a curve's steps one by one and keeps, of each run of consecutive steps, the lowest and
// the highest frequency in their order: ramps, plateaus and extremes survive, while memory
// stays at about 2 x kRuns points however long the move.
class CurveReducer {
public:
  static constexpr std::uint64_t kRuns = 2000;

  // `expectedSteps` sets the length of each run; more steps than that are still taken.
  explicit CurveReducer(std::uint64_t expectedSteps);

  void add(double frequency);
  // The points kept so far, in step order.
  std::vector<CurvePoint> points() const;
  std::uint64_t steps() const { return steps_; }

private:
  void closeRun();

  std::uint64_t runLength_;
  std::uint64_t steps_ = 0;
  double milliseconds_ = 0;
  std::vector<CurvePoint> kept_;
  std::vector<CurvePoint> run_; // the lowest and the highest of the open run
};

// A named curve for a plot.
struct StepSeries {
  std::string name;
  std::vector<CurvePoint> points;
  std::uint64_t steps = 0;
  bool reduced = false;
};

StepSeries SeriesOf(std::string name, const CurveReducer &curve);

} // namespace cli
