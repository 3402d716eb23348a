// operator_commands.cpp - the operator's everyday commands at the machine, in millimetres: work
// zero, and jogging by an increment or by keys on the terminal.
#include "operator_commands.h"

#include "exit_codes.h"
#include "keys.h"
#include "machine_commands.h"

#include "commands/stop_signals.h"
#include "config/machine_file.h"
#include "gcode/units.h"
#include "platform/text.h"
#include "platform/thread.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// Indexed by step_: key 1 picks index 0 (0.01 mm) and key 4 picks index 3 (10 mm).
constexpr std::array<double, 4> kJogSteps = {0.01, 0.1, 1, 10}; // mm, keys 1 to 4
// Index 2, so jogging by keys starts with 1 mm steps.
constexpr std::size_t kFirstJogStep = 2;
// A held key repeats: the terminal's first repeat comes after its delay (about 0.5 s), the next
// ones every 30 to 50 ms. A continuous jog ends when no repeat comes within these.
constexpr auto kFirstRepeatWait = std::chrono::milliseconds(700);
// In continuous mode each repeat of the held key moves releaseBy_ this far ahead; a longer gap
// counts as a release.
constexpr auto kRepeatWait = std::chrono::milliseconds(150);
// The poll timeout, so the loop wakes at least every 50 ms to check the release deadline and
// redraw even when nothing arrives.
constexpr int kLookMs = 50;

// Builds a jog's displacement by setting the one coordinate; axis 0, 1, 2 is x, y, z as
// JogDirection gives them.
gcode::Vec3 Along(std::size_t axis, double distance) {
  gcode::Vec3 delta;
  gcode::SetCoordinate(delta, axis, distance);
  return delta;
}

// The axis and sign a jog key moves: arrows x and y, Page Up and Down z.
std::optional<std::pair<std::size_t, double>> JogDirection(const KeyPress &press) {
  // Returns the axis index and the sign; any other key gives nullopt, and pressed then ignores it.
  switch (press.key) {
  case Key::right:
    return std::pair<std::size_t, double>{0, 1};
  case Key::left:
    return std::pair<std::size_t, double>{0, -1};
  case Key::up:
    return std::pair<std::size_t, double>{1, 1};
  case Key::down:
    return std::pair<std::size_t, double>{1, -1};
  case Key::pageUp:
    return std::pair<std::size_t, double>{2, 1};
  case Key::pageDown:
    return std::pair<std::size_t, double>{2, -1};
  default:
    return std::nullopt;
  }
}

constexpr const char *kJogKeys =
    "arrows move x and y, Page Up/Down z; 1-4 step 0.01/0.1/1/10 mm, c continuous";

// Jogging by keys: one operation at a time, the live position on one line. At a program's pause
// the same keys jog, x, y and z make that axis's work zero where it stands, Enter goes on and
// Esc stops the program.
class KeyJog {
public:
  // `out` shows the keys, the messages and the position.
  KeyJog(Session &session, double feed, std::FILE *out, const machine::Event *pause = nullptr)
      : session_(session), feed_(feed), out_(out), pause_(pause) {}

  // The jog command's session; its exit code.
  int run(TerminalKeys &keys) {
    // The jog command's loop ends on q, Esc, a stop signal, closed input or a failed operation.
    std::fprintf(out_, "jog: %s; q or Esc ends\n", kJogKeys);
    loop(keys);
    // A stop signal overrides whatever code the operations left.
    return commands::StopSignal() != 0 ? kExitStopped : code_;
  }

  // A program's pause: the operator's answer given to the controller.
  PauseAnswer answerPause(TerminalKeys &keys) {
    machine::Controller &controller = session_.controller();
    // When the pause takes no operations, nothing is drawn and only Esc, Enter and closed input
    // have an effect.
    working_ = controller.status().operationsAtPause;
    if (working_) {
      std::fprintf(out_, "at the pause: %s; x, y, z: work zero here; Enter goes on, Esc stops\n",
                   kJogKeys);
    }
    loop(keys);
    // Clears the position line so the program's own output starts on a clean line.
    std::fprintf(out_, "\r\033[K");
    std::fflush(out_);
    // Neither resume nor stop is sent when a stop signal already stopped the controller or the
    // program ended at its pause; goOn_ is true only after Enter.
    if (!stopped_ && !jobEnded_) {
      goOn_ ? controller.resume() : controller.stop();
    }
    return {false, std::move(jobEnded_)};
  }

private:
  void loop(TerminalKeys &keys) {
    // A quit waits while busy_ holds, so the loop keeps taking events until the running jog or
    // zero reports its end.
    while (!quit_ || busy_) {
      look(keys);
      // stopped_ makes sure the controller gets only one stop, however many signals arrive.
      if (commands::StopSignal() != 0 && !stopped_) {
        session_.controller().stop();
        stopped_ = true;
        quit_ = true;
      }
      // No repeat came before the deadline: the key was released. busy_ stays set until the jog's
      // end event arrives.
      if (continuousHeld_ && busy_ && Clock::now() > releaseBy_) {
        session_.controller().jogStop();
        continuousHeld_ = false;
      }
      if (!pause_ || working_) {
        draw();
      }
    }
    // Ends the position line, which draw leaves without a newline.
    if (!pause_ || working_) {
      std::fprintf(out_, "\n");
    }
  }

  void look(TerminalKeys &keys) {
    machine::Controller &controller = session_.controller();
    // Watches the keys, the controller's events and the stop signals; when there is no stop-signal
    // descriptor, only the first two are polled.
    pollfd looks[3] = {{keys.descriptor(), POLLIN, 0},
                       {controller.eventDescriptor(), POLLIN, 0},
                       {commands::StopSignalDescriptor(), POLLIN, 0}};
    ::poll(looks, commands::StopSignalDescriptor() >= 0 ? 3 : 2, kLookMs);
    // Draining keeps the descriptor from waking every poll; the signal itself is read through
    // StopSignal in loop.
    if (looks[2].revents != 0) {
      commands::DrainStopSignals();
    }
    // Events are taken on every pass, whether or not poll reported them.
    for (machine::Event &event : controller.takeEvents()) {
      ended(event);
    }
    if (looks[0].revents != 0) {
      for (const KeyPress &press : keys.take()) {
        pressed(press);
      }
      if (keys.ended()) {
        quit_ = true; // nobody can answer any more: a pause ends in a stop
      }
    }
  }

  void ended(machine::Event &event) {
    // At a pause a finished event means the program itself ended there, not that an operation did.
    if (pause_ && event.kind == machine::Event::Kind::finished) {
      jobEnded_ = std::move(event.finished); // the program ended at its pause (a stop)
      quit_ = true;
      busy_ = false;
      return;
    }
    // An operation's end is doneAtPause at a pause and finished otherwise; any other event is only
    // shown.
    const auto operationEnd =
        pause_ ? machine::Event::Kind::doneAtPause : machine::Event::Kind::finished;
    if (event.kind != operationEnd) {
      say(event.text);
      return;
    }
    busy_ = false;
    // The held flag is cleared on release and on quitting, so it still being set here means the
    // controller ended the jog itself.
    if (continuousHeld_) {
      say("the jog stopped at the soft limit");
    }
    continuousHeld_ = false;
    if (!event.finished.message.empty()) {
      say(event.finished.message);
    }
    // Outside a pause, a failed operation ends the jog command with its code; at a pause it is
    // only shown.
    if (const int code = ExitCodeOf(session_, event.finished); code != kExitOk && !pause_) {
      code_ = code;
      quit_ = true;
    }
    // Runs the latest deferred key; exchange empties pending_ first, so the call may defer again.
    if (pending_ && !quit_) {
      std::exchange(pending_, nullptr)();
    }
  }

  void pressed(const KeyPress &press) {
    // Esc always ends; q ends only outside a pause, and Enter ends a pause with goOn_ set.
    const bool ends =
        press.key == Key::escape || (!pause_ && press == KeyPress{Key::character, 'q'});
    if (ends || (pause_ && press == KeyPress{Key::character, '\n'})) {
      quit_ = true;
      goOn_ = !ends;
      pending_ = nullptr;
      // jogStop is sent whether or not a jog runs.
      session_.controller().jogStop();
      continuousHeld_ = false;
      return;
    }
    if (pause_ && !working_) {
      return;
    }
    if (press.key == Key::character) {
      chosen(press.character);
      return;
    }
    if (const auto direction = JogDirection(press)) {
      jog(direction->first, direction->second);
    }
  }

  void chosen(char c) {
    // Keys 1 to 4 give step index 0 to 3; x, y and z give axis 0 to 2, and only at a pause.
    if (c >= '1' && c <= '4') {
      step_ = static_cast<std::size_t>(c - '1');
    } else if (c == 'c') {
      continuous_ = !continuous_;
    } else if (pause_ && c >= 'x' && c <= 'z') {
      zero(static_cast<std::size_t>(c - 'x'));
    }
  }

  void zero(std::size_t axis) {
    // Deferred until the running operation ends; it replaces any earlier deferred key.
    if (busy_) {
      pending_ = [this, axis] { zero(axis); };
      return;
    }
    std::array<bool, 3> axes{};
    axes.at(axis) = true;
    const machine::Answer answer = session_.controller().setWorkZero(axes);
    if (!answer) {
      say(answer.text);
      return;
    }
    say(std::string(1, "xyz"[axis]) + ": work zero here");
    // Busy until the controller reports the zeroing's end.
    busy_ = true;
  }

  void jog(std::size_t axis, double sign) {
    // A repeat of the held key only extends the deadline; a different key takes the busy path and
    // waits in pending_.
    if (continuous_ && continuousHeld_ && axis == heldAxis_ && sign == heldSign_) {
      releaseBy_ = Clock::now() + kRepeatWait; // the key repeats: it is still held
      return;
    }
    if (busy_) {
      // One operation at a time; the latest key pressed meanwhile comes next.
      pending_ = [this, axis, sign] { jog(axis, sign); };
      return;
    }
    // Continuous: a distance of plus or minus 1 with the continuous flag; stepping: the sign times
    // the step, so Left at step index 2 gives -1 mm on x.
    const machine::Answer answer = session_.controller().jog(
        Along(axis, continuous_ ? sign : sign * kJogSteps[step_]), feed_, continuous_);
    if (!answer) {
      say(answer.text);
      return;
    }
    if (!continuous_ && !answer.text.empty()) {
      say(answer.text);
    }
    busy_ = true;
    continuousHeld_ = continuous_;
    heldAxis_ = axis;
    heldSign_ = sign;
    // The first repeat comes after the terminal's delay, so the first deadline is longer.
    releaseBy_ = Clock::now() + kFirstRepeatWait;
  }

  void say(const std::string &text) {
    // Clears drawn_ so the next draw repaints the position line under the message.
    std::fprintf(out_, "\r\033[K%s\n", text.c_str());
    drawn_.clear();
  }

  // The mode and the position, drawn again when they changed.
  void draw() {
    // Such as "step 0.1 mm: " followed by the position.
    const std::string mode =
        continuous_ ? "continuous" : "step " + platform::NumberText(kJogSteps[step_]) + " mm";
    const std::string line = mode + ": " + PositionText(session_.controller().status());
    // Redraws only on a change, so the 50 ms loop does not rewrite an unchanged line.
    if (line != drawn_) {
      std::fprintf(out_, "\r\033[K%s", line.c_str());
      std::fflush(out_);
      drawn_ = line;
    }
  }

  Session &session_;
  double feed_;
  std::FILE *out_;
  // Non-null means the loop answers a pause.
  const machine::Event *pause_;
  bool working_ = false; // at a pause that takes jogs and zeroing
  std::size_t step_ = kFirstJogStep;
  bool continuous_ = false;
  bool busy_ = false; // a jog or a zero runs
  bool continuousHeld_ = false;
  std::size_t heldAxis_ = 0;
  double heldSign_ = 0;
  Clock::time_point releaseBy_;
  // Holds only the latest key pressed while busy.
  std::function<void()> pending_;
  bool quit_ = false;
  bool goOn_ = false;
  bool stopped_ = false;
  // Set when the program ended at its pause; handed to the caller.
  std::optional<machine::Finished> jobEnded_;
  int code_ = kExitOk;
  std::string drawn_;
};

} // namespace

PauseAnswer AnswerPause(Session &session, const machine::Event &pause) {
  // /dev/tty reaches the operator even when stdin and stdout are redirected; "e" sets
  // close-on-exec.
  std::FILE *terminal = std::fopen("/dev/tty", "r+e");
  if (terminal == nullptr) {
    std::fprintf(stderr, "kdx620ctl: pause (%s) at line %u, and no terminal to go on from\n",
                 pause.text.empty() ? "M0/M1" : pause.text.c_str(), pause.line);
    session.controller().stop();
    // Without a terminal the program is stopped.
    return {true, std::nullopt};
  }
  std::fprintf(terminal, "kdx620ctl: pause at line %u: the motors hold; %s, Ctrl-C stops\n",
               pause.line, pause.text.empty() ? "Enter goes on" : pause.text.c_str());
  PauseAnswer answer;
  {
    // The keys end in this scope, before the stream whose descriptor they read is closed.
    TerminalKeys keys(::fileno(terminal));
    // At a pause, jogs run at the machine's rapid feed.
    answer = KeyJog(session, session.machine()->motion.rapidMmPerMin, terminal, &pause)
                 .answerPause(keys);
  }
  std::fclose(terminal);
  return answer;
}

bool MayRunInMillimetres(Session &session, const char *command) {
  if (!HasMachine(session, command)) {
    return false;
  }
  // Loads the state kept between commands before the position is checked.
  session.controller().readKeptState();
  return PositionKnown(session);
}

int RunZero(Session &session, const ZeroArgs &args) {
  if (!MayRunInMillimetres(session, "zero")) {
    return kExitUsage;
  }
  if (const machine::Answer answer = session.controller().setWorkZero(args.axes, args.value);
      !answer) {
    return RefuseMachineCommand("zero", answer);
  }
  return AwaitAndTellPosition(session);
}

int RunProbe(Session &session, const ProbeArgs &args) {
  if (!MayRunInMillimetres(session, "probe")) {
    return kExitUsage;
  }
  machine::Controller &controller = session.controller();
  const gcode::Vec3 from = controller.status().machineMm;
  const gcode::Vec3 target = [&] {
    gcode::Vec3 point = from;
    // The target lies depth below the current machine coordinate: z at -5 with depth 20 gives -25.
    gcode::SetCoordinate(point, args.axis, gcode::Coordinate(from, args.axis) - args.depth);
    return point;
  }();
  platform::probeRealTime();
  if (const machine::Answer answer =
          controller.probe({target, args.feed, true, true, args.retract});
      !answer) {
    return RefuseMachineCommand("probe", answer);
  }
  const machine::Finished finished = session.await();
  if (!finished.message.empty()) {
    Tell(finished.message);
  }
  // Returns kExitOk without printing a touch when the move ended without a probed point.
  if (const int code = ExitCodeOf(session, finished); code != kExitOk || !finished.probedMm) {
    return code;
  }
  const double touch = gcode::Coordinate(*finished.probedMm, args.axis);
  std::printf("probe: %c touched at %.4f mm (machine)\n", "xyz"[args.axis], touch);
  if (args.plate) {
    // With a plate, the touch point and the plate's thickness set the work zero, and that
    // operation is awaited too.
    if (const machine::Answer answer =
            controller.zeroOnPlate(args.axis, *args.plate, *finished.probedMm);
        !answer) {
      return RefuseMachineCommand("probe", answer);
    }
    if (const int code = ExitCodeOf(session, session.await()); code != kExitOk) {
      return code;
    }
  }
  std::printf("%s\n", PositionText(controller.status()).c_str());
  return kExitOk;
}

bool JogMayRun(Session &session, const JogArgs &args) {
  if (!MayRunInMillimetres(session, "jog")) {
    return false;
  }
  // Jogging by keys reads stdin, so stdin must be a terminal.
  if (!args.axis && isatty(STDIN_FILENO) == 0) {
    Tell("jog by keys needs a terminal; from a script, give the axis and distance (jog x 1.5)");
    return false;
  }
  return true;
}

int RunJog(Session &session, const JogArgs &args) {
  if (!JogMayRun(session, args)) {
    return kExitUsage;
  }
  // Without --feed, jogs run at the machine's rapid feed.
  const double feed = args.feed.value_or(session.machine()->motion.rapidMmPerMin);
  machine::Controller &controller = session.controller();
  if (!args.axis) {
    TerminalKeys keys(STDIN_FILENO);
    // Keys come from stdin, and the display goes to stdout.
    return KeyJog(session, feed, stdout).run(keys);
  }
  const machine::Answer answer = controller.jog(Along(*args.axis, args.distance), feed);
  if (!answer) {
    return RefuseMachineCommand("jog", answer);
  }
  if (!answer.text.empty()) {
    Tell(answer.text);
  }
  return AwaitAndTellPosition(session);
}

} // namespace cli
