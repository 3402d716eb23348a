// sim_lock_test.cpp - kdx620ctl on a simulated board that another program drives: refused
// before anything moves, with that program's pid, and the board's file left as it was.
#include "kdx620ctl_run.h"
#include "temp_folder.h"

#include "platform/port_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

namespace kdx620::test {
namespace {

using ::testing::HasSubstr;

TEST(SimBoardLock, AProgramIsRefusedWhileAnotherDrivesTheBoard) {
  const TempFolder folder;
  const auto board = folder.path() / "board.json";
  const std::vector<std::string> environment = {"KDX620_STATE_DIR=" +
                                                    (folder.path() / "state").string(),
                                                "KDX620_SIM=state=" + board.string()};
  ASSERT_EQ(RunProgram({"move", "3", "0", "0"}, environment).exitCode, 0);
  const auto before = std::filesystem::last_write_time(board);
  const auto kept = folder.path() / "state" / "sim-0xdf88.json";
  const auto keptBefore = std::filesystem::last_write_time(kept);

  // This test holds the board as the other program would.
  auto lock = platform::lockExclusively(board.string() + ".lock", 0644);
  ASSERT_TRUE(std::holds_alternative<platform::UniqueFd>(lock));
  const Outcome refused = RunProgram({"move", "3", "0", "0"}, environment);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("the simulated board kept in \"" + board.string() +
                        "\" is in use by another program (pid " + std::to_string(getpid()) + ")"));
  EXPECT_EQ(std::filesystem::last_write_time(board), before);
  EXPECT_EQ(std::filesystem::last_write_time(kept), keptBefore) << "nor the state kept of it";

  lock = platform::UniqueFd{};
  const Outcome after = RunProgram({"move", "3", "0", "0"}, environment);
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(LastLine(after.out), "sim: x=6 y=0 z=0 lost=0");
}

} // namespace
} // namespace kdx620::test
