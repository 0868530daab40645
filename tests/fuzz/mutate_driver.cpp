// Drives a fuzz target without libFuzzer: the seed corpus first, then
// seeded random mutations of it (bytes changed, put in, cut out, lines
// doubled), so a run under the sanitizers is the same every time. Usage:
// <target>_random [iterations] [seed] -- corpus files...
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

using Bytes = std::vector<std::uint8_t>;

// Bytes the journal's reader looks at, and any byte now and then.
constexpr char kAlphabet[] = "{}\":,\\0123456789abcdefu\n\r\x80\xff";

std::uint8_t RandomByte(std::mt19937& rng) {
    if (rng() % 4 == 0) return static_cast<std::uint8_t>(rng());
    return static_cast<std::uint8_t>(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
}

void MutateOnce(Bytes& in, std::mt19937& rng) {
    const std::size_t at = in.empty() ? 0 : rng() % in.size();
    switch (rng() % 5) {
        case 0:
            if (!in.empty()) in[at] = RandomByte(rng);
            break;
        case 1:
            in.insert(in.begin() + at, RandomByte(rng));
            break;
        case 2:
            in.erase(in.begin() + at, in.begin() + std::min(in.size(), at + 1 + rng() % 64));
            break;
        case 3: {  // a stretch doubled: a line repeated, a record added
            const std::size_t len = std::min<std::size_t>(in.size() - at, 1 + rng() % 200);
            const Bytes copy(in.begin() + at, in.begin() + at + len);
            in.insert(in.begin() + rng() % (in.size() + 1), copy.begin(), copy.end());
            break;
        }
        default:  // a long run, past what a line may hold now and then
            in.insert(in.begin() + at, rng() % 16 == 0 ? 70000 : rng() % 300, RandomByte(rng));
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
    std::vector<Bytes> corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") != 0) continue;
        for (int k = i + 1; k < argc; ++k) {
            std::ifstream f(argv[k], std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(corpus.back().data(), corpus.back().size());
        }
        break;
    }
    if (corpus.empty()) corpus.emplace_back();
    std::mt19937 rng(seed);
    for (int i = 0; i < iterations; ++i) {
        Bytes in = corpus[rng() % corpus.size()];
        for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n) MutateOnce(in, rng);
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("%s: %zu seeds, %d mutations of them, no fault\n", argv[0], corpus.size(),
                iterations);
    return 0;
}
