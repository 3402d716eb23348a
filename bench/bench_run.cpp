// bench_run.cpp - what the job figures share.
#include "bench_run.h"

#include "motion/job_timer.h"
#include "motion/path_run.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace bench {

gcode::Program ParsedOrExit(std::istream &input, const config::MachineConfig &machine) {
  // The G-code settings come from the machine config. A parse error prints its line and message
  // and ends the process with status 1.
  auto parsed = gcode::ParseGcode(input, config::GcodeSettingsFor(machine, {}));
  if (const auto *error = std::get_if<gcode::GcodeError>(&parsed)) {
    std::fprintf(stderr, "job: line %u: %s\n", error->line, error->message.c_str());
    std::exit(1);
  }
  return std::get<gcode::Program>(std::move(parsed));
}

motion::JobPlan PlannedOrExit(const gcode::Program &program, const config::MachineConfig &machine) {
  // Planning starts at kOrigin, so every program is taken to begin at step (0, 0, 0).
  auto planned = motion::PlanJob(program, machine, kOrigin);
  if (const auto *error = std::get_if<gcode::GcodeError>(&planned)) {
    std::fprintf(stderr, "job: line %u: %s\n", error->line, error->message.c_str());
    std::exit(1);
  }
  return std::get<motion::JobPlan>(std::move(planned));
}

double PlannedSeconds(const motion::JobPlan &plan, const config::MachineConfig &machine,
                      bool segmentBySegment, double feedOverride) {
  motion::MotionSettings settings =
      motion::MotionSettingsOf(machine, segmentBySegment, platform::OutputMode::phaseLatches);
  // The override is set on the limits after MotionSettingsOf has built them, so it applies to
  // every op the timer adds.
  settings.limits.feedOverride = feedOverride;
  motion::JobTimer timer(settings, kOrigin);
  // Every op is fed in order, because the timer carries its position from one op to the next.
  for (const gcode::Op &op : plan.ops) {
    timer.Add(op);
  }
  return timer.Seconds();
}

std::vector<motion::Segment> SegmentsOf(const motion::JobPlan &plan,
                                        const motion::PathLimits &limits) {
  // Only Move ops become segments, and every other op is dropped.
  std::vector<gcode::Move> moves;
  for (const gcode::Op &op : plan.ops) {
    if (const auto *move = std::get_if<gcode::Move>(&op)) {
      moves.push_back(*move);
    }
  }
  return motion::PathThrough({}, moves, limits);
}

bool EndsExactly(const platform::SimBoard &board, const motion::JobPlan &plan) {
  // The search runs backwards for the last Move. A plan without any move counts as exact.
  for (auto op = plan.ops.rbegin(); op != plan.ops.rend(); ++op) {
    if (const auto *move = std::get_if<gcode::Move>(&*op)) {
      return board.position(0) == move->target[0] && board.position(1) == move->target[1] &&
             board.position(2) == move->target[2];
    }
  }
  return true;
}

AxisRules RulesOf(const motion::PathLimits &limits) {
  AxisRules rules;
  for (std::size_t axis = 0; axis < rules.size(); ++axis) {
    const motion::AxisLimits &limit = limits.axes[axis];
    rules[axis] = {limit.stepsPerMm, limit.acceleration, limit.jumpSpeed};
  }
  return rules;
}

std::array<platform::SimMotor::State, platform::kAxes> MotorsOf(const platform::SimBoard &board) {
  std::array<platform::SimMotor::State, platform::kAxes> motors;
  for (int axis = 0; axis < platform::kAxes; ++axis) {
    motors[static_cast<std::size_t>(axis)] = board.motor(axis).state();
  }
  return motors;
}

std::string WorstOf(const RuleFigures &rule) {
  // The span with the largest ratio wins, and among equal ratios the first is kept.
  const bench::SpanWorst &worst = *std::max_element(
      rule.begin(), rule.end(),
      [](const bench::SpanWorst &a, const bench::SpanWorst &b) { return a.ratio < b.ratio; });
  // An axis below 0 marks a span in which no axis moved.
  if (worst.axis < 0) {
    return "none";
  }
  constexpr std::array<char, 3> kAxisNames = {'x', 'y', 'z'};
  char text[64];
  // The span is shown in milliseconds. For example, axis 1 with a span of 0.02 s from 1.234 s
  // reads "y over 20 ms from 1.234 s".
  std::snprintf(text, sizeof text, "%c over %.0f ms from %.3f s",
                kAxisNames[static_cast<std::size_t>(worst.axis)], worst.span * 1e3,
                worst.fromSeconds);
  return text;
}

} // namespace bench
