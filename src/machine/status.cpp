// status.cpp - what the controller tells: the names of its states and alarms, and the snapshot
// of the machine that any thread may read.
#include "machine/controller.h"
#include "machine/block_stream.h"
#include "machine/controller_parts.h"

#include "commands/stop_signals.h"
#include "gcode/program_run.h"
#include "motion/job_timer.h"
#include "motion/segments.h"
#include "platform/counter.h"
#include "platform/port_io.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace machine {

using parts::VectorPosition;

const char *StateName(State state) {
  switch (state) {
  case State::idle:
    return "Idle";
  case State::homing:
    return "Home";
  case State::jogging:
    return "Jog";
  case State::running:
    return "Run";
  case State::holding:
    return "Hold:1";
  case State::held:
    return "Hold:0";
  case State::paused:
    return "Paused";
  case State::alarm:
    return "Alarm";
  }
  return "?";
}

std::string AlarmText(Alarm alarm) {
  switch (alarm) {
  case Alarm::positionUnknown:
    return "the machine position is not known: home the machine, or declare where it stands";
  case Alarm::inputStopped:
    return "the reference input ended a move: check the machine, then home it or unlock";
  case Alarm::portLost:
    return "the port does not answer: check the port and the cable, then start again";
  case Alarm::homingFailed:
    return "a reference run found no switch: check the switch and its wiring, then home again";
  case Alarm::probeFailed:
    return "a probing move ended without a touch: check the probe and its wiring, then unlock";
  case Alarm::none:
    break;
  }
  return "no alarm";
}

std::string ApproachText(std::uint32_t fromLine, const Approach &approach) {
  char text[256];
  std::snprintf(
      text, sizeof text,
      "from line %u: z up to %.3f mm, across to x %.3f y %.3f at rapid, down to z %.3f mm "
      "at %s",
      fromLine, approach.above.z, approach.above.x, approach.above.y, approach.at.z,
      approach.feedMmPerMin > 0 ? (platform::NumberText(approach.feedMmPerMin) + " mm/min").c_str()
                                : "rapid (no feed in force)");
  return text;
}

// ---- The snapshot.

gcode::ModalState Controller::modalState() const {
  if (operationsAtPause_) {
    return interpreter_.State(); // the program's, with what the operator did at the pause
  }
  if (blockCheck_) {
    return blockCheck_->Interpreter().State();
  }
  if (stream_) {
    return stream_->Interpreter().State();
  }
  if (programModal_) {
    return *programModal_;
  }
  return interpreter_.State();
}

gcode::StoredOffsets Controller::storedOffsets() const {
  const std::lock_guard lock(mutex_);
  if (blockCheck_) {
    return blockCheck_->Interpreter().Stored();
  }
  if (stream_) {
    return stream_->Interpreter().Stored();
  }
  return interpreter_.Stored();
}

Status Controller::status() const {
  Status status;
  const std::lock_guard lock(mutex_);
  status.state = state_;
  status.alarm = alarm_;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    status.steps[axis] = board_.state().axes[axis].steps;
    status.known[axis] = board_.state().axes[axis].known;
  }
  status.pin14 = board_.state().pin14Level;
  status.feedOverride = feedOverride_;
  status.rapidOverride = rapidOverride_;
  status.plannedSeconds = plannedSeconds_;
  status.plannedDone = plannedDoneBefore_;
  status.operationsAtPause = operationsAtPause_ && state_ == State::paused && !pauseOperation_;
  const gcode::AxisScales scales = board_.scales();
  if (pathRunning_ || state_ == State::held || state_ == State::paused) {
    status.line = progress_.line.load(std::memory_order_relaxed); // held: the line it stands in
  }
  if (pathRunning_) {
    status.steps = progress_.Position();
    status.plannedDone += progress_.plannedDone.load(std::memory_order_relaxed);
    status.speedMmPerMin = progress_.speed.load(std::memory_order_relaxed) * 60;
  } else if (vectorStart_) {
    status.steps = VectorPosition(*vectorStart_, vectorPlan_,
                                  lpt::moveProgress.leadStepsDone.load(std::memory_order_relaxed));
    status.speedMmPerMin = lpt::moveProgress.aktFreq.load(std::memory_order_relaxed) /
                           scales[vectorPlan_.lead.axis] * 60;
  }
  const gcode::ModalState modal = modalState();
  status.modal = modal;
  status.offset = modal.offset;
  status.feedMmPerMin = modal.feedMmPerMin.value_or(0);
  status.machineMm = gcode::MillimetresOf(scales, status.steps);
  status.workMm = status.machineMm - modal.offset;
  return status;
}

} // namespace machine
