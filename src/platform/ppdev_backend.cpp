// ppdev_backend.cpp - /dev/parportN through the ppdev ioctls, following the driver's base address.
#include "ppdev_backend.h"

#include "port_address.h"
#include "unique_fd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// With procRoot "/proc" this is /proc/sys/dev/parport, where the kernel keeps one folder per port.
std::filesystem::path parportProcFolder(const fs::path &procRoot) {
  return procRoot / "sys" / "dev" / "parport";
}

// For example "/dev/parport0 (port 0x378)", the prefix of every message about one port.
std::string portLabel(const ParportEntry &entry) {
  return entry.device.string() + " (port " + hexAddress(entry.base) + ")";
}

// "parport3" -> 3; nullopt for other names ("default").
std::optional<unsigned> parportNumber(const std::string &name) {
  constexpr std::string_view prefix = "parport";
  // The `<=` also rejects a bare "parport" that has no number after it.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  unsigned number = 0;
  const char *first = name.data() + prefix.size();
  const char *last = name.data() + name.size();
  // The number must take up the whole rest of the name: "parport3x" fails because `rest` stops at
  // 'x'.
  const auto [rest, error] = std::from_chars(first, last, number);
  if (error != std::errc() || rest != last) {
    return std::nullopt;
  }
  return number;
}

// The first decimal number of a base-addr file ("888\t0": the base, then the high base).
std::optional<std::uint16_t> readBaseAddress(const fs::path &file) {
  std::ifstream stream(file);
  unsigned long base = 0;
  // Read as decimal: "888\t0" gives 888, which is 0x378. A value above 0xFFFF cannot be a 16-bit
  // port address, so the port is left out of the list.
  if (!(stream >> base) || base > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(base);
}

// A module name from a device name: "lp0" -> "lp".
std::string driverOf(std::string device) {
  // Only trailing digits are stripped: "lp0" gives "lp", "parport12" gives "parport".
  while (!device.empty() && std::isdigit(static_cast<unsigned char>(device.back()))) {
    device.pop_back();
  }
  return device;
}

std::string openFailure(const ParportEntry &entry, int error) {
  const std::string label = portLabel(entry);
  // Turns the errno of a failed open into advice for the operator; any error not listed falls
  // through to the system's own text.
  switch (error) {
  case ENOENT:
  case ENXIO:
  case ENODEV:
    return label + ": no such device. Load the ppdev driver: \"sudo modprobe ppdev\".";
  case EACCES:
  case EPERM:
    return label +
           ": permission denied. Add your user to group lp (\"sudo adduser $USER lp\", then log "
           "in again), or install packaging/udev/60-kdx620-parport.rules.";
  default:
    return label + ": " + std::strerror(error) + ".";
  }
}

std::string busyFailure(const ParportEntry &entry, const std::string &holder) {
  return portLabel(entry) + ": busy, another driver (" + holder +
         ") is using the port. Unload it (\"sudo rmmod " + driverOf(holder) +
         "\") or keep it from loading at boot, then start again.";
}

UniqueFd openDevice(const fs::path &device) {
  return UniqueFd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
}

// Owns one open /dev/parportN descriptor. claimed_ is set only after a claim succeeds, so the
// destructor issues PPRELEASE only for a port this object actually claimed.
class PpdevDevice final : public ParportDevice {
public:
  PpdevDevice(ParportEntry entry, fs::path procRoot, UniqueFd fd)
      : entry_(std::move(entry)), procRoot_(std::move(procRoot)), fd_(std::move(fd)) {}
  PpdevDevice(const PpdevDevice &) = delete;
  PpdevDevice &operator=(const PpdevDevice &) = delete;
  ~PpdevDevice() override {
    if (claimed_) {
      ::ioctl(fd_.get(), PPRELEASE);
    }
  }

  Result<> claim() override {
    // Exclusive use is tried first. claimShared is reached only when claimExclusively fails, and
    // it reads the errno that call left.
    if (!claimExclusively()) {
      if (auto shared = claimShared(); !shared) {
        return shared;
      }
    }
    claimed_ = true;
    // Every successful claim, exclusive or shared, puts the control register into kIdleControl
    // before the driver touches it.
    write(PortRegister::control, kIdleControl); // PPCLAIM restored a state of its own
    return {};
  }

  bool read(PortRegister reg, std::uint8_t &value) override {
    unsigned char byte = 0;
    // Offsets are only 0 to 2, so anything that is neither data nor status is read as the control
    // register.
    const unsigned long request = reg == PortRegister::data     ? PPRDATA
                                  : reg == PortRegister::status ? PPRSTATUS
                                                                : PPRCONTROL;
    if (::ioctl(fd_.get(), request, &byte) != 0) {
      return false;
    }
    value = byte;
    return true;
  }

  void write(PortRegister reg, std::uint8_t value) override {
    if (reg == PortRegister::status) {
      return; // an input register
    }
    // Only the bits in kControlOutputs reach the control register; a failed ioctl here is not
    // reported to the caller.
    unsigned char byte = reg == PortRegister::data ? value : value & kControlOutputs;
    ::ioctl(fd_.get(), reg == PortRegister::data ? PPWDATA : PPWCONTROL, &byte);
  }

private:
  // Exclusive use keeps other drivers off the port while we own it.
  bool claimExclusively() {
    // PPEXCL has to come before PPCLAIM. The `&&` skips PPCLAIM when PPEXCL fails, so errno still
    // holds PPEXCL's error for claimShared.
    return ::ioctl(fd_.get(), PPEXCL) == 0 && ::ioctl(fd_.get(), PPCLAIM) == 0;
  }

  // Another driver (lp) has registered on the port, so exclusive use was refused. Share the
  // port when nobody holds it now, since PPCLAIM would otherwise wait for the holder.
  Result<> claimShared() {
    // Saved at once, because the strerror, file reads and ioctls below may change errno.
    const int exclusiveError = errno;
    // Only ENXIO, meaning another driver has registered on the port, leads to sharing; any other
    // error ends the claim here.
    if (exclusiveError != ENXIO) {
      return Failure{portLabel(entry_) +
                     ": cannot claim the port: " + std::strerror(exclusiveError) + "."};
    }
    // If the proc file names a holder, this fails at once and the blocking PPCLAIM is never made.
    if (const auto holder = activeParportHolder(procRoot_, entry_.number)) {
      return Failure{busyFailure(entry_, *holder)};
    }
    // Assigning a new descriptor replaces the one that carries the refused PPEXCL; the shared
    // claim is made on the fresh one.
    fd_ = openDevice(entry_.device); // the refused exclusive request sticks to the old one
    if (!fd_) {
      return Failure{openFailure(entry_, errno)};
    }
    if (::ioctl(fd_.get(), PPCLAIM) != 0) {
      // ENXIO on the shared claim is worded as a busy port held by an unnamed program.
      return Failure{errno == ENXIO ? busyFailure(entry_, "another program, exclusively")
                                    : portLabel(entry_) +
                                          ": cannot claim the port: " + std::strerror(errno) + "."};
    }
    return {};
  }

  ParportEntry entry_;
  fs::path procRoot_;
  UniqueFd fd_;
  bool claimed_ = false;
};

} // namespace

// The error_code overload means a missing proc folder yields an empty list instead of throwing.
// Folders without a parport number or without a readable base are skipped.
std::vector<ParportEntry> listParports(const fs::path &procRoot, const fs::path &devRoot) {
  std::vector<ParportEntry> ports;
  std::error_code error;
  for (const auto &folder : fs::directory_iterator(parportProcFolder(procRoot), error)) {
    const auto number = parportNumber(folder.path().filename().string());
    if (!number) {
      continue;
    }
    if (const auto base = readBaseAddress(folder.path() / "base-addr")) {
      ports.push_back({*number, *base, devRoot / folder.path().filename()});
    }
  }
  // Directory order is unspecified, so the ports are sorted by number: parport0 before parport1.
  std::sort(ports.begin(), ports.end(),
            [](const ParportEntry &a, const ParportEntry &b) { return a.number < b.number; });
  return ports;
}

std::string describeParports(const std::vector<ParportEntry> &ports) {
  std::string text;
  for (const auto &port : ports) {
    // A separator goes before every entry except the first; an empty list becomes "none" below.
    text += text.empty() ? "" : ", ";
    text += hexAddress(port.base) + " (" + port.device.string() + ")";
  }
  return text.empty() ? "none" : text;
}

std::optional<std::string> activeParportHolder(const fs::path &procRoot, unsigned number) {
  std::ifstream stream(parportProcFolder(procRoot) / ("parport" + std::to_string(number)) /
                       "devices" / "active");
  std::string holder;
  // A missing file, an empty file and the word "none" all count as no holder.
  if (!(stream >> holder) || holder == "none") {
    return std::nullopt;
  }
  return holder;
}

Result<std::unique_ptr<ParportDevice>> openPpdevDevice(const ParportEntry &entry,
                                                       const fs::path &procRoot) {
  // Only the open happens here; the claim waits until the driver selects this port's base.
  UniqueFd fd = openDevice(entry.device);
  if (!fd) {
    return Failure{openFailure(entry, errno)};
  }
  // Converted to the base-class pointer that the Result type holds.
  return std::unique_ptr<ParportDevice>(
      std::make_unique<PpdevDevice>(entry, procRoot, std::move(fd)));
}

PpdevPortBackend::PpdevPortBackend(PpdevSetup setup)
    : setup_(std::move(setup)), locks_(setup_.lockFolder) {
  // The default opener captures procRoot by value, so later changes to setup_ do not reach it.
  if (!setup_.open) {
    setup_.open = [procRoot = setup_.procRoot](const ParportEntry &entry) {
      return openPpdevDevice(entry, procRoot);
    };
  }
}

PpdevPortBackend::~PpdevPortBackend() {
  releaseAll();
}

Result<> PpdevPortBackend::start() {
  // Releasing first means a second start does not stack duplicate ports onto ports_, and it clears
  // selected_ before ports_ is rebuilt.
  releaseAll();
  for (auto &entry : listParports(setup_.procRoot, setup_.devRoot)) {
    auto device = setup_.open(entry);
    // The claim starts as a failure, so usablePortAt attempts the real claim the first time this
    // port's base is selected.
    ports_.push_back(Port{std::move(entry), std::move(device), Failure{"not claimed yet"}});
  }
  if (ports_.empty()) {
    return Failure{
        "no parallel port: the kernel lists none in " +
        parportProcFolder(setup_.procRoot).string() +
        ". Load the drivers (\"sudo modprobe parport_pc ppdev\"); for a card the kernel does not "
        "detect, give its address (\"sudo modprobe parport_pc io=0xdf88 irq=none\")."};
  }
  // start fails only when every listed port failed to open. The reasons are then joined one per
  // line, for example two lines for two ports.
  const bool anyOpened = std::any_of(ports_.begin(), ports_.end(), [](const Port &port) {
    return static_cast<bool>(port.device);
  });
  if (!anyOpened) {
    std::string reasons;
    for (const auto &port : ports_) {
      reasons += (reasons.empty() ? "" : "\n") + port.device.why();
    }
    return Failure{reasons};
  }
  return {};
}

Result<> PpdevPortBackend::stop() {
  releaseAll();
  return {};
}

void PpdevPortBackend::releaseAll() {
  // Cleared before ports_, because selected_ points into ports_ and must never outlive it.
  selected_.reset();
  ports_.clear(); // each device releases its claim and closes
  // Locks are dropped after the devices have released their claims, so another process cannot take
  // the lock while this one still claims the port.
  locks_.releaseAll();
}

Result<> PpdevPortBackend::selectBase(std::uint16_t base) {
  auto port = usablePortAt(base);
  // Recorded even on failure, with a null port. Later accesses to this base then fail or are
  // dropped instead of reaching the port selected before.
  selected_ = Selection{base, port ? port.value() : nullptr};
  if (!port) {
    return Failure{port.why()};
  }
  return {};
}

bool PpdevPortBackend::read(std::uint16_t address, std::uint8_t &value) {
  PortRegister reg{};
  ParportDevice *device = deviceFor(address, reg);
  return device && device->read(reg, value);
}

void PpdevPortBackend::write(std::uint16_t address, std::uint8_t value) {
  PortRegister reg{};
  if (ParportDevice *device = deviceFor(address, reg)) {
    device->write(reg, value);
  }
}

ParportDevice *PpdevPortBackend::deviceFor(std::uint16_t address, PortRegister &reg) {
  if (!selected_ || !selected_->port) {
    return nullptr;
  }
  // The subtraction wraps in 16 bits: with base 0x378, address 0x37A gives offset 2 (control),
  // while 0x377 gives 0xFFFF and is rejected.
  const auto offset = static_cast<std::uint16_t>(address - selected_->base);
  if (offset > 2) {
    return nullptr;
  }
  // The offset 0, 1 or 2 is also the PortRegister value.
  reg = static_cast<PortRegister>(offset);
  // value() cannot fail here: usablePortAt only selects ports whose device opened.
  return selected_->port->device.value().get();
}

// The port at `base`, locked for this process and claimed. The lock comes first: a port that
// another process drives is not touched at all.
Result<PpdevPortBackend::Port *> PpdevPortBackend::usablePortAt(std::uint16_t base) {
  const auto port = std::find_if(ports_.begin(), ports_.end(),
                                 [base](const Port &each) { return each.entry.base == base; });
  if (port == ports_.end()) {
    return Failure{noPortAt(base)};
  }
  // A port whose open failed stays unusable until the next start, which reopens every port.
  if (!port->device) {
    return Failure{port->device.why()};
  }
  if (auto locked = locks_.take(base); !locked) {
    return Failure{locked.why()};
  }
  // A refused claim is tried again on every return to the port: the operator may have
  // unloaded the driver that held it meanwhile.
  if (!port->claim) {
    // Only a failed claim is tried again; a claim that succeeded is kept, so the device is not
    // claimed a second time.
    port->claim = port->device.value()->claim();
  }
  if (!port->claim) {
    return Failure{port->claim.why()};
  }
  // The pointer stays valid because ports_ changes only in start, after releaseAll has cleared
  // selected_.
  return &*port;
}

std::string PpdevPortBackend::noPortAt(std::uint16_t base) const {
  // The message lists every port the kernel gave, including ports whose device failed to open.
  std::vector<ParportEntry> entries;
  for (const auto &port : ports_) {
    entries.push_back(port.entry);
  }
  return "no parallel port at " + hexAddress(base) + "; ports: " + describeParports(entries) +
         ". Choose one of these, or load parport_pc with the card's address (io=" +
         hexAddress(base) + ", see docs/hardware.md, \"Real hardware\").";
}

} // namespace platform
