// protocol_test.cpp - grbl 1.1's protocol in-process: what the receiver makes of a sender's bytes,
// what each line asks for, grbl's numbers for the interpreter's refusals, the reports' text and
// cadence, and a link that streams a long program onto the simulated board without ever waiting.
#include "bench_machine.h"
#include "sim_rig.h"
#include "temp_folder.h"

#include "grbl/link.h"
#include "grbl/protocol.h"
#include "grbl/reports.h"

#include "gcode/interpreter.h"
#include "machine/controller.h"
#include "motion/segments.h"
#include "platform/sim_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kdx620::test {
namespace {

using namespace grbl;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  return lines;
}

TEST(GrblReceiver, PicksRealTimeBytesOutAndCutsLinesAsGrblDoes) {
  const std::string longLine = "G1 X1 (" + std::string(200, 'c') + ") Y" + std::string(75, '1');
  const struct {
    std::string bytes;
    std::vector<std::string> lines; // "!" before a line: refused as too long
    std::string realTime;           // the real-time commands, one letter each
    std::size_t held;               // bytes held after the lines were taken
  } cases[] = {
      {"G0 X1\nG0 Y2\r\n", {"G0 X1", "G0 Y2"}, "", 0},
      {"G0?X1\r?\r\n!~", {"G0X1", ""}, "?\?!~", 0},
      {"(what?)\n", {"(what)"}, "?", 0},
      {"G0 X1\x18Y\x85\n", {"G0 X1Y"}, "rc", 0},
      {"G0\x01\x7f\xff X1\x91\x96\n", {"G0 X1"}, "fh", 0},
      {"G0 X1\nG0 X", {"G0 X1"}, "", 4},
      {longLine + "\n", {longLine}, "", 0},
      {longLine + "1\n", {"!"}, "", 0},
      {std::string(20000, 'G') + "\nG0\n", {"!", "G0"}, "", 0},
  };
  for (const auto &c : cases) {
    Receiver receiver;
    std::string realTime;
    receiver.take(c.bytes, [&realTime](RealTime command) {
      realTime += command == RealTime::statusReport   ? '?'
                  : command == RealTime::feedHold     ? '!'
                  : command == RealTime::cycleStart   ? '~'
                  : command == RealTime::softReset    ? 'r'
                  : command == RealTime::jogCancel    ? 'c'
                  : command == RealTime::feedUpCoarse ? 'f'
                  : command == RealTime::rapidHalf    ? 'h'
                                                      : '*';
    });
    std::vector<std::string> lines;
    while (const auto line = receiver.next()) {
      lines.push_back(line->overflow ? "!" : line->text);
    }
    EXPECT_EQ(lines, c.lines) << c.bytes.substr(0, 40);
    EXPECT_EQ(realTime, c.realTime) << c.bytes.substr(0, 40);
    EXPECT_EQ(receiver.held(), c.held) << c.bytes.substr(0, 40);
  }
}

TEST(GrblReceiver, HoldsWhatIsNotTakenAsTheReceiveBufferFills) {
  Receiver receiver;
  const auto none = [](RealTime) {};
  receiver.take("G0 X1\nG0 X2\n", none);
  EXPECT_EQ(receiver.held(), 12U) << "both lines, their ends included";
  ASSERT_TRUE(receiver.next());
  EXPECT_EQ(receiver.held(), 6U);
  std::string lines;
  for (std::size_t line = 0; line < kHeldBytes / 3 + 10; ++line) {
    lines += "G0\n";
  }
  receiver.take(lines, none);
  EXPECT_EQ(receiver.held(), kHeldBytes) << "no more than it may hold";
  receiver.clear();
  EXPECT_EQ(receiver.held(), 0U);
  EXPECT_FALSE(receiver.next());
}

// A sender that writes far past the buffer: every line it wrote is taken once, in order; those
// that came while the buffer was full are refused, and lines are held again once there is room.
TEST(GrblReceiver, LinesPastTheBufferAreRefusedEachInTurn) {
  Receiver receiver;
  const auto none = [](RealTime) {};
  std::string full;
  for (std::size_t line = 0; line < kHeldBytes / 4; ++line) {
    full += "G0X\n";
  }
  receiver.take(full, none);
  ASSERT_EQ(receiver.held(), kHeldBytes);
  receiver.take(std::string(100000, '\n') + "G1\n", none);
  ASSERT_TRUE(receiver.next()); // room for one more line, and the first byte of the next
  receiver.take("G2\nG3X\n\nG5\n", none);
  EXPECT_EQ(receiver.held(), kHeldBytes);
  std::vector<std::pair<std::string, std::size_t>> runs; // each line taken, "!" refused, in runs
  while (const auto line = receiver.next()) {
    const std::string taken = line->overflow ? "!" : line->text;
    if (runs.empty() || runs.back().first != taken) {
      runs.emplace_back(taken, 0);
    }
    ++runs.back().second;
  }
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"G0X", kHeldBytes / 4 - 1}, {"!", 100001}, {"G2", 1}, {"!", 3}};
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(receiver.held(), 0U);
  receiver.take("G4\n", none);
  EXPECT_EQ(receiver.next()->text, "G4");
}

// What a request is, in a few words, for the table below.
std::string Described(const Request &request) {
  return std::visit(
      [](const auto &asked) -> std::string {
        using Asked = std::decay_t<decltype(asked)>;
        if constexpr (std::is_same_v<Asked, std::monostate>) {
          return "empty";
        } else if constexpr (std::is_same_v<Asked, Gcode>) {
          return "gcode [" + asked.block + "]" +
                 (asked.spindleSpeed ? " S" + std::to_string(int(*asked.spindleSpeed)) : "") +
                 (asked.lineNumber ? " N" + std::to_string(*asked.lineNumber) : "");
        } else if constexpr (std::is_same_v<Asked, Query>) {
          return "query " + std::to_string(static_cast<int>(asked));
        } else if constexpr (std::is_same_v<Asked, Command>) {
          return "command " + std::to_string(static_cast<int>(asked));
        } else if constexpr (std::is_same_v<Asked, Home>) {
          return "home [" + asked.axes + "]";
        } else if constexpr (std::is_same_v<Asked, SetSetting>) {
          char text[64];
          std::snprintf(text, sizeof text, "set %d=%g", asked.number, asked.value);
          return text;
        } else if constexpr (std::is_same_v<Asked, Jog>) {
          std::string text = "jog";
          for (std::size_t axis = 0; axis < 3; ++axis) {
            if (asked.axes.at(axis)) {
              text += " " + std::string(1, "XYZ"[axis]) + std::to_string(int(*asked.axes.at(axis)));
            }
          }
          text += " F" + std::to_string(int(asked.feed));
          text += asked.inches ? (*asked.inches ? " G20" : " G21") : "";
          text += asked.incremental ? (*asked.incremental ? " G91" : " G90") : "";
          return text + (asked.machineCoordinates ? " G53" : "");
        } else {
          return "error:" + std::to_string(static_cast<int>(asked.error));
        }
      },
      request);
}

TEST(GrblLines, EachLineAsksForWhatGrblWouldDo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty"},
      {"  \t", "empty"},
      {"G0 X1", "gcode [G0 X1]"},
      {"M3 S12000 (spindle S1)", "gcode [M3        (spindle S1)] S12000"},
      {"N120 G1 x2 s 500", "gcode [N120 G1 x2      ] S500 N120"},
      {"G1 X#<speed> S-1", "gcode [G1 X#<speed> S-1]"},
      {"$", "query 0"},
      {"$$", "query 1"},
      {" $ # ", "query 2"},
      {"$g", "query 3"},
      {"$I", "query 4"},
      {"$N", "query 5"},
      {"$C", "command 0"},
      {"$X", "command 1"},
      {"$SLP", "command 2"},
      {"$H", "home []"},
      {"$hy", "home [y]"},
      {"$HA", "error:3"},
      {"$110=500.5", "set 110=500.5"},
      {"$10 = 2", "set 10=2"},
      {"$10=-2", "error:4"},
      {"$10=x", "error:2"},
      {"$N0=G20", "error:3"},
      {"$RST=*", "error:3"},
      {"$Q", "error:3"},
      {"$J=G91 X10 Y-5 F500", "jog X10 Y-5 F500 G91"},
      {"$J=G20 G53 Z1 F10 (slow)", "jog Z1 F10 G20 G53"},
      {"$J=X1", "error:22"},
      {"$J=F100", "error:26"},
      {"$J=X1 X2 F100", "error:25"},
      {"$J=G90 G91 X1 F100", "error:21"},
      {"$J=G0 X1 F100", "error:16"},
      {"$J=X1 M3 F100", "error:16"},
      {"$J=X1 F-100", "error:4"},
      {"$J=X F100", "error:2"},
      {"$J=1 F100", "error:1"},
  };
  for (const auto &[line, described] : cases) {
    EXPECT_EQ(Described(ParseLine(line)), described) << line;
  }
}

// The interpreter's own refusals, each given grbl's number; a target outside the soft limits is
// grbl's alarm 2, not an error.
TEST(GrblLines, TheInterpretersRefusalsGetGrblsNumbers) {
  const std::pair<std::string, int> cases[] = {
      {"G0 X1 X2", 25},
      {"G0 G1 X1", 21},
      {"G1 X1", 22},
      {"X1", 31},
      {"G4", 28},
      {"G2 X1 F100", 35},
      {"G1 F-1 X1", 4},
      {"G0 X1.2.3", 2},
      {"G0 X", 2},
      {"G17 I1", 36},
      {"G92", 26},
      {"G5", 20},
      {"G41 D1", 20},
      {"G2 X1 R0.1 F100", 34},
      {"G2 X1 I5 F100", 33},
      {"G4 P-1", 4},
      {"123", 1},
      {"G0 G92 X1", 24},
      {"G2 X2 R1 I1 F10", 34},
      {"G0 X1 Q2", 36},
      {"G1 X1 H2 F10", 36},
  };
  config::MachineConfig machine = bench::BenchMachine();
  for (const auto &[block, number] : cases) {
    gcode::Interpreter interpreter(config::GcodeSettingsFor(machine, {}));
    std::vector<gcode::Op> ops;
    const auto error = interpreter.Execute(block, ops);
    ASSERT_TRUE(error) << block;
    const auto mapped = ErrorOf(error->kind);
    ASSERT_TRUE(mapped) << block << ": " << error->message;
    EXPECT_EQ(static_cast<int>(*mapped), number) << block << ": " << error->message;
  }
  // The machine's own refusals: outside the soft limits (an alarm, no error), a feed too slow to
  // step.
  motion::MoveChecker checker(machine, {0, 0, 0});
  for (const auto &[target, feed, number] :
       {std::tuple{gcode::Vec3{5000, 0, 0}, 100.0, -1}, std::tuple{gcode::Vec3{1, 0, 0}, 1e-9, 22}}) {
    gcode::Op move = gcode::Move{target, feed, false, 1};
    const auto refused = checker.Check(move);
    ASSERT_TRUE(refused) << target.x;
    const auto mapped = ErrorOf(refused->kind);
    EXPECT_EQ(mapped ? static_cast<int>(*mapped) : -1, number) << refused->message;
  }
}

TEST(GrblReports, ParserStateInGrblsOrderAndWords) {
  gcode::ModalState feed;
  feed.motion = gcode::MotionMode::feed;
  feed.feedMmPerMin = 100;
  EXPECT_EQ(ParserState(feed, 0), "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F100 S0]\r\n");
  gcode::ModalState inches;
  inches.plane = gcode::Plane::zx;
  inches.inches = true;
  inches.incremental = true;
  inches.path = gcode::PathMode::exactStop;
  inches.spindle = gcode::Spindle::clockwise;
  inches.mist = true;
  inches.flood = true;
  inches.feedMmPerMin = 12.5 * gcode::kMmPerInch;
  EXPECT_EQ(ParserState(inches, 9000),
            "[GC:G80 G54 G18 G20 G91 G94 G61 M3 M7 M8 T0 F12.5 S9000]\r\n");
  gcode::ModalState rapid;
  rapid.motion = gcode::MotionMode::rapid;
  rapid.coordinateSystem = 2;
  rapid.tool = 3;
  EXPECT_EQ(ParserState(rapid, 0), "[GC:G0 G55 G17 G21 G90 G94 M5 M9 T3 F0 S0]\r\n");
}

TEST(GrblReports, TheMachineFileAsGrblSettings) {
  config::MachineConfig machine = bench::BenchMachine();
  machine.axes[config::kAxisZ].maxMm = 50;
  machine.axes[config::kAxisZ].minMm = -10;
  machine.motion.refFreq = 4000;
  machine.motion.refOffset = 40;
  machine.board.reference = config::ReferenceLevel::Low;
  const std::string listed = SettingsText(SettingsOf(machine, 3, true));
  EXPECT_THAT(LinesOf(listed),
              ElementsAreArray({"$0=20",         "$1=255",        "$2=0",          "$3=0",
                                "$4=0",          "$5=0",          "$6=0",          "$10=3",
                                "$11=0.010",     "$12=0.002",     "$13=1",         "$20=1",
                                "$21=1",         "$22=1",         "$23=7",         "$24=3000.000",
                                "$25=3000.000",  "$26=0",         "$27=0.500",     "$30=1000",
                                "$31=0",         "$32=0",         "$100=80.000",   "$101=80.000",
                                "$102=80.000",   "$110=6000.000", "$111=6000.000", "$112=6000.000",
                                "$120=500.000",  "$121=500.000",  "$122=500.000",  "$130=2000.000",
                                "$131=2000.000", "$132=60.000"}));
}

TEST(GrblReports, AStatusReportWithEveryField) {
  StatusFields fields;
  fields.state = "Run";
  fields.position = {12.5, -3, 0.25};
  fields.buffer = {{498, 100}};
  fields.lineNumber = 120;
  fields.feed = 2999.6;
  fields.spindle = 12000;
  fields.pins = "XZ";
  fields.workOffset = gcode::Vec3{10, 0, -1};
  fields.overrides = {{120, 50, 100}};
  fields.accessories = "S";
  EXPECT_EQ(StatusReport(fields), "<Run|MPos:12.500,-3.000,0.250|Bf:498,100|Ln:120|FS:3000,12000|"
                                  "Pn:XZ|WCO:10.000,0.000,-1.000|Ov:120,50,100|A:S>\r\n");
  fields.machinePosition = false;
  fields.inches = true;
  fields.buffer.reset();
  fields.lineNumber.reset();
  fields.pins.clear();
  fields.workOffset.reset();
  fields.overrides.reset();
  EXPECT_EQ(StatusReport(fields), "<Run|WPos:0.4921,-0.1181,0.0098|FS:118.1,12000>\r\n");
}

// WCO: in the first report and every 10th standing (30th moving) and at once when it changes; Ov:
// in the second and every 10th (20th moving), never beside WCO:.
TEST(GrblReports, TheIntermittentFieldsComeAsGrblSendsThem) {
  ReportCadence cadence;
  std::string seen;
  const auto report = [&](bool moving, const gcode::Vec3 &offset, int feed) {
    const auto due = cadence.next(moving, offset, {feed, 100, 100}, "");
    seen += due.offset && due.overrides ? "B" : due.offset ? "W" : due.overrides ? "O" : ".";
  };
  for (int i = 0; i < 22; ++i) {
    report(false, {}, 100);
  }
  EXPECT_EQ(seen, "WO........WO........WO");
  seen.clear();
  report(false, {1, 0, 0}, 110); // both changed: the offset first, the overrides next
  report(false, {1, 0, 0}, 110);
  for (int i = 0; i < 30; ++i) {
    report(true, {1, 0, 0}, 110);
  }
  EXPECT_EQ(seen, "WO........WO...................O");
}

// A link on the simulated board: a program far longer than the stream holds goes in at once,
// nothing waits for room (the lines wait in the receive buffer instead), a hold taken at an exact
// step and a resume follow, and the board ends where the program says.
class GrblLink : public ::testing::Test, public DriverRig {
protected:
  void SetUp() override {
    ::setenv("KDX620_STATE_DIR", (folder.path() / "state").c_str(), 1);
    board = std::make_shared<platform::SimBoard>(platform::SimConfig{});
    platform::installPortBackend(std::make_unique<platform::SimPortBackend>(board));
    config::MachineConfig machine = bench::BenchMachine();
    machine.board.port = "0xdf88";
    controller = std::make_unique<machine::Controller>(machine::BoardSetup{
        machine, commands::StartUpSettings{}, true, [](const std::string &) {}});
    ASSERT_TRUE(controller->open());
    ASSERT_TRUE(controller->declarePosition({0, 0, 0}));
    link = std::make_unique<Link>(*controller);
    link->connect();
    ASSERT_THAT(link->output(), HasSubstr("Grbl 1.1h"));
    link->output().clear();
  }
  void TearDown() override {
    link.reset();
    controller.reset();
    ::unsetenv("KDX620_STATE_DIR");
  }

  // Goes on until `done` says so (or a minute has passed, a failure).
  template <typename Done> void pumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      controller->waitForEvents(std::chrono::milliseconds(1));
      link->takeEvents();
      link->proceed();
    }
    ASSERT_TRUE(done());
  }

  std::size_t answers(std::string_view answer) const {
    const auto lines = LinesOf(link->output());
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), answer));
  }

  TempFolder folder;
  std::shared_ptr<platform::SimBoard> board;
  std::unique_ptr<machine::Controller> controller;
  std::unique_ptr<Link> link;
};

// A sender that counts characters: never more than the receive buffer unanswered.
TEST_F(GrblLink, AProgramLongerThanTheStreamNeverMakesTheLinkWait) {
  std::vector<std::string> program = {"G1 F6000\n"};
  for (int line = 1; line <= 4000; ++line) {
    program.push_back("X" + std::to_string(line % 2) + " Y" + std::to_string(line / 100) + "\n");
  }
  std::atomic<bool> held{false};
  // At the first lines' steps, where a loaded machine may let the stream run dry as it lands.
  board->setEventListener([&, seen = 0](const platform::SimEvent &) mutable {
    if (++seen == 100) {
      controller->feedHold(); // on the worker: the hold lands at this very step
      held = true;
    }
  });
  std::size_t sent = 0;
  std::size_t answered = 0;
  std::size_t mostHeld = 0;
  std::deque<std::size_t> unanswered; // the lengths of the lines in flight
  std::size_t inFlight = 0;
  const auto sendAndCount = [&] {
    while (sent < program.size() && inFlight + program[sent].size() <= kReceiveBufferBytes) {
      link->receive(program[sent]); // returns at once: a line without room waits in the buffer
      unanswered.push_back(program[sent].size());
      inFlight += program[sent++].size();
      mostHeld = std::max(mostHeld, link->held());
    }
    for (const std::string &line : LinesOf(link->output())) {
      ASSERT_EQ(line, "ok");
      inFlight -= unanswered.front();
      unanswered.pop_front();
      ++answered;
    }
    link->output().clear();
  };
  pumpUntil([&] {
    sendAndCount();
    return held && controller->status().state == machine::State::held;
  });
  // Held, the stream fills; then the lines behind wait in the receive buffer.
  pumpUntil([&] {
    sendAndCount();
    return link->held() > 0;
  });
  EXPECT_LT(answered, program.size());
  // The report before the resume: a report asked with it could find the worker already going.
  link->receive("?");
  EXPECT_EQ(link->output().rfind("<Hold:0|", 0), 0U) << link->output();
  link->output().clear();
  link->receive("~");
  pumpUntil([&] {
    sendAndCount();
    return answered == program.size() && link->standing();
  });
  EXPECT_LE(mostHeld, kReceiveBufferBytes);
  EXPECT_EQ(board->position(0), 0);
  EXPECT_EQ(board->position(1), 40 * 80);
  EXPECT_EQ(board->lostSteps(), 0U);
  link->receive("?");
  EXPECT_EQ(link->output().rfind("<Idle|MPos:0.000,40.000,0.000|Bf:512,128|", 0), 0U);
}

// A sender that writes far more lines than the receive buffer holds and reads nothing: a `?` is
// answered behind what waits, the text kept for it stays bounded, and once it reads, every line
// has its one answer: ok while the buffer had room, error:11 past it.
TEST_F(GrblLink, AFloodNotReadGetsItsReportsAndThenOneAnswerALine) {
  const std::size_t lines = 200000;
  link->receive(std::string(lines, '\n'));
  ASSERT_GE(link->output().size(), kOutputCap) << "lines wait for the sender to read";
  const std::size_t waiting = link->output().size();
  link->receive("?");
  const std::size_t report = link->output().size() - waiting;
  ASSERT_GT(report, 0U);
  EXPECT_EQ(link->output().rfind("<Idle|"), waiting);
  for (int asked = 0; asked < 100; ++asked) {
    link->receive("?");
  }
  EXPECT_LE(link->output().size(), kOutputCap + kReportRoom + report);
  std::map<std::string, std::size_t> answers; // ok and error:N; the reports left out
  while (!link->output().empty()) {
    for (const std::string &line : LinesOf(link->output())) {
      if (line.rfind('<', 0) != 0) {
        ++answers[line];
      }
    }
    link->output().clear(); // read
    link->proceed();
  }
  const std::map<std::string, std::size_t> expected = {{"error:11", lines - kHeldBytes},
                                                       {"ok", kHeldBytes}};
  EXPECT_EQ(answers, expected);
}

// A resume while the hold still brakes is kept: once the axes stand, the program goes on. The
// worker waits at the step that asked for the hold until the resume is in.
TEST_F(GrblLink, AResumeWhileTheHoldBrakesGoesOnOnceTheAxesStand) {
  std::atomic<bool> held{false};
  std::atomic<bool> resumed{false};
  board->setEventListener([&, seen = 0](const platform::SimEvent &) mutable {
    if (++seen == 100) {
      controller->feedHold();
      held = true;
      while (!resumed) {
        std::this_thread::yield();
      }
    }
  });
  link->receive("G1 X40 F6000\n");
  pumpUntil([&] { return held.load(); });
  ASSERT_EQ(controller->status().state, machine::State::holding);
  link->receive("?~");
  EXPECT_EQ(link->output().rfind("ok\r\n<Hold:1|", 0), 0U);
  resumed = true;
  pumpUntil([&] { return link->standing(); });
  EXPECT_EQ(board->position(0), 40 * 80);
  EXPECT_EQ(board->lostSteps(), 0U);
}

} // namespace
} // namespace kdx620::test

TEST(GrblReports, TheModalStateReadsAsGrblReportsIt) {
  gcode::Interpreter interpreter(gcode::GcodeSettings{});
  std::vector<gcode::Op> ops;
  EXPECT_EQ(grbl::ModalText(interpreter.State()), "G80 G17 G21 G90 G94 G64 M5 M9 F0");
  for (const char *block : {"G21 G1 X10 F100", "G20 G18 G91 G61 M4 M7", "M8", "G2 X1 I0.5"}) {
    ASSERT_FALSE(interpreter.Execute(block, ops)) << block;
  }
  // F100 mm/min is 3.937 in/min: F keeps the speed and is told in the units in force.
  EXPECT_EQ(grbl::ModalText(interpreter.State()), "G2 G18 G20 G91 G94 G61 M4 M7 M8 F3.937");
  interpreter.Restart();
  EXPECT_EQ(grbl::ModalText(interpreter.State()), "G80 G17 G21 G90 G94 G64 M5 M9 F0");
  EXPECT_EQ(interpreter.State().position, std::get<gcode::Move>(ops.back()).end)
      << "a new program starts where the machine stands";
}
