#include "core/record_files.h"

#include <cerrno>
#include <utility>

namespace tallyport {

using platform::Failure;
using platform::FileWriter;

// The entries of one batch for one file, in order.
struct RecordFiles::Group {
    std::uint32_t target;
    const std::vector<std::size_t>& members;
};

RecordFiles::RecordFiles(StationHost& host, std::string dataRoot)
    : host_(host), dataRoot_(std::move(dataRoot)) {}

void RecordFiles::File(RecordBatch& batch, std::size_t from) {
    std::vector<BatchEntry>& entries = batch.entries();
    if (!held_.empty()) FlushHeld();
    for (std::uint32_t t = 0; t < batch.targetCount(); ++t) {
        members_.clear();
        for (std::size_t i = from; i < entries.size(); ++i) {
            if (entries[i].file == t && entries[i].fate == Fate::kWaiting) members_.push_back(i);
        }
        if (members_.empty()) continue;
        const Group group{t, members_};
        if (held_.empty()) {
            FileGroup(batch, group);
        } else {
            HoldRest(batch, group, 0);
        }
    }
}

// One open, one write of every record, one close.
void RecordFiles::FileGroup(RecordBatch& batch, const Group& group) {
    const FileTarget& target = batch.target(group.target);
    const std::string_view bytes = GroupBytes(batch, group);
    FileWriter file;
    Failure status = Open(file, target.path, Mode::Append, target.makeFolders);
    std::size_t whole = 0;
    if (status.ok()) status = file.WritePieces(bytes.data(), ends_, whole);
    if (status.ok()) status = file.Close();
    for (std::size_t k = 0; k < whole; ++k) batch.entries()[group.members[k]].fate = Fate::kFiled;
    if (whole > 0 && ledger_ != nullptr && !target.capture) {
        ledger_->Filed(target.path, file.SizeAtOpen(), bytes.substr(0, ends_[whole - 1]), whole);
    }
    if (status.ok()) {
        lastFault_.clear();
        return;
    }
    if (!platform::IsOutOfSpace(status)) {
        Fault(target.path, status);
        for (std::size_t k = whole; k < group.members.size(); ++k) {
            batch.entries()[group.members[k]].fate = Fate::kLost;
        }
        return;
    }
    const bool outageBegins = held_.empty();
    if (outageBegins) outage_ = status;
    HoldRest(batch, group, whole);
    if (outageBegins && !held_.empty()) host_.RecordsHeld();
}

// The group's records one after another, and where each ends. Mostly a
// wake-up's records all go to one file and already lie so in the batch;
// only records of several files mixed are copied together.
std::string_view RecordFiles::GroupBytes(const RecordBatch& batch, const Group& group) {
    ends_.clear();
    const std::vector<BatchEntry>& entries = batch.entries();
    const std::uint32_t begin = entries[group.members.front()].begin;
    std::uint32_t end = begin;
    bool inPlace = true;
    for (const std::size_t i : group.members) {
        inPlace = inPlace && entries[i].begin == end;
        end = entries[i].begin + entries[i].size;
        ends_.push_back(end - begin);
    }
    if (inPlace) return batch.Span(begin, end);
    bytes_.clear();
    ends_.clear();
    for (const std::size_t i : group.members) {
        bytes_.append(batch.BytesOf(entries[i]));
        ends_.push_back(bytes_.size());
    }
    return bytes_;
}

void RecordFiles::HoldRest(RecordBatch& batch, const Group& group, std::size_t first) {
    const FileTarget& target = batch.target(group.target);
    for (std::size_t k = first; k < group.members.size(); ++k) {
        BatchEntry& e = batch.entries()[group.members[k]];
        const std::string_view bytes = batch.BytesOf(e);
        e.fate = Hold(target.path, Mode::Append, bytes.data(), bytes.size(), target.capture)
                     ? Fate::kHeld
                     : Fate::kLost;
    }
}

Fate RecordFiles::WriteNow(const std::string& path, Mode mode, const char* data, std::size_t len,
                           bool makeFolders) {
    if (!held_.empty()) FlushHeld();
    if (!held_.empty()) return Hold(path, mode, data, len, true) ? Fate::kHeld : Fate::kLost;
    const Failure status = WriteFile(path, mode, data, len, makeFolders);
    if (status.ok()) {
        lastFault_.clear();
        return Fate::kFiled;
    }
    return HoldRefused(path, mode, data, len, status) ? Fate::kHeld : Fate::kLost;
}

bool RecordFiles::HoldRefused(const std::string& path, Mode mode, const char* data, std::size_t len,
                              const Failure& status) {
    if (!platform::IsOutOfSpace(status)) {
        Fault(path, status);
        return false;
    }
    const bool outageBegins = held_.empty();
    if (outageBegins) outage_ = status;
    if (!Hold(path, mode, data, len, true)) return false;
    if (outageBegins) host_.RecordsHeld();
    return true;
}

bool RecordFiles::Hold(const std::string& path, Mode mode, const char* data, std::size_t len,
                       bool capture) {
    if (held_.Add(path, mode, data, len, capture)) return true;
    if (!droppingSaid_) {
        host_.Tell({Report::Kind::kWaitingMemoryFull});
        droppingSaid_ = true;
    }
    return false;
}

void RecordFiles::Fault(const std::string& path, const Failure& status) {
    std::string fault = path + '\n' + status.Reason();
    if (fault == lastFault_) return;
    lastFault_ = std::move(fault);
    Report r{Report::Kind::kFileFault};
    r.failure = status;
    r.failure.object = path;
    host_.Tell(r);
}

// A missing folder is made again when `makeFolders` says so: a folder the
// disk was too full to make then fails with the reason that counts.
Failure RecordFiles::Open(FileWriter& file, const std::string& path, Mode mode, bool makeFolders) {
    Failure status = file.Open(path, mode);
    if (status.ok() || status.code != ENOENT || !makeFolders) return status;
    const Failure made = platform::MakeFoldersBelow(dataRoot_, platform::FolderOf(path));
    // Told as the open's failure, of the file the record was for.
    if (!made.ok()) return {"open", made.code};
    return file.Open(path, mode);
}

Failure RecordFiles::WriteFile(const std::string& path, Mode mode, const char* data,
                               std::size_t len, bool makeFolders, std::uint64_t* offset) {
    FileWriter file;
    Failure status = Open(file, path, mode, makeFolders);
    if (offset != nullptr) *offset = file.SizeAtOpen();
    if (status.ok() && len > 0) status = file.Write(data, len);
    if (!status.ok()) return status;
    return file.Close();
}

// A waiting record's folder may be gone by now: too full to be made, or
// moved away meanwhile. It goes where it was filed all the same.
void RecordFiles::FlushHeld() {
    if (held_.empty() && writtenSinceOutage_ == 0 && held_.dropped() == droppedTold_) return;
    while (!held_.empty()) {
        const HeldRecord& r = held_.front();
        std::uint64_t offset = 0;
        const Failure status =
            WriteFile(r.path, r.mode, r.bytes.data(), r.bytes.size(), true, &offset);
        if (platform::IsOutOfSpace(status)) return;
        if (!status.ok()) {
            Fault(r.path, status);
        } else if (!r.capture && !r.bytes.empty()) {
            ++writtenSinceOutage_;
            if (ledger_ != nullptr) ledger_->Filed(r.path, offset, r.bytes, 1);
        }
        held_.PopFront();
    }
    if (ledger_ != nullptr) ledger_->RoomAgain(writtenSinceOutage_, held_.dropped() - droppedTold_);
    writtenSinceOutage_ = 0;
    droppedTold_ = held_.dropped();
    outageReported_ = false;
    droppingSaid_ = false;
}

// The outage is reported once, at the first retry that still finds records
// waiting, so the report can say how many have gathered by then.
void RecordFiles::RetryHeld() {
    FlushHeld();
    if (held_.empty() || outageReported_) return;
    outageReported_ = true;
    Report r{Report::Kind::kRecordsWaiting};
    r.failure = outage_;
    r.failure.object = held_.front().path;
    r.number = static_cast<std::int64_t>(held_.size());
    host_.Tell(r);
}

void RecordFiles::CloseHeld() {
    FlushHeld();
    if (held_.empty() && held_.dropped() == 0) return;
    Report r{Report::Kind::kLeftWaiting};
    for (; !held_.empty(); held_.PopFront()) {
        r.items.emplace_back(held_.front().path, held_.front().bytes);
    }
    r.number = static_cast<std::int64_t>(held_.dropped());
    host_.Tell(r);
}

}  // namespace tallyport
