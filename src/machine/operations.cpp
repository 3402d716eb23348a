// operations.cpp - the controller's operations on the board: homing, vector moves and goto, pin
// 14, jogging, probing and the quick board commands.
#include "machine/controller.h"
#include "machine/controller_parts.h"

#include "commands/stop_signals.h"
#include "gcode/program_run.h"
#include "motion/job_timer.h"
#include "motion/segments.h"
#include "platform/counter.h"
#include "platform/port_io.h"
#include "platform/status_pins.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace machine {
namespace {

using parts::Add;
using parts::Clock;
using parts::SecondsSince;

// What is left of `move` after the steps the report counts.
lptt::VektorfahrtRequest RestOf(const lptt::VektorfahrtRequest &move) {
  // The rest is taken from the whole request, since vectorMove passes its original request at each
  // restart. For example, xStep 1000 with 400 steps counted leaves 600.
  const auto &made = lpt::LastMoveReport().axisSteps;
  lptt::VektorfahrtRequest rest = move;
  rest.xStep = static_cast<std::int32_t>(move.xStep - made[lpt::xAxis]);
  rest.yStep = static_cast<std::int32_t>(move.yStep - made[lpt::yAxis]);
  rest.zStep = static_cast<std::int32_t>(move.zStep - made[lpt::zAxis]);
  return rest;
}

// The board's inputs, read on the controller's thread; the probe's when the machine has one.
Inputs ReadInputs(const std::optional<config::MachineConfig> &machine) {
  // Runs on the controller's thread. It samples E1, the reference input and its wiring settings,
  // then every status pin into lineHigh, indexed by that pin's line.
  Inputs inputs;
  inputs.e1 = lpt::SampleStatusBit(lpt::kE1Line);
  inputs.referenceActive = lpt::RefInputActive();
  inputs.referenceSingleLine = lpt::LptState.refSingleInput != 0;
  inputs.referenceHighActive = lpt::LptState.refHighActive != 0;
  for (const platform::StatusPin &input : platform::kStatusPins) {
    inputs.lineHigh[static_cast<std::size_t>(input.line)] =
        lpt::SampleStatusBit(platform::StatusMask(input.line));
  }
  // The probe reads as touching when its line's level equals activeHigh. With activeHigh false, a
  // low line means a touch.
  if (machine && machine->probe) {
    const auto line = static_cast<std::size_t>(platform::StatusPinOf(machine->probe->pin)->line);
    inputs.probeTouches = inputs.lineHigh[line] == machine->probe->activeHigh;
  }
  return inputs;
}

// What went wrong in a reference run that took a whole move's limit, or none.
std::optional<std::string> HomingFailure(lpt::ReferenzEnd end, char axis,
                                         const std::optional<config::MachineConfig> &machine) {
  // Only a run that used up its search, whether finding no switch or getting no release, counts as
  // failed here. Every other end gives no message.
  if (end != lpt::ReferenzEnd::noSwitch && end != lpt::ReferenzEnd::noRelease) {
    return std::nullopt;
  }
  const std::string what = end == lpt::ReferenzEnd::noSwitch ? "no switch within "
                                                             : "the switch did not release within ";
  // Without a machine file the limit is stated in the axis's search steps. With one, it is stated
  // in millimetres from the axis travel, where 'y' picks axes[1].
  std::string within =
      std::to_string(lpt::AxisSenseOf(static_cast<lpt::Axis>(axis - 'x')).searchLimit) + " steps";
  if (machine) {
    const config::AxisConfig &config = machine->axes[static_cast<std::size_t>(axis - 'x')];
    within = platform::NumberText(config::kHomingSearchTravels * (config.maxMm - config.minMm)) +
             " mm (1.5 x the travel)";
  }
  return std::string("home ") + axis + ": " + what + within + "; check the switch and its wiring";
}

} // namespace

// ---- Homing.

Answer Controller::home(const HomeRequest &request) {
  // Homing has no check of its own. The work runs every requested axis on the controller's thread.
  return submit(State::homing, {}, [this, request] { return homeAxes(request); });
}

// Axes are homed in the order the request lists them. A stop ends the loop before the next axis
// starts.
Finished Controller::homeAxes(const HomeRequest &request) {
  Finished finished;
  for (const char axis : request.axes) {
    if (stopping()) {
      break;
    }
    const bool ran = homeAxis(request, axis, &finished.message);
    // Each axis's report is added before its outcome is judged, so a failed axis's steps still
    // count in the total.
    Add(finished.report, lpt::LastMoveReport());
    if (!ran) {
      finished.outcome = Outcome::failed; // told in the message, or else in the error box
      // The first failed axis ends homing and leaves any alarm as it was.
      return finished;
    }
  }
  finished.outcome = stopping() ? Outcome::stopped : Outcome::done;
  const std::lock_guard lock(mutex_);
  // The position-unknown alarm clears only once the board knows every position it needs. Other
  // alarms stay.
  if (board_.knownPosition() && alarm_ == Alarm::positionUnknown) {
    alarm_ = Alarm::none;
  }
  return finished;
}

bool Controller::homeAxis(const HomeRequest &request, char axis, std::string *why) {
  // These are fixed defaults. The machine file's values replace them, and then any value the
  // request names replaces those, so the request wins.
  lptt::ReferenzfahrtRequest run{board_.outputMode(), axis, 25, 200, 500, 100};
  if (const auto &machine = board_.machine()) {
    run.startFreq = machine->axes[static_cast<std::size_t>(axis - 'x')].startFreq;
    run.refFreq = machine->motion.refFreq;
    run.refOffset = machine->motion.refOffset;
    run.rampenLaenge = machine->motion.rampMs;
  }
  run.startFreq = request.startFreq.value_or(run.startFreq);
  run.refFreq = request.refFreq.value_or(run.refFreq);
  run.refOffset = request.refOffset.value_or(run.refOffset);
  run.rampenLaenge = request.rampenLaenge.value_or(run.rampenLaenge);
  bool ran = true;
  // The report is reset once, before any restart, not at each attempt.
  lpt::ResetMoveReport();
  // A held and resumed reference run starts over from its beginning, after the E1 notice and the
  // active-input check again.
  do {
    sayIfWaitingForE1(request.waitForE1);
    // An active input before a run usually means a polarity that does not match the board: the
    // run's first release then moves every axis up to 5,000,000 steps.
    if (lpt::RefInputActive()) {
      Event event;
      event.text = std::string("warning: the reference input is active before the reference run "
                               "of ") +
                   axis +
                   ". The run first frees it by moving all three axes away from their "
                   "switches, " +
                   (board_.machine() ? std::string("up to 1.5 times each travel")
                                     : std::string("up to 5000000 steps")) +
                   ", until it reads inactive. If no switch is pressed, the input's polarity "
                   "(--low-active) or wiring (--three-lines) does not match the board: Ctrl-C "
                   "stops.";
      post(std::move(event));
    }
    // The lambda gives the same settings whichever axis character is asked.
    ran = commands::RefFahrtAxis(request.waitForE1, axis, [&run](char) { return run; });
  } while (ran && heldAndResumed("reference run; it starts again"));
  const std::lock_guard lock(mutex_);
  // Steps are counted under the mutex after the loop, once for all attempts.
  board_.countSteps(lpt::LastMoveReport());
  const int index = axis - 'x';
  if (const std::optional<std::string> failure =
          HomingFailure(lpt::LastReferenzEnd(), axis, board_.machine());
      ran && failure) {
    // A run that ran but ended without switch or release marks the axis lost, raises the homing
    // alarm and leaves the reason in `why`.
    board_.lost(index);
    alarm_ = Alarm::homingFailed;
    *why = *failure;
    return false;
  }
  // A stopped run still returns true but marks nothing homed, so homeAxes reports it as stopped.
  if (ran && !stopping()) {
    board_.homed(index);
  }
  return ran;
}

// ---- Vector moves: the operator's move in steps, and goto.

Answer Controller::move(lptt::VektorfahrtRequest request, bool waitForE1) {
  return submit(State::running, {},
                [this, request, waitForE1] { return vectorMove(request, waitForE1); });
}

Finished Controller::vectorMove(lptt::VektorfahrtRequest request, bool waitForE1) {
  // The board's output mode always replaces whatever mode the request carried.
  request.outputMode = board_.outputMode();
  lpt::ResetMoveReport();
  const auto moveOnce = [&](const lptt::VektorfahrtRequest &move, bool e1) {
    {
      // The start and plan are recorded under the mutex so that another thread can place the axes
      // mid-move from leadStepsDone. The start adds the steps already made by earlier parts of
      // this move, since the board counts them only after the loop.
      const std::lock_guard lock(mutex_);
      gcode::StepPoint at{};
      for (std::size_t axis = 0; axis < 3; ++axis) {
        at[axis] = board_.state().axes[axis].steps + lpt::LastMoveReport().axisSteps[axis];
      }
      vectorStart_ = at;
      vectorPlan_ = lptt::PlanOf(move);
    }
    // Progress is zeroed before each part because each part has a new plan whose lead steps count
    // from zero.
    lpt::moveProgress.leadStepsDone.store(0, std::memory_order_relaxed);
    return commands::Vektorfahrt(e1, [&move] { return move; });
  };
  sayIfWaitingForE1(waitForE1);
  const auto began = Clock::now();
  // Only the first part waits for E1. A part resumed after a hold carries the remaining steps and
  // never waits.
  bool ran = moveOnce(request, waitForE1);
  // A move stopped by an input is not resumed, even after a hold.
  while (ran && !lpt::LastMoveReport().stoppedByInput && heldAndResumed("move")) {
    ran = moveOnce(RestOf(request), false);
  }
  Finished finished;
  finished.seconds = SecondsSince(began);
  finished.report = lpt::LastMoveReport();
  const std::lock_guard lock(mutex_);
  // Clearing the start ends the mid-move position before the board's own count takes over.
  vectorStart_.reset();
  board_.countSteps(finished.report);
  if (!ran) {
    finished.outcome = Outcome::failed; // told in the error box
  } else if (finished.report.stoppedByInput && !stopping()) {
    finished.outcome = Outcome::inputStopped;
  } else {
    finished.outcome = stopping() ? Outcome::stopped : Outcome::done;
  }
  return finished;
}

Answer Controller::needsKnownPosition() const {
  // The checks run in this order: machine file, then known position, then any alarm. The first
  // that fails is the answer.
  if (!board_.machine()) {
    return {Refusal::noMachine, "it works in millimetres and needs a machine file"};
  }
  if (!board_.knownPosition()) {
    return {Refusal::positionUnknown, AlarmText(Alarm::positionUnknown)};
  }
  if (alarm_ != Alarm::none) {
    return {Refusal::alarm, AlarmText(alarm_)};
  }
  return {};
}

Answer Controller::goToMove(const gcode::Vec3 &target, std::optional<double> feedMmPerMin,
                            lptt::VektorfahrtRequest &move) const {
  if (Answer known = needsKnownPosition(); !known) {
    return known;
  }
  const config::MachineConfig &machine = *board_.machine();
  // Soft limits are checked in millimetres before any step conversion.
  if (const auto outside = motion::OutsideSoftLimits(machine, target)) {
    return {Refusal::outside, *outside, gcode::ErrorKind::softLimit};
  }
  const gcode::StepPoint from = *board_.knownPosition();
  const auto to = motion::StepsOf(machine, target);
  // StepsOf may give nothing. Either that or a delta too large for one move refuses the goto.
  if (!to || !gcode::FitsOneMove(from, *to)) {
    return {Refusal::tooFar, "a move of more than 2147483647 steps on one axis",
            gcode::ErrorKind::moveTooLong};
  }
  // For example, from (100, 0, -50) to (300, 0, -50) in steps gives the delta (200, 0, 0).
  const gcode::StepPoint delta = {(*to)[0] - from[0], (*to)[1] - from[1], (*to)[2] - from[2]};
  // With no feed given, the machine's rapid feed is used.
  move = motion::VectorMoveFor(machine, delta, feedMmPerMin.value_or(machine.motion.rapidMmPerMin));
  return {};
}

Answer Controller::checkGoTo(const gcode::Vec3 &target, std::optional<double> feedMmPerMin) const {
  // This is the same check as goTo's, run under the mutex. Its move is thrown away.
  const std::lock_guard lock(mutex_);
  lptt::VektorfahrtRequest move;
  return goToMove(target, feedMmPerMin, move);
}

Answer Controller::goTo(const gcode::Vec3 &target, std::optional<double> feedMmPerMin,
                        lptt::VektorfahrtRequest *move) {
  // The check fills this request and the queued work later moves by it. The work holds it through
  // the shared pointer, while the check captures locals by reference.
  auto request = std::make_shared<lptt::VektorfahrtRequest>();
  const auto check = [&]() -> Answer {
    Answer answer = goToMove(target, feedMmPerMin, *request);
    // The caller's copy is written only when the goto is accepted.
    if (answer && move != nullptr) {
      *move = *request;
    }
    return answer;
  };
  return submit(State::running, check, [this, request] { return vectorMove(*request, false); });
}

Answer Controller::setPin14(int level, bool waitForE1) {
  return submit(State::running, {}, [this, level, waitForE1] {
    sayIfWaitingForE1(waitForE1);
    commands::SetOutputPin(waitForE1, level);
    Finished finished;
    // After a stop the board's record of pin 14 is left unchanged.
    if (stopping()) {
      finished.outcome = Outcome::stopped;
      return finished;
    }
    const std::lock_guard lock(mutex_);
    board_.setPin14(level);
    return finished;
  });
}

// ---- Jogging.

gcode::Vec3 Controller::jogTarget(const gcode::Vec3 &from, const gcode::Vec3 &delta,
                                  bool continuous, std::string &limited) const {
  const config::MachineConfig &machine = *board_.machine();
  // The share of `delta` that keeps every axis inside its limits; continuous, as far as they go.
  double share = continuous ? std::numeric_limits<double>::infinity() : 1.0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double step = gcode::Coordinate(delta, axis);
    const double at = gcode::Coordinate(from, axis);
    const config::AxisConfig &limits = machine.axes[axis];
    // For example, at x 190 with max 200 and a step of +20, room is 10 and the share 0.5, so x
    // stops at 200 and `limited` is "x".
    const double room = step > 0 ? limits.maxMm - at : step < 0 ? limits.minMm - at : 0;
    if (step != 0 && room / step < share) {
      // An axis already past its limit gives a negative ratio, which is clamped to zero, so
      // nothing moves.
      share = std::max(0.0, room / step);
      limited = std::string(1, "xyz"[axis]);
    }
  }
  // A stepped jog that fits whole clears the note. A continuous one keeps naming the axis that
  // bounds it.
  if (!continuous && share >= 1.0) {
    limited.clear();
  }
  return {from.x + delta.x * share, from.y + delta.y * share, from.z + delta.z * share};
}

Answer Controller::jog(const gcode::Vec3 &delta, double feedMmPerMin, bool continuous) {
  // The check fills these ops and the queued work runs them. The shared pointer keeps them alive
  // between the two.
  auto ops = std::make_shared<std::vector<gcode::Op>>();
  const auto check = [&]() -> Answer {
    if (Answer known = needsKnownPosition(); !known) {
      return known;
    }
    const config::MachineConfig &machine = *board_.machine();
    const gcode::StepPoint from = *board_.knownPosition();
    std::string limited;
    const gcode::Vec3 target =
        jogTarget(motion::MillimetresOf(machine, from), delta, continuous, limited);
    gcode::Op op = gcode::Move{target, feedMmPerMin, false, 0, true};
    // The checker starts from the known step position and refuses the move as any program move
    // would be refused.
    motion::MoveChecker checker(machine, from);
    if (auto refused = checker.Check(op)) {
      return {Refusal::outside, refused->message, refused->kind};
    }
    ops->push_back(op);
    Answer answer;
    // A jog cut at a soft limit is still accepted, and its answer carries the note.
    if (!limited.empty()) {
      answer.text = "the jog stops at the soft limit of " + limited;
    }
    return answer;
  };
  return submit(
      State::jogging, check,
      [this, ops] {
        motion::OpsSource source(*ops);
        return runOps(source, JobOptions{});
      },
      AtPause::taken);
}

void Controller::jogStop() {
  {
    const std::lock_guard lock(mutex_);
    // The state read is runningAtPause_ when set, else operationState_. Only a busy jog, paused or
    // not, gets the release.
    if (runningAtPause_.value_or(operationState_) != State::jogging || !busy_) {
      return;
    }
  }
  // The release is asked after the mutex is let go.
  intents_.Ask(motion::Intent::jogRelease);
}

// ---- Probing.

namespace {

double Distance(const gcode::Vec3 &a, const gcode::Vec3 &b) {
  return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
}

// The point `mm` from `from` toward `to`.
gcode::Vec3 Toward(const gcode::Vec3 &from, const gcode::Vec3 &to, double mm) {
  const double length = Distance(from, to);
  // The share is capped at 1 so the point never passes `to`, and a zero length stays at `from`.
  // For example, from (0,0,0) toward (0,0,10) by 2 mm gives (0,0,2).
  const double share = length > 0 ? std::min(1.0, mm / length) : 0;
  return {from.x + (to.x - from.x) * share, from.y + (to.y - from.y) * share,
          from.z + (to.z - from.z) * share};
}

} // namespace

Answer Controller::checkProbe(const ProbeRequest &request) const {
  if (Answer known = needsKnownPosition(); !known) {
    return known;
  }
  const config::MachineConfig &machine = *board_.machine();
  if (!machine.probe) {
    return {Refusal::noMachine, "the machine file names no probe input ([probe] pin)"};
  }
  const gcode::Vec3 from = motion::MillimetresOf(machine, *board_.knownPosition());
  const double length = Distance(from, request.target);
  // A probing move of zero length is refused before any per-axis ratio divides by it.
  if (length <= 0) {
    return {Refusal::badBlock, "the probing move goes nowhere"};
  }
  // Each axis's share of the feed must be one it can stop from at once.
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // Each axis carries its share of the feed. For example, a move of 3 mm in x and 4 mm in z is 5
    // mm long, so x's share is 0.6, and a feed of 500 gives x 300 mm/min against its
    // start-frequency speed.
    const double share =
        std::abs(gcode::Coordinate(request.target, axis) - gcode::Coordinate(from, axis)) / length;
    const config::AxisConfig &limits = machine.axes[axis];
    const double stopsFrom = gcode::MmPerMinuteOf(limits.startFreq, limits.stepsPerMm);
    if (share * request.feedMmPerMin > stopsFrom) {
      return {Refusal::tooFar, "a probing feed of " + platform::NumberText(request.feedMmPerMin) +
                                   " mm/min is more than " + std::string(1, "xyz"[axis]) +
                                   " can stop from at once (" +
                                   platform::NumberText(std::floor(stopsFrom / share)) +
                                   " mm/min): probe slower"};
    }
  }
  motion::MoveChecker checker(machine, *board_.knownPosition());
  gcode::Op move = gcode::Move{request.target, request.feedMmPerMin, false, 0};
  // The soft limits and move length are checked as for a program move, from the known step
  // position.
  if (auto refused = checker.Check(move)) {
    return {Refusal::outside, refused->message, refused->kind};
  }
  return {};
}

// Where the probe changed, for programs: #5061 to #5063 in work coordinates, #5070 1 for a change
// and 0 for none (LinuxCNC's and grbl's numbers).
void Controller::noteProbe(const std::optional<gcode::Vec3> &probedMm) {
  // Parameter 5070 is set on every call. When nothing is probed, 5061 to 5063 keep their earlier
  // values.
  const std::lock_guard lock(mutex_);
  gcode::ngc::Parameters &parameters = interpreter_.Parameters();
  parameters.Provide(5070, probedMm ? 1 : 0);
  if (probedMm) {
    // Subtracting the interpreter's offset turns machine millimetres into work coordinates.
    const gcode::Vec3 offset = interpreter_.State().offset;
    parameters.Provide(5061, probedMm->x - offset.x);
    parameters.Provide(5062, probedMm->y - offset.y);
    parameters.Provide(5063, probedMm->z - offset.z);
  }
}

// A straight move from where the axes stand, its step target set (within the soft limits: the
// probing move was checked, and a back-off goes back along it).
gcode::Op Controller::checkedMove(const gcode::Vec3 &target, double feedMmPerMin) const {
  gcode::Op move = gcode::Move{target, feedMmPerMin, false, 0};
  const std::lock_guard lock(mutex_);
  // Check is called here for the step target it sets in the move.
  motion::MoveChecker(*board_.machine(), *board_.knownPosition()).Check(move);
  return move;
}

Answer Controller::probe(const ProbeRequest &request) {
  return submit(
      State::running, [&] { return checkProbe(request); },
      [this, request] { return probeMove(request); }, AtPause::taken);
}

Finished Controller::probeMove(const ProbeRequest &request) {
  const config::ProbeConfig &config = *board_.machine()->probe;
  const motion::ProbeSense sense{platform::StatusMaskOfPin(config.pin), config.activeHigh,
                                 request.towardTouch};
  // If the input already reads as the end state the probe seeks, nothing moves and probing fails.
  const bool touches = lpt::SampleStatusBit(sense.statusMask) == sense.touchHigh;
  if (touches == request.towardTouch) {
    Finished finished;
    finished.outcome = Outcome::failed;
    finished.message = request.towardTouch ? "probe: it touches already; nothing moved"
                                           : "probe: it does not touch; nothing moved";
    return finished;
  }
  gcode::Vec3 from;
  {
    const std::lock_guard lock(mutex_);
    // The start is taken before the run. It serves both the failure message's distance and the
    // retract's direction.
    from = motion::MillimetresOf(*board_.machine(), *board_.knownPosition());
  }
  std::vector<gcode::Op> ops = {checkedMove(request.target, request.feedMmPerMin)};
  motion::OpsSource source(ops);
  // The probe sense makes this run watch the probe input.
  Finished finished = runOps(source, JobOptions{}, sense);
  // A stopped or failed probing run returns before the parameters are set, so they keep their
  // earlier values.
  if (finished.outcome != Outcome::done) {
    return finished;
  }
  noteProbe(finished.probedMm);
  if (!finished.probedMm) {
    // Without failWithoutTouch, a run with no touch ends as done, with 5070 set to 0 and no alarm.
    if (request.failWithoutTouch) {
      const std::lock_guard lock(mutex_);
      alarm_ = Alarm::probeFailed;
      finished.outcome = Outcome::failed;
      finished.message = "probe: no " + std::string(request.towardTouch ? "touch" : "release") +
                         " within " + platform::NumberText(Distance(from, request.target)) +
                         " mm; check the probe and its wiring";
    }
    return finished;
  }
  if (request.retractMm > 0) {
    const gcode::Vec3 probed = *finished.probedMm;
    // The retract goes from the probed point back toward the start, by retractMm at most. Toward
    // caps it at the start itself.
    ops = {checkedMove(Toward(probed, from, request.retractMm), request.feedMmPerMin)};
    motion::OpsSource back(ops);
    const Finished retracted = runOps(back, JobOptions{});
    // The retract's outcome replaces the probe's, while probedMm and the report stay those of the
    // probing run.
    finished.outcome = retracted.outcome;
    finished.seconds += retracted.seconds;
  }
  return finished;
}

// ---- Quick board commands.

Inputs Controller::inputs() {
  // This blocks until the controller's thread has read the inputs.
  return call([this] { return ReadInputs(board_.machine()); });
}

std::optional<Inputs> Controller::inputsNow() {
  std::packaged_task<Inputs()> task([this] { return ReadInputs(board_.machine()); });
  auto result = task.get_future();
  // If queueCall refuses the task, the call returns no inputs without waiting. The future is read
  // only after the task was accepted.
  if (!queueCall([&task] { task(); }, true)) {
    return std::nullopt;
  }
  return result.get();
}

platform::Result<std::uint16_t> Controller::changePort(const commands::PortChoice &port) {
  return call([this, &port]() -> platform::Result<std::uint16_t> {
    {
      const std::lock_guard lock(mutex_);
      // The board changes port under the mutex. The result then depends on whether the platform
      // has that port in force.
      board_.changePort(port);
    }
    if (const auto &inForce = platform::portInForce(); !inForce) {
      return platform::Failure{inForce.why()};
    }
    return lpt::portData;
  });
}

} // namespace machine
