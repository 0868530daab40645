// The text pane: every record the station shows, newest at the end.
//
// Read-only, wrapping, never scrolling sideways. Each append brings the line
// that was last before it to the top of the view, so the operator sees the
// new text from its start. The pane keeps the newest 10 000 lines and drops
// older ones, so an append costs the same after a week as after a minute.
#pragma once

#include <QPlainTextEdit>

class LogPane : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int kMaxLines = 10000;

    explicit LogPane(QWidget* parent = nullptr);

    // Appends text as it comes: each text brings its own line end, and a
    // text without one runs on into the next.
    void AppendText(const QString& text);

signals:
    void aboutRequested();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
