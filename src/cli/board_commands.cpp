// board_commands.cpp - move, home, output, inputs and port on the started board: progress on a
// terminal, and what each command did.
//
// Feed hold. Ctrl-Z during a move ramps it down as Ctrl-C does; the holding patterns follow as
// after every move; then the process stops. On `fg` the rest of the move runs as a move of its
// own, from the start frequency with its ramp, to the end the whole move would have reached. A
// reference run that was held starts again from its beginning, since its stages depend on where
// the switch was found.
#include "board_commands.h"

#include "exit_codes.h"
#include "progress.h"

#include "commands/stop_signals.h"
#include "lpt/lpt.h"
#include "platform/port_address.h"
#include "platform/status_pins.h"
#include "platform/thread.h"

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

void PrintTiming(const lpt::MoveReport &report) {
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
int Finish(const char *done, const machine::Finished &finished) {
  if (StopSignalled() || finished.outcome == machine::Outcome::stopped) {
    PrintSteps("stopped by the operator", finished.report.axisSteps);
    return kExitStopped;
  }
  PrintSteps(done, finished.report.axisSteps);
  return kExitOk;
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

// "home z: search, 1200 steps, 500 steps/s": the axis is the one the driver's worker homes now,
// which the stage's moves tell apart by their order.
std::string HomeProgressText(char axis) {
  char text[120];
  std::snprintf(text, sizeof text, "home %c: %s, %u steps, %.0f steps/s", axis,
                StageName(lpt::referenzStage.load(std::memory_order_relaxed)),
                lpt::moveProgress.leadStepsDone.load(std::memory_order_relaxed),
                lpt::moveProgress.aktFreq.load(std::memory_order_relaxed));
  return text;
}

// The axes `home` names, in the order they are homed: z first, clear of the work, then x and y.
std::string AxesOf(char named) {
  std::string axes;
  for (const char axis : commands::kReferenceOrder) {
    if (named == 'a' || named == axis) {
      axes += axis;
    }
  }
  return axes;
}

} // namespace

std::function<std::string()> MoveProgress(const lptt::VektorfahrtRequest &request) {
  const bool takesLong =
      PlannedSecondsUpTo(lptt::PlanOf(request), kProgressAfterSeconds) >= kProgressAfterSeconds;
  return takesLong ? std::function<std::string()>(MoveProgressText) : nullptr;
}

int ReportVectorMove(const machine::Finished &finished, const lptt::VektorfahrtRequest &request) {
  if (finished.outcome == machine::Outcome::failed) {
    return kExitFailure; // told in the error box
  }
  if (finished.outcome == machine::Outcome::inputStopped) {
    PrintSteps("move ended early by the active reference input", finished.report.axisSteps);
    return kExitInputStop;
  }
  const int code = Finish("move done", finished);
  if (lptt::PlanOf(request).leadCount > 1) {
    PrintTiming(finished.report);
  }
  return code;
}

int RunMove(Session &session, const MoveArgs &move) {
  platform::probeRealTime(); // its notice comes before any progress bar
  lptt::VektorfahrtRequest request = move.request;
  request.outputMode = session.outputMode();
  session.controller().move(request, session.global().waitForE1);
  return ReportVectorMove(session.await(MoveProgress(request)), request);
}

int RunHome(Session &session, const HomeArgs &home) {
  platform::probeRealTime();
  int code = kExitOk;
  machine::Finished total;
  // One axis at a time, so that the progress line can name it.
  for (const char axis : AxesOf(home.axis)) {
    if (StopSignalled()) {
      break;
    }
    machine::HomeRequest request{std::string(1, axis), home.startFreq,
                                 home.refFreq,         home.refOffset,
                                 home.rampenLaenge,    session.global().waitForE1};
    session.controller().home(request);
    const machine::Finished finished = session.await([axis] { return HomeProgressText(axis); });
    for (std::size_t index = 0; index < 3; ++index) {
      total.report.axisSteps[index] += finished.report.axisSteps[index];
    }
    if (finished.outcome == machine::Outcome::failed) {
      if (!finished.message.empty()) {
        Tell(finished.message); // a homing that gave up; the driver's failures are told in its box
      }
      return kExitFailure;
    }
    total.outcome = finished.outcome;
  }
  code = Finish("reference run done", total);
  return code;
}

int RunOutput(Session &session, const OutputArgs &output) {
  session.controller().setPin14(output.set ? 1 : 0, session.global().waitForE1);
  const machine::Finished finished = session.await();
  if (StopSignalled() || finished.outcome == machine::Outcome::stopped) {
    return kExitStopped;
  }
  std::printf("pin 14 %s\n", output.set ? "set (high)" : "reset (low)");
  return kExitOk;
}

int RunInputs(Session &session) {
  const machine::Inputs inputs = session.controller().inputs();
  const auto level = [](bool high) { return high ? "high" : "low"; };
  std::printf("E1: %s\n", level(inputs.e1));
  std::printf("reference input: %s (%s, %s)\n", inputs.referenceActive ? "active" : "inactive",
              inputs.referenceSingleLine ? "status line 7" : "status lines 5, 6, 7",
              inputs.referenceHighActive ? "high-active" : "low-active");
  for (const platform::StatusPin &input : platform::kStatusPins) {
    std::printf("status line %d (pin %d): %s\n", input.line, input.pin,
                level(inputs.lineHigh[static_cast<std::size_t>(input.line)]));
  }
  return kExitOk;
}

// Another port, whose board is configured as the start-up configures the first: its motors
// get their holding patterns (or a first step would only align a rotor never held), at the
// phases kept of that port, and the reference input is the options' again, which the port
// choice alone resets.
int RunPort(Session &session, const PortArgs &port) {
  const auto changed = session.controller().changePort(port.port);
  if (!changed) {
    return kExitFailure; // told in the driver's error box
  }
  std::printf("port %s\n", platform::hexAddress(changed.value()).c_str());
  return kExitOk;
}

} // namespace cli
