// bench_board.cpp - the figures' board.
#include "bench_board.h"

#include "lpt/lpt.h"
#include "lpt/lpt_testing.h"
#include "platform/sim_backend.h"

#include <climits>
#include <fstream>
#include <sys/utsname.h>
#include <thread>

namespace bench {

std::shared_ptr<platform::SimBoard> FreshBoard(platform::SimDrive drive, std::size_t events,
                                               platform::SimConfig config) {
  // Resetting the driver state first keeps what an earlier board's run left in the driver from
  // carrying over onto this one.
  lpt::testing::ResetDriverState();
  config.drive = drive;
  config.switchPosition = {INT32_MIN, INT32_MIN, INT32_MIN}; // never in the way
  auto board = std::make_shared<platform::SimBoard>(config);
  // The backend is installed before LptOpen and the settings below, so that opening the port and
  // every setting reach this board.
  platform::installPortBackend(std::make_unique<platform::SimPortBackend>(board));
  lpt::LptOpen();
  lpt::TimerOpen();
  lpt::SetPortAddress("0xdf88");
  lpt::SetSchrittbetrieb(0, 1);
  lpt::OutputRuhestrom(1);
  lpt::SetRefInput(1, 1);
  if (drive == platform::SimDrive::clockdir) {
    lpt::SetDataBits(0xFF, 0); // the holding bytes left clock lines high: no edge on step 1
  }
  // The log gets 16 entries beyond the steps the caller expects, as a margin.
  board->enableLog(events + 16);
  return board;
}

double Percentile(const std::vector<double> &sorted, double fraction) {
  if (sorted.empty()) {
    return 0;
  }
  // The index is truncated, not interpolated: for 10 values, 0.99 gives 8.91 and so the ninth
  // value, and 0.5 gives 4.5 and so the fifth. `fraction` is expected to lie in 0..1.
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

namespace {

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      // The +2 skips the colon and the space after it, so only the model's name is returned.
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown CPU";
}

} // namespace

std::string MachineDescription() {
  utsname system{};
  // `release` is the kernel release, which becomes the heading's last part.
  uname(&system);
  return CpuModel() + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs, Linux " +
         system.release;
}

} // namespace bench
