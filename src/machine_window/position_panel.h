// position_panel.h - where the machine stands, large: work and machine coordinates per axis with
// whether its position is known, the state, the line, the feed and its override.
#pragma once

#include "machine/status.h"

#include <QWidget>

#include <array>

class QLabel;

namespace machine_window {

class PositionPanel final : public QWidget {
  Q_OBJECT

public:
  explicit PositionPanel(QWidget *parent = nullptr);

  void display(const machine::Status &status);

  // "Idle", "Running", ... as the panel names the state.
  static QString StateText(machine::State state);

private:
  std::array<QLabel *, 3> work_{};
  std::array<QLabel *, 3> machine_{};
  std::array<QLabel *, 3> known_{};
  QLabel *state_;
  QLabel *line_;
  QLabel *feed_;
};

} // namespace machine_window
