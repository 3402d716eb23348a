// manual_panel.h - the operator's hands on the machine between jobs: home (all or one axis), jog
// by a step or continuously while held, zero the work coordinates, probe Z, pin 14.
#pragma once

#include "machine/controller.h"

#include <QWidget>

#include <array>
#include <functional>
#include <string>

class QButtonGroup;
class QCheckBox;
class QDoubleSpinBox;
class QLayout;
class QPushButton;

namespace machine_window {

class ManualPanel final : public QWidget {
  Q_OBJECT

public:
  ManualPanel(machine::Controller &controller, QWidget *parent = nullptr);

  // A jog of `axis` (0 x, 1 y, 2 z) toward `direction` (+1, -1): one step, or, continuous, until
  // jogRelease().
  void jogPress(int axis, int direction);
  void jogRelease();
  void home(const std::string &axes);
  // The next step size (the last one, continuous, is followed by the first).
  void nextStep();
  // Idle: every control works; at a program's pause that takes operations, jogging, zero and
  // probe; else only what may come during an operation.
  void enableFor(machine::State state, bool operationsAtPause);
  void showPin14(int level);
  // An operation ended: a probe goes on to set the work zero.
  void operationEnded(const machine::Finished &finished);

signals:
  void told(const QString &text, bool error);

private:
  // Whether a control also works at a program's pause.
  enum class AtPause { no, too };
  // A button that starts an operation, added to `row`.
  void addButton(QWidget *box, QLayout *row, const QString &text, const QString &name,
                 const std::function<void()> &act, AtPause atPause);
  using AxesAction = std::function<void(const std::string &axes)>;
  // A row of buttons that act on all axes (`all`) or one (its letter in `letters`).
  QWidget *axesBox(const QString &title, const QString &name, const AxesAction &act,
                   const std::string &all, const char *letters, AtPause atPause);
  QWidget *jogBox();
  QWidget *probeBox();
  void zero(const std::string &axes);
  void probe();
  void tellRefusal(const QString &what, const machine::Answer &answer);
  bool continuous() const;
  double stepMm() const;

  machine::Controller &controller_;
  QButtonGroup *steps_;
  QDoubleSpinBox *jogFeed_;
  QDoubleSpinBox *probeDepth_;
  QDoubleSpinBox *probeFeed_;
  QDoubleSpinBox *plate_;
  QCheckBox *pin14_;
  QList<QWidget *> idleOnly_;   // controls that start an operation
  QList<QWidget *> atPauseToo_; // those of them that work at a program's pause too
  QList<QWidget *> jogButtons_;
  bool jogging_ = false; // a continuous jog runs on this panel's request
  bool probing_ = false; // a probe runs: its end sets the zero on the plate
};

} // namespace machine_window
