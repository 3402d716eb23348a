// port_lock.cpp - flock on a lock file per port, and who holds it.
#include "port_lock.h"

#include "port_address.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr int kOpenFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opened without O_CREAT first: in /run/lock, sticky and writable by all, the kernel refuses
// O_CREAT on a file that another user left there (fs.protected_regular), though it opens it.
UniqueFd openLockFile(const std::filesystem::path &file, mode_t mode) {
  UniqueFd fd(::open(file.c_str(), kOpenFlags));
  if (!fd && errno == ENOENT) {
    fd = UniqueFd(::open(file.c_str(), kOpenFlags | O_CREAT | O_EXCL, mode));
    if (fd) {
      ::fchmod(fd.get(), mode); // the umask must not keep out whom `mode` lets in
    } else if (errno == EEXIST) {
      fd = UniqueFd(::open(file.c_str(), kOpenFlags)); // another process made it meanwhile
    }
  }
  return fd;
}

bool isRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

std::string holderPid(int fd) {
  char text[16] = {};
  const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  unsigned long pid = 0;
  const auto [rest, error] = std::from_chars(text, text + std::max<ssize_t>(length, 0), pid);
  return error == std::errc() && pid > 0 && (*rest == '\n' || *rest == '\0') ? std::to_string(pid)
                                                                             : "unknown";
}

void writePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  }
}

Failure lockFailure(std::uint16_t base, const std::filesystem::path &file, const std::string &why) {
  return {"port " + hexAddress(base) + ": cannot take its lock file " + file.string() + ": " + why +
          ". Each program that drives a port locks it there, so that two never drive one port."};
}

} // namespace

std::filesystem::path portLockFile(const std::filesystem::path &folder, std::uint16_t base) {
  return folder / ("kdx620-port-" + hexAddress(base) + ".lock");
}

std::variant<UniqueFd, LockHeldElsewhere, LockFileUnusable>
lockExclusively(const std::filesystem::path &file, mode_t mode) {
  UniqueFd fd = openLockFile(file, mode);
  if (!fd) {
    return LockFileUnusable{std::strerror(errno)};
  }
  if (!isRegularFile(fd.get())) {
    return LockFileUnusable{"not a regular file"};
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return LockFileUnusable{std::strerror(errno)};
    }
    return LockHeldElsewhere{holderPid(fd.get())};
  }
  writePid(fd.get());
  return fd;
}

Result<> PortLocks::take(std::uint16_t base) {
  if (held_.count(base) != 0) {
    return {};
  }
  const auto file = portLockFile(folder_, base);
  // A new file may be locked by every user, so that the next one to drive the port can; what
  // it holds, a pid, only informs.
  auto lock = lockExclusively(file, 0666);
  if (const auto *unusable = std::get_if<LockFileUnusable>(&lock)) {
    return lockFailure(base, file, unusable->why);
  }
  if (const auto *held = std::get_if<LockHeldElsewhere>(&lock)) {
    return Failure{"port " + hexAddress(base) + " is in use by another program (pid " +
                   held->holderPid +
                   "): only one may drive a port at a time. End that one first, or choose another "
                   "port."};
  }
  held_.emplace(base, std::get<UniqueFd>(std::move(lock)));
  return {};
}

} // namespace platform
