// plot.h - a move's step frequencies drawn over step number and over time, as PNG or SVG.
#pragma once

#include "curve.h"

#include <array>
#include <string>
#include <vector>

namespace cli {

// Writes `file` (.png or .svg) with two charts, frequency over step and frequency over time;
// false with `error` set when it cannot be written completely.
bool WritePlot(const std::string &file, const std::vector<StepSeries> &series, std::string &error);

// A point of a tool path in machine mm; `rapid` when the move to it is a rapid one.
struct PathPoint {
  std::array<double, 3> at;
  bool rapid;
};

// A tool path to draw: its points (few enough to draw), the soft-limit box, a title line.
struct PathPlot {
  std::vector<PathPoint> points;
  std::array<double, 3> limitsLow;
  std::array<double, 3> limitsHigh;
  std::string title;
};

// Writes `file` with the path seen from above (XY) and from the front (XZ): feeds solid,
// rapids dashed, the soft-limit box around them.
bool WritePathPlot(const std::string &file, const PathPlot &plot, std::string &error);

} // namespace cli
