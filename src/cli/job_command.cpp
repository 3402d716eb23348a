// job_command.cpp - kdx620ctl's G-code on the controller: a program checked whole and run, a
// stream run block by block as it is read, and MDI blocks typed or piped one at a time. Only the
// terminal's side is here: reading the input, the messages, the progress and the exit codes.
#include "job_command.h"

#include "exit_codes.h"
#include "machine_commands.h"
#include "script.h"
#ifdef KDX620_PLOTS
#include "plot.h"
#endif

#include "commands/stop_signals.h"
#include "gcode/interpreter.h"
#include "lpt/lpt.h"
#include "motion/segments.h"
#include "platform/thread.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>

namespace cli {
namespace {

machine::JobOptions JobOptionsOf(const JobArgs &args) {
  return {args.exactStop, args.optionalStops, args.fromLine};
}

void PrintApproach(std::uint32_t fromLine, const machine::Approach &approach) {
  std::printf("%s\n", machine::ApproachText(fromLine, approach).c_str());
}

// Whether the operator wants the approach made: --yes, or "y" typed on the terminal.
bool ApproachConfirmed(const JobArgs &args) {
  if (args.yes) {
    return true;
  }
  std::FILE *terminal = std::fopen("/dev/tty", "r+");
  if (terminal == nullptr) {
    std::fprintf(stderr, "kdx620ctl: --from-line asks before anything moves: answer on a "
                         "terminal, or give --yes; nothing moved\n");
    return false;
  }
  std::fputs("go on? [y/N] ", terminal);
  std::fflush(terminal);
  char answer[16] = {};
  const bool yes = std::fgets(answer, sizeof answer, terminal) != nullptr &&
                   (answer[0] == 'y' || answer[0] == 'Y');
  std::fclose(terminal);
  if (!yes) {
    std::fprintf(stderr, "kdx620ctl: not confirmed; nothing moved\n");
  }
  return yes;
}

constexpr int kLookMs = 100;

int Refuse(const std::string &message) {
  std::fprintf(stderr, "kdx620ctl: %s\n", message.c_str());
  return kExitUsage;
}

// "1 move", "2 moves".
std::string Counted(std::uint64_t count, const char *noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The program's text, or nothing (told) when it cannot be read.
std::optional<gcode::ProgramText> ReadProgram(const std::string &file) {
  auto text = gcode::ProgramText::Open(file);
  if (!text) {
    std::fprintf(stderr, "kdx620ctl: %s\n", text.why().c_str());
    return std::nullopt;
  }
  return std::move(text).value();
}

// A program or block refused: "FILE:LINE:COL: message", or "FILE:LINE: message; nothing moved"
// for a line the machine refuses whole.
void TellError(const std::string &file, const gcode::GcodeError &error) {
  if (error.column == 0) {
    std::fprintf(stderr, "%s:%u: %s; nothing moved\n", file.c_str(), error.line,
                 error.message.c_str());
  } else {
    std::fprintf(stderr, "%s:%u:%u: %s\n", file.c_str(), error.line, error.column,
                 error.message.c_str());
  }
}

// "[#####.....] line 120, 34 % of 12.5 s, 8.2 s left, feed 100 %; work ..., machine ... mm":
// where the job is, by planned time, the feed override, and where the axes stand.
std::string JobProgressText(machine::Controller &controller) {
  const machine::Status status = controller.status();
  const double share =
      status.plannedSeconds > 0 ? std::min(1.0, status.plannedDone / status.plannedSeconds) : 0;
  const int filled = static_cast<int>(share * 30);
  char text[160];
  std::snprintf(text, sizeof text, "[%s%s] line %u, %.0f %% of %.1f s, %.1f s left, feed %d %%; ",
                std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(30 - filled), '.').c_str(), status.line,
                share * 100, status.plannedSeconds,
                std::max(0.0, status.plannedSeconds - status.plannedDone), status.feedOverride);
  return text + PositionText(status);
}

#ifdef KDX620_PLOTS
// Lines of the tool path drawn at the most, so that a plot's size is bounded.
constexpr std::size_t kDrawnMoves = 20000;

// The tool path to draw: every end point, or every k-th of a long program (a thinned stretch
// counts as a feed when any of its moves does).
std::optional<PathPlot> PathOf(machine::Controller &controller, const gcode::ProgramText &text,
                               const JobArgs &args, const machine::ProgramCheck &checked) {
  const config::MachineConfig &machine = *controller.machine();
  PathPlot plot;
  const std::size_t every =
      std::max<std::size_t>((checked.moves + kDrawnMoves - 1) / kDrawnMoves, 1);
  plot.points.push_back({{controller.status().machineMm.x, controller.status().machineMm.y,
                          controller.status().machineMm.z},
                         false});
  std::size_t counted = 0;
  bool allRapid = true;
  const auto drawn = controller.check(text, JobOptionsOf(args), [&](const gcode::Move &move) {
    allRapid = allRapid && move.rapid;
    if (++counted % every == 0 || counted == checked.moves) {
      plot.points.push_back({{move.end.x, move.end.y, move.end.z}, allRapid});
      allRapid = true;
    }
  });
  if (!std::holds_alternative<machine::ProgramCheck>(drawn)) {
    return std::nullopt;
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    plot.limitsLow[axis] = machine.axes[axis].minMm;
    plot.limitsHigh[axis] = machine.axes[axis].maxMm;
  }
  char title[256];
  std::snprintf(
      title, sizeof title, "%s: %s%s; feeds solid, rapids dashed, soft limits grey",
      args.file.c_str(), Counted(checked.moves, "move").c_str(),
      every > 1 ? (", drawn as " + std::to_string(plot.points.size() - 1) + " lines").c_str() : "");
  plot.title = title;
  return plot;
}
#endif

bool WriteJobPlot(machine::Controller &controller, const gcode::ProgramText &text,
                  const JobArgs &args, const machine::ProgramCheck &checked) {
#ifdef KDX620_PLOTS
  std::string error;
  const auto plot = PathOf(controller, text, args, checked);
  if (!plot) {
    return false;
  }
  if (!WritePathPlot(args.plotFile, *plot, error)) {
    std::fprintf(stderr, "kdx620ctl: %s\n", error.c_str());
    return false;
  }
  std::printf("plot: %s\n", args.plotFile.c_str());
  return true;
#else
  (void)controller, (void)text, (void)checked;
  std::fprintf(stderr, "kdx620ctl: this build has no plots; %s not written\n",
               args.plotFile.c_str());
  return false;
#endif
}

void PrintDryRun(const machine::ProgramCheck &checked) {
  std::printf("job checked: %s, %s, planned %.2f s\n", Counted(checked.lines, "line").c_str(),
              Counted(checked.moves, "move").c_str(), checked.plannedSeconds);
  std::printf("extent: x %.3f to %.3f, y %.3f to %.3f, z %.3f to %.3f mm\n", checked.lowest.x,
              checked.highest.x, checked.lowest.y, checked.highest.y, checked.lowest.z,
              checked.highest.z);
  std::printf("end: %s mm\n", MmText(checked.end).c_str());
}

// Late steps and stalls, and what to do about them: on a real machine they may be lost steps.
void TellLateness(const machine::Finished &finished) {
  if (finished.report.lateSteps == 0 && finished.stalls == 0) {
    return;
  }
  const double largestUs = static_cast<double>(finished.report.maxLateTicks) * 1e6 /
                           static_cast<double>(lpt::counterFrequency);
  std::string stalls;
  if (finished.stalls > 0) {
    stalls = ", " + Counted(finished.stalls, "stall") + " (the motors stood and ramped up again)";
  }
  std::printf("timing: %s more than 10 us late (at most %.1f us)%s; on a real machine late steps "
              "may be lost: give kdx620ctl real-time priority and switch real-time throttling "
              "off (docs/timing.md)\n",
              Counted(finished.report.lateSteps, "step").c_str(), largestUs, stalls.c_str());
}

// What the job came to: "job done: ...", or "job stopped at line N: ...", with where the axes
// stand; before it, that pin 14 was switched off when the job did not end. A stream that ended
// before a bad block (`badBlock`) stopped there.
int ReportJob(Session &session, const machine::Finished &finished, const std::string &summary,
              bool badBlock = false) {
  if (finished.switchedOff) {
    std::printf("pin 14 reset (low): the %s is off, since the job did not end\n",
                session.machine()->board.pin14 == gcode::Pin14Use::Spindle ? "spindle" : "coolant");
  }
  if (finished.outcome == machine::Outcome::failed && !finished.message.empty()) {
    std::fprintf(stderr, "kdx620ctl: %s\n", finished.message.c_str());
  }
  const int ran = ExitCodeOf(session, finished);
  const int code = badBlock ? kExitUsage : ran;
  const std::string how =
      code == kExitOk ? "job done" : "job stopped at line " + std::to_string(finished.line);
  const gcode::Vec3 at = session.controller().status().machineMm;
  std::printf("%s: %s, took %.2f s, at %.3f %.3f %.3f mm\n", how.c_str(), summary.c_str(),
              finished.seconds, at.x, at.y, at.z);
  TellLateness(finished);
  return code;
}

// The position the options declare, when they do; false (told) when it cannot be.
bool Declared(Session &session, const std::optional<Millimetres> &here) {
  if (!here) {
    return true;
  }
  const gcode::Vec3 position{here->x, here->y, here->z};
  if (const auto outside = motion::OutsideSoftLimits(*session.machine(), position)) {
    Refuse("--here: " + *outside + "; nothing moved");
    return false;
  }
  if (const machine::Answer answer = session.controller().declarePosition(position); !answer) {
    Refuse("--here: " + answer.text + "; nothing moved");
    return false;
  }
  return true;
}

// Reads lines from a descriptor, each at most kMaxLineLength (+1, so that a longer one is
// refused), waking up every look so that a stop ends the wait.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its end; false at the end of the input or when `giveUp()` says so.
  template <typename GiveUp> bool Next(std::string &line, GiveUp giveUp) {
    line.clear();
    for (;;) {
      while (at_ < buffered_.size()) {
        const char c = buffered_[at_++];
        if (c == '\n') {
          return true;
        }
        if (line.size() <= gcode::kMaxLineLength) {
          line.push_back(c);
        }
      }
      if (ended_ || giveUp()) {
        return !line.empty() && !giveUp();
      }
      Fill();
    }
  }

private:
  void Fill() {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, kLookMs) <= 0) {
      return;
    }
    buffered_.resize(4096);
    const ssize_t count = ::read(fd_, buffered_.data(), buffered_.size());
    buffered_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    at_ = 0;
    ended_ = count <= 0 && !(count < 0 && errno == EINTR);
  }

  int fd_;
  std::string buffered_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

// A stream's feeding: blocks read from the input go to the controller as they come, on a thread
// of its own, so that the terminal stays free to answer pauses and holds.
class StreamFeed {
public:
  StreamFeed(machine::Controller &controller, int fd)
      : controller_(controller), reader_(fd), thread_([this] { Feed(); }) {}
  ~StreamFeed() { Finish(); }
  StreamFeed(const StreamFeed &) = delete;
  StreamFeed &operator=(const StreamFeed &) = delete;

  // Ends the feed (it stops reading) and waits for it.
  void Finish() {
    quit_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // The error that ended the stream, and the lines read; once the feed is over.
  const std::optional<gcode::GcodeError> &Error() const { return error_; }
  std::uint32_t Lines() const { return lines_; }

private:
  void Feed() {
    std::string line;
    const auto giveUp = [this] { return quit_.load() || commands::StopSignal() != 0; };
    while (reader_.Next(line, giveUp)) {
      ++lines_;
      if (auto error = controller_.stream(line)) {
        if (error->kind != gcode::ErrorKind::stopped) {
          error_ = error; // the program ends before its bad line: what came before it runs
          controller_.closeStream();
        }
        return;
      }
    }
    controller_.closeStream();
  }

  machine::Controller &controller_;
  LineReader reader_;
  std::optional<gcode::GcodeError> error_;
  std::uint32_t lines_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

int RunStream(Session &session, const JobArgs &args) {
  const int fd = args.file == "-" ? STDIN_FILENO : ::open(args.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "kdx620ctl: cannot read %s: %s\n", args.file.c_str(),
                 std::strerror(errno));
    return kExitUsage;
  }
  machine::Controller &controller = session.controller();
  platform::probeRealTime(); // before the controller's worker asks for it
  if (const machine::Answer answer = controller.openStream(JobOptionsOf(args)); !answer) {
    return RefuseMachineCommand("job", answer);
  }
  std::optional<machine::Finished> finished;
  StreamFeed feed(controller, fd);
  // Blocks typed on the terminal are the stream's, not keys for the job.
  finished =
      session.await([&controller] { return JobProgressText(controller); }, fd != STDIN_FILENO);
  feed.Finish();
  if (fd != STDIN_FILENO) {
    ::close(fd);
  }
  if (feed.Error()) {
    TellError(args.file, *feed.Error());
  }
  // A run that ended as the stream did ended before its bad line; one stopped earlier (Ctrl-C,
  // the reference input) tells that, the bad line read ahead notwithstanding.
  const bool endedAtBadBlock = feed.Error() && finished->outcome == machine::Outcome::done;
  machine::Finished told = *finished;
  if (endedAtBadBlock) {
    told.line = feed.Error()->line - 1;
  }
  return ReportJob(session, told, Counted(feed.Lines(), "line") + " streamed", endedAtBadBlock);
}

} // namespace

std::variant<PreparedJob, int> PrepareJob(Session &session, const JobArgs &args) {
  if (!HasMachine(session, "job")) {
    return kExitUsage;
  }
  machine::Controller &controller = session.controller();
  controller.readKeptState();
  if (!Declared(session, args.here) || !PositionKnown(session)) {
    return kExitUsage;
  }
  if (args.stream) {
    return PreparedJob{};
  }
  auto text = ReadProgram(args.file);
  if (!text) {
    return kExitUsage;
  }
  const auto checked = controller.check(*text, JobOptionsOf(args));
  if (const auto *error = std::get_if<gcode::GcodeError>(&checked)) {
    if (error->kind == gcode::ErrorKind::stopped) {
      std::fprintf(stderr, "kdx620ctl: %s; nothing moved\n", error->message.c_str());
      return kExitStopped;
    }
    TellError(args.file, *error);
    return kExitUsage;
  }
  const auto &check = std::get<machine::ProgramCheck>(checked);
  if (!args.plotFile.empty() && !WriteJobPlot(controller, *text, args, check)) {
    return kExitFailure;
  }
  if (check.approach) {
    PrintApproach(args.fromLine, *check.approach);
  }
  if (args.dryRun) {
    PrintDryRun(check);
    return kExitOk;
  }
  if (check.approach && !ApproachConfirmed(args)) {
    return kExitUsage;
  }
  return PreparedJob{std::move(*text), check};
}

int RunJob(Session &session, const JobArgs &args, const PreparedJob &prepared) {
  // The start-up took the kept state anew: the declared position, again.
  if (!Declared(session, args.here) || !PositionKnown(session)) {
    return kExitUsage;
  }
  if (args.stream) {
    return RunStream(session, args);
  }
  machine::Controller &controller = session.controller();
  platform::probeRealTime(); // its notice comes before the progress display
  const machine::ProgramCheck &check = prepared.check;
  if (const machine::Answer answer =
          controller.run(prepared.text, JobOptionsOf(args), check.plannedSeconds);
      !answer) {
    return RefuseMachineCommand("job", answer);
  }
  const machine::Finished finished =
      session.await([&controller] { return JobProgressText(controller); }, true);
  char planned[32];
  std::snprintf(planned, sizeof planned, "planned %.2f s", check.plannedSeconds);
  return ReportJob(session, finished,
                   Counted(check.lines, "line") + ", " + Counted(check.moves, "move") + ", " +
                       planned);
}

int RunJob(Session &session, const JobArgs &args) {
  auto prepared = PrepareJob(session, args);
  if (const int *code = std::get_if<int>(&prepared)) {
    return *code;
  }
  return RunJob(session, args, std::get<PreparedJob>(prepared));
}

bool MdiMayRun(Session &session, const MdiArgs &args) {
  if (!HasMachine(session, "mdi")) {
    return false;
  }
  session.controller().readKeptState();
  return Declared(session, args.here) && PositionKnown(session);
}

int RunMdi(Session &session, const MdiArgs &args) {
  if (!MdiMayRun(session, args)) {
    return kExitUsage;
  }
  machine::Controller &controller = session.controller();
  platform::probeRealTime(); // before the controller's worker asks for it
  const bool terminal = isatty(STDIN_FILENO) != 0;
  LineReader reader(STDIN_FILENO);
  const auto giveUp = [] { return commands::StopSignal() != 0; };
  int code = kExitOk;
  std::string block;
  for (std::uint32_t number = 1;; ++number) {
    if (terminal) {
      std::printf("mdi> ");
      std::fflush(stdout);
    }
    if (!reader.Next(block, giveUp)) {
      break;
    }
    if (const machine::Answer answer = controller.mdi(block); !answer) {
      std::fprintf(stderr, "kdx620ctl: block %u \"%s\": %s; nothing changed\n", number,
                   Printable(block).c_str(), answer.text.c_str());
      code = code == kExitOk ? kExitUsage : code;
      continue;
    }
    if (const int ended = AwaitAndTellPosition(session); ended != kExitOk) {
      return ended;
    }
  }
  if (terminal) {
    std::printf("\n");
  }
  return commands::StopSignal() != 0 ? kExitStopped : code;
}

} // namespace cli
