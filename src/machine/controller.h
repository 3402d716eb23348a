// controller.h - the machine controller that every front end drives: for one board it owns the
// machine file, the state kept between commands, the G-code's modal state and the path worker.
// Front ends ask for operations (home, go to, MDI, programs, streams of blocks) and real-time
// actions (feed hold, resume, stop); the controller runs them on a thread of its own, which is
// the only thread that touches the driver, tells how each ended through events, and gives a
// status snapshot to any thread at any time.
#pragma once

#include "machine/board.h"
#include "machine/status.h"

#include "gcode/interpreter.h"
#include "motion/path_run.h"
#include "gcode/program_text.h"

#include "lptt/lptt.h"
#include "platform/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace machine {

// Why an operation was refused before anything moved.
enum class Refusal {
  none,
  busy,            // another operation runs
  noMachine,       // it works in millimetres and needs a machine file
  positionUnknown, // home the machine, or declare where it stands
  alarm,           // home or unlock first
  outside,         // a target outside the soft limits
  tooFar,          // a move beyond one driver move, or beyond what the machine holds
  badBlock,        // a G-code block that is wrong (its error says where)
};

struct Answer {
  Refusal refusal = Refusal::none;
  std::string text;
  gcode::ErrorKind kind = gcode::ErrorKind::other; // what is wrong with a refused block or move
  explicit operator bool() const { return refusal == Refusal::none; }
};

// A reference run's numbers; each left unset comes from the machine file, else the window's.
struct HomeRequest {
  std::string axes = "zxy"; // the axes, in the order homed
  std::optional<std::int32_t> startFreq;
  std::optional<std::int32_t> refFreq;
  std::optional<std::int32_t> refOffset;
  std::optional<std::int32_t> rampenLaenge;
  bool waitForE1 = false;
};

// A probing move: straight to `target` (machine mm) at `feedMmPerMin`, ending at the step after
// which the probe touches (G38.2, G38.3) or stops touching (G38.4, G38.5); then backing off by
// `retractMm` along the way it came. The feed must let every axis stop at once (at most its start
// speed), so that the axes stand where the probe changed.
struct ProbeRequest {
  gcode::Vec3 target;
  double feedMmPerMin = 0;
  bool towardTouch = true;
  bool failWithoutTouch = true; // G38.2 and G38.4: no change before the target is an alarm
  double retractMm = 0;
};

// How a program moves.
struct JobOptions {
  bool exactStop = false;     // one vector move per segment, stopping at each
  bool optionalStops = false; // M1 pauses as M0 does; else it is passed over
  std::uint32_t fromLine = 0; // run from this line, after an approach; 0: from the start
};

// How a run from a line reaches the program: up to `above` at rapid (the safe height, then across),
// then down to `at` at `feedMmPerMin` (0: none in force, the rapid feed); machine mm.
struct Approach {
  gcode::Vec3 above;
  gcode::Vec3 at;
  double feedMmPerMin = 0;
  std::vector<gcode::Op> ops;
};

// "from line 40: z up to 45.000 mm, across to x 10.000 y 20.000 at rapid, down to z 1.000 mm at
// 300 mm/min": the approach as the operator confirms it, in every front end alike.
std::string ApproachText(std::uint32_t fromLine, const Approach &approach);

// A program checked whole.
struct ProgramCheck {
  std::uint32_t lines = 0;
  std::uint32_t moves = 0;
  double plannedSeconds = 0;
  gcode::Vec3 lowest; // the extent of every end point, machine mm
  gcode::Vec3 highest;
  gcode::Vec3 end;                    // where the program leaves the machine, machine mm
  std::optional<Approach> approach; // a run from a line: how it gets there
};

// Ops a stream may hold queued before its writer waits (a block's arc is taken whole).
inline constexpr std::size_t kStreamOps = 512;

// What an open stream holds now, for a writer that must not wait.
struct StreamRoom {
  std::size_t free = 0; // ops it takes without waiting: a block given now is queued at once
  bool drained = false; // everything queued has run and the run waits for more, the axes standing
  std::uint64_t dryRuns =
      0; // the times it has run dry so far: the path came to rest for want of ops
};

// The board's inputs, as the status register gives them.
struct Inputs {
  bool e1 = false;
  bool referenceActive = false;
  bool referenceSingleLine = true;
  bool referenceHighActive = true;
  std::array<bool, 8> lineHigh{};   // status lines 3 to 7
  std::optional<bool> probeTouches; // with a probe in the machine file
};

class Controller {
public:
  // Takes the board's settings; the port backend must be selected already (on this thread, so
  // that the controller's thread inherits what the backend gave up).
  explicit Controller(BoardSetup setup);
  ~Controller();
  Controller(const Controller &) = delete;
  Controller &operator=(const Controller &) = delete;

  const std::optional<config::MachineConfig> &machine() const { return board_.machine(); }
  platform::OutputMode outputMode() const { return board_.outputMode(); }

  // The window's start-up, with the state kept from the command before; false when the port
  // could not be opened or its state cannot be kept (told in the error box or as a notice).
  bool open();
  // Brakes what runs, saves the state and ends port access; fails when the state could not be
  // kept.
  platform::Result<> close();
  // What is kept of the port, without starting up (for commands that only plan or show).
  void readKeptState();
  platform::Result<std::optional<config::BoardState>> keptState();
  std::uint16_t address() const;
  // The operator declares where the axes stand (mm).
  Answer declarePosition(const gcode::Vec3 &position);

  // Operations: refused at once (nothing moved), or accepted; an accepted one runs on the
  // controller's thread and ends with a `finished` event. At a program's pause (M0, M1, M6) a
  // jog, an MDI block and a probe are taken too (the status says when): each ends with a
  // `doneAtPause` event, and the program goes on from where they left the axes, in the offsets
  // they set (a tool change: jog up, change the tool, touch off Z, go on).
  Answer home(const HomeRequest &request);
  Answer move(lptt::VektorfahrtRequest request, bool waitForE1);
  // A vector move to a machine position; `move`, when given, gets the move it runs.
  Answer goTo(const gcode::Vec3 &target, std::optional<double> feedMmPerMin,
              lptt::VektorfahrtRequest *move = nullptr);
  // Whether goTo would be refused, without moving (before the board starts up, say).
  Answer checkGoTo(const gcode::Vec3 &target, std::optional<double> feedMmPerMin) const;
  Answer setPin14(int level, bool waitForE1);
  // A jog by `delta` (mm) at `feedMmPerMin` as a path move that brakes at the acceleration; one
  // that would leave the soft limits stops at them (the answer's text says where). Continuous,
  // it runs along `delta`'s direction to the soft limits unless jogStop() brakes it first.
  Answer jog(const gcode::Vec3 &delta, double feedMmPerMin, bool continuous = false);
  // A probing move; its end tells where the probe changed (Finished::probedMm).
  Answer probe(const ProbeRequest &request);
  // Brakes a jog to a stand; the jog ends as done.
  void jogStop();
  // One block, as the next of the modal state: checked whole (its moves inside the soft limits)
  // before it runs; a refused block changes nothing.
  Answer mdi(std::string_view block);
  // The work zero where the axes stand: the axes named take `value` (mm) in the active work
  // system (G10 L20), as an MDI block.
  Answer setWorkZero(const std::array<bool, 3> &axes, double value = 0);
  // After a probe touched at `touchedMm` (machine) on a plate `plateMm` thick: the plate's top
  // becomes `axis`'s work zero, wherever the axis has backed off to since.
  Answer zeroOnPlate(std::size_t axis, double plateMm, const gcode::Vec3 &touchedMm);
  // A program checked whole from where the machine stands, with the modal state in force, without
  // moving: its extent and planned time, or where it is wrong. `each` sees every move (a plot);
  // a stop signal ends the check (`stopped`).
  std::variant<ProgramCheck, gcode::GcodeError>
  check(const gcode::ProgramText &program, const JobOptions &options,
        const std::function<void(const gcode::Move &)> &each = {});
  // Runs a program (check it first): pauses at M0/M1, holds, stops, and its end as events.
  Answer run(const gcode::ProgramText &program, const JobOptions &options, double plannedSeconds = 0);
  // A stream of blocks: each checked whole as it comes and queued (waiting while the queue is
  // full); the run ends once the stream is closed and everything ran.
  Answer openStream(const JobOptions &options);
  std::optional<gcode::GcodeError> stream(std::string_view block);
  void closeStream();
  // The open stream's room, without waiting; nothing when no stream is open.
  std::optional<StreamRoom> streamRoom() const;
  // Blocks checked one at a time as a stream would take them, moving nothing (grbl's check mode):
  // the first starts from where the machine stands with the modal state in force, each goes on
  // from the one before, and the status shows the modal state they leave. endBlockCheck()
  // forgets it all.
  std::optional<gcode::GcodeError> checkBlock(std::string_view block);
  void endBlockCheck();
  // What a restart does with the G92 offset: a program's end keeps it, as LinuxCNC's M2 does;
  // grbl's reset clears it.
  enum class AxisOffset { keep, clear };
  // Starts the G-code anew as a program's end does (RS274's defaults, from where the machine
  // stands), moving nothing: a front end's reset. Refused while an operation runs.
  Answer restartProgram(AxisOffset axisOffset = AxisOffset::keep);

  // Quick board commands, done at once.
  Inputs inputs();
  // The inputs at once when no operation runs; nothing while one runs (its worker alone reads the
  // port then), so that a caller never waits for a job's end.
  std::optional<Inputs> inputsNow();
  // Another port mid-run (its board configured as at the start-up): the base address in force.
  platform::Result<std::uint16_t> changePort(const commands::PortChoice &port);

  // Real-time actions, from any thread.
  void feedHold();
  void resume();
  // Brakes what runs (a second stop stops at once) and ends the operation, giving up what is
  // queued of a stream once the axes stand; a pause or a hold ends too.
  void stop();
  // Ends an alarm without homing; positions not known stay so.
  void unlock();
  // Feed override, 10 to 200 % of the programmed feeds, and rapid override, 25, 50 or 100 % of
  // the rapid feed; values outside are held to the nearest allowed.
  void setFeedOverride(int percent);
  // The feed override moved by `by` percent, held to its range.
  void changeFeedOverride(int by);
  void setRapidOverride(int percent);

  Status status() const;
  // The offsets the G-code keeps, as the modal state in force holds them.
  gcode::StoredOffsets storedOffsets() const;
  std::vector<Event> takeEvents();
  // A descriptor that becomes readable when events are waiting (poll it for POLLIN).
  int eventDescriptor() const { return eventFd_; }
  // Waits up to `timeout` for an event; true when one is waiting.
  bool waitForEvents(std::chrono::milliseconds timeout) const;

private:
  class Stream;
  using Operation = std::function<Finished()>;
  // Whether an operation may also run at a program's pause.
  enum class AtPause { refused, taken };
  // A program paused where the operator may work: the modal state the operator's blocks start
  // from, and the program taking back what they did (their interpreter, where the axes stand,
  // whether they moved them) before it goes on.
  struct PauseWork {
    std::function<gcode::Interpreter()> modal;
    std::function<void(const gcode::Interpreter &, const gcode::StepPoint &, bool)> goOn;
  };

  // Runs `work` on the controller's thread and waits for what it returns.
  template <typename Work> auto call(Work work) -> decltype(work());
  // Queues `task` for the controller's thread; false (not queued) when `unlessBusy` and an
  // operation runs.
  bool queueCall(std::function<void()> task, bool unlessBusy);
  // Queues `operation` in `state` unless another runs or `check` refuses it (under the lock).
  Answer submit(State state, const std::function<Answer()> &check, Operation operation,
                AtPause atPause = AtPause::refused);
  void loop();
  void runOperation(State state, const Operation &operation);
  // Runs an operation taken at a pause, on the controller's thread waiting there.
  void runAtPause(State state, const Operation &operation);
  void post(Event event);
  void setState(State state);
  void raiseAlarm(Alarm alarm);

  // The parts of the operations.
  Finished homeAxes(const HomeRequest &request);
  // Homes one axis; false when it did not run or failed (then `why` says why, or the error box
  // did).
  bool homeAxis(const HomeRequest &request, char axis, std::string *why);
  Finished vectorMove(lptt::VektorfahrtRequest request, bool waitForE1);
  Finished runOps(motion::OpSource &source, const JobOptions &options,
                  const std::optional<motion::ProbeSense> &probe = std::nullopt,
                  const PauseWork *pauseWork = nullptr);
  Answer checkProbe(const ProbeRequest &request) const;
  Answer mdiProbe(const gcode::ProbingBlock &probing);
  void noteProbe(const std::optional<gcode::Vec3> &probedMm);
  gcode::Op checkedMove(const gcode::Vec3 &target, double feedMmPerMin) const;
  Finished probeMove(const ProbeRequest &request);
  void sayIfWaitingForE1(bool waitForE1);
  // After a stop request ended a motion: true when it was a feed hold and the operator resumed.
  bool heldAndResumed(const char *what);
  // At a pause (M0, M1, M6) or a message: told, and for a pause the operator's answer awaited;
  // with `work`, the operator's operations meanwhile taken back into the program and `run`.
  bool pausedAndResumed(std::uint32_t line, gcode::OperatorPause pause, motion::PathRun &run,
                        const PauseWork *work);
  // Takes what the board's kept state holds of the G-code's offsets, tool and stored positions
  // into the interpreter (under the lock).
  void restoreGcode();
  // Waits in `waiting` (after telling `event`) for the operator's resume or stop, running the
  // operations taken at a pause meanwhile; true to go on.
  bool waitForOperator(State waiting, Event event);
  bool stopping() const;
  void switchOffAfterStop(Finished &finished);

  Answer needsKnownPosition() const;
  // Where a jog from `from` by `delta` ends: there, or where it reaches the soft limits.
  gcode::Vec3 jogTarget(const gcode::Vec3 &from, const gcode::Vec3 &delta, bool continuous,
                      std::string &limited) const;
  // The move goTo runs, or why it is refused; under the lock.
  Answer goToMove(const gcode::Vec3 &target, std::optional<double> feedMmPerMin,
                  lptt::VektorfahrtRequest &move) const;
  gcode::ModalState modalState() const;
  gcode::GcodeSettings gcodeSettings(const gcode::StepPoint &start) const;

  Board board_;
  int eventFd_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_; // guards everything below but the atomics
  std::condition_variable work_;
  std::condition_variable answer_; // the operator's resume or stop
  std::deque<std::function<void()>> calls_;
  bool quit_ = false;
  bool busy_ = false;
  State state_ = State::idle;
  State operationState_ = State::idle; // the state of the operation running, between its waits
  Alarm alarm_ = Alarm::none;
  std::deque<Event> events_;
  gcode::Interpreter interpreter_;
  std::shared_ptr<Stream> stream_;
  std::optional<gcode::ModalState> programModal_; // of the program running: its line read last
  std::shared_ptr<Stream> blockCheck_;
  double plannedSeconds_ = 0;
  double plannedDoneBefore_ = 0;
  bool resumeAsked_ = false;
  bool operationsAtPause_ = false;       // a program's pause takes the operator's operations
  bool workedAtPause_ = false;           // and one ran at this pause
  std::function<void()> pauseOperation_; // one taken, waiting for the pause to run it
  std::optional<State> runningAtPause_;  // the state of the one running
  // Where a vector move started, and its plan, for the live position while it runs.
  std::optional<gcode::StepPoint> vectorStart_;
  lpt::VektorPlan vectorPlan_{};
  bool pathRunning_ = false;

  std::atomic<int> feedOverride_{100};
  std::atomic<int> rapidOverride_{100};
  motion::StopIntents intents_; // hold, stop, a jog's release: what the run is asked to brake for
  motion::LiveProgress progress_;
};

} // namespace machine
