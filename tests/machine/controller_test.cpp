// controller_test.cpp - the machine controller on the simulated board and a fake counter: its
// states and events, MDI and streams of blocks checked whole, holds and resumes taken at an exact
// step through the board's hook, the alarm that refuses motion until the machine is homed or
// unlocked, and a status that any thread may read without touching the step timing.
#include "bench_machine.h"
#include "sim_rig.h"
#include "temp_folder.h"

#include "machine/controller.h"
#include "platform/files.h"
#include "platform/sim_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

namespace kdx620::test {
namespace {

using machine::Event;
using machine::Outcome;
using machine::Refusal;
using machine::State;
using ::testing::HasSubstr;

constexpr std::int64_t kStepsPerMm = 80;

// A counter that moves one tick a read, as the fake one does, and calls `act` once, on the thread
// that reads tick `trigger`: something happening at an exact moment of a busy wait.
class TriggerCounter final : public platform::Counter {
public:
  TriggerCounter(std::int64_t at, std::function<void()> act)
      : trigger(at), value_(at - DriverRig::kTicksPerSecond), act_(std::move(act)) {}
  bool frequency(std::int64_t &ticksPerSecond) override {
    ticksPerSecond = DriverRig::kTicksPerSecond;
    return true;
  }
  std::int64_t read() override {
    const std::int64_t now = value_.fetch_add(1);
    if (now == trigger) {
      act_();
    }
    return now;
  }
  std::int64_t peek() override { return value_.load(); }

  const std::int64_t trigger;

private:
  std::atomic<std::int64_t> value_;
  std::function<void()> act_;
};

class Controller : public ::testing::Test, public DriverRig {
protected:
  void SetUp() override {
    ::setenv("KDX620_STATE_DIR", (folder.path() / "state").c_str(), 1);
    useBoard({});
  }
  void TearDown() override {
    controller.reset();
    ::unsetenv("KDX620_STATE_DIR");
  }

  // A fresh board (its switches far away unless `config` moves them) and a controller on it,
  // started up as kdx620ctl does.
  void useBoard(platform::SimConfig config, const config::MachineConfig &machine = Machine()) {
    controller.reset();
    restart();
    if (config.switchPosition == platform::SimConfig{}.switchPosition) {
      config.switchPosition = {-1'000'000, -1'000'000, -1'000'000};
    }
    board = std::make_shared<platform::SimBoard>(config);
    board->enableLog(1 << 20);
    platform::installPortBackend(std::make_unique<platform::SimPortBackend>(board));
    controller = std::make_unique<machine::Controller>(machine::BoardSetup{
        machine, commands::StartUpSettings{}, true, [](const std::string &) {}});
    ASSERT_TRUE(controller->open());
  }

  static config::MachineConfig Machine() {
    config::MachineConfig machine = bench::BenchMachine();
    machine.board.port = "0xdf88";
    machine.axes[config::kAxisZ].minMm = -50;
    machine.axes[config::kAxisZ].maxMm = 50;
    machine.motion.refFreq = 2000;
    machine.motion.refOffset = 25;
    return machine;
  }

  void declareOrigin() { ASSERT_TRUE(controller->declarePosition({0, 0, 0})); }

  // The events until the operation's end; a pause or a hold is answered with a resume, or, when
  // `answer` is false, ends the list.
  std::vector<Event> finish(bool answer = true) {
    std::vector<Event> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      controller->waitForEvents(std::chrono::milliseconds(100));
      for (Event &event : controller->takeEvents()) {
        seen.push_back(event);
        const bool waits = event.kind == Event::Kind::held || event.kind == Event::Kind::pause;
        if (event.kind == Event::Kind::finished || (waits && !answer)) {
          return seen;
        }
        if (waits) {
          controller->resume();
        }
      }
    }
    ADD_FAILURE() << "the operation did not end";
    return seen;
  }

  // The next event of `kind`, the others before it passed over.
  Event next(Event::Kind kind) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      controller->waitForEvents(std::chrono::milliseconds(100));
      for (Event &event : controller->takeEvents()) {
        if (event.kind == kind) {
          return event;
        }
      }
    }
    ADD_FAILURE() << "no such event came";
    return {};
  }

  machine::Finished finished() {
    const auto events = finish();
    return events.empty() ? machine::Finished{} : events.back().finished;
  }

  gcode::StepPoint boardPosition() const {
    return {board->position(0), board->position(1), board->position(2)};
  }

  // Has the board call `act` at its `count`-th step event (on the worker, between two steps).
  void atStep(std::uint64_t count, std::function<void()> act) {
    board->setEventListener(
        [count, act = std::move(act), seen = std::uint64_t{0}](const platform::SimEvent &) mutable {
          if (++seen == count) {
            act();
          }
        });
  }

  TempFolder folder;
  std::shared_ptr<platform::SimBoard> board;
  std::unique_ptr<machine::Controller> controller;
};

TEST_F(Controller, MdiKeepsTheModalStateAndARefusedBlockChangesNothing) {
  declareOrigin();
  ASSERT_TRUE(controller->mdi("G91"));
  EXPECT_EQ(finished().outcome, Outcome::done);
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(controller->mdi("G0 X1"));
    EXPECT_EQ(finished().outcome, Outcome::done);
  }
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{2 * kStepsPerMm, 0, 0})) << "G91 then G0 X1 twice";

  const gcode::ModalState modal = controller->status().modal;
  const machine::Answer refused = controller->mdi("F500 G20 G90 G1 X1 Y");
  EXPECT_EQ(refused.refusal, Refusal::badBlock);
  EXPECT_THAT(refused.text, HasSubstr("Y has no number"));
  EXPECT_EQ(controller->status().modal, modal) << "neither F, G20 nor G90 took";
  const machine::Answer outside = controller->mdi("G0 X5000");
  EXPECT_EQ(outside.refusal, Refusal::outside);
  EXPECT_THAT(outside.text, HasSubstr("outside the soft limits"));

  ASSERT_TRUE(controller->mdi("G0 X-1"));
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{kStepsPerMm, 0, 0})) << "still incremental";
  EXPECT_EQ(controller->status().state, State::idle);
  EXPECT_EQ(board->lostSteps(), 0U);

  // A restart brings RS274's defaults back, where the machine stands; the G92 offset stays
  // unless the restart clears it.
  ASSERT_TRUE(controller->mdi("G92 X0"));
  EXPECT_EQ(finished().outcome, Outcome::done);
  ASSERT_TRUE(controller->restartProgram());
  EXPECT_FALSE(controller->status().modal.incremental);
  EXPECT_EQ(controller->status().workMm.x, 0) << "the G92 offset stays";
  ASSERT_TRUE(controller->restartProgram(machine::Controller::AxisOffset::clear));
  EXPECT_EQ(controller->status().workMm.x, 1) << "the G92 offset is gone";
  ASSERT_TRUE(controller->mdi("G0 X2"));
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{2 * kStepsPerMm, 0, 0})) << "absolute again";
}

TEST_F(Controller, AStreamRunsItsBlocksAsTheyComeAndRefusesABadOneAlone) {
  declareOrigin();
  ASSERT_TRUE(controller->openStream({}));
  EXPECT_EQ(controller->status().state, State::running);
  for (const char *block : {"G1 F3000 X10", "Y10", "G2 X20 Y0 I0 J-10"}) {
    EXPECT_FALSE(controller->stream(block)) << block;
  }
  const auto error = controller->stream("G1 X5 X6");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->line, 4U);
  EXPECT_THAT(error->message, HasSubstr("X twice"));
  EXPECT_TRUE(controller->stream("G0 X5000")) << "outside the soft limits: refused, not queued";
  EXPECT_FALSE(controller->stream("G0 Z1"));
  EXPECT_EQ(controller->mdi("G0 X1").refusal, Refusal::busy) << "nothing else runs meanwhile";
  controller->closeStream();
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{20 * kStepsPerMm, 0, kStepsPerMm}));
  EXPECT_EQ(board->lostSteps(), 0U);
  EXPECT_EQ(controller->status().steps, boardPosition());
}

// A stream says how many ops it takes without waiting, and when everything queued has run; a
// writer that must never wait (a protocol's loop) queues only while there is room.
TEST_F(Controller, AStreamTellsItsRoomWithoutWaiting) {
  declareOrigin();
  EXPECT_FALSE(controller->streamRoom()) << "no stream is open";
  ASSERT_TRUE(controller->openStream({}));
  atStep(10, [this] { controller->feedHold(); });
  ASSERT_FALSE(controller->stream("G1 F3000 X10"));
  ASSERT_EQ(finish(false).back().kind, Event::Kind::held);
  // Held, the run takes nothing: each block takes one place, until none is left.
  std::size_t queued = 0;
  for (auto room = controller->streamRoom(); room && room->free > 0;
       room = controller->streamRoom()) {
    EXPECT_EQ(room->free, machine::kStreamOps - queued);
    EXPECT_FALSE(room->drained) << "held, with blocks queued";
    ++queued;
    ASSERT_FALSE(controller->stream("X" + std::to_string(10 + static_cast<double>(queued) / 10)));
  }
  EXPECT_EQ(queued, machine::kStreamOps);
  board->setEventListener({});
  controller->resume();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!controller->streamRoom()->drained && std::chrono::steady_clock::now() < deadline) {
    controller->waitForEvents(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{(10 * 10 + 512) * 8, 0, 0})) << "all of it ran";
  EXPECT_EQ(controller->streamRoom()->free, machine::kStreamOps);
  EXPECT_EQ(controller->streamRoom()->dryRuns, 1U) << "it ran dry once: at its end";
  controller->closeStream();
  EXPECT_EQ(finished().outcome, Outcome::done);
}

// The inputs are read at once while nothing runs, and not at all while an operation runs, so that
// a status report never waits for a job's end.
TEST_F(Controller, TheInputsAreReadAtOnceOnlyWhileNothingRuns) {
  platform::SimConfig config;
  config.switchPosition = {0, -1'000'000, -1'000'000}; // x's switch is pressed at 0
  useBoard(config);
  declareOrigin();
  const auto pressed = controller->inputsNow();
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(pressed->referenceActive);
  atStep(10, [this] { controller->feedHold(); });
  ASSERT_TRUE(controller->mdi("G1 F3000 X10"));
  ASSERT_EQ(finish(false).back().kind, Event::Kind::held);
  EXPECT_FALSE(controller->inputsNow()) << "the held job's worker owns the port";
  board->setEventListener({});
  controller->resume();
  EXPECT_EQ(finished().outcome, Outcome::done);
  const auto released = controller->inputsNow();
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->referenceActive) << "x stands at 10 mm, off its switch";
}

// Blocks checked one at a time go on from each other, as a stream's would, and move nothing; the
// check's modal state is shown while it lasts and forgotten at its end.
TEST_F(Controller, BlocksCheckedOneAtATimeKeepTheirModalStateAndMoveNothing) {
  declareOrigin();
  const gcode::ModalState before = controller->status().modal;
  const std::uint64_t latched = board->latchCount();
  EXPECT_FALSE(controller->checkBlock("G91 G1 F600"));
  EXPECT_FALSE(controller->checkBlock("X900"));
  const auto outside = controller->checkBlock("X200");
  ASSERT_TRUE(outside) << "incremental: 900 + 200 lies beyond the limit of 1000";
  EXPECT_THAT(outside->message, HasSubstr("outside the soft limits"));
  const auto wrong = controller->checkBlock("G2 X1");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->line, 3U) << "the refused blocks did not count";
  EXPECT_TRUE(controller->status().modal.incremental);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{0, 0, 0}));
  EXPECT_EQ(board->latchCount(), latched);
  controller->endBlockCheck();
  EXPECT_EQ(controller->status().modal, before);
  EXPECT_TRUE(controller->checkBlock("X1")) << "a new check starts with no motion mode in force";
}

// A feed hold at the 1500th step brakes the path to a stand ("held" comes only then); the
// motors hold there until resume, and the program then ends exactly where it says.
TEST_F(Controller, AFeedHoldBrakesToAStandAndResumeEndsExactly) {
  declareOrigin();
  const std::string program = "G1 F6000 X40\nY20\nX0\n";
  const auto checked = controller->check(program, {});
  ASSERT_TRUE(std::holds_alternative<machine::ProgramCheck>(checked));
  // Early enough that the worker, however far ahead of a late feeder it runs (a quarter second
  // of schedule at most), and the braking after it stand well before the corner at 3200 steps.
  atStep(100, [this] { controller->feedHold(); });
  ASSERT_TRUE(
      controller->run(program, {}, std::get<machine::ProgramCheck>(checked).plannedSeconds));
  std::vector<Event> events = finish(false);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().kind, Event::Kind::held) << "no end before the hold is answered";
  EXPECT_EQ(controller->status().state, State::held);
  const gcode::StepPoint held = boardPosition();
  EXPECT_EQ(controller->status().steps, held) << "the status says where the axes stand";
  EXPECT_GT(board->latchCount(), 100U);
  EXPECT_LT(held[0], 40 * kStepsPerMm) << "it stood before the first corner";
  EXPECT_EQ(controller->status().line, 1U) << "the line it stands in";
  board->setEventListener({});
  controller->resume();
  events = finish();
  ASSERT_EQ(events.back().kind, Event::Kind::finished);
  EXPECT_EQ(events.back().finished.outcome, Outcome::done);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{0, 20 * kStepsPerMm, 0}));
  EXPECT_EQ(board->lostSteps(), 0U);
}

// The overrides set the speed of the moves run after them: rapids at 25 %, feeds at 150 %.
TEST_F(Controller, TheOverridesSetTheSpeedOfTheMovesThatFollow) {
  declareOrigin();
  const struct {
    const char *block;
    int feed;
    int rapid;
    double stepsPerSecond; // x at its cruise
  } cases[] = {
      {"G0 X50", 100, 25, 6000.0 / 60 * 0.25 * kStepsPerMm},
      {"G1 X0 F3000", 150, 100, 3000.0 / 60 * 1.5 * kStepsPerMm},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.block);
    // The shortest time between two of x's steps (not the latches that only set its current).
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    std::int64_t previous = -1;
    std::int64_t position = board->position(0);
    board->setEventListener([&](const platform::SimEvent &event) {
      if (board->position(0) != position) {
        position = board->position(0);
        shortest = previous < 0 ? shortest : std::min(shortest, event.ticks - previous);
        previous = event.ticks;
      }
    });
    controller->setFeedOverride(c.feed);
    controller->setRapidOverride(c.rapid);
    ASSERT_TRUE(controller->mdi(c.block));
    EXPECT_EQ(finished().outcome, Outcome::done);
    board->setEventListener({});
    EXPECT_NEAR(double{kTicksPerSecond} / static_cast<double>(shortest), c.stepsPerSecond,
                c.stepsPerSecond * 0.02);
  }
}

// A program's M0 pauses it with the motors holding, and the status shows the program's offsets
// and feed meanwhile; a stop at the pause ends it there, and the next operation runs in the
// offsets the program left.
TEST_F(Controller, APauseWaitsForTheOperatorAndAStopThereEndsTheProgram) {
  declareOrigin();
  ASSERT_TRUE(controller->run("G10 L2 P1 X0.5\nG1 X1 F700\nM0\nG0 X2\n", {}));
  std::vector<Event> events = finish(false);
  ASSERT_EQ(events.back().kind, Event::Kind::pause);
  EXPECT_EQ(events.back().line, 3U);
  const machine::Status paused = controller->status();
  EXPECT_EQ(paused.state, State::paused);
  EXPECT_EQ(paused.workMm, (gcode::Vec3{1, 0, 0}));
  EXPECT_EQ(paused.feedMmPerMin, 700);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{120, 0, 0})) << "X1 in G54, whose zero is at 0.5";
  controller->stop();
  events = finish(false);
  EXPECT_EQ(events.back().finished.outcome, Outcome::stopped);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{120, 0, 0}));
  ASSERT_TRUE(controller->mdi("G0 X3"));
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{280, 0, 0}));
}

// A tool change: at M6 the operator jogs, touches off Z and goes on; the rest of the program,
// the rest of the M6 block too, runs in the new work zero from where the jog left the axes.
// Operations other than a jog, MDI or a probe wait for the program's end; a stop at a pause keeps
// the zero set there.
TEST_F(Controller, AtAPauseTheOperatorJogsAndZeroesAndTheProgramGoesOnInTheNewZero) {
  declareOrigin();
  ASSERT_TRUE(controller->run("G10 L2 P1 Z0\nG0 Z5\nG1 X2 F600\nT2 M6 G0 Z6\nG1 Z-1\nG0 X4\n", {}));
  EXPECT_EQ(next(Event::Kind::pause).line, 4U);
  EXPECT_TRUE(controller->status().operationsAtPause);
  EXPECT_EQ(controller->home({}).refusal, Refusal::busy);

  ASSERT_TRUE(controller->jog({0, 0, -3}, 600));
  EXPECT_EQ(next(Event::Kind::doneAtPause).finished.outcome, Outcome::done);
  EXPECT_EQ(controller->status().state, State::paused);
  ASSERT_TRUE(controller->mdi("G10 L20 P0 Z0")); // touched off where the jog left Z
  EXPECT_EQ(next(Event::Kind::doneAtPause).finished.outcome, Outcome::done);
  EXPECT_EQ(controller->status().workMm, (gcode::Vec3{2, 0, 0}));

  std::int64_t highestZ = 0;
  board->setEventListener(
      [&](const platform::SimEvent &) { highestZ = std::max(highestZ, board->position(2)); });
  controller->resume();
  EXPECT_EQ(finished().outcome, Outcome::done);
  board->setEventListener({});
  EXPECT_EQ(highestZ, 8 * kStepsPerMm) << "the M6 block's Z6 in the zero set at machine z 2";
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{4 * kStepsPerMm, 0, 1 * kStepsPerMm}))
      << "Z-1 in the same zero";
  EXPECT_EQ(controller->status().workMm, (gcode::Vec3{4, 0, -1}));
  EXPECT_EQ(board->lostSteps(), 0U);

  ASSERT_TRUE(controller->run("M0\nG0 X0\n", {}));
  next(Event::Kind::pause);
  ASSERT_TRUE(controller->mdi("G10 L20 P0 X1"));
  next(Event::Kind::doneAtPause);
  controller->stop();
  EXPECT_EQ(finished().outcome, Outcome::stopped);
  EXPECT_EQ(controller->status().workMm, (gcode::Vec3{1, 0, -1})) << "the zero set at the pause";
  EXPECT_EQ(boardPosition()[0], 4 * kStepsPerMm);
}

// M1 pauses only a job that asks for optional stops; otherwise the path runs through it.
TEST_F(Controller, AnOptionalStopPausesOnlyWhenTheJobAsksForIt) {
  for (const bool optionalStops : {false, true}) {
    declareOrigin();
    const std::int64_t from = board->position(0);
    ASSERT_TRUE(controller->run("G0 X1\nM1\nG0 X2\n", {false, optionalStops}));
    const std::vector<Event> events = finish(false);
    EXPECT_EQ(events.back().kind, optionalStops ? Event::Kind::pause : Event::Kind::finished);
    if (optionalStops) {
      controller->resume();
      EXPECT_EQ(finished().outcome, Outcome::done);
    }
    EXPECT_EQ(board->position(0) - from, 2 * kStepsPerMm);
  }
}

// A probe finds a plate at -12.3 mm to the step, from the controller and from MDI, backs off when
// asked; no touch within the move is an alarm; a feed the axis cannot stop from at once, a probe
// that touches already and a machine without a probe are refused with nothing moved.
TEST_F(Controller, AProbeFindsAPlateToTheStepAndAMissIsAnAlarm) {
  config::MachineConfig machine = Machine();
  machine.probe = config::ProbeConfig{};
  platform::SimConfig config;
  config.probePlate[2] = -984; // -12.3 mm
  useBoard(config, machine);
  declareOrigin();
  ASSERT_TRUE(controller->probe({{0, 0, -20}, 60, true, true, 2}));
  machine::Finished probed = finished();
  ASSERT_TRUE(probed.probedMm) << probed.message;
  EXPECT_DOUBLE_EQ(probed.probedMm->z, -12.3);
  EXPECT_EQ(board->position(2), -984 + 2 * kStepsPerMm) << "backed off 2 mm";

  ASSERT_TRUE(controller->mdi("G91 G0 Z5"));
  finished();
  ASSERT_TRUE(controller->mdi("G38.2 Z-20 F60"));
  probed = finished();
  ASSERT_TRUE(probed.probedMm) << probed.message;
  EXPECT_EQ(board->position(2), -984) << "MDI's probe stands where it touched";
  ASSERT_TRUE(controller->mdi("G90 G0 Z[#5063 + 10]")); // the touch, in work coordinates
  finished();
  EXPECT_EQ(board->position(2), -984 + 10 * kStepsPerMm);

  const machine::Answer fast = controller->probe({{0, 0, -20}, 600, true, true, 0});
  EXPECT_EQ(fast.refusal, Refusal::tooFar);
  EXPECT_THAT(fast.text, HasSubstr("more than z can stop from at once (300 mm/min)"));

  ASSERT_TRUE(controller->probe({{0, 0, 0}, 60, true, true, 0}));
  const machine::Finished missed = finished();
  EXPECT_EQ(missed.outcome, Outcome::failed);
  EXPECT_EQ(missed.message, "probe: no touch within 2.3 mm; check the probe and its wiring");
  EXPECT_EQ(controller->status().state, State::alarm);
  controller->unlock();

  ASSERT_TRUE(controller->mdi("G0 Z-13"));
  finished();
  ASSERT_TRUE(controller->probe({{0, 0, -20}, 60, true, true, 0}));
  EXPECT_EQ(finished().message, "probe: it touches already; nothing moved");
  EXPECT_EQ(board->position(2), -13 * kStepsPerMm);

  useBoard(config, Machine());
  declareOrigin();
  EXPECT_EQ(controller->probe({{0, 0, -20}, 60, true, true, 0}).refusal, Refusal::noMachine);
}

// With a machine on lpt1, the simulated board stands in for it there; one that KDX620_SIM put
// elsewhere is not found, and the start-up says so rather than count steps nothing makes.
TEST_F(Controller, TheSimulatedBoardSitsAtTheMachinesPortAndAnEmptyPortIsTold) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "KDX620_SIM named 0xdf88" : "no address named");
    controller.reset();
    platform::SimConfig config;
    config.baseGiven = named;
    board = std::make_shared<platform::SimBoard>(config);
    platform::installPortBackend(std::make_unique<platform::SimPortBackend>(board));
    commands::StartUpSettings lpt1;
    lpt1.portItem = 0;
    std::vector<std::string> told;
    controller = std::make_unique<machine::Controller>(machine::BoardSetup{
        Machine(), lpt1, true, [&told](const std::string &text) { told.push_back(text); }});
    ASSERT_TRUE(controller->open());
    EXPECT_EQ(board->config().base, named ? 0xdf88 : 0x378);
    const bool warned = std::any_of(told.begin(), told.end(), [](const std::string &text) {
      return text.find("nothing answers at port 0x0378") != std::string::npos;
    });
    EXPECT_EQ(warned, named);
  }
}

// An axis whose switch is at its top homes upward; a motor wired the other way is driven the
// other way, in every move.
TEST_F(Controller, TheMachineFileSetsEachAxisSenseAndHomingSide) {
  config::MachineConfig machine = Machine();
  machine.axes[config::kAxisZ].homeAtMax = true;
  machine.axes[config::kAxisZ].homeMm = 50;
  machine.axes[config::kAxisX].invertDirection = true;
  platform::SimConfig config;
  config.switchPosition = {-1'000'000, -1'000'000, 50 * kStepsPerMm};
  config.switchHigh = {false, false, true};
  useBoard(config, machine);

  machine::HomeRequest homeZ;
  homeZ.axes = "z";
  ASSERT_TRUE(controller->home(homeZ));
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(board->position(2), 50 * kStepsPerMm - 1 - 25)
      << "up to the switch, back off until it releases, then the offset down";
  EXPECT_TRUE(controller->status().known[2]);
  EXPECT_EQ(controller->status().machineMm.z, 50);

  ASSERT_TRUE(controller->declarePosition({0, 0, 50}));
  ASSERT_TRUE(controller->mdi("G1 X10 F3000"));
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(board->position(0), -10 * kStepsPerMm) << "x's motor turns the other way";
  EXPECT_EQ(controller->status().machineMm.x, 10);
}

// A switch that never trips: the search gives up after 1.5 times the travel, the motors hold,
// and the machine is in alarm with the axis's position not known.
TEST_F(Controller, AReferenceRunThatFindsNoSwitchGivesUpAfterOneAndAHalfTravels) {
  machine::HomeRequest homeZ;
  homeZ.axes = "z";
  ASSERT_TRUE(controller->home(homeZ));
  const machine::Finished done = finished();
  EXPECT_EQ(done.outcome, Outcome::failed);
  EXPECT_EQ(done.message,
            "home z: no switch within 150 mm (1.5 x the travel); check the switch and its wiring");
  EXPECT_EQ(board->position(2), -150 * kStepsPerMm) << "the whole search, and nothing after it";
  EXPECT_EQ(controller->status().state, State::alarm);
  EXPECT_EQ(controller->status().alarm, machine::Alarm::homingFailed);
  EXPECT_FALSE(controller->status().known[2]);
}

// In alarm, motion in millimetres is refused until the machine is homed or unlocked; moves in
// steps still run.
TEST_F(Controller, AnAlarmRefusesMotionInMillimetresUntilHomeOrUnlock) {
  platform::SimConfig config;
  config.switchPosition = {-400, -400, -400};
  useBoard(config);
  EXPECT_EQ(controller->status().state, State::alarm);
  EXPECT_EQ(controller->status().alarm, machine::Alarm::positionUnknown);
  EXPECT_EQ(controller->mdi("G0 X1").refusal, Refusal::positionUnknown);
  EXPECT_EQ(controller->goTo({1, 0, 0}, {}).refusal, Refusal::positionUnknown);
  ASSERT_TRUE(controller->move({platform::OutputMode::phaseLatches, 10, 0, 0, 200, 600, 0}, false));
  EXPECT_EQ(finished().outcome, Outcome::done) << "the operator's moves in steps still run";

  ASSERT_TRUE(controller->home({}));
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(controller->status().state, State::idle);
  EXPECT_EQ(controller->status().known, (std::array<bool, 3>{true, true, true}));

  // The reference input ends a move toward the switch: an alarm again.
  ASSERT_TRUE(controller->goTo({-900, 0, 0}, 3000));
  EXPECT_EQ(finished().outcome, Outcome::inputStopped);
  EXPECT_EQ(controller->status().alarm, machine::Alarm::inputStopped);
  EXPECT_EQ(controller->mdi("G0 X1").refusal, Refusal::alarm);
  controller->unlock();
  EXPECT_EQ(controller->status().state, State::idle);
  EXPECT_TRUE(controller->mdi("G0 X1"));
  EXPECT_EQ(finished().outcome, Outcome::done);
}

// Status read a thousand times and more from another thread while a job runs: it never reads
// the counter, so the steps fall at exactly the ticks they fall at unread.
TEST_F(Controller, AStatusReadAtAnyTimeLeavesTheStepTimingAsItIs) {
  const std::string program = "G1 F3000 X20\nY10\nG2 X0 Y10 I-10 J0\nG0 X0 Y0\n";
  const auto runAndLog = [&](bool read) {
    useBoard({});
    declareOrigin();
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> reads{0};
    gcode::StepPoint largest{};
    std::thread reader([&] {
      while (read && running) {
        const machine::Status status = controller->status();
        largest[0] = std::max(largest[0], status.steps[0]);
        ++reads;
      }
    });
    // At its 2000th step the board waits for a thousand reads: they fall inside the job.
    atStep(2000, [&] {
      while (read && reads < 1000) {
        std::this_thread::yield();
      }
    });
    EXPECT_TRUE(controller->run(program, {}));
    const machine::Finished end = finished();
    running = false;
    reader.join();
    EXPECT_EQ(end.outcome, Outcome::done);
    if (read) {
      EXPECT_GE(reads, 1000U);
      EXPECT_LE(largest[0], 20 * kStepsPerMm) << "what it read lay on the path";
    }
    std::vector<std::int64_t> ticks; // from the job's first step, the counter going on between runs
    const auto log = board->log();
    for (const platform::SimEvent &event : log) {
      ticks.push_back(event.ticks - log.front().ticks);
    }
    return ticks;
  };
  const auto unread = runAndLog(false);
  const auto read = runAndLog(true);
  ASSERT_GT(unread.size(), 3000U);
  EXPECT_EQ(read, unread);
}

// A feed so slow that a step would take more than a minute is refused at its line; a slow one
// that is allowed waits for its next step, and a stop ends that wait at once, however long.
TEST_F(Controller, TooSlowAFeedIsRefusedAndAStopEndsTheLongestWaitAtOnce) {
  declareOrigin();
  const machine::Answer refused = controller->mdi("G1 X1 F0.00000000001");
  EXPECT_EQ(refused.refusal, Refusal::outside);
  EXPECT_THAT(refused.text, HasSubstr("too slow: a step would take more than a minute"));

  // F0.02: 37.5 s a step. A second into the first wait the counter itself asks for the stop.
  TriggerCounter clock(counter.peek() + kTicksPerSecond, [this] { controller->stop(); });
  platform::installCounter(&clock);
  ASSERT_TRUE(controller->mdi("G1 X1 F0.02"));
  EXPECT_EQ(finished().outcome, Outcome::stopped);
  platform::installCounter(&counter);
  EXPECT_LT(clock.peek() - clock.trigger, DriverRig::kTicksPerSecond)
      << "the 37.5 s wait ended at the stop";
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{0, 0, 0}));
  EXPECT_EQ(controller->status().steps, boardPosition());
}

// A stop ends a dwell at once and takes back everything queued after it, wherever it lands: in
// the move before a dwell, in the dwell (on the path and in exact stop), in the move after it,
// at a tool change; from a program, a stream and MDI alike. Only the braking of the move running
// moves the axes. The dwells of 1000 s never end on the fake counter: only the stop ends them.
TEST_F(Controller, AStopEndsADwellAtOnceAndNothingQueuedAfterItMoves) {
  enum class From { program, stream, mdi };
  const struct {
    const char *name;
    From from;
    std::vector<std::string> blocks;
    bool exactStop;
    std::uint32_t stopInLine; // the stop comes once this line runs; 0: at x's 100th step
    std::int64_t highestX;    // the axes stand at or below, in steps
  } cases[] = {
      {"in the dwell", From::program, {"G1 X1 F600", "G4 P1000", "G0 X10"}, false, 2, 80},
      {"in exact stop", From::program, {"G1 X1 F600", "G4 P1000", "G0 X10"}, true, 2, 80},
      {"in a stream's", From::stream, {"G1 X1 F600", "G4 P1000", "G0 X10"}, false, 2, 80},
      {"in MDI's", From::mdi, {"G4 P1000"}, false, 1, 0},
      {"at a tool change", From::program, {"G1 X1 F600", "T1 M6", "G0 X10"}, false, 2, 80},
      {"before it", From::program, {"G1 X10 F600", "G4 P1000", "G0 X20"}, false, 0, 800},
      {"after it",
       From::program,
       {"G4 P0.0001", "G1 X10 F600", "G4 P1000", "G0 X20"},
       false,
       0,
       800},
      {"in a stream, after it",
       From::stream,
       {"G4 P0.0001", "G1 X10 F600", "G0 X20"},
       false,
       0,
       800},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    useBoard({});
    declareOrigin();
    if (c.stopInLine == 0) {
      atStep(100, [this] { controller->stop(); });
    }
    std::string program;
    for (const std::string &block : c.blocks) {
      program += block + "\n";
    }
    switch (c.from) {
    case From::program:
      ASSERT_TRUE(controller->run(program, {c.exactStop}));
      break;
    case From::stream:
      ASSERT_TRUE(controller->openStream({c.exactStop}));
      for (const std::string &block : c.blocks) {
        ASSERT_FALSE(controller->stream(block));
      }
      controller->closeStream();
      break;
    case From::mdi:
      ASSERT_TRUE(controller->mdi(c.blocks.front()));
      break;
    }
    if (c.stopInLine != 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (controller->status().line != c.stopInLine &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      controller->stop();
    }
    EXPECT_EQ(finished().outcome, Outcome::stopped);
    board->setEventListener({});
    EXPECT_LE(boardPosition()[0], c.highestX);
    EXPECT_EQ(controller->status().steps, boardPosition());
    EXPECT_EQ(board->lostSteps(), 0U);
  }
}

// A stop while a program is checked ends the check at once, with nothing moved: among moves, and
// in a loop that runs no G-code (which the bound on lines run would end only after 10 million).
TEST_F(Controller, AStopEndsTheCheckOfAProgram) {
  declareOrigin();
  std::string moves;
  for (int line = 0; line < 100000; ++line) {
    moves += line % 2 == 0 ? "G0 X1\n" : "G0 X0\n";
  }
  controller->stop();
  for (const std::string &program : {moves, std::string("G0 X1\no1 while [1]\no1 endwhile\n")}) {
    const auto checked = controller->check(program, {});
    ASSERT_TRUE(std::holds_alternative<gcode::GcodeError>(checked));
    const auto &error = std::get<gcode::GcodeError>(checked);
    EXPECT_EQ(error.kind, gcode::ErrorKind::stopped) << error.message;
    EXPECT_LT(error.line, 10000U) << "it ended at the first look, not at the end";
  }
}

// When the state kept of the port cannot be written (a full disk), nothing moves; and a state
// that could not be saved after a move never reads as known.
TEST_F(Controller, AStateThatCannotBeWrittenMovesNothingAndIsNeverKnownStale) {
  declareOrigin();
  ASSERT_TRUE(controller->mdi("G0 X1"));
  ASSERT_EQ(finished().outcome, Outcome::done);
  ASSERT_TRUE(controller->close());
  const std::uint64_t latched = board->latchCount();

  platform::testing::failWrites(true);
  controller = std::make_unique<machine::Controller>(machine::BoardSetup{
      Machine(), commands::StartUpSettings{}, false, [](const std::string &) {}});
  EXPECT_FALSE(controller->open()) << "its \"in use\" mark cannot be written";
  EXPECT_EQ(board->latchCount(), latched) << "nothing latched, not even a holding pattern";
  platform::testing::failWrites(false);

  ASSERT_TRUE(controller->open());
  EXPECT_EQ(controller->status().known, (std::array<bool, 3>{true, true, true}));
  ASSERT_TRUE(controller->mdi("G0 X2"));
  ASSERT_EQ(finished().outcome, Outcome::done);
  platform::testing::failWrites(true);
  EXPECT_FALSE(controller->close()) << "the state after the move could not be kept";
  platform::testing::failWrites(false);
  const auto kept = controller->keptState();
  ASSERT_TRUE(kept && kept.value());
  EXPECT_FALSE(kept.value()->phasesKnown);
  EXPECT_FALSE(kept.value()->axes[0].known) << "never known at the old place";
}

// A jog moves by its distance, or to the soft limit and no farther; a continuous one runs until
// jogStop brakes it to a stand; in alarm it is refused.
TEST_F(Controller, AJogStopsAtTheSoftLimitsOrWhenToldAndIsRefusedInAlarm) {
  declareOrigin();
  ASSERT_TRUE(controller->jog({1.5, -0.5, 0}, 3000));
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(boardPosition(), (gcode::StepPoint{120, -40, 0}));

  const machine::Answer limited = controller->jog({0, 0, 60}, 6000);
  ASSERT_TRUE(limited);
  EXPECT_THAT(limited.text, HasSubstr("soft limit of z"));
  EXPECT_EQ(finished().outcome, Outcome::done);
  EXPECT_EQ(boardPosition()[2], 50 * kStepsPerMm) << "at z's limit of 50 mm, not beyond";

  ASSERT_TRUE(controller->setPin14(1, false));
  finished();
  atStep(400, [this] { controller->jogStop(); });
  ASSERT_TRUE(controller->jog({-1, 0, 0}, 6000, true));
  EXPECT_EQ(finished().outcome, Outcome::done) << "braked on request, as a jog ends";
  EXPECT_TRUE(board->pinHigh(14)) << "and leaves the spindle running";
  const gcode::StepPoint stood = boardPosition();
  EXPECT_LT(stood[0], 120) << "it went toward -x";
  EXPECT_GT(stood[0], -1000 * kStepsPerMm) << "and stood long before the limit";
  EXPECT_EQ(controller->status().steps, stood);
  EXPECT_EQ(board->lostSteps(), 0U);

  board->setEventListener({});
  useBoard({});
  EXPECT_EQ(controller->jog({1, 0, 0}, 3000).refusal, Refusal::positionUnknown);
}

} // namespace
} // namespace kdx620::test
