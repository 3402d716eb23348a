// path_runner.cpp - the continuous path: a feeder on the job's thread, a step loop on the worker.
//
// The step loop. Each segment's lead steps fall at the times its planned profile gives (made
// discrete by StepTimes), counted from the time of the segment before it ended, so the path runs
// on one absolute schedule:
//
//   deadline(k) = start of the segment + time of step k      (ticks, 64-bit)
//
// The worker busy-waits for each deadline, makes the lead step and the minor axes' steps by
// Bresenham (the driver's accumulators), samples the reference input as the vector move does,
// and looks at the operator's stop request. A step that comes late by less than its interval
// leaves the schedule as it is (the next ones catch up); one later than that moves the schedule
// on, so that no burst of steps follows a stall. Nothing in the loop allocates or locks.
#include "job/path_runner.h"

#include "job/worker.h"

#include "lpt/lpt.h"
#include "lptt/lptt.h"
#include "platform/counter.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <numeric>
#include <vector>

namespace job {
namespace {

constexpr std::size_t kRingCapacity = 4096;
constexpr auto kRoomPause = std::chrono::microseconds(200);
constexpr std::int64_t kLateDivisor = 100000; // a step more than 10 us late is late

// What the worker runs: a planned segment with its step profile, or a step that is no motion.
struct PathBlock {
  enum class Kind : std::uint8_t { segment, dwell, pause, pin14, end };
  Kind kind = Kind::end;
  std::size_t jobStep = 0;
  PlannedSegment planned;
  StepProfile profile;
  double seconds = 0; // dwell
  bool on = false;    // pin 14
};

// One producer, one consumer, no lock: the feeder pushes when there is room, the worker takes.
// Each index has a cache line of its own, so that the two threads do not share one.
class BlockRing { // NOLINT(clang-analyzer-optin.performance.Padding): the padding is the point
public:
  explicit BlockRing(std::size_t capacity) : blocks_(capacity) {}

  bool tryPush(const PathBlock &block) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == blocks_.size()) {
      return false;
    }
    blocks_[tail % blocks_.size()] = block;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool full() const {
    return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) ==
           blocks_.size();
  }
  // The oldest block, or nullptr when there is none yet.
  const PathBlock *front() const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    return head == tail_.load(std::memory_order_acquire) ? nullptr
                                                         : &blocks_[head % blocks_.size()];
  }
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
  std::vector<PathBlock> blocks_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

// A segment being stepped: its lead axis, and the other axes' counts and accumulators.
struct Stepping {
  explicit Stepping(const Segment &stepped)
      : segment(stepped), lead(static_cast<lpt::Axis>(stepped.leadAxis)),
        leadSteps(stepped.LeadSteps()) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      count[axis] = static_cast<std::uint64_t>(std::llabs(stepped.steps[axis]));
      akku[axis] = count[axis];
    }
  }
  const Segment &segment;
  lpt::Axis lead;
  std::uint64_t leadSteps;
  std::uint64_t count[3]{};
  std::uint64_t akku[3]{};
};

class PathWorker final : public platform::Thread {
public:
  PathWorker(BlockRing &ring, platform::OutputMode mode, std::size_t jobSteps,
             const StepPoint &position, RunProgress &progress)
      : ring_(ring), mode_(lptt::OutputModeByte(mode)), jobSteps_(jobSteps), position_(position),
        progress_(progress) {}

  bool done() const { return done_.load(std::memory_order_acquire); }
  const PathOutcome &outcome() const { return outcome_; }

protected:
  void Execute() override {
    ticksPerSecond_ = static_cast<double>(lpt::counterFrequency);
    lateTolerance_ = lpt::counterFrequency / kLateDivisor;
    lastDeadline_ = platform::readCounter();
    const RunEnd end = run();
    outcome_.run.end = end;
    outcome_.run.position = position_;
    done_.store(true, std::memory_order_release);
  }

private:
  RunEnd run() {
    for (;;) {
      const PathBlock &block = next();
      outcome_.run.at = block.jobStep;
      progress_.step.store(block.jobStep, std::memory_order_relaxed);
      RunEnd end = RunEnd::done;
      switch (block.kind) {
      case PathBlock::Kind::segment:
        end = runSegment(block);
        break;
      case PathBlock::Kind::dwell:
        end = dwell(block.seconds);
        break;
      case PathBlock::Kind::pin14:
        lpt::SetControlBit(lpt::kPin14, block.on ? 1 : 0);
        break;
      case PathBlock::Kind::pause:
        return RunEnd::paused;
      case PathBlock::Kind::end:
        outcome_.run.at = jobSteps_;
        return RunEnd::done;
      }
      if (end != RunEnd::done) {
        return end;
      }
      ring_.pop();
    }
  }

  // The next block; the feeder is always ahead, so waiting here means it fell behind.
  const PathBlock &next() {
    const PathBlock *block = ring_.front();
    if (block == nullptr && moving_) {
      ++outcome_.timing.underruns;
    }
    while (block == nullptr) {
      block = ring_.front();
    }
    return *block;
  }

  RunEnd runSegment(const PathBlock &block) {
    Stepping stepping(block.planned.segment);
    const RunEnd end =
        stepRange(stepping, 0, stepping.leadSteps, block.profile, lastDeadline_, false);
    if (end == RunEnd::stopped) {
      return brake(stepping, block);
    }
    moving_ = block.planned.exitSpeed > block.planned.segment.startSpeed;
    return end;
  }

  // Steps from+1 to `to` of the segment on `profile` (its step i is the segment's from + i),
  // timed from `start`. Ends early on the reference input, or, unless braking already, on the
  // operator's request; a request to stop at once ends even a braking.
  RunEnd stepRange(Stepping &stepping, std::uint64_t from, std::uint64_t to,
                   const StepProfile &profile, std::int64_t start, bool braking) {
    StepTimes times(profile);
    for (std::uint64_t step = from + 1; step <= to; ++step) {
      const std::int64_t planned = start + ticks(times.Next());
      const std::int64_t deadline = waitFor(planned, start);
      makeStep(stepping, deadline);
      stepsDone_ = step;
      lastDeadline_ = deadline;
      if (lpt::StopConditionHolds(lpt::RefInputActive())) {
        return RunEnd::inputStopped;
      }
      const lpt::StopRequest request = lpt::PendingStop();
      if (request == lpt::StopRequest::now || (request == lpt::StopRequest::rampDown && !braking)) {
        return RunEnd::stopped;
      }
    }
    return RunEnd::done;
  }

  // The lead step and the minor axes' steps of one lead step; clock lines fall half an interval
  // later in clock/direction output.
  void makeStep(Stepping &stepping, std::int64_t deadline) {
    stepAxis(stepping, stepping.lead);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (axis == stepping.lead) {
        continue;
      }
      stepping.akku[axis] += stepping.count[axis];
      if (stepping.akku[axis] >= stepping.leadSteps) {
        stepping.akku[axis] -= stepping.leadSteps;
        stepAxis(stepping, static_cast<lpt::Axis>(axis));
      }
    }
    if (mode_ != 0) {
      const std::int64_t fall = deadline + (deadline - lastDeadline_) / 2;
      while (platform::readCounter() < fall) {
      }
      lpt::LowerClockLines();
    }
    ++outcome_.timing.steps;
  }

  void stepAxis(const Stepping &stepping, lpt::Axis axis) {
    const bool forward = stepping.segment.steps[axis] >= 0;
    lpt::StepAxis(mode_, axis, forward);
    position_[axis] += forward ? 1 : -1;
  }

  // A stop or feed hold asked after step stepsDone_ of the block's segment: braking along the
  // path at each segment's acceleration until the axes stand.
  RunEnd brake(Stepping &stepping, const PathBlock &block) {
    if (lpt::PendingStop() == lpt::StopRequest::now) {
      return RunEnd::stopped;
    }
    FeedHold hold(block.profile, stepsDone_);
    Stepping *current = &stepping;
    std::optional<Stepping> following;
    for (;;) {
      const HoldStretch stretch = hold.Through(current->segment);
      const RunEnd end = stepRange(*current, stretch.fromStep, stretch.toStep, stretch.profile,
                                   lastDeadline_, true);
      if (end != RunEnd::done && end != RunEnd::stopped) {
        return end;
      }
      if (stretch.stands || end == RunEnd::stopped || !nextSegmentFollows()) {
        return RunEnd::stopped;
      }
      following.emplace(ring_.front()->planned.segment);
      current = &*following;
      outcome_.run.at = ring_.front()->jobStep;
    }
  }

  // Past the segment braking ran through: whether the path goes on with another segment (and
  // then that one is the ring's front).
  bool nextSegmentFollows() {
    ring_.pop();
    const PathBlock *block = ring_.front();
    return block != nullptr && block->kind == PathBlock::Kind::segment;
  }

  // A dwell; the path's schedule starts again after it.
  RunEnd dwell(double seconds) {
    const RunEnd end = WaitOutDwell(seconds);
    lastDeadline_ = platform::readCounter();
    return end;
  }

  // Busy-waits for `deadline`, and returns the deadline the step keeps: its own, or, after a
  // stall longer than the step's interval, the moment it came (the schedule moves on by as much).
  std::int64_t waitFor(std::int64_t deadline, std::int64_t &start) {
    std::int64_t now = platform::readCounter();
    if (now - deadline > deadline - lastDeadline_) {
      ++outcome_.timing.stalls;
      start += now - deadline;
      return now;
    }
    while (now < deadline) {
      now = platform::readCounter();
    }
    const std::int64_t late = now - deadline;
    outcome_.timing.lateSteps += late > lateTolerance_ ? 1 : 0;
    outcome_.timing.maxLateTicks = std::max(outcome_.timing.maxLateTicks, late);
    return deadline;
  }

  std::int64_t ticks(double seconds) const { return std::llround(seconds * ticksPerSecond_); }

  BlockRing &ring_;
  std::uint8_t mode_;
  std::size_t jobSteps_;
  StepPoint position_;
  RunProgress &progress_;
  PathOutcome outcome_;
  double ticksPerSecond_ = 0;
  std::int64_t lateTolerance_ = 0;
  std::int64_t lastDeadline_ = 0;
  std::uint64_t stepsDone_ = 0;
  bool moving_ = false; // the last segment ended above its start speed: the path goes on
  std::atomic<bool> done_{false};
};

// The job's steps planned into blocks: segments as the look-ahead commits them, the steps that
// are no motion where the path stops for them, and the end.
class Feeder {
public:
  Feeder(const JobPlan &plan, const PathLimits &limits, std::size_t from, const StepPoint &position)
      : plan_(plan), limits_(limits), planner_(limits), next_(from), cursor_(position) {}

  // The next block ready to go, planning more of the job when none is; nothing at the end.
  std::optional<PathBlock> take() {
    while (ready_.empty() && !ended_) {
      planNext();
    }
    if (ready_.empty()) {
      return std::nullopt;
    }
    PathBlock block = ready_.front();
    ready_.pop_front();
    return block;
  }

private:
  void planNext() {
    if (next_ == plan_.steps.size()) {
      endPath();
      ready_.push_back(PathBlock{PathBlock::Kind::end, next_, {}, {}, 0, false});
      ended_ = true;
      return;
    }
    const std::size_t at = next_++;
    const JobStep &step = plan_.steps[at];
    if (const auto *move = std::get_if<MoveStep>(&step)) {
      plan(*move, at);
      return;
    }
    endPath();
    PathBlock block{PathBlock::Kind::pause, at, {}, {}, 0, false};
    if (const auto *dwell = std::get_if<Dwell>(&step)) {
      block.kind = PathBlock::Kind::dwell;
      block.seconds = dwell->seconds;
    } else if (const auto *pin = std::get_if<Pin14>(&step)) {
      block.kind = PathBlock::Kind::pin14;
      block.on = pin->on;
    }
    ready_.push_back(block);
  }

  void plan(const MoveStep &move, std::size_t at) {
    const auto segment = MakeSegment(cursor_, move.target, move.feedMmPerMin, move.line, limits_);
    cursor_ = move.target;
    if (!segment) {
      return;
    }
    queuedSteps_.push_back(at);
    if (auto committed = planner_.Push(*segment)) {
      commit(*committed);
    }
    if (move.exactStop) {
      planner_.EndPath();
    }
  }

  void endPath() {
    planner_.EndPath();
    while (auto committed = planner_.Commit()) {
      commit(*committed);
    }
  }

  void commit(const PlannedSegment &planned) {
    ready_.push_back(PathBlock{PathBlock::Kind::segment, queuedSteps_.front(), planned,
                               ProfileOf(planned), 0, false});
    queuedSteps_.pop_front();
  }

  const JobPlan &plan_;
  const PathLimits &limits_;
  Planner planner_;
  std::size_t next_;
  StepPoint cursor_;
  std::deque<std::size_t> queuedSteps_; // the job step of each segment queued in the planner
  std::deque<PathBlock> ready_;
  bool ended_ = false;
};

// Pushes the feeder's blocks while there is room; false once the feeder has nothing more.
bool Fill(BlockRing &ring, Feeder &feeder, std::optional<PathBlock> &held) {
  for (;;) {
    if (!held) {
      held = feeder.take();
      if (!held) {
        return false;
      }
    }
    if (!ring.tryPush(*held)) {
      return true;
    }
    held.reset();
  }
}

} // namespace

void TimeAsPath(JobPlan &plan, const PathLimits &limits, const StepPoint &start) {
  Feeder feeder(plan, limits, 0, start);
  std::fill(plan.plannedSeconds.begin(), plan.plannedSeconds.end(), 0.0);
  while (const auto block = feeder.take()) {
    if (block->kind == PathBlock::Kind::segment) {
      plan.plannedSeconds[block->jobStep] += SteppedDuration(block->profile);
    } else if (block->kind == PathBlock::Kind::dwell) {
      plan.plannedSeconds[block->jobStep] = block->seconds;
    }
  }
  plan.plannedTotal = std::accumulate(plan.plannedSeconds.begin(), plan.plannedSeconds.end(), 0.0);
}

PathOutcome RunPathSteps(const JobPlan &plan, const PathLimits &limits, platform::OutputMode mode,
                         std::size_t from, const StepPoint &position, RunProgress &progress) {
  BlockRing ring(kRingCapacity);
  Feeder feeder(plan, limits, from, position);
  std::optional<PathBlock> held;
  bool more = Fill(ring, feeder, held);
  PathWorker worker(ring, mode, plan.steps.size(), position, progress);
  lpt::ResetMoveReport();
  const bool ran = RunToEnd(worker, [&]() -> std::chrono::microseconds {
    if (more && !ring.full()) {
      more = Fill(ring, feeder, held);
    }
    return more ? kRoomPause : kWorkerPollInterval;
  });
  if (!ran) {
    return {{RunEnd::noWorker, from, position}, {}};
  }
  return worker.outcome();
}

} // namespace job
