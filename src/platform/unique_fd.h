// unique_fd.h - a file descriptor that closes itself.
#pragma once

#include <utility>

#include <unistd.h>

namespace platform {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    // The temporary takes other's descriptor and, after the swap, this object's old one, closing
    // it at the end of the statement; a self-move swaps the descriptor back unchanged.
    UniqueFd(std::move(other)).swap(*this);
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  int get() const { return fd_; }
  // Zero is a valid descriptor; only a negative one means none is held.
  explicit operator bool() const { return fd_ >= 0; }
  void swap(UniqueFd &other) noexcept { std::swap(fd_, other.fd_); }

private:
  int fd_ = -1;
};

} // namespace platform
