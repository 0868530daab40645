/*
 * Reads one port's journal line by line and reports what does not fit together, and the times in
 * which nothing could be recorded. Read passes its lines to Line, which ties each entry to the
 * line before by seq and hash (Chain) and then acts on its event: seals are checked against the
 * keys, writes and captures go on to the RecordCheck, stops and losses open or close gaps. The
 * members remember the line before and the spans still open, so days must come oldest first:
 * ContinueFrom, if used, before the first Read, and Finish after the last.
 */
#include "journal/port_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace tallyport::journal {

namespace {

// The journal file at `rel` below `root`, open for reading in `fd`, or -1
// and a failure (the report names the file). Never follows a link at its
// name, never waits on a FIFO.
platform::Failure OpenJournal(const std::string& root, const std::string& rel, int& fd) {
    const std::string path = root + "/" + rel;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Copied at once, since a later library call may change errno. ELOOP is what O_NOFOLLOW
        // gives when the name itself is a link.
        const int err = errno;
        return {nullptr, err, {}, err == ELOOP ? "a link stands there" : ""};
    }
    // The type is asked of the open descriptor, not of the path, so it is that of the very file
    // that will be read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Back to -1, or the caller's Fd would close the same number a second time.
        fd = -1;
        return {nullptr, platform::kNotRegularFile};
    }
    return {};
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool Digest32(std::string_view hex, platform::Digest& out) {
    return platform::DigestOfHex(hex, out);
}

const char kFiledWithout[] = "a filed entry without its file, offset, records, bytes or sha256";

bool IsText(const EntryView::Field* f) {
    return f != nullptr && !f->isNumber;
}

bool IsNumber(const EntryView::Field* f) {
    return f != nullptr && f->isNumber;
}

// The keys every entry starts with, read once for the line; what is
// missing of them, or nullptr.
const char* ReadHead(const EntryView& e, Head& head) {
    static constexpr std::string_view kKeys[] = {"seq", "prev", "time", "event"};
    const EntryView::Field* f[std::size(kKeys)];
    e.FindEach(kKeys, std::size(kKeys), f);
    // FindEach fills f in the order of kKeys, so the indexes here must change together with that
    // list.
    if (!IsNumber(f[0])) return "it has no number \"seq\"";
    if (!IsText(f[1])) return "it has no text \"prev\"";
    if (!IsText(f[2])) return "it has no text \"time\"";
    if (!IsText(f[3])) return "it has no text \"event\"";
    head = Head{f[0]->number, f[1]->text, f[2]->text, f[3]->text};
    return nullptr;
}

// The bytes at text[i] that would move or colour a terminal's text: C0
// and DEL one byte, C1 as UTF-8 writes it two; 0 for any other.
std::size_t ControlAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    // 0xc2 0x9b is a control and gives 2, while 0xc2 0xa9 is a printable sign and gives 0, as does
    // a 0xc2 with nothing after it.
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    return c1 ? 2 : 0;
}

bool HasControl(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ControlAt(text, i) != 0) return true;
    }
    return false;
}

// A text from the journal, shown with its control bytes as \xNN, so that
// it cannot make up lines of the report.
std::string Shown(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // An ordinary byte is copied and the inner loop then has nothing to do; of a control, each
        // byte is spelled out: 0x1b becomes \x1b, and 0xc2 0x9b becomes \xc2\x9b.
        std::size_t n = ControlAt(text, i);
        if (n == 0) out += text[i++];
        for (; n > 0; --n, ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            out += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xf];
        }
    }
    return out;
}

// `word` as one word for the shell: quoted unless it is plainly one.
std::string ShellWord(const std::string& word) {
    static constexpr std::string_view kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_/.,:@%+=-";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\''s'. An empty word becomes '', which the shell still
    // counts as an argument.
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

PortCheck::PortCheck(int port, const std::string& root, const Trust& trust, RecordCheck& records,
                     TreeReport& report)
    : port_(port), root_(root), trust_(trust), records_(records), report_(report) {}

void PortCheck::Report(Kind kind, const Where& where, std::string what) {
    report_.Add(Discrepancy{kind, where.file, where.line, std::move(what)});
}

// Takes from that day what the chain needs to go on: the last line's hash, place and seq, and the
// last event. Nothing is reported or counted here. A seal found sets sealed_, so that Finish does
// not say the port has none.
void PortCheck::ContinueFrom(const JournalDay& day) {
    Fd f;
    if (!OpenJournal(root_, day.path, f.fd).ok()) return;
    JournalFileReader reader(f.fd);
    HashedLine line;
    while (reader.Next(line)) {
        haveLast_ = true;
        lastHash_ = line.hash;
        lastWhere_ = {day.path, line.number};
        const bool e = line.ended && !line.tooLong && entry_.Parse(line.text);
        // A last line that does not parse leaves no seq, and Chain then takes the next entry's seq
        // as it comes.
        lastSeq_ =
            e && entry_.HasNumber("seq") ? std::optional(entry_.NumberOf("seq")) : std::nullopt;
        if (e && entry_.TextOf("event") == "seal") sealed_ = true;
        if (e && entry_.TextOf("event") != "seal") {
            lastEvent_ = entry_.TextOf("event");
            lastTime_ = entry_.TextOf("time");
        }
    }
}

void PortCheck::Read(const JournalDay& day) {
    ++report_.days;
    Fd f;
    const platform::Failure unopened = OpenJournal(root_, day.path, f.fd);
    if (!unopened.ok()) return Report(Kind::kUnreadable, {day.path, 0}, unopened.Reason());
    JournalFileReader reader(f.fd);
    HashedLine line;
    Where where{day.path, 0};
    bool first = true;
    while (reader.Next(line)) {
        where.line = line.number;
        Line(line, where, first);
        first = false;
    }
    // A read error ends the loop just as the end of the file does, so it is asked for afterwards;
    // the lines before it have been checked by then.
    if (!reader.Error().ok()) {
        Report(Kind::kUnreadable, {day.path, line.number}, reader.Error().Reason());
    }
}

// Asks in order whether the line is whole, whether it is an entry, whether it follows the line
// before, and what it says. An unreadable line gives one report, yet it counts as an entry and
// becomes the line before.
void PortCheck::Line(const HashedLine& line, const Where& where, bool firstOfDay) {
    ++report_.entries;
    std::string why;
    platform::Failure unparsed;
    bool e = false;
    // The line as the journal writes most, read as such; else entry_.
    const FiledLine* fast = nullptr;
    if (!line.ended) {
        why = "cut short: the line has no LF at its end";
    } else if (line.tooLong) {
        why = std::to_string(line.length) + " bytes, longer than an entry can be";
    } else if (line.filed != nullptr) {
        // The reader has taken this line apart already, so entry_ is not filled and must not be
        // read for it: head_ and the FiledLine hold all there is.
        head_ = Head{line.filed->seq, line.filed->prev, line.filed->time, "filed"};
        fast = line.filed;
        e = true;
    } else if (!entry_.Parse(line.text, &unparsed)) {
        why = "not an entry: " + unparsed.Reason();
    } else if (const char* missing = ReadHead(entry_, head_)) {
        why = std::string("not an entry: ") + missing;
    } else {
        e = true;
    }
    const bool seal = e && head_.event == "seal";
    if (seal) {
        unsealed_ = 0;
    } else if (unsealed_++ == 0) {
        // The first line after a seal opens the unsealed stretch. A line that is no entry counts
        // too, with an empty time.
        unsealedFrom_ = Open{e ? std::string(head_.time) : std::string(), {}, where};
    }
    if (!seal && partFrom_.file.empty()) partFrom_ = where;
    if (e) {
        // Must run before lastHash_ and lastWhere_ are overwritten below, as it compares this
        // entry with the line before.
        Chain(where, firstOfDay);
        if (fast != nullptr) {
            FiledWrite(*fast, line.filedSha, where);
            // Event does this for the other entries; without it here, Started would take an older
            // entry for the last one.
            lastEvent_.assign(head_.event);
            lastTime_.assign(head_.time);
        } else {
            Seal(entry_, line, where);
            Event(entry_, where);
        }
    } else {
        Report(Kind::kUnreadable, where, why);
        // With no number to go by, the next entry's seq is taken as it comes, so the damaged line
        // is not told a second time as a jump.
        lastSeq_.reset();
    }
    // Cleared after Seal has run, since ForeignPart reports the place it holds.
    if (seal) partFrom_ = {};
    haveLast_ = true;
    lastHash_ = line.hash;
    lastWhere_ = where;
}

void PortCheck::Chain(const Where& where, bool firstOfDay) {
    const std::uint64_t seq = head_.seq;
    const std::string_view prev = head_.prev;
    char hex[2 * std::tuple_size<platform::Digest>::value];
    if (haveLast_) platform::HexTo(lastHash_.data(), lastHash_.size(), hex);
    const std::string_view expected =
        haveLast_ ? std::string_view(hex, sizeof hex) : std::string_view(kChainStart);
    if (!haveLast_) {
        if (seq != 1 || prev != expected) {
            Report(Kind::kEntriesMissing, where,
                   "the port's first entry there is has seq " + std::to_string(seq) +
                       (prev == expected ? "" : " and does not start the chain") +
                       ": the entries before it are missing");
        }
    } else if (lastSeq_ && seq == *lastSeq_ + 1) {
        // The hash in prev speaks of the line before, so a mismatch is reported at that line and
        // not at this one.
        if (prev != expected) {
            Report(Kind::kEdited, lastWhere_,
                   "its bytes are not those the next entry (seq " + std::to_string(seq) + ", " +
                       where.file + " line " + std::to_string(where.line) +
                       ") chained to: edited or replaced");
        }
    } else if (lastSeq_ && seq > *lastSeq_) {
        // When 10 follows 7, 10 - 7 - 1 = 2 entries are missing. The hash is not compared, as the
        // line it speaks of is not the one read before.
        Report(Kind::kEntriesMissing, where,
               "seq jumps from " + std::to_string(*lastSeq_) + " to " + std::to_string(seq) + ": " +
                   std::to_string(seq - *lastSeq_ - 1) + " entries missing" +
                   (firstOfDay ? " (the first entry of its day: an earlier day's journal, or its "
                                 "end, is gone)"
                               : ""));
    } else if (lastSeq_) {
        Report(Kind::kOrder, where,
               "seq " + std::to_string(seq) + " after " + std::to_string(*lastSeq_) +
                   (seq == *lastSeq_ ? ": repeated" : ": goes back (entries reordered?)"));
    }
    // Set after a jump or a step back as well, so that what follows is measured from here: 5, 3, 4
    // gives one report, at 3.
    lastSeq_ = seq;
}

void PortCheck::Seal(const EntryView& e, const HashedLine& line, const Where& where) {
    if (head_.event != "seal") return;
    ++report_.seals;
    sealed_ = true;
    const std::string key(e.TextOf("key"));
    const std::string_view sig = e.TextOf("sig");
    const std::string_view signedPart = SignedPart(line.text);
    if (key.empty() || sig.empty() || signedPart.empty()) {
        return Report(Kind::kSeal, where, "a seal without its key or signature");
    }
    if (std::find(report_.keys.begin(), report_.keys.end(), key) == report_.keys.end()) {
        report_.keys.push_back(key);
    }
    const auto& trusted = trust_.keys;
    // With no keys given, a seal is checked with the key it names itself. A key outside the given
    // ones goes to ForeignPart, and its signature is not verified.
    if (!trusted.empty() && std::find(trusted.begin(), trusted.end(), key) == trusted.end()) {
        return ForeignPart(e, where);
    }
    // A seal under an accepted key ends the foreign part, so the same foreign key turning up later
    // is told anew.
    foreignKey_.clear();
    if (!platform::VerifySignature(key, signedPart, sig)) {
        Report(Kind::kSeal, where, "the signature does not verify with key " + key);
    }
}

// A chain that goes on under another key is most often the user's own
// doing (a station run with another HOME or XDG_CONFIG_HOME), so the part
// is told where it begins, with the key, where its public half would be and
// how to trust it; its later seals by the same key are the same part.
void PortCheck::ForeignPart(const EntryView& seal, const Where& where) {
    const std::string key(seal.TextOf("key"));
    if (key == foreignKey_) return;
    foreignKey_ = key;
    const std::string folder(seal.TextOf("key_folder"));
    std::string what = "the chain goes on from here under key " + Shown(key) + " (its seal at " +
                       where.file + " line " + std::to_string(where.line) +
                       "), which is not trusted (" + trust_.source + "); ";
    if (folder.empty()) {
        what += "the seal does not say where that key is kept";
    } else if (HasControl(folder)) {
        // No station's folder has such a name: no command is offered for it.
        what += "the seal names its key's folder with control characters: " + Shown(folder);
    } else if (const std::string trusted = TrustedFileIn(folder); !trusted.empty()) {
        what +=
            "the seal names the folder of a trusted key, " + trusted + ", which holds another key";
    } else {
        what += "its journal.pub would be in " + folder +
                ". If that key is yours, trust it too: "
                "tallyport verify";
        // The files already given are repeated, so that the offered command adds a key to them
        // instead of replacing them.
        for (const std::string& f : trust_.files) what += " --trust " + ShellWord(f);
        what += " --trust " + ShellWord(folder + "/journal.pub") + " " + ShellWord(root_);
    }
    // A seal directly after another has no entry before it in its part, so its own place is given.
    Report(Kind::kForeignKey, partFrom_.file.empty() ? where : partFrom_, std::move(what));
}

// The trusted key file that is `folder`'s journal.pub, or "".
std::string PortCheck::TrustedFileIn(const std::string& folder) const {
    const std::string pub = folder + "/journal.pub";
    for (const std::string& f : trust_.files) {
        std::error_code ec;
        // Compares the files themselves, not their names, so another spelling of the path or a
        // link to the same file is found. With ec, a missing file gives false and no exception.
        if (std::filesystem::equivalent(f, pub, ec)) return f;
    }
    return {};
}

bool PortCheck::SafeFile(std::string_view file, const Where& where) {
    bool safe = !file.empty() && file[0] != '/' && file.find('\0') == std::string_view::npos;
    // The test is <= so that a name ending in a slash yields one last empty part and is refused:
    // "a/" has size 2 and is looked at once more at 2. For "a/b" the loop ends with at = 4, past
    // the size of 3.
    for (std::size_t at = 0; safe && at <= file.size();) {
        const std::size_t slash = std::min(file.find('/', at), file.size());
        const std::string_view part = file.substr(at, slash - at);
        safe = !part.empty() && part != "." && part != "..";
        at = slash + 1;
    }
    if (!safe) {
        Report(Kind::kUnreadable, where,
               "names a file outside the data root: " + std::string(file));
    }
    return safe;
}

void PortCheck::Filed(const EntryView& e, const Where& where) {
    static constexpr std::string_view kKeys[] = {"file", "offset", "records", "bytes", "sha256"};
    const EntryView::Field* f[std::size(kKeys)];
    e.FindEach(kKeys, std::size(kKeys), f);
    if (!IsText(f[0]) || !IsNumber(f[1]) || !IsNumber(f[3]) || !IsNumber(f[2]) || !IsText(f[4])) {
        return Report(Kind::kUnreadable, where, kFiledWithout);
    }
    // An entry the reader did not take apart is brought into the same form, so that both ways end
    // in FiledWrite; the null digest makes it decode the hex itself.
    FiledWrite(FiledLine{head_.seq, head_.prev, head_.time, f[0]->text, f[1]->number, f[2]->number,
                         f[3]->number, f[4]->text},
               nullptr, where);
}

// `sha`: the digest filed.sha256 spells, when the reader has it already.
void PortCheck::FiledWrite(const FiledLine& filed, const platform::Digest* sha,
                           const Where& where) {
    // One write for every entry: its buffers are kept from line to line.
    Write& w = write_;
    if (sha != nullptr) {
        w.sha = *sha;
    } else if (!Digest32(filed.sha256, w.sha)) {
        return Report(Kind::kUnreadable, where, kFiledWithout);
    }
    const std::string_view file = filed.file;
    if (!SafeFile(file, where)) return;
    w.offset = filed.offset;
    w.records = filed.records;
    w.bytes = filed.bytes;
    w.entry.file.assign(where.file);
    w.entry.line = where.line;
    // With each at most half the range, offset + bytes cannot overflow, and the offset fits the
    // signed number to which RecordCheck adds its shift.
    if (w.offset > UINT64_MAX / 2 || w.bytes > UINT64_MAX / 2) {
        return Report(Kind::kUnreadable, where, "an offset or length no file can have");
    }
    // Counted after the tests above, so a refused entry adds neither a write nor records.
    ++report_.writes;
    report_.records += w.records;
    records_.Filed(file, w);
}

void PortCheck::Captured(const EntryView& e, const Where& where) {
    Write w;
    const std::string_view file = e.TextOf("file");
    if (!e.HasText("file") || !e.HasNumber("bytes") || !Digest32(e.TextOf("sha256"), w.sha)) {
        return Report(Kind::kUnreadable, where,
                      "a capture entry without its file, bytes or sha256");
    }
    if (!SafeFile(file, where)) return;
    w.bytes = e.NumberOf("bytes");
    w.entry = where;
    records_.Captured(file, w);
}

// An empty `to` is a gap that still lasts; `from` equal to `to` is a single moment, as for dropped
// records or a fault.
void PortCheck::AddGap(const char* cause, std::string_view from, std::string_view to,
                       const std::string& detail, const Where& where) {
    report_.Add(Gap{PortName(port_), cause, std::string(from), std::string(to), detail, where.file,
                    where.line});
}

void PortCheck::CloseSpans(std::string_view time) {
    if (away_) AddGap("port away", away_->time, time, away_->detail, away_->where);
    if (held_) AddGap("disk full", held_->time, time, held_->detail, held_->where);
    away_.reset();
    held_.reset();
}

void PortCheck::Started(const Where& where) {
    if (lastEvent_.empty()) return;
    const std::string_view time = head_.time;
    // Spans left open end at the last entry of the run before, where the gap between the runs
    // begins, so the two do not overlap. Lost at 10:00, last entry at 10:05, start at 11:00: port
    // away from 10:00 to 10:05, then the stop from 10:05 to 11:00.
    CloseSpans(lastTime_);
    if (lastEvent_ == "end") {
        AddGap("not running", lastTime_, time, lastEnd_, where);
    } else {
        AddGap(
            "ended without a trace", lastTime_, time,
            "no end entry after the last one (" + lastEvent_ + "): killed, or the power was lost",
            where);
    }
}

void PortCheck::Event(const EntryView& e, const Where& where) {
    const std::string_view event = head_.event;
    const std::string_view time = head_.time;
    // A seal leaves lastEvent_ and lastTime_ alone, so an `end` with a seal after it is still seen
    // as an `end` by the next `start`.
    if (event == "seal") return;
    if (event == "start") {
        Started(where);
    } else if (event == "end") {
        CloseSpans(time);
        lastEnd_ =
            e.TextOf("how") == "signal" ? "ended by " + std::string(e.TextOf("signal")) : "closed";
    } else if ((event == "lost" || event == "unopened") && !away_) {
        // While a span is open, further losses are passed over, so the first time and reason
        // stand.
        const std::string device(e.TextOf("device"));
        away_ =
            Open{std::string(time),
                 (device.empty() ? "" : device + ": ") + std::string(e.TextOf("reason")), where};
    } else if (event == "back" && away_) {
        AddGap("port away", away_->time, time, away_->detail, away_->where);
        away_.reset();
    } else if (event == "held" && !held_) {
        held_ = Open{std::string(time),
                     std::string(e.TextOf("file")) + ": " + std::string(e.TextOf("reason")), where};
    } else if (event == "room" && held_) {
        AddGap("disk full", held_->time, time,
               held_->detail + "; " + std::to_string(e.NumberOf("records")) + " records waited",
               held_->where);
        held_.reset();
    } else if (event == "dropped") {
        AddGap("records dropped", time, time, std::to_string(e.NumberOf("records")) + " records",
               where);
    } else if (event == "fault") {
        AddGap("fault", time, time,
               std::string(e.TextOf("file")) + ": " + std::string(e.TextOf("reason")), where);
    } else if (event == "filed") {
        Filed(e, where);
    } else if (event == "capture") {
        Captured(e, where);
    }
    // Done last, as Started needs the entry before this one. Copied, because head_ holds views.
    lastEvent_.assign(event);
    lastTime_.assign(time);
}

void PortCheck::Finish() {
    const std::string still;
    if (away_) AddGap("port away", away_->time, still, away_->detail, away_->where);
    if (held_) AddGap("disk full", held_->time, still, held_->detail, held_->where);
    // sealed_ also covers seals seen by ContinueFrom, outside the days checked, which the report's
    // count of seals leaves out.
    if (unsealed_ > 0 && !sealed_) {
        AddGap("unsealed", unsealedFrom_.time, still,
               "no seal yet: the port's " + std::to_string(unsealed_) +
                   " entries are sealed at the day's end (midnight) and when the station ends",
               unsealedFrom_.where);
    } else if (unsealed_ > 0) {
        AddGap("unsealed", unsealedFrom_.time, still,
               std::to_string(unsealed_) +
                   " entries after the last seal: a station that still runs or was killed; "
                   "entries cut from the end would not show",
               unsealedFrom_.where);
    }
}

}  // namespace tallyport::journal
