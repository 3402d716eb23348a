// plot.cpp - the profile plots on Qt Charts, rendered offscreen.
#include "plot.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QFile>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLineSeries>
#include <QPainter>
#include <QPen>
#include <QSvgGenerator>
#include <QValueAxis>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace cli {
namespace {

// The size of the sheet holding both charts side by side, and of the file written.
constexpr QSize kPlotSize(1200, 480);

// The series' name in the legend, saying when the curve shows fewer points than steps.
QString LegendName(const StepSeries &series) {
  QString name = QString::fromStdString(series.name);
  // Gives the original step count and the number of points, so a reduced curve is not mistaken for
  // every step.
  if (series.reduced) {
    name += QStringLiteral(" (%1 steps, drawn as %2 points: the lowest and highest of each run)")
                .arg(series.steps)
                .arg(series.points.size());
  }
  return name;
}

QChart *Chart(const std::vector<StepSeries> &series, bool overTime) {
  // The chart is raw; QChartView takes ownership of it, and the chart owns the series added to it.
  auto *chart = new QChart();
  chart->setTitle(overTime ? QStringLiteral("frequency over time")
                           : QStringLiteral("frequency over step"));
  for (const auto &one : series) {
    auto *line = new QLineSeries();
    line->setName(LegendName(one));
    for (const CurvePoint &point : one.points) {
      line->append(overTime ? point.milliseconds : point.step, point.frequency);
    }
    chart->addSeries(line);
  }
  // Axes are created after every series is added, so they span all of them.
  chart->createDefaultAxes();
  chart->axes(Qt::Horizontal)
      .front()
      ->setTitleText(overTime ? QStringLiteral("ms") : QStringLiteral("step"));
  chart->axes(Qt::Vertical).front()->setTitleText(QStringLiteral("steps/s"));
  return chart;
}

// Qt's own chatter ("XDG_RUNTIME_DIR not set", ...) says nothing to a plot's user; real
// failures (critical, fatal) still reach stderr.
void QuietQtMessages(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    std::fprintf(stderr, "kdx620ctl: %s\n", message.toLocal8Bit().constData());
  }
}

// A QApplication for rendering only: offscreen unless the caller chose a platform.
std::unique_ptr<QApplication> RenderingApplication() {
  // With an application already running, nothing is made; otherwise the caller holds it while
  // rendering.
  if (QApplication::instance()) {
    return nullptr;
  }
  qInstallMessageHandler(QuietQtMessages);
  // A platform chosen in the environment is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // Static, because QApplication keeps referring to argc and argv while it lives.
  static int argc = 1;
  static char name[] = "kdx620ctl";
  static char *argv[] = {name, nullptr};
  return std::make_unique<QApplication>(argc, argv);
}

// Draws with `draw` into `file`, an SVG or a PNG of `size`; false with `error` set when the file
// cannot be written completely.
bool WriteDrawing(const std::string &file, QSize size, const std::function<void(QPainter &)> &draw,
                  std::string &error) {
  const QString name = QString::fromStdString(file);
  QFile output(name);
  if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error = "cannot write " + file + ": " + output.errorString().toStdString();
    return false;
  }
  // The extension chooses SVG; any other name is written as PNG.
  if (name.endsWith(QStringLiteral(".svg"))) {
    QSvgGenerator svg;
    svg.setOutputDevice(&output);
    svg.setSize(size);
    svg.setViewBox(QRect(QPoint(0, 0), size));
    QPainter painter(&svg);
    draw(painter);
  } else {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      draw(painter);
    }
    if (!image.save(&output, "PNG")) {
      error = "cannot write " + file + ": " + output.errorString().toStdString();
      return false;
    }
  }
  // A full disk shows only when the buffered rest is written.
  if (!output.flush() || output.error() != QFileDevice::NoError) {
    error = "cannot write " + file + " completely: " + output.errorString().toStdString();
    return false;
  }
  return true;
}

// One view of the tool path: two of its axes, the soft-limit box, feeds solid, rapids dashed.
class PathView {
public:
  PathView(QRectF area, const PathPlot &plot, std::size_t across, std::size_t up)
      : area_(area), plot_(plot), across_(across), up_(up) {
    // The extent covers the soft-limit box and every point in the two axes shown.
    QRectF extent(QPointF(plot.limitsLow[across], plot.limitsLow[up]),
                  QPointF(plot.limitsHigh[across], plot.limitsHigh[up]));
    for (const PathPoint &point : plot.points) {
      extent = extent.united(QRectF(QPointF(point.at[across], point.at[up]), QSizeF(0, 0)));
    }
    extent_ = extent.normalized();
    // The 1e-9 floor keeps the scale finite when everything lies on one point.
    const double span = std::max({extent_.width(), extent_.height(), 1e-9});
    // One scale for both axes keeps proportions: a 300 x 200 mm extent in a 520 px square gives
    // 520 / 300 px per mm.
    scale_ = std::min(area_.width(), area_.height()) / span;
  }

  void draw(QPainter &painter) const {
    const char *names = "XYZ";
    painter.setPen(QPen(Qt::black));
    painter.drawText(area_.topLeft() + QPointF(0, -6),
                     QStringLiteral("%1%2 view, mm").arg(names[across_]).arg(names[up_]));
    painter.setPen(QPen(Qt::gray, 1, Qt::SolidLine));
    painter.drawRect(QRectF(map(plot_.limitsLow), map(plot_.limitsHigh)).normalized());
    // Each segment takes its style from its end point's rapid flag; the first point only starts
    // the path.
    for (std::size_t at = 1; at < plot_.points.size(); ++at) {
      const PathPoint &to = plot_.points[at];
      painter.setPen(to.rapid ? QPen(Qt::red, 1, Qt::DashLine) : QPen(Qt::blue, 1.2));
      painter.drawLine(map(plot_.points[at - 1].at), map(to.at));
    }
  }

private:
  QPointF map(const std::array<double, 3> &at) const {
    // Screen y grows downward, so the up axis is flipped; extent_.top() holds the smallest up
    // value after normalized.
    return {area_.left() + (at[across_] - extent_.left()) * scale_,
            area_.bottom() - (at[up_] - extent_.top()) * scale_};
  }

  QRectF area_;
  const PathPlot &plot_;
  std::size_t across_;
  std::size_t up_;
  QRectF extent_;
  double scale_ = 1;
};

} // namespace

bool WritePlot(const std::string &file, const std::vector<StepSeries> &series, std::string &error) {
  const auto application = RenderingApplication();
  QWidget sheet;
  // The layout and the chart views are owned by the sheet.
  auto *layout = new QHBoxLayout(&sheet);
  for (const bool overTime : {false, true}) {
    auto *view = new QChartView(Chart(series, overTime));
    view->setRenderHint(QPainter::Antialiasing);
    layout->addWidget(view);
  }
  sheet.resize(kPlotSize);
  // Shown without appearing on screen, so that the layout sizes the charts before rendering.
  sheet.setAttribute(Qt::WA_DontShowOnScreen);
  sheet.show();
  return WriteDrawing(
      file, kPlotSize, [&sheet](QPainter &painter) { sheet.render(&painter); }, error);
}

bool WritePathPlot(const std::string &file, const PathPlot &plot, std::string &error) {
  const auto application = RenderingApplication();
  const QSize size(1200, 640);
  // Two 520 px squares, XY on the left and XZ on the right, under the title.
  const PathView xy(QRectF(40, 60, 520, 520), plot, 0, 1);
  const PathView xz(QRectF(640, 60, 520, 520), plot, 0, 2);
  return WriteDrawing(
      file, size,
      [&](QPainter &painter) {
        painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
        painter.setPen(Qt::black);
        painter.drawText(QPointF(40, 24), QString::fromStdString(plot.title));
        xy.draw(painter);
        xz.draw(painter);
      },
      error);
}

} // namespace cli
