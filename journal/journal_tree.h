// Where the journal and the record files are below a data root, and which
// of them a `verify` PATH means.
//
//   journal     <root>/journal/<yyyy>/COM_<n>/<yyyymmdd>.jsonl
//   records     <root>/<model>/<yyyy>/COM_<n>/<yyyymmdd>.csv
//               <root>/<model>/<yyyy>/COM_<n>/<yyyymmdd>/<any name>
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace tallyport::journal {

struct JournalDay {
    int port = 0;
    std::string day;   // yyyymmdd
    std::string path;  // relative to the data root
};

// The journal files a request names below one data root.
struct Scope {
    std::string root;
    // A data root named whole: every record file below it is looked at.
    bool whole = false;
    // Ports named by their folder: their record files of that year are.
    std::set<std::pair<int, std::string>> portYears;
    std::map<int, std::vector<JournalDay>> ports;  // each in day order
};

// Adds what `path` names to the scope of its data root; a failure naming
// it when it is none of a data root, a journal port folder or a journal
// file.
platform::Failure AddPath(const std::string& path, std::vector<Scope>& scopes);

// Every journal file below `root`, by port, each port's in day order.
std::map<int, std::vector<JournalDay>> ListJournal(const std::string& root);
// The journal files of port `port` below `root`, in day order.
std::vector<JournalDay> ListPortJournal(const std::string& root, int port);

struct RecordFile {
    int port = 0;
    std::string year;
    std::string day;   // yyyymmdd
    std::string path;  // relative to the data root
};
// Every record file below `root`: the day files, and every file in a
// day's folder.
std::vector<RecordFile> ListRecordFiles(const std::string& root);

// "COM_<n>" for `port`.
std::string PortName(int port);

}  // namespace tallyport::journal
