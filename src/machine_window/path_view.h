// path_view.h - the tool path drawn with QPainter: top, front, side or oblique, zoomed with the
// wheel about the pointer and panned by dragging; feeds solid and rapids dashed, the part already
// cut in another colour, the soft-limit box, the work origin and the tool where it stands.
#pragma once

#include "tool_path.h"

#include "config/machine_file.h"

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <cstdint>

namespace machine_window {

enum class Projection { top, front, side, oblique };

class PathView final : public QWidget {
  Q_OBJECT

public:
  explicit PathView(config::MachineConfig machine, QWidget *parent = nullptr);

  void setPath(ToolPath path);
  const ToolPath &path() const { return path_; }
  // A run starts at `line` (0: the program's start): nothing is drawn as cut, and the cut part
  // begins at that line's first stretch, or the next line's that has one.
  void startCut(std::uint32_t line);
  // Everything from where the run started is drawn as cut.
  void cutAll();
  // The program runs `line`: the path up to its next stretch of that line is drawn as cut. The
  // path is in the order the moves run, loops unrolled, so a line met again is found again.
  void cutUpTo(std::uint32_t line);
  void setTool(const gcode::Vec3 &machineMm);
  // Where the work coordinates' zero lies, in machine mm.
  void setWorkOrigin(const gcode::Vec3 &machineMm);
  void setProjection(Projection projection);
  Projection projection() const { return projection_; }
  // Back to the whole program in view (the whole machine without one).
  void fit();

  // The widget point where a machine position is drawn.
  QPointF toWidget(const gcode::Vec3 &machineMm) const;

  static const QColor kFeed;
  static const QColor kRapid;
  static const QColor kCut;

protected:
  void paintEvent(QPaintEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
  // The machine position on the drawing's plane, in mm, y upward.
  QPointF project(const gcode::Vec3 &at) const;
  // The plane's rectangle a fit shows.
  void measure();
  // Millimetres to pixels and the pixel offset of the plane's origin, with zoom and pan.
  double scale() const;
  QPointF offset() const;
  void drawLimits(QPainter &painter) const;
  void drawPath(QPainter &painter) const;
  void drawOrigin(QPainter &painter) const;
  void drawTool(QPainter &painter) const;

  config::MachineConfig machine_;
  ToolPath path_;
  std::size_t cutFrom_ = 0; // points from it, and before cut_, end stretches already cut
  std::size_t cut_ = 0;
  gcode::Vec3 tool_;
  gcode::Vec3 origin_;
  Projection projection_ = Projection::oblique;
  QRectF bounds_;
  double zoom_ = 1;
  QPointF pan_;
  QPointF dragFrom_;
};

} // namespace machine_window
