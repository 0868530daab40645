#include "journal/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/models.h"
#include "core/report_kinds.h"
#include "journal/journal_tree.h"
#include "platform/devices.h"
#include "platform/file_ranges.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tallyport/version.h"

namespace tallyport {
namespace {

// Entries kept while another station holds the port's journal; past that
// they are counted, not kept.
constexpr std::size_t kMaxQueued = 8192;
// How much of a journal's end is read for its last entry.
constexpr std::size_t kTailBytes = journal::kMaxEntryBytes + 1;

std::string DayText(const LocalTime& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
    return buf;
}

std::string TimeText(const Instant& at) {
    const LocalTime& t = at.local;
    const int offset = std::abs(at.utcOffsetSeconds) / 60;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, at.millisecond,
                  at.utcOffsetSeconds < 0 ? '-' : '+', offset / 60, offset % 60);
    return buf;
}

// An entry's fields; nothing for an entry that was not queued.
void Put(journal::Entry* e, std::string_view key, std::string_view text) {
    if (e == nullptr) return;
    journal::Value v;
    v.text = std::string(text);
    e->fields.emplace_back(std::string(key), std::move(v));
}

void Put(journal::Entry* e, std::string_view key, std::uint64_t number) {
    if (e == nullptr) return;
    journal::Value v;
    v.isNumber = true;
    v.number = number;
    e->fields.emplace_back(std::string(key), std::move(v));
}

std::uint64_t Count(std::int64_t n) {
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// The device a port opens and the name udev knows it by, where it does.
std::pair<std::string, std::string> DeviceOfPort(int port) {
    const std::string path = platform::PortDevicePath(port);
    if (path.empty()) return {};
    const platform::DeviceInfo info = platform::DescribeDevices({path}).front();
    std::string identity = info.byId;
    if (identity.empty() && !info.serial.empty()) {
        identity = info.vendor + " " + info.model + " " + info.serial;
    }
    return {info.node.empty() ? path : info.node, identity};
}

// The last line of the file, without its LF; false when it has none that
// could be an entry.
bool LastLine(const std::string& path, std::string& line) {
    std::string tail;
    if (!platform::ReadTail(path, kTailBytes, tail).ok()) return false;
    if (tail.empty() || tail.back() != '\n') return false;
    tail.pop_back();
    const std::size_t start = tail.rfind('\n');
    line = tail.substr(start == std::string::npos ? 0 : start + 1);
    return !line.empty();
}

}  // namespace

Journal::Journal(StationHost& host, const Clock& clock, std::string dataRoot, std::string keyDir)
    : host_(host), clock_(clock), dataRoot_(std::move(dataRoot)), keyDir_(std::move(keyDir)) {}

Journal::~Journal() {
    ReleaseLock();
}

void Journal::Expect() {
    expecting_ = true;
    startAt_ = clock_.NowPrecise();
}

void Journal::UsePort(int port) {
    if (port == port_) return;
    if (port_ > 0) {
        Flush();
        // Kept for a port whose journal another station holds: they cannot
        // go to this one's.
        queued_.clear();
        ReleaseLock();
    }
    port_ = port;
}

// Nothing before the station has a port; past the bound, a count.
journal::Entry* Journal::Queue(std::string_view event) {
    if (port_ <= 0 && !expecting_) return nullptr;
    if (queued_.size() >= kMaxQueued) {
        ++notQueued_;
        return nullptr;
    }
    queued_.push_back({clock_.NowPrecise(), std::string(event), {}});
    ending_ = false;
    return &queued_.back().fields;
}

void Journal::Started(int slot, int port, int model) {
    if (port_ <= 0) return;
    // Made now, not at the first seal, so that journal.pub is there to
    // check against from the station's first start on.
    KeyReady();
    const bool early = expecting_;
    expecting_ = false;
    journal::Entry* e = Queue("start");
    if (e == nullptr) return;
    if (early) {
        // Before what the settings said while the station started.
        std::rotate(queued_.begin(), queued_.end() - 1, queued_.end());
        queued_.front().at = startAt_;
        e = &queued_.front().fields;
    }
    const auto [device, identity] = DeviceOfPort(port);
    const ModelInfo* row = FindModel(model);
    Put(e, "version", kVersion);
    Put(e, "host", platform::HostName());
    Put(e, "user", platform::UserName());
    Put(e, "slot", static_cast<std::uint64_t>(slot) + 1);
    Put(e, "port", static_cast<std::uint64_t>(port));
    Put(e, "model", static_cast<std::uint64_t>(model) + 1);
    Put(e, "model_name", row != nullptr ? row->folder : "");
    Put(e, "device", device);
    Put(e, "udev", identity);
}

void Journal::Ended(std::string_view how, std::string_view signal) {
    journal::Entry* e = Queue("end");
    Put(e, "how", how);
    if (!signal.empty()) Put(e, "signal", signal);
    Queue("seal");
    // The port's journal is free for the next station once the seal is on
    // disk; lines still waiting for room keep it until they are.
    ending_ = true;
    Flush();
}

void Journal::Note(const Report& r) {
    const ReportKind& kind = KindOf(r.kind);
    if (kind.event == nullptr) return;
    journal::Entry* e = Queue(kind.event);
    std::pair<std::string, std::string> device;  // looked up once, if asked for
    bool deviceFound = false;
    const MoreFields more = [&](std::string_view name, std::string& out) {
        if (name == "file") return out += Relative(SubjectOf(r)), true;
        if (name != "device" && name != "udev") return false;
        if (!deviceFound) device = DeviceOfPort(port_), deviceFound = true;
        return out += name == "device" ? device.first : device.second, true;
    };
    for (const NoteField& f : kind.fields) {
        if (f.key == nullptr) break;
        if (f.text != nullptr) {
            Put(e, f.key, FillIn(f.text, r, more));
        } else if (f.count == NoteCount::kNumber) {
            Put(e, f.key, Count(r.number));
        } else {
            Put(e, f.key, static_cast<std::uint64_t>(r.items.size()) + Count(r.number));
        }
    }
}

void Journal::Chosen(std::string_view what, int from, int to) {
    journal::Entry* e = Queue("chosen");
    Put(e, "what", what);
    Put(e, "from", static_cast<std::uint64_t>(std::max(from, 0)));
    Put(e, "to", static_cast<std::uint64_t>(std::max(to, 0)));
}

void Journal::CaptureEnded(const std::string& path) {
    if (port_ <= 0) return;
    platform::Digest digest{};
    std::uint64_t size = 0;
    if (!platform::HashFile(path, digest, size).ok()) return;
    journal::Entry* e = Queue("capture");
    Put(e, "file", Relative(path));
    Put(e, "bytes", size);
    Put(e, "sha256", platform::Hex(digest));
}

void Journal::Refused(std::string_view reason, std::uint64_t count) {
    journal::Entry* e = Queue("refused");
    Put(e, "reason", reason);
    Put(e, "count", count);
}

void Journal::Mapped(int port, std::string_view from, std::string_view to) {
    journal::Entry* e = Queue("mapped");
    Put(e, "port", static_cast<std::uint64_t>(std::max(port, 0)));
    Put(e, "from", from);
    Put(e, "to", to);
}

void Journal::Polled(std::uint64_t sent, std::uint64_t skipped) {
    journal::Entry* e = Queue("polled");
    Put(e, "sent", sent);
    Put(e, "skipped", skipped);
}

void Journal::Filed(const std::string& path, std::uint64_t offset, std::string_view bytes,
                    std::size_t records) {
    if (port_ <= 0) return;
    journal::Entry* e = Queue("filed");
    Put(e, "file", Relative(path));
    Put(e, "offset", offset);
    Put(e, "records", static_cast<std::uint64_t>(records));
    Put(e, "bytes", static_cast<std::uint64_t>(bytes.size()));
    Put(e, "sha256", platform::Hex(platform::Sha256Of(bytes)));
}

void Journal::RoomAgain(std::size_t written, std::uint64_t dropped) {
    Put(Queue("room"), "records", static_cast<std::uint64_t>(written));
    if (dropped > 0) Put(Queue("dropped"), "records", dropped);
}

void Journal::Flush() {
    if (port_ > 0 && !queued_.empty() && TakeLock()) {
        if (notQueued_ > 0) {
            // What could not be kept is said in the chain itself.
            Queued lost{clock_.NowPrecise(), "unjournaled", {}};
            Put(&lost.fields, "entries", notQueued_);
            notQueued_ = 0;
            Commit(lost);
        }
        for (const Queued& q : queued_) Commit(q);
        queued_.clear();
    }
    WriteLines();
}

// The port's journal is one station's at a time: a second station that
// waits for the port keeps its entries until the first has let go.
bool Journal::TakeLock() {
    if (lockFd_ >= 0) return true;
    const std::string folder = dataRoot_ + "/journal";
    platform::MakeFoldersBelow(dataRoot_, folder);
    const std::string path = folder + "/COM_" + std::to_string(port_) + ".lock";
    int fd = -1;
    const platform::Failure status = platform::TryLockFile(path, fd);
    if (!status.ok()) Fault(path, status);
    if (fd < 0) return false;
    lockFd_ = fd;
    LoadTail();
    return true;
}

void Journal::ReleaseLock() {
    CloseFile();
    if (lockFd_ < 0) return;
    ::close(lockFd_);
    lockFd_ = -1;
}

// Where the port's chain stands: its latest day file's last entry.
void Journal::LoadTail() {
    seq_ = 0;
    prev_ = journal::kChainStart;
    lastDay_.clear();
    lastPath_.clear();
    lastWasSeal_ = true;
    ownLast_ = false;
    const std::vector<journal::JournalDay> days = journal::ListPortJournal(dataRoot_, port_);
    for (auto day = days.rbegin(); day != days.rend(); ++day) {
        const std::string path = dataRoot_ + "/" + day->path;
        std::string line;
        if (!LastLine(path, line)) continue;
        const std::optional<journal::Entry> last = journal::ParseEntry(line);
        seq_ = last ? last->NumberOf("seq") : 0;
        prev_ = platform::Hex(platform::Sha256Of(line + "\n"));
        lastDay_ = day->day;
        lastPath_ = path;
        lastWasSeal_ = last && last->TextOf("event") == "seal";
        return;
    }
}

// A station that wrote a day and goes on past its end seals it first.
void Journal::Commit(const Queued& q) {
    const std::string day = DayText(q.at.local);
    if (ownLast_ && !lastWasSeal_ && !lastDay_.empty() && day != lastDay_) {
        CommitSeal(q.at, lastPath_);
    }
    const std::string path = PathFor(q.at.local);
    if (q.event == "seal") {
        if (ownLast_ && !lastWasSeal_) CommitSeal(q.at, path);
        return;
    }
    journal::EntryLine line(seq_ + 1, prev_, TimeText(q.at), q.event);
    for (const auto& [key, value] : q.fields.fields) {
        if (value.isNumber) {
            line.Number(key, value.number);
        } else {
            line.Text(key, value.text);
        }
    }
    CommitLine(line, path, day, false);
}

void Journal::CommitSeal(const Instant& at, const std::string& path) {
    if (!KeyReady()) return;
    journal::EntryLine line(seq_ + 1, prev_, TimeText(at), "seal");
    line.Text("key", key_.PublicHex());
    // Where the public half is, so that a chain gone on under another key
    // can be traced to it.
    line.Text("key_folder", keyDir_);
    const std::string sig = key_.Sign(line.SoFar());
    line.Text("sig", sig);
    const std::size_t slash = path.rfind('/');
    CommitLine(line, path, path.substr(slash + 1, 8), true);
}

void Journal::CommitLine(journal::EntryLine& line, const std::string& path, const std::string& day,
                         bool seal) {
    std::string bytes = line.Finish();
    prev_ = platform::Hex(platform::Sha256Of(bytes));
    ++seq_;
    lastDay_ = day;
    lastPath_ = path;
    lastWasSeal_ = seal;
    ownLast_ = true;
    if (!written_.empty() && written_.back().path == path) {
        written_.back().bytes += bytes;
    } else {
        written_.push_back({path, std::move(bytes), port_});
    }
}

// One write per file. A full disk keeps the lines, in order, for the next
// try; any other failure loses them, and is told.
void Journal::WriteLines() {
    std::size_t done = 0;
    for (; done < written_.size(); ++done) {
        const Line& l = written_[done];
        const platform::Failure status = Append(l);
        if (platform::IsOutOfSpace(status)) {
            if (!heldSaid_) host_.RecordsHeld();
            heldSaid_ = true;
            break;
        }
        if (!status.ok()) {
            Fault(l.path, status);
        } else {
            lastFault_.clear();
            TellSinks(l);
        }
    }
    written_.erase(written_.begin(), written_.begin() + static_cast<long>(done));
    if (!written_.empty()) return;
    heldSaid_ = false;
    if (ending_ && queued_.empty()) {
        ReleaseLock();
        ending_ = false;
    }
}

void Journal::TellSinks(const Line& written) const {
    if (sinks_.empty()) return;
    const std::string_view all(written.bytes);
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\n', at) + 1;
        for (JournalSink* sink : sinks_)
            sink->Written(written.port, written.path, all.substr(at, end - at));
        at = end;
    }
}

// The day's journal stays open from one wake-up to the next, as long as it
// still has its name: a station writes it every wake-up, and its open is
// most of that write's cost. A journal deleted meanwhile is made anew.
platform::Failure Journal::Append(const Line& l) {
    using Mode = platform::FileWriter::Mode;
    if (openPath_ != l.path || !open_.StillLinked()) {
        CloseFile();
        platform::Failure status = open_.Open(l.path, Mode::Append);
        if (!status.ok() && status.code == ENOENT) {
            const platform::Failure made =
                platform::MakeFoldersBelow(dataRoot_, platform::FolderOf(l.path));
            status =
                made.ok() ? open_.Open(l.path, Mode::Append) : platform::Failure{"open", made.code};
        }
        if (!status.ok()) return status;
        openPath_ = l.path;
    }
    platform::Failure status = open_.Write(l.bytes.data(), l.bytes.size());
    if (!status.ok()) CloseFile();
    return status;
}

void Journal::CloseFile() {
    open_.Close();
    openPath_.clear();
}

std::string Journal::PathFor(const LocalTime& day) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/journal/%04d/COM_%d/%04d%02d%02d.jsonl", day.year, port_,
                  day.year, day.month, day.day);
    return dataRoot_ + buf;
}

std::string Journal::Relative(const std::string& path) const {
    if (path.size() > dataRoot_.size() && path.compare(0, dataRoot_.size(), dataRoot_) == 0 &&
        path[dataRoot_.size()] == '/') {
        return path.substr(dataRoot_.size() + 1);
    }
    return path;
}

// Told once for as long as it repeats; never journaled, since the journal
// is what fails.
void Journal::Fault(const std::string& path, const platform::Failure& failure) {
    const std::string reason = failure.Reason();
    if (lastFault_ == path + reason) return;
    lastFault_ = path + reason;
    Report r{Report::Kind::kJournalFault};
    r.failure = failure;
    r.failure.object = path;
    host_.Tell(r);
}

// The key is read (or made) once, when the station starts.
bool Journal::KeyReady() {
    if (keyTried_) return key_.Usable();
    keyTried_ = true;
    const platform::Failure unusable =
        key_.LoadOrCreate(keyDir_ + "/journal.key", keyDir_ + "/journal.pub");
    if (unusable.ok()) return true;
    Report r{Report::Kind::kJournalKey};
    r.failure = unusable;
    // Said of the key where the failure names no file of its own.
    if (r.failure.object.empty()) r.failure.object = keyDir_ + "/journal.key";
    host_.Tell(r);
    return false;
}

}  // namespace tallyport
