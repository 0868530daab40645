// Rewriting a received line into its model's record.
#include "core/format.h"

#include "core/instrument_line_reader.h"

namespace tallyport {
namespace {

constexpr std::size_t kPrefixLength = 18;
// Where a series record carries its mark: line position 12 under the column
// layout.
constexpr std::size_t kSeriesMarkAt = 32;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "yy/mm/dd hh:mm;ss,"
void AppendTimestamp(const LocalTime& t, std::string& out) {
    const int fields[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    const char separators[] = {'/', '/', ' ', ':', ';', ','};
    char text[kPrefixLength];
    char* p = text;
    for (int i = 0; i < 6; ++i) {
        const int value = fields[i] % 100;
        *p++ = static_cast<char>('0' + value / 10);
        *p++ = static_cast<char>('0' + value % 10);
        *p++ = separators[i];
    }
    out.append(text, kPrefixLength);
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
FieldSplit SplitLastSixFields(std::string_view line) {
    std::size_t commas = 0;
    for (std::size_t p = line.size(); p-- > 1;) {
        if (line[p] == ',' && ++commas == 6) return {p + 1, p};
    }
    if (commas == 5 && !line.empty() && line[0] == ',') return {1, 0};
    return {};
}

// Characters a record has beyond its line's.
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

// A fixed column layout: a record position takes a line position, or a
// character of its own. The line's positions past its end read as spaces.
struct Column {
    std::int8_t from;  // the line position, or -1
    char put;          // the character when `from` is -1
};

// Seven fields behind the timestamp. Position 11 is handled apart: "K"
// opens the third field.
constexpr Column kSevenFields[] = {
    {0, 0},    {1, 0},    {2, 0},  {3, 0},    {4, 0},    {-1, ','}, {5, 0},  {6, 0},
    {7, 0},    {8, 0},    {9, 0},  {10, 0},   {-1, '?'}, {-1, '?'}, {12, 0}, {-1, ','},
    {13, 0},   {-1, ','}, {14, 0}, {15, 0},   {16, 0},   {17, 0},   {18, 0}, {19, 0},
    {-1, ','}, {20, 0},   {21, 0}, {-1, ','}, {22, 0},
};

// Four digits first: the short form, and the long one when position 26 is
// a space the line really carries.
constexpr Column kDigitFields[] = {
    {0, 0},  {1, 0},  {2, 0},  {3, 0},    {-1, ','}, {4, 0},  {5, 0},    {6, 0},
    {7, 0},  {8, 0},  {9, 0},  {10, 0},   {-1, ','}, {11, 0}, {12, 0},   {13, 0},
    {14, 0}, {15, 0}, {16, 0}, {-1, ','}, {17, 0},   {18, 0}, {-1, ','}, {19, 0},
    {20, 0}, {21, 0}, {22, 0}, {23, 0},   {-1, ','}, {24, 0}, {25, 0},
};
constexpr Column kDigitLongTail[] = {
    {-1, ','}, {26, 0}, {27, 0}, {28, 0}, {29, 0}, {-1, ','}, {30, 0},
};

class Line {
public:
    explicit Line(std::string_view text) : text_(text) {}
    // A CR inside the line is data like any other byte; only positions past
    // its own characters read as spaces.
    char At(std::size_t pos) const { return pos < text_.size() ? text_[pos] : ' '; }
    bool Carries(std::size_t pos, char c) const { return pos < text_.size() && text_[pos] == c; }

private:
    std::string_view text_;
};

template <std::size_t N>
void AppendColumns(const Line& line, const Column (&columns)[N], std::string& out) {
    for (const Column& c : columns) out += c.from >= 0 ? line.At(c.from) : c.put;
}

void AppendSevenFields(const Line& line, std::string& out) {
    const std::size_t at = out.size();
    AppendColumns(line, kSevenFields, out);
    const bool opensWithK = line.At(11) == 'K';
    out[at + 12] = opensWithK ? ',' : line.At(11);
    out[at + 13] = opensWithK ? 'K' : ',';
}

void AppendDigitFields(const Line& line, std::string& out) {
    AppendColumns(line, kDigitFields, out);
    if (line.Carries(26, ' ')) AppendColumns(line, kDigitLongTail, out);
}

// The last six comma-separated fields move to the front, then "," and the
// head.
void AppendLastSixFieldsFirst(std::string_view line, const FieldSplit& split, std::string& out) {
    out.append(line.substr(split.tailBegin));
    out += ',';
    out.append(line.substr(0, split.headLength));
}

bool StartsWithFourDigits(const Line& line) {
    return IsDigit(line.At(0)) && IsDigit(line.At(1)) && IsDigit(line.At(2)) && IsDigit(line.At(3));
}

}  // namespace

bool FormatRecord(const ModelInfo* model, std::string_view line, const LocalTime& at,
                  std::string& out) {
    // An empty line is no record; the line with its CR, LF and NUL must
    // have fitted the buffer.
    if (line.empty() || line.size() + 3 > kBufSize) return false;
    const RecordLayout layout = model != nullptr ? model->layout : RecordLayout::Line;
    if (RefusedByModel(model, line)) return false;
    const FieldSplit split =
        layout == RecordLayout::LastSixFieldsFirst ? SplitLastSixFields(line) : FieldSplit{};
    if (line.size() + 3 + RecordGrowth(layout, split) > kBufSize) return false;

    const Line fixed(line);
    switch (layout) {
        case RecordLayout::Line:
            out.append(line);
            break;
        case RecordLayout::PrefixAndLineFrom6:
            AppendTimestamp(at, out);
            if (line.size() > 6) out.append(line.substr(6));
            break;
        case RecordLayout::PrefixAndLine:
            AppendTimestamp(at, out);
            out.append(line);
            break;
        case RecordLayout::LastSixFieldsFirst:
            AppendTimestamp(at, out);
            AppendLastSixFieldsFirst(line, split, out);
            break;
        case RecordLayout::Columns:
            AppendTimestamp(at, out);
            AppendSevenFields(fixed, out);
            break;
        case RecordLayout::MarkedColumns:
            if (fixed.At(12) == 'A') {
                AppendTimestamp(at, out);
                AppendSevenFields(fixed, out);
            } else {
                out.append(line);
            }
            break;
        case RecordLayout::DigitColumns:
            if (StartsWithFourDigits(fixed)) {
                AppendDigitFields(fixed, out);
            } else {
                out.append(line);
            }
            break;
    }
    out.append("\r\n", 2);
    return true;
}

bool RefusedByModel(const ModelInfo* model, std::string_view line) {
    return model != nullptr && model->layout == RecordLayout::PrefixAndLineFrom6 && !line.empty() &&
           line[0] == ' ';
}

bool StartsSeries(std::string_view record) {
    return record.size() > kSeriesMarkAt && record[kSeriesMarkAt] == 'A';
}

}  // namespace tallyport
