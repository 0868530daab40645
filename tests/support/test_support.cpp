/*
 * Builds the station that tests drive and reads back what it leaves on disk and what it reports.
 * StationRig hands one RecordingHost to the journal and the station and adds it as outlet, so
 * reports arrive in Tell and record batches in Take. The file helpers then look at the folders the
 * station wrote to, and a file or root that can't be opened reads as empty.
 */
#include "tests/support/test_support.h"

#include "core/reports.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace tallyport::testing {

TempDir::TempDir() {
    std::string tmpl = "/tmp/tallyport-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer and
    // path_ is copied only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void RecordingHost::Tell(const Report& report) {
    reports.push_back(report);
    char* text = nullptr;
    std::size_t size = 0;
    if (std::FILE* out = open_memstream(&text, &size)) {
        WriteReport(report, out);
        std::fclose(out);
        // The stream's buffer and size are settled once it is closed, so the text is taken after
        // fclose and then freed here.
        said.append(text, size);
        std::free(text);
    }
    switch (BoxFor(report)) {
        case ReportBox::kMessage:
            messages.push_back(Headline(report));
            details.push_back(Detail(report));
            break;
        case ReportBox::kFile:
            fileErrors.push_back(FileOf(report) + ": " + FileReason(report));
            break;
        case ReportBox::kNone:
            break;
    }
}

void RecordingHost::Take(const RecordBatch& batch) {
    ++batches;
    for (const BatchEntry& e : batch.entries()) {
        if (RecordBatch::IsShown(e)) log += batch.ShownText(e);
    }
}

// dir is declared before root_, so it exists when an empty dataRoot makes root_ a folder inside
// it.
StationRig::StationRig(int model, int port, const std::string& dataRoot)
    : root_(dataRoot.empty() ? dir / "Velmora" : dataRoot) {
    const StationPaths paths{root_, dir / "config", dir / "run"};
    journal = std::make_unique<Journal>(host, clock, paths.dataRoot, paths.settingsDir);
    station = std::make_unique<Station>(host, clock, paths, *journal);
    station->AddOutlet(host);
    station->SetModel(model);
    station->SetPort(port);
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& text) {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    std::ofstream(path, std::ios::binary) << text;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListFiles(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec, a root that doesn't exist yields the end iterator and so an empty list.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            out.push_back(it->path().lexically_relative(root).string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> ListRecordFiles(const std::string& root) {
    std::vector<std::string> files = ListFiles(root);
    // rfind from position 0 matches only a leading "journal/", so a folder of that name deeper
    // down stays in.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string& f) { return f.rfind("journal/", 0) == 0; }),
                files.end());
    return files;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // done is asked before the clock, so it gets one call even with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tallyport::testing
