/*
 * Turns argv into one CommandLine value and answers the requests that need no station: help,
 * version and refusals. ParseCommandLine runs getopt_long over the option table and collects the
 * settings in a line that starts as kRun; once the options run out, Finish checks that they fit
 * together. A mistake travels the same way, as a line with action kRefuse and its message, until
 * AnswerCommandLine prints it and makes it status 2. The scan lives in getopt's globals (optind,
 * optopt, optarg), so OptionError must run before another scan changes them.
 */
#include "cli/command_line.h"

#include <getopt.h>

#include "tallyport/version.h"

namespace tallyport {

namespace {

// Printed after a refusal as well as at the top of the help. It must end in a newline, since the
// help runs straight on from it.
constexpr char kUsage[] =
    "Usage: tallyport [--headless [--slot N]] [--help] [--version]\n"
    "       tallyport collect --broker URL --root DIR [--topic FILTER]\n"
    "       tallyport collect --config FILE\n";

// The port mapping's forms, after the usage line in the help.
constexpr char kMappingUsage[] =
    "       tallyport --list-ports [--json]\n"
    "       tallyport --map COM<n> DEVICE [--by-path] | --unmap COM<n>\n";

// The limits told here are enforced elsewhere, such as slots 1 to 9 in ParseSlot, so a change to
// one needs the other.
constexpr char kHelp[] =
    "\n"
    "Logs what a measuring instrument sends over a serial line into CSV files\n"
    "below ~/Velmora and shows each record in its window. Each running copy is\n"
    "one station with its own port and instrument model, chosen in the window;\n"
    "up to nine run side by side.\n"
    "\n"
    "      --headless  run the station without a window: no display needed;\n"
    "                  each filed record is written to stdout, messages to stderr\n"
    "      --slot N    with --headless: take slot N (1 to 9), or end with status 1\n"
    "                  when another station holds it; without it the lowest free\n"
    "      --list-ports  list the serial devices: their stable names (by-id,\n"
    "                  by-path), driver, maker, model and serial number, the\n"
    "                  ports mapped to them and the station holding each\n"
    "      --json      with --list-ports: as one JSON object\n"
    "      --map COM<n> DEVICE\n"
    "                  make port n open DEVICE: its link in the ports folder\n"
    "                  names the device's by-id name (its by-path name where\n"
    "                  two devices share one, or with --by-path); a station on\n"
    "                  that port reopens at once\n"
    "      --by-path   with --map: name the device by the socket it is in\n"
    "      --unmap COM<n>  remove port n's link (it then opens /dev/ttyS<n-1>)\n"
    "  -h, --help      show this text and exit\n"
    "      --version   show the version and exit\n"
    "\n"
    "  verify          check the records against the station journal (verify --help)\n"
    "  collect         gather what the stations publish to the broker at URL\n"
    "                  (mqtt://host:port or mqtts://host:port) into DIR/<host>/,\n"
    "                  each host's tree as its station keeps it; FILTER is\n"
    "                  tallyport/# unless given. --user NAME and --password-file\n"
    "                  FILE (mode 0600) log in, --ca-file FILE checks the broker's\n"
    "                  certificate, --plain-password-ok lets a password go to\n"
    "                  another machine over mqtt://. --config FILE: the same from\n"
    "                  its [COLLECT] section (BROKER, ROOT, TOPIC, USER,\n"
    "                  PASSWORD FILE, CA FILE). Exit status: 0 after SIGTERM,\n"
    "                  1 when it cannot start, 2 on bad use or settings it\n"
    "                  cannot use; SIGUSR1 has it say what it has done\n"
    "\n"
    "Files:\n"
    "  ~/.config/tallyport/KORVAL.ini     the settings of the nine stations\n"
    "  ~/.config/tallyport/ports/COM<n>   a link to the device of port n\n"
    "                                     (without it: /dev/ttyS<n-1>)\n"
    "  ~/Velmora/                         the records\n"
    "  ~/.config/tallyport/collect.ini    the collector's settings as a service\n"
    "\n"
    "SIGTERM, SIGINT and SIGHUP close a station as its close box does; SIGUSR1\n"
    "asks a station to send its instrument the command of [POLL COMMAND] now,\n"
    "as F5 does in the window.\n"
    "Exit status: 0 done, 1 failed, 2 wrong command line.\n"
    "As a service: systemctl --user enable --now tallyport@1 (slot 1);\n"
    "the collector: systemctl --user enable --now tallyport-collect.\n"
    "See tallyport(1) for more.\n";

// Long-only options start at 0x100, above any character code, so none can be mistaken for a short
// option's letter. Help keeps 'h' so that -h and --help reach the same case.
enum OptionId {
    kOptHelp = 'h',
    kOptVersion = 0x100,
    kOptHeadless,
    kOptSlot,
    kOptListPorts,
    kOptJson,
    kOptMap,
    kOptUnmap,
    kOptByPath,
};

// With a null flag pointer getopt_long returns the last field. The all-null entry ends the table
// both for getopt_long and for the loop in OptionError, so new options go above it.
const option kOptions[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {"headless", no_argument, nullptr, kOptHeadless},
    {"slot", required_argument, nullptr, kOptSlot},
    {"list-ports", no_argument, nullptr, kOptListPorts},
    {"json", no_argument, nullptr, kOptJson},
    {"map", required_argument, nullptr, kOptMap},
    {"unmap", required_argument, nullptr, kOptUnmap},
    {"by-path", no_argument, nullptr, kOptByPath},
    {nullptr, 0, nullptr, 0},
};

// Starts from a fresh line, so options read earlier leave no trace: "--slot 3 --help" shows the
// help and is not refused for lacking --headless.
CommandLine Only(CommandLine::Action action) {
    CommandLine line;
    line.action = action;
    return line;
}

CommandLine Refuse(std::string error) {
    CommandLine line;
    line.action = CommandLine::Action::kRefuse;
    line.error = platform::Failure{nullptr, 0, {}, std::move(error)};
    return line;
}

// getopt's word for what went wrong with the option just read.
CommandLine RefuseOption(char** argv) {
    return Refuse(OptionError(argv, kOptions));
}

// A slot as the operator counts them: one digit, 1 to 9.
bool ParseSlot(const char* text, int& slot) {
    // An empty text fails on its first character, so the second is read only when there is one.
    // "10" and "03" are refused, and slot is written only on success.
    if (text[0] < '1' || text[0] > '9' || text[1] != '\0') return false;
    slot = text[0] - '0';
    return true;
}

// What the options taken together ask for, once all are read: the
// arguments left over, and options that belong to another.
CommandLine Finish(CommandLine line, int argc, char** argv) {
    using Action = CommandLine::Action;
    // The scan stops at the first word that is no option, so in "foo --help" the word foo is
    // refused and --help is never read.
    if (optind < argc) return Refuse(std::string("unexpected argument '") + argv[optind] + "'");
    // An empty DEVICE argument counts as none.
    if (line.action == Action::kMap && line.device.empty()) {
        return Refuse("option '--map' needs a port and a device");
    }
    // Zero can stand for "not given" because ParseSlot never yields it. The check waits until all
    // options are read, so "--slot 2 --headless" works in either order.
    if (line.slot != 0 && line.action != Action::kHeadless) {
        return Refuse("option '--slot' needs '--headless'");
    }
    if (line.json && line.action != Action::kListPorts) {
        return Refuse("option '--json' needs '--list-ports'");
    }
    if (line.byPath && line.action != Action::kMap) {
        return Refuse("option '--by-path' needs '--map'");
    }
    return line;
}

// One action a command line: a second one is refused, not guessed between.
bool TakeAction(CommandLine& line, CommandLine::Action action) {
    // kRun means that no action has been chosen yet. Repeating the same action is allowed, and the
    // later value holds: "--unmap COM1 --unmap COM2" leaves port 2.
    if (line.action != CommandLine::Action::kRun && line.action != action) return false;
    line.action = action;
    return true;
}

}  // namespace

bool ParsePortName(const char* text, int& port) {
    std::string name = text;
    // Setting bit 0x20 turns an ASCII capital into its small letter. The prefix goes only when
    // something follows it, so a bare "COM" keeps its letters and fails below.
    if (name.size() > 3 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'o' &&
        (name[2] | 0x20) == 'm') {
        name.erase(0, 3);
    }
    // At most two digits get through, so stoi can neither throw nor overflow. "com03" gives 3,
    // while "COM007" is refused for its length.
    if (name.empty() || name.size() > 2 ||
        name.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // The port is written before its range is checked: "COM0" stores 0 and returns false, so the
    // value counts only when the result is true.
    port = std::stoi(name);
    return port >= 1 && port <= 99;
}

std::string OptionError(char** argv, const option* options) {
    const std::string arg = argv[optind - 1];
    // A short option leaves its letter in optopt: "-x" gives 'x'.
    if (optopt != 0 && arg.rfind("--", 0) != 0) {
        return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
    }
    for (const option* o = options; o->name != nullptr; ++o) {
        // A known long option used wrongly leaves its table value in optopt. The table then tells
        // which mistake it was: "--slot" at the end lacks its argument, and "--json=1" has one too
        // many.
        if (o->val == optopt && optopt != 0) {
            const std::string name = "option '--" + std::string(o->name) + "'";
            return name + (o->has_arg == required_argument ? " requires an argument"
                                                           : " doesn't allow an argument");
        }
    }
    return "unrecognized option '" + arg + "'";
}

CommandLine ParseCommandLine(int argc, char** argv) {
    // Zero, unlike 1, also makes glibc reset the scan state it keeps to itself.
    optind = 0;  // a fresh scan, whatever was parsed before
    opterr = 0;  // errors are told in this program's words
    CommandLine line;
    for (;;) {
        // The leading "+" stops the scan at the first word that is no option instead of moving
        // such words to the end, which lets the next case pick up DEVICE where it stands.
        const int id = getopt_long(argc, argv, "+h", kOptions, nullptr);
        switch (id) {
            case -1:
                // The device, with options after it as before it.
                if (line.action == CommandLine::Action::kMap && line.device.empty() &&
                    optind < argc) {
                    // In "--map COM3 /dev/ttyUSB0 --by-path" the scan stops at the device;
                    // stepping optind over it lets the loop go on and read --by-path. A second
                    // such word finds the device filled and is refused in Finish.
                    line.device = argv[optind++];
                    continue;
                }
                return Finish(std::move(line), argc, argv);
            case kOptHelp:
                // Skips the checks in Finish, but a mistake ahead of it still wins: "--bogus
                // --help" is refused.
                return Only(CommandLine::Action::kHelp);
            case kOptVersion:
                return Only(CommandLine::Action::kVersion);
            case kOptHeadless:
            case kOptListPorts:
            case kOptMap:
            case kOptUnmap:
                if (!TakeAction(line, id == kOptHeadless    ? CommandLine::Action::kHeadless
                                      : id == kOptListPorts ? CommandLine::Action::kListPorts
                                      : id == kOptMap       ? CommandLine::Action::kMap
                                                            : CommandLine::Action::kUnmap)) {
                    return Refuse(
                        "only one of '--headless', '--list-ports', '--map' and '--unmap' at a "
                        "time");
                }
                // The table requires an argument for both options, so optarg is set here.
                if ((id == kOptMap || id == kOptUnmap) && !ParsePortName(optarg, line.port)) {
                    return Refuse(std::string("invalid port '") + optarg + "' (COM1 to COM99)");
                }
                break;
            case kOptJson:
                line.json = true;
                break;
            case kOptByPath:
                line.byPath = true;
                break;
            case kOptSlot:
                if (!ParseSlot(optarg, line.slot)) {
                    return Refuse(std::string("invalid slot '") + optarg + "' (1 to 9)");
                }
                break;
            default:
                // getopt_long returns '?' for an unknown option and for a missing or unwanted
                // argument alike; OptionError tells them apart.
                return RefuseOption(argv);
        }
    }
}

int AnswerCommandLine(const CommandLine& line, std::FILE* out, std::FILE* err) {
    switch (line.action) {
        case CommandLine::Action::kHelp:
            std::fprintf(out, "%s%s%s", kUsage, kMappingUsage, kHelp);
            break;
        case CommandLine::Action::kVersion:
            std::fprintf(out, "tallyport %s\n", tallyport::kVersion);
            break;
        case CommandLine::Action::kRefuse:
            // Only the short usage follows the message, without the mapping forms or the long
            // help.
            std::fprintf(err, "tallyport: %s\n%s", line.error.Text().c_str(), kUsage);
            return 2;
        // These are carried out by other code, so nothing is printed. Naming them instead of using
        // a default lets the compiler warn when a new action is not handled here.
        case CommandLine::Action::kRun:
        case CommandLine::Action::kHeadless:
        case CommandLine::Action::kListPorts:
        case CommandLine::Action::kMap:
        case CommandLine::Action::kUnmap:
            return 0;
    }
    // Help piped into a closed reader is a failure, as for any other tool.
    return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
}

}  // namespace tallyport
