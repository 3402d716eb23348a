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
#include <QSvgGenerator>
#include <QValueAxis>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace cli {
namespace {

constexpr QSize kPlotSize(1200, 480);

// The series' name in the legend, saying when the curve shows fewer points than steps.
QString LegendName(const StepSeries &series) {
  QString name = QString::fromStdString(series.name);
  if (series.reduced) {
    name += QStringLiteral(" (%1 steps, drawn as %2 points: the lowest and highest of each run)")
                .arg(series.steps)
                .arg(series.points.size());
  }
  return name;
}

QChart *Chart(const std::vector<StepSeries> &series, bool overTime) {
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
  if (QApplication::instance()) {
    return nullptr;
  }
  qInstallMessageHandler(QuietQtMessages);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  static int argc = 1;
  static char name[] = "kdx620ctl";
  static char *argv[] = {name, nullptr};
  return std::make_unique<QApplication>(argc, argv);
}

} // namespace

bool WritePlot(const std::string &file, const std::vector<StepSeries> &series, std::string &error) {
  const auto application = RenderingApplication();
  QWidget sheet;
  auto *layout = new QHBoxLayout(&sheet);
  for (const bool overTime : {false, true}) {
    auto *view = new QChartView(Chart(series, overTime));
    view->setRenderHint(QPainter::Antialiasing);
    layout->addWidget(view);
  }
  sheet.resize(kPlotSize);
  sheet.setAttribute(Qt::WA_DontShowOnScreen);
  sheet.show();
  const QString name = QString::fromStdString(file);
  QFile output(name);
  if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error = "cannot write " + file + ": " + output.errorString().toStdString();
    return false;
  }
  if (name.endsWith(QStringLiteral(".svg"))) {
    QSvgGenerator svg;
    svg.setOutputDevice(&output);
    svg.setSize(kPlotSize);
    svg.setViewBox(QRect(QPoint(0, 0), kPlotSize));
    QPainter painter(&svg);
    sheet.render(&painter);
    painter.end();
  } else if (!sheet.grab().toImage().save(&output, "PNG")) {
    error = "cannot write " + file + ": " + output.errorString().toStdString();
    return false;
  }
  // A full disk shows only when the buffered rest is written.
  if (!output.flush() || output.error() != QFileDevice::NoError) {
    error = "cannot write " + file + " completely: " + output.errorString().toStdString();
    return false;
  }
  return true;
}

} // namespace cli
