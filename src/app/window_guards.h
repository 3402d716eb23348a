// window_guards.h - what keeps the window usable around its commands: a busy cursor while a
// command holds the window's thread, and Return on a focused button.
#pragma once

#include <QObject>

class QWidget;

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
