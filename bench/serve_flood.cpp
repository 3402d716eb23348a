// serve_flood.cpp - what `kdx620ctl serve` takes in from a sender that writes and does not read:
// the serve process's peak resident set (VmHWM) after 10 MiB and after 40 MiB of newlines, and
// after a sender that checks a program ($C: every line is answered at once) by writing its lines
// for 60 s without reading; that sender then sends `?` and reads: the time until the report
// comes, and until its last line is answered. Every line must get one answer.
//
//   build/bench/serve_flood [--program PATH] [--seconds S]
//
// Each flood runs its own serve on a fresh simulated board, in a folder of its own under /tmp.
#include "flood_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr auto kPatience = std::chrono::minutes(1); // nothing for that long: a failure

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "serve_flood: %s\n", what.c_str());
  std::exit(1);
}

// `kdx620ctl serve` on a fresh simulated board in a folder of its own.
class Serve {
public:
  explicit Serve(const std::string &program) {
    char name[] = "/tmp/kdx620-flood-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      Fail("cannot make a folder in /tmp");
    }
    folder_ = name;
    link_ = (folder_ / "tty").string();
    std::ofstream(folder_ / "machine.toml") << kFloodMachine;
    std::vector<std::string> words = {program, "--machine", (folder_ / "machine.toml").string(),
                                      "serve", "--link",    link_};
    std::vector<std::string> variables = {"KDX620_PRIORITY=normal", "KDX620_IO=sim",
                                          "KDX620_SIM=state=" + (folder_ / "board.json").string(),
                                          "KDX620_STATE_DIR=" + (folder_ / "state").string()};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder_ / "serve.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv = Pointers(words);
    std::vector<char *> envp = Pointers(variables);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      Fail("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = Clock::now() + kPatience;
    while (!fs::is_symlink(link_) && Clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        Fail(program + " serve ended at its start");
      }
      ::usleep(10000); // serve makes the link once it has its pseudo-terminal
    }
  }
  ~Serve() {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Serve(const Serve &) = delete;
  Serve &operator=(const Serve &) = delete;

  const std::string &link() const { return link_; }

  // The serve process's peak resident set so far, in MB.
  double peakMb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long kb = 0;
    while (status >> key) {
      if (key == "VmHWM:" && status >> kb) {
        break;
      }
    }
    return static_cast<double>(kb) / 1000;
  }

private:
  static std::vector<char *> Pointers(std::vector<std::string> &words) {
    std::vector<char *> pointers;
    for (auto &word : words) {
      pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
  }

  fs::path folder_;
  std::string link_;
  pid_t pid_ = -1;
};

// A sender on serve's port: writes whole, reads lines and tells answers apart.
class Sender {
public:
  explicit Sender(const std::string &link)
      : fd_(::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) {
      Fail("cannot open " + link);
    }
  }
  ~Sender() { ::close(fd_); }
  Sender(const Sender &) = delete;
  Sender &operator=(const Sender &) = delete;

  // Writes as much of `bytes` as the port takes by `until`; what was written.
  std::size_t write(std::string_view bytes, Clock::time_point until = Clock::time_point::max()) {
    std::size_t written = 0;
    while (written < bytes.size() && Clock::now() < until) {
      const ssize_t count = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (count > 0) {
        written += static_cast<std::size_t>(count);
        continue;
      }
      pollfd writable{fd_, POLLOUT, 0};
      ::poll(&writable, 1, 100);
    }
    return written;
  }

  // Reads lines until `done` says so for one; false when nothing came for too long.
  template <typename Done> bool readUntil(Done done) {
    for (;;) {
      for (std::size_t end; (end = pending_.find("\r\n", from_)) != std::string::npos;) {
        const std::string_view line(pending_.data() + from_, end - from_);
        from_ = end + 2;
        count(line);
        if (done(line)) {
          return true;
        }
      }
      pending_.erase(0, from_);
      from_ = 0;
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(kPatience / std::chrono::milliseconds(1))) <= 0) {
        return false;
      }
      char bytes[65536];
      const ssize_t count = ::read(fd_, bytes, sizeof bytes);
      pending_.append(bytes, count > 0 ? static_cast<std::size_t>(count) : 0);
    }
  }

  // Reads until `lines` answers (ok or error:N) have come since they were last taken.
  bool readAnswers(std::size_t lines) {
    return answers_ >= lines || readUntil([&](std::string_view) { return answers_ == lines; });
  }

  // The answers read since they were last taken, by kind ("ok", "error:11", ...).
  std::map<std::string, std::size_t> takeAnswers() {
    answers_ = 0;
    return std::exchange(kinds_, {});
  }

private:
  void count(std::string_view line) {
    if (line == "ok" || line.starts_with("error:")) {
      ++answers_;
      ++kinds_[std::string(line)];
    }
  }

  int fd_;
  std::string pending_;
  std::size_t from_ = 0;
  std::size_t answers_ = 0;
  std::map<std::string, std::size_t> kinds_;
};

std::string Described(const std::map<std::string, std::size_t> &kinds) {
  std::string text;
  for (const auto &[kind, count] : kinds) {
    text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  return text.empty() ? "none" : text;
}

void Greeted(Sender &sender) {
  if (!sender.readUntil([](std::string_view line) { return line.starts_with("Grbl 1.1"); })) {
    Fail("no welcome");
  }
}

// `mib` MiB of newlines written without reading; then everything read.
void Newlines(const std::string &program, std::size_t mib) {
  Serve serve(program);
  Sender sender(serve.link());
  Greeted(sender);
  const std::string chunk(kMiB, '\n');
  const auto start = Clock::now();
  for (std::size_t written = 0; written < mib; ++written) {
    sender.write(chunk);
  }
  const double writing = SecondsSince(start);
  const bool all = sender.readAnswers(mib * kMiB);
  std::printf("%zu MiB of newlines: written in %.1f s, answered in %.1f s more; %s%s\n"
              "  serve's peak RSS %.1f MB\n",
              mib, writing, SecondsSince(start) - writing, Described(sender.takeAnswers()).c_str(),
              all ? "" : " (not every line answered)", serve.peakMb());
}

// A G-code line of a program being checked, the `index`th.
std::string CheckedLine(std::size_t index) {
  char line[48];
  std::snprintf(line, sizeof line, "G1 X%zu.%03zu Y%zu.5 F1000\n", index % 200, index % 1000,
                index % 50);
  return line;
}

// Lines of a program checked in $C, written for `seconds` without reading; then `?` and reading.
void UnreadProgram(const std::string &program, int seconds) {
  Serve serve(program);
  Sender sender(serve.link());
  Greeted(sender);
  sender.write("$X\n$C\n");
  if (!sender.readAnswers(2)) {
    Fail("$X and $C not answered");
  }
  sender.takeAnswers();
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::size_t lines = 0;
  std::size_t bytes = 0;
  while (Clock::now() < until) {
    const std::string line = CheckedLine(lines);
    const std::size_t written = sender.write(line, until);
    bytes += written;
    if (written < line.size()) {
      bytes += sender.write(std::string_view(line).substr(written)); // no half line
    }
    ++lines;
  }
  const double peakUnread = serve.peakMb();
  sender.write("?");
  const auto reading = Clock::now();
  const bool reported =
      sender.readUntil([](std::string_view line) { return line.starts_with('<'); });
  const double reportDelay = SecondsSince(reading);
  const bool all = sender.readAnswers(lines);
  std::printf("G-code lines in check mode, unread for %d s: %zu lines, %.1f MB written\n"
              "  serve's peak RSS %.1f MB unread, %.1f MB once all was read\n"
              "  after the first read: the report in %.3f s%s, the last answer in %.1f s; %s%s\n",
              seconds, lines, static_cast<double>(bytes) / 1e6, peakUnread, serve.peakMb(),
              reportDelay, reported ? "" : " (none came)", SecondsSince(reading),
              Described(sender.takeAnswers()).c_str(), all ? "" : " (not every line answered)");
}

} // namespace

int main(int argc, char **argv) {
  std::string program = KDX620CTL;
  int seconds = 60;
  for (int at = 1; at + 1 < argc; at += 2) {
    const std::string_view option = argv[at];
    if (option == "--program") {
      program = argv[at + 1];
    } else if (option == "--seconds") {
      seconds = std::atoi(argv[at + 1]);
    } else {
      Fail("usage: serve_flood [--program PATH] [--seconds S]");
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Newlines(program, 10);
  Newlines(program, 40);
  UnreadProgram(program, seconds);
  return 0;
}
