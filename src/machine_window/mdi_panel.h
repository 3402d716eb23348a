// mdi_panel.h - one G-code block typed and run, and the blocks run before: Up and Down in the
// line bring them back, a click on one puts it in the line.
#pragma once

#include "machine/controller.h"

#include <QWidget>

class QLineEdit;
class QListWidget;

namespace machine_window {

class MdiPanel final : public QWidget {
  Q_OBJECT

public:
  MdiPanel(machine::Controller &controller, QWidget *parent = nullptr);

  QLineEdit *line() const { return line_; }

signals:
  void told(const QString &text, bool error);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void run();
  // The block `by` places before (-1) or after (+1) the one shown, from the history.
  void walkHistory(int by);

  machine::Controller &controller_;
  QLineEdit *line_;
  QListWidget *history_;
  int shown_ = -1; // the history's row in the line; -1 for a new block
};

} // namespace machine_window
