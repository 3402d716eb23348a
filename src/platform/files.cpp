// files.cpp - atomic replacement of a file: temporary file, fsync, rename, fsync of the folder.
#include "files.h"

#include "unique_fd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

Failure FileFailure(const std::filesystem::path &path, const char *what) {
  return {"cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(errno)};
}

// How many names a temporary file tries before giving up: each taken one is a leftover of a
// killed program or something planted there.
constexpr int kTemporaryNames = 100;

// A new temporary file beside `path`, created by this call and never reached through a link,
// so that nothing but a file of ours is written; or nothing, with errno saying why.
UniqueFd CreateTemporary(const std::filesystem::path &path, std::filesystem::path &temporary) {
  const std::string stem = path.string() + ".new-" + std::to_string(::getpid());
  for (int attempt = 0; attempt < kTemporaryNames; ++attempt) {
    temporary = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file || errno != EEXIST) {
      return file;
    }
  }
  return UniqueFd{};
}

// Tests: every write fails as on a full disk.
std::atomic<bool> writesFail{false};

} // namespace

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Result<> WriteFileAtomically(const std::filesystem::path &path, std::string_view text) {
  std::filesystem::path temporary;
  {
    const UniqueFd file = CreateTemporary(path, temporary);
    if (!file) {
      return FileFailure(temporary, "create");
    }
    const bool written = !writesFail && WriteAll(file.get(), text) && ::fsync(file.get()) == 0;
    if (!written) {
      errno = writesFail ? ENOSPC : errno;
      const Failure failure = FileFailure(temporary, "write");
      ::unlink(temporary.c_str());
      return failure;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const Failure failure = FileFailure(path, "replace");
    ::unlink(temporary.c_str());
    return failure;
  }
  // The rename itself lasts only once the folder's entry is on the disk.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) {
    ::fsync(directory.get());
  }
  return {};
}

std::optional<std::string> ReadAll(std::istream &file, std::size_t limit) {
  errno = 0;
  std::string text;
  std::array<char, 4096> chunk{};
  // read() turns a failing read (a directory, an I/O error) into badbit; << rdbuf() would not.
  while (text.size() < limit) {
    const std::size_t wanted = std::min(chunk.size(), limit - text.size());
    if (!file.read(chunk.data(), static_cast<std::streamsize>(wanted)) && file.gcount() == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) {
    errno = errno == 0 ? EIO : errno;
    return std::nullopt;
  }
  return text;
}

Result<std::optional<std::string>> ReadFileIfPresent(const std::filesystem::path &path,
                                                     std::size_t limit) {
  // Opened without waiting: a FIFO's open waits for a writer otherwise.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) {
      return std::optional<std::string>{};
    }
    return FileFailure(path, "read");
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return FileFailure(path, "read");
  }
  if (!S_ISREG(info.st_mode)) {
    return Failure{"cannot read " + path.string() + ": it is not a regular file"};
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() < limit) {
    const ssize_t count =
        ::read(file.get(), chunk.data(), std::min(chunk.size(), limit - text.size()));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return FileFailure(path, "read");
    }
    if (count == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(count));
  }
  return std::optional<std::string>(std::move(text));
}

} // namespace platform

namespace platform::testing {

void failWrites(bool fail) {
  writesFail = fail;
}

} // namespace platform::testing
