// Filing records into the folder tree, and the model-9 file capture.
#include <cstdio>

#include "core/station.h"
#include "platform/files.h"

namespace tallyport {
namespace {

using platform::FileWriter;

// The texts one clock reading gives for folder and file names.
struct ClockTexts {
    char year[16];
    char day[32];
    char time[32];
    char dayStem[32];  // model-9 day file, "1_yymmdd"

    explicit ClockTexts(const LocalTime& t) {
        std::snprintf(year, sizeof year, "%04d", t.year);
        std::snprintf(day, sizeof day, "%04d%02d%02d", t.year, t.month, t.day);
        std::snprintf(time, sizeof time, "%02d%02d%02d", t.hour, t.minute, t.second);
        std::snprintf(dayStem, sizeof dayStem, "1_%02d%02d%02d", t.year % 100, t.month, t.day);
    }
};

constexpr std::size_t kCaptureNameLength = 12;

}  // namespace

int Station::FileRecord(std::uint16_t lineLength) {
    const LocalTime now = clock_.Now();
    if (FormatRecord(lineLength, now.year % 100, now.month, now.day, now.hour, now.minute,
                     now.second) == -1) {
        return kRecordRejected;
    }
    const ClockTexts texts(now);

    m_folderPath = paths_.dataRoot;
    platform::MakeFolders(m_folderPath, 0777);  // the home too, when it is not there yet
    EnterFolder(m_modelName);
    EnterFolder(texts.year);
    EnterFolder("COM_" + std::to_string(m_portNo[m_slot]));

    switch (m_modelNo[m_slot]) {
        case 5:
            m_captureState = 0;
            ChooseSeriesFile(texts.day, texts.time);
            break;
        case 9: {
            m_idleTicks = 0;
            EnterFolder(texts.day);
            const bool numberedHeader =
                m_rxBuf[0] == '2' && (m_rxBuf[1] == '_' || m_rxBuf[1] == ')');
            if (numberedHeader) {
                NameCaptureFile();
                m_captureState = 1;
                return kRecordShown;
            }
            if (m_captureState == 1) {
                if (!StoreRecord(true)) return kRecordFailed;
                m_captureState = 2;
                return kRecordShown;
            }
            if (m_rxBuf[0] == 'w') {
                NameCaptureFile();
                m_captureState = 3;
                return kRecordShown;
            }
            if (m_captureState == 3) {
                if (!StoreRecord(true)) return kRecordFailed;
                m_captureState = 4;
                return kRecordShown;
            }
            m_captureState = 0;
            m_filePath = m_folderPath + "/" + texts.dayStem + ".csv";
            seriesFileCurrent_ = false;
            break;
        }
        default:
            m_captureState = 0;
            m_filePath = m_folderPath + "/" + texts.day + ".csv";
            seriesFileCurrent_ = false;
            break;
    }
    return StoreRecord(false) ? kRecordShown : kRecordFailed;
}

void Station::EnterFolder(const std::string& name) {
    m_folderPath += '/';
    m_folderPath += name;
    platform::MakeFolder(m_folderPath);
}

// A record marked "A" at position 32 starts a series file named by its own
// time; unmarked records follow it into that file, even after midnight. An
// unmarked record with no series file to follow starts one, as a marked
// record would, rather than landing in another model's file.
void Station::ChooseSeriesFile(const std::string& dayText, const std::string& timeText) {
    const bool marked = recordLength_ > 32 && m_rxBuf[32] == 'A';
    if (!marked && seriesFileCurrent_) return;
    EnterFolder(dayText);
    m_filePath = m_folderPath + "/" + timeText + ".csv";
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

void Station::NameCaptureFile() {
    m_filePath = m_folderPath + "/" + CaptureName();
    seriesFileCurrent_ = false;
}

bool Station::WriteCurrentFile(bool createAnew, const char* data, std::size_t len) {
    const auto mode = createAnew ? FileWriter::Mode::CreateAnew : FileWriter::Mode::Append;
    return WriteRecordFile(m_filePath, mode, data, len);
}

// The folders were made just before; one that is missing now could not be
// made, and trying again tells why (a full disk holds the record).
bool Station::StoreRecord(bool createAnew) {
    const auto mode = createAnew ? FileWriter::Mode::CreateAnew : FileWriter::Mode::Append;
    return WriteRecordFile(m_filePath, mode, m_rxBuf, recordLength_, true);
}

bool Station::OpenCaptureFile() {
    NameCaptureFile();
    if (!WriteCurrentFile(true, nullptr, 0)) return false;
    if (m_rxBuf[0] == 'w') m_captureState = 3;
    return true;
}

}  // namespace tallyport
