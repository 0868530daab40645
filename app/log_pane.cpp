#include "app/log_pane.h"

#include <QContextMenuEvent>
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
    DropOldestLines();

    // Older lines dropped from the top shift every line number; the block
    // handle follows its block.
    const int top = last.isValid() ? last.firstLineNumber() + lastLineInBlock : 0;
    verticalScrollBar()->setValue(top);
}

// The document's own block limit would lay out every line it drops, which in
// a burst costs more than the rest of the station's work on a record. A
// selection made by position inside an edit block lays out nothing.
void LogPane::DropOldestLines() {
    QTextDocument* doc = document();
    const int excess = doc->blockCount() - kMaxLines;
    if (excess <= 0) return;
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.endEditBlock();
}

void LogPane::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    menu->addSeparator();
    menu->addAction(AboutMenuText(), this, &LogPane::aboutRequested);
    menu->exec(event->globalPos());
    delete menu;
}
