// Line ends as the station's texts are shown. A record ends in CR LF, a
// capture line or a test reply wherever and however the instrument ended
// it; shown, each of CR LF, CR and LF ends a line as one LF. The pane shows
// texts so, and a station without a window writes them to stdout so.
#pragma once

#include <cstddef>

// Appends the `size` characters at `text` to `out`, every line end as one
// LF. Returns the number of line ends. For QString and QChar as for
// std::string and char.
template <typename Text, typename Char>
int AppendWithLfEnds(Text& out, const Char* text, std::size_t size) {
    const Char cr(u'\r');
    const Char lf(u'\n');
    int ends = 0;
    for (std::size_t i = 0; i < size; ++i) {
        Char c = text[i];
        if (c == cr) {
            if (i + 1 < size && text[i + 1] == lf) ++i;
            c = lf;
        }
        if (c == lf) ++ends;
        out += c;
    }
    return ends;
}
