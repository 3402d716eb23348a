// tool_path.h - the path a program's moves make, as the window draws it: end points in machine
// millimetres with each one's kind and line, bounded in number however long the program.
#pragma once

#include "gcode/units.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace machine_window {

struct PathPoint {
  gcode::Vec3 at;           // machine mm
  bool rapid = false;     // the stretch that ends here is a rapid (every move of it)
  std::uint32_t line = 0; // the program line of the stretch's last move
};

class ToolPath {
public:
  // Points kept at the most: beyond, every second stretch is merged into its neighbour.
  static constexpr std::size_t kMostPoints = 100000;

  // Starts the path where the tool stands.
  void start(const gcode::Vec3 &at);
  // The next move's end; a feed anywhere in a merged stretch makes the stretch a feed.
  void add(const gcode::Vec3 &end, bool rapid, std::uint32_t line);
  // After the last move: the moves not yet kept end the path.
  void finish();

  const std::vector<PathPoint> &points() const { return points_; }
  bool empty() const { return points_.size() < 2; }

private:
  // Keeps every second point (the start and the latest stay), taking twice as many moves a point
  // from now on.
  void halve();

  std::vector<PathPoint> points_;
  std::size_t every_ = 1;   // moves per point kept
  std::size_t pending_ = 0; // moves since the last point kept
  bool pendingRapid_ = true;
  PathPoint latest_; // the latest move's end
};

} // namespace machine_window
