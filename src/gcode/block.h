// block.h - one line of G-code read into its words and sorted out: at most one code of each
// modal group, each value word once, the parameter settings apart; what the interpreter runs.
#pragma once

#include "gcode/expression.h"
#include "gcode/parameters.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gcode::block {

using ngc::LineError;
using Failure = std::optional<LineError>;

enum class Group {
  Motion,
  Plane,
  Distance,
  ArcDistance,
  FeedMode,
  Units,
  CutterCompensation,
  ToolLength,
  Retract,
  CoordinateSystem,
  PathControl,
  NonModal,
  Stop,
  ToolChange,
  Spindle,
  Coolant,
  Output,
  SpindleMode, // G97, the only one here
  Overrides,   // M48, M49: there are no overrides to switch
  Count
};

// Ten times the code's number, so that G92.1 is 921.
constexpr int kG0 = 0, kG1 = 10, kG2 = 20, kG3 = 30, kG4 = 40, kG10 = 100, kG17 = 170, kG18 = 180,
              kG19 = 190, kG20 = 200, kG21 = 210, kG28 = 280, kG28_1 = 281, kG30 = 300,
              kG30_1 = 301, kG40 = 400, kG43 = 430, kG43_1 = 431, kG49 = 490, kG53 = 530,
              kG54 = 540, kG59_3 = 593, kG61 = 610, kG61_1 = 611, kG64 = 640, kG73 = 730,
              kG80 = 800, kG81 = 810, kG82 = 820, kG83 = 830, kG85 = 850, kG89 = 890, kG90 = 900,
              kG90_1 = 901, kG91 = 910, kG91_1 = 911, kG92 = 920, kG92_1 = 921, kG92_2 = 922,
              kG92_3 = 923, kG93 = 930, kG94 = 940, kG98 = 980, kG99 = 990;
constexpr int kM0 = 0, kM1 = 10, kM2 = 20, kM3 = 30, kM4 = 40, kM5 = 50, kM6 = 60, kM7 = 70,
              kM8 = 80, kM9 = 90, kM30 = 300, kM62 = 620, kM63 = 630, kM64 = 640, kM65 = 650;

// "G92.1" for ('G', 921).
std::string CodeName(char letter, int number);

// The value words a line may hold, and their letters in that order (@ a polar radius, ^ its
// angle).
enum Letter : std::size_t {
  kX,
  kY,
  kZ,
  kI,
  kJ,
  kK,
  kR,
  kF,
  kP,
  kQ,
  kL,
  kH,
  kS,
  kT,
  kAt,
  kCaret,
  kLetters
};
constexpr std::string_view kValueLetters = "XYZIJKRFPQLHST@^";

struct Given {
  bool given = false;
  double value = 0;
  std::uint32_t column = 0;
  std::uint32_t end = 0; // the column just after its number
};

struct Slot {
  int code = -1;
  std::uint32_t column = 0;
  bool Used() const { return code >= 0; }
};

// A word: a letter and its value.
struct Word {
  char letter; // upper case
  double value;
  std::uint32_t column;
  std::uint32_t end = 0;
};

struct Block {
  std::array<Slot, static_cast<std::size_t>(Group::Count)> slots;
  std::array<Given, kLetters> values;
  std::vector<ngc::Assignment> assignments; // #... = ..., after the line

  const Slot &In(Group group) const { return slots.at(static_cast<std::size_t>(group)); }
  const Given &Of(std::size_t letter) const { return values.at(letter); }
  bool Has(std::size_t letter) const { return Of(letter).given; }
  bool AnyAxis() const { return Has(kX) || Has(kY) || Has(kZ); }
  bool Polar() const { return Has(kAt) || Has(kCaret); }
  // The column of the first axis word (or polar word).
  std::uint32_t FirstAxisColumn() const;

  // Adds a word, refusing what the line cannot hold.
  Failure Add(const Word &word);

private:
  Failure AddCode(const Word &word);
};

// Reads `line` into `block`: its words, with parameters and expressions read from `parameters`,
// and its settings of parameters. Blanks, comments ("(...)", and after ';'), a line starting
// with '%', a byte-order mark and a program number ("O1001") are passed over.
Failure ReadBlock(std::string_view line, const ngc::Parameters &parameters, Block &block);

} // namespace gcode::block
