// stop_signals.cpp - signal handlers that turn a stop or a Ctrl-Z into the driver's ramp-down.
// Everything a handler touches is a lock-free atomic or a write(2).
#include "stop_signals.h"

#include "lpt/lpt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace commands {
namespace {

std::atomic<int> firstStopSignal{0};
std::atomic<bool> holdRequested{false};
std::atomic<bool> inMotion{false};
int wakeRead = -1;
int wakeWrite = -1;

// First request: ramp down; any further one: stop after the current step.
void EscalateStopRequest() {
  lpt::RequestStop(lpt::PendingStop() == lpt::StopRequest::none ? lpt::StopRequest::rampDown
                                                                : lpt::StopRequest::now);
}

extern "C" void OnStopSignal(int signal) {
  const int savedErrno = errno;
  int none = 0;
  firstStopSignal.compare_exchange_strong(none, signal);
  EscalateStopRequest();
  if (wakeWrite >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
  }
  errno = savedErrno;
}

// Ctrl-Z: hold a running move; with none running, stop at once as the shell expects.
extern "C" void OnSuspendSignal(int) {
  const int savedErrno = errno;
  if (inMotion.load()) {
    holdRequested.store(true);
    EscalateStopRequest();
  } else {
    ::raise(SIGSTOP);
  }
  errno = savedErrno;
}

void Handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

void OpenWakePipe() {
  if (wakeRead >= 0) {
    return;
  }
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = ends[0];
    wakeWrite = ends[1];
  }
}

} // namespace

void InstallStopSignals(StopSignalOptions options) {
  OpenWakePipe();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    Handle(signal, OnStopSignal);
  }
  if (options.feedHold) {
    Handle(SIGTSTP, OnSuspendSignal);
  }
}

int StopSignal() {
  return firstStopSignal.load();
}

int StopSignalDescriptor() {
  return wakeRead;
}

void DrainStopSignals() {
  char bytes[16];
  while (::read(StopSignalDescriptor(), bytes, sizeof bytes) > 0) {
  }
}

bool HoldRequested() {
  return holdRequested.load();
}

void SuspendForHold() {
  ::raise(SIGSTOP);
  holdRequested.store(false);
  if (StopSignal() == 0) {
    lpt::ClearStopRequest();
  }
}

MotionScope::MotionScope() {
  inMotion.store(true);
}

MotionScope::~MotionScope() {
  inMotion.store(false);
}

void testing::ResetStopSignals() {
  firstStopSignal.store(0);
  holdRequested.store(false);
  lpt::ClearStopRequest();
}

} // namespace commands
