// job_command.cpp - a job from its file to the board: parse, plan, check, run, hold, report.
//
// The run. The job's steps run on one worker until the program ends or something needs the
// operator: an M0/M1 pause (the motors hold, Enter on the terminal goes on), Ctrl-Z (the move
// ramps down, the motors hold, the process stops; fg goes on with the rest of the segment), or a
// stop (Ctrl-C, SIGTERM, SIGHUP: ramp down, hold, end) or the reference input ending a move. Every
// end keeps the exact position, taken from the driver's count of the steps it made.
#include "job_command.h"

#include "machine_commands.h"
#include "progress.h"
#include "run.h"
#ifdef KDX620_PLOTS
#include "plot.h"
#endif

#include "commands/commands.h"
#include "commands/stop_signals.h"
#include "job/gcode.h"
#include "job/path_runner.h"
#include "job/runner.h"
#include "job/segments.h"
#include "lpt/lpt.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

int Refuse(const std::string &message) {
  std::fprintf(stderr, "kdx620ctl: %s\n", message.c_str());
  return kExitUsage;
}

// "1 move", "2 moves".
std::string Counted(std::uint32_t count, const char *noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::uint32_t LineOf(const job::JobStep &step) {
  return std::visit([](const auto &one) { return one.line; }, step);
}

// The program, or the message "FILE:LINE:COL: what is wrong".
std::optional<job::Program> ReadProgram(const JobArgs &args, const job::GcodeSettings &settings) {
  std::ifstream file;
  std::istream *input = &std::cin;
  if (args.file != "-") {
    file.open(args.file);
    if (!file) {
      std::fprintf(stderr, "kdx620ctl: cannot read %s: %s\n", args.file.c_str(),
                   std::strerror(errno));
      return std::nullopt;
    }
    input = &file;
  }
  auto parsed = job::ParseGcode(*input, settings);
  if (const auto *error = std::get_if<job::GcodeError>(&parsed)) {
    std::fprintf(stderr, "%s:%u:%u: %s\n", args.file.c_str(), error->line, error->column,
                 error->message.c_str());
    return std::nullopt;
  }
  return std::get<job::Program>(std::move(parsed));
}

#ifdef KDX620_PLOTS
// Lines of the tool path drawn at the most, so that a plot's size is bounded.
constexpr std::size_t kDrawnMoves = 20000;

// The tool path to draw: every end point, or every k-th of a long program (a thinned stretch
// counts as a feed when any of its moves does).
PathPlot PathOf(const job::JobPlan &plan, const job::MachineConfig &machine,
                const job::StepPoint &start, const std::string &file) {
  PathPlot plot;
  const std::size_t every = (plan.moves + kDrawnMoves - 1) / kDrawnMoves;
  const job::Vec3 from = job::MillimetresOf(machine, start);
  plot.points.push_back({{from.x, from.y, from.z}, false});
  std::size_t counted = 0;
  bool allRapid = true;
  for (const job::JobStep &step : plan.steps) {
    const auto *move = std::get_if<job::MoveStep>(&step);
    if (move == nullptr) {
      continue;
    }
    allRapid = allRapid && move->rapid;
    if (++counted % std::max<std::size_t>(every, 1) == 0 || counted == plan.moves) {
      const job::Vec3 to = job::MillimetresOf(machine, move->target);
      plot.points.push_back({{to.x, to.y, to.z}, allRapid});
      allRapid = true;
    }
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    plot.limitsLow[axis] = machine.axes[axis].minMm;
    plot.limitsHigh[axis] = machine.axes[axis].maxMm;
  }
  char title[256];
  std::snprintf(
      title, sizeof title, "%s: %s%s; feeds solid, rapids dashed, soft limits grey", file.c_str(),
      Counted(plan.moves, "move").c_str(),
      every > 1 ? (", drawn as " + std::to_string(plot.points.size() - 1) + " lines").c_str() : "");
  plot.title = title;
  return plot;
}
#endif

bool WriteJobPlot(const JobArgs &args, const job::JobPlan &plan, const job::MachineConfig &machine,
                  const job::StepPoint &start) {
#ifdef KDX620_PLOTS
  std::string error;
  if (!WritePathPlot(args.plotFile, PathOf(plan, machine, start, args.file), error)) {
    std::fprintf(stderr, "kdx620ctl: %s\n", error.c_str());
    return false;
  }
  std::printf("plot: %s\n", args.plotFile.c_str());
  return true;
#else
  (void)plan, (void)machine, (void)start;
  std::fprintf(stderr, "kdx620ctl: this build has no plots; %s not written\n",
               args.plotFile.c_str());
  return false;
#endif
}

void PrintDryRun(const job::JobPlan &plan) {
  std::printf("job checked: %s, %s, planned %.2f s\n", Counted(plan.lines, "line").c_str(),
              Counted(plan.moves, "move").c_str(), plan.plannedTotal);
  std::printf("extent: x %.3f to %.3f, y %.3f to %.3f, z %.3f to %.3f mm\n", plan.lowest.x,
              plan.highest.x, plan.lowest.y, plan.highest.y, plan.lowest.z, plan.highest.z);
}

// "[#####.....] line 120, 34 % of 12.5 s, 8.2 s left": where the worker is, by planned time.
std::string JobProgressText(const job::JobPlan &plan, const std::vector<double> &before,
                            const job::RunProgress &progress) {
  const std::size_t at =
      std::min(progress.step.load(std::memory_order_relaxed), plan.steps.size() - 1);
  const double share = plan.plannedTotal > 0 ? before[at] / plan.plannedTotal : 0;
  const int filled = static_cast<int>(share * 30);
  char text[160];
  std::snprintf(text, sizeof text, "[%s%s] line %u, %.0f %% of %.1f s, %.1f s left",
                std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(30 - filled), '.').c_str(),
                LineOf(plan.steps[at]), share * 100, plan.plannedTotal,
                plan.plannedTotal - before[at]);
  return text;
}

// An operator's pause: Enter on the terminal goes on, a stop signal ends it. Without a terminal
// nobody can go on, and the job ends there.
bool OperatorGoesOn(std::uint32_t line) {
  const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (terminal < 0) {
    std::fprintf(stderr, "kdx620ctl: pause (M0/M1) at line %u, and no terminal to go on from\n",
                 line);
    return false;
  }
  const std::string prompt = "kdx620ctl: pause at line " + std::to_string(line) +
                             ": the motors hold; Enter goes on, Ctrl-C stops\n";
  [[maybe_unused]] const ssize_t written = ::write(terminal, prompt.data(), prompt.size());
  bool goOn = false;
  while (commands::StopSignal() == 0) {
    pollfd waiting{terminal, POLLIN, 0};
    if (::poll(&waiting, 1, 100) > 0) {
      char key = 0;
      goOn = ::read(terminal, &key, 1) == 1;
      if (!goOn || key == '\n') {
        break;
      }
    }
  }
  ::close(terminal);
  return goOn && commands::StopSignal() == 0;
}

// After a feed hold: the process stops until fg; false when a stop signal came meanwhile.
bool HeldAndContinued() {
  std::fprintf(stderr, "kdx620ctl: job held; the motors hold their position; fg goes on\n");
  std::fflush(stderr);
  commands::SuspendForHold();
  return commands::StopSignal() == 0;
}

struct Finished {
  job::RunOutcome outcome;
  double seconds = 0; // in motion, holds and pauses left out
  int code = kExitOk;
};

// How the job moves: one continuous path (the default), or a vector move per segment.
struct Motion {
  const job::MachineConfig &machine;
  job::PathLimits limits;
  bool segmentBySegment;
};

job::RunOutcome RunFrom(const Motion &motion, Session &session, const job::JobPlan &plan,
                        std::size_t from, const job::StepPoint &position,
                        job::RunProgress &progress) {
  if (motion.segmentBySegment) {
    return job::RunJobSteps(plan, motion.machine, session.outputMode(), from, position, progress);
  }
  return job::RunPathSteps(plan, motion.limits, session.outputMode(), from, position, progress).run;
}

// Runs the plan from its start, through pauses and holds, to its end or a stop.
Finished Execute(Session &session, const job::JobPlan &plan, const Motion &motion,
                 const job::StepPoint &start) {
  std::vector<double> before(plan.plannedSeconds.size());
  std::exclusive_scan(plan.plannedSeconds.begin(), plan.plannedSeconds.end(), before.begin(), 0.0);
  job::RunProgress progress;
  Finished finished;
  finished.outcome.position = start;
  platform::probeRealTime(); // its notice comes before the progress display
  commands::PrepareOutput(session.outputMode());
  for (std::size_t from = 0;;) {
    const auto began = Clock::now();
    {
      const ProgressLine line(ProgressWanted(session.global().quiet) && !plan.steps.empty(),
                              [&] { return JobProgressText(plan, before, progress); });
      const commands::MotionScope moving;
      finished.outcome = RunFrom(motion, session, plan, from, finished.outcome.position, progress);
    }
    finished.seconds += std::chrono::duration<double>(Clock::now() - began).count();
    commands::HoldAfterMove(session.outputMode());
    const job::RunOutcome &outcome = finished.outcome;
    if (outcome.end == job::RunEnd::paused && OperatorGoesOn(LineOf(plan.steps[outcome.at]))) {
      from = outcome.at + 1;
    } else if (outcome.end == job::RunEnd::stopped && commands::HoldRequested() &&
               HeldAndContinued()) {
      from = outcome.at; // the rest of the segment, from where the axes stand
    } else {
      // A stop signal at a pause ends the job as the operator's stop, as during motion.
      const bool stopped = outcome.end == job::RunEnd::stopped || commands::StopSignal() != 0;
      finished.code = outcome.end == job::RunEnd::done           ? kExitOk
                      : outcome.end == job::RunEnd::inputStopped ? kExitInputStop
                      : stopped                                  ? kExitStopped
                                                                 : kExitFailure;
      return finished;
    }
  }
}

// Pin 14 as the last switching before `end` left it.
std::optional<int> Pin14Before(const job::JobPlan &plan, std::size_t end) {
  for (std::size_t at = std::min(end, plan.steps.size()); at-- > 0;) {
    if (const auto *pin = std::get_if<job::Pin14>(&plan.steps[at])) {
      return pin->on ? 1 : 0;
    }
  }
  return std::nullopt;
}

// A job that did not end as its program does leaves no spindle or coolant running: the operator
// switches it on again, if wanted, with `output set`.
void SwitchOffAfterStop(Session &session, const job::MachineConfig &machine) {
  if (machine.board.pin14 == job::Pin14Use::None || session.state().pin14Level == 0) {
    return;
  }
  lpt::SetControlBit(lpt::kPin14, 0);
  session.setPin14(0);
  std::printf("pin 14 reset (low): the %s is off, since the job did not end\n",
              machine.board.pin14 == job::Pin14Use::Spindle ? "spindle" : "coolant");
}

void PrintEnd(const job::JobPlan &plan, const job::MachineConfig &machine,
              const Finished &finished) {
  const job::Vec3 at = job::MillimetresOf(machine, finished.outcome.position);
  std::string how = "job done";
  if (finished.code != kExitOk) {
    how = "job stopped at line " + std::to_string(LineOf(plan.steps[finished.outcome.at]));
  }
  std::printf("%s: %s, %s, planned %.2f s, took %.2f s, at %.3f %.3f %.3f mm\n", how.c_str(),
              Counted(plan.lines, "line").c_str(), Counted(plan.moves, "move").c_str(),
              plan.plannedTotal, finished.seconds, at.x, at.y, at.z);
}

} // namespace

int RunJob(Session &session, const JobArgs &args) {
  const job::MachineConfig *machine = MachineFor(session, "job");
  if (machine == nullptr) {
    return kExitUsage;
  }
  if (args.dryRun) {
    session.readKeptState();
  }
  if (args.here) {
    const job::Vec3 here{args.here->x, args.here->y, args.here->z};
    if (const auto outside = job::OutsideSoftLimits(*machine, here)) {
      return Refuse("--here: " + *outside + "; nothing moved");
    }
    session.declarePosition(*args.here);
  }
  const auto start = KnownPosition(session);
  if (!start) {
    return Refuse("the machine position is not known: home the machine (kdx620ctl home all), "
                  "or declare where it stands with --here X Y Z (mm); nothing moved");
  }
  const auto program =
      ReadProgram(args, job::GcodeSettingsFor(*machine, job::MillimetresOf(*machine, *start)));
  if (!program) {
    return kExitUsage;
  }
  auto planned = job::PlanJob(*program, *machine, *start);
  if (const auto *error = std::get_if<job::PlanError>(&planned)) {
    std::fprintf(stderr, "%s:%u: %s; nothing moved\n", args.file.c_str(), error->line,
                 error->message.c_str());
    return kExitUsage;
  }
  auto &plan = std::get<job::JobPlan>(planned);
  const Motion motion{*machine, job::PathLimitsOf(*machine), args.exactStop};
  if (!motion.segmentBySegment) {
    job::TimeAsPath(plan, motion.limits, *start);
  }
  if (!args.plotFile.empty() && !WriteJobPlot(args, plan, *machine, *start)) {
    return kExitFailure;
  }
  if (args.dryRun) {
    PrintDryRun(plan);
    return kExitOk;
  }
  const Finished finished = Execute(session, plan, motion, *start);
  session.setPosition(finished.outcome.position);
  if (const auto pin =
          Pin14Before(plan, finished.outcome.end == job::RunEnd::done ? plan.steps.size()
                                                                      : finished.outcome.at)) {
    session.setPin14(*pin);
  }
  if (finished.code != kExitOk) {
    SwitchOffAfterStop(session, *machine);
  }
  PrintEnd(plan, *machine, finished);
  return finished.code;
}

} // namespace cli
