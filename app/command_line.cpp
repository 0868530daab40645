/*
 * Turns the station's command line into one action, and answers the actions that need no station.
 * ParseCommandLine scans with getopt_long and returns at the first option or error, which
 * RefuseOption puts into words; AnswerCommandLine prints the outcome and gives the exit status.
 * The two parsing steps share getopt's globals, so RefuseOption has to run before another getopt
 * call changes optind and optopt.
 */
#include "app/command_line.h"

#include <getopt.h>

#include "tallyport/version.h"

namespace {

constexpr char kUsage[] = "Usage: tallyport [--help] [--version]\n";

constexpr char kHelp[] =
    "\n"
    "Logs what a measuring instrument sends over a serial line into CSV files\n"
    "below ~/Velmora and shows each record in its window. Each running copy is\n"
    "one station with its own port and instrument model, chosen in the window;\n"
    "up to nine run side by side.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Files:\n"
    "  ~/.config/tallyport/KORVAL.ini     the settings of the nine stations\n"
    "  ~/.config/tallyport/ports/COM<n>   a link to the device of port n\n"
    "                                     (without it: /dev/ttyS<n-1>)\n"
    "  ~/Velmora/                         the records\n"
    "\n"
    "SIGTERM, SIGINT and SIGHUP close a station as its close box does.\n"
    "See tallyport(1) for more.\n";

// 'h' serves both -h and --help. 0x100 lies above every single-byte character, so --version cannot
// be taken for a short option.
enum OptionId { kOptHelp = 'h', kOptVersion = 0x100 };

const option kOptions[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

CommandLine Refuse(std::string error) {
    return {CommandLine::Action::kRefuse, std::move(error)};
}

// getopt's word for what went wrong with the option just read.
CommandLine RefuseOption(char** argv) {
    const std::string arg = argv[optind - 1];
    // "-x" leaves 'x' in optopt and is told here. "--help=1" leaves 'h' there too, but its dashes
    // send it on to the loop, which finds the name by value. "--foo" leaves 0 and ends as
    // unrecognized.
    if (optopt != 0 && arg.rfind("--", 0) != 0) {
        return Refuse(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
    }
    for (const option& o : kOptions) {
        if (o.name != nullptr && o.val == optopt && optopt != 0) {
            return Refuse("option '--" + std::string(o.name) + "' doesn't allow an argument");
        }
    }
    return Refuse("unrecognized option '" + arg + "'");
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    optind = 0;  // a fresh scan, whatever was parsed before
    opterr = 0;  // errors are told in this program's words
    for (;;) {
        // The "+" ends the scan at the first word that is not an option: "extra --help" is refused
        // for "extra", and the help is not shown. An empty line gives the default action, kRun.
        const int id = getopt_long(argc, argv, "+h", kOptions, nullptr);
        switch (id) {
            case -1:
                if (optind < argc) {
                    return Refuse(std::string("unexpected argument '") + argv[optind] + "'");
                }
                return {};
            case kOptHelp:
                return {CommandLine::Action::kHelp, {}};
            case kOptVersion:
                return {CommandLine::Action::kVersion, {}};
            default:
                return RefuseOption(argv);
        }
    }
}

// A refusal is 2 whether or not `err` could be written. For help and version the text may still
// sit in stdio's buffer, so a write error may show only at the closing flush, which decides
// between 0 and 1.
int AnswerCommandLine(const CommandLine& line, std::FILE* out, std::FILE* err) {
    switch (line.action) {
        case CommandLine::Action::kHelp:
            std::fprintf(out, "%s%s", kUsage, kHelp);
            break;
        case CommandLine::Action::kVersion:
            std::fprintf(out, "tallyport %s\n", tallyport::kVersion);
            break;
        case CommandLine::Action::kRefuse:
            std::fprintf(err, "tallyport: %s\n%s", line.error.c_str(), kUsage);
            return 2;
        case CommandLine::Action::kRun:
            return 0;
    }
    // Help piped into a closed reader is a failure, as for any other tool.
    return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
}
