// grbl_serve.h - kdx620ctl serve: a pseudo-terminal that answers as a grbl 1.1 board answers on
// its serial port, so that a G-code sender (CNCjs, Universal G-code Sender, bCNC, Candle) drives
// the machine; one sender at a time, until a stop signal.
#pragma once

#include "arguments.h"
#include "session.h"

#include <optional>
#include <string>

namespace cli {

// Where the link to the pseudo-terminal goes by default: $XDG_RUNTIME_DIR/kdx620/ttyGRBL;
// nothing without XDG_RUNTIME_DIR.
std::optional<std::string> DefaultGrblLink();

// Opens the pseudo-terminal (owner-only), links `--link` to it, and serves senders until a stop
// signal, which brakes what runs; the machine's state is kept as after every command. Returns
// the exit code.
int RunServe(Session &session, const ServeArgs &args);

} // namespace cli
