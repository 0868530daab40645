#include "window/log_pane.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyleHints>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <climits>

#include "core/line_ends.h"
#include "window/pane_accessible.h"
#include "window/strings.h"

namespace tallyport {

namespace {

// While the pane cannot be seen, texts wait up to this many lines beyond
// what the pane keeps before the oldest of them go.
constexpr int kPendingSlack = LogPane::kMaxLines;

// The pane is drawn no more often than the screen is, and at most 10 times
// a second: at the line's limit the lines run past faster than anyone reads,
// and each frame lays out and draws a whole view.
constexpr int kShortestFrameMs = 100;

int FrameMilliseconds(const QWidget* w) {
    const QScreen* screen = w->screen();
    const qreal hz = screen != nullptr ? screen->refreshRate() : 0;
    return hz >= 1 ? qMax(kShortestFrameMs, qRound(1000 / hz)) : kShortestFrameMs;
}

}  // namespace

// A scroll bar drawn again only where what it shows changes. The pane moves
// its range and value with every frame, yet the thumb mostly stays on the
// same pixels or moves by a few, and drawing the whole bar costs more than
// drawing the text. While the pane lays in a frame, the bar waits for the
// frame's last change before it decides.
class LogPane::ScrollBar : public QScrollBar {
public:
    explicit ScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {}

    void Hold() { held_ = true; }
    void Release() {
        held_ = false;
        if (changed_) Redraw();
    }

protected:
    void sliderChange(SliderChange change) override {
        if (change == SliderOrientationChange) return QScrollBar::sliderChange(change);
        changed_ = true;
        if (!held_) Redraw();
    }
    void paintEvent(QPaintEvent* event) override {
        drawn_ = Look();
        QScrollBar::paintEvent(event);
    }

private:
    // What a style may draw differently: the thumb, and an arrow at either
    // end of the range.
    struct Looks {
        QRect thumb;
        bool atStart = false;
        bool atEnd = false;
        bool operator==(const Looks& o) const {
            return thumb == o.thumb && atStart == o.atStart && atEnd == o.atEnd;
        }
    };
    Looks Look() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                        this),
                value() == minimum(), value() == maximum()};
    }
    void Redraw() {
        changed_ = false;
        const Looks now = Look();
        if (now == drawn_) return;
        if (now.atStart == drawn_.atStart && now.atEnd == drawn_.atEnd) {
            // Styles draw the thumb's outline at or just outside the edges
            // of the rectangle they give for it, and an outline left there
            // would stay on the groove: the band the thumb covered and covers
            // is drawn again across the bar's width, with a margin.
            const QRect band = drawn_.thumb.united(now.thumb);
            update(0, band.top() - kOutlineMargin, width(), band.height() + 2 * kOutlineMargin);
        } else {
            update();
        }
    }

    static constexpr int kOutlineMargin = 3;

    Looks drawn_;
    bool held_ = false;
    bool changed_ = false;
};

LogPane::LogPane(QWidget* parent) : QAbstractScrollArea(parent) {
    InstallPaneAccessible();
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(bar_ = new ScrollBar(this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bar_->setSingleStep(1);
    // A page from the bar is a page as the keys turn it, by whole rows that
    // fit, not a count of rows.
    connect(bar_, &QAbstractSlider::actionTriggered, this, [this](int action) {
        if (action == QAbstractSlider::SliderPageStepAdd ||
            action == QAbstractSlider::SliderPageStepSub) {
            TurnPage(action == QAbstractSlider::SliderPageStepAdd, false, false);
        }
    });
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    textWidth_ = viewport()->width();
    frame_.setSingleShot(true);
    connect(&frame_, &QTimer::timeout, this, [this] {
        if (OnScreen()) Flush();
    });
}

LogPane::~LogPane() = default;

void LogPane::AppendText(const QString& text) {
    lastStart_ = pending_.size();
    // Room grows by doubling: a frame's texts are copied a few times over,
    // not once for every text.
    const qsizetype needed = pending_.size() + text.size();
    if (needed > pending_.capacity()) pending_.reserve(qMax(needed, 2 * pending_.capacity()));
    lastBreaks_ =
        AppendWithLfEnds(pending_, text.constData(), static_cast<std::size_t>(text.size()));
    pendingBreaks_ += lastBreaks_;
    if (pendingBreaks_ >= kMaxLines + kPendingSlack) TrimPending();
    ScheduleFlush();
}

// Waiting texts that alone fill the pane twice over would go at the next
// flush anyway; they go now, so a pane out of sight for a week holds no more
// than twice what a pane in view holds.
void LogPane::TrimPending() {
    int drop = pendingBreaks_ - (kMaxLines - 1);
    qsizetype cut = 0;
    while (drop > 0) {
        cut = pending_.indexOf(QLatin1Char('\n'), cut) + 1;
        --drop;
    }
    pending_.remove(0, cut);
    pendingBreaks_ = kMaxLines - 1;
    lastBreaks_ = qMin(lastBreaks_, pendingBreaks_);
    // The line the last text began on may be gone with them; the view then
    // starts at the first line kept, where it would have stopped anyway.
    lastStart_ = qMax<qsizetype>(0, lastStart_ - cut);
    replaceAll_ = true;
}

bool LogPane::OnScreen() const {
    return isVisible() && !window()->isMinimized();
}

// The first text after a quiet spell is laid in as soon as the work that
// brought it is done; later ones wait for the next frame. A frame that is
// due is taken up by whatever wakes the program first.
void LogPane::ScheduleFlush() {
    if (frame_.isActive() || !OnScreen()) return;
    const int frame = FrameMilliseconds(this);
    const qint64 since = sinceFlush_.isValid() ? sinceFlush_.elapsed() : frame;
    frame_.start(static_cast<int>(qMax<qint64>(0, frame - since)));
}

void LogPane::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    if (watched_ != window()) {
        if (watched_ != nullptr) watched_->removeEventFilter(this);
        watched_ = window();
        watched_->installEventFilter(this);
    }
    AdjustScrollBar();
    ScheduleFlush();
}

// A window restored from its icon shows what came meanwhile, whether or not
// the platform tells the pane it is shown again.
bool LogPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_ && event->type() == QEvent::WindowStateChange) ScheduleFlush();
    return QAbstractScrollArea::eventFilter(watched, event);
}

// Hidden, or spontaneously when the window is minimised: nothing is laid out
// until the pane can be seen again.
void LogPane::hideEvent(QHideEvent* event) {
    frame_.stop();
    QAbstractScrollArea::hideEvent(event);
}

void LogPane::Flush() {
    frame_.stop();
    if (pending_.isEmpty()) return;
    // Waiting texts that fill the pane on their own replace what it holds:
    // a burst costs a pane's worth of lines a frame, however many came.
    if (pendingBreaks_ >= kMaxLines) TrimPending();
    sinceFlush_.start();
    const QString text = std::move(pending_);
    const qsizetype lastStart = lastStart_;
    const int breaksBefore = pendingBreaks_ - lastBreaks_;
    const bool replaceAll = replaceAll_;
    pending_.clear();
    pendingBreaks_ = lastBreaks_ = 0;
    lastStart_ = 0;
    replaceAll_ = false;

    const bool reader = QAccessible::isActive();
    const QString replaced = reader && replaceAll ? toPlainText() : QString();
    // A caret or an anchor where the text ends stays where it ends as text
    // comes, as a cursor in the toolkit's document does: the keys go on from
    // the newest line, and a selection to the end takes what comes.
    const bool anchorFollows = anchor_ == lines_.End();
    const bool caretFollows = caret_ == lines_.End();
    if (replaceAll) lines_.Clear();
    const int insertedAt = CharacterCount();
    const int firstTouched = lines_.Count() - 1;  // the line the text runs on into
    // The line that was last before the last text: the view follows it.
    // Texts end with their line end as a rule, and then it is the empty
    // line after them.
    qsizetype inserted = 0;
    if (lastStart > 0 && text[lastStart - 1] != QLatin1Char('\n')) {
        LayIn(QStringView(text).left(lastStart));
        inserted = lastStart;
    }
    int lastLine = 0;
    int lastIndex = lines_.Count() - 1 + breaksBefore;
    if (inserted == lastStart) {
        lastIndex = lines_.Count() - 1;
        lastLine = Layout(lastIndex)->lineCount() - 1;
    }
    LayIn(QStringView(text).mid(inserted));
    const int cutting = lines_.Count() - kMaxLines;
    const QString gone =
        reader && cutting > 0 ? lines_.Text(lines_.First(), lines_.At(cutting).start) : QString();
    const int cut = lines_.Trim();
    MeasureRows(qMax(0, firstTouched - cut));
    caret_ = caretFollows ? lines_.End() : qMax(caret_, lines_.First());
    anchor_ = anchorFollows ? lines_.End() : qMax(anchor_, lines_.First());
    unitStart_ = qMax(unitStart_, lines_.First());
    unitEnd_ = qMax(unitEnd_, lines_.First());
    copyStale_ = true;

    bar_->Hold();
    AdjustScrollBar();
    viewport()->update();
    // A last text longer than the pane takes its first line with the oldest.
    const int top = lastIndex - cut;
    bar_->setValue(top >= 0 ? lines_.FirstScreenLine(top) + lastLine : 0);
    bar_->Release();
    if (reader) TellReader(replaced, insertedAt, text, gone);
}

// Each line from `first` on learns how many rows it takes, as it would had
// it come alone and been measured in the last page then: the scroll range
// counts the rows of every line, not of those that happened to be in view.
// Short printable lines need no layout for it.
void LogPane::MeasureRows(int first) {
    for (int i = first; i < lines_.Count(); ++i) {
        if (!OneRow(i)) {
            Layout(i);
        } else if (lines_.At(i).screenLines != 1) {
            lines_.SetScreenLines(i, 1);
        }
    }
}

// The last line changes when text runs on into it: its layout goes.
void LogPane::LayIn(QStringView text) {
    if (text.isEmpty()) return;
    layouts_.erase(lines_.Last().start);
    lines_.Append(text);
}

QTextLayout* LogPane::Layout(int line) const {
    const PaneLines::Line& l = lines_.At(line);
    std::unique_ptr<QTextLayout>& slot = layouts_[l.start];
    if (slot) return slot.get();
    slot = std::make_unique<QTextLayout>(l.text, font());
    LayOut(*slot);
    const int rows = qMax(1, slot->lineCount());
    if (rows != l.screenLines) {
        lines_.SetScreenLines(line, rows);
        copyStale_ = true;
        screenLinesChanged_ = true;
    }
    return slot.get();
}

// Rows of the pane's width, one below the other, as the toolkit's plain
// text layout lays a block out.
void LogPane::LayOut(QTextLayout& layout) const {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        row.setLeadingIncluded(true);
        row.setLineWidth(TextWidth());
        row.setPosition(QPointF(kMargin, height));
        height += row.height();
        if (row.leading() < 0) height += qCeil(row.leading());
    }
    layout.endLayout();
}

qreal LogPane::TextWidth() const {
    return (textWidth_ > 0 ? textWidth_ : qreal(INT_MAX)) - 2 * kMargin;
}

// A line of printable ASCII narrow enough to fit however its letters fall
// takes one row of the font's own height: the last page, measured every
// frame, is measured so without laying its lines out.
bool LogPane::OneRow(int line) const {
    const QString& text = lines_.At(line).text;
    if (asciiAdvance_ <= 0) {
        const QFontMetricsF metrics(font());
        for (char16_t c = 0x20; c < 0x7f; ++c) {
            asciiAdvance_ = qMax(asciiAdvance_, metrics.horizontalAdvance(QChar(c)));
        }
        QTextLayout probe(QStringLiteral("x"), font());
        LayOut(probe);
        rowHeight_ = probe.boundingRect().bottom();
        rowAscent_ = probe.lineAt(0).ascent();
    }
    if (static_cast<qreal>(text.size()) * asciiAdvance_ + 1 > TextWidth()) return false;
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

// A line's height on screen; the last has the blank edge below it too.
qreal LogPane::LineHeight(int line) const {
    qreal height = OneRow(line) ? rowHeight_ : Layout(line)->boundingRect().bottom();
    if (line == lines_.Count() - 1) height += kMargin;
    return height;
}

// How far the view's top is below the top of its first line's first row.
qreal LogPane::TopOffset() const {
    const auto [line, row] = Top();
    return RowOffset(line, row) + fraction_;
}

// The rows of a line above a row, or, at the very start, the blank edge
// above the text (the view then starts above the line).
qreal LogPane::RowOffset(int line, int row) const {
    qreal offset = 0;
    if (row > 0) {
        QTextLayout* layout = Layout(line);
        if (row <= layout->lineCount()) offset = layout->lineAt(row - 1).naturalTextRect().bottom();
    }
    if (line == 0 && row == 0) offset -= kMargin;
    return offset;
}

std::pair<int, int> LogPane::Top() const {
    const int line = qBound(0, topLine_, lines_.Count() - 1);
    return {line, line == topLine_ ? topRow_ : 0};
}

// The scroll bar counts screen lines. Its range ends where the last line
// stands at the bottom of the view, as the rows from the end that fit.
void LogPane::AdjustScrollBar() {
    int vmax = 0;
    int page = 0;
    if (isVisible()) {
        const qreal visible = viewport()->rect().height() - kMargin - 1;
        qreal y = 0;
        for (int i = lines_.Count() - 1; i >= 0; --i) {
            y += LineHeight(i);
            lastPageFirst_ = i;
            if (OneRow(i)) {
                if (y > visible) break;  // its one row only partly in view
                ++page;
                continue;
            }
            const QTextLayout* layout = Layout(i);
            const int rows = layout->lineCount();
            if (y > visible) {
                int row = 0;
                while (row < rows && layout->lineAt(row).naturalTextRect().top() < y - visible) {
                    ++row;
                }
                if (row < rows) page += rows - row;
                break;
            }
            page += rows;
        }
        vmax = qMax(0, lines_.ScreenLines() - page);
    } else {
        vmax = qMax(0, lines_.ScreenLines() - 1);
        const int spacing = fontMetrics().lineSpacing();
        page = spacing != 0 ? viewport()->height() / spacing : 0;
    }
    screenLinesChanged_ = false;
    const auto [line, row] = Top();
    const int visualTop = topLine_ < lines_.Count() ? lines_.FirstScreenLine(line) + row : vmax;
    bar_->setRange(0, vmax);
    bar_->setPageStep(page);
    bar_->setValue(visualTop);
    SetTopLine(bar_->value());
}

void LogPane::SetTopLine(int screenLine) {
    const int vmax = bar_->maximum();
    const auto [line, row] = lines_.LineAtScreenLine(qMin(screenLine, vmax));
    if (line == topLine_ && row == topRow_) return;
    // The view moves by whole pixels: what a move leaves of a pixel is kept
    // and taken into the next, as the toolkit's text control does when it
    // scrolls what it has drawn. A pane drawn the same way looks the same.
    int dy = 0;
    if (viewport()->updatesEnabled() && viewport()->isVisible() && topLine_ < lines_.Count()) {
        const qreal moved = TopOffset() - RowOffset(line, row) - TopLineDistance(line);
        dy = static_cast<int>(moved);
        fraction_ = moved - dy;
    }
    if (dy == 0) fraction_ = 0;
    topLine_ = line;
    topRow_ = row;
    viewport()->update();
}

// How far a line's top stands below the view's first line's top, as the
// toolkit's control measures it when it moves its view: walked to up to two
// views down or one up, and beyond that, as far as the walk got.
qreal LogPane::TopLineDistance(int line) const {
    const int limit = viewport()->height();
    int at = Top().first;
    qreal offset = 0;
    qreal height = LineHeight(at);
    const int reach = static_cast<int>(height);
    while (at < line && offset - reach <= 2 * limit) {
        offset += height;
        height = LineHeight(++at);
    }
    while (at > line && offset + reach >= -limit) {
        height = LineHeight(--at);
        offset -= height;
    }
    if (at > line) offset -= LineHeight(line);
    return offset;
}

void LogPane::scrollContentsBy(int, int) {
    SetTopLine(bar_->value());
}

void LogPane::Relayout() {
    textWidth_ = viewport()->width();
    asciiAdvance_ = 0;
    layouts_.clear();
    lines_.ResetScreenLines();
    copyStale_ = true;
    viewport()->update();
}

void LogPane::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (viewport()->width() != textWidth_) Relayout();
    AdjustScrollBar();
}

void LogPane::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        Relayout();
        AdjustScrollBar();
    } else if (event->type() == QEvent::PaletteChange ||
               event->type() == QEvent::ActivationChange) {
        viewport()->update();
    }
}

// Each line in view drawn as the toolkit's plain text control draws its
// blocks: the selection, then the caret.
void LogPane::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    QPointF offset(0, -TopOffset());
    QRect clip = event->rect();
    const QRect view = viewport()->rect();
    painter.setBrushOrigin(offset);
    // Keep the right edge clean of a selection as wide as the line.
    clip.setRight(qMin(clip.right(), int(offset.x() + view.width() - kMargin + kCaretWidth)));
    painter.setClipRect(clip);
    painter.setPen(palette().text().color());

    QTextCharFormat selected;
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    selected.setBackground(palette().brush(group, QPalette::Highlight));
    selected.setForeground(palette().brush(group, QPalette::HighlightedText));
    QStyleOption option;
    option.initFrom(this);
    if (style()->styleHint(QStyle::SH_RichText_FullWidthSelection, &option, this)) {
        selected.setProperty(QTextFormat::FullWidthSelection, true);
    }
    const qint64 selFrom = qMin(anchor_, caret_);
    const qint64 selTo = qMax(anchor_, caret_);
    const bool caret = caretOn_ && (flags_ & Qt::TextSelectableByKeyboard);

    int line = Top().first;
    const int first = line;
    for (; line < lines_.Count(); ++line) {
        const qreal height = LineHeight(line);
        const qint64 start = lines_.At(line).start;
        const qint64 length = lines_.At(line).text.size() + 1;  // with its line end
        const bool inSelection = selTo > selFrom && selFrom - start < length && selTo - start > 0;
        const bool hasCaret = caret && caret_ >= start && caret_ < start + length;
        if (offset.y() + height >= clip.top() && offset.y() <= clip.bottom()) {
            // A short printable line, plain, is drawn as its one row would
            // be, with no layout made for it.
            if (!inSelection && !hasCaret && OneRow(line)) {
                painter.drawText(QPointF(kMargin, offset.y() + rowAscent_), lines_.At(line).text);
            } else {
                DrawLaidOut(painter, line, offset, clip,
                            inSelection
                                ? QList<QTextLayout::FormatRange>{{int(selFrom - start),
                                                                   int(selTo - selFrom), selected}}
                                : QList<QTextLayout::FormatRange>{},
                            hasCaret ? int(caret_ - start) : -1);
            }
        }
        offset.ry() += height;
        if (offset.y() > view.height()) break;
    }
    DropLayoutsOutOfView(first, line);
    // Lines laid out for the first time may take more rows than was
    // thought, and the scroll range grows with them.
    if (screenLinesChanged_) AdjustScrollBar();
}

// A line as its layout draws it, with the selection in it and the caret
// at `caretAt` (none if negative).
void LogPane::DrawLaidOut(QPainter& painter, int line, const QPointF& offset, const QRect& clip,
                          const QList<QTextLayout::FormatRange>& selection, int caretAt) const {
    QTextLayout* layout = Layout(line);
    layout->draw(&painter, offset, selection, clip);
    if (caretAt >= 0) layout->drawCursor(&painter, offset, caretAt, kCaretWidth);
}

// Layouts are kept for the lines in view and the last page only, which are
// what each frame draws and measures.
void LogPane::DropLayoutsOutOfView(int first, int last) const {
    const qint64 from = lines_.At(first).start;
    const qint64 to = lines_.At(qMin(last, lines_.Count() - 1)).start;
    const qint64 tail = lines_.At(qBound(0, lastPageFirst_, lines_.Count() - 1)).start;
    for (auto it = layouts_.begin(); it != layouts_.end();) {
        const bool keep = (it->first >= from && it->first <= to) || it->first >= tail;
        it = keep ? std::next(it) : layouts_.erase(it);
    }
}

QString LogPane::toPlainText() const {
    return lines_.Text(lines_.First(), lines_.End());
}

QTextDocument* LogPane::document() const {
    if (!copy_) copy_ = std::make_unique<QTextDocument>();
    if (copyStale_) {
        copy_->setPlainText(toPlainText());
        for (int i = 0; i < lines_.Count(); ++i) {
            if (lines_.At(i).screenLines > 1) {
                copy_->findBlockByNumber(i).setLineCount(lines_.At(i).screenLines);
            }
        }
        copyStale_ = false;
    }
    return copy_.get();
}

// A screen reader hears what came and knows what went, in the order it
// happened: all that was there when a burst replaced it, the new text at
// the end, the oldest lines from the start.
void LogPane::TellReader(const QString& replaced, int insertedAt, const QString& inserted,
                         const QString& cut) {
    if (!replaced.isEmpty()) {
        QAccessibleTextRemoveEvent event(this, 0, replaced);
        QAccessible::updateAccessibility(&event);
    }
    QAccessibleTextInsertEvent came(this, insertedAt, inserted);
    QAccessible::updateAccessibility(&came);
    if (!cut.isEmpty()) {
        QAccessibleTextRemoveEvent event(this, 0, cut);
        QAccessible::updateAccessibility(&event);
    }
}

}  // namespace tallyport
