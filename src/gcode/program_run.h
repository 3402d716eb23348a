// program_run.h - a whole program run line by line: its o-word structure read first, its o-word
// lines run by the flow runner, every other line by the interpreter, to the program's end.
#pragma once

#include "gcode/interpreter.h"
#include "gcode/flow.h"
#include "gcode/program_text.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace gcode {

class ProgramRun {
public:
  // The run of `text` from `interpreter`'s state, or the program's first malformed structure.
  static std::variant<ProgramRun, GcodeError>
  Start(const ProgramText &text, Interpreter interpreter, ngc::FlowLimits limits = {});

  // Runs the next line of G-code, appending its ops, or a stretch of o-word lines without one:
  // true when lines ran, false at the end of the program (M2, M30 or its last line), or where it
  // is wrong.
  std::variant<bool, GcodeError> Step(std::vector<Op> &ops);
  // Lines run so far, o-word lines and G-code alike: what a caller looking for a stop counts.
  std::uint64_t Executed() const { return parts_->runner.Executed(); }

  const gcode::Interpreter &Interpreter() const { return parts_->interpreter; }
  gcode::Interpreter &Interpreter() { return parts_->interpreter; }

private:
  // Kept in one place, since the runner holds the program and the interpreter's parameters.
  struct Parts {
    Parts(ngc::FlowProgram flow, gcode::Interpreter start, ngc::FlowLimits limits)
        : program(std::move(flow)), interpreter(std::move(start)),
          runner(program, interpreter.Parameters(), limits) {}
    ngc::FlowProgram program;
    gcode::Interpreter interpreter;
    ngc::FlowRunner runner;
  };

  explicit ProgramRun(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

  std::unique_ptr<Parts> parts_;
};

} // namespace gcode
