// grbl_port.h - a sender's end of `kdx620ctl serve`: opens the link as a sender opens a serial
// port, writes bytes, and reads lines until the one expected arrives (a generous timeout only
// guards against a failure).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kdx620::test {

// Whether `text` matches `pattern`, where * stands for any run of characters and everything else
// for itself.
inline bool Matches(std::string_view pattern, std::string_view text) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) {
    return pattern == text;
  }
  if (text.substr(0, star) != pattern.substr(0, star)) {
    return false;
  }
  const std::string_view rest = pattern.substr(star + 1);
  for (std::size_t at = star; at <= text.size(); ++at) {
    if (Matches(rest, text.substr(at))) {
      return true;
    }
  }
  return false;
}

class GrblPort {
public:
  explicit GrblPort(const std::string &link) : link_(link) { open(); }
  ~GrblPort() { close(); }
  GrblPort(const GrblPort &) = delete;
  GrblPort &operator=(const GrblPort &) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno != EAGAIN && errno != EINTR) {
        ADD_FAILURE() << "writing to the port: " << std::strerror(errno); // serve is gone
        return;
      }
      if (written <= 0) {
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, 1000);
        continue;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // The next line without its end; empty when none came within the timeout.
  std::string line(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const std::size_t end = buffered_.find("\r\n"); end != std::string::npos) {
        std::string next = buffered_.substr(0, end);
        buffered_.erase(0, end + 2);
        return next;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return {};
      }
      char bytes[4096];
      const ssize_t count = ::read(fd_, bytes, sizeof bytes);
      if (count > 0) {
        buffered_.append(bytes, static_cast<std::size_t>(count));
      }
    }
  }

  void open() { fd_ = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
    buffered_.clear();
  }

private:
  std::string link_;
  int fd_ = -1;
  std::string buffered_;
};

} // namespace kdx620::test
