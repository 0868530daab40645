#include "app/log_pane.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>

#include "app/strings.h"

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUndoRedoEnabled(false);
    setMaximumBlockCount(kMaxLines);
}

void LogPane::AppendText(const QString& text) {
    // The line that is last now, as the view shows it (a wrapped line counts
    // once for every screen line).
    const QTextBlock last = document()->lastBlock();
    const int lastLineInBlock = qMax(1, last.lineCount()) - 1;

    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    QString lines = text;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    cursor.insertText(lines);

    // Older lines dropped from the top shift every line number; the block
    // handle follows its block.
    const int top = last.isValid() ? last.firstLineNumber() + lastLineInBlock : 0;
    verticalScrollBar()->setValue(top);
}

void LogPane::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    menu->addSeparator();
    menu->addAction(AboutMenuText(), this, &LogPane::aboutRequested);
    menu->exec(event->globalPos());
    delete menu;
}

// Return and Enter belong to the pane, as to any multi-line text: read-only,
// it does nothing with them, but they do not reach the window, which they
// would end.
void LogPane::keyPressEvent(QKeyEvent* event) {
    QPlainTextEdit::keyPressEvent(event);
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->accept();
}
