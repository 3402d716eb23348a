// program_text.h - a program's text, read a line at a time: held in memory, or read from its file
// as its lines are needed, so that a long program costs no more memory than a short one and no
// line is held beyond the length a line may have.
#pragma once

#include "platform/result.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gcode {

class ProgramText {
public:
  // Text held in memory: a program typed, given by a window, or a test's.
  ProgramText(std::string text); // NOLINT(google-explicit-constructor): any text is a program
  ProgramText(const char *text) : ProgramText(std::string(text)) {}

  // The program in `path` ("-": the standard input). A regular file is read as its lines are
  // needed; anything else (a pipe, a terminal) is first copied line by line into an unnamed
  // temporary file, each line cut as ReadLine cuts it. Fails, saying why, when it cannot be read.
  static platform::Result<ProgramText> Open(const std::string &path);

private:
  friend class ProgramReader;
  struct File;
  explicit ProgramText(std::shared_ptr<const File> file) : file_(std::move(file)) {}
  // The text's length in bytes.
  std::uint64_t Size() const;

  std::shared_ptr<const std::string> held_;
  std::shared_ptr<const File> file_;
};

// Reads lines, in order or from a line whose place is known, keeping a window of the file.
class ProgramReader {
public:
  explicit ProgramReader(ProgramText text) : text_(std::move(text)) {}

  // The line that begins at byte `offset` into `line`, without its end, cut to one character
  // more than kMaxLineLength so that a longer one is refused; the offset of the line after it.
  // Nothing at the end of the text. Fails when the file cannot be read, or changed since it
  // was opened (its lines would no longer be the ones checked).
  platform::Result<std::optional<std::uint64_t>> Read(std::uint64_t offset, std::string &line);

private:
  // Makes the window begin at `offset`; false when the file cannot be read.
  platform::Result<> Load(std::uint64_t offset);

  ProgramText text_;
  std::unique_ptr<std::array<char, 65536>> window_;
  std::uint64_t windowAt_ = 0;
  std::uint64_t windowSize_ = 0;
};

} // namespace gcode
