// window_guards.cpp - busy cursor and the Return key for the window.
#include "window_guards.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

BusyCursor::BusyCursor() {
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

BusyCursor::~BusyCursor() {
  QApplication::restoreOverrideCursor();
}

ReturnClicksButtons::ReturnClicksButtons(QWidget &window) : QObject(&window) {
  for (QPushButton *button : window.findChildren<QPushButton *>()) {
    button->installEventFilter(this);
  }
}

bool ReturnClicksButtons::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress) {
    const auto *press = static_cast<QKeyEvent *>(event);
    if (press->key() == Qt::Key_Return || press->key() == Qt::Key_Enter) {
      // A held key repeats while a move blocks the window: each repeat would queue another move.
      if (!press->isAutoRepeat()) {
        static_cast<QPushButton *>(watched)->click();
      }
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}
