// main.cpp - the kdx620 program: the window "KDX620-Befehle" on the chosen port backend, or,
// with --demo, the same commands without a window.
#include "befehle_main.h"
#include "demo.h"
#include "error_box_qt.h"
#include "kdx620_version.h"
#include "window_guards.h"

#include "desktop/desktop.h"

#include "commands/stop_signals.h"
#include "platform/backend_choice.h"
#include "platform/error_box.h"
#include "platform/port_io.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

struct Options {
  std::optional<std::string> io;
  bool demo = false;
  bool help = false;
  bool version = false;
};

// Our own options; everything else (Qt's, /TIME) stays for Qt and the window.
Options ReadOptions(int argc, char **argv) {
  Options options;
  for (int at = 1; at < argc; ++at) {
    const std::string argument = argv[at];
    if (argument == "--io" && at + 1 < argc) {
      options.io = argv[++at];
    } else if (argument.rfind("--io=", 0) == 0) {
      options.io = argument.substr(5);
    } else if (argument == "--demo") {
      options.demo = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    }
  }
  return options;
}

void PrintHelp() {
  std::printf("usage: kdx620 [--io sim|ppdev|direct] [--demo] [--version] [/TIME]\n"
              "  --io NAME  port backend (default sim, or the KDX620_IO environment variable)\n"
              "  --demo     run the start-up, a vector move, a reference run of z and pin 14\n"
              "             set/reset without a window, printing the simulated board\n"
              "  --version  print the version\n"
              "  /TIME      give the project files in the program's folder one time stamp\n"
              "The simulated board is configured by KDX620_SIM (see kdx620(1)).\n");
}

// 0, or 128 + the signal that stopped the program, as a shell reports a killed one.
int ExitStatus() {
  const int signal = commands::StopSignal();
  return signal == 0 ? 0 : 128 + signal;
}

// A program started from the desktop has no terminal: its failure to start goes in the box too.
int RefuseToStart(int argc, char **argv, bool withWindow, const std::string &error) {
  std::fprintf(stderr, "kdx620: %s\n", error.c_str());
  if (withWindow && desktop::DisplayAvailable()) {
    QApplication application(argc, argv);
    ShowModalErrorBox(error);
  }
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  const Options options = ReadOptions(argc, argv);
  if (options.help) {
    PrintHelp();
    return 0;
  }
  if (options.version) {
    std::printf("kdx620 %s\n", KDX620_VERSION);
    return 0;
  }
  const std::string backend = platform::chosenPortBackendName(options.io);
  if (const auto selected = platform::selectPortBackend(backend); !selected) {
    return RefuseToStart(argc, argv, !options.demo, selected.why());
  }
  if (options.demo) {
    commands::InstallStopSignals();
    const int status = RunHeadlessDemo();
    return status != 0 ? status : ExitStatus();
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KDX620-Befehle"));
  try {
    platform::setErrorBoxHandler(ShowModalErrorBox);
    TMainForm form;
    MainForm = &form;
    desktop::CloseOnStopSignal(form);
    if (!TerminateRequested()) { // a failed start ends here, after its box
      form.show();
      QApplication::exec();
    }
    MainForm = nullptr; // the form ends with this block
  } catch (const std::exception &failure) {
    MainForm = nullptr;
    QMessageBox::critical(nullptr, QApplication::applicationName(),
                          QString::fromUtf8(failure.what()));
  }
  return ExitStatus();
}
