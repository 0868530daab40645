/*
 * Turns the [BROKER] section into checked settings, and those into connection options.
 * ReadBrokerSettings copies the values, has ParseBrokerUrl split the URL into scheme, host and
 * port, and reads the password last, because whether it may be used depends on the scheme and host
 * found before. Each step stops at the first failure, which can leave the settings partly filled,
 * so a caller must look at the returned Failure before using them.
 */
#include "core/broker_settings.h"

#include <cstdlib>

#include "platform/mqtt.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/secret_file.h"

namespace tallyport {
namespace {

constexpr char kSection[] = "BROKER";
// This list serves twice: it names the keys to look up, and finding one of them is what makes the
// section count as present. A key read through Value belongs here too.
constexpr const char* kKeys[] = {"URL",     "USER",         "PASSWORD FILE",
                                 "CA FILE", "TOPIC PREFIX", "PLAIN PASSWORD OK"};

using platform::Failure;

// Settings that cannot be used, in words of their own.
Failure Refusal(std::string words) {
    return {nullptr, 0, {}, std::move(words)};
}

// Five digits at most keep the value under 100000, so it cannot overflow before the range check.
// `port` is left alone on failure.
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
Failure ParseAuthority(std::string_view rest, BrokerSettings& s) {
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        // "[::1]:1884" has its bracket closed at 4, which gives the host "::1" and leaves ":1884"
        // for the port. The host is kept without brackets.
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return Refusal("an unclosed [ in the address");
        s.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') return Refusal("text after the address");
        if (!rest.empty()) portText = rest.substr(1);
    } else {
        // The cut is at the last colon, which is why a v6 address has to come in brackets. With no
        // colon, substr takes the whole text as the host.
        const std::size_t colon = rest.rfind(':');
        s.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    }
    if (s.host.empty()) return Refusal("no host");
    // No port, or a bare colon as in "host:", keeps the default that ParseBrokerUrl set from the
    // scheme.
    if (!portText.empty() && !ParsePort(portText, s.port)) {
        return Refusal("the port is not 1 to 65535");
    }
    return {};
}

std::string Value(const platform::ProfileValues& values, const char* key) {
    return values.Find(kSection, key).value_or(std::string());
}

// Needs host and tls already set from the URL. A USER without a password file is accepted, but not
// the other way round.
Failure TakePassword(BrokerSettings& s) {
    if (s.passwordFile.empty()) return {};
    if (s.user.empty()) return Refusal("PASSWORD FILE is given without a USER");
    if (Failure unread = platform::ReadSecretFile(s.passwordFile, s.password); !unread.ok()) {
        return unread;
    }
    // A password may travel without TLS only to this machine itself or when the settings allow it
    // outright.
    if (!s.tls && !s.plainPasswordOk && !platform::IsLoopbackHost(s.host)) {
        return Refusal("the password would go to " + s.host +
                       " unencrypted: use mqtts://, or set PLAIN PASSWORD OK=1");
    }
    return {};
}

}  // namespace

// Sets tls and the default port before the rest is parsed, so that a port in the URL can replace
// the default. Neither the refusal for a wrong scheme nor the one for an "@" quotes the URL, as it
// could hold a password.
Failure ParseBrokerUrl(std::string_view url, BrokerSettings& s) {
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
        return Refusal("the URL is to begin with mqtt:// or mqtts://");
    }
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // user:password@ would be a password in the settings or on the command
    // line, and in every message that names the broker: not echoed either.
    if (url.find('@') != std::string_view::npos) {
        return Refusal("the URL is to hold no user or password: use USER and PASSWORD FILE");
    }
    Failure refused = ParseAuthority(url, s);
    if (!refused.ok()) refused.object = "the URL " + std::string(url);
    return refused;
}

std::string DefaultTopicPrefix() {
    return "tallyport/" + platform::HostName();
}

Failure ReadBrokerSettings(std::string_view iniText, std::optional<BrokerSettings>& settings) {
    // Cleared first, so that an empty optional with no failure means there is no broker to publish
    // to.
    settings.reset();
    std::vector<platform::ProfileKey> keys;
    for (const char* key : kKeys) keys.push_back({kSection, key});
    const platform::ProfileValues values(iniText, keys);
    bool any = false;
    for (const char* key : kKeys) any = any || values.Find(kSection, key).has_value();
    if (!any) return {};

    // Filled from here on even when a failure follows; a value in the optional alone does not mean
    // the settings are usable.
    BrokerSettings& s = settings.emplace();
    s.url = Value(values, "URL");
    s.user = Value(values, "USER");
    s.passwordFile = Value(values, "PASSWORD FILE");
    s.caFile = Value(values, "CA FILE");
    s.topicPrefix = Value(values, "TOPIC PREFIX");
    while (!s.topicPrefix.empty() && s.topicPrefix.back() == '/') s.topicPrefix.pop_back();
    // Comes after the slashes are stripped, so a prefix of "/" also falls back to the default
    // instead of staying empty.
    if (s.topicPrefix.empty()) s.topicPrefix = DefaultTopicPrefix();
    // Only a value that parses to exactly 1 gives the permission; 2 does not.
    s.plainPasswordOk = platform::ParseProfileInt(Value(values, "PLAIN PASSWORD OK"), 0) == 1;
    if (s.url.empty()) return Refusal("[BROKER] has no URL");
    if (Failure refused = ParseBrokerUrl(s.url, s); !refused.ok()) return refused;
    if (s.tls && s.caFile.empty()) {
        return Refusal("mqtts:// needs a CA FILE to check the broker's certificate against");
    }
    return TakePassword(s);
}

// Copies without checking, so it expects settings that were read without a failure.
// plainPasswordOk is not handed on: the rule about plain text passwords is applied in
// TakePassword, not here.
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
