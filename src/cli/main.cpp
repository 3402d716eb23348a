// main.cpp - kdx620ctl: kdx620's operator commands without a window, for scripts, headless
// machines and tuning.
#include "arguments.h"
#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Output that did not all arrive (a full disk, > /dev/full) makes the command a failure.
int CheckedOutput(int code) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "kdx620ctl: cannot write the output: %s\n", std::strerror(errno));
    return code == cli::kExitOk ? cli::kExitFailure : code;
  }
  return code;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const cli::Parsed parsed = cli::ParseArguments(arguments);
  if (!parsed.invocation) {
    std::fputs(parsed.text.c_str(), parsed.exitCode == 0 ? stdout : stderr);
    return CheckedOutput(parsed.exitCode);
  }
  return CheckedOutput(cli::Run(*parsed.invocation));
}
