// status_strip.cpp - backend and priority, shown where the operator sees them.
#include "status_strip.h"

#include "lpt/lpt.h"
#include "platform/port_address.h"
#include "platform/port_io.h"
#include "platform/thread.h"

#include <QLabel>
#include <QWidget>

namespace {

QLabel *StatusLine(QWidget &form) {
  return form.findChild<QLabel *>(QStringLiteral("StatusStrip"));
}

QString PriorityText() {
  const platform::RealTimeState state = platform::probeRealTime();
  QString text = state.granted ? QStringLiteral("moves at real-time priority (SCHED_FIFO)")
                               : QStringLiteral("moves at normal priority");
  if (!state.note.empty()) {
    text += QStringLiteral("\n") + QString::fromStdString(state.note);
  }
  return text;
}

// The text the polarity button's handler derives.
QString Polarity() {
  return lpt::LptState.refHighActive ? QStringLiteral("high-Aktiv") : QStringLiteral("low-Aktiv");
}

QString ReferenceInputText() {
  if (lpt::LptState.refSingleInput) {
    return QStringLiteral("Referenzeingang Pin 11, ") + Polarity();
  }
  // Only a port change brings the window's driver to three lines, low-active, while the
  // button keeps its look: say why the next move may stop after one step.
  if (!lpt::LptState.refHighActive) {
    return QStringLiteral("nach Portwechsel: drei Eingänge, low-Aktiv — highaktiv zweimal drücken");
  }
  return QStringLiteral("Referenzeingang Pins 10, 11 und 12, ") + Polarity();
}

} // namespace

QString DriverStateText() {
  return QStringLiteral("Port %1  |  %2")
      .arg(QString::fromStdString(platform::hexAddress(lpt::portData)), ReferenceInputText());
}

void ShowStatus(QWidget &form) {
  QLabel *line = StatusLine(form);
  if (!line) {
    return;
  }
  const platform::PortBackend *backend = platform::portBackend();
  const QString port = backend ? QString::fromUtf8(backend->name().data(),
                                                   static_cast<qsizetype>(backend->name().size()))
                               : QStringLiteral("none");
  line->setText(
      QStringLiteral("%1\nport backend: %2  |  %3").arg(DriverStateText(), port, PriorityText()));
  line->setToolTip(line->text());
}
