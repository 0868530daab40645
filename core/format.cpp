// Rewriting a received line into its model's record.
#include <cstring>

#include "core/station.h"

namespace tallyport {
namespace {

constexpr std::size_t kPrefixLength = 18;
// Where a series record carries its mark: line position 12 under the column
// layout.
constexpr std::size_t kSeriesMarkAt = 32;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char* PutLineEnd(char* out) {
    *out++ = '\r';
    *out++ = '\n';
    *out++ = '\0';
    return out;
}

// How LastSixFieldsFirst cuts a line: the tail (the last six fields) runs from
// tailBegin to the line's end, the head is the first headLength characters.
struct FieldSplit {
    std::size_t tailBegin = 0;
    std::size_t headLength = 0;
};

// The separator is the sixth comma from the end, looked for down to position
// 1. A line that starts with a comma and holds exactly six has that first
// comma as its separator and an empty head. A line with fewer than six commas
// is all tail, so none of its characters is lost.
FieldSplit SplitLastSixFields(const char* line, std::size_t n) {
    std::size_t commas = 0;
    for (std::size_t p = n; p-- > 1;) {
        if (line[p] == ',' && ++commas == 6) return {p + 1, p};
    }
    if (commas == 5 && line[0] == ',') return {1, 0};
    return {};
}

// Characters a record has beyond its line (which counts its CR, LF and NUL).
// The fixed layouts give at most 50 whatever the line, so they always fit.
std::size_t RecordGrowth(RecordLayout layout, const FieldSplit& split) {
    switch (layout) {
        case RecordLayout::PrefixAndLineFrom6:
            return kPrefixLength - 6;
        case RecordLayout::PrefixAndLine:
            return kPrefixLength;
        case RecordLayout::LastSixFieldsFirst:  // "," takes the separator's place, if any
            return kPrefixLength + 1 + split.headLength - split.tailBegin;
        case RecordLayout::Line:
        case RecordLayout::Columns:
        case RecordLayout::MarkedColumns:
        case RecordLayout::DigitColumns:
            break;
    }
    return 0;
}

}  // namespace

char Station::HexDigit(std::uint8_t value) {
    return "0123456789ABCDEF"[value & 0x0F];
}

void Station::WriteTimestamp(int year, int month, int day, int hour, int minute, int second) {
    const int fields[] = {year, month, day, hour, minute, second};
    const char separators[] = {'/', '/', ' ', ':', ';', ','};
    char* out = m_workBuf;
    for (int i = 0; i < 6; ++i) {
        const int value = fields[i] % 100;
        *out++ = HexDigit(static_cast<std::uint8_t>(value / 10));
        *out++ = HexDigit(static_cast<std::uint8_t>(value % 10));
        *out++ = separators[i];
    }
}

std::int16_t Station::FormatRecord(std::uint16_t lineLength, int year, int month, int day, int hour,
                                   int minute, int second) {
    if (lineLength < 4 || lineLength > kBufSize) return -1;
    const ModelInfo* model = FindModel(m_modelNo[m_slot]);
    lineChars_ = lineLength - 3u;
    if (model == nullptr) {
        KeepLine();
        return 2;
    }
    const RecordLayout layout = model->layout;
    if (layout == RecordLayout::PrefixAndLineFrom6 && m_rxBuf[0] == ' ') return -1;
    const FieldSplit split = layout == RecordLayout::LastSixFieldsFirst
                                 ? SplitLastSixFields(m_rxBuf, lineChars_)
                                 : FieldSplit{};
    if (lineLength + RecordGrowth(layout, split) > kBufSize) return -1;

    m_modelName = model->folder;
    const LocalTime t{year, month, day, hour, minute, second};

    switch (layout) {
        case RecordLayout::Line:
            KeepLine();
            break;
        case RecordLayout::PrefixAndLineFrom6:
            PrefixAndLineFrom(6, t);
            break;
        case RecordLayout::PrefixAndLine:
            PrefixAndLineFrom(0, t);
            break;
        case RecordLayout::LastSixFieldsFirst:
            LastSixFieldsFirst(split.tailBegin, split.headLength, t);
            break;
        case RecordLayout::Columns:
            WriteTimestamp(year, month, day, hour, minute, second);
            ReworkColumns();
            break;
        case RecordLayout::MarkedColumns:
            if (FixedAt(12) == 'A') {
                WriteTimestamp(year, month, day, hour, minute, second);
                ReworkColumns();
            } else {
                KeepLine();
            }
            break;
        case RecordLayout::DigitColumns:
            if (IsDigit(FixedAt(0)) && IsDigit(FixedAt(1)) && IsDigit(FixedAt(2)) &&
                IsDigit(FixedAt(3))) {
                FixedColumns();
            } else {
                KeepLine();
            }
            break;
    }
    return 2;
}

// A CR inside the line is data like any other byte; only positions past the
// line's own characters, where its CR LF, NUL and older bytes lie, read as
// spaces.
char Station::FixedAt(std::size_t pos) const {
    return pos < lineChars_ ? m_rxBuf[pos] : ' ';
}

// Line positions from..from+count-1 into record positions to..to+count-1.
void Station::TakeColumns(std::size_t to, std::size_t from, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) m_workBuf[to + i] = FixedAt(from + i);
}

void Station::KeepLine() {
    recordLength_ = lineChars_ + 2;
}

char* Station::SeriesMark() {
    const bool marked = recordLength_ > kSeriesMarkAt && m_rxBuf[kSeriesMarkAt] == 'A';
    return marked ? m_rxBuf + kSeriesMarkAt : nullptr;
}

void Station::CopyBack(std::size_t recordLength) {
    std::memcpy(m_rxBuf, m_workBuf, recordLength + 1);
    recordLength_ = recordLength;
}

// The prefix, then the line from `skip` on with its CR LF. A line of `skip`
// characters or fewer leaves only the prefix.
void Station::PrefixAndLineFrom(std::size_t skip, const LocalTime& t) {
    WriteTimestamp(t.year, t.month, t.day, t.hour, t.minute, t.second);
    char* out = m_workBuf + kPrefixLength;
    if (lineChars_ > skip) {
        const std::size_t take = lineChars_ - skip;
        std::memcpy(out, m_rxBuf + skip, take);
        out += take;
    }
    PutLineEnd(out);
    CopyBack(out + 2 - m_workBuf);
}

// The last six comma-separated fields move to the front, then "," and the
// head.
void Station::LastSixFieldsFirst(std::size_t tailBegin, std::size_t headLength,
                                 const LocalTime& t) {
    const std::size_t n = lineChars_;
    WriteTimestamp(t.year, t.month, t.day, t.hour, t.minute, t.second);
    char* out = m_workBuf + kPrefixLength;
    std::memcpy(out, m_rxBuf + tailBegin, n - tailBegin);
    out += n - tailBegin;
    *out++ = ',';
    std::memcpy(out, m_rxBuf, headLength);
    out += headLength;
    PutLineEnd(out);
    CopyBack(out + 2 - m_workBuf);
}

void Station::ReworkColumns() {
    char* w = m_workBuf;
    TakeColumns(18, 0, 5);
    w[23] = ',';
    TakeColumns(24, 5, 6);
    if (FixedAt(11) == 'K') {  // "K" opens the third field
        w[30] = ',';
        w[31] = 'K';
    } else {
        w[30] = FixedAt(11);
        w[31] = ',';
    }
    w[32] = FixedAt(12);
    w[33] = ',';
    w[34] = FixedAt(13);
    w[35] = ',';
    TakeColumns(36, 14, 6);
    w[42] = ',';
    TakeColumns(43, 20, 2);
    w[45] = ',';
    w[46] = FixedAt(22);
    PutLineEnd(w + 47);
    CopyBack(49);
}

// Fixed columns without prefix; the long form when position 26 is a space
// that the line really carries.
void Station::FixedColumns() {
    char* w = m_workBuf;
    TakeColumns(0, 0, 4);
    w[4] = ',';
    TakeColumns(5, 4, 7);
    w[12] = ',';
    TakeColumns(13, 11, 6);
    w[19] = ',';
    TakeColumns(20, 17, 2);
    w[22] = ',';
    TakeColumns(23, 19, 5);
    w[28] = ',';
    TakeColumns(29, 24, 2);
    if (lineChars_ > 26 && m_rxBuf[26] == ' ') {
        w[31] = ',';
        TakeColumns(32, 26, 4);
        w[36] = ',';
        w[37] = FixedAt(30);
        PutLineEnd(w + 38);
        CopyBack(40);
    } else {
        PutLineEnd(w + 31);
        CopyBack(33);
    }
}

}  // namespace tallyport
