// planner.h - the continuous path of a job: its moves as segments in step space with their
// speed limits, the look-ahead planner that gives each segment its entry and exit speed so that
// the tool keeps moving through the corners that allow it, and the braking of a feed hold.
#pragma once

#include "job/gcode.h"
#include "job/machine.h"
#include "job/step_profile.h"
#include "job/units.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace job {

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
};

// The limits a machine gives its paths.
PathLimits PathLimitsOf(const MachineConfig &machine);

// `mm` (machine coordinates) rounded to the nearest step on each axis, held within what a machine
// holds (NearestSteps).
StepPoint StepPointOf(const Vec3 &mm, const PathLimits &limits);

// A straight move between two step points, with the limits the machine puts on its speed.
struct Segment {
  StepPoint steps{};                 // end minus start, per axis
  std::array<double, 3> direction{}; // unit vector along the move in mm
  double lengthMm = 0;
  double feedMmPerMin = 0; // as the program asks
  double nominalSpeed = 0; // mm/s: the feed, held so that no axis exceeds its max frequency
  double acceleration = 0; // mm/s^2 along the move, held so that no axis exceeds its own
  // mm/s the move may start at from rest or stop from at once: the jump its axes allow, less
  // what one step of acceleration adds, since a step's interval is timed at its slower end
  double startSpeed = 0;
  std::size_t leadAxis = 0; // the axis with the most steps (ties: x, then y), as the driver's
  std::uint32_t line = 0;   // the program's line

  std::uint64_t LeadSteps() const;
  // mm along the path per lead step.
  double StepLengthMm() const { return lengthMm / static_cast<double>(LeadSteps()); }
};

// The move from `from` to `to` at `feedMmPerMin`, or none when the two are the same step point.
std::optional<Segment> MakeSegment(const StepPoint &from, const StepPoint &to, double feedMmPerMin,
                                   std::uint32_t line, const PathLimits &limits);

// The segments of `motions` in order from `start`, each end point rounded once; motions that
// round to no step are left out.
std::vector<Segment> PathThrough(const StepPoint &start, std::span<const Move> motions,
                                 const PathLimits &limits);

// Where the axes stand after `leadSteps` lead steps of `segment`, from its start: the other axes
// follow by the driver's Bresenham rule (each starts its accumulator at its own count, adds it
// on every lead step and steps at every overflow past the lead count). Counts below 2^32.
StepPoint StepsAfter(const Segment &segment, std::uint64_t leadSteps);

// What is left of `segment` after `leadSteps` lead steps, as a move of its own at its feed;
// none when nothing is left.
std::optional<Segment> RestOf(const Segment &segment, std::uint64_t leadSteps,
                              const PathLimits &limits);

// The highest speed (mm/s) at which the path may pass from `in` to `out` without stopping.
double JunctionSpeed(const Segment &in, const Segment &out, const PathLimits &limits);

// A segment as it is handed to the step loop: its speeds at both ends are final.
struct PlannedSegment {
  Segment segment;
  double entrySpeed = 0;
  double exitSpeed = 0;
};

// When each lead step of `planned` falls.
StepProfile ProfileOf(const PlannedSegment &planned);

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

  // Queues the next segment of the path; when the queue is full, the oldest is committed first
  // and returned.
  std::optional<PlannedSegment> Push(const Segment &segment);
  // The path stops after the newest segment; the next one starts from rest.
  void EndPath();
  // The oldest queued segment with its final speeds, or none when the queue is empty.
  std::optional<PlannedSegment> Commit();

  std::size_t Queued() const { return count_; }
  // The `index`-th queued segment, oldest first (for a feed hold's braking past those committed).
  const Segment &QueuedSegment(std::size_t index) const { return At(index).segment; }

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

// One stretch of a feed hold's braking: lead steps fromStep + 1 to toStep of a segment, the
// profile's step i being the segment's step fromStep + i, timed from step fromStep.
struct HoldStretch {
  std::uint64_t fromStep = 0;
  std::uint64_t toStep = 0;
  StepProfile profile; // unused when toStep == fromStep
  bool stands = false; // the axes stand after toStep: the hold is complete
};

// A feed hold or stop: braking from the present speed at each segment's acceleration along
// the path, through as many segments as it takes, until the speed is down to the start speed
// of the segment it is in, from which the axes stop at once. It never runs faster than the
// plan it replaces, so every junction and axis limit still holds.
class FeedHold {
public:
  // A hold asked after `stepsDone` lead steps of the segment running at `running`.
  FeedHold(const StepProfile &running, std::uint64_t stepsDone);
  // The braking over the next segment of the path: the one running first, then each after it
  // in turn, until a stretch stands.
  HoldStretch Through(const Segment &segment);

private:
  double speed_;
  std::uint64_t fromStep_;
};

} // namespace job
