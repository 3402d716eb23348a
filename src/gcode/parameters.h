// parameters.h - a program's parameters: numbered #1..#5399, named ones local to a
// subroutine call (#<name>) or global (#<_name>), the frames of the calls, the read-only values
// the interpreter provides, and the numbered ones a controller keeps between programs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gcode::ngc {

inline constexpr int kLastNumbered = 5399;
// #1..#30 hold a call's arguments and belong to its frame.
inline constexpr int kCallArguments = 30;

// A parameter's value, or why it has none (for the operator).
using ParameterValue = std::variant<double, std::string>;
// Why a parameter could not be set; nothing when it was.
using ParameterRefusal = std::optional<std::string>;
// A numbered parameter and its value, as a state file keeps it.
using NumberedValue = std::pair<int, double>;

// Word values stay below this, so that everything computed from them stays finite; so do the
// parameters kept between programs (offsets, stored positions), which words set and read.
inline constexpr double kWordLimit = 1e9;

// A number in a message: six significant digits (0.333333, 1e+12).
std::string ShownNumber(double value);

// A name as programs mean it: lower case, without blanks ("P a R am" is "param").
std::string NormalizedName(std::string_view name);

// Whether #number is one LinuxCNC keeps in its parameter file: the G28 and G30 positions, the
// G92 offset, the active coordinate system and the offsets of G54..G59.3.
bool IsPersistent(int number);

// Named parameters by their normal name, in a table that takes the same time per name however
// many there are, and that is dropped at once: the entries in the order first set, in one array,
// and an index of open-addressed slots into them.
class NameTable {
public:
  // The value of `name`, or nothing when it has none.
  const double *Find(std::string_view name) const;
  // Gives `name` `value`, adding it when new.
  void Set(std::string_view name, double value);

private:
  // The slot that holds `name`, or the empty one where it belongs; slots_ must not be empty.
  std::size_t SlotOf(std::string_view name) const;
  // Twice the slots (or the first few), every entry placed anew.
  void Grow();

  std::vector<std::pair<std::string, double>> entries_;
  std::vector<std::uint32_t> slots_; // an entry's index + 1, 0 when empty; a power of two long
};

class Parameters {
public:
  // No parameter set yet: the numbered ones 0, no names, no call.
  Parameters();

  // #number: 0 until set; an error outside #1..#5399 unless the interpreter provides it.
  ParameterValue Get(int number) const;
  // #<name>: an error until set in this call (a local) or anywhere (a global, "_name").
  ParameterValue Get(std::string_view name) const;
  // What EXISTS[#<name>] tells.
  bool Exists(std::string_view name) const;

  // #number = value; refused outside #1..#5399, for a provided parameter, and for a persistent
  // one with a value no word could hold (not finite, or not below kWordLimit).
  ParameterRefusal Set(int number, double value);
  // #<name> = value; refused for a provided parameter.
  ParameterRefusal Set(std::string_view name, double value);
  // Why Set would refuse the same, without setting anything.
  ParameterRefusal Refusal(int number, double value) const;
  ParameterRefusal Refusal(std::string_view name, double value) const;

  // A value programs may read but not set (#5420, #<_x>, #<_value>), kept up to date by the
  // interpreter; it hides a parameter of the same number or name.
  void Provide(int number, double value);
  void Provide(std::string_view name, double value);

  // Enters a subroutine call: #1..#30 start as the caller's, the first ones replaced by the at
  // most kCallArguments `arguments`; no local named parameters yet.
  void EnterCall(std::span<const double> arguments);
  // Leaves the innermost call: the caller's #1..#30 and local named parameters return (nothing
  // happens in the main program).
  void LeaveCall();
  // Calls entered and not left; 0 in the main program.
  std::size_t CallDepth() const { return frames_.size() - 1; }

  // Every persistent parameter with its value, in ascending order.
  std::vector<NumberedValue> Persistent() const;
  // Sets persistent parameters back, all or (when one is not persistent, or its value is one
  // that Set would refuse) none.
  ParameterRefusal RestorePersistent(std::span<const NumberedValue> values);

private:
  struct Frame {
    std::array<double, kCallArguments> arguments{};
    NameTable locals;
  };

  // The frame of the innermost call (the main program's outside calls).
  Frame &Current() { return frames_.back(); }
  const Frame &Current() const { return frames_.back(); }
  // The globals for "_name", else the current frame's locals.
  const NameTable &ScopeOf(const std::string &name) const;
  NameTable &ScopeOf(const std::string &name);

  std::vector<double> numbered_; // by number; #1..#30 live in the frames
  std::vector<Frame> frames_;    // the main program's first
  NameTable globals_;
  std::map<int, double> providedNumbered_;
  NameTable providedNamed_;
};

} // namespace gcode::ngc
