// profile.cpp - the planned move as text and, when asked, as a plot; curves of any length are
// reduced on the fly, so that memory and file size stay bounded.
#include "profile.h"

#include "curve.h"
#include "exit_codes.h"
#ifdef KDX620_PLOTS
#include "plot.h"
#endif

#include "commands/commands.h"
#include "commands/stop_signals.h"
#include "lpt/lpt.h"
#include "platform/sim_backend.h"

#include <cstdio>
#include <memory>

namespace cli {
namespace {

// Walks over long plans (hundreds of millions of steps) take seconds: a stop signal ends them.
bool NotStopped() {
  return commands::StopSignal() == 0;
}

// A signed step count of an axis of the plan ("y 300", "z -200").
long long SignedCount(const lpt::AxisMotion &motion) {
  return motion.forward ? static_cast<long long>(motion.count)
                        : -static_cast<long long>(motion.count);
}

void PrintPlan(const lpt::VektorPlan &plan) {
  const char *names = "xyz";
  double plannedSeconds = 0;
  lpt::ForEachPlannedStep(plan, [&](double aktFreq) {
    plannedSeconds +=
        static_cast<double>(lpt::StepPeriod(aktFreq)) / static_cast<double>(lpt::counterFrequency);
    return NotStopped();
  });
  std::printf("lead axis: %c %s, %u steps; then %c %lld, %c %lld\n", names[plan.lead.axis],
              plan.lead.forward ? "forward" : "backward", plan.leadCount, names[plan.second.axis],
              SignedCount(plan.second), names[plan.third.axis], SignedCount(plan.third));
  std::printf("frequencies: start %d, working %d steps/s; ramp %d ms\n", plan.startFreq,
              plan.arbeitsFreq, plan.rampenLaenge);
  std::printf("ramp steps: %u, slope %f steps/s per step\n", plan.rampSteps, plan.Steilheit);
  if (NotStopped()) {
    std::printf("planned total time: %.3f ms\n", plannedSeconds * 1000.0);
  }
}

#ifdef KDX620_PLOTS
StepSeries PlannedSeries(const lpt::VektorPlan &plan) {
  CurveReducer curve(plan.leadCount);
  lpt::ForEachPlannedStep(plan, [&](double aktFreq) {
    curve.add(aktFreq);
    return NotStopped();
  });
  return SeriesOf("planned", curve);
}

// The lead axis's steps as a fresh simulated board times them (1 / interval), reduced as they
// come. The last interval ends at the holding pattern, not at a step, so it is left out.
StepSeries MeasuredSeries(const lptt::VektorfahrtRequest &move) {
  auto board = std::make_shared<platform::SimBoard>();
  platform::installPortBackend(std::make_unique<platform::SimPortBackend>(board));
  const auto plan = lptt::PlanOf(move);
  CurveReducer curve(plan.leadCount);
  if (!commands::StartUp(commands::StartUpSettings{})) {
    return SeriesOf("measured on the simulated board", curve);
  }
  std::int64_t previous = -1;
  std::uint32_t intervals = 0;
  board->setEventListener([&](const platform::SimEvent &event) {
    if (event.axis != plan.lead.axis || event.kind != platform::SimEvent::Kind::latch) {
      return;
    }
    if (previous >= 0 && intervals + 1 < plan.leadCount) {
      curve.add(static_cast<double>(lpt::counterFrequency) /
                static_cast<double>(event.ticks - previous));
      ++intervals;
    }
    previous = event.ticks;
  });
  commands::Vektorfahrt(false, [&] { return move; });
  board->setEventListener({});
  lpt::LptClose();
  return SeriesOf("measured on the simulated board", curve);
}

int Plot(const ProfileArgs &profile, const lpt::VektorPlan &plan) {
  std::vector<StepSeries> series = {PlannedSeries(plan)};
  if (profile.run && NotStopped()) {
    series.push_back(MeasuredSeries(profile.move.request));
  }
  if (!NotStopped()) {
    std::fprintf(stderr, "kdx620ctl: stopped by the operator; no plot written\n");
    return kExitStopped;
  }
  std::string error;
  if (!WritePlot(profile.plotFile, series, error)) {
    std::fprintf(stderr, "kdx620ctl: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("plot: %s\n", profile.plotFile.c_str());
  return kExitOk;
}
#endif

} // namespace

int RunProfile(const ProfileArgs &profile) {
  if (!lpt::TimerOpen()) {
    return kExitFailure;
  }
  const auto plan = lptt::PlanOf(profile.move.request);
  PrintPlan(plan);
  if (!NotStopped()) {
    return kExitStopped;
  }
  if (profile.plotFile.empty()) {
    return kExitOk;
  }
#ifdef KDX620_PLOTS
  return Plot(profile, plan);
#else
  std::fprintf(stderr, "kdx620ctl: this build has no plots (built without Qt Charts)\n");
  return kExitFailure;
#endif
}

} // namespace cli
