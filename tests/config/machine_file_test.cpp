// machine_file_test.cpp - a machine file is read whole into its settings, or refused with the file,
// line and key of its first problem.
#include "config/machine_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <variant>

namespace {

// Every required key, and one optional one (z's acceleration), with the line numbers the
// refusals below name.
const std::string kGoodFile = R"([board]
port = "0xDF88"
step_mode = "half"
holding = 20
output = "phase"
reference = "high"
reference_lines = "single"
pin14 = "spindle"

[axis.x]
steps_per_mm = 80
min_mm = 0
max_mm = 200.5
home_mm = 0
start_freq = 200
max_freq = 4000

[axis.y]
steps_per_mm = 80.5
min_mm = -10
max_mm = 150
home_mm = 150
start_freq = 200
max_freq = 3000

[axis.z]
steps_per_mm = 400
min_mm = -60
max_mm = 0
home_mm = 0
start_freq = 100
max_freq = 1000
acceleration_mm_s2 = 50

[motion]
rapid_mm_min = 1500
ramp_ms = 100
ref_freq = 500
ref_offset = -25
)";

// The good file with the first `from` replaced by `to`.
std::string Edited(const std::string &from, const std::string &to) {
  // A `from` that is not found fails the expectation and returns the good file unchanged, so a
  // mistyped case fails rather than passing silently.
  std::string text = kGoodFile;
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The good file with each `from` in turn replaced by its `to`.
std::string Edited(std::initializer_list<std::pair<std::string, std::string>> edits) {
  // The edits apply in order to the text so far, each to its first occurrence. A `from` that is
  // missing fails the expectation, and its `to` is appended at the end, because replacing at the
  // text's end adds to it.
  std::string text = kGoodFile;
  for (const auto &[from, to] : edits) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at == std::string::npos ? text.size() : at, from.size(), to);
  }
  return text;
}

// The file name given here is the one every refusal starts with. "accepted" stands for a file that
// parsed.
std::string Refusal(const std::string &text) {
  const config::MachineConfigResult result = config::ParseMachineConfig(text, "machine.toml");
  if (const auto *error = std::get_if<config::ConfigError>(&result)) {
    return config::FormatConfigError(*error);
  }
  return "accepted";
}

// Parses kGoodFile and checks each value it sets, along with the defaults of the keys it leaves
// out.
TEST(MachineConfig, AGoodFileGivesEverySetting) {
  const config::MachineConfigResult result = config::ParseMachineConfig(kGoodFile, "machine.toml");
  ASSERT_TRUE(std::holds_alternative<config::MachineConfig>(result)) << Refusal(kGoodFile);
  const auto &config = std::get<config::MachineConfig>(result);
  // The port is lowercased: "0xDF88" is kept as "0xdf88", just as "LPT2" becomes "lpt2" below.
  EXPECT_EQ(config.board.port, "0xdf88");
  EXPECT_EQ(config.board.stepMode, config::StepMode::Half);
  EXPECT_EQ(config.board.holdingPercent, 20);
  EXPECT_EQ(config.board.output, platform::OutputMode::phaseLatches);
  EXPECT_EQ(config.board.reference, config::ReferenceLevel::High);
  EXPECT_EQ(config.board.referenceLines, config::ReferenceLines::Single);
  EXPECT_EQ(config.board.pin14, gcode::Pin14Use::Spindle);

  const config::AxisConfig &x = config.axes[config::kAxisX];
  EXPECT_EQ(x.stepsPerMm, 80) << "an integer where a number is wanted";
  EXPECT_EQ(x.minMm, 0);
  EXPECT_EQ(x.maxMm, 200.5);
  EXPECT_EQ(x.homeMm, 0);
  EXPECT_EQ(x.startFreq, 200);
  EXPECT_EQ(x.maxFreq, 4000);
  // Only z sets its own acceleration, so x's stays empty.
  EXPECT_FALSE(x.accelerationMmS2.has_value());
  EXPECT_EQ(config.axes[config::kAxisY].stepsPerMm, 80.5);
  EXPECT_EQ(config.axes[config::kAxisY].minMm, -10);
  EXPECT_EQ(config.axes[config::kAxisY].homeMm, 150);
  EXPECT_EQ(config.axes[config::kAxisZ].maxFreq, 1000);
  EXPECT_EQ(config.axes[config::kAxisZ].accelerationMmS2, 50);

  EXPECT_EQ(config.motion.rapidMmPerMin, 1500);
  EXPECT_EQ(config.motion.rampMs, 100);
  EXPECT_EQ(config.motion.refFreq, 500);
  EXPECT_EQ(config.motion.refOffset, -25);
  // None of these four motion keys is in the file, so their defaults show: 0.002 mm arc tolerance,
  // no acceleration, 0.01 mm junction deviation, and blending on.
  EXPECT_EQ(config.motion.arcToleranceMm, 0.002);
  EXPECT_FALSE(config.motion.accelerationMmS2.has_value());
  EXPECT_EQ(config.motion.junctionDeviationMm, 0.01);
  EXPECT_TRUE(config.motion.blend);
}

// Each pair replaces the first occurrence of its `from`, in order, in the running text. The z
// acceleration edit comes before the motion edit adds a second acceleration_mm_s2, so its search
// still finds z's line.
TEST(MachineConfig, OtherChoicesAndTheOptionalMotionKeys) {
  std::string text = kGoodFile;
  for (const auto &[from, to] : {std::pair<std::string, std::string>{"\"0xDF88\"", "\"LPT2\""},
                                 {"\"half\"", "\"full\""},
                                 {"holding = 20", "holding = 60"},
                                 {"\"phase\"", "\"clockdir\""},
                                 {"\"high\"", "\"low\""},
                                 {"\"single\"", "\"three\""},
                                 {"\"spindle\"", "\"coolant\"\nspindle_delay_s = 2.5"},
                                 {"acceleration_mm_s2 = 50", "acceleration_mm_s2 = 50\n"
                                                             "invert_direction = true\n"
                                                             "home_to = \"max\""},
                                 {"ref_offset = -25", "ref_offset = -2147483648\n"
                                                      "arc_tolerance_mm = 0.01\n"
                                                      "acceleration_mm_s2 = 200\n"
                                                      "junction_deviation_mm = 0.05\n"
                                                      "blend = false"}}) {
    // Unlike Edited, this uses find's result unchecked, so every `from` must still be in the text.
    text.replace(text.find(from), from.size(), to);
  }
  // The probe table is appended after motion. Pin 15 is accepted even though reference_lines is
  // now "three".
  text += "[probe]\npin = 15\nactive = \"high\"\n";
  const config::MachineConfigResult result = config::ParseMachineConfig(text, "machine.toml");
  ASSERT_TRUE(std::holds_alternative<config::MachineConfig>(result)) << Refusal(text);
  const auto &config = std::get<config::MachineConfig>(result);
  ASSERT_TRUE(config.probe);
  EXPECT_EQ(config.probe->pin, 15);
  EXPECT_TRUE(config.probe->activeHigh);
  EXPECT_EQ(config.board.port, "lpt2");
  EXPECT_EQ(config.board.stepMode, config::StepMode::Full);
  EXPECT_EQ(config.board.holdingPercent, 60);
  EXPECT_EQ(config.board.output, platform::OutputMode::clockDirection);
  EXPECT_EQ(config.board.reference, config::ReferenceLevel::Low);
  EXPECT_EQ(config.board.referenceLines, config::ReferenceLines::Three);
  EXPECT_EQ(config.board.pin14, gcode::Pin14Use::Coolant);
  EXPECT_EQ(config.board.spindleDelaySeconds, 2.5);
  // ref_offset accepts the lowest 32-bit signed value, -2147483648.
  EXPECT_EQ(config.motion.refOffset, -2147483647 - 1);
  EXPECT_EQ(config.motion.arcToleranceMm, 0.01);
  EXPECT_EQ(config.motion.accelerationMmS2, 200);
  EXPECT_EQ(config.motion.junctionDeviationMm, 0.05);
  EXPECT_FALSE(config.motion.blend);
  EXPECT_TRUE(config.axes[config::kAxisZ].invertDirection);
  EXPECT_TRUE(config.axes[config::kAxisZ].homeAtMax);
  // Axes that do not set these keys keep false.
  EXPECT_FALSE(config.axes[config::kAxisX].invertDirection) << "the defaults";
  EXPECT_FALSE(config.axes[config::kAxisX].homeAtMax);
}

// A probe takes a status line that neither E1 nor the reference input is read on: pin 15
// always, pins 10 and 12 only where the reference input has line 7 alone.
TEST(MachineConfig, AProbeTakesTheStatusLinesTheReferenceWiringLeavesFree) {
  // Pins 10 and 12 are accepted only with "single" reference lines, and pin 15 with either.
  const struct {
    const char *lines;
    int pin;
  } accepted[] = {{"single", 10}, {"single", 12}, {"single", 15}, {"three", 15}};
  for (const auto &row : accepted) {
    // Edited switches reference_lines, the first "\"single\"" in the file, before the probe table
    // is appended.
    const std::string text = Edited("\"single\"", "\"" + std::string(row.lines) + "\"") +
                             "[probe]\npin = " + std::to_string(row.pin) + "\n";
    const config::MachineConfigResult result = config::ParseMachineConfig(text, "machine.toml");
    ASSERT_TRUE(std::holds_alternative<config::MachineConfig>(result)) << Refusal(text);
    // probe is dereferenced only after the assertion above has shown that the parse succeeded.
    EXPECT_EQ(std::get<config::MachineConfig>(result).probe->pin, row.pin) << row.lines;
  }
}

TEST(MachineConfig, ABadFileIsRefusedWithFileLineAndKey) {
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {Edited("ramp_ms = 100", "ramp_ms = 100\ncolour = \"red\""),
       "machine.toml:38: motion.colour: unknown key"},
      {kGoodFile + "[tool]\nlength = 5\n",
       "machine.toml:40: tool: unknown table; did you mean tools?"},
      {Edited("[axis.z]", "[axis.w]\nsteps_per_mm = 1\n[axis.z]"),
       "machine.toml:26: axis.w: unknown table"},
      {Edited("max_freq = 3000\n", ""), "machine.toml:18: axis.y.max_freq: missing"},
      // A misspelt key is told as unknown, with the key it most likely meant.
      {Edited("max_freq = 1000", "max_frequency = 1000"),
       "machine.toml:32: axis.z.max_frequency: unknown key; did you mean max_freq?"},
      {Edited("ramp_ms = 100", "ramp_sm = 100"),
       "machine.toml:37: motion.ramp_sm: unknown key; did you mean ramp_ms?"},
      {Edited("acceleration_mm_s2 = 50", "acceleration_mm_s = 50"),
       "machine.toml:33: axis.z.acceleration_mm_s: unknown key; did you mean "
       "acceleration_mm_s2?"},
      {Edited("[motion]", "[motoin]"), "machine.toml:35: motoin: unknown table; did you mean "
                                       "motion?"},
      {Edited("port = \"0xDF88\"\n", ""), "machine.toml:1: board.port: missing"},
      {kGoodFile.substr(0, kGoodFile.find("[motion]")), "machine.toml:1: motion: missing table"},
      {Edited("[axis.y]", "[axis.v]"), "machine.toml:1: axis.y: missing table"},
      {Edited("holding = 20", "holding = \"20\""),
       "machine.toml:4: board.holding: expected an integer, found text"},
      {Edited("start_freq = 200", "start_freq = 200.0"),
       "machine.toml:15: axis.x.start_freq: expected an integer, found a floating-point number"},
      {Edited("steps_per_mm = 80", "steps_per_mm = \"80\""),
       "machine.toml:11: axis.x.steps_per_mm: expected a number, found text"},
      {Edited("step_mode = \"half\"", "step_mode = 1"),
       "machine.toml:3: board.step_mode: expected text, found an integer"},
      {Edited("ref_offset = -25", "ref_offset = -25\nblend = 1"),
       "machine.toml:40: motion.blend: expected true or false, found an integer"},
      {Edited("[board]", "board = 5\n[boards]"), "machine.toml:1: board: expected a table, found "
                                                 "an integer"},
      {Edited("holding = 20", "holding = 20\nspindle_delay_s = -1"),
       "machine.toml:5: board.spindle_delay_s: -1 is out of range 0 to 600"},
      {kGoodFile + "[probe]\npin = 11\n", "machine.toml:41: probe.pin: 11 must be 10, 12 or 15"},
      {kGoodFile + "[probe]\npin = 13\n", "machine.toml:41: probe.pin: 13 must be 10, 12 or 15"},
      {kGoodFile + "[probe]\npin = 14\n", "machine.toml:41: probe.pin: 14 must be 10, 12 or 15"},
      {kGoodFile + "[probe]\npin = 9\n", "machine.toml:41: probe.pin: 9 is out of range 10 to 15"},
      {Edited("ref_offset = -25", "ref_offset = -25\nsafe_z_mm = 5"),
       "machine.toml:40: motion.safe_z_mm: 5 is out of range -60 to 0"},
      {Edited("\"single\"", "\"three\"") + "[probe]\npin = 12\n",
       "machine.toml:41: probe.pin: 12 must be 15: pins 10 and 12 carry the reference input"},
      {kGoodFile + "[probe]\npin = 15\nactive = \"up\"\n",
       "machine.toml:42: probe.active: \"up\" must be \"low\" or \"high\""},
      {Edited("max_freq = 4000", "max_freq = 70000"),
       "machine.toml:16: axis.x.max_freq: 70000 is out of range 1 to 64000"},
      {Edited("start_freq = 200", "start_freq = 0"),
       "machine.toml:15: axis.x.start_freq: 0 is out of range 1 to 64000"},
      {Edited("ramp_ms = 100", "ramp_ms = 60001"),
       "machine.toml:37: motion.ramp_ms: 60001 is out of range 0 to 60000"},
      {Edited("ref_freq = 500", "ref_freq = 64001"),
       "machine.toml:38: motion.ref_freq: 64001 is out of range 1 to 64000"},
      {Edited("ref_offset = -25", "ref_offset = 2147483648"),
       "machine.toml:39: motion.ref_offset: 2147483648 is out of range -2147483648 to "
       "2147483647"},
      {Edited("holding = 20", "holding = 30"), "machine.toml:4: board.holding: 30 must be 0, 20 "
                                               "or 60"},
      {Edited("acceleration_mm_s2 = 50", "home_to = \"top\""),
       "machine.toml:33: axis.z.home_to: \"top\" must be \"min\" or \"max\""},
      {Edited("acceleration_mm_s2 = 50", "invert_direction = 1"),
       "machine.toml:33: axis.z.invert_direction: expected true or false, found an integer"},
      {Edited("step_mode = \"half\"", "step_mode = \"quarter\""),
       "machine.toml:3: board.step_mode: \"quarter\" must be \"half\" or \"full\""},
      {Edited("pin14 = \"spindle\"", "pin14 = \"Spindle\""),
       "machine.toml:8: board.pin14: \"Spindle\" must be \"spindle\", \"coolant\" or \"none\""},
      {Edited("port = \"0xDF88\"", "port = \"lpt3\""),
       "machine.toml:2: board.port: \"lpt3\" must be \"lpt1\", \"lpt2\" or a hexadecimal "
       "address up to 0xffff"},
      {Edited("port = \"0xDF88\"", "port = \"0x10000\""),
       "machine.toml:2: board.port: \"0x10000\" must be \"lpt1\", \"lpt2\" or a hexadecimal "
       "address up to 0xffff"},
      {Edited("steps_per_mm = 80", "steps_per_mm = 0"),
       "machine.toml:11: axis.x.steps_per_mm: 0 must be above 0"},
      {Edited("steps_per_mm = 80", "steps_per_mm = -80.5"),
       "machine.toml:11: axis.x.steps_per_mm: -80.5 must be above 0"},
      {Edited("steps_per_mm = 80", "steps_per_mm = inf"),
       "machine.toml:11: axis.x.steps_per_mm: inf is not a finite number"},
      {Edited("min_mm = 0", "min_mm = nan"), "machine.toml:12: axis.x.min_mm: nan is not a "
                                             "finite number"},
      {Edited("rapid_mm_min = 1500", "rapid_mm_min = 0"),
       "machine.toml:36: motion.rapid_mm_min: 0 must be above 0"},
      {Edited("ref_offset = -25", "ref_offset = -25\narc_tolerance_mm = 0"),
       "machine.toml:40: motion.arc_tolerance_mm: 0 must be above 0"},
      {Edited("acceleration_mm_s2 = 50", "acceleration_mm_s2 = -1"),
       "machine.toml:33: axis.z.acceleration_mm_s2: -1 must be above 0"},
      {Edited("max_mm = 200.5", "max_mm = 0"), "machine.toml:13: axis.x.max_mm: 0 must be above "
                                               "min_mm (0)"},
      {Edited("home_mm = 150", "home_mm = 150.5"),
       "machine.toml:22: axis.y.home_mm: 150.5 is outside min_mm to max_mm (-10 to 150)"},
      {Edited("start_freq = 100", "start_freq = 1001"),
       "machine.toml:31: axis.z.start_freq: 1001 is above max_freq (1000)"},
      // The earliest problem in the file is the one reported.
      {Edited("holding = 20", "holding = 30").replace(kGoodFile.find("ramp_ms"), 7, "ramp"),
       "machine.toml:4: board.holding: 30 must be 0, 20 or 60"},
      // TOML syntax errors: line and column, in toml++'s words.
      {Edited("holding = 20", "holding = = 20"),
       "machine.toml:4:11: Error while parsing value: could not determine value type"},
      {Edited("ramp_ms = 100", "ramp_ms = 100\nramp_ms = 200"),
       "machine.toml:38:11: Error while parsing key-value pair: cannot redefine existing integer "
       "'ramp_ms'"},
  };
  // The text is streamed with a failure so the broken file can be seen.
  for (const auto &c : cases) {
    EXPECT_EQ(Refusal(c.text), c.refusal) << c.text;
  }
}

// Every move within an axis's soft limits, and from 0 to them, must be one move of the driver,
// whose step count is signed 32 bits, whatever the scale.
TEST(MachineConfig, AScaleOrTravelBeyondWhatOneMoveCanStepIsRefused) {
  // The bound is the largest signed 32-bit count, 2147483647. For example, 100000 steps/mm over 0
  // to 30000 mm is 3e9 steps and is refused, while over 0 to 20 mm it is 2e6 and accepted. A
  // min_mm of 30000000 at 80 steps/mm is 2.4e9 steps from 0, so min_mm is refused even though its
  // span is small. For y, 26700000 at 80.5 steps/mm is 2149350000 steps, just past the bound,
  // while 26000000 is 2093000000 and still within it.
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {Edited("steps_per_mm = 80", "steps_per_mm = 1e-12"),
       "machine.toml:11: axis.x.steps_per_mm: 1e-12 is out of range 0.1 to 100000"},
      {Edited("steps_per_mm = 80", "steps_per_mm = 0.09"),
       "machine.toml:11: axis.x.steps_per_mm: 0.09 is out of range 0.1 to 100000"},
      {Edited("steps_per_mm = 80", "steps_per_mm = 1e7"),
       "machine.toml:11: axis.x.steps_per_mm: 10000000 is out of range 0.1 to 100000"},
      {Edited("max_mm = 200.5", "max_mm = 1e308"),
       "machine.toml:13: axis.x.max_mm: min_mm to max_mm (0 to 1e+308) at 80 steps/mm is more "
       "steps than one move makes (2147483647)"},
      {Edited(
           {{"steps_per_mm = 80", "steps_per_mm = 100000"}, {"max_mm = 200.5", "max_mm = 30000"}}),
       "machine.toml:13: axis.x.max_mm: min_mm to max_mm (0 to 30000) at 100000 steps/mm is more "
       "steps than one move makes (2147483647)"},
      {Edited(
           {{"steps_per_mm = 80", "steps_per_mm = 1"}, {"max_mm = 200.5", "max_mm = 2147483648"}}),
       "machine.toml:13: axis.x.max_mm: min_mm to max_mm (0 to 2147483648) at 1 steps/mm is more "
       "steps than one move makes (2147483647)"},
      {Edited({{"min_mm = 0", "min_mm = 1e300"},
               {"max_mm = 200.5", "max_mm = 1e301"},
               {"home_mm = 0", "home_mm = 1e300"}}),
       "machine.toml:13: axis.x.max_mm: min_mm to max_mm (1e+300 to 1e+301) at 80 steps/mm is "
       "more steps than one move makes (2147483647)"},
      {Edited({{"min_mm = 0", "min_mm = 30000000"},
               {"max_mm = 200.5", "max_mm = 30000200"},
               {"home_mm = 0", "home_mm = 30000000"}}),
       "machine.toml:12: axis.x.min_mm: 30000000 at 80 steps/mm is further from 0 in steps than "
       "one move makes (2147483647)"},
      {Edited("min_mm = -60\nmax_mm = 0\nhome_mm = 0",
              "min_mm = -1e308\nmax_mm = -1e307\nhome_mm = -1e307"),
       "machine.toml:29: axis.z.max_mm: min_mm to max_mm (-1e+308 to -1e+307) at 400 steps/mm is "
       "more steps than one move makes (2147483647)"},
      {Edited({{"[axis.y]\nsteps_per_mm = 80.5\nmin_mm = -10\nmax_mm = 150\nhome_mm = 150",
                "[axis.y]\nsteps_per_mm = 80.5\nmin_mm = 26000000\nmax_mm = 26700000\n"
                "home_mm = 26000000"}}),
       "machine.toml:21: axis.y.max_mm: 26700000 at 80.5 steps/mm is further from 0 in steps than "
       "one move makes (2147483647)"},
  };
  // The text is streamed with a failure so the broken file can be seen.
  for (const auto &c : cases) {
    EXPECT_EQ(Refusal(c.text), c.refusal) << c.text;
  }
  // The bounds themselves are machines.
  for (const auto &text :
       {Edited("steps_per_mm = 80", "steps_per_mm = 0.1"),
        Edited({{"steps_per_mm = 80", "steps_per_mm = 100000"}, {"max_mm = 200.5", "max_mm = 20"}}),
        Edited(
            {{"steps_per_mm = 80", "steps_per_mm = 1"}, {"max_mm = 200.5", "max_mm = 2147483647"}}),
        Edited({{"steps_per_mm = 80", "steps_per_mm = 1"},
                {"min_mm = 0", "min_mm = -2147483647"},
                {"max_mm = 200.5", "max_mm = 0"}})}) {
    EXPECT_EQ(Refusal(text), "accepted") << text;
  }
}

// A message quotes at most 40 characters of what the file wrote, however much that is.
TEST(MachineConfig, ARefusalQuotesAnExcerptOfALongValue) {
  // A MiB-long value or key is still quoted as 40 characters followed by "...".
  const std::string huge(1 << 20, 'k');
  const std::string excerpt = std::string(40, 'k') + "...";
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {Edited("port = \"0xDF88\"", "port = \"" + huge + "\""),
       "machine.toml:2: board.port: \"" + excerpt +
           R"(" must be "lpt1", "lpt2" or a hexadecimal address up to 0xffff)"},
      {Edited("pin14 = \"spindle\"", "pin14 = \"" + huge + "\""),
       "machine.toml:8: board.pin14: \"" + excerpt + R"(" must be "spindle", "coolant" or "none")"},
      {Edited("ramp_ms = 100", "ramp_ms = 100\n" + huge + " = 1"),
       "machine.toml:38: motion." + excerpt + ": unknown key"},
      {Edited("ramp_ms = 100", "ramp_ms = 100\n" + huge + " = 1\n" + huge + " = 2"),
       // toml++ cuts its own messages at 511 bytes, here inside the quote.
       "machine.toml:39:1048580: Error while parsing key-value pair: cannot redefine existing "
       "integer '" +
           excerpt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Refusal(c.text), c.refusal);
  }
}

// Characters beyond ASCII belong in comments, and may stand in a text on one line (where they
// are no value's); elsewhere toml++ could not be trusted to read them, so they are refused first.
TEST(MachineConfig, CharactersBeyondAsciiStandOnlyInCommentsAndOneLineTexts) {
  // The byte strings are UTF-8 encodings.
  const std::string ae = "\xC3\xA4";        // a-umlaut
  const std::string combining = "\xCC\x98"; // U+0318, a combining mark
  const std::string section = "\xC2\xA7";   // U+00A7
  const std::string commented = "# Fr" + ae + "se, 5 mm Steigung\n" +
                                Edited("port = \"0xDF88\"", "port = \"0xDF88\" # Anschlu\xC3\x9F");
  EXPECT_EQ(Refusal(commented), "accepted");
  // A non-ASCII byte inside a one-line basic string reaches validation and is quoted raw in the
  // refusal.
  EXPECT_EQ(Refusal(Edited("step_mode = \"half\"", "step_mode = \"h" + ae + "lf\"")),
            "machine.toml:3: board.step_mode: \"h" + ae + "lf\" must be \"half\" or \"full\"");
  // A quoted key may hold non-ASCII; it is then refused only as an unknown key of motion, the last
  // table.
  EXPECT_EQ(Refusal(commented + "\"Fr" + ae + "se\" = 1\n"),
            "machine.toml:41: motion.Fr" + ae + "se: unknown key");

  const std::string beyond = ": a character beyond ASCII, which a machine file holds only in "
                             "comments";
  // Each refusal names the column of the first non-ASCII byte. For example, in `port = "0xDF88" ä`
  // the 16 characters before it put the ä at column 17. Multi-line strings are refused even when
  // they fit on one line.
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {Edited("step_mode", "step_mo" + combining + "de"), "machine.toml:3:8" + beyond},
      {Edited("port = \"0xDF88\"", "port = \"0xDF88\" " + ae), "machine.toml:2:17" + beyond},
      {Edited("pin14 = \"spindle\"", "pin14 = \"\"\"spindle\"\"\"\"" + ae),
       "machine.toml:8:23" + beyond},
      {Edited("pin14 = \"spindle\"", "pin14 = '''sp" + ae + "ndle'''"),
       "machine.toml:8:14" + beyond},
      {kGoodFile + "[notes]\ns = \"\"\"\\\n" + section + "\"\"\"\n", "machine.toml:42:1" + beyond},
      // toml++ scans a value that starts with no quote whole, quotes and all.
      {Edited("holding = 20", "holding = 20\"" + ae + "\""), "machine.toml:4:14" + beyond},
      {Edited("holding = 20", "holding = 20\"#\" " + ae), "machine.toml:4:17" + beyond},
      {"# Fr" + ae + "se\n\"a\\\"#\" = " + ae, "machine.toml:2:10" + beyond},
  };
  // The text is streamed with a failure so the failing file can be seen.
  for (const auto &c : cases) {
    EXPECT_EQ(Refusal(c.text), c.refusal) << c.text;
  }
}

TEST(MachineConfig, LoadsAFileAndNamesItInErrors) {
  // The process id in the name keeps concurrent runs from sharing the file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("kdx620-machine-" + std::to_string(getpid()) + ".toml");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << Edited("max_freq = 4000", "max_freq = 70000");
  const config::MachineConfigResult bad = config::LoadMachineConfig(path);
  ASSERT_TRUE(std::holds_alternative<config::ConfigError>(bad));
  // A loaded file's errors name its full path where parsed text names "machine.toml".
  EXPECT_EQ(config::FormatConfigError(std::get<config::ConfigError>(bad)),
            path.string() + ":16: axis.x.max_freq: 70000 is out of range 1 to 64000");

  // Opening the stream again truncates the file, so only the good text is left.
  std::ofstream(path) << kGoodFile;
  EXPECT_TRUE(std::holds_alternative<config::MachineConfig>(config::LoadMachineConfig(path)));
  std::filesystem::remove(path);

  // A file that cannot be read gives the system's error text after the path.
  const config::MachineConfigResult missing = config::LoadMachineConfig(path);
  ASSERT_TRUE(std::holds_alternative<config::ConfigError>(missing));
  EXPECT_EQ(config::FormatConfigError(std::get<config::ConfigError>(missing)),
            path.string() + ": cannot read it: No such file or directory");

  const config::MachineConfigResult directory =
      config::LoadMachineConfig(std::filesystem::temp_directory_path());
  ASSERT_TRUE(std::holds_alternative<config::ConfigError>(directory));
  EXPECT_EQ(std::get<config::ConfigError>(directory).line, 0U);
}

// Only the fields set here are checked. Each must come through to the settings from the machine
// configuration.
TEST(GcodeSettings, ComeFromTheMachine) {
  config::MachineConfig machine;
  machine.axes[config::kAxisX].homeMm = 4;
  machine.axes[config::kAxisY].homeMm = 5;
  machine.axes[config::kAxisZ].homeMm = 6;
  machine.motion.arcToleranceMm = 0.01;
  machine.motion.rapidMmPerMin = 1200;
  machine.board.pin14 = gcode::Pin14Use::Coolant;
  // The start position is the second argument, while home comes from each axis's homeMm.
  const gcode::GcodeSettings settings = config::GcodeSettingsFor(machine, {7, 8, 9});
  EXPECT_EQ(settings.start, (gcode::Vec3{7, 8, 9}));
  EXPECT_EQ(settings.home, (gcode::Vec3{4, 5, 6}));
  EXPECT_EQ(settings.arcToleranceMm, 0.01);
  EXPECT_EQ(settings.rapidMmPerMin, 1200);
  EXPECT_EQ(settings.pin14, gcode::Pin14Use::Coolant);
}

} // namespace
