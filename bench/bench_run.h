// bench_run.h - what the job figures share: a bench program read and planned (or the figures end
// with why), its path and planned time, and what the motion rule allows the bench machine.
#pragma once

#include "motion_rule.h"

#include "config/machine_file.h"
#include "gcode/interpreter.h"
#include "motion/planner.h"
#include "motion/segments.h"
#include "platform/sim_board.h"

#include <array>
#include <istream>
#include <string>
#include <vector>

namespace bench {

inline const gcode::StepPoint kOrigin{0, 0, 0};

gcode::Program ParsedOrExit(std::istream &input, const config::MachineConfig &machine);
motion::JobPlan PlannedOrExit(const gcode::Program &program, const config::MachineConfig &machine);

// The time `plan` takes from the origin as a continuous path, or segment by segment, at a feed
// override.
double PlannedSeconds(const motion::JobPlan &plan, const config::MachineConfig &machine,
                      bool segmentBySegment, double feedOverride = 1);

// The plan's moves as segments from the origin.
std::vector<motion::Segment> SegmentsOf(const motion::JobPlan &plan,
                                        const motion::PathLimits &limits);

// Whether the board stands where the plan's last move ends.
bool EndsExactly(const platform::SimBoard &board, const motion::JobPlan &plan);

// What the motion rule allows each axis of the machine.
AxisRules RulesOf(const motion::PathLimits &limits);

// Each motor as it stands, before a run whose steps the log is to show.
std::array<platform::SimMotor::State, platform::kAxes> MotorsOf(const platform::SimBoard &board);

// Where the worst change of all spans was: the axis, the span and when it began; "none" when no
// axis moved.
std::string WorstOf(const RuleFigures &rule);

} // namespace bench
