/*
 * Holds the pane's text as lines, each with its start in a running 64-bit position and the number
 * of screen lines it wraps to. Append adds at the back and Trim drops from the front without
 * renumbering, so positions in the remaining lines stay valid while line indexes shift. Every
 * change to a line's screen count must also reach screenLines_, since both screen line lookups
 * count back from that total.
 */
#include "window/pane_lines.h"

#include <algorithm>

namespace tallyport {

// One empty line from the start, so Append has a last line to extend.
PaneLines::PaneLines(int maxLines) : lines_(1), maxLines_(maxLines) {}

// Appending "b\nc" to a last line "a" at 0 makes "ab", then "c" at 3, and returns 1. The extended
// line keeps its old screen count until SetScreenLines.
int PaneLines::Append(QStringView text) {
    int ends = 0;
    qsizetype from = 0;
    for (;;) {
        const qsizetype lf = text.indexOf(QLatin1Char('\n'), from);
        Line& last = lines_.back();
        last.text += text.mid(from, lf < 0 ? text.size() - from : lf - from);
        if (lf < 0) return ends;
        // One line end, then the next line starts after it.
        lines_.push_back(Line{QString(), last.End() + 1, 1});
        ++screenLines_;
        ++ends;
        from = lf + 1;
    }
}

int PaneLines::Trim() {
    const int cut = std::max(0, Count() - maxLines_);
    for (int i = 0; i < cut; ++i) {
        screenLines_ -= lines_.front().screenLines;
        lines_.pop_front();
    }
    return cut;
}

void PaneLines::Clear() {
    // Numbering goes on past the old end, so positions from before the clear are not reused.
    const qint64 next = End() + 1;
    lines_.assign(1, Line{QString(), next, 1});
    screenLines_ = 1;
}

int PaneLines::LineOf(qint64 position) const {
    const auto after = std::upper_bound(lines_.begin(), lines_.end(), position,
                                        [](qint64 p, const Line& l) { return p < l.start; });
    return std::max(0, static_cast<int>(after - lines_.begin()) - 1);
}

QString PaneLines::Text(qint64 from, qint64 to) const {
    from = std::clamp(from, First(), End());
    to = std::clamp(to, from, End());
    QString text;
    for (int i = LineOf(from); i < Count() && At(i).start <= to; ++i) {
        const Line& l = At(i);
        // For "ab" at 0 and "cd" at 3, 1 to 4 gives "b\nc".
        if (l.start > from) text += QLatin1Char('\n');
        const qint64 begin = std::max(from, l.start) - l.start;
        const qint64 end = std::min(to, l.End()) - l.start;
        text += QStringView(l.text).mid(begin, end - begin);
    }
    return text;
}

void PaneLines::SetScreenLines(int line, int count) {
    Line& l = lines_[static_cast<std::size_t>(line)];
    screenLines_ += count - l.screenLines;
    l.screenLines = count;
}

void PaneLines::ResetScreenLines() {
    for (Line& l : lines_) l.screenLines = 1;
    screenLines_ = Count();
}

// Counted from whichever end is nearer: the pane mostly looks at its
// newest lines.
int PaneLines::FirstScreenLine(int line) const {
    int n = 0;
    if (line < Count() / 2) {
        for (int i = 0; i < line; ++i) n += At(i).screenLines;
        return n;
    }
    for (int i = line; i < Count(); ++i) n += At(i).screenLines;
    return screenLines_ - n;
}

std::pair<int, int> PaneLines::LineAtScreenLine(int screenLine) const {
    // Without the clamp the loops below could run off either end.
    screenLine = std::clamp(screenLine, 0, screenLines_ - 1);
    if (screenLine < screenLines_ / 2) {
        for (int i = 0;; ++i) {
            if (screenLine < At(i).screenLines) return {i, screenLine};
            screenLine -= At(i).screenLines;
        }
    }
    int below = screenLines_;
    for (int i = Count() - 1;; --i) {
        below -= At(i).screenLines;
        if (screenLine >= below) return {i, screenLine - below};
    }
}

}  // namespace tallyport
