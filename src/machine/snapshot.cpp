// snapshot.cpp - the controller's snapshot of the machine, which any thread may read at any
// time: the state, the positions, the modal state and the progress of what runs.
#include "machine/controller.h"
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

// Picks whose modal state is shown, in this order: the program's interpreter while operations run
// at a pause, then a block check, then an open stream, then the last line a running program read,
// then the controller's own interpreter; it takes no lock, and status() calls it with mutex_ held.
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
  // Set by a program run's callback after each line it reads, and reset when that run ends, so it
  // stands only while a program runs.
  if (programModal_) {
    return *programModal_;
  }
  return interpreter_.State();
}

// Same order as modalState without the pause and program cases, so while a program runs the stored
// offsets come from the controller's own interpreter.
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
  // True only at a pause in a program, and only while no operation taken at that pause is itself
  // running.
  status.operationsAtPause = operationsAtPause_ && state_ == State::paused && !pauseOperation_;
  const gcode::AxisScales scales = board_.scales();
  // Held or paused, progress_ still holds the line the run stopped in, so the line is shown then
  // too.
  if (pathRunning_ || state_ == State::held || state_ == State::paused) {
    status.line = progress_.line.load(std::memory_order_relaxed); // held: the line it stands in
  }
  // Steps come from the running path, else from a vector move's start plus the lead axis's steps
  // done, else from the board's own count.
  if (pathRunning_) {
    status.steps = progress_.Position();
    // runOps adds each finished run's part into plannedDoneBefore_, so this adds only the part of
    // the run now going.
    status.plannedDone += progress_.plannedDone.load(std::memory_order_relaxed);
    status.speedMmPerMin = progress_.speed.load(std::memory_order_relaxed) * 60;
  } else if (vectorStart_) {
    status.steps = VectorPosition(*vectorStart_, vectorPlan_,
                                  lpt::moveProgress.leadStepsDone.load(std::memory_order_relaxed));
    status.speedMmPerMin = gcode::MmPerMinuteOf(
        lpt::moveProgress.aktFreq.load(std::memory_order_relaxed), scales[vectorPlan_.lead.axis]);
  }
  const gcode::ModalState modal = modalState();
  status.modal = modal;
  status.offset = modal.offset;
  status.feedMmPerMin = modal.feedMmPerMin.value_or(0);
  status.machineMm = gcode::MillimetresOf(scales, status.steps);
  // All offsets together are taken off: machine x 120 with offset x 20 shows work x 100.
  status.workMm = status.machineMm - modal.offset;
  return status;
}

} // namespace machine
