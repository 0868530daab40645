// Every kind of report in one table: its words, whether the window shows it
// in a box, and what the journal notes of it. The window, stderr and the
// journal all read this table; none of them lists the kinds again.
//
// The words are templates: "{subject}", "{reason}", "{failure}" (the
// failure's whole text), "{number}", "{port}"
// (COM01), "{loss}" and "{loss-note}" (why the port was let go, said and
// noted), "{section}", "{key}", "{value}", "{low}", "{high}", "{used}" and
// "{waiting}" (how many records wait in memory), "{unsent}" (how many wait
// to be sent) and "{taken}" (whether a broker is had first or again) stand
// for the report's fields. A
// reader may fill in names of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/station_host.h"

namespace tallyport {

// Where the window shows a report besides stderr.
enum class ReportBox : std::uint8_t {
    kNone,     // stderr only
    kMessage,  // a warning box: the text as its headline, and the detail
    kFile,     // the file error box, one at a time: stderr stays quiet
};

// A number the journal notes of a report.
enum class NoteCount : std::uint8_t {
    kNone,
    kNumber,    // `number`
    kLeftOver,  // the records left waiting and those dropped before
};

// A field of the journal's entry for a report: a template, or a count.
struct NoteField {
    const char* key = nullptr;  // nullptr: no more fields
    const char* text = nullptr;
    NoteCount count = NoteCount::kNone;
};

struct ReportKind {
    Report::Kind kind;
    // The line for stderr after "tallyport: ", or a box's headline; empty:
    // nothing is written.
    const char* text;
    // What a box explains: a warning's detail, a file error's reason.
    const char* detail;
    ReportBox box;
    // The journal entry's event; nullptr: the journal does not note it.
    const char* event;
    NoteField fields[3];
};

const ReportKind& KindOf(Report::Kind kind);

// What a report concerns and why: the failure's object and reason where it
// carries one, else its own subject and reason.
const std::string& SubjectOf(const Report& report);
std::string ReasonOf(const Report& report);

// Fills `text` in from the report; a name it does not know goes to `more`,
// which appends its value and says whether it knew the name.
using MoreFields = std::function<bool(std::string_view name, std::string& out)>;
std::string FillIn(std::string_view text, const Report& report, const MoreFields& more = {});

}  // namespace tallyport
