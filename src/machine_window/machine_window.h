// machine_window.h - the machine window: a program opened, checked, drawn and run on the
// controller, with the position, the operator's controls, pauses and alarms. It only reads its
// controls and calls the controller; the controller's events and a status snapshot taken 20
// times a second drive everything it shows, so its thread never waits for the machine.
#pragma once

#include "program_checker.h"

#include "machine/controller.h"

#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QTimer;

namespace machine_window {

class ManualPanel;
class MdiPanel;
class PathView;
class PositionPanel;
class ProgramView;

class MachineWindow final : public QMainWindow {
  Q_OBJECT

public:
  // How often the position is shown, ms.
  static constexpr int kRefreshMs = 50;

  // The controller must have a machine file.
  explicit MachineWindow(machine::Controller &controller, QWidget *parent = nullptr);
  ~MachineWindow() override;
  MachineWindow(const MachineWindow &) = delete;
  MachineWindow &operator=(const MachineWindow &) = delete;

  // Reads a program and checks it; false (told) when it cannot be read.
  bool openProgram(const QString &file);
  // A program's text, checked and drawn; `name` titles the window.
  void setProgram(const QString &text, const QString &name);
  // Runs the program once it is checked, or goes on from a pause or a hold.
  void cycleStart();
  // Checks the program from the line under the program's cursor and shows its approach; the run
  // starts once the operator confirms it.
  void runFromLine();
  // A feed hold while something moves; at a hold or a pause, goes on.
  void holdOrResume();
  void stop();
  // A message for the operator, from any thread.
  void tellFromAnyThread(std::string text, bool error);

signals:
  // A program run ended; `done` when it ran to its end.
  void programEnded(bool done);

protected:
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  QWidget *runBar();
  QWidget *banners();
  QWidget *pathPane();
  QWidget *programPane();
  QWidget *sidePane();
  QWidget *approachBanner(QWidget *parent);
  void openDialog();
  void tell(const QString &text, bool error);
  void takeEvents();
  void answer(const machine::Event &event);
  void ended(const machine::Finished &finished);
  void refresh();
  void enableFor(const machine::Status &status);
  void showChecked(const CheckedProgram &checked);
  void checkedArrived(const std::shared_ptr<const CheckedProgram> &checked);
  // Checks the program from where the machine stands, to run it with `options` once checked.
  void checkToStart(const machine::JobOptions &options);
  void startRun(const machine::JobOptions &options, double plannedSeconds);
  void refuseStart(const machine::JobOptions &options, const QString &why);
  void askApproach(const machine::JobOptions &options, const machine::ProgramCheck &check);
  // Forgets a run from a line that waits for its check or for the operator; true when one
  // waited. Then every check asked is of the whole program, which the window shows.
  bool dropApproach();
  // Whether a key event is the window's (a jog, a stop, ...); false leaves it to the widget.
  bool keyPressed(int key);
  bool keyReleased(int key);

  machine::Controller &controller_;
  ProgramChecker checker_;
  std::string program_;
  // A run asked for: it starts once the latest check asked, which was asked for it, is done (from
  // a line, once the operator confirms the approach).
  std::optional<machine::JobOptions> startWhenChecked_;
  // A run from a line whose approach the operator is asked to confirm.
  struct PlannedRun {
    machine::JobOptions options;
    double plannedSeconds = 0;
  };
  std::optional<PlannedRun> approachAsked_;
  bool programRunning_ = false;

  PositionPanel *position_;
  ManualPanel *manual_;
  MdiPanel *mdi_;
  PathView *path_;
  ProgramView *programView_;
  QLabel *summary_;
  QLabel *error_;
  QPlainTextEdit *messages_;
  QWidget *pauseBanner_;
  QLabel *pauseText_;
  QPushButton *goOn_;
  QWidget *alarmBanner_;
  QLabel *alarmText_;
  QWidget *approachBanner_;
  QLabel *approachText_;
  QPushButton *cycleStart_;
  QPushButton *runFromLine_;
  QPushButton *hold_;
  QPushButton *resume_;
  QPushButton *stop_;
  QSlider *override_;
  QLabel *overrideText_;
  QTimer *refresh_;
};

} // namespace machine_window
