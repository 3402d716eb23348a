// window_guards.cpp - stop signals, busy cursor and the Return key for the window.
#include "window_guards.h"

#include "commands/stop_signals.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QPushButton>
#include <QSocketNotifier>
#include <QWidget>

#include <unistd.h>

void CloseOnStopSignal(QWidget &window) {
  commands::InstallStopSignals();
  const int descriptor = commands::StopSignalDescriptor();
  if (descriptor < 0) {
    return;
  }
  auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, descriptor] {
    char drained[16];
    while (::read(descriptor, drained, sizeof drained) > 0) {
    }
    // A box open now belongs to a command that has yet to finish: let it, then close.
    if (QWidget *box = QApplication::activeModalWidget()) {
      box->close();
    }
    QMetaObject::invokeMethod(&window, &QWidget::close, Qt::QueuedConnection);
  });
}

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
