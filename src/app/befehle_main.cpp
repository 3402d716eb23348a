// befehle_main.cpp - the main window's start-up, placement, closing and handlers. Each handler
// reads its controls and calls one operator command; the commands hold the sequences.
#include "befehle_main.h"

#include "radio_group.h"
#include "status_strip.h"
#include "window_guards.h"

// The generated form names its widget parameter after the form, as the global MainForm is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_befehle_main.h"
#pragma GCC diagnostic pop

#include "commands/commands.h"
#include "config/kept_state.h"
#include "lpt/lpt.h"
#include "platform/port_io.h"
#include "tools/tools.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <cstdio>
#include <optional>

// Points at the form while main's block holds it and is null otherwise, so code outside the window
// can reach it.
TMainForm *MainForm = nullptr;

namespace {

// Set by RequestTerminate and never cleared; main reads it through TerminateRequested after
// building the form, so a start-up that failed in OnCreate never shows the window.
bool terminateRequested = false;
// Set when the program lost the focus to another one: the activation that brings it back is
// the desktop's, not one of the window's own (after a box or at the first showing).
bool returningFromAnotherProgram = false;

// Upper-cases the letters a to z only.
QString UpperAscii(QString text) {
  // Only ASCII a to z change, so "/time" or "/Time" become "/TIME" whatever the locale; other
  // characters, accented ones included, stay as they are.
  for (QChar &c : text) {
    if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) {
      c = QChar(c.unicode() - 'a' + 'A');
    }
  }
  return text;
}

std::int32_t Field(const QLineEdit *edit) {
  return commands::ConvertField(edit->text().toStdString());
}

// Labels take the width of their caption, as the form's labels were drawn to do.
void AutoSizeLabels(QWidget &form) {
  // The status strip is left out, so it keeps its own width instead of shrinking to its caption.
  for (QLabel *label : form.findChildren<QLabel *>()) {
    if (label->objectName() != QLatin1String("StatusStrip")) {
      label->adjustSize();
    }
  }
}

// The vector move the fields ask for, read in the order the command reads them.
lptt::VektorfahrtRequest VektorfahrtRequestOf(const TMainForm &form) {
  lptt::VektorfahrtRequest request;
  request.startFreq = Field(form.StartFreqEdit);
  request.arbeitsFreq = Field(form.ArbeitsFreqEdit);
  request.rampenLaenge = Field(form.RampenLaengeEdit);
  request.xStep = Field(form.xAchseEdit);
  request.yStep = Field(form.yAchseEdit);
  request.zStep = Field(form.zAchseEdit);
  return request;
}

// The reference run of an axis that the fields ask for, read in the order the run reads them.
commands::ReferenzfahrtReader ReferenzfahrtReaderOf(const TMainForm &form) {
  // The reader holds the form by reference and reads the fields each time it is called, so each
  // axis of a run gets the values the fields hold at that moment; it must not outlive the form.
  return [&form](char axis) {
    lptt::ReferenzfahrtRequest request;
    request.axis = axis;
    request.startFreq = Field(form.StartFreqEdit);
    request.rampenLaenge = Field(form.RampenLaengeEdit);
    request.refFreq = Field(form.RefFreqEdit);
    request.refOffset = Field(form.RefOffsetEdit);
    return request;
  };
}

// The window drives this port from now on: kdx620ctl must not restore phases or positions it
// kept of it before.
void ForgetKeptState() {
  // Without a backend there is nothing to forget; a failure to forget is only reported on stderr
  // and does not stop the window.
  if (const platform::PortBackend *backend = platform::portBackend()) {
    if (const auto forgotten = config::ForgetBoardState(backend->name(), lpt::portData); !forgotten) {
      std::fprintf(stderr, "kdx620: %s\n", forgotten.why().c_str());
    }
  }
}

} // namespace

void RequestTerminate() {
  terminateRequested = true;
  // Queued, so the quit waits until the event loop runs; when start-up fails inside the
  // constructor, main sees the flag and never enters the loop.
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                            Qt::QueuedConnection);
}

bool TerminateRequested() {
  return terminateRequested;
}

QPoint CentredOrigin(QSize screen, QSize window) {
  // Integer halves of the spare room: a 1920×1080 screen and a 400×300 window give left 760 and
  // top 390. A window larger than the screen gets a negative origin.
  const int top = (screen.height() - window.height()) / 2;
  const int left = (screen.width() - window.width()) / 2;
  return {left, top};
}

TMainForm::TMainForm(QWidget *owner) : QWidget(owner) {
  // The generated form only fills this widget; its widgets are children of this, so the copied
  // pointers stay valid after the local form is gone.
  Ui::MainForm form;
  form.setupUi(this);
  Panel1 = form.Panel1;
  SchnittstelleRadioGroup = form.SchnittstelleRadioGroup;
  SchrittbetriebRadioGroup = form.SchrittbetriebRadioGroup;
  RuhestromRadioGroup = form.RuhestromRadioGroup;
  AusgangRadioGroup = form.AusgangRadioGroup;
  Panel2 = form.Panel2;
  GeschwindigkeitGroupBox = form.GeschwindigkeitGroupBox;
  StartFreqLabel1 = form.StartFreqLabel1;
  ArbeitsFreqLabel1 = form.ArbeitsFreqLabel1;
  RampenLaengeLabel1 = form.RampenLaengeLabel1;
  StartFreqEdit = form.StartFreqEdit;
  ArbeitsFreqEdit = form.ArbeitsFreqEdit;
  RampenLaengeEdit = form.RampenLaengeEdit;
  StartFreqLabel2 = form.StartFreqLabel2;
  ArbeitsFreqLabel2 = form.ArbeitsFreqLabel2;
  RampenLaengeLabel2 = form.RampenLaengeLabel2;
  Panel3 = form.Panel3;
  xAchseLabel1 = form.xAchseLabel1;
  yAchseLabel1 = form.yAchseLabel1;
  zAchseLabel1 = form.zAchseLabel1;
  xAchseEdit = form.xAchseEdit;
  yAchseEdit = form.yAchseEdit;
  zAchseEdit = form.zAchseEdit;
  xAchseLabel2 = form.xAchseLabel2;
  yAchseLabel2 = form.yAchseLabel2;
  zAchseLabel2 = form.zAchseLabel2;
  E1CheckBox = form.E1CheckBox;
  VektorfahrtFahrtButton = form.VektorfahrtFahrtButton;
  RefFreqLabel1 = form.RefFreqLabel1;
  RefFreqEdit = form.RefFreqEdit;
  RefFreqLabel2 = form.RefFreqLabel2;
  RefOffsetLabel1 = form.RefOffsetLabel1;
  RefOffsetEdit = form.RefOffsetEdit;
  RefOffsetLabel2 = form.RefOffsetLabel2;
  ReferenzfahrtButton = form.ReferenzfahrtButton;
  xRefButton = form.xRefButton;
  yRefButton = form.yRefButton;
  zRefButton = form.zRefButton;
  RefEingangLabel = form.RefEingangLabel;
  RefEingangSpeedButton = form.RefEingangSpeedButton;
  SchliessenButton = form.SchliessenButton;
  LPTAdrEdit = form.LPTAdrEdit;

  // Labels are sized before anything is shown or set, so the captions set later in OnCreate do not
  // resize them again.
  AutoSizeLabels(*this);
  for (RadioGroup *group : {SchnittstelleRadioGroup, SchrittbetriebRadioGroup, RuhestromRadioGroup,
                            AusgangRadioGroup}) {
    // Each group binds its items before the connects below, so selectionChanged is live before
    // OnCreate sets an index.
    group->bindItems();
  }
  connect(SchnittstelleRadioGroup, &RadioGroup::selectionChanged, this,
          [this] { SchnittstelleRadioGroupOnClick(SchnittstelleRadioGroup); });
  connect(SchrittbetriebRadioGroup, &RadioGroup::selectionChanged, this,
          [this] { SchrittbetriebRadioGroupClick(SchrittbetriebRadioGroup); });
  connect(RuhestromRadioGroup, &RadioGroup::selectionChanged, this,
          [this] { RuhestromRadioGroupClick(RuhestromRadioGroup); });
  connect(AusgangRadioGroup, &RadioGroup::selectionChanged, this,
          [this] { AusgangRadioGroupClick(AusgangRadioGroup); });
  connect(VektorfahrtFahrtButton, &QPushButton::clicked, this,
          [this] { VektorfahrtFahrtButtonClick(VektorfahrtFahrtButton); });
  connect(ReferenzfahrtButton, &QPushButton::clicked, this,
          [this] { ReferenzfahrtButtonClick(ReferenzfahrtButton); });
  connect(xRefButton, &QPushButton::clicked, this, [this] { xRefButtonClick(xRefButton); });
  connect(yRefButton, &QPushButton::clicked, this, [this] { yRefButtonClick(yRefButton); });
  connect(zRefButton, &QPushButton::clicked, this, [this] { zRefButtonClick(zRefButton); });
  // clicked, not toggled: the handler runs after each flip by the operator, never for
  // a state set in code.
  connect(RefEingangSpeedButton, &QToolButton::clicked, this,
          [this] { RefEingangSpeedButtonClick(RefEingangSpeedButton); });
  connect(SchliessenButton, &QPushButton::clicked, this,
          [this] { SchliessenButtonClick(SchliessenButton); });
  new ReturnClicksButtons(*this);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [](Qt::ApplicationState state) {
    // Any state other than active sets the flag. It stays set until the next WindowActivate in
    // event clears it.
    returningFromAnotherProgram = returningFromAnotherProgram || state != Qt::ApplicationActive;
  });

  // Runs last, after every connect, so the index it sets raises the port handler.
  OnCreate(this);
}

void TMainForm::OnCreate(QObject *Sender) {
  const tools::SystemTime projectTime = {2009, 10, 6, 10, 8, 10, 0, 0};
  const QStringList parameters = QCoreApplication::arguments();
  for (const QString &parameter : parameters) {
    // Each "/TIME" argument stamps the files again with the same fixed time.
    if (UpperAscii(parameter) == QLatin1String("/TIME")) {
      tools::StampFileTimes(projectTime);
    }
  }
  setWindowTitle(QStringLiteral("KDX620/960 Befehle  (10.10.09)"));
  // On either failure the form stays unshown: main checks TerminateRequested before show.
  if (!lpt::LptOpen()) {
    RequestTerminate();
    return;
  }
  if (!lpt::TimerOpen()) {
    lpt::LptClose(); // the port was opened: give it back
    RequestTerminate();
    return;
  }
  // The address goes in first because the port handler reads it from this field.
  LPTAdrEdit->setText(QStringLiteral("0xdf88"));
  SchnittstelleRadioGroup->setItemIndex(2); // raises SchnittstelleRadioGroupOnClick
  // Called directly as well, so the port is selected even where setting the index raises no
  // change.
  SchnittstelleRadioGroupOnClick(Sender);
  // The step mode and holding current are applied without a click from either group.
  ApplySchrittbetrieb();
  AusgangRadioGroupClick(Sender);
  StartFreqEdit->setText(QStringLiteral("200"));
  ArbeitsFreqEdit->setText(QStringLiteral("600"));
  RampenLaengeEdit->setText(QStringLiteral("100"));
  xAchseEdit->setText(QStringLiteral("1000"));
  yAchseEdit->setText(QStringLiteral("0"));
  zAchseEdit->setText(QStringLiteral("0"));
  RefFreqEdit->setText(QStringLiteral("500"));
  RefOffsetEdit->setText(QStringLiteral("25"));
  // setChecked raises no clicked signal, so the handler on the next line is called by hand to set
  // the polarity.
  RefEingangSpeedButton->setChecked(false);
  RefEingangSpeedButtonClick(Sender);
  // The status is refreshed once all the defaults are in place.
  ShowStatus(*this);
}

void TMainForm::OnActivate(QObject *) {
  const QSize screen = QGuiApplication::primaryScreen()->size();
  const QPoint origin = CentredOrigin(screen, frameGeometry().size());
  move(x(), origin.y()); // top first, then left
  move(origin.x(), origin.y());
}

void TMainForm::OnClose(QObject *, TCloseAction &) {
  lpt::LptClose();
}

bool TMainForm::event(QEvent *event) {
  // Placed before it first appears, also where no window manager activates it.
  if (event->type() == QEvent::Show && !event->spontaneous()) {
    OnActivate(this);
  }
  if (event->type() == QEvent::WindowActivate) {
    // An activation that follows a switch from another program leaves the window where the
    // operator put it. Any other activation, such as one after a box, centres it again.
    if (!returningFromAnotherProgram) {
      OnActivate(this);
    }
    returningFromAnotherProgram = false;
  }
  return QWidget::event(event);
}

void TMainForm::closeEvent(QCloseEvent *event) {
  // Whatever OnClose does with the action, the close is accepted and the port is closed.
  TCloseAction action = TCloseAction::caFree;
  OnClose(this, action);
  event->accept();
}

void TMainForm::SchnittstelleRadioGroupOnClick(QObject *) {
  commands::SelectPort(SchnittstelleRadioGroup->itemIndex(), LPTAdrEdit->text().toStdString());
  // After a port change, forgetting the kept state stops kdx620ctl from restoring phases or
  // positions of the port as it was before.
  ForgetKeptState();
  ShowStatus(*this);
}

void TMainForm::SchrittbetriebRadioGroupClick(QObject *) {
  ApplySchrittbetrieb();
}

void TMainForm::RuhestromRadioGroupClick(QObject *) {
  ApplySchrittbetrieb();
}

void TMainForm::ApplySchrittbetrieb() {
  commands::ApplySchrittbetrieb(SchrittbetriebRadioGroup->itemIndex(),
                                RuhestromRadioGroup->itemIndex());
}

void TMainForm::AusgangRadioGroupClick(QObject *) {
  const int level = AusgangRadioGroup->itemIndex();
  // The busy cursor is shown only while E1 is checked. The optional ends with the function, which
  // restores the cursor after SetOutputPin returns.
  std::optional<BusyCursor> waitingForE1;
  if (E1CheckBox->isChecked()) {
    waitingForE1.emplace();
  }
  commands::SetOutputPin(E1CheckBox->isChecked(), level);
}

void TMainForm::VektorfahrtFahrtButtonClick(QObject *) {
  const BusyCursor busy;
  // The fields are read only when the command calls the lambda, not at the click.
  commands::Vektorfahrt(E1CheckBox->isChecked(), [this] { return VektorfahrtRequestOf(*this); });
  ShowStatus(*this);
}

void TMainForm::ReferenzfahrtButtonClick(QObject *) {
  const BusyCursor busy;
  commands::ReferenzfahrtAll(E1CheckBox->isChecked(), ReferenzfahrtReaderOf(*this)); // z, x, then y
  ShowStatus(*this);
}

void TMainForm::xRefButtonClick(QObject *) {
  RefFahrtAxis('x');
}

void TMainForm::yRefButtonClick(QObject *) {
  RefFahrtAxis('y');
}

void TMainForm::zRefButtonClick(QObject *) {
  RefFahrtAxis('Z');
}

void TMainForm::RefFahrtAxis(char axis) {
  const BusyCursor busy;
  commands::RefFahrtAxis(E1CheckBox->isChecked(), axis, ReferenzfahrtReaderOf(*this));
  ShowStatus(*this);
}

void TMainForm::RefEingangSpeedButtonClick(QObject *) {
  // The button's checked state is passed as the polarity of the reference input.
  commands::SetRefPolarity(RefEingangSpeedButton->isChecked());
  ShowStatus(*this);
}

void TMainForm::SchliessenButtonClick(QObject *) {
  // close() raises closeEvent, which closes the port through OnClose.
  close();
}
