// grbl_serve.cpp - the pseudo-terminal, its link, and the loop that carries bytes between a
// sender and the grbl link: one thread, never blocked by a sender that does not read.
#include "grbl_serve.h"

#include "grbl_link.h"
#include "machine_commands.h"
#include "run.h"
#include "session.h"

#include "commands/stop_signals.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr int kConnectLookMs = 50; // how often a port with no sender is looked at
constexpr int kStreamLookMs = 5;   // how often a stream's room is looked at
constexpr std::size_t kReadBytes = 4096;

// The pseudo-terminal's master side, and the name of the side a sender opens.
struct Terminal {
  int master = -1;
  std::string name;
};

// Opens a pseudo-terminal in raw mode (no echo, no line editing: every byte as it was written),
// whose sender side only its owner may open.
std::optional<Terminal> OpenTerminal() {
  Terminal terminal;
  terminal.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal.master < 0 || ::grantpt(terminal.master) != 0 || ::unlockpt(terminal.master) != 0) {
    Tell(std::string("serve: cannot open a pseudo-terminal: ") + std::strerror(errno));
    return std::nullopt;
  }
  terminal.name = ::ptsname(terminal.master);
  const int side = ::open(terminal.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  const bool set = side >= 0 && ::tcgetattr(side, &settings) == 0 &&
                   (::cfmakeraw(&settings), ::tcsetattr(side, TCSANOW, &settings) == 0) &&
                   ::fchmod(side, S_IRUSR | S_IWUSR) == 0;
  if (side >= 0) {
    ::close(side);
  }
  if (!set) {
    Tell("serve: cannot set up " + terminal.name + ": " + std::strerror(errno));
    ::close(terminal.master);
    return std::nullopt;
  }
  return terminal;
}

// Makes `link` a symbolic link to `target`, replacing an old link (a run that did not end), never
// a file; its folder is made, owner-only, when missing.
bool MakeLink(const fs::path &link, const std::string &target) {
  std::error_code error;
  if (link.has_parent_path() && !fs::exists(link.parent_path(), error)) {
    fs::create_directories(link.parent_path(), error);
    fs::permissions(link.parent_path(), fs::perms::owner_all, error);
  }
  if (fs::is_symlink(fs::symlink_status(link, error))) {
    fs::remove(link, error);
  } else if (fs::exists(fs::symlink_status(link, error))) {
    Tell("serve: " + link.string() + " exists and is no link: give another with --link");
    return false;
  }
  fs::create_symlink(target, link, error);
  if (error) {
    Tell("serve: cannot make the link " + link.string() + ": " + error.message());
    return false;
  }
  return true;
}

// Removes the link when it still leads to this run's terminal.
void RemoveLink(const fs::path &link, const std::string &target) {
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(link, error)) && fs::read_symlink(link, error) == target) {
    fs::remove(link, error);
  }
}

// Whether no sender holds the port open (the master then reads as hung up).
bool NoSender(int master) {
  pollfd look{master, 0, 0};
  return ::poll(&look, 1, 0) > 0 && (look.revents & POLLHUP) != 0;
}

// A line for the operator on the terminal serve runs on.
void Say(const char *text) {
  std::printf("serve: %s\n", text);
  std::fflush(stdout);
}

// Writes what the link has to say as far as the sender takes it now; the room each write makes
// lets lines that waited for it go on, whose answers are written in turn.
void WriteOut(int master, grbl::Link &link) {
  std::string &output = link.output();
  while (!output.empty()) {
    const ssize_t written = ::write(master, output.data(), output.size());
    if (written <= 0) {
      return; // full (the sender does not read) or gone: the rest waits
    }
    output.erase(0, static_cast<std::size_t>(written));
    link.proceed();
  }
}

// Reads what the sender wrote; false when the sender has gone.
bool ReadIn(int master, grbl::Link &link) {
  char bytes[kReadBytes];
  const ssize_t count = ::read(master, bytes, sizeof bytes);
  if (count > 0) {
    link.receive(std::string_view(bytes, static_cast<std::size_t>(count)));
    return true;
  }
  return count < 0 && (errno == EAGAIN || errno == EINTR);
}

// The loop: a sender's bytes, the controller's events and the stop signals, until a stop signal
// has braked what ran.
void Serve(int master, grbl::Link &link, machine::Controller &controller) {
  bool stopping = false;
  for (;;) {
    if (commands::StopSignal() != 0 && !stopping) {
      stopping = true;
      link.stop();
    }
    if (stopping && link.standing()) {
      return;
    }
    // Stopping, nothing more is read: a sender's bytes would only wake the loop again at once.
    const auto wanted =
        static_cast<short>((stopping ? 0 : POLLIN) | (link.output().empty() ? 0 : POLLOUT));
    pollfd looks[3] = {{controller.eventDescriptor(), POLLIN, 0},
                       {commands::StopSignalDescriptor(), POLLIN, 0},
                       {master, wanted, 0}};
    // Output that waits is tried again now and then, whatever poll says of the pseudo-terminal:
    // a sender that reads at last must get it.
    const bool looksAgain = link.needsLooks() || !link.output().empty();
    const int timeout = !link.connected() ? kConnectLookMs : looksAgain ? kStreamLookMs : -1;
    ::poll(looks, link.connected() ? 3 : 2, timeout);
    if (looks[1].revents != 0) {
      DrainStopSignals();
    }
    if (looks[0].revents != 0) {
      link.takeEvents();
    }
    if (!link.connected()) {
      if (!stopping && !NoSender(master)) {
        ::tcflush(master, TCOFLUSH); // what the last sender left unread
        link.connect();
        Say("a sender opened the port");
      }
    } else if (((looks[2].revents & POLLIN) != 0 && !stopping && !ReadIn(master, link)) ||
               (looks[2].revents & (POLLHUP | POLLERR)) != 0) {
      link.disconnect();
      Say("the sender closed the port; what ran holds until a sender resumes it (~)");
    }
    link.proceed();
    if (link.connected()) {
      WriteOut(master, link);
    }
  }
}

} // namespace

std::optional<std::string> DefaultGrblLink() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    return std::nullopt;
  }
  return (fs::path(runtime) / "kdx620" / "ttyGRBL").string();
}

int RunServe(Session &session, const ServeArgs &args) {
  if (!HasMachine(session, "serve")) {
    return kExitUsage;
  }
  const std::optional<std::string> link = args.link ? args.link : DefaultGrblLink();
  if (!link) {
    Tell("serve: XDG_RUNTIME_DIR is not set: give the link's path with --link PATH");
    return kExitUsage;
  }
  const std::optional<Terminal> terminal = OpenTerminal();
  if (!terminal) {
    return kExitFailure;
  }
  if (!MakeLink(*link, terminal->name)) {
    ::close(terminal->master);
    return kExitFailure;
  }
  std::printf("serving grbl 1.1 on %s (%s); Ctrl-C ends\n", link->c_str(), terminal->name.c_str());
  std::fflush(stdout);
  platform::probeRealTime(); // before the controller's worker asks for it
  {
    grbl::Link grbl(session.controller());
    Serve(terminal->master, grbl, session.controller());
    const grbl::Link::Tally tally = grbl.tally();
    std::printf("serve: %llu G-code blocks in %llu streams; the path came to rest for want of "
                "blocks %llu times\n",
                static_cast<unsigned long long>(tally.blocks),
                static_cast<unsigned long long>(tally.streams),
                static_cast<unsigned long long>(tally.dryRuns));
  }
  RemoveLink(*link, terminal->name);
  ::close(terminal->master);
  return kExitOk;
}

} // namespace cli
