// ctl_soak.cpp - kdx620ctl as an unlucky operator drives it: thousands of random commands (home,
// goto, job, mdi, move, status) on one simulated board that lasts between them, each hit now and
// then by a stop, a hold or a kill at a random step. After every command the position kept is
// checked against where the board's motors stand. Prints its figures; exits non-zero when
// anything did not hold.
//
//   ctl_soak [--commands N] [--seed S]
#include "kdx620ctl_run.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kdx620::test::Outcome;
using kdx620::test::Program;
using kdx620::test::Streams;

// This matches max_mm = 40 in MachineText. Mm draws from 1 to 39, so every random target stays one
// millimetre inside each axis's limits.
constexpr double kTravel = 40; // mm on every axis, from 0
// It is passed as the switch position of all three axes on every command run.
constexpr const char *kSwitch = "-400";

// The three axes are identical: 0 to 40 mm at 80 steps per mm, so full travel is 3200 steps.
std::string MachineText() {
  std::string text = "[board]\nport = \"0xdf88\"\nstep_mode = \"half\"\nholding = 20\n"
                     "output = \"phase\"\nreference = \"high\"\nreference_lines = \"single\"\n"
                     "pin14 = \"spindle\"\n";
  for (const char *axis : {"x", "y", "z"}) {
    text += std::string("\n[axis.") + axis +
            "]\nsteps_per_mm = 80\nmin_mm = 0\nmax_mm = 40\nhome_mm = 0\nstart_freq = 2000\n"
            "max_freq = 20000\n";
  }
  return text + "\n[motion]\nrapid_mm_min = 9000\nramp_ms = 20\nref_freq = 8000\n"
                "ref_offset = 25\nacceleration_mm_s2 = 2000\n";
}

// Every Step runs kdx620ctl once against the same machine file, state folder and board.json. The
// kept position and the simulated board therefore carry over from one command to the next, which
// is what Judge compares.
class Soak {
public:
  // The folder is wiped so that a run starts with no kept state and no board file. The same seed
  // draws the same sequence of commands.
  Soak(std::uint64_t seed, const fs::path &folder) : random_(seed), folder_(folder) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(folder_ / "machine.toml") << MachineText();
  }

  // One random command, perhaps with a signal, and its checks.
  void Step() {
    // The weights add up to 100, so about 63 in 100 commands run with no signal.
    const std::string signal = Pick<std::string>(
        {{"", 63}, {"INT", 10}, {"TERM", 5}, {"HUP", 5}, {"TSTP", 12}, {"KILL", 5}});
    std::vector<std::string> arguments = {"--machine", (folder_ / "machine.toml").string(),
                                          "--quiet"};
    Streams streams;
    const std::string what = Command(arguments, streams);
    std::string sim = "KDX620_SIM=state=" + (folder_ / "board.json").string() +
                      ",switch.x=" + kSwitch + ",switch.y=" + kSwitch + ",switch.z=" + kSwitch;
    // The event count at which the board raises the signal is drawn from 1 to 2500.
    if (!signal.empty()) {
      sim += ",signal=" + signal + ",signal.after=" + std::to_string(Uniform(1, 2500));
    }
    Program program(arguments, {"KDX620_STATE_DIR=" + (folder_ / "state").string(), sim}, streams);
    // A TSTP that really stops the program is counted as a hold and continued with SIGCONT so the
    // command can finish. If the program ends before the chosen event, nothing is sent.
    if (signal == "TSTP" && program.waitUntilStopped()) {
      ++held_;
      program.interrupt(SIGCONT);
    }
    const Outcome outcome = program.finish();
    ++counts_[what];
    ++signals_[signal.empty() ? "none" : signal];
    // The label joins the kind and the signal, for example "goto + KILL", so a violation names
    // both.
    Judge(what + (signal.empty() ? "" : " + " + signal), outcome);
  }

  void Print(double seconds) const {
    std::printf("ctl_soak: %llu commands in %.0f s, %llu holds continued; %llu checks of the kept "
                "position against the board, %llu of G54's zero kept, %zu violations\n",
                static_cast<unsigned long long>(commands_), seconds,
                static_cast<unsigned long long>(held_), static_cast<unsigned long long>(checks_),
                static_cast<unsigned long long>(offsetChecks_), violations_.size());
    for (const auto &[what, count] : counts_) {
      std::printf("  %s: %llu\n", what.c_str(), static_cast<unsigned long long>(count));
    }
    for (const auto &[what, count] : signals_) {
      std::printf("  signal %s: %llu\n", what.c_str(), static_cast<unsigned long long>(count));
    }
    for (const std::string &violation : violations_) {
      std::printf("VIOLATION: %s\n", violation.c_str());
    }
  }

  bool Held() const { return violations_.empty(); }

private:
  // This is a weighted draw. For example, with the signal weights, at = 70 leaves 7 after the 63
  // of "" and goes below zero at INT's 10, so INT is picked.
  template <typename T> T Pick(const std::vector<std::pair<T, int>> &weighted) {
    int total = 0;
    for (const auto &entry : weighted) {
      total += entry.second;
    }
    int at = Uniform(0, total - 1);
    for (const auto &entry : weighted) {
      if ((at -= entry.second) < 0) {
        return entry.first;
      }
    }
    return weighted.back().first;
  }

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double Mm() { return std::uniform_real_distribution<double>(1, kTravel - 1)(random_); }
  static std::string Text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
  }
  std::string Point() { return "X" + Text(Mm()) + " Y" + Text(Mm()) + " Z" + Text(Mm()); }

  // A random command's arguments (and its standard input); its kind.
  std::string Command(std::vector<std::string> &arguments, Streams &streams) {
    // While the position is not known (at the start, or after a run that left it unknown), the
    // command is always "home all". Every other kind therefore starts from a homed machine.
    if (!known_) {
      arguments.insert(arguments.end(), {"home", "all"});
      return "home";
    }
    // The weights add up to 105.
    const std::string kind = Pick<std::string>({{"home", 3},
                                                {"goto", 25},
                                                {"job", 27},
                                                {"mdi", 20},
                                                {"move", 15},
                                                {"status", 10},
                                                {"offsets", 5}});
    if (kind == "home") {
      // This homes a single random axis.
      arguments.insert(arguments.end(), {"home", std::string(1, "xyz"[Uniform(0, 2)])});
    } else if (kind == "goto") {
      arguments.insert(arguments.end(), {"goto", Text(Mm()), Text(Mm()), Text(Mm()), "--feed",
                                         std::to_string(Uniform(300, 9000))});
    } else if (kind == "job" || kind == "mdi") {
      const fs::path file = folder_ / (kind + ".ngc");
      std::ofstream(file) << RandomProgram();
      if (kind == "job") {
        arguments.insert(arguments.end(), {"job", file.string()});
      } else {
        arguments.push_back("mdi");
        streams.stdinPath = file.string();
      }
    } else if (kind == "offsets") {
      // G54's zero somewhere: kept whatever comes after it, a kill among them.
      std::array<double, 3> zero{};
      // Each value is Mm() - 20, so it lies between -19 and 19. The zero is stored from the
      // printed text through stod, so the later check compares against the 3-decimal value that
      // was actually sent, not the unrounded draw.
      std::string block = "G10 L2 P1";
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::string value = Text(Mm() - kTravel / 2);
        zero[axis] = std::stod(value);
        block += std::string(" ") + "XYZ"[axis] + value;
      }
      const fs::path file = folder_ / "offsets.ngc";
      std::ofstream(file) << block << "\n";
      arguments.push_back("mdi");
      streams.stdinPath = file.string();
      // This only remembers what was asked. JudgeOffsets adopts it only if the command exits with
      // 0.
      offsetsAsked_ = zero;
    } else if (kind == "move") {
      // Three random integers from -300 to 300, one per axis.
      arguments.insert(arguments.end(),
                       {"move", std::to_string(Uniform(-300, 300)),
                        std::to_string(Uniform(-300, 300)), std::to_string(Uniform(-300, 300))});
    } else {
      arguments.insert(arguments.end(), {"status"});
    }
    return kind;
  }

  // A few random lines: rapids, feeds, a circle that stays inside, a dwell, now and then a bad
  // block.
  std::string RandomProgram() {
    std::string program = "G21 G90\n";
    // Each program has 1 to 6 randomly chosen pieces after the G21 G90 header.
    for (int line = Uniform(1, 6); line > 0; --line) {
      switch (Uniform(0, 5)) {
      case 0:
        program += "G0 " + Point() + "\n";
        break;
      case 1:
        program += "G1 F" + std::to_string(Uniform(300, 9000)) + " " + Point() + "\n";
        break;
      case 2: {
        // The full circle starts at (x + r, y) with I = -r, so its centre is (x, y). With x and y
        // from 10 to 30 and r up to 8, it spans 2 to 38 mm, which stays within the 0 to 40 mm
        // travel.
        const double radius = std::uniform_real_distribution<double>(1, 8)(random_);
        const double x = std::uniform_real_distribution<double>(10, 30)(random_);
        const double y = std::uniform_real_distribution<double>(10, 30)(random_);
        program +=
            "G0 X" + Text(x + radius) + " Y" + Text(y) + "\nG2 F4000 I" + Text(-radius) + " J0\n";
        break;
      }
      case 3:
        program += "M3\nG4 P0.01\nM5\n";
        break;
      case 4:
        program += "G91 G0 X0.5\nG90\n";
        break;
      default:
        // One in four of these draws writes "G1 X1 Y", whose Y has no value; the rest write a
        // rapid.
        program += Uniform(0, 3) == 0 ? "G1 X1 Y\n" : "G0 " + Point() + "\n";
        break;
      }
    }
    return program;
  }

  // The kept state against the board: once homed, the board stands where the kept position
  // says, counted from where it stood at the home; a killed run leaves the state not known.
  void Judge(const std::string &what, const Outcome &outcome) {
    ++commands_;
    const int code = outcome.exitCode;
    // Allowed codes are 0 to 3, 130 and 128 + SIGKILL. Any other exit, such as death by another
    // signal, is a violation.
    if (code != 0 && code != 1 && code != 2 && code != 3 && code != 130 && code != 128 + SIGKILL) {
      Violation(what, "exit status " + std::to_string(code) + ": " + outcome.err);
    }
    // The state is read by a separate status --json run that uses the same state folder and board
    // file but has no signal.
    const Outcome status = Status();
    nlohmann::json state;
    try {
      state = nlohmann::json::parse(status.out);
    } catch (const std::exception &error) {
      Violation(what, std::string("status --json: ") + error.what() + ": " + status.out);
      known_ = false;
      return;
    }
    // With nothing kept, known_ turns false, so the next command is a full home.
    if (!state.value("kept", false)) {
      known_ = false;
      return;
    }
    JudgeOffsets(what, code, state);
    // The position counts as known only when the phases and all three axes are known.
    known_ =
        state["phases_known"] && state["x"]["known"] && state["y"]["known"] && state["z"]["known"];
    // A killed run must leave the position unknown; a known position after a kill is a violation.
    if (code == 128 + SIGKILL && known_) {
      Violation(what, "a killed run left the position known");
    }
    if (!known_) {
      return; // homed again next, to where the board stood at every home before
    }
    // The offset is the board's motor position minus the kept step count. For example, sim x =
    // 1200 with kept steps 1000 gives 200, and after a goto both move by the same amount, say to
    // 1800 and 1600, so it stays 200.
    std::array<long long, 3> offset{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const char *name = axis == 0 ? "x" : axis == 1 ? "y" : "z";
      offset[axis] = state["sim"][name].get<long long>() - state[name]["steps"].get<long long>();
    }
    // offset_ is not reset when the position becomes unknown, so every home must bring back the
    // same offset. The first check only records it.
    if (offset_ && *offset_ != offset) {
      Violation(what, "the kept position left the board: offset " + std::to_string(offset[0]) +
                          " " + std::to_string(offset[1]) + " " + std::to_string(offset[2]) +
                          ", was " + std::to_string((*offset_)[0]) + " " +
                          std::to_string((*offset_)[1]) + " " + std::to_string((*offset_)[2]));
    }
    offset_ = offset;
    ++checks_;
  }

  // G54's zero is what the last offsets command that ended set, whatever ran or was killed since.
  void JudgeOffsets(const std::string &what, int code, const nlohmann::json &state) {
    // The prefix test matches both "offsets" and "offsets + SIGNAL" labels. Only an offsets run
    // that exited with 0 sets the expected zero.
    if (what.rfind("offsets", 0) == 0 && code == 0) {
      offsets_ = offsetsAsked_;
    }
    if (!offsets_) {
      return;
    }
    const nlohmann::json &kept = state["work_offset_mm"];
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // A missing array or one without three entries counts as a mismatch, just like a differing
      // value.
      if (!kept.is_array() || kept.size() != 3 || kept[axis] != (*offsets_)[axis]) {
        Violation(what, "G54's zero is " + kept.dump() + ", was set to " +
                            nlohmann::json(*offsets_).dump());
        // Checks stop until the next successful offsets command, so one wrong zero gives one
        // violation rather than one per command.
        offsets_ = std::nullopt; // told once
        return;
      }
    }
    ++offsetChecks_;
  }

  // This run passes neither switch settings nor a signal, only the state folder and the board
  // file.
  Outcome Status() const {
    return kdx620::test::RunProgram(
        {"--machine", (folder_ / "machine.toml").string(), "status", "--json"},
        {"KDX620_STATE_DIR=" + (folder_ / "state").string(),
         "KDX620_SIM=state=" + (folder_ / "board.json").string()});
  }

  // commands_ has already been incremented in Judge, so the first command is numbered 1.
  void Violation(const std::string &what, const std::string &why) {
    violations_.push_back("command " + std::to_string(commands_) + " (" + what + "): " + why);
  }

  std::mt19937_64 random_;
  fs::path folder_;
  bool known_ = false;
  std::optional<std::array<long long, 3>> offset_;
  std::array<double, 3> offsetsAsked_{};         // by the offsets command running
  std::optional<std::array<double, 3>> offsets_; // G54's zero as last set
  std::uint64_t offsetChecks_ = 0;
  std::uint64_t commands_ = 0;
  std::uint64_t checks_ = 0;
  std::uint64_t held_ = 0;
  std::map<std::string, std::uint64_t> counts_;
  std::map<std::string, std::uint64_t> signals_;
  std::vector<std::string> violations_;
};

} // namespace

int main(int argc, char **argv) {
  std::uint64_t commands = 10000;
  std::uint64_t seed = 1;
  // Arguments are read in pairs. An unknown flag skips its value with it, a flag with no value
  // after it is ignored, and stoull throws on a value that is not a number.
  for (int at = 1; at + 1 < argc; at += 2) {
    if (std::strcmp(argv[at], "--commands") == 0) {
      commands = std::stoull(argv[at + 1]);
    } else if (std::strcmp(argv[at], "--seed") == 0) {
      seed = std::stoull(argv[at + 1]);
    }
  }
  const auto began = std::chrono::steady_clock::now();
  // Each seed gets its own folder in the temporary directory.
  Soak soak(seed, fs::temp_directory_path() / ("kdx620-ctl-soak-" + std::to_string(seed)));
  for (std::uint64_t command = 0; command < commands; ++command) {
    soak.Step();
    // Progress goes to standard error every 500 commands, so standard output carries only Print's
    // figures.
    if ((command + 1) % 500 == 0) {
      std::fprintf(stderr, "ctl_soak: %llu commands\n",
                   static_cast<unsigned long long>(command + 1));
    }
  }
  soak.Print(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  // The exit status is 1 if any violation was recorded.
  return soak.Held() ? 0 : 1;
}
