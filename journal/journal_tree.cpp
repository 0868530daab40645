#include "journal/journal_tree.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>

namespace tallyport::journal {

namespace fs = std::filesystem;

namespace {

// `first` and the `rest`, each after a '/': a relative path, built in place.
std::string Joined(std::string_view first, std::initializer_list<std::string_view> rest) {
    std::size_t size = first.size();
    for (std::string_view part : rest) size += 1 + part.size();
    std::string out;
    out.reserve(size);
    out += first;
    for (std::string_view part : rest) {
        out += '/';
        out += part;
    }
    return out;
}

bool AllDigits(const std::string& s, std::size_t n) {
    return s.size() == n &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// n of "COM_<n>", or 0.
int PortOf(const std::string& name) {
    if (name.rfind("COM_", 0) != 0 || name.size() < 5 || name.size() > 8) return 0;
    const std::string digits = name.substr(4);
    if (!AllDigits(digits, digits.size()) || digits[0] == '0') return 0;
    return std::stoi(digits);
}

// yyyymmdd of "<yyyymmdd>.jsonl" (or another `ext`), or "".
std::string DayOf(const std::string& name, const std::string& ext) {
    if (name.size() != 8 + ext.size() || name.compare(8, ext.size(), ext) != 0) return {};
    const std::string day = name.substr(0, 8);
    return AllDigits(day, 8) ? day : std::string();
}

std::vector<fs::directory_entry> Entries(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(*it);
    }
    return out;
}

bool IsDir(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec);
}

bool IsFile(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec);
}

// The journal files of one port folder, added to `days`.
void ListPortFolder(const fs::path& folder, const std::string& rel, int port,
                    std::vector<JournalDay>& days) {
    for (const auto& e : Entries(folder)) {
        const std::string name = e.path().filename().string();
        const std::string day = DayOf(name, ".jsonl");
        if (!day.empty() && IsFile(e)) days.push_back({port, day, Joined(rel, {name})});
    }
}

void SortDays(std::map<int, std::vector<JournalDay>>& ports) {
    for (auto& [port, days] : ports) {
        std::sort(days.begin(), days.end(),
                  [](const JournalDay& a, const JournalDay& b) { return a.day < b.day; });
        days.erase(
            std::unique(days.begin(), days.end(),
                        [](const JournalDay& a, const JournalDay& b) { return a.path == b.path; }),
            days.end());
    }
}

Scope& ScopeOf(const std::string& root, std::vector<Scope>& scopes) {
    for (Scope& s : scopes) {
        if (s.root == root) return s;
    }
    scopes.push_back(Scope{root, false, {}, {}});
    return scopes.back();
}

// The folder names above `p`: its parent first.
std::string NameAbove(const fs::path& p, int levels) {
    fs::path q = p;
    for (int i = 0; i < levels; ++i) q = q.parent_path();
    return q.filename().string();
}

fs::path Above(const fs::path& p, int levels) {
    fs::path q = p;
    for (int i = 0; i < levels; ++i) q = q.parent_path();
    return q;
}

bool IsPortFolder(const fs::path& p) {
    return PortOf(p.filename().string()) != 0 && AllDigits(NameAbove(p, 1), 4) &&
           NameAbove(p, 2) == "journal";
}

}  // namespace

std::string PortName(int port) {
    return "COM_" + std::to_string(port);
}

std::map<int, std::vector<JournalDay>> ListJournal(const std::string& root) {
    std::map<int, std::vector<JournalDay>> ports;
    for (const auto& year : Entries(fs::path(root) / "journal")) {
        const std::string y = year.path().filename().string();
        if (!AllDigits(y, 4) || !IsDir(year)) continue;
        for (const auto& port : Entries(year.path())) {
            const std::string name = port.path().filename().string();
            const int n = PortOf(name);
            if (n == 0 || !IsDir(port)) continue;
            ListPortFolder(port.path(), Joined("journal", {y, name}), n, ports[n]);
        }
    }
    SortDays(ports);
    return ports;
}

std::vector<JournalDay> ListPortJournal(const std::string& root, int port) {
    std::map<int, std::vector<JournalDay>> ports;
    const std::string name = PortName(port);
    for (const auto& year : Entries(fs::path(root) / "journal")) {
        const std::string y = year.path().filename().string();
        std::error_code ec;
        if (!AllDigits(y, 4) || !IsDir(year) || !fs::is_directory(year.path() / name, ec)) continue;
        ListPortFolder(year.path() / name, Joined("journal", {y, name}), port, ports[port]);
    }
    SortDays(ports);
    return std::move(ports[port]);
}

std::vector<RecordFile> ListRecordFiles(const std::string& root) {
    std::vector<RecordFile> out;
    for (const auto& model : Entries(root)) {
        const std::string m = model.path().filename().string();
        if (m == "journal" || !IsDir(model)) continue;
        for (const auto& year : Entries(model.path())) {
            const std::string y = year.path().filename().string();
            if (!AllDigits(y, 4) || !IsDir(year)) continue;
            for (const auto& port : Entries(year.path())) {
                const std::string p = port.path().filename().string();
                const int n = PortOf(p);
                if (n == 0 || !IsDir(port)) continue;
                const std::string rel = Joined(m, {y, p});
                for (const auto& e : Entries(port.path())) {
                    const std::string name = e.path().filename().string();
                    if (IsFile(e) && !DayOf(name, ".csv").empty()) {
                        out.push_back({n, y, DayOf(name, ".csv"), Joined(rel, {name})});
                    } else if (IsDir(e) && AllDigits(name, 8)) {
                        for (const auto& f : Entries(e.path())) {
                            if (IsFile(f)) {
                                out.push_back({n, y, name,
                                               Joined(rel, {name, f.path().filename().string()})});
                            }
                        }
                    }
                }
            }
        }
    }
    std::sort(out.begin(), out.end(),
              [](const RecordFile& a, const RecordFile& b) { return a.path < b.path; });
    return out;
}

platform::Failure AddPath(const std::string& path, std::vector<Scope>& scopes) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec).lexically_normal();
    const fs::path clean = p.has_filename() ? p : p.parent_path();
    const fs::file_status status = fs::status(clean, ec);
    if (ec || !fs::exists(status)) return {nullptr, 0, path, "no such file or folder"};
    if (fs::is_directory(status) && fs::is_directory(clean / "journal", ec)) {
        Scope& scope = ScopeOf(clean.string(), scopes);
        scope.whole = true;
        for (auto& [port, days] : ListJournal(scope.root)) {
            auto& mine = scope.ports[port];
            mine.insert(mine.end(), days.begin(), days.end());
        }
    } else if (fs::is_directory(status) && IsPortFolder(clean)) {
        Scope& scope = ScopeOf(Above(clean, 3).string(), scopes);
        const int port = PortOf(clean.filename().string());
        scope.portYears.insert({port, NameAbove(clean, 1)});
        ListPortFolder(clean, "journal/" + NameAbove(clean, 1) + "/" + clean.filename().string(),
                       port, scope.ports[port]);
    } else if (fs::is_regular_file(status) && IsPortFolder(clean.parent_path()) &&
               !DayOf(clean.filename().string(), ".jsonl").empty()) {
        Scope& scope = ScopeOf(Above(clean, 4).string(), scopes);
        const int port = PortOf(NameAbove(clean, 1));
        scope.ports[port].push_back({port, DayOf(clean.filename().string(), ".jsonl"),
                                     "journal/" + NameAbove(clean, 2) + "/" + NameAbove(clean, 1) +
                                         "/" + clean.filename().string()});
    } else {
        return {nullptr, 0, path,
                "neither a data root (a folder with journal/ in it), a journal port folder "
                "(journal/<yyyy>/COM_<n>) nor a journal file (<yyyymmdd>.jsonl in one)"};
    }
    for (Scope& s : scopes) SortDays(s.ports);
    return {};
}

}  // namespace tallyport::journal
