// plot.h - a move's step frequencies drawn over step number and over time, as PNG or SVG.
#pragma once

#include "curve.h"

#include <string>
#include <vector>

namespace cli {

// Writes `file` (.png or .svg) with two charts, frequency over step and frequency over time;
// false with `error` set when it cannot be written completely.
bool WritePlot(const std::string &file, const std::vector<StepSeries> &series, std::string &error);

} // namespace cli
