// referenzfahrt.cpp - the reference run: free an active switch, search it in the axis's home
// direction (negative unless the machine says otherwise), back off until it releases, then move
// by the reference offset.
#include "lpt.h"

#include <optional>

namespace lpt {

std::atomic<ReferenzStage> referenzStage{ReferenzStage::none};

namespace {

constexpr std::int32_t kSettleSlices = 500; // 1 ms slices of each pause

AxisSense axisSenses[3];
ReferenzEnd lastEnd = ReferenzEnd::done;

// Whether `steps` made by `axis` in one move of the run are all its limit allows: the input never
// ended the move.
bool TookWholeLimit(Axis axis, std::int64_t steps) {
  return (steps < 0 ? -steps : steps) >= AxisSenseOf(axis).searchLimit;
}

// Steps toward the switch of `axis` (`toward`) or away from it, over its whole search limit.
std::int32_t SearchSteps(Axis axis, bool toward) {
  const AxisSense &sense = AxisSenseOf(axis);
  return (toward ? sense.homeDirection : -sense.homeDirection) * sense.searchLimit;
}

std::optional<Axis> AxisNamed(char letter) {
  switch (letter) {
  case 'x':
  case 'X':
    return xAxis;
  case 'y':
  case 'Y':
    return yAxis;
  case 'z':
  case 'Z':
    return zAxis;
  default:
    return std::nullopt;
  }
}

// The moves of one run share their output mode and speeds; `status` is the latest move's,
// and a move starts only while it is 0.
class RunMoves {
public:
  RunMoves(std::uint8_t outputMode, std::int32_t startFreq, std::int32_t refFreq,
           std::int32_t rampenLaenge)
      : outputMode_(outputMode), startFreq_(startFreq), refFreq_(refFreq),
        rampenLaenge_(rampenLaenge) {}

  std::uint8_t move(std::int32_t xStep, std::int32_t yStep, std::int32_t zStep) {
    return Vektorfahrt(outputMode_, xStep, yStep, zStep, startFreq_, refFreq_, rampenLaenge_);
  }

  std::uint8_t moveAxis(Axis axis, std::int32_t steps) {
    return move(axis == xAxis ? steps : 0, axis == yAxis ? steps : 0, axis == zAxis ? steps : 0);
  }

  // One stage: `stopFlag` set for this move alone, then the pause. A move that took its whole
  // limit means the switch was not found (`toSwitch`) or did not release.
  void stage(ReferenzStage name, std::uint8_t &stopFlag, Axis axis, bool toSwitch) {
    referenzStage.store(name, std::memory_order_relaxed);
    stopFlag = 1;
    if (goesOn()) {
      const std::int64_t before = LastMoveReport().axisSteps[axis];
      status_ = moveAxis(axis, SearchSteps(axis, toSwitch));
      if (status_ == 0 && TookWholeLimit(axis, LastMoveReport().axisSteps[axis] - before)) {
        noteWholeLimit(axis, toSwitch ? ReferenzEnd::noSwitch : ReferenzEnd::noRelease);
      }
    }
    stopFlag = 0;
    WaitInputSettle(kSettleSlices);
  }

  // Every axis away from its switch until the input reads inactive.
  void releaseAll() {
    referenzStage.store(ReferenzStage::releaseAll, std::memory_order_relaxed);
    LptState.stopWhenInactive = 1;
    const MoveReport before = LastMoveReport();
    status_ = move(SearchSteps(xAxis, false), SearchSteps(yAxis, false), SearchSteps(zAxis, false));
    for (const Axis axis : {xAxis, yAxis, zAxis}) {
      if (status_ == 0 &&
          TookWholeLimit(axis, LastMoveReport().axisSteps[axis] - before.axisSteps[axis])) {
        noteWholeLimit(axis, ReferenzEnd::noRelease);
      }
    }
    LptState.stopWhenInactive = 0;
    WaitInputSettle(kSettleSlices);
  }

  // Whether the run moves on: not after a stop, nor after a move that took its whole limit on an
  // axis whose machine gives up there.
  bool goesOn() const { return status_ == 0 && !givenUp_; }
  ReferenzEnd end() const { return status_ != 0 ? ReferenzEnd::stopped : end_; }

private:
  std::uint8_t outputMode_;
  std::int32_t startFreq_;
  std::int32_t refFreq_;
  std::int32_t rampenLaenge_;
  std::uint8_t status_ = 0;
  ReferenzEnd end_ = ReferenzEnd::done;
  bool givenUp_ = false;

  // The first such move tells how the run ended; the window's runs go on after it as they always
  // have, a machine's run ends there.
  void noteWholeLimit(Axis axis, ReferenzEnd why) {
    if (end_ == ReferenzEnd::done) {
      end_ = why;
    }
    givenUp_ = givenUp_ || AxisSenseOf(axis).givesUpAtLimit;
  }
};

} // namespace

void Referenzfahrt(std::uint8_t outputMode, char axis, std::int32_t refOffset,
                   std::int32_t startFreq, std::int32_t refFreq, std::int32_t rampenLaenge) {
  const std::uint8_t savedStopOnInput = LptState.stopOnInput;
  LptState.stopWhenInactive = 0;
  LptState.stopWhenActive = 0;
  LptState.stopOnInput = 0;

  RunMoves moves(outputMode, startFreq, refFreq, rampenLaenge);
  if (RefInputActive()) {
    moves.releaseAll(); // all three axes together, whichever holds the switch
  }
  if (const std::optional<Axis> homed = AxisNamed(axis)) {
    if (RefInputActive()) {
      moves.stage(ReferenzStage::release, LptState.stopWhenInactive, *homed, false);
    }
    moves.stage(ReferenzStage::search, LptState.stopWhenActive, *homed, true);
    moves.stage(ReferenzStage::backOff, LptState.stopWhenInactive, *homed, false);
    if (moves.goesOn()) {
      referenzStage.store(ReferenzStage::offset, std::memory_order_relaxed);
      moves.moveAxis(*homed, -AxisSenseOf(*homed).homeDirection * refOffset);
    }
  }
  lastEnd = moves.end();
  WaitInputSettle(kSettleSlices);
  referenzStage.store(ReferenzStage::none, std::memory_order_relaxed);
  LptState.stopOnInput = savedStopOnInput;
}

void SetAxisSense(Axis axis, const AxisSense &sense) {
  axisSenses[axis] = sense;
}

const AxisSense &AxisSenseOf(Axis axis) {
  return axisSenses[axis];
}

ReferenzEnd LastReferenzEnd() {
  return lastEnd;
}

} // namespace lpt
