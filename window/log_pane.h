// The text pane: every record the station shows, newest at the end.
//
// Read-only, wrapping, never scrolling sideways. Each append brings the line
// that was last before it to the top of the view, so the operator sees the
// new text from its start. The pane keeps the newest 10 000 lines and drops
// older ones, so an append costs the same after a week as after a minute.
//
// It looks and behaves as the toolkit's plain text control, read-only, would
// (the same layout, scroll bar, selection, caret, keys, menu and screen-reader
// text), but holds its lines as plain values: the toolkit's control keeps a
// rich document whose every line costs microseconds to add and to drop, far
// more than a station spends on the record itself. Here a line costs its
// copy, and only the lines on screen are laid out.
//
// Appends wait and are laid in at most once a screen frame, and not at all
// while the pane cannot be seen (hidden, or its window minimised). What the
// pane then shows is exactly what it would show had every text been laid in
// on its own: the same newest lines, the view where the last append alone
// would leave it.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <memory>
#include <unordered_map>

#include "window/pane_lines.h"

class QTextDocument;

namespace tallyport {

class LogPane : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr int kMaxLines = 10000;

    explicit LogPane(QWidget* parent = nullptr);
    ~LogPane() override;

    // Appends text as it comes: each text brings its own line end, and a
    // text without one runs on into the next. Shown at the next frame.
    void AppendText(const QString& text);

    // Lays everything appended so far into the pane now, seen or not.
    void Flush();

    // Texts appended and not yet laid into the pane.
    bool HasPending() const { return !pending_.isEmpty(); }

    // Whether a frame will lay the waiting texts in; none is while unseen.
    bool FlushScheduled() const { return frame_.isActive(); }

    // Mouse alone, or mouse and keyboard (a caret the keys move).
    void setTextInteractionFlags(Qt::TextInteractionFlags flags);
    Qt::TextInteractionFlags textInteractionFlags() const { return flags_; }

    // What the pane holds, line ends as LF.
    QString toPlainText() const;
    // The same as a text document, one block a line, each block knowing
    // its screen lines: made when asked, for whoever reads the pane whole.
    QTextDocument* document() const;
    // A cursor in document() at the character under a point of the view.
    QTextCursor cursorForPosition(const QPoint& pos) const;

    // Positions as in document(); for the screen reader's view of the text.
    int CharacterCount() const;
    QString TextBetween(int from, int to) const;
    int CaretPosition() const;
    void SetCaretPosition(int position);
    bool SelectionRange(int* from, int* to) const;
    void SetSelectionRange(int from, int to);
    QRect CharacterRect(int position) const;
    // The screen line around a position, without the line end: a start and
    // an end; empty past either end.
    std::pair<int, int> RowAround(int position) const;
    // The word around a position, as a double click takes it.
    std::pair<int, int> WordAround(int position) const;
    int PositionAt(const QPoint& viewportPoint) const;
    void ScrollToPosition(int position);

    void Copy();
    void SelectAll();

signals:
    void aboutRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    class ScrollBar;

    // The blank edge around the text and the caret's width, as the
    // toolkit's text controls have them.
    static constexpr qreal kMargin = 4;
    static constexpr int kCaretWidth = 1;

    bool OnScreen() const;
    void ScheduleFlush();
    void TrimPending();
    void LayIn(QStringView text);
    void MeasureRows(int first);

    // Layout, as the toolkit's plain text layout does it.
    QTextLayout* Layout(int line) const;
    void LayOut(QTextLayout& layout) const;
    qreal TextWidth() const;
    bool OneRow(int line) const;
    qreal LineHeight(int line) const;
    qreal TopOffset() const;
    qreal RowOffset(int line, int row) const;
    void AdjustScrollBar();
    void Relayout();
    void DrawLaidOut(QPainter& painter, int line, const QPointF& offset, const QRect& clip,
                     const QList<QTextLayout::FormatRange>& selection, int caretAt) const;
    void DropLayoutsOutOfView(int first, int last) const;

    // Where the view starts: a line and a screen line within it.
    std::pair<int, int> Top() const;
    void SetTopLine(int screenLine);
    qreal TopLineDistance(int line) const;
    qint64 HitTest(const QPoint& viewportPoint) const;
    std::pair<qint64, qint64> WordAt(qint64 position) const;
    qreal LineTop(int line) const;
    QRectF CaretRect() const;
    void EnsureCaretVisible();
    void MoveCaret(qint64 to, bool keepAnchor);
    qint64 MovedByKey(const QKeyEvent* event) const;
    qint64 VisualLineMove(qint64 from, int screenLines, qreal x) const;
    void TurnPage(bool down, bool keepAnchor, bool moveCaret = true);
    bool HasSelection() const { return anchor_ != caret_; }
    void ShowCaret(bool on);
    void SelectionToClipboard() const;
    void TellReader(const QString& replaced, int insertedAt, const QString& inserted,
                    const QString& cut);

    // Laying a line out is a cache: it may happen wherever a line is
    // measured, and it teaches the line how many rows it takes.
    mutable PaneLines lines_{kMaxLines};
    mutable bool screenLinesChanged_ = false;
    mutable int lastPageFirst_ = 0;  // the first line of the last page, as last measured
    // The view's first line and its first row there, kept as the line's
    // number, as the scroll bar last set them.
    int topLine_ = 0;
    int topRow_ = 0;
    qreal fraction_ = 0;  // of a pixel, left from the last move
    mutable std::unordered_map<qint64, std::unique_ptr<QTextLayout>> layouts_;
    mutable std::unique_ptr<QTextDocument> copy_;
    mutable bool copyStale_ = true;
    int textWidth_ = 0;
    // The widest printable ASCII letter, a row's height and its ascent, in the font,
    // once asked for; 0 until then.
    mutable qreal asciiAdvance_ = 0;
    mutable qreal rowHeight_ = 0;
    mutable qreal rowAscent_ = 0;

    Qt::TextInteractionFlags flags_ = Qt::TextSelectableByMouse;
    qint64 caret_ = 0;
    qint64 anchor_ = 0;
    bool caretOn_ = false;
    QBasicTimer blink_;
    qreal stickyX_ = -1;
    bool selecting_ = false;
    enum class Unit { kCharacter, kWord, kLine } unit_ = Unit::kCharacter;
    qint64 unitStart_ = 0, unitEnd_ = 0;
    QBasicTimer tripleClick_;
    QPoint tripleClickAt_;
    QBasicTimer autoScroll_;
    QPoint dragAt_;

    // Texts waiting, line ends as the pane keeps them.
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
