// status.h - what the controller tells its front ends: a snapshot of the machine that any
// thread may take at any time, and the events that need a front end's answer or report an end.
#pragma once

#include "gcode/interpreter.h"
#include "gcode/units.h"
#include "lpt/lpt.h"

#include <array>
#include <cstdint>
#include <string>

namespace machine {

enum class State {
  idle,
  homing,
  jogging,
  running, // a move, a program or a stream
  holding, // a feed hold braking
  held,    // the axes stand after a feed hold; resume goes on
  paused,  // at M0/M1: the operator goes on
  alarm,   // motion in millimetres is refused until the machine is homed or unlocked
};

// "Idle", "Run", ... as the operator reads them.
const char *StateName(State state);

enum class Alarm {
  none,
  positionUnknown, // no axis position known: home, or declare it
  inputStopped,    // the reference input ended a move
  portLost,        // the port did not answer
  homingFailed,    // a reference run found no switch, or the switch did not release
  probeFailed,     // a probing move ended without the probe changing
};

// Why the machine is in alarm, and what to do.
std::string AlarmText(Alarm alarm);

struct Status {
  State state = State::idle;
  Alarm alarm = Alarm::none;
  gcode::StepPoint steps{};       // where the axes stand: from the steps made, not the plan
  std::array<bool, 3> known{};    // each axis's position known
  gcode::Vec3 machineMm;          // the same in machine millimetres (with a machine file)
  gcode::Vec3 workMm;             // in the program's coordinates (the offsets taken off)
  std::uint32_t line = 0;         // the program line running
  double speedMmPerMin = 0;       // along the path, now
  double feedMmPerMin = 0;        // F in force
  gcode::ModalState modal;        // the G-code's modal state in force
  gcode::Vec3 offset;             // every offset in force (G5x, G92, tool length), mm
  int pin14 = 0;                  // 0 low (reset), 1 high (set)
  int feedOverride = 100;         // % of the programmed feeds
  int rapidOverride = 100;        // % of the rapid feed
  double plannedSeconds = 0;      // of the program running, as checked
  double plannedDone = 0;         // of it, done
  bool operationsAtPause = false; // paused in a program: jogging, MDI and probing are taken
};

// How an operation ended.
enum class Outcome {
  done,
  stopped,      // by the operator (a stop, or a stop signal)
  inputStopped, // the reference input ended a move
  failed,       // the port, a worker or a file failed; told in the message or the error box
};

struct Finished {
  Outcome outcome = Outcome::done;
  std::string message;
  lpt::MoveReport report{}; // the steps of the operation's vector moves and reference runs
  std::uint64_t stalls = 0; // a path ran so late that its motors stood and ramped up again
  std::uint32_t line = 0;   // where a program ended
  double seconds = 0;       // in motion, holds and pauses left out
  bool switchedOff = false; // pin 14 switched off, since the program did not end
  std::optional<gcode::Vec3> probedMm; // a probing move: where the probe changed, machine mm
};

struct Event {
  enum class Kind {
    notice,       // something the operator should read ("waiting for E1 ...")
    waitingForE1, // a command waits for input E1
    pause,        // M0/M1, M6 (its text the tool change): the motors hold; resume goes on
    message,      // (MSG,...) as its line runs: `text` for the operator
    held,         // a feed hold has brought the axes to a stand; resume goes on
    alarm,        // the machine went into alarm; `text` says why
    finished,     // the operation ended as `finished` says
    doneAtPause,  // an operation run at a program's pause ended as `finished` says; the pause
                  // goes on
  };
  Kind kind = Kind::notice;
  std::string text;
  std::uint32_t line = 0;
  Finished finished;
};

} // namespace machine
