// Where each record goes: the folder tree, the model-6 series files and
// the model-10 file capture.
#include "core/record_router.h"

#include <cstdio>

#include "core/format.h"
#include "platform/files.h"

namespace tallyport {
namespace {

constexpr std::size_t kCaptureNameLength = 12;

}  // namespace

// The record is stamped with the time it is taken, to the second.
RecordRouter::Routed RecordRouter::Route(std::string_view line, CaptureState& capture) {
    const LocalTime now = clock_.Now();
    const ModelInfo* model = FindModel(choice_.Model());
    const std::size_t begin = batch_.Tail().size();
    if (!FormatRecord(model, line, now, batch_.Tail())) {
        const Refusal why =
            RefusedByModel(model, line) ? Refusal::kByTheModel : Refusal::kOverTheLimit;
        return {RecordResult::kRejected, why, false, 0};
    }
    const ClockTexts& texts = TextsFor(now);

    // The folders are made only when the file's open finds them missing.
    EnterRecordFolder(model);

    switch (model != nullptr ? model->filing : FilingRule::DayFile) {
        case FilingRule::SeriesFile:
            capture = CaptureState::kNone;
            ChooseSeriesFile(std::string_view(batch_.Tail()).substr(begin), texts);
            break;
        case FilingRule::FileCapture:
            return QueueCaptureRecord(begin, now, texts, capture);
        case FilingRule::DayFile:
            capture = CaptureState::kNone;
            filePath_.assign(recordFolder_.dayFile);
            seriesFileCurrent_ = false;
            break;
    }
    return {RecordResult::kShown, Refusal::kCount, false,
            Queue(begin, now, batch_.Target(filePath_, true), Shown::kIfFiled)};
}

// A header names the capture file and is shown, written nowhere. The line
// after it starts the file. Anything else outside a capture is a record of
// the day file.
RecordRouter::Routed RecordRouter::QueueCaptureRecord(std::size_t begin, const LocalTime& now,
                                                      const ClockTexts& texts,
                                                      CaptureState& capture) {
    EnterFolder(texts.day);
    const std::string_view record = std::string_view(batch_.Tail()).substr(begin);
    const CaptureHeader* header = FindCaptureHeader(record);
    const bool named = capture == CaptureState::kNamed || capture == CaptureState::kNamedQuiet;
    if (header != nullptr && (header->whileNamed || capture != CaptureState::kNamed)) {
        NameCaptureFile(record);
        capture = header->named;
        return {RecordResult::kShown, Refusal::kCount, true,
                Queue(begin, now, RecordBatch::kNoTarget, Shown::kAlways)};
    }
    if (named) {
        const CaptureState next =
            capture == CaptureState::kNamed ? CaptureState::kRunning : CaptureState::kRunningQuiet;
        return StoreFirstCaptureLine(begin, now, next, capture);
    }
    capture = CaptureState::kNone;
    ChooseFile(texts.dayStem, ".csv");
    seriesFileCurrent_ = false;
    return {RecordResult::kShown, Refusal::kCount, true,
            Queue(begin, now, batch_.Target(filePath_, true), Shown::kIfFiled)};
}

// The capture's first line makes its file anew, at once: what follows
// depends on whether it could. A line that cannot be stored keeps the
// state and the name, so the next line tries again.
RecordRouter::Routed RecordRouter::StoreFirstCaptureLine(std::size_t begin, const LocalTime& now,
                                                         CaptureState next, CaptureState& capture) {
    const std::string_view record = std::string_view(batch_.Tail()).substr(begin);
    const Fate fate = WriteNow(RecordFiles::Mode::CreateAnew, record, true);
    const std::uint32_t entry =
        Queue(begin, now, batch_.Target(filePath_, true, true), Shown::kIfFiled, fate);
    if (fate == Fate::kLost) return {RecordResult::kFailed, Refusal::kCount, true, entry};
    capture = next;
    return {RecordResult::kShown, Refusal::kCount, true, entry};
}

const RecordRouter::ClockTexts& RecordRouter::TextsFor(const LocalTime& now) {
    const std::int32_t port = choice_.Port();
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
    ++textsFormed_;
    return t;
}

// The folder of the model's records for the texts just formed: copied, not
// put together, for every record of the same second.
void RecordRouter::EnterRecordFolder(const ModelInfo* model) {
    RecordFolder& f = recordFolder_;
    if (f.texts != textsFormed_ || f.model != model) {
        folderPath_.assign(dataRoot_);
        EnterFolder(model != nullptr ? model->folder : "");
        EnterFolder(texts_.year);
        EnterFolder(texts_.portFolder);
        f.folder = folderPath_;
        f.dayFile.assign(folderPath_).append(1, '/').append(texts_.day).append(".csv");
        f.model = model;
        f.texts = textsFormed_;
    }
    folderPath_.assign(f.folder);
}

void RecordRouter::EnterFolder(const char* name) {
    folderPath_.append(1, '/').append(name);
}

void RecordRouter::ChooseFile(const char* name, const char* extension) {
    filePath_.assign(folderPath_).append(1, '/').append(name).append(extension);
}

// A record marked "A" at position 32 starts a series file named by its own
// time; unmarked records follow it into that file, even after midnight. An
// unmarked record with no series file to follow starts one, as a marked
// record would, rather than landing in another model's file.
void RecordRouter::ChooseSeriesFile(std::string_view record, const ClockTexts& texts) {
    if (!StartsSeries(record) && seriesFileCurrent_) return;
    EnterFolder(texts.day);
    ChooseFile(texts.time, ".csv");
    seriesFileCurrent_ = true;
}

// The capture file is named by the header's first twelve bytes, cut at the
// line's end. Bytes that cannot stand inside one name become "_", so a header
// never reaches outside its day folder.
std::string RecordRouter::CaptureName(std::string_view header) const {
    std::string name;
    for (std::size_t i = 0; i < kCaptureNameLength && i < header.size(); ++i) {
        const char c = header[i];
        if (c == '\r' || c == '\n' || c == '\0') break;
        name += (c == '/' || c == '\\') ? '_' : c;
    }
    return name;
}

// A header writes nothing yet, but its folders are made at once, as a
// record's would be.
void RecordRouter::NameCaptureFile(std::string_view header) {
    ChooseFile(CaptureName(header).c_str(), "");
    seriesFileCurrent_ = false;
    platform::MakeFoldersBelow(dataRoot_, folderPath_);
}

// The next file of a running capture, in the capture's folder, made anew.
bool RecordRouter::OpenCaptureFile(std::string_view header) {
    NameCaptureFile(header);
    return WriteNow(RecordFiles::Mode::CreateAnew, {}, false) != Fate::kLost;
}

// Opens the capture file for appending and closes it unchanged.
bool RecordRouter::TouchCaptureFile() {
    return WriteNow(RecordFiles::Mode::Append, {}, false) != Fate::kLost;
}

std::uint32_t RecordRouter::Queue(std::size_t begin, const LocalTime& at, std::uint32_t target,
                                  Shown shown, Fate fate) {
    batch_.Add(begin, at, target, shown);
    if (fate != Fate::kWaiting) batch_.entries().back().fate = fate;
    return static_cast<std::uint32_t>(batch_.entries().size() - 1);
}

void RecordRouter::QueueText(std::string_view text, const LocalTime& at, Shown shown) {
    const std::size_t begin = batch_.Tail().size();
    batch_.Tail().append(text);
    Queue(begin, at, RecordBatch::kNoTarget, shown);
}

Fate RecordRouter::WriteNow(RecordFiles::Mode mode, std::string_view bytes, bool makeFolders) {
    return outlets_.WriteNow(filePath_, mode, bytes, makeFolders);
}

void RecordRouter::QueueText(std::string_view text, Shown shown) {
    QueueText(text, clock_.Now(), shown);
}

void RecordRouter::QueueCaptureLine(std::string_view line, bool shown) {
    const LocalTime now = clock_.Now();
    const std::size_t begin = batch_.Tail().size();
    batch_.Tail().append(line);
    const Shown how = shown && line[0] != ',' ? Shown::kAlways : Shown::kNever;
    Queue(begin, now, batch_.Target(filePath_, false, true), how);
}

// A current file that cannot be touched does not keep the next one from
// starting.
bool RecordRouter::StartNextFile(std::string_view header) {
    QueueText(header, clock_.Now(), header[0] != ',' ? Shown::kAlways : Shown::kNever);
    TouchCaptureFile();
    journal_.CaptureEnded(filePath_);
    return OpenCaptureFile(header);
}

void RecordRouter::EndCapture() {
    TouchCaptureFile();
    journal_.CaptureEnded(filePath_);
}

}  // namespace tallyport
