// The station: one instrument on one serial port, without its window.
//
// Whoever shows the station (the window, or the station without one) holds
// one and drives it through this interface: start it in a slot, let it
// tick, choose a port or model, close it. It tells its operator what
// happens through its StationHost and hands its records to outlets.
//
// A line travels one path. The LineReader takes the port's bytes and yields
// finished lines. A screened line becomes its model's record through
// FormatRecord, stamped with the time it was taken from the port, and goes
// into the wake-up's RecordBatch together with the file it belongs to
//
//     <data root>/<model folder>/<yyyy>/COM_<n>[/<yyyymmdd>]/<file>
//
// Model 10 can also send whole files: a header line names the file, and the
// lines after it are captured under that name (CaptureState). At the end of
// each wake-up (EndWakeUp) the batch goes to the record files first, one
// write per file, then to every other outlet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/journal.h"
#include "core/line_reader.h"
#include "core/models.h"
#include "core/record_batch.h"
#include "core/record_files.h"
#include "core/settings.h"
#include "core/station_host.h"
#include "platform/clock.h"
#include "platform/device_watch.h"
#include "serial/serial.h"

namespace tallyport {

// What became of a screened line.
enum class RecordResult : std::uint8_t {
    kShown,     // filed, or held for room: shown
    kRejected,  // refused by the model; nothing stored
    kFailed,    // a file error was reported; not shown
};

// Results of opening the port.
enum class PortResult : std::uint8_t { kOpened, kFailed };

struct StationPaths {
    std::string dataRoot;     // record files go below this folder
    std::string settingsDir;  // holds KORVAL.ini
    std::string slotDir;      // holds the instance slot markers
};

// The places of the user who runs the station, from the environment.
StationPaths UserStationPaths();
// This machine's wall clock, in local time.
const Clock& WallClock();

class Station {
public:
    // Ask Start for the lowest free slot.
    static constexpr int kAnySlot = -1;

    Station(StationHost& host, const Clock& clock, StationPaths paths);
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    ~Station();

    // --- Start and close --------------------------------------------------
    // Reads the settings, claims `slot` (0 to 8, or the lowest free) and
    // opens the slot's port. False when no slot was claimed: the host has
    // been told why, and ExitStatus says how the program ends.
    bool Start(int slot = kAnySlot);
    // The end, however it comes: the slot's port and model written when
    // `writeChoices`, the port given back, held records a last try (what
    // still waits is reported). Once only; the slot stays held until the
    // station goes.
    void Close(bool writeChoices);
    // 0, or 1 after a failure that ends the program before it runs.
    int ExitStatus() const { return exitStatus_; }

    // Outlets besides the record files, each taking every batch in turn.
    void AddOutlet(RecordOutlet& outlet) { outlets_.push_back(&outlet); }
    // Told of each journal entry once it is written.
    void AddJournalSink(JournalSink& sink) { journal_.AddSink(sink); }

    // --- Choices and settings ---------------------------------------------
    int Slot() const { return slot_; }
    int Port() const { return settings_.slot[slot_].port; }
    int Model() const { return settings_.slot[slot_].model; }
    // Takes a port (1 to 99) or model (0 to 9) for this slot. The port is
    // not touched: ReopenPort applies the choice.
    void SetPort(int port);
    void SetModel(int model);
    // Reads all nine slots' values from the settings file.
    void LoadSettings();
    // The values read for every slot.
    const Settings& settings() const { return settings_; }
    // Writes one value of this station's own slot.
    void WriteOwnSetting(SettingKey key, std::int32_t value);
    // Takes the lowest free slot, or exactly `slot`; false when none.
    bool ClaimSlot(int slot = kAnySlot);

    // --- The serial port ----------------------------------------------------
    // Opens the slot's port with its model's line settings and drops what
    // arrived before. A failure is reported (kPortUnopened) and the port is
    // waited for.
    PortResult OpenPort();
    // Lets go of the port and opens it for the slot's current choice.
    PortResult ReopenPort();
    // The open port's descriptor, to wait on for bytes; -1 when none.
    int PortDescriptor() const;
    // Bytes received and not yet taken.
    std::uint32_t BytesWaiting();
    // The station's own serial port, for whoever waits on or reads it
    // past the pump.
    SerialPort& Serial() { return port_; }
    // The hidden test command: "1234" to the instrument, and whatever it has
    // answered at once shown, past the pump.
    void SendTestCommand();

    // --- Asking the instrument ----------------------------------------------
    // The slot's command that asks the instrument for a reading (empty for
    // one that sends on its own), and how often it is sent (0: only when the
    // port opens and when the operator asks).
    const std::string& PollCommand() const { return settings_.slot[slot_].pollCommand; }
    int PollMs() const { return settings_.slot[slot_].pollMs; }
    // Sends the command to the open port whole, unless the one before is
    // still on its way out: then it is skipped. Both are counted for the
    // wake-up's journal entry.
    void Poll();

    // --- The port lost and returned ------------------------------------------
    // No working port: the station waits for its device to appear.
    bool PortLost() const { return portLost_; }
    // What to wait on besides the port: each becomes readable when the
    // port's device may have come or gone. Then, or once WatchTimeoutMs has
    // passed (-1: no time limit), call CheckPort.
    std::vector<int> WatchDescriptors() const;
    int WatchTimeoutMs() const;
    // True when the waits changed: the port is back (wait on its descriptor
    // again), or it is to be let go (run a tick, then CheckPortLost).
    bool CheckPort();
    // Once a tick has left nothing waiting to be read: true when the port
    // has hung up or its device has gone, and the station has let it go (or
    // already reopened it, when its link was re-pointed).
    bool CheckPortLost();

    // --- The pump -------------------------------------------------------------
    // One receive tick: at most one screened line, or everything waiting
    // while a capture runs.
    void ReceiveTick();
    // One idle tick, every 10 ms while a capture runs: 100 of them without a
    // complete line end the capture.
    void IdleTick() { ++idleTicks_; }
    // Idle ticks counted since the last complete line.
    int IdleTicks() const { return idleTicks_; }
    // Hands the wake-up's records to the record files, then to the outlets.
    void EndWakeUp();
    // The wake-up holds as many bytes as one is to take: a burst is taken
    // in wake-ups of this size, so its records reach their files in writes
    // of it and the station's memory does not grow with the burst.
    static constexpr std::size_t kWakeUpBytes = 32 * 1024;
    bool WakeUpFull() const { return batch_.ByteCount() >= kWakeUpBytes; }

    // Takes bytes as if received, tick after tick until all are taken;
    // for a station fed other than through its port.
    void Feed(std::string_view bytes);
    // Takes a screened line into this wake-up's records, as the pump does
    // with each line whose first character it files.
    void TakeLine(std::string_view line);
    // TakeLine, then EndWakeUp: what became of the line.
    RecordResult FileRecord(std::string_view line);
    CaptureState Capture() const { return capture_; }
    // Bytes of the line being received, not yet ended.
    std::size_t PartialLine() const { return reader_.Pending(); }
    // The file the last record or capture line went to, or is named for.
    const std::string& CurrentFile() const { return filePath_; }

    // --- Records waiting for room -------------------------------------------
    // From StationHost::RecordsHeld until HeldRecordCount() is 0 again the
    // host calls RetryHeld() at least once a second.
    std::size_t HeldRecordCount() const { return files_.HeldCount() + journal_.HeldCount(); }
    void RetryHeld();

private:
    // Ports
    PortResult OpenPortQuietly();
    void ReleasePort();
    std::string WatchedPath() const;
    void LosePort(Report::LossReason why);
    bool TryReturn();
    bool LinkChangedSinceOpen() const;
    void TellPort(Report::Kind kind);

    // Pump
    enum class Step { kContinue, kEndTick };
    Step Consume(const unsigned char* bytes, std::size_t size, std::size_t& taken);
    void CaptureLine(bool shown, std::string_view line);
    static const CaptureHeader* NextFileHeader(std::string_view line);
    void IdleCheck();
    void EndCapture();

    // Filing. The texts one clock reading gives for folder and file names,
    // formed once a second and again when the port changes.
    struct ClockTexts {
        bool formed = false;
        LocalTime at;
        std::int32_t port = 0;
        char year[16];
        char day[32];
        char time[32];
        char dayStem[32];  // the day file of a model that sends files, "1_yymmdd"
        char portFolder[32];
    };
    const ClockTexts& TextsFor(const LocalTime& now);
    void EnterRecordFolder(const ModelInfo* model);
    void EnterFolder(const char* name);
    // The entry index of the record queued, or a result without one.
    struct Taken {
        RecordResult result;
        std::size_t entry;
    };
    Taken QueueLine(std::string_view line);
    Taken QueueCaptureRecord(std::size_t begin, const LocalTime& now, const ClockTexts& texts);
    Taken StoreFirstCaptureLine(std::size_t begin, const LocalTime& now, CaptureState next);
    void ChooseFile(const char* name, const char* extension);
    void ChooseSeriesFile(std::string_view record, const ClockTexts& texts);
    void NameCaptureFile(std::string_view header);
    bool OpenCaptureFile(std::string_view header);
    bool TouchCaptureFile();
    std::string CaptureName(std::string_view header) const;
    // Makes the bytes appended to the batch since `begin` an entry.
    std::size_t Queue(std::size_t begin, const LocalTime& at, std::uint32_t target, Shown shown,
                      Fate fate = Fate::kWaiting);
    // A text shown and filed nowhere.
    void QueueText(std::string_view text, const LocalTime& at, Shown shown);
    // A write that cannot wait for the end of the wake-up: what the batch
    // holds so far is written first.
    Fate WriteNow(RecordFiles::Mode mode, std::string_view bytes, bool makeFolders);
    void FileBatch();

    // Settings and slot
    bool TakeSlot(int slot, int marker, const std::string& error);

    // Journal
    void SwitchJournal();
    void NoteRefusals();
    void NotePolls();
    void NoteMapping();
    enum Refusal { kScreening, kOverTheLimit, kByTheModel, kRefusals };

    // Every report passes the journal on its way to the host.
    class JournalingHost final : public StationHost {
    public:
        JournalingHost(StationHost& host, Journal& journal) : host_(host), journal_(journal) {}
        void Tell(const Report& report) override {
            journal_.Note(report);
            host_.Tell(report);
        }
        void RecordsHeld() override { host_.RecordsHeld(); }

    private:
        StationHost& host_;
        Journal& journal_;
    };

    StationHost& outer_;  // whoever shows the station
    const Clock& clock_;
    const StationPaths paths_;
    Journal journal_;
    JournalingHost host_;
    bool started_ = false;
    int journalPort_ = 0;  // the port whose journal this station writes
    std::uint64_t refused_[kRefusals] = {};
    std::uint64_t polled_ = 0;   // commands sent this wake-up
    std::uint64_t skipped_ = 0;  // and left out
    // What the port's link named when the station last looked (opened or
    // lost the port), and for which port.
    std::string mapping_;
    int mappingPort_ = 0;
    SettingsFile settingsFile_;
    Settings settings_;
    int slot_ = 0;
    int slotMarker_ = -1;  // descriptor of the held slot marker, -1 when none
    int exitStatus_ = 0;
    bool closed_ = false;

    LineReader reader_;
    RecordBatch batch_;
    std::size_t filedUpTo_ = 0;  // entries of batch_ the record files have taken
    RecordFiles files_;
    std::vector<RecordOutlet*> outlets_;

    CaptureState capture_ = CaptureState::kNone;
    std::uint8_t idleTicks_ = 0;  // 8 bits: the idle test is for equality and it wraps
    std::string folderPath_;
    std::string filePath_;
    bool seriesFileCurrent_ = false;  // filePath_ names a series file
    ClockTexts texts_;
    std::uint64_t textsFormed_ = 0;  // counts the times texts_ was formed
    // <data root>/<model folder>/<yyyy>/COM_<n> and its day file, formed
    // again only when the model or the texts they are made of change.
    struct RecordFolder {
        const ModelInfo* model = nullptr;
        std::uint64_t texts = 0;  // textsFormed_ when formed; 0: never
        std::string folder;
        std::string dayFile;
    };
    RecordFolder recordFolder_;

    SerialPort port_;
    // The port is open, and is closed when the station lets go of it.
    bool portOwned_ = false;
    // The device of the open port, to tell when the link leads elsewhere.
    std::uint64_t device_ = 0;
    bool deviceGone_ = false;
    bool portLost_ = false;
    // The port was opened through its link: while the link is missing, the
    // port is missing, not /dev/ttyS<n-1>.
    bool linkSeen_ = false;
    // The links to the open port as they were when it was opened, and
    // whether the watch has seen them change since (up to the last open
    // that failed).
    std::string linkStamp_;
    bool linkChanged_ = false;
    // The port lost was a pseudo-terminal: it returns only through a
    // changed link.
    bool ptyLost_ = false;
    platform::DeviceWatch watch_;
};

}  // namespace tallyport
