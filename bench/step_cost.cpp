// step_cost.cpp - what the step loops themselves cost their worker per step, without their
// waits: the driver's vector move, on the simulated board with a counter that jumps a thousandth
// of a second at each read, so that every busy wait ends at its first reading; and a job's path
// on the bench machine, on the virtual clock, whose every wait ends at its deadline at once (a
// path worker late by a millisecond at every step would take its motors for stalled). Run it
// under `valgrind --tool=callgrind` for a count of instructions that is the same on every run.
#include "bench_machine.h"

#include "gcode/interpreter.h"
#include "lpt/lpt.h"
#include "lpt/lpt_testing.h"
#include "motion/path_run.h"
#include "motion/segments.h"
#include "platform/counter.h"
#include "platform/sim_backend.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

namespace {

constexpr std::int64_t kTicksPerSecond = 1'000'000'000;
constexpr std::int32_t kSteps = 1000;

// The window's start-up on a fresh simulated board.
class Bench {
public:
  explicit Bench(platform::Counter &counter) {
    lpt::testing::ResetDriverState();
    platform::installPortBackend(
        std::make_unique<platform::SimPortBackend>(std::make_shared<platform::SimBoard>()));
    platform::installCounter(&counter);
    lpt::LptOpen();
    lpt::TimerOpen();
    lpt::SetPortAddress("0xdf88");
    lpt::SetSchrittbetrieb(0, 1);
    lpt::SetRefInput(1, 1);
  }
  ~Bench() {
    lpt::LptClose();
    platform::installCounter(nullptr);
    platform::installPortBackend(nullptr);
  }
  Bench(const Bench &) = delete;
  Bench &operator=(const Bench &) = delete;
};

void Steps(benchmark::State &state, std::uint8_t outputMode, std::int32_t y, std::int32_t z) {
  platform::FakeCounter counter(kTicksPerSecond, kTicksPerSecond / 1000);
  const Bench bench(counter);
  for (auto _ : state) {
    lpt::Vektorfahrt(outputMode, kSteps, y, z, 1000, 1000, 0);
    lpt::Vektorfahrt(outputMode, -kSteps, -y, -z, 1000, 1000, 0);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kSteps);
}

void PhaseOneAxis(benchmark::State &state) {
  Steps(state, 0, 0, 0);
}
void PhaseThreeAxes(benchmark::State &state) {
  Steps(state, 0, kSteps / 2, kSteps / 3);
}
void ClockDirectionThreeAxes(benchmark::State &state) {
  Steps(state, 1, kSteps / 2, kSteps / 3);
}

// A job of one line from the origin on the bench machine, run as a path: what the path worker
// does per step, its feeder planning alongside on this thread.
void PathSteps(benchmark::State &state, const char *program) {
  platform::VirtualCounter clock;
  const Bench bench(clock);
  const config::MachineConfig machine = bench::BenchMachine();
  const auto parsed = gcode::ParseGcode(program, config::GcodeSettingsFor(machine, {}));
  const auto planned = motion::PlanJob(std::get<gcode::Program>(parsed), machine, {});
  const auto *plan = std::get_if<motion::JobPlan>(&planned);
  if (plan == nullptr) {
    std::fprintf(stderr, "step_cost: %s does not plan\n", program);
    std::exit(1);
  }
  const motion::MotionSettings settings =
      motion::MotionSettingsOf(machine, false, platform::OutputMode::phaseLatches);
  std::int64_t steps = 0;
  for (auto _ : state) {
    motion::LiveProgress progress;
    const motion::RunOutcome outcome = motion::RunPlan(*plan, settings, {}, progress);
    for (const std::int64_t axisSteps : outcome.position) {
      steps += std::abs(axisSteps);
    }
  }
  state.SetItemsProcessed(steps);
}

void PathOneAxis(benchmark::State &state) {
  PathSteps(state, "G1 X100 F6000");
}
void PathThreeAxes(benchmark::State &state) {
  PathSteps(state, "G1 X100 Y50 Z33.3 F6000");
}

} // namespace

BENCHMARK(PhaseOneAxis);
BENCHMARK(PhaseThreeAxes);
BENCHMARK(ClockDirectionThreeAxes);
BENCHMARK(PathOneAxis);
BENCHMARK(PathThreeAxes);
BENCHMARK_MAIN();
