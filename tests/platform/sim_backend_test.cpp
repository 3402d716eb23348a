// sim_backend_test.cpp - a simulated board kept in a state file is driven by one backend at a
// time, which starts from the board as the last holder left it and alone writes it back.
#include "platform/sim_backend.h"

#include "temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <unistd.h>

namespace kdx620::test {
namespace {

using ::testing::HasSubstr;

class KeptSimBoard : public ::testing::Test {
protected:
  // A backend on the board kept in the folder's state file, as each program makes its own.
  std::unique_ptr<platform::SimPortBackend> backend() const {
    platform::SimConfig config;
    config.stateFile = stateFile().string();
    return std::make_unique<platform::SimPortBackend>(
        std::make_shared<platform::SimBoard>(std::move(config)));
  }
  std::filesystem::path stateFile() const { return folder.path() / "board.json"; }
  std::uint8_t keptData() const {
    std::ifstream stream(stateFile());
    const std::string text{std::istreambuf_iterator<char>(stream), {}};
    const auto state = platform::ParseSimState(text);
    EXPECT_TRUE(state) << state.why();
    return state ? state.value().data : 0;
  }

  const TempFolder folder;
  const std::uint16_t data = platform::SimConfig{}.base; // the data register
};

// Two backends in one process stand for two programs: each takes the lock through an open of
// its own, which excludes the other's as another process's would.
TEST_F(KeptSimBoard, OneBackendAtATimeDrivesIt) {
  const auto first = backend();
  const auto second = backend();
  ASSERT_TRUE(first->start());
  std::ifstream lockFile(stateFile().string() + ".lock");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lockFile), {}),
            std::to_string(getpid()) + "\n");

  const auto refused = second->start();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.why(),
              HasSubstr("KDX620_SIM: the simulated board kept in \"" + stateFile().string() +
                        "\" is in use by another program (pid " + std::to_string(getpid()) + ")"));

  first->write(data, 0x5A);
  ASSERT_TRUE(first->stop());
  EXPECT_EQ(keptData(), 0x5A);
  ASSERT_TRUE(second->start()) << "the lock ends with the first backend's access";
  EXPECT_EQ(second->board().persistentState().data, 0x5A)
      << "it starts from the board as the first left it, not as it was when it was made";
  ASSERT_TRUE(second->stop());
}

TEST_F(KeptSimBoard, ARefusedBackendLeavesTheHoldersFileAlone) {
  const auto first = backend();
  ASSERT_TRUE(first->start());
  first->write(data, 0x11);
  ASSERT_TRUE(first->stop());

  const auto holder = backend();
  const auto refused = backend();
  ASSERT_TRUE(holder->start());
  ASSERT_FALSE(refused->start());
  refused->write(data, 0x22); // its own board, which is never written back
  holder->write(data, 0x33);
  ASSERT_TRUE(refused->stop());
  EXPECT_EQ(keptData(), 0x11);
  ASSERT_TRUE(holder->stop());
  EXPECT_EQ(keptData(), 0x33);
}

TEST_F(KeptSimBoard, ALockFileThatCannotBeUsedIsNamed) {
  std::filesystem::create_directory(stateFile().string() + ".lock");
  const auto refused = backend()->start();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.why(), HasSubstr("KDX620_SIM: cannot take the lock file \"" +
                                       stateFile().string() + ".lock\" of the board's state: "));
}

TEST_F(KeptSimBoard, AFileFarLargerThanAStateIsDamagedAndNotReadWhole) {
  folder.write("board.json", platform::SimStateText({}) + std::string(1 << 20, ' '));
  const auto refused = backend()->start();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.why(), HasSubstr("is damaged (larger than 64 KiB, far larger than a board's "
                                       "state); remove it to start with a fresh board"));
}

} // namespace
} // namespace kdx620::test
