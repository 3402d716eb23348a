// step_cost.cpp - what the step loop itself costs the worker per step, without its waits: the
// driver on the simulated board, with a counter that jumps a thousandth of a second at each
// read, so that every busy wait ends at its first reading. Run it under
// `valgrind --tool=callgrind` for a count of instructions that is the same on every run.
#include "lpt/lpt.h"
#include "lpt/lpt_testing.h"
#include "platform/counter.h"
#include "platform/sim_backend.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr std::int64_t kTicksPerSecond = 1'000'000'000;
constexpr std::int32_t kSteps = 1000;

// The window's start-up on a fresh simulated board.
class Bench {
public:
  Bench() : counter_(kTicksPerSecond, kTicksPerSecond / 1000) {
    lpt::testing::ResetDriverState();
    platform::installPortBackend(
        std::make_unique<platform::SimPortBackend>(std::make_shared<platform::SimBoard>()));
    platform::installCounter(&counter_);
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

private:
  platform::FakeCounter counter_;
};

void Steps(benchmark::State &state, std::uint8_t outputMode, std::int32_t y, std::int32_t z) {
  const Bench bench;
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

} // namespace

BENCHMARK(PhaseOneAxis);
BENCHMARK(PhaseThreeAxes);
BENCHMARK(ClockDirectionThreeAxes);
BENCHMARK_MAIN();
