// Text for whoever reads a descriptor (a pipe, a terminal, the journal, a
// file) that never holds the writer up.
//
// A reader that stops reading (a paused pager, a stuck consumer) must not
// stop a station from logging: writes go out only as far as the descriptor
// takes them without waiting, and the rest waits here, up to a bound. Past
// the bound whole texts are dropped and counted. A reader that has gone
// (a closed pipe) ends the output for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tallyport::platform {

class StreamOut {
public:
    static constexpr std::size_t kDefaultLimit = std::size_t{1} << 20;

    explicit StreamOut(int fd, std::size_t limitBytes = kDefaultLimit);

    // Queues a text, whole or not at all: false when it was dropped (the
    // bound is reached, or the output has ended).
    bool Append(const char* data, std::size_t len);
    // Writes what the descriptor takes now. True when nothing waits.
    bool Flush();
    // Writes what waits, waiting up to `timeoutMs` for the reader.
    void Drain(int timeoutMs);

    int Descriptor() const { return fd_; }
    bool Ended() const { return err_ != 0; }
    // Why the output ended: "Broken pipe".
    std::string Reason() const;
    std::size_t Waiting() const { return pending_.size() - sent_; }

private:
    bool Writable(int timeoutMs) const;

    int fd_;
    std::size_t limit_;
    bool regular_;  // a file: writes never wait on a reader
    std::string pending_;
    std::size_t sent_ = 0;  // bytes of pending_ already written
    int err_ = 0;
};

}  // namespace tallyport::platform
