// Journals and record files of any bytes through `verify`, under
// AddressSanitizer and UBSan.
//
// Input layout: parts cut at NUL bytes, each one file of a small data
// root: the journal of a day, that day's record file, the next day's
// journal, and a captured file. A part that is missing leaves its file out.
// The report must come out whole: text, and JSON that opens and closes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/verify.h"

namespace {

namespace fs = std::filesystem;
using namespace tallyport;

const char* const kFiles[] = {
    "journal/2024/COM_3/20240305.jsonl",
    "TRL-260/2024/COM_3/20240305.csv",
    "journal/2024/COM_3/20240306.jsonl",
    "VK-6840/2024/COM_3/20240305/CAP.TXT",
};

struct Rig {
    std::string dir;
    std::string root;
    Rig() {
        char tmpl[] = "/tmp/tallyport-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        root = dir + "/Velmora";
    }
    ~Rig() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

void Check(bool ok, const char* what, const std::string& detail) {
    if (ok) return;
    std::fprintf(stderr, "journal_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

void Put(const std::string& path, const std::uint8_t* data, std::size_t len) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr, "cannot write", path);
    if (len > 0) std::fwrite(data, 1, len, f);
    std::fclose(f);
}

void Lay(Rig& rig, const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* at = data;
    const std::uint8_t* end = data + size;
    for (const char* rel : kFiles) {
        const std::string path = rig.root + "/" + rel;
        if (at > end) {
            std::error_code ec;
            fs::remove(path, ec);
            continue;
        }
        const void* nul = std::memchr(at, '\0', end - at);
        const std::uint8_t* stop = nul ? static_cast<const std::uint8_t*>(nul) : end;
        Put(path, at, stop - at);
        at = stop + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& rig = TheRig();
    Lay(rig, data, size);
    const journal::VerifyResult result = journal::Verify({{rig.root}, {}});
    Check(result.error.ok(), "refused its own data root", result.error.Text());
    Check(result.trees.size() == 1, "not one tree", std::to_string(result.trees.size()));
    const std::string json = journal::JsonReport(result);
    Check(json.size() >= 3 && json.front() == '{' && json.compare(json.size() - 2, 2, "}\n") == 0,
          "JSON not whole", json.substr(0, 200));
    Check(json.find('\n') == json.size() - 1, "JSON on more than one line", json.substr(0, 200));
    const std::string text = journal::TextReport(result);
    Check(text.find(result.Intact() ? ": intact\n" : ": NOT intact\n") != std::string::npos,
          "the summary does not say intact or not", text.substr(0, 200));
    return 0;
}
