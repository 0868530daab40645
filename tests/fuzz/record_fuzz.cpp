// Random lines of random lengths through FormatRecord and FileRecord for
// every model, under AddressSanitizer and UBSan.
//
// Input layout: byte 0 picks the model (0-10, so one index lies outside the
// table), byte 1 the day and second of the clock, and the rest is cut into
// lines at LF; each line goes in as the pump completes it.
// After every filed record the file it went to must end in CR LF and lie
// below the data root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/station.h"
#include "journal/journal.h"
#include "tests/support/quiet_host.h"

namespace {

using namespace tallyport;

struct Rig {
    std::string root;
    testing::QuietHost host;
    testing::StillClock clock;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<Station> station;

    Rig() {
        char tmpl[] = "/tmp/tallyport-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        root = std::string(tmpl) + "/Velmora";
        journal = std::make_unique<Journal>(host, clock, root, tmpl);
        station = std::make_unique<Station>(host, clock, StationPaths{root, tmpl, tmpl}, *journal);
        dir = tmpl;
    }
    ~Rig() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

void Check(bool ok, const char* what, const std::string& detail) {
    if (ok) return;
    std::fprintf(stderr, "record_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

std::string LastBytes(const std::string& path, std::size_t n) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string out(n, '\0');
    std::fseek(f, -static_cast<long>(n), SEEK_END);
    const std::size_t got = std::fread(out.data(), 1, n, f);
    std::fclose(f);
    out.resize(got);
    return out;
}

bool BelowRoot(const std::string& path, const std::string& root) {
    if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
    const std::filesystem::path rel = std::filesystem::path(path).lexically_relative(root);
    for (const auto& part : rel) {
        if (part == ".." || part == ".") return false;
    }
    return !rel.empty();
}

void FileOne(Rig& rig, const std::uint8_t* line, std::size_t n) {
    Station& s = *rig.station;
    // Reception keeps at most 19997 characters of a line.
    if (n == 0 || n > kMaxLineChars) return;
    const std::string_view text(reinterpret_cast<const char*>(line), n);
    if (s.FileRecord(text) != RecordResult::kShown) return;
    const std::string& file = s.CurrentFile();
    Check(BelowRoot(file, rig.root), "path outside the data root", file);
    const bool header = s.Model() == 9 && (s.Capture() == CaptureState::kNamed ||
                                           s.Capture() == CaptureState::kNamedQuiet);
    if (!header) Check(LastBytes(file, 2) == "\r\n", "record without CR LF", file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Rig& rig = TheRig();
    rig.station->SetModel(data[0] % 11);
    rig.station->SetPort(1 + data[0] / 11 % 12);
    rig.clock.now.day = 1 + data[1] % 3;
    rig.clock.now.second = data[1] % 60;
    const std::uint8_t* line = data + 2;
    const std::uint8_t* end = data + size;
    while (line < end) {
        const void* lf = std::memchr(line, '\n', end - line);
        const std::uint8_t* stop = lf ? static_cast<const std::uint8_t*>(lf) : end;
        FileOne(rig, line, stop - line);
        line = stop + 1;
    }
    return 0;
}
