// direct_backend.h - the port backend with raw x86 port I/O (ioperm, inb, outb): any address
// below 65536, the closest thing to direct register access; needs CAP_SYS_RAWIO.
#pragma once

#include "port_io.h"
#include "port_lock.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The kernel lockdown mode in force ("integrity", "confidentiality") from
// <sysRoot>/kernel/security/lockdown; nullopt when there is none or the file cannot be read.
std::optional<std::string> activeLockdown(const std::filesystem::path &sysRoot = "/sys");

// What raw port I/O asks of the processor and the kernel, so that tests can stand in for both.
class RawPortIo {
public:
  virtual ~RawPortIo() = default;
  // Gives up root and every capability but CAP_SYS_RAWIO, which stays permitted only (and
  // CAP_SYS_NICE when given); fails with why port I/O cannot work.
  virtual Result<> giveUpPrivileges() = 0;
  // Raises CAP_SYS_RAWIO into the effective set of the calling thread, or lowers it again.
  virtual void raiseRawio(bool raise) = 0;
  // ioperm for one address on the calling thread: 0, or the errno of the failure.
  virtual int permit(std::uint16_t address, bool on) = 0;
  virtual std::uint8_t in(std::uint16_t address) = 0;
  virtual void out(std::uint16_t address, std::uint8_t value) = 0;
};

struct DirectSetup {
  std::shared_ptr<RawPortIo> io; // empty: the machine's own (x86 only)
  std::filesystem::path sysRoot = "/sys";
  std::filesystem::path lockFolder = kPortLockFolder;
};

// Makes the direct backend and, at once, gives up root and every capability but
// CAP_SYS_RAWIO, which stays in the permitted set only. Capabilities belong to a thread and
// new threads copy their creator's, so call this before the program starts other threads.
// A missing capability or a locked-down kernel is reported by start(). Without an `io` of the
// setup's on a machine without x86 port I/O, fails and says so.
Result<std::unique_ptr<PortBackend>> makeDirectBackend(DirectSetup setup = {});

} // namespace platform
