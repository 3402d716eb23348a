// vocabulary.h - the words motion takes from the layers below it: positions and ops from the
// interpreter, each axis's scale, travel and rates from the machine file.
#pragma once

#include "config/machine_file.h"
#include "gcode/interpreter.h"
#include "gcode/ops.h"
#include "gcode/units.h"

namespace motion {

using gcode::AxisScales;
using gcode::Coordinate;
using gcode::DecimalText;
using gcode::Dwell;
using gcode::ErrorKind;
using gcode::FitsOneMove;
using gcode::GcodeError;
using gcode::kMaxMoveSteps;
using gcode::kMaxPositionSteps;
using gcode::LineOf;
using gcode::MillimetresOf;
using gcode::MmPerSecondOf;
using gcode::Move;
using gcode::NearestSteps;
using gcode::Op;
using gcode::OperatorPause;
using gcode::Pin14;
using gcode::Program;
using gcode::SetCoordinate;
using gcode::StepPoint;
using gcode::StepsOf;
using gcode::Vec3;

using config::AxisConfig;
using config::kAxisX;
using config::kAxisY;
using config::kAxisZ;
using config::MachineConfig;
using config::MotionConfig;
using config::ScalesOf;

} // namespace motion
