// Records per second through FormatRecord alone, and through FileRecord into
// a temporary data root (open, append, close per record). For scale, the
// floor under FileRecord: the system calls every record needs by design
// (open, fstat, write, close of its file) with nothing around them, and one
// system call that does nothing, whose cost varies widely between machines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/format.h"
#include "core/station.h"
#include "journal/journal.h"
#include "tests/support/quiet_host.h"

namespace {

using namespace tallyport;

struct Bench {
    testing::QuietHost host;
    testing::StillClock clock;
    std::string dir;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<Station> station;

    explicit Bench(int model) {
        char tmpl[] = "/tmp/tallyport-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        journal = std::make_unique<Journal>(host, clock, dir + "/Velmora", dir);
        station = std::make_unique<Station>(host, clock, StationPaths{dir + "/Velmora", dir, dir},
                                            *journal);
        station->SetModel(model);
        station->SetPort(1);
    }
    ~Bench() { std::filesystem::remove_all(dir); }
};

const char* LineFor(int model) {
    switch (model) {
        case 4:
            return "00012+12.34KA1-0.012OK0";
        case 3:
            return "0012,24.5,100.2,0.52,1.03,2.11,3.05,0.98";
        default:
            return "12.345,0.012,OK";
    }
}

void BM_FormatRecord(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    const ModelInfo* row = FindModel(model);
    const LocalTime at{2031, 4, 7, 13, 5, 9};
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(FormatRecord(row, LineFor(model), at, out));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatRecord)->Arg(2)->Arg(3)->Arg(4);

// A wake-up that took one record: one open, write and close for it.
void BM_FileRecord(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    Bench b(model);
    for (auto _ : state) benchmark::DoNotOptimize(b.station->FileRecord(LineFor(model)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileRecord)->Arg(2)->Arg(4)->Arg(9);

// A wake-up that took N records: one write for them all.
void BM_Batch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Bench b(2);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) b.station->TakeLine(LineFor(2));
        b.station->EndWakeUp();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Batch)->Arg(10)->Arg(100)->Arg(1000);

void BM_RecordSystemCalls(benchmark::State& state) {
    Bench b(2);
    b.station->FileRecord(LineFor(2));  // makes the folders; names the file
    const std::string path = b.station->CurrentFile();
    const std::string record = std::string("31/04/07 13:05;09,") + LineFor(2) + "\r\n";
    for (auto _ : state) {
        const int fd = ::open(
            path.c_str(),
            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        struct stat st {};
        ::fstat(fd, &st);
        benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordSystemCalls);

void BM_EmptySystemCall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
}
BENCHMARK(BM_EmptySystemCall);

}  // namespace

BENCHMARK_MAIN();
