// desktop.h - what a window of ours needs of the desktop around it: a stop signal closes it once
// what runs is braked, and whether there is a display to show it on.
#pragma once

class QWidget;

namespace desktop {

// SIGINT, SIGTERM and SIGHUP: the stop signals are installed (what runs ramps down, a second
// signal stops at once); then a box open for a command is closed and `window` closes, so that
// its closing brakes and keeps the state as on its close button. The program's exit status is
// then 128 + the signal (commands::StopSignal).
void CloseOnStopSignal(QWidget &window);

// Whether Qt has somewhere to show a window; without, QApplication would abort the program.
bool DisplayAvailable();

} // namespace desktop
