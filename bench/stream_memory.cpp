// stream_memory.cpp - the memory a stream of blocks takes through the machine controller, as
// `kdx620ctl job --stream` feeds it: programs of 10,000 to 1,000,000 chords of 0.05 mm (a small
// circle over and over) streamed to the simulated board, and the peak of the heap in use while
// each runs, which must not grow with the program's length. A counter that jumps a millisecond
// at each read ends every wait at once, so that a million segments take seconds, not an hour.
#include "bench_board.h"
#include "bench_machine.h"
#include "counted_heap.h"

#include "lpt/lpt.h"
#include "machine/controller.h"
#include "platform/counter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

namespace {

constexpr double kRadius = 5;         // mm
constexpr int kChordsPerCircle = 628; // 0.05 mm each

// Block `index` of the stream: the next chord of the circle through the origin, centred to its
// left; made as it is sent, so that the program itself is never held.
std::string Block(std::size_t index) {
  const double angle =
      2 * std::numbers::pi * static_cast<double>(index % kChordsPerCircle + 1) / kChordsPerCircle;
  char text[64];
  std::snprintf(text, sizeof text, "G1 X%.4f Y%.4f F2000", kRadius * (std::cos(angle) - 1),
                kRadius * std::sin(angle));
  return text;
}

void WaitForTheEnd(machine::Controller &controller) {
  for (;;) {
    controller.waitForEvents(std::chrono::milliseconds(100));
    for (const machine::Event &event : controller.takeEvents()) {
      if (event.kind == machine::Event::Kind::finished) {
        return;
      }
    }
  }
}

// The process's peak resident set so far, in kB (VmHWM), or 0 when it cannot be read.
long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) {
      return value;
    }
  }
  return 0;
}

struct StreamFigures {
  double seconds = 0;
  std::size_t peakBytes = 0; // the heap's peak above where it stood before the stream opened
};

StreamFigures Stream(std::size_t blocks) {
  auto board = bench::FreshBoard(platform::SimDrive::phase, 0);
  lpt::LptClose(); // the controller starts the board up on its own thread
  config::MachineConfig machine = bench::BenchMachine();
  machine.board.port = "0xdf88";
  machine::Controller controller(
      machine::BoardSetup{machine, commands::StartUpSettings{}, true, [](const std::string &) {}});
  if (!controller.open() || !controller.declarePosition({0, 0, 0})) {
    std::fprintf(stderr, "stream_memory: the controller did not open the board\n");
    std::exit(1);
  }
  const std::size_t before = bench::HeapInUse();
  bench::ResetHeapPeak();
  const auto start = std::chrono::steady_clock::now();
  if (!controller.openStream({})) {
    std::fprintf(stderr, "stream_memory: the stream did not open\n");
    std::exit(1);
  }
  for (std::size_t index = 0; index < blocks; ++index) {
    if (const auto error = controller.stream(Block(index))) {
      std::fprintf(stderr, "stream_memory: block %zu: %s\n", index, error->message.c_str());
      std::exit(1);
    }
  }
  controller.closeStream();
  WaitForTheEnd(controller);
  StreamFigures figures{
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      bench::HeapPeak() - before};
  (void)controller.close();
  return figures;
}

} // namespace

int main() {
  platform::FakeCounter counter(1'000'000'000, 1'000'000);
  platform::installCounter(&counter);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "kdx620-bench-stream";
  ::setenv("KDX620_STATE_DIR", folder.c_str(), 1);
  std::printf("| blocks | seconds | peak heap above the start, kB | peak resident so far, kB |\n"
              "|---:|---:|---:|---:|\n");
  for (const std::size_t blocks : {10'000UL, 100'000UL, 1'000'000UL}) {
    const StreamFigures figures = Stream(blocks);
    std::printf("| %zu | %.1f | %.0f | %ld |\n", blocks, figures.seconds,
                static_cast<double>(figures.peakBytes) / 1e3, PeakResidentKb());
  }
  std::filesystem::remove_all(folder);
  platform::installCounter(nullptr);
  platform::installPortBackend(nullptr);
  return 0;
}
