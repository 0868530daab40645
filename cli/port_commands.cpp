/*
 * Carries out the port requests of the command line: listing serial devices, mapping a port to one
 * and removing a port's link. RunPortCommand leaves the work to ListPorts, MapPort and UnmapPort;
 * the helpers here turn their results into text or JSON and an exit status. Listings and completed
 * changes go to `out`, refusals and failures to `err`, and the flush at the end can still turn the
 * status into 1.
 */
#include "cli/port_commands.h"

#include <string>
#include <vector>

#include "core/port_list.h"
#include "platform/paths.h"

namespace tallyport {
namespace {

// Ports 3 and 12 give "COM3 COM12". No ports give an empty text, which makes PrintEntry leave the
// line out.
std::string PortNames(const std::vector<int>& ports) {
    std::string names;
    for (const int n : ports) names += (names.empty() ? "" : " ") + ("COM" + std::to_string(n));
    return names;
}

// The slot is tested first because it says more than the process alone. With neither, the text is
// empty and no "held by" line appears.
std::string Holder(const PortEntry& e) {
    if (e.slot > 0) {
        return "station in slot " + std::to_string(e.slot) + " (process " + std::to_string(e.pid) +
               ")";
    }
    return e.pid > 0 ? "process " + std::to_string(e.pid) : std::string();
}

void PrintEntry(const PortEntry& e, std::FILE* out) {
    const platform::SerialDevice& d = e.device;
    std::fprintf(out, "%s\n", d.node.c_str());
    // Empty values are skipped, so a device without a serial number has no such line. Names are
    // padded to eight characters to keep the values in one column.
    auto field = [out](const char* name, const std::string& value) {
        if (!value.empty()) std::fprintf(out, "  %-8s %s\n", name, value.c_str());
    };
    for (const std::string& link : d.byId) field("by-id", link);
    for (const std::string& link : d.byPath) field("by-path", link);
    field("driver", d.driver);
    field("vendor", d.vendor);
    field("model", d.model);
    field("serial", d.serial);
    field("port", PortNames(e.ports));
    field("held by", Holder(e));
}

int ListAsText(const std::vector<PortEntry>& entries, std::FILE* out) {
    bool any = false;
    for (const PortEntry& e : entries) {
        if (e.device.kernelOnly) continue;
        PrintEntry(e, out);
        any = true;
    }
    // Only devices with a block of their own count, so this line can be followed by the
    // kernel-only names below.
    if (!any) std::fprintf(out, "No serial devices found.\n");
    std::string kernelOnly;
    for (const PortEntry& e : entries) {
        if (!e.device.kernelOnly) continue;
        // "/dev/ttyS0" becomes "ttyS0". Without a slash, npos + 1 wraps to 0 and the whole name
        // stays.
        kernelOnly += " " + e.device.node.substr(e.device.node.rfind('/') + 1);
        if (!e.ports.empty()) kernelOnly += " (" + PortNames(e.ports) + ")";
    }
    if (!kernelOnly.empty()) {
        std::fprintf(out, "\nNamed by the kernel, no port behind them:%s\n", kernelOnly.c_str());
    }
    return 0;
}

std::string Json(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass for a control byte
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Joins what `each` returns with commas, and gives "[]" for no items. `each` must return finished
// JSON as a std::string, since nothing is quoted here.
template <typename T, typename F>
std::string JsonList(const std::vector<T>& items, F each) {
    std::string list = "[";
    for (std::size_t i = 0; i < items.size(); ++i) list += (i ? "," : "") + each(items[i]);
    return list + "]";
}

std::string EntryJson(const PortEntry& e) {
    const platform::SerialDevice& d = e.device;
    const auto text = [](const std::string& s) { return Json(s); };
    // The heldBy key is present even when nobody holds the device, as null. A process without a
    // slot gives {"slot":null,"pid":412}.
    std::string holder = "null";
    if (e.pid > 0) {
        holder = "{\"slot\":" + (e.slot > 0 ? std::to_string(e.slot) : std::string("null")) +
                 ",\"pid\":" + std::to_string(e.pid) + "}";
    }
    return "{\"node\":" + Json(d.node) + ",\"byId\":" + JsonList(d.byId, text) +
           ",\"byPath\":" + JsonList(d.byPath, text) + ",\"driver\":" + Json(d.driver) +
           ",\"vendor\":" + Json(d.vendor) + ",\"model\":" + Json(d.model) +
           ",\"serial\":" + Json(d.serial) +
           ",\"kernelOnly\":" + (d.kernelOnly ? "true" : "false") +
           ",\"ports\":" + JsonList(e.ports, [](int n) { return std::to_string(n); }) +
           ",\"heldBy\":" + holder + "}";
}

// Unlike the text listing, this keeps kernel-only devices among the others, marked by their
// kernelOnly flag, and writes ports as plain numbers.
int ListAsJson(const std::vector<PortEntry>& entries, std::FILE* out) {
    std::fprintf(out, "{\"devices\":%s}\n", JsonList(entries, EntryJson).c_str());
    return 0;
}

// The outcome in words: what the link names now on `out`, a refusal or a
// failure on `err`.
int Tell(const MapOutcome& o, std::FILE* out, std::FILE* err) {
    using Result = MapOutcome::Result;
    const std::string port = "COM" + std::to_string(o.port);
    switch (o.result) {
        case Result::kMapped:
            // Told only when a shared by-id name goes with a by-path link. It goes to `err` so
            // that `out` carries just the mapping line.
            if (!o.choice.sharedId.empty() && o.choice.kind == LinkChoice::Kind::kByPath) {
                std::fprintf(err,
                             "tallyport: two devices share the by-id name %s; %s names the "
                             "socket instead\n",
                             o.choice.sharedId.c_str(), port.c_str());
            }
            std::fprintf(out, "%s -> %s\n", port.c_str(), o.choice.target.c_str());
            return 0;
        case Result::kUnmapped:
            // Here the target is what the removed link named; the path after it is the one the
            // port opens without a link.
            std::fprintf(out, "%s unmapped (was %s); it opens %s\n", port.c_str(),
                         o.choice.target.c_str(), platform::PortDevicePath(o.port).c_str());
            return 0;
        case Result::kNotMapped:
            std::fprintf(err, "tallyport: %s is not mapped (%s has no link)\n", port.c_str(),
                         o.link.c_str());
            return 1;
        // Status 2 groups this with wrong command lines; the other refusals and failures here give
        // 1.
        case Result::kBadPort:
            std::fprintf(err, "tallyport: invalid port %d (COM1 to COM99)\n", o.port);
            return 2;
        case Result::kNotADevice:
            std::fprintf(err, "tallyport: %s; %s left as it was\n", o.failure.Text().c_str(),
                         port.c_str());
            return 1;
        case Result::kLinkFailed:
            std::fprintf(err, "tallyport: %s: %s\n", port.c_str(), o.failure.Text().c_str());
            return 1;
    }
    // Each case above returns, so only a value outside the listed results gets here.
    return 1;
}

}  // namespace

int RunPortCommand(const CommandLine& line, std::FILE* out, std::FILE* err) {
    int status = 1;
    switch (line.action) {
        case CommandLine::Action::kListPorts: {
            const std::vector<PortEntry> entries = ListPorts(platform::SlotDir());
            status = line.json ? ListAsJson(entries, out) : ListAsText(entries, out);
            break;
        }
        case CommandLine::Action::kMap:
            status = Tell(MapPort(line.port, line.device, line.byPath), out, err);
            break;
        case CommandLine::Action::kUnmap:
            status = Tell(UnmapPort(line.port), out, err);
            break;
        default:
            // Other actions are not for this function, so it returns without writing to either
            // stream.
            return 2;
    }
    // A listing piped into a closed reader is a failure, as for any tool.
    return std::fflush(out) == 0 && !std::ferror(out) ? status : 1;
}

}  // namespace tallyport
