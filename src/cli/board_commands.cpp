// board_commands.cpp - move, home, output and inputs on the started board: progress on a
// terminal, a feed hold on Ctrl-Z, and what each command did.
//
// Feed hold. Ctrl-Z during a move ramps it down as Ctrl-C does; the holding patterns follow as
// after every move; then the process stops. On `fg` the rest of the move runs as a move of its
// own, from the start frequency with its ramp, to the end the whole move would have reached. A
// reference run that was held starts again from its beginning, since its stages depend on where
// the switch was found.
#include "board_commands.h"

#include "progress.h"
#include "run.h"

#include "commands/commands.h"
#include "commands/stop_signals.h"
#include "lpt/lpt.h"
#include "platform/port_address.h"
#include "platform/thread.h"

#include <unistd.h>

#include <cstdio>

namespace cli {
namespace {

constexpr double kProgressAfterSeconds = 1.0;

bool StopSignalled() {
  return commands::StopSignal() != 0;
}

// At least `limit` seconds, or all of the planned move if shorter.
double PlannedSecondsUpTo(const lpt::VektorPlan &plan, double limit) {
  double seconds = 0;
  lpt::ForEachPlannedStep(plan, [&](double aktFreq) {
    seconds += 1.0 / aktFreq;
    return seconds < limit;
  });
  return seconds;
}

void PrintSteps(const char *what) {
  const lpt::MoveReport &report = lpt::LastMoveReport();
  std::printf(
      "%s; steps made: x=%lld y=%lld z=%lld\n", what, static_cast<long long>(report.axisSteps[0]),
      static_cast<long long>(report.axisSteps[1]), static_cast<long long>(report.axisSteps[2]));
}

void PrintTiming() {
  const lpt::MoveReport &report = lpt::LastMoveReport();
  const double largestUs =
      static_cast<double>(report.maxLateTicks) * 1e6 / static_cast<double>(lpt::counterFrequency);
  if (report.lateSteps == 0) {
    std::printf("timing: no step later than its period (largest delay %.1f us)\n", largestUs);
  } else {
    std::printf("timing: %u steps later than their period by more than 10 us, at most %.1f us\n",
                report.lateSteps, largestUs);
  }
}

// What the command did, and its exit code: 130 once the operator stopped it.
int Finish(const char *done) {
  if (StopSignalled()) {
    PrintSteps("stopped by the operator");
    return kExitStopped;
  }
  PrintSteps(done);
  return kExitOk;
}

// A terminal hears once per wait that the command waits for E1, when it is going to.
void SayWhenWaitingForE1(bool waitForE1) {
  if (waitForE1 && isatty(STDERR_FILENO) && !lpt::SampleStatusBit(lpt::kE1Line) &&
      !lpt::RefInputActive()) {
    std::fputs("waiting for E1 (pin 13) ...\n", stderr);
  }
}

// After a move that a feed hold ended: stops the process until the operator continues it.
// False when a stop signal came meanwhile, so that nothing more runs.
bool HoldUntilContinued(const char *what) {
  std::fprintf(stderr, "kdx620ctl: held (%s); the motors hold their position; fg continues\n",
               what);
  std::fflush(stderr);
  commands::SuspendForHold();
  if (StopSignalled()) {
    return false;
  }
  std::fputs("kdx620ctl: continuing\n", stderr);
  return true;
}

// The plan of a move, for its length and its profile.
lpt::VektorPlan PlanOf(const lptt::VektorfahrtRequest &move) {
  return lpt::PlanVektorfahrt(move.xStep, move.yStep, move.zStep, move.startFreq, move.arbeitsFreq,
                              move.rampenLaenge);
}

// One vector move, with a progress bar on a terminal when it takes long; false when no worker
// could run it.
bool MoveOnce(const GlobalOptions &global, const lptt::VektorfahrtRequest &move, bool waitForE1) {
  const bool takesLong =
      PlannedSecondsUpTo(PlanOf(move), kProgressAfterSeconds) >= kProgressAfterSeconds;
  const ProgressLine progress(ProgressWanted(global.quiet) && takesLong, MoveProgressText);
  return commands::Vektorfahrt(waitForE1, [&] { return move; });
}

// What is left of `move` after the steps the report counts.
lptt::VektorfahrtRequest RestOf(const lptt::VektorfahrtRequest &move) {
  const auto &made = lpt::LastMoveReport().axisSteps;
  lptt::VektorfahrtRequest rest = move;
  rest.xStep = static_cast<std::int32_t>(move.xStep - made[lpt::xAxis]);
  rest.yStep = static_cast<std::int32_t>(move.yStep - made[lpt::yAxis]);
  rest.zStep = static_cast<std::int32_t>(move.zStep - made[lpt::zAxis]);
  return rest;
}

const char *StageName(lpt::ReferenzStage stage) {
  switch (stage) {
  case lpt::ReferenzStage::releaseAll:
    return "release (all axes)";
  case lpt::ReferenzStage::release:
    return "release";
  case lpt::ReferenzStage::search:
    return "search";
  case lpt::ReferenzStage::backOff:
    return "back-off";
  case lpt::ReferenzStage::offset:
    return "offset";
  default:
    return "pause";
  }
}

std::string HomeProgressText(char axis) {
  char text[120];
  std::snprintf(text, sizeof text, "home %c: %s, %u steps, %.0f steps/s", axis,
                StageName(lpt::referenzStage.load(std::memory_order_relaxed)),
                lpt::moveProgress.leadStepsDone.load(std::memory_order_relaxed),
                lpt::moveProgress.aktFreq.load(std::memory_order_relaxed));
  return text;
}

// An active input before a run usually means a polarity that does not match the board: the
// run's first release then moves every axis up to 5,000,000 steps.
void WarnIfReferenceActive(char axis) {
  if (lpt::RefInputActive()) {
    std::fprintf(stderr,
                 "kdx620ctl: warning: the reference input is active before the reference run of "
                 "%c. The run first frees it by moving all three axes forward, up to 5000000 "
                 "steps, until it reads inactive. If no switch is pressed, the input's polarity "
                 "(--low-active) or wiring (--three-lines) does not match the board: Ctrl-C "
                 "stops.\n",
                 axis);
  }
}

// The reference run of one axis, started again after a feed hold; false when no worker could run
// it.
bool HomeAxis(const GlobalOptions &global, const HomeArgs &home, char axis) {
  const auto request = [&home](char named) {
    lptt::ReferenzfahrtRequest run = home.request;
    run.axis = named;
    return run;
  };
  bool ran = true;
  do {
    SayWhenWaitingForE1(global.waitForE1);
    WarnIfReferenceActive(axis);
    const ProgressLine progress(ProgressWanted(global.quiet),
                                [axis] { return HomeProgressText(axis); });
    ran = commands::RefFahrtAxis(global.waitForE1, axis, request);
  } while (ran && commands::HoldRequested() &&
           HoldUntilContinued("reference run; it starts again"));
  return ran;
}

} // namespace

commands::StartUpSettings StartUpSettingsOf(const GlobalOptions &global) {
  commands::StartUpSettings settings;
  settings.portItem = global.port.item;
  settings.freeAddress = global.port.freeAddress;
  settings.stepMode = global.fullStep ? 1 : 0;
  settings.levelItem = global.holdLevelItem;
  settings.lowActive = global.lowActive;
  settings.threeReferenceLines = global.threeLines;
  settings.outputMode = global.outputMode;
  return settings;
}

int RunMove(const GlobalOptions &global, const MoveArgs &move) {
  lpt::ResetMoveReport();
  platform::probeRealTime(); // its notice comes before any progress bar
  SayWhenWaitingForE1(global.waitForE1);
  bool ran = MoveOnce(global, move.request, global.waitForE1);
  while (ran && commands::HoldRequested() && !lpt::LastMoveReport().stoppedByInput &&
         HoldUntilContinued("move")) {
    ran = MoveOnce(global, RestOf(move.request), false);
  }
  if (!ran) {
    return kExitFailure; // told in the error box
  }
  const lpt::MoveReport &report = lpt::LastMoveReport();
  if (report.stoppedByInput && !StopSignalled()) {
    PrintSteps("move ended early by the active reference input");
    return kExitInputStop;
  }
  const int code = Finish("move done");
  if (PlanOf(move.request).leadCount > 1) {
    PrintTiming();
  }
  return code;
}

int RunHome(const GlobalOptions &global, const HomeArgs &home) {
  lpt::ResetMoveReport();
  platform::probeRealTime();
  for (const char axis : commands::kReferenceOrder) {
    if (StopSignalled()) {
      break;
    }
    if ((home.axis == 'a' || home.axis == axis) && !HomeAxis(global, home, axis)) {
      return kExitFailure; // told in the error box
    }
  }
  return Finish("reference run done");
}

int RunOutput(const GlobalOptions &global, const OutputArgs &output) {
  SayWhenWaitingForE1(global.waitForE1);
  commands::SetOutputPin(global.waitForE1, output.set ? 1 : 0);
  if (StopSignalled()) {
    return kExitStopped;
  }
  std::printf("pin 14 %s\n", output.set ? "set (high)" : "reset (low)");
  return kExitOk;
}

int RunInputs() {
  const auto level = [](bool high) { return high ? "high" : "low"; };
  std::printf("E1: %s\n", level(lpt::SampleStatusBit(lpt::kE1Line)));
  std::printf("reference input: %s (%s, %s)\n", lpt::RefInputActive() ? "active" : "inactive",
              lpt::LptState.refSingleInput ? "status line 7" : "status lines 5, 6, 7",
              lpt::LptState.refHighActive ? "high-active" : "low-active");
  const struct { int line, pin; } lines[] = {{3, 15}, {4, 13}, {5, 12}, {6, 10}, {7, 11}};
  for (const auto &[line, pin] : lines) {
    std::printf("status line %d (pin %d): %s\n", line, pin, level(lpt::SampleStatusBit(1 << line)));
  }
  return kExitOk;
}

// Another port, whose board is configured as the start-up configures the first: its motors
// get their holding patterns (or a first step would only align a rotor never held) and the
// reference input is the options' again, which the port choice alone resets.
int RunPort(const GlobalOptions &global, const PortArgs &port) {
  commands::StartUpSettings settings = StartUpSettingsOf(global);
  settings.portItem = port.port.item;
  settings.freeAddress = port.port.freeAddress;
  commands::ConfigureBoard(settings);
  if (!platform::portInForce()) {
    return kExitFailure; // told in the driver's error box
  }
  std::printf("port %s\n", platform::hexAddress(lpt::portData).c_str());
  return kExitOk;
}

} // namespace cli
