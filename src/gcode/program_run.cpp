// program_run.cpp - runs a whole program through the o-word runner and the interpreter, and
// reads programs whole for ParseGcode.
#include "gcode/program_run.h"

#include <istream>
#include <string>
#include <utility>

namespace gcode {

std::variant<ProgramRun, GcodeError>
ProgramRun::Start(const ProgramText &text, gcode::Interpreter interpreter, ngc::FlowLimits limits) {
  // The whole o-word structure is scanned before any line runs, so a malformed block fails Start
  // instead of a later Step.
  auto scanned = ngc::FlowProgram::Scan(text);
  if (auto *error = std::get_if<GcodeError>(&scanned)) {
    return std::move(*error);
  }
  // Parts sits behind a unique_ptr, so the program and interpreter the runner was built on keep
  // one address when ProgramRun is moved.
  return ProgramRun(std::make_unique<Parts>(std::get<ngc::FlowProgram>(std::move(scanned)),
                                            std::move(interpreter), limits));
}

std::variant<bool, GcodeError> ProgramRun::Step(std::vector<Op> &ops) {
  // Once the interpreter has ended (M2, M30), every later call returns false without asking the
  // runner.
  if (parts_->interpreter.Ended()) {
    return false;
  }
  // The runner runs o-word lines itself and hands back an error, the program's end, a stretch it
  // ran, or the index of a G-code line for the interpreter.
  const ngc::FlowStep step = parts_->runner.Next();
  if (const auto *error = std::get_if<GcodeError>(&step)) {
    return *error;
  }
  if (std::holds_alternative<ngc::ProgramEnd>(step)) {
    return false;
  }
  if (std::holds_alternative<ngc::OWordStretch>(step)) {
    return true;
  }
  const std::size_t index = std::get<std::size_t>(step);
  const auto text = parts_->program.Line(index);
  if (const auto *error = std::get_if<GcodeError>(&text)) {
    return *error;
  }
  const auto line = static_cast<std::uint32_t>(index + 1);
  if (auto error = parts_->interpreter.Execute(std::get<std::string_view>(text), ops, line)) {
    return *std::move(error);
  }
  return true;
}

GcodeResult ParseGcode(std::string_view text, const GcodeSettings &settings) {
  auto started =
      ProgramRun::Start(std::string(text), Interpreter(settings), {settings.maxExecutedLines});
  if (auto *error = std::get_if<GcodeError>(&started)) {
    return std::move(*error);
  }
  auto &run = std::get<ProgramRun>(started);
  Program program;
  // Steps until false, appending the ops of every line to one vector.
  for (;;) {
    auto step = run.Step(program.ops);
    if (auto *error = std::get_if<GcodeError>(&step)) {
      return std::move(*error);
    }
    if (!std::get<bool>(step)) {
      break;
    }
  }
  program.lines = run.Interpreter().State().lines;
  return program;
}

GcodeResult ParseGcode(std::istream &input, const GcodeSettings &settings) {
  std::string text;
  std::string line;
  std::uint32_t lines = 0;
  // Each line is joined back with a newline, so a last line without one ends with one too.
  while (ReadLine(input, line)) {
    text += line;
    text += '\n';
    ++lines;
  }
  if (input.bad()) {
    return GcodeError{lines + 1, 1, "reading the program failed here"};
  }
  return ParseGcode(text, settings);
}

} // namespace gcode
