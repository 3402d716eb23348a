// arguments.cpp - the command line of kdx620ctl on CLI11. Numbers are taken in decimal only
// and checked against their range before anything runs.
#include "arguments.h"

#include "commands/commands.h"
#include "kdx620_version.h"
#include "lpt/lpt.h"
#include "platform/backend_choice.h"
#include "platform/port_io.h"
#include "platform/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace cli {
namespace {

// A decimal integer in [min, max]; CLI11's own conversion would also read 010 as octal.
CLI::Validator DecimalIn(std::int64_t min, std::int64_t max) {
  // CLI11 counts an empty returned string as a pass and any other string as the error to print.
  // This check and Numbers::convert both read the text with platform::ParseDecimal, so whatever
  // passes here is what convert later reads.
  return {[min, max](std::string &text) -> std::string {
            const auto value = platform::ParseDecimal(text);
            if (!value) {
              return "\"" + text + "\" is not a decimal integer";
            }
            // The bounds are 64-bit, so a target's INT32_MIN..INT32_MAX range is passed through
            // unchanged. This check is what keeps the static_cast in Numbers::convert from
            // dropping bits: "2147483648" for X is refused here.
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

// %g picks the shorter form for the help text and messages: 1e6 prints as "1e+06", 0.001 as
// "0.001", 3600.0 as "3600". 32 bytes hold any double printed this way.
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
        // from_chars takes no leading blanks or '+'. The rest pointer must reach the end, so "5mm"
        // is refused. "nan" and "inf" parse but fail isfinite.
        const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || rest != text.data() + text.size() || !std::isfinite(value)) {
          return "\"" + text + "\" is not a number";
        }
        // "1e7" is a finite number, yet it fails here for the ±1e6 bounds, and the message names
        // them as "-1e+06 to 1e+06".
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
            // The name must be longer than its ending, so ".png" alone is refused. The match is
            // case-sensitive, so "plot.PNG" is refused too.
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

// Numbers arrive as text, checked by their validator, and are converted once parsing is over;
// a target is set only when its option was given.
class Numbers {
public:
  // For an int32 that always has a value. A name starting with '-' is an option and shows the
  // target's present value as its default in help. A positional name (X, Y, Z) is made required
  // instead.
  CLI::Option *add(CLI::App &app, const std::string &name, std::int32_t &target, std::int64_t min,
                   std::int64_t max, const std::string &help) {
    CLI::Option *option = bind(
        app, name, [&target](std::int32_t value) { target = value; }, min, max, help);
    // rfind with position 0 only looks at the start: a starts-with test.
    if (name.rfind('-', 0) == 0) {
      option->default_str(std::to_string(target));
    } else {
      option->required();
    }
    return option;
  }
  // For a setting that may come from elsewhere. The target keeps its nullopt unless convert sets
  // it, so "not given" stays distinguishable from any number.
  CLI::Option *add(CLI::App &app, const std::string &name, std::optional<std::int32_t> &target,
                   std::int64_t min, std::int64_t max, const std::string &help) {
    return bind(
        app, name, [&target](std::int32_t value) { target = value; }, min, max, help);
  }
  // Must run after parsing has filled every binding's text. Collect calls it before copying any
  // command's arguments. Bindings of commands that were not used keep their text empty.
  void convert() {
    for (const auto &binding : bindings_) {
      if (const auto value = platform::ParseDecimal(binding.text)) {
        binding.set(static_cast<std::int32_t>(*value));
      }
    }
  }

private:
  struct Binding {
    std::string text;
    std::function<void(std::int32_t)> set;
  };
  // Each number is parsed by CLI11 into a string and validated there. The setter runs only in
  // convert.
  CLI::Option *bind(CLI::App &app, const std::string &name, std::function<void(std::int32_t)> set,
                    std::int64_t min, std::int64_t max, const std::string &help) {
    // A deque keeps references to earlier elements valid when more are added at the back. CLI11
    // holds a reference to each binding's text, so a vector's reallocation would leave it writing
    // into freed strings.
    auto &binding = bindings_.emplace_back(Binding{{}, std::move(set)});
    return app.add_option(name, binding.text, help)->check(DecimalIn(min, max))->type_name("INT");
  }
  std::deque<Binding> bindings_;
};

// Millimetres as three numbers, finite and within a machine's reach.
void AddMillimetres(CLI::App &command, Millimetres &target, const std::string &what) {
  // One validator, copied into each of the three options: every coordinate lies within ±1e6 mm.
  const auto check = FiniteIn(-1e6, 1e6);
  command.add_option("X", target.x, "x " + what + ", mm")->required()->check(check);
  command.add_option("Y", target.y, "y " + what + ", mm")->required()->check(check);
  command.add_option("Z", target.z, "z " + what + ", mm")->required()->check(check);
}

// A flag and its opposite (--full / --half), for a setting the machine file may also give.
struct FlagPair {
  CLI::Option *on = nullptr;
  CLI::Option *off = nullptr;
  // true for the first flag, false for the second, nothing when neither was given.
  std::optional<bool> value() const {
    // on and off must already be set by AddFlagPair, since both are dereferenced. The off flag
    // excludes the on flag, so at most one has a count and checking on first decides nothing.
    if (on->count() > 0) {
      return true;
    }
    if (off->count() > 0) {
      return false;
    }
    return std::nullopt;
  }
};

// Every destination for one parse. CLI11's options keep references into it, so it must live
// through ParseWith and Collect. ParseArguments and ParseScriptLine keep it on their stack for
// exactly that span.
struct Targets {
  GlobalOptions global;
  MoveArgs move;
  HomeArgs home;
  OutputArgs output;
  ProfileArgs profile;
  LatencyArgs latency;
  GotoArgs gotoArgs;
  StatusArgs status;
  JobArgs job;
  MdiArgs mdi;
  ServeArgs serve;
  ScriptArgs script;
  JogArgs jog;
  ProbeArgs probe;
  InitMachineArgs initMachine;
  std::string machineKind = "router";
  std::string probeAxis;
  std::vector<std::string> zeroWords;
  std::string jogAxis;
  std::optional<double> jogFeed;
  std::string port;
  std::string hold;
  FlagPair fullStep, lowActive, threeLines, clockDir;
  std::string homeAxis;
  std::string outputLevel;
  std::string newPort;
  std::optional<double> feed;
  std::vector<double> here;
  std::vector<double> mdiHere;
  Numbers numbers;
};

// Used for both move and profile, each with its own request. The --start, --work and --ramp help
// shows the request's present values as defaults, through Numbers::add.
void AddMoveNumbers(CLI::App &command, Targets &to, lptt::VektorfahrtRequest &move) {
  to.numbers.add(command, "X", move.xStep, INT32_MIN, INT32_MAX, "steps of x (negative: backward)");
  to.numbers.add(command, "Y", move.yStep, INT32_MIN, INT32_MAX, "steps of y");
  to.numbers.add(command, "Z", move.zStep, INT32_MIN, INT32_MAX, "steps of z");
  // A start or working frequency of 0 is refused. The ramp may be 0 ms.
  to.numbers.add(command, "--start", move.startFreq, 1, lpt::kMaxFreq, "start frequency, steps/s");
  to.numbers.add(command, "--work", move.arbeitsFreq, 1, lpt::kMaxFreq,
                 "working frequency, steps/s");
  to.numbers.add(command, "--ramp", move.rampenLaenge, 0, lpt::kMaxRampMs, "ramp length, ms");
}

// Two flags that exclude each other: the first sets the setting, the second clears it.
FlagPair AddFlagPair(CLI::App &app, const std::string &on, const std::string &onHelp,
                     const std::string &off, const std::string &offHelp) {
  FlagPair pair;
  pair.on = app.add_flag(on, onHelp);
  // excludes turns giving both flags into a parse error rather than letting one of them win
  // silently.
  pair.off = app.add_flag(off, offHelp)->excludes(pair.on);
  return pair;
}

// Registered only on ParseArguments' app. Script lines get none of these options, and
// ParseScriptLine gives each line the script's own global options.
void AddGlobalOptions(CLI::App &app, Targets &to) {
  std::vector<std::string> backends;
  for (const auto name : platform::portBackendNames()) {
    backends.emplace_back(name);
  }
  // Only a name listed by portBackendNames is accepted.
  app.add_option("--io", to.global.io, "port backend (default sim, or KDX620_IO)")
      ->check(CLI::IsMember(backends));
  app.add_option("--machine", to.global.machineFile,
                 "the machine file (TOML; default KDX620_MACHINE, or the user's "
                 "kdx620/machine.toml); the options below win over it");
  app.add_option("--port", to.port, "lpt1 (0x378), lpt2 (0x278) or a hexadecimal address")
      ->check(PortChoice())
      ->default_str("0xdf88");
  to.fullStep = AddFlagPair(app, "--full", "full step", "--half", "half step (default)");
  std::vector<std::string> holdings;
  holdings.reserve(commands::kHoldingPercents.size());
  // --hold accepts exactly these percent texts. std::stoi in BoardOptionsOf therefore only ever
  // sees one of them.
  for (const int percent : commands::kHoldingPercents) {
    holdings.push_back(std::to_string(percent));
  }
  app.add_option("--hold", to.hold, "holding current in % of the running current")
      ->check(CLI::IsMember(holdings))
      ->default_str(std::to_string(commands::HoldingPercentOf(commands::kDefaultHoldingItem)));
  to.lowActive = AddFlagPair(app, "--low-active", "the reference input is low-active",
                             "--high-active", "the reference input is high-active (default)");
  to.threeLines =
      AddFlagPair(app, "--three-lines",
                  "the reference input on status lines 5, 6 and 7 (pins 12, 10, 11), not 7 alone",
                  "--single-line", "the reference input on status line 7 (pin 11) alone (default)");
  to.clockDir =
      AddFlagPair(app, "--clock-dir",
                  "the board takes clock and direction lines, not phase latches (every command)",
                  "--phase", "the board takes phase latches (default)");
  app.add_flag("--fresh", to.global.fresh,
               "start as the window does, from phase 0, ignoring what was kept of the board");
  app.add_flag("--e1", to.global.waitForE1, "wait for input E1 before each command");
  app.add_flag("--quiet", to.global.quiet, "no progress display");
}

// "x", "y" or "z" in either case: the axis's index.
std::optional<std::size_t> AxisIndex(std::string text) {
  // Lowercased first, so "Y" gives 1. Only a single character can match, so "xy" or an empty word
  // gives nullopt, and front() is never reached on an empty string.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view axes = "xyz";
  const std::size_t at = text.size() == 1 ? axes.find(text.front()) : std::string_view::npos;
  return at == std::string_view::npos ? std::nullopt : std::optional<std::size_t>(at);
}

CLI::Validator AxisName() {
  return {[](std::string &text) -> std::string {
            return AxisIndex(text) ? "" : "\"" + text + "\" is not an axis (x, y or z)";
          },
          "x|y|z"};
}

// zero's words: axes, then at most one value, last.
ZeroArgs ZeroArgsOf(const std::vector<std::string> &words) {
  // Example: {"x", "z", "5"} gives axes {true, false, true} with value 5. {"5", "x"} throws,
  // because the number is not last. {} gives all three axes with value 0. Naming an axis twice
  // changes nothing.
  ZeroArgs zero;
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (const auto axis = AxisIndex(words[at])) {
      zero.axes[*axis] = true;
      continue;
    }
    // Copied because a validator's call takes the string by non-const reference.
    std::string number = words[at];
    // Calling the validator runs its check directly. A non-empty result means the word is neither
    // finite nor within ±1e6.
    if (at + 1 != words.size() || !FiniteIn(-1e6, 1e6)(number).empty()) {
      throw CLI::ValidationError("AXIS", "\"" + words[at] +
                                             "\": name axes (x, y, z), then at most one value "
                                             "in mm, last");
    }
    zero.value = std::stod(number);
  }
  if (zero.axes == std::array<bool, 3>{}) {
    zero.axes = {true, true, true};
  }
  return zero;
}

// The operator's everyday commands at the machine, in millimetres.
void AddOperatorCommands(CLI::App &app, Targets &to) {
  auto *zero = app.add_subcommand(
      "zero", "makes where the axes stand the work zero (or VALUE) of the active work system");
  zero->add_option("AXIS", to.zeroWords, "x, y, z (default all three), then the value, mm");
  // The callback runs while parsing, so a throw here becomes a ValidationError that ParseWith
  // reports with exit code 2. The result is dropped, and Collect builds it again.
  zero->callback([&to] { ZeroArgsOf(to.zeroWords); }); // refuses bad words while parsing

  auto *jog = app.add_subcommand(
      "jog", "jogs in mm: one increment (AXIS DISTANCE), or by keys on the terminal");
  auto *axis = jog->add_option("AXIS", to.jogAxis, "x, y or z")->check(AxisName());
  auto *distance =
      jog->add_option("DISTANCE", to.jog.distance, "mm, signed")->check(FiniteIn(-1e6, 1e6));
  // Axis and distance are given together or not at all. With neither, JogArgs has no axis and
  // jogging goes by keys.
  axis->needs(distance);
  distance->needs(axis);
  jog->add_option("--feed", to.jogFeed, "mm/min (default rapid_mm_min)")
      ->check(FiniteIn(0.001, 1e6));

  auto *init = app.add_subcommand(
      "init-machine",
      "writes a commented machine file to start from (a router's, or an engraver's)");
  init->add_option("FILE", to.initMachine.file,
                   "where (default the user's kdx620/machine.toml under ~/.config)");
  init->add_option("--kind", to.machineKind, "router or engraver")
      ->check(CLI::IsMember({"router", "engraver"}))
      ->default_str("router");
  init->add_flag("--force", to.initMachine.force, "replace a file that is there");

  auto *probe = app.add_subcommand(
      "probe", "moves down an axis until the probe touches, backs off, and can set the work zero");
  probe->add_option("AXIS", to.probeAxis, "x, y or z")->required()->check(AxisName());
  probe->add_option("--depth", to.probe.depth, "how far to search, mm")
      ->required()
      ->check(FiniteIn(0.001, 1e6));
  probe->add_option("--feed", to.probe.feed, "mm/min, at most what the axis stops from at once")
      ->check(FiniteIn(0.001, 1e6))
      ->default_str("60");
  probe->add_option("--retract", to.probe.retract, "how far to back off after the touch, mm")
      ->check(FiniteIn(0, 1e6))
      ->default_str("2");
  probe
      ->add_option("--plate", to.probe.plate,
                   "the touch plate's thickness, mm: the touch sets the axis's work zero on it")
      ->check(FiniteIn(0, 1e6));
}

void AddCommands(CLI::App &app, Targets &to) {
  // Exactly one command per parse. Collect relies on this when it reads the first subcommand.
  app.require_subcommand(1, 1);
  app.fallthrough(); // global options may also follow the command

  auto *move = app.add_subcommand("move", "vector move of the three axes with a linear ramp");
  AddMoveNumbers(*move, to, to.move.request);

  auto *home = app.add_subcommand("home", "reference run of an axis, or of all (z, x, then y)");
  // The match is case-sensitive, unlike AxisIndex: "X" is refused here.
  home->add_option("AXIS", to.homeAxis, "x, y, z or all")
      ->required()
      ->check(CLI::IsMember({"x", "y", "z", "all"}));
  // These targets are optional, so an unset value can still come from the machine file or the
  // defaults named in the help.
  to.numbers.add(*home, "--start", to.home.startFreq, 1, lpt::kMaxFreq,
                 "start frequency, steps/s (default 200, or the axis's start_freq)");
  to.numbers.add(*home, "--ref-freq", to.home.refFreq, 1, lpt::kMaxFreq,
                 "reference frequency, steps/s (default 500, or ref_freq)");
  to.numbers.add(*home, "--ref-offset", to.home.refOffset, INT32_MIN, INT32_MAX,
                 "steps beyond the switch's release point (default 25, or ref_offset)");
  to.numbers.add(*home, "--ramp", to.home.rampenLaenge, 0, lpt::kMaxRampMs,
                 "ramp length, ms (default 100, or ramp_ms)");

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

  auto *go = app.add_subcommand("goto", "a vector move to a machine position in mm");
  AddMillimetres(*go, to.gotoArgs.target, "machine coordinate");
  go->add_option("--feed", to.feed, "speed along the path, mm/min (default rapid_mm_min)")
      ->check(FiniteIn(0.001, 1e6));

  auto *status = app.add_subcommand("status", "what is kept of the board: positions, phases");
  status->add_flag("--json", to.status.json, "as one JSON object");

  auto *job = app.add_subcommand("job", "runs a G-code program on the board");
  job->add_option("FILE", to.job.file, "the program (.ngc), or - for standard input")->required();
  job->add_flag("--dry-run", to.job.dryRun, "everything but the motion: checks, time, extent");
  job->add_option("--plot", to.job.plotFile, "the tool path, XY and XZ views")->check(PlotFile());
  job->add_option("--here", to.here, "declares the machine position, mm")
      ->expected(3)
      ->check(FiniteIn(-1e6, 1e6));
  job->add_flag("--exact-stop", to.job.exactStop,
                "one vector move per segment, stopping at each, as G61 does");
  job->add_option("--from-line", to.job.fromLine,
                  "run from this line: the lines before it set the modal state and offsets, then "
                  "an approach (up to safe_z_mm, across at rapid, down at the feed) comes first")
      ->check(CLI::Range(1U, 100000000U));
  job->add_flag("--yes", to.job.yes, "make the approach of --from-line without asking");
  job->add_flag("--optional-stop", to.job.optionalStops,
                "M1 pauses the job as M0 does (without it, M1 is passed over)");
  // Streaming checks each block alone, so it cannot go with options that need the whole program: a
  // dry run, a plot or a start line.
  job->add_flag("--stream", to.job.stream,
                "run block by block as read, each checked before it is queued (no whole check)")
      ->excludes("--dry-run")
      ->excludes("--plot")
      ->excludes("--from-line");

  auto *mdi = app.add_subcommand(
      "mdi", "G-code blocks from the terminal or standard input, run one at a time as they come");
  mdi->add_option("--here", to.mdiHere, "declares the machine position, mm")
      ->expected(3)
      ->check(FiniteIn(-1e6, 1e6));

  auto *serve = app.add_subcommand(
      "serve",
      "answers as a grbl 1.1 board on a pseudo-terminal, for G-code senders (Ctrl-C ends)");
  serve->add_option("--link", to.serve.link,
                    "the path linked to the pseudo-terminal (default "
                    "$XDG_RUNTIME_DIR/kdx620/ttyGRBL)");

  auto *script = app.add_subcommand("script", "runs commands from a file, one per line");
  script->add_option("FILE", to.script.file, "the file, or - for standard input")->required();

  AddOperatorCommands(app, to);
}

// The board settings that were given.
BoardOptions BoardOptionsOf(const CLI::App &app, const Targets &to) {
  // Each field is set only when its option or one of its flags was given. Every other field stays
  // nullopt for the machine file to fill.
  BoardOptions board;
  if (app.get_option("--port")->count() > 0) {
    board.port = commands::ParsePortChoice(to.port);
  }
  board.fullStep = to.fullStep.value();
  if (app.get_option("--hold")->count() > 0) {
    // HoldingItemOf maps the percent the operator gave to its item in kHoldingPercents.
    board.holdLevelItem = commands::HoldingItemOf(std::stoi(to.hold));
  }
  board.lowActive = to.lowActive.value();
  board.threeLines = to.threeLines.value();
  // Neither --clock-dir nor --phase given leaves outputMode unset. --clock-dir picks clock and
  // direction, and --phase picks phase latches.
  if (const auto clockDir = to.clockDir.value()) {
    board.outputMode =
        *clockDir ? platform::OutputMode::clockDirection : platform::OutputMode::phaseLatches;
  }
  return board;
}

// The invocation that the parsed `app` names.
Invocation Collect(CLI::App &app, Targets &to) {
  // Must come first, since to.move, to.home and to.profile are copied below with their converted
  // numbers.
  to.numbers.convert();
  Invocation invocation;
  invocation.global = to.global;
  // Only ParseArguments' app has --port. On a script line the board options stay at their
  // defaults, and ParseScriptLine replaces global as a whole anyway.
  if (app.get_option_no_throw("--port") != nullptr) {
    invocation.global.board = BoardOptionsOf(app, to);
  }

  // require_subcommand(1, 1) guarantees one parsed command, so front() always exists.
  const std::string name = app.get_subcommands().front()->get_name();
  if (name == "move") {
    invocation.command = to.move;
  } else if (name == "home") {
    // IsMember has already limited homeAxis to x, y, z or all. "all" becomes 'a', and the others
    // give their one letter.
    to.home.axis = to.homeAxis == "all" ? 'a' : to.homeAxis.front();
    invocation.command = to.home;
  } else if (name == "output") {
    invocation.command = OutputArgs{to.outputLevel == "set"};
  } else if (name == "inputs") {
    invocation.command = InputsArgs{};
  } else if (name == "port") {
    // The PortChoice validator has already accepted newPort, so ParseChoice yields a value here.
    invocation.command =
        PortArgs{commands::ParsePortChoice(to.newPort).value_or(commands::PortChoice{})};
  } else if (name == "profile") {
    invocation.command = to.profile;
  } else if (name == "latency") {
    invocation.command = to.latency;
  } else if (name == "goto") {
    to.gotoArgs.feed = to.feed;
    invocation.command = to.gotoArgs;
  } else if (name == "status") {
    invocation.command = to.status;
  } else if (name == "job") {
    if (to.here.size() == 3) {
      to.job.here = Millimetres{to.here[0], to.here[1], to.here[2]};
    }
    invocation.command = to.job;
  } else if (name == "mdi") {
    if (to.mdiHere.size() == 3) {
      to.mdi.here = Millimetres{to.mdiHere[0], to.mdiHere[1], to.mdiHere[2]};
    }
    invocation.command = to.mdi;
  } else if (name == "zero") {
    invocation.command = ZeroArgsOf(to.zeroWords);
  } else if (name == "init-machine") {
    to.initMachine.engraver = to.machineKind == "engraver";
    invocation.command = to.initMachine;
  } else if (name == "probe") {
    // AxisName has already checked probeAxis, so the index it yields is the one used.
    to.probe.axis = AxisIndex(to.probeAxis).value_or(2);
    invocation.command = to.probe;
  } else if (name == "jog") {
    // An empty jogAxis means no axis was given: jogging by keys.
    to.jog.axis = to.jogAxis.empty() ? std::nullopt : AxisIndex(to.jogAxis);
    to.jog.feed = to.jogFeed;
    invocation.command = to.jog;
  } else if (name == "serve") {
    invocation.command = to.serve;
  } else {
    // script is the one command not named above.
    invocation.command = to.script;
  }
  return invocation;
}

std::string CommandNames(const CLI::App &app) {
  std::string names;
  // An empty filter lists every registered command, not only the ones parsed, for the
  // unknown-command message.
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
  // arguments is taken by value, so reversing it leaves the caller's vector as it was.
  std::reverse(arguments.begin(), arguments.end()); // CLI11 takes them last first
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError &error) {
    // With no command parsed, require_subcommand raises RequiredError. If words are left over, the
    // first of them was meant as the command, so it is named along with the list of commands.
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
    // app.exit writes help and version text to out and errors to err. It returns 0 for --help and
    // --version, and any other code becomes 2.
    const int code = app.exit(error, out, err);
    return {std::nullopt, out.str() + err.str(), code == 0 ? 0 : 2};
  }
  // Collect runs only after a parse with no error, so every validator and callback has passed.
  return {Collect(app, to), {}, 0};
}

} // namespace

Parsed ParseArguments(const std::vector<std::string> &arguments) {
  // A fresh app and Targets each call, so nothing from an earlier parse carries over.
  CLI::App app{"kdx620ctl - the operator's commands of kdx620 without a window", "kdx620ctl"};
  app.set_version_flag("--version", "kdx620ctl " KDX620_VERSION);
  Targets to;
  AddGlobalOptions(app, to);
  AddCommands(app, to);
  return ParseWith(app, to, arguments);
}

// Script lines get the commands but none of the global options, so "--port lpt2 move 1 0 0" fails
// as unexpected arguments.
Parsed ParseScriptLine(const std::string &line, const GlobalOptions &global) {
  CLI::App app{"a command of a kdx620ctl script", "script line"};
  Targets to;
  AddCommands(app, to);
  std::istringstream words(line);
  std::vector<std::string> arguments;
  // Words are split at whitespace with no quoting, so a file name containing a blank cannot be
  // given on a script line.
  for (std::string word; words >> word;) {
    arguments.push_back(word);
  }
  Parsed parsed = ParseWith(app, to, arguments);
  // The line's own global options are all defaults, so the script's are put in their place.
  if (parsed.invocation) {
    parsed.invocation->global = global;
  }
  return parsed;
}

// Example: "job f.ngc" drives the board and gives true. "job f.ngc --dry-run", "status",
// "profile", "latency" and "init-machine" give false.
bool UsesTheBoard(const CommandArgs &command) {
  const auto *job = std::get_if<JobArgs>(&command);
  return !std::holds_alternative<ProfileArgs>(command) &&
         !std::holds_alternative<InitMachineArgs>(command) &&
         !std::holds_alternative<LatencyArgs>(command) &&
         !std::holds_alternative<StatusArgs>(command) && !(job && job->dryRun);
}

} // namespace cli
