// manual_panel.cpp - homing, jogging, work zero, probing and pin 14, each one controller call.
#include "manual_panel.h"

#include "config/machine_file.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace machine_window {
namespace {

// Step sizes in mm; the index into this array is also the step button's id in steps_, so id 2 is 1
// mm.
constexpr std::array<double, 4> kStepsMm = {0.01, 0.1, 1, 10};
// stepMm and nextStep both rely on this being one past the last step: nextStep wraps modulo
// kContinuous + 1, so after continuous (4) comes 0.01 mm (0).
constexpr int kContinuous = static_cast<int>(kStepsMm.size()); // the step group's last id
constexpr const char *kAxisLetters = "XYZ";

// Indexes kAxisLetters with no check, so axis must be 0, 1 or 2; 0 gives "X".
QString AxisName(int axis) {
  return {QLatin1Char(kAxisLetters[axis])};
}

QDoubleSpinBox *SpinBox(QWidget *parent, const QString &name, double low, double high, double value,
                        const QString &suffix) {
  auto *box = new QDoubleSpinBox(parent);
  box->setObjectName(name);
  // The range is set before the value, so setValue keeps the starting value inside [low, high].
  box->setRange(low, high);
  box->setDecimals(2);
  box->setValue(value);
  box->setSuffix(suffix);
  // Typed into only when clicked, and left with Enter: the keys then jog again.
  box->setFocusPolicy(Qt::ClickFocus);
  QObject::connect(box, &QDoubleSpinBox::editingFinished, box, &QWidget::clearFocus);
  return box;
}

// Words for the pin 14 checkbox; None, and any value not listed in the switch, give "output".
QString Pin14Use(gcode::Pin14Use use) {
  switch (use) {
  case gcode::Pin14Use::Spindle:
    return QObject::tr("spindle");
  case gcode::Pin14Use::Coolant:
    return QObject::tr("coolant");
  case gcode::Pin14Use::None:
    break;
  }
  return QObject::tr("output");
}

} // namespace

ManualPanel::ManualPanel(machine::Controller &controller, QWidget *parent)
    : QWidget(parent), controller_(controller), steps_(new QButtonGroup(this)) {
  auto *column = new QVBoxLayout(this);
  // Home's "All" passes "zxy" so Z is named first, and its single-axis buttons pass lowercase
  // letters; zero below passes uppercase, because zero() turns 'X' to 'Z' into array indices.
  column->addWidget(axesBox(
      tr("Home (z first)"), QStringLiteral("home"), [this](const std::string &axes) { home(axes); },
      "zxy", "xyz", AtPause::no));
  column->addWidget(jogBox());
  column->addWidget(axesBox(
      tr("Work zero here"), QStringLiteral("zero"), [this](const std::string &axes) { zero(axes); },
      "XYZ", "XYZ", AtPause::too));
  column->addWidget(probeBox());
  // The pin's use is read from the machine once, here, so the label does not follow later changes
  // to it.
  pin14_ =
      new QCheckBox(tr("Pin 14 on (%1)").arg(Pin14Use(controller_.machine()->board.pin14)), this);
  pin14_->setObjectName(QStringLiteral("pin14"));
  connect(pin14_, &QCheckBox::clicked, this,
          [this](bool on) { tellRefusal(tr("pin 14"), controller_.setPin14(on ? 1 : 0, false)); });
  // Pin 14 is only in idleOnly_, not atPauseToo_, so enableFor turns it off at a program's pause.
  idleOnly_.append(pin14_);
  column->addWidget(pin14_);
  column->addStretch();
}

// Every button made here joins idleOnly_, which enableFor disables outside idle; AtPause::too also
// puts it in atPauseToo_, which keeps it usable at a pause.
void ManualPanel::addButton(QWidget *box, QLayout *row, const QString &text, const QString &name,
                            const std::function<void()> &act, AtPause atPause) {
  auto *button = new QPushButton(text, box);
  button->setObjectName(name);
  connect(button, &QPushButton::clicked, this, act);
  idleOnly_.append(button);
  if (atPause == AtPause::too) {
    atPauseToo_.append(button);
  }
  row->addWidget(button);
}

QWidget *ManualPanel::axesBox(const QString &title, const QString &name, const AxesAction &act,
                              const std::string &all, const char *letters, AtPause atPause) {
  auto *box = new QGroupBox(title, this);
  auto *row = new QHBoxLayout(box);
  // Object names use the uppercase axis name (for example "homeX", "zeroAll"), while the action
  // gets letters[axis] or `all`.
  addButton(
      box, row, tr("All"), name + QStringLiteral("All"), [act, all] { act(all); }, atPause);
  for (int axis = 0; axis < 3; ++axis) {
    // The letter is copied into the lambda, so the button keeps its own axis after the loop.
    addButton(
        box, row, AxisName(axis), name + AxisName(axis),
        [act, letter = letters[axis]] { act(std::string(1, letter)); }, atPause);
  }
  return box;
}

QWidget *ManualPanel::jogBox() {
  auto *box = new QGroupBox(tr("Jog (arrows, Page Up/Down; I: step)"), this);
  auto *layout = new QVBoxLayout(box);
  auto *stepRow = new QHBoxLayout;
  // Ids 0 to 3 are the fixed steps and id 4 is continuous; for example id 1 gives the label "0.1
  // mm" and the object name "step0.1".
  for (int id = 0; id <= kContinuous; ++id) {
    const bool isContinuous = id == kContinuous;
    auto *choice = new QRadioButton(
        isContinuous ? tr("continuous")
                     : QString::number(kStepsMm[static_cast<std::size_t>(id)]) + tr(" mm"),
        box);
    choice->setObjectName(isContinuous
                              ? QStringLiteral("continuous")
                              : QStringLiteral("step") +
                                    QString::number(kStepsMm[static_cast<std::size_t>(id)]));
    // No focus, so the arrow and Page keys that jog are not taken by a radio button or a jog
    // button.
    choice->setFocusPolicy(Qt::NoFocus);
    steps_->addButton(choice, id);
    stepRow->addWidget(choice);
  }
  steps_->button(2)->setChecked(true); // 1 mm
  layout->addLayout(stepRow);

  auto *pad = new QGridLayout;
  // X on the left and right, Y up and down, Z in a column of its own, as the keys lie.
  const struct {
    int axis;
    int direction;
    int row;
    int column;
  } places[] = {{0, -1, 1, 0}, {0, 1, 1, 2}, {1, 1, 0, 1},
                {1, -1, 2, 1}, {2, 1, 0, 4}, {2, -1, 2, 4}};
  // Each entry places one button: {0, -1, 1, 0} makes "X-" at row 1, column 0, to the left of the
  // pad's centre.
  for (const auto &place : places) {
    const QString name = AxisName(place.axis) + (place.direction > 0 ? "+" : "-");
    auto *jog = new QPushButton(name, box);
    jog->setObjectName(QStringLiteral("jog") + name);
    jog->setFocusPolicy(Qt::NoFocus);
    // Pressing starts the jog; releasing only stops a continuous jog (see jogRelease).
    connect(jog, &QPushButton::pressed, this,
            [this, place] { jogPress(place.axis, place.direction); });
    connect(jog, &QPushButton::released, this, [this] { jogRelease(); });
    // Jog buttons are kept out of idleOnly_ so enableFor can leave them enabled while the machine
    // jogs.
    jogButtons_.append(jog);
    pad->addWidget(jog, place.row, place.column);
  }
  layout->addLayout(pad);
  // The jog feed runs from 1 to the rapid rate and starts at a quarter of it, but never below 1: a
  // rapid of 3000 mm/min starts it at 750.
  const double rapid = controller_.machine()->motion.rapidMmPerMin;
  jogFeed_ =
      SpinBox(box, QStringLiteral("jogFeed"), 1, rapid, std::max(1.0, rapid / 4), tr(" mm/min"));
  auto *feedRow = new QFormLayout;
  feedRow->addRow(tr("Jog speed"), jogFeed_);
  layout->addLayout(feedRow);
  return box;
}

QWidget *ManualPanel::probeBox() {
  auto *box = new QGroupBox(tr("Probe Z down to a plate"), this);
  auto *form = new QFormLayout(box);
  // Probe settings: at most 0.1 to 500 mm down (default 20), feed 1 to 5000 mm/min (default 60),
  // plate 0 to 100 mm (default 0).
  probeDepth_ = SpinBox(box, QStringLiteral("probeDepth"), 0.1, 500, 20, tr(" mm"));
  probeFeed_ = SpinBox(box, QStringLiteral("probeFeed"), 1, 5000, 60, tr(" mm/min"));
  plate_ = SpinBox(box, QStringLiteral("plate"), 0, 100, 0, tr(" mm"));
  form->addRow(tr("at most"), probeDepth_);
  form->addRow(tr("feed"), probeFeed_);
  form->addRow(tr("plate thickness"), plate_);
  auto *start = new QHBoxLayout;
  addButton(
      box, start, tr("Probe Z"), QStringLiteral("probeZ"), [this] { probe(); }, AtPause::too);
  form->addRow(start);
  return box;
}

bool ManualPanel::continuous() const {
  return steps_->checkedId() == kContinuous;
}

double ManualPanel::stepMm() const {
  // The clamp keeps the index inside kStepsMm: continuous (4) gives index 3, 10 mm, and no checked
  // button (-1) gives 0.01 mm.
  return kStepsMm[static_cast<std::size_t>(std::clamp(steps_->checkedId(), 0, kContinuous - 1))];
}

void ManualPanel::nextStep() {
  // For example 1 mm (2) goes to 10 mm (3), then to continuous (4), then back to 0.01 mm (0).
  steps_->button((steps_->checkedId() + 1) % (kContinuous + 1))->setChecked(true);
}

void ManualPanel::jogPress(int axis, int direction) {
  // In continuous mode a 1 mm distance in the chosen direction goes with the continuous flag;
  // jogRelease later ends it with jogStop.
  const double distance = continuous() ? 1.0 : stepMm();
  gcode::Vec3 delta;
  (axis == 0 ? delta.x : axis == 1 ? delta.y : delta.z) = direction * distance;
  const machine::Answer answer = controller_.jog(delta, jogFeed_->value(), continuous());
  // Set only for an accepted continuous jog, so releasing after a step jog or a refused jog sends
  // no stop.
  jogging_ = answer && continuous();
  tellRefusal(tr("jog"), answer);
  // An accepted jog may answer with text, which is shown as a message rather than as an error.
  if (answer && !answer.text.empty()) {
    emit told(QString::fromStdString(answer.text), false); // where it stops
  }
}

void ManualPanel::jogRelease() {
  if (jogging_) {
    // The flag is cleared before jogStop, so a second release sends no second stop.
    jogging_ = false;
    controller_.jogStop();
  }
}

void ManualPanel::home(const std::string &axes) {
  machine::HomeRequest request;
  request.axes = axes;
  tellRefusal(tr("home"), controller_.home(request));
}

void ManualPanel::zero(const std::string &axes) {
  std::array<bool, 3> named{};
  for (const char axis : axes) {
    // Each letter sets index letter - 'X': "XYZ" sets all three and "Z" only index 2; any other
    // character makes at() throw.
    named.at(static_cast<std::size_t>(axis - 'X')) = true;
  }
  tellRefusal(tr("zero"), controller_.setWorkZero(named));
}

// Down Z by the depth from where the tool stands; the zero on the plate once it touched.
void ManualPanel::probe() {
  // The target is the tool's machine position lowered by the depth: from z -5 with a 20 mm depth,
  // the probe goes toward z -25.
  gcode::Vec3 target = controller_.status().machineMm;
  target.z -= probeDepth_->value();
  const machine::Answer answer = controller_.probe({target, probeFeed_->value(), true, true, 0});
  tellRefusal(tr("probe"), answer);
  // True only when the controller took the probe, so operationEnded acts only on a probe this
  // panel started.
  probing_ = static_cast<bool>(answer);
}

void ManualPanel::operationEnded(const machine::Finished &finished) {
  // std::exchange clears probing_ whatever the outcome, so one probe sets the zero at most once;
  // the ends of other operations are ignored.
  if (!std::exchange(probing_, false)) {
    return;
  }
  if (finished.outcome == machine::Outcome::done && finished.probedMm) {
    // Axis 2 is Z: the touch position and the plate thickness go to zeroOnPlate.
    tellRefusal(tr("zero"), controller_.zeroOnPlate(2, plate_->value(), *finished.probedMm));
  } else {
    emit told(tr("the probe did not end at a touch: the work zero stays as it was"), true);
  }
}

void ManualPanel::enableFor(machine::State state, bool operationsAtPause) {
  // Alarm counts as idle here, so homing and the other controls work in an alarm.
  const bool idle = state == machine::State::idle || state == machine::State::alarm;
  for (QWidget *control : idleOnly_) {
    control->setEnabled(idle || (operationsAtPause && atPauseToo_.contains(control)));
  }
  // A jog button held down stays enabled while it jogs: disabling it would release it.
  for (QWidget *jog : jogButtons_) {
    // At a pause that takes operations, every jog button works, while among the idleOnly_ controls
    // only those in atPauseToo_ do.
    jog->setEnabled(idle || operationsAtPause || state == machine::State::jogging);
  }
}

void ManualPanel::showPin14(int level) {
  // setChecked does not emit clicked, so showing the pin's level sends nothing back to the
  // controller.
  pin14_->setChecked(level != 0);
}

void ManualPanel::tellRefusal(const QString &what, const machine::Answer &answer) {
  // Only refusals are reported; an accepted answer says nothing here.
  if (!answer) {
    emit told(what + ": " + QString::fromStdString(answer.text), true);
  }
}

} // namespace machine_window
