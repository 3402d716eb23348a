// parameters.cpp - the parameter store: numbered parameters in an array, #1..#30 and local
// names in the frame of the innermost call, global names and provided values in name tables,
// provided numbers in a map.
#include "gcode/parameters.h"

#include "gcode/text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace gcode::ngc {

namespace {

// Global names start with '_'; the rest belong to their call.
bool IsGlobal(const std::string &name) {
  return !name.empty() && name.front() == '_';
}

// Whether #number exists.
bool InRange(int number) {
  return number >= 1 && number <= kLastNumbered;
}

// Whether #number belongs to the frame of a call.
bool IsArgument(int number) {
  return number >= 1 && number <= kCallArguments;
}

// The index of #number in the array.
std::size_t Index(int number) {
  return static_cast<std::size_t>(number);
}

// "#12".
std::string NumberedText(int number) {
  return '#' + std::to_string(number);
}

// "#<name>".
std::string NamedText(const std::string &name) {
  return "#<" + name + '>';
}

// Why #number cannot be read or set.
std::string OutOfRange(int number) {
  return NumberedText(number) + " does not exist: numbered parameters run from #1 to #" +
         std::to_string(kLastNumbered);
}

// The first number and the count of each run of persistent parameters.
struct Run {
  int first;
  int count;
};

// G28 and G30 positions, G92 (its flag and offsets), the active coordinate system, then
// G54..G59.3, each X Y Z A B C U V W and the rotation R.
constexpr Run kPersistentRuns[] = {{5161, 9},  {5181, 9},  {5210, 10}, {5220, 11},
                                   {5241, 10}, {5261, 10}, {5281, 10}, {5301, 10},
                                   {5321, 10}, {5341, 10}, {5361, 10}, {5381, 10}};

// Why persistent parameter #number cannot hold `value`: what it keeps between programs is set
// from words and moves the machine, so it stays within a word's bounds.
ParameterRefusal KeptValueRefusal(int number, double value) {
  if (!std::isfinite(value)) {
    return NumberedText(number) + " is not a finite number";
  }
  if (std::abs(value) >= kWordLimit) {
    return NumberedText(number) + " is " + ShownNumber(value) +
           ": a parameter kept between programs (an offset, a stored position) stays below "
           "1000000000, as a word does";
  }
  return std::nullopt;
}

// The slots a table starts with; it grows before half of them are taken.
constexpr std::size_t kFirstSlots = 16;

} // namespace

const double *NameTable::Find(std::string_view name) const {
  if (slots_.empty()) {
    return nullptr;
  }
  const std::uint32_t slot = slots_[SlotOf(name)];
  return slot == 0 ? nullptr : &entries_[slot - 1].second;
}

void NameTable::Set(std::string_view name, double value) {
  if (2 * (entries_.size() + 1) > slots_.size()) {
    Grow();
  }
  std::uint32_t &slot = slots_[SlotOf(name)];
  if (slot != 0) {
    entries_[slot - 1].second = value;
    return;
  }
  entries_.emplace_back(name, value);
  slot = static_cast<std::uint32_t>(entries_.size());
}

std::size_t NameTable::SlotOf(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  const std::size_t hash = std::hash<std::string_view>{}(name);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0 || entries_[slot - 1].first == name) {
      return at;
    }
  }
}

void NameTable::Grow() {
  slots_.assign(std::max(kFirstSlots, 2 * slots_.size()), 0);
  for (std::size_t entry = 0; entry < entries_.size(); ++entry) {
    slots_[SlotOf(entries_[entry].first)] = static_cast<std::uint32_t>(entry + 1);
  }
}

std::string ShownNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string NormalizedName(std::string_view name) {
  std::string normal;
  for (const char c : name) {
    if (!IsBlank(c)) {
      normal += Lower(c);
    }
  }
  return normal;
}

bool IsPersistent(int number) {
  return std::any_of(std::begin(kPersistentRuns), std::end(kPersistentRuns), [number](Run run) {
    return number >= run.first && number < run.first + run.count;
  });
}

Parameters::Parameters() : numbered_(Index(kLastNumbered) + 1, 0.0), frames_(1) {}

ParameterValue Parameters::Get(int number) const {
  if (const auto provided = providedNumbered_.find(number); provided != providedNumbered_.end()) {
    return provided->second;
  }
  if (!InRange(number)) {
    return OutOfRange(number);
  }
  return IsArgument(number) ? Current().arguments.at(Index(number - 1))
                            : numbered_.at(Index(number));
}

ParameterValue Parameters::Get(std::string_view name) const {
  const std::string normal = NormalizedName(name);
  if (const double *provided = providedNamed_.Find(normal)) {
    return *provided;
  }
  if (const double *found = ScopeOf(normal).Find(normal)) {
    return *found;
  }
  return NamedText(normal) + " is not defined";
}

bool Parameters::Exists(std::string_view name) const {
  return std::holds_alternative<double>(Get(name));
}

ParameterRefusal Parameters::Set(int number, double value) {
  if (ParameterRefusal refusal = Refusal(number, value)) {
    return refusal;
  }
  (IsArgument(number) ? Current().arguments.at(Index(number - 1)) : numbered_.at(Index(number))) =
      value;
  return std::nullopt;
}

ParameterRefusal Parameters::Set(std::string_view name, double value) {
  if (ParameterRefusal refusal = Refusal(name, value)) {
    return refusal;
  }
  const std::string normal = NormalizedName(name);
  ScopeOf(normal).Set(normal, value);
  return std::nullopt;
}

ParameterRefusal Parameters::Refusal(int number, double value) const {
  if (providedNumbered_.contains(number)) {
    return NumberedText(number) + " is read-only";
  }
  if (!InRange(number)) {
    return OutOfRange(number);
  }
  // The system in force: a program that set another would leave a state the next command cannot
  // take back, which would drop every offset kept with it.
  constexpr int kSystemNumber = 5220;
  if (number == kSystemNumber && !(value >= 1 && value <= 9 && std::nearbyint(value) == value)) {
    return NumberedText(number) + " is " + ShownNumber(value) +
           ": it selects the coordinate system in force, 1 (G54) to 9 (G59.3)";
  }
  return IsPersistent(number) ? KeptValueRefusal(number, value) : std::nullopt;
}

ParameterRefusal Parameters::Refusal(std::string_view name, double /*value*/) const {
  const std::string normal = NormalizedName(name);
  if (providedNamed_.Find(normal) != nullptr) {
    return NamedText(normal) + " is read-only";
  }
  return std::nullopt;
}

void Parameters::Provide(int number, double value) {
  providedNumbered_.insert_or_assign(number, value);
}

void Parameters::Provide(std::string_view name, double value) {
  providedNamed_.Set(NormalizedName(name), value);
}

void Parameters::EnterCall(std::span<const double> arguments) {
  Frame frame{Current().arguments, {}};
  std::copy_n(arguments.begin(), std::min<std::size_t>(arguments.size(), kCallArguments),
              frame.arguments.begin());
  frames_.push_back(std::move(frame));
}

void Parameters::LeaveCall() {
  if (frames_.size() > 1) {
    frames_.pop_back();
  }
}

std::vector<NumberedValue> Parameters::Persistent() const {
  std::vector<NumberedValue> values;
  for (const Run run : kPersistentRuns) {
    for (int number = run.first; number < run.first + run.count; ++number) {
      values.emplace_back(number, numbered_.at(Index(number)));
    }
  }
  return values;
}

ParameterRefusal Parameters::RestorePersistent(std::span<const NumberedValue> values) {
  for (const auto &[number, value] : values) {
    if (!IsPersistent(number)) {
      return NumberedText(number) + " is not a parameter that is kept between programs";
    }
    if (ParameterRefusal refusal = KeptValueRefusal(number, value)) {
      return refusal;
    }
  }
  for (const auto &[number, value] : values) {
    numbered_.at(Index(number)) = value;
  }
  return std::nullopt;
}

// Where `name` lives: the globals, or the locals of the innermost call.
const NameTable &Parameters::ScopeOf(const std::string &name) const {
  return IsGlobal(name) ? globals_ : Current().locals;
}

NameTable &Parameters::ScopeOf(const std::string &name) {
  return IsGlobal(name) ? globals_ : Current().locals;
}

} // namespace gcode::ngc
