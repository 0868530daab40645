/*
 * Gives each report its words: the kind serves as an index into one constant table, and the row's
 * templates are filled in from the report's fields. A compile-time check keeps rows and kinds in
 * step, so the lookup needs no search. FillIn copies the literal text and hands each name in
 * braces first to Field, then to the caller's `more`. Subject and reason pass through SubjectOf
 * and ReasonOf on the way, so a failure the report carries takes the place of its own words.
 * Nothing here changes after start-up.
 */
#include "core/report_kinds.h"

#include <cstdio>
#include <iterator>

namespace tallyport {
namespace {

using Kind = Report::Kind;

// In the order of Report::Kind.
constexpr ReportKind kKinds[] = {
    {Kind::kStarted, "", "", ReportBox::kNone, nullptr, {}},
    {Kind::kPortUnopened,
     "ポートが開けません",
     "{subject}: {reason}{access}",
     ReportBox::kMessage,
     "unopened",
     {{"device", "{subject}"}, {"reason", "{reason}"}}},
    {Kind::kPortLost,
     "{port} lost ({loss}); waiting for it to return",
     "",
     ReportBox::kNone,
     "lost",
     {{"reason", "{loss-note}"}}},
    {Kind::kPortBack,
     "{port} back",
     "",
     ReportBox::kNone,
     "back",
     {{"device", "{device}"}, {"udev", "{udev}"}}},
    {Kind::kNoFreeSlot, "これ以上プログラムは開けません", "", ReportBox::kMessage, nullptr, {}},
    {Kind::kSlotHeld,
     "slot {number} is held by another station",
     "",
     ReportBox::kNone,
     nullptr,
     {}},
    {Kind::kSlotsUnusable,
     "インスタンススロットが使えません",
     "{failure}",
     ReportBox::kMessage,
     nullptr,
     {}},
    {Kind::kSettingsUnreadable,
     "cannot read the settings file {subject}: {reason}",
     "",
     ReportBox::kNone,
     "settings",
     {{"file", "{subject}"}, {"reason", "{reason}"}}},
    {Kind::kSettingsUnwritable,
     "cannot write the settings file {subject}: {reason}",
     "",
     ReportBox::kNone,
     "settings",
     {{"file", "{subject}"}, {"reason", "{reason}"}}},
    {Kind::kSettingOutOfRange,
     "the settings file {subject}: [{section}] {key}={reason} is not {low} to {high}; {used} is "
     "used instead",
     "",
     ReportBox::kNone,
     "settings",
     {{"file", "{subject}"},
      {"reason", "[{section}] {key}={reason} is not {low} to {high}; {used} used"}}},
    {Kind::kSettingUnusable,
     "the settings file {subject}: [{section}] {key}={reason}; none is used",
     "",
     ReportBox::kNone,
     "settings",
     {{"file", "{subject}"}, {"reason", "[{section}] {key}={reason}; none used"}}},
    {Kind::kFileFault,
     "ファイル {subject} に書き込めません: {reason}",
     "{reason}",
     ReportBox::kFile,
     "fault",
     {{"file", "{file}"}, {"reason", "{reason}"}}},
    {Kind::kRecordsWaiting,
     "ファイル {subject} に書き込めません: {reason}; {waiting}",
     "{reason}; {waiting}",
     ReportBox::kFile,
     "held",
     {{"file", "{file}"}, {"reason", "{reason}"}, {"records", nullptr, NoteCount::kNumber}}},
    {Kind::kWaitingMemoryFull,
     "the records waiting for room fill their memory; newer records are dropped until they can "
     "be written",
     "",
     ReportBox::kNone,
     nullptr,
     {}},
    // Its lines name each record left, one by one.
    {Kind::kLeftWaiting,
     "",
     "",
     ReportBox::kNone,
     "dropped",
     {{"records", nullptr, NoteCount::kLeftOver}}},
    {Kind::kJournalFault,
     "ファイル {subject} に書き込めません: {reason}",
     "{reason}",
     ReportBox::kFile,
     nullptr,
     {}},
    {Kind::kJournalKey,
     "the journal is not sealed: {subject}: {reason}",
     "",
     ReportBox::kNone,
     nullptr,
     {}},
    {Kind::kBrokerUnusable,
     "nothing is published to a broker: {failure}",
     "",
     ReportBox::kNone,
     nullptr,
     {}},
    {Kind::kBrokerDown,
     "broker {subject}: {reason}; {unsent} to be sent; records are filed as always and sent "
     "once it takes them",
     "",
     ReportBox::kNone,
     nullptr,
     {}},
    {Kind::kBrokerUp, "broker {subject} {taken}", "", ReportBox::kNone, nullptr, {}},
};

// Compares each row's kind with its position, so a row that is misplaced or left out of the middle
// stops the build instead of giving a report another kind's words.
constexpr bool InOrder() {
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
    }
    // The loop alone would pass a table cut short at its end. This ties the length to kBrokerUp,
    // which must therefore stay the last kind: one added after it has to be named here instead.
    return std::size(kKinds) == static_cast<std::size_t>(Kind::kBrokerUp) + 1;
}
static_assert(InOrder(), "one row per kind, in the order of Report::Kind");

// Pads to two digits: 3 gives COM03, 12 gives COM12. The buffer fits every 64-bit value: 3
// letters, up to 20 characters with the sign, and the terminator make 24.
std::string PortName(std::int64_t port) {
    char name[24];
    std::snprintf(name, sizeof name, "COM%02lld", static_cast<long long>(port));
    return name;
}

std::string WaitingText(std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " record waits" : " records wait") +
           " in memory, to be written once there is room";
}

// Appends the value and returns true through the comma operator. A known name with an empty value
// still counts as known, so its braces vanish; an unknown one leaves `out` untouched, which FillIn
// relies on.
bool Field(std::string_view name, const Report& r, std::string& out) {
    if (name == "subject") return out += SubjectOf(r), true;
    if (name == "reason") return out += ReasonOf(r), true;
    if (name == "failure") return out += r.failure.Text(), true;
    // `number` means different things to different kinds: a slot, a port, a count of records, or
    // whether a broker was had before. A template must use the name that fits its own kind.
    if (name == "number") return out += std::to_string(r.number), true;
    if (name == "port") return out += PortName(r.number), true;
    if (name == "section") return out += r.section, true;
    if (name == "key") return out += r.key, true;
    if (name == "value") return out += std::to_string(r.value), true;
    if (name == "low") return out += std::to_string(r.low), true;
    if (name == "high") return out += std::to_string(r.high), true;
    if (name == "used") return out += std::to_string(r.used), true;
    if (name == "waiting") return out += WaitingText(r.number), true;
    if (name == "unsent")
        return out += r.number == 1 ? "1 record waits" : std::to_string(r.number) + " records wait",
               true;
    if (name == "taken") {
        return out += r.number == 0 ? "connected: it takes the records"
                                    : "back: it takes the records again",
               true;
    }
    // Any code but kLinkMoved reads as a hang-up.
    const bool moved = r.code == Report::kLinkMoved;
    if (name == "loss") return out += moved ? "its link no longer leads to it" : "hung up", true;
    if (name == "loss-note") return out += moved ? "link moved" : "hung up", true;
    return false;
}

}  // namespace

// The result points into `report` and must not outlive it.
const std::string& SubjectOf(const Report& report) {
    return report.failure.ok() ? report.subject : report.failure.object;
}

// Makes the same test as SubjectOf, so object and reason come from one source and are not mixed.
std::string ReasonOf(const Report& report) {
    return report.failure.ok() ? report.reason : report.failure.Reason();
}

// There is no range check: `kind` must be a declared enumerator. The row lives as long as the
// program, so callers may keep the reference.
const ReportKind& KindOf(Report::Kind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

// With number 3 and a hang-up, "{port} lost ({loss})" grows as "COM03", " lost (", "hung up", ")".
// Values go straight to `out` and are not scanned again, so braces inside a path or a reason come
// out as they are.
std::string FillIn(std::string_view text, const Report& report, const MoreFields& more) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t open = text.find('{', at);
        // Without an opening brace `close` becomes npos too, so one test below covers both plain
        // text to the end and a brace that is not closed.
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, open - at));
        const std::string_view name = text.substr(open + 1, close - open - 1);
        // Field comes first, so `more` cannot redefine a built-in name. `more` must append nothing
        // when it returns false, or its text would stand before the braces kept below.
        if (!Field(name, report, out) && !(more && more(name, out))) {
            // A name nobody knows stays visible, braces included. "{device}", "{udev}" and
            // "{file}" in the table end up here unless the caller's `more` supplies them.
            out.append(text.substr(open, close - open + 1));
        }
        at = close + 1;
    }
    return out;
}

}  // namespace tallyport
