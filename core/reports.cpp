/*
 * Puts reports into words for a box and for a stream, both from the row KindOf returns. The row's
 * box value decides which function has something to say: Headline and Detail answer only for
 * message boxes, while FileReason uses the template only for file boxes. WriteReport calls Detail
 * as well, so the stream and the box explain a fault alike. Nothing is stored, and a device's
 * owners are looked up anew on each call that needs them.
 */
#include "core/reports.h"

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
    // Both pieces of advice begin with a space because the template sets {access} right after
    // {reason}; with no owners found, the sentence just ends there.
    const platform::DeviceOwners owners = platform::OwnersOf(device);
    if (!owners.found) return {};
    if (owners.groupMayUse && !owners.groupIsRoot) {
        return " (the user must be in the group \"" + owners.group +
               "\" that owns the device: sudo adduser $USER " + owners.group +
               ", then log in again)";
    }
    char mode[8];
    // Octal, padded to four digits: a mode of 384 reads 0600.
    std::snprintf(mode, sizeof mode, "%04o", owners.mode);
    return " (the device is not accessible to this user: it belongs to the user \"" + owners.user +
           "\" and the group \"" + owners.group + "\", mode " + mode + ")";
}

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
        // Written by length, so a zero byte does not cut a record short.
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        // An empty record or one without a line end gets one, so the next path starts its own
        // line.
        if (bytes.empty() || bytes.back() != '\n') std::fputc('\n', out);
    }
    if (r.number > 0) {
        std::fprintf(out, "tallyport: %lld more records were dropped for want of room\n",
                     static_cast<long long>(r.number));
    }
}

}  // namespace

ReportBox BoxFor(const Report& report) {
    return KindOf(report.kind).box;
}

std::string Headline(const Report& report) {
    const ReportKind& kind = KindOf(report.kind);
    // The text is not filled in, here or in WriteReport, so a message row's text must hold no
    // placeholders.
    return kind.box == ReportBox::kMessage ? std::string(kind.text) : std::string();
}

// A device this user may not open says what would let it.
std::string Detail(const Report& report) {
    const ReportKind& kind = KindOf(report.kind);
    if (kind.box != ReportBox::kMessage) return {};
    return FillIn(kind.detail, report, [&](std::string_view name, std::string& out) {
        if (name != "access") return false;
        const int code = report.failure.code;
        // Ownership explains only a refused permission. For other errors nothing is added, yet the
        // name counts as known, so "{access}" does not show.
        if (code == EACCES || code == EPERM) out += AccessAdvice(SubjectOf(report));
        return true;
    });
}

std::string FileOf(const Report& report) {
    return SubjectOf(report);
}

std::string FileReason(const Report& report) {
    const ReportKind& kind = KindOf(report.kind);
    return kind.box == ReportBox::kFile ? FillIn(kind.detail, report) : ReasonOf(report);
}

void WriteReport(const Report& r, std::FILE* out) {
    const ReportKind& kind = KindOf(r.kind);
    // Must come before the test for empty text, since this kind's text is empty and its lines
    // would be lost.
    if (r.kind == Report::Kind::kLeftWaiting) {
        WriteLeftWaiting(r, out);
        return;
    }
    if (*kind.text == '\0') return;
    std::string line = "tallyport: ";
    if (kind.box == ReportBox::kMessage) {
        const std::string detail = Detail(r);
        line.append(kind.text);
        // A row without detail, such as kNoFreeSlot, ends at its headline with no stray colon.
        if (!detail.empty()) line.append(": ").append(detail);
    } else {
        line.append(FillIn(kind.text, r));
    }
    line.append(1, '\n');
    std::fwrite(line.data(), 1, line.size(), out);
}

// `slot` and `model` count from 0 and are shown from 1, while `port` is shown as it is. An unknown
// model still gives its number.
std::string DescribeStation(int slot, int port, int model) {
    const std::string device = platform::PortDevicePath(port);
    const ModelInfo* info = FindModel(model);
    return "slot " + std::to_string(slot + 1) + ", COM" + std::to_string(port) +
           (device.empty() ? std::string() : " (" + device + ")") + ", model " +
           (info != nullptr ? std::to_string(model + 1) + " (" + info->folder + ")"
                            : std::to_string(model + 1) + ", which is not in the list");
}

}  // namespace tallyport
