// The station's reports in its operator's words.
//
// The core says what happened (core/station_host.h) and keeps each kind's
// words in its table (core/report_kinds.h); these fill them in. Every
// report has a line for stderr, where whoever runs a station unattended
// looks; some are also shown in a box by the window.
#pragma once

#include <cstdio>
#include <string>

#include "core/report_kinds.h"
#include "core/station_host.h"

namespace tallyport {

// Where the window shows a report besides stderr (the table of report
// kinds says).
ReportBox BoxFor(const Report& report);

// The box's words: the system's own text and what explains it.
std::string Headline(const Report& report);
std::string Detail(const Report& report);
// The file and the reason a file error box names.
std::string FileOf(const Report& report);
std::string FileReason(const Report& report);

// Writes the report to `out` as lines starting "tallyport: ".
void WriteReport(const Report& report, std::FILE* out);

// A station's description for its log: "slot 2, COM3 (/dev/ttyS2), model 3
// (TRL-260)".
std::string DescribeStation(int slot, int port, int model);

}  // namespace tallyport
