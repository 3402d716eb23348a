// mdi_panel.cpp - the MDI line and its history.
#include "mdi_panel.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

namespace machine_window {

// The line's event filter catches Up and Down before QLineEdit; a click in the history copies the
// block to the line without running it.
MdiPanel::MdiPanel(machine::Controller &controller, QWidget *parent)
    : QWidget(parent), controller_(controller), line_(new QLineEdit(this)),
      history_(new QListWidget(this)) {
  line_->setObjectName(QStringLiteral("mdi"));
  line_->setPlaceholderText(tr("G-code block, Enter runs it"));
  history_->setObjectName(QStringLiteral("mdiHistory"));
  history_->setFocusPolicy(Qt::NoFocus);
  auto *column = new QVBoxLayout(this);
  column->addWidget(line_);
  column->addWidget(history_);
  line_->installEventFilter(this);
  connect(line_, &QLineEdit::returnPressed, this, &MdiPanel::run);
  connect(history_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem *item) { line_->setText(item->text()); });
}

// The block is trimmed and an empty line does nothing; an accepted block goes to the end of the
// history, and shown_ goes back to -1 so the next Up starts from the newest block.
void MdiPanel::run() {
  const QString block = line_->text().trimmed();
  if (block.isEmpty()) {
    return;
  }
  const machine::Answer answer = controller_.mdi(block.toStdString());
  if (!answer) {
    emit told(block + ": " + QString::fromStdString(answer.text), true);
    return; // the block stays in the line, to be mended
  }
  history_->addItem(block);
  history_->scrollToBottom();
  line_->clear();
  shown_ = -1;
}

// With three blocks and none shown, Up gives row 2, then 1, then 0, and stays at 0; Down from row
// 2 reaches 3, past the end, which clears the line; Down with nothing shown does nothing.
void MdiPanel::walkHistory(int by) {
  const int count = history_->count();
  if (count == 0 || (shown_ < 0 && by > 0)) {
    return;
  }
  const int row = shown_ < 0 ? count - 1 : shown_ + by;
  if (row >= count) {
    shown_ = -1;
    line_->clear();
    return;
  }
  shown_ = std::max(row, 0);
  line_->setText(history_->item(shown_)->text());
}

bool MdiPanel::eventFilter(QObject *watched, QEvent *event) {
  if (watched == line_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent *>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      walkHistory(key == Qt::Key_Up ? -1 : 1);
      // Returning true keeps Up and Down from also reaching the line.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

} // namespace machine_window
