// direct_backend_test.cpp - recognising kernel lockdown, and the driver on the direct backend
// with a stand-in for the processor's port instructions and the kernel's ioperm: grants per
// base address on the thread that started port access, the lock per port. The real
// privileges are proven on a real kernel by the QEMU rig.
#include "platform/direct_backend.h"

#include "real_port_rig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kdx620::test::startUpOn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Lockdown, TheModeInBracketsIsTheOneInForce) {
  kdx620::test::TempFolder sys;
  const struct {
    const char *file;
    std::optional<std::string> mode;
  } cases[] = {
      {"[none] integrity confidentiality\n", std::nullopt},
      {"none [integrity] confidentiality\n", "integrity"},
      {"none integrity [confidentiality]\n", "confidentiality"},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    sys.write("kernel/security/lockdown", c.file);
    EXPECT_EQ(platform::activeLockdown(sys.path()), c.mode) << c.file;
  }
  fs::remove_all(sys.path() / "kernel");
  EXPECT_EQ(platform::activeLockdown(sys.path()), std::nullopt) << "no securityfs";
}

// The processor and the kernel as the direct backend sees them, with a simulated board on the
// bus once `connected`. It records every access and every grant; an access to an address never
// granted would end the program on a real machine.
class FakeRawIo final : public platform::RawPortIo {
public:
  explicit FakeRawIo(std::shared_ptr<platform::SimBoard> board) : board_(std::move(board)) {}

  platform::Result<> giveUpPrivileges() override { return {}; }
  void raiseRawio(bool raise) override { raised_ = raise; }
  int permit(std::uint16_t address, bool on) override {
    if (!on) {
      permitted_.erase(address);
      return 0;
    }
    if (!raised_) {
      return EPERM;
    }
    permitted_.insert(address);
    grantingThreads.insert(std::this_thread::get_id());
    return 0;
  }
  std::uint8_t in(std::uint16_t address) override {
    note(address);
    std::uint8_t value = 0xFF; // nothing drives the bus
    if (connected) {
      board_->read(address, value);
    }
    return value;
  }
  void out(std::uint16_t address, std::uint8_t value) override {
    note(address);
    if (connected) {
      board_->write(address, value);
    }
  }

  bool connected = true;
  std::vector<std::uint16_t> accessed;
  std::vector<std::uint16_t> notGranted;
  std::set<std::thread::id> grantingThreads;

private:
  void note(std::uint16_t address) {
    accessed.push_back(address);
    if (permitted_.count(address) == 0) {
      notGranted.push_back(address);
    }
  }

  std::shared_ptr<platform::SimBoard> board_;
  std::set<std::uint16_t> permitted_;
  bool raised_ = false;
};

// The driver on the direct backend, with a board at `boardBase` on the bus.
class DirectRig : public kdx620::test::RealPortRig {
public:
  explicit DirectRig(std::uint16_t boardBase) {
    platform::SimConfig config;
    config.base = boardBase;
    board = std::make_shared<platform::SimBoard>(config);
    io = std::make_shared<FakeRawIo>(board);
    platform::installPortBackend(
        platform::makeDirectBackend(platform::DirectSetup{io, root.path(), root.path()}).value());
  }

  // The addresses accessed since `from` (an earlier size of io->accessed) outside `base`'s three.
  std::vector<std::uint16_t> accessedOutside(std::uint16_t base, std::size_t from) const {
    std::vector<std::uint16_t> outside;
    std::copy_if(io->accessed.begin() + static_cast<std::ptrdiff_t>(from), io->accessed.end(),
                 std::back_inserter(outside), [base](std::uint16_t address) {
                   return static_cast<std::uint16_t>(address - base) > 2;
                 });
    return outside;
  }

  std::shared_ptr<platform::SimBoard> board;
  std::shared_ptr<FakeRawIo> io;
};

// An operator correcting a typed address, with the card at the corrected one: after each change
// every access lands on the new base's three registers, granted before on the thread that
// started port access (the move runs on a worker, which never grants), and the card works.
// An unusable first base is one whose lock another program holds. The card is connected at the
// change, in its power-on state: what the start-up wrote at the wrong address into registers
// they share is the typing error's, not the backend's.
TEST(DirectBaseChange, TheDriverWorksOnTheNewBasesRegistersAfterEachChange) {
  for (const auto &change : kdx620::test::baseChanges()) {
    SCOPED_TRACE(change.describe());
    DirectRig rig(change.to);
    rig.io->connected = false;
    std::optional<kdx620::test::OtherProcessHolding> other;
    if (!change.fromUsable) {
      other.emplace(rig.root.path(), change.from);
      ASSERT_TRUE(other->held());
    }
    startUpOn(platform::hexAddress(change.from));
    const std::size_t told = change.fromUsable ? 0U : 1U;
    EXPECT_EQ(rig.boxes.size(), told);
    const std::size_t accessesBefore = rig.io->accessed.size();

    rig.io->connected = true;
    lpt::SetPortAddress(platform::hexAddress(change.to).c_str());
    kdx620::test::expectTheDriverOn(*rig.board);
    EXPECT_THAT(rig.accessedOutside(change.to, accessesBefore), IsEmpty());
    EXPECT_THAT(rig.io->notGranted, IsEmpty());
    EXPECT_THAT(rig.io->grantingThreads, ElementsAre(std::this_thread::get_id()));
    EXPECT_EQ(rig.boxes.size(), told);
    lpt::LptClose();
  }
}

// A second program on a port that one already drives is told who drives it, and touches
// nothing there: no grant, no access. Once the first has ended the port is the second's.
TEST(DirectPortLock, ASecondProgramOnAPortIsToldTheHoldersPidAndTouchesNothing) {
  DirectRig rig(0x378);
  kdx620::test::OtherProcessHolding other(rig.root.path(), 0x378);
  ASSERT_TRUE(other.held());
  startUpOn("0x378");
  EXPECT_THAT(rig.boxes, ElementsAre("port 0x378 is in use by another program (pid " +
                                     std::to_string(other.pid()) +
                                     "): only one may drive a port at a time. End that one "
                                     "first, or choose another port."));
  EXPECT_THAT(rig.io->accessed, IsEmpty());
  EXPECT_THAT(rig.io->grantingThreads, IsEmpty());

  other.release();
  lpt::SetPortAddress("0x378");
  kdx620::test::expectTheDriverOn(*rig.board);
  EXPECT_EQ(rig.boxes.size(), 1U);
  lpt::LptClose();
}

// A base chosen on a thread that did not start port access is refused, since the grant would
// stay with that thread alone.
TEST(DirectBackend, ABaseChosenOnAnotherThreadIsRefusedAndTold) {
  DirectRig rig(0x378);
  ASSERT_TRUE(lpt::LptOpen());
  std::thread([] { lpt::SetPortAddress("0x378"); }).join();
  EXPECT_THAT(rig.boxes, ElementsAre(::testing::HasSubstr("port 0x378 was chosen on a thread "
                                                          "that did not start port access")));
  EXPECT_THAT(rig.io->accessed, IsEmpty());
  EXPECT_THAT(rig.io->grantingThreads, IsEmpty());
  lpt::LptClose();
}

} // namespace
