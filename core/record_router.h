// The record router: where each line goes. It reads the clock once a line,
// has FormatRecord make the line its model's record, forms the clock texts
// and the folder of the record, chooses the day file, the series file or
// the captured file, and puts the record into the wake-up's batch with the
// file it belongs to
//
//     <data root>/<model folder>/<yyyy>/COM_<n>[/<yyyymmdd>]/<file>
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/models.h"
#include "core/record_outlets.h"
#include "core/settings.h"
#include "core/station_journal.h"
#include "platform/clock.h"

namespace tallyport {

// What became of a screened line.
enum class RecordResult : std::uint8_t {
    kShown,     // filed, or held for room: shown
    kRejected,  // refused by the model; nothing stored
    kFailed,    // a file error was reported; not shown
};

// Why a line was neither filed nor shown, as the journal counts it.
enum class Refusal : std::uint8_t { kScreening, kOverTheLimit, kByTheModel, kCount };

class RecordRouter {
public:
    RecordRouter(const Clock& clock, SlotChoice choice, const std::string& dataRoot,
                 RecordOutlets& outlets, StationJournal& journal)
        : clock_(clock),
          choice_(choice),
          dataRoot_(dataRoot),
          outlets_(outlets),
          journal_(journal) {}

    // A screened line routed: its result, the entry it became, and for a
    // rejected line why.
    struct Routed {
        RecordResult result;
        Refusal refusal;
        bool capturing;  // its model sends files: the idle count starts again
        std::uint32_t entry;
    };
    // FileRecord's step for one line: the capture state is the receiver's,
    // and changes here for the lines of every model.
    Routed Route(std::string_view line, CaptureState& capture);

    // A line of a running capture, with its LF, into the current file.
    void QueueCaptureLine(std::string_view line, bool shown);
    // A header that starts the next file of a running capture: shown,
    // written nowhere; the file before it ends. False when the new file
    // cannot be made.
    bool StartNextFile(std::string_view header);
    // The capture is over: a file named but never written is left empty.
    void EndCapture();
    // A text shown and filed nowhere.
    void QueueText(std::string_view text, Shown shown);

    // The file the last record or capture line went to, or is named for.
    const std::string& CurrentFile() const { return filePath_; }

private:
    // The texts one clock reading gives for folder and file names, formed
    // once a second and again when the port changes.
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
    Routed QueueCaptureRecord(std::size_t begin, const LocalTime& now, const ClockTexts& texts,
                              CaptureState& capture);
    Routed StoreFirstCaptureLine(std::size_t begin, const LocalTime& now, CaptureState next,
                                 CaptureState& capture);
    void ChooseFile(const char* name, const char* extension);
    void ChooseSeriesFile(std::string_view record, const ClockTexts& texts);
    void NameCaptureFile(std::string_view header);
    bool OpenCaptureFile(std::string_view header);
    bool TouchCaptureFile();
    std::string CaptureName(std::string_view header) const;
    // Makes the bytes appended to the batch since `begin` an entry.
    std::uint32_t Queue(std::size_t begin, const LocalTime& at, std::uint32_t target, Shown shown,
                        Fate fate = Fate::kWaiting);
    void QueueText(std::string_view text, const LocalTime& at, Shown shown);
    Fate WriteNow(RecordFiles::Mode mode, std::string_view bytes, bool makeFolders);

    const Clock& clock_;
    const SlotChoice choice_;
    const std::string& dataRoot_;
    RecordOutlets& outlets_;
    RecordBatch& batch_ = outlets_.batch();
    StationJournal& journal_;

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
};

}  // namespace tallyport
