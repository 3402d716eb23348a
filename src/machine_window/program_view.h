// program_view.h - a program's text with line numbers, its running line highlighted and kept in
// view, and a line that is wrong marked in red.
#pragma once

#include <QPlainTextEdit>

#include <cstdint>

namespace machine_window {

class ProgramView final : public QPlainTextEdit {
  Q_OBJECT

public:
  explicit ProgramView(QWidget *parent = nullptr);

  void setProgram(const QString &text);
  // The line running (1 the first), brought into view; 0: none.
  void setRunningLine(std::uint32_t line);
  std::uint32_t runningLine() const { return running_; }
  // The line that is wrong, 0 for none.
  void setErrorLine(std::uint32_t line);
  std::uint32_t errorLine() const { return error_; }
  // The line under the cursor (1 the first): where the operator clicked, else the line marked last.
  std::uint32_t cursorLine() const {
    return static_cast<std::uint32_t>(textCursor().blockNumber()) + 1;
  }

  // The margin with the line numbers.
  int numbersWidth() const;
  void paintNumbers(QPaintEvent *event);

protected:
  void resizeEvent(QResizeEvent *event) override;

private:
  void highlight();
  void bringIntoView(std::uint32_t line);

  QWidget *numbers_;
  std::uint32_t running_ = 0;
  std::uint32_t error_ = 0;
};

} // namespace machine_window
