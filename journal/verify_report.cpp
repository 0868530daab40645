// The findings in words for a person, and as one JSON document for a tool.
#include <string>

#include "journal/entry.h"
#include "journal/verify.h"

namespace tallyport::journal {

namespace {

// "missing_file" becomes "missing file" for the text report; the JSON keeps the name with its
// underscore, as tools match on it.
std::string Spaced(const char* name) {
    std::string s = name;
    for (char& c : s) {
        if (c == '_') c = ' ';
    }
    return s;
}

// Only 1 takes the singular, so zero reads "0 gaps".
std::string Count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string At(const std::string& file, std::uint64_t line) {
    return line == 0 ? file : file + " line " + std::to_string(line);
}

void TextHead(const TreeReport& t, std::string& out) {
    out += t.root + ": " + (t.Intact() ? "intact" : "NOT intact") + "\n";
    out += "  " + Count(t.days, "day", "days") + ", " + Count(t.ports, "port", "ports") + ", " +
           Count(t.records, "record", "records") + " in " + Count(t.writes, "write", "writes") +
           ", " + Count(t.entries, "entry", "entries") + ", " + Count(t.seals, "seal", "seals") +
           "\n";
    for (const std::string& key : t.keys) out += "  sealed by key " + key + "\n";
    // Needs entries as well as no seals: a tree without any entries has nothing waiting to be
    // sealed and gets the other line.
    if (t.seals == 0 && t.entries != 0) {
        // Not a missing key: a station seals at the day's end and its own.
        out +=
            "  no seal yet: a port's journal is sealed at the day's end (midnight) and when "
            "its station ends\n";
    } else {
        out += "  seals checked against " + t.trust + "\n";
    }
}

void TextGaps(const TreeReport& t, std::string& out) {
    if (t.gaps.empty()) return;
    out += "  gaps:\n";
    for (const Gap& g : t.gaps) {
        out += "    " + g.port + " " + g.from;
        // A gap that starts and ends at the same time shows that time once. An empty end means it
        // still lasts, and is written as "(still)".
        if (g.to != g.from) out += " .. " + (g.to.empty() ? std::string("(still)") : g.to);
        out += "  " + g.cause + (g.detail.empty() ? "" : ": " + g.detail) + "  (" +
               At(g.file, g.line) + ")\n";
    }
    // The early return above loses no count: the overflow only starts once the list is full.
    if (t.moreGaps != 0) out += "    and " + Count(t.moreGaps, "gap", "gaps") + " more\n";
}

void TextUnjournaled(const TreeReport& t, std::string& out) {
    if (t.unjournaled.empty()) return;
    out += "  not journaled (told, not failed):\n";
    for (const Unjournaled& u : t.unjournaled) {
        out += "    " + u.file + ": " + Count(u.bytes, "byte", "bytes");
        if (u.lines != 0) out += " (" + Count(u.lines, "line", "lines") + ")";
        out += ", " + u.what + "\n";
    }
    if (t.moreUnjournaled != 0) out += "    and " + std::to_string(t.moreUnjournaled) + " more\n";
}

void TextDiscrepancies(const TreeReport& t, std::string& out) {
    if (t.discrepancies.empty()) return;
    out += "  discrepancies:\n";
    for (const Discrepancy& d : t.discrepancies) {
        out += "    " + At(d.file, d.line) + ": " + Spaced(KindName(d.kind)) + ": " + d.what + "\n";
    }
    if (t.moreDiscrepancies != 0) {
        out += "    and " + std::to_string(t.moreDiscrepancies) + " more\n";
    }
}

// A small JSON writer: keys and values in order, commas between.
class Json {
public:
    // The comma belongs to the container as an item of its parent; `first_` is then set so that
    // its own first item gets none.
    Json& Open(char c) {
        Comma();
        out_ += c;
        first_ = true;
        return *this;
    }
    // Writes no comma before the bracket, and clears `first_` even for an empty container, so "[]"
    // is followed by a comma when another item comes. The caller passes the bracket that matches;
    // nothing here keeps track of nesting.
    Json& Close(char c) {
        out_ += c;
        first_ = false;
        return *this;
    }
    // Sets `first_` again so that the value after the colon gets no comma. That value clears it,
    // and the next key then writes one: Key a, Number 1, Key b, Number 2 inside braces gives
    // {"a":1,"b":2}.
    Json& Key(const char* key) {
        Comma();
        AppendJsonString(out_, key);
        out_ += ':';
        first_ = true;
        return *this;
    }
    Json& Text(const std::string& value) {
        Comma();
        AppendJsonString(out_, value);
        return *this;
    }
    Json& Number(std::uint64_t value) {
        Comma();
        out_ += std::to_string(value);
        return *this;
    }
    Json& Bool(bool value) {
        Comma();
        out_ += value ? "true" : "false";
        return *this;
    }
    // Moves the text out, so this is the last call on a writer.
    std::string Take() { return std::move(out_); }

private:
    // Must run before each key, value or opening bracket is written. One flag is enough for any
    // depth, because opening sets it and closing clears it.
    void Comma() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    std::string out_;
    bool first_ = true;
};

// Unlike the text, an open gap keeps its empty "to" here, and each field is written even when
// empty, so all gap objects have the same keys.
void JsonGaps(const TreeReport& t, Json& j) {
    j.Key("gaps").Open('[');
    for (const Gap& g : t.gaps) {
        j.Open('{').Key("port").Text(g.port).Key("cause").Text(g.cause);
        j.Key("from").Text(g.from).Key("to").Text(g.to).Key("detail").Text(g.detail);
        j.Key("file").Text(g.file).Key("line").Number(g.line).Close('}');
    }
    j.Close(']');
}

void JsonUnjournaled(const TreeReport& t, Json& j) {
    j.Key("not_journaled").Open('[');
    for (const Unjournaled& u : t.unjournaled) {
        j.Open('{').Key("file").Text(u.file).Key("bytes").Number(u.bytes);
        j.Key("lines").Number(u.lines).Key("what").Text(u.what).Close('}');
    }
    j.Close(']');
}

void JsonDiscrepancies(const TreeReport& t, Json& j) {
    j.Key("discrepancies").Open('[');
    for (const Discrepancy& d : t.discrepancies) {
        j.Open('{').Key("kind").Text(KindName(d.kind)).Key("file").Text(d.file);
        j.Key("line").Number(d.line).Key("what").Text(d.what).Close('}');
    }
    j.Close(']');
}

// Each helper closes what it opens, so they can be called in any order between the tree's own
// keys.
void JsonTree(const TreeReport& t, Json& j) {
    j.Open('{').Key("root").Text(t.root).Key("intact").Bool(t.Intact());
    j.Key("days").Number(t.days).Key("ports").Number(t.ports).Key("entries").Number(t.entries);
    j.Key("writes").Number(t.writes).Key("records").Number(t.records);
    j.Key("seals").Number(t.seals).Key("keys").Open('[');
    for (const std::string& k : t.keys) j.Text(k);
    j.Close(']').Key("trust").Text(t.trust);
    JsonGaps(t, j);
    JsonUnjournaled(t, j);
    JsonDiscrepancies(t, j);
    j.Key("more").Open('{').Key("gaps").Number(t.moreGaps);
    j.Key("not_journaled").Number(t.moreUnjournaled);
    // The first Close ends "more", the second the tree. The "more" counts are written even at
    // zero, so a tool can tell a full list from a cut one.
    j.Key("discrepancies").Number(t.moreDiscrepancies).Close('}').Close('}');
}

}  // namespace

// Only the trees are written. A failed request has none, so its text is empty and the error has to
// be shown by the caller.
std::string TextReport(const VerifyResult& result) {
    std::string out;
    for (const TreeReport& t : result.trees) {
        TextHead(t, out);
        TextGaps(t, out);
        TextUnjournaled(t, out);
        TextDiscrepancies(t, out);
    }
    return out;
}

// A failed request gives {"intact":false,"trees":[]}: the error makes it not intact, but its text
// is not in the document.
std::string JsonReport(const VerifyResult& result) {
    Json j;
    j.Open('{').Key("intact").Bool(result.Intact()).Key("trees").Open('[');
    for (const TreeReport& t : result.trees) JsonTree(t, j);
    j.Close(']').Close('}');
    return j.Take() + "\n";
}

}  // namespace tallyport::journal
