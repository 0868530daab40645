// Writing the station's files, and holding records while the disk is full.
//
// Every record and capture line reaches its file through WriteRecordFile.
// A write lands whole or not at all. When the disk (or quota) is full the
// record is held in memory instead and shown as filed: it is late, not lost.
// From then on newer records queue behind it, and each write first tries
// the oldest waiting record again, as does the host at least once a second;
// once one is written the rest follow in order, each into the file chosen
// for it when it arrived. Other failures (a folder or FIFO under the file's
// name, a link, no permission) cannot be waited out: the record is lost and
// the failure reported, once for as long as it repeats.
#include <cerrno>
#include <cstdio>

#include "core/station.h"
#include "platform/files.h"

namespace tallyport {

bool Station::WriteRecordFile(const std::string& path, FileMode mode, const char* data,
                              std::size_t len, bool makeFolders) {
    if (!held_.empty()) FlushHeld();
    if (!held_.empty()) return Hold(path, mode, data, len);
    const platform::IoStatus status = WriteToFile(path, mode, data, len, makeFolders);
    if (status.ok()) {
        lastFileFault_.clear();
        return true;
    }
    return KeepRefused(path, mode, data, len, status);
}

bool Station::KeepRefused(const std::string& path, FileMode mode, const char* data, std::size_t len,
                          const platform::IoStatus& status) {
    if (!platform::IsOutOfSpace(status)) {
        ReportFileFault(path, status);
        return false;
    }
    const bool outageBegins = held_.empty();
    if (outageBegins) outageReason_ = status.Reason();
    if (!Hold(path, mode, data, len)) return false;
    if (outageBegins) host_.RecordsHeld();
    return true;
}

bool Station::Hold(const std::string& path, FileMode mode, const char* data, std::size_t len) {
    if (held_.Add(path, mode, data, len)) return true;
    if (!droppingSaid_) {
        std::fprintf(stderr,
                     "tallyport: the records waiting for room fill their memory; newer records "
                     "are dropped until they can be written\n");
        droppingSaid_ = true;
    }
    return false;
}

void Station::ReportFileFault(const std::string& path, const platform::IoStatus& status) {
    std::string fault = path + '\n' + status.Reason();
    if (fault == lastFileFault_) return;
    lastFileFault_ = std::move(fault);
    host_.ReportFileError(path, status.Reason());
}

// A missing folder is made again when `makeFolders` says so: a folder the
// disk was too full to make then fails with the reason that counts.
platform::IoStatus Station::WriteToFile(const std::string& path, FileMode mode, const char* data,
                                        std::size_t len, bool makeFolders) {
    const platform::IoStatus status = platform::WriteFile(path, mode, data, len);
    if (status.ok() || status.err != ENOENT || !makeFolders) return status;
    const int err = platform::MakeFoldersBelow(paths_.dataRoot, platform::FolderOf(path));
    if (err != 0) return {"open", err};
    return platform::WriteFile(path, mode, data, len);
}

// A waiting record's folder may be gone by now: too full to be made, or
// moved away meanwhile. It goes where it was filed all the same.
void Station::FlushHeld() {
    while (!held_.empty()) {
        const HeldRecord& r = held_.front();
        const platform::IoStatus status =
            WriteToFile(r.path, r.mode, r.bytes.data(), r.bytes.size(), true);
        if (platform::IsOutOfSpace(status)) return;
        if (!status.ok()) ReportFileFault(r.path, status);
        held_.PopFront();
    }
    outageReported_ = false;
    droppingSaid_ = false;
}

// The outage is reported once, at the first retry that still finds records
// waiting, so the report can say how many have gathered by then.
void Station::RetryHeld() {
    FlushHeld();
    if (held_.empty() || outageReported_) return;
    outageReported_ = true;
    const std::size_t n = held_.size();
    host_.ReportFileError(held_.front().path, outageReason_ + "; " + std::to_string(n) +
                                                  (n == 1 ? " record waits" : " records wait") +
                                                  " in memory, to be written once there is room");
}

void Station::CloseHeldRecords() {
    FlushHeld();
    if (held_.size() == 1) {
        std::fprintf(stderr, "tallyport: 1 record still waits for room and is not in its file:\n");
    } else if (!held_.empty()) {
        std::fprintf(stderr,
                     "tallyport: %zu records still wait for room and are not in their files:\n",
                     held_.size());
    }
    for (; !held_.empty(); held_.PopFront()) {
        const HeldRecord& r = held_.front();
        std::fprintf(stderr, "%s: ", r.path.c_str());
        std::fwrite(r.bytes.data(), 1, r.bytes.size(), stderr);
        if (r.bytes.empty() || r.bytes.back() != '\n') std::fputc('\n', stderr);
    }
    if (held_.dropped() > 0) {
        std::fprintf(stderr, "tallyport: %llu more records were dropped for want of room\n",
                     static_cast<unsigned long long>(held_.dropped()));
    }
}

}  // namespace tallyport
