// kdx620ctl_run.h - runs the kdx620ctl program as an operator or a script would, with the
// environment, streams and signals a test gives it, and reads what it and its board wrote.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kdx620::test {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Where a run's streams go, and what it may use.
struct Streams {
  std::string stdoutPath;      // a file (such as /dev/full) in place of the pipe
  bool stderrTerminal = false; // stderr on a pseudo-terminal, as an operator's
  long addressSpaceKb = 0;     // a limit on the program's memory (ulimit -v), 0 for none
  std::string stdinPath = {};  // a file the program reads as its standard input
};

#ifdef KDX620_SANITIZED
inline constexpr bool kAddressSpaceCappable = false; // the sanitizers' shadow memory needs it all
#else
inline constexpr bool kAddressSpaceCappable = true;
#endif

// The kdx620ctl to run: KDX620CTL_PROGRAM from the environment (a copy that a long soak keeps
// while the build changes), else the one the build made.
inline std::string Kdx620ctlPath() {
  const char *named = std::getenv("KDX620CTL_PROGRAM");
  return named != nullptr && *named != '\0' ? named : KDX620CTL;
}

// The pointers posix_spawn takes: each of `words`, then a null (`words` must outlive them).
inline std::vector<char *> NullTerminated(std::vector<std::string> &words) {
  std::vector<char *> pointers;
  for (auto &word : words) {
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// What every run's environment holds: normal priority, the simulated board, then `environment`.
inline std::vector<std::string> RunEnvironment(const std::vector<std::string> &environment) {
  std::vector<std::string> variables = {"KDX620_PRIORITY=normal", "KDX620_IO=sim"};
  variables.insert(variables.end(), environment.begin(), environment.end());
  return variables;
}

// Runs kdx620ctl (Kdx620ctlPath) with `arguments` and the environment given
// (NAME=value); a test may signal it, watch it stop and continue it; collects what it wrote.
class Program {
public:
  Program(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
          const Streams &streams = {}) {
    std::vector<std::string> words = {Kdx620ctlPath()};
    if (kAddressSpaceCappable && streams.addressSpaceKb > 0) {
      words = {"/bin/sh", "-c",
               "ulimit -v " + std::to_string(streams.addressSpaceKb) + " && exec \"$0\" \"$@\"",
               Kdx620ctlPath()};
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv = NullTerminated(words);
    std::vector<std::string> variables = RunEnvironment(environment);
    std::vector<char *> envp = NullTerminated(variables);
    ::pipe(out_);
    OpenErrorStream(streams.stderrTerminal);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.stdoutPath.empty()) {
      posix_spawn_file_actions_adddup2(&actions, out_[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.stdoutPath.c_str(),
                                       O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, err_[1], STDERR_FILENO);
    if (!streams.stdinPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams.stdinPath.c_str(), O_RDONLY,
                                       0);
    }
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_[1]);
    ::close(err_[1]);
  }

  void interrupt(int signal = SIGINT) const { ::kill(pid_, signal); }

  // Waits until the program catches `signal` (its handler is installed), so that a signal sent
  // then is the program's to handle, however slowly it started.
  void waitUntilItCatches(int signal) const {
    const std::string status = "/proc/" + std::to_string(pid_) + "/status";
    for (;;) {
      std::ifstream file(status);
      std::string line;
      while (std::getline(file, line)) {
        if (line.rfind("SigCgt:", 0) == 0 &&
            ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1U) != 0) {
          return;
        }
      }
      if (!file.is_open() && !std::ifstream(status).is_open()) {
        return; // the program is gone
      }
      std::this_thread::yield();
    }
  }

  // Waits until the program has stopped itself (as after Ctrl-Z); false if it ended instead.
  bool waitUntilStopped() {
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
      ended_ = status;
      return false;
    }
    return true;
  }

  // Reads the program's standard output until `text` has come, while it runs; false when it
  // ended first or a minute passed (a failure guard). What it read stays for finish().
  bool waitForOutput(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (early_.find(text) == std::string::npos) {
      pollfd readable{out_[0], POLLIN, 0};
      char buffer[4096];
      const ssize_t count =
          ::poll(&readable, 1, 100) > 0 ? ::read(out_[0], buffer, sizeof buffer) : -1;
      if (count == 0 || std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      early_.append(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
    }
    return true;
  }

  Outcome finish() {
    Outcome outcome;
    std::thread errReader([&] { outcome.err = Drain(err_[0]); });
    outcome.out = early_ + Drain(out_[0]);
    errReader.join();
    int status = ended_.value_or(0);
    if (!ended_) {
      ::waitpid(pid_, &status, 0);
    }
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }

private:
  // A pipe, or a pseudo-terminal whose other end the program gets.
  void OpenErrorStream(bool terminal) {
    if (!terminal) {
      ::pipe(err_);
      return;
    }
    err_[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(err_[0]);
    ::unlockpt(err_[0]);
    err_[1] = ::open(::ptsname(err_[0]), O_RDWR | O_NOCTTY);
  }

  // Reads until the writer is gone (a pseudo-terminal then fails with EIO).
  static std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  }

  pid_t pid_ = -1;
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  std::optional<int> ended_;
  std::string early_; // standard output read while the program ran
};

// kdx620ctl on a pseudo-terminal, as an operator at a keyboard runs it: keys typed in, the
// screen read until what a test waits for shows (a generous bound turns a hang into a failure).
class TerminalProgram {
public:
  TerminalProgram(const std::vector<std::string> &arguments,
                  const std::vector<std::string> &environment) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    const std::string slave = ::ptsname(master_);
    std::vector<std::string> words = {Kdx620ctlPath()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv = NullTerminated(words);
    std::vector<std::string> variables = RunEnvironment(environment);
    std::vector<char *> envp = NullTerminated(variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    // A session of its own, so that the terminal becomes its controlling one (/dev/tty), as an
    // operator's shell gives it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TerminalProgram() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  TerminalProgram(const TerminalProgram &) = delete;
  TerminalProgram &operator=(const TerminalProgram &) = delete;

  void type(const std::string &keys) const { ::write(master_, keys.data(), keys.size()); }

  // Reads the screen until `text` shows after what was read before; false when the program ended
  // or a minute passed first. What the screen showed up to and with it is kept in `seen()`.
  bool waitFor(const std::string &text) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      if (const auto at = screen_.find(text, from_); at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      pollfd look{master_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > giveUp || ::poll(&look, 1, 1000) < 0) {
        return false;
      }
      char buffer[4096];
      const ssize_t n = look.revents != 0 ? ::read(master_, buffer, sizeof buffer) : 0;
      if (n < 0 || (n == 0 && look.revents != 0)) {
        return false; // the program is gone
      }
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string &seen() const { return screen_; }
  // The end of the screen, for a failure's message.
  std::string tail() const {
    return screen_.substr(screen_.size() - std::min<std::size_t>(screen_.size(), 600));
  }

  // The exit code, once the program ended; reads the rest of its screen.
  int finish() {
    while (waitFor("\x01never")) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL); // it hung: a failure the exit code shows
      ::waitpid(pid_, &status, 0);
    }
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string screen_;
  std::size_t from_ = 0;
};

inline Outcome RunProgram(const std::vector<std::string> &arguments,
                          const std::vector<std::string> &environment = {},
                          const Streams &streams = {}) {
  return Program(arguments, environment, streams).finish();
}

inline std::string LastLine(const std::string &text) {
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The machine of the command tests: 80 steps/mm, a travel of 0 to 200 mm on x and y and 0 to 50
// on z, home at 0, rapids at 6000 mm/min; `extraMotion` ends the [motion] table.
inline std::string MachineText(const std::string &extraMotion = "", int maxFreq = 20000,
                               int startFreq = 4000, const std::string &referenceLines = "single") {
  std::string text = "[board]\nport = \"0xdf88\"\nstep_mode = \"half\"\nholding = 20\n"
                     "output = \"phase\"\nreference = \"high\"\nreference_lines = \"" +
                     referenceLines + "\"\npin14 = \"spindle\"\n";
  for (const char *axis : {"x", "y", "z"}) {
    text += std::string("\n[axis.") + axis + "]\nsteps_per_mm = 80\nmin_mm = 0\nmax_mm = " +
            (std::string(axis) == "z" ? "50" : "200") +
            "\nhome_mm = 0\nstart_freq = " + std::to_string(startFreq) +
            "\nmax_freq = " + std::to_string(maxFreq) + "\n";
  }
  return text +
         "\n[motion]\nrapid_mm_min = 6000\nramp_ms = 20\nref_freq = 8000\n"
         "ref_offset = 25\n" +
         extraMotion;
}

struct Latch {
  double microseconds;
  char axis;
  unsigned pattern;
};

// The latched patterns in a board's log file, in order: "12.5 latch x 2d".
inline std::vector<Latch> Latches(const std::string &logFile) {
  std::ifstream log(logFile);
  std::vector<Latch> latches;
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    double microseconds = 0;
    std::string kind, axis, pattern;
    if (words >> microseconds >> kind >> axis >> pattern && kind == "latch") {
      latches.push_back(
          {microseconds, axis[0], static_cast<unsigned>(std::stoul(pattern, nullptr, 16))});
    }
  }
  return latches;
}

// A pattern that holds: every winding that carries current has a reduced level (not 00).
inline bool Holds(unsigned pattern) {
  return (pattern & 0x03U) != 0 && ((pattern >> 3) & 0x03U) != 0;
}

} // namespace kdx620::test
