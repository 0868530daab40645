// Asking the instrument: a command written to the port, whole, and never on
// top of one still waiting to go out, so a stalled line cannot make the
// queue grow without end.
#include "core/station.h"
#include "serial/serial.h"

namespace tallyport {

void Station::Poll() {
    const std::string& command = PollCommand();
    if (!portOwned_ || command.empty()) return;
    const SendResult sent =
        port_.ComSendWhole(command.data(), static_cast<std::int32_t>(command.size()));
    if (sent == SendResult::kSent) {
        ++polled_;
    } else {
        ++skipped_;
    }
}

void Station::NotePolls() {
    if (polled_ == 0 && skipped_ == 0) return;
    journal_.Polled(polled_, skipped_);
    polled_ = skipped_ = 0;
}

}  // namespace tallyport
