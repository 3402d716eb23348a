// segments.h - a job's program turned into what the board runs: every move's end as absolute
// steps (each coordinate rounded once, so rounding never adds up), dwells, pauses and pin 14,
// checked against the soft limits, with the time each takes when run as vector moves.
#pragma once

#include "job/gcode.h"
#include "job/machine.h"
#include "job/planner.h"

#include "lptt/lptt.h"

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace job {

struct MoveStep {
  StepPoint target;
  double feedMmPerMin;
  bool rapid;
  std::uint32_t line;
  bool exactStop = false; // the path stops here (G61)
};

using JobStep = std::variant<MoveStep, Dwell, OperatorPause, Pin14>;

struct JobPlan {
  std::vector<JobStep> steps;
  std::vector<double> plannedSeconds; // of each step, as segment-by-segment vector moves
  double plannedTotal = 0;
  std::uint32_t lines = 0;
  std::uint32_t moves = 0;
  Vec3 lowest; // the extent of every end point, machine mm
  Vec3 highest;
};

// A program that cannot run on this machine, at the line that says so.
struct PlanError {
  std::uint32_t line = 0;
  std::string message;
};

// The machine position `point` in mm, and the step point nearest a position in mm.
Vec3 MillimetresOf(const MachineConfig &machine, const StepPoint &point);
StepPoint StepsOf(const MachineConfig &machine, const Vec3 &millimetres);

// The soft limits of every axis at `position` (mm): nothing, or what is outside.
std::optional<std::string> OutsideSoftLimits(const MachineConfig &machine, const Vec3 &position);

// Plans `program` from `start`: every end point inside the soft limits, every move small
// enough for the driver's 32-bit step counts.
std::variant<JobPlan, PlanError> PlanJob(const Program &program, const MachineConfig &machine,
                                         const StepPoint &start);

// The vector move of `delta` steps at `feedMmPerMin` along the path: the lead axis's
// start_freq, the feed turned into the lead axis's step rate and held under every moving axis's
// max_freq, the machine's ramp. The output mode is the caller's to set.
lptt::VektorfahrtRequest VectorMoveFor(const MachineConfig &machine, const StepPoint &delta,
                                       double feedMmPerMin);

// The time a vector move takes as the driver plans it, in seconds.
double PlannedSeconds(const lptt::VektorfahrtRequest &move);

} // namespace job
