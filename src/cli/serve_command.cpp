// serve_command.cpp - kdx620ctl serve: checks what serving needs, then starts grbl's link.
#include "serve_command.h"

#include "exit_codes.h"
#include "machine_commands.h"

#include "grbl/serve.h"

#include <optional>
#include <string>

namespace cli {

int RunServe(Session &session, const ServeArgs &args) {
  if (!HasMachine(session, "serve")) {
    return kExitUsage;
  }
  const std::optional<std::string> link = args.link ? args.link : grbl::DefaultLink();
  if (!link) {
    Tell("serve: XDG_RUNTIME_DIR is not set: give the link's path with --link PATH");
    return kExitUsage;
  }
  return grbl::ServeSenders(session.controller(), *link) ? kExitOk : kExitFailure;
}

} // namespace cli
