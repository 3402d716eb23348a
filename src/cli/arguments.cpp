// arguments.cpp - the command line of kdx620ctl on CLI11. Numbers are taken in decimal only
// and checked against their range before anything runs.
#include "arguments.h"

#include "commands/commands.h"
#include "kdx620_version.h"
#include "lpt/lpt.h"
#include "platform/port_io.h"
#include "platform/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <sstream>

namespace cli {
namespace {

// A decimal integer in [min, max]; CLI11's own conversion would also read 010 as octal.
CLI::Validator DecimalIn(std::int64_t min, std::int64_t max) {
  return {[min, max](std::string &text) -> std::string {
            const auto value = platform::ParseDecimal(text);
            if (!value) {
              return "\"" + text + "\" is not a decimal integer";
            }
            if (*value < min || *value > max) {
              return text + " is out of range " + std::to_string(min) + " to " +
                     std::to_string(max);
            }
            return {};
          },
          "in " + std::to_string(min) + ".." + std::to_string(max)};
}

// lpt1, lpt2, or a hexadecimal address up to 0xffff.
CLI::Validator PortChoice() {
  return {[](std::string &text) -> std::string {
            return commands::ParsePortChoice(text)
                       ? ""
                       : "\"" + text +
                             "\" is neither lpt1, lpt2 nor a hexadecimal address up to 0xffff";
          },
          "lpt1|lpt2|ADDRESS"};
}

std::string FormatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A number in [min, max]; "nan" and "inf" are no durations.
CLI::Validator FiniteIn(double min, double max) {
  return {
      [min, max](std::string &text) -> std::string {
        double value = 0;
        const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || rest != text.data() + text.size() || !std::isfinite(value)) {
          return "\"" + text + "\" is not a number";
        }
        if (value < min || value > max) {
          return "Value " + text + " not in range " + FormatNumber(min) + " to " +
                 FormatNumber(max);
        }
        return {};
      },
      "in " + FormatNumber(min) + ".." + FormatNumber(max)};
}

CLI::Validator PlotFile() {
  return {[](std::string &text) -> std::string {
            const auto endsWith = [&text](std::string_view ending) {
              return text.size() > ending.size() &&
                     text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
            };
            return endsWith(".png") || endsWith(".svg")
                       ? ""
                       : "\"" + text + "\" must end in .png or .svg";
          },
          "FILE.png|FILE.svg"};
}

// Numbers arrive as text, checked by their validator, and are converted once parsing is over.
class Numbers {
public:
  CLI::Option *add(CLI::App &app, const std::string &name, std::int32_t &target, std::int64_t min,
                   std::int64_t max, const std::string &help) {
    auto &binding = bindings_.emplace_back(Binding{{}, &target});
    CLI::Option *option =
        app.add_option(name, binding.text, help)->check(DecimalIn(min, max))->type_name("INT");
    if (name.rfind('-', 0) == 0) {
      option->default_str(std::to_string(target));
    } else {
      option->required();
    }
    return option;
  }
  void convert() {
    for (const auto &binding : bindings_) {
      if (const auto value = platform::ParseDecimal(binding.text)) {
        *binding.target = static_cast<std::int32_t>(*value);
      }
    }
  }

private:
  struct Binding {
    std::string text;
    std::int32_t *target;
  };
  std::deque<Binding> bindings_;
};

struct Targets {
  GlobalOptions global;
  MoveArgs move;
  HomeArgs home;
  OutputArgs output;
  ProfileArgs profile;
  LatencyArgs latency;
  ScriptArgs script;
  std::string port = "0xdf88";
  bool halfStep = false;
  bool clockDir = false;
  std::string hold = "20";
  std::string homeAxis;
  std::string outputLevel;
  std::string newPort;
  Numbers numbers;
};

void AddMoveNumbers(CLI::App &command, Targets &to, lptt::VektorfahrtRequest &move) {
  to.numbers.add(command, "X", move.xStep, INT32_MIN, INT32_MAX, "steps of x (negative: backward)");
  to.numbers.add(command, "Y", move.yStep, INT32_MIN, INT32_MAX, "steps of y");
  to.numbers.add(command, "Z", move.zStep, INT32_MIN, INT32_MAX, "steps of z");
  to.numbers.add(command, "--start", move.startFreq, 1, lpt::kMaxFreq, "start frequency, steps/s");
  to.numbers.add(command, "--work", move.arbeitsFreq, 1, lpt::kMaxFreq,
                 "working frequency, steps/s");
  to.numbers.add(command, "--ramp", move.rampenLaenge, 0, lpt::kMaxRampMs, "ramp length, ms");
}

void AddGlobalOptions(CLI::App &app, Targets &to) {
  std::vector<std::string> backends;
  for (const auto name : platform::portBackendNames()) {
    backends.emplace_back(name);
  }
  app.add_option("--io", to.global.io, "port backend (default sim, or KDX620_IO)")
      ->check(CLI::IsMember(backends));
  app.add_option("--port", to.port, "lpt1 (0x378), lpt2 (0x278) or a hexadecimal address")
      ->check(PortChoice())
      ->default_str("0xdf88");
  auto *half = app.add_flag("--half", to.halfStep, "half step (default)");
  app.add_flag("--full", to.global.fullStep, "full step")->excludes(half);
  app.add_option("--hold", to.hold, "holding current in % of the running current")
      ->check(CLI::IsMember({"0", "20", "60"}))
      ->default_str("20");
  app.add_flag("--low-active", to.global.lowActive, "the reference input is low-active");
  app.add_flag("--three-lines", to.global.threeLines,
               "the reference input on status lines 5, 6 and 7 (pins 12, 10, 11), not 7 alone");
  app.add_flag("--e1", to.global.waitForE1, "wait for input E1 before each command");
  app.add_flag("--clock-dir", to.clockDir,
               "the board takes clock and direction lines, not phase latches (every command)");
  app.add_flag("--quiet", to.global.quiet, "no progress bar");
}

void AddCommands(CLI::App &app, Targets &to) {
  app.require_subcommand(1, 1);
  app.fallthrough(); // global options may also follow the command

  auto *move = app.add_subcommand("move", "vector move of the three axes with a linear ramp");
  AddMoveNumbers(*move, to, to.move.request);

  auto *home = app.add_subcommand("home", "reference run of an axis, or of all (z, x, then y)");
  home->add_option("AXIS", to.homeAxis, "x, y, z or all")
      ->required()
      ->check(CLI::IsMember({"x", "y", "z", "all"}));
  lptt::ReferenzfahrtRequest &run = to.home.request;
  to.numbers.add(*home, "--start", run.startFreq, 1, lpt::kMaxFreq, "start frequency, steps/s");
  to.numbers.add(*home, "--ref-freq", run.refFreq, 1, lpt::kMaxFreq,
                 "reference frequency, steps/s");
  to.numbers.add(*home, "--ref-offset", run.refOffset, INT32_MIN, INT32_MAX,
                 "steps beyond the switch's release point");
  to.numbers.add(*home, "--ramp", run.rampenLaenge, 0, lpt::kMaxRampMs, "ramp length, ms");

  auto *output = app.add_subcommand("output", "sets (high) or resets (low) pin 14");
  output->add_option("LEVEL", to.outputLevel, "set or reset")
      ->required()
      ->check(CLI::IsMember({"set", "reset"}));

  app.add_subcommand("inputs", "shows E1, the reference input and each status line");

  auto *port = app.add_subcommand("port", "another port, its board configured as at the start-up");
  port->add_option("PORT", to.newPort, "lpt1 (0x378), lpt2 (0x278) or a hexadecimal address")
      ->required()
      ->check(PortChoice());

  auto *profile = app.add_subcommand("profile", "the planned move, without hardware");
  AddMoveNumbers(*profile, to, to.profile.move.request);
  profile->add_option("--plot", to.profile.plotFile, "frequency over step and over time")
      ->check(PlotFile());
  profile->add_flag("--run", to.profile.run,
                    "also run it on the simulated board and plot the measured steps");

  auto *latency = app.add_subcommand("latency", "busy-wait overshoot at the worker's priority");
  latency->add_option("--seconds", to.latency.seconds, "how long to measure")
      ->check(FiniteIn(0.1, 3600.0))
      ->default_str("10");

  auto *script = app.add_subcommand("script", "runs commands from a file, one per line");
  script->add_option("FILE", to.script.file, "the file, or - for standard input")->required();
}

// The board's output mode, which is global, in the command's requests.
void ApplyOutputMode(Invocation &invocation) {
  const platform::OutputMode mode = invocation.global.outputMode;
  std::visit(
      [mode](auto &args) {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, MoveArgs> || std::is_same_v<Args, HomeArgs>) {
          args.request.outputMode = mode;
        } else if constexpr (std::is_same_v<Args, ProfileArgs>) {
          args.move.request.outputMode = mode;
        }
      },
      invocation.command);
}

// The invocation that the parsed `app` names.
Invocation Collect(CLI::App &app, Targets &to) {
  to.numbers.convert();
  Invocation invocation;
  invocation.global = to.global;
  invocation.global.port = commands::ParsePortChoice(to.port).value_or(commands::PortChoice{});
  invocation.global.holdLevelItem = to.hold == "0" ? 0 : to.hold == "60" ? 2 : 1;
  invocation.global.outputMode =
      to.clockDir ? platform::OutputMode::clockDirection : platform::OutputMode::phaseLatches;

  const std::string name = app.get_subcommands().front()->get_name();
  if (name == "move") {
    invocation.command = to.move;
  } else if (name == "home") {
    to.home.axis = to.homeAxis == "all" ? 'a' : to.homeAxis.front();
    invocation.command = to.home;
  } else if (name == "output") {
    invocation.command = OutputArgs{to.outputLevel == "set"};
  } else if (name == "inputs") {
    invocation.command = InputsArgs{};
  } else if (name == "port") {
    invocation.command =
        PortArgs{commands::ParsePortChoice(to.newPort).value_or(commands::PortChoice{})};
  } else if (name == "profile") {
    invocation.command = to.profile;
  } else if (name == "latency") {
    invocation.command = to.latency;
  } else {
    invocation.command = to.script;
  }
  ApplyOutputMode(invocation);
  return invocation;
}

std::string CommandNames(const CLI::App &app) {
  std::string names;
  for (const CLI::App *command : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  return names;
}

// CLI11 lists extra arguments last first; the operator wrote them the other way round.
std::string UnexpectedArguments(const std::vector<std::string> &extras) {
  std::string text = extras.size() == 1 ? "The following argument was not expected:"
                                        : "The following arguments were not expected:";
  for (const auto &extra : extras) {
    text += " " + extra;
  }
  return text + "\nRun with --help for more information.\n";
}

Parsed ParseWith(CLI::App &app, Targets &to, std::vector<std::string> arguments) {
  std::reverse(arguments.begin(), arguments.end()); // CLI11 takes them last first
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError &error) {
    if (app.get_subcommands().empty() && !app.remaining().empty() &&
        dynamic_cast<const CLI::RequiredError *>(&error)) {
      return {std::nullopt,
              "unknown command \"" + app.remaining().front() +
                  "\" (commands: " + CommandNames(app) + ")\n",
              2};
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&error)) {
      return {std::nullopt, UnexpectedArguments(app.remaining(true)), 2};
    }
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(error, out, err);
    return {std::nullopt, out.str() + err.str(), code == 0 ? 0 : 2};
  }
  return {Collect(app, to), {}, 0};
}

} // namespace

Parsed ParseArguments(const std::vector<std::string> &arguments) {
  CLI::App app{"kdx620ctl - the operator's commands of kdx620 without a window", "kdx620ctl"};
  app.set_version_flag("--version", "kdx620ctl " KDX620_VERSION);
  Targets to;
  AddGlobalOptions(app, to);
  AddCommands(app, to);
  return ParseWith(app, to, arguments);
}

Parsed ParseScriptLine(const std::string &line, const GlobalOptions &global) {
  CLI::App app{"a command of a kdx620ctl script", "script line"};
  Targets to;
  AddCommands(app, to);
  std::istringstream words(line);
  std::vector<std::string> arguments;
  for (std::string word; words >> word;) {
    arguments.push_back(word);
  }
  Parsed parsed = ParseWith(app, to, arguments);
  if (parsed.invocation) {
    parsed.invocation->global = global;
    ApplyOutputMode(*parsed.invocation);
  }
  return parsed;
}

bool UsesTheBoard(const CommandArgs &command) {
  return !std::holds_alternative<ProfileArgs>(command) &&
         !std::holds_alternative<LatencyArgs>(command);
}

} // namespace cli
