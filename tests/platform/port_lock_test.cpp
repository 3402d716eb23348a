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
  const auto file = platform::portLockFile(folder.path(), 0x378);
  EXPECT_EQ(file, folder.path() / "kdx620-port-0x378.lock");

  // Two holders in one process stand for two processes: flock excludes each open of the file.
  platform::PortLocks first(folder.path());
  platform::PortLocks second(folder.path());
  std::string failure;
  ASSERT_TRUE(first.take(0x378, failure)) << failure;
  EXPECT_TRUE(first.take(0x378, failure)) << "taken again by its holder";
  EXPECT_EQ(contents(file), std::to_string(getpid()) + "\n");
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666U) << "the next program may be another user's";

  EXPECT_FALSE(second.take(0x378, failure));
  EXPECT_THAT(failure, HasSubstr("port 0x378 is in use by another program (pid " +
                                 std::to_string(getpid()) + ")"));
  EXPECT_TRUE(second.take(0x278, failure)) << "another port is another lock";

  first.releaseAll();
  EXPECT_TRUE(second.take(0x378, failure)) << failure;
}

TEST(PortLocks, AFileThatCannotBeLockedIsNamedWithTheReason) {
  kdx620::test::TempFolder folder;
  platform::PortLocks locks(folder.path() / "missing");
  std::string failure;
  EXPECT_FALSE(locks.take(0x378, failure));
  EXPECT_THAT(failure, HasSubstr("port 0x378: cannot take its lock file " +
                                 (folder.path() / "missing/kdx620-port-0x378.lock").string() +
                                 ": No such file or directory"));

  std::filesystem::create_directory(folder.path() / "kdx620-port-0x278.lock");
  EXPECT_FALSE(platform::PortLocks(folder.path()).take(0x278, failure));
  EXPECT_THAT(failure, HasSubstr("kdx620-port-0x278.lock: "));

  folder.write("kdx620-port-0xdf88.lock", "");
  std::filesystem::rename(folder.path() / "kdx620-port-0xdf88.lock", folder.path() / "target");
  std::filesystem::create_symlink(folder.path() / "target",
                                  folder.path() / "kdx620-port-0xdf88.lock");
  EXPECT_FALSE(platform::PortLocks(folder.path()).take(0xdf88, failure)) << "never a link";
}

} // namespace
