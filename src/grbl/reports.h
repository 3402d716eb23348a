// reports.h - what a grbl 1.1 board prints, as text: the welcome, the status report and when
// it carries its intermittent fields, the settings a machine file makes, $G, $#, $I and the help.
#pragma once

#include "gcode/interpreter.h"
#include "config/machine_file.h"
#include "gcode/units.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grbl {

// The welcome line, after the start and every reset; senders know grbl by it.
std::string Welcome();
// After the welcome when the machine is in alarm (its position not known, say).
std::string UnlockHint();
// $: the commands there are.
std::string Help();
// $I: the version senders check, and this build.
std::string BuildInfo(std::size_t plannerBlocks);
// $N: no start-up lines are kept.
std::string StartupLines();

// One $N=value: what it is, and where it comes from.
struct Setting {
  int number = 0;
  double value = 0;
  bool integer = false;
  // The machine file's key that decides it; empty for what the board fixes or the session sets.
  std::string key;
  bool sessionOnly = false; // $10 and $13: a sender may set them for the session
};

// The settings of a session: the machine file's values in grbl's units, with the report mask
// ($10) and inch reports ($13) the session has set.
std::vector<Setting> SettingsOf(const config::MachineConfig &machine, int reportMask, bool inches);
// $$: every setting, one a line.
std::string SettingsText(const std::vector<Setting> &settings);

// The modal codes as grbl's $G reports them: "G1 G17 G21 G90 G94 G64 M5 M9 F100" (F in the
// units in force).
std::string ModalText(const gcode::ModalState &state);
// $G: the interpreter's modal codes (ModalText) in grbl's order and words, with grbl's G54 when
// no work system is named, and T, F and S.
std::string ParserState(const gcode::ModalState &modal, double spindleSpeed);
// Where the last probing move ended, machine mm, and whether the probe changed there.
struct ProbeRecord {
  gcode::Vec3 machineMm;
  bool touched = false;
};
// "[PRB:x,y,z:1]", as grbl tells it after a probing move and in $#.
std::string ProbeLine(const ProbeRecord &probe, bool inches);
// $#: the offsets: grbl's six work systems (G54 to G59), the G28 and G30 positions, G92's
// offset, the tool length and the last probe.
std::string Offsets(const gcode::StoredOffsets &stored, const ProbeRecord &probe, bool inches);

// What a status report says; the link gathers it.
struct StatusFields {
  std::string state;                                         // Idle, Run, Hold:0, ...
  gcode::Vec3 position;                                        // mm: machine or work, as asked
  bool machinePosition = true;                               // MPos: or WPos:
  std::optional<std::pair<std::size_t, std::size_t>> buffer; // Bf: blocks, bytes free
  std::optional<std::uint32_t> lineNumber;                   // Ln:
  double feed = 0;                                           // mm/min along the path, now
  double spindle = 0;                                        // rpm, as S set it
  std::string pins;                                          // Pn: letters
  std::optional<gcode::Vec3> workOffset;                       // WCO:, mm
  std::optional<std::array<int, 3>> overrides;               // Ov: feed, rapid, spindle
  std::string accessories;                                   // A: letters, with Ov: only
  bool inches = false;                                       // $13: lengths in inches
};

// "<Idle|MPos:0.000,0.000,0.000|Bf:512,128|FS:0,0>".
std::string StatusReport(const StatusFields &fields);

// When a report carries WCO: and Ov:, as grbl sends them: each when it changed, and every so many
// reports (fewer while the machine moves); WCO: in the first report after a reset, Ov: in the
// second, and Ov: never beside WCO: (it waits a report).
class ReportCadence {
public:
  void restart();
  struct Due {
    bool offset = false;
    bool overrides = false;
  };
  Due next(bool moving, const gcode::Vec3 &offset, const std::array<int, 3> &overrides,
           std::string_view accessories);

private:
  int offsetCountdown_ = 0;
  int overridesCountdown_ = 1;
  gcode::Vec3 lastOffset_;
  std::array<int, 3> lastOverrides_{100, 100, 100};
  std::string lastAccessories_;
};

} // namespace grbl
