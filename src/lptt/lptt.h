// lptt.h - the motion worker: every vector move and reference run runs on a TlptT of its own,
// at time-critical priority, while the thread that started it polls until it is done.
#pragma once

#include "lpt/lpt.h"

#include "platform/error_box.h"
#include "platform/port_io.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace lptt {

class TlptT final : public platform::Thread {
public:
  std::uint8_t outputMode = 0;
  char axis = 0;
  std::int32_t refOffset = 0;
  std::int32_t xStep = 0;
  std::int32_t yStep = 0;
  std::int32_t zStep = 0;
  std::int32_t startFreq = 0;
  std::int32_t arbeitsFreq = 0; // the reference frequency for a reference run
  std::int32_t rampenLaenge = 0;
  bool isVektorfahrt = false;
  // The one hand-over: stored with release once the move is over, so the waiting thread that
  // loads it with acquire sees every write of the move.
  std::atomic<bool> done{false};

protected:
  void Execute() override;
};

// A vector move as the operator's commands build it: what the data lines carry, the signed step
// counts, and the speeds.
struct VektorfahrtRequest {
  platform::OutputMode outputMode = platform::OutputMode::phaseLatches;
  std::int32_t xStep = 0;
  std::int32_t yStep = 0;
  std::int32_t zStep = 0;
  std::int32_t startFreq = 0;
  std::int32_t arbeitsFreq = 0;
  std::int32_t rampenLaenge = 0;
};

// The move the driver makes of a request: its lead axis, clamped frequencies and ramp.
lpt::VektorPlan PlanOf(const VektorfahrtRequest &request);

// A reference run of one axis ('x', 'y', 'z', either case).
struct ReferenzfahrtRequest {
  platform::OutputMode outputMode = platform::OutputMode::phaseLatches;
  char axis = 0;
  std::int32_t refOffset = 0;
  std::int32_t startFreq = 0;
  std::int32_t refFreq = 0;
  std::int32_t rampenLaenge = 0;
};

// Starts `worker` (created suspended) at time-critical priority and waits until `done()`, sleeping
// between looks for what `meanwhile()` (the waiting thread's own work) returns; then joins it and
// shows the error boxes it raised. False when the system gave no thread: the error box says so,
// starting with `notStarted`.
template <typename Done, typename Meanwhile>
bool RunToEnd(platform::Thread &worker, const char *notStarted, Done done, Meanwhile meanwhile) {
  if (!worker.created()) {
    platform::showErrorBox(std::string(notStarted) + " (" + worker.creationError() + ")");
    return false;
  }
  worker.setPriority(platform::ThreadPriority::timeCritical);
  worker.resume();
  while (!done()) {
    std::this_thread::sleep_for(meanwhile());
  }
  worker.join();
  worker.deferredErrorBoxes().show();
  return true;
}

// The driver's output mode byte: 0 latches phase patterns, 1 drives clock and direction.
std::uint8_t OutputModeByte(platform::OutputMode mode);

// The dispatch of a request: unpacked here, once, into the worker's entry points below. False
// only when no worker thread could be started (reported in the error box).
bool Run(const VektorfahrtRequest &request);
bool Run(const ReferenzfahrtRequest &request);

// Runs the vector move on a new worker and returns once it has finished; false only when no
// worker thread could be started (reported in the error box).
bool RunVektorfahrt(std::uint8_t outputMode, std::int32_t xStep, std::int32_t yStep,
                    std::int32_t zStep, std::int32_t startFreq, std::int32_t arbeitsFreq,
                    std::int32_t rampenLaenge);
// Runs the reference run on a new worker and returns once it has finished.
void RunReferenzfahrt(std::uint8_t outputMode, char axis, std::int32_t refOffset,
                      std::int32_t startFreq, std::int32_t refFreq, std::int32_t rampenLaenge);

} // namespace lptt
