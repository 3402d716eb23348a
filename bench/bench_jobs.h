// bench_jobs.h - the jobs the path figures are measured on, as moves from the origin in machine
// mm, and as the G-code a user would write for them.
#pragma once

#include "gcode/interpreter.h"

#include <span>
#include <string>
#include <vector>

namespace bench {

inline constexpr double kBenchFeed = 3000; // mm/min

struct BenchJob {
  const char *name;
  std::vector<gcode::Move> moves; // from the origin
};

// A circle of `chords` chords through the origin, centred `radius` to its left.
std::vector<gcode::Move> Circle(double radius, int chords);

// A pocket 5 mm wide cleared by zig-zag passes 0.5 mm apart: `passes` passes and as many steps
// over, each a short segment.
std::vector<gcode::Move> ZigZagPocket(int passes);

// "MOTOR" engraved 10 mm high: plunges, strokes with sharp corners, letters' bowls in short
// chords, and rapids between the strokes.
std::vector<gcode::Move> Engraving();

// 100 holes on a 10 mm grid, row by row: a rapid to each, a plunge 5 mm down at 600 mm/min, a
// rapid back up.
std::vector<gcode::Move> Drilling();

// A smooth curve as CAM programs cut splines: `chords` chords of `chordMm` each along a sine of
// 4 mm amplitude and 30 mm wavelength, at `feed` mm/min.
std::vector<gcode::Move> FineCurve(int chords, double chordMm, double feed);

// The four jobs the figures compare: circle, polygon, pocket and engraving.
std::vector<BenchJob> BenchJobs();

// The bench jobs, the drilling and the fine curve: the jobs the path's figures compare with
// other controllers' on.
std::vector<BenchJob> PathJobs();

// The bench jobs over and over, back to the origin after each, cut to `count` moves.
std::vector<gcode::Move> RepeatedJobs(std::size_t count);

// `moves` as G-code: G0 for rapids, G1 with its feed for the rest, one move a line.
std::string GcodeOf(std::span<const gcode::Move> moves);

} // namespace bench
