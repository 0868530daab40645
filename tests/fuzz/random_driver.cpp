// Drives the fuzz target without libFuzzer: seeded random inputs, so a run
// under the sanitizers is the same every time. Usage: record_fuzz_random
// [iterations] [seed]. Files named on the command line after "--" are
// replayed first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Bytes the pump lets through, the ones the layouts look at, and a few it
// never would, so the core is also tried on input no pump produces.
constexpr char kAlphabet[] = "0123456789+-.,/:;<> _)ACDHKLMOPRSUVYacdehilmnrstuvwyz\r\\2_w,,,,AAKK";

std::vector<std::uint8_t> RandomInput(std::mt19937& rng) {
    std::vector<std::uint8_t> in;
    in.push_back(static_cast<std::uint8_t>(rng()));
    in.push_back(static_cast<std::uint8_t>(rng()));
    const int lines = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < lines; ++i) {
        std::size_t length;
        switch (rng() % 10) {
            case 0:
                length = 19970 + rng() % 30;
                break;  // around the longest line
            case 1:
                length = rng() % 20000;
                break;
            default:
                length = rng() % 48;
                break;  // the fixed layouts' range
        }
        const bool anyByte = rng() % 8 == 0;
        for (std::size_t k = 0; k < length; ++k) {
            std::uint8_t b =
                anyByte ? static_cast<std::uint8_t>(rng())
                        : static_cast<std::uint8_t>(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
            if (b == '\n') b = ' ';
            in.push_back(b);
        }
        in.push_back('\n');
    }
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = argc > 1 ? std::atoi(argv[1]) : 3000;
    unsigned seed =
        argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 20261215u;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") != 0) continue;
        for (int k = i + 1; k < argc; ++k) {
            std::ifstream f(argv[k], std::ios::binary);
            std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(f), {}};
            LLVMFuzzerTestOneInput(data.data(), data.size());
        }
        break;
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < iterations; ++i) {
        const std::vector<std::uint8_t> in = RandomInput(rng);
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("record_fuzz: %d random inputs, no fault\n", iterations);
    return 0;
}
