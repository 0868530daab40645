// Reading the settings at start-up from a KORVAL.ini of nearly 1 MiB, the
// most a settings file may have: hand edits, a runaway tool or a copied log
// can make the file that long, and the station must still start at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/station.h"
#include "journal/journal.h"
#include "tests/support/quiet_host.h"

namespace {

using namespace tallyport;

// Unknown sections and keys first, the station's own at the very end.
std::string LongSettings(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 4096);
    for (int n = 0; text.size() < bytes; ++n) {
        text += "[Other " + std::to_string(n) + "]\n";
        for (int k = 0; k < 20; ++k) text += "key" + std::to_string(k) + "=some value here\n";
    }
    for (const char* section : {"COM No", "MODEL No", "DISP X", "DISP Y", "DISP MODE"}) {
        text += "[" + std::string(section) + "]\n";
        for (int slot = 1; slot <= 9; ++slot) text += "DISP" + std::to_string(slot) + "=1\n";
    }
    return text;
}

void BM_LoadSettings(benchmark::State& state) {
    char tmpl[] = "/tmp/tallyport-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/KORVAL.ini", std::ios::binary) << LongSettings(state.range(0) << 10);
    testing::QuietHost host;
    testing::StillClock clock;
    Journal journal(host, clock, dir + "/Velmora", dir);
    Station station(host, clock, StationPaths{dir + "/Velmora", dir, dir}, journal);
    for (auto _ : state) station.LoadSettings();
    benchmark::DoNotOptimize(station.settings().slot[8].port);
    std::filesystem::remove_all(dir);
}
// In KiB; the longest still reads, with the station's keys at its end.
BENCHMARK(BM_LoadSettings)->Arg(64)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
