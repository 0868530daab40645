// Filing records into the folder tree, and the model-9 file capture.
#include <cstdio>

#include "core/station.h"
#include "platform/files.h"

namespace tallyport {
namespace {

using platform::FileWriter;

constexpr std::size_t kCaptureNameLength = 12;

}  // namespace

int Station::FileRecord(std::uint16_t lineLength) {
    const LocalTime now = clock_.Now();
    if (FormatRecord(lineLength, now.year % 100, now.month, now.day, now.hour, now.minute,
                     now.second) == -1) {
        return kRecordRejected;
    }
    const ClockTexts& texts = TextsFor(now);

    // The folders are made only when the file's open finds them missing.
    m_folderPath.assign(paths_.dataRoot);
    EnterFolder(m_modelName.c_str());
    EnterFolder(texts.year);
    EnterFolder(texts.portFolder);

    const ModelInfo* model = FindModel(m_modelNo[m_slot]);
    switch (model != nullptr ? model->filing : FilingRule::DayFile) {
        case FilingRule::SeriesFile:
            m_captureState = kCaptureNone;
            ChooseSeriesFile(texts.day, texts.time);
            break;
        case FilingRule::FileCapture: {
            m_idleTicks = 0;
            EnterFolder(texts.day);
            const bool numberedHeader =
                m_rxBuf[0] == '2' && (m_rxBuf[1] == '_' || m_rxBuf[1] == ')');
            if (numberedHeader) {
                NameCaptureFile();
                m_captureState = kCaptureNamed;
                return kRecordShown;
            }
            if (m_captureState == kCaptureNamed) {
                if (!StoreRecord(true)) return kRecordFailed;
                m_captureState = kCaptureRunning;
                return kRecordShown;
            }
            if (m_rxBuf[0] == 'w') {
                NameCaptureFile();
                m_captureState = kCaptureNamedQuiet;
                return kRecordShown;
            }
            if (m_captureState == kCaptureNamedQuiet) {
                if (!StoreRecord(true)) return kRecordFailed;
                m_captureState = kCaptureRunningQuiet;
                return kRecordShown;
            }
            m_captureState = kCaptureNone;
            ChooseFile(texts.dayStem, ".csv");
            seriesFileCurrent_ = false;
            break;
        }
        case FilingRule::DayFile:
            m_captureState = kCaptureNone;
            ChooseFile(texts.day, ".csv");
            seriesFileCurrent_ = false;
            break;
    }
    return StoreRecord(false) ? kRecordShown : kRecordFailed;
}

// The texts are formed once a second, and again when the port changes.
const Station::ClockTexts& Station::TextsFor(const LocalTime& now) {
    const std::int32_t port = m_portNo[m_slot];
    if (texts_.formed && texts_.at == now && texts_.port == port) return texts_;
    ClockTexts& t = texts_;
    std::snprintf(t.year, sizeof t.year, "%04d", now.year);
    std::snprintf(t.day, sizeof t.day, "%04d%02d%02d", now.year, now.month, now.day);
    std::snprintf(t.time, sizeof t.time, "%02d%02d%02d", now.hour, now.minute, now.second);
    std::snprintf(t.dayStem, sizeof t.dayStem, "1_%02d%02d%02d", now.year % 100, now.month,
                  now.day);
    std::snprintf(t.portFolder, sizeof t.portFolder, "COM_%d", port);
    t.at = now;
    t.port = port;
    t.formed = true;
    return t;
}

void Station::EnterFolder(const char* name) {
    m_folderPath.append(1, '/').append(name);
}

void Station::ChooseFile(const char* name, const char* extension) {
    m_filePath.assign(m_folderPath).append(1, '/').append(name).append(extension);
}

// A record marked "A" at position 32 starts a series file named by its own
// time; unmarked records follow it into that file, even after midnight. An
// unmarked record with no series file to follow starts one, as a marked
// record would, rather than landing in another model's file.
void Station::ChooseSeriesFile(const char* dayText, const char* timeText) {
    const bool marked = SeriesMark() != nullptr;
    if (!marked && seriesFileCurrent_) return;
    EnterFolder(dayText);
    ChooseFile(timeText, ".csv");
    seriesFileCurrent_ = true;
}

// The capture file is named by the header's first twelve bytes, cut at the
// line's end. Bytes that cannot stand inside one name become "_", so a header
// never reaches outside its day folder.
std::string Station::CaptureName() const {
    std::string name;
    for (std::size_t i = 0; i < kCaptureNameLength; ++i) {
        const char c = m_rxBuf[i];
        if (c == '\r' || c == '\n' || c == '\0') break;
        name += (c == '/' || c == '\\') ? '_' : c;
    }
    return name;
}

// A header writes nothing yet, but its folders are made at once, as a
// record's would be.
void Station::NameCaptureFile() {
    ChooseFile(CaptureName().c_str(), "");
    seriesFileCurrent_ = false;
    platform::MakeFoldersBelow(paths_.dataRoot, m_folderPath);
}

bool Station::WriteCurrentFile(bool createAnew, const char* data, std::size_t len,
                               bool makeFolders) {
    const auto mode = createAnew ? FileWriter::Mode::CreateAnew : FileWriter::Mode::Append;
    return WriteRecordFile(m_filePath, mode, data, len, makeFolders);
}

// A record's folders are made when its file's open finds them missing; one
// that cannot be made tells why (a full disk holds the record).
bool Station::StoreRecord(bool createAnew) {
    return WriteCurrentFile(createAnew, m_rxBuf, recordLength_, true);
}

bool Station::OpenCaptureFile() {
    NameCaptureFile();
    if (!WriteCurrentFile(true, nullptr, 0)) return false;
    if (m_rxBuf[0] == 'w') m_captureState = kCaptureNamedQuiet;
    return true;
}

}  // namespace tallyport
