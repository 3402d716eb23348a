// real_port_rig.h - what the real-port backends' tests share: a fresh driver with its error
// boxes captured, the base changes an operator makes when correcting a typed address, what the
// driver must do on the new base afterwards, and another process holding a port's lock.
#pragma once

#include "sim_rig.h"
#include "temp_folder.h"

#include "lpt/lpt.h"
#include "lptt/lptt.h"
#include "platform/port_address.h"
#include "platform/port_lock.h"
#include "platform/sim_board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace kdx620::test {

// A fresh driver (DriverRig) and a folder for the backend's files: a fake /proc, the lock files.
class RealPortRig : public DriverRig {
public:
  TempFolder root;
};

// Another process that holds the lock of the port at `base`, as a second kdx620 would, until
// this object goes.
class OtherProcessHolding {
public:
  OtherProcessHolding(const std::filesystem::path &lockFolder, std::uint16_t base) {
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      platform::PortLocks locks(lockFolder);
      const char taken = locks.take(base) ? 'y' : 'n';
      char byte = 0;
      if (::write(ready[1], &taken, 1) == 1) {
        [[maybe_unused]] const ssize_t closed = ::read(release[0], &byte, 1); // until released
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char taken = 'n';
    held_ = ::read(ready[0], &taken, 1) == 1 && taken == 'y';
    ::close(ready[0]);
  }
  ~OtherProcessHolding() { release(); }
  OtherProcessHolding(const OtherProcessHolding &) = delete;
  OtherProcessHolding &operator=(const OtherProcessHolding &) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // The other process ends, and the kernel drops its lock.
  void release() {
    if (release_ >= 0) {
      ::close(release_);
      ::waitpid(pid_, nullptr, 0);
      release_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// From a base that the backend can use or cannot use (no port, locked by another process),
// to the base `delta` away, which it can use.
struct BaseChange {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  bool fromUsable = true;

  std::string describe() const {
    return (fromUsable ? "usable " : "unusable ") + platform::hexAddress(from) + " to " +
           platform::hexAddress(to);
  }
};

// Every change of -2 ... +3 from a usable and from an unusable base near 0xdf88; the same base
// again only from a usable one (an unusable one stays unusable).
inline std::vector<BaseChange> baseChanges() {
  constexpr std::uint16_t kFrom = 0xdf88;
  std::vector<BaseChange> changes;
  for (const bool fromUsable : {true, false}) {
    for (int delta = -2; delta <= 3; ++delta) {
      if (delta != 0 || fromUsable) {
        changes.push_back({kFrom, static_cast<std::uint16_t>(kFrom + delta), fromUsable});
      }
    }
  }
  return changes;
}

// The window's start-up on `address`: port, step mode with holding patterns, pin 14 reset,
// the single high-active reference input.
inline void startUpOn(const std::string &address) {
  ASSERT_TRUE(lpt::LptOpen());
  ASSERT_TRUE(lpt::TimerOpen());
  lpt::SetPortAddress(address.c_str());
  lpt::SetSchrittbetrieb(0, 1);
  lpt::OutputRuhestrom(1);
  lpt::SetControlBit(lpt::kPin14, 0);
  lpt::SetRefInput(1, 1);
}

// On the board at the base just selected: the holding patterns latch, a move on the motion
// worker moves x, E1 reads as the board drives it, and pin 14 follows the writes.
inline void expectTheDriverOn(platform::SimBoard &board) {
  const std::uint64_t latches = board.latchCount();
  lpt::OutputRuhestrom(1);
  EXPECT_EQ(board.latchCount(), latches + 3) << "holding patterns";

  const std::int64_t x = board.motor(0).position();
  lpt::SetRefInput(1, 1);
  EXPECT_TRUE(lptt::RunVektorfahrt(0, 10, 0, 0, 200, 600, 0));
  EXPECT_EQ(board.motor(0).position(), x + 10) << "a 10-step move on the worker";
  EXPECT_EQ(board.lostSteps(), 0U);

  for (const bool e1 : {false, true}) {
    board.setE1(e1);
    EXPECT_EQ(lpt::SampleStatusBit(0x10), e1) << "E1 read as " << e1;
  }
  for (const int level : {1, 0}) {
    lpt::SetControlBit(lpt::kPin14, level);
    EXPECT_EQ(board.pinHigh(14), level == 1) << "pin 14 written " << level;
  }
}

} // namespace kdx620::test
