// program_checker.h - a program's dry run on a thread of its own, so that the window's thread
// never waits for a long program: its lines, planned time, extent and tool path, or where it is
// wrong, delivered on the window's thread.
#pragma once

#include "tool_path.h"

#include "machine/controller.h"

#include <QObject>

#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace machine_window {

struct CheckedProgram {
  machine::JobOptions options; // as checked: from a line, the approach and the lines from it
  std::variant<machine::ProgramCheck, gcode::GcodeError> outcome;
  ToolPath path;
};

class ProgramChecker final : public QObject {
  Q_OBJECT

public:
  explicit ProgramChecker(machine::Controller &controller, QObject *parent = nullptr);
  ~ProgramChecker() override;
  ProgramChecker(const ProgramChecker &) = delete;
  ProgramChecker &operator=(const ProgramChecker &) = delete;

  // Checks `program` from where the machine stands; a check asked while one runs follows it, and
  // only the latest one asked is delivered.
  void check(std::string program, const machine::JobOptions &options = {});
  bool checking() const { return running_; }

signals:
  void checked(std::shared_ptr<const CheckedProgram> result);

private:
  void startNext();
  void done(std::shared_ptr<const CheckedProgram> result);

  machine::Controller &controller_;
  std::thread thread_;
  bool running_ = false;
  struct Asked {
    std::string program;
    machine::JobOptions options;
  };
  std::optional<Asked> next_; // asked while a check ran
};

} // namespace machine_window
