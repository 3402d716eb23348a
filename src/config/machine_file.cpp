// machine_file.cpp - reads and checks the machine's TOML configuration; every problem names its key
// and line, and the earliest one in the file is reported.
#include "config/machine_file.h"

#include "commands/commands.h"
#include "platform/files.h"
#include "platform/status_pins.h"
#include "platform/text.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace config {
namespace {

constexpr std::int64_t kMaxStepRate = 64000;
constexpr std::int64_t kMaxRampMs = 60000;
// A step of more than 10 mm is no stepper-driven axis, and rounding to whole steps would then
// move a position by up to 5 mm. 100000 steps per mm, a step of 10 nm, is finer than any drive
// this board steps in half or full steps, and at 64000 steps/s is already slower than 1 mm/s;
// more would only leave less travel within one move.
constexpr double kMinStepsPerMm = 0.1;
constexpr double kMaxStepsPerMm = 100000;
// The driver counts the steps of one move in a signed 32-bit integer: every move within the soft
// limits, and from 0 (where an axis is before it is known) to them, must be one move.
constexpr double kMaxMoveSteps = 2147483647;
// A spindle's spin-up, s: no spindle takes ten minutes.
constexpr double kMaxSpindleDelay = 600;

struct Issue {
  std::uint32_t line;
  std::string message;
};

// A text value of the file as a message quotes it.
std::string Quoted(std::string_view text) {
  return '"' + platform::Excerpt(text) + '"';
}

std::uint32_t LineOf(const toml::node &node) {
  return std::max<std::uint32_t>(node.source().begin.line, 1);
}

std::string TypeName(const toml::node &node) {
  switch (node.type()) {
  case toml::node_type::table:
    return "a table";
  case toml::node_type::array:
    return "an array";
  case toml::node_type::string:
    return "text";
  case toml::node_type::integer:
    return "an integer";
  case toml::node_type::floating_point:
    return "a floating-point number";
  case toml::node_type::boolean:
    return "true or false";
  default:
    return "a date or time";
  }
}

// The edits (a character inserted, removed or changed) that turn `a` into `b`, letters of either
// case alike.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t column = 0; column < row.size(); ++column) {
    row[column] = column;
  }
  for (std::size_t line = 1; line <= a.size(); ++line) {
    std::size_t diagonal = row[0];
    row[0] = line;
    for (std::size_t column = 1; column <= b.size(); ++column) {
      const bool same = std::tolower(static_cast<unsigned char>(a[line - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[column - 1]));
      const std::size_t replaced = diagonal + (same ? 0 : 1);
      diagonal = row[column];
      row[column] = std::min({replaced, row[column] + 1, row[column - 1] + 1});
    }
  }
  return row.back();
}

// The known key an unknown one most likely meant: within a few edits of it, or the start of it
// (max_frequency for max_freq); none when no key is near.
std::optional<std::string> NearestKey(std::string_view unknown,
                                      const std::set<std::string, std::less<>> &known) {
  std::optional<std::string> nearest;
  if (unknown.size() < 3) {
    return nearest; // a letter or two is near every short key
  }
  std::size_t best = std::max<std::size_t>(2, unknown.size() / 3) + 1;
  for (const std::string &key : known) {
    const bool starts = key.size() >= 3 && (unknown.starts_with(key) || key.starts_with(unknown));
    const std::size_t distance = starts ? 1 : EditDistance(unknown, key);
    if (distance < best) {
      best = distance;
      nearest = key;
    }
  }
  return nearest;
}

// One table of the file: hands out its keys' values, checked, and notes every problem. Keys it
// was asked for count as known; RejectUnknownKeys notes the rest.
class TableReader {
public:
  TableReader(const toml::table &table, std::string path, std::vector<Issue> &issues)
      : table_(table), path_(std::move(path)), issues_(issues) {}

  // Notes every key that was not asked for, with the known key nearest to it; called once all
  // were. A required key missing for want of its misspelling is told as the misspelling.
  void RejectUnknownKeys() {
    for (const auto &[key, node] : table_) {
      if (known_.count(key.str()) != 0) {
        continue;
      }
      const std::optional<std::string> nearest = NearestKey(key.str(), known_);
      const Issue issue{LineOf(node), Name(key.str()) + ": " +
                                          (node.is_table() ? "unknown table" : "unknown key") +
                                          (nearest ? "; did you mean " + *nearest + "?" : "")};
      const auto missing = nearest ? missingAt_.find(*nearest) : missingAt_.end();
      if (missing != missingAt_.end()) {
        issues_[missing->second] = issue;
        missingAt_.erase(missing);
      } else {
        issues_.push_back(issue);
      }
    }
  }

  // A required finite number; integers count.
  std::optional<double> Number(std::string_view key) { return NumberAt(Find(key, true), key); }

  // An optional finite number above 0.
  std::optional<double> OptionalPositive(std::string_view key) {
    const toml::node *node = Find(key, false);
    return node == nullptr ? std::nullopt : AbovePositive(node, key);
  }

  // An optional finite number within [low, high].
  std::optional<double> OptionalWithin(std::string_view key, double low, double high) {
    const toml::node *node = Find(key, false);
    const std::optional<double> value = node == nullptr ? std::nullopt : NumberAt(node, key);
    if (value && (*value < low || *value > high)) {
      Note(*node, key,
           platform::NumberText(*value) + " is out of range " + platform::NumberText(low) + " to " +
               platform::NumberText(high));
      return std::nullopt;
    }
    return value;
  }

  // A required finite number above 0.
  std::optional<double> Positive(std::string_view key) {
    return AbovePositive(Find(key, true), key);
  }

  // A required integer within [low, high].
  std::optional<std::int32_t> Integer(std::string_view key, std::int64_t low, std::int64_t high) {
    const toml::node *node = Find(key, true);
    if (node == nullptr || !Expect(*node, key, node->is_integer(), "an integer")) {
      return std::nullopt;
    }
    const std::int64_t value = node->as_integer()->get();
    if (value < low || value > high) {
      Note(*node, key,
           std::to_string(value) + " is out of range " + std::to_string(low) + " to " +
               std::to_string(high));
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }

  // A required text, one of `choices`: its index there.
  std::optional<std::size_t> Choice(std::string_view key,
                                    std::initializer_list<std::string_view> choices) {
    const std::optional<std::string> text = Text(key);
    if (!text) {
      return std::nullopt;
    }
    const auto found = std::find(choices.begin(), choices.end(), *text);
    if (found == choices.end()) {
      std::string allowed;
      for (std::size_t index = 0; index < choices.size(); ++index) {
        const bool last = index + 1 == choices.size();
        allowed += index == 0 ? "" : last ? " or " : ", ";
        allowed += '"' + std::string(std::data(choices)[index]) + '"';
      }
      Note(*Find(key, true), key, Quoted(*text) + " must be " + allowed);
      return std::nullopt;
    }
    return static_cast<std::size_t>(found - choices.begin());
  }

  // An optional choice among `choices`: its index.
  std::optional<std::size_t> OptionalChoice(std::string_view key,
                                            std::initializer_list<std::string_view> choices) {
    return Find(key, false) == nullptr ? std::nullopt : Choice(key, choices);
  }

  // A required text.
  std::optional<std::string> Text(std::string_view key) {
    const toml::node *node = Find(key, true);
    if (node == nullptr || !Expect(*node, key, node->is_string(), "text")) {
      return std::nullopt;
    }
    return node->as_string()->get();
  }

  // An optional true or false.
  std::optional<bool> OptionalFlag(std::string_view key) {
    const toml::node *node = Find(key, false);
    if (node == nullptr || !Expect(*node, key, node->is_boolean(), "true or false")) {
      return std::nullopt;
    }
    return node->as_boolean()->get();
  }

  // A sub-table, or null (noted when required) when it is missing or no table.
  const toml::table *Table(std::string_view key, bool required = true) {
    known_.emplace(key);
    const toml::node *node = table_.get(key);
    if (node == nullptr) {
      if (required) {
        missingAt_.emplace(key, issues_.size());
        issues_.push_back({1, Name(key) + ": missing table"});
      }
      return nullptr;
    }
    return Expect(*node, key, node->is_table(), "a table") ? node->as_table() : nullptr;
  }

  // Notes a problem with a value the reader handed out (a rule between two keys).
  void Reject(std::string_view key, const std::string &problem) {
    Note(*Find(key, true), key, problem);
  }

private:
  const toml::node *Find(std::string_view key, bool required) {
    known_.emplace(key);
    const toml::node *node = table_.get(key);
    if (node == nullptr && required) {
      missingAt_.emplace(key, issues_.size());
      issues_.push_back({LineOf(table_), Name(key) + ": missing"});
    }
    return node;
  }

  std::optional<double> NumberAt(const toml::node *node, std::string_view key) {
    if (node == nullptr ||
        !Expect(*node, key, node->is_integer() || node->is_floating_point(), "a number")) {
      return std::nullopt;
    }
    const double value = node->is_integer() ? static_cast<double>(node->as_integer()->get())
                                            : node->as_floating_point()->get();
    if (!std::isfinite(value)) {
      Note(*node, key, platform::NumberText(value) + " is not a finite number");
      return std::nullopt;
    }
    return value;
  }

  std::optional<double> AbovePositive(const toml::node *node, std::string_view key) {
    const std::optional<double> value = NumberAt(node, key);
    if (value && *value <= 0) {
      Note(*node, key, platform::NumberText(*value) + " must be above 0");
      return std::nullopt;
    }
    return value;
  }

  bool Expect(const toml::node &node, std::string_view key, bool matches, std::string_view wanted) {
    if (!matches) {
      Note(node, key, "expected " + std::string(wanted) + ", found " + TypeName(node));
    }
    return matches;
  }

  void Note(const toml::node &node, std::string_view key, const std::string &problem) const {
    issues_.push_back({LineOf(node), Name(key) + ": " + problem});
  }

  std::string Name(std::string_view key) const {
    // Unknown keys are the file's, of any length.
    const std::string shown = platform::Excerpt(key);
    return path_.empty() ? shown : path_ + '.' + shown;
  }

  const toml::table &table_;
  std::string path_;
  std::vector<Issue> &issues_;
  std::set<std::string, std::less<>> known_;
  std::map<std::string, std::size_t, std::less<>> missingAt_; // required keys noted missing
};

// Stores `value` into `target` when the reader had one.
template <typename T, typename U> void Store(T &target, const std::optional<U> &value) {
  if (value) {
    target = static_cast<T>(*value);
  }
}

void ReadBoard(const toml::table &table, BoardConfig &board, std::vector<Issue> &issues) {
  TableReader reader(table, "board", issues);
  if (const auto port = reader.Text("port")) {
    std::string lower = *port;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (commands::ParsePortChoice(lower)) {
      board.port = lower;
    } else {
      reader.Reject("port", Quoted(*port) +
                                R"( must be "lpt1", "lpt2" or a hexadecimal address up to 0xffff)");
    }
  }
  Store(board.stepMode, reader.Choice("step_mode", {"half", "full"}));
  if (const auto holding = reader.Integer("holding", commands::kHoldingPercents.front(),
                                          commands::kHoldingPercents.back())) {
    if (commands::IsHoldingPercent(*holding)) {
      board.holdingPercent = *holding;
    } else {
      reader.Reject("holding",
                    std::to_string(*holding) + " must be " + commands::HoldingPercentsText());
    }
  }
  Store(board.output, reader.Choice("output", {"phase", "clockdir"}));
  Store(board.reference, reader.Choice("reference", {"high", "low"}));
  Store(board.referenceLines, reader.Choice("reference_lines", {"single", "three"}));
  Store(board.pin14, reader.Choice("pin14", {"spindle", "coolant", "none"}));
  Store(board.spindleDelaySeconds, reader.OptionalWithin("spindle_delay_s", 0, kMaxSpindleDelay));
  reader.RejectUnknownKeys();
}

std::optional<double> StepsPerMm(TableReader &reader) {
  const std::optional<double> value = reader.Positive("steps_per_mm");
  if (value && (*value < kMinStepsPerMm || *value > kMaxStepsPerMm)) {
    reader.Reject("steps_per_mm", platform::NumberText(*value) + " is out of range " +
                                      platform::NumberText(kMinStepsPerMm) + " to " +
                                      platform::NumberText(kMaxStepsPerMm));
    return std::nullopt;
  }
  return value;
}

// Notes soft limits that one move of the driver cannot span. A position is rounded to whole
// steps as the planner rounds it, which keeps order: the ends are the farthest apart.
void CheckTravelInSteps(TableReader &reader, double stepsPerMm, double minMm, double maxMm) {
  const double lowest = std::round(minMm * stepsPerMm);
  const double highest = std::round(maxMm * stepsPerMm);
  const std::string scale = " at " + platform::NumberText(stepsPerMm) + " steps/mm";
  const std::string tooMany =
      " steps than one move makes (" + platform::NumberText(kMaxMoveSteps) + ")";
  // Negated, so that the infinite or undefined travel of huge limits is refused too.
  if (!(highest - lowest <= kMaxMoveSteps)) {
    reader.Reject("max_mm", "min_mm to max_mm (" + platform::NumberText(minMm) + " to " +
                                platform::NumberText(maxMm) + ")" + scale + " is more" + tooMany);
  } else if (!(std::abs(lowest) <= kMaxMoveSteps)) {
    reader.Reject("min_mm",
                  platform::NumberText(minMm) + scale + " is further from 0 in" + tooMany);
  } else if (!(std::abs(highest) <= kMaxMoveSteps)) {
    reader.Reject("max_mm",
                  platform::NumberText(maxMm) + scale + " is further from 0 in" + tooMany);
  }
}

void ReadAxis(const toml::table &table, const std::string &path, AxisConfig &axis,
              std::vector<Issue> &issues) {
  TableReader reader(table, path, issues);
  const auto stepsPerMm = StepsPerMm(reader);
  const auto minMm = reader.Number("min_mm");
  const auto maxMm = reader.Number("max_mm");
  const auto homeMm = reader.Number("home_mm");
  const auto startFreq = reader.Integer("start_freq", 1, kMaxStepRate);
  const auto maxFreq = reader.Integer("max_freq", 1, kMaxStepRate);
  axis.accelerationMmS2 = reader.OptionalPositive("acceleration_mm_s2");
  Store(axis.invertDirection, reader.OptionalFlag("invert_direction"));
  if (const auto homeTo = reader.OptionalChoice("home_to", {"min", "max"})) {
    axis.homeAtMax = *homeTo == 1;
  }
  Store(axis.stepsPerMm, stepsPerMm);
  Store(axis.minMm, minMm);
  Store(axis.maxMm, maxMm);
  Store(axis.homeMm, homeMm);
  Store(axis.startFreq, startFreq);
  Store(axis.maxFreq, maxFreq);
  if (minMm && maxMm && *minMm >= *maxMm) {
    reader.Reject("max_mm", platform::NumberText(*maxMm) + " must be above min_mm (" +
                                platform::NumberText(*minMm) + ")");
  } else if (minMm && maxMm && homeMm && (*homeMm < *minMm || *homeMm > *maxMm)) {
    reader.Reject("home_mm", platform::NumberText(*homeMm) + " is outside min_mm to max_mm (" +
                                 platform::NumberText(*minMm) + " to " +
                                 platform::NumberText(*maxMm) + ")");
  } else if (minMm && maxMm && stepsPerMm) {
    CheckTravelInSteps(reader, *stepsPerMm, *minMm, *maxMm);
  }
  if (startFreq && maxFreq && *startFreq > *maxFreq) {
    reader.Reject("start_freq", std::to_string(*startFreq) + " is above max_freq (" +
                                    std::to_string(*maxFreq) + ")");
  }
  reader.RejectUnknownKeys();
}

void ReadAxes(const toml::table &table, MachineConfig &config, std::vector<Issue> &issues) {
  TableReader reader(table, "axis", issues);
  constexpr std::string_view kNames[] = {"x", "y", "z"};
  for (std::size_t index = 0; index < config.axes.size(); ++index) {
    if (const toml::table *axis = reader.Table(kNames[index])) {
      ReadAxis(*axis, "axis." + std::string(kNames[index]), config.axes.at(index), issues);
    }
  }
  reader.RejectUnknownKeys();
}

// The pins a probe may take, in order: status lines that neither E1 nor the reference input in
// the wiring is read on.
std::vector<int> ProbePins(bool threeLines) {
  std::vector<int> pins;
  for (const platform::StatusPin &input : platform::kStatusPins) {
    if (input.line != platform::kE1StatusLine &&
        !platform::IsReferenceLine(input.line, threeLines)) {
      pins.push_back(input.pin);
    }
  }
  std::sort(pins.begin(), pins.end());
  return pins;
}

// The probe's input: a status line the reference wiring leaves free, and the level of a touch.
void ReadProbe(const toml::table &table, MachineConfig &config, std::vector<Issue> &issues) {
  TableReader reader(table, "probe", issues);
  ProbeConfig probe;
  const auto [lowest, highest] = std::minmax_element(
      std::begin(platform::kStatusPins), std::end(platform::kStatusPins),
      [](const platform::StatusPin &a, const platform::StatusPin &b) { return a.pin < b.pin; });
  if (const auto pin = reader.Integer("pin", lowest->pin, highest->pin)) {
    const bool threeLines = config.board.referenceLines == ReferenceLines::Three;
    const std::vector<int> free = ProbePins(threeLines);
    if (std::find(free.begin(), free.end(), *pin) != free.end()) {
      probe.pin = *pin;
    } else {
      std::string message = std::to_string(*pin) + " must be " + platform::ListText(free, "or");
      if (threeLines) {
        // What the single line would leave free besides is the three lines' reference input.
        std::vector<int> taken;
        std::ranges::set_difference(ProbePins(false), free, std::back_inserter(taken));
        message += ": pins " + platform::ListText(taken, "and") + " carry the reference input";
      }
      reader.Reject("pin", message);
    }
  }
  if (const auto active = reader.OptionalChoice("active", {"low", "high"})) {
    probe.activeHigh = *active == 1;
  }
  reader.RejectUnknownKeys();
  config.probe = probe;
}

void ReadMotion(const toml::table &table, const AxisConfig &z, MotionConfig &motion,
                std::vector<Issue> &issues) {
  TableReader reader(table, "motion", issues);
  Store(motion.rapidMmPerMin, reader.Positive("rapid_mm_min"));
  Store(motion.rampMs, reader.Integer("ramp_ms", 0, kMaxRampMs));
  Store(motion.refFreq, reader.Integer("ref_freq", 1, kMaxStepRate));
  Store(motion.refOffset, reader.Integer("ref_offset", std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max()));
  Store(motion.arcToleranceMm, reader.OptionalPositive("arc_tolerance_mm"));
  motion.accelerationMmS2 = reader.OptionalPositive("acceleration_mm_s2");
  Store(motion.junctionDeviationMm, reader.OptionalPositive("junction_deviation_mm"));
  Store(motion.blend, reader.OptionalFlag("blend"));
  // Within z's travel; when z's own keys are wrong, that is what is told.
  motion.safeZMm = z.minMm < z.maxMm ? reader.OptionalWithin("safe_z_mm", z.minMm, z.maxMm)
                                     : reader.OptionalWithin("safe_z_mm", -1e308, 1e308);
  reader.RejectUnknownKeys();
}

// The configuration, or the first of its issues by line.
template <typename Config>
std::variant<Config, ConfigError> Outcome(Config config, std::vector<Issue> &issues,
                                          std::string_view fileName) {
  if (issues.empty()) {
    return config;
  }
  std::stable_sort(issues.begin(), issues.end(),
                   [](const Issue &a, const Issue &b) { return a.line < b.line; });
  return ConfigError{std::string(fileName), issues.front().line, 0, issues.front().message};
}

MachineConfigResult ReadDocument(const toml::table &document, std::string_view fileName) {
  MachineConfig config;
  std::vector<Issue> issues;
  TableReader root(document, "", issues);
  if (const toml::table *board = root.Table("board")) {
    ReadBoard(*board, config.board, issues);
  }
  if (const toml::table *axes = root.Table("axis")) {
    ReadAxes(*axes, config, issues);
  }
  if (const toml::table *motion = root.Table("motion")) {
    ReadMotion(*motion, config.axes[kAxisZ], config.motion, issues);
  }
  if (const toml::table *tools = root.Table("tools", false)) {
    TableReader reader(*tools, "tools", issues);
    Store(config.toolTable, reader.Text("table"));
    reader.RejectUnknownKeys();
  }
  if (const toml::table *probe = root.Table("probe", false)) {
    ReadProbe(*probe, config, issues);
  }
  root.RejectUnknownKeys();
  return Outcome(std::move(config), issues, fileName);
}

// toml++ 3.3 reaches __builtin_unreachable, undefined behaviour, when it asks whether some
// characters beyond ASCII (U+00A1 to U+0499 among them) are blanks: outside comments and texts,
// in a value it scans whole (quotes and all, up to a blank, ']', '}', ',' or '#'), and inside
// texts of several lines. No machine file needs such characters but in comments, so they are
// refused before toml++ reads the file, except in comments and in texts on one line whose quote
// starts a word (a value scanned whole never does), where a value's message can quote them.
class BeyondAsciiScreen {
public:
  explicit BeyondAsciiScreen(std::string_view text) : text_(text) {}

  // The offset of the first such character where toml++ may ask, or nothing.
  std::optional<std::size_t> FirstUnsafe() {
    for (at_ = 0; at_ < text_.size(); ++at_) {
      const bool ascii = static_cast<unsigned char>(text_[at_]) < 0x80;
      const bool safe = in_ == In::comment || (trusted_ && (in_ == In::text || in_ == In::literal));
      if (!ascii && !safe) {
        return at_;
      }
      Follow(text_[at_]);
    }
    return std::nullopt;
  }

private:
  enum class In { plain, comment, text, literal, longText, longLiteral };

  void Follow(char c) {
    switch (in_) {
    case In::plain:
      FollowPlain(c);
      break;
    case In::comment:
      if (c == '\n') {
        in_ = In::plain;
        wordStart_ = true;
      }
      break;
    case In::text:
    case In::literal:
      if (c == '\\' && in_ == In::text) {
        ++at_; // an escaped character, a quote among them
      } else if (c == '\n' || c == (in_ == In::text ? '"' : '\'')) {
        in_ = In::plain;
      }
      break;
    case In::longText:
    case In::longLiteral:
      if (c == '\\' && in_ == In::longText) {
        ++at_;
      } else if (c == (in_ == In::longText ? '"' : '\'') && Run(c) >= 3) {
        at_ += Run(c) - 1; // up to two quotes before the closing three belong to the text
        in_ = In::plain;
      }
      break;
    }
  }

  void FollowPlain(char c) {
    if (c == '#') {
      in_ = In::comment;
    } else if (c == '"' || c == '\'') {
      const bool isLong = Run(c) >= 3;
      at_ += isLong ? 2 : 0;
      in_ =
          c == '"' ? (isLong ? In::longText : In::text) : (isLong ? In::longLiteral : In::literal);
      trusted_ = wordStart_;
      wordStart_ = false;
    } else {
      wordStart_ = std::string_view(" \t\r\n]},").find(c) != std::string_view::npos;
    }
  }

  // How many times `c` stands in a row from the current offset.
  std::size_t Run(char c) const {
    const std::size_t end = text_.find_first_not_of(c, at_);
    return (end == std::string_view::npos ? text_.size() : end) - at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  In in_ = In::plain;
  bool wordStart_ = true; // the next character in plain text starts a word
  bool trusted_ = false;  // the text in force started a word: toml++ reads it as a text
};

// The error of a character beyond ASCII where the file may not have one, at its line and column
// (counted in characters, as toml++ counts them).
ConfigError UnsafeCharacterError(std::string_view text, std::size_t at, std::string_view fileName) {
  const std::string_view before = text.substr(0, at);
  const std::size_t lineStart = before.rfind('\n') + 1; // 0 on the first line
  const auto column =
      std::count_if(before.begin() + static_cast<std::ptrdiff_t>(lineStart), before.end(),
                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return ConfigError{std::string(fileName),
                     static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n') + 1),
                     static_cast<std::uint32_t>(column + 1),
                     "a character beyond ASCII, which a machine file holds only in comments"};
}

} // namespace

gcode::AxisScales ScalesOf(const MachineConfig &machine) {
  return {machine.axes[kAxisX].stepsPerMm, machine.axes[kAxisY].stepsPerMm,
          machine.axes[kAxisZ].stepsPerMm};
}

double SafeZ(const MachineConfig &machine) {
  return machine.motion.safeZMm.value_or(machine.axes[kAxisZ].maxMm);
}

std::string FormatConfigError(const ConfigError &error) {
  std::string text = error.file;
  if (error.line != 0) {
    text += ':' + std::to_string(error.line);
  }
  if (error.column != 0) {
    text += ':' + std::to_string(error.column);
  }
  return text + ": " + error.message;
}

// The tools of a tool table: [tool.N] with name and length_mm.
std::variant<std::map<int, Tool>, ConfigError> ReadToolTable(const toml::table &document,
                                                             std::string_view fileName) {
  std::map<int, Tool> tools;
  std::vector<Issue> issues;
  TableReader root(document, "", issues);
  if (const toml::table *table = root.Table("tool")) {
    for (const auto &[key, node] : *table) {
      const std::string path = "tool." + std::string(key.str());
      char *end = nullptr;
      const long number = std::strtol(std::string(key.str()).c_str(), &end, 10);
      if (key.str().empty() || *end != '\0' || number < 1 || number > 99999 || !node.is_table()) {
        issues.push_back({LineOf(node), path + ": a tool is a table named by its number, 1 to "
                                               "99999: [tool.3]"});
        continue;
      }
      TableReader reader(*node.as_table(), path, issues);
      Tool tool;
      Store(tool.name, reader.Text("name"));
      Store(tool.lengthMm, reader.Number("length_mm"));
      reader.RejectUnknownKeys();
      tools[static_cast<int>(number)] = tool;
    }
  }
  root.RejectUnknownKeys();
  return Outcome(std::move(tools), issues, fileName);
}

// The tool table a machine file names, read from beside it.
std::optional<ConfigError> LoadToolTable(const std::filesystem::path &machineFile,
                                         MachineConfig &config) {
  const std::filesystem::path file = machineFile.parent_path() / config.toolTable;
  std::ifstream stream(file, std::ios::binary);
  const auto text = stream.is_open() ? platform::ReadAll(stream) : std::nullopt;
  if (!text) {
    return ConfigError{machineFile.string(), 0, 0, "tools.table: cannot read " + file.string()};
  }
  if (const auto unsafe = BeyondAsciiScreen(*text).FirstUnsafe()) {
    return UnsafeCharacterError(*text, *unsafe, file.string());
  }
  try {
    auto tools = ReadToolTable(toml::parse(*text, file.string()), file.string());
    if (auto *error = std::get_if<ConfigError>(&tools)) {
      return *error;
    }
    config.tools = std::get<std::map<int, Tool>>(std::move(tools));
    return std::nullopt;
  } catch (const toml::parse_error &error) {
    return ConfigError{file.string(), error.source().begin.line, error.source().begin.column,
                       platform::WithShortQuotes(error.description())};
  }
}

MachineConfigResult ParseMachineConfig(std::string_view text, std::string_view fileName) {
  if (const auto unsafe = BeyondAsciiScreen(text).FirstUnsafe()) {
    return UnsafeCharacterError(text, *unsafe, fileName);
  }
  try {
    const toml::table document = toml::parse(text, fileName);
    return ReadDocument(document, fileName);
  } catch (const toml::parse_error &error) {
    return ConfigError{std::string(fileName), error.source().begin.line,
                       error.source().begin.column, platform::WithShortQuotes(error.description())};
  }
}

MachineConfigResult LoadMachineConfig(const std::filesystem::path &path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  const auto text = file.is_open() ? platform::ReadAll(file) : std::nullopt;
  if (!text) {
    const std::error_code reason(errno == 0 ? EIO : errno, std::generic_category());
    return ConfigError{path.string(), 0, 0, "cannot read it: " + reason.message()};
  }
  MachineConfigResult config = ParseMachineConfig(*text, path.string());
  auto *machine = std::get_if<MachineConfig>(&config);
  if (machine && !machine->toolTable.empty()) {
    if (auto error = LoadToolTable(path, *machine)) {
      return *error;
    }
  }
  return config;
}

gcode::GcodeSettings GcodeSettingsFor(const MachineConfig &machine, const gcode::Vec3 &start) {
  gcode::GcodeSettings settings;
  settings.start = start;
  settings.home = {machine.axes.at(kAxisX).homeMm, machine.axes.at(kAxisY).homeMm,
                   machine.axes.at(kAxisZ).homeMm};
  settings.arcToleranceMm = machine.motion.arcToleranceMm;
  settings.rapidMmPerMin = machine.motion.rapidMmPerMin;
  settings.pin14 = machine.board.pin14;
  settings.spindleDelaySeconds = machine.board.spindleDelaySeconds;
  settings.tools = machine.tools;
  return settings;
}

} // namespace config
