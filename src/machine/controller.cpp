// controller.cpp - the controller's thread and queue, its real-time actions and its events;
// its operations (operations.cpp), program feeding (program_feed.cpp) and status (status.cpp)
// are its other parts.
//
// Threads. A front end's thread asks; the controller's thread acts (every driver call, from the
// start-up to the shut-down, happens there, so that a port's I/O permission, which belongs to
// the thread granted it, is always where it is used); the motion worker, started by the
// controller's thread for each run, steps. The worker takes no lock: what it does is read from
// its relaxed progress counters. The controller's lock is held only for bookkeeping, never
// while anything moves.
//
// Stops and holds. feedHold(), stop() and jogStop() each ask the run an intent of their own
// (motion::StopIntents), which the feeder and the worker brake for, as they do for a stop signal.
// When a motion ends braked, the intent says what follows: a stop (asked, or a stop signal) ends
// the operation; a hold (asked, or Ctrl-Z) leaves the axes standing in "held" until resume() or
// stop(); a jog's release ends the jog as done.
#include "machine/controller.h"
#include "machine/controller_parts.h"

#include "commands/stop_signals.h"
#include "gcode/program_run.h"
#include "motion/job_timer.h"
#include "motion/segments.h"
#include "platform/counter.h"
#include "platform/port_io.h"
#include "platform/text.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace machine {

using parts::Clock;
using parts::SecondsSince;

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
    answer_.wait(lock, [this] {
      return resumeAsked_ || intents_.Asked(motion::Intent::stop) || quit_ ||
             pauseOperation_ != nullptr;
    });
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
  const bool hold = !stopping() &&
                    (intents_.Asked(motion::Intent::hold) || commands::HoldRequested()) &&
                    commands::StopSignal() == 0;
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

bool Controller::pausedAndResumed(std::uint32_t line, gcode::OperatorPause pause,
                                  motion::PathRun &run, const PauseWork *work) {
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

} // namespace machine
