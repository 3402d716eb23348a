// worker.h - what a job's two step loops share on their worker: a dwell that a stop request
// ends, and starting a worker and waiting for it from the job's thread.
#pragma once

#include "job/runner.h"

#include "platform/error_box.h"
#include "platform/thread.h"

#include <chrono>
#include <string>
#include <thread>

namespace job {

inline constexpr auto kWorkerPollInterval = std::chrono::milliseconds(10);

// A dwell: the motors stand; it sleeps in slices, so that a stop request ends it (stopped).
RunEnd WaitOutDwell(double seconds);

// Starts `worker` at time-critical priority and waits until it is done(), sleeping between looks
// for what `meanwhile` (the job thread's work while the worker runs) returns; then shows the
// worker's error boxes. False when no worker could be started (told in the error box).
template <typename Worker, typename Meanwhile> bool RunToEnd(Worker &worker, Meanwhile meanwhile) {
  if (!worker.created()) {
    platform::showErrorBox("job not started: no worker thread (" + worker.creationError() + ")");
    return false;
  }
  worker.setPriority(platform::ThreadPriority::timeCritical);
  worker.resume();
  while (!worker.done()) {
    std::this_thread::sleep_for(meanwhile());
  }
  worker.join();
  worker.deferredErrorBoxes().show();
  return true;
}

} // namespace job
