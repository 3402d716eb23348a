// machine_window.cpp - the machine window's parts, its keys, and what it shows of the
// controller's events and status.
#include "machine_window.h"

#include "manual_panel.h"
#include "mdi_panel.h"
#include "path_view.h"
#include "position_panel.h"
#include "program_view.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <initializer_list>
#include <optional>
#include <utility>

namespace machine_window {
namespace {

// The messages pane keeps at most this many lines; once it is full, each new line drops the oldest
// one from the top.
constexpr int kMostMessages = 500;

// Buttons never take keyboard focus, so a click leaves focus where it was, and the typing check in
// eventFilter still sees the widget the operator was using.
QPushButton *Button(QWidget *parent, const QString &text, const QString &name, const QString &tip) {
  auto *button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setToolTip(tip);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// A coloured strip with a text and its buttons, hidden until there is something to say.
QWidget *Banner(QWidget *parent, const QString &name, const QString &colour, QLabel *&text,
                std::initializer_list<QPushButton *> buttons) {
  // The selector names the frame, so the colour fills only the frame and not the buttons inside
  // it. For example, "pauseBanner" and "#ffe680" give "#pauseBanner { background: #ffe680; }
  // QLabel { font-weight: bold; }".
  auto *banner = new QFrame(parent);
  banner->setObjectName(name);
  banner->setStyleSheet(
      QStringLiteral("#%1 { background: %2; } QLabel { font-weight: bold; }").arg(name, colour));
  auto *row = new QHBoxLayout(banner);
  // `text` is an out parameter: the caller's label pointer is set here, so the caller can later
  // change the banner's words through its own member.
  text = new QLabel(banner);
  text->setObjectName(name + QStringLiteral("Text"));
  text->setWordWrap(true);
  row->addWidget(text, 1);
  // The buttons are moved into the banner, so they show and hide with it.
  for (QPushButton *button : buttons) {
    button->setParent(banner);
    row->addWidget(button);
  }
  banner->hide();
  return banner;
}

// Counts are printed whole, the planned time with one decimal and the extents with three. For
// example, plannedSeconds 12.345 shows as "12.3".
QString SummaryOf(const machine::ProgramCheck &check) {
  return QObject::tr("%1 lines, %2 moves, planned %3 s; extent x %4 to %5, y %6 to %7, z %8 to "
                     "%9 mm")
      .arg(check.lines)
      .arg(check.moves)
      .arg(check.plannedSeconds, 0, 'f', 1)
      .arg(check.lowest.x, 0, 'f', 3)
      .arg(check.highest.x, 0, 'f', 3)
      .arg(check.lowest.y, 0, 'f', 3)
      .arg(check.highest.y, 0, 'f', 3)
      .arg(check.lowest.z, 0, 'f', 3)
      .arg(check.highest.z, 0, 'f', 3);
}

QString ErrorText(const gcode::GcodeError &error) {
  return error.line > 0
             ? QObject::tr("line %1: %2").arg(error.line).arg(QString::fromStdString(error.message))
             : QString::fromStdString(error.message);
}

// The pause's words for the operator: what the program says, else what stopped it.
QString PauseText(const machine::Event &event) {
  // An empty event text falls back to the M0/M1 wording.
  const QString why = event.text.empty() ? QObject::tr("the program pauses (M0/M1)")
                                         : QString::fromStdString(event.text);
  return QObject::tr("Paused at line %1: %2. The motors hold; jog, zero and probe as needed, "
                     "then Go on (S).")
      .arg(event.line)
      .arg(why);
}

// The failed case leaves the switch, so the failure wording is also what any outcome not listed
// here gets.
QString EndText(const machine::Finished &finished) {
  switch (finished.outcome) {
  case machine::Outcome::done:
    return QObject::tr("done in %1 s").arg(finished.seconds, 0, 'f', 1);
  case machine::Outcome::stopped:
    return QObject::tr("stopped at line %1").arg(finished.line);
  case machine::Outcome::inputStopped:
    return QObject::tr("ended by the reference input at line %1").arg(finished.line);
  case machine::Outcome::failed:
    break;
  }
  return QObject::tr("failed at line %1: %2")
      .arg(finished.line)
      .arg(QString::fromStdString(finished.message));
}

// A column of widgets in `pane`, edge to edge.
QVBoxLayout *Column(QWidget *pane) {
  auto *column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  return column;
}

// These are the states in which a feed hold applies; enableFor uses them to enable the hold
// button.
bool Moving(machine::State state) {
  return state == machine::State::running || state == machine::State::homing ||
         state == machine::State::jogging;
}

// In these states, cycle start, Space and S resume the job instead of starting anything new.
bool Waiting(machine::State state) {
  return state == machine::State::held || state == machine::State::paused;
}

// The axis is 0 to 2 for X, Y and Z, and the direction is +1 or -1.
struct Jog {
  int axis;
  int direction;
};

// The jog a key asks for: arrows move X and Y, Page Up and Down move Z.
std::optional<Jog> JogOf(int key) {
  switch (key) {
  case Qt::Key_Left:
    return Jog{0, -1};
  case Qt::Key_Right:
    return Jog{0, 1};
  case Qt::Key_Up:
    return Jog{1, 1};
  case Qt::Key_Down:
    return Jog{1, -1};
  case Qt::Key_PageUp:
    return Jog{2, 1};
  case Qt::Key_PageDown:
    return Jog{2, -1};
  default:
    return std::nullopt;
  }
}

// Alarm counts as idle here: in alarm a program can still be checked and started, and the stop
// button is disabled.
bool Idle(machine::State state) {
  return state == machine::State::idle || state == machine::State::alarm;
}

} // namespace

// The widgets are built before anything reads them: refresh, the event notifier and the timer all
// use the members set by the pane builders. The runBar reads the controller's status for the feed
// override.
MachineWindow::MachineWindow(machine::Controller &controller, QWidget *parent)
    : QMainWindow(parent), controller_(controller), checker_(controller),
      refresh_(new QTimer(this)) {
  setWindowTitle(tr("kdx620 machine"));
  auto *central = new QWidget(this);
  auto *column = new QVBoxLayout(central);
  column->addWidget(runBar());
  column->addWidget(banners());
  auto *split = new QSplitter(Qt::Horizontal, central);
  split->addWidget(sidePane());
  auto *right = new QSplitter(Qt::Vertical, split);
  right->addWidget(pathPane());
  right->addWidget(programPane());
  // A 3:2 stretch gives the path view three fifths of the right column's height.
  right->setStretchFactor(0, 3);
  right->setStretchFactor(1, 2);
  split->addWidget(right);
  // Only the right-hand splitter stretches when the window widens; the side pane keeps its width.
  split->setStretchFactor(1, 1);
  column->addWidget(split, 1);
  setCentralWidget(central);

  auto *file = menuBar()->addMenu(tr("&File"));
  QAction *open = file->addAction(tr("&Open..."), this, &MachineWindow::openDialog);
  // Ctrl combinations pass through eventFilter untouched, so this shortcut still reaches the menu.
  open->setShortcut(QKeySequence::Open);
  QAction *quit = file->addAction(tr("&Quit"), this, &QWidget::close);
  quit->setShortcut(QKeySequence::Quit);

  connect(&checker_, &ProgramChecker::checked, this, &MachineWindow::checkedArrived);
  // The notifier fires when the controller's event descriptor is readable, and takeEvents drains
  // everything queued.
  auto *events = new QSocketNotifier(controller_.eventDescriptor(), QSocketNotifier::Read, this);
  connect(events, &QSocketNotifier::activated, this, &MachineWindow::takeEvents);
  connect(refresh_, &QTimer::timeout, this, &MachineWindow::refresh);
  refresh_->start(kRefreshMs);
  // An application-wide filter sees every key before the widget it is meant for, so the jog keys
  // work wherever focus is; the destructor removes it again.
  qApp->installEventFilter(this);
  programView_->setFocus(); // the keys jog from the start
  // This fills the position, the banners and the enabled buttons before the first timer tick.
  refresh();
}

MachineWindow::~MachineWindow() {
  // The filter is removed so the application never calls into a destroyed window.
  qApp->removeEventFilter(this);
}

QWidget *MachineWindow::runBar() {
  auto *bar = new QWidget(this);
  auto *row = new QHBoxLayout(bar);
  auto *open = Button(bar, tr("Open..."), QStringLiteral("open"), tr("Open a program (Ctrl+O)"));
  cycleStart_ = Button(bar, tr("Cycle start"), QStringLiteral("cycleStart"),
                       tr("Run the program, or go on (R)"));
  runFromLine_ = Button(bar, tr("Run from line"), QStringLiteral("runFromLine"),
                        tr("Run from the line under the cursor in the program, after its approach "
                           "is confirmed"));
  hold_ = Button(bar, tr("Feed hold"), QStringLiteral("hold"), tr("Brake to a stand (Space)"));
  resume_ = Button(bar, tr("Resume"), QStringLiteral("resume"), tr("Go on (S or Space)"));
  stop_ = Button(bar, tr("Stop"), QStringLiteral("stop"), tr("Brake and end (Esc)"));
  stop_->setStyleSheet(QStringLiteral("font-weight: bold; color: #c00000"));
  connect(open, &QPushButton::clicked, this, &MachineWindow::openDialog);
  connect(cycleStart_, &QPushButton::clicked, this, &MachineWindow::cycleStart);
  connect(runFromLine_, &QPushButton::clicked, this, &MachineWindow::runFromLine);
  // Hold and resume call the controller with no state check; enableFor keeps the buttons disabled
  // when they do not apply.
  connect(hold_, &QPushButton::clicked, this, [this] { controller_.feedHold(); });
  connect(resume_, &QPushButton::clicked, this, [this] { controller_.resume(); });
  connect(stop_, &QPushButton::clicked, this, &MachineWindow::stop);
  for (QPushButton *button : {open, cycleStart_, runFromLine_, hold_, resume_, stop_}) {
    row->addWidget(button);
  }
  override_ = new QSlider(Qt::Horizontal, bar);
  override_->setObjectName(QStringLiteral("feedOverride"));
  override_->setRange(10, 200);
  override_->setSingleStep(10);
  override_->setPageStep(10);
  // The slider starts at the controller's current override, between 10 and 200 percent in steps of
  // 10.
  override_->setValue(controller_.status().feedOverride);
  override_->setFocusPolicy(Qt::NoFocus);
  overrideText_ = new QLabel(bar);
  // Each move goes straight to the controller and relabels the slider. For example, 120 shows as
  // "feed 120 %".
  connect(override_, &QSlider::valueChanged, this, [this](int percent) {
    controller_.setFeedOverride(percent);
    overrideText_->setText(tr("feed %1 %").arg(percent));
  });
  // setValue ran before the connection existed, so the lambda never saw the first value; the label
  // is set here once by hand.
  overrideText_->setText(tr("feed %1 %").arg(override_->value()));
  row->addSpacing(20);
  row->addWidget(overrideText_);
  row->addWidget(override_, 1);
  return bar;
}

QWidget *MachineWindow::banners() {
  auto *both = new QWidget(this);
  auto *column = Column(both);
  // goOn_ is kept so that enableFor can enable it only in the paused state, unlike resume_, which
  // also covers a hold.
  goOn_ = Button(both, tr("Go on"), QStringLiteral("goOn"), tr("Go on (S)"));
  connect(goOn_, &QPushButton::clicked, this, [this] { controller_.resume(); });
  pauseBanner_ =
      Banner(both, QStringLiteral("pauseBanner"), QStringLiteral("#ffe680"), pauseText_, {goOn_});
  auto *unlock = Button(both, tr("Unlock"), QStringLiteral("unlock"),
                        tr("End the alarm without homing; positions not known stay so"));
  connect(unlock, &QPushButton::clicked, this, [this] { controller_.unlock(); });
  alarmBanner_ =
      Banner(both, QStringLiteral("alarmBanner"), QStringLiteral("#ff9090"), alarmText_, {unlock});
  // From top to bottom the banners are approach, pause and alarm; each stays hidden until needed.
  column->addWidget(approachBanner(both));
  column->addWidget(pauseBanner_);
  column->addWidget(alarmBanner_);
  return both;
}

// The question before a run from a line: a banner, so that the window stays usable meanwhile.
QWidget *MachineWindow::approachBanner(QWidget *parent) {
  auto *go =
      Button(parent, tr("Go"), QStringLiteral("approachGo"), tr("Make the approach and run"));
  auto *cancel = Button(parent, tr("Cancel"), QStringLiteral("approachCancel"), tr("Run nothing"));
  // The exchange takes and clears the pending run in one step, so a second click on Go finds
  // nothing and starts nothing.
  connect(go, &QPushButton::clicked, this, [this] {
    if (const auto asked = std::exchange(approachAsked_, std::nullopt)) {
      approachBanner_->hide();
      startRun(asked->options, asked->plannedSeconds);
    }
  });
  connect(cancel, &QPushButton::clicked, this, [this] {
    // "Cancelled" is told only when a run was actually waiting.
    if (dropApproach()) {
      tell(tr("run from line: cancelled; nothing moved"), false);
    }
  });
  approachBanner_ = Banner(parent, QStringLiteral("approachBanner"), QStringLiteral("#b0d8ff"),
                           approachText_, {go, cancel});
  return approachBanner_;
}

QWidget *MachineWindow::pathPane() {
  auto *pane = new QWidget(this);
  auto *column = Column(pane);
  // The machine() result is dereferenced, which is why the constructor needs a controller with a
  // machine file.
  path_ = new PathView(*controller_.machine(), pane);
  path_->setObjectName(QStringLiteral("path"));
  auto *views = new QHBoxLayout;
  const std::pair<QString, Projection> choices[] = {{tr("Top"), Projection::top},
                                                    {tr("Front"), Projection::front},
                                                    {tr("Side"), Projection::side},
                                                    {tr("Oblique"), Projection::oblique}};
  for (const auto &[name, projection] : choices) {
    auto *view = Button(pane, name, QStringLiteral("view") + name, tr("View from here"));
    connect(view, &QPushButton::clicked, this,
            [this, projection = projection] { path_->setProjection(projection); });
    views->addWidget(view);
  }
  auto *fit =
      Button(pane, tr("Fit"), QStringLiteral("fit"), tr("The whole machine (double-click)"));
  connect(fit, &QPushButton::clicked, path_, &PathView::fit);
  views->addWidget(fit);
  views->addStretch();
  column->addLayout(views);
  column->addWidget(path_, 1);
  summary_ = new QLabel(pane);
  summary_->setObjectName(QStringLiteral("summary"));
  column->addWidget(summary_);
  return pane;
}

QWidget *MachineWindow::programPane() {
  auto *pane = new QWidget(this);
  auto *column = Column(pane);
  programView_ = new ProgramView(pane);
  programView_->setObjectName(QStringLiteral("program"));
  error_ = new QLabel(pane);
  error_->setObjectName(QStringLiteral("programError"));
  error_->setStyleSheet(QStringLiteral("color: #c00000; font-weight: bold"));
  error_->setWordWrap(true);
  // The error label stays hidden until showChecked reports an error.
  error_->hide();
  column->addWidget(programView_, 1);
  column->addWidget(error_);
  return pane;
}

QWidget *MachineWindow::sidePane() {
  auto *pane = new QWidget(this);
  auto *column = Column(pane);
  position_ = new PositionPanel(pane);
  column->addWidget(position_);
  auto *tabs = new QTabWidget(pane);
  // Both panels drive the controller directly; their told signals feed this window's message log.
  manual_ = new ManualPanel(controller_, tabs);
  mdi_ = new MdiPanel(controller_, tabs);
  tabs->addTab(manual_, tr("Manual"));
  tabs->addTab(mdi_, tr("MDI"));
  tabs->setFocusPolicy(Qt::NoFocus);
  column->addWidget(tabs, 1);
  messages_ = new QPlainTextEdit(pane);
  messages_->setObjectName(QStringLiteral("messages"));
  messages_->setReadOnly(true);
  messages_->setMaximumBlockCount(kMostMessages);
  messages_->setFocusPolicy(Qt::NoFocus);
  messages_->setMaximumHeight(120);
  column->addWidget(messages_);
  connect(manual_, &ManualPanel::told, this, &MachineWindow::tell);
  connect(mdi_, &MdiPanel::told, this, &MachineWindow::tell);
  return pane;
}

void MachineWindow::openDialog() {
  const QString file =
      QFileDialog::getOpenFileName(this, tr("Open a program"), QString(),
                                   tr("G-code (*.ngc *.nc *.gcode *.tap *.txt);;All (*)"));
  // The dialog returns an empty name when it is cancelled.
  if (!file.isEmpty()) {
    openProgram(file);
  }
}

// The whole file is read as UTF-8. When it cannot be opened, the failure is told as an error and
// the current program stays as it was.
bool MachineWindow::openProgram(const QString &file) {
  QFile input(file);
  if (!input.open(QIODevice::ReadOnly)) {
    tell(tr("cannot read %1: %2").arg(file, input.errorString()), true);
    return false;
  }
  setProgram(QString::fromUtf8(input.readAll()), QFileInfo(file).fileName());
  return true;
}

void MachineWindow::setProgram(const QString &text, const QString &name) {
  // Then any start still waiting is cleared and any from-line run is dropped, so a request made
  // for the old text never runs the new one.
  program_ = text.toStdString();
  startWhenChecked_.reset(); // nothing asked for the program before starts this one
  dropApproach();
  programView_->setProgram(text);
  setWindowTitle(tr("kdx620 machine - %1").arg(name));
  summary_->setText(tr("checking ..."));
  // With no options this checks the whole program, so checkedArrived draws it.
  checker_.check(program_);
}

// Only the latest check asked is delivered, and startWhenChecked_ is what that one was asked for.
void MachineWindow::checkedArrived(const std::shared_ptr<const CheckedProgram> &checked) {
  // Only whole-program checks redraw the path, the summary and the error marker; these can come
  // from setProgram, a cycle start or the end of an operation.
  if (checked->options.fromLine == 0) {
    showChecked(*checked); // a check from a line leaves the whole program shown
  }
  // The request is taken and cleared first, so one check result starts at most one run.
  const auto start = std::exchange(startWhenChecked_, std::nullopt);
  if (!start) {
    return;
  }
  // The outcome is either a ProgramCheck or a GcodeError; an error refuses the start with the
  // error's text.
  const auto *check = std::get_if<machine::ProgramCheck>(&checked->outcome);
  if (check == nullptr) {
    refuseStart(*start, ErrorText(std::get<gcode::GcodeError>(checked->outcome)));
  } else if (check->approach) {
    askApproach(*start, *check);
  } else {
    startRun(*start, check->plannedSeconds);
  }
}

void MachineWindow::checkToStart(const machine::JobOptions &options) {
  // Dropping first forgets an earlier from-line request, so a stale approach banner cannot start a
  // run.
  dropApproach();
  startWhenChecked_ = options;
  checker_.check(program_, options); // from where the machine stands now
}

void MachineWindow::startRun(const machine::JobOptions &options, double plannedSeconds) {
  // The controller may refuse the run, for example when the position is not known; its answer text
  // then goes to refuseStart.
  const machine::Answer answer = controller_.run(program_, options, plannedSeconds);
  if (!answer) {
    refuseStart(options, QString::fromStdString(answer.text));
    return;
  }
  // This marks that the next finished event ends the program, not a manual or MDI operation.
  programRunning_ = true;
  path_->startCut(options.fromLine);
  tell(options.fromLine == 0 ? tr("program started")
                             : tr("program started from line %1").arg(options.fromLine),
       false);
}

void MachineWindow::refuseStart(const machine::JobOptions &options, const QString &why) {
  tell((options.fromLine == 0 ? tr("cycle start: %1") : tr("run from line: %1")).arg(why), true);
  // The signal is sent even though nothing ran, so a caller waiting for the end (main's
  // exit-at-end) learns of the failure.
  emit programEnded(false); // it did not start
}

void MachineWindow::askApproach(const machine::JobOptions &options,
                                const machine::ProgramCheck &check) {
  // The options and planned time are kept until Go or Cancel is clicked.
  approachAsked_ = PlannedRun{options, check.plannedSeconds};
  approachText_->setText(
      tr("Run %1 (machine coordinates)? Go makes the approach and runs; Cancel moves nothing.")
          .arg(QString::fromStdString(machine::ApproachText(options.fromLine, *check.approach))));
  approachBanner_->show();
}

bool MachineWindow::dropApproach() {
  // Two kinds of wait are dropped: a run waiting for the operator, and a from-line run still
  // waiting for its check. A whole-program start stays pending.
  bool dropped = std::exchange(approachAsked_, std::nullopt).has_value();
  if (startWhenChecked_ && startWhenChecked_->fromLine > 0) {
    startWhenChecked_.reset();
    dropped = true;
  }
  approachBanner_->hide();
  return dropped;
}

void MachineWindow::showChecked(const CheckedProgram &checked) {
  // The checked path is drawn whether the check succeeded or not.
  path_->setPath(checked.path);
  if (const auto *check = std::get_if<machine::ProgramCheck>(&checked.outcome)) {
    summary_->setText(SummaryOf(*check));
    programView_->setErrorLine(0);
    error_->hide();
    return;
  }
  const auto &error = std::get<gcode::GcodeError>(checked.outcome);
  summary_->setText(tr("not checked to its end"));
  programView_->setErrorLine(error.line);
  error_->setText(ErrorText(error));
  error_->show();
}

void MachineWindow::cycleStart() {
  const machine::State state = controller_.status().state;
  // Waiting states resume. With no program the operator is told. Idle states ask for a
  // whole-program check, and the run starts when it arrives. Moving states do nothing.
  if (Waiting(state)) {
    controller_.resume();
  } else if (program_.empty()) {
    tell(tr("cycle start: open a program first"), true);
  } else if (Idle(state)) {
    // Default options run the whole program.
    checkToStart({});
  }
}

void MachineWindow::runFromLine() {
  if (program_.empty()) {
    tell(tr("run from line: open a program first"), true);
  } else if (Idle(controller_.status().state) && !checker_.checking()) {
    // After the whole program's check, whose path it draws the run on.
    checkToStart({.fromLine = programView_->cursorLine()});
  }
}

void MachineWindow::holdOrResume() {
  const machine::State state = controller_.status().state;
  if (Waiting(state)) {
    controller_.resume();
  } else {
    controller_.feedHold();
  }
}

// A stop with nothing running would stay asked, and end the next long program's check.
void MachineWindow::stop() {
  startWhenChecked_.reset();
  dropApproach();
  // Stop reaches the controller only when something is active; pending requests are cleared in
  // every state.
  if (!Idle(controller_.status().state)) {
    controller_.stop();
  }
}

void MachineWindow::tellFromAnyThread(std::string text, bool error) {
  // The queued call runs tell later on the window's thread; the moved string belongs to the
  // lambda, so it outlives the caller's copy.
  QMetaObject::invokeMethod(
      this, [this, text = std::move(text), error] { tell(QString::fromStdString(text), error); },
      Qt::QueuedConnection);
}

void MachineWindow::tell(const QString &text, bool error) {
  // The text is HTML-escaped, so "<" and "&" show as typed. Errors are red in the log, and every
  // message also goes to the status bar.
  messages_->appendHtml(
      QStringLiteral("<span style=\"color: %1\">%2</span>")
          .arg(error ? QStringLiteral("#c00000") : QStringLiteral("black"), text.toHtmlEscaped()));
  statusBar()->showMessage(text);
}

void MachineWindow::takeEvents() {
  // All queued events are handled first, then the display is refreshed once.
  for (const machine::Event &event : controller_.takeEvents()) {
    answer(event);
  }
  refresh();
}

void MachineWindow::answer(const machine::Event &event) {
  switch (event.kind) {
  case machine::Event::Kind::pause:
    pauseText_->setText(PauseText(event));
    pauseBanner_->show();
    break;
  case machine::Event::Kind::message:
    tell(tr("message: %1").arg(QString::fromStdString(event.text)), false);
    break;
  case machine::Event::Kind::held:
    tell(tr("held (%1): the motors hold; Resume goes on").arg(QString::fromStdString(event.text)),
         false);
    break;
  case machine::Event::Kind::alarm:
    tell(QString::fromStdString(event.text), true);
    break;
  case machine::Event::Kind::finished:
    ended(event.finished);
    break;
  case machine::Event::Kind::doneAtPause:
    // A done operation at a pause is passed to the manual panel silently. Other outcomes are
    // logged, and only "stopped" is logged without the error colour.
    manual_->operationEnded(event.finished);
    if (event.finished.outcome != machine::Outcome::done) {
      tell(EndText(event.finished), event.finished.outcome != machine::Outcome::stopped);
    }
    break;
  default:
    tell(QString::fromStdString(event.text), false);
    break;
  }
}

void MachineWindow::ended(const machine::Finished &finished) {
  pauseBanner_->hide();
  // The manual panel is told about every end, program or not.
  manual_->operationEnded(finished);
  if (finished.switchedOff) {
    tell(tr("pin 14 switched off, since the program did not end"), false);
  }
  // A false value here means a manual or MDI operation ended, not a program; the flag is cleared
  // either way.
  if (!std::exchange(programRunning_, false)) {
    if (finished.outcome != machine::Outcome::done) {
      tell(EndText(finished), finished.outcome != machine::Outcome::stopped);
    }
    // A waiting from-line approach was planned from the old position, so it is dropped and the
    // operator is told.
    if (dropApproach()) {
      tell(tr("run from line: another operation ended before the approach was confirmed, so it "
              "may no longer fit; nothing ran"),
           true);
    }
    if (!program_.empty()) {
      // The whole program is checked again from the new position, so the drawn path moves with it.
      checker_.check(program_); // its path from where the machine stands now
    }
    return;
  }
  const bool done = finished.outcome == machine::Outcome::done;
  // Only a run that ends done marks the whole path as cut.
  if (done) {
    path_->cutAll();
  }
  tell(tr("program %1").arg(EndText(finished)), !done);
  emit programEnded(done);
}

void MachineWindow::refresh() {
  // This runs every kRefreshMs from the timer and again after each batch of events.
  const machine::Status status = controller_.status();
  position_->display(status);
  path_->setTool(status.machineMm);
  path_->setWorkOrigin(status.offset);
  if (programRunning_ && status.line > 0) { // 0 between two stretches of motion
    programView_->setRunningLine(status.line);
    path_->cutUpTo(status.line);
  }
  alarmBanner_->setVisible(status.alarm != machine::Alarm::none);
  // The alarm text is set even when the banner is hidden.
  alarmText_->setText(
      tr("ALARM: %1").arg(QString::fromStdString(machine::AlarmText(status.alarm))));
  manual_->showPin14(status.pin14);
  enableFor(status);
}

void MachineWindow::enableFor(const machine::Status &status) {
  const machine::State state = status.state;
  // For example, when paused, cycle start, resume and Go on are enabled and hold is not; when idle
  // with a program, cycle start and run from line are enabled and stop is not.
  cycleStart_->setEnabled(Waiting(state) || (Idle(state) && !program_.empty()));
  runFromLine_->setEnabled(Idle(state) && !program_.empty() && !checker_.checking());
  hold_->setEnabled(Moving(state));
  resume_->setEnabled(Waiting(state));
  goOn_->setEnabled(state == machine::State::paused);
  stop_->setEnabled(!Idle(state));
  manual_->enableFor(state, status.operationsAtPause);
  // MDI works when idle, or at a pause that allows operations.
  mdi_->setEnabled(Idle(state) || status.operationsAtPause);
}

void MachineWindow::closeEvent(QCloseEvent *event) {
  // The pending start is cleared so a check arriving during shutdown starts nothing.
  startWhenChecked_.reset();
  controller_.stop(); // brakes what runs; the start-up's owner keeps the state once it stands
  event->accept();
}

// ---- Keys, as LinuxCNC's AXIS has them where they fit.

bool MachineWindow::eventFilter(QObject *watched, QEvent *event) {
  // Only key presses and releases are handled; every other event goes on as usual.
  const bool press = event->type() == QEvent::KeyPress;
  if (!press && event->type() != QEvent::KeyRelease) {
    return QMainWindow::eventFilter(watched, event);
  }
  auto *widget = qobject_cast<QWidget *>(watched);
  // Keys in other windows, such as the file dialog, are left alone.
  if (widget == nullptr || widget->window() != this) {
    return QMainWindow::eventFilter(watched, event);
  }
  const auto *key = static_cast<QKeyEvent *>(event);
  // Line edits and spin boxes keep every key except Escape, so typing a number never jogs, but
  // Escape still stops.
  const bool typing = qobject_cast<QLineEdit *>(widget) != nullptr ||
                      qobject_cast<QAbstractSpinBox *>(widget) != nullptr;
  if ((key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0 ||
      (typing && key->key() != Qt::Key_Escape)) {
    return QMainWindow::eventFilter(watched, event); // shortcuts, and what is typed
  }
  // An auto-repeated jog key is swallowed instead of pressing again; other repeats are not
  // handled.
  if (key->isAutoRepeat()) {
    return JogOf(key->key()).has_value(); // a held key jogs once, or continuously until let go
  }
  return press ? keyPressed(key->key()) : keyReleased(key->key());
}

bool MachineWindow::keyPressed(int key) {
  if (const auto jog = JogOf(key)) {
    manual_->jogPress(jog->axis, jog->direction);
    return true;
  }
  switch (key) {
  case Qt::Key_Escape:
    stop();
    return true;
  case Qt::Key_Space:
    holdOrResume();
    return true;
  case Qt::Key_Home:
    // All axes are homed in the order the string gives.
    manual_->home("zxy");
    return true;
  case Qt::Key_R:
    cycleStart();
    return true;
  case Qt::Key_S:
    controller_.resume();
    return true;
  case Qt::Key_I:
    manual_->nextStep();
    return true;
  default:
    return false;
  }
}

bool MachineWindow::keyReleased(int key) {
  // Releasing any jog key ends the jog, whichever key started it.
  if (JogOf(key)) {
    manual_->jogRelease();
    return true;
  }
  return false;
}

} // namespace machine_window
