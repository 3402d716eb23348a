// planner.h - the continuous path of a job: its moves as segments on the exact geometry the
// program gives (millimetres, nothing rounded) with their speed limits, and the look-ahead
// planner that gives each segment its entry and exit speed so that the tool keeps moving
// through the corners that allow it.
#pragma once

#include "config/machine_file.h"
#include "gcode/interpreter.h"
#include "gcode/units.h"
#include "motion/motion_profile.h"
#include "motion/vocabulary.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace motion {

// One axis's limits in millimetres.
struct AxisLimits {
  double stepsPerMm = 0;
  double jumpSpeed = 0;    // mm/s the axis can take up or give up at once: its start frequency
  double maxSpeed = 0;     // mm/s: its max frequency
  double acceleration = 0; // mm/s^2
};

struct PathLimits {
  std::array<AxisLimits, 3> axes;
  double junctionDeviationMm = 0.01;
  bool blend = true; // false: the path stops at every segment's end
  // The operator's overrides, as fractions: of the programmed feeds (0.1 to 2), of the rapid
  // feed (0.25, 0.5 or 1).
  double feedOverride = 1;
  double rapidOverride = 1;
};

// The limits a machine gives its paths.
PathLimits PathLimitsOf(const MachineConfig &machine);

AxisScales ScalesOf(const PathLimits &limits);

// `mm` (machine coordinates) rounded to the nearest step on each axis, held within what a machine
// holds (NearestSteps).
StepPoint StepPointOf(const Vec3 &mm, const PathLimits &limits);

// A piece of the path between two points with the limits the machine puts on its speed: a
// straight move exactly as the program gives it, or the curve that rounds a corner between two
// (a blend). A point along it is
//
//   P(s) = from + s direction + s^2 bend,   0 <= s <= length,
//
// s being its path parameter: the length along a straight move; along a blend, the length of the
// two legs of the corner it cuts, of which it is the quadratic Bezier curve (bend zero on a line).
// Speeds and accelerations of a segment are in s per second (per second squared); on a blend the
// tool moves no faster than that, since |dP/ds| <= 1.
struct Segment {
  Vec3 from;                         // machine mm
  Vec3 to;                           // machine mm
  StepPoint toSteps{};               // `to` rounded to steps, as the move's target
  std::array<double, 3> direction{}; // dP/ds at the start: the unit vector along a line
  std::array<double, 3> bend{};      // half of d2P/ds2: zero on a line
  double lengthMm = 0;
  double feedMmPerMin = 0; // as the program asks (the rapid feed for a rapid)
  bool rapid = false;
  double nominalSpeed = 0;  // mm/s: the feed (overridden), held so that no axis exceeds its max
  double acceleration = 0;  // mm/s^2 along the move, held so that no axis exceeds its own
  double startSpeed = 0;    // mm/s the move may start at from rest or stop from: the axes' jump
  std::uint32_t line = 0;   // the program's line
  std::uint64_t number = 0; // the op it runs, in the run's order
  // How far the path may cut the corner at its end (G64 P); 0: the machine's junction deviation.
  double cornerToleranceMm = 0;

  // The point at `s` along the move.
  Vec3 PointAt(double s) const;
  // dP/ds at `s`.
  std::array<double, 3> DirectionAt(double s) const;
  bool Bends() const { return bend != std::array<double, 3>{}; }
};

// The move from `from` to `to` (whose steps are `toSteps`) at `feedMmPerMin`, or none when the
// two are the same point.
std::optional<Segment> MakeSegment(const Vec3 &from, const Vec3 &to, const StepPoint &toSteps,
                                   double feedMmPerMin, bool rapid, std::uint32_t line,
                                   const PathLimits &limits);

// What is left of `segment` from `s` mm along it on, as a move of its own; none when nothing is.
std::optional<Segment> RestOf(const Segment &segment, double s, const PathLimits &limits);

// The same move under other limits (an override changed).
Segment Relimited(const Segment &segment, const PathLimits &limits);

// The segment of `move` from `from`, its end's steps `toSteps`, with the move's own corner
// tolerance; none when it goes nowhere.
std::optional<Segment> SegmentOf(const Vec3 &from, const Move &move, const StepPoint &toSteps,
                                 const PathLimits &limits);

// The segments of `moves` in order from `start` (mm), each end point's steps rounded once;
// moves that go nowhere are left out.
std::vector<Segment> PathThrough(const Vec3 &start, std::span<const Move> moves,
                                 const PathLimits &limits);

// A corner between two straight segments rounded: `in` up to where the blend begins (none when
// the blend takes all of it), the blend, and `out` from where the blend ends.
struct RoundedCorner {
  std::optional<Segment> in;
  Segment blend;
  Segment out;
};

// The corner from `in` into `out` rounded by a blend that leaves the corner by at most the
// corner's tolerance (in's G64 P, else the machine's junction deviation) and takes at most what is
// left of `in` and half of `out`; none when the two go on straight, either bends already, or the
// tolerance is zero.
std::optional<RoundedCorner> RoundCorner(const Segment &in, const Segment &out,
                                         const PathLimits &limits);

// The path goes on from `held` (the newest segment, held back until the next comes) into `next`:
// plans (calls `plan` with) what comes before the corner between them is rounded, the blend
// among it, and returns what is to be held back now: what is left of `next`.
template <typename Plan>
Segment PlanUpTo(const std::optional<Segment> &held, const Segment &next, const PathLimits &limits,
                 Plan plan) {
  if (!held) {
    return next;
  }
  if (const auto corner = limits.blend ? RoundCorner(*held, next, limits) : std::nullopt) {
    if (corner->in) {
      plan(*corner->in);
    }
    plan(corner->blend);
    return corner->out;
  }
  plan(*held);
  return next;
}

// The highest speed (mm/s) at which the path may pass from `in` to `out` without stopping: as
// fast as both allow where the path goes on smoothly (into or out of a blend), else what the
// axes' start-frequency jump allows at the corner.
double JunctionSpeed(const Segment &in, const Segment &out, const PathLimits &limits);

// A segment as it is handed on: its speeds at both ends are final.
struct PlannedSegment {
  Segment segment;
  double entrySpeed = 0;
  double exitSpeed = 0;
};

// The speed profile of a planned segment.
MotionProfile ProfileOf(const PlannedSegment &planned);

inline constexpr std::size_t kDefaultLookAhead = 256;

// The look-ahead planner. Segments queue up to `capacity`; each new one runs a backward pass
// that raises the entry speeds it allows, and the oldest is committed with final speeds when
// the queue is full (or drained). Use:
//
//   if (auto planned = planner.Push(segment)) { run(*planned); }
//   ...
//   planner.EndPath();                                   // dwell, pause, pin 14, the end
//   while (auto planned = planner.Commit()) { run(*planned); }
//
// Whatever is committed can always brake within the queue to a stop.
class Planner {
public:
  explicit Planner(const PathLimits &limits, std::size_t capacity = kDefaultLookAhead);

  // The path goes on from a point it passes at `speed` (a path planned again in its middle):
  // the next segment enters at that speed, and where it cannot brake to what comes after, it
  // brakes as hard as it may.
  void StartAt(double speed);
  // Queues the next segment of the path; when the queue is full, the oldest is committed first
  // and returned.
  std::optional<PlannedSegment> Push(const Segment &segment);
  // The path stops after the newest segment; the next one starts from rest.
  void EndPath();
  // The oldest queued segment with its final speeds, or none when the queue is empty.
  std::optional<PlannedSegment> Commit();

  std::size_t Queued() const { return count_; }
  // The `index`-th queued segment, oldest first.
  const Segment &QueuedSegment(std::size_t index) const { return At(index).segment; }
  // Whether the path stops after the `index`-th queued segment.
  bool StopsAfter(std::size_t index) const { return At(index).stopsAfter; }

private:
  struct Block {
    Segment segment;
    double entryLimit = 0; // the junction speed, or the start speed after a stop
    double maxEntry = 0;   // what the backward pass allows
    bool stopsAfter = false;
  };

  Block &At(std::size_t index) { return blocks_[(first_ + index) % blocks_.size()]; }
  const Block &At(std::size_t index) const { return blocks_[(first_ + index) % blocks_.size()]; }
  void PlanBackward();

  PathLimits limits_;
  std::vector<Block> blocks_; // a ring of the queue's capacity
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::optional<Segment> last_; // the newest segment pushed, queued or committed
  bool lastEndsPath_ = false;
  double committedExit_ = 0;
  bool entryFollowsCommitted_ = false; // the oldest queued segment goes on from the last committed
};

// `path` planned as one path from rest to rest with a queue of `capacity` segments, its corners
// rounded.
std::vector<PlannedSegment> PlanPath(std::span<const Segment> path, const PathLimits &limits,
                                     std::size_t capacity = kDefaultLookAhead);

} // namespace motion
