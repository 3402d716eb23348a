// program_checker.cpp - dry runs on a thread of their own, one at a time.
#include "program_checker.h"

namespace machine_window {

ProgramChecker::ProgramChecker(machine::Controller &controller, QObject *parent)
    : QObject(parent), controller_(controller) {}

ProgramChecker::~ProgramChecker() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ProgramChecker::check(std::string program, const machine::JobOptions &options) {
  next_ = Asked{std::move(program), options};
  if (!running_) {
    startNext();
  }
}

void ProgramChecker::startNext() {
  if (thread_.joinable()) {
    thread_.join(); // it has delivered its result: it ends at once
  }
  running_ = true;
  thread_ = std::thread([this, asked = std::move(*next_)] {
    auto result = std::make_shared<CheckedProgram>();
    result->options = asked.options;
    result->path.start(controller_.status().machineMm);
    result->outcome =
        controller_.check(asked.program, asked.options, [&result](const gcode::Move &move) {
          result->path.add(move.end, move.rapid, move.line);
        });
    result->path.finish();
    QMetaObject::invokeMethod(
        this, [this, result] { done(result); }, Qt::QueuedConnection);
  });
  next_.reset();
}

void ProgramChecker::done(std::shared_ptr<const CheckedProgram> result) {
  running_ = false;
  if (next_) {
    startNext(); // this result is stale already
    return;
  }
  emit checked(std::move(result));
}

} // namespace machine_window
