#include "app/log_pane.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionSlider>
#include <QTextBlock>

#include "app/line_ends.h"
#include "app/strings.h"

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

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(bar_ = new ScrollBar(this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUndoRedoEnabled(false);
    frame_.setSingleShot(true);
    connect(&frame_, &QTimer::timeout, this, [this] {
        if (OnScreen()) Flush();
    });
}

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
    QPlainTextEdit::showEvent(event);
    if (watched_ != window()) {
        if (watched_ != nullptr) watched_->removeEventFilter(this);
        watched_ = window();
        watched_->installEventFilter(this);
    }
    ScheduleFlush();
}

// A window restored from its icon shows what came meanwhile, whether or not
// the platform tells the pane it is shown again.
bool LogPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_ && event->type() == QEvent::WindowStateChange) ScheduleFlush();
    return QPlainTextEdit::eventFilter(watched, event);
}

// Hidden, or spontaneously when the window is minimised: nothing is laid out
// until the pane can be seen again.
void LogPane::hideEvent(QHideEvent* event) {
    frame_.stop();
    QPlainTextEdit::hideEvent(event);
}

void LogPane::Flush() {
    frame_.stop();
    if (pending_.isEmpty()) return;
    // Waiting texts that fill the pane on their own replace what it holds,
    // and only the newest of them are laid in: a burst costs a pane's worth
    // of lines a frame, however many came.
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

    QTextDocument* doc = document();
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    int lastBlock = 0;
    int lastLine = 0;
    int cut = 0;
    bar_->Hold();
    {
        // However many edits a frame takes, the scroll range is worked out
        // once and the view drawn once: a range that comes back to where it
        // was leaves the scroll bar alone.
        const QSignalBlocker oneUpdate(layout);
        if (replaceAll) CutOldest(doc->blockCount());
        // The line that was last before the last text: the view follows it.
        // Texts end with their line end as a rule, and then it is the empty
        // line after them.
        qsizetype inserted = 0;
        if (lastStart > 0 && text[lastStart - 1] != QLatin1Char('\n')) {
            InsertAtEnd(QStringView(text).left(lastStart));
            inserted = lastStart;
        }
        if (inserted == lastStart) {
            lastLine = LastLineOfLastBlock();
            lastBlock = doc->blockCount() - 1;
        } else {
            lastBlock = doc->blockCount() - 1 + breaksBefore;
        }
        InsertAtEnd(QStringView(text).mid(inserted));
        cut = qMax(0, doc->blockCount() - kMaxLines);
        CutOldest(cut);
    }
    emit layout->documentSizeChanged(layout->documentSize());
    viewport()->update();
    // A last text longer than the pane takes its first line with the oldest.
    const int top = lastBlock - cut;
    bar_->setValue(top >= 0 ? doc->findBlockByNumber(top).firstLineNumber() + lastLine : 0);
    bar_->Release();
}

// Inside an edit block a cursor lays nothing out: the text is laid out when
// it is drawn.
void LogPane::InsertAtEnd(QStringView text) {
    if (text.isEmpty()) return;
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.setPosition(document()->characterCount() - 1);
    cursor.insertText(text.toString());
    cursor.endEditBlock();
}

// The oldest lines, in one edit however many they are.
void LogPane::CutOldest(int blocks) {
    if (blocks <= 0) return;
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    const QTextBlock first = document()->findBlockByNumber(blocks);
    cursor.setPosition(first.isValid() ? first.position() : document()->characterCount() - 1,
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.endEditBlock();
}

// The screen line the last block ends on, counted within the block: a
// wrapped line counts once for every screen line.
int LogPane::LastLineOfLastBlock() {
    const QTextBlock last = document()->lastBlock();
    document()->documentLayout()->blockBoundingRect(last);  // lays out this block alone
    return qMax(1, last.lineCount()) - 1;
}

void LogPane::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    // The toolkit's entries in the window's language; their shortcuts stay.
    for (QAction* entry : menu->actions()) {
        const QString text = TextMenuText(entry->objectName());
        const qsizetype tab = entry->text().indexOf(QLatin1Char('\t'));
        if (!text.isEmpty()) entry->setText(text + (tab < 0 ? QString() : entry->text().mid(tab)));
    }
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

}  // namespace tallyport
