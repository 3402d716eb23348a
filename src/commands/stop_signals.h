// stop_signals.h - what SIGINT, SIGTERM, SIGHUP and SIGTSTP do to a running move, so that no
// signal ever leaves a motor standing at running current.
#pragma once

namespace commands {

struct StopSignalOptions {
  // SIGTSTP (Ctrl-Z) during a move is a feed hold: the move ramps down and the caller holds
  // and suspends (SuspendForHold); outside a move the process simply stops. Without it,
  // SIGTSTP keeps its default.
  bool feedHold = false;
};

// SIGINT, SIGTERM and SIGHUP: the first ramps a running move down (and ends a wait for E1),
// a second stops it after the current step. The holding patterns then follow as after any move.
void InstallStopSignals(StopSignalOptions options = {});

// The first stop signal received, or 0.
int StopSignal();

// A descriptor that becomes readable when a stop signal arrives, for an event loop that must
// wake up for it; -1 before InstallStopSignals.
int StopSignalDescriptor();
// Empties that descriptor once poll found it readable (the signal itself is kept in
// StopSignal()).
void DrainStopSignals();

// Whether a feed hold ended the latest move early.
bool HoldRequested();
// After a held move: stops the process (as Ctrl-Z does) until it is continued, then clears the
// hold so that the next move runs. A stop signal during the hold is kept.
void SuspendForHold();

// Marks the time a move runs on the worker, so that Ctrl-Z holds it instead of stopping the
// process under a running motor.
class MotionScope {
public:
  MotionScope();
  ~MotionScope();
  MotionScope(const MotionScope &) = delete;
  MotionScope &operator=(const MotionScope &) = delete;
};

namespace testing {
// Forgets any stop signal and hold received (tests only).
void ResetStopSignals();
} // namespace testing

} // namespace commands
