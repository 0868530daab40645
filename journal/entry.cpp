#include "journal/entry.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace tallyport::journal {

const char kChainStart[] = "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

// The length of the valid UTF-8 sequence at `s[i]`, or 0 when there is none.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void AppendEscape(std::string& out, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value);
    out += buf;
}

// A cursor over one line, for the reader.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool AtEnd() const { return i_ >= s_.size(); }
    char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
    // The parser's steps, inlined: a filed line takes some thirty of them.
    [[gnu::always_inline]] bool Take(char c) {
        if (Peek() != c || AtEnd()) return false;
        ++i_;
        return true;
    }
    // A string's text: a view into the line, or, when it has escapes, into
    // `store`, where it is decoded after what `store` holds.
    bool String(std::string_view& out, std::string& store);
    // Takes `"key":` when the line goes on with it, as String and Take(':')
    // would have taken it.
    bool Key(std::string_view key);
    bool Number(std::uint64_t& out);
    // A string without escapes, as String would read it; false for any
    // other string, and when none stands here.
    bool Plain(std::string_view& out);

private:
    bool Escape(std::string& out);
    std::string_view s_;
    std::size_t i_ = 0;
};

// The bytes of `word` that are a quote, a backslash or a control
// character, each as its high bit: the bytes that end a string's plain
// run, looked for eight at a time. Exact, as no sum carries into the next
// byte.
[[gnu::always_inline]] inline std::uint64_t StopBytes(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kLow7 = kOnes * 0x7f;
    const auto zero = [](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x); };
    const std::uint64_t control = ~(((word & kLow7) + kOnes * (0x80 - 0x20)) | word);
    return (zero(word ^ (kOnes * '"')) | zero(word ^ (kOnes * '\\')) | control) & ~kLow7;
}

// The first quote, backslash or control character at or after `i`, or
// the end of `s`.
[[gnu::always_inline]] inline std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if (const std::uint64_t stops = StopBytes(word)) {
            return i + static_cast<std::size_t>(__builtin_ctzll(stops)) / 8;
        }
    }
#endif
    for (; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
    }
    return i;
}

[[gnu::always_inline]] inline bool Cursor::Plain(std::string_view& out) {
    if (!Take('"')) return false;
    const std::size_t start = i_;
    i_ = PlainRunEnd(s_, i_);
    if (AtEnd() || s_[i_] != '"') return false;
    out = s_.substr(start, i_++ - start);
    return true;
}

[[gnu::always_inline]] inline bool Cursor::Key(std::string_view key) {
    const std::size_t n = key.size();
    if (s_.size() - i_ < n + 3 || s_[i_] != '"' || s_[i_ + n + 1] != '"' || s_[i_ + n + 2] != ':') {
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (s_[i_ + 1 + k] != key[k]) return false;
    }
    i_ += n + 3;
    return true;
}

bool Cursor::String(std::string_view& out, std::string& store) {
    if (!Take('"')) return false;
    const std::size_t start = i_;
    i_ = PlainRunEnd(s_, i_);
    if (AtEnd() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
    if (s_[i_] == '"') {
        out = s_.substr(start, i_++ - start);
        return true;
    }
    // A decoded text is never longer than its line: room for the whole line
    // at the first escape, so the texts decoded before stay where they are.
    if (store.empty()) store.reserve(s_.size());
    const std::size_t from = store.size();
    store.append(s_.substr(start, i_ - start));
    while (!AtEnd()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            out = std::string_view(store).substr(from);
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            ++i_;
            if (!Escape(store)) return false;
            continue;
        }
        store += static_cast<char>(c);
        ++i_;
    }
    return false;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// After a backslash. \u0080..\u00ff stand for raw bytes (see
// AppendJsonString); other \u escapes for their characters, surrogate
// pairs joined.
bool Cursor::Escape(std::string& out) {
    if (AtEnd()) return false;
    const char c = s_[i_++];
    switch (c) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
    }
    const auto four = [&](std::uint32_t& v) {
        if (i_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = HexValue(s_[i_++]);
            if (h < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(h);
        }
        return true;
    };
    std::uint32_t cp = 0;
    if (!four(cp)) return false;
    if (cp >= 0x80 && cp <= 0xFF) {
        out += static_cast<char>(cp);
        return true;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low = 0;
        if (!Take('\\') || !Take('u') || !four(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, cp);
    return true;
}

[[gnu::always_inline]] inline bool Cursor::Number(std::uint64_t& out) {
    out = 0;
    const std::size_t start = i_;
    std::size_t digits = 0;
    while (i_ + digits < s_.size() && s_[i_ + digits] >= '0' && s_[i_ + digits] <= '9') ++digits;
    // Nineteen digits never reach UINT64_MAX: only longer numbers are watched.
    if (digits <= 19) {
        for (; i_ < start + digits; ++i_) out = out * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
    }
    while (!AtEnd() && s_[i_] >= '0' && s_[i_] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(s_[i_] - '0');
        if (out > (UINT64_MAX - digit) / 10) return false;
        out = out * 10 + digit;
        ++i_;
    }
    // No leading zeros, as JSON has it.
    return i_ > start && !(i_ - start > 1 && s_[start] == '0');
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t len = Utf8Length(text, i)) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // A control character, or a byte of no valid UTF-8.
            AppendEscape(out, c);
            ++i;
        }
    }
    out += '"';
}

EntryLine::EntryLine(std::uint64_t seq, std::string_view prev, std::string_view time,
                     std::string_view event) {
    line_ = "{";
    Number("seq", seq);
    Text("prev", prev);
    Text("time", time);
    Text("event", event);
}

EntryLine& EntryLine::Text(std::string_view key, std::string_view value) {
    if (line_.size() > 1) line_ += ',';
    AppendJsonString(line_, key);
    line_ += ':';
    AppendJsonString(line_, value);
    return *this;
}

EntryLine& EntryLine::Number(std::string_view key, std::uint64_t value) {
    if (line_.size() > 1) line_ += ',';
    AppendJsonString(line_, key);
    line_ += ':';
    line_ += std::to_string(value);
    return *this;
}

std::string EntryLine::Finish() {
    std::string out = std::move(line_);
    out += "}\n";
    line_.clear();
    return out;
}

namespace {

// Keys are short: a loop costs less than a call of memcmp.
bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

}  // namespace

const Value* Entry::Find(std::string_view key) const {
    for (const auto& [k, v] : fields) {
        if (SameKey(k, key)) return &v;
    }
    return nullptr;
}

std::string Entry::TextOf(std::string_view key) const {
    const Value* v = Find(key);
    return v != nullptr && !v->isNumber ? v->text : std::string();
}

std::uint64_t Entry::NumberOf(std::string_view key, std::uint64_t otherwise) const {
    const Value* v = Find(key);
    return v != nullptr && v->isNumber ? v->number : otherwise;
}

bool Entry::HasNumber(std::string_view key) const {
    const Value* v = Find(key);
    return v != nullptr && v->isNumber;
}

bool Entry::HasText(std::string_view key) const {
    const Value* v = Find(key);
    return v != nullptr && !v->isNumber;
}

const EntryView::Field* EntryView::Find(std::string_view key) const {
    for (const Field& f : fields_) {
        if (SameKey(f.key, key)) return &f;
    }
    return nullptr;
}

void EntryView::FindEach(const std::string_view* keys, std::size_t n, const Field** found) const {
    // Asked for in the order they were written, each key is where the last
    // one was found and one more.
    std::size_t from = 0;
    for (std::size_t k = 0; k < n; ++k) {
        found[k] = nullptr;
        for (std::size_t probe = 0, at = from; probe < fields_.size(); ++probe, ++at) {
            if (at >= fields_.size()) at = 0;
            if (SameKey(fields_[at].key, keys[k])) {
                found[k] = &fields_[at];
                from = at + 1;
                break;
            }
        }
    }
}

std::string_view EntryView::TextOf(std::string_view key) const {
    const Field* f = Find(key);
    return f != nullptr && !f->isNumber ? f->text : std::string_view();
}

std::uint64_t EntryView::NumberOf(std::string_view key, std::uint64_t otherwise) const {
    const Field* f = Find(key);
    return f != nullptr && f->isNumber ? f->number : otherwise;
}

bool EntryView::HasNumber(std::string_view key) const {
    const Field* f = Find(key);
    return f != nullptr && f->isNumber;
}

bool EntryView::HasText(std::string_view key) const {
    const Field* f = Find(key);
    return f != nullptr && !f->isNumber;
}

bool EntryView::Refuse(platform::Failure* why, const char* reason) {
    if (why != nullptr) *why = {nullptr, 0, {}, reason};
    fields_.clear();
    return false;
}

namespace {

// The keys of a `filed` entry, as the journal writes them: while a line
// follows them, its keys are matched whole, and cannot stand twice.
constexpr std::string_view kLayout[] = {"seq",    "prev",    "time",  "event", "file",
                                        "offset", "records", "bytes", "sha256"};

}  // namespace

bool EntryView::Parse(std::string_view line, platform::Failure* why, std::size_t longest) {
    fields_.clear();
    unescaped_.clear();
    if (line.size() > longest) return Refuse(why, "longer than an entry can be");
    Cursor c(line);
    if (!c.Take('{')) return Refuse(why, "not a JSON object");
    if (c.Take('}')) return c.AtEnd() || Refuse(why, "text after the object");
    bool inLayout = true;
    for (std::size_t k = 0;; ++k) {
        Field f;
        inLayout = inLayout && k < std::size(kLayout) && c.Key(kLayout[k]);
        if (inLayout) {
            f.key = kLayout[k];
        } else {
            if (!c.String(f.key, unescaped_)) return Refuse(why, "a key is not a string");
            if (!c.Take(':')) return Refuse(why, "a key without a value");
        }
        if (c.Peek() == '"') {
            if (!c.String(f.text, unescaped_)) return Refuse(why, "a string does not end");
        } else {
            f.isNumber = true;
            if (!c.Number(f.number)) {
                return Refuse(why, "a value is neither a string nor a whole number");
            }
        }
        if (!inLayout && Find(f.key) != nullptr) return Refuse(why, "a key stands twice");
        fields_.push_back(f);
        if (c.Take('}')) break;
        if (!c.Take(',')) return Refuse(why, "entries are not separated by commas");
    }
    return c.AtEnd() || Refuse(why, "text after the object");
}

bool ParseFiledLine(std::string_view line, FiledLine& out) {
    Cursor c(line);
    std::string_view event;
    return line.size() <= kMaxEntryBytes && c.Take('{') && c.Key("seq") && c.Number(out.seq) &&
           c.Take(',') && c.Key("prev") && c.Plain(out.prev) && c.Take(',') && c.Key("time") &&
           c.Plain(out.time) && c.Take(',') && c.Key("event") && c.Plain(event) &&
           event == "filed" && c.Take(',') && c.Key("file") && c.Plain(out.file) && c.Take(',') &&
           c.Key("offset") && c.Number(out.offset) && c.Take(',') && c.Key("records") &&
           c.Number(out.records) && c.Take(',') && c.Key("bytes") && c.Number(out.bytes) &&
           c.Take(',') && c.Key("sha256") && c.Plain(out.sha256) && c.Take('}') && c.AtEnd();
}

std::optional<Entry> ParseEntry(std::string_view line, platform::Failure* why,
                                std::size_t longest) {
    EntryView view;
    if (!view.Parse(line, why, longest)) return std::nullopt;
    Entry entry;
    entry.fields.reserve(view.Fields().size());
    for (const EntryView::Field& f : view.Fields()) {
        entry.fields.emplace_back(std::string(f.key),
                                  Value{f.isNumber, f.number, std::string(f.text)});
    }
    return entry;
}

std::string_view SignedPart(std::string_view line) {
    const std::size_t at = line.rfind(",\"sig\":");
    return at == std::string_view::npos ? std::string_view() : line.substr(0, at);
}

}  // namespace tallyport::journal
