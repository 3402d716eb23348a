// machine_test.cpp - kdx620ctl as a machine controller, in whole runs on a simulated board that
// lasts between them: the state kept per port, the machine file, goto, status, and G-code jobs
// whose end positions are known.
#include "kdx620ctl_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kdx620::test::LastLine;
using kdx620::test::Latches;
using kdx620::test::MachineText;
using kdx620::test::Outcome;
using kdx620::test::Program;
using kdx620::test::RunProgram;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A folder of a test's own: the machine file, what kdx620ctl keeps, the simulated board's state.
class Machine {
public:
  explicit Machine(const std::string &name, const std::string &text = MachineText(),
                   const std::string &switches = "-1000000")
      : folder_(fs::path(::testing::TempDir()) / ("kdx620-machine-" + name)), switches_(switches) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(file()) << text;
  }
  fs::path file() const { return folder_ / "machine.toml"; }
  fs::path path(const std::string &name) const { return folder_ / name; }
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(path(name)) << text;
    return path(name).string();
  }
  std::vector<std::string> environment(const std::string &extraSim = "") const {
    return {"KDX620_STATE_DIR=" + path("state").string(),
            "KDX620_SIM=state=" + path("board.json").string() + ",switch.x=" + switches_ +
                ",switch.y=" + switches_ + ",switch.z=" + switches_ + extraSim};
  }
  Outcome run(std::vector<std::string> arguments, const std::string &extraSim = "") const {
    arguments.insert(arguments.begin(), {"--machine", file().string()});
    return RunProgram(arguments, environment(extraSim));
  }
  nlohmann::json status() const {
    const Outcome outcome = run({"status", "--json"});
    return nlohmann::json::parse(outcome.out.substr(0, outcome.out.find('\n')));
  }

private:
  fs::path folder_;
  std::string switches_;
};

TEST(KeptState, TwoMovesInARowAreOneBoardAndNothingJumpsBetweenThem) {
  const Machine machine("two-moves");
  const auto environment = machine.environment(",log=" + machine.path("second.log").string());
  EXPECT_EQ(LastLine(RunProgram({"move", "3", "0", "0"}, machine.environment()).out),
            "sim: x=3 y=0 z=0 lost=0");
  const Outcome second = RunProgram({"move", "3", "0", "0"}, environment);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(LastLine(second.out), "sim: x=6 y=0 z=0 lost=0");
  // The start-up latched the holding pattern of phase 3, which the board already held.
  const auto latches = Latches(machine.path("second.log").string());
  ASSERT_FALSE(latches.empty());
  EXPECT_EQ(latches.front().axis, 'x');
  EXPECT_EQ(latches.front().pattern, 0x16U);

  const nlohmann::json status = machine.status();
  EXPECT_EQ(status["x"]["steps"], 6);
  EXPECT_EQ(status["x"]["phase"], 6);
  EXPECT_EQ(status["x"]["known"], false) << "never homed";
  EXPECT_EQ(status["phases_known"], true);

  // --fresh starts as the window does: from phase 0, whatever the board holds.
  const Outcome fresh = RunProgram({"--fresh", "move", "3", "0", "0"}, machine.environment());
  EXPECT_NE(LastLine(fresh.out), "sim: x=9 y=0 z=0 lost=0");
}

TEST(KeptState, AStateThatDoesNotFitIsToldAndStartsAsTheWindow) {
  const Machine machine("misfit");
  RunProgram({"move", "3", "0", "0"}, machine.environment());
  const Outcome full = RunProgram({"--full", "move", "1", "0", "0"}, machine.environment());
  EXPECT_EQ(full.exitCode, 0) << full.err;
  EXPECT_THAT(full.err, HasSubstr("is not used: it was kept for another step mode"));

  std::ofstream(machine.path("state") / "sim-0xdf88.json") << "{ damaged";
  const Outcome status = RunProgram({"status"}, machine.environment());
  EXPECT_EQ(status.exitCode, 1) << "a damaged file is no bad input";
  EXPECT_THAT(status.err, HasSubstr("sim-0xdf88.json is damaged"));
  const Outcome damaged = RunProgram({"move", "1", "0", "0"}, machine.environment());
  EXPECT_EQ(damaged.exitCode, 0) << damaged.err;
  EXPECT_THAT(damaged.err, HasSubstr("sim-0xdf88.json is damaged"));
}

// Within a script the run knows more than the state file, which says "not known" until the
// run ends: status and a job's dry run take what the run knows.
TEST(KeptState, AScriptsStatusAndDryRunSeeWhatTheScriptDid) {
  const Machine machine("script-status", MachineText(), "-40");
  const std::string script = machine.write("home.txt", "home all\nstatus --json\njob " +
                                                           machine.write("a.ngc", "G0 X2 Y1\n") +
                                                           " --dry-run\ngoto 1 1 1\n");
  const Outcome outcome = machine.run({"script", script});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const std::string json = outcome.out.substr(outcome.out.find('{'));
  const nlohmann::json status = nlohmann::json::parse(json.substr(0, json.find('\n')));
  EXPECT_EQ(status["x"]["known"], true);
  EXPECT_EQ(status["phases_known"], true);
  EXPECT_EQ(machine.status()["x"]["steps"], 80) << "the goto after the dry run went";
}

// A run killed after a port change leaves that port's state not known, as one killed without.
TEST(KeptState, AKilledRunLeavesThePortItDroveNotKnown) {
  const Machine machine("killed");
  RunProgram({"move", "3", "0", "0"}, machine.environment());
  ASSERT_EQ(machine.status()["phases_known"], true);
  Program run({"--quiet", "script", machine.write("long.txt", "port 0xdf88\nmove 100000 0 0\n")},
              machine.environment(",signal=KILL,signal.after=300"));
  EXPECT_EQ(run.finish().exitCode, 128 + SIGKILL);
  const nlohmann::json status = machine.status();
  EXPECT_EQ(status["phases_known"], false);
  EXPECT_EQ(status["x"]["known"], false);
}

// A kill forgets where the motors stand, never where the work is: the offsets and the stored G28
// position set before it are kept, also through a start-up that asks for --fresh.
TEST(KeptState, AKilledJobKeepsTheOffsetsAndStoredPositions) {
  const Machine machine("killed-offsets");
  kdx620::test::Streams streams;
  streams.stdinPath = machine.write("offsets.txt", "G10 L2 P1 X5 Y6 Z1\nG0 X20 Y10 Z2\nG28.1\n"
                                                   "G92 Z0\n");
  const Outcome set =
      RunProgram({"--machine", machine.file().string(), "mdi", "--here", "0", "0", "0"},
                 machine.environment(), streams);
  ASSERT_EQ(set.exitCode, 0) << set.err;
  const nlohmann::json before = machine.status();
  ASSERT_EQ(before["work_offset_mm"], nlohmann::json::array({5.0, 6.0, 1.0}));
  const std::string job = machine.write("long.ngc", "G0 X0\nG1 X30 F600\n");
  for (const char *start : {"", "--fresh"}) {
    SCOPED_TRACE(start);
    std::vector<std::string> arguments = {"--machine", machine.file().string(), "--quiet"};
    if (*start != '\0') {
      arguments.emplace_back(start);
    }
    arguments.insert(arguments.end(), {"job", job, "--here", "0", "0", "0"});
    Program killed(arguments, machine.environment(",signal=KILL,signal.after=300"));
    EXPECT_EQ(killed.finish().exitCode, 128 + SIGKILL);
    const nlohmann::json after = machine.status();
    EXPECT_EQ(after["x"]["known"], false);
    for (const char *kept : {"work_offset_mm", "g92_offset_mm", "tool", "coordinate_system"}) {
      EXPECT_EQ(after[kept], before[kept]) << kept;
    }
  }
  // G28 goes to the position G28.1 stored: work 20 10 2 in G54 at 5 6 1.
  streams.stdinPath = machine.write("home.txt", "G28\n");
  const Outcome home =
      RunProgram({"--machine", machine.file().string(), "mdi", "--here", "0", "0", "0"},
                 machine.environment(), streams);
  EXPECT_THAT(home.out, HasSubstr("machine 25.000 16.000 3.000 mm")) << home.err;
}

// After a kill the phases are not known, so a start-up latches the window's patterns, which may
// turn the motors: a command refused for its input is refused before any start-up.
TEST(KeptState, ACommandRefusedForItsInputLatchesNothing) {
  const Machine machine("refused-early");
  Program killed({"--machine", machine.file().string(), "--quiet", "move", "100000", "0", "0"},
                 machine.environment(",signal=KILL,signal.after=301"));
  ASSERT_EQ(killed.finish().exitCode, 128 + SIGKILL);
  const std::string log = machine.path("refused.log").string();
  const struct {
    std::vector<std::string> arguments;
    const char *told;
  } cases[] = {
      {{"job", machine.write("bad.ngc", "G0 X1 X2\n"), "--here", "0", "0", "0"}, "X twice"},
      {{"job", machine.write("far.ngc", "G0 X500\n"), "--here", "0", "0", "0"}, "outside"},
      {{"goto", "1", "1", "1"}, "not known"},
      {{"mdi"}, "not known"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), {"--machine", machine.file().string()});
    const Outcome refused = RunProgram(arguments, machine.environment(",log=" + log));
    EXPECT_EQ(refused.exitCode, 2) << c.arguments[0];
    EXPECT_THAT(refused.err, HasSubstr(c.told)) << c.arguments[0];
    EXPECT_TRUE(Latches(log).empty()) << c.arguments[0] << ": nothing latched";
  }
}

TEST(MachineFile, AnErrorNamesFileLineAndKeyAndNothingMoves) {
  const Machine machine("bad-file", MachineText("", 70000));
  const Outcome outcome = machine.run({"move", "3", "0", "0"});
  EXPECT_EQ(outcome.exitCode, 2);
  EXPECT_THAT(outcome.err, HasSubstr(machine.file().string() + ":16: axis.x.max_freq: 70000 is "
                                                               "out of range 1 to 64000"));
  EXPECT_EQ(outcome.out, "");

  // The file counts half steps a millimetre: full steps would make every distance double.
  const Machine halfStep("half-step");
  const Outcome full = halfStep.run({"--full", "move", "3", "0", "0"});
  EXPECT_EQ(full.exitCode, 2);
  EXPECT_THAT(full.err, HasSubstr("--full contradicts step_mode = \"half\""));
  EXPECT_EQ(full.out, "");
}

TEST(MachineFile, HomeSetsTheHomePositionsAndGotoKeepsInsideTheSoftLimits) {
  const Machine machine("home-goto", MachineText(), "-40");
  const Outcome home = machine.run({"home", "all"});
  ASSERT_EQ(home.exitCode, 0) << home.err;
  nlohmann::json status = machine.status();
  for (const char *axis : {"x", "y", "z"}) {
    EXPECT_EQ(status[axis]["known"], true) << axis;
    EXPECT_EQ(status[axis]["mm"], 0.0) << axis;
  }
  const std::string homed = LastLine(home.out);

  const Outcome outside = machine.run({"goto", "250", "10", "1"});
  EXPECT_EQ(outside.exitCode, 2);
  EXPECT_THAT(outside.err, HasSubstr("X 250 lies outside the soft limits of x (0 to 200 mm)"));
  EXPECT_EQ(LastLine(outside.out), homed) << "nothing moved";

  const Outcome inside = machine.run({"goto", "2", "1", "0.5"});
  ASSERT_EQ(inside.exitCode, 0) << inside.err;
  status = machine.status();
  EXPECT_EQ(status["x"]["steps"], 160);
  EXPECT_EQ(status["y"]["steps"], 80);
  EXPECT_EQ(status["z"]["steps"], 40);
}

TEST(MachineFile, GotoAndJobsNeedAKnownPosition) {
  const Machine machine("unknown");
  const Outcome go = machine.run({"goto", "1", "1", "1"});
  EXPECT_EQ(go.exitCode, 2);
  EXPECT_THAT(go.err, HasSubstr("the machine position is not known"));
  const Outcome job = machine.run({"job", machine.write("a.ngc", "G0 X1\n")});
  EXPECT_EQ(job.exitCode, 2);
  EXPECT_THAT(job.err, HasSubstr("--here X Y Z"));
  const Outcome outside =
      machine.run({"job", machine.path("a.ngc").string(), "--here", "0", "-5", "0"});
  EXPECT_EQ(outside.exitCode, 2);
  EXPECT_THAT(outside.err, HasSubstr("--here: Y -5 lies outside the soft limits of y"));
}

// A program, where the machine stands at its start, and where its end must be (mm).
struct JobCase {
  const char *name;
  const char *program;
  double start[3];
  double end[3];
};

const JobCase kJobs[] = {
    {"lines",
     "G21 G90\nG0 X20 Y10\nG1 X35.5 Y12.25 Z3 F9000\nG1 Y30\n",
     {10, 10, 10},
     {35.5, 30, 3}},
    {"incremental", "G91 G1 X5 Y-2 F9000\nX5\nG90 X1\n", {10, 10, 0}, {1, 8, 0}},
    {"G92 offset", "G92 X0 Y0\nG1 X10 Y5 F9000\nG92.1\nG0 X2\n", {20, 20, 0}, {2, 25, 0}},
    {"inch", "G20 G90\nG1 X1 Y0.5 F300\n", {0, 0, 0}, {25.4, 12.7, 0}},
    {"arc XY", "G17 G2 X30 Y20 I5 J0 F9000\n", {20, 20, 5}, {30, 20, 5}},
    {"arc ZX", "G18 G3 X26 Z25 I3 K0 F9000\n", {20, 10, 25}, {26, 10, 25}},
    {"arc YZ", "G19 G2 Y30 Z20 J5 K0 F9000\n", {10, 20, 20}, {10, 30, 20}},
    {"G28 home", "G0 X30\nG28 Y5\n", {10, 10, 10}, {30, 0, 10}},
};

// Every program ends exactly where it says, as a continuous path and segment by segment; the
// simulated board, which started at 0, stands that many steps away.
TEST(Jobs, EndExactlyWhereTheirProgramsSay) {
  for (const bool exactStop : {false, true}) {
    for (const JobCase &c : kJobs) {
      const Machine machine(std::string("job-") + (exactStop ? "exact" : "path"));
      std::vector<std::string> arguments = {"--quiet",
                                            "job",
                                            machine.write("job.ngc", c.program),
                                            "--here",
                                            std::to_string(c.start[0]),
                                            std::to_string(c.start[1]),
                                            std::to_string(c.start[2])};
      if (exactStop) {
        arguments.push_back("--exact-stop");
      }
      const Outcome outcome = machine.run(arguments);
      ASSERT_EQ(outcome.exitCode, 0) << c.name << ": " << outcome.err;
      char at[96];
      std::snprintf(at, sizeof at, "at %.3f %.3f %.3f mm", c.end[0], c.end[1], c.end[2]);
      EXPECT_THAT(outcome.out, HasSubstr(at)) << c.name;
      char sim[96];
      std::snprintf(sim, sizeof sim, "sim: x=%lld y=%lld z=%lld lost=0",
                    std::llround((c.end[0] - c.start[0]) * 80),
                    std::llround((c.end[1] - c.start[1]) * 80),
                    std::llround((c.end[2] - c.start[2]) * 80));
      EXPECT_EQ(LastLine(outcome.out), sim) << c.name << (exactStop ? ", exact stop" : "");
    }
  }
}

TEST(Jobs, ACircleOfTenThousandChordsClosesOnTheStepItBeganOn) {
  // A tolerance this fine cuts a 5 mm circle into some 10,000 chords.
  const Machine machine("circle", MachineText("arc_tolerance_mm = 0.0000002\n"));
  const Outcome outcome =
      machine.run({"--quiet", "job", machine.write("circle.ngc", "G2 X10 Y10 I5 J0 F3000\n"),
                   "--here", "10", "10", "0"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const auto moves = outcome.out.find(" moves");
  ASSERT_NE(moves, std::string::npos);
  EXPECT_GE(std::stoi(outcome.out.substr(outcome.out.rfind(' ', moves - 1) + 1)), 10000);
  EXPECT_EQ(LastLine(outcome.out), "sim: x=0 y=0 z=0 lost=0");
}

TEST(Jobs, AreRefusedWholeBeforeAnythingMoves) {
  const Machine machine("refused");
  const std::string feedless = machine.write("feedless.ngc", "G0 X1\nG1 X10\n");
  const Outcome malformed = machine.run({"job", feedless, "--here", "0", "0", "0"});
  EXPECT_EQ(malformed.exitCode, 2);
  EXPECT_THAT(malformed.err, HasSubstr(feedless + ":2:1: G1 needs a feed"));
  EXPECT_EQ(LastLine(malformed.out), "sim: x=0 y=0 z=0 lost=0");

  const std::string none = machine.path("none.ngc").string();
  const Outcome missing = machine.run({"job", none, "--here", "0", "0", "0"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_THAT(missing.err, HasSubstr("cannot read " + none + ": No such file or directory"));

  // A line of a million characters on the standard input is refused at its line, and is never
  // held whole: the program is read a line at a time.
  kdx620::test::Streams streams;
  streams.stdinPath =
      machine.write("long.ngc", "G0 X1\n" + std::string(1'000'000, 'x') + "\nG0 X2\n");
  const Outcome piped =
      RunProgram({"--machine", machine.file().string(), "job", "-", "--here", "0", "0", "0"},
                 machine.environment(), streams);
  EXPECT_EQ(piped.exitCode, 2);
  EXPECT_THAT(piped.err, HasSubstr("-:2:4097: the line is longer than 4096 characters"));
  EXPECT_EQ(LastLine(piped.out), "sim: x=0 y=0 z=0 lost=0");

  // The arc's far side reaches x = 200 plus a hair: one chord leaves the box, at line 3.
  const std::string arc = machine.write("arc.ngc", "G0 X190 Y50\nG1 X195 F3000\nG2 X195 Y50 "
                                                   "I5.001 J0\n");
  const Outcome outside = machine.run({"job", arc, "--here", "0", "0", "0"});
  EXPECT_EQ(outside.exitCode, 2);
  EXPECT_THAT(outside.err, HasSubstr(arc + ":3: X 200"));
  EXPECT_THAT(outside.err, HasSubstr("lies outside the soft limits of x (0 to 200 mm); nothing "
                                     "moved"));
  EXPECT_EQ(LastLine(outside.out), "sim: x=0 y=0 z=0 lost=0");

  // Just outside is told as written; a sum that reaches the limit but for rounding is inside.
  const Outcome beyond =
      machine.run({"job", machine.write("beyond.ngc", "G0 X200.04\n"), "--here", "0", "0", "0"});
  EXPECT_THAT(beyond.err, HasSubstr("X 200.04 lies outside the soft limits"));
  std::string steps = "G91 G1 F6000\n";
  for (int step = 0; step < 500; ++step) {
    steps += "X0.4\n";
  }
  const Outcome summed = machine.run(
      {"job", machine.write("summed.ngc", steps), "--here", "0", "0", "0", "--dry-run"});
  EXPECT_EQ(summed.exitCode, 0) << summed.err;
}

// A zig-zag of `teeth` teeth 1 mm wide at a slow feed, so that signals land in its middle.
std::string ZigZag(int teeth, int height) {
  std::string program = "G1 F600\n";
  for (int tooth = 0; tooth < teeth; ++tooth) {
    program +=
        "Y" + std::to_string(tooth % 2 == 0 ? height : 0) + " X" + std::to_string(tooth + 1) + "\n";
  }
  return program;
}

// The stop keeps the board's position, and switches off the spindle the program switched on.
TEST(Jobs, CtrlCStopsAJobAndTheKeptPositionIsTheBoards) {
  const Machine machine("ctrl-c");
  Program job({"--machine", machine.file().string(), "--quiet", "job",
               machine.write("zigzag.ngc", "M3\n" + ZigZag(40, 20)), "--here", "0", "0", "0"},
              machine.environment(",signal=INT,signal.after=3000"));
  const Outcome outcome = job.finish();
  EXPECT_EQ(outcome.exitCode, 130) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("job stopped at line "));
  EXPECT_THAT(outcome.out, HasSubstr("pin 14 reset (low): the spindle is off"));
  const std::string sim = LastLine(outcome.out);
  const nlohmann::json status = machine.status();
  char kept[96];
  std::snprintf(kept, sizeof kept, "sim: x=%lld y=%lld z=%lld lost=0",
                status["x"]["steps"].get<long long>(), status["y"]["steps"].get<long long>(),
                status["z"]["steps"].get<long long>());
  EXPECT_EQ(sim, kept);
  EXPECT_EQ(status["sim"]["x"], status["x"]["steps"]) << "the board stands where it is kept";
  EXPECT_EQ(status["x"]["known"], true);
  EXPECT_EQ(status["pin14"], "low");
}

// Ctrl-C as the axes reach a dwell of 1000 s ends it at once, and the move after it never runs:
// in a job, a stream and MDI alike. The board raises the signal at x's 80th step, the last of X1.
TEST(Jobs, CtrlCAtADwellEndsItAndNothingAfterItMoves) {
  const Machine machine("ctrl-c-dwell");
  const std::string program = machine.write("dwell.ngc", "G1 X1 F600\nG4 P1000\nG0 X10\n");
  const struct {
    std::vector<std::string> command;
    const char *told;
  } cases[] = {
      {{"job", program}, "job stopped at line 2: 3 lines, 2 moves"},
      {{"job", program, "--stream"}, "job stopped at line 2"},
      {{"mdi"}, "work 1.000 0.000 0.000, machine 1.000 0.000 0.000 mm"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command.size() == 1 ? "mdi" : c.command.back());
    std::vector<std::string> arguments = {"--machine", machine.file().string(), "--fresh",
                                          "--quiet"};
    arguments.insert(arguments.end(), c.command.begin(), c.command.end());
    arguments.insert(arguments.end(), {"--here", "0", "0", "0"});
    kdx620::test::Streams streams;
    streams.stdinPath = program;
    std::filesystem::remove(machine.path("board.json"));
    const Outcome outcome =
        RunProgram(arguments, machine.environment(",signal=INT,signal.after=83"), streams);
    EXPECT_EQ(outcome.exitCode, 130) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(c.told));
    EXPECT_EQ(LastLine(outcome.out), "sim: x=80 y=0 z=0 lost=0");
  }
}

TEST(Jobs, CtrlZHoldsAJobAndFgFinishesItExactly) {
  const Machine machine("ctrl-z");
  Program job({"--machine", machine.file().string(), "--quiet", "job",
               machine.write("zigzag.ngc", ZigZag(10, 2)), "--here", "0", "0", "0"},
              machine.environment(",signal=TSTP,signal.after=300"));
  ASSERT_TRUE(job.waitUntilStopped());
  job.interrupt(SIGCONT);
  const Outcome outcome = job.finish();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("job held"));
  EXPECT_THAT(outcome.out, HasSubstr("job done: "));
  EXPECT_EQ(LastLine(outcome.out), "sim: x=800 y=0 z=0 lost=0");
}

TEST(Mdi, RunsBlocksAsTheyComeKeepsTheModalStateAndSkipsARefusedOne) {
  const Machine machine("mdi");
  const std::string blocks =
      machine.write("blocks.txt", "G91\nG0 X1\nG0 X1\nG1 F100 X1 Y\nG1 Y2\nG90 G0 Z5\n");
  kdx620::test::Streams streams;
  streams.stdinPath = blocks;
  const Outcome outcome =
      RunProgram({"--machine", machine.file().string(), "mdi", "--here", "0", "0", "0"},
                 machine.environment(), streams);
  EXPECT_EQ(outcome.exitCode, 2) << "a block was refused";
  EXPECT_THAT(outcome.err, HasSubstr("block 4 \"G1 F100 X1 Y\": column 12: Y has no number; "
                                     "nothing changed"));
  EXPECT_THAT(outcome.out, HasSubstr("work 2.000 0.000 0.000, machine 2.000 0.000 0.000 mm"));
  // Block 4 set no feed: block 5's G1 would need one, so it is refused too.
  EXPECT_THAT(outcome.err, HasSubstr("block 5 \"G1 Y2\": column 1: G1 needs a feed"));
  EXPECT_EQ(LastLine(outcome.out), "sim: x=160 y=0 z=400 lost=0");
}

// The coordinate system set in one command is the next one's; the board's motors show where
// the job went.
TEST(Jobs, WorkOffsetsAreKeptBetweenCommandsAndStatusTellsThem) {
  const Machine machine("offsets");
  const std::string blocks = machine.write("blocks.txt", "G10 L2 P2 X5 Y10\nG55\nG92 Z-2\n");
  kdx620::test::Streams streams;
  streams.stdinPath = blocks;
  const Outcome mdi =
      RunProgram({"--machine", machine.file().string(), "mdi", "--here", "0", "0", "0"},
                 machine.environment(), streams);
  ASSERT_EQ(mdi.exitCode, 0) << mdi.err;
  const Outcome job = machine.run({"job", machine.write("job.ngc", "G0 X1 Y1 Z1\nM2\n")});
  ASSERT_EQ(job.exitCode, 0) << job.err;
  EXPECT_EQ(LastLine(job.out), "sim: x=480 y=880 z=240 lost=0") << "G55 and G92 on X1 Y1 Z1";
  const nlohmann::json status = machine.status();
  EXPECT_EQ(status["coordinate_system"], "G54") << "M2 brings G54 back";
  EXPECT_EQ(status["g92_offset_mm"], nlohmann::json::array({0.0, 0.0, 2.0}));
  EXPECT_EQ(status["work_mm"], nlohmann::json::array({6.0, 11.0, 1.0}));
}

// M6 waits for the operator with the tool to insert; a message is told as its line runs.
TEST(Jobs, AToolChangeNamesTheToolAndAMessageIsTold) {
  const Machine machine("toolchange");
  const Outcome outcome = machine.run(
      {"job", machine.write("job.ngc", "G0 X1\n(MSG, change to the 3 mm cutter)\nT2 M6\nG0 X2\n"),
       "--here", "0", "0", "0"});
  EXPECT_EQ(outcome.exitCode, 1) << "no terminal to go on from";
  EXPECT_THAT(outcome.err, HasSubstr("kdx620ctl: message: change to the 3 mm cutter\n"));
  EXPECT_THAT(outcome.err, HasSubstr("kdx620ctl: pause (tool change: insert tool 2; Enter goes "
                                     "on) at line 3, and no terminal to go on from"));
  EXPECT_EQ(LastLine(outcome.out), "sim: x=80 y=0 z=0 lost=0") << "stopped at the tool change";
}

TEST(Jobs, AStreamRunsAsItIsReadAndEndsAtABadLine) {
  const Machine machine("stream");
  const Outcome good = machine.run({"job", "--stream",
                                    machine.write("good.ngc", "G0 X5 Y5\nG1 F1200 X10\nG2 X20 "
                                                              "I5 J0\nG0 Y0\n"),
                                    "--here", "0", "0", "0"});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_THAT(good.out, HasSubstr("job done: 4 lines streamed"));
  EXPECT_EQ(LastLine(good.out), "sim: x=1600 y=0 z=0 lost=0");

  const Outcome bad =
      machine.run({"job", "--stream", machine.write("bad.ngc", "G0 X1\nG0 X2\nG0 X3 X4\nG0 X9\n")});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.err, HasSubstr("bad.ngc:3:7: X twice on one line"));
  EXPECT_THAT(bad.out, HasSubstr("job stopped at line 2: 3 lines streamed"));
  EXPECT_EQ(LastLine(bad.out), "sim: x=160 y=0 z=0 lost=0") << "the lines before it ran";
  const Outcome missing =
      machine.run({"job", "--stream", machine.path("none.ngc").string(), "--here", "0", "0", "0"});
  EXPECT_EQ(missing.exitCode, 2) << "a program that cannot be read, as without --stream";
}

// G20 after G21 changes the units, not the feed's speed; and a one-step move from rest to rest
// plans a finite time.
TEST(Jobs, PlanTheFeedAcrossAUnitChangeAndEveryFiniteMoveFinitely) {
  const Machine machine("units");
  const Outcome units = machine.run({"job", machine.write("units.ngc", "G21 G1 X10 F100\nG20 X1\n"),
                                     "--here", "0", "0", "0", "--dry-run"});
  EXPECT_EQ(units.exitCode, 0) << units.err;
  // 10 mm, then 15.4 mm, both at 100 mm/min: 15.24 s and the ramps.
  EXPECT_THAT(units.out, ::testing::ContainsRegex("planned 15\\.2[0-9] s"));

  const Machine slow("one-step", MachineText("", 20000, 200));
  const Outcome step = slow.run({"job", slow.write("step.ngc", "G21\nG1 X0.0125 F1000\n"), "--here",
                                 "0", "0", "0", "--dry-run"});
  EXPECT_EQ(step.exitCode, 0) << step.err;
  EXPECT_THAT(step.out, ::testing::ContainsRegex("planned 0\\.0[0-9] s")) << "not inf";
}

// The operator's work zero: the axes named take a value where they stand, kept between commands,
// and a job then runs in those coordinates; jogs by an increment stop at a soft limit.
TEST(Operator, ZeroSetsTheWorkZeroThatJobsRunInAndJogsStopAtTheSoftLimits) {
  const Machine machine("zero", MachineText(), "-40");
  EXPECT_THAT(machine.run({"zero"}).err, HasSubstr("the machine position is not known"));
  ASSERT_EQ(machine.run({"home", "all"}).exitCode, 0);
  for (const auto &[axis, mm] : {std::pair{"x", "20"}, {"y", "10"}, {"z", "10"}}) {
    const Outcome jog = machine.run({"jog", axis, mm, "--feed", "3000"});
    ASSERT_EQ(jog.exitCode, 0) << jog.err;
  }
  const Outcome xy = machine.run({"zero", "x", "Y"});
  EXPECT_EQ(xy.exitCode, 0) << xy.err;
  EXPECT_THAT(xy.out, HasSubstr("work 0.000 0.000 10.000, machine 20.000 10.000 10.000 mm"));
  EXPECT_EQ(machine.run({"zero", "z", "5"}).exitCode, 0);
  EXPECT_THAT(machine.run({"status"}).out, HasSubstr("work: 0.0000 0.0000 5.0000 mm in G54"));

  const Outcome job = machine.run({"job", machine.write("w.ngc", "G0 X1 Y2 Z3\n")});
  EXPECT_EQ(job.exitCode, 0) << job.err;
  nlohmann::json status = machine.status();
  EXPECT_EQ(status["x"]["steps"], 21 * 80);
  EXPECT_EQ(status["y"]["steps"], 12 * 80);
  EXPECT_EQ(status["z"]["steps"], 8 * 80);

  const Outcome far = machine.run({"jog", "z", "100"});
  EXPECT_EQ(far.exitCode, 0) << far.err;
  EXPECT_THAT(far.err, HasSubstr("the jog stops at the soft limit of z"));
  EXPECT_EQ(machine.status()["z"]["steps"], 50 * 80) << "at the limit, not beyond";

  for (const auto &words :
       std::vector<std::vector<std::string>>{{"zero", "q"}, {"zero", "1", "x"}}) {
    const Outcome bad = machine.run(words);
    EXPECT_EQ(bad.exitCode, 2) << words[1];
    EXPECT_THAT(bad.err, HasSubstr("name axes (x, y, z), then at most one value in mm, last"));
  }
  const Outcome steps = RunProgram({"jog", "x", "1"}, machine.environment());
  EXPECT_EQ(steps.exitCode, 2);
  EXPECT_THAT(steps.err, HasSubstr("jog works in millimetres and needs a machine file"));
}

// Jogging by keys on a terminal: arrows and Page Up/Down, the step chosen with the number keys,
// the position on the screen, a soft limit told and never passed.
TEST(Operator, JogsByKeysOnATerminal) {
  const Machine machine("keys", MachineText(), "-40");
  ASSERT_EQ(machine.run({"home", "all"}).exitCode, 0);
  kdx620::test::TerminalProgram jog({"--machine", machine.file().string(), "jog"},
                                    machine.environment());
  ASSERT_TRUE(jog.waitFor("q or Esc ends")) << jog.tail();
  jog.type("\x1b[C"); // right: x + 1 mm
  ASSERT_TRUE(jog.waitFor("machine 1.000 0.000 0.000 mm")) << jog.tail();
  jog.type("4");
  for (const char *z : {"10", "20", "30", "40", "50"}) {
    jog.type("\x1b[5~"); // Page Up: z + 10 mm
    ASSERT_TRUE(jog.waitFor(std::string("machine 1.000 0.000 ") + z + ".000 mm")) << jog.tail();
  }
  jog.type("\x1b[5~");
  ASSERT_TRUE(jog.waitFor("the jog stops at the soft limit of z")) << jog.tail();
  jog.type("1\x1b[D"); // 0.01 mm left
  ASSERT_TRUE(jog.waitFor("machine 0.988 0.000 50.000 mm")) << jog.tail();
  jog.type("q");
  EXPECT_EQ(jog.finish(), 0) << jog.tail();
  const nlohmann::json status = machine.status();
  EXPECT_EQ(status["x"]["mm"], 0.9875) << "0.01 mm is less than a step (0.0125 mm): one step";
  EXPECT_EQ(status["z"]["steps"], 50 * 80);
}

// Keys during a job on a terminal: + and - change the feed override by 10 %, 0 sets it back,
// space holds and goes on, Esc stops as Ctrl-C does.
TEST(Operator, KeysDuringAJobOverrideHoldAndStop) {
  const Machine machine("job-keys");
  kdx620::test::TerminalProgram job({"--machine", machine.file().string(), "job",
                                     machine.write("long.ngc", "G1 X100 F120\n"), "--here", "0",
                                     "0", "0"},
                                    machine.environment());
  ASSERT_TRUE(job.waitFor("feed 100 %")) << job.tail();
  for (const auto &[key, shown] : {std::pair{"+", "feed 110 %"},
                                   {"-", "feed 100 %"},
                                   {"-", "feed 90 %"},
                                   {"0", "feed 100 %"}}) {
    job.type(key);
    ASSERT_TRUE(job.waitFor(shown)) << key << job.tail();
  }
  job.type(" ");
  ASSERT_TRUE(job.waitFor("held; the motors hold their position; space goes on")) << job.tail();
  job.type(" ");
  ASSERT_TRUE(job.waitFor("feed 100 %")) << job.tail();
  job.type("\x1b");
  EXPECT_EQ(job.finish(), 130) << job.tail();
  EXPECT_THAT(job.seen(), HasSubstr("job stopped at line 1"));
  const double x = machine.status()["x"]["mm"];
  EXPECT_GT(x, 0);
  EXPECT_LT(x, 100);
}

// A tool change on a terminal: at M6 the jog keys move, z makes Z's work zero where it stands,
// Enter goes on, and the rest of the program runs in that zero.
TEST(Operator, AtAToolChangeTheKeysJogAndZeroAndTheJobGoesOnInTheNewZero) {
  const Machine machine("tool-change");
  kdx620::test::TerminalProgram job(
      {"--machine", machine.file().string(), "job",
       machine.write("change.ngc", "G0 Z20\nG0 X5\nT2 M6\nG0 Z1\nG0 X10\n"), "--here", "0", "0",
       "0"},
      machine.environment());
  ASSERT_TRUE(job.waitFor("tool change: insert tool 2; Enter goes on, Ctrl-C stops")) << job.tail();
  ASSERT_TRUE(job.waitFor("x, y, z: work zero here; Enter goes on, Esc stops")) << job.tail();
  job.type("4\x1b[6~"); // 10 mm steps; Page Down: z - 10 mm
  ASSERT_TRUE(job.waitFor("machine 5.000 0.000 10.000 mm")) << job.tail();
  job.type("z");
  ASSERT_TRUE(job.waitFor("work 5.000 0.000 0.000, machine 5.000 0.000 10.000 mm")) << job.tail();
  job.type("\n");
  EXPECT_EQ(job.finish(), 0) << job.tail();
  const nlohmann::json status = machine.status();
  EXPECT_EQ(status["x"]["steps"], 10 * 80);
  EXPECT_EQ(status["z"]["steps"], 11 * 80) << "Z1 in the zero set at machine z 10";
  EXPECT_THAT(machine.run({"status"}).out, HasSubstr("work: 10.0000 0.0000 1.0000 mm in G54"));
}

// kdx620ctl probe finds a plate to the step, backs off, and makes the plate's top the work zero;
// a job then runs on it.
TEST(Operator, ProbeSetsTheWorkZeroOnAPlate) {
  const Machine machine("probe", MachineText() + "\n[probe]\npin = 15\n", "-40");
  const std::string plate = ",probe.z=970"; // 12.3 mm above the homed z (home sits 14 steps down)
  ASSERT_EQ(machine.run({"home", "all"}, plate).exitCode, 0);
  ASSERT_EQ(machine.run({"jog", "z", "30"}, plate).exitCode, 0);
  const Outcome probe =
      machine.run({"probe", "z", "--depth", "25", "--feed", "1200", "--plate", "1.6"}, plate);
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("probe: z touched at 12.3000 mm (machine)"));
  EXPECT_THAT(probe.out, HasSubstr("work 0.000 0.000 3.600, machine 0.000 0.000 14.300 mm"));
  const Outcome job = machine.run({"job", machine.write("p.ngc", "G0 Z0\n")}, plate);
  ASSERT_EQ(job.exitCode, 0) << job.err;
  EXPECT_EQ(machine.status()["z"]["steps"], std::lround(10.7 * 80))
      << "on the plate's top less 1.6";

  ASSERT_EQ(machine.run({"jog", "z", "20"}, plate).exitCode, 0);
  const Outcome miss = machine.run({"probe", "z", "--depth", "5", "--feed", "1200"}, plate);
  EXPECT_EQ(miss.exitCode, 1);
  EXPECT_THAT(miss.err, HasSubstr("probe: no touch within 5 mm; check the probe and its wiring"));
}

// A run from a line: the lines before it set the modal state and offsets, the approach is told
// and made only when confirmed, and the run ends where the whole program ends.
TEST(Operator, ARunFromALineApproachesSafelyAndEndsWhereTheProgramEnds) {
  const Machine machine("from-line");
  const std::string program = machine.write(
      "p.ngc", "G21 G90 G10 L2 P1 Z10\nG0 Z5\nG0 X10 Y10\nM3 S1000\nG1 Z-1 F300\nG1 X20\n"
               "G1 Y20\nG1 X10\nG0 Z5\nM5\nM2\n");
  const Outcome refused =
      machine.run({"job", program, "--from-line", "7", "--here", "0", "0", "30"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_THAT(refused.out, HasSubstr("from line 7: z up to 50.000 mm, across to x 20.000 y 10.000 "
                                     "at rapid, down to z 9.000 mm at 300 mm/min"));
  EXPECT_THAT(refused.err, HasSubstr("answer on a terminal, or give --yes; nothing moved"));
  EXPECT_EQ(LastLine(refused.out), "sim: x=0 y=0 z=0 lost=0");

  const Outcome from =
      machine.run({"job", program, "--from-line", "7", "--yes", "--here", "0", "0", "30"});
  ASSERT_EQ(from.exitCode, 0) << from.err;
  EXPECT_THAT(from.out, HasSubstr("job done: 11 lines, 6 moves"));
  const nlohmann::json status = machine.status();
  EXPECT_EQ(status["x"]["steps"], 10 * 80);
  EXPECT_EQ(status["y"]["steps"], 20 * 80);
  EXPECT_EQ(status["z"]["steps"], 15 * 80) << "Z5 in G54, whose z is 10";
  EXPECT_EQ(status["pin14"], "low") << "M5 switched off what the approach switched on";

  const Outcome past = machine.run({"job", program, "--from-line", "40", "--yes"});
  EXPECT_EQ(past.exitCode, 2);
  EXPECT_THAT(past.err, HasSubstr("p.ngc:40: the program ends before line 40"));
}

// The machine files init-machine writes, and the example programs that ship with them: each
// machine loads, an existing file is kept, and each program checks once the work zero is set.
TEST(Examples, InitMachineWritesTheExamplesAndTheirProgramsCheck) {
  const Machine folder("examples");
  const struct {
    const char *kind;
    const char *program;
    const char *here; // z where the work's top is
  } cases[] = {{"router", "pocket.ngc", "-30"}, {"engraver", "engrave.ngc", "5"}};
  for (const auto &c : cases) {
    const std::string file = folder.path(std::string(c.kind) + ".toml").string();
    const Outcome init = RunProgram({"init-machine", file, "--kind", c.kind});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    EXPECT_THAT(init.out, HasSubstr(std::string("a small ") + c.kind + "'s settings"));
    const Outcome again = RunProgram({"init-machine", file});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_THAT(again.err, HasSubstr("is there already; kept (--force replaces it)"));

    std::vector<std::string> environment = folder.environment();
    environment.push_back("KDX620_STATE_DIR=" + folder.path(c.kind).string());
    const std::string zero = folder.write("zero.ngc", "G10 L20 P1 X0 Y0 Z0\n");
    const Outcome zeroed =
        RunProgram({"--machine", file, "job", zero, "--here", "0", "0", c.here}, environment);
    ASSERT_EQ(zeroed.exitCode, 0) << zeroed.err;
    const Outcome checked = RunProgram(
        {"--machine", file, "job", std::string(KDX620_EXAMPLES) + "/" + c.program, "--dry-run"},
        environment);
    EXPECT_EQ(checked.exitCode, 0) << c.program << checked.err;
    EXPECT_THAT(checked.out, HasSubstr("end: 0.000 0.000")) << c.program;
  }
}

// A switch that never trips: the reference run gives up after 1.5 times the travel and says so.
TEST(MachineFile, AHomingThatFindsNoSwitchGivesUpAndSaysWhy) {
  const Machine machine("dead-switch", MachineText(), "-100000000");
  const Outcome home = machine.run({"home", "z"});
  EXPECT_EQ(home.exitCode, 1);
  EXPECT_THAT(home.err, HasSubstr("home z: no switch within 75 mm (1.5 x the travel); check the "
                                  "switch and its wiring"));
  EXPECT_EQ(LastLine(home.out), "sim: x=0 y=0 z=-6000 lost=0");
  EXPECT_EQ(machine.status()["z"]["known"], false);
}

} // namespace
