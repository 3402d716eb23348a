// ngc_program.cpp - fuzzes o-word programs with parameters and expressions: any bytes give a
// structure error, a runtime error or a run that ends within the bound on executed lines; an
// error names a line and column inside the input, the runner hands out only lines of G-code,
// word values stay finite and below the word limit, and a finished run has left every call.
#include "gcode/expression.h"
#include "gcode/flow.h"
#include "gcode/interpreter.h"
#include "gcode/message.h"
#include "gcode/parameters.h"
#include "gcode/polar.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace ngc = gcode::ngc;

// Few enough that an endless loop costs the fuzzer little time.
constexpr std::uint64_t kMaxLines = 2000;

void Check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

void CheckError(const gcode::GcodeError &error, const std::vector<std::string> &lines) {
  Check(error.line >= 1 && error.line <= lines.size() && !error.message.empty());
  const std::size_t length = lines[error.line - 1].size();
  Check(error.column >= 1 && error.column <= std::max<std::size_t>(length, 1));
}

void CheckLineError(const ngc::LineError &error, std::string_view line) {
  Check(error.column >= 1 && error.column <= line.size() && !error.message.empty());
}

// What the machine's X and Y would be: polar words move it.
struct Machine {
  ngc::PlanePoint at;
  bool incremental = false;
};

// Runs `line` as the interpreter would: its words, then its settings; false on an error.
bool RunLine(std::string_view line, ngc::Parameters &parameters, Machine &machine) {
  std::vector<ngc::Assignment> assignments;
  std::optional<double> radius;
  std::optional<double> angle;
  for (std::size_t at = 0; at < line.size();) {
    const char c = line[at];
    if (c == ' ' || c == '\t') {
      ++at;
      continue;
    }
    if (c == '(') {
      const std::size_t close = line.find(')', at);
      if (close == line.npos) {
        return false;
      }
      at = close + 1;
      continue;
    }
    if (c == '#') {
      ngc::AssignmentResult read = ngc::ReadAssignment(line, at, parameters);
      if (const auto *error = std::get_if<ngc::LineError>(&read)) {
        CheckLineError(*error, line);
        return false;
      }
      Check(std::isfinite(std::get<ngc::Assignment>(read).value));
      assignments.push_back(std::get<ngc::Assignment>(std::move(read)));
      continue;
    }
    const std::size_t letterAt = at++;
    const ngc::ValueResult value = ngc::ReadWordValue(line, at, letterAt, parameters);
    if (const auto *error = std::get_if<ngc::LineError>(&value)) {
      CheckLineError(*error, line);
      return false;
    }
    Check(at > letterAt && at <= line.size());
    const double number = std::get<double>(value);
    Check(std::abs(number) < ngc::kWordLimit);
    if (c == '@') {
      radius = number;
    } else if (c == '^') {
      angle = number;
    } else if ((c == 'G' || c == 'g') && (number == 90 || number == 91)) {
      machine.incremental = number == 91;
    }
  }
  if (radius || angle) {
    const auto to = ngc::PolarTarget(machine.at, radius, angle, machine.incremental);
    if (const auto *point = std::get_if<ngc::PlanePoint>(&to)) {
      Check(std::isfinite(point->x) && std::isfinite(point->y));
      machine.at = *point;
    }
  }
  if (const std::optional<ngc::LineError> error = ngc::Apply(assignments, parameters)) {
    CheckLineError(*error, line);
    return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines; // as a program's are read: each cut past the longest allowed
  std::string_view rest = text;
  for (std::string_view line; gcode::NextLine(rest, line);) {
    lines.emplace_back(line);
  }
  auto scanned = ngc::FlowProgram::Scan(std::string(text));
  if (const auto *error = std::get_if<gcode::GcodeError>(&scanned)) {
    CheckError(*error, lines);
    return 0;
  }
  const auto &program = std::get<ngc::FlowProgram>(scanned);
  ngc::Parameters parameters;
  parameters.Provide(5420, 1.5);
  ngc::FlowLimits limits;
  limits.maxExecutedLines = kMaxLines;
  ngc::FlowRunner runner(program, parameters, limits);
  Machine machine;
  for (;;) {
    const ngc::FlowStep step = runner.Next();
    Check(runner.Executed() <= kMaxLines);
    if (const auto *error = std::get_if<gcode::GcodeError>(&step)) {
      CheckError(*error, lines);
      return 0;
    }
    if (std::holds_alternative<ngc::ProgramEnd>(step)) {
      Check(parameters.CallDepth() == 0);
      return 0;
    }
    if (std::holds_alternative<ngc::OWordStretch>(step)) {
      continue;
    }
    const std::size_t index = std::get<std::size_t>(step);
    Check(index < program.Size() && program.OWordOf(index) == nullptr);
    const auto line = program.Line(index);
    Check(std::holds_alternative<std::string_view>(line));
    const std::string read(std::get<std::string_view>(line));
    Check(read == lines[index]);
    ngc::FindMessage(read, parameters);
    if (!RunLine(read, parameters, machine)) {
      return 0;
    }
  }
}
