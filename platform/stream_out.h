// Text for whoever reads a descriptor (a pipe, a terminal, the journal, a
// file) that never holds the writer up.
//
// A reader that stops reading (a paused pager, a frozen ssh session) must not
// stop a station from logging, nor keep it from ending. Texts are queued here
// and written by a thread of their own, so a write that blocks holds up that
// thread only: whatever the descriptor is, whoever else writes to it, and
// without touching its flags, which the shell and every other process
// sharing it would see too. Past a bound, whole texts are dropped and
// counted. A reader that has gone (a closed pipe) ends the output for good;
// a full disk keeps the texts waiting and tries again, and a text lands in a
// file whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/failure.h"

namespace tallyport::platform {

class StreamOut {
public:
    static constexpr std::size_t kDefaultLimit = std::size_t{1} << 20;
    // How often a file on a full disk is tried again.
    static constexpr int kRetryMs = 500;

    // What the writer has come to, for the owner to tell someone. Called on
    // the writing thread, except kDropping (on the appending one).
    enum class Event {
        kDropping,     // the first text left out since the output last caught up
        kCaughtUp,     // nothing waits any more; `count` texts were left out
        kWaitingRoom,  // the disk is full; texts wait (`reason`)
        kEnded,        // the output ended for good (`reason`)
    };
    using Listener =
        std::function<void(Event event, std::uint64_t count, const std::string& reason)>;

    explicit StreamOut(int fd, std::size_t limitBytes = kDefaultLimit, Listener listener = {});
    // Leaves the writing thread to finish on its own: a write that blocks
    // for good must not hold the program's end.
    ~StreamOut();
    StreamOut(const StreamOut&) = delete;
    StreamOut& operator=(const StreamOut&) = delete;

    // Queues a text, whole or not at all: false when it was dropped (the
    // bound is reached, or the output has ended).
    bool Append(const char* data, std::size_t len);
    // Has the writer take what was appended. True when nothing waits.
    bool Flush();
    // Waits up to `timeoutMs` for the writer to write what waits.
    void Drain(int timeoutMs);

    int Descriptor() const { return fd_; }
    bool Ended() const;
    // Why the output ended, its reason "Broken pipe"; ok while it goes on.
    Failure Fault() const;
    std::size_t Waiting() const;

    struct Shared;

private:
    int fd_;
    std::shared_ptr<Shared> shared_;
};

// Makes the standard streams safe for a program that must not stop: opens
// /dev/null on any of descriptors 0, 1 and 2 that is closed, so no file,
// pipe or port opened later takes its number and receives what is meant for
// stdout or stderr; ignores SIGPIPE, so a reader that has gone ends an
// output, not the program; and sends everything written through the C
// library's stderr (the program's messages and the toolkit's) through a
// StreamOut on descriptor 2, a line at a time, with the lines left out
// counted on stderr once it takes writes again. Call first thing in main,
// before any other thread starts.
void GuardStandardStreams();
// Gives stderr's reader up to `timeoutMs` for what still waits; run by exit()
// as well.
void DrainStderr(int timeoutMs);

}  // namespace tallyport::platform
