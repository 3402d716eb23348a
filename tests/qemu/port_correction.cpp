// port_correction.cpp - the operator's port correction in the window, without the window, for
// the QEMU rig: the start-up on a mistyped address, then the right one chosen and the
// reference input's polarity set again (the port choice resets it), a move, and the inputs.
// An error box goes to standard error and the program goes on, as the window does (kdx620ctl
// stops at the first, and so cannot start on an address without a port). The rig runs it in
// the guest on ppdev and direct, and on the host on the simulated board for reference.
#include "commands/commands.h"
#include "lpt/lpt.h"
#include "platform/backend_choice.h"
#include "platform/port_io.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace {

struct Options {
  std::string io;
  std::string from;
  std::string to;
  bool lowActive = false;
  bool clockDir = false;
  lptt::VektorfahrtRequest move{platform::OutputMode::phaseLatches, 0, 0, 0, 200, 600, 100};
};

// The reference input, then E1 and the status lines from bit 3 (pin 15) to bit 7 (pin 11).
void printInputs() {
  std::string text =
      lpt::RefInputActive() ? "inputs: reference active" : "inputs: reference inactive";
  for (const std::int32_t mask :
       {lpt::kE1Line, 0x08, lpt::kE1Line, lpt::kRefLine5, lpt::kRefLine6, lpt::kRefLine7}) {
    text += lpt::SampleStatusBit(mask) ? " high" : " low";
  }
  std::printf("%s (E1, pins 15 13 12 10 11)\n", text.c_str());
}

int run(const Options &options) {
  const platform::OutputMode mode =
      options.clockDir ? platform::OutputMode::clockDirection : platform::OutputMode::phaseLatches;
  if (const auto selected = platform::selectPortBackend(options.io, mode); !selected) {
    std::fprintf(stderr, "port_correction: %s\n", selected.why().c_str());
    return 2;
  }
  commands::StartUpSettings settings;
  settings.freeAddress = options.from;
  settings.lowActive = options.lowActive;
  settings.outputMode = mode;
  if (!commands::StartUp(settings)) {
    return 1;
  }
  commands::SelectPort(2, options.to);
  commands::SetRefPolarity(options.lowActive);
  lptt::VektorfahrtRequest move = options.move;
  move.outputMode = mode;
  commands::Vektorfahrt(false, [&] { return move; });
  const lpt::MoveReport &report = lpt::LastMoveReport();
  std::printf("moved from %s to %s; steps made: x=%lld y=%lld z=%lld\n", options.from.c_str(),
              options.to.c_str(), static_cast<long long>(report.axisSteps[0]),
              static_cast<long long>(report.axisSteps[1]),
              static_cast<long long>(report.axisSteps[2]));
  printInputs();
  lpt::LptClose();
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"port_correction - the start-up on FROM, then TO chosen, a move and the inputs"};
  Options options;
  app.add_option("--io", options.io, "port backend")->required();
  app.add_option("--from", options.from, "the mistyped address of the start-up")->required();
  app.add_option("--to", options.to, "the address chosen then")->required();
  app.add_flag("--low-active", options.lowActive, "the reference input is low-active");
  app.add_flag("--clock-dir", options.clockDir, "a clock/direction board");
  app.add_option("X", options.move.xStep, "steps of x")->required();
  app.add_option("Y", options.move.yStep, "steps of y")->required();
  app.add_option("Z", options.move.zStep, "steps of z")->required();
  CLI11_PARSE(app, argc, argv);
  return run(options);
}
