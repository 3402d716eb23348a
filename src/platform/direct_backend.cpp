// direct_backend.cpp - raw port I/O with ioperm, and the privileges it takes.
//
// Privileges. ioperm needs CAP_SYS_RAWIO, and the base address may change at any time after
// start-up, so the capability cannot simply be dropped once the first permission is held. When
// the backend is made (at start-up, on the program's first thread) it gives up root, if it ran
// as root, and every capability except CAP_SYS_RAWIO, which it keeps in the permitted set
// only: no system call can use it by accident. CAP_SYS_NICE, when given, stays effective, so
// that moves still get real-time priority. Only to grant the permission for a new base
// is it raised into the effective set, for the ioperm calls, and lowered again.
//
// Threads. The I/O permission belongs to the thread that was granted it and is copied to the
// threads it creates later. The driver selects a base in SetPortAddress, on the thread that
// started port access, before any motion worker for that base exists, so each worker inherits
// what it needs and never grants. A grant anywhere else would leave that thread without it, and
// an inb there would kill the program: accesses outside the three registers of the base in
// force are refused, never granted on the way.
#include "direct_backend.h"

#include "port_address.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr std::uint16_t kRegisters = 3; // data, status, control

std::string executablePath() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? "kdx620" : path.string();
}

std::string capabilityMissing() {
  return "direct port I/O needs the capability CAP_SYS_RAWIO, which this program has not got. "
         "Give it to the program once (\"sudo setcap cap_sys_rawio+ep " +
         executablePath() + "\"; not setuid root), or use --io=ppdev.";
}

std::string lockdownRefuses(const std::string &mode) {
  return "direct port I/O is refused: the kernel is locked down (lockdown mode \"" + mode +
         "\", as under Secure Boot), which refuses ioperm even to root. Use --io=ppdev.";
}

std::string noIoperm() {
  return "direct port I/O is not possible: this kernel was built without ioperm "
         "(CONFIG_X86_IOPL_IOPERM). Use --io=ppdev.";
}

class DirectPortBackend final : public PortBackend {
public:
  explicit DirectPortBackend(DirectSetup setup)
      : setup_(std::move(setup)), locks_(setup_.lockFolder),
        privileges_(setup_.io->giveUpPrivileges()) {}

  std::string_view name() const override { return "direct"; }

  Result<> start() override {
    if (const auto mode = activeLockdown(setup_.sysRoot)) {
      return Failure{lockdownRefuses(*mode)};
    }
    // Turning off a permission never granted needs no privilege; it fails only on a kernel
    // built without ioperm.
    if (setup_.io->permit(0, false) == ENOSYS) {
      return Failure{noIoperm()};
    }
    if (!privileges_) {
      return privileges_;
    }
    owner_ = std::this_thread::get_id();
    return {};
  }

  Result<> stop() override {
    for (const std::uint16_t address : granted_) {
      setup_.io->permit(address, false);
    }
    granted_.clear();
    selected_.reset();
    locks_.releaseAll();
    return {};
  }

  // The lock comes before the grant: a port that another process drives is not touched at all.
  Result<> selectBase(std::uint16_t base) override {
    Result<> usable = onOwnerThread(base);
    if (usable) {
      usable = locks_.take(base);
    }
    if (usable) {
      usable = grant(base);
    }
    selected_ = Selection{base, static_cast<bool>(usable)};
    return usable;
  }

  bool read(std::uint16_t address, std::uint8_t &value) override {
    if (!reachable(address)) {
      return false;
    }
    value = setup_.io->in(address);
    if (isControl(address)) {
      value &= kControlOutputs;
    }
    return true;
  }

  void write(std::uint16_t address, std::uint8_t value) override {
    if (reachable(address)) {
      setup_.io->out(address, isControl(address) ? value & kControlOutputs : value);
    }
  }

private:
  // The base address in force, and whether its registers were granted.
  struct Selection {
    std::uint16_t base = 0;
    bool usable = false;
  };

  std::uint16_t offset(std::uint16_t address) const {
    return static_cast<std::uint16_t>(address - selected_->base);
  }

  bool isControl(std::uint16_t address) const { return offset(address) == 2; }

  bool reachable(std::uint16_t address) const {
    return selected_ && selected_->usable && offset(address) < kRegisters;
  }

  Result<> onOwnerThread(std::uint16_t base) const {
    if (std::this_thread::get_id() == owner_) {
      return {};
    }
    return Failure{"direct port I/O: port " + hexAddress(base) +
                   " was chosen on a thread that did not start port access; choose the port "
                   "before starting a move."};
  }

  Result<> grant(std::uint16_t base) {
    setup_.io->raiseRawio(true);
    int error = 0;
    for (std::uint16_t i = 0; i < kRegisters && error == 0; ++i) {
      const auto address = static_cast<std::uint16_t>(base + i); // 0xffff wraps to 0
      if (std::find(granted_.begin(), granted_.end(), address) != granted_.end()) {
        continue;
      }
      error = setup_.io->permit(address, true);
      if (error == 0) {
        granted_.push_back(address);
      }
    }
    setup_.io->raiseRawio(false);
    if (error != 0) {
      return Failure{grantFailure(base, error)};
    }
    return {};
  }

  std::string grantFailure(std::uint16_t base, int error) const {
    if (error == EPERM) {
      const auto mode = activeLockdown(setup_.sysRoot);
      return mode ? lockdownRefuses(*mode) : capabilityMissing();
    }
    if (error == ENOSYS) {
      return noIoperm();
    }
    return "direct port I/O at " + hexAddress(base) + ": ioperm failed: " + std::strerror(error) +
           ".";
  }

  DirectSetup setup_;
  PortLocks locks_;
  Result<> privileges_; // whether port I/O can work, found when the backend was made
  std::thread::id owner_;
  std::vector<std::uint16_t> granted_;
  std::optional<Selection> selected_;
};

} // namespace
} // namespace platform

#if defined(__x86_64__) || defined(__i386__)

#include <charconv>
#include <cstdlib>
#include <type_traits>

#include <grp.h>
#include <sys/capability.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr unsigned kNobody = 65534; // nobody and nogroup

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};
using CapHandle = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

bool capabilityPermitted(cap_value_t capability) {
  const CapHandle caps(cap_get_proc());
  cap_flag_value_t value = CAP_CLEAR;
  return caps && cap_get_flag(caps.get(), capability, CAP_PERMITTED, &value) == 0 &&
         value == CAP_SET;
}

unsigned idFromEnvironment(const char *name) {
  const char *text = std::getenv(name);
  unsigned id = 0;
  if (!text || std::from_chars(text, text + std::strlen(text), id).ec != std::errc() || id == 0) {
    return kNobody;
  }
  return id;
}

// Root goes on as the user who called sudo, or as nobody, keeping its permitted capabilities
// across the change of user.
Result<> giveUpRoot() {
  if (getuid() != 0 && geteuid() != 0) {
    return {};
  }
  const auto uid = static_cast<uid_t>(idFromEnvironment("SUDO_UID"));
  const auto gid = static_cast<gid_t>(idFromEnvironment("SUDO_GID"));
  if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 || setgroups(1, &gid) != 0 ||
      setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    return Failure{std::string("direct port I/O: cannot give up root: ") + std::strerror(errno) +
                   "."};
  }
  prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L);
  return {};
}

// The processor's port instructions and the kernel's ioperm and capabilities.
class SystemPortIo final : public RawPortIo {
public:
  Result<> giveUpPrivileges() override {
    const bool permitted = capabilityPermitted(CAP_SYS_RAWIO);
    keepNice_ = capabilityPermitted(CAP_SYS_NICE);
    if (auto root = giveUpRoot(); !root) {
      return root;
    }
    if (!setRawio(permitted, false)) {
      return Failure{std::string("direct port I/O: cannot give up capabilities: ") +
                     std::strerror(errno) + "."};
    }
    if (!permitted) {
      return Failure{capabilityMissing()};
    }
    return {};
  }

  void raiseRawio(bool raise) override { setRawio(true, raise); }

  int permit(std::uint16_t address, bool on) override {
    return ioperm(address, 1, on ? 1 : 0) == 0 ? 0 : errno;
  }

  std::uint8_t in(std::uint16_t address) override { return inb(address); }
  void out(std::uint16_t address, std::uint8_t value) override { outb(value, address); }

private:
  // Sets this thread's capabilities to CAP_SYS_RAWIO alone, permitted when `permitted`,
  // effective too when `effective`, beside CAP_SYS_NICE if kept; nothing inheritable.
  bool setRawio(bool permitted, bool effective) const {
    const CapHandle caps(cap_init());
    cap_value_t rawio = CAP_SYS_RAWIO;
    cap_value_t nice = CAP_SYS_NICE;
    if (!caps || (permitted && cap_set_flag(caps.get(), CAP_PERMITTED, 1, &rawio, CAP_SET) != 0) ||
        (effective && cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &rawio, CAP_SET) != 0) ||
        (keepNice_ && (cap_set_flag(caps.get(), CAP_PERMITTED, 1, &nice, CAP_SET) != 0 ||
                       cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &nice, CAP_SET) != 0))) {
      return false;
    }
    return cap_set_proc(caps.get()) == 0;
  }

  // Whether CAP_SYS_NICE was given, which real-time priority for moves needs; kept, effective,
  // since it can change priorities and nothing else.
  bool keepNice_ = false;
};

Result<std::shared_ptr<RawPortIo>> systemPortIo() {
  return std::shared_ptr<RawPortIo>(std::make_shared<SystemPortIo>());
}

} // namespace
} // namespace platform

#else

namespace platform {
namespace {

Result<std::shared_ptr<RawPortIo>> systemPortIo() {
  return Failure{"the direct backend needs x86 port I/O (inb/outb), which this machine has not "
                 "got; use ppdev"};
}

} // namespace
} // namespace platform

#endif

namespace platform {

Result<std::unique_ptr<PortBackend>> makeDirectBackend(DirectSetup setup) {
  if (!setup.io) {
    auto io = systemPortIo();
    if (!io) {
      return Failure{io.why()};
    }
    setup.io = std::move(io.value());
  }
  return std::unique_ptr<PortBackend>(std::make_unique<DirectPortBackend>(std::move(setup)));
}

std::optional<std::string> activeLockdown(const std::filesystem::path &sysRoot) {
  // "none [integrity] confidentiality": the mode in force is in brackets.
  std::ifstream stream(sysRoot / "kernel" / "security" / "lockdown");
  std::string word;
  while (stream >> word) {
    if (word.size() > 2 && word.front() == '[' && word.back() == ']') {
      std::string mode = word.substr(1, word.size() - 2);
      return mode == "none" ? std::nullopt : std::optional<std::string>(mode);
    }
  }
  return std::nullopt;
}

} // namespace platform
