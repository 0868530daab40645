// The lines the pane holds, oldest first, as plain values.
//
// The text is a run of lines parted by line ends; it always has one line,
// the empty one after the last line end. Every character has a position
// counted from the first character the pane ever held, so a caret or a
// selection keeps its place while the oldest lines go: position minus
// First() is the position in what the pane holds now.
//
// Each line also keeps how many screen lines it takes at the pane's width,
// one until the pane lays it out, and their sum, so a scroll bar counted
// in screen lines needs no walk over every line.
#pragma once

#include <QString>
#include <QStringView>
#include <deque>
#include <utility>

namespace tallyport {

class PaneLines {
public:
    struct Line {
        QString text;
        qint64 start = 0;  // position of its first character
        int screenLines = 1;
        qint64 End() const { return start + text.size(); }
    };

    explicit PaneLines(int maxLines);

    int Count() const { return static_cast<int>(lines_.size()); }
    const Line& At(int i) const { return lines_[static_cast<std::size_t>(i)]; }
    const Line& Last() const { return lines_.back(); }

    // Appends text whose line ends are LF: its first line runs on the
    // last line held. Returns the number of line ends.
    int Append(QStringView text);
    // Drops the oldest lines beyond the most kept; returns how many went.
    int Trim();
    // One empty line, as at the start; positions go on from where they were.
    void Clear();

    qint64 First() const { return lines_.front().start; }
    qint64 End() const { return lines_.back().End(); }
    // The line holding `position` (a line end belongs to the line it ends).
    int LineOf(qint64 position) const;
    // The text between two positions, line ends as LF.
    QString Text(qint64 from, qint64 to) const;

    int ScreenLines() const { return screenLines_; }
    void SetScreenLines(int line, int count);
    // Every line back to one screen line, as after a change of width.
    void ResetScreenLines();
    // The screen line on which `line` begins, counted from the first line.
    int FirstScreenLine(int line) const;
    // The line on which screen line `screenLine` is, and where in it.
    std::pair<int, int> LineAtScreenLine(int screenLine) const;

private:
    std::deque<Line> lines_;
    int maxLines_;
    int screenLines_ = 1;
};

}  // namespace tallyport
