// ppdev_backend_test.cpp - finding the kernel's ports, and the driver on the ppdev backend
// following its base address from port to port, with simulated boards behind stand-in devices.
#include "platform/ppdev_backend.h"

#include "lpt/lpt.h"
#include "lpt/lpt_testing.h"
#include "platform/counter.h"
#include "platform/error_box.h"
#include "platform/sim_board.h"

#include "real_port_rig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

namespace fs = std::filesystem;
using kdx620::test::startUpOn;
using kdx620::test::TempFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A port the way the kernel lists it.
void addPort(const TempFolder &root, const std::string &name, const std::string &baseAddr) {
  // The kernel gives the base in decimal as the first tab-separated field, so 888 here means 0x378
  // and 632 means 0x278.
  root.write("proc/sys/dev/parport/" + name + "/base-addr", baseAddr);
}

TEST(ParportList, ReadsEachPortsBaseAndDeviceInNumberOrderAndSkipsTheRest) {
  TempFolder root;
  addPort(root, "parport10", "56200\t0\n");
  addPort(root, "parport0", "888\t0\n");
  addPort(root, "parport2", "632\t1656\n");
  // 70000 is above 65535, the largest 16-bit I/O address, so this port is dropped.
  addPort(root, "parport3", "70000\t0\n"); // not an I/O port address
  // A base-addr with no number is skipped, and so is the default folder below, which is not a
  // parportN.
  addPort(root, "parport4", "\n");
  root.write("proc/sys/dev/parport/default/timeslice", "200\n");

  // Each device path is the dev root plus the port's own name, so parport10 maps to
  // /dev/parport10.
  const auto ports = platform::listParports(root.path() / "proc", "/dev");

  ASSERT_EQ(ports.size(), 3U);
  EXPECT_EQ(ports[0].number, 0U);
  EXPECT_EQ(ports[0].base, 0x378);
  EXPECT_EQ(ports[0].device, "/dev/parport0");
  EXPECT_EQ(ports[1].base, 0x278);
  // 56200 is 0xdb88; parport10 sorts after parport2 by its number, where a plain name sort would
  // put it first.
  EXPECT_EQ(ports[2].base, 0xdb88);
  EXPECT_EQ(ports[2].device, "/dev/parport10");
  EXPECT_EQ(platform::describeParports(ports),
            "0x378 (/dev/parport0), 0x278 (/dev/parport2), 0xdb88 (/dev/parport10)");
  // A missing proc tree gives an empty list rather than a failure, and an empty list is described
  // as "none".
  EXPECT_TRUE(platform::listParports(root.path() / "nothing", "/dev").empty());
  EXPECT_EQ(platform::describeParports({}), "none");
}

TEST(ParportList, NamesTheDriverThatHoldsAPortNow) {
  TempFolder root;
  root.write("proc/sys/dev/parport/parport0/devices/active", "lp0\n");
  root.write("proc/sys/dev/parport/parport1/devices/active", "none\n");

  // The holder is read from the port's devices/active file; "none" and a port with no such file
  // both give nullopt.
  EXPECT_EQ(platform::activeParportHolder(root.path() / "proc", 0), "lp0");
  EXPECT_EQ(platform::activeParportHolder(root.path() / "proc", 1), std::nullopt);
  EXPECT_EQ(platform::activeParportHolder(root.path() / "proc", 2), std::nullopt);
}

// A /dev/parportN stand-in wired to a simulated board at the port's base; counts its claims and
// its register accesses.
class FakeDevice final : public platform::ParportDevice {
public:
  // The counters are elements of the rig's maps, which keep their address when other keys are
  // added, so these references stay valid while the rig lives.
  FakeDevice(std::shared_ptr<platform::SimBoard> board, std::vector<std::string> refusals,
             int &claims, int &accesses)
      : board_(std::move(board)), refusals_(std::move(refusals)), claims_(claims),
        accesses_(accesses) {}

  platform::Result<> claim() override {
    // Every claim is counted, including refused ones; each refusal is used once, in order, so the
    // next claim on this device succeeds.
    ++claims_;
    if (!refusals_.empty()) {
      platform::Failure refusal{refusals_.front()};
      refusals_.erase(refusals_.begin());
      return refusal;
    }
    // A granted claim resets the control register, as a real claim would; this write also counts
    // as one access.
    write(platform::PortRegister::control, platform::kIdleControl);
    return {};
  }
  bool read(platform::PortRegister reg, std::uint8_t &value) override {
    ++accesses_;
    return board_->read(address(reg), value);
  }
  void write(platform::PortRegister reg, std::uint8_t value) override {
    ++accesses_;
    board_->write(address(reg), value);
  }

private:
  std::uint16_t address(platform::PortRegister reg) const {
    // Each register sits at the board's base plus the register's enum value as an offset.
    return static_cast<std::uint16_t>(board_->config().base + static_cast<int>(reg));
  }

  std::shared_ptr<platform::SimBoard> board_;
  std::vector<std::string> refusals_;
  int &claims_;
  int &accesses_;
};

// The driver on a ppdev backend whose kernel lists a port at each of `bases`, each with a board
// behind it; its lock files in a folder of its own.
class PpdevRig : public kdx620::test::RealPortRig {
public:
  explicit PpdevRig(const std::vector<std::uint16_t> &bases) {
    for (std::size_t number = 0; number < bases.size(); ++number) {
      // A port's number is its index in `bases`, so the first base becomes parport0.
      addPort(root, "parport" + std::to_string(number), std::to_string(bases[number]) + "\t0\n");
      platform::SimConfig config;
      config.base = bases[number];
      boards[bases[number]] = std::make_shared<platform::SimBoard>(config);
    }
  }
  // Installs the backend; the ports named in `refused` refuse their first claim with that text,
  // those in `unopenable` cannot be opened.
  void install(std::map<std::uint16_t, std::string> refused = {},
               std::map<std::uint16_t, std::string> unopenable = {}) {
    platform::PpdevSetup setup;
    // The lock files go into the rig's own folder, so runs and rigs do not see each other's locks.
    setup.procRoot = root.path() / "proc";
    setup.lockFolder = root.path();
    // The lambda captures copies of both maps; a base listed in both is unopenable, since that
    // check comes first.
    setup.open = [this, refused, unopenable](const platform::ParportEntry &entry)
        -> platform::Result<std::unique_ptr<platform::ParportDevice>> {
      if (const auto it = unopenable.find(entry.base); it != unopenable.end()) {
        return platform::Failure{it->second};
      }
      // Each opened device gets its own copy of the refusal, so the first claim made on it is
      // refused.
      std::vector<std::string> refusals;
      if (const auto it = refused.find(entry.base); it != refused.end()) {
        refusals.push_back(it->second);
      }
      return std::unique_ptr<platform::ParportDevice>(std::make_unique<FakeDevice>(
          boards.at(entry.base), refusals, claims[entry.base], accesses[entry.base]));
    };
    platform::installPortBackend(std::make_unique<platform::PpdevPortBackend>(setup));
  }

  // Eight latched half-steps forward on x, as a move makes them.
  static void stepXForward() {
    for (int step = 0; step < 8; ++step) {
      // The phase index wraps after maxPhase, and each step latches the run pattern of the new
      // phase, so eight calls give eight latches and eight half-steps.
      lpt::LptState.phaseIndex[0] =
          static_cast<std::uint8_t>((lpt::LptState.phaseIndex[0] + 1) % (lpt::maxPhase + 1));
      lpt::lastOutValue = lpt::runPattern[lpt::LptState.phaseIndex[0]];
      lpt::WriteLatched(lpt::lastOutValue);
    }
  }

  std::map<std::uint16_t, std::shared_ptr<platform::SimBoard>> boards;
  std::map<std::uint16_t, int> claims;
  std::map<std::uint16_t, int> accesses;
};

// Two ports, LPT1 and LPT2.
class DriverOnPpdev : public ::testing::Test, public PpdevRig {
protected:
  // Listed in this order, 0x378 is parport0 and 0x278 parport1, as the messages below expect.
  DriverOnPpdev() : PpdevRig({0x378, 0x278}) {}
};

TEST_F(DriverOnPpdev, DrivesTheBoardOfTheChosenPortAndLeavesTheOtherAlone) {
  install();
  startUpOn("0x378");
  stepXForward();

  platform::SimBoard &lpt1 = *boards.at(0x378);
  EXPECT_EQ(lpt1.motor(0).position(), 8);
  // Three latches come from the holding patterns written at start-up and eight from the steps.
  EXPECT_EQ(lpt1.latchCount(), 3U + 8U);
  // Pin 14 is low because start-up writes it 0 after the claim.
  EXPECT_FALSE(lpt1.pinHigh(14));
  EXPECT_TRUE(lpt1.pinHigh(16)) << "claimed with the printer out of reset";
  EXPECT_EQ(boards.at(0x278)->latchCount(), 0U);
  EXPECT_EQ(claims[0x378], 1);
  // Ports are claimed only when the driver first uses them, not when the backend starts.
  EXPECT_EQ(claims[0x278], 0) << "a port the driver never used is not claimed";
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DriverOnPpdev, FollowsTheBaseAddressAndTellsOnceWhenNoPortIsThere) {
  install();
  startUpOn("0x378");
  // Pin 14 is raised on LPT1 so the test can later see that nothing written at the empty address
  // reached it.
  lpt::SetControlBit(lpt::kPin14, 1); // pin 14 high on LPT1

  lpt::SetPortAddress("0xdf88");
  lpt::OutputRuhestrom(1);
  lpt::SetControlBit(lpt::kPin14, 0);
  EXPECT_FALSE(lpt::SampleStatusBit(0x10)) << "reads fail where no port is";
  // Three accesses at the empty address give one box: the telling happens on the move to the
  // address, not on each access.
  ASSERT_EQ(boxes.size(), 1U) << "told once, not at every access";
  EXPECT_EQ(boxes[0], "no parallel port at 0xdf88; ports: 0x378 (/dev/parport0), 0x278 "
                      "(/dev/parport1). Choose one of these, or load parport_pc with the card's "
                      "address (io=0xdf88, see docs/hardware.md, \"Real hardware\").");
  EXPECT_TRUE(boards.at(0x378)->pinHigh(14)) << "nothing written to LPT1 meanwhile";

  lpt::SetPortAddress("0x278");
  lpt::OutputRuhestrom(1);
  stepXForward();
  EXPECT_EQ(boards.at(0x278)->motor(0).position(), 8);

  lpt::SetPortAddress("0x378");
  EXPECT_TRUE(boards.at(0x378)->pinHigh(14)) << "back on LPT1, its registers are as they were";
  // Returning to LPT1 does not claim it again, and the x steps went to 0x278, so LPT1's motor is
  // still at 0.
  EXPECT_EQ(claims[0x378], 1);
  EXPECT_EQ(boards.at(0x378)->motor(0).position(), 0);

  lpt::SetPortAddress("0xdf88");
  // A second move to the same empty address is told again, making two boxes.
  EXPECT_EQ(boxes.size(), 2U) << "each move to an empty address is told";
}

TEST_F(DriverOnPpdev, TellsWhyAPortCannotBeClaimedAndTriesAgainOnReturn) {
  const std::string busy = "/dev/parport1 (port 0x278): busy, another driver (lp0) is using it.";
  install({{0x278, busy}});
  startUpOn("0x278");
  // The box is exactly the device's refusal text, and nothing is latched on a port that was never
  // claimed.
  EXPECT_THAT(boxes, ElementsAre(busy));
  EXPECT_EQ(boards.at(0x278)->latchCount(), 0U);

  lpt::SetPortAddress("0x378");
  lpt::SetPortAddress("0x278"); // the operator unloaded lp and chose the port again
  lpt::OutputRuhestrom(1);
  // After the driver moves away and back, the claim is tried again; it succeeds, the holding
  // patterns latch three times, and no further box is added.
  EXPECT_EQ(boards.at(0x278)->latchCount(), 3U);
  EXPECT_EQ(boxes.size(), 1U);
}

TEST_F(DriverOnPpdev, StartsWhenOnePortOpensAndNamesTheUnusableOneWhenChosen) {
  const std::string denied = "/dev/parport1 (port 0x278): permission denied.";
  install({}, {{0x278, denied}});
  // Start-up succeeds because one port opens; the unusable port is told only when the driver moves
  // to it.
  startUpOn("0x378");
  EXPECT_TRUE(boxes.empty());

  lpt::SetPortAddress("0x278");
  EXPECT_THAT(boxes, ElementsAre(denied));
}

TEST_F(DriverOnPpdev, FailsToStartWhenNoPortOpensNamingEachDevice) {
  install({}, {{0x378, "/dev/parport0 (port 0x378): permission denied."},
               {0x278, "/dev/parport1 (port 0x278): permission denied."}});
  EXPECT_FALSE(lpt::LptOpen());
  // When no port opens, one box joins a first line and each device's reason, one per line, in port
  // order.
  EXPECT_THAT(boxes, ElementsAre("InitializeWinIo() failed\n"
                                 "/dev/parport0 (port 0x378): permission denied.\n"
                                 "/dev/parport1 (port 0x278): permission denied."));
}

TEST(PpdevBackend, StartFailuresSayWhatIsMissingAndHowToGetIt) {
  TempFolder root;
  platform::PpdevSetup setup;
  setup.procRoot = root.path() / "proc";
  setup.devRoot = root.path() / "dev";
  // An empty proc tree fails start with hints on loading the modules and passing the card's
  // address.
  const auto none = platform::PpdevPortBackend(setup).start();
  EXPECT_FALSE(none);
  EXPECT_THAT(none.why(), StartsWith("no parallel port: the kernel lists none in "));
  EXPECT_THAT(none.why(), HasSubstr("modprobe parport_pc ppdev"));
  EXPECT_THAT(none.why(), HasSubstr("io=0xdf88"));

  addPort(root, "parport0", "888\t0\n"); // listed, but ppdev has made no device file
  const auto noDevice = platform::PpdevPortBackend(setup).start();
  EXPECT_FALSE(noDevice);
  // The port is listed at 888, so the reason names 0x378 and the device file that ppdev would have
  // made.
  EXPECT_EQ(noDevice.why(), (root.path() / "dev/parport0").string() +
                                " (port 0x378): no such device. Load the ppdev driver: \"sudo "
                                "modprobe ppdev\".");
}

// An operator correcting a typed address: after each change the driver works on the port of the
// new base, the port it left sees nothing more, and only an unusable base is told.
TEST(PpdevBaseChange, TheDriverWorksOnTheNewBasesPortAfterEachChange) {
  for (const auto &change : kdx620::test::baseChanges()) {
    SCOPED_TRACE(change.describe());
    std::vector<std::uint16_t> bases = {change.to};
    // An unusable start base is simply left out of the rig, so the kernel lists no port there and
    // start-up tells it once.
    if (change.fromUsable && change.from != change.to) {
      bases.push_back(change.from);
    }
    PpdevRig rig(bases);
    rig.install();
    startUpOn(platform::hexAddress(change.from));
    const std::size_t told = change.fromUsable ? 0U : 1U;
    EXPECT_EQ(rig.boxes.size(), told);
    // Indexing the map adds a zero count for a base that has no port, so the comparison below
    // still works.
    const int accessesBefore = rig.accesses[change.from];

    lpt::SetPortAddress(platform::hexAddress(change.to).c_str());
    kdx620::test::expectTheDriverOn(*rig.boards.at(change.to));
    if (change.from != change.to) {
      EXPECT_EQ(rig.accesses[change.from], accessesBefore) << "the port left behind";
    }
    EXPECT_EQ(rig.boxes.size(), told);
    // Closing the driver lets the next iteration's start-up open a fresh one on a new rig.
    lpt::LptClose();
  }
}

// A second program on a port that one already drives is told who drives it, and touches
// nothing there; once the first has ended the port is the second's.
TEST(PpdevPortLock, ASecondProgramOnAPortIsToldTheHoldersPidAndTouchesNothing) {
  PpdevRig rig({0x378, 0x278});
  // The child takes the lock in the rig's folder, the same one the backend's locks use.
  kdx620::test::OtherProcessHolding other(rig.root.path(), 0x378);
  ASSERT_TRUE(other.held());
  rig.install();
  startUpOn("0x378");
  EXPECT_THAT(rig.boxes, ElementsAre("port 0x378 is in use by another program (pid " +
                                     std::to_string(other.pid()) +
                                     "): only one may drive a port at a time. End that one "
                                     "first, or choose another port."));
  // The lock is checked before the device is claimed or touched, so the held port sees no claim
  // and no access.
  EXPECT_EQ(rig.claims[0x378], 0) << "a claim would have reset its control register";
  EXPECT_EQ(rig.accesses[0x378], 0);

  lpt::SetPortAddress("0x278");
  EXPECT_EQ(rig.boards.at(0x278)->latchCount(), 0U);
  lpt::OutputRuhestrom(1);
  EXPECT_EQ(rig.boards.at(0x278)->latchCount(), 3U) << "another port is free";

  // Ending the child lets the kernel drop its lock, so moving back to 0x378 now takes the port
  // without a new box.
  other.release();
  lpt::SetPortAddress("0x378");
  kdx620::test::expectTheDriverOn(*rig.boards.at(0x378));
  EXPECT_EQ(rig.boxes.size(), 1U);
  lpt::LptClose();
}

} // namespace
