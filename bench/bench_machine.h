// bench_machine.h - the machine the path tests and figures use, fixed so that they compare:
// 80 steps/mm on every axis, start 400 and max 8000 steps/s, 500 mm/s^2, junction deviation
// 0.01 mm, ramp 20 ms; so an axis may jump by 5 mm/s and run at 100 mm/s.
#pragma once

#include "config/machine_file.h"

namespace bench {

inline constexpr double kAcceleration = 500; // mm/s^2

inline config::MachineConfig BenchMachine() {
  config::MachineConfig machine;
  for (config::AxisConfig &axis : machine.axes) {
    axis.stepsPerMm = 80;
    axis.minMm = -1000;
    axis.maxMm = 1000;
    axis.startFreq = 400;
    axis.maxFreq = 8000;
  }
  machine.motion.rapidMmPerMin = 6000;
  machine.motion.rampMs = 20;
  machine.motion.accelerationMmS2 = kAcceleration;
  machine.motion.junctionDeviationMm = 0.01;
  return machine;
}

} // namespace bench
