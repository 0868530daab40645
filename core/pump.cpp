// The receive pump: bytes from the port become lines, records and capture
// files.
//
// Outside a capture the pump screens every byte against the characters an
// instrument line may hold and completes at most one line per tick, which it
// hands to FileRecord. While a capture runs it stores bytes as they come and
// writes each line to the capture file itself, emptying the queue in one
// tick. A capture ends once timer 2 has counted 100 ticks without a complete
// line.
#include "core/station.h"
#include "platform/files.h"
#include "serial/serial.h"

namespace tallyport {
namespace {

using platform::FileWriter;

// The 55 byte values screened reception lets through.
class AcceptedBytes {
public:
    constexpr AcceptedBytes() : table_() {
        const char* singles = "\n\r )>_ACDHKLMOPRSUVYacdehilmnrstuvwyz";
        for (const char* p = singles; *p != '\0'; ++p)
            table_[static_cast<unsigned char>(*p)] = true;
        for (int c = 0x2B; c <= 0x3C; ++c) table_[c] = true;  // + , - . / 0-9 : ; <
    }
    constexpr bool operator[](unsigned char byte) const { return table_[byte]; }

private:
    bool table_[256];
};

constexpr AcceptedBytes kAccepted;

// Timer-2 ticks without a complete line that end a capture.
constexpr std::uint8_t kCaptureIdleTicks = 100;

bool FirstCharacterFiled(char c) {
    return c == ' ' || (c >= '0' && c <= '9') || c == 'w' || c == ',' || c == '-';
}

}  // namespace

void Station::OnTimer(unsigned id) {
    if (id == 1) ReceiveTick();
    if (id == 2) IdleTick();
}

void Station::ReceiveTick() {
    for (;;) {
        if (ComInCount() == 0) {
            IdleCheck();
            return;
        }
        if (m_captureState == kCaptureRunning || m_captureState == kCaptureRunningQuiet) {
            if (RawCapture(m_captureState == kCaptureRunning) == Step::EndTick) return;
            continue;
        }
        unsigned char byte;
        // A read that delivers nothing ends the tick rather than spinning on a
        // count the port keeps reporting.
        if (ComRead(&byte, 1) != 1) return;
        if (ScreenedByte(byte) == Step::EndTick) return;
    }
}

Station::Step Station::ScreenedByte(unsigned char byte) {
    if (!kAccepted[byte]) {
        // The line so far is garbled, or too long: start afresh.
        g_rxIndex = 0;
        discarding_ = false;
        return Step::EndTick;
    }
    if (discarding_) {
        if (byte != '\n') return Step::Continue;
        discarding_ = false;
        g_rxIndex = 0;
        return Step::EndTick;
    }
    if (byte == '\n') return CompleteScreenedLine();
    // Room for the longest line's characters and the CR that may end it; a
    // byte beyond that makes the line too long for any record.
    if (g_rxIndex > kMaxLineChars || (g_rxIndex == kMaxLineChars && byte != '\r')) {
        discarding_ = true;
        g_rxIndex = 0;
        return Step::Continue;
    }
    m_rxBuf[g_rxIndex++] = static_cast<char>(byte);
    return Step::Continue;
}

Station::Step Station::CompleteScreenedLine() {
    std::size_t chars = g_rxIndex;
    if (chars > 0 && m_rxBuf[chars - 1] == '\r') --chars;
    m_rxBuf[chars] = '\r';
    m_rxBuf[chars + 1] = '\n';
    m_rxBuf[chars + 2] = '\0';
    const auto length = static_cast<std::uint16_t>(chars + 3);
    g_rxIndex = length;
    if (FirstCharacterFiled(m_rxBuf[0]) && FileRecord(length) == kRecordShown) {
        host_.AppendToLog(m_rxBuf);
        // A shorter line later must not find this record's series mark again.
        const ModelInfo* model = FindModel(m_modelNo[m_slot]);
        if (model != nullptr && model->filing == FilingRule::SeriesFile) {
            if (char* mark = SeriesMark()) *mark = ' ';
        }
    }
    g_rxIndex = 0;
    return Step::EndTick;
}

// Stores one byte of raw capture reception. Returns the length of the line
// it completed, LF included (the line then lies in m_rxBuf with a NUL after
// it), or 0. A line that would not fit with its LF and NUL is dropped whole.
std::size_t Station::RawByte(unsigned char byte) {
    if (discarding_) {
        if (byte == '\n') {
            discarding_ = false;
            g_rxIndex = 0;
        }
        return 0;
    }
    if (byte != '\n') {
        if (g_rxIndex >= kBufSize - 2) {
            discarding_ = true;
            g_rxIndex = 0;
            return 0;
        }
        m_rxBuf[g_rxIndex++] = static_cast<char>(byte);
        return 0;
    }
    m_rxBuf[g_rxIndex] = '\n';
    const std::size_t lineBytes = g_rxIndex + 1u;
    m_rxBuf[lineBytes] = '\0';
    g_rxIndex = 0;
    m_idleTicks = 0;
    return lineBytes;
}

Station::Step Station::RawCapture(bool shown) {
    unsigned char byte;
    if (shown) {
        // One line, then the pump looks at the capture state afresh.
        for (;;) {
            if (ComInCount() == 0) return Step::Continue;
            if (ComRead(&byte, 1) != 1) return Step::EndTick;
            if (const std::size_t lineBytes = RawByte(byte)) return CaptureLineShown(lineBytes);
        }
    }
    // State 4: every waiting line into the capture file, opened once. While
    // records wait for room the lines queue behind them instead. A file that
    // fails is not tried again this pass, but its lines are still taken from
    // the port, so the capture goes on to its idle end.
    FileWriter file;
    platform::IoStatus status;
    if (HeldRecordCount() == 0) {
        status = file.Open(m_filePath, FileWriter::Mode::Append);
        if (status.ok()) lastFileFault_.clear();
    }
    for (;;) {
        if (ComInCount() == 0) {
            const platform::IoStatus closed = file.Close();
            if (!closed.ok()) ReportFileFault(m_filePath, closed);
            return Step::Continue;
        }
        if (ComRead(&byte, 1) != 1) return Step::EndTick;
        const std::size_t lineBytes = RawByte(byte);
        if (lineBytes == 0) continue;
        if (file.IsOpen()) {
            status = file.Write(m_rxBuf, lineBytes);
            if (status.ok()) continue;
            file.Close();
        }
        if (status.ok()) {
            WriteCurrentFile(false, m_rxBuf, lineBytes);
        } else {
            KeepRefused(m_filePath, FileWriter::Mode::Append, m_rxBuf, lineBytes, status);
        }
    }
}

// Lines are written as received, all of their bytes. A line starting "w" or
// "2)" names the next file of the capture and is itself written nowhere.
Station::Step Station::CaptureLineShown(std::size_t lineBytes) {
    if (m_rxBuf[0] != ',') host_.AppendToLog(m_rxBuf);
    const bool nextFile = m_rxBuf[0] == 'w' || (m_rxBuf[0] == '2' && m_rxBuf[1] == ')');
    if (nextFile) {
        // A current file that cannot be touched does not keep the next one
        // from starting.
        TouchCaptureFile();
        return OpenCaptureFile() ? Step::Continue : Step::EndTick;
    }
    return WriteCurrentFile(false, m_rxBuf, lineBytes) ? Step::Continue : Step::EndTick;
}

void Station::IdleCheck() {
    if (m_captureState == kCaptureNone || m_idleTicks != kCaptureIdleTicks) return;
    EndCapture();
}

void Station::EndCapture() {
    m_captureState = kCaptureNone;
    g_rxIndex = 0;
    discarding_ = false;
    // A capture named by a header but never written is left as an empty file.
    TouchCaptureFile();
}

// Opens the capture file for appending and closes it unchanged.
bool Station::TouchCaptureFile() {
    return WriteCurrentFile(false, nullptr, 0);
}

}  // namespace tallyport
