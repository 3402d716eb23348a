// interpreter_test.cpp - G-code programs become the moves, dwells, pauses and pin switchings they
// say, in machine millimetres; malformed ones are refused at the word that is wrong.
#include "gcode/interpreter.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using gcode::Move;
using gcode::Vec3;

// The rapid feed given to the interpreter. A rapid move carries this as its feedMmPerMin, whatever
// F is in force, so the tests compare rapid moves against it.
constexpr double kRapid = 3000;

// The settings every test starts from. Home is at 1 2 3, so a G28 end is never mistaken for the
// origin. The arc tolerance is the one given (0.002 mm by default), and pin 14 drives the spindle.
// The start position keeps its default, which the end cases below take as 0 0 0.
gcode::GcodeSettings Settings(double tolerance = 0.002) {
  gcode::GcodeSettings settings;
  settings.home = {1, 2, 3};
  settings.arcToleranceMm = tolerance;
  settings.rapidMmPerMin = kRapid;
  settings.pin14 = gcode::Pin14Use::Spindle;
  return settings;
}

// "LINE:COL: message" for a refused program, "accepted" otherwise.
std::string Refusal(const std::string &text, const gcode::GcodeSettings &settings = Settings()) {
  // ParseGcode gives either a GcodeError or a Program. The line and column are 1-based, as the
  // expected texts show: "1:1" is the first word of the first line.
  const gcode::GcodeResult result = gcode::ParseGcode(text, settings);
  if (const auto *error = std::get_if<gcode::GcodeError>(&result)) {
    return std::to_string(error->line) + ":" + std::to_string(error->column) + ": " +
           error->message;
  }
  return "accepted";
}

// Parses a program the test expects to pass. A refusal becomes a non-fatal failure that shows its
// position. An empty Program is returned in its place, so the test goes on to fail on its own
// checks rather than on std::get throwing bad_variant_access.
gcode::Program Accepted(const std::string &text, const gcode::GcodeSettings &settings = Settings()) {
  gcode::GcodeResult result = gcode::ParseGcode(text, settings);
  if (const auto *error = std::get_if<gcode::GcodeError>(&result)) {
    ADD_FAILURE() << "refused " << error->line << ":" << error->column << ": " << error->message;
    return {};
  }
  return std::get<gcode::Program>(std::move(result));
}

// Keeps only the Move ops, in program order, and drops dwells, pin switchings and pauses, so a
// test can index moves directly.
std::vector<Move> Motions(const gcode::Program &program) {
  std::vector<Move> motions;
  for (const gcode::Op &op : program.ops) {
    if (const auto *motion = std::get_if<Move>(&op)) {
      motions.push_back(*motion);
    }
  }
  return motions;
}

// Where the program leaves the machine.
Vec3 EndOf(const std::string &text, const gcode::GcodeSettings &settings = Settings()) {
  // When nothing moves, the machine stays at settings.start. For example, "G0 X5\nM2\nG0 X6" makes
  // only the X5 move, because M2 ends reading, so the end is 5 0 0.
  const std::vector<Move> motions = Motions(Accepted(text, settings));
  return motions.empty() ? settings.start : motions.back().end;
}

void ExpectNear(const Vec3 &actual, const Vec3 &expected, const std::string &what) {
  // One nanometre: the unit and offset arithmetic must be exact to rounding. For example, G20 X1
  // must land within 1e-9 of 25.4.
  constexpr double kClose = 1e-9;
  EXPECT_NEAR(actual.x, expected.x, kClose) << what;
  EXPECT_NEAR(actual.y, expected.y, kClose) << what;
  EXPECT_NEAR(actual.z, expected.z, kClose) << what;
}

// Each program is paired with its exact refusal "LINE:COL: message". The column is the offending
// word's letter, or the line's first word when the block as a whole is at fault, such as a missing
// feed or a bad arc.
TEST(GcodeErrors, NameLineColumnAndWhatToFix) {
  // The fixed tail of every "G… is not supported" refusal, which lists the G codes accepted.
  const std::string supportedG =
      " is not supported (supported: G0 G1 G2 G3 G4 G10 G17 G18 G19 G20 G21 G28 G28.1 G30 G30.1 "
      "G40 G43 G43.1 G49 G53 G54 G55 G56 G57 G58 G59 G59.1 G59.2 G59.3 G61 G61.1 G64 G73 G80 G81 "
      "G82 G83 G85 G89 G90 G90.1 G91 G91.1 G92 G92.1 G92.2 G92.3 G93 G94 G97 G98 G99)";
  const std::string supportedM = " is not supported (supported: M0 M1 M2 M30 M3 M4 M5 M6 M7 M8 "
                                 "M9 M62 M63 M64 M65 M48 M49)";
  // The tail shared by refusals of two non-modal codes on one line.
  const std::string nonModal = "a line takes only one of G4, G10, G28, G28.1, G30, G30.1, G53, "
                               "G92, G92.1, G92.2 and G92.3";
  // A table of cases, so one loop checks every program and reports each failure with the program
  // that caused it.
  const struct {
    std::string program;
    std::string refusal;
  } cases[] = {
      {"G0 X1\nG54.5", "2:1: G54.5" + supportedG},
      {"G38.2 Z-5", "1:1: G38.2 (probing) runs as a block of its own, from MDI or kdx620ctl "
                    "probe: in a program, touch off by hand and set the offset with G10 L20"},
      {"G96 S200", "1:1: G96 (constant surface speed) is for lathes: use G97 and S in "
                   "revolutions per minute"},
      {"G41 D1", "1:1: G41 (cutter compensation) is not done here: let the CAM program compensate "
                 "the tool's radius"},
      {"M106 S255", "1:1: M106 is a 3D printer's or plotter's firmware code, not G-code for a "
                    "mill: post the program for LinuxCNC or grbl, or remove it"},
      {"M64 P1", "1:5: M64 needs P0: pin 14 is this machine's only output"},
      {"G0 X1 (a (nested) comment)", "1:10: nested comment: a '(' inside a comment"},
      {"G1.5 X1", "1:1: G1.5" + supportedG},
      {"G-1 X1", "1:1: G-1" + supportedG},
      {"M61", "1:1: M61" + supportedM},
      {"T-1 M6", "1:1: T takes a tool's number: a whole number, 0 or more"},
      {"G1 F100 S-1 X1", "1:9: S must be 0 or more: it gives the spindle's speed"},
      {"G0 A10", "1:4: A is not supported: the machine has the axes X, Y and Z only; post the "
                 "program for a three-axis machine"},
      {"G0 X1 Q2", "1:7: Q without G64, G73 or G83"},
      {"G1 X1e5 F100", "1:6: E is not supported: it is a 3D printer's extruder, not G-code for a "
                       "mill"},
      {"G0 X1 K2", "1:7: K without G2 or G3: I, J, K and R belong to arcs"},
      {"G0 X Y1", "1:4: X has no number"},
      {"G0 Y1 X", "1:7: X has no number"},
      {"G0 X1.2.3", "1:4: malformed number \"1.2.3\" after X"},
      {"G0 X-", "1:4: malformed number \"-\" after X"},
      {"G0 X.", "1:4: malformed number \".\" after X"},
      {"G0 X+-1", "1:4: malformed number \"+\" after X"},
      {"G0 X1000000000", "1:4: number \"1000000000\" after X is too large: keep it below "
                         "1000000000"},
      {"G0 X1 #1", "1:7: a parameter is set with '=': #1 = 5"},
      {"G0 X[1+]", "1:8: a value is missing: found the character ']' where a number, a parameter "
                   "(#) or an expression ([ ]) belongs"},
      {"[1] G0", "1:1: an expression ([ ]) must be a word's value: X[1+2]"},
      {"/G0 X1", "1:1: block delete (/) is not supported"},
      {"G0 X1 )", "1:7: ')' without '('"},
      {"G0 X1 (no end", "1:7: comment not closed: add ')'"},
      {"G0 X1 \xC3\xA4", "1:7: unexpected byte 0xC3"},
      {"G0 X1 $", "1:7: unexpected character '$'"},
      {"X10", "1:1: coordinates without a motion mode: put G0, G1, G2 or G3 first"},
      {"G92.1 Y2", "1:7: coordinates without a motion mode: put G0, G1, G2 or G3 first"},
      {"G1 X10", "1:1: G1 needs a feed: give F (per minute) on this line or before"},
      {"G0 X1\nG1\nY2", "2:1: G1 needs a feed: give F (per minute) on this line or before"},
      {"G2 X10 I5", "1:1: G2 needs a feed: give F (per minute) on this line or before"},
      {"G1 X1 F0", "1:7: F must be above 0"},
      {"G1 X1 F-5", "1:7: F must be above 0"},
      {"G0 G1 X1", "1:4: G0 and G1 on one line: both are motion modes; keep one"},
      {"G1 G1 X1 F1", "1:4: G1 and G1 on one line: both are motion modes; keep one"},
      {"G17 G18", "1:5: G17 and G18 on one line: both select a plane; keep one"},
      {"G90 G91", "1:5: G90 and G91 on one line: both set the distance mode; keep one"},
      {"G21 G20", "1:5: G21 and G20 on one line: both set the units; keep one"},
      {"G61 G64", "1:5: G61 and G64 on one line: both set the path control; keep one"},
      {"G4 P1 G92 X0", "1:7: G4 and G92 on one line: " + nonModal},
      {"G28 G92.1", "1:5: G28 and G92.1 on one line: " + nonModal},
      {"M0 M2", "1:4: M0 and M2 on one line: a line takes only one of M0, M1, M2 and M30"},
      {"M3 M5", "1:4: M3 and M5 on one line: both switch the spindle; keep one"},
      {"M8 M9", "1:4: M8 and M9 on one line: both switch the coolant; keep one"},
      {"G1 G28 X0", "1:4: G1 and G28 on one line both take the axis words; put them on separate "
                    "lines"},
      {"G92 X0 G0", "1:8: G0 and G92 on one line both take the axis words; put them on separate "
                    "lines"},
      {"G0 X1 Y2 X3", "1:10: X twice on one line"},
      {"G1 X0x10 F100", "1:4: malformed number \"0x10\" after X: numbers are decimal"},
      {"G0 " + std::string(5000, '1'), "1:4097: the line is longer than 4096 characters"},
      {"G1 F1 X1 F2", "1:10: F twice on one line"},
      {"G4", "1:1: G4 needs P, the dwell in seconds"},
      {"G4 P-1", "1:4: P-1: a dwell cannot be negative"},
      {"G0 X1 P2", "1:7: P without G4, G10, G64, G82, G89 or M62 to M65: P gives a dwell's "
                   "seconds, a coordinate system, a tolerance or an output"},
      {"G92", "1:1: G92 needs X, Y or Z: the coordinates the current point gets"},
      {"G0 X1 I5", "1:7: I without G2 or G3: I, J, K and R belong to arcs"},
      {"G1 F100 X1 R5", "1:12: R without G2, G3 or a canned cycle: I, J, K and R belong to arcs"},
      {"J5", "1:1: J without G2 or G3: I, J, K and R belong to arcs"},
      {"F100 G2 X10", "1:6: G2 needs the centre (I J) or the radius (R) in the XY plane (G17)"},
      {"F100 G3", "1:6: G3 needs the centre (I J) or the radius (R) in the XY plane (G17)"},
      {"F100 G2 X10 K5", "1:13: K is not a centre word in the XY plane (G17): use I J"},
      {"G18 F100 G2 X10 J5", "1:17: J is not a centre word in the ZX plane (G18): use I K"},
      {"G19 F100 G3 Y10 I5", "1:17: I is not a centre word in the YZ plane (G19): use J K"},
      {"F100 G2 X10 I5 R5", "1:16: R with I J: give the centre or the radius, not both"},
      {"F100 G2 X10 I0 J0", "1:6: the centre (I J) is the start point: the arc has no radius"},
      {"F100 G2 X10 I5.1",
       "1:6: the end point is 0.2 off the arc: radius 5.1 at the start, 4.9 at the end, at most "
       "0.0051 apart; check the end point and I J"},
      // A small radius in mm: the 0.005 mm limit, not 0.1 % of the radius.
      {"F100 G2 X5.08 I2.54254",
       "1:6: the end point is 0.0051 off the arc: radius 2.5425 at the start, 2.5375 at the end, "
       "at most 0.005 apart; check the end point and I J"},
      // A large radius: never more than 0.5 mm.
      {"F100 G2 X2000.6 I1000",
       "1:6: the end point is 0.6 off the arc: radius 1000 at the start, 1000.6 at the end, at "
       "most 0.5 apart; check the end point and I J"},
      {"G20 F10 G2 X1 I0.5004",
       "1:9: the end point is 0.0008 off the arc: radius 0.5004 at the start, 0.4996 at the end, "
       "at most 0.0005 apart; check the end point and I J"},
      {"G0 X1\nF100 G2 R5", "2:9: R cannot make a full circle: give the centre with I J"},
      {"F100 G2 X10 R4", "1:13: R4 is too small: start and end are 10 apart, so R must be at "
                         "least 5"},
      {"G20 F100 G3 Y2 R-0.5", "1:16: R-0.5 is too small: start and end are 2 apart, so R must "
                               "be at least 1"},
      // Blanks inside words and comments before them: the column is the letter's.
      {"(start) g 0 x 1 x 2", "1:17: X twice on one line"},
      {"N10 G0 X1\n%\n\n(c)\nN20 G0 X1 X2", "5:11: X twice on one line"},
  };
  // EXPECT rather than ASSERT, so every case in the table is checked and reported in one run.
  for (const auto &c : cases) {
    EXPECT_EQ(Refusal(c.program), c.refusal) << c.program;
  }
}

// Each program here sits just inside a limit that the previous test refused. The arc's allowed
// radius mismatch is 0.1 % of the radius, at least 0.005 mm and at most 0.5 mm. In inches the
// floor is 0.0005 in. Worked case: I2.542 to X5.08 has radius 2.542 at the start and 2.538 at the
// end. That is 0.004 apart, inside the limit. I2.54254 gives 0.00508, which is refused.
TEST(GcodeErrors, AreAcceptedJustInsideTheirLimits) {
  const char *const programs[] = {
      "F100 G2 X5.08 I2.542",    // 0.004 mm apart at 2.5 mm radius
      "G20 F10 G2 X0.2 I0.1002", // 0.0004 in (0.01 mm) apart: inches allow 0.0005 in
      "F100 G2 X2000.4 I1000",   // 0.4 mm at 1000 mm radius
      "F100 G2 X10 R5",          // a half circle
      "G4 P0",                   // a dwell of nothing
      "G0 X999999999.9999",      // the largest number
      "%\nG0 X1 ; Y(\n%",        // the comment after ';' holds anything
      "G0 X1\nM2\nG54 this is never read"};
  // Each program must come back as "accepted"; the program text is printed when one does not.
  for (const char *program : programs) {
    EXPECT_EQ(Refusal(program), "accepted") << program;
  }
}

// At a tolerance of 1e-9 mm, a full circle of radius 100 needs about 0.5·2π·100/√(1e-9·200) ≈
// 702,000 chords, far past maxOps = 1000. The refusal points at column 6, the G2 word that would
// cross the bound.
TEST(GcodeErrors, AProgramTooLargeForItsBoundIsRefusedNotBuilt) {
  gcode::GcodeSettings settings = Settings(1e-9);
  // maxOps bounds the moves of the whole program, summed over all lines.
  settings.maxOps = 1000;
  EXPECT_EQ(Refusal("G0 X100\nF100 G2 I-100", settings),
            "2:6: the program needs more than 1000 moves: raise arc_tolerance_mm or split the "
            "program");
  settings.arcToleranceMm = 0; // no tolerance at all cannot be met either
  EXPECT_EQ(Refusal("G0 X1\nF100 G3 I-1", settings),
            "2:6: the program needs more than 1000 moves: raise arc_tolerance_mm or split the "
            "program");
  // Pecks are counted before any is made: a peck of almost nothing would make billions.
  EXPECT_EQ(Refusal("G0 Z10\nG83 R5 Z0 Q0.0000001 F300", settings),
            "2:1: the program needs more than 1000 moves: raise arc_tolerance_mm or split the "
            "program");
  // One line's moves are held until the line has run whole: their own bound keeps that small.
  const std::string lineBound = "the line needs more than " + std::to_string(gcode::kMaxLineOps) +
                                " moves: raise arc_tolerance_mm, peck deeper (Q) or split the line";
  // With default settings, the per-line bound kMaxLineOps is the one that trips. Q0.0001 over the
  // 5 mm from R5 to Z0 means 50,000 pecks, while Q0.01 on the last line means 500. For both
  // assertions to hold, kMaxLineOps must lie above what 500 pecks make and below what 50,000 make.
  EXPECT_EQ(Refusal("G0 Z10\nG83 R5 Z0 Q0.0001 F300", Settings()), "2:1: " + lineBound);
  // At 1e-8 the radius-100 circle needs about 314.16/√2e-6 ≈ 222,000 chords, which is past the
  // line bound.
  EXPECT_EQ(Refusal("G0 X100\nF100 G2 I-100", Settings(1e-8)), "2:6: " + lineBound);
  EXPECT_EQ(Refusal("G0 Z10\nG83 R5 Z0 Q0.01 F300", Settings()), "accepted");
}

// End positions in machine millimetres. Worked cases: "G0 X10\nG92 X0\nG0 X5" ends at 15, because
// G92 makes the current point X0, an offset of 10. In "G20 G0 X1\nG92 X0\nG21 G0 X1", the offset
// is kept as 25.4 mm, so the later X1 in mm gives 26.4. After "G28 Z20", only Z goes home (to 3),
// and X9 still runs under G0.
TEST(GcodeEnds, StraightMovesInEveryModeEndWhereTheProgramSays) {
  const struct {
    std::string program;
    Vec3 end;
  } cases[] = {
      {"G0 X10 Y-5 Z3", {10, -5, 3}},
      {"g 1 x 1 0 . 5 f 1 0 0", {10.5, 0, 0}},
      {"G0 X1 (then) Y2 ; Z3", {1, 2, 0}},
      {"G1 X1 F100\nY1\nG0 Z-.5", {1, 1, -0.5}},
      {"G91 G0 X1\nX1\nY-2\nG90 X7", {7, -2, 0}},
      {"G0 X10\nG92 X0\nG0 X5", {15, 0, 0}},
      {"G0 X10\nG92 X0\nG91 G0 X5\nG90 G92.1 X5", {5, 0, 0}},
      {"G0 X10 Y10\nG92 X0 Y0\nG0 X-5\nG92 X1\nG0 X1 Y1", {5, 11, 0}},
      {"G20 G0 X1 Y2 Z-0.5", {25.4, 50.8, -12.7}},
      {"G20 G0 X1\nG21 X1", {1, 0, 0}},
      {"G20 G91 G0 X1\nG21 X1", {26.4, 0, 0}},
      {"G20 G0 X1\nG92 X0\nG21 G0 X1", {26.4, 0, 0}},
      {"G0 X5\nG28", {1, 2, 3}},
      {"G0 X5 Y6 Z7\nG28 Z20\nX9", {9, 6, 3}},
      {"G0 X5\nM2\nG0 X6", {5, 0, 0}},
      {"G0 X5\nM30\nG0 X6", {5, 0, 0}},
      {"G0 X5\r\nG0 Y6\r\n", {5, 6, 0}},
  };
  // Each end is checked to 1e-9 and labelled with its program.
  for (const auto &c : cases) {
    ExpectNear(EndOf(c.program), c.end, c.program);
  }
}

// Starting at 100 50 -5, incremental moves are counted from the caller's position, not from 0 0 0.
TEST(GcodeEnds, StartFromTheCallersPositionAndG28GoesByTheIntermediatePoint) {
  gcode::GcodeSettings settings = Settings();
  settings.start = {100, 50, -5};
  ExpectNear(EndOf("G91 G0 X1 Y1 Z1", settings), {101, 51, -4}, "incremental from the start");
  ExpectNear(EndOf("G92 X0 Y0 Z0\nG0 X1", settings), {101, 50, -5}, "G92 at the start");

  // Under G91, the G28 intermediate point is relative: Z -5 + 5 = 0, so the first rapid goes to
  // 100 50 0. The second sends only the named Z to its home of 3. X and Y never move.
  const std::vector<Move> motions = Motions(Accepted("G91 G28 Z5", settings));
  ASSERT_EQ(motions.size(), 2U);
  ExpectNear(motions[0].end, {100, 50, 0}, "first to the intermediate point, incremental");
  ExpectNear(motions[1].end, {100, 50, 3}, "then Z alone home");
  EXPECT_TRUE(motions[0].rapid && motions[1].rapid);
  EXPECT_EQ(motions[1].feedMmPerMin, kRapid);
}

// Fusion 360's posts lift Z with "G28 G91 Z0": only Z may move, never a diagonal through the
// stock to the home position.
TEST(GcodeEnds, G28SendsHomeOnlyTheAxesItNames) {
  // Each case lists every rapid's end, in order. "G28 X10" goes to X10, then X home to 1, and Y
  // and Z stay put. Under "G91 G28 X0 Y0", the intermediate point is the current one, so that move
  // goes nowhere and is dropped. Only the move to X1 Y2 is left, with Z still at -5.
  gcode::GcodeSettings settings = Settings();
  settings.start = {100, 50, -5};
  const struct {
    std::string program;
    std::vector<Vec3> path;
  } cases[] = {
      {"G28 G91 Z0", {{100, 50, 3}}},
      {"G91 G28 X0 Y0", {{1, 2, -5}}},
      {"G28 X10", {{10, 50, -5}, {1, 50, -5}}},
      {"G28", {{1, 2, 3}}},
  };
  // Each program's rapid ends are compared one by one with the path listed for it.
  for (const auto &c : cases) {
    const std::vector<Move> motions = Motions(Accepted(c.program, settings));
    ASSERT_EQ(motions.size(), c.path.size()) << c.program;
    for (std::size_t at = 0; at < motions.size(); ++at) {
      ExpectNear(motions[at].end, c.path[at], c.program);
      EXPECT_TRUE(motions[at].rapid) << c.program;
    }
  }
}

TEST(GcodeEnds, FeedsAreMillimetresPerMinuteAlongThePathAndRapidsTakeTheRapidFeed) {
  const std::vector<Move> motions =
      Motions(Accepted("G1 X1 F100\nG20 X1\nG0 X0\nG21 G1 X5\nF30 X6"));
  ASSERT_EQ(motions.size(), 5U);
  EXPECT_EQ(motions[0].feedMmPerMin, 100);
  EXPECT_FALSE(motions[0].rapid);
  EXPECT_DOUBLE_EQ(motions[1].feedMmPerMin, 100) << "G20 changes the units, not the speed";
  EXPECT_EQ(motions[2].feedMmPerMin, kRapid);
  EXPECT_TRUE(motions[2].rapid);
  EXPECT_EQ(motions[3].feedMmPerMin, 100);
  EXPECT_EQ(motions[4].feedMmPerMin, 30);
  EXPECT_EQ(motions[4].line, 5U);
}

TEST(GcodeEnds, MovesThatGoNowhereAreLeftOut) {
  const std::vector<Move> motions =
      Motions(Accepted("G0 X0 Y0\nG1 F100\nG91 X0\nG90 G0 X1 Y2 Z3\nG28\nG92 X7\nG0 X7"));
  ASSERT_EQ(motions.size(), 1U)
      << "G28 from home, and a move to where the machine is, move nothing";
  EXPECT_EQ(motions[0].line, 4U);
}

// exactStop follows G61 from its own line onward, and G64 clears it again from its line.
TEST(GcodeEnds, G61StopsTheMovesThatFollowItAndG64LetsThemBlendAgain) {
  const std::vector<Move> motions = Motions(Accepted("G0 X1\nG61 G0 X2\nG0 X3\nG64 X4\nX5"));
  ASSERT_EQ(motions.size(), 5U);
  // Expected exactStop for each of the five moves in order: the G61 line and the next are true,
  // the G64 line and after are false.
  const bool stops[] = {false, true, true, false, false};
  for (std::size_t at = 0; at < motions.size(); ++at) {
    EXPECT_EQ(motions[at].exactStop, stops[at]) << "move " << at + 1;
  }
}

// An arc program: the centre it circles, where it ends, and a point half way round.
struct ArcCase {
  std::string program; // the arc is the program's last line
  Vec3 centre;
  Vec3 end;
  Vec3 between; // a point the arc passes through, half way round
};

// How far the end of `motions` nearest to `point` is from it.
double DistanceToNearest(const std::vector<Move> &motions, const Vec3 &point) {
  double nearest = std::numeric_limits<double>::infinity();
  for (const Move &motion : motions) {
    nearest = std::min(nearest, std::hypot(motion.end.x - point.x, motion.end.y - point.y,
                                           motion.end.z - point.z));
  }
  return nearest;
}

// h ≈ 7.071, the coordinate of a point 45° round a circle of radius 10.
TEST(GcodeArcs, TurnTheWayTheirPlaneIsSeenFromItsPositiveNormal) {
  // h = 10/√2, so h, -h is the 45° point between +X and -Y on a radius-10 circle.
  const double h = 10 / std::numbers::sqrt2;
  // For G3 X10 R10 from the origin, the chord is 10 long, so the centre lies √(100−25) = 10·√0.75
  // ≈ 8.66 above the chord's middle. The short way round dips to 8.66 − 10 ≈ −1.34. The long way
  // (R−10, G2) rises to 18.66.
  const ArcCase cases[] = {
      // XY seen from +Z: clockwise from +X runs through -Y.
      {"G0 X10\nG2 X0 Y-10 I-10 F100", {0, 0, 0}, {0, -10, 0}, {h, -h, 0}},
      {"G0 X10\nG3 X0 Y10 I-10 F100", {0, 0, 0}, {0, 10, 0}, {h, h, 0}},
      // ZX seen from +Y: clockwise from +Z runs through -X (K is z's centre word, I x's).
      {"G18 G0 Z10\nG2 Z0 X-10 K-10 F100", {0, 0, 0}, {-10, 0, 0}, {-h, 0, h}},
      {"G18 G0 Z10\nG3 Z0 X10 K-10 F100", {0, 0, 0}, {10, 0, 0}, {h, 0, h}},
      // YZ seen from +X: clockwise from +Y runs through -Z.
      {"G19 G0 Y10\nG2 Y0 Z-10 J-10 F100", {0, 0, 0}, {0, 0, -10}, {0, h, -h}},
      {"G19 G0 Y10\nG3 Y0 Z10 J-10 F100", {0, 0, 0}, {0, 0, 10}, {0, h, h}},
      // Radius format: R > 0 the short way, R < 0 the long way round.
      {"G2 X10 R5 F100", {5, 0, 0}, {10, 0, 0}, {5, 5, 0}},
      {"G3 X10 R10 F100",
       {5, 10 * std::sqrt(0.75), 0},
       {10, 0, 0},
       {5, 10 * std::sqrt(0.75) - 10, 0}},
      {"G2 X10 R-10 F100",
       {5, 10 * std::sqrt(0.75), 0},
       {10, 0, 0},
       {5, 10 * std::sqrt(0.75) + 10, 0}},
      {"G18 G3 Z10 R5 F100", {0, 0, 5}, {0, 0, 10}, {-5, 0, 5}},
      // Incremental, inches, and after G92: I J K stay offsets from the start.
      {"G91 G0 X10\nG3 X-10 Y10 I-10 F100", {0, 0, 0}, {0, 10, 0}, {h, h, 0}},
      {"G20 G0 X1\nG3 X0 Y1 I-1 F10",
       {0, 0, 0},
       {0, 25.4, 0},
       {25.4 / std::numbers::sqrt2, 25.4 / std::numbers::sqrt2, 0}},
      {"G0 X20\nG92 X10\nG2 X0 Y-10 I-10 F100", {10, 0, 0}, {10, -10, 0}, {10 + h, -h, 0}},
  };
  // For each case: the last move ends at the expected point, the arc passes near the half-way
  // point, and every chord end stays on the circle.
  for (const ArcCase &c : cases) {
    const std::vector<Move> motions = Motions(Accepted(c.program));
    ASSERT_FALSE(motions.empty()) << c.program;
    ExpectNear(motions.back().end, c.end, c.program);
    // The 0.5 mm margin covers half a chord at the default tolerance. Even the 25.4 mm inch arc
    // has half-chords of only √(2·25.4·0.002) ≈ 0.32 mm.
    EXPECT_LT(DistanceToNearest(motions, c.between), 0.5) << c.program;
    // The radius is measured from the expected centre to the expected end, so a wrong centre fails
    // every chord below.
    const double radius =
        std::hypot(c.end.x - c.centre.x, c.end.y - c.centre.y, c.end.z - c.centre.z);
    // In the G92 case, the G0 X20 end is 10 from the centre at X10, so it too lies on the circle.
    for (const Move &motion : motions) { // the move to the start too lies on the circle
      EXPECT_NEAR(std::hypot(motion.end.x - c.centre.x, motion.end.y - c.centre.y,
                             motion.end.z - c.centre.z),
                  radius, 1e-9)
          << c.program;
    }
  }
}

// The quarter turn from angle 0 to π/2 lifts Z from 0 to 5, so z = 5·angle/(π/2). At 45°, for
// example, z is 2.5.
TEST(GcodeArcs, AHelixClimbsInProportionToItsAngle) {
  const std::vector<Move> motions = Motions(Accepted("G0 X10\nG3 X0 Y10 Z5 I-10 F100"));
  ASSERT_GT(motions.size(), 10U);
  // The loop starts at 1 to skip the G0 to X10. Every chord keeps F100 because feed is measured
  // along the path.
  for (std::size_t i = 1; i < motions.size(); ++i) {
    const Vec3 &end = motions[i].end;
    const double angle = std::atan2(end.y, end.x);
    EXPECT_NEAR(end.z, 5 * angle / (std::numbers::pi / 2), 1e-9);
    EXPECT_NEAR(std::hypot(end.x, end.y), 10, 1e-9);
    EXPECT_EQ(motions[i].feedMmPerMin, 100);
  }
  ExpectNear(motions.back().end, {0, 10, 5}, "the helix's end");
}

TEST(GcodeArcs, AFullCircleOfManyChordsClosesExactlyOnItsStart) {
  // At 1e-5 mm on radius 10, a circle needs about 31.416/√(1e-5·20) ≈ 7,000 chords, so rounding
  // has room to pile up.
  const gcode::GcodeSettings settings = Settings(1e-5);
  for (const char *program : {"G0 X10 Y-3 Z1\nG2 I-10 F100", "G0 X10 Y-3 Z1\nG3 I-10 F100",
                              "G18 G0 X10 Y-3 Z1\nG3 I-10 F100"}) {
    const std::vector<Move> motions = Motions(Accepted(program, settings));
    EXPECT_GT(motions.size(), 2000U) << program;
    // Exact equality, not EXPECT_NEAR: after thousands of chords, the last one must land exactly
    // on the start point.
    EXPECT_EQ(motions.back().end.x, 10) << program;
    EXPECT_EQ(motions.back().end.y, -3) << program;
    EXPECT_EQ(motions.back().end.z, 1) << program;
  }
}

// Every chord of the arc (after the first move, to its start) stays within `tolerance` of the
// circle around `centre` in the XY plane, and there are as many as grbl's count rounded up.
void ExpectChordsWithin(const std::string &program, double tolerance, double radius, double sweep) {
  // The count formula is sweep·r / (2·√(t(2r−t))), where √(t(2r−t)) is half the chord whose
  // sagitta is t. The chord angle is approximated by chord/r, so the count is rounded up and is
  // never less than one.
  const std::vector<Move> motions = Motions(Accepted(program, Settings(tolerance)));
  ASSERT_GE(motions.size(), 2U);
  const double grbl = 0.5 * sweep * radius / std::sqrt(tolerance * (2 * radius - tolerance));
  // size() − 1 leaves out the G0 to the arc's start.
  EXPECT_EQ(motions.size() - 1, static_cast<std::size_t>(std::max(1.0, std::ceil(grbl))))
      << program;
  for (std::size_t i = 1; i < motions.size(); ++i) {
    const Vec3 &a = motions[i - 1].end;
    const Vec3 &b = motions[i].end;
    // The sagitta is the radius minus the distance from the origin to the chord's middle. This
    // holds only because every caller's arc is centred on the origin.
    const double sagitta = radius - std::hypot((a.x + b.x) / 2, (a.y + b.y) / 2);
    // A relative slack of 1e-9 absorbs rounding in the midpoint calculation.
    EXPECT_LE(sagitta, tolerance * (1 + 1e-9)) << program << ", chord " << i;
  }
}

TEST(GcodeArcs, EveryChordsSagittaStaysWithinTheTolerance) {
  // The first case is a quarter circle of radius 10 at 0.2 mm. √(0.2·19.8) ≈ 1.99 gives
  // 0.5·1.5708·10/1.99 ≈ 3.95, rounded up to 4 chords. Each 22.5° chord has a sagitta of 10·(1 −
  // cos 11.25°) ≈ 0.192, which is within tolerance. Rounding down to 3 chords would give 10·(1 −
  // cos 15°) ≈ 0.34.
  const double pi = std::numbers::pi;
  // Short arcs where grbl's count rounded down would leave one chord twice too deep.
  ExpectChordsWithin("G0 X10\nG3 X0 Y10 I-10 F100", 0.2, 10, pi / 2);
  ExpectChordsWithin("G0 X10\nG3 X8 Y6 I-10 F100", 0.05, 10, std::atan2(6, 8));
  // The end is the start, so this is a full circle and the sweep is 2π.
  ExpectChordsWithin("G0 X10\nG2 X10 I-10 F100", 0.002, 10, 2 * pi);
  ExpectChordsWithin("G0 X100\nG2 X-100 I-100 F100", 0.002, 100, pi);
  ExpectChordsWithin("G0 X0.5\nG3 X-0.5 I-0.5 F100", 0.002, 0.5, pi);
}

// The ops as text, each with its line: "on 1", "off 4", "dwell 2.5 3", "pause 6",
// "optional pause 7", "move 5".
std::vector<std::string> OpsText(const std::vector<gcode::Op> &ops) {
  // Each op becomes a short text, so a whole sequence compares in one EXPECT_EQ. Ops of any other
  // type add nothing.
  std::vector<std::string> text;
  for (const gcode::Op &op : ops) {
    if (const auto *pin = std::get_if<gcode::Pin14>(&op)) {
      text.push_back((pin->on ? "on " : "off ") + std::to_string(pin->line));
    } else if (const auto *dwell = std::get_if<gcode::Dwell>(&op)) {
      // NumberText writes the seconds; the cases show 2.5 written as "2.5".
      text.push_back("dwell " + platform::NumberText(dwell->seconds) + " " +
                     std::to_string(dwell->line));
    } else if (const auto *pause = std::get_if<gcode::OperatorPause>(&op)) {
      text.push_back((pause->optional ? "optional pause " : "pause ") +
                     std::to_string(pause->line));
    } else if (const auto *move = std::get_if<gcode::Move>(&op)) {
      text.push_back("move " + std::to_string(move->line));
    }
  }
  return text;
}

TEST(GcodeOps, PauseDwellAndPin14ComeInTheOrderOfTheirLines) {
  const std::string program = "M3\nM8\nG4 P2.5\nM5\nM9\nM0\nM1\nM2";
  using Expected = std::vector<std::string>;
  const struct {
    gcode::Pin14Use use;
    Expected ops;
  } cases[] = {
      {gcode::Pin14Use::Spindle,
       {"on 1", "dwell 2.5 3", "off 4", "pause 6", "optional pause 7", "off 8"}},
      {gcode::Pin14Use::Coolant,
       {"on 2", "dwell 2.5 3", "off 5", "pause 6", "optional pause 7", "off 8"}},
      {gcode::Pin14Use::None, {"dwell 2.5 3", "pause 6", "optional pause 7"}},
  };
  for (const auto &c : cases) {
    gcode::GcodeSettings settings = Settings();
    settings.pin14 = c.use;
    EXPECT_EQ(OpsText(Accepted(program, settings).ops), c.ops) << static_cast<int>(c.use);
  }
}

// With a spin-up time, the path waits after M3 or M4 starts the spindle on pin 14, before
// anything cuts; not when it already turns, nor for the coolant.
TEST(GcodeOps, TheSpindleSpinsUpBeforeTheNextMove) {
  const std::string program = "M3 S1000\nM4\nM5\nM4\nG1 X1 F100\nM8";
  const struct {
    gcode::Pin14Use use;
    std::vector<std::string> ops;
  } cases[] = {
      {gcode::Pin14Use::Spindle,
       {"on 1", "dwell 1.5 1", "on 2", "off 3", "on 4", "dwell 1.5 4", "move 5"}},
      {gcode::Pin14Use::Coolant, {"move 5", "on 6"}},
  };
  for (const auto &c : cases) {
    gcode::GcodeSettings settings = Settings();
    settings.pin14 = c.use;
    // The spin-up wait appears as a dwell of this many seconds, tagged with the line of the M3 or
    // M4.
    settings.spindleDelaySeconds = 1.5;
    EXPECT_EQ(OpsText(Accepted(program, settings).ops), c.ops) << static_cast<int>(c.use);
  }
}

// MDI's probing blocks: the code found however it is written, never inside a comment, and the
// block that the interpreter runs in its place.
TEST(GcodeProbing, FindsTheProbingCodeAndWhatItAsksFor) {
  // asFeed is the block with its probing code rewritten as G1. The rest is kept as written, and a
  // comment is turned into blanks of the same length. G38.2 and G38.3 move toward a touch, G38.4
  // and G38.5 away from one, and .2 and .4 fail when no touch comes. G38.25 and G38.1 are not
  // probing codes here.
  const struct {
    const char *block;
    const char *asFeed; // nullptr: no probing block
    bool towardTouch;
    bool failWithoutTouch;
  } cases[] = {
      {"G38.2 Z-10 F20", "G1 Z-10 F20", true, true},
      {"g91 g 038 . 3 z-5 f60", "g91 G1 z-5 f60", true, false},
      {"G38.4 Z5 F20 (back off)", "G1 Z5 F20           ", false, true},
      {"G38.5Z5F20", "G1Z5F20", false, false},
      {"G0 Z5 (not G38.2 here)", nullptr, false, false},
      {"G0 Z5 ; G38.2", nullptr, false, false},
      {"G38.25 Z1", nullptr, false, false},
      {"G38.1 Z1", nullptr, false, false},
  };
  for (const auto &c : cases) {
    // FindProbing looks at a single block and gives nothing when it holds no probing code outside
    // comments.
    const std::optional<gcode::ProbingBlock> found = gcode::FindProbing(c.block);
    ASSERT_EQ(found.has_value(), c.asFeed != nullptr) << c.block;
    if (found) {
      EXPECT_EQ(found->asFeed, c.asFeed) << c.block;
      EXPECT_EQ(found->towardTouch, c.towardTouch) << c.block;
      EXPECT_EQ(found->failWithoutTouch, c.failWithoutTouch) << c.block;
    }
  }
}

// Words act in a fixed order, not the order written. F is read first, then M3 switches the pin, G4
// dwells, and G20 sets inches. G1 X1 then moves to 25.4 mm at 10 in/min = 254 mm/min, and M0
// pauses last.
TEST(GcodeOps, WordsOfOneLineActInRs274Order) {
  // Written backwards: the feed, then pin 14, the dwell, the units, the move, the pause.
  const gcode::Program program = Accepted("M0 X1 G1 G20 G4 P1 M3 F10");
  ASSERT_EQ(program.ops.size(), 4U);
  EXPECT_TRUE(std::get<gcode::Pin14>(program.ops[0]).on);
  EXPECT_EQ(std::get<gcode::Dwell>(program.ops[1]).seconds, 1);
  // 25.4 compared exactly: X1 under G20 must give the product with no error added.
  EXPECT_EQ(std::get<Move>(program.ops[2]).end.x, 25.4);
  EXPECT_EQ(std::get<Move>(program.ops[2]).feedMmPerMin, 254);
  EXPECT_FALSE(std::get<gcode::OperatorPause>(program.ops[3]).optional);
}

// A block typed or streamed is checked whole before any of it acts: a refused one leaves the
// modal state, the feed, pin 14 and the ops as they were, and the next block runs as if it had
// never come.
TEST(GcodeBlocks, ARefusedBlockChangesNothingAndTheNextRunsOn) {
  // Each refused block fails for a different reason. One is a G2 with no centre or radius. One has
  // X twice (with G4 and G92 on one line). One is Y without a number. One has G92 and G1 together
  // taking the axis words. All also set F, M3 or M8, G91, G20 or G18, which must not stick.
  gcode::Interpreter interpreter(Settings());
  std::vector<gcode::Op> ops;
  ASSERT_FALSE(interpreter.Execute("G1 X1 F100", ops));
  // The snapshot taken after the one accepted block; each refused block must leave the state equal
  // to it.
  const gcode::ModalState before = interpreter.State();
  for (const char *refused : {"F500 M3 G91 G20 G2 X5", "F500 M3 G4 P1 G92 X0 X1",
                              "F500 M8 G18 G91 G1 X2 Y", "G92 X0 M0 G1 X1 J2"}) {
    const auto error = interpreter.Execute(refused, ops);
    ASSERT_TRUE(error) << refused;
    EXPECT_EQ(error->line, 2U) << "the refused block counts as no block: " << refused;
    EXPECT_EQ(ops.size(), 1U) << refused;
    EXPECT_EQ(interpreter.State(), before) << refused;
    ExpectNear(interpreter.State().offset, before.offset, refused);
  }
  ASSERT_FALSE(interpreter.Execute("X2", ops));
  ASSERT_EQ(ops.size(), 2U);
  const auto &move = std::get<Move>(ops[1]);
  ExpectNear(move.end, {2, 0, 0}, "absolute, in mm, from X1");
  EXPECT_EQ(move.feedMmPerMin, 100);
  EXPECT_EQ(move.line, 2U);
}

// Read gives a block's ops and leaves the interpreter as it was; Commit brings the block into
// force as Execute would have.
TEST(GcodeBlocks, ABlockReadComesIntoForceWhenCommitted) {
  gcode::Interpreter interpreter(Settings());
  std::vector<gcode::Op> ops;
  const gcode::ModalState fresh = interpreter.State();
  // Read appends the block's ops at once, but the modal state and the parameter settings wait in
  // the PendingBlock.
  auto read = interpreter.Read("G91 G1 X2 F100 #<_depth> = 3 #5222 = 5", ops);
  ASSERT_TRUE(std::holds_alternative<gcode::PendingBlock>(read));
  ASSERT_EQ(ops.size(), 1U);
  EXPECT_EQ(interpreter.State(), fresh);
  EXPECT_FALSE(interpreter.Parameters().Exists("_depth"));
  EXPECT_EQ(std::get<double>(interpreter.Parameters().Get(5222)), 0);

  // Commit takes the pending block by value, so the block read earlier is moved in. It applies the
  // modes, feed and parameters together.
  interpreter.Commit(std::get<gcode::PendingBlock>(std::move(read)));
  EXPECT_EQ(interpreter.State().motion, gcode::MotionMode::feed);
  EXPECT_TRUE(interpreter.State().incremental);
  EXPECT_EQ(interpreter.State().feedMmPerMin, 100);
  EXPECT_EQ(std::get<double>(interpreter.Parameters().Get("_depth")), 3);
  EXPECT_EQ(std::get<double>(interpreter.Parameters().Get(5222)), 5);
  ASSERT_FALSE(interpreter.Execute("X1", ops));
  ExpectNear(std::get<Move>(ops.back()).end, {3, 0, 0}, "on from the committed block's end");
  EXPECT_EQ(std::get<Move>(ops.back()).line, 2U);
}

TEST(GcodeInput, AStreamReadsAsTheTextAndStopsAtTheProgramEnd) {
  // Lines read: "%", G0, G1 and M30, four in all. The G0 X9 and the closing "%" after M30 are
  // never read.
  const std::string text = "%\nG0 X1\nG1 Y2 F100\nM30\nG0 X9\n%\n";
  std::istringstream stream(text);
  const gcode::GcodeResult fromStream = gcode::ParseGcode(stream, Settings());
  const gcode::GcodeResult fromText = gcode::ParseGcode(text, Settings());
  ASSERT_TRUE(std::holds_alternative<gcode::Program>(fromStream));
  ASSERT_TRUE(std::holds_alternative<gcode::Program>(fromText));
  const auto &program = std::get<gcode::Program>(fromStream);
  EXPECT_EQ(program.lines, 4U) << "lines after M30 are not read";
  EXPECT_EQ(std::get<gcode::Program>(fromText).lines, 4U);
  ASSERT_EQ(program.ops.size(), 3U);
  EXPECT_EQ(std::get<Move>(program.ops[1]).end.y, 2);
  EXPECT_EQ(std::get<Move>(program.ops[1]).line, 3U);
  // ops[2] is the pin switched off by M30, and it is the last op because the lines after M30 are
  // not read.
  EXPECT_FALSE(std::get<gcode::Pin14>(program.ops[2]).on) << "M30 switches the spindle off";

  std::istringstream bad("G0 X1\nG0 X2 X3\n");
  const gcode::GcodeResult refused = gcode::ParseGcode(bad, Settings());
  ASSERT_TRUE(std::holds_alternative<gcode::GcodeError>(refused));
  EXPECT_EQ(std::get<gcode::GcodeError>(refused).line, 2U);
  EXPECT_EQ(std::get<gcode::GcodeError>(refused).column, 7U);
}

TEST(GcodeInput, AStreamThatFailsIsAnErrorNotAShortProgram) {
  std::istringstream stream("G0 X1\nG0 X2\n");
  std::string first;
  // One line is consumed and the stream is then marked bad. The parser must report the failed read
  // rather than return the lines it never got as an empty program.
  std::getline(stream, first);
  stream.setstate(std::ios::badbit);
  const gcode::GcodeResult result = gcode::ParseGcode(stream, Settings());
  ASSERT_TRUE(std::holds_alternative<gcode::GcodeError>(result));
  EXPECT_EQ(std::get<gcode::GcodeError>(result).message, "reading the program failed here");
}

namespace dialect {

using gcode::Vec3;

// A program and the machine position it must end at.
struct EndCase {
  std::string program;
  Vec3 end;
};

// Each program's end worked out by hand from LinuxCNC's G-code reference; the machine starts at
// 0 0 0, home_mm 1 2 3, tool 3 is 12 mm long.
gcode::GcodeSettings WithTools() {
  gcode::GcodeSettings settings = Settings();
  // Tool 3 gets a name and a length of 12 mm. Tests that use Settings() alone have no tool table.
  settings.tools[3] = {"6 mm end mill", 12};
  return settings;
}

// Every case runs with the tool table, so G43 can find tool 3.
void ExpectEnds(const std::vector<EndCase> &cases) {
  for (const EndCase &c : cases) {
    ExpectNear(EndOf(c.program, WithTools()), c.end, c.program);
  }
}

TEST(GcodeDialect, WordsThatChangeNothingHereAreAccepted) {
  // Codes that change nothing for this machine, such as G40, G49, G80, G91.1, G61.1, G97, M48 and
  // M49, pass without effect. The arc cases show that a zero off-plane centre word (K0 in XY, J0
  // in ZX) is accepted beside the in-plane ones. K5 alone was refused.
  ExpectEnds({
      {"\xEF\xBB\xBFO1001 (plate)\nG90 G94 G40 G49 G80 G17 G91.1\nG0 X1", {1, 0, 0}},
      {"%\nO0001\nN10 G21 G61.1\nG64\nG0 X2 Y1\n%", {2, 1, 0}},
      {"G0 X0\nG2 X10 I5 J0 K0 F100", {10, 0, 0}},
      {"G18 G2 X10 I5 K0 J0 F100", {10, 0, 0}},
      {"T1 M6 G97 S12000 M3 M48\nG1 X3 F100\nM5 M49", {3, 0, 0}},
  });
}

TEST(GcodeDialect, WorkCoordinatesG92AndG53) {
  // Traces: "G10 L20 P1 X0 Y0" at 7 3 makes the current point read 0 0, so X1 Y1 is 8 4. In "G10
  // L2 P0", P0 means the system in force (G55 there), so its X becomes 6. G92 X0 at work X −10
  // cancels the G54 offset of 10, so X5 is machine 5. G92.2 suspends the G92 offset and G92.3
  // brings it back: 10 + 2 = 12.
  ExpectEnds({
      {"G10 L2 P1 X10 Y20 Z5\nG54 G0 X1 Y1 Z1", {11, 21, 6}},
      {"G10 L2 P2 X-5\nG55 G0 X1", {-4, 0, 0}},
      {"G10 L2 P9 Y3\nG59.3 G0 Y0", {0, 3, 0}},
      {"G0 X7 Y3\nG10 L20 P1 X0 Y0\nG0 X1 Y1", {8, 4, 0}},
      {"G10 L2 P2 X5\nG55\nG10 L2 P0 X6\nG0 X0", {6, 0, 0}},
      {"G10 L2 P1 X10\nG0 X0\nG53 G0 X1", {1, 0, 0}},
      {"G10 L2 P1 X10\nG92 X0\nG0 X5", {5, 0, 0}},
      {"G0 X10\nG92 X0\nG92.2\nG0 X1\nG92.3\nG0 X2", {12, 0, 0}},
      {"G0 X10\nG92 X0\nG92.1\nG92.3\nG0 X2", {2, 0, 0}},
      {"G10 L2 P2 X5\nG55\nM2", {0, 0, 0}},
  });
}

TEST(GcodeDialect, ToolLengthShiftsZ) {
  // G43.1 Z2.5 adds 2.5 to every Z, so Z0 goes to 2.5. G43 without H uses the tool in the spindle:
  // T3 is 12 long, so Z1 is 13. The length is taken in the units in force (G20 Z1 gives 25.4), and
  // G53 ignores it.
  ExpectEnds({
      {"G43.1 Z2.5\nG0 Z0", {0, 0, 2.5}},
      {"G43.1 Z2.5\nG49\nG0 Z1", {0, 0, 1}},
      {"T3 M6\nG43 H3\nG0 Z0", {0, 0, 12}},
      {"T3 M6\nG43\nG0 Z1", {0, 0, 13}},
      {"G43 H0\nG0 Z1", {0, 0, 1}},
      {"G20 G43.1 Z1\nG0 Z0", {0, 0, 25.4}},
      {"G43.1 Z5\nG53 G0 Z0", {0, 0, 0}},
  });
  // With a tool table, an unknown H is refused at the H word.
  EXPECT_EQ(Refusal("G43 H7", WithTools()),
            "1:5: tool 7 is not in the tool table: add it, or give its length with G43.1 Z");
  // With no table at all, the same G43 H7 is accepted and shifts nothing.
  ExpectNear(EndOf("G43 H7\nG0 Z1"), {0, 0, 1}, "no tool table: every length is 0");
}

TEST(GcodeDialect, G28AndG30GoToTheirStoredPositions) {
  // G30 with nothing stored goes home to 1 2 3. G28.1 and G30.1 store the machine position. In the
  // last case, G0 X4 under the G54 offset stores X14. G30 X1 goes to work X1 (machine 11) and then
  // moves only X to 14.
  ExpectEnds({
      {"G30", {1, 2, 3}},
      {"G0 X5 Y5 Z5\nG28.1\nG0 X0 Y0 Z0\nG28 Z9", {0, 0, 5}},
      {"G0 X4 Y4\nG30.1\nG0 X0 Y0\nG30", {4, 4, 0}},
      {"G10 L2 P1 X10\nG0 X4 Y4\nG30.1\nG0 X0 Y0\nG30 X1", {14, 0, 0}},
  });
}

TEST(GcodeDialect, CannedCyclesEndWhereTheirRetractLeavesThem) {
  // G99 retracts to R (1) and G98 to the Z the cycle began at (10). In the G91 case, R−8 is
  // measured from Z10, so R is 2, and Z−3 from R puts the bottom at −1. L3 repeats X+2 three times
  // to X6, and the cycle ends at R2.
  ExpectEnds({
      {"G0 Z10\nG99 G81 X5 Y5 Z-2 R1 F100", {5, 5, 1}},
      {"G0 Z10\nG98 G81 X5 Y5 Z-2 R1 F100", {5, 5, 10}},
      {"G0 Z10\nG91 G99 G81 X2 Y0 Z-3 R-8 L3 F100", {6, 0, 2}},
      {"G0 Z5\nG98 G81 X1 Z-1 R2 F100\nX2\nG80", {2, 0, 5}},
      {"G0 Z5\nG83 X1 Y1 Z-3 R2 Q1.2 F100\nG80\nG0 Z7", {1, 1, 7}},
      {"G0 Z5\nG85 X1 Z-3 R2 F100\nG89 X2 Z-3 R2 P1", {2, 0, 2}},
      {"G81 X3 Z-1 R1 F100", {3, 0, 1}},
  });
  // Each canned-cycle refusal points at column 1, the line's first word.
  EXPECT_EQ(Refusal("G81 X1 Z-1 F100"), "1:1: G81 needs R, the Z it starts and retracts at");
  EXPECT_EQ(Refusal("G0 Z5\nG82 X1 Z-1 R1 F100"),
            "2:1: G82 needs P, the dwell at the bottom in seconds");
  EXPECT_EQ(Refusal("G81 X1 Z2 R1 F100"),
            "1:1: the hole's bottom Z lies above R: R is where G81 starts, above the hole");
  EXPECT_EQ(Refusal("G81 X1 Z-1 R1 F100\nG80 X2"),
            "2:5: G80 cancels the canned cycle and moves nothing: put G0 or G1 before the "
            "coordinates");
}

// The depths a peck cycle visits, from R down: G83 leaves the hole after each peck and comes back
// to 0.254 mm above the last depth; G73 only backs off by that much.
TEST(GcodeDialect, PeckCyclesVisitTheDepthsLinuxCncDoes) {
  // The G83 trace with R2, Q1.2 and Z−3: feed to 0.8, out to 2, back to 0.8 + 0.254 = 1.054, feed
  // to −0.4, and so on. The last peck stops at −3 and then retracts. The G73 line starts with Z
  // already at R, so no move to R appears, and each peck only backs off by 0.254.
  const struct {
    std::string program;
    std::vector<double> depths;
  } cases[] = {
      {"G0 Z5\nG83 X0 Y0 Z-3 R2 Q1.2 F100",
       {2, 0.8, 2, 1.054, -0.4, 2, -0.146, -1.6, 2, -1.346, -2.8, 2, -2.546, -3, 2}},
      {"G0 Z2\nG73 X0 Y0 Z-2 R2 Q0.9 F100",
       {1.1, 1.354, 0.2, 0.454, -0.7, -0.446, -1.6, -1.346, -2, 2}},
  };
  for (const auto &c : cases) {
    std::vector<double> depths;
    // Only Z is collected: the cycles run at X0 Y0, so depth alone tells the pecks apart.
    for (const Move &move : Motions(Accepted(c.program))) {
      depths.push_back(move.end.z);
    }
    // The one depth dropped here is from the G0 line, not part of the cycle.
    depths.erase(depths.begin()); // the G0 before the cycle
    ASSERT_EQ(depths.size(), c.depths.size()) << c.program;
    for (std::size_t at = 0; at < depths.size(); ++at) {
      EXPECT_NEAR(depths[at], c.depths[at], 1e-9) << c.program << ", move " << at;
    }
  }
}

TEST(GcodeDialect, RadiusArcsAcceptARoundingAndCentresMayBeAbsolute) {
  // With start and end 10 apart, R must be at least 5. A shortfall of up to 0.0012 is accepted,
  // while 4.9987 (short by 0.0013) is refused. Under G90.1, I J are absolute, so I0 J0 puts the
  // centre at the origin.
  ExpectEnds({
      {"G2 X10 Y0 R4.9995 F100", {10, 0, 0}},
      {"G2 X10 Y0 R4.9988 F100", {10, 0, 0}},
      {"G0 X10\nG90.1 G3 X0 Y10 I0 J0 F100", {0, 10, 0}},
  });
  EXPECT_EQ(Refusal("G2 X10 Y0 R4.9987 F100"),
            "1:11: R4.9987 is too small: start and end are 10 apart, so R must be at least 5");
  const std::vector<Move> arc = Motions(Accepted("G0 X10\nG90.1 G3 X0 Y10 I0 J0 F100"));
  EXPECT_LT(DistanceToNearest(arc, {10 / std::numbers::sqrt2, 10 / std::numbers::sqrt2, 0}), 0.01)
      << "the centre is the origin";
}

TEST(GcodeDialect, PathToleranceAndInverseTimeTravelOnEachMove) {
  const std::vector<Move> moves = Motions(Accepted(
      "G64 P0.05 Q0.02\nG1 X1 F100\nG20 G64 P0.001\nG1 X1\nG61\nG21 G1 X2\nG93 G1 X12 F3\nG94"));
  ASSERT_EQ(moves.size(), 4U);
  EXPECT_DOUBLE_EQ(moves[0].cornerToleranceMm, 0.05);
  EXPECT_DOUBLE_EQ(moves[0].naiveToleranceMm, 0.02);
  EXPECT_DOUBLE_EQ(moves[1].cornerToleranceMm, 0.0254) << "P in the units in force, Q as P";
  EXPECT_DOUBLE_EQ(moves[1].naiveToleranceMm, 0.0254);
  EXPECT_TRUE(moves[2].exactStop);
  EXPECT_EQ(moves[2].cornerToleranceMm, 0);
  EXPECT_DOUBLE_EQ(moves[3].feedMmPerMin, 30) << "10 mm in a third of a minute";
  // Under G93, F does not carry over to the next line.
  EXPECT_EQ(Refusal("G93 G1 X10 F2\nX20"),
            "2:1: G1 under G93 needs F on its own line: the inverse of the move's time in "
            "minutes");
}

TEST(GcodeDialect, ParametersExpressionsAndOWordsRunWhole) {
  // Traces: "#1 = 1" on the same line as X#1 still reads 7, because the setting acts after the
  // line. ATAN[1]/[1] is 45 (degrees). "call [3] [4]" sets #1 and #2, giving X6 Y5. "return"
  // leaves its value in #<_value>, giving 25. "@10 ^90" is radius 10 at 90°, which is 0 10.
  ExpectEnds({
      {"#1 = 2\n#<depth> = [#1 * -1.5]\nG0 X#1 Z#<depth>", {2, 0, -3}},
      {"#1 = 7\n#1 = 1 G0 X#1", {7, 0, 0}}, // a setting acts after its line
      {"G0 X[SQRT[9] + ABS[-1]] Y[2 ** 3] Z[ATAN[1]/[1]]", {4, 8, 45}},
      {"o<sq> sub\nG0 X[#1 * 2] Y[#2 + 1]\no<sq> endsub\no<sq> call [3] [4]\nM2", {6, 5, 0}},
      {"o1 sub\no1 return [#1 * #1]\no1 endsub\no1 call [5]\nG0 X#<_value>", {25, 0, 0}},
      {"#1 = 0\no1 while [#1 LT 3]\nG81 X[#1 * 10] Y0 Z-1 R1 F100\n#1 = [#1 + 1]\no1 "
       "endwhile\nG80",
       {20, 0, 1}},
      {"o1 repeat [4]\nG91 G0 X2.5\no1 endrepeat", {10, 0, 0}},
      {"#1 = 5\no1 if [#1 GT 3]\nG0 X1\no1 else\nG0 X2\no1 endif", {1, 0, 0}},
      {"G0 @10 ^90", {0, 10, 0}},
      {"G0 X10\nG91 G0 ^90", {0, 10, 0}},
      {"G0 X5 Y5\nG0 Z#5420", {5, 5, 5}},
  });
  // A grid drilled by two loops: 3 rows of 4 holes, each a feed to Z-1.
  const std::string grid = "#<r> = 0\no1 while [#<r> LT 3]\n#<c> = 0\no2 while [#<c> LT 4]\n"
                           "G81 X[#<c> * 5] Y[#<r> * 5] Z-1 R1 F100\n#<c> = [#<c> + 1]\n"
                           "o2 endwhile\n#<r> = [#<r> + 1]\no1 endwhile\nG80";
  std::vector<Vec3> holes;
  // Holes are told apart by exact Z −1. The rapids and retracts of G81 end at other heights.
  for (const Move &move : Motions(Accepted(grid))) {
    if (move.end.z == -1) {
      holes.push_back(move.end);
    }
  }
  // 3 rows × 4 columns. Holes come row by row, so index 5 is the second row's second hole, at 5 5.
  ASSERT_EQ(holes.size(), 12U);
  ExpectNear(holes[5], {5, 5, -1}, "row 2, column 2");
  gcode::GcodeSettings bounded = Settings();
  // An endless while loop is refused once 1000 lines have been executed, at the loop body's line.
  bounded.maxExecutedLines = 1000;
  EXPECT_EQ(Refusal("o1 while [1]\nG0 X1\no1 endwhile", bounded),
            "2:1: the program executed more than 1000 lines: an endless loop?");
}

// What a program keeps (offsets, stored positions) holds only what an axis word could, and the
// system in force one of the nine: a setting beyond that is refused where it stands, whether a
// parameter setting or G10 makes it. A plain parameter holds any number the expressions give,
// and a word refuses it there.
TEST(GcodeDialect, KeptParametersHoldOnlyWhatAWordMay) {
  // The tail shared by each refusal of a kept parameter out of range.
  const std::string kept = ": a parameter kept between programs (an offset, a stored position) "
                           "stays below 1000000000, as a word does";
  // The ".5" case shows the bound is strict: 1000000000.5 is printed as 1e+09 and still refused.
  // The G10 case shows the bound applies in mm after conversion: 500000000 in × 25.4 = 1.27e10.
  const struct {
    std::string program;
    std::string refusal;
  } cases[] = {
      {"#5221 = [10**308 * 1.7]", "1:1: #5221 is 1.7e+308" + kept},       // G54's X
      {"#1 = 5212\nG0 X1 ##1 = [-10**9]", "2:7: #5212 is -1e+09" + kept}, // G92's Y
      {"#5163 = 1000000000.5", "1:1: #5163 is 1e+09" + kept},             // G28's Z
      {"#5383 = [2 * 10**9]", "1:1: #5383 is 2e+09" + kept},              // G59.3's Z
      {"G20 G10 L2 P2 X500000000", "1:5: #5241 is 1.27e+10" + kept},
      {"#1 = [10**308 * 1.7]\nG0 X#1", "2:4: X is 1.7e+308: keep it below 1000000000"},
      {"#1 = [10**308 * 1.7]\n#2 = [#1 * 2]", "2:10: the result is not a finite number"},
      {"#5220 = 12", "1:1: #5220 is 12: it selects the coordinate system in force, 1 (G54) to 9 "
                     "(G59.3)"},
      {"#5220 = 2.5", "1:1: #5220 is 2.5: it selects the coordinate system in force, 1 (G54) to "
                      "9 (G59.3)"},
      {"#5220 = 9", "accepted"},
      {"#5221 = [-999999999.9999] #1 = [10**300] G10 L2 P1 Y999999999", "accepted"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Refusal(c.program), c.refusal) << c.program;
  }
  gcode::GcodeKept damaged; // as an older kdx620ctl could have kept it
  damaged.parameters = {{5221, 1.7e308}};
  // Restore refuses kept parameters beyond the same bound, as a false result.
  EXPECT_FALSE(gcode::Interpreter(Settings()).Restore(damaged));
}

TEST(GcodeDialect, ToolChangesAndMessagesReachTheOperator) {
  // Every op here is an OperatorPause. MSG and DEBUG show their text, with DEBUG printing #1 with
  // six decimals. Tool changes wait for the operator and name the tool when the table has it.
  const gcode::Program program = Accepted("#1 = 2\n(MSG, roughing)\n(DEBUG, pass #1)\nT3 M6\nT4 "
                                        "M6",
                                        WithTools());
  std::vector<std::string> told;
  for (const gcode::Op &op : program.ops) {
    const auto &pause = std::get<gcode::OperatorPause>(op);
    told.push_back(pause.text + (pause.waits ? " (waits)" : ""));
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "roughing", "pass 2.000000",
                      "tool change: insert tool 3 (6 mm end mill); Enter goes on (waits)",
                      "tool change: insert tool 4; Enter goes on (waits)"}));
}

TEST(GcodeDialect, BlockByBlockARefusedBlockKeepsItsParametersAndOWordsNeedTheProgram) {
  gcode::Interpreter interpreter(Settings());
  std::vector<gcode::Op> ops;
  // Execute returns an error only on refusal, so false means accepted. G10 alone sets no motion
  // mode, while M3 and S take effect.
  ASSERT_FALSE(interpreter.Execute("S12000 M3 G10 L2 P2 X5", ops));
  EXPECT_EQ(interpreter.State().motion, gcode::MotionMode::none);
  EXPECT_EQ(interpreter.State().spindle, gcode::Spindle::clockwise);
  EXPECT_EQ(interpreter.State().spindleSpeed, 12000);
  // The X given twice refuses the block. Its #1 setting and its G55 are both dropped with it.
  EXPECT_TRUE(interpreter.Execute("#1 = 5 G55 G0 X1 X2", ops));
  EXPECT_EQ(std::get<double>(interpreter.Parameters().Get(1)), 0);
  EXPECT_EQ(interpreter.State().coordinateSystem, 1);
  // Block by block, an o-word has no program to jump in, so it is refused.
  const auto error = interpreter.Execute("o100 sub", ops);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "o-words (subroutines, loops, conditions) need the whole program: "
                            "run it as kdx620ctl job FILE, not block by block");
  ASSERT_FALSE(interpreter.Execute("O1001", ops)) << "a program number is no o-word";
}

// What a command leaves is what the next one starts with.
TEST(GcodeDialect, OffsetsToolAndStoredPositionsAreKeptBetweenCommands) {
  // Trace: the G55 offset is X5 Y−1, and G0 X3 goes to machine X8. G92 X0 adds an offset of 3,
  // G43.1 Z2 adds 2 to Z, and G28.1 stores machine 8 0 0.
  gcode::Interpreter first(Settings());
  std::vector<gcode::Op> ops;
  for (const char *block :
       {"G10 L2 P2 X5 Y-1", "G55", "G0 X3", "G92 X0", "G43.1 Z2", "G28.1", "T4 M6"}) {
    ASSERT_FALSE(first.Execute(block, ops)) << block;
  }
  gcode::Interpreter next(Settings());
  // The position comes through MoveTo and the offsets, tool and stored points through Restore, so
  // both are needed to continue.
  next.MoveTo(first.State().position);
  ASSERT_TRUE(next.Restore(first.Kept()));
  ExpectNear(next.State().offset, first.State().offset, "every offset in force");
  EXPECT_EQ(next.State().tool, 4);
  // X 1 + 5 + 3 = 9. Y 1 − 1 = 0. Z 1 + 2 = 3.
  ASSERT_FALSE(next.Execute("G0 X1 Y1 Z1", ops));
  ExpectNear(std::get<Move>(ops.back()).end, {9, 0, 3}, "G55 + G92 + tool length");
  // G28 with no axes goes straight to the stored 8 0 0.
  ASSERT_FALSE(next.Execute("G28", ops));
  ExpectNear(std::get<Move>(ops.back()).end, {8, 0, 0}, "where G28.1 stored it");
  // KeptModalState rebuilds from kept data alone the same offset that the live interpreter
  // reports.
  ExpectNear(gcode::KeptModalState(first.Kept()).offset, first.State().offset, "as status tells it");
  EXPECT_TRUE(gcode::Interpreter(Settings()).Kept().parameters.empty())
      << "a fresh start keeps nothing";
}

} // namespace dialect

} // namespace
