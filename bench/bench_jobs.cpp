// bench_jobs.cpp - the bench jobs' shapes.
#include "bench_jobs.h"

#include "bench_machine.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>

namespace bench {
namespace {

constexpr double kPlungeFeed = 600; // mm/min
constexpr double kTravelHeight = 1; // mm above the work
constexpr double kCutDepth = -0.2;  // mm
constexpr double kLetterPitch = 10; // mm from one letter's left edge to the next
constexpr int kBowlChords = 96;     // an O
constexpr int kHalfBowlChords = 32; // the R's bowl

struct Point {
  double x;
  double y;
};
using Stroke = std::vector<Point>;

// Appends moves to a vector the caller owns. It holds only a reference, so that vector must
// outlive it.
class Moves {
public:
  explicit Moves(std::vector<gcode::Move> &moves) : moves_(moves) {}

  void feed(double x, double y, double z, double feed = kBenchFeed) { add(x, y, z, feed, false); }
  void rapid(double x, double y, double z) {
    add(x, y, z, BenchMachine().motion.rapidMmPerMin, true);
  }

  // A stroke cut at `left` along x: down at its first point, along it, up at its last.
  void cut(const Stroke &stroke, double left) {
    rapid(left + stroke.front().x, stroke.front().y, kTravelHeight);
    feed(left + stroke.front().x, stroke.front().y, kCutDepth, kPlungeFeed);
    // The walk starts at 1 because the plunge has already reached the stroke's first point.
    for (std::size_t at = 1; at < stroke.size(); ++at) {
      feed(left + stroke[at].x, stroke[at].y, kCutDepth);
    }
    rapid(left + stroke.back().x, stroke.back().y, kTravelHeight);
  }

private:
  void add(double x, double y, double z, double feed, bool rapid) {
    moves_.push_back({{x, y, z}, feed, rapid, static_cast<std::uint32_t>(moves_.size() + 1)});
  }
  std::vector<gcode::Move> &moves_;
};

// Points on an ellipse around (cx, cy) from `from` to `to` radians, `chords` chords, the first
// point left out.
void AddArc(Stroke &stroke, Point centre, Point radii, double from, double to, int chords) {
  // Counting from 1 leaves out the point at `from`, which the caller has already put in the
  // stroke. The last point lands exactly on `to`.
  for (int chord = 1; chord <= chords; ++chord) {
    const double angle = from + (to - from) * chord / chords;
    stroke.push_back({centre.x + radii.x * std::cos(angle), centre.y + radii.y * std::sin(angle)});
  }
}

// The letters in a cell 8 mm wide and 10 mm high, as strokes.
std::vector<Stroke> LetterM() {
  return {{{0, 0}, {0, 10}, {4, 4}, {8, 10}, {8, 0}}};
}

std::vector<Stroke> LetterO() {
  // Angle 0 on the ellipse around (4, 5) with radius 4 is (8, 5), so the stroke starts where the
  // arc begins. The arc's last chord at 2π returns to that point and closes the O.
  Stroke bowl{{8, 5}};
  AddArc(bowl, {4, 5}, {4, 5}, 0, 2 * std::numbers::pi, kBowlChords);
  return {bowl};
}

std::vector<Stroke> LetterT() {
  return {{{0, 10}, {8, 10}}, {{4, 10}, {4, 0}}};
}

std::vector<Stroke> LetterR() {
  Stroke stem{{0, 0}, {0, 10}, {5, 10}};
  // The bowl runs clockwise from π/2 at (5, 10) down to -π/2 at (5, 5). The push of (0, 5) that
  // follows brings the stroke back to the stem.
  AddArc(stem, {5, 7.5}, {2.5, 2.5}, std::numbers::pi / 2, -std::numbers::pi / 2, kHalfBowlChords);
  stem.push_back({0, 5});
  // The R's leg is a second stroke, so it is cut after a rapid and a new plunge.
  return {stem, {{4, 5}, {8, 0}}};
}

} // namespace

std::vector<gcode::Move> Circle(double radius, int chords) {
  std::vector<gcode::Move> moves;
  Moves add(moves);
  for (int chord = 1; chord <= chords; ++chord) {
    // Subtracting 1 from the cosine puts the centre at (-radius, 0), so the last chord ends
    // exactly at the origin. For radius 20 and chord 90 of 360, the angle is π/2 and the point is
    // (-20, 20).
    const double angle = 2 * std::numbers::pi * chord / chords;
    add.feed(radius * (std::cos(angle) - 1), radius * std::sin(angle), 0);
  }
  return moves;
}

std::vector<gcode::Move> ZigZagPocket(int passes) {
  constexpr double kWidth = 5;
  constexpr double kStepOver = 0.5;
  std::vector<gcode::Move> moves;
  Moves add(moves);
  for (int pass = 0; pass < passes; ++pass) {
    // Even passes run to x = 5 and odd ones back to 0. Each pass is two moves: across, then a 0.5
    // mm step over in y. Pass 0 goes to (5, 0) and then (5, 0.5), so 100 passes make 200 moves.
    const double x = pass % 2 == 0 ? kWidth : 0;
    add.feed(x, pass * kStepOver, 0);
    add.feed(x, (pass + 1) * kStepOver, 0);
  }
  return moves;
}

std::vector<gcode::Move> Engraving() {
  std::vector<gcode::Move> moves;
  Moves add(moves);
  const std::vector<Stroke> letters[] = {LetterM(), LetterO(), LetterT(), LetterO(), LetterR()};
  double left = 0;
  for (const auto &letter : letters) {
    for (const Stroke &stroke : letter) {
      add.cut(stroke, left);
    }
    // The letters' left edges fall at x 0, 10, 20, 30 and 40.
    left += kLetterPitch;
  }
  // The job ends with a rapid over the origin and then down to z 0, so it finishes at the origin.
  add.rapid(0, 0, kTravelHeight);
  add.rapid(0, 0, 0);
  return moves;
}

std::vector<gcode::Move> Drilling() {
  constexpr int kRows = 10;
  constexpr double kPitch = 10;
  constexpr double kClearance = 2;
  constexpr double kDepth = -3;
  std::vector<gcode::Move> moves;
  Moves add(moves);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kRows; ++column) {
      // Odd rows run right to left, so each row starts at the column where the last one ended.
      const int along = row % 2 == 0 ? column : kRows - 1 - column; // there and back
      const double x = along * kPitch;
      const double y = row * kPitch;
      add.rapid(x, y, kClearance);
      add.feed(x, y, kDepth, kPlungeFeed);
      add.rapid(x, y, kClearance);
    }
  }
  return moves;
}

std::vector<gcode::Move> FineCurve(int chords, double chordMm, double feed) {
  constexpr double kAmplitude = 4;
  constexpr double kWavelength = 30;
  constexpr double kWave = 2 * std::numbers::pi / kWavelength;
  std::vector<gcode::Move> moves;
  Moves add(moves);
  double x = 0;
  double y = 0;
  for (int chord = 0; chord < chords; ++chord) {
    // The next x whose point lies one chord on, to well below a micrometre: Newton's steps on
    // the distance from the last point.
    double next = x + chordMm / std::hypot(1.0, kAmplitude * kWave * std::cos(kWave * x));
    for (int iteration = 0; iteration < 4; ++iteration) {
      const double dy = kAmplitude * std::sin(kWave * next) - y;
      const double distance = std::hypot(next - x, dy);
      const double slope =
          ((next - x) + dy * kAmplitude * kWave * std::cos(kWave * next)) / distance;
      next -= (distance - chordMm) / slope;
    }
    x = next;
    // y is recomputed on the sine from the final x, so every point lies exactly on the curve.
    y = kAmplitude * std::sin(kWave * x);
    add.feed(x, y, 0, feed);
  }
  return moves;
}

std::vector<BenchJob> BenchJobs() {
  return {{"circle, 360 chords, r 20 mm", Circle(20, 360)},
          {"polygon, 720 chords, r 10 mm", Circle(10, 720)},
          {"zig-zag pocket, 200 segments", ZigZagPocket(100)},
          {"engraving \"MOTOR\"", Engraving()}};
}

std::vector<BenchJob> PathJobs() {
  std::vector<BenchJob> jobs = BenchJobs();
  jobs.push_back({"drilling, 100 holes", Drilling()});
  jobs.push_back({"fine curve, 2000 x 0.05 mm at 2000 mm/min", FineCurve(2000, 0.05, 2000)});
  return jobs;
}

std::vector<gcode::Move> RepeatedJobs(std::size_t count) {
  std::vector<gcode::Move> moves;
  const std::vector<BenchJob> jobs = BenchJobs();
  // Whole rounds of jobs are appended until there are at least `count` moves. The resize then
  // trims the excess, and a `count` of 0 gives an empty vector.
  while (moves.size() < count) {
    for (const BenchJob &benchJob : jobs) {
      moves.insert(moves.end(), benchJob.moves.begin(), benchJob.moves.end());
      // A feed back to the origin after each job makes the next job start where its moves assume.
      // Its line of 0 is replaced by the renumbering below.
      moves.push_back({{0, 0, 0}, kBenchFeed, false, 0});
    }
  }
  moves.resize(count);
  for (std::size_t at = 0; at < count; ++at) {
    moves[at].line = static_cast<std::uint32_t>(at + 1);
  }
  return moves;
}

std::string GcodeOf(std::span<const gcode::Move> moves) {
  std::string text;
  char line[96];
  for (const gcode::Move &move : moves) {
    // Rapids carry no F word because G0 runs at the machine's rapid rate. snprintf's returned
    // length lets exactly the written characters be appended.
    const int length = move.rapid
                           ? std::snprintf(line, sizeof line, "G0 X%.4f Y%.4f Z%.4f\n", move.end.x,
                                           move.end.y, move.end.z)
                           : std::snprintf(line, sizeof line, "G1 X%.4f Y%.4f Z%.4f F%.0f\n",
                                           move.end.x, move.end.y, move.end.z, move.feedMmPerMin);
    text.append(line, static_cast<std::size_t>(length));
  }
  return text;
}

} // namespace bench
