// serve_test.cpp - `kdx620ctl serve` through a real pseudo-terminal, as a sender drives it:
// a table of exchanges (bytes in, the lines that must come back), each on a fresh simulated board
// that lasts for its row, and where the board's motors stand when serve has ended; and one sender
// at a time on the port.
#include "grbl_port.h"
#include "kdx620ctl_run.h"

#include <sys/capability.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kdx620::test::GrblPort;
using kdx620::test::LastLine;
using kdx620::test::MachineText;
using kdx620::test::Matches;
using kdx620::test::Program;
using kdx620::test::Streams;

constexpr const char *kWelcome = "Grbl 1.1h ['$' for help]";
constexpr const char *kUnlock = "[MSG:'$H'|'$X' to unlock]";
constexpr const char *kOk = "ok";
constexpr const char *kMessage = "[MSG:*]";
// What writing this in a step does instead: close the port and open it again.
constexpr const char *kReopen = "<reopen>";
// Where a homed axis's motor stands, in half-steps from where the board was made (the switches
// at -40, then the pull-off of 25 past the switch's release).
constexpr long kHome = -14;
constexpr long kStepsPerMm = 80;

// Bytes written, then the lines that must come back, in order; `again` writes the bytes anew
// until the one line expected comes (a status report waited for); `skip` passes over the lines
// before the one expected.
struct Step {
  std::string in;
  std::vector<std::string> out;
  bool again = false;
  bool skip = false;
};

Step Until(const std::string &report) {
  return {"?", {report}, true};
}

// A machine position in mm as the board's half-steps, the machine's 0 at `origin`.
std::array<long, 3> At(double x, double y, double z, long origin = 0) {
  const auto steps = [origin](double mm) { return origin + std::lround(mm * kStepsPerMm); };
  return {steps(x), steps(y), steps(z)};
}

// The same once homed.
std::array<long, 3> Homed(double x, double y, double z) {
  return At(x, y, z, kHome);
}

// Unlocked where it stands (grbl's $X): the position counts from the board's 0, no homing needed.
const Step kUnlockStep = {"$X\n", {"[MSG:Caution: Unlocked]", "ok"}};

struct Row {
  const char *name;
  std::vector<Step> steps;
  // Where the board's motors stand at the end (half-steps); nothing: where the last report says.
  std::optional<std::array<long, 3>> board;
  std::string simExtra = "";             // more of KDX620_SIM
  std::string referenceLines = "single"; // the machine file's
  long reportOrigin = 0;                 // where the report's 0 stands on the board
  std::string machineExtra = "";         // more of the machine file
  long addressSpaceKb = 0;               // serve's memory capped (ulimit -v), 0 for no cap
};

std::vector<std::string> SettingsPatterns() {
  std::vector<std::string> lines = {"$0=20"};
  lines.insert(lines.end(), 32, "$*=*");
  lines.insert(lines.end(), {"$132=50.000", kOk});
  return lines;
}

const std::string kLongLine = "G0 X" + std::string(86, '1') + "\n";

// More asked for than serve keeps for a sender that does not read (some 250 KiB of settings).
std::string NeverRead() {
  std::string lines;
  for (int line = 0; line < 600; ++line) {
    lines += "$$\n";
  }
  return lines;
}

// A flood of 16 MiB of empty lines: stored a line each, it would take some 800 MB; serve's
// address space is capped well below that.
constexpr std::size_t kFloodBytes = std::size_t{16} << 20;
constexpr long kFloodAddressSpaceKb = 1 << 19;

std::vector<Row> Rows() {
  return {
      {"a board whose position is not known starts in alarm; homing each axis unlocks it",
       {{"", {kWelcome, kUnlock}},
        {"?", {"<Alarm|MPos:0.000,0.000,0.000|Bf:512,128|FS:0,0|WCO:0.000,0.000,0.000>"}},
        {"G0 X1\n", {"error:9"}},
        {"$J=X1 F100\n", {"error:8"}},
        {"$HX\n", {kOk}},
        {"?", {"<Alarm|MPos:0.000,0.000,0.000|Bf:512,128|FS:0,0|Ov:100,100,100>"}},
        {"$HY\n$HZ\n", {kOk, kOk}},
        {"?", {"<Idle|*"}}},
       Homed(0, 0, 0)},
      {"G-code runs as one stream, each line answered once it is queued",
       {{"", {kWelcome, kUnlock}},
        {"$H\n", {kOk}},
        {"G21 G90\nG0 X10 Y5 Z2\nG1 X20 F3000\nG2 X30 Y5 I5 J0\n", {kOk, kOk, kOk, kOk}},
        Until("<Idle|MPos:30.000,5.000,2.000|Bf:512,128|FS:0,0*")},
       Homed(30, 5, 2)},
      {"every malformed line is refused with grbl's number and changes nothing",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"G0 X1 X2\n", {kMessage, "error:25"}},
        {"G0 G1 X1\n", {kMessage, "error:21"}},
        {"G1 X1\n", {kMessage, "error:22"}},
        {"X1\n", {kMessage, "error:31"}},
        {"G4\n", {kMessage, "error:28"}},
        {"G91 G1 F-1 X1\n", {kMessage, "error:4"}},
        {"G0 X1.2.3\n", {kMessage, "error:2"}},
        {"G5\n", {kMessage, "error:20"}},
        {"123\n", {kMessage, "error:1"}},
        {kLongLine, {"error:11"}},
        {"$Q\n", {"error:3"}},
        {"$J=G0 X1 F100\n", {kMessage, "error:16"}},
        {"$J=X1\n", {kMessage, "error:22"}},
        {"$J=F100\n", {"error:26"}},
        {"$J=X300 F100\n", {"error:15"}},
        {"$100=81\n",
         {"[MSG:$100 comes from the machine file (axis.x.steps_per_mm): change it there]",
          "error:3"}},
        {"$100=80\n", {kOk}},
        {"$SLP\n", {kMessage, "error:3"}},
        {"$RST=$\n", {kMessage, "error:3"}},
        {"$G\n", {"[GC:G80 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", kOk}},
        {"?", {"<Idle|MPos:0.000,0.000,0.000|*"}}},
       At(0, 0, 0)},
      {"the queries answer as grbl's",
       {{"", {kWelcome, kUnlock}},
        {"$\n", {"[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]", kOk}},
        {"$I\n", {"[VER:1.1h.20190825:kdx620 *]", "[OPT:NMH,512,128]", kOk}},
        {"$N\n", {"$N0=", "$N1=", kOk}},
        {"$$\n", SettingsPatterns()},
        {"$10=0\n", {"[MSG:$10 set for this session]", kOk}},
        {"?", {"<Alarm|WPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>"}}},
       std::array<long, 3>{0, 0, 0}},
      {"work offsets show in WCO: and $#, and G-code goes by them",
       {{"", {kWelcome, kUnlock}},
        {"?", {"<Alarm|*|WCO:0.000,0.000,0.000>"}},
        kUnlockStep,
        {"G0 X10 Y20\n", {kOk}},
        Until("<Idle|MPos:10.000,20.000,0.000|*"),
        {"G92 X0 Y0\n", {kOk}},
        {"?", {"<*|MPos:10.000,20.000,0.000|Bf:512,128|FS:0,0|WCO:10.000,20.000,0.000>"}},
        {"G10 L2 P2 X1\n", {kOk}},
        {"$#\n",
         {"[G54:0.000,0.000,0.000]", "[G55:1.000,0.000,0.000]", "[G56:*]", "[G57:*]", "[G58:*]",
          "[G59:*]", "[G28:0.000,0.000,0.000]", "[G30:*]", "[G92:10.000,20.000,0.000]",
          "[TLO:0.000]", "[PRB:0.000,0.000,0.000:0]", kOk}},
        {"G0 X5\n", {kOk}},
        Until("<Idle|MPos:15.000,20.000,0.000|*"),
        {"\x18", {kWelcome}},
        {"$#\n",
         {"[G54:*]", "[G55:*]", "[G56:*]", "[G57:*]", "[G58:*]", "[G59:*]", "[G28:*]", "[G30:*]",
          "[G92:0.000,0.000,0.000]", "[TLO:*]", "[PRB:*]", kOk}}},
       At(15, 20, 0)},
      {"a G-code target beyond the travel is alarm 2: nothing more runs until a reset and $X",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"G0 X500\n", {"ALARM:2", "[MSG:Reset to continue]"}},
        {"G0 X1\n?", {"<Alarm|*"}},
        {"\x18", {kWelcome, kUnlock}},
        {"G0 X1\n", {"error:9"}},
        {"$X\n", {"[MSG:Caution: Unlocked]", kOk}},
        {"G0 X1\n", {kOk}},
        Until("<Idle|MPos:1.000,0.000,0.000|*")},
       At(1, 0, 0)},
      // The slow first line leaves a loaded machine time to act while it runs; the rest is quick.
      {"feed hold brakes to a stand, resume goes on to the end",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"G1 X15 F300\nG1 X50 F6000\n", {kOk, kOk}},
        {"!", {}},
        Until("<Hold:0|*"),
        {"~", {}},
        Until("<Idle|MPos:50.000,0.000,0.000|*")},
       At(50, 0, 0)},
      {"a soft reset mid-job brakes, and the position is kept",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"G1 X50 F60\n", {kOk}},
        Until("<Run|*"),
        {"\x18", {kWelcome}},
        {"?", {"<Idle|*"}}},
       std::nullopt},
      {"a sender that closes the port holds the job; the next sees the hold and resumes",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"G1 X15 F300\nG1 X50 F6000\n", {kOk, kOk}},
        Until("<Run|*"),
        {kReopen, {kWelcome}},
        Until("<Hold:0|*"),
        {"~", {}},
        Until("<Idle|MPos:50.000,0.000,0.000|*")},
       At(50, 0, 0)},
      {"jogs: incremental, in machine coordinates, queued, cancelled; the modal state stays",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"$J=G91 X5 F3000\n", {kOk}},
        Until("<Idle|MPos:5.000,0.000,0.000|*"),
        {"$J=G53 X20 Y10 F6000\n", {kOk}},
        Until("<Idle|MPos:20.000,10.000,0.000|*"),
        {"$J=G91 X1 F6000\n$J=G91 X1 F6000\n", {kOk, kOk}},
        Until("<Idle|MPos:22.000,10.000,0.000|*"),
        {"$G\n", {"[GC:G80 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", kOk}},
        {"$J=G91 Y100 F600\n", {kOk}},
        Until("<Jog|*"),
        {"\x85", {}},
        Until("<Idle|*")},
       std::nullopt},
      {"feed and rapid overrides change at once; spindle overrides stay at 100 %",
       {{"", {kWelcome, kUnlock}},
        {"?", {"<Alarm|*|WCO:*"}},
        {"\x91\x91\x93?", {"<Alarm|*|Ov:121,100,100>"}},
        {"\x96?", {"<Alarm|*|Ov:121,50,100>"}},
        {"\x92\x94\x97\x9a?", {"<Alarm|*|Ov:110,25,100>"}},
        {"\x90\x95\x99\x9e\xa0?", {"<Alarm|*|Ov:100,100,100>"}}},
       std::array<long, 3>{0, 0, 0}},
      {"check mode checks a program and moves nothing; leaving it resets",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"$C\n", {"[MSG:Enabled]", kOk}},
        {"?", {"<Check|*"}},
        {"G0 X10\nG91 G0 X5\nG0 X1 X2\n", {kOk, kOk, kMessage, "error:25"}},
        {"$G\n", {"[GC:G0 G54 G17 G21 G91 G94 M5 M9 T0 F0 S0]", kOk}},
        {"$C\n", {"[MSG:Disabled]", kOk, kWelcome}},
        {"$G\n", {"[GC:G80 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", kOk}},
        {"?", {"<Idle|MPos:0.000,0.000,0.000|*"}}},
       At(0, 0, 0)},
      {"a reset during homing is alarm 6",
       {{"", {kWelcome, kUnlock}},
        {"$HX\n", {}},
        Until("<Home|*"),
        {"\x18", {"ALARM:6", kWelcome, kUnlock}},
        {"?", {"<Alarm|*"}}},
       std::nullopt,
       ",switch.x=-100000"},
      {"a sender that leaves during homing is owed no answer; the next resumes the homing",
       {{"", {kWelcome, kUnlock}},
        {"$HX\n", {}},
        Until("<Home|*"),
        {kReopen, {kWelcome}},
        Until("<Hold:0|*"),
        {"~", {}},
        Until("<Alarm|*"),
        {"$G\n", {"[GC:*", kOk}}},
       std::array<long, 3>{-22000 + 25 + 1, 0, 0},
       ",switch.x=-22000"},
      {"character counting fills the receive buffer; floods and noise leave it answering",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"G0X1\nG0X2\nG0X3\nG0X4\nG0X5\nG0X6\nG0X7\nG0X8\nG0X9\nG0X10\nG0X11\nG0X12\n",
         std::vector<std::string>(12, kOk)},
        Until("<Idle|MPos:12.000,0.000,0.000|*"),
        {std::string(3000, 'G') + "?", {"<Idle|*"}},
        {"\n", {"error:11"}},
        {std::string("\x01\x02\xfe\xff\x80\x10\n", 7), {kOk}},
        // Slow enough that a loaded machine's reports still catch each line running.
        {"N10 G1 X30 F300\nN20 G1 X12 F240\n", {kOk, kOk}},
        Until("<Run|*|Ln:10|*"),
        Until("<Run|*|Ln:20|*"),
        Until("<Idle|MPos:12.000,0.000,0.000|*")},
       At(12, 0, 0)},
      {"a sender that never reads its answers leaves serve answering Ctrl-X and ?",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {NeverRead(), {}},
        {"\x18", {kWelcome}, false, true},
        {"?", {"<Idle|*"}}},
       At(0, 0, 0)},
      {"a flood never read costs errors, not memory; ? is answered behind it, Ctrl-X ends it",
       {{"", {kWelcome, kUnlock}},
        {std::string(kFloodBytes, '\n') + "?", {"<Alarm|*"}, false, true},
        {"\x18", {kWelcome, kUnlock}, false, true},
        {"?", {"<Alarm|*"}}},
       std::array<long, 3>{0, 0, 0},
       "",
       "single",
       0,
       "",
       kFloodAddressSpaceKb},
      {"the reference switches are the limit pins, one line for all",
       {{"", {kWelcome, kUnlock}},
        {"?", {"<Alarm|MPos:0.000,0.000,0.000|Bf:512,128|FS:0,0|Pn:XYZ|WCO:*"}}},
       std::array<long, 3>{0, 0, 0},
       ",switch.x=1000000"},
      {"the reference switches are the limit pins, a line each",
       {{"", {kWelcome, kUnlock}},
        {"?", {"<Alarm|MPos:0.000,0.000,0.000|Bf:512,128|FS:0,0|Pn:Y|WCO:*"}}},
       std::array<long, 3>{0, 0, 0},
       ",wiring=three,switch.y=1000000",
       "three"},
      {"a probing line runs once the lines before it have; the probe shows as P while it touches; "
       "a probe that touches already is grbl's alarm 4",
       {{"", {kWelcome, kUnlock}},
        kUnlockStep,
        {"G0 Z20\nG38.2 Z0 F600\n", {kOk, kOk}},
        {"", {"[PRB:0.000,0.000,12.300:1]"}, false, true},
        Until("<Idle|MPos:0.000,0.000,12.300|*Pn:P*"),
        {"$#\n",
         {"[G54:*]", "[G55:*]", "[G56:*]", "[G57:*]", "[G58:*]", "[G59:*]", "[G28:*]", "[G30:*]",
          "[G92:*]", "[TLO:*]", "[PRB:0.000,0.000,12.300:1]", kOk}},
        {"G38.2 Z0 F600\n", {kOk, "ALARM:4", kMessage}}},
       At(0, 0, 12.3),
       ",probe.z=984",
       "single",
       0,
       "[probe]\npin = 15\n"},
  };
}

// The machine position the last status report gave, as the board's half-steps.
std::array<long, 3> BoardOfReport(const std::string &report, long origin) {
  double x = 0, y = 0, z = 0;
  const std::size_t at = report.find("MPos:");
  EXPECT_NE(at, std::string::npos) << report;
  std::sscanf(report.c_str() + at, "MPos:%lf,%lf,%lf", &x, &y, &z);
  return At(x, y, z, origin);
}

// Writes the step's bytes and reads the lines it must bring, keeping the last status report.
void Exchange(Program &serve, GrblPort &port, const Step &step, const char *row,
              std::string &lastReport) {
  const auto write = [&] {
    if (step.in != kReopen) {
      port.write(step.in);
      return;
    }
    port.close();
    ASSERT_TRUE(serve.waitForOutput("the sender closed the port")) << row;
    port.open();
  };
  write();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (const std::string &expected : step.out) {
    std::string line = port.line();
    while ((step.again || step.skip) && !Matches(expected, line) &&
           std::chrono::steady_clock::now() < deadline) {
      if (step.again) {
        write();
      }
      line = port.line();
    }
    lastReport = line.rfind('<', 0) == 0 ? line : lastReport;
    ASSERT_TRUE(Matches(expected, line))
        << row << "\nafter " << testing::PrintToString(step.in.substr(0, 40)) << "\nexpected "
        << expected << "\ngot " << line;
  }
}

// A fresh folder named `name` for a test's serve, with its machine file.
fs::path ServeFolder(const std::string &name, const std::string &machineText) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("kdx620-grbl-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "machine.toml") << machineText;
  return folder;
}

// serve on a board that lasts in `folder`, its switches at -40 half-steps; its link folder/tty.
Program StartServe(const fs::path &folder, const std::string &simExtra, const Streams &streams) {
  return Program({"--machine", (folder / "machine.toml").string(), "serve", "--link",
                  (folder / "tty").string()},
                 {"KDX620_STATE_DIR=" + (folder / "state").string(),
                  "KDX620_SIM=state=" + (folder / "board.json").string() +
                      ",switch.x=-40,switch.y=-40,switch.z=-40" + simExtra},
                 streams);
}

class GrblServe : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GrblServe, AnswersAsGrbl) {
  const Row row = Rows().at(GetParam());
  const fs::path folder =
      ServeFolder(std::to_string(GetParam()),
                  MachineText("", 20000, 4000, row.referenceLines) + row.machineExtra);
  const std::string link = (folder / "tty").string();
  Streams streams;
  streams.addressSpaceKb = row.addressSpaceKb;
  Program serve = StartServe(folder, row.simExtra, streams);
  std::string lastReport;
  // The exchanges; a failure ends them, and serve is stopped all the same.
  [&] {
    ASSERT_TRUE(serve.waitForOutput("Ctrl-C ends")) << row.name;
    GrblPort port(link);
    for (const Step &step : row.steps) {
      Exchange(serve, port, step, row.name, lastReport);
      if (HasFatalFailure()) {
        return;
      }
    }
  }();
  serve.interrupt();
  const kdx620::test::Outcome ended = serve.finish();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  const std::array<long, 3> board =
      row.board ? *row.board : BoardOfReport(lastReport, row.reportOrigin);
  char expected[96];
  std::snprintf(expected, sizeof expected, "sim: x=%ld y=%ld z=%ld lost=0", board[0], board[1],
                board[2]);
  EXPECT_EQ(LastLine(ended.out), expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, GrblServe, ::testing::Range<std::size_t>(0, Rows().size()));

// Gives up CAP_SYS_ADMIN, by which root opens a terminal kept exclusive all the same: what a user
// who runs a sender has. Nothing changes for a process that never had it.
bool DropSysAdmin() {
  cap_t capabilities = ::cap_get_proc();
  const cap_value_t admin = CAP_SYS_ADMIN;
  const bool dropped = capabilities != nullptr &&
                       ::cap_set_flag(capabilities, CAP_EFFECTIVE, 1, &admin, CAP_CLEAR) == 0 &&
                       ::cap_set_proc(capabilities) == 0;
  ::cap_free(capabilities);
  return dropped;
}

// Opens `link` as a sender does and waits for the welcome: 0 once greeted, else the errno of the
// open (kNotGreeted when the welcome did not come).
constexpr int kNotGreeted = 255;
int GreetedSender(const std::string &link) {
  if (!DropSysAdmin()) {
    return kNotGreeted;
  }
  const int port = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) {
    return errno;
  }
  std::string seen;
  pollfd readable{port, POLLIN, 0};
  while (seen.find(kWelcome) == std::string::npos && ::poll(&readable, 1, 60000) > 0) {
    char bytes[256];
    const ssize_t count = ::read(port, bytes, sizeof bytes);
    if (count <= 0) {
      break;
    }
    seen.append(bytes, static_cast<std::size_t>(count));
  }
  ::close(port);
  return seen.find(kWelcome) != std::string::npos ? 0 : kNotGreeted;
}

// GreetedSender in a process of its own, whose capabilities it may drop.
int AnotherSender(const std::string &link) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(GreetedSender(link));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kNotGreeted;
}

// One sender at a time: while one has the port, another's open fails with EBUSY, and the first
// still drives it; once the first has closed the port, the next opens the link and is greeted.
TEST(GrblServeSenders, OneAtATimeTheNextOnceThePortIsClosed) {
  const fs::path folder = ServeFolder("senders", MachineText());
  const std::string link = (folder / "tty").string();
  Program serve = StartServe(folder, "", {});
  [&] {
    ASSERT_TRUE(serve.waitForOutput("Ctrl-C ends"));
    GrblPort first(link);
    ASSERT_EQ(first.line(), kWelcome);
    ASSERT_TRUE(serve.waitForOutput("a sender opened the port"));
    const int second = AnotherSender(link);
    EXPECT_EQ(second, EBUSY) << std::strerror(second);
    first.write("?");
    EXPECT_EQ(first.line(), kUnlock);
    EXPECT_TRUE(Matches("<Alarm|*", first.line())) << "the first sender still drives it";
    first.close();
    ASSERT_TRUE(serve.waitForOutput("the sender closed the port"));
    const int next = AnotherSender(link);
    EXPECT_EQ(next, 0) << std::strerror(next);
  }();
  serve.interrupt();
  const kdx620::test::Outcome ended = serve.finish();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_FALSE(fs::is_symlink(link)) << "the link to the last terminal is removed";
}

} // namespace
