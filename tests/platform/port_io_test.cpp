// port_io_test.cpp - choosing the port backend by option, environment or default.
#include "platform/backend_choice.h"
#include "platform/port_io.h"
#include "platform/sim_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

class BackendChoice : public ::testing::Test {
protected:
  // Clears both variables and the installed backend, so a setting or backend left by one test
  // cannot change the next; the first check of the default below relies on KDX620_IO being unset
  // here.
  void TearDown() override {
    unsetenv("KDX620_IO");
    unsetenv("KDX620_SIM");
    platform::installPortBackend(nullptr);
  }
};

TEST_F(BackendChoice, CommandLineBeatsEnvironmentWhichBeatsTheDefault) {
  // With no option and KDX620_IO unset the choice falls to sim; the variable then overrides that
  // default, and a name given explicitly overrides the variable.
  EXPECT_EQ(platform::chosenPortBackendName(std::nullopt), "sim");
  setenv("KDX620_IO", "ppdev", 1);
  EXPECT_EQ(platform::chosenPortBackendName(std::nullopt), "ppdev");
  EXPECT_EQ(platform::chosenPortBackendName("direct"), "direct");
}

TEST_F(BackendChoice, UnknownNameIsAnErrorListingTheValidNames) {
  // A name outside the three known ones fails, and its reason quotes the name given and lists the
  // valid ones in a fixed order.
  const auto selected = platform::selectPortBackend("parport9");
  ASSERT_FALSE(selected);
  EXPECT_NE(selected.why().find("\"parport9\""), std::string::npos) << selected.why();
  EXPECT_NE(selected.why().find("valid names: sim, ppdev, direct"), std::string::npos)
      << selected.why();
  // A failed selection leaves no backend installed; TearDown has cleared any earlier one, so the
  // null here is this selection's result alone.
  EXPECT_EQ(platform::portBackend(), nullptr);
}

TEST_F(BackendChoice, PpdevIsChosenWithoutTouchingAnyDeviceUntilStarted) {
  ASSERT_TRUE(platform::selectPortBackend("ppdev"));
  ASSERT_NE(platform::portBackend(), nullptr);
  EXPECT_EQ(platform::portBackend()->name(), "ppdev");
  // Choosing ppdev sets up no simulated board, and selection alone opens no device; that is left
  // to portInitialize.
  EXPECT_EQ(platform::activeSimBoard(), nullptr);
}

TEST_F(BackendChoice, SimBackendTakesItsBoardFromKdx620Sim) {
  setenv("KDX620_SIM", "base=0x378,e1=0", 1);
  ASSERT_TRUE(platform::selectPortBackend("sim"));
  ASSERT_NE(platform::activeSimBoard(), nullptr);
  // The board's base comes from the base= field of KDX620_SIM, and e1=0 leaves its e1() false.
  EXPECT_EQ(platform::activeSimBoard()->config().base, 0x378);
  EXPECT_FALSE(platform::activeSimBoard()->e1());
}

// The board's log file is emptied at start-up, holds the session once port access ends, and a
// file that cannot be written stops the start-up with its name.
TEST_F(BackendChoice, SimBackendWritesTheBoardsLogFileWhenPortAccessEnds) {
  const std::string file = ::testing::TempDir() + "kdx620-board.log";
  std::ofstream(file) << "an earlier session\n";
  setenv("KDX620_SIM", ("base=0x378,log=" + file).c_str(), 1);
  ASSERT_TRUE(platform::selectPortBackend("sim"));
  ASSERT_TRUE(platform::portInitialize());
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
  // Writes the data register at the base, then 0x01 to 0x37A, the base plus two; the log is then
  // expected to show y latched as 2d.
  platform::portWrite(0x378, 0x40 | 0x2D);
  platform::portWrite(0x37A, 0x01); // strobe: y takes 2d
  ASSERT_TRUE(platform::portShutdown());
  std::ifstream written(file);
  const std::string text{std::istreambuf_iterator<char>(written), {}};
  EXPECT_NE(text.find("# simulated board at 0x0378: 1 event,"), std::string::npos) << text;
  EXPECT_NE(text.find(" latch y 2d\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# end: x=0 y=0 z=0 lost=0, latches 00 2d 00"), std::string::npos) << text;

  // Selecting succeeds even with a log in a folder that does not exist; only portInitialize, which
  // opens the file, fails, and its reason quotes the path.
  setenv("KDX620_SIM", "log=/nonexistent-folder/board.log", 1);
  ASSERT_TRUE(platform::selectPortBackend("sim"));
  const auto started = platform::portInitialize();
  EXPECT_FALSE(started);
  EXPECT_NE(started.why().find("\"/nonexistent-folder/board.log\""), std::string::npos)
      << started.why();
}

TEST_F(BackendChoice, MalformedKdx620SimIsReportedAndSelectsNothing) {
  setenv("KDX620_SIM", "wiring=star", 1);
  const auto selected = platform::selectPortBackend("sim");
  ASSERT_FALSE(selected);
  EXPECT_NE(selected.why().find("wiring"), std::string::npos) << selected.why();
  EXPECT_EQ(platform::portBackend(), nullptr);
}

TEST_F(BackendChoice, PortOperationsWithoutABackendFailQuietly) {
  std::uint32_t value = 7;
  const auto started = platform::portInitialize();
  EXPECT_FALSE(started);
  EXPECT_FALSE(started.why().empty());
  // With no backend a read returns false and leaves its output at 7, and the write below does
  // nothing rather than fail.
  EXPECT_FALSE(platform::portRead(0x378, value));
  EXPECT_EQ(value, 7U);
  platform::portWrite(0x378, 1);
}

} // namespace
