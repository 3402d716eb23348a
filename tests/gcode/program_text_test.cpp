// program_text_test.cpp - a program's lines are the same read from memory, from a file read as
// needed, and from a pipe copied first; no line is held past the length a line may have, and a
// file changed under a run is refused rather than read as other lines.
#include "temp_folder.h"

#include "gcode/interpreter.h"
#include "gcode/program_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kdx620::test::TempFolder;

// Every line of `text` in order, or the failure that ended the reading.
std::vector<std::string> LinesOf(const gcode::ProgramText &text) {
  gcode::ProgramReader reader(text);
  std::vector<std::string> lines;
  std::string line;
  for (std::uint64_t offset = 0;;) {
    auto next = reader.Read(offset, line);
    if (!next) {
      return {"failed: " + next.why()};
    }
    if (!next.value()) {
      return lines;
    }
    lines.push_back(line);
    offset = *next.value();
  }
}

// The lines a program of `text` has, each cut to one character past the longest allowed.
std::vector<std::string> Expected(const std::string &text) {
  std::vector<std::string> lines;
  std::string_view rest(text);
  for (std::string_view line; gcode::NextLine(rest, line);) {
    lines.emplace_back(line);
  }
  return lines;
}

TEST(ProgramText, LinesAreTheSameFromMemoryAFileAndAPipe) {
  const std::string longLine(3 * gcode::kMaxLineLength + 5, 'x');
  const std::string huge(200'000, 'y'); // more than a pipe and the reader's window hold
  const std::string texts[] = {"",
                               "\n",
                               "G0 X1",
                               "G0 X1\n",
                               "G0 X1\nG0 X2",
                               "\n\nG0 X1\n\n",
                               "a\r\nb\r\n",
                               longLine + "\nG0 X1\n",
                               "G0\n" + huge + "\n" + huge,
                               huge + "\n"};
  TempFolder folder;
  const std::string file = (folder.path() / "program.ngc").string();
  const std::string fifo = (folder.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(LinesOf(text), Expected(text)) << "from memory";
    folder.write("program.ngc", text);
    const auto fromFile = gcode::ProgramText::Open(file);
    ASSERT_TRUE(fromFile) << fromFile.why();
    EXPECT_EQ(LinesOf(fromFile.value()), Expected(text)) << "from a file";
    std::thread writer([&] { folder.write("fifo", text); });
    const auto fromPipe = gcode::ProgramText::Open(fifo);
    writer.join();
    ASSERT_TRUE(fromPipe) << fromPipe.why();
    EXPECT_EQ(LinesOf(fromPipe.value()), Expected(text)) << "from a pipe";
  }
}

// A program checked from its file and then changed in place would run other lines than the ones
// checked: the reading fails instead. A file replaced whole (an editor's save) leaves the one
// opened as it was.
TEST(ProgramText, AFileChangedInPlaceFailsAndOneReplacedStaysAsOpened) {
  TempFolder folder;
  const auto path = folder.path() / "program.ngc";
  folder.write("program.ngc", "G0 X1\nG0 X2\n");
  const auto opened = gcode::ProgramText::Open(path.string());
  ASSERT_TRUE(opened);
  std::filesystem::rename(path, folder.path() / "old.ngc");
  folder.write("program.ngc", "G0 X9\n");
  EXPECT_EQ(LinesOf(opened.value()), (std::vector<std::string>{"G0 X1", "G0 X2"}));

  folder.write("old.ngc", "G0 X1\nG0 X3\nG0 X4\n");
  const std::vector<std::string> lines = LinesOf(opened.value());
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines.front(), "failed: " + path.string() +
                               " changed while it was read: give it again once it is written");
}

TEST(ProgramText, AProgramThatCannotBeReadSaysWhy) {
  TempFolder folder;
  const auto missing = gcode::ProgramText::Open((folder.path() / "none.ngc").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.why(),
            "cannot read " + (folder.path() / "none.ngc").string() + ": No such file or directory");
}

} // namespace
