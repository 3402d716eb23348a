// job_flood.cpp - what `kdx620ctl job` holds of the programs a file or a pipe can bring: the peak
// resident set (ru_maxrss) of the whole command, and its time, for each flood below, checked
// (--dry-run) on the simulated board. A program may be refused at one of its bounds (lines run,
// moves made, a line's length); what counts is that the memory stays flat on the way there.
//
//   build/bench/job_flood
//
// The programs are written into a folder of their own under /tmp, about 100 MB, removed after.
#include "flood_machine.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program written to `file` by `write`, or streamed into the command's standard input.
struct Flood {
  const char *name;
  const char *via; // "file" or "pipe"
  std::function<void(std::ostream &)> write;
};

// The last line the command wrote that says how the check ended, the program's path left out.
std::string Ending(const fs::path &output, const fs::path &program) {
  std::ifstream file(output);
  std::string line;
  std::string ending;
  while (std::getline(file, line)) {
    if (line.rfind("sim:", 0) != 0 && line.rfind("kdx620: real-time", 0) != 0 &&
        line.rfind("extent:", 0) != 0 && line.rfind("end:", 0) != 0) {
      ending = line;
    }
  }
  if (ending.rfind(program.string(), 0) == 0) {
    ending = program.filename().string() + ending.substr(program.string().size());
  }
  return ending;
}

// Runs `job PROGRAM --dry-run` and prints its peak memory and time.
void Measure(const fs::path &folder, const Flood &flood) {
  const bool piped = std::string(flood.via) == "pipe";
  const fs::path program = folder / "program.ngc";
  if (!piped) {
    std::ofstream file(program, std::ios::binary);
    flood.write(file);
  }
  int ends[2] = {-1, -1};
  if (piped && ::pipe(ends) != 0) {
    std::perror("pipe");
    return;
  }
  const std::string machine = (folder / "machine.toml").string();
  const std::string target = piped ? "-" : program.string();
  std::vector<std::string> arguments = {KDX620CTL,   "--machine", machine, "job", target,
                                        "--dry-run", "--here",    "0",     "0",   "0"};
  std::vector<std::string> environment = {"KDX620_STATE_DIR=" + (folder / "state").string(),
                                          "KDX620_SIM=state=" + (folder / "board.json").string(),
                                          "KDX620_PRIORITY=normal"};
  std::vector<char *> argv;
  for (std::string &argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  const fs::path output = folder / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
  }
  const auto began = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "job_flood: cannot start %s\n", argv[0]);
    return;
  }
  if (piped) {
    ::close(ends[0]);
    // A stream into the pipe; the command may refuse the program before it has read it all.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
      std::ofstream pipe("/dev/fd/" + std::to_string(ends[1]), std::ios::binary);
      flood.write(pipe);
    });
    writer.join();
    ::close(ends[1]);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("| %s | %s | %.1f MB | %.2f s | %s |\n", flood.name, flood.via,
              static_cast<double>(usage.ru_maxrss) / 1000.0, seconds,
              Ending(output, program).c_str());
  std::fflush(stdout);
  fs::remove(program);
}

void Lines(std::ostream &out, std::size_t count,
           const std::function<std::string(std::size_t)> &line) {
  for (std::size_t index = 0; index < count; ++index) {
    out << line(index) << '\n';
  }
}

} // namespace

int main() {
  const fs::path folder =
      fs::temp_directory_path() / ("kdx620-job-flood-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "machine.toml") << kFloodMachine;
  const auto empty = [](std::ostream &out) {
    Lines(out, 30'000'000, [](std::size_t) { return std::string(); });
  };
  const auto longLine = [](std::ostream &out) {
    const std::string chunk(1 << 20, 'x');
    out << "G0 X1\n";
    for (int mib = 0; mib < 2048 && out; ++mib) {
      out << chunk;
    }
    out << "\nG0 X2\n";
  };
  const auto chords = [](std::ostream &out) {
    out << "G21 G90 G1 F3000\n";
    Lines(out, 1'500'000, [](std::size_t index) {
      const double angle = static_cast<double>(index) * 0.001;
      char text[48];
      std::snprintf(text, sizeof text, "X%.3f Y%.3f", 20 + 10 * std::cos(angle),
                    20 + 10 * std::sin(angle));
      return std::string(text);
    });
  };
  const auto names = [](std::ostream &out) {
    Lines(out, 200'000, [](std::size_t index) {
      return "#<_p" + std::to_string(index) + ">=" + std::to_string(index);
    });
  };
  const auto pecks = [](std::ostream &out) { out << "G0 Z10\nG83 X1 Y1 R5 Z0 Q0.0000001 F300\n"; };
  const Flood floods[] = {
      {"30 million empty lines", "file", empty},   {"30 million empty lines", "pipe", empty},
      {"a line of 2 GiB", "pipe", longLine},       {"1.5 million chords", "file", chords},
      {"200,000 named parameters", "file", names}, {"a G83 of 50 million pecks", "file", pecks},
  };
  std::printf("| program | read from | peak RSS | time | how the check ended |\n"
              "|---|---|---:|---:|---|\n");
  for (const Flood &flood : floods) {
    Measure(folder, flood);
  }
  fs::remove_all(folder);
  return 0;
}
