// window_guards.h - what keeps the window safe and usable around its commands: a stop signal
// closes it once the motors hold, a busy cursor while a command holds the window's thread, and
// Return on a focused button.
#pragma once

#include <QObject>

class QWidget;

// SIGINT, SIGTERM and SIGHUP: a running move ramps down (a second signal stops it after the
// current step) and a wait for E1 ends; the holding patterns follow as after every move; then
// `window` closes, so that the port is shut down as on "Schliessen". The program's exit status
// is then 128 + the signal (commands::StopSignal).
void CloseOnStopSignal(QWidget &window);

// The busy cursor while alive: set before a move or a wait for E1 takes the window's thread.
class BusyCursor {
public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor &) = delete;
  BusyCursor &operator=(const BusyCursor &) = delete;
};

// Return and Enter on a focused push button click it, as Space does (as on Windows).
class ReturnClicksButtons final : public QObject {
public:
  explicit ReturnClicksButtons(QWidget &window);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
};
