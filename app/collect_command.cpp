/*
 * Runs the collect command: the command line, and a config file if one is named, become broker
 * settings, a root directory and a topic filter, with which a Collector works on an MQTT client
 * until a close signal. ParseCollectLine settles all but the password, which TakePassword loads
 * before the client is built from the same BrokerSettings. One loop then waits on the client and
 * the signal and pumps the collector. A refused line ends with status 2, an unreadable file or a
 * failed start with 1.
 */
#include "app/collect_command.h"

#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "collect/collector.h"
#include "core/broker_settings.h"
#include "platform/close_signals.h"
#include "platform/mqtt.h"
#include "platform/profile.h"
#include "platform/secret_file.h"

namespace tallyport {
namespace {

constexpr char kUsage[] =
    "Usage: tallyport collect --broker URL --root DIR [--topic FILTER] [--user NAME\n"
    "                         --password-file FILE] [--ca-file FILE] [--plain-password-ok]\n"
    "       tallyport collect --config FILE\n";
// The longest wait of one poll, so the collector is pumped about once a second even when nothing
// arrives.
constexpr int kTickMs = 1000;

constexpr char kDefaultFilter[] = "tallyport/#";

// An empty `error` marks a line that can be used. While parsing goes on, an empty string also
// means "not given", which is how TakeConfig and the default filter know what to fill in.
struct CollectLine {
    BrokerSettings broker;
    std::string root;
    std::string filter;
    std::string config;
    std::string error;
    // 2 prints the usage after the error; 1, set for a config file that cannot be read, prints the
    // error alone.
    int status = 2;  // with `error`
};

// The service's way in: the same as the options, from a file a unit can
// name, so that nothing of the broker's is on its command line. A value on
// the command line wins over the file's.
bool TakeConfig(CollectLine& line) {
    constexpr char kSection[] = "COLLECT";
    // access comes first because it sets errno, which gives the message its reason; a failure of
    // the read below is told without one.
    if (::access(line.config.c_str(), R_OK) != 0) {
        line.error = "cannot read " + line.config + ": " + std::strerror(errno);
        line.status = 1;
        return false;
    }
    std::string text;
    if (!platform::ReadProfileText(line.config, text).ok()) {
        line.error = "cannot read " + line.config;
        line.status = 1;
        return false;
    }
    const char* keys[] = {"BROKER",           "ROOT", "TOPIC", "USER", "PASSWORD FILE", "CA FILE",
                          "PLAIN PASSWORD OK"};
    std::vector<platform::ProfileKey> wanted;
    for (const char* key : keys) wanted.push_back({kSection, key});
    const platform::ProfileValues values(text, wanted);
    // Fills only a field that is still empty: with --topic a/# on the line, a TOPIC of b/# in the
    // file is ignored. A missing key leaves the field empty for the later checks.
    auto fill = [&](std::string& field, const char* key) {
        if (field.empty()) field = values.Find(kSection, key).value_or(std::string());
    };
    fill(line.broker.url, "BROKER");
    fill(line.root, "ROOT");
    fill(line.filter, "TOPIC");
    fill(line.broker.user, "USER");
    fill(line.broker.passwordFile, "PASSWORD FILE");
    fill(line.broker.caFile, "CA FILE");
    // A flag has no empty state to show that it was not given, so the file can only switch it on.
    // Any value but 1 leaves a --plain-password-ok from the line in force.
    if (platform::ParseProfileInt(
            values.Find(kSection, "PLAIN PASSWORD OK").value_or(std::string()), 0) == 1) {
        line.broker.plainPasswordOk = true;
    }
    if (line.broker.url.empty() || line.root.empty()) {
        line.error = line.config + " needs BROKER and ROOT in its [COLLECT] section";
        return false;
    }
    return true;
}

// Starts from a fresh line, so nothing parsed so far outlives a refusal and the status is the
// default 2.
CollectLine Refused(std::string why) {
    CollectLine line;
    line.error = std::move(why);
    return line;
}

CollectLine ParseCollectLine(int argc, char** argv) {
    // Ids run from 1 to 8, so none can be mistaken for getopt's '?' (63) or its closing -1.
    enum { kBroker = 1, kRoot, kTopic, kUser, kPasswordFile, kCa, kPlainOk, kConfig };
    static const option kOptions[] = {
        {"broker", required_argument, nullptr, kBroker},
        {"root", required_argument, nullptr, kRoot},
        {"topic", required_argument, nullptr, kTopic},
        {"user", required_argument, nullptr, kUser},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"ca-file", required_argument, nullptr, kCa},
        {"plain-password-ok", no_argument, nullptr, kPlainOk},
        {"config", required_argument, nullptr, kConfig},
        {nullptr, 0, nullptr, 0},
    };
    CollectLine line;
    // The program name and the command word take argv[0] and argv[1]. The "+" below stops the scan
    // at the first word that is not an option, and that word is then refused.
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
            default:
                return Refused(OptionError(argv, kOptions));
        }
    }
    if (optind < argc) return Refused("unexpected argument '" + std::string(argv[optind]) + "'");
    // TakeConfig has left its own error and status in `line`, which is returned as it is: Refused
    // would turn a status of 1 into 2.
    if (!line.config.empty() && !TakeConfig(line)) return line;
    if (line.broker.url.empty() || line.root.empty())
        return Refused("--broker and --root are needed");
    if (line.filter.empty()) line.filter = kDefaultFilter;
    std::string why;
    // The URL is parsed last, so the one checked is the one finally chosen, from the line or from
    // the file.
    if (!ParseBrokerUrl(line.broker.url, line.broker, why)) return Refused(why);
    return line;
}

// The password from its file, and only where it may go.
bool TakePassword(BrokerSettings& b, std::string& why) {
    if (b.passwordFile.empty()) return true;
    if (!platform::ReadSecretFile(b.passwordFile, b.password, why)) return false;
    // Any one of three lets the password go out: TLS, the explicit option, or a broker on the
    // loopback host. This runs before a client exists, so a refusal here means nothing has been
    // sent.
    if (!b.tls && !b.plainPasswordOk && !platform::IsLoopbackHost(b.host)) {
        why = "the password would go to " + b.host +
              " unencrypted: use mqtts://, or --plain-password-ok";
        return false;
    }
    return true;
}

void WriteNote(const CollectorNote& n, const std::string& url) {
    switch (n.kind) {
        case CollectorNote::Kind::kConnected:
            std::fprintf(stderr, "tallyport collect: broker %s: connected\n", url.c_str());
            break;
        case CollectorNote::Kind::kDown:
            std::fprintf(stderr, "tallyport collect: broker %s: %s\n", url.c_str(),
                         n.reason.c_str());
            break;
        case CollectorNote::Kind::kUnwritable:
            std::fprintf(stderr, "tallyport collect: cannot write %s: %s\n", n.subject.c_str(),
                         n.reason.c_str());
            break;
        case CollectorNote::Kind::kRefused:
            std::fprintf(stderr, "tallyport collect: %s: %s; left out\n", n.subject.c_str(),
                         n.reason.c_str());
            break;
    }
}

platform::MqttOptions OptionsFor(const BrokerSettings& b, const std::string& root) {
    platform::MqttOptions o = ConnectionOf(b);
    // An MQTT broker keeps a persistent session under its client id, with the subscriptions and
    // the QoS 1 and 2 messages queued meanwhile. The id is made from the root so that a later run
    // on the same root can take that session up again.
    o.clientId = CollectorClientId(root);
    o.cleanSession = false;
    return o;
}

}  // namespace

int RunCollect(int argc, char** argv) {
    CollectLine line = ParseCollectLine(argc, argv);
    if (!line.error.empty()) {
        std::fprintf(stderr, "tallyport collect: %s\n%s", line.error.c_str(),
                     line.status == 2 ? kUsage : "");
        return line.status;
    }
    std::string why;
    // With `why` already set, the condition below stops short of TakePassword, so the password
    // file is not even opened.
    if (line.broker.tls && line.broker.caFile.empty()) why = "mqtts:// needs --ca-file";
    if (!why.empty() || !TakePassword(line.broker, why)) {
        std::fprintf(stderr, "tallyport collect: %s\n", why.c_str());
        return 1;
    }
    std::error_code ec;
    // The client id depends on this spelling, so it is made uniform first: started in /srv, both
    // "data" and "./x/../data" give /srv/data. Symbolic links are not resolved.
    const std::string root = std::filesystem::absolute(line.root, ec).lexically_normal().string();
    platform::MqttClient client(OptionsFor(line.broker, root));
    Collector collector(root, line.filter, client,
                        [&](const CollectorNote& n) { WriteNote(n, line.broker.url); });
    collector.Start();
    if (!client.Start(why)) {
        std::fprintf(stderr, "tallyport collect: %s\n", why.c_str());
        return 1;
    }
    pollfd waits[2] = {{client.Descriptor(), POLLIN, 0},
                       {platform::CloseSignalDescriptor(), POLLIN, 0}};
    // The signal is tested after Pump, so what arrived together with it still gets one round.
    // Without a signal descriptor only the first entry is polled, the second's revents stays 0,
    // and the loop has no end of its own.
    while (waits[1].fd < 0 || (waits[1].revents & POLLIN) == 0) {
        ::poll(waits, waits[1].fd < 0 ? 1 : 2, kTickMs);
        collector.Pump();
    }
    client.Stop(0);
    return 0;
}

}  // namespace tallyport
