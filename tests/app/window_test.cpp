// window_test.cpp - the main window on the simulated board: real widgets, mouse and key input,
// and what the board's motors and lines did.
#include "app/befehle_main.h"
#include "app/radio_group.h"
#include "board_log.h"
#include "sim_rig.h"

#include "app/status_strip.h"
#include "app/window_guards.h"

#include "commands/stop_signals.h"
#include "desktop/desktop.h"
#include "config/kept_state.h"
#include "lpt/lpt.h"
#include "platform/thread.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using kdx620::test::kBase;
using kdx620::test::SimRig;

namespace {

// The one command-line parameter after the program's path; a test may set it to "/time".
char extraParameter[32] = "--window-test";

// Returns the radio button at position index among the group's direct radio-button children, in
// the order findChildren reports them; index must be below that count, since QList::at does no
// range check for the caller.
QRadioButton *Item(RadioGroup *group, int index) {
  return group->findChildren<QRadioButton *>(Qt::FindDirectChildrenOnly).at(index);
}

// Lengths of the runs of consecutive latches of one axis that were longer than one latch:
// the axes a sequence of moves stepped, in order (holding patterns come one per axis).
std::vector<int> MovedAxesInOrder(const platform::SimBoard &board) {
  std::vector<int> moved;
  const auto axes = kdx620::test::latchedAxes(board);
  // Walks maximal runs of equal axes. For latched axes 2,2,2,0,1,1 the runs are 2 (three long), 0
  // (one) and 1 (two), giving {2, 1}; the single latch of 0 counts as a holding pattern and is
  // skipped.
  for (std::size_t at = 0; at < axes.size();) {
    std::size_t end = at;
    while (end < axes.size() && axes[end] == axes[at]) {
      ++end;
    }
    // A long run equal to the last recorded axis is merged with it. For 0,0,1,0,0 the short run of
    // 1 is skipped and the second run of 0 adds nothing, so the result is {0}.
    if (end - at > 1 && (moved.empty() || moved.back() != axes[at])) {
      moved.push_back(axes[at]);
    }
    at = end;
  }
  return moved;
}

// Whether the three latches last written are the holding patterns of x, y and z: every winding
// with current at a reduced level.
bool EndsHolding(const platform::SimBoard &board) {
  const auto events = board.log();
  if (events.size() < 3) {
    return false;
  }
  // back 1 is the newest event and must be axis 2, back 2 axis 1 and back 3 axis 0. The log must
  // therefore end x, y, z in that order, and any non-latch event among the last three fails the
  // check.
  for (std::size_t back = 1; back <= 3; ++back) {
    const auto &event = events[events.size() - back];
    // Both two-bit fields, bits 0–1 and bits 3–4, must be nonzero.
    const bool holds = (event.value & 0x03) != 0 && ((event.value >> 3) & 0x03) != 0;
    if (event.kind != platform::SimEvent::Kind::latch || event.axis != 3 - back || !holds) {
      return false;
    }
  }
  return true;
}

// Sends `signal` to this process from another thread after `delay`.
std::thread SignalLater(int signal, std::chrono::milliseconds delay) {
  // The returned thread is joinable. The caller must join it before it is destroyed, or
  // std::terminate runs. ::kill on the own pid delivers the signal to this whole process, not to
  // the sleeping thread.
  return std::thread([signal, delay] {
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), signal);
  });
}

// The kdx620 program, as a desktop would start it, with no display.
std::unique_ptr<QProcess> StartProgram(const QStringList &arguments, const QString &sim = {}) {
  auto program = std::make_unique<QProcess>();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The offscreen platform plugin lets the child build its window with no display attached.
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("KDX620_PRIORITY"), QStringLiteral("normal"));
  // An inherited KDX620_IO is dropped so it cannot choose a backend; the test's own arguments and
  // KDX620_SIM decide it.
  environment.remove(QStringLiteral("KDX620_IO"));
  if (!sim.isEmpty()) {
    // KDX620_SIM is set only when a value is given; otherwise the child sees none unless the
    // environment already had one.
    environment.insert(QStringLiteral("KDX620_SIM"), sim);
  }
  program->setProcessEnvironment(environment);
  program->start(QStringLiteral(KDX620_PROGRAM), arguments);
  program->waitForStarted();
  return program;
}

// A file that cannot be stat'ed reads as time 0, so a missing probe compares unequal to any real
// stamp.
std::time_t ModificationTime(const std::filesystem::path &file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? status.st_mtime : 0;
}

} // namespace

// QTest runs every private slot as a test and calls cleanup after each one. A slot with a _data
// twin runs once per row. Tests share the rig and form members, and the global extraParameter
// buffer that main passes to QApplication.
class WindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<SimRig> rig;
  // Declared after rig, so on destruction the window goes before the rig it was built on.
  std::unique_ptr<TMainForm> form;

  // A window started on a fresh simulated board.
  void open(const platform::SimConfig &config = {}) {
    // The window is dropped first because it was built on the old rig's board.
    form.reset();
    rig.reset(); // the old rig puts the platform back before the new one takes it
    rig = std::make_unique<SimRig>();
    // The board must be installed before TMainForm is constructed, because the constructor's
    // start-up already writes to it. The first test checks the latches straight after open().
    rig->useBoard(config);
    form = std::make_unique<TMainForm>();
  }
  void click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
  platform::SimBoard &board() { return *rig->board; }

private slots:
  // Runs once, before any test slot.
  void initTestCase() { platform::allowRealTime(false); }

  void cleanup() {
    form.reset();
    rig.reset();
    // Restores the buffer that main handed to QApplication as its second argument, so a test's
    // "/time" or look-alike does not reach the next window. Every string copied in fits its 32
    // bytes.
    std::strcpy(extraParameter, "--window-test");
    // Clears what a stop-signal test recorded, so a later test does not see that signal as
    // pending.
    commands::testing::ResetStopSignals();
  }

  // Every check runs straight after construction, with no clicks, so each value is what the
  // start-up alone left.
  void startUpLeavesDriverBoardAndFieldsAtTheirDefaults() {
    open();
    QCOMPARE(form->windowTitle(), QStringLiteral("KDX620/960 Befehle  (10.10.09)"));
    QCOMPARE(lpt::portData, std::uint16_t{0xdf88});
    QCOMPARE(lpt::maxPhase, std::uint8_t{7});
    QCOMPARE(lpt::holdPattern[0], 0x37U);
    QCOMPARE(lpt::LptState.refSingleInput, std::uint8_t{1});
    QCOMPARE(lpt::LptState.refHighActive, std::uint8_t{1});
    // Pin 14 is the one the Ausgang group drives; it starts low, with item 0 selected.
    QVERIFY(!board().pinHigh(14));
    for (int axis = 0; axis < 3; ++axis) {
      QCOMPARE(board().latch(axis), std::uint8_t{0x37});
    }
    const std::pair<QLineEdit *, const char *> fields[] = {
        {form->LPTAdrEdit, "0xdf88"},   {form->StartFreqEdit, "200"},
        {form->ArbeitsFreqEdit, "600"}, {form->RampenLaengeEdit, "100"},
        {form->xAchseEdit, "1000"},     {form->yAchseEdit, "0"},
        {form->zAchseEdit, "0"},        {form->RefFreqEdit, "500"},
        {form->RefOffsetEdit, "25"}};
    for (const auto &[edit, text] : fields) {
      QCOMPARE(edit->text(), QString::fromLatin1(text));
    }
    // Index 2 of the port group is the " Adr.:" item, whose address comes from LPTAdrEdit.
    QCOMPARE(form->SchnittstelleRadioGroup->itemIndex(), 2);
    QCOMPARE(form->SchrittbetriebRadioGroup->itemIndex(), 0);
    QCOMPARE(form->RuhestromRadioGroup->itemIndex(), 1);
    QCOMPARE(form->AusgangRadioGroup->itemIndex(), 0);
    QVERIFY(!form->RefEingangSpeedButton->isChecked());
    QVERIFY(!form->E1CheckBox->isChecked());
    QVERIFY(form->findChild<QLabel *>(QStringLiteral("StatusStrip"))->text().contains("sim"));
  }

  void vektorfahrtMovesXAThousandHalfStepsAndHoldsAfterwards() {
    open();
    click(form->VektorfahrtFahrtButton);
    // The default x field "1000" with y and z "0" moves only x, by 1000 half-steps.
    QCOMPARE(board().position(0), std::int64_t{1000});
    QCOMPARE(board().lostSteps(), 0U);
    // The last byte for x is its holding pattern, the running one having been replaced.
    QCOMPARE(board().latch(0), std::uint8_t{0x37});
    QCOMPARE(board().motor(0).windingLevel(1), std::uint8_t{2});
  }

  // Each row pairs an x field text with the position the move must reach. "12,7" reads as 12 and
  // "0x10" as 0, so hex is not taken. 4294967301 is 2^32 + 5, which wraps to 5.
  void fieldsConvertAsTheirTextsSay_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("steps");
    QTest::newRow("letters") << "abc" << qint64{0};
    QTest::newRow("empty") << "" << qint64{0};
    QTest::newRow("blank and minus") << " -25" << qint64{-25};
    QTest::newRow("plus") << "+7" << qint64{7};
    QTest::newRow("comma fraction") << "12,7" << qint64{12};
    QTest::newRow("hexadecimal") << "0x10" << qint64{0};
    QTest::newRow("beyond 32 bits wraps") << "4294967301" << qint64{5};
  }
  // The same oversized start frequency is used in every row, so it shows the wrap applies to that
  // field too.
  void fieldsConvertAsTheirTextsSay() {
    QFETCH(QString, text);
    QFETCH(qint64, steps);
    open();
    form->xAchseEdit->setText(text);
    form->StartFreqEdit->setText(QStringLiteral("4294967496")); // 2^32 + 200
    click(form->VektorfahrtFahrtButton);
    QCOMPARE(board().position(0), steps);
  }

  // switchPosition places each axis's reference switch. Every axis ends one above its switch plus
  // the default offset 25: x with its switch at -4 ends at -3 + 25 = 22.
  void referenzfahrtHomesZThenXThenY() {
    platform::SimConfig config;
    config.switchPosition = {-4, -6, -5};
    open(config);
    // The log is enabled only after open(), so the start-up latches are not in it and
    // MovedAxesInOrder sees only the homing runs.
    board().enableLog(4096);
    click(form->ReferenzfahrtButton);
    QCOMPARE(MovedAxesInOrder(board()), (std::vector<int>{2, 0, 1}));
    QCOMPARE(board().position(0), std::int64_t{-3 + 25});
    QCOMPARE(board().position(1), std::int64_t{-5 + 25});
    QCOMPARE(board().position(2), std::int64_t{-4 + 25});
  }

  void axisButtonsHomeTheirAxis_data() {
    QTest::addColumn<int>("axis");
    QTest::newRow("X") << 0;
    QTest::newRow("Y") << 1;
    QTest::newRow("Z") << 2;
  }
  // Only the clicked axis moves. With its switch at -4 and offset 10 it ends at -3 + 10 = 7; the
  // other two stay at 0.
  void axisButtonsHomeTheirAxis() {
    QFETCH(int, axis);
    platform::SimConfig config;
    config.switchPosition = {-4, -4, -4};
    open(config);
    form->RefOffsetEdit->setText(QStringLiteral("10"));
    form->ArbeitsFreqEdit->setText(QStringLiteral("abc")); // reference runs do not read it
    QPushButton *buttons[] = {form->xRefButton, form->yRefButton, form->zRefButton};
    click(buttons[axis]);
    for (int other = 0; other < 3; ++other) {
      QCOMPARE(board().position(other), other == axis ? std::int64_t{-3 + 10} : std::int64_t{0});
    }
  }

  // Item 1 of the Ausgang group raises pin 14 and item 0 lowers it again.
  void outputGroupSetsAndResetsPin14() {
    open();
    click(Item(form->AusgangRadioGroup, 1));
    QVERIFY(board().pinHigh(14));
    click(Item(form->AusgangRadioGroup, 0));
    QVERIFY(!board().pinHigh(14));
  }

  // Each click toggles the button and flips LptState.refHighActive between 1 and 0. The caption
  // stays "highaktiv" whether checked or not.
  void highaktivFlipsThePolarityAndKeepsItsCaption() {
    open();
    click(form->RefEingangSpeedButton);
    QVERIFY(form->RefEingangSpeedButton->isChecked());
    QCOMPARE(lpt::LptState.refHighActive, std::uint8_t{0});
    click(form->RefEingangSpeedButton);
    QVERIFY(!form->RefEingangSpeedButton->isChecked());
    QCOMPARE(lpt::LptState.refHighActive, std::uint8_t{1});
    QCOMPARE(form->RefEingangSpeedButton->text(), QStringLiteral("highaktiv"));
  }

  // Item 0 sets 0x378, item 1 sets 0x278, and item 2 reads LPTAdrEdit. Surrounding blanks and tabs
  // are trimmed and a 0x prefix is read as hex.
  void portChoicesSetTheAddress() {
    open();
    click(Item(form->SchnittstelleRadioGroup, 0));
    QCOMPARE(lpt::portData, std::uint16_t{0x378});
    click(Item(form->SchnittstelleRadioGroup, 1));
    QCOMPARE(lpt::portData, std::uint16_t{0x278});
    form->LPTAdrEdit->setText(QStringLiteral("  0x3BC \t"));
    click(Item(form->SchnittstelleRadioGroup, 2));
    QCOMPARE(lpt::portData, std::uint16_t{0x3BC});
    click(Item(form->SchnittstelleRadioGroup, 2)); // chosen again: nothing happens
    // rig->boxes collects the message boxes; none was shown for re-selecting the chosen item.
    QVERIFY(rig->boxes.empty());
    // An empty address keeps the port and says so.
    click(Item(form->SchnittstelleRadioGroup, 0));
    form->LPTAdrEdit->clear();
    click(Item(form->SchnittstelleRadioGroup, 2));
    // With the field empty, choosing item 2 leaves the previous port 0x378 in force and shows
    // exactly one box.
    QCOMPARE(lpt::portData, std::uint16_t{0x378});
    QCOMPARE(rig->boxes.size(), std::size_t{1});
  }

  // The window is shown and made active so the key press goes through normal focus handling. Down
  // moves the step-mode selection from half (0) to full (1), lpt::maxPhase drops from 7 to 3, and
  // x's latch is rewritten.
  void stepModeFollowsTheArrowKeys() {
    open();
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QRadioButton *half = Item(form->SchrittbetriebRadioGroup, 0);
    half->setFocus();
    QTest::keyClick(half, Qt::Key_Down);
    QCOMPARE(form->SchrittbetriebRadioGroup->itemIndex(), 1);
    QCOMPARE(lpt::maxPhase, std::uint8_t{3});
    QCOMPARE(board().latch(0), std::uint8_t{0x16}); // full step, index 0, " 20%"
  }

  // Starting from StartFreqEdit, each Tab must land on the next widget listed below, in that
  // order.
  void tabOrderRunsThroughTheFieldsAsLaidOut() {
    open();
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->StartFreqEdit->setFocus();
    // Each radio group is one stop, at its selected item.
    const QWidget *expected[] = {form->ArbeitsFreqEdit,
                                 form->RampenLaengeEdit,
                                 form->xAchseEdit,
                                 form->yAchseEdit,
                                 form->zAchseEdit,
                                 form->VektorfahrtFahrtButton,
                                 form->E1CheckBox,
                                 form->ReferenzfahrtButton,
                                 form->RefFreqEdit,
                                 form->RefOffsetEdit,
                                 form->xRefButton,
                                 form->yRefButton,
                                 form->zRefButton,
                                 form->SchliessenButton,
                                 Item(form->SchrittbetriebRadioGroup, 0),
                                 Item(form->RuhestromRadioGroup, 1),
                                 Item(form->SchnittstelleRadioGroup, 2),
                                 Item(form->AusgangRadioGroup, 0),
                                 form->LPTAdrEdit};
    // Each Tab goes to whichever widget holds focus now, so one wrong stop shifts all later
    // comparisons.
    for (const QWidget *next : expected) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  // With E1 low and the box checked, the click blocks on the window's thread until the helper
  // raises E1 after 50 ms; the default move of 1000 steps then runs in full.
  void e1CheckedWaitsUntilE1Rises() {
    open();
    board().setE1(false);
    form->E1CheckBox->setChecked(true);
    std::atomic<bool> raised = false;
    std::thread operatorsHand([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raised = true;
      board().setE1(true);
    });
    click(form->VektorfahrtFahrtButton);
    operatorsHand.join();
    QVERIFY(raised);
    QCOMPARE(board().position(0), std::int64_t{1000});
  }

  // Runs twice, once with the port opening and once with it failing. In both runs the probe must
  // already carry the fixed stamp when the port's start hook fires, so the stamping happens before
  // the port is opened.
  void timeOptionStampsBeforeThePortOpensEvenWhenItCannot() {
    const auto probe = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) /
                       "window-test-probe.TXT";
    const std::time_t stamped = 1255162200; // 10 October 2009, 08:10:00 UTC
    for (const bool portOpens : {true, false}) {
      // Rewriting the probe gives it a fresh time, so only the stamping can set the fixed one.
      std::ofstream(probe) << "probe\n";
      // The buffer is the application's second argument, so the window constructed next reads
      // "/time".
      std::strcpy(extraParameter, "/time");
      rig.reset();
      // This rig does not call useBoard, so the port start goes through the recorder, whose hooks
      // are set next.
      rig = std::make_unique<SimRig>();
      std::time_t seenAtOpen = 0;
      rig->recorder->onStart = [&] { seenAtOpen = ModificationTime(probe); };
      rig->recorder->startFailure = portOpens ? "" : "no port";
      form = std::make_unique<TMainForm>();
      QCOMPARE(seenAtOpen, stamped);
      // A failed port start must request termination and leave lpt::portData at 0.
      QCOMPARE(TerminateRequested(), !portOpens);
      QCOMPARE(lpt::portData, static_cast<std::uint16_t>(portOpens ? 0xdf88 : 0));
      form.reset();
    }
    std::filesystem::remove(probe);
  }

  // None of these spellings may stamp. They include a longer word, no slash, a dash and a
  // look-alike with a lower-case L. Since the stamp would set a fixed past time, any stamping
  // would show as a changed time.
  void timeOptionMatchesOnlyTheWholeWord() {
    const auto probe = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) /
                       "window-test-probe.txt";
    for (const char *parameter : {"/TIMES", "TIME", "-time", "/TlME"}) {
      std::ofstream(probe) << "probe\n";
      const std::time_t before = ModificationTime(probe);
      std::strcpy(extraParameter, parameter);
      open();
      QCOMPARE(ModificationTime(probe), before);
    }
    std::filesystem::remove(probe);
  }

  // The counter is installed before the window is built, so its start-up meets the failing
  // counter.
  void aCounterThatFailsEndsTheStartAndGivesThePortBack() {
    rig.reset();
    rig = std::make_unique<SimRig>();
    platform::FakeCounter absent(0);
    platform::installCounter(&absent);
    form = std::make_unique<TMainForm>();
    QCOMPARE(rig->boxes.size(), std::size_t{1});
    // The box text must begin with the quoted message, since find returns 0 only for a match at
    // the start.
    QVERIFY(rig->boxes[0].find("QueryPerformanceFrequency() failed.") == 0);
    // The port was started and then shut down once, leaving lpt::portData at 0.
    QCOMPARE(rig->recorder->stops, 1);
    QCOMPARE(lpt::portData, std::uint16_t{0});
    QVERIFY(TerminateRequested());
    form.reset();
    // The rig's own counter is reinstalled before the local counter goes out of scope, so no
    // installed pointer outlives it.
    platform::installCounter(&rig->counter);
  }

  // The close button hides the window and shuts the port down exactly once.
  void closingShutsThePortDownOnce() {
    open();
    form->show();
    click(form->SchliessenButton);
    QVERIFY(!form->isVisible());
    QCOMPARE(rig->recorder->stops, 1);
  }

  // With the font the form uses, every caption fits its control and no two controls overlap,
  // but for the address field that lies over the port group by design.
  void controlsShowTheirWholeCaptionsAndDoNotOverlap() {
    // Checks every child widget of the form. Push buttons need text width plus the style's button
    // margin. Labels, check boxes, radio and tool buttons need their size hint's width and one
    // line of text height. Group boxes need title width plus 16 pixels.
    open();
    for (QWidget *control : form->findChildren<QWidget *>()) {
      const QString name = control->objectName();
      const QFontMetrics metrics = control->fontMetrics();
      if (auto *push = qobject_cast<QPushButton *>(control)) {
        const int margin = push->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, push);
        QVERIFY2(metrics.horizontalAdvance(push->text()) + margin <= push->width(),
                 qPrintable(name));
      } else if (qobject_cast<QLabel *>(control) || qobject_cast<QCheckBox *>(control) ||
                 qobject_cast<QRadioButton *>(control) || qobject_cast<QToolButton *>(control)) {
        QVERIFY2(control->sizeHint().width() <= control->width(), qPrintable(name));
        QVERIFY2(metrics.height() <= control->height(), qPrintable(name));
      } else if (auto *group = qobject_cast<QGroupBox *>(control)) {
        QVERIFY2(metrics.horizontalAdvance(group->title()) + 16 <= group->width(),
                 qPrintable(name));
      }
      // Only direct siblings are compared, since geometry() is relative to the shared parent.
      const QWidget *parent = control->parentWidget();
      for (QWidget *sibling : parent->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        const bool byDesign =
            (control == form->LPTAdrEdit && sibling == form->SchnittstelleRadioGroup) ||
            (sibling == form->LPTAdrEdit && control == form->SchnittstelleRadioGroup);
        // Skips the widget itself, the one overlap allowed in both directions, and top-level
        // windows.
        if (sibling != control && !byDesign && !control->isWindow()) {
          QVERIFY2(!control->geometry().intersects(sibling->geometry()),
                   qPrintable(name + " overlaps " + sibling->objectName()));
        }
      }
    }
    // The address field lies to the right of the item " Adr.:", not over it.
    const QRect address =
        form->LPTAdrEdit->geometry().translated(-form->SchnittstelleRadioGroup->pos());
    QVERIFY(!Item(form->SchnittstelleRadioGroup, 2)->geometry().intersects(address));
  }

#ifdef KDX620_GOLDEN
  // Built with the trace: the window's move writes what kdx620ctl's "move 3 0 0" writes.
  void vektorfahrtTracesAsTheCommandLineTool() {
    // The trace file ausgabe.txt is written to the current directory, so the test moves into a
    // fresh temporary folder.
    const auto previous = std::filesystem::current_path();
    const auto folder = std::filesystem::temp_directory_path() / "kdx620-window-trace";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    open();
    form->xAchseEdit->setText(QStringLiteral("3"));
    click(form->VektorfahrtFahrtButton);
    // Closing the window before reading is meant to have the whole trace written to the file.
    form->close();
    std::ifstream written("ausgabe.txt");
    std::ifstream expected(KDX620_GOLDEN "/move_3_0_0.trace");
    const std::string trace{std::istreambuf_iterator<char>(written), {}};
    const std::string golden{std::istreambuf_iterator<char>(expected), {}};
    // The directory is restored and the folder removed before the comparison, since a failing
    // QCOMPARE returns from the slot at once.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
    QCOMPARE(QString::fromStdString(trace), QString::fromStdString(golden));
  }
#endif

  // A stop signal during a move: the move ramps down, the motors hold, the window closes and
  // shuts the port down; during a wait for E1 the wait ends and nothing moves.
  void aStopSignalRampsDownHoldsAndClosesTheWindow_data() {
    // Three signals interrupt a running move, and SIGTERM also interrupts the wait for E1.
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("waitForE1");
    QTest::newRow("SIGTERM during a move") << SIGTERM << false;
    QTest::newRow("SIGINT during a move") << SIGINT << false;
    QTest::newRow("SIGHUP during a move") << SIGHUP << false;
    QTest::newRow("SIGTERM during the wait for E1") << SIGTERM << true;
  }
  void aStopSignalRampsDownHoldsAndClosesTheWindow() {
    QFETCH(int, signal);
    QFETCH(bool, waitForE1);
    open();
    // Connects the window to the stop-signal handling so a caught signal closes it.
    desktop::CloseOnStopSignal(*form);
    form->show();
    board().enableLog(1 << 20);
    // Without the wait, E1 is already high and the move starts at once. With the wait, E1 stays
    // low and the click blocks until the signal comes.
    board().setE1(!waitForE1);
    form->E1CheckBox->setChecked(waitForE1);
    // A million steps keep the move running when the signal arrives after 200 ms.
    form->xAchseEdit->setText(QStringLiteral("1000000"));
    std::thread operatorsSignal = SignalLater(signal, std::chrono::milliseconds(200));
    click(form->VektorfahrtFahrtButton);
    operatorsSignal.join();
    // QTRY_VERIFY keeps running the event loop until the window is hidden or its timeout ends.
    QTRY_VERIFY(!form->isVisible());
    QCOMPARE(commands::StopSignal(), signal);
    QCOMPARE(rig->recorder->stops, 1);
    QVERIFY(board().position(0) < 1000000);
    if (waitForE1) {
      QCOMPARE(board().position(0), std::int64_t{0});
      // The log was enabled after start-up, so during the E1 wait no event at all was written.
      QCOMPARE(board().loggedEvents(), std::uint64_t{0}); // the start-up's holding patterns stay
    } else {
      QVERIFY(board().position(0) > 0);
      QVERIFY(EndsHolding(board()));
    }
    QCOMPARE(board().lostSteps(), 0U);
  }

  // The program: a stop signal ends it with 128 + the signal, motors holding, log written.
  void theProgramEndsWithTheSignalsStatusAndTheMotorsHolding() {
    QTemporaryDir folder;
    const QString log = folder.filePath(QStringLiteral("board.log"));
    // "--demo" runs the program's own demo. KDX620_SIM "log=<path>" asks the simulated board to
    // write its log to that file.
    auto program = StartProgram({QStringLiteral("--demo")}, QStringLiteral("log=") + log);
    QTest::qWait(400); // into the demo's vector move
    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    QVERIFY(program->waitForFinished(10000));
    // QProcess reports 128 + SIGTERM as the exit code, so the program ended through its handler
    // with that status, not by being killed.
    QCOMPARE(program->exitCode(), 128 + SIGTERM);
    QFile written(log);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QStringList latches;
    // Of each log line containing " latch ", fields 2 and 3 (space-separated, counting from 0) are
    // kept. Field 2 is the axis letter and field 3 the pattern.
    for (const QString &line : QString::fromUtf8(written.readAll()).split('\n')) {
      if (line.contains(QStringLiteral(" latch "))) {
        latches << line.section(' ', 2, 3);
      }
    }
    QVERIFY(latches.size() > 3);
    // The last three are x, y and z at their holding level (20 %: level bits 10 or none).
    for (int back = 1; back <= 3; ++back) {
      const QString latch = latches[latches.size() - back];
      // "xyz"[3 - back] makes the newest latch z, the one before y and the oldest of the three x.
      QCOMPARE(latch.at(0), QChar(QLatin1Char("xyz"[3 - back])));
      // Skips the axis letter and its space and reads the rest as hex.
      const unsigned pattern = latch.mid(2).toUInt(nullptr, 16);
      // Each of the two-bit fields at bits 0–1 and bits 3–4 must be 2 or 3.
      QVERIFY2((pattern & 0x03U) >= 2 && ((pattern >> 3) & 0x03U) >= 2, qPrintable(latch));
    }
  }

  // An unknown backend is told in the error box: a program started from the desktop has no
  // terminal. The box waits for the operator.
  void anUnknownBackendIsToldInTheErrorBox() {
    // The program must still be running after 1.5 s because its error box waits, while the message
    // also goes to stderr; the test then kills it.
    auto program = StartProgram({QStringLiteral("--io"), QStringLiteral("parport9")});
    QVERIFY(!program->waitForFinished(1500));
    QVERIFY(program->readAllStandardError().contains("unknown port backend"));
    program->kill();
    program->waitForFinished();
  }

  // The hook runs on every port read. It counts only reads on the window's thread while a
  // wait-cursor override is in force. It then raises E1, so the first busy read also ends the
  // wait.
  void theCursorIsBusyWhileACommandHoldsTheWindow() {
    open();
    bool busyInTheCommand = false;
    rig->recorder->onRead = [&](std::size_t) {
      if (QThread::currentThread() == qApp->thread() && QApplication::overrideCursor() &&
          QApplication::overrideCursor()->shape() == Qt::WaitCursor) {
        busyInTheCommand = true;
        board().setE1(true);
      }
    };
    board().setE1(false);
    form->E1CheckBox->setChecked(true);
    form->xAchseEdit->setText(QStringLiteral("10"));
    // Without this, a cursor that never turns busy would leave E1 low and the click blocked for
    // good.
    std::thread lateHand([this] { // ends the wait should the cursor never turn busy
      std::this_thread::sleep_for(std::chrono::seconds(1));
      board().setE1(true);
    });
    click(form->VektorfahrtFahrtButton); // waits for E1 on the window's thread
    lateHand.join();
    QVERIFY(busyInTheCommand);
    QCOMPARE(board().position(0), std::int64_t{10});
    // The override cursor is gone once the command returns.
    QVERIFY(!QApplication::overrideCursor());
  }

  // Each click or port change updates the strip's text. After a port change the strip asks for two
  // presses of highaktiv, and two clicks bring it back to high-Aktiv.
  void theStatusStripSaysWhichPortAndReferenceInputTheDriverHas() {
    open();
    const auto strip = [this] {
      return form->findChild<QLabel *>(QStringLiteral("StatusStrip"))->text();
    };
    QVERIFY(strip().contains(QStringLiteral("Port 0xdf88  |  Referenzeingang Pin 11, high-Aktiv")));
    click(form->RefEingangSpeedButton);
    QVERIFY(strip().contains(QStringLiteral("Referenzeingang Pin 11, low-Aktiv")));
    click(form->RefEingangSpeedButton);
    click(Item(form->SchnittstelleRadioGroup, 0));
    QVERIFY(strip().contains(QStringLiteral(
        "Port 0x378  |  nach Portwechsel: drei Eingänge, low-Aktiv — highaktiv zweimal drücken")));
    click(form->RefEingangSpeedButton);
    click(form->RefEingangSpeedButton);
    QVERIFY(strip().contains(QStringLiteral("Port 0x378  |  Referenzeingang Pin 11, high-Aktiv")));
    // An address that is none keeps the port in force, while the selection shows " Adr.:".
    form->LPTAdrEdit->setText(QStringLiteral("zz"));
    click(Item(form->SchnittstelleRadioGroup, 2));
    QCOMPARE(form->SchnittstelleRadioGroup->itemIndex(), 2);
    QVERIFY(strip().contains(QStringLiteral("Port 0x378")));
  }

  // WA_ShowWithoutActivating shows the window without activating it. It must still appear at
  // CentredOrigin of the primary screen.
  void theWindowIsCentredWhenFirstShownWithoutAWindowManager() {
    open();
    form->setAttribute(Qt::WA_ShowWithoutActivating); // as where nothing activates it
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const QSize screen = QGuiApplication::primaryScreen()->size();
    QCOMPARE(form->frameGeometry().topLeft(), CentredOrigin(screen, form->frameGeometry().size()));
  }

  // The groups' items lie inside the frame below the title, as on Windows.
  void radioGroupItemsLieClearOfTheirTitle() {
    // Asks the style for the group-box frame and title rectangles. Every radio item must start
    // below both the frame's top and the title's bottom, and end above the frame's bottom.
    open();
    for (RadioGroup *group : form->findChildren<RadioGroup *>()) {
      QStyleOptionGroupBox option;
      option.initFrom(group);
      option.text = group->title();
      option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
      const QRect frame = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxFrame, group);
      const QRect title = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxLabel, group);
      for (QRadioButton *item : group->findChildren<QRadioButton *>()) {
        QVERIFY2(item->geometry().top() > std::max(frame.top(), title.bottom()),
                 qPrintable(item->objectName() + QStringLiteral(" top %1, frame %2, title %3")
                                                     .arg(item->geometry().top())
                                                     .arg(frame.top())
                                                     .arg(title.bottom())));
        QVERIFY2(item->geometry().bottom() < frame.bottom(), qPrintable(item->objectName()));
      }
    }
  }

  // Return and Enter on the focused button each run the 12-step move, giving positions 12 and then
  // 24.
  void returnOnAFocusedButtonClicksIt() {
    open();
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->xAchseEdit->setText(QStringLiteral("12"));
    form->VektorfahrtFahrtButton->setFocus();
    QTest::keyClick(form->VektorfahrtFahrtButton, Qt::Key_Return);
    QCOMPARE(board().position(0), std::int64_t{12});
    QTest::keyClick(form->VektorfahrtFahrtButton, Qt::Key_Enter);
    QCOMPARE(board().position(0), std::int64_t{24});
    // A held key's repeats start no further moves.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(form->VektorfahrtFahrtButton, &repeat);
    QCOMPARE(board().position(0), std::int64_t{24});
  }

  // kdx620ctl keeps the phases of a port between its commands; once the window drives the port,
  // they are no longer what the board holds.
  void theWindowMarksThePortsItDrivesAsUnknownToKdx620ctl() {
    // Saves a state with known phases and a known x at 1200 for two ports. Opening the window and
    // switching to LPT1 must mark both states as unknown.
    const auto folder = config::StateFolder();
    QVERIFY(folder.has_value());
    config::BoardState kept;
    kept.phasesKnown = true;
    kept.phaseIndex = {3, 5, 1};
    kept.axes[0] = {1200, true};
    for (const std::uint16_t port : {std::uint16_t{0xdf88}, std::uint16_t{0x378}}) {
      QVERIFY(config::SaveBoardState(config::StateFile(*folder, "sim", port), kept));
    }
    open();
    click(Item(form->SchnittstelleRadioGroup, 0)); // LPT1
    for (const std::uint16_t port : {std::uint16_t{0xdf88}, std::uint16_t{0x378}}) {
      const auto state = config::LoadBoardState(config::StateFile(*folder, "sim", port));
      // The loaded value must be present and its own value non-null before its fields are read.
      QVERIFY(state && state.value());
      QVERIFY(!state.value()->phasesKnown);
      QVERIFY(!state.value()->axes[0].known);
    }
  }

  void activationCentresTheWindow() {
    // The origin is (screen − frame) / 2, truncated toward zero: (800 − 478) / 2 = 161, (600 −
    // 603) / 2 = −1.5 → −1, (600 − 604) / 2 = −2, and (768 − 385) / 2 = 191.5 → 191.
    QCOMPARE(CentredOrigin({800, 600}, {478, 603}), QPoint(161, -1));
    QCOMPARE(CentredOrigin({800, 600}, {478, 604}), QPoint(161, -2));
    QCOMPARE(CentredOrigin({1024, 768}, {478, 385}), QPoint(273, 191));
    open();
    // Calls the activation handler directly, with the form as its sender.
    form->OnActivate(form.get());
    const QSize screen = QGuiApplication::primaryScreen()->size();
    QCOMPARE(form->frameGeometry().topLeft(), CentredOrigin(screen, form->frameGeometry().size()));
  }
};

int main(int argc, char **argv) {
  // What kdx620ctl keeps of the boards goes to a folder of the test's own.
  const QTemporaryDir stateFolder;
  // The variable is set before the application and the tests start. The folder is deleted when
  // main returns, after qExec.
  setenv("KDX620_STATE_DIR", stateFolder.path().toLocal8Bit().constData(), 1);
  // The window reads its parameters from the application, so give it one it can change.
  int applicationArgc = 2;
  char *applicationArgv[] = {argv[0], extraParameter, nullptr};
  QApplication application(applicationArgc, applicationArgv);
  WindowTest test;
  // QTest takes the real command line, so test options never reach the window's parameters.
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
