/*
 * Gives tests a throwaway folder, a station set up inside it, and small file and waiting helpers.
 * StationRig points the station's paths into its temporary folder and sets the model and port
 * directly in slot 0; PutLine then places a line in the receive buffer and File has the station
 * file it.
 */
#include "tests/support/test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace tallyport::testing {

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so it needs this writable buffer.
    std::string tmpl = "/tmp/tallyport-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

StationRig::StationRig(int model, int port, const std::string& dataRoot)
    : root_(dataRoot.empty() ? dir / "Velmora" : dataRoot) {
    station =
        std::make_unique<Station>(host, clock, StationPaths{root_, dir / "config", dir / "run"});
    station->m_slot = 0;
    station->m_modelNo[0] = model;
    station->m_portNo[0] = port;
}

std::uint16_t StationRig::PutLine(std::string_view text) {
    // The 3 are CR, LF and the literal's closing NUL. The returned length counts them too: "12.0"
    // gives 7.
    if (text.size() + 3 > kBufSize) throw std::length_error("line does not fit");
    char* buf = station->m_rxBuf;
    std::memcpy(buf, text.data(), text.size());
    std::memcpy(buf + text.size(), "\r\n", 3);
    return static_cast<std::uint16_t>(text.size() + 3);
}

int StationRig::File(std::string_view text) {
    return station->FileRecord(PutLine(text));
}

// A file that cannot be opened reads as an empty string.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& text) {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    std::ofstream(path, std::ios::binary) << text;
}

// stat follows links, so a dangling link counts as absent and a folder as present.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListFiles(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // With `ec`, a missing root gives the end iterator and so an empty list.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            out.push_back(it->path().lexically_relative(root).string());
        }
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // `done` is tried before the deadline, so it runs at least once even with a zero timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tallyport::testing
