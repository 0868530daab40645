// A signal turned into a byte on a pipe, so that the program learns of it
// in its own event loop rather than in a handler, where next to nothing is
// safe to do. Internal to the platform's signal files.
#pragma once

namespace tallyport::platform {

struct SignalPipe {
    int fds[2] = {-1, -1};

    // Makes the pipe, both ends non-blocking; false when none can be made.
    bool Open();
    bool IsOpen() const { return fds[0] >= 0; }
    // From a signal handler: one byte, errno left as it was. A full pipe
    // already holds a request; one is enough.
    void Poke() const;
    // Takes every byte that waits: any number of them is one request.
    void Drain() const;
};

}  // namespace tallyport::platform
