// machine_window_test.h - the machine window's tests: the class Qt Test runs. Apart from the
// source, so that moc reads no more than the class.
#pragma once

#include "machine/controller.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kdx620::test {
class DriverRig;
class TempFolder;
} // namespace kdx620::test

namespace machine_window {
class MachineWindow;
} // namespace machine_window

namespace platform {
class SimBoard;
struct SimConfig;
} // namespace platform

class QPushButton;
class StepGate;

class MachineWindowTest : public QObject {
  Q_OBJECT

public:
  MachineWindowTest();
  ~MachineWindowTest() override;

private slots:
  void init();
  void cleanup();
  void aProgramShowsItsLinesAndItsPath();
  void aProgramRunsHoldsResumesAndTheDisplayEndsWhereTheBoardStands();
  void escapeStopsAProgramWhereTheBoardStands();
  void aWrongProgramShowsItsLineAndNothingMoves_data();
  void aWrongProgramShowsItsLineAndNothingMoves();
  void aPauseIsABannerWhereTheOperatorJogsAndZeroes();
  void aJogByButtonOrKeyMovesOneStep_data();
  void aJogByButtonOrKeyMovesOneStep();
  void aContinuousJogRunsWhileTheKeyIsHeld();
  void zeroMakesTheWorkPositionZeroWhereTheToolStands();
  void theOverrideSliderSetsTheSpeedTheBoardMeasures_data();
  void theOverrideSliderSetsTheSpeedTheBoardMeasures();
  void anAlarmIsShownInRedUntilTheMachineIsHomed();
  void theMdiLineRunsABlockAndKeepsItsHistory();
  void closingTheWindowBrakesAndKeepsTheState();
  void aRunFromTheClickedLineStartsThereOnceConfirmed_data();
  void aRunFromTheClickedLineStartsThereOnceConfirmed();
  void aLongPathIsThinnedAndKeepsItsEnds();

private:
  // A board with its switches far away unless `config` places them, and the window on it; with
  // `origin`, the machine stands known at 0 0 0.
  void start(const platform::SimConfig &config, bool origin = true);
  gcode::StepPoint boardPosition() const;
  machine::State state() const { return controller->status().state; }
  template <typename Widget> Widget *find(const char *name) const;
  // Clicks the button once it takes clicks (the window enables it as the state allows).
  void click(const char *name);
  // Whether the machine came to be idle with the board at `steps`.
  bool standsAt(const gcode::StepPoint &steps);
  // Once the worker waits at the gate with the machine `during`: `act`, the gate opened, and
  // where the board stands when the machine is idle again.
  gcode::StepPoint atTheGate(machine::State during, const std::function<void()> &act);
  // Sets `program` and starts it from the cycle start button.
  void runProgram(const QString &program);

  std::unique_ptr<kdx620::test::DriverRig> rig;
  std::unique_ptr<kdx620::test::TempFolder> folder;
  std::shared_ptr<platform::SimBoard> board;
  std::unique_ptr<machine::Controller> controller;
  std::unique_ptr<machine_window::MachineWindow> window;
  std::unique_ptr<StepGate> gate;
};
