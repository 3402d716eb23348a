// position_panel.cpp - the position display (the window's DRO).
#include "position_panel.h"

#include <QGridLayout>
#include <QLabel>

namespace machine_window {
namespace {

constexpr const char *kAxes = "XYZ";

// A right-aligned monospaced label, so the digits of the numbers line up.
QLabel *Label(QWidget *parent, const QString &name, int pointSize, bool bold = false) {
  auto *label = new QLabel(parent);
  label->setObjectName(name);
  QFont font(QStringLiteral("Liberation Mono"), pointSize);
  font.setBold(bold);
  label->setFont(font);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

QString Millimetres(double value) {
  // Width 9 and three decimals: -12.5 becomes "  -12.500".
  return QString::asprintf("%9.3f", value);
}

} // namespace

// Row 0 holds the headings; rows 1 to 3 hold, per axis, its letter, the work and machine positions
// and whether the axis position is known; row 4 holds the state and the line; row 5 holds the
// feed.
PositionPanel::PositionPanel(QWidget *parent) : QWidget(parent) {
  auto *grid = new QGridLayout(this);
  grid->addWidget(new QLabel(tr("work"), this), 0, 1, Qt::AlignRight);
  grid->addWidget(new QLabel(tr("machine"), this), 0, 2, Qt::AlignRight);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const int row = static_cast<int>(axis) + 1;
    const QString name{QLatin1Char(kAxes[axis])};
    auto *axisLabel = Label(this, {}, 20, true);
    axisLabel->setText(name);
    grid->addWidget(axisLabel, row, 0);
    work_[axis] = Label(this, QStringLiteral("work") + name, 20, true);
    machine_[axis] = Label(this, QStringLiteral("machine") + name, 12);
    known_[axis] = Label(this, QStringLiteral("known") + name, 10);
    grid->addWidget(work_[axis], row, 1);
    grid->addWidget(machine_[axis], row, 2);
    grid->addWidget(known_[axis], row, 3);
  }
  state_ = Label(this, QStringLiteral("state"), 14, true);
  state_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  line_ = Label(this, QStringLiteral("line"), 10);
  feed_ = Label(this, QStringLiteral("feed"), 10);
  grid->addWidget(state_, 4, 0, 1, 2);
  grid->addWidget(line_, 4, 2, 1, 2);
  grid->addWidget(feed_, 5, 0, 1, 4);
}

// A value not listed in the switch gives empty text.
QString PositionPanel::StateText(machine::State state) {
  switch (state) {
  case machine::State::idle:
    return tr("Idle");
  case machine::State::homing:
    return tr("Homing");
  case machine::State::jogging:
    return tr("Jogging");
  case machine::State::running:
    return tr("Running");
  case machine::State::holding:
    return tr("Holding");
  case machine::State::held:
    return tr("Held");
  case machine::State::paused:
    return tr("Paused");
  case machine::State::alarm:
    return tr("Alarm");
  }
  return {};
}

void PositionPanel::display(const machine::Status &status) {
  const std::array<double, 3> work = {status.workMm.x, status.workMm.y, status.workMm.z};
  const std::array<double, 3> at = {status.machineMm.x, status.machineMm.y, status.machineMm.z};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    work_[axis]->setText(Millimetres(work[axis]));
    machine_[axis]->setText(Millimetres(at[axis]));
    // An axis not known is shown in red, and the colour is cleared again once it is known.
    known_[axis]->setText(status.known[axis] ? tr("known") : tr("not known"));
    known_[axis]->setStyleSheet(status.known[axis] ? QString() : QStringLiteral("color: #c00000"));
  }
  state_->setText(StateText(status.state));
  state_->setStyleSheet(status.state == machine::State::alarm ? QStringLiteral("color: #c00000")
                                                              : QString());
  // A line of 0 or less shows nothing; feeds are shown with no decimals, so 1234.6 becomes "1235".
  line_->setText(status.line > 0 ? tr("line %1").arg(status.line) : QString());
  feed_->setText(tr("F %1 mm/min, now %2 mm/min, override %3 %")
                     .arg(status.feedMmPerMin, 0, 'f', 0)
                     .arg(status.speedMmPerMin, 0, 'f', 0)
                     .arg(status.feedOverride));
}

} // namespace machine_window
