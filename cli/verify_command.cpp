/*
 * Turns a `verify` command line into a report and an exit status. Parse fills an Options from argv
 * with getopt_long, and RunVerifyCommand takes the first case that applies: a bad command line,
 * help, the key, or the check itself. The check is done by journal::Verify, whose result is then
 * rendered as text or JSON. getopt keeps its state in process-wide variables, so Parse resets them
 * first, and OptionError has to run before anything else calls getopt.
 */
#include "cli/verify_command.h"

#include <getopt.h>

#include <cstring>
#include <string>

#include "journal/verify.h"
#include "platform/crypto.h"
#include "platform/paths.h"

namespace tallyport {

namespace {

constexpr char kUsage[] =
    "Usage: tallyport verify [--json] [--trust FILE]... [PATH ...]\n"
    "       tallyport verify --key\n";

constexpr char kHelp[] =
    "\n"
    "Reads the journal and the record files together and says whether the\n"
    "records are complete and unchanged, and where the gaps are. PATH is a data\n"
    "root, a journal port folder (journal/<yyyy>/COM_<n>) or journal files;\n"
    "without one, ~/Velmora.\n"
    "\n"
    "      --json        print one JSON document instead of the summary\n"
    "      --trust FILE  check the seals against the key in FILE (a PEM public\n"
    "                    or private key); may be given more than once\n"
    "      --key         print this user's public key (made when there is none)\n"
    "  -h, --help        show this text and exit\n"
    "\n"
    "Exit status: 0 intact, 1 not intact, 2 bad use.\n";

struct Options {
    bool json = false;
    bool key = false;
    bool help = false;
    journal::VerifyRequest request;
    platform::Failure error;  // the command line is wrong: said with the usage
};

// Options without a short form start at 0x100, above any char value, so their ids cannot be
// mistaken for a letter when they turn up in optopt.
enum OptionId { kOptHelp = 'h', kOptJson = 0x100, kOptTrust, kOptKey };

const option kOptions[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"json", no_argument, nullptr, kOptJson},
    {"trust", required_argument, nullptr, kOptTrust},
    {"key", no_argument, nullptr, kOptKey},
    {nullptr, 0, nullptr, 0},
};

// Works from optopt and optind as getopt_long has just left them; argv is the same shifted array
// that call was given. An unknown long option leaves optopt at 0, while a flag given a value, such
// as --json=1, leaves its id there.
std::string OptionError(char** argv) {
    const std::string arg = argv[optind - 1];
    if (optopt == kOptTrust) return "option '--trust' requires an argument";
    // --help shares the id 'h', so by optopt alone --help=x would pass for a bad short option; the
    // leading dashes tell them apart.
    if (optopt != 0 && arg.rfind("--", 0) != 0) {
        return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
    }
    if (optopt != 0) return "option '" + arg + "' doesn't allow an argument";
    return "unrecognized option '" + arg + "'";
}

// argv[0] is the program and argv[1] "verify": options start after them.
Options Parse(int argc, char** argv) {
    Options o;
    // Zero, rather than 1, makes glibc's getopt start afresh. With opterr at 0 it prints nothing
    // itself, as the caller words the error.
    optind = 0;
    opterr = 0;
    for (int id; (id = getopt_long(argc - 1, argv + 1, "h", kOptions, nullptr)) != -1;) {
        switch (id) {
            case kOptHelp:
                o.help = true;
                return o;
            case kOptJson:
                o.json = true;
                break;
            case kOptTrust:
                o.request.trustFiles.push_back(optarg);
                break;
            case kOptKey:
                o.key = true;
                break;
            default:
                o.error = {nullptr, 0, {}, OptionError(argv + 1)};
                return o;
        }
    }
    // optind counts from argv + 1, hence the extra 1: for `tallyport verify --json a` it ends at
    // 2, and the first path is argv[3].
    for (int i = optind + 1; i < argc; ++i) o.request.paths.push_back(argv[i]);
    if (o.key && (o.json || !o.request.paths.empty() || !o.request.trustFiles.empty())) {
        o.error = {nullptr, 0, {}, "option '--key' takes nothing else"};
    }
    return o;
}

int PrintKey(std::FILE* out, std::FILE* err) {
    const std::string dir = platform::ConfigDir();
    const std::string pub = dir + "/journal.pub";
    platform::SigningKey key;
    // Without a home folder the two paths would begin at the file system's root, so the key is not
    // even tried.
    const platform::Failure unusable = dir.empty()
                                           ? platform::Failure{nullptr, 0, {}, "no home folder"}
                                           : key.LoadOrCreate(dir + "/journal.key", pub);
    if (!unusable.ok()) {
        std::fprintf(err, "tallyport: %s\n", unusable.Text().c_str());
        return 1;
    }
    std::fprintf(out, "%s%s\n", key.PublicPem().c_str(), key.PublicHex().c_str());
    // Output is buffered, so a full disk or a closed pipe may show only at the flush.
    return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace

bool IsVerifyCommand(int argc, char** argv) {
    return argc > 1 && std::strcmp(argv[1], "verify") == 0;
}

int RunVerifyCommand(int argc, char** argv, std::FILE* out, std::FILE* err) {
    const Options o = Parse(argc, argv);
    if (!o.error.ok()) {
        std::fprintf(err, "tallyport: %s\n%s", o.error.Text().c_str(), kUsage);
        return 2;
    }
    if (o.help) {
        std::fprintf(out, "%s%s", kUsage, kHelp);
        return std::fflush(out) == 0 ? 0 : 1;
    }
    if (o.key) return PrintKey(out, err);
    const journal::VerifyResult result = journal::Verify(o.request);
    // An error from Verify shares status 2 with a bad command line, which lets a script tell it
    // from records that were checked and found not intact.
    if (!result.error.ok()) {
        std::fprintf(err, "tallyport: %s\n", result.error.Text().c_str());
        return 2;
    }
    const std::string text = o.json ? journal::JsonReport(result) : journal::TextReport(result);
    std::fwrite(text.data(), 1, text.size(), out);
    // Even an intact result gives 1 when the report could not be written out.
    if (std::fflush(out) != 0) return 1;
    return result.Intact() ? 0 : 1;
}

}  // namespace tallyport
