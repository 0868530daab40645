// The station's journal: every write of records accounted for, every event
// on the chain, the chain unbroken across wake-ups, days, restarts, port
// changes and a full disk, and sealed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/entry.h"
#include "journal/journal.h"
#include "journal/journal_walk.h"
#include "platform/crypto.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs.h"

namespace tallyport {
namespace {

using testing::ReadFileBytes;
using testing::StationRig;

struct JournalLine {
    std::string path;
    std::string bytes;  // with its LF
    journal::Entry entry;
};

// Every entry of port `port`'s journal, in the order of its day files.
std::vector<JournalLine> ReadJournal(const std::string& root, int port) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/journal", ec)) {
        const std::string path = e.path().string();
        if (path.find("/COM_" + std::to_string(port) + "/") != std::string::npos &&
            e.path().extension() == ".jsonl") {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<JournalLine> lines;
    for (const std::string& f : files) {
        const std::string text = ReadFileBytes(f);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t lf = text.find('\n', at);
            const std::string bytes = text.substr(at, lf - at + 1);
            const auto entry =
                journal::ParseEntry(std::string_view(bytes).substr(0, bytes.size() - 1));
            EXPECT_TRUE(entry.has_value()) << bytes;
            lines.push_back({f, bytes, entry.value_or(journal::Entry{})});
            at = lf + 1;
        }
    }
    return lines;
}

std::vector<std::string> Events(const std::vector<JournalLine>& lines) {
    std::vector<std::string> events;
    for (const JournalLine& l : lines) events.push_back(l.entry.TextOf("event"));
    return events;
}

// Each entry numbered one past the one before and chained to its bytes.
void ExpectChainHolds(const std::vector<JournalLine>& lines) {
    std::string prev = journal::kChainStart;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].entry.NumberOf("seq"), i + 1) << lines[i].bytes;
        EXPECT_EQ(lines[i].entry.TextOf("prev"), prev) << lines[i].bytes;
        prev = platform::Hex(platform::Sha256Of(lines[i].bytes));
    }
}

// The bytes each `filed` entry names are in its file, and nothing else is.
void ExpectFiledCoverTheFiles(const std::string& root, const std::vector<JournalLine>& lines) {
    std::vector<std::string> files;
    std::vector<std::uint64_t> ends;
    for (const JournalLine& l : lines) {
        if (l.entry.TextOf("event") != "filed") continue;
        const std::string file = l.entry.TextOf("file");
        const std::string bytes = ReadFileBytes(root + "/" + file);
        const std::uint64_t offset = l.entry.NumberOf("offset");
        const std::uint64_t size = l.entry.NumberOf("bytes");
        ASSERT_LE(offset + size, bytes.size()) << l.bytes;
        EXPECT_EQ(platform::Hex(platform::Sha256Of(bytes.substr(offset, size))),
                  l.entry.TextOf("sha256"))
            << l.bytes;
        const auto known = std::find(files.begin(), files.end(), file);
        if (known == files.end()) {
            EXPECT_EQ(offset, 0u) << "the file's first write: " << l.bytes;
            files.push_back(file);
            ends.push_back(offset + size);
        } else {
            std::uint64_t& end = ends[known - files.begin()];
            EXPECT_EQ(offset, end) << "a write that does not follow the one before: " << l.bytes;
            end = offset + size;
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(ReadFileBytes(root + "/" + files[i]).size(), ends[i]) << files[i];
    }
}

void ExpectSealsVerify(const StationRig& rig, const std::vector<JournalLine>& lines) {
    std::string key;
    const platform::Failure unread = platform::PublicKeyOfFile(rig.dir / "config/journal.pub", key);
    ASSERT_TRUE(unread.ok()) << unread.Text();
    ASSERT_FALSE(key.empty());
    for (const JournalLine& l : lines) {
        if (l.entry.TextOf("event") != "seal") continue;
        EXPECT_EQ(l.entry.TextOf("key"), key);
        const std::string_view line(l.bytes.data(), l.bytes.size() - 1);
        EXPECT_TRUE(
            platform::VerifySignature(key, journal::SignedPart(line), l.entry.TextOf("sig")))
            << l.bytes;
    }
}

// Starts the rig's station in `slot` on the port and model it was made
// with: the settings file says them, since a start reads it.
bool Start(StationRig& rig, int slot, int port = 3) {
    const std::string key = "DISP" + std::to_string(slot + 1);
    testing::WriteText(rig.dir / "config/KORVAL.ini",
                       "[COM No]\n" + key + "=" + std::to_string(port) + "\n[MODEL No]\n" + key +
                           "=" + std::to_string(rig.station->Model()) + "\n");
    return rig.station->Start(slot);
}

TEST(Journal, AStationsLifeIsChainedAccountedForAndSealed) {
    StationRig rig(1);  // model 2: a line starting with a space is refused
    ASSERT_TRUE(Start(rig, 0));
    for (const char* line : {"1.5", "2.5", " 9", "3.5"}) rig.station->TakeLine(line);
    rig.station->EndWakeUp();
    rig.clock.now.second += 1;
    rig.station->FileRecord("4.5");
    rig.station->Close(true);

    const std::vector<JournalLine> lines = ReadJournal(rig.root(), 3);
    EXPECT_EQ(Events(lines), (std::vector<std::string>{"start", "unopened", "filed", "refused",
                                                       "filed", "end", "seal"}));
    ExpectChainHolds(lines);
    ExpectFiledCoverTheFiles(rig.root(), lines);
    ExpectSealsVerify(rig, lines);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].entry.NumberOf("slot"), 1u);
    EXPECT_EQ(lines[0].entry.NumberOf("model"), 2u);
    EXPECT_EQ(lines[2].entry.NumberOf("records"), 3u);
    EXPECT_EQ(lines[2].entry.TextOf("file"), "TRV-420/2024/COM_3/20240305.csv");
    EXPECT_EQ(lines[3].entry.TextOf("reason"), "refused by the model");
    EXPECT_EQ(lines[5].entry.TextOf("how"), "closed");
    EXPECT_EQ(lines[0].entry.TextOf("time"), "2024-03-05T14:07:09.000+00:00");
}

// journal.pub is there to check against from the first start on, not from
// the first seal; each seal names the folder its key is in.
TEST(Journal, TheKeyIsMadeAtTheFirstStartAndEachSealNamesItsFolder) {
    StationRig rig(0);
    const std::string pub = rig.dir / "config/journal.pub";
    ASSERT_FALSE(std::filesystem::exists(pub));
    ASSERT_TRUE(Start(rig, 0));
    EXPECT_TRUE(std::filesystem::exists(pub)) << "made when the station started";
    rig.station->FileRecord("1.5");
    rig.station->Close(true);
    const std::vector<JournalLine> lines = ReadJournal(rig.root(), 3);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().entry.TextOf("event"), "seal");
    EXPECT_EQ(lines.back().entry.TextOf("key_folder"), rig.dir / "config");
    ExpectSealsVerify(rig, lines);
}

// A key that cannot be used leaves the journal unsealed, and the message
// names the file once.
TEST(Journal, AnUnusableKeyIsNamedOnceInTheMessage) {
    StationRig rig(0);
    const std::string key = rig.dir / "config/journal.key";
    testing::WriteText(key, "not a key\n");
    ::chmod(key.c_str(), 0600);
    ASSERT_TRUE(Start(rig, 0));
    rig.station->FileRecord("1.5");
    rig.station->Close(true);
    EXPECT_NE(
        rig.host.said.find("the journal is not sealed: " + key + ": not an Ed25519 private key\n"),
        std::string::npos)
        << rig.host.said;
}

TEST(Journal, ADayEndsWithASealAndTheNextDayChainsOnToIt) {
    StationRig rig(0);
    rig.clock.now = {2031, 4, 7, 23, 59, 59};
    ASSERT_TRUE(Start(rig, 0));
    rig.station->FileRecord("1.5");
    rig.clock.now = {2031, 4, 8, 0, 0, 0};
    rig.station->FileRecord("2.5");
    rig.station->Close(true);

    const std::vector<JournalLine> lines = ReadJournal(rig.root(), 3);
    EXPECT_EQ(Events(lines), (std::vector<std::string>{"start", "unopened", "filed", "seal",
                                                       "filed", "end", "seal"}));
    ExpectChainHolds(lines);
    ExpectFiledCoverTheFiles(rig.root(), lines);
    ExpectSealsVerify(rig, lines);
    const std::string day = rig.root() + "/journal/2031/COM_3/";
    EXPECT_EQ(lines[3].path, day + "20310407.jsonl") << "the old day's last entry is its seal";
    EXPECT_EQ(lines[4].path, day + "20310408.jsonl");
}

// A walk told where each entry went, as the broker's publisher tells it,
// follows the journal across a day's end: it looks for a later day file
// only when an entry went into one.
TEST(Journal, AWalkToldWhereEachEntryWentFollowsItIntoTheNextDay) {
    StationRig rig(0);
    struct Follow : JournalSink {
        explicit Follow(const std::string& r) : root(r), walk(r, 3) {}
        void Written(int, const std::string& path, std::string_view) override {
            walk.Wrote(path.substr(root.size() + 1));
            tallyport::JournalLine line;
            while (walk.Next(line)) seqs.push_back(line.seq);
        }
        std::string root;
        JournalWalk walk;
        std::vector<std::uint64_t> seqs;
    } follow(rig.root());
    rig.journal->AddSink(follow);
    rig.clock.now = {2031, 4, 7, 23, 59, 59};
    ASSERT_TRUE(Start(rig, 0));
    rig.station->FileRecord("1.5");
    rig.clock.now = {2031, 4, 8, 0, 0, 0};
    rig.station->FileRecord("2.5");
    rig.station->Close(true);
    EXPECT_EQ(follow.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// A second station on the same data root, a restart, a port chosen: each
// port's chain goes on where it stood, and each stretch of it ends sealed.
TEST(Journal, RestartsAndPortChoicesContinueEachPortsChain) {
    StationRig first(0);
    ASSERT_TRUE(Start(first, 0));
    first.station->FileRecord("1.5");
    first.station->Close(true);

    StationRig again(0, 3, first.root());
    ASSERT_TRUE(Start(again, 1));
    again.station->FileRecord("2.5");
    again.station->SetPort(4);
    again.station->ReopenPort();
    again.station->FileRecord("3.5");
    again.station->Close(true);

    const std::vector<JournalLine> three = ReadJournal(first.root(), 3);
    EXPECT_EQ(Events(three),
              (std::vector<std::string>{"start", "unopened", "filed", "end", "seal", "start",
                                        "unopened", "filed", "chosen", "end", "seal"}));
    ExpectChainHolds(three);
    ExpectFiledCoverTheFiles(first.root(), three);
    EXPECT_EQ(three[9].entry.TextOf("how"), "port chosen");
    const std::vector<JournalLine> four = ReadJournal(first.root(), 4);
    EXPECT_EQ(Events(four),
              (std::vector<std::string>{"start", "chosen", "unopened", "filed", "end", "seal"}));
    ExpectChainHolds(four);
    EXPECT_EQ(four[1].entry.NumberOf("from"), 3u);
    EXPECT_EQ(four[1].entry.NumberOf("to"), 4u);
}

// A station whose port another station holds waits with its journal too:
// its entries follow the other's once that one has let go, never between.
TEST(Journal, AStationWaitingForAHeldPortWritesItsEntriesOnceTheOtherEnds) {
    StationRig holder(0);
    ASSERT_TRUE(Start(holder, 0));
    holder.station->FileRecord("1.5");

    StationRig waiting(0, 3, holder.root());
    ASSERT_TRUE(Start(waiting, 1));
    EXPECT_EQ(Events(ReadJournal(holder.root(), 3)),
              (std::vector<std::string>{"start", "unopened", "filed"}));

    holder.station->Close(true);
    waiting.station->RetryHeld();
    waiting.station->Close(true);
    const std::vector<JournalLine> lines = ReadJournal(holder.root(), 3);
    EXPECT_EQ(Events(lines), (std::vector<std::string>{"start", "unopened", "filed", "end", "seal",
                                                       "start", "unopened", "end", "seal"}));
    ExpectChainHolds(lines);
}

// A captured file is accounted for whole when it ends, since a later one of
// the same name replaces it; the model's day file write by write.
TEST(Journal, ACapturedFileIsAccountedForWholeWhenItEnds) {
    StationRig rig(9);
    ASSERT_TRUE(Start(rig, 0));
    rig.station->FileRecord("5.5");
    rig.station->FileRecord("2_3104070105");
    rig.station->FileRecord("1,2");
    rig.station->Feed("3,4\r\n,5\r\n");
    for (int i = 0; i < 100; ++i) rig.station->IdleTick();
    rig.station->ReceiveTick();
    rig.station->EndWakeUp();
    rig.station->Close(true);

    const std::vector<JournalLine> lines = ReadJournal(rig.root(), 3);
    EXPECT_EQ(Events(lines),
              (std::vector<std::string>{"start", "unopened", "filed", "capture", "end", "seal"}));
    ExpectChainHolds(lines);
    ExpectFiledCoverTheFiles(rig.root(), lines);
    ASSERT_EQ(lines.size(), 6u);
    const journal::Entry& capture = lines[3].entry;
    const std::string bytes = ReadFileBytes(rig.root() + "/" + capture.TextOf("file"));
    EXPECT_EQ(bytes, "1,2\r\n3,4\r\n,5\r\n");
    EXPECT_EQ(capture.NumberOf("bytes"), bytes.size());
    EXPECT_EQ(capture.TextOf("sha256"), platform::Hex(platform::Sha256Of(bytes)));
}

// The day's journal stays open between wake-ups; one deleted meanwhile is
// made anew, and the chain goes on in it (verify then tells the loss).
TEST(Journal, AJournalDeletedBetweenWakeUpsIsMadeAnew) {
    StationRig rig(0);
    ASSERT_TRUE(Start(rig, 0));
    rig.station->FileRecord("1.5");
    const std::string day = rig.root() + "/journal/2024/COM_3/20240305.jsonl";
    const std::size_t before = ReadJournal(rig.root(), 3).size();
    ASSERT_EQ(::unlink(day.c_str()), 0);
    rig.station->FileRecord("2.5");
    const std::vector<JournalLine> lines = ReadJournal(rig.root(), 3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].entry.TextOf("event"), "filed");
    EXPECT_EQ(lines[0].entry.NumberOf("seq"), before + 1);
}

TEST(Journal, AFullDiskHoldsTheJournalTooAndLosesNothing) {
    testing::SmallTmpfs fs(256 << 10);
    if (!fs.mounted())
        GTEST_SKIP() << "a full disk needs a tmpfs of the test's own: " << fs.error();
    StationRig rig(0, 3, fs.path() + "/Velmora");
    ASSERT_TRUE(Start(rig, 0));
    rig.station->FileRecord("1.5");
    const std::string filler = fs.FillUp();
    // More than the pages the day file and the journal have begun can take.
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(rig.File(std::to_string(i) + std::string(200, '5')), RecordResult::kShown);
    }
    rig.station->RetryHeld();
    EXPECT_GE(rig.station->HeldRecordCount(), 2u);
    EXPECT_GE(rig.host.heldBegan, 1);

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    rig.station->RetryHeld();
    rig.station->RetryHeld();
    EXPECT_EQ(rig.station->HeldRecordCount(), 0u);
    rig.station->Close(true);
    const std::vector<JournalLine> lines = ReadJournal(rig.root(), 3);
    ExpectChainHolds(lines);
    ExpectFiledCoverTheFiles(rig.root(), lines);
    const std::vector<std::string> events = Events(lines);
    EXPECT_NE(std::find(events.begin(), events.end(), "held"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "room"), events.end());
    EXPECT_EQ(events.back(), "seal");
}

}  // namespace
}  // namespace tallyport
