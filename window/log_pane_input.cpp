// The operator's hands on the pane: the caret and the selection, the keys
// and the mouse that move them, the menu, the clipboard, and the positions a
// screen reader asks for. As the toolkit's plain text control, read-only,
// behaves.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>

#include "window/log_pane.h"
#include "window/strings.h"

namespace tallyport {

namespace {

// How often a drag beyond the view scrolls it.
constexpr int kAutoScrollMs = 50;

QString WithShortcut(const QString& text, QKeySequence::StandardKey key) {
    const QString keys = QKeySequence(key).toString(QKeySequence::NativeText);
    return keys.isEmpty() ? text : text + QLatin1Char('\t') + keys;
}

}  // namespace

QTextCursor LogPane::cursorForPosition(const QPoint& pos) const {
    const int at = static_cast<int>(HitTest(pos) - lines_.First());
    QTextCursor cursor(document());
    cursor.setPosition(at);
    return cursor;
}

// The position under a point of the view: the nearest between two
// characters, on the row the point is in.
qint64 LogPane::HitTest(const QPoint& point) const {
    int line = Top().first;
    qreal y = -TopOffset();
    while (line + 1 < lines_.Count() && y + LineHeight(line) <= point.y()) {
        y += LineHeight(line);
        ++line;
    }
    while (line > 0 && y > point.y()) {
        --line;
        y -= LineHeight(line);
    }
    const QTextLayout* layout = Layout(line);
    const QPointF at(point.x(), point.y() - y);
    int off = 0;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine row = layout->lineAt(i);
        const QRectF rect = row.naturalTextRect();
        if (rect.top() > at.y()) {
            off = qMin(off, row.textStart());
        } else if (rect.bottom() <= at.y()) {
            off = qMax(off, row.textStart() + row.textLength());
        } else {
            off = row.xToCursor(at.x(), QTextLine::CursorBetweenCharacters);
            break;
        }
    }
    return lines_.At(line).start + off;
}

// Where a line's first row stands in the view. A line more than a view
// away stands beyond it, as far as the walk to it went: none of it can be
// seen, and the caret often lies 10 000 lines above.
qreal LogPane::LineTop(int line) const {
    return TopLineDistance(line) - TopOffset();
}

// Where the caret stands, in the view's coordinates.
QRectF LogPane::CaretRect() const {
    const int line = lines_.LineOf(caret_);
    const qreal y = LineTop(line);
    const QTextLayout* layout = Layout(line);
    const int column = static_cast<int>(caret_ - lines_.At(line).start);
    const QTextLine row = layout->lineForTextPosition(column);
    if (!row.isValid()) return QRectF(kMargin, y, kCaretWidth, fontMetrics().height());
    return QRectF(row.cursorToX(column), y + row.y(), kCaretWidth, row.height());
}

// As the toolkit's plain text control scrolls to its caret, by pixels: a
// row that reaches the bottom edge comes up to be the last whole row, one
// above the top comes down to be the first.
void LogPane::EnsureCaretVisible() {
    // The control first asks whether the caret, in whole pixels, is cut.
    const qreal offset = TopOffset();
    const QRect caret = CaretRect().translated(0, offset).toRect().translated(0, -int(offset));
    if (caret.top() >= 0 && caret.bottom() <= viewport()->rect().bottom()) return;
    int line = lines_.LineOf(caret_);
    const QTextLine row =
        Layout(line)->lineForTextPosition(static_cast<int>(caret_ - lines_.At(line).start));
    if (!row.isValid()) return;
    const qreal top = LineTop(line);
    const qreal height = viewport()->height();
    if (top + row.naturalTextRect().bottom() < height) {
        if (top + row.naturalTextRect().top() < 0) {
            verticalScrollBar()->setValue(lines_.FirstScreenLine(line) + row.lineNumber());
        }
        return;
    }
    // Up from the caret's row as far as a view reaches, then down to the
    // first row from which the caret's row still fits.
    qreal h = row.naturalTextRect().bottom();
    int below = line;
    while (h < height && line > 0) {
        below = line;
        h += LineHeight(--line);
    }
    const QTextLayout* layout = Layout(line);
    const qreal margin = line == 0 ? -kMargin : 0;
    int first = 0;
    while (first < layout->lineCount() &&
           h - margin - layout->lineAt(first).naturalTextRect().top() > height) {
        ++first;
    }
    if (first >= layout->lineCount()) {
        line = below;
        first = 0;
    }
    verticalScrollBar()->setValue(lines_.FirstScreenLine(line) + first);
}

void LogPane::MoveCaret(qint64 to, bool keepAnchor) {
    const qint64 at = qBound(lines_.First(), to, lines_.End());
    const bool selectionBefore = HasSelection();
    caret_ = at;
    if (!keepAnchor) anchor_ = at;
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, CaretPosition());
        QAccessible::updateAccessibility(&moved);
        if (selectionBefore || HasSelection()) {
            int from = 0, toPos = 0;
            SelectionRange(&from, &toPos);
            QAccessibleTextSelectionEvent selection(this, from, toPos);
            QAccessible::updateAccessibility(&selection);
        }
    }
}

// The screen line `rows` up (negative) or down from the one `from` is on,
// at the same distance from the left as far as that line reaches.
qint64 LogPane::VisualLineMove(qint64 from, int rows, qreal x) const {
    const int line = lines_.LineOf(from);
    const int column = static_cast<int>(from - lines_.At(line).start);
    const QTextLine row = Layout(line)->lineForTextPosition(column);
    const int here = lines_.FirstScreenLine(line) + (row.isValid() ? row.lineNumber() : 0);
    const int there = here + rows;
    // One row past either end moves nowhere; more goes to that end.
    if (there < 0) return rows < -1 ? lines_.First() : from;
    if (there >= lines_.ScreenLines()) return rows > 1 ? lines_.End() : from;
    const auto [toLine, toRow] = lines_.LineAtScreenLine(there);
    const QTextLine target = Layout(toLine)->lineAt(toRow);
    if (!target.isValid()) return lines_.At(toLine).start;
    return lines_.At(toLine).start + target.xToCursor(x);
}

// The position a key moves the caret to, or -1 for a key that moves none.
qint64 LogPane::MovedByKey(const QKeyEvent* event) const {
    const int line = lines_.LineOf(caret_);
    const PaneLines::Line& l = lines_.At(line);
    const int column = static_cast<int>(caret_ - l.start);
    const QTextLayout* layout = Layout(line);
    const QTextLine row = layout->lineForTextPosition(column);
    using K = QKeySequence;
    const auto is = [event](K::StandardKey move, K::StandardKey select) {
        return event->matches(move) || event->matches(select);
    };
    if (is(K::MoveToNextChar, K::SelectNextChar)) {
        return column < l.text.size() ? l.start + layout->nextCursorPosition(column) : caret_ + 1;
    }
    if (is(K::MoveToPreviousChar, K::SelectPreviousChar)) {
        return column > 0 ? l.start + layout->previousCursorPosition(column) : caret_ - 1;
    }
    if (is(K::MoveToNextWord, K::SelectNextWord)) {
        return column < l.text.size()
                   ? l.start + layout->nextCursorPosition(column, QTextLayout::SkipWords)
                   : caret_ + 1;
    }
    if (is(K::MoveToPreviousWord, K::SelectPreviousWord)) {
        return column > 0 ? l.start + layout->previousCursorPosition(column, QTextLayout::SkipWords)
                          : caret_ - 1;
    }
    if (is(K::MoveToStartOfLine, K::SelectStartOfLine)) {
        return l.start + (row.isValid() ? row.textStart() : 0);
    }
    if (is(K::MoveToEndOfLine, K::SelectEndOfLine)) {
        if (!row.isValid()) return l.End();
        const int end = row.textStart() + row.textLength();
        // A wrapped row ends before the space it broke at.
        return l.start + (end < l.text.size() && end > row.textStart() ? end - 1 : end);
    }
    if (is(K::MoveToStartOfBlock, K::SelectStartOfBlock)) return l.start;
    if (is(K::MoveToEndOfBlock, K::SelectEndOfBlock)) return l.End();
    const qreal x = stickyX_ >= 0 ? stickyX_ : CaretRect().x();
    if (is(K::MoveToNextLine, K::SelectNextLine)) return VisualLineMove(caret_, 1, x);
    if (is(K::MoveToPreviousLine, K::SelectPreviousLine)) return VisualLineMove(caret_, -1, x);
    if (is(K::MoveToStartOfDocument, K::SelectStartOfDocument)) return lines_.First();
    if (is(K::MoveToEndOfDocument, K::SelectEndOfDocument)) return lines_.End();
    return -1;
}

// A page down brings the first row that does not fit whole to the top; a
// page up brings the rows above into view. The caret keeps its height in
// the view, or goes to the first or last row when the text ends first.
// Turned by the scroll bar or Space, the view turns alone.
void LogPane::TurnPage(bool down, bool keepAnchor, bool moveCaret) {
    if (moveCaret) EnsureCaretVisible();
    const qreal height = viewport()->height();
    qreal caretY = CaretRect().top();
    const auto [topLine, topRow] = Top();
    const qreal offset = TopOffset();
    int line = topLine;
    int row = 0;
    if (down) {
        // From the top line's first row, in its own coordinates.
        const qreal bottom = offset + height;
        qreal h = 0;
        bool atEnd = false;
        while (h + LineHeight(line) <= bottom) {
            if (line + 1 >= lines_.Count()) {
                atEnd = true;
                caretY = height;
                break;
            }
            h += LineHeight(line++);
        }
        if (!atEnd) {
            const QTextLayout* layout = Layout(line);
            while (row < layout->lineCount() - 1 &&
                   layout->lineAt(row).naturalTextRect().bottom() <= bottom - h) {
                ++row;
            }
            verticalScrollBar()->setValue(lines_.FirstScreenLine(line) + row);
        }
    } else {
        const qreal top = offset - height;
        qreal h = 0;
        while (h >= top) {
            if (line == 0) {
                if (topLine == 0 && topRow == 0) caretY = 0;
                break;
            }
            h -= LineHeight(--line);
        }
        const QTextLayout* layout = Layout(line);
        while (row < layout->lineCount() && layout->lineAt(row).naturalTextRect().top() < top - h) {
            ++row;
        }
        if (row == layout->lineCount()) {
            if (line + 1 < lines_.Count() && line + 1 != topLine) {
                ++line;
                row = 0;
            } else {
                --row;
            }
        }
        verticalScrollBar()->setValue(lines_.FirstScreenLine(line) + row);
    }
    if (!moveCaret) return;
    // Row by row, as far as the caret stood from the view's top.
    const qreal x = stickyX_ >= 0 ? stickyX_ : CaretRect().x();
    for (;;) {
        const qint64 next = VisualLineMove(caret_, down ? 1 : -1, x);
        if (next == caret_) break;
        MoveCaret(next, keepAnchor);
        if (down ? CaretRect().top() >= caretY : CaretRect().top() <= caretY) break;
    }
    stickyX_ = x;
}

void LogPane::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        Copy();
        return event->accept();
    }
    if (event->matches(QKeySequence::SelectAll)) {
        SelectAll();
        return event->accept();
    }
    // Return and Enter belong to the pane, as to any multi-line text:
    // read-only, it does nothing with them, but they do not reach the
    // window, which they would end.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return event->accept();
    // Space turns a page, with Shift back, as in any read-only text.
    if (event->key() == Qt::Key_Space) {
        verticalScrollBar()->triggerAction(event->modifiers() & Qt::ShiftModifier
                                               ? QAbstractSlider::SliderPageStepSub
                                               : QAbstractSlider::SliderPageStepAdd);
        return event->accept();
    }
    if (flags_ & Qt::TextSelectableByKeyboard) {
        using K = QKeySequence;
        const bool down = event->matches(K::MoveToNextPage) || event->matches(K::SelectNextPage);
        if (down || event->matches(K::MoveToPreviousPage) ||
            event->matches(K::SelectPreviousPage)) {
            TurnPage(down, event->modifiers() & Qt::ShiftModifier);
            return event->accept();
        }
        const qint64 to = MovedByKey(event);
        if (to >= 0) {
            const bool vertical = event->key() == Qt::Key_Up || event->key() == Qt::Key_Down ||
                                  event->key() == Qt::Key_PageUp ||
                                  event->key() == Qt::Key_PageDown;
            const qreal x = CaretRect().x();
            MoveCaret(to, event->modifiers() & Qt::ShiftModifier);
            stickyX_ = vertical ? (stickyX_ >= 0 ? stickyX_ : x) : -1;
            EnsureCaretVisible();
            return event->accept();
        }
    }
    if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Home) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        return event->accept();
    }
    if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_End) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        return event->accept();
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void LogPane::setTextInteractionFlags(Qt::TextInteractionFlags flags) {
    flags_ = flags;
    ShowCaret(hasFocus());
}

void LogPane::ShowCaret(bool on) {
    blink_.stop();
    caretOn_ = on && (flags_ & Qt::TextSelectableByKeyboard);
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (caretOn_ && flash >= 2) blink_.start(flash / 2, this);
    viewport()->update();
}

void LogPane::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    ShowCaret(true);
}

void LogPane::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    ShowCaret(false);
}

void LogPane::timerEvent(QTimerEvent* event) {
    if (event->timerId() == blink_.timerId()) {
        caretOn_ = !caretOn_;
        viewport()->update(CaretRect().toAlignedRect());
    } else if (event->timerId() == autoScroll_.timerId()) {
        if (dragAt_.y() < 0)
            verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
        if (dragAt_.y() >= viewport()->height()) {
            verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        }
        const QPoint inside(dragAt_.x(), qBound(0, dragAt_.y(), viewport()->height() - 1));
        MoveCaret(HitTest(inside), true);
    } else if (event->timerId() == tripleClick_.timerId()) {
        tripleClick_.stop();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void LogPane::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !(flags_ & Qt::TextSelectableByMouse)) {
        return QAbstractScrollArea::mousePressEvent(event);
    }
    const QPoint at = event->position().toPoint();
    stickyX_ = -1;
    selecting_ = true;
    if (tripleClick_.isActive() &&
        (at - tripleClickAt_).manhattanLength() < QApplication::startDragDistance()) {
        // A third click takes the whole line.
        tripleClick_.stop();
        const int line = lines_.LineOf(HitTest(at));
        unit_ = Unit::kLine;
        // With its line end, up to the next line's start.
        unitStart_ = lines_.At(line).start;
        unitEnd_ = line + 1 < lines_.Count() ? lines_.At(line + 1).start : lines_.At(line).End();
        anchor_ = unitStart_;
        MoveCaret(unitEnd_, true);
    } else {
        unit_ = Unit::kCharacter;
        MoveCaret(HitTest(at), event->modifiers() & Qt::ShiftModifier);
    }
    event->accept();
}

void LogPane::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !(flags_ & Qt::TextSelectableByMouse)) {
        return QAbstractScrollArea::mouseDoubleClickEvent(event);
    }
    const auto [start, end] = WordAt(HitTest(event->position().toPoint()));
    unit_ = Unit::kWord;
    unitStart_ = start;
    unitEnd_ = end;
    anchor_ = unitStart_;
    MoveCaret(unitEnd_, true);
    selecting_ = true;
    tripleClick_.start(QApplication::doubleClickInterval(), this);
    tripleClickAt_ = event->position().toPoint();
    event->accept();
}

// The word a position is in or at either end of (the one before, where a
// word ends and another begins), or the empty place there.
std::pair<qint64, qint64> LogPane::WordAt(qint64 position) const {
    const PaneLines::Line& l = lines_.At(lines_.LineOf(position));
    int column = static_cast<int>(position - l.start);
    const auto inWord = [&l](int i) {
        return i >= 0 && i < l.text.size() && (l.text[i].isLetterOrNumber() || l.text[i] == u'_');
    };
    if (!inWord(column) && inWord(column - 1)) --column;
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, l.text);
    words.setPosition(column);
    const bool atStart = words.boundaryReasons() & QTextBoundaryFinder::StartOfItem;
    const qsizetype start = atStart ? column : words.toPreviousBoundary();
    words.setPosition(qMax<qsizetype>(0, start));
    const qsizetype end = words.toNextBoundary();
    if (start < 0 || end < 0) return {position, position};
    return {l.start + start, l.start + end};
}

void LogPane::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) {
        return QAbstractScrollArea::mouseMoveEvent(event);
    }
    dragAt_ = event->position().toPoint();
    const bool outside = dragAt_.y() < 0 || dragAt_.y() >= viewport()->height();
    if (outside && !autoScroll_.isActive()) autoScroll_.start(kAutoScrollMs, this);
    if (!outside) autoScroll_.stop();
    const qint64 at = HitTest(dragAt_);
    // By words or lines, a drag keeps the unit it began with whole.
    if (unit_ != Unit::kCharacter) {
        anchor_ = at < unitStart_ ? unitEnd_ : unitStart_;
        if (at > unitStart_ && at < unitEnd_) return MoveCaret(unitEnd_, true);
    }
    MoveCaret(at, true);
}

void LogPane::mouseReleaseEvent(QMouseEvent* event) {
    // A drag let go beyond the view leaves its end in view.
    if (autoScroll_.isActive()) {
        autoScroll_.stop();
        EnsureCaretVisible();
    }
    if (!selecting_) return QAbstractScrollArea::mouseReleaseEvent(event);
    selecting_ = false;
    SelectionToClipboard();
    event->accept();
}

// As everywhere on X11, what is selected can be pasted with the middle
// button.
void LogPane::SelectionToClipboard() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (HasSelection() && clipboard->supportsSelection()) {
        clipboard->setText(lines_.Text(qMin(anchor_, caret_), qMax(anchor_, caret_)),
                           QClipboard::Selection);
    }
}

void LogPane::Copy() {
    if (!HasSelection()) return;
    QGuiApplication::clipboard()->setText(
        lines_.Text(qMin(anchor_, caret_), qMax(anchor_, caret_)));
}

void LogPane::SelectAll() {
    anchor_ = lines_.First();
    MoveCaret(lines_.End(), true);
    SelectionToClipboard();
}

void LogPane::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    // The toolkit's entries, in the window's language, with their shortcuts.
    QAction* copy =
        menu.addAction(WithShortcut(TextMenuText(QStringLiteral("edit-copy")), QKeySequence::Copy),
                       this, &LogPane::Copy);
    copy->setObjectName(QStringLiteral("edit-copy"));
    copy->setEnabled(HasSelection());
    menu.addSeparator();
    QAction* all = menu.addAction(
        WithShortcut(TextMenuText(QStringLiteral("select-all")), QKeySequence::SelectAll), this,
        &LogPane::SelectAll);
    all->setObjectName(QStringLiteral("select-all"));
    all->setEnabled(lines_.End() > lines_.First());
    menu.addSeparator();
    menu.addAction(AboutMenuText(), this, &LogPane::aboutRequested);
    menu.exec(event->globalPos());
}

int LogPane::CharacterCount() const {
    return static_cast<int>(lines_.End() - lines_.First());
}

QString LogPane::TextBetween(int from, int to) const {
    return lines_.Text(lines_.First() + from, lines_.First() + to);
}

int LogPane::CaretPosition() const {
    return static_cast<int>(caret_ - lines_.First());
}

void LogPane::SetCaretPosition(int position) {
    MoveCaret(lines_.First() + position, false);
    EnsureCaretVisible();
}

bool LogPane::SelectionRange(int* from, int* to) const {
    *from = static_cast<int>(qMin(anchor_, caret_) - lines_.First());
    *to = static_cast<int>(qMax(anchor_, caret_) - lines_.First());
    return HasSelection();
}

void LogPane::SetSelectionRange(int from, int to) {
    anchor_ = qBound(lines_.First(), lines_.First() + from, lines_.End());
    MoveCaret(lines_.First() + to, true);
}

QRect LogPane::CharacterRect(int position) const {
    const qint64 at = qBound(lines_.First(), lines_.First() + position, lines_.End());
    const int line = lines_.LineOf(at);
    const qreal y = LineTop(line);
    const int column = static_cast<int>(at - lines_.At(line).start);
    const QTextLine row = Layout(line)->lineForTextPosition(column);
    if (!row.isValid()) return QRect();
    const qreal x = row.cursorToX(column);
    const qreal next = column < lines_.At(line).text.size() ? row.cursorToX(column + 1) : x;
    const QRect rect = QRectF(x, y + row.y(), qMax<qreal>(1, next - x), row.height()).toRect();
    return rect.translated(viewport()->mapToGlobal(QPoint(0, 0)));
}

std::pair<int, int> LogPane::WordAround(int position) const {
    const qint64 at = lines_.First() + position;
    if (at < lines_.First() || at >= lines_.End()) return {-1, -1};
    const auto [start, end] = WordAt(at);
    return {static_cast<int>(start - lines_.First()), static_cast<int>(end - lines_.First())};
}

std::pair<int, int> LogPane::RowAround(int position) const {
    const qint64 at = lines_.First() + position;
    if (at < lines_.First() || at > lines_.End()) return {-1, -1};
    const int line = lines_.LineOf(at);
    const int column = static_cast<int>(at - lines_.At(line).start);
    const QTextLine row = Layout(line)->lineForTextPosition(column);
    const int start = static_cast<int>(lines_.At(line).start - lines_.First());
    if (!row.isValid()) return {start, start};
    return {start + row.textStart(), start + row.textStart() + row.textLength()};
}

int LogPane::PositionAt(const QPoint& viewportPoint) const {
    return static_cast<int>(HitTest(viewportPoint) - lines_.First());
}

void LogPane::ScrollToPosition(int position) {
    const qint64 at = qBound(lines_.First(), lines_.First() + position, lines_.End());
    const int line = lines_.LineOf(at);
    verticalScrollBar()->setValue(lines_.FirstScreenLine(line));
}

}  // namespace tallyport
