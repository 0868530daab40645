/*
 * Turns a message of raw record lines into one JSON object with a reading for each line.
 * FormatValuesMessage cuts the bytes at CRLF and passes each line to ReadingOf, which settles its
 * time and splits the rest at commas; JsonValueOf makes each field a piece of finished JSON, and
 * AppendReading joins the pieces without quoting them again. Nothing is kept between calls.
 */
#include "site/record_values.h"

#include "core/models.h"
#include "journal/entry.h"

namespace tallyport {
namespace {

// "yy/mm/dd hh:mm;ss," as the station puts it in front of a record.
constexpr std::string_view kPrefixShape = "dd/dd/dd dd:dd;dd,";
// Where the journal's "2027-01-03T14:07:09.123+01:00" has its UTC offset.
constexpr std::size_t kOffsetAt = 23;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Moves `at` past the digits it returns, so calls can follow one another through a string. `at`
// may equal the size, which gives an empty result, but must not exceed it: substr would throw.
std::string_view DigitsFrom(std::string_view s, std::size_t& at) {
    const std::size_t from = at;
    while (at < s.size() && IsDigit(s[at])) ++at;
    return s.substr(from, at - from);
}

// The number `s` is in JSON's own form, or empty when it is none: no '+',
// no leading zeros, no bare decimal point; the digits as they are.
std::string NumberOf(std::string_view s) {
    // "+007.50" gives "7.50", "-.5" gives "-0.5" and "5." gives "5". An exponent is kept as
    // written, since JSON allows its '+' and leading zeros.
    std::size_t at = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) at = 1;
    std::string_view whole = DigitsFrom(s, at);
    std::string_view fraction;
    if (at < s.size() && s[at] == '.') fraction = DigitsFrom(s, ++at);
    if (whole.empty() && fraction.empty()) return {};
    std::string_view exponent;
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
        const std::size_t from = at++;
        if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
        // An 'e' without digits, as in "12e", makes the whole field text.
        if (DigitsFrom(s, at).empty()) return {};
        exponent = s.substr(from);
    }
    // Anything left over, as in "1.2.3" or "12 V", means this is no number.
    if (at != s.size()) return {};
    while (whole.size() > 1 && whole[0] == '0') whole.remove_prefix(1);
    std::string out = negative ? "-" : "";
    out += whole.empty() ? "0" : std::string(whole);
    if (!fraction.empty()) out.append(".").append(fraction);
    return out.append(exponent);
}

// Checks the shape only: "99/99/99 99:99;99," passes too. The size test must come first, as the
// loop indexes the record without looking at its length.
bool HasPrefix(const ModelInfo* row, std::string_view record) {
    if (row == nullptr || row->layout == RecordLayout::Line ||
        row->layout == RecordLayout::DigitColumns || record.size() < kPrefixShape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kPrefixShape.size(); ++i) {
        if (kPrefixShape[i] == 'd' ? !IsDigit(record[i]) : record[i] != kPrefixShape[i]) {
            return false;
        }
    }
    return true;
}

// The prefix's local time in full, dated in the write's century, with the
// write's UTC offset: the record was taken moments before its write.
std::string TimeOfPrefix(std::string_view record, std::string_view writeTime) {
    int century = 20;
    if (writeTime.size() >= 4 && IsDigit(writeTime[0]) && IsDigit(writeTime[1]) &&
        IsDigit(writeTime[2]) && IsDigit(writeTime[3])) {
        century = (writeTime[0] - '0') * 10 + (writeTime[1] - '0');
        // Two digits each, so text order is number order. A record of "99" written in 2100 belongs
        // to the century before: 2099.
        if (record.substr(0, 2) > writeTime.substr(2, 2)) --century;
    }
    std::string t = std::to_string(century);
    t.append(record.substr(0, 2)).append("-").append(record.substr(3, 2)).append("-");
    t.append(record.substr(6, 2)).append("T").append(record.substr(9, 2)).append(":");
    t.append(record.substr(12, 2)).append(":").append(record.substr(15, 2)).append(".000");
    // With the write time above, "27/01/03 14:07;05," becomes "2027-01-03T14:07:05.000+01:00". A
    // write time that ends before the offset leaves the result without one.
    if (writeTime.size() > kOffsetAt) t.append(writeTime.substr(kOffsetAt));
    return t;
}

std::string_view ModelName(int model) {
    const ModelInfo* row = FindModel(model - 1);
    return row != nullptr ? row->folder : "";
}

// What names a reading's station, port and model, as JSON members.
std::string Source(const RecordMessage& m, std::string_view host) {
    // Has no braces around it, so the same text serves the message itself and each of its
    // readings.
    std::string out = "\"host\":";
    journal::AppendJsonString(out, host);
    out += ",\"port\":" + std::to_string(m.port) + ",\"model\":" + std::to_string(m.model) +
           ",\"model_name\":";
    journal::AppendJsonString(out, ModelName(m.model));
    return out;
}

void AppendReading(std::string& out, const Reading& r, std::string_view id,
                   std::string_view source) {
    out += "{\"id\":";
    journal::AppendJsonString(out, id);
    out.append(",").append(source).append(",\"time\":");
    journal::AppendJsonString(out, r.time);
    out += ",\"values\":{";
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        if (i != 0) out += ',';
        journal::AppendJsonString(out, r.values[i].first);
        // The value goes in raw: it must already be valid JSON, as JsonValueOf returns it.
        out.append(":").append(r.values[i].second);
    }
    out += "}}";
}

}  // namespace

std::string JsonValueOf(std::string_view field) {
    field = Trimmed(field);
    // An empty or blank field keeps its place as null, so the fields after it keep their numbers.
    if (field.empty()) return "null";
    std::string number = NumberOf(field);
    if (!number.empty()) return number;
    std::string text;
    journal::AppendJsonString(text, field);
    return text;
}

Reading ReadingOf(int model, std::string_view record, std::string_view writeTime) {
    Reading r;
    const bool prefixed = HasPrefix(FindModel(model - 1), record);
    r.time = prefixed ? TimeOfPrefix(record, writeTime) : std::string(writeTime);
    std::string_view rest = prefixed ? record.substr(kPrefixShape.size()) : record;
    // Without this, a record with nothing in it would get an "f1" of null.
    if (rest.empty()) return r;
    // "5,,x" gives f1 5, f2 null and f3 "x"; a comma at the end adds a last null.
    for (int n = 1;; ++n) {
        const std::size_t comma = rest.find(',');
        r.values.emplace_back("f" + std::to_string(n), JsonValueOf(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return r;
}

std::string FormatValuesMessage(const RecordMessage& m, std::string_view host) {
    const std::string source = Source(m, host);
    std::string out = "{" + source + ",\"seq\":" + std::to_string(m.seq) + ",\"time\":";
    journal::AppendJsonString(out, m.time);
    out += ",\"file\":";
    journal::AppendJsonString(out, m.file);
    out += ",\"offset\":" + std::to_string(m.offset) + ",\"records\":[";
    const std::string_view bytes(m.bytes);
    bool first = true;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = bytes.find("\r\n", at);
        if (end == std::string_view::npos) end = bytes.size();
        // The id is built from the record's byte position: at offset 100, "1,2\r\n3,4\r\n" gives
        // ids ending in "@100" and "@105".
        const std::string id =
            std::string(host) + "/" + m.file + "@" + std::to_string(m.offset + at);
        if (!first) out += ',';
        first = false;
        AppendReading(out, ReadingOf(m.model, bytes.substr(at, end - at), m.time), id, source);
        // After a last line without CRLF this lands beyond the end, which the loop's `<` allows
        // for.
        at = end + 2;
    }
    return out + "]}";
}

// "a/b" gives "b"; a prefix ending in a slash gives an empty host.
std::string HostOfPrefix(std::string_view topicPrefix) {
    const std::size_t slash = topicPrefix.rfind('/');
    return std::string(slash == std::string_view::npos ? topicPrefix
                                                       : topicPrefix.substr(slash + 1));
}

}  // namespace tallyport
