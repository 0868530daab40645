// The station's journal: what it filed and what happened to it, one chained
// entry a line, per port and day (docs/journal.md).
//
// Entries are queued as things happen and written once per wake-up, with
// the records: one write per journal file. Unlike a record file, the day's
// journal stays open between wake-ups while it keeps its name (its open
// would be most of the write's cost); one deleted meanwhile is made anew.
// An entry gets its number and the hash of the
// one before only when it is written, under the port's journal lock, so
// two stations that take turns on a port (one waiting while the other
// holds it) never interleave their chains: the waiting one keeps its
// entries until the lock is free. A full disk holds the written entries in
// memory, in order, until there is room. A day's last entry and a
// station's last are seals, signed with the user's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/station_host.h"
#include "core/station_journal.h"
#include "journal/entry.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace tallyport {

// Whoever wants each journal entry once it is on disk (the broker).
class JournalSink {
public:
    virtual ~JournalSink() = default;
    // `line` (with its LF) is now in `path`, the journal of port `port`.
    virtual void Written(int port, const std::string& path, std::string_view line) = 0;
};

class Journal final : public StationJournal {
public:
    // `keyDir` holds journal.key and journal.pub.
    Journal(StationHost& host, const Clock& clock, std::string dataRoot, std::string keyDir);
    ~Journal() override;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The station is starting: what it is told before it knows its port
    // (the settings) is kept for the first port's journal.
    void Expect() override;
    // The port whose journal takes the entries from now on. What is queued
    // for the one before is written to it first.
    void UsePort(int port) override;

    // --- Entries ---------------------------------------------------------
    // The station started on `port`, whose device is looked up now; the
    // entry comes before whatever was kept since Expect, at its time.
    void Started(int slot, int port, int model) override;
    // The station ends (`how`: "closed", "signal", "port chosen"); the end
    // and a seal are written at once.
    void Ended(std::string_view how, std::string_view signal) override;
    // A report the operator is told: those that tell of the port, the
    // files or the settings become entries.
    void Note(const Report& report) override;
    void Chosen(std::string_view what, int from, int to) override;
    // A captured file ended: its length and hash.
    void CaptureEnded(const std::string& path) override;
    // Lines of this wake-up that were not filed.
    void Refused(std::string_view reason, std::uint64_t count) override;
    // The port's link was found to name `to` instead of `from` (empty: no
    // link), when the station opened or lost it.
    void Mapped(int port, std::string_view from, std::string_view to) override;
    // Commands sent to ask the instrument in this wake-up, and those left
    // out because the one before was still on its way.
    void Polled(std::uint64_t sent, std::uint64_t skipped) override;

    // The record files' ledger
    void Filed(const std::string& path, std::uint64_t offset, std::string_view bytes,
               std::size_t records) override;
    void RoomAgain(std::size_t written, std::uint64_t dropped) override;

    // Writes what is queued, once the port's lock is ours.
    void Flush() override;
    // Told of every entry once it is written.
    void AddSink(JournalSink& sink) { sinks_.push_back(&sink); }
    // The key the journal is sealed with, for whoever vouches for its
    // entries elsewhere (the broker); null when there is none.
    const platform::SigningKey* Signer() { return KeyReady() ? &key_ : nullptr; }
    // Entries written but waiting for room on the disk.
    std::size_t HeldCount() const override { return written_.size(); }

private:
    struct Queued {
        Instant at;
        std::string event;
        journal::Entry fields;
    };
    struct Line {
        std::string path;
        std::string bytes;  // whole entries, each with its LF
        int port;
    };

    journal::Entry* Queue(std::string_view event);
    bool TakeLock();
    void ReleaseLock();
    void LoadTail();
    void Commit(const Queued& q);
    void CommitSeal(const Instant& at, const std::string& path);
    void CommitLine(journal::EntryLine& line, const std::string& path, const std::string& day,
                    bool seal);
    void WriteLines();
    platform::Failure Append(const Line& line);
    void CloseFile();
    void TellSinks(const Line& written) const;
    std::string PathFor(const LocalTime& day) const;
    std::string Relative(const std::string& path) const;
    void Fault(const std::string& path, const platform::Failure& failure);
    bool KeyReady();

    StationHost& host_;
    const Clock& clock_;
    const std::string dataRoot_;
    const std::string keyDir_;
    int port_ = 0;
    bool expecting_ = false;
    Instant startAt_;
    int lockFd_ = -1;
    // The chain as it stands: the last entry's number and hash, its day
    // file, and whether it was a seal; whether this station wrote it.
    std::uint64_t seq_ = 0;
    std::string prev_;
    std::string lastDay_;
    std::string lastPath_;
    bool lastWasSeal_ = true;
    bool ownLast_ = false;

    std::vector<Queued> queued_;
    std::vector<Line> written_;  // chained, waiting for their write
    platform::FileWriter open_;  // the day's journal, kept open while it has its name
    std::string openPath_;
    std::uint64_t notQueued_ = 0;  // entries left out: the queue was full
    bool heldSaid_ = false;
    bool ending_ = false;  // an end is being written: the lock goes with it
    std::string lastFault_;
    std::vector<JournalSink*> sinks_;
    platform::SigningKey key_;
    bool keyTried_ = false;
};

}  // namespace tallyport
