// `verify` over one port's day of 1 000 and of 1 000 000 records, one
// record a write (the most journal a day of records can have), and over
// the small day with a hostile 1 GB line (no LF) in front of its journal:
// the time it takes and the peak resident memory (VmHWM) of a process that
// does nothing else, which should not grow with the day or the line.
//
// Beside each day, `openssl dgst -sha256` over the same two files (the
// record file and the journal file), run the same way: the floor, since
// verify has to hash every byte of both at least once. Both are children
// of this process, timed from their start to their end; their peak memory
// is the kernel's (ru_maxrss), each starting from the same point. The
// ratios say how far verify is from the hash.
//
// The days are made here, in a temporary folder, as a station writes them.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/process_stats.h"
#include "journal/entry.h"
#include "journal/verify.h"
#include "platform/crypto.h"

namespace {

using namespace tallyport;

constexpr char kCsv[] = "TRL-260/2024/COM_3/20240305.csv";
constexpr char kJournal[] = "journal/2024/COM_3/20240305.jsonl";

struct Out {
    std::FILE* f;
    explicit Out(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {}
    ~Out() { std::fclose(f); }
    void Put(const std::string& s) const { std::fwrite(s.data(), 1, s.size(), f); }
};

// A day of `records` records below `root`, each in its own write, sealed.
void MakeDay(const std::string& root, long records, const platform::SigningKey& key) {
    std::filesystem::create_directories(root + "/TRL-260/2024/COM_3");
    std::filesystem::create_directories(root + "/journal/2024/COM_3");
    Out csv(root + "/" + kCsv);
    Out journal(root + "/" + kJournal);
    std::string prev = journal::kChainStart;
    std::uint64_t seq = 0;
    std::uint64_t offset = 0;
    const auto put = [&](const std::string& line) {
        journal.Put(line);
        prev = platform::Hex(platform::Sha256Of(line));
    };
    char record[64];
    for (long i = 0; i < records; ++i) {
        const int s = static_cast<int>(i % 86400);
        const int n =
            std::snprintf(record, sizeof record, "24/03/05 %02d:%02d;%02d,%ld.%03ld,OK\r\n",
                          s / 3600, s / 60 % 60, s % 60, i / 1000, i % 1000);
        const std::string bytes(record, static_cast<std::size_t>(n));
        csv.Put(bytes);
        journal::EntryLine e(++seq, prev, "2024-03-05T12:00:00.000+01:00", "filed");
        e.Text("file", kCsv).Number("offset", offset).Number("records", 1);
        e.Number("bytes", bytes.size()).Text("sha256", platform::Hex(platform::Sha256Of(bytes)));
        put(e.Finish());
        offset += bytes.size();
    }
    journal::EntryLine seal(++seq, prev, "2024-03-05T23:59:59.999+01:00", "seal");
    seal.Text("key", key.PublicHex());
    const std::string sig = key.Sign(seal.SoFar());
    seal.Text("sig", sig);
    put(seal.Finish());
}

std::string Trim(const std::string& s) {
    const std::size_t from = s.find_first_not_of(" \t");
    return from == std::string::npos ? std::string() : s.substr(from);
}

struct Cost {
    double seconds = 0;
    long peakKb = 0;  // ru_maxrss
    bool ok = false;
};

// The peak so far is this process's, inherited by a child: it starts again
// at what the child holds now.
void ClearPeak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Runs `child` in a process of its own; what it cost, seen from here.
template <typename Child>
Cost InChild(Child&& child) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ClearPeak();
        ::_exit(child());
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {took.count(), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Verifies `root` in a child of its own and prints what it cost.
Cost Measure(const std::string& root, long records, const char* what = "") {
    return InChild([&] {
        const std::string before = bench::StatusField(::getpid(), "VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const journal::VerifyResult r = journal::Verify({{root}, {}});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const std::string hwm = bench::StatusField(::getpid(), "VmHWM:");
        std::printf("%9ld records%s  %s  %7.3f s  VmHWM %s (VmRSS before: %s)\n", records, what,
                    r.Intact() ? "intact" : "NOT intact", took.count(), Trim(hwm).c_str(),
                    Trim(before).c_str());
        std::fflush(stdout);
        return r.Intact() ? 0 : 1;
    });
}

// `openssl dgst -sha256` over the day's two files, its digests thrown away.
Cost Floor(const std::string& root) {
    const std::string csv = root + "/" + kCsv;
    const std::string journal = root + "/" + kJournal;
    return InChild([&] {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) return 127;
        ::execlp("openssl", "openssl", "dgst", "-sha256", csv.c_str(), journal.c_str(),
                 static_cast<char*>(nullptr));
        return 127;
    });
}

void CompareWithFloor(const std::string& root, long records) {
    const Cost floor = Floor(root);
    const Cost verify = Measure(root, records);
    if (!floor.ok) {
        std::printf("%9ld records  openssl dgst -sha256 did not run\n", records);
        return;
    }
    std::printf(
        "%9ld records  verify %7.3f s, %6ld kB  openssl dgst -sha256 %7.3f s, %6ld kB  "
        "ratio: time %.2f, peak memory %.2f\n",
        records, verify.seconds, verify.peakKb, floor.seconds, floor.peakKb,
        verify.seconds / floor.seconds,
        static_cast<double>(verify.peakKb) / static_cast<double>(floor.peakKb));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const long big = argc > 1 ? std::atol(argv[1]) : 1000000;
    char tmpl[] = "/tmp/tallyport-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    platform::SigningKey key;
    if (const platform::Failure unusable =
            key.LoadOrCreate(dir + "/journal.key", dir + "/journal.pub");
        !unusable.ok()) {
        std::fprintf(stderr, "verify_bench: %s\n", unusable.Text().c_str());
        return 1;
    }
    for (const long records : {1000L, big}) {
        const std::string root = dir + "/" + std::to_string(records);
        MakeDay(root, records, key);
        CompareWithFloor(root, records);
    }
    // A day before the small one whose journal is one line of 1 GB: sparse,
    // so it costs the disk nothing, but every byte of it is read.
    const std::string hostile = dir + "/1000/journal/2024/COM_3/20240304.jsonl";
    if (std::FILE* f = std::fopen(hostile.c_str(), "wb")) {
        ::ftruncate(::fileno(f), off_t{1} << 30);
        std::fclose(f);
    }
    Measure(dir + "/1000", 1000, " + a 1 GB line");
    std::filesystem::remove_all(dir);
    return 0;
}
