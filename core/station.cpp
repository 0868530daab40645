// The station's start and close, its settings and its instance slot, and
// the way from one stage to the next.
#include "core/station.h"

#include <unistd.h>

#include <utility>

#include "platform/close_signals.h"
#include "platform/paths.h"
#include "platform/slots.h"
#include "platform/system_clock.h"

namespace tallyport {
// Filled by position with three strings, so a swapped pair would still compile.
StationPaths UserStationPaths() {
    return {platform::DataRoot(), platform::ConfigDir(), platform::SlotDir()};
}

const Clock& WallClock() {
    static const platform::SystemClock clock;
    return clock;
}

Station::Station(StationHost& host, const Clock& clock, StationPaths paths, StationJournal& journal)
    : outer_(host),
      clock_(clock),
      paths_(std::move(paths)),
      journal_(journal),
      host_(outer_, journal_),
      settingsFile_(host_, paths_.settingsDir),
      outlets_(host_, paths_.dataRoot, journal_),
      router_(clock_, SlotChoice(settings_, slot_), paths_.dataRoot, outlets_, journal_),
      receiver_(router_),
      link_(host_, journal_, SlotChoice(settings_, slot_), slotMarker_) {}

// The slot is free again the moment its marker's lock goes, with the
// station: whatever its host writes after the close is still its own.
Station::~Station() {
    link_.Release();
    platform::ClearSlotUse(slotMarker_);
    if (slotMarker_ >= 0) ::close(slotMarker_);
}

// The journal keeps what the settings and the port say from here on, and
// writes it after the start entry once the station has its port.
bool Station::Start(int slot) {
    journal_.Expect();
    LoadSettings();
    if (!ClaimSlot(slot)) return false;
    host_.Tell({Report::Kind::kStarted});
    started_ = true;
    link_.StartNoting();
    journalPort_ = Port();
    journal_.UsePort(journalPort_);
    journal_.Started(slot_, Port(), Model());
    OpenPort();
    journal_.Flush();
    return true;
}

void Station::Close(bool writeChoices) {
    if (closed_) return;
    closed_ = true;
    EndWakeUp();
    if (writeChoices) {
        WriteOwnSetting(SettingKey::kPort, Port());
        WriteOwnSetting(SettingKey::kModel, Model());
    }
    link_.Stop();
    outlets_.CloseHeld();
    const int signal = platform::LastCloseSignal();
    journal_.Ended(signal != 0 ? "signal" : "closed", platform::CloseSignalName(signal));
}

void Station::SetPort(int port) {
    if (started_ && port != Port()) journal_.Chosen("port", Port(), port);
    settings_.slot[slot_].port = port;
}

void Station::SetModel(int model) {
    if (started_ && model != Model()) journal_.Chosen("model", Model() + 1, model + 1);
    settings_.slot[slot_].model = model;
}

void Station::RetryHeld() {
    outlets_.RetryHeld();
    journal_.Flush();
}

// A station that moves to another port ends its part of the old port's
// journal and starts one in the new port's.
void Station::SwitchJournal() {
    if (!started_ || Port() == journalPort_) return;
    const int from = journalPort_;
    journal_.Ended("port chosen", {});
    journalPort_ = Port();
    journal_.UsePort(journalPort_);
    journal_.Started(slot_, Port(), Model());
    journal_.Chosen("port", from, Port());
}

void Station::LoadSettings() {
    settings_ = settingsFile_.Load();
}

void Station::WriteOwnSetting(SettingKey key, std::int32_t value) {
    settingsFile_.Write(slot_, key, value);
}

bool Station::ClaimSlot(int slot) {
    const platform::SlotClaim claim =
        slot == kAnySlot ? platform::ClaimLowestSlot(paths_.slotDir, kSlotMarkerPrefix, kSlotCount)
                         : platform::ClaimSlot(paths_.slotDir, kSlotMarkerPrefix, slot);
    if (claim.failure.ok() && claim.slot < 0) {
        if (slot == kAnySlot) {
            host_.Tell({Report::Kind::kNoFreeSlot});
        } else {
            // Asked for by name: the program ends with a failure.
            exitStatus_ = 1;
            Report r{Report::Kind::kSlotHeld};
            r.number = slot + 1;
            host_.Tell(r);
        }
        return false;
    }
    return TakeSlot(claim.slot, claim.fd, claim.failure);
}

bool Station::TakeSlot(int slot, int marker, const platform::Failure& failure) {
    if (!failure.ok()) {
        // Not a matter of slots: saying they are all taken would mislead.
        exitStatus_ = 1;
        Report r{Report::Kind::kSlotsUnusable};
        r.failure = failure;
        host_.Tell(r);
        return false;
    }
    slot_ = slot;
    slotMarker_ = marker;
    // Noted at once, not only when the port opens: whoever wants to know
    // which slot the next station takes sees this one held even while its
    // port will not open.
    platform::NoteSlotUse(slotMarker_, Port(), {});
    settingsFile_.TellRangeNotes(slot_);
    return true;
}

// --- From stage to stage ----------------------------------------------------

ComResult Station::OpenPort() {
    const ComResult result = link_.Open();
    receiver_.DropLine();
    return result;
}

ComResult Station::ReopenPort() {
    EndWakeUp();
    link_.Release();
    SwitchJournal();
    const ComResult result = OpenPort();
    journal_.Flush();
    return result;
}

int Station::PortDescriptor() const {
    return link_.Descriptor();
}

std::uint32_t Station::BytesWaiting() {
    return link_.BytesWaiting();
}

void Station::Poll() {
    link_.Poll();
}

// The reply is shown at once, cut at a NUL as any shown text is.
void Station::SendTestCommand() {
    char reply[255];
    const std::uint32_t got = link_.SendTestCommand(reply, sizeof reply);
    if (got == 0) return;
    router_.QueueText(std::string_view(reply, got), Shown::kAlways);
    EndWakeUp();
}

bool Station::CheckPort() {
    const bool gone = link_.TakeEventsForOpen();
    if (!link_.Lost()) return gone;
    const PortLink::Return how = link_.TryReturn();
    OpenedAgain(how);
    return how == PortLink::Return::kBack;
}

bool Station::CheckPortLost() {
    Report::LossReason why = Report::kHungUp;
    if (!link_.ToBeLost(why)) return false;
    link_.Lose(why);
    EndWakeUp();
    link_.LetGo();
    receiver_.PortLost();
    // A re-pointed link leads to the next device at once.
    OpenedAgain(link_.TryReturn());
    return true;
}

// An open tried drops the partial line, as every open does.
void Station::OpenedAgain(PortLink::Return how) {
    if (how != PortLink::Return::kAbsent) receiver_.DropLine();
}

void Station::ReceiveTick() {
    for (;;) {
        const unsigned char* bytes = nullptr;
        const std::uint32_t waiting = link_.Peek(&bytes);
        if (waiting == 0) {
            receiver_.IdleCheck();
            return;
        }
        std::size_t taken = 0;
        const Receiver::Step step = receiver_.Consume(bytes, waiting, taken);
        link_.Skip(static_cast<std::uint32_t>(taken));
        if (step == Receiver::Step::kEndTick) return;
    }
}

void Station::Feed(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        std::size_t taken = 0;
        receiver_.Consume(p, left, taken);
        p += taken;
        left -= taken;
    }
}

void Station::TakeLine(std::string_view line) {
    receiver_.TakeLine(line);
}

RecordResult Station::FileRecord(std::string_view line) {
    const RecordRouter::Routed routed = receiver_.TakeLine(line);
    if (routed.result != RecordResult::kShown) return routed.result;
    outlets_.File();
    const bool shown = RecordBatch::IsShown(outlets_.batch().entries()[routed.entry]);
    EndWakeUp();
    return shown ? RecordResult::kShown : RecordResult::kFailed;
}

// The journal follows the record files: it accounts for what they took.
void Station::EndWakeUp() {
    outlets_.File();
    receiver_.NoteRefusals(journal_);
    link_.NotePolls();
    journal_.Flush();
    outlets_.HandOn();
}

}  // namespace tallyport
