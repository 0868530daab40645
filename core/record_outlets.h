// The outlets: the wake-up's batch and everyone who takes it. The record
// files take it first and say each entry's fate; every other outlet (the
// pane, stdout) then takes it as it stands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_batch.h"
#include "core/record_files.h"

namespace tallyport {

class RecordOutlets {
public:
    RecordOutlets(StationHost& host, const std::string& dataRoot, FileLedger& ledger)
        : files_(host, dataRoot) {
        files_.SetLedger(&ledger);
    }

    void Add(RecordOutlet& outlet) { others_.push_back(&outlet); }

    // The wake-up's records so far.
    RecordBatch& batch() { return batch_; }
    const RecordBatch& batch() const { return batch_; }

    // The record files take what the batch holds and they have not.
    void File() {
        if (!batch_.empty()) FileWaiting();
    }
    // A write that cannot wait for the end of the wake-up: what the batch
    // holds so far is written first.
    Fate WriteNow(const std::string& path, RecordFiles::Mode mode, std::string_view bytes,
                  bool makeFolders);
    // Every other outlet takes the batch, which then starts anew.
    void HandOn() {
        if (!batch_.empty()) HandToOthers();
    }

    std::size_t HeldCount() const { return files_.HeldCount(); }
    void RetryHeld() { files_.RetryHeld(); }
    void CloseHeld() { files_.CloseHeld(); }

private:
    // Out of line: most wake-ups have nothing to hand on.
    void FileWaiting();
    void HandToOthers();

    RecordBatch batch_;
    std::size_t filedUpTo_ = 0;  // entries of batch_ the record files have taken
    RecordFiles files_;
    std::vector<RecordOutlet*> others_;
};

}  // namespace tallyport
