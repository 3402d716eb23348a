// serve.cpp - the pseudo-terminal, its link, and the loop that carries bytes between a
// sender and the grbl link: one thread, never blocked by a sender that does not read.
#include "grbl/serve.h"

#include "grbl/link.h"

#include "commands/stop_signals.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace grbl {
namespace {

namespace fs = std::filesystem;

constexpr int kConnectLookMs = 50; // how often a port with no sender is looked at
constexpr int kStreamLookMs = 5;   // how often a stream's room is looked at
constexpr std::size_t kReadBytes = 4096;

// The pseudo-terminal's master side, and the name of the side a sender opens.
// What went wrong, for the operator: "kdx620ctl: serve: ..." on stderr.
void Complain(const std::string &text) {
  std::fprintf(stderr, "kdx620ctl: %s\n", text.c_str());
}

struct Terminal {
  int master = -1;
  std::string name;
};

// What a sender opens: the link, and the terminal it leads to now (a fresh one for each sender).
struct Port {
  Terminal terminal;
  fs::path link;
};

// Opens a pseudo-terminal in raw mode (no echo, no line editing: every byte as it was written),
// whose sender side only its owner may open.
std::optional<Terminal> OpenTerminal() {
  Terminal terminal;
  terminal.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal.master < 0 || ::grantpt(terminal.master) != 0 || ::unlockpt(terminal.master) != 0) {
    Complain(std::string("serve: cannot open a pseudo-terminal: ") + std::strerror(errno));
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
    Complain("serve: cannot set up " + terminal.name + ": " + std::strerror(errno));
    ::close(terminal.master);
    return std::nullopt;
  }
  return terminal;
}

// Points `link` at `target` in one step, a fresh link renamed over the old one, so that a sender
// never finds it missing or half made.
bool PointLink(const fs::path &link, const std::string &target) {
  const fs::path fresh = link.string() + ".new";
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(fresh, error))) {
    fs::remove(fresh, error); // left by a run that did not end
  }
  fs::create_symlink(target, fresh, error);
  if (!error) {
    fs::rename(fresh, link, error);
  }
  if (error) {
    Complain("serve: cannot make the link " + link.string() + ": " + error.message());
    return false;
  }
  return true;
}

// Makes `link` a symbolic link to `target`, replacing an old link (a run that did not end), never
// a file; its folder is made, owner-only, when missing.
bool MakeLink(const fs::path &link, const std::string &target) {
  std::error_code error;
  if (link.has_parent_path() && !fs::exists(link.parent_path(), error)) {
    fs::create_directories(link.parent_path(), error);
    fs::permissions(link.parent_path(), fs::perms::owner_all, error);
  }
  const fs::file_status status = fs::symlink_status(link, error);
  if (fs::exists(status) && !fs::is_symlink(status)) {
    Complain("serve: " + link.string() + " exists and is no link: give another with --link");
    return false;
  }
  return PointLink(link, target);
}

// Whether `link` is still a link to `target` (another run or a user may have put something else
// there since).
bool LeadsTo(const fs::path &link, const std::string &target) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(link, error)) && fs::read_symlink(link, error) == target;
}

// Removes the link when it still leads to this run's terminal.
void RemoveLink(const fs::path &link, const std::string &target) {
  if (LeadsTo(link, target)) {
    std::error_code error;
    fs::remove(link, error);
  }
}

// Whether no sender holds the port open (the master then reads as hung up).
bool NoSender(int master) {
  pollfd look{master, 0, 0};
  return ::poll(&look, 1, 0) > 0 && (look.revents & POLLHUP) != 0;
}

// Keeps every other sender out while one has the port: their opens fail with EBUSY (a process
// with CAP_SYS_ADMIN excepted). The terminal stays so after its last close, so the next sender
// gets a fresh one (Renew).
void KeepOthersOut(const Terminal &terminal) {
  const int side = ::open(terminal.name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (side < 0 || ::ioctl(side, TIOCEXCL) != 0) {
    Complain("serve: cannot keep other senders out of " + terminal.name + ": " + std::strerror(errno));
  }
  if (side >= 0) {
    ::close(side);
  }
}

// A fresh terminal in place of the one the sender closed, and the link pointed at it; false when
// none could be had (the old one is kept).
bool Renew(Port &port) {
  if (!LeadsTo(port.link, port.terminal.name)) {
    Complain("serve: " + port.link.string() +
         " no longer leads to this serve's terminal: something "
         "else took its place, which serve leaves alone");
    return false;
  }
  std::optional<Terminal> fresh = OpenTerminal();
  if (!fresh || !PointLink(port.link, fresh->name)) {
    if (fresh) {
      ::close(fresh->master);
    }
    return false;
  }
  ::close(port.terminal.master);
  port.terminal = std::move(*fresh);
  return true;
}

// A line for the operator on the terminal serve runs on.
void Say(const char *text) {
  std::printf("serve: %s\n", text);
  std::fflush(stdout);
}

// Writes what the link has to say as far as the sender takes it now; the room each write makes
// lets lines that waited for it go on, whose answers are written in turn.
void WriteOut(int master, Link &link) {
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
bool ReadIn(int master, Link &link) {
  char bytes[kReadBytes];
  const ssize_t count = ::read(master, bytes, sizeof bytes);
  if (count > 0) {
    link.receive(std::string_view(bytes, static_cast<std::size_t>(count)));
    return true;
  }
  return count < 0 && (errno == EAGAIN || errno == EINTR);
}

// The loop: a sender's bytes, the controller's events and the stop signals, until a stop signal
// has braked what ran; false when it ended for want of a terminal for the next sender.
bool Serve(Port &port, Link &link, machine::Controller &controller) {
  bool stopping = false;
  bool terminalLost = false;
  for (;;) {
    if ((commands::StopSignal() != 0 || terminalLost) && !stopping) {
      stopping = true;
      link.stop();
    }
    if (stopping && link.standing()) {
      return !terminalLost;
    }
    const int master = port.terminal.master;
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
      commands::DrainStopSignals();
    }
    if (looks[0].revents != 0) {
      link.takeEvents();
    }
    if (!link.connected()) {
      if (!stopping && !NoSender(master)) {
        KeepOthersOut(port.terminal);
        link.connect();
        Say("a sender opened the port");
      }
    } else if (((looks[2].revents & POLLIN) != 0 && !stopping && !ReadIn(master, link)) ||
               (looks[2].revents & (POLLHUP | POLLERR)) != 0) {
      link.disconnect();
      terminalLost = !Renew(port); // before the word, so that the next sender finds the new one
      Say(terminalLost
              ? "the sender closed the port; no terminal for the next one: serve ends"
              : "the sender closed the port; what ran holds until a sender resumes it (~)");
    }
    link.proceed();
    if (link.connected()) {
      WriteOut(port.terminal.master, link);
    }
  }
}

} // namespace

std::optional<std::string> DefaultLink() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    return std::nullopt;
  }
  return (fs::path(runtime) / "kdx620" / "ttyGRBL").string();
}

bool ServeSenders(machine::Controller &controller, const std::string &link) {
  std::optional<Terminal> terminal = OpenTerminal();
  if (!terminal) {
    return false;
  }
  Port port{std::move(*terminal), link};
  if (!MakeLink(port.link, port.terminal.name)) {
    ::close(port.terminal.master);
    return false;
  }
  std::printf("serving grbl 1.1 on %s (%s); Ctrl-C ends\n", link.c_str(),
              port.terminal.name.c_str());
  std::fflush(stdout);
  platform::probeRealTime(); // before the controller's worker asks for it
  bool served = false;
  {
    Link grbl(controller);
    served = Serve(port, grbl, controller);
    const Link::Tally tally = grbl.tally();
    std::printf("serve: %llu G-code blocks in %llu streams; the path came to rest for want of "
                "blocks %llu times\n",
                static_cast<unsigned long long>(tally.blocks),
                static_cast<unsigned long long>(tally.streams),
                static_cast<unsigned long long>(tally.dryRuns));
  }
  RemoveLink(port.link, port.terminal.name);
  ::close(port.terminal.master);
  return served;
}

} // namespace grbl
