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

// A straight move between two points, exactly as the program gives them, with the limits the
// machine puts on its speed.
struct Segment {
  Vec3 from;                         // machine mm
  Vec3 to;                           // machine mm
  StepPoint toSteps{};               // `to` rounded to steps, as the move's target
  std::array<double, 3> direction{}; // unit vector along the move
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

  // The point `s` mm along the move.
  Vec3 PointAt(double s) const;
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

// The highest speed (mm/s) at which the path may pass from `in` to `out` without stopping.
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

// `path` planned as one path from rest to rest with a queue of `capacity` segments.
std::vector<PlannedSegment> PlanPath(std::span<const Segment> path, const PathLimits &limits,
                                     std::size_t capacity = kDefaultLookAhead);

} // namespace motion
