// serve_command.h - kdx620ctl serve: grbl 1.1 for G-code senders on the machine the options set
// up.
#pragma once

#include "arguments.h"
#include "session.h"

namespace cli {

// Serves senders on `--link` (or grbl's default link) until a stop signal; the exit code.
int RunServe(Session &session, const ServeArgs &args);

} // namespace cli
