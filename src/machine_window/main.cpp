// main.cpp - kdx620-machine: the machine window on the machine file's board, with the state kept
// between programs as kdx620ctl keeps it.
#include "machine_window.h"

#include "kdx620_version.h"

#include "commands/stop_signals.h"
#include "desktop/desktop.h"
#include "machine/board.h"
#include "platform/backend_choice.h"
#include "platform/error_box.h"
#include "platform/port_io.h"
#include "platform/thread.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Status 1 is a failure while running; status 2 is a wrong invocation or a missing display or
// machine file.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::optional<std::string> machine;
  std::optional<std::string> io;
  QString program;
  bool run = false;
  bool exitAtEnd = false;
};

void PrintHelp() {
  std::printf(
      "usage: kdx620-machine [--machine FILE] [--io sim|ppdev|direct] [--run [--exit-at-end]] "
      "[PROGRAM]\n"
      "  --machine FILE  the machine file (else KDX620_MACHINE, else\n"
      "                  ~/.config/kdx620/machine.toml)\n"
      "  --io NAME       port backend (default sim, or the KDX620_IO environment variable)\n"
      "  --run           start PROGRAM as soon as the window is up (the position must be known)\n"
      "  --exit-at-end   close the window when that run ends: status 0 when it ran to its end\n"
      "  --version       print the version\n"
      "The simulated board is configured by KDX620_SIM (see kdx620(1)).\n");
}

// --help and --version, answered before Qt, which needs a display.
std::optional<int> AnsweredAtOnce(int argc, char **argv) {
  // The first --help, -h or --version anywhere wins, before any other argument is checked.
  for (int at = 1; at < argc; ++at) {
    if (std::strcmp(argv[at], "--help") == 0 || std::strcmp(argv[at], "-h") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(argv[at], "--version") == 0) {
      std::printf("kdx620-machine %s\n", KDX620_VERSION);
      return 0;
    }
  }
  return std::nullopt;
}

// Our options from what Qt left of the command line; the error, when one is wrong.
std::optional<QString> ReadOptions(const QStringList &arguments, Options &options) {
  // Index 0, the program's own name, is skipped.
  for (qsizetype at = 1; at < arguments.size(); ++at) {
    const QString &argument = arguments[at];
    const bool hasValue = at + 1 < arguments.size();
    // --machine or --io as the last argument has no value, so it falls to the unexpected-argument
    // branch because it starts with '-'.
    if ((argument == "--machine" || argument == "--io") && hasValue) {
      (argument == "--machine" ? options.machine : options.io) = arguments[++at].toStdString();
    } else if (argument == "--run") {
      options.run = true;
    } else if (argument == "--exit-at-end") {
      options.exitAtEnd = true;
    } else if (argument.startsWith('-') || !options.program.isEmpty()) {
      return QObject::tr("unexpected argument %1 (--help lists the options)").arg(argument);
    } else {
      options.program = argument;
    }
  }
  if (options.run && options.program.isEmpty()) {
    return QObject::tr("--run needs a PROGRAM");
  }
  return std::nullopt;
}

// Started from the desktop there is no terminal: what ends the start goes in a box too.
int Refuse(const QString &text, int code) {
  // The text goes both to stderr and to a message box; the given code is returned unchanged.
  std::fprintf(stderr, "kdx620-machine: %s\n", text.toLocal8Bit().constData());
  QMessageBox::critical(nullptr, QStringLiteral("kdx620 machine"), text);
  return code;
}

std::optional<config::MachineConfig> TheMachine(const Options &options, QString &why) {
  auto machine = machine::LoadMachine(options.machine, std::nullopt);
  if (!machine) {
    why = QString::fromStdString(machine.why());
    return std::nullopt;
  }
  // The load worked but found no machine file: `why` is set and the empty value is returned, so
  // main refuses to start.
  if (!machine.value()) {
    why = QObject::tr("the machine window needs a machine file: --machine FILE, KDX620_MACHINE, or "
                      "~/.config/kdx620/machine.toml");
  }
  return std::move(machine.value());
}

// The window on a started board until it closes; then the board's state is kept. The exit code.
int RunWindow(const Options &options, const config::MachineConfig &machine) {
  const commands::StartUpSettings settings = machine::StartUpSettingsOf(machine);
  const std::string backend = platform::chosenPortBackendName(options.io);
  // A backend that cannot be selected ends the start with the usage code.
  if (const auto selected = platform::selectPortBackend(backend, settings.outputMode); !selected) {
    return Refuse(QString::fromStdString(selected.why()), kExitUsage);
  }
  machine_window::MachineWindow *shown = nullptr;
  // The handlers capture `shown` by reference, so messages reach the window only while it is set;
  // otherwise they go to stderr.
  const auto relay = [&shown](bool error) {
    return [&shown, error](std::string_view text) {
      if (shown != nullptr) {
        shown->tellFromAnyThread(std::string(text), error);
      } else {
        std::fprintf(stderr, "kdx620-machine: %.*s\n", static_cast<int>(text.size()), text.data());
      }
    };
  };
  platform::setErrorBoxHandler(relay(true));
  platform::setNoticeHandler(relay(false));
  machine::Controller controller(machine::BoardSetup{
      machine, settings, false, [told = relay(false)](const std::string &text) { told(text); }});
  machine_window::MachineWindow window(controller);
  // `shown` is set only once the window exists, so messages from earlier go to stderr.
  shown = &window;
  platform::probeRealTime(); // its notice before the first move
  if (!controller.open()) {
    // `shown` is cleared before returning, because the window is destroyed on the way out.
    shown = nullptr;
    // The port address is printed as four hex digits with leading zeros, for example 0x1a as
    // "001a".
    return Refuse(QObject::tr("the board could not be started on port %1")
                      .arg(controller.address(), 4, 16, QLatin1Char('0')),
                  kExitFailure);
  }
  desktop::CloseOnStopSignal(window);
  int code = 0;
  // When a run ends, the exit code is set and the window is closed; a refused start also sends the
  // signal and ends with 1.
  if (options.exitAtEnd) {
    QObject::connect(&window, &machine_window::MachineWindow::programEnded, &window,
                     [&window, &code](bool done) {
                       code = done ? 0 : kExitFailure;
                       window.close();
                     });
  }
  // The program is opened before the window shows. cycleStart only asks for a check, and the run
  // starts when that check arrives inside exec.
  if (!options.program.isEmpty() && window.openProgram(options.program) && options.run) {
    window.cycleStart();
  }
  window.resize(1280, 860);
  window.show();
  QApplication::exec();
  shown = nullptr;
  // A failure to keep the board's state is printed and turns the exit code into 1.
  if (const auto kept = controller.close(); !kept) {
    std::fprintf(stderr, "kdx620-machine: %s\n", kept.why().c_str());
    code = kExitFailure;
  }
  // A stop signal overrides the code with 128 plus its number, for example 15 gives 143.
  return commands::StopSignal() != 0 ? 128 + commands::StopSignal() : code;
}

} // namespace

int main(int argc, char **argv) {
  if (const auto answered = AnsweredAtOnce(argc, argv)) {
    return *answered;
  }
  // Without a display QApplication cannot start, so this is checked first.
  if (!desktop::DisplayAvailable()) {
    std::fprintf(stderr, "kdx620-machine: no display (DISPLAY and WAYLAND_DISPLAY are unset); "
                         "kdx620ctl runs jobs without one\n");
    return kExitUsage;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kdx620-machine"));
  Options options;
  // QApplication::arguments() holds what Qt left after taking its own options.
  if (const auto wrong = ReadOptions(QApplication::arguments(), options)) {
    return Refuse(*wrong, kExitUsage);
  }
  QString why;
  const auto machine = TheMachine(options, why);
  if (!machine) {
    return Refuse(why, kExitUsage);
  }
  return RunWindow(options, *machine);
}
