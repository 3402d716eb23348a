// status_strip.h - the line below the window's panels: the port in force and the reference input
// as the driver has them, which port backend drives the board, and whether moves run at
// real-time priority.
#pragma once

#include <QString>

class QWidget;

// The port and reference input as the driver has them now, in the window's words:
// "Port 0xdf88  |  Referenzeingang Pin 11, high-Aktiv".
QString DriverStateText();

// Writes the driver's state, the backend and the priority into the form's status line.
void ShowStatus(QWidget &form);
