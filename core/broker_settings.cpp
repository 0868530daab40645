#include "core/broker_settings.h"

#include <cstdlib>

#include "platform/mqtt.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/secret_file.h"

namespace tallyport {
namespace {

constexpr char kSection[] = "BROKER";
constexpr const char* kKeys[] = {"URL",     "USER",         "PASSWORD FILE",
                                 "CA FILE", "TOPIC PREFIX", "PLAIN PASSWORD OK"};

bool ParsePort(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// The part after the scheme: host, [v6 address] or either with ":port".
bool ParseAuthority(std::string_view rest, BrokerSettings& s, std::string& why) {
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return why = "an unclosed [ in the address", false;
        s.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') return why = "text after the address", false;
        if (!rest.empty()) portText = rest.substr(1);
    } else {
        const std::size_t colon = rest.rfind(':');
        s.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    }
    if (s.host.empty()) return why = "no host", false;
    if (!portText.empty() && !ParsePort(portText, s.port)) {
        return why = "the port is not 1 to 65535", false;
    }
    return true;
}

std::string Value(const platform::ProfileValues& values, const char* key) {
    return values.Find(kSection, key).value_or(std::string());
}

bool TakePassword(BrokerSettings& s, std::string& why) {
    if (s.passwordFile.empty()) return true;
    if (s.user.empty()) return why = "PASSWORD FILE is given without a USER", false;
    const platform::Failure unread = platform::ReadSecretFile(s.passwordFile, s.password);
    if (!unread.ok()) return why = unread.Text(), false;
    if (!s.tls && !s.plainPasswordOk && !platform::IsLoopbackHost(s.host)) {
        why = "the password would go to " + s.host +
              " unencrypted: use mqtts://, or set PLAIN PASSWORD OK=1";
        return false;
    }
    return true;
}

}  // namespace

bool ParseBrokerUrl(std::string_view url, BrokerSettings& s, std::string& why) {
    constexpr std::string_view kPlain = "mqtt://", kTls = "mqtts://";
    if (url.substr(0, kPlain.size()) == kPlain) {
        s.tls = false;
        s.port = 1883;
        url.remove_prefix(kPlain.size());
    } else if (url.substr(0, kTls.size()) == kTls) {
        s.tls = true;
        s.port = 8883;
        url.remove_prefix(kTls.size());
    } else {
        why = "the URL is to begin with mqtt:// or mqtts://";
        return false;
    }
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // user:password@ would be a password in the settings or on the command
    // line, and in every message that names the broker: not echoed either.
    if (url.find('@') != std::string_view::npos) {
        why = "the URL is to hold no user or password: use USER and PASSWORD FILE";
        return false;
    }
    if (!ParseAuthority(url, s, why)) {
        why = "the URL " + std::string(url) + ": " + why;
        return false;
    }
    return true;
}

std::string DefaultTopicPrefix() {
    return "tallyport/" + platform::HostName();
}

std::optional<BrokerSettings> ReadBrokerSettings(std::string_view iniText, bool& usable,
                                                 std::string& why) {
    std::vector<platform::ProfileKey> keys;
    for (const char* key : kKeys) keys.push_back({kSection, key});
    const platform::ProfileValues values(iniText, keys);
    bool any = false;
    for (const char* key : kKeys) any = any || values.Find(kSection, key).has_value();
    if (!any) return std::nullopt;

    BrokerSettings s;
    s.url = Value(values, "URL");
    s.user = Value(values, "USER");
    s.passwordFile = Value(values, "PASSWORD FILE");
    s.caFile = Value(values, "CA FILE");
    s.topicPrefix = Value(values, "TOPIC PREFIX");
    while (!s.topicPrefix.empty() && s.topicPrefix.back() == '/') s.topicPrefix.pop_back();
    if (s.topicPrefix.empty()) s.topicPrefix = DefaultTopicPrefix();
    s.plainPasswordOk = platform::ParseProfileInt(Value(values, "PLAIN PASSWORD OK"), 0) == 1;
    usable = false;
    if (s.url.empty()) {
        why = "[BROKER] has no URL";
    } else if (ParseBrokerUrl(s.url, s, why)) {
        if (s.tls && s.caFile.empty()) {
            why = "mqtts:// needs a CA FILE to check the broker's certificate against";
        } else {
            usable = TakePassword(s, why);
        }
    }
    return s;
}

platform::MqttOptions ConnectionOf(const BrokerSettings& settings) {
    platform::MqttOptions o;
    o.host = settings.host;
    o.port = settings.port;
    o.tls = settings.tls;
    o.caFile = settings.caFile;
    o.user = settings.user;
    o.password = settings.password;
    return o;
}

}  // namespace tallyport
