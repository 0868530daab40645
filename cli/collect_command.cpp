#include "cli/collect_command.h"

#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "platform/ask_signal.h"
#include "platform/close_signals.h"
#include "platform/profile.h"
#include "site/broker_settings.h"
#include "site/collector.h"
#include "site/mqtt.h"

namespace tallyport {
namespace {

constexpr char kUsage[] =
    "Usage: tallyport collect --broker URL --root DIR [--topic FILTER] [--trust DIR]\n"
    "                         [--user NAME --password-file FILE] [--ca-file FILE]\n"
    "                         [--plain-password-ok] [--session-expiry SECONDS]\n"
    "                         [--protocol 5|3.1.1]\n"
    "       tallyport collect --config FILE\n";
constexpr int kTickMs = 1000;
// How often the collector says what it has done; SIGUSR1 asks at once.
constexpr auto kTallyEvery = std::chrono::minutes(1);

constexpr char kDefaultFilter[] = "tallyport/#";
// How long the broker keeps what arrives for an absent collector: a day
// covers a night's maintenance or a weekend's fault found on Monday.
constexpr char kDefaultSessionExpiry[] = "86400";

struct CollectLine {
    BrokerSettings broker;
    std::string root;
    std::string filter;
    std::string trust;          // the site's keys, one a host; empty: each host's first is pinned
    std::string sessionExpiry;  // seconds, as written
    std::uint32_t sessionExpiryS = 0;
    std::string config;
    std::set<std::string> fromConfig;  // the keys whose values came from `config`
    platform::Failure error;
    bool usage = true;  // with `error`: the command line itself was wrong
};

// A setting as its user wrote it, an option or a key of the settings file,
// so that a refusal points at the line to change.
std::string Named(const CollectLine& line, const char* option, const char* key,
                  const std::string& value) {
    if (line.fromConfig.count(key) != 0) {
        return "the settings file " + line.config + ": [COLLECT] " + key + "=" + value;
    }
    return std::string(option) + " " + value;
}

// A refusal of settings that are wrong as they stand: no use trying again.
bool Unusable(CollectLine& line, platform::Failure why) {
    line.error = std::move(why);
    line.usage = false;
    return false;
}

bool Unusable(CollectLine& line, std::string why) {
    return Unusable(line, platform::Failure{nullptr, 0, {}, std::move(why)});
}

// The service's way in: the same as the options, from a file a unit can
// name, so that nothing of the broker's is on its command line. A value on
// the command line wins over the file's.
bool TakeConfig(CollectLine& line) {
    constexpr char kSection[] = "COLLECT";
    static constexpr char kCannot[] = "cannot read the settings file";  // a step outlives the call
    const std::string option = "--config " + line.config;
    // A missing file would read as an empty one.
    if (::access(line.config.c_str(), F_OK) != 0) {
        return Unusable(line, platform::Failure{kCannot, errno, option});
    }
    std::string text;
    const platform::Failure read = platform::ReadProfileText(line.config, text);
    if (!read.ok()) return Unusable(line, platform::Failure{kCannot, 0, option, read.Reason()});
    std::vector<platform::ProfileKey> wanted = BrokerKeys(kSection, "BROKER");
    wanted.push_back({kSection, "ROOT"});
    wanted.push_back({kSection, "TOPIC"});
    wanted.push_back({kSection, "TRUST"});
    wanted.push_back({kSection, "SESSION EXPIRY"});
    const platform::ProfileValues values(text, wanted);
    line.fromConfig = TakeBrokerKeys(values, kSection, "BROKER", line.broker);
    auto fill = [&](std::string& field, const char* key) {
        if (!field.empty()) return;
        field = values.Find(kSection, key).value_or(std::string());
        if (!field.empty()) line.fromConfig.insert(key);
    };
    fill(line.root, "ROOT");
    fill(line.filter, "TOPIC");
    fill(line.trust, "TRUST");
    fill(line.sessionExpiry, "SESSION EXPIRY");
    if (line.broker.url.empty() || line.root.empty()) {
        return Unusable(line, "the settings file " + line.config +
                                  " needs BROKER and ROOT in its [COLLECT] section");
    }
    return true;
}

CollectLine Refused(std::string why) {
    CollectLine line;
    line.error = platform::Failure{nullptr, 0, {}, std::move(why)};
    return line;
}

// The password from its file, and only where it may go; a CA for TLS.
bool UsableBroker(CollectLine& line) {
    BrokerSettings& b = line.broker;
    if (b.tls && b.caFile.empty()) {
        return Unusable(line, Named(line, "--broker", "BROKER", b.url) + " needs " +
                                  (line.fromConfig.count("BROKER") != 0 ? "CA FILE" : "--ca-file"));
    }
    const char* leave =
        line.fromConfig.count("PASSWORD FILE") != 0 ? "PLAIN PASSWORD OK=1" : "--plain-password-ok";
    platform::Failure refused = TakePassword(b, leave);
    if (refused.ok()) return true;
    // The password file as its user named it.
    refused.object = Named(line, "--password-file", "PASSWORD FILE", b.passwordFile);
    return Unusable(line, std::move(refused));
}

// Whole seconds, that the protocol's four bytes hold.
bool UsableSessionExpiry(CollectLine& line) {
    const std::string& text = line.sessionExpiry;
    const bool digits = !text.empty() && text.size() <= 10 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long long n = digits ? std::stoull(text) : 0;
    if (!digits || n > UINT32_MAX) {
        return Unusable(line, Named(line, "--session-expiry", "SESSION EXPIRY", text) +
                                  " is not a number of seconds");
    }
    line.sessionExpiryS = static_cast<std::uint32_t>(n);
    return true;
}

CollectLine ParseCollectLine(int argc, char** argv) {
    enum {
        kBroker = 1,
        kRoot,
        kTopic,
        kTrust,
        kUser,
        kPasswordFile,
        kCa,
        kPlainOk,
        kConfig,
        kExpiry,
        kProtocol
    };
    static const option kOptions[] = {
        {"broker", required_argument, nullptr, kBroker},
        {"root", required_argument, nullptr, kRoot},
        {"topic", required_argument, nullptr, kTopic},
        {"trust", required_argument, nullptr, kTrust},
        {"user", required_argument, nullptr, kUser},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"ca-file", required_argument, nullptr, kCa},
        {"plain-password-ok", no_argument, nullptr, kPlainOk},
        {"config", required_argument, nullptr, kConfig},
        {"session-expiry", required_argument, nullptr, kExpiry},
        {"protocol", required_argument, nullptr, kProtocol},
        {nullptr, 0, nullptr, 0},
    };
    CollectLine line;
    optind = 2;
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, "+", kOptions, nullptr);
        if (id == -1) break;
        switch (id) {
            case kBroker:
                line.broker.url = optarg;
                break;
            case kRoot:
                line.root = optarg;
                break;
            case kTopic:
                line.filter = optarg;
                break;
            case kTrust:
                line.trust = optarg;
                break;
            case kUser:
                line.broker.user = optarg;
                break;
            case kPasswordFile:
                line.broker.passwordFile = optarg;
                break;
            case kCa:
                line.broker.caFile = optarg;
                break;
            case kPlainOk:
                line.broker.plainPasswordOk = true;
                break;
            case kConfig:
                line.config = optarg;
                break;
            case kExpiry:
                line.sessionExpiry = optarg;
                break;
            case kProtocol:
                line.broker.protocol = optarg;
                break;
            default:
                return Refused(OptionError(argv, kOptions));
        }
    }
    if (optind < argc) return Refused("unexpected argument '" + std::string(argv[optind]) + "'");
    if (!line.config.empty() && !TakeConfig(line)) return line;
    if (line.broker.url.empty() || line.root.empty())
        return Refused("--broker and --root are needed");
    if (line.filter.empty()) line.filter = kDefaultFilter;
    if (line.sessionExpiry.empty()) line.sessionExpiry = kDefaultSessionExpiry;
    if (!UsableSessionExpiry(line)) return line;
    if (!ParseProtocol(line.broker.protocol, line.broker.version)) {
        Unusable(line, Named(line, "--protocol", "PROTOCOL", line.broker.protocol) +
                           " is to be 5 or 3.1.1");
        return line;
    }
    std::error_code ec;
    if (!line.trust.empty() && !std::filesystem::is_directory(line.trust, ec)) {
        Unusable(line, Named(line, "--trust", "TRUST", line.trust) + " is no folder");
        return line;
    }
    if (const platform::Failure refused = ParseBrokerUrl(line.broker.url, line.broker);
        !refused.ok()) {
        // The URL is not repeated: it may hold a password.
        if (line.fromConfig.count("BROKER") == 0) return Refused(refused.Text());
        Unusable(line,
                 "the settings file " + line.config + ": [COLLECT] BROKER: " + refused.Text());
        return line;
    }
    UsableBroker(line);  // a refusal stands in line.error
    return line;
}

void WriteNote(const CollectorNote& n, const std::string& url) {
    switch (n.kind) {
        case CollectorNote::Kind::kConnected:
            std::fprintf(stderr, "tallyport collect: broker %s: connected\n", url.c_str());
            break;
        case CollectorNote::Kind::kDown:
            std::fprintf(stderr, "tallyport collect: broker %s: %s\n", url.c_str(),
                         n.failure.Text().c_str());
            break;
        case CollectorNote::Kind::kUnwritable:
            std::fprintf(stderr, "tallyport collect: cannot write %s\n", n.failure.Text().c_str());
            break;
        case CollectorNote::Kind::kRefused:
            std::fprintf(stderr, "tallyport collect: %s; left out\n", n.failure.Text().c_str());
            break;
        case CollectorNote::Kind::kKey:
            std::fprintf(stderr, "tallyport collect: host %s: %s\n", n.failure.object.c_str(),
                         n.failure.words.c_str());
            break;
    }
}

std::string Counted(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void WriteTally(const CollectorTally& t) {
    std::string hosts;
    for (const std::string& h : t.hosts) hosts += (hosts.empty() ? " (" : ", ") + h;
    if (!hosts.empty()) hosts += ")";
    std::fprintf(stderr, "tallyport collect: %s%s; since the last report %s, %s\n",
                 Counted(t.hosts.size(), "host", "hosts").c_str(), hosts.c_str(),
                 Counted(t.records, "record taken", "records taken").c_str(),
                 Counted(t.holes, "hole asked for", "holes asked for").c_str());
}

platform::MqttOptions OptionsFor(const CollectLine& line, const std::string& root) {
    platform::MqttOptions o = ConnectionOf(line.broker);
    o.clientId = CollectorClientId(root, line.filter);
    o.cleanSession = false;
    // Without an expiry the broker would drop the session as the connection
    // ends, and what came meanwhile would have to be asked for again.
    o.sessionExpiryS = line.sessionExpiryS;
    return o;
}

}  // namespace

int RunCollect(int argc, char** argv) {
    CollectLine line = ParseCollectLine(argc, argv);
    if (!line.error.ok()) {
        std::fprintf(stderr, "tallyport collect: %s\n%s", line.error.Text().c_str(),
                     line.usage ? kUsage : "");
        return 2;
    }
    std::error_code ec;
    const std::string root = std::filesystem::absolute(line.root, ec).lexically_normal().string();
    platform::MqttClient client(OptionsFor(line, root));
    Collector collector(root, line.filter, line.trust, client,
                        [&](const CollectorNote& n) { WriteNote(n, line.broker.url); });
    collector.Start();
    // Before the connection: a request that comes once it is there is taken.
    const int closeFd = platform::CloseSignalDescriptor();
    const int askFd = platform::AskSignalDescriptor();
    if (const platform::Failure unusable = client.Start(); !unusable.ok()) {
        std::fprintf(stderr, "tallyport collect: %s\n", unusable.Text().c_str());
        return 1;
    }
    pollfd waits[3] = {{client.Descriptor(), POLLIN, 0}, {closeFd, POLLIN, 0}, {askFd, POLLIN, 0}};
    auto nextTally = std::chrono::steady_clock::now() + kTallyEvery;
    for (;;) {
        ::poll(waits, 3, kTickMs);  // a descriptor of -1 is left out
        collector.Pump();
        if ((waits[1].revents & POLLIN) != 0) break;
        const bool asked = (waits[2].revents & POLLIN) != 0;
        if (asked) platform::DrainAskSignals();
        const auto now = std::chrono::steady_clock::now();
        if (asked || now >= nextTally) {
            WriteTally(collector.TakeTally());
            nextTally = now + kTallyEvery;
        }
    }
    client.Stop(0);
    // The library acknowledged what came before the connection closed: it
    // is the broker's no more, and is written now or lost.
    collector.Pump();
    return 0;
}

}  // namespace tallyport
