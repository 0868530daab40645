// The text pane: every record the station shows, newest at the end.
//
// Read-only, wrapping, never scrolling sideways. Each append brings the line
// that was last before it to the top of the view, so the operator sees the
// new text from its start. The pane keeps the newest 10 000 lines and drops
// older ones, so an append costs the same after a week as after a minute.
//
// Appends are cheap: the text waits and is laid into the document at most
// once a screen frame, and not at all while the pane cannot be seen (hidden,
// or its window minimised). What the pane then shows is exactly what it
// would show had every text been laid in on its own: the same newest lines,
// the view where the last append alone would leave it. Only the lines on
// screen are laid out; the oldest lines go in one cut per frame.
#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

namespace tallyport {

class LogPane : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int kMaxLines = 10000;

    explicit LogPane(QWidget* parent = nullptr);

    // Appends text as it comes: each text brings its own line end, and a
    // text without one runs on into the next. Shown at the next frame.
    void AppendText(const QString& text);

    // Lays everything appended so far into the document now, seen or not.
    void Flush();

    // Texts appended and not yet laid into the document.
    bool HasPending() const { return !pending_.isEmpty(); }

    // Whether a frame will lay the waiting texts in; none is while unseen.
    bool FlushScheduled() const { return frame_.isActive(); }

signals:
    void aboutRequested();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    class ScrollBar;

    bool OnScreen() const;
    void ScheduleFlush();
    void TrimPending();
    void InsertAtEnd(QStringView text);
    void CutOldest(int blocks);
    int LastLineOfLastBlock();

    // Texts waiting, line ends as the document keeps them.
    QString pending_;
    int pendingBreaks_ = 0;
    // Where the last text appended begins in pending_, and its line ends.
    qsizetype lastStart_ = 0;
    int lastBreaks_ = 0;
    // The waiting texts alone fill the pane: what it holds now goes.
    bool replaceAll_ = false;
    ScrollBar* bar_ = nullptr;
    QPointer<QWidget> watched_;  // the window whose state decides whether the pane is seen
    QTimer frame_;
    QElapsedTimer sinceFlush_;
};

}  // namespace tallyport
