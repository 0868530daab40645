// The text side of the settings file: finding and setting one key.
#include <cctype>
#include <limits>
#include <utility>

#include "platform/profile.h"

namespace tallyport::platform {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Lines are cut at the LF alone, so in a CRLF file the CR is still there and would otherwise
    // end up in the value.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast matters for bytes above 0x7F: tolower is undefined for a negative char.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// One line of the file, its end not included.
struct Line {
    std::size_t begin;
    std::size_t end;   // where the line's own text ends
    std::size_t next;  // where the following line begins
    std::string_view text;
};

// A UTF-8 byte-order mark, which some editors put before the first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The lines of a text; a byte-order mark before the first is not part of
// it, and stays in the text.
class IniLineReader {
public:
    explicit IniLineReader(std::string_view text)
        : text_(text),
          pos_(text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size()
                                                                       : 0) {}
    bool Next(Line& line) {
        if (pos_ >= text_.size()) return false;
        const std::size_t lf = text_.find('\n', pos_);
        line.begin = pos_;
        // In "a=1\nb=2" the first line has begin 0, end 3, next 4; the last has no LF, so its end
        // and next are both 8. A text that ends in LF gives no empty line after it.
        line.next = lf == std::string_view::npos ? text_.size() : lf + 1;
        line.end = lf == std::string_view::npos ? text_.size() : lf;
        line.text = text_.substr(line.begin, line.end - line.begin);
        pos_ = line.next;
        return true;
    }

private:
    // A view, like the lines cut from it: the caller's text must outlive them.
    std::string_view text_;
    std::size_t pos_;
};

// "[name]" gives the name.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    // Text after the bracket is ignored, so "[ a ] x" names "a". Without a closing bracket the
    // line is no header and is tried as a key line.
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

// "name=value" gives both.
bool KeyLine(std::string_view line, std::string_view& name, std::string_view& value) {
    // Only the first '=' divides: "a=b=c" gives "a" and "b=c". A line "; a=b" gives the name ";
    // a", which does not match the key "a".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    name = Trim(line.substr(0, eq));
    value = Trim(line.substr(eq + 1));
    return true;
}

// Where a key stands, or where it would go.
struct Place {
    // keyBegin and keyEnd hold only with keyFound, insertAt only with sectionFound. All are
    // offsets into the whole text, a byte-order mark counted.
    bool sectionFound = false;
    bool keyFound = false;
    std::size_t keyBegin = 0;  // the key's line
    std::size_t keyEnd = 0;    // its text's end
    std::size_t insertAt = 0;  // after the section's last non-blank line
};

// Must pick the same line as ProfileValues does, or a value that was set would not be the one read
// back.
Place Locate(std::string_view text, std::string_view section, std::string_view key) {
    Place place;
    IniLineReader reader(text);
    Line line;
    bool inSection = false;
    while (reader.Next(line)) {
        if (const auto name = SectionName(line.text)) {
            if (place.sectionFound) break;  // the first matching section only
            inSection = SameName(*name, section);
            if (inSection) {
                place.sectionFound = true;
                // Right below the header, for a section that has no lines yet.
                place.insertAt = line.next;
            }
            continue;
        }
        if (!inSection) continue;
        // Blank lines do not move it, so a new key lands above the gap before the next section: in
        // "[a]\nx=1\n\n[b]\n" insertAt stays 8, not 9.
        if (!Trim(line.text).empty()) place.insertAt = line.next;
        std::string_view name, value;
        if (KeyLine(line.text, name, value) && SameName(name, key)) {
            place.keyFound = true;
            place.keyBegin = line.begin;
            place.keyEnd = line.end;
            return place;
        }
    }
    return place;
}

std::string_view LineEnd(std::string_view text) {
    // The first line decides for the file; a text without any LF gets "\n".
    const std::size_t lf = text.find('\n');
    return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

// The first section of each name counts, and in it the first line of each
// key; a later section of the same name is not looked at.
ProfileValues::ProfileValues(std::string_view text, std::vector<ProfileKey> keys)
    : keys_(std::move(keys)), values_(keys_.size()) {
    // Each wanted key goes from Not, before its section, to Inside, and to Done at the next
    // header. Done is final, which is what keeps a later section of the same name out.
    enum class Seen { Not, Inside, Done };
    std::vector<Seen> seen(keys_.size(), Seen::Not);
    std::size_t open = keys_.size();  // keys that may still be found
    IniLineReader reader(text);
    Line line;
    bool inWanted = false;
    while (open > 0 && reader.Next(line)) {
        if (const auto name = SectionName(line.text)) {
            inWanted = false;
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                if (seen[i] == Seen::Inside) {
                    seen[i] = Seen::Done;
                    // A key with a value was already taken off `open` at its line; taking it off
                    // twice would end the loop before other keys were found.
                    if (!values_[i]) --open;
                } else if (seen[i] == Seen::Not && SameName(*name, keys_[i].section)) {
                    seen[i] = Seen::Inside;
                    inWanted = true;
                }
            }
            continue;
        }
        std::string_view name, value;
        if (!inWanted || !KeyLine(line.text, name, value)) continue;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            // The value test keeps the first of duplicate lines. "x=" stores an empty string,
            // which counts as found and differs from none.
            if (seen[i] == Seen::Inside && !values_[i] && SameName(name, keys_[i].key)) {
                values_[i] = std::string(value);
                --open;
            }
        }
    }
}

bool ProfileValues::Covers(std::string_view section, std::string_view key) const {
    for (const ProfileKey& k : keys_) {
        if (SameName(k.section, section) && SameName(k.key, key)) return true;
    }
    return false;
}

// None has two meanings here; Covers tells a key the text lacks from one that was not asked for.
std::optional<std::string> ProfileValues::Find(std::string_view section,
                                               std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (SameName(keys_[i].section, section) && SameName(keys_[i].key, key)) return values_[i];
    }
    return std::nullopt;
}

std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key) {
    return ProfileValues(text, {{std::string(section), std::string(key)}}).Find(section, key);
}

// Builds a new text in one of three ways: the key's line replaced, a line inserted in its section,
// or a new section appended. The value goes in as given, without quoting or trimming.
std::string SetProfileValue(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value) {
    const Place place = Locate(text, section, key);
    const std::string_view eol = LineEnd(text);
    std::string entry = std::string(key) + "=" + std::string(value);
    std::string out;
    if (place.keyFound) {
        // Keep a CR that ended the old line.
        std::size_t end = place.keyEnd;
        // For "x=1\r\n" keyEnd is 4, at the LF; stepping back to 3 leaves "\r\n" in the part
        // copied after the new entry.
        if (end > place.keyBegin && text[end - 1] == '\r') --end;
        out.append(text.substr(0, place.keyBegin)).append(entry).append(text.substr(end));
        return out;
    }
    if (place.sectionFound) {
        out.append(text.substr(0, place.insertAt));
        // The section's last line may end the file without an LF; "[a]" would otherwise become
        // "[a]x=1".
        if (!out.empty() && out.back() != '\n') out.append(eol);
        out.append(entry).append(eol).append(text.substr(place.insertAt));
        return out;
    }
    out.append(text);
    if (!out.empty() && out.back() != '\n') out.append(eol);
    out.append("[").append(section).append("]").append(eol).append(entry).append(eol);
    return out;
}

std::int32_t ParseProfileInt(std::string_view value, std::int32_t fallback) {
    value = Trim(value);
    // Reached by a value of blanks too, as it is trimmed first.
    if (value.empty()) return fallback;
    bool negative = false;
    if (value.front() == '+' || value.front() == '-') {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    std::int64_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        // The limit is 2147483648, the magnitude of the lowest 32-bit value, so "-2147483648" is
        // read exactly. Stopping past it keeps the 64-bit n from overflowing however many digits
        // follow: "99999999999" stops at 9999999999 and is then cut to 2147483647.
        if (n > std::numeric_limits<std::int32_t>::max() + std::int64_t{1}) break;
    }
    if (negative) n = -n;
    if (n > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (n < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(n);
}

}  // namespace tallyport::platform
