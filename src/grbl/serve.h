// serve.h - grbl 1.1 on a pseudo-terminal: it answers as a grbl board answers on its serial
// port, so that a G-code sender (CNCjs, Universal G-code Sender, bCNC, Candle) drives the
// machine; one sender at a time, until a stop signal.
#pragma once

#include "machine/controller.h"

#include <optional>
#include <string>

namespace grbl {

// Where the link to the pseudo-terminal goes by default: $XDG_RUNTIME_DIR/kdx620/ttyGRBL;
// nothing without XDG_RUNTIME_DIR.
std::optional<std::string> DefaultLink();

// Opens the pseudo-terminal (owner-only), links `link` to it, and serves senders until a stop
// signal, which brakes what runs; the machine's state is kept as after every command. False when
// the terminal or its link could not be made, or no terminal was left for the next sender
// (told on stderr).
bool ServeSenders(machine::Controller &controller, const std::string &link);

} // namespace grbl
