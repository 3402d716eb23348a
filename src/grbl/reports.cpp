// reports.cpp - grbl 1.1's reports and listings, from a machine file and a status.
#include "grbl/reports.h"

#include "kdx620_version.h"

#include "motion/planner.h"

#include <cstdio>
#include <string>

namespace grbl {
namespace {

// Every line printed here ends with this carriage return and line feed, the end grbl writes.
constexpr const char *kEnd = "\r\n";
// Lower-case axis names, used to build the machine file's keys such as "axis.y.max_freq".
constexpr const char *kAxisNames[] = {"x", "y", "z"};

// "12.500": three decimals in mm, four in inches, as grbl prints lengths.
std::string Length(double mm, bool inches) {
  // Converts only when inches are asked for, by dividing by kMmPerInch: 25.4 mm prints as "1.0000"
  // in inches and as "25.400" in mm.
  char text[48];
  std::snprintf(text, sizeof text, inches ? "%.4f" : "%.3f", inches ? mm / gcode::kMmPerInch : mm);
  return text;
}

// The three lengths joined x,y,z with commas and no spaces, the form MPos:, WCO:, PRB: and $# use.
std::string Lengths(const gcode::Vec3 &mm, bool inches) {
  return Length(mm.x, inches) + "," + Length(mm.y, inches) + "," + Length(mm.z, inches);
}

// Rounds to no decimals: 11999.6 prints as "12000".
std::string Whole(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// A value the board fixes: printed as an integer, with no key, and not settable for a session.
void Fixed(std::vector<Setting> &settings, int number, double value) {
  settings.push_back({number, value, true, {}, false});
}

// A value the machine file decides: printed with three decimals and carrying the file key that
// sets it.
void FromFile(std::vector<Setting> &settings, int number, double value, std::string key) {
  settings.push_back({number, value, false, std::move(key), false});
}

} // namespace

std::string Welcome() {
  return std::string("Grbl 1.1h ['$' for help]") + kEnd;
}

std::string UnlockHint() {
  return std::string("[MSG:'$H'|'$X' to unlock]") + kEnd;
}

std::string Help() {
  return std::string("[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]") +
         kEnd;
}

// The third [OPT:] field, 128, is kReceiveBufferBytes, the size a character-counting sender counts
// against; the second is the planner's block count passed in.
std::string BuildInfo(std::size_t plannerBlocks) {
  // N: line numbers reported; M: mist coolant (M7); H: homing one axis ($HX).
  return std::string("[VER:1.1h.20190825:kdx620 " KDX620_VERSION "]") + kEnd + "[OPT:NMH," +
         std::to_string(plannerBlocks) + ",128]" + kEnd;
}

std::string StartupLines() {
  return std::string("$N0=") + kEnd + "$N1=" + kEnd;
}

// SettingsText prints in this vector's order, so the push order is the $$ order: $0 to $32, then
// $100 to $132.
std::vector<Setting> SettingsOf(const config::MachineConfig &machine, int reportMask, bool inches) {
  std::vector<Setting> settings;
  const config::AxisConfig &x = machine.axes[config::kAxisX];
  Fixed(settings, 0, 20);  // the strobe's pulse, us
  Fixed(settings, 1, 255); // the motors always hold
  Fixed(settings, 2, 0);
  Fixed(settings, 3, 0);
  Fixed(settings, 4, 0);
  // $5 is the one integer setting that still names a key, since the board's reference level
  // decides it.
  settings.push_back({5, machine.board.reference == config::ReferenceLevel::High ? 1.0 : 0.0, true,
                      "board.reference", false});
  Fixed(settings, 6, 0);
  // $10 and $13 take the session's values, not the file's, and are marked sessionOnly.
  settings.push_back({10, static_cast<double>(reportMask), true, {}, true});
  FromFile(settings, 11, machine.motion.junctionDeviationMm, "motion.junction_deviation_mm");
  FromFile(settings, 12, machine.motion.arcToleranceMm, "motion.arc_tolerance_mm");
  settings.push_back({13, inches ? 1.0 : 0.0, true, {}, true});
  Fixed(settings, 20, 1); // soft limits: always
  Fixed(settings, 21, 1); // the reference input ends a move
  Fixed(settings, 22, 1); // homing, as the machine file says
  Fixed(settings, 23, 7); // every reference run searches downward
  // Both $24 and $25 come from ref_freq converted with the X axis's steps per mm, so they always
  // print the same rate.
  const double refRate = gcode::MmPerMinuteOf(machine.motion.refFreq, x.stepsPerMm);
  FromFile(settings, 24, refRate, "motion.ref_freq");
  FromFile(settings, 25, refRate, "motion.ref_freq");
  Fixed(settings, 26, 0);
  FromFile(settings, 27, gcode::MillimetresOf(x.stepsPerMm, machine.motion.refOffset),
           "motion.ref_offset");
  Fixed(settings, 30, 1000); // pin 14 switches: no speed
  Fixed(settings, 31, 0);
  Fixed(settings, 32, 0);
  // Computed once; the $120 to $122 lambda reads it by reference.
  const motion::PathLimits limits = motion::PathLimitsOf(machine);
  // Per axis, in grbl's order: $100-$102, then $110-$112, ...
  const auto perAxis = [&](int first, const std::string &key, auto valueOf) {
    // The setting number is first plus the axis: for example, $101 is Y's steps per mm.
    for (std::size_t axis = 0; axis < 3; ++axis) {
      FromFile(settings, first + static_cast<int>(axis), valueOf(machine.axes[axis], axis),
               std::string("axis.") + kAxisNames[axis] + "." + key);
    }
  };
  perAxis(100, "steps_per_mm",
          [](const config::AxisConfig &a, std::size_t) { return a.stepsPerMm; });
  perAxis(110, "max_freq", [](const config::AxisConfig &a, std::size_t) {
    return gcode::MmPerMinuteOf(a.maxFreq, a.stepsPerMm);
  });
  perAxis(120, "acceleration_mm_s2", [&limits](const config::AxisConfig &, std::size_t axis) {
    return limits.axes[axis].acceleration;
  });
  // Travel is the span between the two bounds: a min_mm of -10 and a max_mm of 200 give
  // $130=210.000.
  perAxis(130, "min_mm and max_mm",
          [](const config::AxisConfig &a, std::size_t) { return a.maxMm - a.minMm; });
  return settings;
}

std::string SettingsText(const std::vector<Setting> &settings) {
  std::string text;
  for (const Setting &setting : settings) {
    char value[64];
    // A setting of {100, 80, not integer} prints as "$100=80.000".
    std::snprintf(value, sizeof value, setting.integer ? "%.0f" : "%.3f", setting.value);
    text += "$" + std::to_string(setting.number) + "=" + value + kEnd;
  }
  return text;
}

namespace {

// The modal codes in $G's order: motion, work system, plane, units, distance, feed mode, path,
// tool length, spindle, coolant, T, F. grbl's own form always names the work system and the tool
// and leaves out G64, its only path mode besides G61.
std::string ModalCodes(const gcode::ModalState &state, bool grblForm) {
  const std::string motion = gcode::MotionCodeName(state.motion);
  // An empty motion name means no motion mode is in force, which prints as G80.
  std::string text = motion.empty() ? "G80" : motion;
  // Outside grbl's form, the work system is named only when it is not system 1.
  if (grblForm || state.coordinateSystem != 1) {
    text += " " + gcode::CoordinateSystemName(state.coordinateSystem);
  }
  // Any plane other than xy or zx prints as G19.
  text += state.plane == gcode::Plane::xy   ? " G17"
          : state.plane == gcode::Plane::zx ? " G18"
                                            : " G19";
  text += state.inches ? " G20" : " G21";
  text += state.incremental ? " G91" : " G90";
  text += state.inverseTime ? " G93" : " G94";
  // In grbl's form, any path mode besides G61 and G61.1 prints nothing.
  text += state.path == gcode::PathMode::exactStop   ? " G61"
          : state.path == gcode::PathMode::exactPath ? " G61.1"
          : grblForm                                 ? ""
                                                     : " G64";
  if (state.toolLengthOn) {
    text += " G43";
  }
  text += state.spindle == gcode::Spindle::clockwise          ? " M3"
          : state.spindle == gcode::Spindle::counterClockwise ? " M4"
                                                              : " M5";
  if (state.mist) {
    text += " M7";
  }
  if (state.flood) {
    text += " M8";
  }
  // M9 appears only when neither M7 nor M8 is on, so M7 and M8 can both appear.
  if (!state.mist && !state.flood) {
    text += " M9";
  }
  // In grbl's form, T is always printed, even T0.
  if (grblForm || state.tool != 0) {
    text += " T" + std::to_string(state.tool);
  }
  // F is kept in mm/min, so it is divided only when in inches and not in G93: 254 mm/min under G20
  // prints as F10. A missing feed prints as F0.
  const double units = state.inches && !state.inverseTime ? gcode::kMmPerInch : 1;
  return text + " F" + gcode::DecimalText(state.feedMmPerMin.value_or(0) / units);
}

} // namespace

std::string ModalText(const gcode::ModalState &state) {
  std::string text = ModalCodes(state, false);
  // S appears only when the interpreter holds a speed.
  if (state.spindleSpeed) {
    text += " S" + gcode::DecimalText(*state.spindleSpeed);
  }
  return text;
}

std::string ParserState(const gcode::ModalState &modal, double spindleSpeed) {
  // $G always prints S, taken as a whole number from the speed the caller passes.
  return "[GC:" + ModalCodes(modal, true) + " S" + Whole(spindleSpeed) + "]" + kEnd;
}

std::string ProbeLine(const ProbeRecord &probe, bool inches) {
  // Ends ":1" when the probe changed state at that point, and ":0" otherwise.
  return "[PRB:" + Lengths(probe.machineMm, inches) + (probe.touched ? ":1]" : ":0]") + kEnd;
}

std::string Offsets(const gcode::StoredOffsets &stored, const ProbeRecord &probe, bool inches) {
  std::string text;
  const auto line = [&](const std::string &name, const gcode::Vec3 &mm) {
    text += "[" + name + ":" + Lengths(mm, inches) + "]" + kEnd;
  };
  for (std::size_t system = 0; system < 6; ++system) {
    // Index 0 to 5 gives the names G54 to G59.
    line("G5" + std::to_string(4 + system), stored.systems.at(system));
  }
  line("G28", stored.g28);
  line("G30", stored.g30);
  line("G92", stored.g92);
  text += "[TLO:" + Length(stored.toolLengthMm, inches) + "]" + kEnd;
  return text + ProbeLine(probe, inches);
}

std::string StatusReport(const StatusFields &fields) {
  // Fields go in a fixed order: state, position, Bf, Ln, FS, Pn, WCO, Ov, and A only inside Ov.
  std::string text = "<" + fields.state + (fields.machinePosition ? "|MPos:" : "|WPos:") +
                     Lengths(fields.position, fields.inches);
  if (fields.buffer) {
    text +=
        "|Bf:" + std::to_string(fields.buffer->first) + "," + std::to_string(fields.buffer->second);
  }
  if (fields.lineNumber) {
    text += "|Ln:" + std::to_string(*fields.lineNumber);
  }
  char feed[48];
  // In inches the feed keeps one decimal: 254 mm/min prints as "10.0", while in mm it prints as
  // "254".
  std::snprintf(feed, sizeof feed, fields.inches ? "%.1f" : "%.0f",
                fields.inches ? fields.feed / gcode::kMmPerInch : fields.feed);
  text += std::string("|FS:") + feed + "," + Whole(fields.spindle);
  if (!fields.pins.empty()) {
    text += "|Pn:" + fields.pins;
  }
  if (fields.workOffset) {
    text += "|WCO:" + Lengths(*fields.workOffset, fields.inches);
  }
  if (fields.overrides) {
    const auto &[feedOverride, rapid, spindle] = *fields.overrides;
    text += "|Ov:" + std::to_string(feedOverride) + "," + std::to_string(rapid) + "," +
            std::to_string(spindle);
    if (!fields.accessories.empty()) {
      text += "|A:" + fields.accessories;
    }
  }
  return text + ">" + kEnd;
}

void ReportCadence::restart() {
  *this = ReportCadence{};
}

ReportCadence::Due ReportCadence::next(bool moving, const gcode::Vec3 &offset,
                                       const std::array<int, 3> &overrides,
                                       std::string_view accessories) {
  Due due;
  // Due either when the countdown has run out or when the offset changed. After a restart: report
  // 1 sends WCO:, the countdown goes 10 then 9, and WCO: comes again at report 11 while idle.
  due.offset = offsetCountdown_ <= 0 || offset != lastOffset_;
  if (due.offset) {
    lastOffset_ = offset;
    offsetCountdown_ = moving ? 30 : 10;
  }
  --offsetCountdown_;
  const bool overridesDue =
      overridesCountdown_ <= 0 || overrides != lastOverrides_ || accessories != lastAccessories_;
  // When Ov: is due at the same report as WCO:, it is held back. Its last values stay unchanged,
  // so it remains due next report.
  if (overridesDue && !due.offset) {
    due.overrides = true;
    lastOverrides_ = overrides;
    lastAccessories_ = accessories;
    overridesCountdown_ = moving ? 20 : 10;
  }
  if (due.overrides || !overridesDue) {
    // Decrements only when Ov: was sent or was not due. In the trace, report 1 moves 1 to 0 and
    // report 2 sends Ov:.
    --overridesCountdown_; // one due but put off stays due
  }
  return due;
}

} // namespace grbl
