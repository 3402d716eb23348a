// segments.h - a job's ops checked against the machine before anything moves: every move's end
// as absolute steps (each coordinate rounded once, so rounding never adds up), inside the soft
// limits and within one driver move; and the vector move a move runs as in segment mode.
#pragma once

#include "config/machine_file.h"
#include "gcode/interpreter.h"
#include "gcode/units.h"
#include "motion/vocabulary.h"

#include "lptt/lptt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace motion {

// The machine position `point` in mm, and the step point nearest a position in mm (nothing when
// it lies beyond what a machine holds).
Vec3 MillimetresOf(const MachineConfig &machine, const StepPoint &point);
std::optional<StepPoint> StepsOf(const MachineConfig &machine, const Vec3 &millimetres);

// The soft limits of every axis at `position` (mm): nothing, or what is outside.
std::optional<std::string> OutsideSoftLimits(const MachineConfig &machine, const Vec3 &position);

// Checks ops in order from a start position: each move's end inside the soft limits, turned into
// its target step point, and no farther from the one before than one driver move takes. Keeps
// the extent of the end points.
class MoveChecker {
public:
  MoveChecker(const MachineConfig &machine, const StepPoint &start);

  // Checks `op` and sets a move's target; a refusal names the op's line and changes nothing.
  std::optional<GcodeError> Check(Op &op);

  const StepPoint &Position() const { return position_; }
  std::uint32_t Moves() const { return moves_; }
  const Vec3 &Lowest() const { return lowest_; }
  const Vec3 &Highest() const { return highest_; }

private:
  // A feed so slow that a step would take more than a minute, told; nothing otherwise.
  std::optional<GcodeError> TooSlow(const Move &move, const StepPoint &from,
                                    const StepPoint &to) const;

  const MachineConfig *machine_;
  StepPoint position_;
  std::uint32_t moves_ = 0;
  Vec3 lowest_;
  Vec3 highest_;
};

// A program checked whole: its ops with their targets, and its extent.
struct JobPlan {
  std::vector<Op> ops;
  std::uint32_t lines = 0;
  std::uint32_t moves = 0;
  Vec3 lowest; // the extent of every end point, machine mm
  Vec3 highest;
};

// Checks `program` from `start` (MoveChecker) into a plan.
std::variant<JobPlan, GcodeError> PlanJob(const Program &program, const MachineConfig &machine,
                                          const StepPoint &start);

// The vector move of `delta` steps at `feedMmPerMin` along the path: the lead axis's
// start_freq, the feed turned into the lead axis's step rate and held under every moving axis's
// max_freq, the machine's ramp. The output mode is the caller's to set.
lptt::VektorfahrtRequest VectorMoveFor(const MachineConfig &machine, const StepPoint &delta,
                                       double feedMmPerMin);

// The time a vector move takes as the driver plans it, in seconds.
double PlannedSeconds(const lptt::VektorfahrtRequest &move);

} // namespace motion
