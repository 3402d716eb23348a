// cli_test.cpp - kdx620ctl: its command lines, and whole runs of the program on the simulated
// board (KDX620_SIM), judged by the board's state it prints last.
#include "cli/arguments.h"
#include "kdx620ctl_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kdx620::test::Holds;
using kdx620::test::LastLine;
using kdx620::test::Latches;
using kdx620::test::Outcome;
using kdx620::test::Program;
using kdx620::test::RunProgram;
using kdx620::test::Streams;

using ::testing::HasSubstr;
using ::testing::Not;

// Splits only on single spaces, skipping runs of them, with no quoting, so no argument here can
// hold a space; "  a  b" gives {"a", "b"}, and the empty line gives no words at all, which the ""
// case relies on to reach "A subcommand is required".
std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
    const auto end = line.find(' ', at);
    words.push_back(line.substr(at, end - at));
    // When no space follows the last word, end is npos, the next find_first_not_of from npos also
    // returns npos, and the loop ends.
    at = end;
  }
  return words;
}

// Each row either parses into an invocation or is refused with its exit code and a piece of the
// message; --help and home --help are refusals with exit code 0 whose text is the help.
TEST(CommandLine, AcceptsGoodLinesAndRefusesBadOnesWithExitCode2) {
  const struct {
    const char *line;
    // For rows with -1 neither exitCode nor message is checked; parsed.text is only printed when
    // the row fails.
    int exitCode; // -1: parses into an invocation
    const char *message;
  } cases[] = {
      {"move 10 -5 3", -1, ""},
      {"--io sim --port lpt2 --full --hold 60 --low-active --e1 --clock-dir move 1 2 3", -1, ""},
      {"--three-lines home z", -1, ""},
      {"move 010 0 0 --start 1 --work 64000 --ramp 60000", -1, ""},
      {"home all --ref-offset -25", -1, ""},
      {"profile 5 0 0 --plot out.svg --run", -1, ""},
      {"--port 0X3bc output reset --quiet", -1, ""},
      {"port LPT2", -1, ""},
      {"port 0xdf87", -1, ""},
      {"move 10 -5", 2, "Z is required"},
      {"move 1.5 0 0", 2, "\"1.5\" is not a decimal integer"},
      {"move 0x10 0 0", 2, "not a decimal integer"},
      {"move 2147483648 0 0", 2, "out of range"},
      {"move 1 0 0 --start 0", 2, "out of range 1 to 64000"},
      {"move 1 0 0 --ramp 60001", 2, "out of range 0 to 60000"},
      {"move 1 0 0 --speed 5", 2, "--speed"},
      {"home w", 2, "w not in"},
      {"output on", 2, "on not in"},
      {"--hold 50 inputs", 2, "50 not in"},
      {"--port 0x10000 inputs", 2, "neither lpt1, lpt2 nor a hexadecimal address"},
      {"port lpt3", 2, "neither lpt1, lpt2 nor a hexadecimal address"},
      {"port", 2, "PORT is required"},
      {"--io parport inputs", 2, "parport not in"},
      {"--half --full inputs", 2, "excludes"},
      {"profile 1 0 0 --plot out.jpg", 2, "must end in .png or .svg"},
      {"latency --seconds 0", 2, "not in range"},
      {"latency --seconds nan", 2, "\"nan\" is not a number"},
      {"move 1 2 3 4 5", 2, "not expected: 4 5"},
      {"move 1 2 3 --fast --now", 2, "not expected: --fast --now"},
      {"", 2, "A subcommand is required"},
      {"dance", 2, "dance"},
      {"--help", 0, "Subcommands:"},
      {"home --help", 0, "--ref-offset"},
  };
  // Every line goes through the same Words splitting, so each case is written exactly as a shell
  // would pass its words.
  for (const auto &c : cases) {
    const cli::Parsed parsed = cli::ParseArguments(Words(c.line));
    if (c.exitCode < 0) {
      EXPECT_TRUE(parsed.invocation.has_value()) << c.line << ": " << parsed.text;
      continue;
    }
    EXPECT_FALSE(parsed.invocation.has_value()) << c.line;
    EXPECT_EQ(parsed.exitCode, c.exitCode) << c.line;
    // HasSubstr lets a row pin just the telling part of a message, such as the option name or the
    // range.
    EXPECT_THAT(parsed.text, HasSubstr(c.message)) << c.line;
  }
}

// The options before and after the subcommand are mixed on purpose, and LPT1 is given in capitals.
TEST(CommandLine, TakesTheSettingsAsGiven) {
  const cli::Parsed parsed =
      cli::ParseArguments(Words("--port LPT1 --full --hold 0 move -7 0 9 --start 300 --clock-dir"));
  ASSERT_TRUE(parsed.invocation);
  const auto &board = parsed.invocation->global.board;
  ASSERT_TRUE(board.port);
  // LPT1 comes out as item 0, however it was capitalised.
  EXPECT_EQ(board.port->item, 0);
  EXPECT_EQ(board.fullStep, true);
  // --hold 0 is accepted as item 0, while --hold 50 is refused in the table above.
  EXPECT_EQ(board.holdLevelItem, 0);
  EXPECT_FALSE(board.lowActive) << "not given: the machine file's, or the window's";
  const auto &move = std::get<cli::MoveArgs>(parsed.invocation->command);
  EXPECT_EQ(move.request.xStep, -7);
  EXPECT_EQ(move.request.zStep, 9);
  EXPECT_EQ(move.request.startFreq, 300);
  // --work is not on this line; the test pins the work frequency the parser fills in beside
  // --start 300.
  EXPECT_EQ(move.request.arbeitsFreq, 600);
  // --clock-dir after the command still names the board.
  EXPECT_EQ(board.outputMode, platform::OutputMode::clockDirection);
}

// RunProgram runs the whole program on the simulated board; the last line of its output is the
// board's own count, so it checks the steps independently of what the program reports.
TEST(Kdx620ctl, MovesTheSimulatedMotorsAndEndsWithTheBoardsState) {
  const Outcome outcome = RunProgram({"move", "10", "-5", "3"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("move done; steps made: x=10 y=-5 z=3"));
  EXPECT_THAT(outcome.out, HasSubstr("timing: "));
  EXPECT_EQ(LastLine(outcome.out), "sim: x=10 y=-5 z=3 lost=0");
}

// switch.x=5 makes the reference input active, so the move stops after a single x step and the
// exit code is 3, not 0.
TEST(Kdx620ctl, SaysWhenTheReferenceInputEndedAMoveAndExitsWith3) {
  const Outcome outcome = RunProgram({"move", "10", "0", "0"}, {"KDX620_SIM=switch.x=5"});
  EXPECT_EQ(outcome.exitCode, 3) << outcome.err;
  EXPECT_THAT(outcome.out,
              HasSubstr("move ended early by the active reference input; steps made: x=1"));
  EXPECT_EQ(LastLine(outcome.out), "sim: x=1 y=0 z=0 lost=0");
}

// The simulated board is wired and polarised to match the options --three-lines and --low-active.
TEST(Kdx620ctl, HomesOnThreeReferenceLines) {
  const Outcome outcome = RunProgram({"--three-lines", "--low-active", "home", "z", "--ref-offset",
                                      "3", "--start", "1000", "--ref-freq", "2000"},
                                     {"KDX620_SIM=wiring=three,polarity=low,switch.z=-2"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(LastLine(outcome.out), "sim: x=0 y=0 z=2 lost=0");
}

// With --clock-dir the board counts steps from clock and direction lines instead of phase
// patterns; equal start and work frequencies leave no ramp.
TEST(Kdx620ctl, ClockDirectionMovesAreCountedByTheDecoder) {
  const Outcome outcome =
      RunProgram({"--clock-dir", "move", "-4", "2", "0", "--start", "1000", "--work", "1000"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(LastLine(outcome.out), "sim: x=-4 y=2 z=0 lost=0");
}

TEST(Kdx620ctl, HomesAllAxesAgainstTheirSwitches) {
  const Outcome outcome =
      RunProgram({"home", "all", "--ref-offset", "5", "--start", "1000", "--ref-freq", "2000"},
                 {"KDX620_SIM=switch.x=-3,switch.y=-4,switch.z=-2"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // Each axis ends five half-steps beyond the point where its switch released.
  EXPECT_EQ(LastLine(outcome.out), "sim: x=3 y=2 z=4 lost=0");
}

// The simulated board drives E1 low and holds the x switch, and the command only reports what it
// reads.
TEST(Kdx620ctl, ShowsTheInputsAsTheBoardDrivesThem) {
  const Outcome outcome = RunProgram({"inputs"}, {"KDX620_SIM=e1=0,switch.x=5"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("E1: low"));
  EXPECT_THAT(outcome.out, HasSubstr("reference input: active (status line 7, high-active)"));
  EXPECT_THAT(outcome.out, HasSubstr("status line 7 (pin 11): high"));
  EXPECT_THAT(outcome.out, HasSubstr("status line 4 (pin 13): low"));
}

// Only a prefix of the ramp line is matched, so the row with --ramp 50 pins just its step count,
// 44.
TEST(Kdx620ctl, ReportsTheProfilesOfTheRampExamples) {
  const struct {
    std::vector<std::string> arguments;
    const char *rampLine;
  } cases[] = {
      {{"profile", "1000", "0", "0"}, "ramp steps: 60, slope 6.666667"},
      {{"profile", "1000", "0", "0", "--start", "300", "--work", "900", "--ramp", "50"},
       "ramp steps: 44,"},
      {{"profile", "1000", "0", "0", "--ramp", "1"}, "ramp steps: 0, slope 0.000000"},
      {{"profile", "1000", "0", "0", "--ramp", "2"}, "ramp steps: 1, slope 400.000000"},
      {{"profile", "4", "0", "0"}, "ramp steps: 2, slope 6.666667"},
      {{"profile", "5", "0", "0"}, "ramp steps: 2, slope 6.666667"},
  };
  for (const auto &c : cases) {
    const Outcome outcome = RunProgram(c.arguments);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // arguments[1] is the step count, which names the failing row.
    EXPECT_THAT(outcome.out, HasSubstr(c.rampLine)) << c.arguments[1];
  }
}

// A KDX620_SIM the simulator cannot parse is refused before anything runs, so stdout stays empty,
// without even the final sim line.
TEST(Kdx620ctl, ABadKdx620SimIsAUsageErrorAndMovesNothing) {
  const Outcome outcome = RunProgram({"move", "10", "0", "0"}, {"KDX620_SIM=polarity=up"});
  EXPECT_EQ(outcome.exitCode, 2);
  EXPECT_THAT(outcome.err, HasSubstr("polarity"));
  EXPECT_EQ(outcome.out, "");
}

// The command goes on after an error box, as the window does, but its exit status says that
// not all of it worked: here the board's log could not be written at the end.
TEST(Kdx620ctl, AnErrorBoxMakesTheExitStatusAFailure) {
  // Writing the board's log to /dev/full fails at the end, yet the three steps were still made on
  // the board.
  const Outcome outcome = RunProgram({"move", "3", "0", "0"}, {"KDX620_SIM=log=/dev/full"});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(outcome.err, HasSubstr("F E H L E R: KDX620_SIM: writing the board's log"));
  EXPECT_EQ(LastLine(outcome.out), "sim: x=3 y=0 z=0 lost=0");
}

TEST(Kdx620ctl, StopSignalsRampAMoveDownAndLeaveTheMotorsHolding) {
  const struct {
    int signal;
    const char *name;
  } signals[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};
  // The same checks run for each of the three stop signals; every one must end with exit code 130.
  for (const auto [signal, name] : signals) {
    // One log path is reused for every signal; each run's board writes it anew.
    const std::string log = ::testing::TempDir() + "kdx620ctl-stop.log";
    // The board raises the signal at its 2000th step, well into a move of minutes.
    Program move({"move", "100000", "2000", "0"},
                 {"KDX620_SIM=log=" + log + ",signal=" + name + ",signal.after=2000"});
    // finish waits for the program to end and collects its streams and exit code.
    const Outcome outcome = move.finish();
    EXPECT_EQ(outcome.exitCode, 130) << strsignal(signal) << outcome.err;
    // The steps reported are the steps on the board.
    const std::string last = LastLine(outcome.out);
    ASSERT_THAT(last, ::testing::StartsWith("sim: x=")) << strsignal(signal);
    // Strips "sim: " and everything from " lost", leaving "x=.. y=.. z=..", so the steps the
    // program reports must equal the board's.
    const std::string positions = last.substr(5, last.find(" lost") - 5);
    EXPECT_THAT(outcome.out, HasSubstr("stopped by the operator; steps made: " + positions));
    EXPECT_THAT(last, ::testing::EndsWith("lost=0"));
    const auto latches = Latches(log);
    // At least three latches are needed before end[-3] can be read.
    ASSERT_GE(latches.size(), 3U);
    const auto end = latches.end();
    // The final three latched bytes go to x, y and z in that order, and each must be a holding
    // pattern.
    EXPECT_EQ(std::string({end[-3].axis, end[-2].axis, end[-1].axis}), "xyz");
    EXPECT_TRUE(Holds(end[-3].pattern) && Holds(end[-2].pattern) && Holds(end[-1].pattern))
        << strsignal(signal) << ": the last latched bytes are holding patterns";
  }
}

// Ctrl-Z is a feed hold: the move ramps down, the holding patterns follow, the process stops;
// on fg the rest runs with its ramp and the axes end where the whole move would have put them.
TEST(Kdx620ctl, CtrlZHoldsAMoveAndFgFinishesItExactly) {
  const std::string log = ::testing::TempDir() + "kdx620ctl-hold.log";
  Program move({"move", "3000", "-900", "700", "--start", "1000", "--work", "4000", "--ramp", "50"},
               {"KDX620_SIM=log=" + log + ",signal=TSTP,signal.after=600"});
  // Stops once the TSTP raised at the 600th step has stopped the process.
  ASSERT_TRUE(move.waitUntilStopped());
  // While the process stands stopped the motors must hold: the gap in the board's log.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // SIGCONT stands in for fg, letting the rest of the move run.
  move.interrupt(SIGCONT);
  const Outcome outcome = move.finish();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("held (move)"));
  EXPECT_EQ(LastLine(outcome.out), "sim: x=3000 y=-900 z=700 lost=0");
  // Before the hold's gap the three holding patterns; after it, x steps from the start frequency.
  const auto latches = Latches(log);
  // gap ends as the index of the latch that closes the longest interval between consecutive
  // latches; on a tie the earlier index is kept.
  std::size_t gap = 1;
  for (std::size_t at = 1; at < latches.size(); ++at) {
    const auto length = [&](std::size_t i) {
      return latches[i].microseconds - latches[i - 1].microseconds;
    };
    gap = length(at) > length(gap) ? at : gap;
  }
  // Needs gap > 3 so that gap - 3 is a valid index with the three holding latches before it.
  ASSERT_GT(gap, 3U);
  EXPECT_GT(latches[gap].microseconds - latches[gap - 1].microseconds, 250'000.0);
  EXPECT_EQ(std::string({latches[gap - 3].axis, latches[gap - 2].axis, latches[gap - 1].axis}),
            "xyz");
  EXPECT_TRUE(Holds(latches[gap - 3].pattern) && Holds(latches[gap - 2].pattern) &&
              Holds(latches[gap - 1].pattern));
  // The median of x's first five intervals after it: near 1000 us from the start frequency, where
  // going on at speed would give 250; a step the loaded machine holds up moves one or two
  // intervals, not the median.
  std::vector<double> xSteps;
  // Six x timestamps from the gap onward give five intervals.
  for (std::size_t at = gap; at < latches.size() && xSteps.size() < 6; ++at) {
    if (latches[at].axis == 'x') {
      xSteps.push_back(latches[at].microseconds);
    }
  }
  ASSERT_EQ(xSteps.size(), 6U);
  std::vector<double> intervals;
  for (std::size_t at = 1; at < xSteps.size(); ++at) {
    intervals.push_back(xSteps[at] - xSteps[at - 1]);
  }
  // With five intervals, index 2 after nth_element is their median, so one or two steps delayed by
  // a busy machine cannot move it.
  std::nth_element(intervals.begin(), intervals.begin() + 2, intervals.end());
  // 600 us lies between the 250 us of going on at speed and the 1000 us of the start frequency.
  EXPECT_GT(intervals[2], 600.0) << "the rest starts at 1000 steps/s";
}

TEST(Kdx620ctl, LatencyAndProfileEndOnAStopSignalAndWriteNoPlot) {
  // Sixty seconds is far longer than the test, so only the stop signal can end this run.
  Program latency({"latency", "--seconds", "60"}, {});
  latency.waitUntilItCatches(SIGINT);
  // The signal is sent only after waitUntilItCatches returns, so the exit code 130 and the message
  // come from the program's own handling.
  latency.interrupt(SIGINT);
  const Outcome measured = latency.finish();
  EXPECT_EQ(measured.exitCode, 130);
  EXPECT_THAT(measured.out, HasSubstr("stopped by the operator"));

  const std::string plot = ::testing::TempDir() + "kdx620ctl-stopped.png";
  // The plot is removed first, so the exists check further down tells only about this run.
  std::filesystem::remove(plot);
  // Three million steps with --run keeps the profile busy until the signal arrives.
  Program profile({"profile", "3000000", "0", "0", "--plot", plot, "--run"}, {});
  profile.waitUntilItCatches(SIGTERM);
  profile.interrupt(SIGTERM);
  const Outcome stopped = profile.finish();
  EXPECT_EQ(stopped.exitCode, 130);
  EXPECT_FALSE(std::filesystem::exists(plot));
}

// A plot of any move costs bounded memory and file size: its curves are reduced to a few
// thousand points. Kept the old way, 20 million steps needed some 5 GB.
TEST(Kdx620ctl, PlotsOfLongMovesStayBoundedAndSayTheyAreReduced) {
  const std::string plot = ::testing::TempDir() + "kdx620ctl-long.svg";
  const Outcome outcome = RunProgram({"profile", "20000000", "0", "0", "--plot", plot}, {},
                                     Streams{"", false, 1500000});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "") << "Qt's own warnings do not reach the user";
  // A move of 20 million steps must still give a plot under 2 MB.
  EXPECT_LT(std::filesystem::file_size(plot), 2'000'000U);
  std::ifstream svg(plot);
  const std::string text((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
  // The SVG itself tells that its curves were reduced.
  EXPECT_THAT(text, HasSubstr("20000000 steps, drawn as"));
}

TEST(Kdx620ctl, AFailureIsNeverReportedAsSuccess) {
  const std::string dir = ::testing::TempDir() + "kdx620ctl-failures";
  std::filesystem::create_directories(dir);
  // Each plot format is written to a symlink onto /dev/full, so its write fails and must give exit
  // code 1.
  for (const char *name : {"/full.svg", "/full.png"}) {
    // Removing first lets create_symlink succeed when an earlier run left the link behind.
    std::filesystem::remove(dir + name);
    std::filesystem::create_symlink("/dev/full", dir + name);
    const Outcome plot = RunProgram({"profile", "100", "0", "0", "--plot", dir + name});
    EXPECT_EQ(plot.exitCode, 1) << name;
    EXPECT_THAT(plot.err, HasSubstr("cannot write")) << name;
  }
  const Outcome full = RunProgram({"move", "3", "0", "0"}, {}, Streams{"/dev/full", false, 0});
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_THAT(full.err, HasSubstr("cannot write the output"));
  // Passing a directory as the script is a usage error, exit code 2.
  const Outcome directory = RunProgram({"script", dir});
  EXPECT_EQ(directory.exitCode, 2);
  EXPECT_THAT(directory.err, HasSubstr("is a directory"));
}

// Starting a reference run with the switch already active only warns, and the run still exits 0.
TEST(Kdx620ctl, WarnsBeforeAReferenceRunThatStartsWithTheInputActive) {
  const Outcome outcome =
      RunProgram({"home", "x", "--start", "1000", "--ref-freq", "2000"}, {"KDX620_SIM=switch.x=5"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("warning: the reference input is active before the "
                                     "reference run of x"));
}

// The TERM raised at the 20000th read ends the otherwise endless wait for E1.
TEST(Kdx620ctl, ATerminalSeesTheWaitForE1AndTheStagesOfAReferenceRun) {
  // The board raises SIGTERM at its 20000th read, long into the wait.
  Program waiting({"--e1", "move", "10", "0", "0"},
                  {"KDX620_SIM=e1=0,signal=TERM,signal.reads=20000"}, Streams{"", true, 0});
  // The wait message names E1's pin.
  EXPECT_THAT(waiting.finish().err, HasSubstr("waiting for E1 (pin 13) ..."));

  // A switch 300 steps away at 200 steps/s keeps the run long enough for its stages to be shown.
  const Outcome homing = RunProgram({"home", "z", "--start", "200", "--ref-freq", "400"},
                                    {"KDX620_SIM=switch.z=-300"}, Streams{"", true, 0});
  EXPECT_EQ(homing.exitCode, 0) << homing.err;
  EXPECT_THAT(homing.err, HasSubstr("home z: search,"));
}

// Without the terminal flag in Streams, the wait ends on the signal with exit code 130 and no step
// made.
TEST(Kdx620ctl, CtrlCEndsAnEndlessWaitForE1) {
  Program waiting({"--e1", "move", "10", "0", "0"},
                  {"KDX620_SIM=e1=0,signal=TERM,signal.reads=20000"});
  const Outcome outcome = waiting.finish();
  EXPECT_EQ(outcome.exitCode, 130);
  EXPECT_EQ(LastLine(outcome.out), "sim: x=0 y=0 z=0 lost=0");
}

TEST(Kdx620ctl, RunsAScriptInOneStartUp) {
  const std::string script = ::testing::TempDir() + "kdx620ctl-script.txt";
  std::FILE *file = std::fopen(script.c_str(), "w");
  // The comment line and the blank line must be skipped; the sim line after the first move shows
  // the board between moves.
  std::fputs("# a comment\nmove 8 0 0\n\nmove -3 2 0 --start 1000\noutput set\n", file);
  std::fclose(file);
  const Outcome outcome = RunProgram({"script", script});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("sim: x=8 y=0 z=0 lost=0"));
  // 8 then -3 leaves x at 5, and y at 2.
  EXPECT_EQ(LastLine(outcome.out), "sim: x=5 y=2 z=0 lost=0");

  // Overwrites the same file with a script whose second line is malformed.
  std::FILE *bad = std::fopen(script.c_str(), "w");
  std::fputs("move 8 0 0\nmove 8 zero 0\n", bad);
  std::fclose(bad);
  const Outcome refused = RunProgram({"script", script});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_THAT(refused.err, HasSubstr("line 2"));
  EXPECT_EQ(refused.out, "") << "nothing runs when a line is malformed";
}

TEST(Kdx620ctl, ScriptsTakeAByteOrderMarkAndCommentsAtTheEndOfALine) {
  const std::string script = ::testing::TempDir() + "kdx620ctl-bom.txt";
  // A UTF-8 byte order mark starts the file, and the second comment follows its number with no
  // space.
  std::ofstream(script) << "\xEF\xBB\xBFmove 4 0 0 # four half-steps\nmove 0 2 0#two\n";
  const Outcome outcome = RunProgram({"script", script});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(LastLine(outcome.out), "sim: x=4 y=2 z=0 lost=0");
}

TEST(Kdx620ctl, ScriptsEchoABadLineSafelyAndStopAtTheLineThatFailed) {
  const std::string script = ::testing::TempDir() + "kdx620ctl-bad.txt";
  // The bad line carries an escape sequence and 300 letters, so that both escaping and truncation
  // in the echo are tested.
  std::ofstream(script) << "move 1 0 0\nmove \x1b[2J" << std::string(300, 'A') << "\n";
  const Outcome refused = RunProgram({"script", script});
  EXPECT_EQ(refused.exitCode, 2);
  // The echo shows the escape byte as the text \x1b.
  EXPECT_THAT(refused.err, HasSubstr("line 2: move \\x1b[2JAAA"));
  EXPECT_THAT(refused.err, Not(HasSubstr("\x1b"))) << "no control character reaches the terminal";
  // Fewer than 200 of the 300 letters reach the error output.
  EXPECT_THAT(refused.err, Not(HasSubstr(std::string(200, 'A'))));

  std::ofstream(script) << "move -2 0 0\nmove -10 0 0\nmove 5 0 0\n";
  const Outcome stopped = RunProgram({"script", script}, {"KDX620_SIM=switch.x=-5"});
  EXPECT_EQ(stopped.exitCode, 3);
  EXPECT_THAT(stopped.err, HasSubstr("stopped at line 2: move -10 0 0"));
  EXPECT_EQ(LastLine(stopped.out), "sim: x=-5 y=0 z=0 lost=0") << "line 3 did not run";

  // A profile run would take the port from the script for a simulated board of its own.
  std::ofstream(script) << "move 100 0 0\nprofile 50 0 0 --plot "
                        << ::testing::TempDir() + "kdx620ctl-script.svg --run\n";
  const Outcome profile = RunProgram({"script", script});
  EXPECT_EQ(profile.exitCode, 2);
  EXPECT_THAT(profile.err, HasSubstr("line 2: profile 50 0 0"));
  EXPECT_THAT(profile.err, HasSubstr("profile --run takes a simulated board of its own"));
  EXPECT_EQ(profile.out, "") << "nothing ran";
}

// A script corrects the port mid-run, as an operator in the window would: the board on the new
// port is configured as at the start-up, with its motors held (a rotor never held would only
// align on the first step: x=9) and the reference input the options gave (here low-active:
// were it left at the driver's three lines, the move would end after one step).
TEST(Kdx620ctl, AScriptMovesToAnotherPortMidRun) {
  const std::string script = ::testing::TempDir() + "kdx620ctl-port.txt";
  std::FILE *file = std::fopen(script.c_str(), "w");
  std::fputs("port lpt1\nmove 10 0 0\ninputs\n", file);
  std::fclose(file);
  // The program starts on 0x376 while the simulated board sits at 0x378, so the board only moves
  // once the script's "port lpt1" reaches it.
  const Outcome outcome = RunProgram({"--port", "0x376", "--low-active", "script", script},
                                     {"KDX620_SIM=base=0x378,polarity=low"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // lpt1 is reported as its address 0x378, the base the simulated board was given.
  EXPECT_THAT(outcome.out, HasSubstr("port 0x378\n"));
  EXPECT_THAT(outcome.out, HasSubstr("move done; steps made: x=10 y=0 z=0"));
  EXPECT_THAT(outcome.out, HasSubstr("reference input: inactive (status line 7, low-active)"));
  EXPECT_EQ(LastLine(outcome.out), "sim: x=10 y=0 z=0 lost=0");
}

} // namespace
