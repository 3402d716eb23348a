// progress.cpp - draws the progress of a command from what its line function reports.
#include "progress.h"

#include "lpt/lpt.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cli {
namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

} // namespace

ProgressLine::ProgressLine(bool enabled, std::function<std::string()> line)
    : line_(std::move(line)) {
  if (!enabled) {
    return;
  }
  // Zeroed before the thread starts, so the first line shows no previous move's count.
  lpt::moveProgress.leadStepsDone.store(0, std::memory_order_relaxed);
  running_ = true;
  // The thread uses this object; the destructor joins it before the members go.
  painter_ = std::thread([this] {
    while (running_.load(std::memory_order_relaxed)) {
      std::fprintf(stderr, "\r%s\033[K", line_().c_str());
      std::this_thread::sleep_for(kRedrawInterval);
    }
  });
}

ProgressLine::~ProgressLine() {
  // A disabled line started no thread and drew nothing to clear.
  if (!painter_.joinable()) {
    return;
  }
  running_ = false;
  painter_.join();
  std::fputs("\r\033[K", stderr);
}

std::string MoveProgressText() {
  const std::uint32_t total = lpt::moveProgress.leadCount.load(std::memory_order_relaxed);
  const std::uint32_t done = lpt::moveProgress.leadStepsDone.load(std::memory_order_relaxed);
  const double frequency = lpt::moveProgress.aktFreq.load(std::memory_order_relaxed);
  // 1200 of 4000 steps gives 0.3 x 30 = 9 '#' and 21 '.'.
  const int filled =
      total == 0 ? 0 : static_cast<int>(static_cast<double>(done) / total * kBarWidth);
  char text[160];
  std::snprintf(text, sizeof text, "[%s%s] %u/%u steps, %.0f steps/s",
                std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(kBarWidth - filled), '.').c_str(), done, total,
                frequency);
  return text;
}

bool ProgressWanted(bool quiet) {
  // Progress is drawn only when stderr is a terminal.
  return !quiet && isatty(STDERR_FILENO) != 0;
}

} // namespace cli
