/*
 * Turns a verify request into one report per data root. The trust files are read first, then each
 * path is sorted into scopes, and only when all of that succeeds is a tree checked. Within a tree
 * the ports are read day by day, and they share one RecordCheck and one report; the record checks
 * are settled after the last port, then files no entry names are looked for, and last the keys of
 * the seals are compared. Findings go through the capped Add methods, so intactness is judged from
 * both the lists and their overflow counts.
 */
#include "journal/verify.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "journal/journal_tree.h"
#include "journal/port_check.h"
#include "journal/record_check.h"
#include "platform/crypto.h"
#include "platform/paths.h"

namespace tallyport::journal {

namespace {

const char kEachSeal[] = "the key each seal names; all of them must name the same";

bool IsOwnRoot(const std::string& root) {
    // Compares the folders themselves and not their spelling, so a link to the data root counts as
    // the own root. An error, such as a root that does not exist, gives false instead of throwing.
    const std::string mine = platform::DataRoot();
    std::error_code ec;
    return !mine.empty() && std::filesystem::equivalent(root, mine, ec);
}

// The user's own tree is checked against the user's own public key.
Trust TrustFor(const std::string& root, const Trust& given) {
    // Given keys win over the user's own, even for the user's own tree. With no keys and another
    // root the key list stays empty, which CheckTree takes as the cue to compare the seals with
    // each other.
    if (!given.keys.empty() || !IsOwnRoot(root)) {
        return given.keys.empty() ? Trust{{}, kEachSeal, {}} : given;
    }
    const std::string pub = platform::ConfigDir() + "/journal.pub";
    // Asked before the key is read: a key from a folder that fails this check is not used. The
    // refusal is put into the source text, so the report shows why the weaker check was made.
    if (const platform::Failure refused = platform::KeyFolderIsPrivate(platform::ConfigDir());
        !refused.ok()) {
        return Trust{{}, std::string(kEachSeal) + " (" + refused.Text() + ")", {}};
    }
    std::string key;
    if (const platform::Failure unread = platform::PublicKeyOfFile(pub, key); !unread.ok()) {
        return Trust{{}, std::string(kEachSeal) + " (" + unread.Text() + ")", {}};
    }
    return Trust{{key}, pub, {pub}};
}

// The day before `day` of the same port in the whole journal, when it is
// not the one checked before: the chain goes on from its last entry.
const JournalDay* EarlierDay(const std::vector<JournalDay>& all, const JournalDay& day,
                             const JournalDay* checkedBefore) {
    const JournalDay* earlier = nullptr;
    for (const JournalDay& d : all) {
        // The last match wins, so this is the nearest earlier day only while `all` is in ascending
        // order of day. With days 03, 04 and 06, day 06 gets 04, or nothing when 04 was the day
        // just checked.
        if (d.day < day.day) earlier = &d;
    }
    if (earlier == nullptr) return nullptr;
    if (checkedBefore != nullptr && checkedBefore->path == earlier->path) return nullptr;
    return earlier;
}

void CheckPort(const Scope& scope, int port, const std::vector<JournalDay>& days,
               const std::map<int, std::vector<JournalDay>>& all, const Trust& trust,
               RecordCheck& records, TreeReport& report) {
    PortCheck check(port, scope.root, trust, records, report);
    const auto known = all.find(port);
    const JournalDay* before = nullptr;
    for (const JournalDay& day : days) {
        // A whole scope needs no look back: `all` is left empty for it. Otherwise ContinueFrom has
        // to come before Read, as it gives the day the entry its chain goes on from.
        if (!scope.whole && known != all.end()) {
            if (const JournalDay* earlier = EarlierDay(known->second, day, before)) {
                check.ContinueFrom(*earlier);
            }
        }
        check.Read(day);
        before = &day;
    }
    check.Finish();
}

// Record files that no entry names: a discrepancy on a port and day that
// has a journal, told as not journaled where there is none.
void CheckRecordFiles(const Scope& scope, const RecordCheck& records, TreeReport& report) {
    std::set<std::pair<int, std::string>> journaled;
    for (const auto& [port, days] : scope.ports) {
        for (const JournalDay& d : days) journaled.insert({port, d.day});
    }
    for (const RecordFile& f : ListRecordFiles(scope.root)) {
        if (records.Names(f.path)) continue;
        if (journaled.count({f.port, f.day}) != 0) {
            report.Add(
                Discrepancy{Kind::kUnnamedFile, f.path, 0,
                            "a record file of a journaled port and day that no entry names"});
        } else if (scope.whole || scope.portYears.count({f.port, f.year}) != 0) {
            // A size that cannot be read is reported as 0 bytes; the file is still listed.
            std::error_code ec;
            const auto size = std::filesystem::file_size(scope.root + "/" + f.path, ec);
            report.Add(Unjournaled{f.path, ec ? 0 : static_cast<std::uint64_t>(size), 0,
                                   "no journal for this port and day"});
        }
    }
}

TreeReport CheckTree(const Scope& scope, const Trust& trust) {
    TreeReport report;
    report.root = scope.root;
    report.trust = trust.source;
    RecordCheck records(scope.root, report);
    const auto all =
        scope.whole ? std::map<int, std::vector<JournalDay>>() : ListJournal(scope.root);
    for (const auto& [port, days] : scope.ports) {
        if (days.empty()) continue;
        ++report.ports;
        CheckPort(scope, port, days, all, trust, records, report);
    }
    // Runs once all ports are read, because the last write of a file stays open until a later one,
    // or this call, settles it.
    records.Finish();
    CheckRecordFiles(scope, records, report);
    // Only without trusted keys. One key named by all seals passes; two give a single finding for
    // the tree, on no particular line, that lists both.
    if (trust.keys.empty() && report.keys.size() > 1) {
        std::string keys;
        for (const std::string& k : report.keys) keys += (keys.empty() ? "" : ", ") + k;
        report.Add(
            Discrepancy{Kind::kKeysDiffer, "journal", 0,
                        "the seals name " + std::to_string(report.keys.size()) + " keys: " + keys});
    }
    return report;
}

platform::Failure ReadTrust(const std::vector<std::string>& files, Trust& trust) {
    for (const std::string& f : files) {
        std::string key;
        // The first bad file ends the reading. Keys taken before it stay in `trust`, so the caller
        // must drop it on failure, as Verify does.
        if (platform::Failure unread = platform::PublicKeyOfFile(f, key); !unread.ok()) {
            return unread;
        }
        trust.keys.push_back(key);
        trust.files.push_back(f);
        // Two files give "the keys of a.pem, b.pem".
        trust.source += (trust.source.empty() ? "the keys of " : ", ") + f;
    }
    return {};
}

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kAltered:
            return "altered";
        case Kind::kRemoved:
            return "removed";
        case Kind::kAdded:
            return "added";
        case Kind::kMoved:
            return "moved";
        case Kind::kTruncated:
            return "truncated";
        case Kind::kMissingFile:
            return "missing_file";
        case Kind::kUnnamedFile:
            return "unnamed_file";
        case Kind::kCapture:
            return "capture";
        case Kind::kUnreadable:
            return "unreadable";
        case Kind::kEdited:
            return "edited";
        case Kind::kEntriesMissing:
            return "entries_missing";
        case Kind::kOrder:
            return "order";
        case Kind::kSeal:
            return "seal";
        case Kind::kForeignKey:
            return "foreign_key";
        case Kind::kKeysDiffer:
            return "keys_differ";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind is left out.
    return "unknown";
}

// The 1001st finding is not stored but makes the overflow count 1. Intact reads that count too.
void TreeReport::Add(Discrepancy d) {
    if (discrepancies.size() < kKeptFindings) {
        discrepancies.push_back(std::move(d));
    } else {
        ++moreDiscrepancies;
    }
}

void TreeReport::Add(Gap g) {
    if (gaps.size() < kKeptFindings) {
        gaps.push_back(std::move(g));
    } else {
        ++moreGaps;
    }
}

void TreeReport::Add(Unjournaled u) {
    if (unjournaled.size() < kKeptFindings) {
        unjournaled.push_back(std::move(u));
    } else {
        ++moreUnjournaled;
    }
}

// A request that failed is not intact, even though it has no trees to find fault with.
bool VerifyResult::Intact() const {
    for (const TreeReport& t : trees) {
        if (!t.Intact()) return false;
    }
    return error.ok();
}

VerifyResult Verify(const VerifyRequest& request) {
    VerifyResult result;
    Trust given;
    result.error = ReadTrust(request.trustFiles, given);
    if (!result.error.ok()) {
        // The file is named as given after the option.
        result.error.object = "--trust " + result.error.object;
        return result;
    }
    std::vector<std::string> paths = request.paths;
    if (paths.empty()) paths.push_back(platform::DataRoot());
    std::vector<Scope> scopes;
    for (const std::string& p : paths) {
        // Catches an empty path from the request as well as a data root that could not be found.
        if (p.empty()) {
            result.error = {
                nullptr, 0, {}, "no data root: neither HOME nor the user database names a home"};
            return result;
        }
        // All paths are resolved before the first tree is checked, so one bad path returns an
        // error and no partial report.
        result.error = AddPath(p, scopes);
        if (!result.error.ok()) return result;
    }
    for (const Scope& scope : scopes)
        result.trees.push_back(CheckTree(scope, TrustFor(scope.root, given)));
    return result;
}

}  // namespace tallyport::journal
