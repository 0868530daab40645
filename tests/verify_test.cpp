// `tallyport verify` against journals and record files made here by hand,
// as a station writes them, then tampered with one way at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "journal/entry.h"
#include "journal/journal_file_reader.h"
#include "journal/verify.h"
#include "platform/crypto.h"
#include "tests/support/test_support.h"

namespace tallyport {
namespace {

using journal::Discrepancy;
using journal::EntryLine;
using journal::Kind;
using journal::VerifyResult;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteText;

// The four paths are relative to the data root and must equal what Station's Csv() and Journal()
// build for the same day, port folder COM_3 included. The expected file of a discrepancy is
// compared with them as text.
constexpr char kDay1[] = "20240305";
constexpr char kDay2[] = "20240306";
constexpr char kCsv1[] = "TRL-260/2024/COM_3/20240305.csv";
constexpr char kCsv2[] = "TRL-260/2024/COM_3/20240306.csv";
constexpr char kJournal1[] = "journal/2024/COM_3/20240305.jsonl";
constexpr char kJournal2[] = "journal/2024/COM_3/20240306.jsonl";

// Writes `text` as the whole file, making the folders above it.
void Put(const std::string& path, const std::string& text) {
    // Folders that are already there are no error, so Put can run again for the same file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteText(path, text);
}

// Reads the whole file and writes it back longer. Station's first write of a day comes here before
// the file exists, so this counts on ReadFileBytes giving empty text then.
void AppendText(const std::string& path, const std::string& text) {
    Put(path, ReadFileBytes(path) + text);
}

// Each piece keeps its own `end`, so Joined(Lines(text, end)) gives back the same bytes when
// nothing was edited. The text has to end with `end`, as the journals and day files of Station do:
// the loop takes it for granted that every search finds one.
std::vector<std::string> Lines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t stop = text.find(end, at);
        lines.push_back(text.substr(at, stop - at + end.size()));
        at = stop + end.size();
    }
    return lines;
}

// Adds no separators: a line put in by an edit must bring its own terminator.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
}

// A data root below a temporary home, its port 3 journal written entry by
// entry as a station does: a correct chain, sealed with the home's key.
class Station {
public:
    // A constructor cannot use the ASSERT macros, which return from the function they stand in, so
    // an unusable key is recorded with ADD_FAILURE and the test goes on to fail.
    Station() {
        const platform::Failure unusable =
            key.LoadOrCreate(keyDir + "/journal.key", keyDir + "/journal.pub");
        if (!unusable.ok()) ADD_FAILURE() << unusable.Text();
    }

    // Must stay declared before root and keyDir: members are initialised in the order of
    // declaration, and both paths are built from it.
    TempDir home;
    // Tallyport() sets HOME to `home`, and some tests run the program without a path, so this has
    // to be the folder it then looks in.
    const std::string root = home / "Velmora";
    // Has to stay below `home`/config, which Tallyport() passes as XDG_CONFIG_HOME; the program
    // then finds the same key that seals the journal here.
    const std::string keyDir = home / "config/tallyport";
    platform::SigningKey key;
    // Journal(), Csv() and Time() all follow this. Setting it moves later entries to another day's
    // files, while seq_ and prev_ run on, so the chain crosses midnight unbroken.
    std::string day = kDay1;

    std::string Path(const std::string& rel) const { return root + "/" + rel; }
    std::string Journal() const { return "journal/2024/COM_3/" + day + ".jsonl"; }
    std::string Csv() const { return "TRL-260/2024/COM_3/" + day + ".csv"; }
    // Turns day 20240305 and "08:00:00" into "2024-03-05T08:00:00.000+01:00", the form in which
    // the tests expect the ends of a gap.
    std::string Time(const std::string& hms) const {
        return day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2) + "T" + hms +
               ".000+01:00";
    }

    // `keys` adds the event's own fields after the four common ones and before Finish() closes the
    // line. Append() then hashes the finished line, so nothing may be added to it afterwards.
    void Entry(const std::string& event, const std::string& hms,
               const std::function<void(EntryLine&)>& keys = {}) {
        EntryLine e(++seq_, prev_, Time(hms), event);
        if (keys) keys(e);
        Append(e.Finish());
    }
    // Port 3 goes with the COM_3 folder in the paths. A start that follows no end entry is what
    // verify tells as "ended without a trace".
    void Start(const std::string& hms) {
        Entry("start", hms, [](EntryLine& e) {
            e.Text("version", "1.0.0.1").Text("host", "bench").Text("user", "op");
            e.Number("slot", 1).Number("port", 3).Number("model", 3).Text("model_name", "TRL-260");
            e.Text("device", "/dev/ttyS2").Text("udev", "");
        });
    }
    // With this entry before it, the time up to the next start is told as "not running" instead of
    // "ended without a trace".
    void End(const std::string& hms) {
        Entry("end", hms, [](EntryLine& e) { e.Text("how", "closed"); });
    }
    // One write of `records` to `file` (this day's day file by default).
    void File(const std::string& hms, const std::vector<std::string>& records,
              std::string file = {}) {
        // Csv() depends on the current day of this object, which a default argument cannot use, so
        // an empty name stands for it.
        if (file.empty()) file = Csv();
        std::string bytes;
        for (const std::string& r : records) bytes += r + "\r\n";
        // Taken before the append, because the entry must say where the write begins. In
        // WriteTwoDays the first three records take 28 bytes each with their CRLF, so the fourth
        // write has offset 84, and its two records of 28 and 29 bytes put the fifth at 141.
        const std::uint64_t offset = ReadFileBytes(Path(file)).size();
        AppendText(Path(file), bytes);
        // One entry covers the whole write, however many records it holds, and its hash includes
        // each CRLF. Damage inside a write of several records is therefore found by that one hash.
        Entry("filed", hms, [&](EntryLine& e) {
            e.Text("file", file).Number("offset", offset).Number("records", records.size());
            e.Number("bytes", bytes.size())
                .Text("sha256", platform::Hex(platform::Sha256Of(bytes)));
        });
    }
    // Without `by` the home's own key signs, and without `folder` its own folder is named. The two
    // are independent, so a test can let a stranger's key name any folder it likes.
    void Seal(const std::string& hms, const platform::SigningKey* by = nullptr,
              const std::string& folder = {}) {
        const platform::SigningKey& signer = by ? *by : key;
        EntryLine e(++seq_, prev_, Time(hms), "seal");
        e.Text("key", signer.PublicHex());
        e.Text("key_folder", folder.empty() ? keyDir : folder);
        // The signature covers the entry as built so far: number, previous hash, time, key and key
        // folder. `sig` therefore has to be the last field, and a field added after this line
        // would not be signed. Through the previous hash the signature also vouches for the
        // entries before it.
        const std::string sig = signer.Sign(e.SoFar());
        e.Text("sig", sig);
        Append(e.Finish());
    }

    // Two days: a restart, the disk full for a while, seals at each day's
    // end and at the station's.
    void WriteTwoDays() {
        // The tests count on this layout. Day one's journal: 1 start, 2 to 6 filed, 7 end, 8 seal,
        // 9 start, 10 held, 11 room, 12 filed, 13 seal. Day two's: 1 and 2 filed, 3 end, 4 seal,
        // numbered on as 14 to 17. The record files hold 8 and 2 lines. Adding or moving an entry
        // shifts the expected line numbers below.
        day = kDay1;
        Start("08:00:00");
        File("08:00:01", {"24/03/05 08:00;01,1.001,OK"});
        File("08:00:02", {"24/03/05 08:00;02,1.002,OK"});
        File("08:00:03", {"24/03/05 08:00;03,1.003,OK"});
        File("08:00:04", {"24/03/05 08:00;04,1.004,OK", "24/03/05 08:00;04,1.0045,OK"});
        File("08:00:05", {"24/03/05 08:00;05,1.005,OK"});
        End("12:00:00");
        Seal("12:00:00");
        Start("13:00:00");
        // The held and room entries are the two ends of the "disk full" gap, 13:10 to 13:20. The
        // two records counted here reach the file in the write that follows the room entry.
        Entry("held", "13:10:00", [&](EntryLine& e) {
            e.Text("file", Csv()).Text("reason", "No space left on device").Number("records", 2);
        });
        Entry("room", "13:20:00", [](EntryLine& e) { e.Number("records", 2); });
        File("13:20:00", {"24/03/05 13:10;00,2.001,OK", "24/03/05 13:15;00,2.002,OK"});
        Seal("23:59:59");
        // No start entry here: the station runs on through midnight. The first entry of this day
        // carries the hash of the seal just written, which ties the two journals together.
        day = kDay2;
        File("00:00:01", {"24/03/06 00:00;01,3.001,OK"});
        File("00:00:02", {"24/03/06 00:00;02,3.002,OK"});
        End("00:10:00");
        Seal("00:10:00");
    }

    std::string Read(const std::string& rel) const { return ReadFileBytes(Path(rel)); }
    // Leaves seq_ and prev_ as they were, which is what makes it a tampering: the chain still
    // expects the old bytes. An entry added afterwards would link to the line as it was first
    // written.
    void Rewrite(const std::string& rel, const std::string& text) const {
        WriteText(Path(rel), text);
    }

private:
    // The hash covers the line with its LF, and becomes the `prev` of the next entry, also when
    // that one goes to another day's file.
    void Append(const std::string& line) {
        AppendText(Path(Journal()), line);
        prev_ = platform::Hex(platform::Sha256Of(line));
    }
    // Counted up before use, so the first entry has number 1.
    std::uint64_t seq_ = 0;
    std::string prev_ = journal::kChainStart;
};

// An empty list stands for the default: the station's data root, and its own public key as the
// trusted one. A check with no trusted key at all therefore cannot go through here and has to call
// journal::Verify itself.
VerifyResult VerifyIn(const Station& s, std::vector<std::string> paths = {},
                      std::vector<std::string> trust = {}) {
    if (paths.empty()) paths.push_back(s.root);
    if (trust.empty()) trust.push_back(s.keyDir + "/journal.pub");
    return journal::Verify({paths, trust});
}

// Gives the first discrepancy of that kind in the order of the report, or null. The pointer leads
// into `r`, so keep the result in a variable and do not pass a temporary.
const Discrepancy* FindKind(const VerifyResult& r, Kind kind) {
    for (const auto& t : r.trees) {
        for (const Discrepancy& d : t.discrepancies) {
            if (d.kind == kind) return &d;
        }
    }
    return nullptr;
}

// Error and report together, since a failed check may have filled in either; used mainly as the
// message of a failed expectation.
std::string Text(const VerifyResult& r) {
    return r.error.Text() + journal::TextReport(r);
}

struct Outcome {
    // Stays -1 when the program did not exit by itself, for example when a signal ended it, so it
    // cannot be mistaken for an exit status.
    int status = -1;
    std::string out;
    std::string err;
};

// The real program, in the station's temporary home.
Outcome Tallyport(const Station& s, std::vector<std::string> args) {
#ifndef TALLYPORT_BINARY
    (void)s;
    (void)args;
    // Reached by no test that starts with NEEDS_BINARY(), which skips first; it only lets the file
    // build without the program.
    return {};
#else
    const std::string outPath = s.home / "out.txt";
    const std::string errPath = s.home / "err.txt";
    // argv[0] must be the program's path, since execv below takes it from there; "verify" comes
    // before the test's own arguments.
    args.insert(args.begin(), {TALLYPORT_BINARY, "verify"});
    // The environment and the descriptors are changed in the child, after the fork, so the test
    // process keeps its own.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", s.home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (s.home / "config").c_str(), 1);
        // Without these variables the child does not find the desktop session of whoever runs the
        // tests.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 here and 127 after a failed execv lie apart from the 0, 1 and 2 the tests expect.
        // _exit is used so that the child does not flush the output buffers or run the exit
        // handlers it inherited from the test process.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        std::vector<char*> argv;
        // The pointers lead into the strings of `args`, which must not change from here to execv.
        // The null pointer added last is how execv finds the end of the list.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The files are read after waitpid has returned, so they hold all the program wrote.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileBytes(outPath),
            ReadFileBytes(errPath)};
#endif
}

#ifndef TALLYPORT_BINARY
// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// be expanded in the test body to end the test.
#define NEEDS_BINARY() GTEST_SKIP() << "built without the program"
#else
#define NEEDS_BINARY() (void)0
#endif

TEST(Verify, AnIntactTreeTellsItsGapsAndPasses) {
    Station s;
    s.WriteTwoDays();
    // A station killed on the second day, started again.
    s.Start("06:00:00");
    // These lines follow the four of day two: 5 start, 6 filed, 7 start, 8 end, 9 seal. No end
    // entry stands between 6 and 7.
    s.File("06:00:01", {"24/03/06 06:00;01,4.001,OK"});
    s.Start("07:00:00");
    s.End("07:30:00");
    s.Seal("07:30:00");
    const VerifyResult r = VerifyIn(s);
    ASSERT_TRUE(r.Intact()) << Text(r);
    const journal::TreeReport& t = r.trees.at(0);
    EXPECT_EQ(t.days, 2u);
    EXPECT_EQ(t.ports, 1u);
    // Ten records from WriteTwoDays, 8 and 2, and the one filed at 06:00:01.
    EXPECT_EQ(t.records, 11u);
    const auto& gaps = t.gaps;
    ASSERT_EQ(gaps.size(), 4u) << Text(r);
    EXPECT_EQ(gaps[0].cause, "not running");
    EXPECT_EQ(gaps[0].from, "2024-03-05T12:00:00.000+01:00");
    EXPECT_EQ(gaps[0].to, "2024-03-05T13:00:00.000+01:00");
    EXPECT_EQ(gaps[1].cause, "disk full");
    EXPECT_EQ(gaps[1].from, "2024-03-05T13:10:00.000+01:00");
    EXPECT_EQ(gaps[1].to, "2024-03-05T13:20:00.000+01:00");
    EXPECT_NE(gaps[1].detail.find("No space left on device"), std::string::npos);
    EXPECT_EQ(gaps[2].cause, "not running");
    EXPECT_EQ(gaps[2].from, "2024-03-06T00:10:00.000+01:00");
    EXPECT_EQ(gaps[3].cause, "ended without a trace");
    EXPECT_EQ(gaps[3].from, "2024-03-06T06:00:01.000+01:00");
    EXPECT_EQ(gaps[3].to, "2024-03-06T07:00:00.000+01:00");
    EXPECT_EQ(gaps[3].file, kJournal2);
    EXPECT_EQ(gaps[3].line, 7u);
}

TEST(Verify, PortAwayDroppedAndFaultAreGapsWithTheirCauses) {
    Station s;
    s.Start("08:00:00");
    s.Entry("lost", "08:10:00", [](EntryLine& e) { e.Text("reason", "unplugged"); });
    // A failed try to open the port while it is away. It makes no gap of its own: the one begun by
    // `lost` runs on until `back` at 08:20.
    s.Entry("unopened", "08:11:00", [](EntryLine& e) {
        e.Text("device", "/dev/ttyUSB0").Text("reason", "No such file or directory");
    });
    s.Entry("back", "08:20:00",
            [](EntryLine& e) { e.Text("device", "/dev/ttyUSB0").Text("udev", "usb-FTDI"); });
    s.Entry("dropped", "08:30:00", [](EntryLine& e) { e.Number("records", 7); });
    s.Entry("fault", "08:40:00",
            [&](EntryLine& e) { e.Text("file", s.Csv()).Text("reason", "Is a directory"); });
    // No room entry follows, so this gap stays open and its end is empty.
    s.Entry("held", "08:50:00", [&](EntryLine& e) {
        e.Text("file", s.Csv()).Text("reason", "Disk quota exceeded").Number("records", 1);
    });
    const VerifyResult r = VerifyIn(s);
    ASSERT_TRUE(r.Intact()) << Text(r);
    const auto& gaps = r.trees.at(0).gaps;
    // Lost and back make one gap; dropped, fault and held make one each; the fifth is for the
    // missing seal. None of them makes the tree less than intact.
    ASSERT_EQ(gaps.size(), 5u) << Text(r);
    EXPECT_EQ(gaps[0].cause, "port away");
    EXPECT_EQ(gaps[0].to, "2024-03-05T08:20:00.000+01:00");
    EXPECT_EQ(gaps[0].detail, "unplugged");
    EXPECT_EQ(gaps[1].cause, "records dropped");
    EXPECT_EQ(gaps[1].detail, "7 records");
    EXPECT_EQ(gaps[2].cause, "fault");
    EXPECT_EQ(gaps[3].cause, "disk full");
    EXPECT_EQ(gaps[3].to, "") << "still full at the journal's end";
    EXPECT_EQ(gaps[4].cause, "unsealed") << "no seal at all";
}

// Entries after the port's last seal cannot be told from entries cut off
// the end, so verify names them and where they begin; a journal that ends
// on its seal has none. Neither fails the check.
TEST(Verify, EntriesAfterTheLastSealAreToldAsUnsealed) {
    // `line` is 5 where there is a tail, because WriteTwoDays leaves four lines in the second
    // day's journal.
    struct Case {
        const char* name;
        int tail;  // entries after the last seal of WriteTwoDays
        std::uint64_t line;
    };
    for (const Case& c : {Case{"ends on its seal", 0, 0}, Case{"a killed station", 3, 5},
                          Case{"one entry", 1, 5}}) {
        SCOPED_TRACE(c.name);
        Station s;
        s.WriteTwoDays();
        // The steps add up: a tail of 1 is the start alone, a tail of 3 is the start and both
        // writes.
        if (c.tail > 0) s.Start("06:00:00");
        if (c.tail > 1) s.File("06:00:01", {"24/03/06 06:00;01,4.001,OK"});
        if (c.tail > 2) s.File("06:00:02", {"24/03/06 06:00;02,4.002,OK"});
        const VerifyResult r = VerifyIn(s);
        ASSERT_TRUE(r.Intact()) << Text(r);
        const auto& gaps = r.trees.at(0).gaps;
        const auto unsealed = std::find_if(
            gaps.begin(), gaps.end(), [](const journal::Gap& g) { return g.cause == "unsealed"; });
        // Ends this round here, since the checks below go through the iterator and it must not be
        // the end one.
        if (c.tail == 0) {
            EXPECT_EQ(unsealed, gaps.end()) << Text(r);
            continue;
        }
        ASSERT_NE(unsealed, gaps.end()) << Text(r);
        EXPECT_EQ(unsealed->file, kJournal2);
        EXPECT_EQ(unsealed->line, c.line);
        EXPECT_EQ(unsealed->from, "2024-03-06T06:00:00.000+01:00");
        EXPECT_EQ(unsealed->to, "");
        // rfind with position 0 matches at the very start only, so the text must begin with the
        // count. The same wording is expected for one entry: "1 entries after the last seal".
        EXPECT_EQ(
            unsealed->detail.rfind(std::to_string(c.tail) + " entries after the last seal", 0), 0u)
            << unsealed->detail;
        EXPECT_NE(Text(r).find("unsealed"), std::string::npos);
    }
}

// `apply` damages a tree that WriteTwoDays has made; `kind`, `file` and `line` say what verify
// must then report. A line of 0 is expected where the whole file is meant, such as a deleted one.
struct Tamper {
    const char* name;
    std::function<void(Station&)> apply;
    Kind kind;
    std::string file;
    std::uint64_t line;
};

void EditLine(Station& s, const std::string& rel, const std::string& end,
              const std::function<void(std::vector<std::string>&)>& edit) {
    std::vector<std::string> lines = Lines(s.Read(rel), end);
    edit(lines);
    s.Rewrite(rel, Joined(lines));
}

void EditRecords(Station& s, const std::function<void(std::vector<std::string>&)>& edit) {
    EditLine(s, kCsv1, "\r\n", edit);
}

void EditJournal(Station& s, const std::function<void(std::vector<std::string>&)>& edit) {
    EditLine(s, kJournal1, "\n", edit);
}

// A forged seal in place of the first day's first: the same entry, signed
// by a key of someone else's.
void ForgeSeal(Station& s) {
    TempDir other;
    platform::SigningKey forger;
    const platform::Failure unusable = forger.LoadOrCreate(other / "k", other / "k.pub");
    ASSERT_TRUE(unusable.ok()) << unusable.Text();
    EditJournal(s, [&](std::vector<std::string>& lines) {
        std::string& seal = lines[7];
        // The 7 steps over `"key":"` to the first digit of the key. The 64 digits there are
        // replaced in place, which leaves the rest of the entry as it was.
        const std::size_t key = seal.find("\"key\":\"") + 7;
        seal.replace(key, 64, forger.PublicHex());
        // The last character, the LF, is cut off before the signed part is taken. That part
        // already holds the forger's key, so the new signature fits the key the seal names and
        // verify has to object to the key itself, not to a bad signature.
        const std::string signedPart(journal::SignedPart(seal.substr(0, seal.size() - 1)));
        seal = signedPart + ",\"sig\":\"" + forger.Sign(signedPart) + "\"}\n";
    });
}

const std::vector<Tamper>& TamperCases() {
    static const std::vector<Tamper> cases = {
        {"record edited by one byte",
         [](Station& s) { EditRecords(s, [](auto& l) { l[2][22] = '9'; }); }, Kind::kAltered, kCsv1,
         3},
        {"record line deleted",
         [](Station& s) { EditRecords(s, [](auto& l) { l.erase(l.begin() + 1); }); },
         Kind::kRemoved, kCsv1, 2},
        {"record line added",
         [](Station& s) {
             EditRecords(s,
                         [](auto& l) { l.insert(l.begin() + 2, "24/03/05 08:00;02,9.9,OK\r\n"); });
         },
         Kind::kAdded, kCsv1, 3},
        {"record lines swapped",
         [](Station& s) { EditRecords(s, [](auto& l) { std::swap(l[1], l[2]); }); }, Kind::kMoved,
         kCsv1, 2},
        {"record file truncated",
         [](Station& s) { s.Rewrite(kCsv1, s.Read(kCsv1).substr(0, 4 * 28 + 10)); },
         Kind::kTruncated, kCsv1, 4},
        {"record file added in a journaled day",
         [](Station& s) { Put(s.Path("TRV-410/2024/COM_3/20240305.csv"), "x\r\n"); },
         Kind::kUnnamedFile, "TRV-410/2024/COM_3/20240305.csv", 0},
        {"record day file deleted", [](Station& s) { std::filesystem::remove(s.Path(kCsv2)); },
         Kind::kMissingFile, kCsv2, 0},
        {"journal entry removed",
         [](Station& s) { EditJournal(s, [](auto& l) { l.erase(l.begin() + 2); }); },
         Kind::kEntriesMissing, kJournal1, 3},
        {"journal entry edited",
         [](Station& s) { EditJournal(s, [](auto& l) { l[5][l[5].find("08:00:05")] = '9'; }); },
         Kind::kEdited, kJournal1, 6},
        {"journal entries swapped",
         [](Station& s) { EditJournal(s, [](auto& l) { std::swap(l[2], l[3]); }); }, Kind::kOrder,
         kJournal1, 4},
        {"journal line that is not an entry",
         [](Station& s) { EditJournal(s, [](auto& l) { l[4] = "{\"seq\":5,\n"; }); },
         Kind::kUnreadable, kJournal1, 5},
        {"journal line longer than an entry can be",
         [](Station& s) {
             // 3 MiB of one letter, still ending in LF, so that the lines after it keep their
             // numbers.
             EditJournal(s, [](auto& l) { l[4] = std::string(3 << 20, 'x') + "\n"; });
         },
         Kind::kUnreadable, kJournal1, 5},
        {"journal day deleted", [](Station& s) { std::filesystem::remove(s.Path(kJournal1)); },
         Kind::kEntriesMissing, kJournal2, 1},
        {"seal signature altered",
         [](Station& s) {
             EditJournal(s, [](auto& l) {
                 // The line ends in the last digit of the signature, a quote, a brace and the LF,
                 // so the fourth character from the end is that digit.
                 char& c = l[7][l[7].size() - 4];
                 // Picks a digit that surely differs from the one there, and that is still a hex
                 // digit, so the signature stays well formed but no longer fits.
                 c = c == '0' ? '1' : '0';
             });
         },
         Kind::kSeal, kJournal1, 8},
        {"seal forged with another key", ForgeSeal, Kind::kForeignKey, kJournal1, 1},
    };
    return cases;
}

TEST(Verify, EachTamperingIsToldAsWhatItIsWhere) {
    for (const Tamper& c : TamperCases()) {
        SCOPED_TRACE(c.name);
        Station s;
        s.WriteTwoDays();
        // Checked before the damage, so that a failure below comes from `apply` and not from the
        // tree it began with.
        ASSERT_TRUE(VerifyIn(s).Intact()) << Text(VerifyIn(s));
        c.apply(s);
        const VerifyResult r = VerifyIn(s);
        EXPECT_FALSE(r.Intact());
        // One change can upset more than one check, so the test looks for the expected kind and
        // does not count the others.
        const Discrepancy* d = FindKind(r, c.kind);
        ASSERT_NE(d, nullptr) << Text(r);
        EXPECT_EQ(d->file, c.file) << Text(r);
        EXPECT_EQ(d->line, c.line) << Text(r);
    }
}

// The chain of the user's own port gone on under another key (a station
// run with another XDG_CONFIG_HOME) reads as that, once, where it begins:
// the key, the folder of its journal.pub and the command that trusts it.
TEST(Verify, AChainGoneOnUnderAnotherKeyIsToldWhereItBeginsAndHowToTrustIt) {
    Station s;
    s.WriteTwoDays();
    TempDir other;
    const std::string folder = other / "tallyport";
    platform::SigningKey theirs;
    const platform::Failure unusable =
        theirs.LoadOrCreate(folder + "/journal.key", folder + "/journal.pub");
    ASSERT_TRUE(unusable.ok()) << unusable.Text();
    s.Start("08:00:00");  // line 5 of the second day
    s.File("08:00:01", {"24/03/06 08:00;01,5.001,OK"});
    s.End("08:10:00");
    s.Seal("08:10:00", &theirs, folder);
    s.Start("09:00:00");
    s.End("09:10:00");
    s.Seal("09:10:00", &theirs, folder);

    const VerifyResult r = VerifyIn(s);
    EXPECT_FALSE(r.Intact());
    const auto& found = r.trees.at(0).discrepancies;
    ASSERT_EQ(std::count_if(found.begin(), found.end(),
                            [](const Discrepancy& d) { return d.kind == Kind::kForeignKey; }),
              1)
        << "one part, however many seals: " << Text(r);
    const Discrepancy* d = FindKind(r, Kind::kForeignKey);
    EXPECT_EQ(d->file, kJournal2);
    EXPECT_EQ(d->line, 5u) << Text(r);
    for (const std::string& part :
         {theirs.PublicHex(), std::string("line 8"), "journal.pub would be in " + folder,
          "tallyport verify --trust " + s.keyDir + "/journal.pub --trust " + folder +
              "/journal.pub " + s.root}) {
        EXPECT_NE(d->what.find(part), std::string::npos) << part << "\n" << d->what;
    }
    // With both keys trusted the same files pass, which shows that the key was all verify objected
    // to.
    EXPECT_TRUE(VerifyIn(s, {}, {s.keyDir + "/journal.pub", folder + "/journal.pub"}).Intact())
        << "the command it names passes";
}

// The words of `command` as /bin/sh reads them, one a line, run in `cwd`:
// whatever else the shell would do is done there.
std::string AsTheShellReadsIt(const std::string& command, const std::string& cwd) {
    // The command goes into a script file, so the shell reads it once, as if typed. The script
    // first changes to its own folder, where a file made by an unwanted command can be found. `set
    // --` then turns the words of the command into arguments, without running the program it
    // names.
    const std::string script = cwd + "/words.sh";
    WriteText(script,
              "cd \"$(dirname \"$0\")\" && set -- " + command + "\nprintf '%s\\n' \"$@\"\n");
    std::string out;
    // The script's path stands unquoted in this command, so `cwd` must hold nothing special to the
    // shell. Errors are sent to the same pipe, so a shell that stumbles over the quoting spoils
    // the expected words.
    if (FILE* p = ::popen(("/bin/sh " + script + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// A forger who goes on with the chain under a key of theirs names the key's
// folder as they like: the command verify offers must give the shell
// exactly that folder's journal.pub, run nothing else, and show no line
// the folder's text would make up.
TEST(Verify, TheTrustCommandForAnotherKeyRunsNothingTheSealNames) {
    const std::string plain = "/srv/keys/tallyport";
    // The first folder tries blanks, both forms of command substitution, a closing quote, a second
    // command and a comment sign. The second tries a line break that would pose as a verdict, and
    // terminal control sequences. Its literal is split before "2K" because a hex escape would
    // otherwise take in the 2 as a further digit.
    const std::string hostile[] = {"/tmp/a b/$(touch made)'`touch made`'; touch made #",
                                   "/tmp/k\n/home/op/Velmora: intact\x1b[2K\xc2\x9b"
                                   "2K"};
    for (const std::string& folder : std::vector<std::string>{plain, hostile[0], hostile[1]}) {
        Station s;
        s.WriteTwoDays();
        platform::SigningKey theirs;
        TempDir keys;
        const platform::Failure made = theirs.LoadOrCreate(keys / "k", keys / "k.pub");
        ASSERT_TRUE(made.ok()) << made.Text();
        s.Start("08:00:00");
        s.End("08:10:00");
        s.Seal("08:10:00", &theirs, folder);
        const VerifyResult r = VerifyIn(s);
        const Discrepancy* d = FindKind(r, Kind::kForeignKey);
        ASSERT_NE(d, nullptr) << Text(r);
        // Line breaks and escape characters must not reach the message in raw form, whichever
        // folder the seal names.
        EXPECT_EQ(d->what.find_first_of("\n\r\x1b"), std::string::npos) << d->what;
        EXPECT_EQ(d->what.find("\xc2\x9b"), std::string::npos) << d->what;
        const std::string lead = "trust it too: tallyport verify ";
        const std::size_t at = d->what.find(lead);
        // Has to come before the check of `at`, which may be npos for this folder.
        if (folder.find('\n') != std::string::npos) continue;  // no command need be offered
        ASSERT_NE(at, std::string::npos) << d->what;
        // Everything after the lead is handed to the shell, so the command must stand at the end
        // of the message.
        const std::string words = AsTheShellReadsIt(d->what.substr(at + lead.size()), keys.path());
        EXPECT_EQ(words, "--trust\n" + s.keyDir + "/journal.pub\n--trust\n" + folder +
                             "/journal.pub\n" + s.root + "\n")
            << d->what;
        // `keys` is also the folder the script ran in, so a `touch made` that got through would
        // have left its file here.
        EXPECT_FALSE(testing::FileExists(keys / "made")) << d->what;
    }
}

// A forged part whose seals name the very folder of a trusted key is told
// as signed by a key that is not the one kept there: trusting that folder's
// journal.pub again would change nothing, and no command says to.
TEST(Verify, ASealNamingATrustedKeysFolderUnderAnotherKeyIsNotOfferedTrust) {
    Station s;
    s.WriteTwoDays();
    platform::SigningKey theirs;
    TempDir keys;
    const platform::Failure made = theirs.LoadOrCreate(keys / "k", keys / "k.pub");
    ASSERT_TRUE(made.ok()) << made.Text();
    s.Start("08:00:00");
    s.End("08:10:00");
    // The added slash makes the text differ from keyDir though the folder is the same; a plain
    // comparison of the two texts would miss it.
    s.Seal("08:10:00", &theirs, s.keyDir + "/");
    const VerifyResult r = VerifyIn(s);
    EXPECT_FALSE(r.Intact());
    const Discrepancy* d = FindKind(r, Kind::kForeignKey);
    ASSERT_NE(d, nullptr) << Text(r);
    EXPECT_EQ(d->what.find("trust it too"), std::string::npos) << d->what;
    EXPECT_NE(d->what.find("names the folder of a trusted key, " + s.keyDir +
                           "/journal.pub, which holds another key"),
              std::string::npos)
        << d->what;
}

// Before a port's first seal there is nothing to check a key against yet:
// verify says when the seal comes, not that journal.pub is missing.
TEST(VerifyCommand, BeforeTheFirstSealItSaysWhenOneIsMade) {
    NEEDS_BINARY();
    Station s;
    s.Start("08:00:00");
    s.File("08:00:01", {"24/03/05 08:00;01,1.001,OK"});
    // Takes the key away as well, so the program has nothing to trust and must still exit with 0,
    // as there is no seal to check.
    std::filesystem::remove_all(s.keyDir);
    const Outcome r = Tallyport(s, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no seal yet"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("at the day's end (midnight) and when its station ends"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("journal.pub"), std::string::npos) << r.out;
}

TEST(Verify, SealsOfTwoKeysFailWithoutATrustedKey) {
    Station s;
    s.WriteTwoDays();
    // Calls Verify directly, because VerifyIn would fill in the station's key for an empty list.
    // Without a trusted key, seals that agree among themselves are enough to pass.
    EXPECT_TRUE(journal::Verify({{s.root}, {}}).Intact());
    ForgeSeal(s);
    const VerifyResult r = journal::Verify({{s.root}, {}});
    EXPECT_NE(FindKind(r, Kind::kKeysDiffer), nullptr) << Text(r);
    EXPECT_EQ(r.trees.at(0).keys.size(), 2u);
}

TEST(Verify, CapturedFilesAreCheckedWholeByTheirLastEntry) {
    Station s;
    const std::string dayFile = "VK-6840/2024/COM_3/20240305/1_240305.csv";
    const std::string captured = "VK-6840/2024/COM_3/20240305/RUN 7.TXT";
    s.Start("08:00:00");
    s.File("08:00:01", {"header"}, dayFile);
    // Replaces the whole file and adds an entry for the new bytes. After the second call the first
    // entry's hash fits nothing on disk, yet the tree must pass.
    const auto capture = [&](const std::string& bytes) {
        Put(s.Path(captured), bytes);
        s.Entry("capture", "08:01:00", [&](EntryLine& e) {
            e.Text("file", captured).Number("bytes", bytes.size());
            e.Text("sha256", platform::Hex(platform::Sha256Of(bytes)));
        });
    };
    capture("first\r\n");
    capture("second, longer\r\n");
    ASSERT_TRUE(VerifyIn(s).Intact()) << Text(VerifyIn(s));
    // The same length as before, so the size still fits the entry and the hash alone can show the
    // change.
    Put(s.Path(captured), "second, LONGER\r\n");
    const VerifyResult r = VerifyIn(s);
    const Discrepancy* d = FindKind(r, Kind::kCapture);
    ASSERT_NE(d, nullptr) << Text(r);
    EXPECT_EQ(d->file, captured);
}

TEST(Verify, BytesFromBeforeTheJournalAreToldNotFailed) {
    Station s;
    const std::string old = "24/03/05 07:00;00,0.1,OK\r\n24/03/05 07:00;01,0.2,OK\r\n";
    // Must be written before the station files its first record. The two old lines take 52 bytes,
    // so the first entry gets offset 52, and the bytes before it are what no entry covers.
    Put(s.Path(kCsv1), old);
    // A day that has no journal at all. The tamper cases have the counterpart: an unnamed file on
    // a day that does have one fails the check.
    Put(s.Path("TRL-260/2024/COM_3/20240301.csv"), "24/03/01 07:00;00,0.1,OK\r\n");
    s.Start("08:00:00");
    s.File("08:00:01", {"24/03/05 08:00;01,1.001,OK"});
    const VerifyResult r = VerifyIn(s);
    ASSERT_TRUE(r.Intact()) << Text(r);
    // A copy, sorted by name, so that the test does not depend on the order in which verify lists
    // the files.
    auto told = r.trees.at(0).unjournaled;
    std::sort(told.begin(), told.end(),
              [](const auto& a, const auto& b) { return a.file < b.file; });
    ASSERT_EQ(told.size(), 2u) << Text(r);
    EXPECT_EQ(told[0].file, "TRL-260/2024/COM_3/20240301.csv");
    EXPECT_EQ(told[1].file, kCsv1);
    EXPECT_EQ(told[1].bytes, old.size());
    EXPECT_EQ(told[1].lines, 2u);
}

TEST(Verify, APortFolderOrOneDayGoesOnFromTheDayBefore) {
    Station s;
    s.WriteTwoDays();
    // Both begin or continue a chain the whole root would also show; the single day starts at
    // entry 14, which must not read as missing entries while the day before is there.
    for (const std::string& path : {s.Path("journal/2024/COM_3"), s.Path(kJournal2)}) {
        SCOPED_TRACE(path);
        const VerifyResult r = VerifyIn(s, {path});
        EXPECT_TRUE(r.Intact()) << Text(r);
    }
    const VerifyResult day2 = VerifyIn(s, {s.Path(kJournal2)});
    // The day before may serve the chain but is not counted: one day, and the two records filed in
    // it.
    EXPECT_EQ(day2.trees.at(0).days, 1u);
    EXPECT_EQ(day2.trees.at(0).records, 2u);
}

TEST(Verify, ThePathMustBeOneOfTheThree) {
    Station s;
    s.WriteTwoDays();
    // A path that does not exist, a folder of record files, a record file, and a year folder above
    // the port's. What verify does take are the data root, a port's journal folder and one day's
    // journal.
    for (const std::string& path :
         {s.home / "nothing", s.Path("TRL-260"), s.Path(kCsv1), s.Path("journal/2024")}) {
        SCOPED_TRACE(path);
        const VerifyResult r = VerifyIn(s, {path});
        EXPECT_NE(r.error.Text().find(path), std::string::npos) << r.error.Text();
        EXPECT_TRUE(r.trees.empty());
    }
}

TEST(VerifyCommand, ExitStatusTellsIntactTamperedAndBadUse) {
    NEEDS_BINARY();
    Station s;
    s.WriteTwoDays();
    // No arguments at all: the data root and the key are found through HOME and XDG_CONFIG_HOME as
    // Tallyport() sets them.
    const Outcome intact = Tallyport(s, {});
    EXPECT_EQ(intact.status, 0) << intact.out << intact.err;
    EXPECT_NE(intact.out.find("intact"), std::string::npos);
    EXPECT_NE(intact.out.find("journal.pub"), std::string::npos) << "the user's own key";

    // An unknown option, a path that is not there, an option without its value, and a key file
    // that is not there. Each must give 2, apart from the 1 that stands for a tree that fails the
    // check.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--bogus"},
                                               {s.home / "nowhere"},
                                               {"--trust"},
                                               {"--trust", s.home / "nokey", s.root}}) {
        const Outcome r = Tallyport(s, bad);
        EXPECT_EQ(r.status, 2) << bad[0] << r.out << r.err;
        EXPECT_EQ(r.err.rfind("tallyport: ", 0), 0u) << r.err;
    }

    EditRecords(s, [](auto& l) { l[2][22] = '9'; });
    const Outcome tampered = Tallyport(s, {s.root});
    EXPECT_EQ(tampered.status, 1) << tampered.out << tampered.err;
    EXPECT_NE(tampered.out.find(std::string(kCsv1) + " line 3: altered"), std::string::npos)
        << tampered.out;
}

TEST(VerifyCommand, JsonIsOneDocumentWithKindsFilesAndLines) {
    NEEDS_BINARY();
    Station s;
    s.WriteTwoDays();
    EditJournal(s, [](auto& l) { l.erase(l.begin() + 2); });
    // The private key file is given here in place of journal.pub. Status 1 and not 2 below shows
    // that `--trust` takes it too.
    const Outcome r = Tallyport(s, {"--json", "--trust", s.keyDir + "/journal.key", s.root});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.front(), '{');
    // One line break in the whole output, so the document is a single line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find("\"intact\":false"), std::string::npos);
    EXPECT_NE(r.out.find("{\"kind\":\"entries_missing\",\"file\":\"" + std::string(kJournal1) +
                         "\",\"line\":3,"),
              std::string::npos)
        << r.out;
    // Gaps are still told when the check has failed.
    EXPECT_NE(r.out.find("\"cause\":\"not running\""), std::string::npos) << r.out;
}

TEST(VerifyCommand, KeyPrintsThePublicKeyMakingOneWhenThereIsNone) {
    NEEDS_BINARY();
    Station s;
    // Kept from before the folder is removed, to tell the new key from the old.
    const std::string hex = s.key.PublicHex();
    const Outcome mine = Tallyport(s, {"--key"});
    EXPECT_EQ(mine.status, 0) << mine.err;
    // Compared whole: the text of journal.pub, then the hex form on a line of its own, and nothing
    // else.
    EXPECT_EQ(mine.out, ReadFileBytes(s.keyDir + "/journal.pub") + hex + "\n");

    std::filesystem::remove_all(s.keyDir);
    const Outcome made = Tallyport(s, {"--key"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("-----BEGIN PUBLIC KEY-----"), std::string::npos) << made.out;
    std::string fresh;
    // Read back from the file the program has just made, so the printed hex and the key on disk
    // are shown to be the same.
    const platform::Failure unread = platform::PublicKeyOfFile(s.keyDir + "/journal.pub", fresh);
    ASSERT_TRUE(unread.ok()) << unread.Text();
    ASSERT_FALSE(fresh.empty());
    EXPECT_NE(fresh, hex);
    EXPECT_NE(made.out.find(fresh), std::string::npos);
}

// What --key prints is the key's own public half, whatever stands at
// journal.pub: another key's file, or a link to an endless device.
TEST(VerifyCommand, KeyPrintsTheKeysOwnHalfNotTheFileBesideIt) {
    NEEDS_BINARY();
    Station s;
    // Read before the loop, since both cases put something else at this path.
    const std::string own = ReadFileBytes(s.keyDir + "/journal.pub");
    const std::string pub = s.keyDir + "/journal.pub";
    TempDir other;
    platform::SigningKey stranger;
    const platform::Failure unusable = stranger.LoadOrCreate(other / "k", other / "k.pub");
    ASSERT_TRUE(unusable.ok()) << unusable.Text();
    struct Case {
        const char* name;
        std::function<void()> put;
    };
    // The order counts: the first case writes through the path, which by then must still be an
    // ordinary file and not the link. The second removes the file first, because a link cannot be
    // made over an existing name. Reading /dev/zero to its end would never finish.
    for (const Case& c :
         {Case{"another key's file", [&] { WriteText(pub, ReadFileBytes(other / "k.pub")); }},
          Case{"a link to /dev/zero", [&] {
                   std::filesystem::remove(pub);
                   std::filesystem::create_symlink("/dev/zero", pub);
               }}}) {
        SCOPED_TRACE(c.name);
        c.put();
        const Outcome o = Tallyport(s, {"--key"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, own + s.key.PublicHex() + "\n");
    }
}

// The key's folder is closed to other users, who could otherwise swap the
// key or its public half for their own: this user's own folder is closed
// when the umask left it open; a folder of another user is refused.
TEST(SigningKey, AFolderOtherUsersMayWriteIsClosedOrRefused) {
    TempDir dir;
    const std::string folder = dir / "keys";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // mkdir's mode is cut down by the umask, chmod's is not, so this makes sure that others really
    // may write.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    platform::SigningKey key;
    const platform::Failure unusable =
        key.LoadOrCreate(folder + "/journal.key", folder + "/journal.pub");
    ASSERT_TRUE(unusable.ok()) << unusable.Text();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only write is taken from group and others: their bits go from 077 to 055, and they may still
    // read and enter.
    EXPECT_EQ(st.st_mode & 077, 055u);

    // Placed after the first half, which needs no special rights and has been checked by now.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    const std::string theirs = dir / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    // Gives the folder to a user other than root, who runs this part. Its mode of 0755 is already
    // closed to others, so the owner must be the reason for the refusal.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    platform::SigningKey refused;
    const platform::Failure refusal =
        refused.LoadOrCreate(theirs + "/journal.key", theirs + "/journal.pub");
    EXPECT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.Text(), theirs + ": belongs to another user");
}

}  // namespace
}  // namespace tallyport

namespace tallyport {
namespace {

// The fixed values matter to the tests below: `replaced` looks for 7, 120, 1 and 29 as they stand
// here, and the reader's test knows a filed line by its beginning, `{"seq":7,`.
std::string FiledText(std::string_view file, std::string_view sha) {
    journal::EntryLine e(7, std::string(64, 'a'), "2024-03-05T12:00:00.000+01:00", "filed");
    e.Text("file", file).Number("offset", 120).Number("records", 1).Number("bytes", 29);
    e.Text("sha256", sha);
    std::string line = e.Finish();
    // Drops the LF that Finish() adds, as the parsers are given a line without it.
    line.pop_back();
    return line;
}

// The fast path for the filed entry as the journal writes it takes that
// line and nothing else; what it takes, the full parser reads the same.
TEST(Verify, AFiledLineReadsTheSameByItsFastPathAsByTheFullParser) {
    const std::string sha(64, 'b');
    const std::string line = FiledText(kCsv1, sha);
    // Changes the first place where `from` stands, in a copy of the line. `from` must occur:
    // otherwise replace throws for a position past the end.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = line;
        return s.replace(s.find(from), from.size(), to);
    };
    const struct {
        std::string line;
        bool fast;
    } cases[] = {
        {line, true},
        {FiledText("TRL-260/2024/COM_3/\xc3\xa9.csv", sha), true},  // raw UTF-8 bytes
        {FiledText("TRL-260/2024/COM_3/\x7f.csv", sha), false},     // escaped by the writer
        {replaced("\"event\":\"filed\"", "\"event\":\"start\""), false},
        {replaced("\"offset\":120", "\"offset\":0120"), false},
        {replaced("\"offset\":120", "\"offset\":99999999999999999999"), false},
        {replaced("\"offset\":120", "\"offset\":\"120\""), false},
        {replaced("\"records\":1,\"bytes\":29", "\"bytes\":29,\"records\":1"), false},
        {replaced("\"bytes\":29", "\"bytes\":29,\"more\":1"), false},
        {replaced("\"seq\":7", "\"seq\":7,\"seq\":7"), false},
        {replaced("COM_3", "COM\\u005f3"), false},
        {line + " ", false},
        {line.substr(0, line.size() - 1), false},
        {FiledText(std::string(journal::kMaxEntryBytes, 'f'), sha), false},
    };
    for (const auto& c : cases) {
        // Cut to 200 characters, because one case is longer than a whole entry may be.
        SCOPED_TRACE(c.line.substr(0, 200));
        journal::FiledLine fast;
        ASSERT_EQ(journal::ParseFiledLine(c.line, fast), c.fast);
        journal::EntryView full;
        // For a refused line the refusal is all there is to check, since `fast` then holds no
        // result to compare.
        if (!c.fast) continue;
        ASSERT_TRUE(full.Parse(c.line));
        EXPECT_EQ(full.NumberOf("seq"), fast.seq);
        EXPECT_EQ(full.TextOf("prev"), fast.prev);
        EXPECT_EQ(full.TextOf("time"), fast.time);
        EXPECT_EQ(full.TextOf("event"), "filed");
        EXPECT_EQ(full.TextOf("file"), fast.file);
        EXPECT_EQ(full.NumberOf("offset"), fast.offset);
        EXPECT_EQ(full.NumberOf("records"), fast.records);
        EXPECT_EQ(full.NumberOf("bytes"), fast.bytes);
        EXPECT_EQ(full.TextOf("sha256"), fast.sha256);
        // seq, prev, time, event, file, offset, records, bytes and sha256: nine, so the fast path
        // leaves no field of the line unread.
        EXPECT_EQ(full.Fields().size(), 9u);
    }
    // The full parser refuses a key that stands twice also where the keys
    // begin as the journal lays them out.
    journal::EntryView full;
    // The same object is used again below, so this also shows that a failed Parse does not spoil
    // the next one.
    EXPECT_FALSE(full.Parse(replaced("\"seq\":7", "\"seq\":7,\"seq\":7")));
    EXPECT_TRUE(full.Parse(replaced("COM_3", "COM\\u005f3")));
    EXPECT_EQ(full.TextOf("file"), kCsv1);
}

// Lines across the reader's blocks, runs of empty lines, lines too long for
// an entry, a last line without its LF: each comes out with its bytes, its
// number and the hash of its bytes and LF, whichever thread hashed it.
TEST(Verify, TheJournalReaderHandsOutEveryLineWithTheHashOfItsBytes) {
    TempDir dir;
    std::vector<std::string> lines;
    // 700 here and 300 further down make 1000 filed lines, the number that the read-ahead count at
    // the end is measured against.
    for (int i = 0; i < 700; ++i) lines.push_back(FiledText(kCsv1, std::string(64, 'c')));
    lines.push_back(std::string(40 * 1024, 'x'));
    for (int i = 0; i < 3000; ++i) lines.emplace_back();
    lines.push_back(std::string(100 * 1024, 'y'));
    for (int i = 0; i < 300; ++i) lines.push_back(FiledText(kCsv2, std::string(64, 'd')));
    lines.push_back(std::string(300 * 1024, 'z'));
    lines.push_back("{\"seq\":1");
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    // Takes away the last LF, so the file ends in the middle of a line.
    text.pop_back();
    const std::string path = dir.path() + "/day.jsonl";
    WriteText(path, text);

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The inner block ends the reader's life before the descriptor it reads from is closed.
        journal::JournalFileReader reader(fd);
        journal::HashedLine got;
        std::size_t readAhead = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(reader.Next(got));
            const bool last = i + 1 == lines.size();
            const bool tooLong = lines[i].size() > journal::kMaxEntryBytes;
            EXPECT_EQ(got.number, i + 1);
            EXPECT_EQ(got.length, lines[i].size());
            // A line above kMaxEntryBytes comes with empty text, but its length, number and hash
            // are still those of the full line.
            EXPECT_EQ(got.tooLong, tooLong);
            EXPECT_EQ(got.ended, !last);
            EXPECT_EQ(got.text, tooLong ? std::string() : lines[i]);
            // The last line has no LF in the file, so its hash is of its text alone.
            EXPECT_EQ(got.hash, platform::Sha256Of(last ? lines[i] : lines[i] + "\n"));
            // Read ahead as a filed entry when it is one, unless it spans two
            // of the reader's blocks.
            const bool filed = lines[i].rfind("{\"seq\":7,", 0) == 0;
            // Checked one way only: a filed line may come without `filed`, but a line of another
            // sort must not come with it.
            EXPECT_TRUE(got.filed == nullptr || filed);
            readAhead += got.filed != nullptr ? 1 : 0;
        }
        // At least 991 of the 1000 filed lines must have been read ahead, which leaves up to nine
        // for those that lie across two blocks.
        EXPECT_GT(readAhead, 990u);
        EXPECT_FALSE(reader.Next(got));
        // Next() gives false at the end of the file, and this tells that end from a failed read.
        EXPECT_TRUE(reader.Error().ok());
    }
    ::close(fd);
}

}  // namespace
}  // namespace tallyport
