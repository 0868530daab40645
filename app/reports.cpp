/*
 * Puts station reports into words, for the window and for a text stream. For the window, BoxFor
 * picks the kind of box, and Headline, Detail, FileOf and FileReason supply its text. WriteReport
 * builds its stream lines from the same functions where a kind has a box, so both say the same.
 * Nothing is kept between calls; the kind decides which fields of a report are read, and number
 * may be a port, a slot or a count of records.
 */
#include "app/reports.h"

#include <cerrno>

#include "core/models.h"
#include "platform/devices.h"
#include "platform/paths.h"

namespace tallyport {
namespace {

// What would let this user open a device it may not: membership of the
// group that owns it, where that group may read and write it and is not
// root (joining root's group would give away far more than the port); else
// only who owns it, for whoever looks after the machine.
std::string AccessAdvice(const std::string& device) {
    const platform::DeviceOwners owners = platform::OwnersOf(device);
    // Without owners there is nothing to advise, and the empty text leaves the detail ending at
    // the system's reason.
    if (!owners.found) return {};
    if (owners.groupMayUse && !owners.groupIsRoot) {
        return " (the user must be in the group \"" + owners.group +
               "\" that owns the device: sudo adduser $USER " + owners.group +
               ", then log in again)";
    }
    // The mode is shown in octal, as chmod takes it: permission bits rw-rw---- come out as 0660.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", owners.mode);
    return " (the device is not accessible to this user: it belongs to the user \"" + owners.user +
           "\" and the group \"" + owners.group + "\", mode " + mode + ")";
}

// Pads to two digits: 3 gives COM03 and 12 gives COM12. The 24 bytes just hold the longest case:
// COM, twenty characters for the lowest 64-bit number, and the closing null.
std::string PortName(std::int64_t port) {
    char name[24];
    std::snprintf(name, sizeof name, "COM%02lld", static_cast<long long>(port));
    return name;
}

std::string WaitingText(std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " record waits" : " records wait") +
           " in memory, to be written once there is room";
}

// Stops short of saying what the records wait for, since the broker line in WriteReport goes on
// with "to be sent".
std::string UnsentText(std::int64_t n) {
    return n == 1 ? "1 record waits" : std::to_string(n) + " records wait";
}

// Writes out the waiting records themselves, each after the path of its file, so that what never
// reached a file can still be recovered from the stream. With no items there is no heading, but a
// count of dropped records is still written.
void WriteLeftWaiting(const Report& r, std::FILE* out) {
    const std::size_t n = r.items.size();
    if (n == 1) {
        std::fprintf(out, "tallyport: 1 record still waits for room and is not in its file:\n");
    } else if (n > 1) {
        std::fprintf(out,
                     "tallyport: %zu records still wait for room and are not in their files:\n", n);
    }
    for (const auto& [path, bytes] : r.items) {
        std::fprintf(out, "%s: ", path.c_str());
        // Written by length, not as a C string, so a null byte inside a record does not cut it
        // short.
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        // A record without its own line end gets one, so the next path starts on a new line. The
        // test for empty has to come first, because back() on an empty string is undefined.
        if (bytes.empty() || bytes.back() != '\n') std::fputc('\n', out);
    }
    if (r.number > 0) {
        std::fprintf(out, "tallyport: %lld more records were dropped for want of room\n",
                     static_cast<long long>(r.number));
    }
}

}  // namespace

// The kinds given kMessage here are the ones Headline has a text for; a kind added to one switch
// needs its case in the other, or its box has no headline.
ReportBox BoxFor(const Report& report) {
    switch (report.kind) {
        case Report::Kind::kPortUnopened:
        case Report::Kind::kNoFreeSlot:
        case Report::Kind::kSlotsUnusable:
            return ReportBox::kMessage;
        case Report::Kind::kFileFault:
        case Report::Kind::kRecordsWaiting:
        case Report::Kind::kJournalFault:
            return ReportBox::kFile;
        default:
            return ReportBox::kNone;
    }
}

std::string Headline(const Report& report) {
    switch (report.kind) {
        case Report::Kind::kPortUnopened:
            return "ポートが開けません";
        case Report::Kind::kNoFreeSlot:
            return "これ以上プログラムは開けません";
        case Report::Kind::kSlotsUnusable:
            return "インスタンススロットが使えません";
        default:
            return {};
    }
}

// kNoFreeSlot has no detail and falls to the default; WriteReport takes the empty text as a sign
// to print the headline alone.
std::string Detail(const Report& report) {
    switch (report.kind) {
        case Report::Kind::kPortUnopened: {
            std::string detail = report.subject + ": " + report.reason;
            // Only a refusal of permission is followed by advice on groups; for other errors, such
            // as a missing device, ownership is not the cause.
            if (report.code == EACCES || report.code == EPERM) {
                detail += AccessAdvice(report.subject);
            }
            return detail;
        }
        case Report::Kind::kSlotsUnusable:
            return report.reason;
        default:
            return {};
    }
}

std::string FileOf(const Report& report) {
    return report.subject;
}

// Only kRecordsWaiting adds the count: reason "disk full" with number 2 gives "disk full; 2
// records wait in memory, to be written once there is room".
std::string FileReason(const Report& report) {
    if (report.kind == Report::Kind::kRecordsWaiting) {
        return report.reason + "; " + WaitingText(report.number);
    }
    return report.reason;
}

// The switch has no default, so a kind without a case writes nothing, and a compiler that checks
// enum switches can point it out.
void WriteReport(const Report& r, std::FILE* out) {
    using Kind = Report::Kind;
    switch (r.kind) {
        case Kind::kPortUnopened:
        case Kind::kNoFreeSlot:
        case Kind::kSlotsUnusable: {
            const std::string detail = Detail(r);
            if (detail.empty()) {
                std::fprintf(out, "tallyport: %s\n", Headline(r).c_str());
            } else {
                std::fprintf(out, "tallyport: %s: %s\n", Headline(r).c_str(), detail.c_str());
            }
            break;
        }
        case Kind::kStarted:
            break;
        // Any code other than kLinkMoved is worded as a hang-up.
        case Kind::kPortLost:
            std::fprintf(
                out, "tallyport: %s lost (%s); waiting for it to return\n",
                PortName(r.number).c_str(),
                r.code == Report::kLinkMoved ? "its link no longer leads to it" : "hung up");
            break;
        case Kind::kPortBack:
            std::fprintf(out, "tallyport: %s back\n", PortName(r.number).c_str());
            break;
        // The number is printed as it comes, so the report must carry the slot as the reader is to
        // see it.
        case Kind::kSlotHeld:
            std::fprintf(out, "tallyport: slot %lld is held by another station\n",
                         static_cast<long long>(r.number));
            break;
        case Kind::kSettingsUnreadable:
            std::fprintf(out, "tallyport: cannot read the settings file %s: %s\n",
                         r.subject.c_str(), r.reason.c_str());
            break;
        case Kind::kSettingsUnwritable:
            std::fprintf(out, "tallyport: cannot write the settings file %s: %s\n",
                         r.subject.c_str(), r.reason.c_str());
            break;
        // Here reason holds the refused value, printed after the equals sign, and used is the
        // value that stands in for it.
        case Kind::kSettingOutOfRange:
            std::fprintf(out,
                         "tallyport: the settings file %s: [%s] %s=%s is not %lld to %lld; "
                         "%lld is used instead\n",
                         r.subject.c_str(), r.section.c_str(), r.key.c_str(), r.reason.c_str(),
                         static_cast<long long>(r.low), static_cast<long long>(r.high),
                         static_cast<long long>(r.used));
            break;
        case Kind::kSettingUnusable:
            std::fprintf(out, "tallyport: the settings file %s: [%s] %s=%s; none is used\n",
                         r.subject.c_str(), r.section.c_str(), r.key.c_str(), r.reason.c_str());
            break;
        case Kind::kFileFault:
        case Kind::kRecordsWaiting:
        case Kind::kJournalFault:
            std::fprintf(out, "tallyport: ファイル %s に書き込めません: %s\n", FileOf(r).c_str(),
                         FileReason(r).c_str());
            break;
        case Kind::kJournalKey:
            std::fprintf(out, "tallyport: the journal is not sealed: %s: %s\n", r.subject.c_str(),
                         r.reason.c_str());
            break;
        case Kind::kBrokerUnusable:
            std::fprintf(out, "tallyport: nothing is published to a broker: %s\n",
                         r.reason.c_str());
            break;
        case Kind::kBrokerDown:
            std::fprintf(out,
                         "tallyport: broker %s: %s; %s to be sent; records are filed as always "
                         "and sent once it takes them\n",
                         r.subject.c_str(), r.reason.c_str(), UnsentText(r.number).c_str());
            break;
        // A number of zero gives the wording for a first connection, any other the wording for a
        // return.
        case Kind::kBrokerUp:
            std::fprintf(out, "tallyport: broker %s %s\n", r.subject.c_str(),
                         r.number == 0 ? "connected: it takes the records"
                                       : "back: it takes the records again");
            break;
        case Kind::kWaitingMemoryFull:
            std::fprintf(out,
                         "tallyport: the records waiting for room fill their memory; newer "
                         "records are dropped until they can be written\n");
            break;
        case Kind::kLeftWaiting:
            WriteLeftWaiting(r, out);
            break;
    }
}

// Slot and model count from zero and are shown from one, while the port is shown as it is: slot 0,
// port 3, model 1 reads "slot 1, COM3", then "model 2". An empty device path drops its brackets,
// and a model FindModel does not know is named by number only.
std::string DescribeStation(int slot, int port, int model) {
    const std::string device = platform::PortDevicePath(port);
    const ModelInfo* info = FindModel(model);
    return "slot " + std::to_string(slot + 1) + ", COM" + std::to_string(port) +
           (device.empty() ? std::string() : " (" + device + ")") + ", model " +
           (info != nullptr ? std::to_string(model + 1) + " (" + info->folder + ")"
                            : std::to_string(model + 1) + ", which is not in the list");
}

}  // namespace tallyport
