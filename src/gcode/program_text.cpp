// program_text.cpp - lines from memory or from a file through a window of it; what is not a
// regular file is copied into an unnamed temporary one first, since its lines cannot be read
// again (a run jumps back to loops and subroutines).
#include "gcode/program_text.h"

#include "gcode/error.h"
#include "gcode/settings.h"

#include "platform/files.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace gcode {

struct ProgramText::File {
  platform::UniqueFd fd;
  std::string name;
  std::uint64_t size = 0;
  timespec modified{};
};

namespace {

platform::Failure Cannot(const char *what, const std::string &name) {
  return {"cannot " + std::string(what) + " " + name + ": " + std::strerror(errno)};
}

bool Same(const timespec &one, const timespec &other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// An unnamed file in the temporary folder, gone once closed.
platform::UniqueFd UnnamedFile() {
  const char *folder = std::getenv("TMPDIR");
  const std::string where = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  platform::UniqueFd file(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file || (errno != EOPNOTSUPP && errno != EISDIR)) {
    return file;
  }
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = where + "/kdx620-program-XXXXXX";
  platform::UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  if (named) {
    ::unlink(name.c_str());
  }
  return named;
}

// Copies the lines of `from` into `to`, each cut to one character more than a line may have, so
// that a line of any length costs no more than that to hold.
bool CopyLines(int from, int to) {
  std::vector<char> chunk(65536);
  std::string out;
  std::size_t lineLength = 0;
  for (;;) {
    const ssize_t count = ::read(from, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      return true;
    }
    out.clear();
    for (const char c : std::string_view(chunk.data(), static_cast<std::size_t>(count))) {
      if (c == '\n') {
        lineLength = 0;
      } else if (++lineLength > kMaxLineLength + 1) {
        continue;
      }
      out.push_back(c);
    }
    if (!platform::WriteAll(to, out)) {
      return false;
    }
  }
}

} // namespace

ProgramText::ProgramText(std::string text)
    : held_(std::make_shared<const std::string>(std::move(text))) {}

platform::Result<ProgramText> ProgramText::Open(const std::string &path) {
  const bool standardInput = path == "-";
  const std::string name = standardInput ? "the standard input" : path;
  platform::UniqueFd given(standardInput ? ::dup(STDIN_FILENO)
                                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!given) {
    return Cannot("read", name);
  }
  auto file = std::make_shared<File>();
  file->name = name;
  struct stat info {};
  if (::fstat(given.get(), &info) != 0) {
    return Cannot("read", name);
  }
  if (S_ISREG(info.st_mode)) {
    file->fd = std::move(given);
  } else {
    file->fd = UnnamedFile();
    if (!file->fd) {
      return Cannot("make a temporary file for", name);
    }
    if (!CopyLines(given.get(), file->fd.get())) {
      return Cannot("read", name);
    }
    if (::fstat(file->fd.get(), &info) != 0) {
      return Cannot("read", name);
    }
  }
  file->size = static_cast<std::uint64_t>(info.st_size);
  file->modified = info.st_mtim;
  return ProgramText(std::shared_ptr<const File>(std::move(file)));
}

std::uint64_t ProgramText::Size() const {
  return held_ ? held_->size() : file_->size;
}

platform::Result<std::optional<std::uint64_t>> ProgramReader::Read(std::uint64_t offset,
                                                                   std::string &line) {
  line.clear();
  const std::uint64_t size = text_.Size();
  if (offset >= size) {
    return std::optional<std::uint64_t>{};
  }
  for (std::uint64_t at = offset;;) {
    std::string_view rest;
    if (text_.held_) {
      rest = std::string_view(*text_.held_).substr(at);
    } else {
      if (at < windowAt_ || at >= windowAt_ + windowSize_) {
        if (auto loaded = Load(at); !loaded) {
          return platform::Failure{loaded.why()};
        }
      }
      rest = std::string_view(window_->data() + (at - windowAt_), windowSize_ - (at - windowAt_));
    }
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::size_t room = kMaxLineLength + 1 - std::min(line.size(), kMaxLineLength + 1);
    line.append(rest.substr(0, std::min(end, room)));
    at += end;
    if (end < rest.size()) {
      return std::optional<std::uint64_t>(at + 1);
    }
    if (at >= size) {
      return std::optional<std::uint64_t>(at);
    }
  }
}

platform::Result<> ProgramReader::Load(std::uint64_t offset) {
  const ProgramText::File &file = *text_.file_;
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) {
    return Cannot("read", file.name);
  }
  if (static_cast<std::uint64_t>(info.st_size) != file.size || !Same(info.st_mtim, file.modified)) {
    return platform::Failure{file.name + " changed while it was read: give it again once it is "
                                         "written"};
  }
  if (!window_) {
    window_ = std::make_unique<std::array<char, 65536>>();
  }
  ssize_t count = -1;
  do {
    count = ::pread(file.fd.get(), window_->data(), window_->size(), static_cast<off_t>(offset));
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    errno = count == 0 ? EIO : errno; // shorter than it was: cut while it was read
    return Cannot("read", file.name);
  }
  windowAt_ = offset;
  windowSize_ = static_cast<std::uint64_t>(count);
  return {};
}

} // namespace gcode
