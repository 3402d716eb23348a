// exit_codes.h - what kdx620ctl's exit status says; every command ends with one of these.
#pragma once

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;   // the port or a file could not be used, or an error box
inline constexpr int kExitUsage = 2;     // malformed input: nothing moved
inline constexpr int kExitInputStop = 3; // the reference input ended a move early
inline constexpr int kExitStopped = 130; // stopped by the operator (Ctrl-C, SIGTERM, SIGHUP)

} // namespace cli
