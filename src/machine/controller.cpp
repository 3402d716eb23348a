// controller.cpp - the controller's thread, its operations and what it tells the front ends.
//
// Threads. A front end's thread asks; the controller's thread acts (every driver call, from the
// start-up to the shut-down, happens there, so that a port's I/O permission, which belongs to
// the thread granted it, is always where it is used); the motion worker, started by the
// controller's thread for each run, steps. The worker takes no lock: what it does is read from
// its relaxed progress counters. The controller's lock is held only for bookkeeping, never
// while anything moves.
//
// Stops and holds. The driver's stop request is what ramps a move down; feedHold() and stop()
// set it, as the stop signals do. When a motion ends on it, the controller decides what it was:
// a stop (asked, or a stop signal) ends the operation; a hold (asked, or Ctrl-Z) leaves the axes
// standing in "held" until resume() or stop().
#include "machine/controller.h"
#include "platform/text.h"

#include "commands/stop_signals.h"
#include "gcode/program_run.h"
#include "motion/job_timer.h"
#include "motion/segments.h"
#include "platform/counter.h"
#include "platform/port_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace machine {
namespace {

using Clock = std::chrono::steady_clock;

// How often a program's check looks for a stop: every so many lines run, o-word lines and G-code
// alike (some 1 ms of checking).
constexpr std::uint32_t kCheckStopEvery = 4096;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Add(lpt::MoveReport &total, const lpt::MoveReport &report) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    total.axisSteps[axis] += report.axisSteps[axis];
  }
  total.lateSteps += report.lateSteps;
  total.maxLateTicks = std::max(total.maxLateTicks, report.maxLateTicks);
  total.stoppedByOperator = total.stoppedByOperator || report.stoppedByOperator;
  total.stoppedByInput = total.stoppedByInput || report.stoppedByInput;
}

// What is left of `move` after the steps the report counts.
lptt::VektorfahrtRequest RestOf(const lptt::VektorfahrtRequest &move) {
  const auto &made = lpt::LastMoveReport().axisSteps;
  lptt::VektorfahrtRequest rest = move;
  rest.xStep = static_cast<std::int32_t>(move.xStep - made[lpt::xAxis]);
  rest.yStep = static_cast<std::int32_t>(move.yStep - made[lpt::yAxis]);
  rest.zStep = static_cast<std::int32_t>(move.zStep - made[lpt::zAxis]);
  return rest;
}

lpt::VektorPlan PlanOf(const lptt::VektorfahrtRequest &move) {
  return lpt::PlanVektorfahrt(move.xStep, move.yStep, move.zStep, move.startFreq, move.arbeitsFreq,
                              move.rampenLaenge);
}

// Where a vector move of `plan` that started at `start` stands after `leadSteps` lead steps.
gcode::StepPoint VectorPosition(const gcode::StepPoint &start, const lpt::VektorPlan &plan,
                              std::uint32_t leadSteps) {
  gcode::StepPoint at = start;
  if (plan.leadCount == 0 || leadSteps == 0) {
    return at;
  }
  const auto stepped = [&](const lpt::AxisMotion &motion, std::uint64_t steps) {
    at[motion.axis] +=
        motion.forward ? static_cast<std::int64_t>(steps) : -static_cast<std::int64_t>(steps);
  };
  stepped(plan.lead, leadSteps);
  for (const lpt::AxisMotion &follower : {plan.second, plan.third}) {
    stepped(follower, lpt::FollowerStepsAfter(follower.count, plan.leadCount, leadSteps));
  }
  return at;
}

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
      error_ = ProgramError{error->line, error->column, error->message, false};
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

  const std::optional<ProgramError> &Error() const { return error_; }
  const gcode::Interpreter &Interpreter() const { return run_ ? run_->Interpreter() : start_; }
  const motion::MoveChecker &Checker() const { return checker_; }

  // After the operator's operations at a pause: the program goes on in the offsets they left in
  // `after`, from `standing`, where the axes stand (`moved` there by the operator, or where the
  // program stopped them). What is left of the pause's own block (a move after M6) shifts with
  // the offsets, unless it goes to machine coordinates, and is checked again.
  void GoOnAfterPause(const gcode::Interpreter &after, const gcode::StepPoint &standing, bool moved) {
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
        error_ = ProgramError{refused->line, 0, refused->message, false};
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
        error_ = ProgramError{Interpreter().State().lines + 1, 0,
                              "stopped while the program was checked", true};
        return true;
      }
    }
    block_.clear();
    const gcode::ModalState before = Interpreter().State();
    auto step = run_->Step(block_);
    if (auto *error = std::get_if<gcode::GcodeError>(&step)) {
      error_ = ProgramError{error->line, error->column, error->message, false};
      return true;
    }
    if (!std::get<bool>(step)) {
      if (skipping()) {
        error_ = ProgramError{fromLine_, 0,
                              "the program ends before line " + std::to_string(fromLine_), false};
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
        error_ = ProgramError{refused->line, 0, refused->message, false};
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
  std::optional<ProgramError> error_;
  std::function<bool()> giveUp_;                      // asked every so many lines
  std::function<void(const gcode::ModalState &)> read_; // told the modal state after each line
  std::uint64_t nextStopLook_ = kCheckStopEvery;      // lines run, o-word lines counted
  const config::MachineConfig *machine_;
  std::uint32_t fromLine_;
  std::optional<Approach> approach_;
};

// The status line a probe pin reaches: pin 15 line 3, pin 12 line 5, pin 10 line 6.
int ProbeStatusLine(int pin) {
  return pin == 15 ? 3 : pin == 12 ? 5 : 6;
}

// The board's inputs, read on the controller's thread; the probe's when the machine has one.
Inputs ReadInputs(const std::optional<config::MachineConfig> &machine) {
  Inputs inputs;
  inputs.e1 = lpt::SampleStatusBit(lpt::kE1Line);
  inputs.referenceActive = lpt::RefInputActive();
  inputs.referenceSingleLine = lpt::LptState.refSingleInput != 0;
  inputs.referenceHighActive = lpt::LptState.refHighActive != 0;
  for (int line = 3; line <= 7; ++line) {
    inputs.lineHigh[static_cast<std::size_t>(line)] = lpt::SampleStatusBit(1 << line);
  }
  if (machine && machine->probe) {
    const auto line = static_cast<std::size_t>(ProbeStatusLine(machine->probe->pin));
    inputs.probeTouches = inputs.lineHigh[line] == machine->probe->activeHigh;
  }
  return inputs;
}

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

// Blocks as they come: each interpreted and checked on the thread that gives it, queued for the
// controller's thread, which takes them as a run's source.
class Controller::Stream final : public motion::OpSource {
public:
  // `queues` false: blocks are checked and their ops forgotten, for a check that moves nothing.
  Stream(gcode::Interpreter interpreter, const config::MachineConfig &machine,
         const gcode::StepPoint &start, const JobOptions &options, bool queues = true)
      : interpreter_(std::move(interpreter)), checker_(machine, start), options_(options),
        queues_(queues) {}

  const JobOptions &Options() const { return options_; }

  std::optional<ProgramError> Add(std::string_view block) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kStreamOps || abandoned_; });
    if (abandoned_) {
      return ProgramError{interpreter_.State().lines + 1, 0, "the stream was stopped", true};
    }
    // The block comes into force once the machine took its moves, so that one it refuses leaves
    // the modal state as it was (with no copy of the interpreter per block, which grows with
    // the parameters a stream has set).
    std::vector<gcode::Op> ops;
    auto read = interpreter_.Read(block, ops);
    if (const auto *error = std::get_if<gcode::GcodeError>(&read)) {
      return ProgramError{error->line, error->column, error->message, false};
    }
    motion::MoveChecker checker = checker_;
    for (gcode::Op &op : ops) {
      if (auto refused = checker.Check(op)) {
        return ProgramError{refused->line, 0, refused->message, false};
      }
    }
    interpreter_.Commit(std::get<gcode::PendingBlock>(std::move(read)));
    checker_ = checker;
    if (queues_) {
      queue_.insert(queue_.end(), ops.begin(), ops.end());
      more_.notify_all();
    }
    return std::nullopt;
  }

  void Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    more_.notify_all();
  }

  // Gives the stream up: writers and the run waiting for it return at once.
  void Abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    more_.notify_all();
    room_.notify_all();
  }

  Next Take(gcode::Op &op) override {
    const std::lock_guard lock(mutex_);
    if (abandoned_) {
      return Next::end;
    }
    if (queue_.empty()) {
      return closed_ ? Next::end : Next::wait;
    }
    op = queue_.front();
    queue_.pop_front();
    room_.notify_all();
    return Next::op;
  }

  bool WaitForMore() override {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    ++dryRuns_;
    more_.wait(lock, [this] { return !queue_.empty() || closed_ || abandoned_; });
    waiting_ = false;
    return !abandoned_;
  }

  StreamRoom Room() const {
    const std::lock_guard lock(mutex_);
    return {queue_.size() < kStreamOps ? kStreamOps - queue_.size() : 0, waiting_ && queue_.empty(),
            dryRuns_};
  }

  gcode::Interpreter Interpreter() const {
    const std::lock_guard lock(mutex_);
    return interpreter_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable more_;
  std::deque<gcode::Op> queue_;
  gcode::Interpreter interpreter_;
  motion::MoveChecker checker_;
  JobOptions options_;
  bool queues_ = true;
  bool closed_ = false;
  bool abandoned_ = false;
  bool waiting_ = false;      // the run waits in WaitForMore
  std::uint64_t dryRuns_ = 0; // the times it came there
};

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

// What went wrong in a reference run that took a whole move's limit, or none.
std::optional<std::string> HomingFailure(lpt::ReferenzEnd end, char axis,
                                         const std::optional<config::MachineConfig> &machine) {
  if (end != lpt::ReferenzEnd::noSwitch && end != lpt::ReferenzEnd::noRelease) {
    return std::nullopt;
  }
  const std::string what = end == lpt::ReferenzEnd::noSwitch ? "no switch within "
                                                             : "the switch did not release within ";
  std::string within =
      std::to_string(lpt::AxisSenseOf(static_cast<lpt::Axis>(axis - 'x')).searchLimit) + " steps";
  if (machine) {
    const config::AxisConfig &config = machine->axes[static_cast<std::size_t>(axis - 'x')];
    within = platform::NumberText(config::kHomingSearchTravels * (config.maxMm - config.minMm)) +
             " mm (1.5 x the travel)";
  }
  return std::string("home ") + axis + ": " + what + within + "; check the switch and its wiring";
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

Controller::Controller(BoardSetup setup)
    : board_(std::move(setup)), eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      interpreter_(gcodeSettings({})) {
  thread_ = std::thread([this] { loop(); });
}

Controller::~Controller() {
  stop();
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  work_.notify_all();
  answer_.notify_all();
  thread_.join();
  if (eventFd_ >= 0) {
    ::close(eventFd_);
  }
}

template <typename Work> auto Controller::call(Work work) -> decltype(work()) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  queueCall([&task] { task(); }, false);
  return result.get();
}

bool Controller::queueCall(std::function<void()> task, bool unlessBusy) {
  {
    const std::lock_guard lock(mutex_);
    if (unlessBusy && busy_) {
      return false;
    }
    calls_.push_back(std::move(task));
  }
  work_.notify_all();
  return true;
}

void Controller::loop() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return quit_ || !calls_.empty(); });
      if (calls_.empty()) {
        return;
      }
      next = std::move(calls_.front());
      calls_.pop_front();
    }
    next();
  }
}

bool Controller::open() {
  const bool opened = call([this] {
    const std::lock_guard lock(mutex_);
    return board_.startUp();
  });
  const std::lock_guard lock(mutex_);
  restoreGcode();
  if (!opened) {
    return false;
  }
  if (!platform::portInForce()) {
    alarm_ = Alarm::portLost;
  } else if (board_.machine() && !board_.knownPosition()) {
    alarm_ = Alarm::positionUnknown;
  }
  state_ = alarm_ == Alarm::none ? State::idle : State::alarm;
  return true;
}

platform::Result<> Controller::close() {
  stop();
  return call([this] {
    const std::lock_guard lock(mutex_);
    board_.setGcode(interpreter_.Kept());
    return board_.shutDown();
  });
}

void Controller::readKeptState() {
  call([this] {
    const std::lock_guard lock(mutex_);
    board_.readKeptState();
    restoreGcode();
  });
}

void Controller::restoreGcode() {
  if (!interpreter_.Restore(board_.state().gcode)) {
    board_.setGcode({});
  }
  if (const auto known = board_.knownPosition(); known && board_.machine()) {
    interpreter_.MoveTo(motion::MillimetresOf(*board_.machine(), *known));
  }
}

platform::Result<std::optional<config::BoardState>> Controller::keptState() {
  return call([this] {
    const std::lock_guard lock(mutex_);
    return board_.keptState();
  });
}

std::uint16_t Controller::address() const {
  const std::lock_guard lock(mutex_);
  return board_.address();
}

Answer Controller::declarePosition(const gcode::Vec3 &position) {
  const std::lock_guard lock(mutex_);
  if (busy_) {
    return {Refusal::busy, "another operation runs"};
  }
  if (!board_.declarePosition(position)) {
    return {Refusal::tooFar, "the position lies beyond what the machine holds"};
  }
  interpreter_.MoveTo(position);
  if (alarm_ == Alarm::positionUnknown) {
    alarm_ = Alarm::none;
    state_ = State::idle;
  }
  return {};
}

Answer Controller::submit(State state, const std::function<Answer()> &check, Operation operation,
                          AtPause atPause) {
  Answer accepted; // its text may say something of how it was taken
  bool atProgramPause = false;
  {
    const std::lock_guard lock(mutex_);
    atProgramPause = busy_ && atPause == AtPause::taken && operationsAtPause_ &&
                     state_ == State::paused && !pauseOperation_ && !runningAtPause_ &&
                     !intents_.Asked(motion::Intent::stop);
    if (busy_ && !atProgramPause) {
      return {Refusal::busy, "another operation runs"};
    }
    if (check) {
      accepted = check();
      if (!accepted) {
        return accepted;
      }
    }
    state_ = state;
    // A stop before this operation ended the one before.
    intents_.Clear(motion::Intent::hold);
    intents_.Clear(motion::Intent::jogRelease);
    if (atProgramPause) {
      workedAtPause_ = true;
      pauseOperation_ = [this, state, operation = std::move(operation)] {
        runAtPause(state, operation);
      };
    } else {
      busy_ = true;
      operationState_ = state;
      resumeAsked_ = false;
      plannedDoneBefore_ = 0;
      intents_.Clear(motion::Intent::stop);
      intents_.Clear(motion::Intent::now);
      calls_.emplace_back(
          [this, state, operation = std::move(operation)] { runOperation(state, operation); });
    }
  }
  (atProgramPause ? answer_ : work_).notify_all();
  return accepted;
}

void Controller::runOperation(State state, const Operation &operation) {
  setState(state);
  Finished finished = operation();
  {
    const std::lock_guard lock(mutex_);
    busy_ = false;
    if (finished.outcome == Outcome::inputStopped) {
      alarm_ = Alarm::inputStopped;
    }
    state_ = alarm_ == Alarm::none ? State::idle : State::alarm;
  }
  Event event;
  event.kind = Event::Kind::finished;
  event.line = finished.line;
  event.finished = std::move(finished);
  post(std::move(event));
}

void Controller::runAtPause(State state, const Operation &operation) {
  // The program's progress and line, which the operation's own run leaves alone.
  double plannedBefore = 0;
  const std::uint32_t line = progress_.line.load(std::memory_order_relaxed);
  {
    const std::lock_guard lock(mutex_);
    runningAtPause_ = state;
    state_ = state;
    plannedBefore = plannedDoneBefore_;
  }
  Finished finished = operation();
  {
    const std::lock_guard lock(mutex_);
    runningAtPause_.reset();
    plannedDoneBefore_ = plannedBefore;
    progress_.line.store(line, std::memory_order_relaxed);
    if (finished.outcome == Outcome::inputStopped) {
      alarm_ = Alarm::inputStopped;
    }
    // Paused again before the end is told, so that the next operation is taken at once; going
    // on counts from here, with the axes standing.
    state_ = State::paused;
    resumeAsked_ = false;
  }
  // A jog braked on request: the program goes on later.
  intents_.Clear(motion::Intent::jogRelease);
  intents_.Clear(motion::Intent::hold);
  Event event;
  event.kind = Event::Kind::doneAtPause;
  event.finished = std::move(finished);
  post(std::move(event));
}

void Controller::post(Event event) {
  {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
}

std::vector<Event> Controller::takeEvents() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(eventFd_, &count, sizeof count);
  const std::lock_guard lock(mutex_);
  std::vector<Event> events(std::make_move_iterator(events_.begin()),
                            std::make_move_iterator(events_.end()));
  events_.clear();
  return events;
}

bool Controller::waitForEvents(std::chrono::milliseconds timeout) const {
  pollfd waiting{eventFd_, POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
}

void Controller::setState(State state) {
  const std::lock_guard lock(mutex_);
  state_ = state;
}

bool Controller::stopping() const {
  return intents_.Asked(motion::Intent::stop) || commands::StopSignal() != 0;
}

// ---- Real-time actions.

void Controller::feedHold() {
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::running && state_ != State::homing && state_ != State::jogging) {
      return;
    }
    state_ = State::holding;
  }
  intents_.Ask(motion::Intent::hold);
}

void Controller::resume() {
  {
    const std::lock_guard lock(mutex_);
    resumeAsked_ = true;
  }
  answer_.notify_all();
}

void Controller::stop() {
  // The first stop ramps down (unless a stop signal did already); a second one stops at once.
  if (intents_.Ask(motion::Intent::stop)) {
    intents_.Ask(motion::Intent::now);
  }
  {
    const std::lock_guard lock(mutex_);
    if (stream_) {
      stream_->Abandon();
    }
  }
  answer_.notify_all();
}

void Controller::unlock() {
  const std::lock_guard lock(mutex_);
  alarm_ = Alarm::none;
  if (state_ == State::alarm) {
    state_ = State::idle;
  }
}

void Controller::setFeedOverride(int percent) {
  feedOverride_ = std::clamp(percent, 10, 200);
}

void Controller::changeFeedOverride(int by) {
  setFeedOverride(feedOverride_.load() + by);
}

void Controller::setRapidOverride(int percent) {
  rapidOverride_ = percent >= 100 ? 100 : percent >= 50 ? 50 : 25;
}

bool Controller::waitForOperator(State waiting, Event event) {
  std::unique_lock lock(mutex_);
  state_ = waiting;
  lock.unlock();
  post(std::move(event)); // after the state: a front end woken by it reads the state it waits in
  lock.lock();
  for (;;) {
    answer_.wait(
        lock, [this] { return resumeAsked_ || intents_.Asked(motion::Intent::stop) || quit_ || pauseOperation_ != nullptr; });
    if (!pauseOperation_) {
      break;
    }
    const std::function<void()> operation = std::exchange(pauseOperation_, nullptr);
    lock.unlock();
    operation();
    lock.lock();
  }
  const bool goOn = !stopping() && resumeAsked_ && !quit_;
  resumeAsked_ = false;
  state_ = runningAtPause_.value_or(operationState_);
  return goOn;
}

bool Controller::heldAndResumed(const char *what) {
  const bool hold =
      !stopping() && (intents_.Asked(motion::Intent::hold) || commands::HoldRequested()) && commands::StopSignal() == 0;
  if (!hold) {
    return false;
  }
  Event event;
  event.kind = Event::Kind::held;
  event.text = what;
  if (!waitForOperator(State::held, std::move(event))) {
    return false;
  }
  intents_.Clear(motion::Intent::hold);
  return true;
}

bool Controller::pausedAndResumed(std::uint32_t line, gcode::OperatorPause pause, motion::PathRun &run,
                                  const PauseWork *work) {
  Event event;
  event.kind = pause.waits ? Event::Kind::pause : Event::Kind::message;
  event.line = line;
  event.text = std::move(pause.text);
  if (!pause.waits) {
    post(std::move(event));
    return !stopping();
  }
  if (work == nullptr) {
    return waitForOperator(State::paused, std::move(event));
  }
  {
    // The operator's blocks go on from the program's modal state, on a copy of it.
    const std::lock_guard lock(mutex_);
    interpreter_ = work->modal();
    interpreter_.MoveTo(motion::MillimetresOf(*board_.machine(), run.Position()));
    operationsAtPause_ = true;
    workedAtPause_ = false;
  }
  bool goOn = waitForOperator(State::paused, std::move(event));
  gcode::StepPoint at;
  {
    const std::lock_guard lock(mutex_);
    operationsAtPause_ = false;
    if (!workedAtPause_) {
      return goOn;
    }
    goOn = goOn && alarm_ == Alarm::none;
    at = *board_.knownPosition();
  }
  // Taken back even when the program stops here: the offsets set are kept as always.
  const bool moved = at != run.Position();
  work->goOn(interpreter_, at, moved);
  if (moved) {
    run.MovedTo(at);
  }
  return goOn;
}

void Controller::sayIfWaitingForE1(bool waitForE1) {
  if (waitForE1 && !lpt::SampleStatusBit(lpt::kE1Line) && !lpt::RefInputActive()) {
    Event event;
    event.kind = Event::Kind::waitingForE1;
    event.text = "waiting for E1 (pin 13) ...";
    post(std::move(event));
  }
}

// ---- Homing.

Answer Controller::home(const HomeRequest &request) {
  return submit(State::homing, {}, [this, request] { return homeAxes(request); });
}

Finished Controller::homeAxes(const HomeRequest &request) {
  Finished finished;
  for (const char axis : request.axes) {
    if (stopping()) {
      break;
    }
    const bool ran = homeAxis(request, axis, &finished.message);
    Add(finished.report, lpt::LastMoveReport());
    if (!ran) {
      finished.outcome = Outcome::failed; // told in the message, or else in the error box
      return finished;
    }
  }
  finished.outcome = stopping() ? Outcome::stopped : Outcome::done;
  const std::lock_guard lock(mutex_);
  if (board_.knownPosition() && alarm_ == Alarm::positionUnknown) {
    alarm_ = Alarm::none;
  }
  return finished;
}

bool Controller::homeAxis(const HomeRequest &request, char axis, std::string *why) {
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
  lpt::ResetMoveReport();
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
    ran = commands::RefFahrtAxis(request.waitForE1, axis, [&run](char) { return run; });
  } while (ran && heldAndResumed("reference run; it starts again"));
  const std::lock_guard lock(mutex_);
  board_.countSteps(lpt::LastMoveReport());
  const int index = axis - 'x';
  if (const std::optional<std::string> failure =
          HomingFailure(lpt::LastReferenzEnd(), axis, board_.machine());
      ran && failure) {
    board_.lost(index);
    alarm_ = Alarm::homingFailed;
    *why = *failure;
    return false;
  }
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
  request.outputMode = board_.outputMode();
  lpt::ResetMoveReport();
  const auto moveOnce = [&](const lptt::VektorfahrtRequest &move, bool e1) {
    {
      const std::lock_guard lock(mutex_);
      gcode::StepPoint at{};
      for (std::size_t axis = 0; axis < 3; ++axis) {
        at[axis] = board_.state().axes[axis].steps + lpt::LastMoveReport().axisSteps[axis];
      }
      vectorStart_ = at;
      vectorPlan_ = PlanOf(move);
    }
    lpt::moveProgress.leadStepsDone.store(0, std::memory_order_relaxed);
    return commands::Vektorfahrt(e1, [&move] { return move; });
  };
  sayIfWaitingForE1(waitForE1);
  const auto began = Clock::now();
  bool ran = moveOnce(request, waitForE1);
  while (ran && !lpt::LastMoveReport().stoppedByInput && heldAndResumed("move")) {
    ran = moveOnce(RestOf(request), false);
  }
  Finished finished;
  finished.seconds = SecondsSince(began);
  finished.report = lpt::LastMoveReport();
  const std::lock_guard lock(mutex_);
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
  if (const auto outside = motion::OutsideSoftLimits(machine, target)) {
    return {Refusal::outside, *outside};
  }
  const gcode::StepPoint from = *board_.knownPosition();
  const auto to = motion::StepsOf(machine, target);
  if (!to || !gcode::FitsOneMove(from, *to)) {
    return {Refusal::tooFar, "a move of more than 2147483647 steps on one axis"};
  }
  const gcode::StepPoint delta = {(*to)[0] - from[0], (*to)[1] - from[1], (*to)[2] - from[2]};
  move = motion::VectorMoveFor(machine, delta, feedMmPerMin.value_or(machine.motion.rapidMmPerMin));
  return {};
}

Answer Controller::checkGoTo(const gcode::Vec3 &target, std::optional<double> feedMmPerMin) const {
  const std::lock_guard lock(mutex_);
  lptt::VektorfahrtRequest move;
  return goToMove(target, feedMmPerMin, move);
}

Answer Controller::goTo(const gcode::Vec3 &target, std::optional<double> feedMmPerMin,
                        lptt::VektorfahrtRequest *move) {
  auto request = std::make_shared<lptt::VektorfahrtRequest>();
  const auto check = [&]() -> Answer {
    Answer answer = goToMove(target, feedMmPerMin, *request);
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

gcode::Vec3 Controller::jogTarget(const gcode::Vec3 &from, const gcode::Vec3 &delta, bool continuous,
                                std::string &limited) const {
  const config::MachineConfig &machine = *board_.machine();
  // The share of `delta` that keeps every axis inside its limits; continuous, as far as they go.
  double share = continuous ? std::numeric_limits<double>::infinity() : 1.0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double step = gcode::Coordinate(delta, axis);
    const double at = gcode::Coordinate(from, axis);
    const config::AxisConfig &limits = machine.axes[axis];
    const double room = step > 0 ? limits.maxMm - at : step < 0 ? limits.minMm - at : 0;
    if (step != 0 && room / step < share) {
      share = std::max(0.0, room / step);
      limited = std::string(1, "xyz"[axis]);
    }
  }
  if (!continuous && share >= 1.0) {
    limited.clear();
  }
  return {from.x + delta.x * share, from.y + delta.y * share, from.z + delta.z * share};
}

Answer Controller::jog(const gcode::Vec3 &delta, double feedMmPerMin, bool continuous) {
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
    motion::MoveChecker checker(machine, from);
    if (auto refused = checker.Check(op)) {
      return {Refusal::outside, refused->message};
    }
    ops->push_back(op);
    Answer answer;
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
    if (runningAtPause_.value_or(operationState_) != State::jogging || !busy_) {
      return;
    }
  }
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
  if (length <= 0) {
    return {Refusal::badBlock, "the probing move goes nowhere"};
  }
  // Each axis's share of the feed must be one it can stop from at once.
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double share =
        std::abs(gcode::Coordinate(request.target, axis) - gcode::Coordinate(from, axis)) / length;
    const config::AxisConfig &limits = machine.axes[axis];
    const double stopsFrom = limits.startFreq / limits.stepsPerMm * 60;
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
  if (auto refused = checker.Check(move)) {
    return {Refusal::outside, refused->message};
  }
  return {};
}

// Where the probe changed, for programs: #5061 to #5063 in work coordinates, #5070 1 for a change
// and 0 for none (LinuxCNC's and grbl's numbers).
void Controller::noteProbe(const std::optional<gcode::Vec3> &probedMm) {
  const std::lock_guard lock(mutex_);
  gcode::ngc::Parameters &parameters = interpreter_.Parameters();
  parameters.Provide(5070, probedMm ? 1 : 0);
  if (probedMm) {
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
  const motion::ProbeSense sense{1 << ProbeStatusLine(config.pin), config.activeHigh,
                              request.towardTouch};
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
    from = motion::MillimetresOf(*board_.machine(), *board_.knownPosition());
  }
  std::vector<gcode::Op> ops = {checkedMove(request.target, request.feedMmPerMin)};
  motion::OpsSource source(ops);
  Finished finished = runOps(source, JobOptions{}, sense);
  if (finished.outcome != Outcome::done) {
    return finished;
  }
  noteProbe(finished.probedMm);
  if (!finished.probedMm) {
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
    ops = {checkedMove(Toward(probed, from, request.retractMm), request.feedMmPerMin)};
    motion::OpsSource back(ops);
    const Finished retracted = runOps(back, JobOptions{});
    finished.outcome = retracted.outcome;
    finished.seconds += retracted.seconds;
  }
  return finished;
}

// ---- G-code: MDI, programs and streams.

gcode::GcodeSettings Controller::gcodeSettings(const gcode::StepPoint &start) const {
  if (!board_.machine()) {
    return {};
  }
  return config::GcodeSettingsFor(*board_.machine(), motion::MillimetresOf(*board_.machine(), start));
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
      return {Refusal::badBlock, "column " + std::to_string(error->column) + ": " + error->message};
    }
    motion::MoveChecker checker(*board_.machine(), *board_.knownPosition());
    for (gcode::Op &op : *ops) {
      if (auto refused = checker.Check(op)) {
        return {Refusal::outside, refused->message};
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
      return {Refusal::badBlock, "column " + std::to_string(error->column) + ": " + error->message};
    }
    const gcode::Move *move = ops.size() == 1 ? std::get_if<gcode::Move>(ops.data()) : nullptr;
    if (move == nullptr) {
      return {Refusal::badBlock, "a probing block moves the axes and does nothing else"};
    }
    request = {move->end, move->feedMmPerMin, probing.towardTouch, probing.failWithoutTouch, 0};
  }
  return probe(request);
}

std::variant<ProgramCheck, ProgramError>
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
    return ProgramError{0, 0, AlarmText(Alarm::positionUnknown), false};
  }
  const config::MachineConfig &machine = *board_.machine();
  interpreter.MoveTo(motion::MillimetresOf(machine, *start));
  ProgramSource source(
      program, interpreter, machine, *start, [this] { return stopping(); }, options.fromLine);
  motion::JobTimer timer(motion::MotionSettingsOf(machine, options.exactStop, outputMode()), *start);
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
                    std::function<bool()>{}, options.fromLine, [this](const gcode::ModalState &read) {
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

std::optional<ProgramError> Controller::stream(std::string_view block) {
  std::shared_ptr<Stream> stream;
  {
    const std::lock_guard lock(mutex_);
    stream = stream_;
  }
  if (!stream) {
    return ProgramError{0, 0, "no stream is open", true};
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

std::optional<ProgramError> Controller::checkBlock(std::string_view block) {
  std::shared_ptr<Stream> checking;
  {
    const std::lock_guard lock(mutex_);
    if (!blockCheck_) {
      if (Answer known = needsKnownPosition(); !known) {
        return ProgramError{0, 0, known.text, false};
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
      finished.outcome =
          intents_.Asked(motion::Intent::jogRelease) && !stopping() ? Outcome::done : Outcome::stopped;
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

// ---- Quick board commands.

Inputs Controller::inputs() {
  return call([this] { return ReadInputs(board_.machine()); });
}

std::optional<Inputs> Controller::inputsNow() {
  std::packaged_task<Inputs()> task([this] { return ReadInputs(board_.machine()); });
  auto result = task.get_future();
  if (!queueCall([&task] { task(); }, true)) {
    return std::nullopt;
  }
  return result.get();
}

platform::Result<std::uint16_t> Controller::changePort(const commands::PortChoice &port) {
  return call([this, &port]() -> platform::Result<std::uint16_t> {
    {
      const std::lock_guard lock(mutex_);
      board_.changePort(port);
    }
    if (const auto &inForce = platform::portInForce(); !inForce) {
      return platform::Failure{inForce.why()};
    }
    return lpt::portData;
  });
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
