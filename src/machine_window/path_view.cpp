// path_view.cpp - the tool path's projections and their drawing.
#include "path_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace machine_window {
namespace {

constexpr double kMargin = 0.9;          // the share of the widget the machine fills at a fit
constexpr double kZoomPerNotch = 1.2;    // a wheel notch
constexpr double kObliqueDepth = 0.5;    // cabinet projection: y drawn at half its length
constexpr double kObliqueAngle = 0.5236; // 30 degrees, y's direction on the drawing
constexpr double kToolRadiusPixels = 6;
// Points searched ahead for the line running: a line that thinning merged away is not found,
// and the cut waits for the next one.
constexpr std::size_t kLookAhead = 20000;

// The soft-limit box's eight corners.
std::array<gcode::Vec3, 8> Corners(const config::MachineConfig &machine) {
  // Bit 0 of the index picks x's max, bit 1 y's, bit 2 z's: corner 5 (binary 101) is (x max, y
  // min, z max).
  std::array<gcode::Vec3, 8> corners;
  for (std::size_t at = 0; at < corners.size(); ++at) {
    corners[at] = {at & 1U ? machine.axes[0].maxMm : machine.axes[0].minMm,
                   at & 2U ? machine.axes[1].maxMm : machine.axes[1].minMm,
                   at & 4U ? machine.axes[2].maxMm : machine.axes[2].minMm};
  }
  return corners;
}

} // namespace

const QColor PathView::kFeed{20, 60, 200};
const QColor PathView::kRapid{120, 120, 120};
const QColor PathView::kCut{230, 120, 0};

PathView::PathView(config::MachineConfig machine, QWidget *parent)
    : QWidget(parent), machine_(std::move(machine)) {
  // Measured before any path is set, so the first view fits the soft-limit box.
  measure();
  setMinimumSize(320, 240);
  setFocusPolicy(Qt::NoFocus);
  setToolTip(tr("Wheel: zoom. Drag: pan. Double-click: the whole machine."));
}

// Nothing is drawn as cut and the bounds are measured again; zoom and pan stay as they were until
// fit().
void PathView::setPath(ToolPath path) {
  path_ = std::move(path);
  cutFrom_ = 0;
  cut_ = 0;
  measure();
  update();
}

void PathView::startCut(std::uint32_t line) {
  const auto &points = path_.points();
  // The first point whose line is at least `line`; if there is none, cutFrom_ is the point count
  // and nothing is drawn as cut.
  const auto first = std::find_if(points.begin(), points.end(),
                                  [line](const PathPoint &point) { return point.line >= line; });
  cutFrom_ = static_cast<std::size_t>(first - points.begin());
  cut_ = cutFrom_;
  update();
}

void PathView::cutAll() {
  // drawPath draws a stretch as cut when cutFrom_ <= its end < cut_, so this covers every stretch
  // from the run's start.
  cut_ = path_.points().size();
  update();
}

// The search starts at cut_ and only goes forward, at most kLookAhead points: with cut_ at 100 and
// the line first found at 140, the stretches ending at 100 to 139 become cut; when the line is not
// found, nothing changes.
void PathView::cutUpTo(std::uint32_t line) {
  const auto &points = path_.points();
  const std::size_t end = std::min(points.size(), cut_ + kLookAhead);
  for (std::size_t at = cut_; at < end; ++at) {
    if (points[at].line == line) {
      if (at != cut_) {
        cut_ = at;
        update();
      }
      return;
    }
  }
}

void PathView::setTool(const gcode::Vec3 &machineMm) {
  if (!(machineMm == tool_)) {
    tool_ = machineMm;
    update();
  }
}

void PathView::setWorkOrigin(const gcode::Vec3 &machineMm) {
  if (!(machineMm == origin_)) {
    origin_ = machineMm;
    update();
  }
}

// A new projection changes the plane's bounds, so they are measured again and the view is fitted,
// which resets zoom and pan.
void PathView::setProjection(Projection projection) {
  projection_ = projection;
  measure();
  fit();
}

void PathView::fit() {
  zoom_ = 1;
  pan_ = {};
  update();
}

QPointF PathView::project(const gcode::Vec3 &at) const {
  switch (projection_) {
  case Projection::top:
    return {at.x, at.y};
  case Projection::front:
    return {at.x, at.z};
  case Projection::side:
    return {at.y, at.z};
  case Projection::oblique:
    break;
  }
  // Oblique: y moves the point along 30 degrees at half its length, so y = 100 mm shifts it about
  // 43.3 mm right and 25 mm up.
  return {at.x + kObliqueDepth * at.y * std::cos(kObliqueAngle),
          at.z + kObliqueDepth * at.y * std::sin(kObliqueAngle)};
}

// What a fit shows: the program's path, or without one the soft-limit box.
void PathView::measure() {
  // The extreme starting values are replaced by the first point taken, then grow to hold every
  // point.
  double left = 1e300, right = -1e300, low = 1e300, high = -1e300;
  const auto take = [&](const gcode::Vec3 &at) {
    const QPointF point = project(at);
    left = std::min(left, point.x());
    right = std::max(right, point.x());
    low = std::min(low, point.y());
    high = std::max(high, point.y());
  };
  if (path_.empty()) {
    for (const gcode::Vec3 &corner : Corners(machine_)) {
      take(corner);
    }
  } else {
    for (const PathPoint &point : path_.points()) {
      take(point.at);
    }
  }
  bounds_ = QRectF(QPointF(left, low), QPointF(right, high));
}

// The smaller ratio fits both sides; 1e-9 keeps a flat box (a path all at one z, seen from the
// front) from dividing by zero. A 800 by 600 widget and a 400 by 200 mm box give min(2, 3) times
// 0.9, so 1.8 pixels per mm at zoom 1.
double PathView::scale() const {
  const QRectF &box = bounds_;
  const double fitted =
      std::min(width() / std::max(box.width(), 1e-9), height() / std::max(box.height(), 1e-9));
  return fitted * kMargin * zoom_;
}

// Puts the box's centre at the widget's centre; y is added, not taken away, because toWidget turns
// the plane's upward y into the widget's downward y.
QPointF PathView::offset() const {
  const QRectF &box = bounds_;
  const double pixels = scale();
  return QPointF(width() / 2.0 - box.center().x() * pixels,
                 height() / 2.0 + box.center().y() * pixels) +
         pan_;
}

QPointF PathView::toWidget(const gcode::Vec3 &machineMm) const {
  const QPointF point = project(machineMm);
  const QPointF origin = offset();
  const double pixels = scale();
  return {origin.x() + point.x() * pixels, origin.y() - point.y() * pixels};
}

void PathView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  // Drawn in this order, the tool comes last and lies over the path and the origin.
  painter.fillRect(rect(), Qt::white);
  painter.setRenderHint(QPainter::Antialiasing);
  drawLimits(painter);
  drawPath(painter);
  drawOrigin(painter);
  drawTool(painter);
}

void PathView::drawLimits(QPainter &painter) const {
  const auto corners = Corners(machine_);
  painter.setPen(QPen(QColor(170, 170, 170), 1, Qt::DotLine));
  // Two corners are joined when they differ in one axis alone.
  for (std::size_t from = 0; from < corners.size(); ++from) {
    for (const std::size_t bit : {1U, 2U, 4U}) {
      if ((from & bit) == 0) {
        painter.drawLine(toWidget(corners[from]), toWidget(corners[from | bit]));
      }
    }
  }
}

void PathView::drawPath(QPainter &painter) const {
  const auto &points = path_.points();
  if (points.size() < 2) {
    return;
  }
  // One list of lines per look, drawn at once: a long program's path stays quick to draw.
  std::array<QList<QLineF>, 4> lines; // feed, rapid; not cut, cut
  QPointF from = toWidget(points.front().at);
  // Point `at` ends the stretch from point at - 1: its rapid flag chooses feed or rapid, and its
  // index decides whether it is cut.
  for (std::size_t at = 1; at < points.size(); ++at) {
    const QPointF to = toWidget(points[at].at);
    const bool cut = at >= cutFrom_ && at < cut_;
    // Rapid adds 1 and cut adds 2, so a cut rapid goes to list 3 and an uncut feed to list 0.
    lines[(points[at].rapid ? 1U : 0U) + (cut ? 2U : 0U)].append(QLineF(from, to));
    from = to;
  }
  const std::array<QPen, 4> pens = {QPen(kFeed, 1.5), QPen(kRapid, 1, Qt::DashLine),
                                    QPen(kCut, 2.5), QPen(kCut, 1, Qt::DashLine)};
  for (std::size_t look = 0; look < lines.size(); ++look) {
    painter.setPen(pens[look]);
    painter.drawLines(lines[look]);
  }
}

void PathView::drawOrigin(QPainter &painter) const {
  const QPointF origin = toWidget(origin_);
  // The origin's arrows stay 20 pixels long at any zoom: at 2 pixels per mm they are 10 mm.
  const double length = 20 / std::max(scale(), 1e-9); // 20 pixels, in mm
  const std::array<std::pair<gcode::Vec3, QColor>, 3> axes = {{
      {{origin_.x + length, origin_.y, origin_.z}, QColor(200, 0, 0)},
      {{origin_.x, origin_.y + length, origin_.z}, QColor(0, 150, 0)},
      {{origin_.x, origin_.y, origin_.z + length}, QColor(0, 0, 200)},
  }};
  for (const auto &[end, colour] : axes) {
    painter.setPen(QPen(colour, 2));
    painter.drawLine(origin, toWidget(end));
  }
}

void PathView::drawTool(QPainter &painter) const {
  const QPointF at = toWidget(tool_);
  painter.setPen(QPen(Qt::red, 2));
  painter.setBrush(QColor(255, 0, 0, 60));
  painter.drawEllipse(at, kToolRadiusPixels, kToolRadiusPixels);
  painter.drawLine(at, at - QPointF(0, 4 * kToolRadiusPixels)); // the shank, upward
}

void PathView::wheelEvent(QWheelEvent *event) {
  const QPointF pointer = event->position();
  const QPointF before = offset();
  const double oldScale = scale();
  // One wheel notch is 120 units: a notch forward multiplies the zoom by 1.2, and the clamp keeps
  // it between 0.05 and 500.
  const double notches = event->angleDelta().y() / 120.0;
  zoom_ = std::clamp(zoom_ * std::pow(kZoomPerNotch, notches), 0.05, 500.0);
  // The plane point under the pointer stays under it.
  const QPointF plane = (pointer - before) / oldScale;
  const QPointF wanted = pointer - plane * scale();
  pan_ += wanted - offset();
  update();
  event->accept();
}

void PathView::mousePressEvent(QMouseEvent *event) {
  dragFrom_ = event->position();
}

void PathView::mouseMoveEvent(QMouseEvent *event) {
  if ((event->buttons() & Qt::LeftButton) != 0) {
    // Each move while the left button is held adds what it moved since the last event.
    pan_ += event->position() - dragFrom_;
    dragFrom_ = event->position();
    update();
  }
}

void PathView::mouseDoubleClickEvent(QMouseEvent *) {
  fit();
}

} // namespace machine_window
