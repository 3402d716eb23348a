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

void PrintSteps(const char *what, const std::int64_t (&axisSteps)[3]) {
  std::printf("%s; steps made: x=%lld y=%lld z=%lld\n", what, static_cast<long long>(axisSteps[0]),
              static_cast<long long>(axisSteps[1]), static_cast<long long>(axisSteps[2]));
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
int Finish(const char *done, const std::int64_t (&axisSteps)[3]) {
  if (StopSignalled()) {
    PrintSteps("stopped by the operator", axisSteps);
    return kExitStopped;
  }
  PrintSteps(done, axisSteps);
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

// The run of `axis` that `home` asks for; what it leaves unset comes from the machine file,
// else the window's defaults.
lptt::ReferenzfahrtRequest ReferenceRunOf(const Session &session, const HomeArgs &home, char axis) {
  lptt::ReferenzfahrtRequest run{session.outputMode(), axis, 25, 200, 500, 100};
  if (const auto &machine = session.machine()) {
    run.startFreq = machine->axes[static_cast<std::size_t>(axis - 'x')].startFreq;
    run.refFreq = machine->motion.refFreq;
    run.refOffset = machine->motion.refOffset;
    run.rampenLaenge = machine->motion.rampMs;
  }
  run.startFreq = home.startFreq.value_or(run.startFreq);
  run.refFreq = home.refFreq.value_or(run.refFreq);
  run.refOffset = home.refOffset.value_or(run.refOffset);
  run.rampenLaenge = home.rampenLaenge.value_or(run.rampenLaenge);
  return run;
}

// The reference run of one axis, started again after a feed hold; false when no worker could run
// it. A run that ends without a stop leaves the axis at its home position.
bool HomeAxis(Session &session, const HomeArgs &home, char axis) {
  const GlobalOptions &global = session.global();
  const auto request = [&](char named) { return ReferenceRunOf(session, home, named); };
  bool ran = true;
  lpt::ResetMoveReport();
  do {
    SayWhenWaitingForE1(global.waitForE1);
    WarnIfReferenceActive(axis);
    const ProgressLine progress(ProgressWanted(global.quiet),
                                [axis] { return HomeProgressText(axis); });
    ran = commands::RefFahrtAxis(global.waitForE1, axis, request);
  } while (ran && commands::HoldRequested() &&
           HoldUntilContinued("reference run; it starts again"));
  session.countSteps(lpt::LastMoveReport());
  if (ran && !StopSignalled()) {
    session.homed(axis - 'x');
  }
  return ran;
}

// Steps made by all the reference runs of a command, added up as they end.
struct StepTotals {
  std::int64_t axisSteps[3] = {0, 0, 0};
  void add(const lpt::MoveReport &report) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      axisSteps[axis] += report.axisSteps[axis];
    }
  }
};

} // namespace

int RunVectorMove(Session &session, lptt::VektorfahrtRequest request) {
  const GlobalOptions &global = session.global();
  request.outputMode = session.outputMode();
  lpt::ResetMoveReport();
  platform::probeRealTime(); // its notice comes before any progress bar
  SayWhenWaitingForE1(global.waitForE1);
  bool ran = MoveOnce(global, request, global.waitForE1);
  while (ran && commands::HoldRequested() && !lpt::LastMoveReport().stoppedByInput &&
         HoldUntilContinued("move")) {
    ran = MoveOnce(global, RestOf(request), false);
  }
  session.countSteps(lpt::LastMoveReport());
  if (!ran) {
    return kExitFailure; // told in the error box
  }
  const lpt::MoveReport &report = lpt::LastMoveReport();
  if (report.stoppedByInput && !StopSignalled()) {
    PrintSteps("move ended early by the active reference input", report.axisSteps);
    return kExitInputStop;
  }
  const int code = Finish("move done", report.axisSteps);
  if (PlanOf(request).leadCount > 1) {
    PrintTiming();
  }
  return code;
}

int RunMove(Session &session, const MoveArgs &move) {
  return RunVectorMove(session, move.request);
}

int RunHome(Session &session, const HomeArgs &home) {
  platform::probeRealTime();
  StepTotals made;
  for (const char axis : commands::kReferenceOrder) {
    if (StopSignalled()) {
      break;
    }
    if (home.axis == 'a' || home.axis == axis) {
      const bool ran = HomeAxis(session, home, axis);
      made.add(lpt::LastMoveReport());
      if (!ran) {
        return kExitFailure; // told in the error box
      }
    }
  }
  return Finish("reference run done", made.axisSteps);
}

int RunOutput(Session &session, const OutputArgs &output) {
  const GlobalOptions &global = session.global();
  SayWhenWaitingForE1(global.waitForE1);
  commands::SetOutputPin(global.waitForE1, output.set ? 1 : 0);
  if (StopSignalled()) {
    return kExitStopped;
  }
  session.setPin14(output.set ? 1 : 0);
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
// get their holding patterns (or a first step would only align a rotor never held), at the
// phases kept of that port, and the reference input is the options' again, which the port
// choice alone resets.
int RunPort(Session &session, const PortArgs &port) {
  session.changePort(port.port);
  if (!platform::portInForce()) {
    return kExitFailure; // told in the driver's error box
  }
  std::printf("port %s\n", platform::hexAddress(lpt::portData).c_str());
  return kExitOk;
}

} // namespace cli
