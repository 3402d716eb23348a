// link.cpp - a grbl sender's lines and real-time bytes as the controller's operations, and
// the controller's state as grbl's answers and reports.
//
// G-code lines go into one stream of the controller, opened at the first line and closed once
// everything queued has run and nothing more came, so that the path plans across every block a
// sender streams. A line is answered ok once queued; while the stream is full the line waits and
// the receive buffer fills behind it, as grbl's does while its planner is full.
#include "grbl/link.h"

#include "gcode/interpreter.h"
#include "platform/status_pins.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace grbl {
namespace {

// The N words of blocks kept for the status reports' line, at most.
constexpr std::size_t kNumbersKept = 16 * machine::kStreamOps;

// grbl's input pins: the reference switches are its limit pins. On three lines each axis has its
// own; on one line that input serves every axis. A probe that touches adds P.
std::string PinLetters(const std::optional<machine::Inputs> &inputs) {
  if (!inputs) {
    return {}; // an operation's worker owns the port
  }
  std::string letters;
  if (inputs->referenceSingleLine) {
    letters = inputs->referenceActive ? "XYZ" : "";
  } else {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (inputs->lineHigh.at(static_cast<std::size_t>(platform::kReferenceLineOfAxis[axis])) ==
          inputs->referenceHighActive) {
        letters += "XYZ"[axis];
      }
    }
  }
  return letters + (inputs->probeTouches.value_or(false) ? "P" : "");
}

// Where a jog goes in machine mm, from the machine's state and the jog's words.
gcode::Vec3 JogTarget(const Jog &jog, const machine::Status &status) {
  const bool inches = jog.inches.value_or(status.modal.inches);
  const bool incremental =
      !jog.machineCoordinates && jog.incremental.value_or(status.modal.incremental);
  const double scale = inches ? gcode::kMmPerInch : 1;
  gcode::Vec3 target = status.machineMm;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!jog.axes.at(axis)) {
      continue;
    }
    const double value = *jog.axes.at(axis) * scale;
    const double from = gcode::Coordinate(status.machineMm, axis);
    const double offset = jog.machineCoordinates ? 0 : gcode::Coordinate(status.offset, axis);
    gcode::SetCoordinate(target, axis, incremental ? from + value : value + offset);
  }
  return target;
}

} // namespace

Link::Link(machine::Controller &controller)
    : controller_(controller), machine_(*controller.machine()) {
  controller_.restartProgram(); // grbl's parser starts from its defaults
}

void Link::say(const std::string &text) {
  if (connected_) {
    output_ += text;
  }
}

void Link::greet() {
  say(Welcome());
  if (alarmed(controller_.status())) {
    say(UnlockHint());
  }
}

void Link::connect() {
  connected_ = true;
  critical_ = false; // the sender that left it is gone: a new one unlocks with $X or $H
  cadence_.restart();
  greet();
}

void Link::disconnect() {
  connected_ = false;
  output_.clear();
  receiver_.clear();
  waiting_.reset();
  statusAsked_ = false;
  homeAnswerOwed_ = false; // the sender that asked is gone
  if (checkMode_) {
    controller_.endBlockCheck();
    checkMode_ = false;
  }
  if (running_ == Running::jog) {
    controller_.jogStop();
  } else if (running_ == Running::stream || running_ == Running::homing) {
    controller_.feedHold(); // a stream that ran dry closes instead (proceed)
  }
}

void Link::receive(std::string_view bytes) {
  receiver_.take(bytes, [this](RealTime command) { act(command); });
  if (std::exchange(statusAsked_, false) && output_.size() < kOutputCap + kReportRoom) {
    say(statusReport());
  }
  proceed();
}

void Link::act(RealTime command) {
  const machine::State state = controller_.status().state;
  switch (command) {
  case RealTime::statusReport:
    statusAsked_ = true;
    break;
  case RealTime::cycleStart:
    // While a hold still brakes, the resume waits for the stand.
    if (state == machine::State::holding || state == machine::State::held ||
        state == machine::State::paused) {
      controller_.resume();
    }
    break;
  case RealTime::feedHold:
    if (running_ == Running::jog) {
      cancelJogs(); // grbl: a hold during a jog cancels it
    } else {
      controller_.feedHold();
    }
    break;
  case RealTime::softReset:
    dropUnread();
    softReset();
    break;
  case RealTime::jogCancel:
    if (running_ == Running::jog) {
      cancelJogs();
    }
    break;
  case RealTime::feedReset:
    controller_.setFeedOverride(100);
    break;
  case RealTime::feedUpCoarse:
    controller_.changeFeedOverride(10);
    break;
  case RealTime::feedDownCoarse:
    controller_.changeFeedOverride(-10);
    break;
  case RealTime::feedUpFine:
    controller_.changeFeedOverride(1);
    break;
  case RealTime::feedDownFine:
    controller_.changeFeedOverride(-1);
    break;
  case RealTime::rapidFull:
    controller_.setRapidOverride(100);
    break;
  case RealTime::rapidHalf:
    controller_.setRapidOverride(50);
    break;
  case RealTime::rapidQuarter:
    controller_.setRapidOverride(25);
    break;
  case RealTime::accessory:
    break; // the spindle stays at 100 %, pin 14 as the program switches it
  }
}

// A sender that resets wants the welcome next, not what it did not read; but a line already half
// written to it is finished first, so that the welcome starts a line of its own.
void Link::dropUnread() {
  const std::size_t lineEnd = output_.find('\n');
  if (lineEnd != std::string::npos) {
    output_.erase(lineEnd + 1);
  } else if (!output_.empty()) {
    output_ += "\r\n";
  }
}

// Brakes the jog and drops a jog waiting behind it, answered, as grbl flushes its queued jogs.
void Link::cancelJogs() {
  controller_.jogStop();
  if (waiting_ && std::holds_alternative<Jog>(*waiting_)) {
    say(Ok());
    waiting_.reset();
  }
}

void Link::softReset() {
  statusAsked_ = false;
  receiver_.clear();
  waiting_.reset();
  critical_ = false;
  if (checkMode_) {
    controller_.endBlockCheck();
    checkMode_ = false;
  }
  if (running_ == Running::homing) {
    homeAnswerOwed_ = false; // the alarm is the answer
    lock_ = Alarm::homingReset;
    say(AlarmLine(Alarm::homingReset));
  }
  if (running_ != Running::nothing) {
    controller_.stop(); // brakes along the path: the position is kept (a second reset stops now)
  }
  resetting_ = true;
  continueReset();
}

// Once nothing runs: the spindle off, the G-code's defaults, the welcome.
void Link::continueReset() {
  if (!resetting_ || running_ != Running::nothing) {
    return;
  }
  if (controller_.status().pin14 != 0 && machine_.board.pin14 != gcode::Pin14Use::None &&
      controller_.setPin14(0, false)) {
    running_ = Running::switching;
    return;
  }
  controller_.restartProgram(machine::Controller::AxisOffset::clear);
  blocks_ = 0;
  numbered_.clear();
  spindleSpeed_ = 0;
  cadence_.restart();
  resetting_ = false;
  greet();
}

void Link::takeEvents() {
  for (const machine::Event &event : controller_.takeEvents()) {
    switch (event.kind) {
    case machine::Event::Kind::finished:
      finished(event.finished);
      break;
    case machine::Event::Kind::notice:
    case machine::Event::Kind::waitingForE1:
      say(Message(event.text));
      break;
    default:
      break; // holds and pauses show in the status report
    }
  }
  continueReset();
  proceed();
}

void Link::finished(const machine::Finished &end) {
  const Running ran = std::exchange(running_, Running::nothing);
  streamClosing_ = false;
  tally_.dryRuns += std::exchange(streamDryRuns_, 0);
  if (ran == Running::homing) {
    homed(end);
  }
  if (ran == Running::probing) {
    probeEnded(end);
  }
  if (end.outcome == machine::Outcome::inputStopped) {
    criticalAlarm(Alarm::hardLimit);
  } else if (end.outcome == machine::Outcome::failed && !end.message.empty()) {
    say(Message(end.message));
  }
}

// The end of a probing move: where it ended, as grbl tells it after every probe that moved, and
// grbl's alarm for one that failed.
void Link::probeEnded(const machine::Finished &end) {
  const machine::Status status = controller_.status();
  // The controller's alarm is a move that ended without a change; else a failure moved nothing.
  const bool missed = status.alarm == machine::Alarm::probeFailed;
  if (end.outcome == machine::Outcome::done || missed) {
    lastProbe_ = {end.probedMm.value_or(status.machineMm), end.probedMm.has_value()};
    say(ProbeLine(lastProbe_, inches_));
  }
  if (end.outcome == machine::Outcome::failed) {
    lock_ = missed ? Alarm::probeFailContact : Alarm::probeFailInitial;
    say(AlarmLine(*lock_));
  }
}

// The end of a homing: the alarm over once every axis is homed, or grbl's homing alarm; and the
// answer to $H, unless its sender is gone or a reset answered it.
void Link::homed(const machine::Finished &end) {
  const bool answer = std::exchange(homeAnswerOwed_, false);
  if (end.outcome == machine::Outcome::done) {
    const auto known = controller_.status().known;
    if (std::all_of(known.begin(), known.end(), [](bool axis) { return axis; })) {
      controller_.unlock(); // as grbl's $H ends any alarm
      lock_.reset();
    }
  } else if (lock_ != Alarm::homingReset) { // a reset has raised its alarm already
    // Locked even when the sender is gone: the next one finds the alarm.
    lock_ = end.outcome == machine::Outcome::stopped ? Alarm::homingReset : Alarm::homingNoSwitch;
    if (answer) {
      say(AlarmLine(*lock_));
    }
  }
  if (answer) {
    say(Ok());
  }
}

// An alarm that takes no line before a reset; the position is kept (the axes braked).
void Link::criticalAlarm(Alarm alarm) {
  if (running_ == Running::stream || running_ == Running::jog) {
    controller_.stop();
  }
  lock_ = alarm;
  critical_ = true;
  say(AlarmLine(alarm));
  say(Message("Reset to continue"));
}

void Link::proceed() {
  while (connected_ && !critical_ && !resetting_ && output_.size() < kOutputCap) {
    if (!waiting_) {
      std::optional<Line> line = receiver_.next();
      if (!line) {
        break;
      }
      waiting_ = line->overflow ? Request{Refused{Error::lineOverflow, {}}} : ParseLine(line->text);
    }
    if (!perform(*waiting_)) {
      break;
    }
    waiting_.reset();
  }
  closeDrainedStream();
}

// A stream whose every block has run, with the axes standing, ends: the machine is idle again.
void Link::closeDrainedStream() {
  if (running_ != Running::stream || streamClosing_) {
    return;
  }
  const auto room = controller_.streamRoom();
  streamDryRuns_ = room ? room->dryRuns : streamDryRuns_;
  if (room && room->drained) {
    controller_.closeStream();
    streamClosing_ = true;
  }
}

Link::Tally Link::tally() const {
  Tally tally = tally_;
  tally.dryRuns += streamDryRuns_;
  return tally;
}

void Link::stop() {
  receiver_.clear();
  waiting_.reset();
  if (running_ != Running::nothing) {
    controller_.stop();
  }
}

bool Link::perform(const Request &request) {
  if (running_ == Running::homing || running_ == Running::switching ||
      running_ == Running::probing) {
    return false; // grbl takes no line while it homes or probes
  }
  return std::visit(
      [this](const auto &asked) -> bool {
        using Asked = std::decay_t<decltype(asked)>;
        if constexpr (std::is_same_v<Asked, std::monostate>) {
          say(Ok());
          return true;
        } else if constexpr (std::is_same_v<Asked, Refused>) {
          if (!asked.why.empty()) {
            say(Message(asked.why));
          }
          say(ErrorLine(asked.error));
          return true;
        } else if constexpr (std::is_same_v<Asked, Query>) {
          answerQuery(asked);
          return true;
        } else if constexpr (std::is_same_v<Asked, Gcode>) {
          return runGcode(asked);
        } else if constexpr (std::is_same_v<Asked, Jog>) {
          return runJog(asked);
        } else if constexpr (std::is_same_v<Asked, Home>) {
          return runHome(asked);
        } else if constexpr (std::is_same_v<Asked, Command>) {
          return runCommand(asked);
        } else {
          return runSetting(asked);
        }
      },
      request);
}

bool Link::runGcode(const Gcode &gcode) {
  if (checkMode_) {
    answerBlock(controller_.checkBlock(gcode.block), gcode, true);
    return true;
  }
  if (gcode::FindProbing(gcode.block)) {
    return runProbe(gcode);
  }
  if (alarmed(controller_.status()) || running_ == Running::jog) {
    say(ErrorLine(Error::lockedOut));
    return true;
  }
  if (running_ == Running::stream) {
    const auto room = controller_.streamRoom();
    if (streamClosing_ || !room || room->free == 0) {
      return false; // no room yet, or the stream ends and a new one follows
    }
  } else if (const machine::Answer opened = controller_.openStream({}); !opened) {
    say(ErrorLine(Error::lockedOut));
    return true;
  } else {
    running_ = Running::stream;
    ++tally_.streams;
  }
  answerBlock(controller_.stream(gcode.block), gcode, false);
  return true;
}

void Link::answerBlock(const std::optional<gcode::GcodeError> &error, const Gcode &gcode,
                       bool checked) {
  if (!error) {
    if (!checked && gcode.lineNumber) {
      // Pruned as status reports name the running line; a sender that never asks keeps no more
      // than the blocks a stream can hold unrun, many times over.
      if (numbered_.size() == kNumbersKept) {
        numbered_.pop_front();
      }
      numbered_.emplace_back(blocks_ + 1, *gcode.lineNumber);
    }
    blocks_ += checked ? 0 : 1;
    tally_.blocks += checked ? 0 : 1;
    spindleSpeed_ = gcode.spindleSpeed.value_or(spindleSpeed_);
    say(Ok());
    return;
  }
  const std::optional<Error> number = ErrorOf(error->kind);
  if (!number) {
    criticalAlarm(Alarm::softLimit); // the line is dropped with the rest at the reset
    return;
  }
  say(Message(error->message));
  say(ErrorLine(*number));
}

// A probing block runs alone, once what was streamed before it has run (grbl too waits for its
// queue before it probes), and no line is taken while it probes.
bool Link::runProbe(const Gcode &gcode) {
  if (running_ == Running::stream) {
    return false;
  }
  if (alarmed(controller_.status()) || running_ != Running::nothing) {
    say(ErrorLine(Error::notIdle));
    return true;
  }
  if (const machine::Answer answer = controller_.mdi(gcode.block); !answer) {
    say(Message(answer.text));
    say(ErrorLine(ErrorOf(answer.kind).value_or(Error::unsupportedCommand)));
    return true;
  }
  running_ = Running::probing;
  say(Ok());
  return true;
}

bool Link::runJog(const Jog &jog) {
  const machine::Status status = controller_.status();
  if (checkMode_ || alarmed(status)) {
    say(ErrorLine(Error::notIdle));
    return true;
  }
  if (running_ == Running::jog) {
    return false; // queued behind the jog that runs
  }
  if (const auto result = notStanding()) {
    return *result;
  }
  const gcode::Vec3 target = JogTarget(jog, status);
  if (motion::OutsideSoftLimits(machine_, target)) {
    say(ErrorLine(Error::travelExceeded));
    return true;
  }
  const gcode::Vec3 delta = target - status.machineMm;
  const double feed = jog.feed * (jog.inches.value_or(status.modal.inches) ? gcode::kMmPerInch : 1);
  if (delta != gcode::Vec3{}) {
    if (!controller_.jog(delta, feed)) {
      say(ErrorLine(Error::notIdle));
      return true;
    }
    running_ = Running::jog;
  }
  say(Ok());
  return true;
}

bool Link::runHome(const Home &home) {
  if (checkMode_) {
    say(ErrorLine(Error::notIdle));
    return true;
  }
  if (const auto result = notStanding()) {
    return *result;
  }
  machine::HomeRequest request;
  if (!home.axes.empty()) {
    request.axes = home.axes;
  }
  if (!controller_.home(request)) {
    say(ErrorLine(Error::notIdle));
    return true;
  }
  running_ = Running::homing; // ok (or the alarm) once it ends
  homeAnswerOwed_ = true;
  return true;
}

bool Link::runCommand(Command command) {
  if (command == Command::sleep) {
    say(Message("no sleep: the motors hold their position while kdx620ctl serves"));
    say(ErrorLine(Error::invalidStatement));
    return true;
  }
  if (command == Command::checkMode && checkMode_) {
    say(Message("Disabled"));
    say(Ok());
    softReset(); // as grbl: the checked program's modes are forgotten
    return true;
  }
  if (const auto result = notStanding()) {
    return *result;
  }
  const machine::Status status = controller_.status();
  if (command == Command::checkMode) {
    if (alarmed(status)) {
      say(ErrorLine(Error::lockedOut));
      return true;
    }
    checkMode_ = true;
    say(Message("Enabled"));
    say(Ok());
    return true;
  }
  if (alarmed(status)) {
    controller_.unlock();
    // As grbl's: the position counts from where the steps say, known or not.
    if (!std::all_of(status.known.begin(), status.known.end(), [](bool known) { return known; })) {
      controller_.declarePosition(status.machineMm);
    }
    lock_.reset();
    say(Message("Caution: Unlocked"));
  }
  say(Ok());
  return true;
}

bool Link::runSetting(const SetSetting &setting) {
  if (const auto result = notStanding()) {
    return *result;
  }
  const auto settings = SettingsOf(machine_, reportMask_, inches_);
  const auto found = std::find_if(settings.begin(), settings.end(),
                                  [&](const Setting &s) { return s.number == setting.number; });
  if (found == settings.end()) {
    say(ErrorLine(Error::invalidStatement));
    return true;
  }
  const std::string name = "$" + std::to_string(setting.number);
  if (found->sessionOnly) {
    const bool flag = setting.number == 13;
    if (std::floor(setting.value) != setting.value || setting.value > (flag ? 1 : 255)) {
      say(ErrorLine(Error::badNumberFormat));
      return true;
    }
    if (flag) {
      inches_ = setting.value != 0;
    } else {
      reportMask_ = static_cast<int>(setting.value);
    }
    say(Message(name + " set for this session"));
    say(Ok());
    return true;
  }
  if (std::abs(found->value - setting.value) < 5e-4) {
    say(Ok()); // what is in force already
    return true;
  }
  say(Message(found->key.empty()
                  ? name + " is fixed on this board"
                  : name + " comes from the machine file (" + found->key + "): change it there"));
  say(ErrorLine(Error::invalidStatement));
  return true;
}

void Link::answerQuery(Query query) {
  const machine::Status status = controller_.status();
  switch (query) {
  case Query::help:
    say(Help());
    break;
  case Query::settings:
    say(SettingsText(SettingsOf(machine_, reportMask_, inches_)));
    break;
  case Query::offsets: {
    say(Offsets(controller_.storedOffsets(), lastProbe_, inches_));
    break;
  }
  case Query::parserState:
    say(ParserState(status.modal, spindleSpeed_));
    break;
  case Query::buildInfo:
    say(BuildInfo(machine::kStreamOps));
    break;
  case Query::startupLines:
    say(StartupLines());
    break;
  }
  say(Ok());
}

std::optional<bool> Link::notStanding() {
  if (running_ == Running::nothing) {
    return std::nullopt;
  }
  if (running_ == Running::stream && streamEnding()) {
    return false; // the stream closes; then it runs
  }
  say(ErrorLine(Error::notIdle));
  return true;
}

bool Link::streamEnding() const {
  if (streamClosing_) {
    return true;
  }
  const auto room = controller_.streamRoom();
  if (!room || room->drained) {
    return true;
  }
  // Nothing queued and nothing moving: its last blocks made no motion, or their run is about to
  // end.
  const machine::Status status = controller_.status();
  return room->free == machine::kStreamOps && status.state == machine::State::running &&
         status.speedMmPerMin == 0;
}

bool Link::alarmed(const machine::Status &status) const {
  return lock_.has_value() || status.state == machine::State::alarm;
}

std::string Link::statusReport() {
  const machine::Status status = controller_.status();
  const auto room = controller_.streamRoom();
  StatusFields fields;
  fields.state = stateName(status, streamClosing_ || (room && room->drained));
  fields.machinePosition = (reportMask_ & 1) != 0;
  fields.position = fields.machinePosition ? status.machineMm : status.workMm;
  if ((reportMask_ & 2) != 0) {
    fields.buffer = {room ? room->free : machine::kStreamOps,
                     kReceiveBufferBytes - std::min(kReceiveBufferBytes, receiver_.held())};
  }
  if (running_ == Running::stream && status.line > 0) {
    fields.lineNumber = runningLineNumber(status.line);
  }
  fields.feed = status.speedMmPerMin;
  const bool spindleOn = status.modal.spindle != gcode::Spindle::off;
  fields.spindle = spindleOn ? spindleSpeed_ : 0;
  fields.pins = PinLetters(controller_.inputsNow());
  fields.inches = inches_;
  if (status.pin14 != 0 && machine_.board.pin14 == gcode::Pin14Use::Spindle) {
    fields.accessories = status.modal.spindle == gcode::Spindle::counterClockwise ? "C" : "S";
  } else if (status.pin14 != 0 && machine_.board.pin14 == gcode::Pin14Use::Coolant) {
    fields.accessories = "F";
  }
  const std::array<int, 3> overrides = {status.feedOverride, status.rapidOverride, 100};
  const bool moving = fields.state != "Idle" && fields.state != "Alarm" && fields.state != "Check";
  const ReportCadence::Due due =
      cadence_.next(moving, status.offset, overrides, fields.accessories);
  if (due.offset) {
    fields.workOffset = status.offset;
  }
  if (due.overrides) {
    fields.overrides = overrides;
  } else {
    fields.accessories.clear();
  }
  return StatusReport(fields);
}

std::string Link::stateName(const machine::Status &status, bool drained) const {
  if (checkMode_) {
    return "Check";
  }
  if (alarmed(status)) {
    return "Alarm";
  }
  switch (status.state) {
  case machine::State::homing:
    return "Home";
  case machine::State::jogging:
    return "Jog";
  case machine::State::running:
    return drained ? "Idle" : "Run";
  case machine::State::holding:
    return "Hold:1";
  case machine::State::held:
  case machine::State::paused:
    return "Hold:0";
  case machine::State::idle:
  case machine::State::alarm:
    break;
  }
  return "Idle";
}

std::optional<std::uint32_t> Link::runningLineNumber(std::uint32_t line) {
  while (!numbered_.empty() && numbered_.front().first < line) {
    numbered_.pop_front();
  }
  if (!numbered_.empty() && numbered_.front().first == line) {
    return numbered_.front().second;
  }
  return std::nullopt;
}

} // namespace grbl
