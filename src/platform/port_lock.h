// port_lock.h - one process per port: the real backends take an exclusive lock per base
// address, so that two programs never interleave their writes on one port; the simulated board
// takes one for its state file alike.
#pragma once

#include "result.h"
#include "unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include <sys/types.h>

namespace platform {

inline const std::filesystem::path kPortLockFolder = "/run/lock";

// Another process holds the lock: its pid, or "unknown" when the lock file does not say.
struct LockHeldElsewhere {
  std::string holderPid;
};
// The lock file cannot be locked: why, in the system's words.
struct LockFileUnusable {
  std::string why;
};

// An exclusive flock on `file`, a regular file made with exactly `mode` when missing and never
// reached through a link, with this process's pid written in it. The kernel drops the lock when
// the descriptor closes or the process ends, however it ends; another open of the file, in this
// process too, cannot take it meanwhile.
std::variant<UniqueFd, LockHeldElsewhere, LockFileUnusable>
lockExclusively(const std::filesystem::path &file, mode_t mode);

// The lock file of the port at `base`: <folder>/kdx620-port-0x378.lock, one name for every
// backend, so that ppdev and direct on one port exclude each other too.
std::filesystem::path portLockFile(const std::filesystem::path &folder, std::uint16_t base);

// The port locks one backend holds: an exclusive flock on each port's lock file, with the
// holder's pid written in it. The kernel drops them when the process ends, however it ends.
class PortLocks {
public:
  explicit PortLocks(std::filesystem::path folder = kPortLockFolder) : folder_(std::move(folder)) {}

  // Takes the lock of the port at `base`, or keeps it when held already; fails when another
  // process holds it or its file cannot be used.
  Result<> take(std::uint16_t base);
  void releaseAll() { held_.clear(); }

private:
  std::filesystem::path folder_;
  std::map<std::uint16_t, UniqueFd> held_;
};

} // namespace platform
