// lptt.cpp - the worker's body, and the dispatch that creates, starts and waits for it.
#include "lptt.h"

#include "lpt/lpt.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace lptt {
namespace {

// Between looks at `done`, the waiting thread sleeps this long, so it notices a finished move
// within about one interval.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Creates a suspended worker, lets `fill` give it the move, runs it at time-critical priority and
// polls until it is done.
template <typename Fill> bool RunOnWorker(Fill fill) {
  auto worker = std::make_unique<TlptT>();
  // `fill` runs only on a created worker; an uncreated one goes straight to RunToEnd, which shows
  // the error box and returns false.
  if (worker->created()) {
    fill(*worker);
  }
  // Returns only after the worker has been joined and its deferred error boxes shown, or at once
  // with false when no thread exists.
  return RunToEnd(
      *worker, "Fahrt nicht gestartet: kein Thread",
      [&worker] { return worker->done.load(std::memory_order_acquire); },
      [] { return kPollInterval; });
}

// The reference run on a worker; false when no worker could be started.
bool StartReferenzfahrt(std::uint8_t outputMode, char axis, std::int32_t refOffset,
                        std::int32_t startFreq, std::int32_t refFreq, std::int32_t rampenLaenge) {
  return RunOnWorker([&](TlptT &worker) {
    worker.axis = axis;
    worker.refOffset = refOffset;
    worker.startFreq = startFreq;
    // The worker has no field of its own for the reference frequency, so it travels in
    // arbeitsFreq, and Execute passes it on in that place.
    worker.arbeitsFreq = refFreq;
    worker.rampenLaenge = rampenLaenge;
    worker.isVektorfahrt = false;
    worker.outputMode = outputMode;
  });
}

} // namespace

void TlptT::Execute() {
  done.store(false, std::memory_order_relaxed);
  if (isVektorfahrt) {
    lpt::Vektorfahrt(outputMode, xStep, yStep, zStep, startFreq, arbeitsFreq, rampenLaenge);
  } else {
    lpt::Referenzfahrt(outputMode, axis, refOffset, startFreq, arbeitsFreq, rampenLaenge);
  }
  // This release store pairs with the acquire load in RunOnWorker's `done` check, so the waiting
  // thread sees everything the move wrote before it ends.
  done.store(true, std::memory_order_release);
}

bool RunVektorfahrt(std::uint8_t outputMode, std::int32_t xStep, std::int32_t yStep,
                    std::int32_t zStep, std::int32_t startFreq, std::int32_t arbeitsFreq,
                    std::int32_t rampenLaenge) {
  return RunOnWorker([&](TlptT &worker) {
    worker.xStep = xStep;
    worker.yStep = yStep;
    worker.zStep = zStep;
    worker.startFreq = startFreq;
    worker.arbeitsFreq = arbeitsFreq;
    worker.rampenLaenge = rampenLaenge;
    worker.isVektorfahrt = true;
    worker.outputMode = outputMode;
  });
}

void RunReferenzfahrt(std::uint8_t outputMode, char axis, std::int32_t refOffset,
                      std::int32_t startFreq, std::int32_t refFreq, std::int32_t rampenLaenge) {
  // The result is dropped: a failed start shows up only in the error box.
  StartReferenzfahrt(outputMode, axis, refOffset, startFreq, refFreq, rampenLaenge);
}

std::uint8_t OutputModeByte(platform::OutputMode mode) {
  // Every mode other than phaseLatches maps to 1, the clock/direction byte.
  return mode == platform::OutputMode::phaseLatches ? 0 : 1;
}

// This only plans the move and drives nothing; the request's output mode plays no part here.
lpt::VektorPlan PlanOf(const VektorfahrtRequest &request) {
  return lpt::PlanVektorfahrt(request.xStep, request.yStep, request.zStep, request.startFreq,
                              request.arbeitsFreq, request.rampenLaenge);
}

bool Run(const VektorfahrtRequest &request) {
  return RunVektorfahrt(OutputModeByte(request.outputMode), request.xStep, request.yStep,
                        request.zStep, request.startFreq, request.arbeitsFreq,
                        request.rampenLaenge);
}

bool Run(const ReferenzfahrtRequest &request) {
  return StartReferenzfahrt(OutputModeByte(request.outputMode), request.axis, request.refOffset,
                            request.startFreq, request.refFreq, request.rampenLaenge);
}

} // namespace lptt
