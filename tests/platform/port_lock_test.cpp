// port_lock_test.cpp - the lock per port: one holder at a time, its pid in the file, and the
// file usable by the next program whoever made it.
#include "platform/port_lock.h"

#include "temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

std::string contents(const std::filesystem::path &file) {
  std::ifstream stream(file);
  return {std::istreambuf_iterator<char>(stream), {}};
}

TEST(PortLocks, OneHolderAtATimeWithItsPidInTheFile) {
  kdx620::test::TempFolder folder;
  // The lock file's name carries the base in hex, one file per port, in the folder the locks were
  // made with.
  const auto file = platform::portLockFile(folder.path(), 0x378);
  EXPECT_EQ(file, folder.path() / "kdx620-port-0x378.lock");

  // Two holders in one process stand for two processes: flock excludes each open of the file.
  platform::PortLocks first(folder.path());
  platform::PortLocks second(folder.path());
  ASSERT_TRUE(first.take(0x378));
  // A second take of the same port by its holder succeeds instead of being refused by its own
  // lock.
  EXPECT_TRUE(first.take(0x378)) << "taken again by its holder";
  // The file holds the holder's pid and a newline, which is what a refused taker reads back and
  // reports.
  EXPECT_EQ(contents(file), std::to_string(getpid()) + "\n");
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  // The permission bits are compared exactly, so the file must be readable and writable by every
  // user.
  EXPECT_EQ(status.st_mode & 0777, 0666U) << "the next program may be another user's";

  // The pid named is the test's own, since both holders live in this process.
  const auto refused = second.take(0x378);
  EXPECT_FALSE(refused);
  EXPECT_THAT(refused.why(), HasSubstr("port 0x378 is in use by another program (pid " +
                                       std::to_string(getpid()) + ")"));
  EXPECT_TRUE(second.take(0x278)) << "another port is another lock";

  // Releasing all of the first holder's locks lets the second take 0x378 at once.
  first.releaseAll();
  EXPECT_TRUE(second.take(0x378));
}

TEST(PortLocks, AFileThatCannotBeLockedIsNamedWithTheReason) {
  kdx620::test::TempFolder folder;
  // The lock folder does not exist, so the open fails and the reason gives the file's full path
  // and then the system's text for that error.
  platform::PortLocks locks(folder.path() / "missing");
  const auto missing = locks.take(0x378);
  EXPECT_FALSE(missing);
  EXPECT_THAT(missing.why(), HasSubstr("port 0x378: cannot take its lock file " +
                                       (folder.path() / "missing/kdx620-port-0x378.lock").string() +
                                       ": No such file or directory"));

  // A folder standing where the lock file should be is refused, and the reason names the file.
  std::filesystem::create_directory(folder.path() / "kdx620-port-0x278.lock");
  const auto folderInTheWay = platform::PortLocks(folder.path()).take(0x278);
  EXPECT_FALSE(folderInTheWay);
  EXPECT_THAT(folderInTheWay.why(), HasSubstr("kdx620-port-0x278.lock: "));

  // The link points at an existing empty file, so the refusal comes from its being a link and not
  // from a missing target.
  folder.write("kdx620-port-0xdf88.lock", "");
  std::filesystem::rename(folder.path() / "kdx620-port-0xdf88.lock", folder.path() / "target");
  std::filesystem::create_symlink(folder.path() / "target",
                                  folder.path() / "kdx620-port-0xdf88.lock");
  EXPECT_FALSE(platform::PortLocks(folder.path()).take(0xdf88)) << "never a link";
}

} // namespace
