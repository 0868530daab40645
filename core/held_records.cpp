#include "core/held_records.h"

namespace tallyport {

// What a record takes in memory, roughly: its bytes, its path and the
// bookkeeping around them.
std::size_t HeldRecords::Cost(std::size_t pathSize, std::size_t byteCount) {
    return pathSize + byteCount + sizeof(HeldRecord);
}

bool HeldRecords::Add(const std::string& path, platform::FileWriter::Mode mode, const char* data,
                      std::size_t len, bool capture) {
    const std::size_t cost = Cost(path.size(), len);
    if (bytes_ + cost > limit_) {
        ++dropped_;
        return false;
    }
    queue_.push_back({path, mode, len > 0 ? std::string(data, len) : std::string(), capture});
    bytes_ += cost;
    return true;
}

void HeldRecords::PopFront() {
    bytes_ -= Cost(queue_.front().path.size(), queue_.front().bytes.size());
    queue_.pop_front();
}

}  // namespace tallyport
