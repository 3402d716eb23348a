// kept_state_test.cpp - the board's kept state: what kdx620ctl saved loads back as it was, and a file
// that no kdx620ctl could have written, however it came about, is refused as damaged.
#include "config/kept_state.h"

#include "temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kdx620::test {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Every field is set away from what a fresh state holds, so the round trip below shows that each
// one is saved and loaded. Axis 1 is already unknown while the phases and axes 0 and 2 are known;
// the forgetting test relies on that split. The two G-code parameters are ones the loader keeps,
// unlike 5200, which is refused further down.
config::BoardState SomeState() {
  config::BoardState state;
  state.stepMode = 1;
  state.holdingItem = 2;
  state.pin14Level = 1;
  state.outputMode = platform::OutputMode::clockDirection;
  state.phaseIndex = {5, 6, 7};
  state.phasesKnown = true;
  state.axes = {config::AxisPosition{-1234, true}, {5678, false}, {0, true}};
  state.gcode.parameters = {{5220, 2}, {5241, -12.5}};
  state.gcode.tool = 3;
  state.gcode.toolLengthOn = true;
  state.gcode.toolLengthMm = 31.75;
  return state;
}

// The file that SomeState() is saved as, with the first `from` replaced by `to`.
std::string SavedText(const std::string &from = "", const std::string &to = "") {
  // The text comes from SaveBoardState rather than being written by hand, so each edit starts from
  // the real saved layout. EXPECT is used rather than ASSERT because gtest's ASSERT macros can
  // only stand in functions that return void.
  const TempFolder folder;
  const auto file = folder.path() / "state.json";
  EXPECT_TRUE(config::SaveBoardState(file, SomeState()));
  std::ifstream stream(file);
  // Reads the whole file into one string through a stream-buffer iterator.
  std::string text{std::istreambuf_iterator<char>(stream), {}};
  if (!from.empty()) {
    // Only the first occurrence is replaced. A `from` that is not in the text fails the
    // expectation and names the text it was looked for in.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
  }
  return text;
}

// Why `text` is refused as a state file, or "accepted".
std::string Refusal(const std::string &text) {
  // The state is written under a fixed name, so every message starts with that file's full path.
  const TempFolder folder;
  folder.write("state.json", text);
  const auto loaded = config::LoadBoardState(folder.path() / "state.json");
  if (!loaded) {
    // Cuts the temporary folder and its separator from the front of the message. For example,
    // "/tmp/abc/state.json is damaged: ..." becomes "state.json is damaged: ...", so cases compare
    // the same wherever the folder is made.
    return loaded.why().substr(folder.path().string().size() + 1);
  }
  return "accepted";
}

// The file lies one folder below the temporary one and is named the way a simulated board's state
// is named.
TEST(BoardState, WhatWasSavedLoadsBackAsItWas) {
  const TempFolder folder;
  const auto file = folder.path() / "new" / "sim-0xdf88.json";
  ASSERT_TRUE(config::SaveBoardState(file, SomeState()));
  const auto loaded = config::LoadBoardState(file);
  ASSERT_TRUE(loaded) << loaded.why();
  // Loading gives a result whose value is itself optional: a failed result means a damaged file,
  // and an empty value means no file at all (see `missing` below).
  ASSERT_TRUE(loaded.value().has_value());
  const config::BoardState &state = *loaded.value();
  EXPECT_EQ(state.stepMode, 1);
  EXPECT_EQ(state.holdingItem, 2);
  EXPECT_EQ(state.pin14Level, 1);
  EXPECT_EQ(state.outputMode, platform::OutputMode::clockDirection);
  EXPECT_EQ(state.phaseIndex, (std::array<std::uint8_t, 3>{5, 6, 7}));
  EXPECT_TRUE(state.phasesKnown);
  EXPECT_EQ(state.axes[0].steps, -1234);
  EXPECT_TRUE(state.axes[0].known);
  EXPECT_EQ(state.axes[1].steps, 5678);
  EXPECT_FALSE(state.axes[1].known);
  EXPECT_EQ(state.gcode.parameters, SomeState().gcode.parameters);
  EXPECT_EQ(state.gcode.tool, 3);
  EXPECT_TRUE(state.gcode.toolLengthOn);
  EXPECT_EQ(state.gcode.toolLengthMm, 31.75);

  // A file that does not exist is not damage; it loads as success with no state.
  const auto missing = config::LoadBoardState(folder.path() / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value().has_value());
}

// Neither a huge file nor a deeply nested one is read on: a state is small and three deep.
TEST(BoardState, AFileLargerOrDeeperThanAStateIsDamaged) {
  // One MiB of trailing spaces still leaves valid JSON, yet the size alone is enough to refuse it.
  const std::string padded = SavedText() + std::string(1 << 20, ' ');
  EXPECT_EQ(Refusal(padded), "state.json is damaged: it is larger than 64 KiB, far larger than a "
                             "state");
  // 30000 nested brackets trip the depth limit. `[[]]` is no deeper than the state's own nesting,
  // so as an unknown key it is skipped.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_THAT(Refusal(SavedText("\"axes\": [", "\"extra\": " + deep + ",\n  \"axes\": [")),
              StartsWith("state.json is damaged: nested deeper than a state"));
  EXPECT_EQ(Refusal(SavedText("\"axes\": [", "\"extra\": [[]],\n  \"axes\": [")), "accepted")
      << "a value no deeper than the state's own is only ignored";
}

// Positions are integers within what a double holds exactly; every other value is of its own type
// and range. Nothing is rounded, wrapped or converted into something it was not.
TEST(BoardState, AValueNoMachineCanHoldIsDamaged) {
  // Each row replaces the first occurrence of `from` in the saved text. "-1234" is axis 0's steps
  // and "5678" axis 1's. "    6," is phase_index[1] because the array is saved one item per line.
  // Integers too large for 64 bits are quoted in their floating-point form. The position bound is
  // 2^53, the largest range in which a double holds every integer.
  const struct {
    std::string from, to, refusal;
  } cases[] = {
      {"-1234", "1e300", "axes[0].steps: expected an integer, found 1e+300"},
      {"-1234", "18446744073709551616",
       "axes[0].steps: expected an integer, found "
       "1.8446744073709552e+19"},
      {"-1234", "1e18", "axes[0].steps: expected an integer, found 1e+18"},
      {"-1234", "-12.0", "axes[0].steps: expected an integer, found -12.0"},
      {"5678", "9223372036854775807",
       "axes[1].steps: 9223372036854775807 is out of range "
       "-9007199254740992 to 9007199254740992"},
      {"5678", "18446744073709551615",
       "axes[1].steps: 18446744073709551615 is out of range "
       "-9007199254740992 to 9007199254740992"},
      {"-1234", "-9007199254740993",
       "axes[0].steps: -9007199254740993 is out of range "
       "-9007199254740992 to 9007199254740992"},
      {"-1234", "\"-1234\"", "axes[0].steps: expected an integer, found string"},
      {"\"known\": false", "\"known\": 0", "axes[1].known: expected true or false, found 0"},
      {"    6,", "    2.7,", "phase_index[1]: expected an integer, found 2.7"},
      {"    6,", "    8,", "phase_index[1]: 8 is out of range 0 to 7"},
      {"    6,", "    -1,", "phase_index[1]: -1 is out of range 0 to 7"},
      {"\"holding_item\": 2", "\"holding_item\": 2.0",
       "holding_item: expected an integer, found 2.0"},
      {"\"holding_item\": 2", "\"holding_item\": true",
       "holding_item: expected an integer, found boolean"},
      {"\"pin14\": 1", "\"pin14\": 2", "pin14: 2 is out of range 0 to 1"},
      {"\"phases_known\": true", "\"phases_known\": 1",
       "phases_known: expected true or false, found 1"},
      {"\"step_mode\": \"full\"", "\"step_mode\": 1", "step_mode: expected text, found 1"},
      {"\"output\": \"clockdir\"", "\"output\": \"clock\"",
       "output: \"clock\" is neither phase nor clockdir"},
      {"    7\n  ]", "    7,\n    7\n  ]", "phase_index: expected three items, found 4"},
      {"\"phase_index\": [", "\"phase_index\": {\"x\": 1}, \"old\": [",
       "phase_index: expected an array of three, found object"},
      {"\"pin14\": 1,", "", "pin14: missing"},
      {"\"5241\"", "\"5200\"",
       "gcode.parameters.5200: not a parameter that is kept between "
       "programs"},
      {"-12.5", "\"x\"", "gcode.parameters.5241: expected a number, found string"},
      {"\"tool\": 3", "\"tool\": -3", "gcode.tool: -3 is out of range 0 to 1000000000"},
      {"\"format\": \"kdx620ctl board state 1\"", "\"format\": \"kdx620ctl board state 2\"",
       "not a kdx620ctl board state"},
  };
  // `to` is streamed with a failure so the edit that broke a case can be seen.
  for (const auto &c : cases) {
    EXPECT_EQ(Refusal(SavedText(c.from, c.to)), "state.json is damaged: " + c.refusal) << c.to;
  }
  // The top level must be an object, even when the text is valid JSON.
  EXPECT_EQ(Refusal("[1, 2, 3]"), "state.json is damaged: expected an object, found array");
  // Replaces axis 2's object, as saved with its six-space indent, by an empty array, so the
  // message names the item's index.
  EXPECT_EQ(Refusal(SavedText("{\n      \"known\": true,\n      \"steps\": 0\n    }", "[]")),
            "state.json is damaged: axes[2]: expected an object, found array");
}

// A state kept before the G-code's offsets were kept loads, with none.
TEST(BoardState, AnOlderStateWithoutTheGcodesOffsetsLoads) {
  // Starts from the saved text of SomeState(), which includes the gcode object.
  std::string text = SavedText();
  const std::size_t at = text.find("  \"gcode\": {");
  // The erase runs from the gcode key through its closing "\n  },\n", whose six characters are the
  // + 6. That removes the trailing comma too and leaves the following key in place, so the JSON
  // stays valid.
  const std::size_t end = text.find("\n  },\n", at) + 6;
  ASSERT_NE(at, std::string::npos);
  text.erase(at, end - at);
  // ParseBoardState reads text directly, with no file and so no path in its messages.
  const auto state = config::ParseBoardState(text);
  ASSERT_TRUE(state) << state.why();
  EXPECT_TRUE(state.value().gcode.parameters.empty());
  EXPECT_EQ(state.value().gcode.tool, 0);
}

// A message quotes at most 40 characters of what the file holds, its own or the parser's.
TEST(BoardState, ARefusalQuotesAnExcerptOfALongValue) {
  // The 10000-character value is quoted as its first 40 characters followed by "...".
  const std::string long_(10000, 'k');
  const std::string excerpt = std::string(40, 'k') + "...";
  EXPECT_EQ(Refusal(SavedText("\"clockdir\"", "\"" + long_ + "\"")),
            "state.json is damaged: output: \"" + excerpt + "\" is neither phase nor clockdir");
  // An unterminated string makes the parser itself fail. Its "last read" excerpt counts the
  // opening quote among its 40 characters, which leaves 39 k's.
  EXPECT_THAT(Refusal(SavedText("\"clockdir\"", "\"" + long_)),
              EndsWith("last read: '\"" + std::string(39, 'k') + "...'"));
}

TEST(BoardState, PositionsUpToTheBoundLoadExactly) {
  // Both signs of the bound must load unchanged, so the range check includes its ends.
  for (const std::int64_t steps : {gcode::kMaxPositionSteps, -gcode::kMaxPositionSteps}) {
    const TempFolder folder;
    folder.write("state.json", SavedText("-1234", std::to_string(steps)));
    const auto loaded = config::LoadBoardState(folder.path() / "state.json");
    ASSERT_TRUE(loaded) << loaded.why();
    EXPECT_EQ(loaded.value()->axes[0].steps, steps);
  }
}

// Another program taking the port forgets where the motors stand and keeps everything else;
// a damaged state is left for the operator to see, and one that is not there is made unknown.
TEST(BoardState, ForgettingKeepsAllButWhereTheMotorsStand) {
  // ForgetBoardState is given only the board's name and address, so the variable is what points it
  // at this folder.
  const TempFolder folder;
  ::setenv("KDX620_STATE_DIR", folder.path().c_str(), 1);
  // StateFile gives the path that ForgetBoardState will find for the same name and address.
  const auto file = config::StateFile(folder.path(), "sim", 0xdf88);
  ASSERT_TRUE(config::SaveBoardState(file, SomeState()));
  ASSERT_TRUE(config::ForgetBoardState("sim", 0xdf88));
  const auto forgotten = config::LoadBoardState(file);
  ASSERT_TRUE(forgotten && forgotten.value());
  // Only the known flags are cleared: the step counts, the G-code data and every other field stay.
  // Axis 1 was already unknown.
  config::BoardState expected = SomeState();
  expected.phasesKnown = false;
  expected.axes[0].known = false;
  expected.axes[2].known = false;
  // Comparing the saved texts compares every field at once.
  EXPECT_EQ(config::BoardStateText(*forgotten.value()), config::BoardStateText(expected));

  // Forgetting a damaged file still reports success but leaves the file as it is, so it stays
  // refused.
  folder.write(file.filename(), "{\"format\": \"no state\"}");
  ASSERT_TRUE(config::ForgetBoardState("sim", 0xdf88));
  EXPECT_FALSE(config::LoadBoardState(file)) << "still damaged, as it was";

  // With no file left, forgetting writes a new state in which nothing about the phases is known.
  std::filesystem::remove(file);
  ASSERT_TRUE(config::ForgetBoardState("sim", 0xdf88));
  const auto fresh = config::LoadBoardState(file);
  ASSERT_TRUE(fresh && fresh.value());
  EXPECT_FALSE(fresh.value()->phasesKnown);
  ::unsetenv("KDX620_STATE_DIR");
}

} // namespace
} // namespace kdx620::test
