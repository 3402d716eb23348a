// files_test.cpp - the state files' reading and writing: what is there is read whole, what is
// not there is nothing, and what cannot be read (a folder or a FIFO in its place) is a failure at
// once, never an empty file that would then be called damaged.
#include "temp_folder.h"

#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace kdx620::test {
namespace {

TEST(Files, AFileIsReadWholeAMissingOneIsNothingAndAFolderIsAFailure) {
  const TempFolder folder;
  const std::string text(10000, 'k'); // more than one chunk
  ASSERT_TRUE(platform::WriteFileAtomically(folder.path() / "state.json", text));

  const auto read = platform::ReadFileIfPresent(folder.path() / "state.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), text);
  const auto start = platform::ReadFileIfPresent(folder.path() / "state.json", 5000);
  ASSERT_TRUE(start);
  EXPECT_EQ(start.value(), text.substr(0, 5000)) << "a limit reads only the file's start";

  const auto missing = platform::ReadFileIfPresent(folder.path() / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().has_value());

  const auto folderInItsPlace = platform::ReadFileIfPresent(folder.path());
  ASSERT_FALSE(folderInItsPlace);
  EXPECT_NE(folderInItsPlace.why().find("cannot read " + folder.path().string()), std::string::npos)
      << folderInItsPlace.why();

  // A FIFO planted in its place would hold the reader until something writes to it.
  const auto fifo = folder.path() / "planted.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto planted = platform::ReadFileIfPresent(fifo);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.why(), "cannot read " + fifo.string() + ": it is not a regular file");
}

std::string Contents(const std::filesystem::path &file) {
  std::ifstream stream(file);
  return {std::istreambuf_iterator<char>(stream), {}};
}

// Another user may plant a link where the temporary file will be made, to have a file of theirs
// choosing overwritten: only a new file of ours is ever written.
TEST(Files, AReplacementNeverWritesThroughALinkPlantedAsItsTemporaryFile) {
  const TempFolder folder;
  const auto target = folder.path() / "sim-0xdf88.json";
  const auto decoy = folder.path() / "decoy";
  const auto planted = folder.path() / ("sim-0xdf88.json.new-" + std::to_string(getpid()));
  folder.write("decoy", "precious");
  folder.write("sim-0xdf88.json", "old");
  std::filesystem::create_symlink(decoy, planted);

  ASSERT_TRUE(platform::WriteFileAtomically(target, "new"));
  EXPECT_EQ(Contents(decoy), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(Contents(target), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(planted)) << "what is not ours is left alone";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 3)
      << "no temporary file is left behind";
}

} // namespace
} // namespace kdx620::test
