// files_test.cpp - the state files' reading and writing: what is there is read whole, what is
// not there is nothing, and what cannot be read (a folder in its place) is a failure, never an
// empty file that would then be called damaged.
#include "temp_folder.h"

#include "platform/files.h"

#include <gtest/gtest.h>

namespace kdx620::test {
namespace {

TEST(Files, AFileIsReadWholeAMissingOneIsNothingAndAFolderIsAFailure) {
  const TempFolder folder;
  const std::string text(10000, 'k'); // more than one chunk
  ASSERT_TRUE(platform::WriteFileAtomically(folder.path() / "state.json", text));

  const auto read = platform::ReadFileIfPresent(folder.path() / "state.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), text);

  const auto missing = platform::ReadFileIfPresent(folder.path() / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().has_value());

  const auto folderInItsPlace = platform::ReadFileIfPresent(folder.path());
  ASSERT_FALSE(folderInItsPlace);
  EXPECT_NE(folderInItsPlace.why().find("cannot read " + folder.path().string()), std::string::npos)
      << folderInItsPlace.why();
}

} // namespace
} // namespace kdx620::test
