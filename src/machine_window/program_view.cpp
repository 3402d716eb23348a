// program_view.cpp - the program's text, its line numbers and its marked lines.
#include "program_view.h"

#include <QPainter>
#include <QTextBlock>

namespace machine_window {
namespace {

const QColor kRunning{255, 236, 140};
const QColor kError{255, 170, 170};

// The margin beside the text; the view paints it.
class NumberMargin final : public QWidget {
public:
  // The margin is a child of the view, so Qt deletes it with the view.
  explicit NumberMargin(ProgramView &view) : QWidget(&view), view_(view) {}
  QSize sizeHint() const override { return {view_.numbersWidth(), 0}; }

protected:
  void paintEvent(QPaintEvent *event) override { view_.paintNumbers(event); }

private:
  ProgramView &view_;
};

} // namespace

ProgramView::ProgramView(QWidget *parent)
    : QPlainTextEdit(parent), numbers_(new NumberMargin(*this)) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setFont(QFont(QStringLiteral("Liberation Mono"), 10));
  // When the line count gains a digit (99 to 100 lines), the reserved left margin widens to fit
  // it.
  connect(this, &QPlainTextEdit::blockCountChanged, this,
          [this] { setViewportMargins(numbersWidth(), 0, 0, 0); });
  connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect &rect, int dy) {
    // A scroll (dy nonzero) moves the numbers with the text; any other update repaints only the
    // strip of the margin beside the changed rectangle.
    if (dy != 0) {
      numbers_->scroll(0, dy);
    } else {
      numbers_->update(0, rect.y(), numbers_->width(), rect.height());
    }
  });
  setViewportMargins(numbersWidth(), 0, 0, 0);
}

void ProgramView::setProgram(const QString &text) {
  // The marks are cleared before the new text goes in, so that no line of the old program stays
  // marked.
  running_ = 0;
  error_ = 0;
  setPlainText(text);
  highlight();
}

void ProgramView::setRunningLine(std::uint32_t line) {
  // Returning early on the same line keeps the cursor where the operator clicked, so cursorLine
  // keeps the click between updates.
  if (line == running_) {
    return;
  }
  running_ = line;
  highlight();
  bringIntoView(line);
}

void ProgramView::setErrorLine(std::uint32_t line) {
  error_ = line;
  highlight();
  bringIntoView(line);
}

void ProgramView::bringIntoView(std::uint32_t line) {
  const QTextBlock block = document()->findBlockByNumber(static_cast<int>(line) - 1);
  if (line == 0 || !block.isValid()) {
    return;
  }
  QTextCursor cursor(block);
  setTextCursor(cursor);
  ensureCursorVisible();
}

void ProgramView::highlight() {
  QList<QTextEdit::ExtraSelection> marks;
  // Each mark is skipped when its line is 0 or past the end of the text.
  for (const auto &[line, colour] : {std::pair{error_, kError}, std::pair{running_, kRunning}}) {
    const QTextBlock block = document()->findBlockByNumber(static_cast<int>(line) - 1);
    if (line == 0 || !block.isValid()) {
      continue;
    }
    QTextEdit::ExtraSelection mark;
    mark.format.setBackground(colour);
    mark.format.setProperty(QTextFormat::FullWidthSelection, true);
    mark.cursor = QTextCursor(block);
    marks.append(mark);
  }
  setExtraSelections(marks);
}

int ProgramView::numbersWidth() const {
  int digits = 1;
  // Counts decimal digits of the line count, at least one for an empty text: 1234 lines go 1234,
  // 123, 12, giving 4 digits.
  for (int count = std::max(1, blockCount()); count >= 10; count /= 10) {
    ++digits;
  }
  return 8 + fontMetrics().horizontalAdvance(QLatin1Char('9')) * digits;
}

void ProgramView::resizeEvent(QResizeEvent *event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect inside = contentsRect();
  // The margin sits over the left of the contents rectangle, in the space the viewport margins
  // leave free.
  numbers_->setGeometry(QRect(inside.left(), inside.top(), numbersWidth(), inside.height()));
}

void ProgramView::paintNumbers(QPaintEvent *event) {
  QPainter painter(numbers_);
  painter.fillRect(event->rect(), QColor(238, 238, 238));
  painter.setPen(Qt::darkGray);
  QTextBlock block = firstVisibleBlock();
  // The first visible block's top in viewport coordinates; blocks are then stacked by height until
  // past the area to paint.
  double top = blockBoundingGeometry(block).translated(contentOffset()).top();
  while (block.isValid() && top <= event->rect().bottom()) {
    const double height = blockBoundingRect(block).height();
    if (block.isVisible()) {
      // Numbers are 1-based and right-aligned, 4 pixels clear of the text.
      painter.drawText(QRectF(0, top, numbersWidth() - 4, height), Qt::AlignRight,
                       QString::number(block.blockNumber() + 1));
    }
    block = block.next();
    top += height;
  }
}

} // namespace machine_window
