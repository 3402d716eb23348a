// machine_window_test.cpp - the machine window on the simulated board and a fake counter: real
// widgets, mouse and keys in, and what the board's motors did out. A gate holds the motion
// worker at an exact step while the test presses a control, so no test depends on a race.
#include "machine_window_test.h"

#include "bench_machine.h"
#include "sim_rig.h"
#include "temp_folder.h"

#include "machine_window/machine_window.h"
#include "machine_window/path_view.h"
#include "machine_window/program_view.h"
#include "machine_window/tool_path.h"

#include "machine/controller.h"
#include "platform/sim_backend.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTextBlock>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

using kdx620::test::DriverRig;
using machine::State;
using machine_window::MachineWindow;
using machine_window::PathView;
using machine_window::ProgramView;

namespace {

constexpr std::int64_t kStepsPerMm = 80;
constexpr int kLong = 30000; // ms: a generous wait for what the window shows

} // namespace

// Holds the motion worker at the board's `count`-th event (a latch or a clock edge) until the
// test opens it: the machine stands mid-move, at a known step, while the test acts.
class StepGate {
public:
  void arm(platform::SimBoard &board, std::uint64_t count) {
    board.setEventListener(
        [this, count, seen = std::uint64_t{0}](const platform::SimEvent &) mutable {
          if (++seen != count) {
            return;
          }
          std::unique_lock lock(mutex_);
          reached_ = true;
          opened_.wait(lock, [this] { return open_; });
        });
  }
  bool reached() {
    const std::lock_guard lock(mutex_);
    return reached_;
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool reached_ = false;
  bool open_ = false;
};

namespace {

config::MachineConfig Machine() {
  config::MachineConfig machine = bench::BenchMachine();
  machine.board.port = "0xdf88";
  machine.board.pin14 = gcode::Pin14Use::Spindle;
  machine.axes[config::kAxisZ].minMm = -50;
  machine.axes[config::kAxisZ].maxMm = 50;
  machine.motion.refFreq = 2000;
  machine.motion.refOffset = 25;
  return machine;
}

// How the position display shows a board position.
QString Shown(std::int64_t steps) {
  return QString::asprintf("%9.3f", static_cast<double>(steps) / static_cast<double>(kStepsPerMm));
}

// The distance in RGB between two colours.
int Distance(const QColor &a, const QColor &b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// The colour the path is drawn in at a machine position: the pixel there (or a little above or
// below) that is furthest from white.
QColor DrawnAt(PathView *path, const gcode::Vec3 &at) {
  const QImage image = path->grab().toImage();
  const QPointF middle = path->toWidget(at);
  QColor darkest = Qt::white;
  for (int dy = -2; dy <= 2; ++dy) {
    const QColor colour =
        image.pixelColor(static_cast<int>(middle.x()), static_cast<int>(middle.y()) + dy);
    darkest = Distance(colour, Qt::white) > Distance(darkest, Qt::white) ? colour : darkest;
  }
  return darkest;
}

// Whether the feed drawn at a machine position is in the cut colour.
bool CutAt(PathView *path, const gcode::Vec3 &at) {
  const QColor colour = DrawnAt(path, at);
  return Distance(colour, PathView::kCut) < Distance(colour, PathView::kFeed);
}

} // namespace

MachineWindowTest::MachineWindowTest()
    : rig(std::make_unique<DriverRig>()), folder(std::make_unique<kdx620::test::TempFolder>()) {}

MachineWindowTest::~MachineWindowTest() = default;

gcode::StepPoint MachineWindowTest::boardPosition() const {
  return {board->position(0), board->position(1), board->position(2)};
}

template <typename Widget> Widget *MachineWindowTest::find(const char *name) const {
  auto *widget = window->findChild<Widget *>(QString::fromLatin1(name));
  if (widget == nullptr) {
    qFatal("no widget %s", name);
  }
  return widget;
}

void MachineWindowTest::click(const char *name) {
  auto *button = find<QPushButton>(name);
  QVERIFY(QTest::qWaitFor([button] { return button->isEnabled(); }, kLong));
  QTest::mouseClick(button, Qt::LeftButton);
}

bool MachineWindowTest::standsAt(const gcode::StepPoint &steps) {
  return QTest::qWaitFor([&] { return state() == State::idle && boardPosition() == steps; }, kLong);
}

gcode::StepPoint MachineWindowTest::atTheGate(State during, const std::function<void()> &act) {
  const bool reached = QTest::qWaitFor([this] { return gate->reached(); }, kLong);
  const bool inState = QTest::qWaitFor([&] { return state() == during; }, kLong);
  act();
  gate->open();
  const bool stands = QTest::qWaitFor([this] { return state() == State::idle; }, kLong);
  if (!reached || !inState || !stands) {
    QTest::qFail("the machine did not reach the gate, or did not stand after it", __FILE__,
                 __LINE__);
  }
  return boardPosition();
}

void MachineWindowTest::runProgram(const QString &program) {
  window->setProgram(program, QStringLiteral("test.ngc"));
  click("cycleStart");
}

void MachineWindowTest::init() {
  ::setenv("KDX620_STATE_DIR", (folder->path() / "state").c_str(), 1);
  start({});
}

void MachineWindowTest::cleanup() {
  gate->open(); // a test that failed midway leaves no worker waiting
  window.reset();
  controller.reset();
  ::unsetenv("KDX620_STATE_DIR");
}

void MachineWindowTest::start(const platform::SimConfig &placed, bool origin) {
  if (gate) {
    gate->open();
  }
  window.reset();
  controller.reset();
  rig->restart();
  platform::SimConfig config = placed;
  if (config.switchPosition == platform::SimConfig{}.switchPosition) {
    config.switchPosition = {-1'000'000, -1'000'000, -1'000'000};
  }
  board = std::make_shared<platform::SimBoard>(config);
  platform::installPortBackend(std::make_unique<platform::SimPortBackend>(board));
  controller = std::make_unique<machine::Controller>(machine::BoardSetup{
      Machine(), commands::StartUpSettings{}, true, [](const std::string &) {}});
  QVERIFY(controller->open());
  if (origin) {
    QVERIFY(controller->declarePosition({0, 0, 0}));
  }
  gate = std::make_unique<StepGate>();
  window = std::make_unique<MachineWindow>(*controller);
  window->resize(1200, 800);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

// The text with its line numbers; the path with a point per move, rapids and feeds told apart,
// drawn feed-coloured, and in the cut colour once the program has run.
void MachineWindowTest::aProgramShowsItsLinesAndItsPath() {
  window->setProgram(QStringLiteral("G0 X10 Y10\nG1 X20 F600\nG1 Y20"), QStringLiteral("a.ngc"));
  auto *view = find<ProgramView>("program");
  QCOMPARE(view->blockCount(), 3);
  QVERIFY(window->windowTitle().startsWith(QStringLiteral("kdx620")));
  QTRY_VERIFY_WITH_TIMEOUT(find<QLabel>("summary")->text().startsWith("3 lines, 3 moves"), kLong);
  auto *path = find<PathView>("path");
  const auto &points = path->path().points();
  QCOMPARE(points.size(), std::size_t{4});
  const struct {
    gcode::Vec3 at;
    bool rapid;
    std::uint32_t line;
  } expected[] = {{{10, 10, 0}, true, 1}, {{20, 10, 0}, false, 2}, {{20, 20, 0}, false, 3}};
  for (std::size_t at = 0; at < 3; ++at) {
    QCOMPARE(points[at + 1].at, expected[at].at);
    QCOMPARE(points[at + 1].rapid, expected[at].rapid);
    QCOMPARE(points[at + 1].line, expected[at].line);
  }
  // The feed along x, halfway.
  const gcode::Vec3 halfway{15, 10, 0};
  QVERIFY(DrawnAt(path, halfway) != QColor(Qt::white));
  QVERIFY(!CutAt(path, halfway));
  click("cycleStart");
  QVERIFY(standsAt({20 * 80, 20 * 80, 0}));
  QTRY_VERIFY_WITH_TIMEOUT(CutAt(path, halfway), kLong);
}

// Cycle start, a feed hold by the space bar at an exact step, resume by its button: the program
// ends where it says, and the position shown is the board's.
void MachineWindowTest::aProgramRunsHoldsResumesAndTheDisplayEndsWhereTheBoardStands() {
  gate->arm(*board, 1500);
  runProgram(QStringLiteral("G1 F6000 X40\nY20\nX12.5 Z-3.25\n"));
  QTRY_VERIFY_WITH_TIMEOUT(gate->reached(), kLong);
  QTRY_VERIFY_WITH_TIMEOUT(find<QPushButton>("hold")->isEnabled(), kLong);
  QTest::keyClick(window.get(), Qt::Key_Space);
  gate->open();
  QTRY_COMPARE_WITH_TIMEOUT(state(), State::held, kLong);
  QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>("state")->text(), QStringLiteral("Held"), kLong);
  const gcode::StepPoint end{1000, 20 * 80, -260};
  QVERIFY(boardPosition() != end);
  QTRY_VERIFY_WITH_TIMEOUT(find<QPushButton>("resume")->isEnabled(), kLong);
  click("resume");
  QVERIFY(standsAt(end));
  QCOMPARE(board->lostSteps(), 0U);
  const char *labels[] = {"machineX", "machineY", "machineZ"};
  for (int axis = 0; axis < 3; ++axis) {
    QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>(labels[axis])->text(), Shown(board->position(axis)),
                              kLong);
  }
  QCOMPARE(find<QLabel>("state")->text(), QStringLiteral("Idle"));
}

// Esc mid-program brakes it; what is shown, and what the controller says, is where the board
// stands; the spindle the program switched on is off.
void MachineWindowTest::escapeStopsAProgramWhereTheBoardStands() {
  gate->arm(*board, 2000);
  runProgram(QStringLiteral("M3\nG1 F3000 X500\nX0\n"));
  const gcode::StepPoint stood =
      atTheGate(State::running, [this] { QTest::keyClick(window.get(), Qt::Key_Escape); });
  QVERIFY(stood[0] > 0 && stood[0] < 500 * kStepsPerMm);
  QCOMPARE(controller->status().steps, stood);
  QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>("machineX")->text(), Shown(stood[0]), kLong);
  QCOMPARE(controller->status().pin14, 0);
  QTRY_VERIFY_WITH_TIMEOUT(
      find<QPlainTextEdit>("messages")->toPlainText().contains("program stopped at line"), kLong);
}

void MachineWindowTest::aWrongProgramShowsItsLineAndNothingMoves_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<int>("line");
  QTest::addColumn<QString>("message");
  QTest::newRow("a word twice") << "G0 X1\nG1 X2 F100\nG1 X5 X6\n" << 3 << "X twice";
  QTest::newRow("beyond a soft limit") << "G0 X1\nG0 X5000\n" << 2 << "outside the soft limits";
}

void MachineWindowTest::aWrongProgramShowsItsLineAndNothingMoves() {
  QFETCH(QString, program);
  QFETCH(int, line);
  QFETCH(QString, message);
  window->setProgram(program, QStringLiteral("wrong.ngc"));
  auto *view = find<ProgramView>("program");
  QTRY_COMPARE_WITH_TIMEOUT(view->errorLine(), static_cast<std::uint32_t>(line), kLong);
  auto *error = find<QLabel>("programError");
  QVERIFY(error->isVisible());
  QVERIFY2(error->text().startsWith(QStringLiteral("line %1: ").arg(line)),
           qPrintable(error->text()));
  QVERIFY2(error->text().contains(message), qPrintable(error->text()));
  QTest::keyClick(window.get(), Qt::Key_R); // cycle start
  QTRY_VERIFY_WITH_TIMEOUT(
      find<QPlainTextEdit>("messages")->toPlainText().contains("cycle start: line"), kLong);
  QCOMPARE(boardPosition(), (gcode::StepPoint{0, 0, 0}));
}

// M0 stops the program with a banner (the window stays usable): the operator jogs and zeroes
// there, homing waits for the program's end; Go on ends the pause and the program runs on in the
// new zero.
void MachineWindowTest::aPauseIsABannerWhereTheOperatorJogsAndZeroes() {
  runProgram(QStringLiteral("G0 X1\nM0\nG0 X2 Z1\n"));
  auto *banner = find<QWidget>("pauseBanner");
  QTRY_VERIFY_WITH_TIMEOUT(banner->isVisible(), kLong);
  QVERIFY(find<QLabel>("pauseBannerText")->text().startsWith("Paused at line 2"));
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  QCOMPARE(boardPosition(), (gcode::StepPoint{80, 0, 0}));
  click("jogZ+");
  QTRY_VERIFY_WITH_TIMEOUT(
      state() == State::paused && boardPosition() == (gcode::StepPoint{80, 0, 80}), kLong);
  click("zeroZ");
  QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>("workZ")->text(), QStringLiteral("    0.000"), kLong);
  QVERIFY(!find<QPushButton>("homeAll")->isEnabled());
  // The zero shows as its block is taken; Go on, once the block has run and the program pauses
  // again (a loaded machine may take a while).
  QTRY_VERIFY_WITH_TIMEOUT(state() == State::paused && find<QPushButton>("goOn")->isEnabled(),
                           kLong);
  click("goOn");
  QVERIFY(standsAt({160, 0, 160}));
  QTRY_VERIFY_WITH_TIMEOUT(!banner->isVisible(),
                           kLong); // the window hears of the resume by its event
}

void MachineWindowTest::aJogByButtonOrKeyMovesOneStep_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("axis");
  QTest::addColumn<int>("steps");
  QTest::newRow("button X+") << "jogX+" << 0 << 0 << 80;
  QTest::newRow("button Z-") << "jogZ-" << 0 << 2 << -80;
  QTest::newRow("key Right") << "" << int(Qt::Key_Right) << 0 << 80;
  QTest::newRow("key Down") << "" << int(Qt::Key_Down) << 1 << -80;
  QTest::newRow("key Page Up") << "" << int(Qt::Key_PageUp) << 2 << 80;
}

// The step chosen (1 mm at the start) moves the axis by that much, from a button or a key.
void MachineWindowTest::aJogByButtonOrKeyMovesOneStep() {
  QFETCH(QString, button);
  QFETCH(int, key);
  QFETCH(int, axis);
  QFETCH(int, steps);
  if (button.isEmpty()) {
    QTest::keyClick(window.get(), static_cast<Qt::Key>(key));
  } else {
    click(button.toLatin1().constData());
  }
  gcode::StepPoint expected{};
  expected[static_cast<std::size_t>(axis)] = steps;
  QVERIFY(standsAt(expected));
  // The next step size (I) makes the next jog ten times as long.
  QTest::keyClick(window.get(), Qt::Key_I);
  QVERIFY(find<QRadioButton>("step10")->isChecked());
  if (button.isEmpty()) {
    QTest::keyClick(window.get(), static_cast<Qt::Key>(key));
  } else {
    click(button.toLatin1().constData());
  }
  expected[static_cast<std::size_t>(axis)] = 11 * steps;
  QVERIFY(standsAt(expected));
}

// Continuous: the axis runs while the key is down and brakes when it is let go, far from the
// soft limit it would otherwise have run to.
void MachineWindowTest::aContinuousJogRunsWhileTheKeyIsHeld() {
  QTest::mouseClick(find<QRadioButton>("continuous"), Qt::LeftButton);
  gate->arm(*board, 400);
  QTest::keyPress(window.get(), Qt::Key_Left);
  const gcode::StepPoint stood =
      atTheGate(State::jogging, [this] { QTest::keyRelease(window.get(), Qt::Key_Left); });
  QVERIFY(stood[0] < 0);
  // Far from the soft limit at -1000 mm (the braking may start as late as the worker's queue of
  // steps ahead, some 200 mm).
  QVERIFY(stood[0] > -500 * kStepsPerMm);
  QCOMPARE(controller->status().steps, stood);
  QCOMPARE(board->lostSteps(), 0U);
}

// Zero X where the tool stands: work X reads 0, machine X where it is; then all three.
void MachineWindowTest::zeroMakesTheWorkPositionZeroWhereTheToolStands() {
  click("jogX+");
  QVERIFY(standsAt({80, 0, 0}));
  click("jogY+");
  QVERIFY(standsAt({80, 80, 0}));
  click("zeroX");
  QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>("workX")->text(), QStringLiteral("    0.000"), kLong);
  QCOMPARE(find<QLabel>("machineX")->text(), QStringLiteral("    1.000"));
  QCOMPARE(find<QLabel>("workY")->text(), QStringLiteral("    1.000"));
  click("jogX+");
  QVERIFY(standsAt({160, 80, 0}));
  click("zeroAll");
  QTRY_COMPARE_WITH_TIMEOUT(controller->status().workMm, (gcode::Vec3{0, 0, 0}), kLong);
  QCOMPARE(controller->status().machineMm, (gcode::Vec3{2, 1, 0}));
  // A program in work coordinates runs from the new zero.
  runProgram(QStringLiteral("G0 X1 Y-1\n"));
  QVERIFY(standsAt({240, 0, 0}));
}

void MachineWindowTest::theOverrideSliderSetsTheSpeedTheBoardMeasures_data() {
  QTest::addColumn<int>("percent");
  QTest::newRow("50 %") << 50;
  QTest::newRow("100 %") << 100;
  QTest::newRow("150 %") << 150;
}

// The shortest time between two of x's steps, at the cruise of a feed of 3000 mm/min.
void MachineWindowTest::theOverrideSliderSetsTheSpeedTheBoardMeasures() {
  QFETCH(int, percent);
  find<QSlider>("feedOverride")->setValue(percent);
  std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
  std::int64_t previous = -1;
  std::int64_t position = 0;
  board->setEventListener([&](const platform::SimEvent &event) {
    if (board->position(0) != position) {
      position = board->position(0);
      shortest = previous < 0 ? shortest : std::min(shortest, event.ticks - previous);
      previous = event.ticks;
    }
  });
  runProgram(QStringLiteral("G1 X40 F3000\n"));
  QVERIFY(standsAt({40 * 80, 0, 0}));
  board->setEventListener({});
  const double measured = double{DriverRig::kTicksPerSecond} / static_cast<double>(shortest);
  const double wanted = 3000.0 / 60 * percent / 100 * static_cast<double>(kStepsPerMm);
  QVERIFY2(std::abs(measured - wanted) < wanted * 0.02,
           qPrintable(QStringLiteral("%1 steps/s, not %2").arg(measured).arg(wanted)));
}

// Not known at the start: the alarm in red with what to do; Home (the key) homes every axis.
void MachineWindowTest::anAlarmIsShownInRedUntilTheMachineIsHomed() {
  platform::SimConfig near;
  near.switchPosition = {-300, -300, -300};
  start(near, false);
  auto *banner = find<QWidget>("alarmBanner");
  QTRY_VERIFY_WITH_TIMEOUT(banner->isVisible(), kLong);
  QVERIFY(find<QLabel>("alarmBannerText")->text().contains("home the machine"));
  QCOMPARE(find<QLabel>("knownX")->text(), QStringLiteral("not known"));
  click("jogX+");
  QTRY_VERIFY_WITH_TIMEOUT(find<QPlainTextEdit>("messages")->toPlainText().contains("jog: "),
                           kLong);
  QTest::keyClick(window.get(), Qt::Key_Home);
  QTRY_VERIFY_WITH_TIMEOUT(!banner->isVisible() && state() == State::idle, kLong);
  for (const char *known : {"knownX", "knownY", "knownZ"}) {
    QCOMPARE(find<QLabel>(known)->text(), QStringLiteral("known"));
  }
}

// Enter runs the block; a refused one stays in the line and is told; Up brings a block back.
void MachineWindowTest::theMdiLineRunsABlockAndKeepsItsHistory() {
  auto *line = find<QLineEdit>("mdi");
  line->setFocus();
  QTest::keyClicks(line, QStringLiteral("G0 X2"));
  QTest::keyClick(line, Qt::Key_Return);
  QVERIFY(standsAt({160, 0, 0}));
  QVERIFY(line->text().isEmpty());
  QTRY_VERIFY_WITH_TIMEOUT(line->isEnabled(), kLong); // the window enables it once it sees idle
  QTest::keyClicks(line, QStringLiteral("G1 X1 Y"));
  QTest::keyClick(line, Qt::Key_Return);
  QVERIFY(find<QPlainTextEdit>("messages")->toPlainText().contains("Y has no number"));
  QCOMPARE(line->text(), QStringLiteral("G1 X1 Y"));
  line->clear();
  QTest::keyClick(line, Qt::Key_Up);
  QCOMPARE(line->text(), QStringLiteral("G0 X2"));
  QCOMPARE(find<QListWidget>("mdiHistory")->count(), 1);
  QCOMPARE(boardPosition(), (gcode::StepPoint{160, 0, 0}));
}

// Closing mid-program brakes it to a stand; the state then kept is where the board stands.
void MachineWindowTest::closingTheWindowBrakesAndKeepsTheState() {
  gate->arm(*board, 1500);
  runProgram(QStringLiteral("G1 F6000 X500\n"));
  const gcode::StepPoint stood = atTheGate(State::running, [this] { window->close(); });
  QVERIFY(stood[0] > 0 && stood[0] < 500 * kStepsPerMm);
  QVERIFY(controller->close());
  const auto kept = controller->keptState();
  QVERIFY(kept && kept.value());
  for (std::size_t axis = 0; axis < 3; ++axis) {
    QCOMPARE(kept.value()->axes[axis].steps, stood[axis]);
    QVERIFY(kept.value()->axes[axis].known);
  }
}

void MachineWindowTest::aRunFromTheClickedLineStartsThereOnceConfirmed_data() {
  QTest::addColumn<bool>("confirmed");
  QTest::newRow("Go") << true;
  QTest::newRow("Cancel") << false;
}

// A click on line 3 and Run from line show the approach to where the program stands before line 3
// in a banner; Go runs from there (line 1's feed along x never runs, nor is it drawn as cut, line
// 3's is) to where the whole program ends; Cancel moves nothing.
void MachineWindowTest::aRunFromTheClickedLineStartsThereOnceConfirmed() {
  QFETCH(bool, confirmed);
  window->setProgram(QStringLiteral("G1 X40 F3000\nG0 X0 Y20\nG1 X20 F600\nG1 Y40 Z-1\n"),
                     QStringLiteral("from.ngc"));
  auto *view = find<ProgramView>("program");
  const QRect line3 = view->cursorRect(QTextCursor(view->document()->findBlockByNumber(2)));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, line3.center() + QPoint(20, 0));
  QCOMPARE(view->cursorLine(), 3U);
  std::atomic<std::int64_t> furthestX{0};
  board->setEventListener([&](const platform::SimEvent &) {
    furthestX = std::max(furthestX.load(), board->position(0));
  });
  click("runFromLine");
  auto *banner = find<QWidget>("approachBanner");
  QTRY_VERIFY_WITH_TIMEOUT(banner->isVisible(), kLong);
  const QString asked = find<QLabel>("approachBannerText")->text();
  QVERIFY2(asked.contains("from line 3: ") && asked.contains("across to x 0.000 y 20.000") &&
               asked.contains("down to z 0.000 mm at 3000 mm/min"),
           qPrintable(asked));
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  QCOMPARE(boardPosition(), (gcode::StepPoint{0, 0, 0}));
  click(confirmed ? "approachGo" : "approachCancel");
  QVERIFY(!banner->isVisible());
  if (!confirmed) {
    QCOMPARE(state(), State::idle);
    QCOMPARE(boardPosition(), (gcode::StepPoint{0, 0, 0}));
    QVERIFY(find<QPlainTextEdit>("messages")->toPlainText().contains("nothing moved"));
    board->setEventListener({});
    return;
  }
  QVERIFY(standsAt({20 * 80, 40 * 80, -80}));
  board->setEventListener({});
  QCOMPARE(furthestX.load(), 20 * kStepsPerMm);
  auto *path = find<PathView>("path");
  QTRY_VERIFY_WITH_TIMEOUT(CutAt(path, {10, 20, 0}), kLong);
  QVERIFY(!CutAt(path, {20, 0, 0}));
}

// A long program's path keeps at most kMostPoints points, its start and its end where they are,
// and a stretch merged from a rapid and a feed counts as a feed.
void MachineWindowTest::aLongPathIsThinnedAndKeepsItsEnds() {
  machine_window::ToolPath path;
  path.start({0, 0, 0});
  // Not a multiple of the moves a point takes at the end: the last ones are kept all the same.
  const auto moves = static_cast<std::uint32_t>(3 * machine_window::ToolPath::kMostPoints + 5);
  for (std::uint32_t move = 1; move <= moves; ++move) {
    path.add({static_cast<double>(move), 0, 0}, move % 2 == 0, move);
  }
  path.finish();
  const auto &points = path.points();
  QVERIFY(points.size() <= machine_window::ToolPath::kMostPoints);
  QVERIFY(points.size() > machine_window::ToolPath::kMostPoints / 4);
  QCOMPARE(points.front().at, (gcode::Vec3{0, 0, 0}));
  QCOMPARE(points.back().at, (gcode::Vec3{static_cast<double>(moves), 0, 0}));
  QCOMPARE(points.back().line, moves);
  for (std::size_t at = 1; at < points.size(); ++at) {
    QVERIFY(points[at].at.x > points[at - 1].at.x);
    QVERIFY(!points[at].rapid);
  }
}

QTEST_MAIN(MachineWindowTest)
