// The record files: the first outlet of every batch, and the only one that
// may hold records back.
//
// Each wake-up's records for one file reach it in one write of whole
// records, the file opened and closed for that write alone, so files and
// folders may be moved or deleted between wake-ups and are made anew.
// When the disk (or quota) is full, records are held in memory instead and
// shown as filed: late, not lost. From then on newer records queue behind
// them, each file's in the order they came, and every batch, and the host
// at least once a second, tries the oldest again. A write cut short by a
// full disk is cut back to its last whole record and the rest is held.
// Other failures (a folder or FIFO under the file's name, a link, no
// permission) cannot be waited out: the records are lost and the failure
// reported, once for as long as it repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/held_records.h"
#include "core/record_batch.h"
#include "core/station_host.h"
#include "platform/files.h"

namespace tallyport {

// Who keeps account of what reaches the record files (the journal).
class FileLedger {
public:
    virtual ~FileLedger() = default;
    // `records` whole records, `bytes`, landed in `path` from `offset` on.
    virtual void Filed(const std::string& path, std::uint64_t offset, std::string_view bytes,
                       std::size_t records) = 0;
    // The records that waited for room are written, `written` of them; and
    // `dropped` were dropped meanwhile for want of memory.
    virtual void RoomAgain(std::size_t written, std::uint64_t dropped) = 0;
};

class RecordFiles {
public:
    using Mode = platform::FileWriter::Mode;

    RecordFiles(StationHost& host, std::string dataRoot);

    // Told of every record write from now on; captured files are not told.
    void SetLedger(FileLedger* ledger) { ledger_ = ledger; }

    // Writes the batch's waiting entries from `from` on and says each one's
    // fate.
    void File(RecordBatch& batch, std::size_t from);
    // One write now, for what cannot wait for the batch: a capture file's
    // start: filed, held, or lost (reported). With nothing to write the
    // file is only opened (and emptied, `CreateAnew`).
    Fate WriteNow(const std::string& path, Mode mode, const char* data, std::size_t len,
                  bool makeFolders);

    std::size_t HeldCount() const { return held_.size(); }
    // Writes waiting records, oldest first, until the disk refuses one
    // again. The first retry that still finds records waiting reports the
    // outage, with their number.
    void RetryHeld();
    // At the station's end: a last try, then what still waits is reported.
    void CloseHeld();

private:
    struct Group;
    void FileGroup(RecordBatch& batch, const Group& group);
    void HoldRest(RecordBatch& batch, const Group& group, std::size_t first);
    std::string_view GroupBytes(const RecordBatch& batch, const Group& group);
    bool Hold(const std::string& path, Mode mode, const char* data, std::size_t len, bool capture);
    bool HoldRefused(const std::string& path, Mode mode, const char* data, std::size_t len,
                     const platform::Failure& status);
    void Fault(const std::string& path, const platform::Failure& status);
    platform::Failure Open(platform::FileWriter& file, const std::string& path, Mode mode,
                           bool makeFolders);
    platform::Failure WriteFile(const std::string& path, Mode mode, const char* data,
                                std::size_t len, bool makeFolders, std::uint64_t* offset = nullptr);
    void FlushHeld();

    StationHost& host_;
    const std::string dataRoot_;
    FileLedger* ledger_ = nullptr;
    HeldRecords held_;
    std::size_t writtenSinceOutage_ = 0;
    std::uint64_t droppedTold_ = 0;  // drops the ledger has been told of
    platform::Failure outage_;       // why the first waiting record was refused
    bool outageReported_ = false;
    bool droppingSaid_ = false;
    std::string lastFault_;  // path and reason of the last failure reported
    // Reused from batch to batch.
    std::string bytes_;
    std::vector<std::size_t> ends_;
    std::vector<std::size_t> members_;
};

}  // namespace tallyport
