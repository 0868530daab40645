// The ten instrument models a station can log.
//
// The model index (0-9) is the single switch for everything that depends on
// the instrument, and each model's rules are one row of kModels: the list
// text in the window, the folder its records are filed under, the port's line
// settings, the record layout and the filing rule. Code asks the row, never
// the index.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallyport {

constexpr int kModelCount = 10;

// Line settings in the serial layer's codes. No model uses parity.
struct LineSettings {
    std::uint32_t baud;
    std::uint8_t dataBits;
    std::uint8_t stopBits;  // kOneStopBit or kTwoStopBits
};

// How a line becomes its record.
enum class RecordLayout : std::uint8_t {
    Line,                // the line as received
    PrefixAndLineFrom6,  // timestamp, the line without its first six characters;
                         // a line beginning with a space is refused
    PrefixAndLine,       // timestamp, the whole line
    LastSixFieldsFirst,  // timestamp, the last six fields, ",", the fields before them
    Columns,             // timestamp and seven fixed columns
    MarkedColumns,       // Columns for a line with "A" at position 12, else Line
    DigitColumns,        // fixed columns without timestamp for a line beginning
                         // with four digits, else Line
};

// Where a model's records go, below <model folder>/<yyyy>/COM_<n>.
enum class FilingRule : std::uint8_t {
    DayFile,     // <yyyymmdd>.csv
    SeriesFile,  // <yyyymmdd>/<hhmmss>.csv, named by the record that began the series
    FileCapture  // <yyyymmdd>/1_<yymmdd>.csv, and the files header lines name
};

struct ModelInfo {
    const char* listText;  // as the model list shows it, " 1:TRV-410"
    const char* folder;    // the first folder level below the data root
    LineSettings line;
    RecordLayout layout;
    FilingRule filing;
};

extern const ModelInfo kModels[kModelCount];

// Where a file capture stands.
enum class CaptureState : std::uint8_t {
    kNone = 0,
    kNamed = 1,         // a header "2_" or "2)" named the file; its first line is awaited
    kRunning = 2,       // its lines are written and shown
    kNamedQuiet = 3,    // a header "w" named the file; its first line is awaited
    kRunningQuiet = 4,  // its lines are written, nothing is shown
};

// A header line of a model that sends files: it names the next file by its
// first twelve bytes.
struct CaptureHeader {
    std::string_view prefix;
    CaptureState named;  // the state it leaves outside a running capture
    bool whileNamed;     // a header even while a named file awaits its first line
    bool inCapture;      // also starts the next file of a running, shown capture
    CaptureState after;  // the state then, once that file is made
};

// The header `line` begins with; null when it is none.
const CaptureHeader* FindCaptureHeader(std::string_view line);

// The row of a model index; null for an index outside the table.
const ModelInfo* FindModel(int model);
// The port's settings for a model index; one outside the table gets those
// most models use.
LineSettings LineSettingsFor(int model);

}  // namespace tallyport
