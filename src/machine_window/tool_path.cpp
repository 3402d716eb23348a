// tool_path.cpp - a program's path, thinned as it grows so that a long program costs no more
// than kMostPoints points.
#include "tool_path.h"

namespace machine_window {

void ToolPath::start(const gcode::Vec3 &at) {
  points_.assign(1, PathPoint{at, true, 0});
  every_ = 1;
  pending_ = 0;
  pendingRapid_ = true;
}

void ToolPath::add(const gcode::Vec3 &end, bool rapid, std::uint32_t line) {
  pendingRapid_ = pendingRapid_ && rapid;
  latest_ = PathPoint{end, pendingRapid_, line};
  if (++pending_ < every_) {
    return;
  }
  points_.push_back(latest_);
  pending_ = 0;
  pendingRapid_ = true;
  if (points_.size() >= kMostPoints) {
    halve();
  }
}

void ToolPath::finish() {
  if (pending_ > 0) {
    points_.push_back(latest_);
    pending_ = 0;
  }
}

void ToolPath::halve() {
  std::vector<PathPoint> kept;
  kept.reserve(points_.size() / 2 + 2);
  kept.push_back(points_.front());
  for (std::size_t at = 2; at < points_.size(); at += 2) {
    PathPoint merged = points_[at];
    merged.rapid = merged.rapid && points_[at - 1].rapid;
    kept.push_back(merged);
  }
  if (points_.size() % 2 == 0) {
    kept.push_back(points_.back()); // the latest point stays where it was
  }
  points_ = std::move(kept);
  every_ *= 2;
}

} // namespace machine_window
