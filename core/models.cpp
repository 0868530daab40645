#include "core/models.h"

#include "serial/serial.h"

namespace tallyport {
namespace {

constexpr LineSettings k9600Two = {9600, 8, kTwoStopBits};  // most models
constexpr LineSettings k9600Seven = {9600, 7, kOneStopBit};
constexpr LineSettings k9600One = {9600, 8, kOneStopBit};
constexpr LineSettings k115200Two = {115200, 8, kTwoStopBits};

using L = RecordLayout;
using F = FilingRule;

}  // namespace

// A row's position is its model index, one less than the number in its list text: index 5 is "
// 6:TRL-260-44". Moving a row changes what an index already in use selects.
const ModelInfo kModels[kModelCount] = {
    {" 1:TRV-410", "TRV-410", k9600Two, L::Line, F::DayFile},
    {" 2:TRV-420", "TRV-420", k9600Two, L::PrefixAndLineFrom6, F::DayFile},
    {" 3:TRL-260", "TRL-260", k9600Two, L::PrefixAndLine, F::DayFile},
    {" 4:TRL-260-e", "TRL-260-e", k9600Two, L::LastSixFieldsFirst, F::DayFile},
    {" 5:TRL-260-33", "TRL-260-33", k9600Seven, L::Columns, F::DayFile},
    {" 6:TRL-260-44", "TRL-260-44", k9600One, L::MarkedColumns, F::SeriesFile},
    {" 7:TRL-280", "TRL-280", k9600Two, L::PrefixAndLine, F::DayFile},
    {" 8:QMX", "QMX", k9600Two, L::PrefixAndLine, F::DayFile},
    {" 9:VK-6610", "VK-6610", k9600Two, L::DigitColumns, F::DayFile},
    {"10:VK-6840", "VK-6840", k115200Two, L::Line, F::FileCapture},
};

// "2_" names a file, and so does "2)", which also starts the next file of a
// running capture; "w" names a file whose capture shows nothing. While a
// named file awaits its first line, a line starting "w" is that line.
constexpr CaptureHeader kCaptureHeaders[] = {
    {"2_", CaptureState::kNamed, true, false, CaptureState::kRunning},
    {"2)", CaptureState::kNamed, true, true, CaptureState::kRunning},
    {"w", CaptureState::kNamedQuiet, false, true, CaptureState::kNamedQuiet},
};

const CaptureHeader* FindCaptureHeader(std::string_view line) {
    for (const CaptureHeader& h : kCaptureHeaders) {
        if (line.substr(0, h.prefix.size()) == h.prefix) return &h;
    }
    return nullptr;
}

const ModelInfo* FindModel(int model) {
    return model >= 0 && model < kModelCount ? &kModels[model] : nullptr;
}

// Index 4 gives 9600 baud with 7 data bits; index 10 finds no row and gets k9600Two, so a port can
// still be opened.
LineSettings LineSettingsFor(int model) {
    const ModelInfo* row = FindModel(model);
    return row != nullptr ? row->line : k9600Two;
}

}  // namespace tallyport
