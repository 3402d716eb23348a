// program_feed.cpp - G-code into the controller: MDI, programs checked whole and run, streams of
// blocks, and the run of ops on the board that every one of them ends in.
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
namespace {

using parts::Clock;
using parts::SecondsSince;

// How often a program's check looks for a stop: every so many lines run, o-word lines and G-code
// alike (some 1 ms of checking).
constexpr std::uint32_t kCheckStopEvery = 4096;

// A program's lines as ops: interpreted from the modal state it starts in (its o-words run), each
// move checked against the machine. Ends at the program's end, or at the first line that is
// wrong (kept). From a line: the lines before it are interpreted, not run, and the approach to
// where the program stands there comes first (up to the safe height, across at rapid, the spindle
// or coolant on as the program has them, down at the feed).
class ProgramSource final : public motion::OpSource {
public:
  ProgramSource(const gcode::ProgramText &text, gcode::Interpreter interpreter,
                const config::MachineConfig &machine, const gcode::StepPoint &start,
                std::function<bool()> giveUp = {}, std::uint32_t fromLine = 0,
                std::function<void(const gcode::ModalState &)> read = {})
      : start_(interpreter), checker_(machine, start), giveUp_(std::move(giveUp)),
        read_(std::move(read)), machine_(&machine), fromLine_(fromLine) {
    auto started = gcode::ProgramRun::Start(text, std::move(interpreter));
    if (auto *error = std::get_if<gcode::GcodeError>(&started)) {
      error_ = *error;
    } else {
      run_.emplace(std::get<gcode::ProgramRun>(std::move(started)));
    }
  }

  Next Take(gcode::Op &op) override {
    while (ready_.empty()) {
      if (error_ || !run_ || !ReadBlock()) {
        return Next::end;
      }
    }
    op = ready_.front();
    ready_.pop_front();
    return Next::op;
  }

  const std::optional<gcode::GcodeError> &Error() const { return error_; }
  const gcode::Interpreter &Interpreter() const { return run_ ? run_->Interpreter() : start_; }
  const motion::MoveChecker &Checker() const { return checker_; }

  // After the operator's operations at a pause: the program goes on in the offsets they left in
  // `after`, from `standing`, where the axes stand (`moved` there by the operator, or where the
  // program stopped them). What is left of the pause's own block (a move after M6) shifts with
  // the offsets, unless it goes to machine coordinates, and is checked again.
  void GoOnAfterPause(const gcode::Interpreter &after, const gcode::StepPoint &standing,
                      bool moved) {
    if (!run_) {
      return;
    }
    gcode::Interpreter &interpreter = run_->Interpreter();
    const gcode::ModalState before = interpreter.State();
    interpreter.TakeOffsets(after);
    const gcode::Vec3 shift = interpreter.State().offset - before.offset;
    if (!moved) {
      interpreter.MoveTo(before.position); // exactly where the program left it
    }
    checker_ = motion::MoveChecker(*machine_, standing);
    for (gcode::Op &op : ready_) {
      if (auto *move = std::get_if<gcode::Move>(&op)) {
        if (!move->machineCoordinates) {
          move->end = move->end + shift;
        }
        interpreter.MoveTo(move->end);
      }
      if (auto refused = checker_.Check(op)) {
        error_ = *refused;
        ready_.clear();
        return;
      }
    }
    if (read_) {
      read_(interpreter.State());
    }
  }

  // The approach to the line a run starts from, once it was reached.
  const std::optional<Approach> &ApproachTaken() const { return approach_; }

private:
  // Interprets and checks the next line; false at the end of the program.
  bool ReadBlock() {
    if (giveUp_ && run_->Executed() >= nextStopLook_) {
      nextStopLook_ = run_->Executed() + kCheckStopEvery;
      if (giveUp_()) {
        error_ =
            gcode::GcodeError{Interpreter().State().lines + 1, 0,
                              "stopped while the program was checked", gcode::ErrorKind::stopped};
        return true;
      }
    }
    block_.clear();
    const gcode::ModalState before = Interpreter().State();
    auto step = run_->Step(block_);
    if (auto *error = std::get_if<gcode::GcodeError>(&step)) {
      error_ = *error;
      return true;
    }
    if (!std::get<bool>(step)) {
      if (skipping()) {
        error_ = gcode::GcodeError{fromLine_, 0,
                                   "the program ends before line " + std::to_string(fromLine_)};
      }
      return false;
    }
    if (read_) {
      read_(run_->Interpreter().State());
    }
    if (skipping()) {
      if (Interpreter().State().lines < fromLine_) {
        return true; // interpreted for its modal state, not run
      }
      approach_ = ApproachTo(before);
      block_.insert(block_.begin(), approach_->ops.begin(), approach_->ops.end());
    }
    for (gcode::Op &op : block_) {
      if (auto refused = checker_.Check(op)) {
        error_ = *refused;
        return true;
      }
      ready_.push_back(op);
    }
    return true;
  }

  bool skipping() const { return fromLine_ > 0 && !approach_; }

  // From where the axes stand to where the program stands before the line it runs from.
  Approach ApproachTo(const gcode::ModalState &state) const {
    const gcode::Vec3 at = state.position;
    const gcode::Vec3 from = motion::MillimetresOf(*machine_, checker_.Position());
    const double safeZ = std::max(config::SafeZ(*machine_), std::max(from.z, at.z));
    Approach approach{{at.x, at.y, safeZ}, at, state.feedMmPerMin.value_or(0), {}};
    const double plungeFeed = state.feedMmPerMin.value_or(machine_->motion.rapidMmPerMin);
    const double rapid = machine_->motion.rapidMmPerMin;
    approach.ops.emplace_back(gcode::Move{{from.x, from.y, safeZ}, rapid, true, fromLine_});
    approach.ops.emplace_back(gcode::Move{approach.above, rapid, true, fromLine_});
    const gcode::Pin14Use use = machine_->board.pin14;
    const bool spindle = use == gcode::Pin14Use::Spindle && state.spindle != gcode::Spindle::off;
    if (spindle || (use == gcode::Pin14Use::Coolant && (state.mist || state.flood))) {
      approach.ops.emplace_back(gcode::Pin14{true, fromLine_});
      if (spindle && machine_->board.spindleDelaySeconds > 0) {
        approach.ops.emplace_back(gcode::Dwell{machine_->board.spindleDelaySeconds, fromLine_});
      }
    }
    approach.ops.emplace_back(gcode::Move{at, plungeFeed, false, fromLine_});
    return approach;
  }

  gcode::Interpreter start_; // before the program's first line, and while it cannot start
  std::optional<gcode::ProgramRun> run_;
  motion::MoveChecker checker_;
  std::vector<gcode::Op> block_;
  std::deque<gcode::Op> ready_;
  std::optional<gcode::GcodeError> error_;
  std::function<bool()> giveUp_;                        // asked every so many lines
  std::function<void(const gcode::ModalState &)> read_; // told the modal state after each line
  std::uint64_t nextStopLook_ = kCheckStopEvery;        // lines run, o-word lines counted
  const config::MachineConfig *machine_;
  std::uint32_t fromLine_;
  std::optional<Approach> approach_;
};

// The ops of a source as a run takes them, noting each pause's text and whether it waits, so
// that the run's pause is told with them (pauses come in the order they were taken). An optional
// stop (M1) is passed over unless the job asks for optional stops. Nothing is taken past a pause
// that waits until the run stands at it: what the operator does there (a new work zero) counts
// for every line after it.
class PauseNotes final : public motion::OpSource {
public:
  PauseNotes(motion::OpSource &source, bool optionalStops)
      : source_(source), optionalStops_(optionalStops) {}

  Next Take(gcode::Op &op) override {
    if (waitingAhead_) {
      return Next::wait;
    }
    for (;;) {
      const Next next = source_.Take(op);
      const auto *pause = std::get_if<gcode::OperatorPause>(&op);
      if (next != Next::op || pause == nullptr) {
        return next;
      }
      if (!pause->optional || optionalStops_) {
        notes_.push_back(*pause);
        waitingAhead_ = pause->waits;
        return next;
      }
    }
  }
  bool WaitForMore() override { return source_.WaitForMore(); }

  // The pause the run stands at.
  gcode::OperatorPause Reached() {
    if (notes_.empty()) {
      return {};
    }
    gcode::OperatorPause pause = std::move(notes_.front());
    notes_.pop_front();
    waitingAhead_ = waitingAhead_ && !pause.waits;
    return pause;
  }

private:
  motion::OpSource &source_;
  bool optionalStops_;
  std::deque<gcode::OperatorPause> notes_;
  bool waitingAhead_ = false; // a pause that waits was taken and not reached
};

} // namespace

// ---- G-code: MDI, programs and streams.

gcode::GcodeSettings Controller::gcodeSettings(const gcode::StepPoint &start) const {
  if (!board_.machine()) {
    return {};
  }
  return config::GcodeSettingsFor(*board_.machine(),
                                  motion::MillimetresOf(*board_.machine(), start));
}

Answer Controller::mdi(std::string_view block) {
  if (const std::optional<gcode::ProbingBlock> probing = gcode::FindProbing(block)) {
    return mdiProbe(*probing);
  }
  auto ops = std::make_shared<std::vector<gcode::Op>>();
  const auto check = [&]() -> Answer {
    if (Answer known = needsKnownPosition(); !known) {
      return known;
    }
    // Read, checked, and only then in force: no copy of the interpreter (its parameters may be
    // many) for each block.
    interpreter_.MoveTo(motion::MillimetresOf(*board_.machine(), *board_.knownPosition()));
    auto read = interpreter_.Read(block, *ops);
    if (const auto *error = std::get_if<gcode::GcodeError>(&read)) {
      return {Refusal::badBlock, "column " + std::to_string(error->column) + ": " + error->message,
              error->kind};
    }
    motion::MoveChecker checker(*board_.machine(), *board_.knownPosition());
    for (gcode::Op &op : *ops) {
      if (auto refused = checker.Check(op)) {
        return {Refusal::outside, refused->message, refused->kind};
      }
    }
    interpreter_.Commit(std::get<gcode::PendingBlock>(std::move(read)));
    if (interpreter_.Ended()) {
      interpreter_.Restart();
    }
    return {};
  };
  return submit(
      State::running, check,
      [this, ops] {
        motion::OpsSource source(*ops);
        return runOps(source, JobOptions{});
      },
      AtPause::taken);
}

Answer Controller::setWorkZero(const std::array<bool, 3> &axes, double value) {
  std::string block = "G10 L20 P0";
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (axes.at(axis)) {
      block += std::string(" ") + "XYZ"[axis] + platform::NumberText(value);
    }
  }
  return mdi(block);
}

Answer Controller::zeroOnPlate(std::size_t axis, double plateMm, const gcode::Vec3 &touchedMm) {
  std::array<bool, 3> axes{};
  axes.at(axis) = true;
  const double standing = gcode::Coordinate(status().machineMm, axis);
  return setWorkZero(axes, plateMm + standing - gcode::Coordinate(touchedMm, axis));
}

// A probing block: its target and feed as the modal state reads the block with G1 in its place;
// it leaves the modal state as it was, as grbl's probing does for everything but the position.
Answer Controller::mdiProbe(const gcode::ProbingBlock &probing) {
  ProbeRequest request;
  {
    const std::lock_guard lock(mutex_);
    if (Answer known = needsKnownPosition(); !known) {
      return known;
    }
    interpreter_.MoveTo(motion::MillimetresOf(*board_.machine(), *board_.knownPosition()));
    std::vector<gcode::Op> ops;
    const auto read = interpreter_.Read(probing.asFeed, ops); // never in force: G1 stands in
    if (const auto *error = std::get_if<gcode::GcodeError>(&read)) {
      return {Refusal::badBlock, "column " + std::to_string(error->column) + ": " + error->message,
              error->kind};
    }
    const gcode::Move *move = ops.size() == 1 ? std::get_if<gcode::Move>(ops.data()) : nullptr;
    if (move == nullptr) {
      return {Refusal::badBlock, "a probing block moves the axes and does nothing else"};
    }
    request = {move->end, move->feedMmPerMin, probing.towardTouch, probing.failWithoutTouch, 0};
  }
  return probe(request);
}

std::variant<ProgramCheck, gcode::GcodeError>
Controller::check(const gcode::ProgramText &program, const JobOptions &options,
                  const std::function<void(const gcode::Move &)> &each) {
  std::optional<gcode::StepPoint> start;
  gcode::Interpreter interpreter(gcode::GcodeSettings{});
  {
    const std::lock_guard lock(mutex_);
    start = board_.knownPosition();
    interpreter = interpreter_;
  }
  if (!board_.machine() || !start) {
    return gcode::GcodeError{0, 0, AlarmText(Alarm::positionUnknown)};
  }
  const config::MachineConfig &machine = *board_.machine();
  interpreter.MoveTo(motion::MillimetresOf(machine, *start));
  ProgramSource source(
      program, interpreter, machine, *start, [this] { return stopping(); }, options.fromLine);
  motion::JobTimer timer(motion::MotionSettingsOf(machine, options.exactStop, outputMode()),
                         *start);
  gcode::Op op;
  while (source.Take(op) == motion::OpSource::Next::op) {
    if (const auto *move = std::get_if<gcode::Move>(&op); move && each) {
      each(*move);
    }
    timer.Add(op);
  }
  if (source.Error()) {
    return *source.Error();
  }
  ProgramCheck checked;
  checked.lines = source.Interpreter().State().lines;
  checked.moves = source.Checker().Moves();
  checked.lowest = source.Checker().Lowest();
  checked.highest = source.Checker().Highest();
  checked.end = source.Interpreter().State().position;
  checked.plannedSeconds = timer.Seconds();
  checked.approach = source.ApproachTaken();
  return checked;
}

Answer Controller::run(const gcode::ProgramText &program, const JobOptions &options,
                       double plannedSeconds) {
  auto source = std::make_shared<std::optional<ProgramSource>>();
  const auto check = [&]() -> Answer {
    if (Answer known = needsKnownPosition(); !known) {
      return known;
    }
    gcode::Interpreter interpreter = interpreter_;
    interpreter.MoveTo(motion::MillimetresOf(*board_.machine(), *board_.knownPosition()));
    // The status shows the modal state (offsets, feed) of the line read last.
    source->emplace(program, interpreter, *board_.machine(), *board_.knownPosition(),
                    std::function<bool()>{}, options.fromLine,
                    [this](const gcode::ModalState &read) {
                      const std::lock_guard lock(mutex_);
                      programModal_ = read;
                    });
    plannedSeconds_ = plannedSeconds;
    return {};
  };
  return submit(State::running, check, [this, source, options] {
    ProgramSource &lines = **source;
    const PauseWork work{[&lines] { return lines.Interpreter(); },
                         [&lines](const gcode::Interpreter &after, const gcode::StepPoint &standing,
                                  bool moved) { lines.GoOnAfterPause(after, standing, moved); }};
    Finished finished = runOps(lines, options, std::nullopt, &work);
    const std::lock_guard lock(mutex_);
    if ((*source)->Error() && finished.outcome == Outcome::done) {
      finished.outcome = Outcome::failed;
      finished.message = (*source)->Error()->message;
    }
    interpreter_ = (*source)->Interpreter();
    programModal_.reset();
    if (interpreter_.Ended()) {
      interpreter_.Restart();
    }
    return finished;
  });
}

Answer Controller::openStream(const JobOptions &options) {
  const auto check = [&]() -> Answer {
    if (Answer known = needsKnownPosition(); !known) {
      return known;
    }
    gcode::Interpreter interpreter = interpreter_;
    interpreter.MoveTo(motion::MillimetresOf(*board_.machine(), *board_.knownPosition()));
    stream_ =
        std::make_shared<Stream>(interpreter, *board_.machine(), *board_.knownPosition(), options);
    plannedSeconds_ = 0;
    return {};
  };
  return submit(State::running, check, [this] {
    std::shared_ptr<Stream> stream;
    {
      const std::lock_guard lock(mutex_);
      stream = stream_;
    }
    Finished finished = runOps(*stream, stream->Options());
    stream->Abandon(); // a writer still waiting for room learns that the stream is over
    const std::lock_guard lock(mutex_);
    interpreter_ = stream->Interpreter();
    stream_.reset();
    return finished;
  });
}

std::optional<gcode::GcodeError> Controller::stream(std::string_view block) {
  std::shared_ptr<Stream> stream;
  {
    const std::lock_guard lock(mutex_);
    stream = stream_;
  }
  if (!stream) {
    return gcode::GcodeError{0, 0, "no stream is open", gcode::ErrorKind::stopped};
  }
  return stream->Add(block);
}

void Controller::closeStream() {
  const std::lock_guard lock(mutex_);
  if (stream_) {
    stream_->Close();
  }
}

std::optional<StreamRoom> Controller::streamRoom() const {
  const std::lock_guard lock(mutex_);
  if (!stream_) {
    return std::nullopt;
  }
  return stream_->Room();
}

std::optional<gcode::GcodeError> Controller::checkBlock(std::string_view block) {
  std::shared_ptr<Stream> checking;
  {
    const std::lock_guard lock(mutex_);
    if (!blockCheck_) {
      if (Answer known = needsKnownPosition(); !known) {
        return gcode::GcodeError{0, 0, known.text};
      }
      gcode::Interpreter interpreter = interpreter_;
      interpreter.MoveTo(motion::MillimetresOf(*board_.machine(), *board_.knownPosition()));
      blockCheck_ = std::make_shared<Stream>(interpreter, *board_.machine(),
                                             *board_.knownPosition(), JobOptions{}, false);
    }
    checking = blockCheck_;
  }
  return checking->Add(block);
}

void Controller::endBlockCheck() {
  const std::lock_guard lock(mutex_);
  blockCheck_.reset();
}

Answer Controller::restartProgram(AxisOffset axisOffset) {
  const std::lock_guard lock(mutex_);
  if (busy_) {
    return {Refusal::busy, "another operation runs"};
  }
  interpreter_.Restart();
  if (axisOffset == AxisOffset::clear) {
    std::vector<gcode::Op> none; // G92.1 moves nothing
    interpreter_.Execute("G92.1", none);
  }
  return {};
}

// Runs ops from `source` through pauses and holds to their end or a stop, keeping the position
// the board stands at.
Finished Controller::runOps(motion::OpSource &source, const JobOptions &options,
                            const std::optional<motion::ProbeSense> &probe,
                            const PauseWork *pauseWork) {
  motion::MotionSettings motion =
      motion::MotionSettingsOf(*board_.machine(), options.exactStop, board_.outputMode());
  // A probing feed is one every axis stops from at once: no override may raise it.
  motion.feedOverride = probe ? nullptr : &feedOverride_;
  motion.rapidOverride = &rapidOverride_;
  motion.probe = probe;
  motion.intents = &intents_;
  gcode::StepPoint start;
  {
    const std::lock_guard lock(mutex_);
    start = *board_.knownPosition();
  }
  PauseNotes notes(source, options.optionalStops);
  motion::PathRun run(motion, notes, start);
  Finished finished;
  commands::PrepareOutput(board_.outputMode());
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      pathRunning_ = true;
    }
    const auto began = Clock::now();
    motion::RunOutcome outcome;
    {
      const commands::MotionScope moving; // Ctrl-Z now holds the run
      outcome = run.Run(progress_);
    }
    finished.seconds += SecondsSince(began);
    commands::HoldAfterMove(board_.outputMode());
    {
      const std::lock_guard lock(mutex_);
      pathRunning_ = false;
      board_.setPosition(outcome.position);
      interpreter_.MoveTo(motion::MillimetresOf(*board_.machine(), outcome.position));
      plannedDoneBefore_ += progress_.plannedDone.load(std::memory_order_relaxed);
      if (const int level = progress_.pin14.exchange(-1); level >= 0) {
        board_.setPin14(level);
      }
    }
    finished.line = outcome.line;
    finished.report.lateSteps += static_cast<std::uint32_t>(outcome.timing.lateSteps);
    finished.report.maxLateTicks =
        std::max(finished.report.maxLateTicks, outcome.timing.maxLateTicks);
    finished.stalls += outcome.timing.stalls;
    switch (outcome.end) {
    case motion::RunEnd::paused:
      if (pausedAndResumed(outcome.line, notes.Reached(), run, pauseWork)) {
        continue;
      }
      finished.outcome = Outcome::stopped;
      break;
    case motion::RunEnd::stopped:
      if (heldAndResumed("job")) {
        continue;
      }
      // A jog braked on request ends as a jog does, leaving the spindle as it was.
      finished.outcome = intents_.Asked(motion::Intent::jogRelease) && !stopping()
                             ? Outcome::done
                             : Outcome::stopped;
      break;
    case motion::RunEnd::done:
      // A hold that came as the path ran out (a stream gone dry) holds all the same.
      if (heldAndResumed("job")) {
        continue;
      }
      if (!run.Ended() && source.WaitForMore() && !stopping()) {
        continue;
      }
      finished.outcome = stopping() ? Outcome::stopped : Outcome::done;
      break;
    case motion::RunEnd::inputStopped:
      finished.outcome = Outcome::inputStopped;
      break;
    case motion::RunEnd::probed:
      finished.probedMm = motion::MillimetresOf(*board_.machine(), outcome.position);
      break;
    case motion::RunEnd::noWorker:
      finished.outcome = Outcome::failed;
      break;
    }
    break;
  }
  if (finished.outcome != Outcome::done) {
    switchOffAfterStop(finished);
  }
  return finished;
}

// A job that did not end as its program does leaves no spindle or coolant running: the operator
// switches it on again, if wanted.
void Controller::switchOffAfterStop(Finished &finished) {
  const std::lock_guard lock(mutex_);
  const auto &machine = board_.machine();
  if (!machine || machine->board.pin14 == gcode::Pin14Use::None || board_.state().pin14Level == 0) {
    return;
  }
  lpt::SetControlBit(lpt::kPin14, 0);
  board_.setPin14(0);
  finished.switchedOff = true;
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

} // namespace machine
