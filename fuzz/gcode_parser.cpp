// gcode_parser.cpp - fuzzes the G-code interpreter, parameters, expressions and o-words among
// it: any bytes give a program or an error at a line and column inside the input, in bounded
// time (an endless loop ends at the bound on executed lines); a program's moves are finite, its
// feeds and dwells sound, its ops from its lines within its bound; a stream and the same text
// agree; a block refused on its own changes nothing.
#include "gcode/interpreter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

constexpr std::size_t kMaxOps = 100'000;

// The length of each line of `text`, as the interpreter splits it.
std::vector<std::size_t> LineLengths(std::string_view text) {
  std::vector<std::size_t> lengths;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lengths.push_back(end);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lengths;
}

bool Finite(const gcode::Vec3 &point) {
  return std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z);
}

// The line an op came from, and whether the op's numbers are sound.
std::uint32_t CheckedLine(const gcode::Op &op) {
  if (const auto *motion = std::get_if<gcode::Move>(&op)) {
    if (!Finite(motion->end) || !(motion->feedMmPerMin > 0) ||
        !std::isfinite(motion->feedMmPerMin)) {
      std::abort();
    }
    return motion->line;
  }
  if (const auto *dwell = std::get_if<gcode::Dwell>(&op)) {
    if (!(dwell->seconds >= 0) || !std::isfinite(dwell->seconds)) {
      std::abort();
    }
    return dwell->line;
  }
  if (const auto *pause = std::get_if<gcode::OperatorPause>(&op)) {
    return pause->line;
  }
  return std::get<gcode::Pin14>(op).line;
}

// Subroutines and loops run lines again and out of order: each op still comes from a line.
void CheckProgram(const gcode::Program &program, std::size_t lines) {
  if (program.lines > lines || program.ops.size() > kMaxOps) {
    std::abort();
  }
  for (const gcode::Op &op : program.ops) {
    const std::uint32_t line = CheckedLine(op);
    if (line < 1 || line > lines) {
      std::abort();
    }
  }
}

void CheckError(const gcode::GcodeError &error, const std::vector<std::size_t> &lengths) {
  if (error.line < 1 || error.line > lengths.size() || error.column < 1 ||
      error.column > lengths[error.line - 1] || error.message.empty()) {
    std::abort();
  }
}

bool Same(const gcode::GcodeResult &a, const gcode::GcodeResult &b) {
  if (a.index() != b.index()) {
    return false;
  }
  if (const auto *error = std::get_if<gcode::GcodeError>(&a)) {
    const auto &other = std::get<gcode::GcodeError>(b);
    return error->line == other.line && error->column == other.column &&
           error->message == other.message;
  }
  const auto &program = std::get<gcode::Program>(a);
  const auto &other = std::get<gcode::Program>(b);
  return program.lines == other.lines && program.ops.size() == other.ops.size();
}

// Block by block, a refused block leaves the modal state as it was, and its ops out.
void CheckBlocks(std::string_view text, const gcode::GcodeSettings &settings) {
  gcode::Interpreter interpreter(settings);
  std::vector<gcode::Op> ops;
  std::string_view line;
  while (!interpreter.Ended() && gcode::NextLine(text, line)) {
    const gcode::ModalState before = interpreter.State();
    const auto kept = interpreter.Parameters().Persistent();
    const std::size_t opsBefore = ops.size();
    if (interpreter.Execute(line, ops)) {
      const gcode::ModalState &after = interpreter.State();
      if (ops.size() != opsBefore || after != before ||
          !(after.position == before.position) || !(after.offset == before.offset) ||
          after.lines != before.lines || interpreter.Parameters().Persistent() != kept) {
        std::abort();
      }
    }
    if (ops.size() > kMaxOps) {
      return;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  gcode::GcodeSettings settings;
  settings.start = {0.5, -1, 2};
  settings.home = {1, 2, 3};
  settings.rapidMmPerMin = 3000;
  settings.pin14 = static_cast<gcode::Pin14Use>(size % 3); // each mapping in turn
  settings.maxOps = kMaxOps;
  settings.maxExecutedLines = 1000; // an endless loop ends soon

  const gcode::GcodeResult result = gcode::ParseGcode(text, settings);
  const std::vector<std::size_t> lengths = LineLengths(text);
  if (const auto *error = std::get_if<gcode::GcodeError>(&result)) {
    CheckError(*error, lengths);
  } else {
    CheckProgram(std::get<gcode::Program>(result), lengths.size());
  }

  std::istringstream stream{std::string(text)};
  if (!Same(result, gcode::ParseGcode(stream, settings))) {
    std::abort();
  }
  CheckBlocks(text, settings);
  return 0;
}
