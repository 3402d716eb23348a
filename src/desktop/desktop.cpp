// desktop.cpp - closing on a stop signal, and the display.
#include "desktop.h"

#include "commands/stop_signals.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdlib>
#include <unistd.h>

namespace desktop {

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

bool DisplayAvailable() {
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr ||
         std::getenv("QT_QPA_PLATFORM") != nullptr;
}

} // namespace desktop
