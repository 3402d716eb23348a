// status.cpp - the names of the controller's states and alarms, as the front ends show them.
#include "machine/status.h"

#include <string>

namespace machine {

// Braking after a feed hold reads "Hold:1", standing after it "Hold:0"; a value outside the enum
// falls through to "?".
const char *StateName(State state) {
  switch (state) {
  case State::idle:
    return "Idle";
  case State::homing:
    return "Home";
  case State::jogging:
    return "Jog";
  case State::running:
    return "Run";
  case State::holding:
    return "Hold:1";
  case State::held:
    return "Hold:0";
  case State::paused:
    return "Paused";
  case State::alarm:
    return "Alarm";
  }
  return "?";
}

// Each text says what to check and how to leave the alarm; Alarm::none and any value outside the
// enum end as "no alarm".
std::string AlarmText(Alarm alarm) {
  switch (alarm) {
  case Alarm::positionUnknown:
    return "the machine position is not known: home the machine, or declare where it stands";
  case Alarm::inputStopped:
    return "the reference input ended a move: check the machine, then home it or unlock";
  case Alarm::portLost:
    return "the port does not answer: check the port and the cable, then start again";
  case Alarm::homingFailed:
    return "a reference run found no switch: check the switch and its wiring, then home again";
  case Alarm::probeFailed:
    return "a probing move ended without a touch: check the probe and its wiring, then unlock";
  case Alarm::none:
    break;
  }
  return "no alarm";
}

} // namespace machine
