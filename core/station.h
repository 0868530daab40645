// The station: one instrument on one serial port, without its window.
//
// A line travels through the station like this. The receive pump assembles
// bytes from the port into m_rxBuf and closes each line with CR, LF, NUL.
// FileRecord reads the clock once and has FormatRecord rewrite the line in
// place into the model's record (most with a "yy/mm/dd hh:mm;ss," prefix)
// and appends the record to its file in the folder tree below the data root
//
//     <data root>/<model folder>/<yyyy>/COM_<n>[/<yyyymmdd>]
//
// opening and closing the file for this record alone and making the folders
// when the open finds them missing. Model 9 can also send whole files: a
// header line names the file, and the lines after it are captured under that
// name (m_captureState, kCaptureNone when no capture runs).
//
// The fields keep the names and widths the rest of the program relies on:
// fixed 20000-byte buffers, one element per instance slot in the five
// settings arrays (only m_slot's is ever used), 8-bit idle and capture
// counters. Everything runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/held_records.h"
#include "core/models.h"
#include "core/station_host.h"
#include "platform/clock.h"
#include "platform/device_watch.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/slots.h"

namespace tallyport {

constexpr std::size_t kBufSize = 20000;
constexpr int kSlotCount = 9;
// Ports COM1 to COM99.
constexpr int kPortCount = 99;
// How far right and down each slot's window opens from the one before it
// while the slot has no stored place.
constexpr int kPlaceStep = 32;

// Screened reception keeps a line of at most this many characters before its
// CR LF, so that it fits the 20000-byte buffer with its CR, LF and NUL. A
// longer line is dropped whole. Records that grow the line (a timestamp in
// front) have lower limits of their own, which FormatRecord enforces.
constexpr std::size_t kMaxLineChars = kBufSize - 3;

// Values of m_captureState: where a file capture stands.
constexpr std::uint8_t kCaptureNone = 0;
// A header beginning "2_" or "2)" has named the capture file; the capture's
// first line is awaited.
constexpr std::uint8_t kCaptureNamed = 1;
// A capture runs: its lines are written and shown.
constexpr std::uint8_t kCaptureRunning = 2;
// A header beginning "w" has named the capture file; the capture's first line
// is awaited.
constexpr std::uint8_t kCaptureNamedQuiet = 3;
// A capture runs: its lines are written, nothing is shown.
constexpr std::uint8_t kCaptureRunningQuiet = 4;

// Results of FileRecord.
constexpr int kRecordShown = 1;      // filed; show it in the pane
constexpr int kRecordRejected = -1;  // refused by the model; nothing stored
constexpr int kRecordFailed = 0;     // a file error was reported; do not show

// Write position in m_rxBuf: the next received byte goes here. One station
// per process, so it lives beside the station rather than in it.
extern std::uint16_t g_rxIndex;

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
    Station(StationHost& host, const Clock& clock, StationPaths paths);
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    virtual ~Station();

    // --- Record formatting -------------------------------------------------
    // Rewrites the line in m_rxBuf (lineLength counts its CR, LF and NUL) into
    // the record of the slot's model and names the model's folder in
    // m_modelName. Returns 2, or -1 when the line is refused (a model-1 line
    // starting with a space, or a line whose record would not fit the
    // buffers); a refused line leaves every field as it was.
    std::int16_t FormatRecord(std::uint16_t lineLength, int year, int month, int day, int hour,
                              int minute, int second);
    // "yy/mm/dd hh:mm;ss," into m_workBuf positions 0-17.
    void WriteTimestamp(int year, int month, int day, int hour, int minute, int second);
    // The seven-field column layout, into record positions 18-49, then the
    // whole record back into m_rxBuf.
    void ReworkColumns();
    static char HexDigit(std::uint8_t value);

    // --- Filing and capture ------------------------------------------------
    // Files the line in m_rxBuf: kRecordShown, kRecordRejected or
    // kRecordFailed.
    int FileRecord(std::uint16_t lineLength);
    // Starts the next file of a running capture, named by the line in
    // m_rxBuf. False when the file could not be created (reported).
    bool OpenCaptureFile();

    // --- Records waiting for room -------------------------------------------
    // Records the disk refused for want of space wait in memory, in order,
    // and are shown as filed. From StationHost::RecordsHeld until
    // HeldRecordCount() is 0 again the host calls RetryHeld() at least once
    // a second.
    std::size_t HeldRecordCount() const { return held_.size(); }
    // Writes waiting records, oldest first, until the disk refuses one
    // again. The first retry that still finds records waiting reports the
    // outage, with their number.
    void RetryHeld();
    // At the station's end: a last try, then what still waits is written to
    // stderr, path and record, with the count (and the count of records
    // dropped because too many waited).
    void CloseHeldRecords();

    // --- Serial port and receive pump --------------------------------------
    // Opens the slot's port with its model's line settings and drops what
    // arrived before. On failure the operator is told "ポートが開けません".
    // 2 or -1.
    std::int16_t OpenPortForModel();
    // Closes the port and opens it for the slot's current choice (a new port
    // or model). 2 or -1, as OpenPortForModel.
    std::int16_t ReopenPort();
    // Lets go of the port and stops watching for it, at every end of the
    // station: the tty is given back as it was.
    void ClosePort();
    // The open port's descriptor, to wait on for bytes; -1 when none.
    int PortDescriptor() const;
    // Bytes received and not yet taken by the pump.
    std::uint32_t PortBytesWaiting();

    // The hidden test command: "1234" to the instrument, and whatever it has
    // answered at once into the pane, past the pump.
    void SendTestCommand();
    // The window's timers: 1 runs the receive pump, 2 counts idle ticks.
    void OnTimer(unsigned id);
    // One timer-1 tick: at most one screened line, or everything waiting
    // while a capture runs.
    void ReceiveTick();
    // One timer-2 tick.
    void IdleTick() { ++m_idleTicks; }

    // --- The port lost and returned ------------------------------------------
    // No working port: the station waits for its device to appear.
    bool PortLost() const { return portLost_; }
    // What to wait on besides the port: each becomes readable when the
    // port's device may have come or gone. Then, or once WatchTimeoutMs has
    // passed (-1: no time limit), call CheckPort.
    std::vector<int> WatchDescriptors() const;
    int WatchTimeoutMs() const;
    // Looks at what has changed. True when the waits changed: the port is
    // back (wait on its descriptor again), or it is to be let go (run a
    // tick, then CheckPortLost).
    bool CheckPort();
    // Once a tick has left nothing waiting to be read: true when the port
    // has hung up or its device has gone, and the station has let it go (or
    // already reopened it, when its link was re-pointed).
    bool CheckPortLost();

    // --- Settings and instance slot -----------------------------------------
    // One integer of the settings file `file` (in the settings folder);
    // `fallback` when the file, section or key is missing or the file cannot
    // be read (said on stderr). Taken from the file's last reading when that
    // covered the key: LoadSettings reads it once for all keys. Always 1.
    int ReadIntSetting(std::int32_t& dest, const char* key, const char* section, const char* file,
                       std::int32_t fallback);
    // Sets one key to the value as "%d" text, keeping the rest of the file.
    // Always 1: a failed write is said on stderr and leaves the station
    // running on its values.
    int WriteIntSetting(std::int32_t value, const char* key, const char* section, const char* file);
    // Reads all nine slots' port, model, position and window mode. A port
    // outside 1 to 99 or a model outside the list reads as its default; the
    // slot claim says so on stderr for the station's own slot.
    void LoadSettings();
    // Writes one value of this station's own slot to `section`.
    void WriteOwnSetting(const char* section, std::int32_t value);
    // Takes the lowest free instance slot into m_slot and holds it until the
    // process ends. When none is free the operator is told
    // "これ以上プログラムは開けません" and the result is false: the caller ends
    // the program without setting anything else up. A slot folder that is
    // not the user's own, or a marker that cannot be tried (no descriptor
    // left), is told with its reason instead, and the program's exit status
    // becomes 1.
    bool ClaimInstanceSlot();
    // Takes exactly `slot` (0 to 8). When another station holds it, stderr
    // says so, the result is false and the exit status becomes 1.
    bool ClaimInstanceSlot(int slot);
    // The slot stays held until the process ends, as its marker's existence
    // is what counts for the other stations; nothing to undo here.
    void ReleaseInstanceSlot() {}
    // What the program is to end with: 0, or 1 after a failure that ends it
    // before the window opens.
    int ExitStatus() const { return exitStatus_; }
    // The slot, port and model the station took, for its operator:
    // "slot 2, COM3 (/dev/ttyS2), model 3 (TRL-260)".
    std::string Description() const;

    // --- State -------------------------------------------------------------
    char m_rxBuf[kBufSize] = {};
    char m_workBuf[kBufSize] = {};
    std::int32_t m_portNo[kSlotCount] = {};
    std::int32_t m_slot = 0;
    int m_hSlotMutex = -1;  // descriptor of the held slot marker, -1 when none
    std::int32_t m_modelNo[kSlotCount] = {};
    std::string m_modelName;
    std::uint8_t m_idleTicks = 0;
    std::uint8_t m_captureState = kCaptureNone;
    std::string m_filePath;
    std::string m_folderPath;
    std::int32_t m_dispX[kSlotCount] = {};
    std::int32_t m_dispY[kSlotCount] = {};
    std::int32_t m_dispMode[kSlotCount] = {};

protected:
    StationHost& host_;
    const Clock& clock_;
    const StationPaths paths_;

private:
    std::int16_t OpenPort();
    void ReleasePort();
    std::string WatchedPath() const;
    void LosePort(const char* why);
    bool TryReturn();
    bool LinkChangedSinceOpen() const;
    void EndCapture();

    // A message for the operator, also on stderr for whoever runs the
    // station unattended.
    void Tell(const std::string& text, const std::string& detail = {});
    // Keeps the slot of a claim; false, and why on stderr, when it has none.
    bool TakeSlot(const platform::SlotClaim& claim);

    char FixedAt(std::size_t pos) const;
    void TakeColumns(std::size_t to, std::size_t from, std::size_t count);
    void KeepLine();
    void PrefixAndLineFrom(std::size_t skip, const LocalTime& t);
    void LastSixFieldsFirst(std::size_t tailBegin, std::size_t headLength, const LocalTime& t);
    void FixedColumns();
    void CopyBack(std::size_t recordLength);
    // The "A" that starts a series file, where the record in m_rxBuf carries
    // it; null when it carries none.
    char* SeriesMark();

    // The texts one clock reading gives for folder and file names.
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
    void EnterFolder(const char* name);
    void ChooseFile(const char* name, const char* extension);
    void ChooseSeriesFile(const char* dayText, const char* timeText);
    std::string CaptureName() const;
    void NameCaptureFile();
    bool WriteCurrentFile(bool createAnew, const char* data, std::size_t len,
                          bool makeFolders = false);
    bool StoreRecord(bool createAnew);

    using FileMode = platform::FileWriter::Mode;
    // The one way a record or capture line reaches its file. True when it
    // was written or is held; false when it is lost (reported).
    // `makeFolders`: a missing folder of the file is made, not reported.
    bool WriteRecordFile(const std::string& path, FileMode mode, const char* data, std::size_t len,
                         bool makeFolders = false);
    // A write that failed with `status`: held when the disk is full, else
    // reported. True when held.
    bool KeepRefused(const std::string& path, FileMode mode, const char* data, std::size_t len,
                     const platform::IoStatus& status);
    bool Hold(const std::string& path, FileMode mode, const char* data, std::size_t len);
    void ReportFileFault(const std::string& path, const platform::IoStatus& status);
    platform::IoStatus WriteToFile(const std::string& path, FileMode mode, const char* data,
                                   std::size_t len, bool makeFolders);
    void FlushHeld();

    void ReadSettingsFile(const std::string& file, std::vector<platform::ProfileKey> keys);
    void KeepInRange(std::int32_t* values, int slot, const char* section, std::int32_t low,
                     std::int32_t high, std::int32_t fallback);
    void SayRangeNotes();

    enum class Step { Continue, EndTick };
    Step ScreenedByte(unsigned char byte);
    Step CompleteScreenedLine();
    Step RawCapture(bool shown);
    std::size_t RawByte(unsigned char byte);
    Step CaptureLineShown(std::size_t lineBytes);
    void IdleCheck();
    bool TouchCaptureFile();

    // Characters of the current line before its CR LF. The fixed column
    // layouts read positions from here on as spaces.
    std::size_t lineChars_ = 0;
    // Bytes of the current record before its NUL.
    std::size_t recordLength_ = 0;
    ClockTexts texts_;
    // m_filePath names a series file.
    bool seriesFileCurrent_ = false;
    // The line being received has grown past what the buffer may hold: its
    // bytes are dropped up to its LF, or up to a rejected byte, which starts
    // a new line as it always does.
    bool discarding_ = false;

    HeldRecords held_;
    std::string outageReason_;  // why the first waiting record was refused
    bool outageReported_ = false;
    bool droppingSaid_ = false;
    std::string lastFileFault_;  // path and reason of the last failure reported

    platform::ProfileValues settingsRead_;  // of the file named settingsReadFrom_
    std::string settingsReadFrom_;
    std::string settingsWriteFault_;  // the last failed write said on stderr
    // Values LoadSettings found out of range, per slot, until said.
    std::vector<std::string> rangeNotes_[kSlotCount];
    int exitStatus_ = 0;
    // This station opened the process's port and closes it when it ends.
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
