// progress.h - a one-line progress display on stderr for the command under way.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace cli {

// While alive and enabled, redraws one line every 100 ms with what `line` says (it runs on the
// display's own thread, so it reads only what another thread may read: the driver's relaxed
// progress counters). Clears its line when it goes.
class ProgressLine {
public:
  ProgressLine(bool enabled, std::function<std::string()> line);
  ~ProgressLine();
  ProgressLine(const ProgressLine &) = delete;
  ProgressLine &operator=(const ProgressLine &) = delete;

private:
  std::function<std::string()> line_;
  std::atomic<bool> running_{false};
  std::thread painter_;
};

// "[#########.....] 1200/4000 steps, 600 steps/s": the vector move under way.
std::string MoveProgressText();

// Whether progress may be drawn: on a terminal, and not asked to be quiet.
bool ProgressWanted(bool quiet);

} // namespace cli
