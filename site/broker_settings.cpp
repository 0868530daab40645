/*
 * Turns the text of the settings file into a BrokerSettings that a connection can be made from, or
 * into a Failure that says what cannot be used; an empty Failure means success. ReadBrokerSettings
 * runs the whole path: it looks the keys up, fills the fields, splits the URL into host, port and
 * tls, checks what depends on those, and reads the password last. The order matters, since the CA
 * FILE rule and the plain text rule both judge by what the URL gave. ConnectionOf then copies the
 * result into the client's options.
 */
#include "site/broker_settings.h"

#include <cstdlib>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/secret_file.h"
#include "site/mqtt.h"

namespace tallyport {
namespace {

constexpr char kSection[] = "BROKER";
constexpr char kUrlKey[] = "URL";
constexpr char kTopicPrefixKey[] = "TOPIC PREFIX";
constexpr char kValuesKey[] = "VALUES";

using platform::Failure;

// Settings that cannot be used, in words of their own.
Failure Refusal(std::string words) {
    // The third field, the object, stays empty here; ParseBrokerUrl fills it in for failures of
    // the address.
    return {nullptr, 0, {}, std::move(words)};
}

// At most five digits are let through, so `value` stays within 99999 and cannot overflow; "70000"
// passes the loop and falls to the range check. `port` is written only on success.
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
    // Left empty when no port is written, and then the default that the scheme put into s.port
    // stands.
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return Refusal("an unclosed [ in the address");
        // `close` counts from the bracket at 0: in "[::1]:1884" it is 4, so three characters from
        // 1 give "::1", and ":1884" is left for the port.
        s.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') return Refusal("text after the address");
        if (!rest.empty()) portText = rest.substr(1);
    } else {
        const std::size_t colon = rest.rfind(':');
        s.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    }
    if (s.host.empty()) return Refusal("no host");
    if (!portText.empty() && !ParsePort(portText, s.port)) {
        return Refusal("the port is not 1 to 65535");
    }
    return {};
}

Failure TakeStationPassword(BrokerSettings& s) {
    // A user without a password file is accepted; a password file without a user is not.
    if (s.passwordFile.empty()) return {};
    if (s.user.empty()) return Refusal("PASSWORD FILE is given without a USER");
    return TakePassword(s, "set PLAIN PASSWORD OK=1");
}

}  // namespace

std::vector<platform::ProfileKey> BrokerKeys(const char* section, const char* urlKey) {
    std::vector<platform::ProfileKey> keys;
    for (const char* key :
         {urlKey, "USER", "PASSWORD FILE", "CA FILE", "PLAIN PASSWORD OK", "PROTOCOL"}) {
        keys.push_back({section, key});
    }
    return keys;
}

std::set<std::string> TakeBrokerKeys(const platform::ProfileValues& values, const char* section,
                                     const char* urlKey, BrokerSettings& s) {
    std::set<std::string> taken;
    // An empty value counts as none: the field stays empty and its key is not reported as taken.
    auto fill = [&](std::string& field, const char* key) {
        if (!field.empty()) return;
        field = values.Find(section, key).value_or(std::string());
        if (!field.empty()) taken.insert(key);
    };
    fill(s.url, urlKey);
    fill(s.user, "USER");
    fill(s.passwordFile, "PASSWORD FILE");
    fill(s.caFile, "CA FILE");
    fill(s.protocol, "PROTOCOL");
    // This switch can only be turned on here: a 0 in the section does not take back leave that was
    // given before.
    const std::string plainOk = values.Find(section, "PLAIN PASSWORD OK").value_or(std::string());
    if (platform::ParseProfileInt(plainOk, 0) == 1 && !s.plainPasswordOk) {
        s.plainPasswordOk = true;
        taken.insert("PLAIN PASSWORD OK");
    }
    return taken;
}

// Needs s.host and s.tls as ParseBrokerUrl sets them, so it must come after it. Without a password
// file s.password is left as it was.
Failure TakePassword(BrokerSettings& s, std::string_view leave) {
    if (s.passwordFile.empty()) return {};
    if (Failure unread = platform::ReadSecretFile(s.passwordFile, s.password); !unread.ok()) {
        return unread;
    }
    if (!s.tls && !s.plainPasswordOk && !platform::IsLoopbackHost(s.host)) {
        return Refusal("the password would go to " + s.host + " unencrypted: use mqtts://, or " +
                       std::string(leave));
    }
    return {};
}

// 4 is the protocol level MQTT 3.1.1 itself uses on the wire. `version` is unchanged when the text
// is refused.
bool ParseProtocol(std::string_view text, int& version) {
    if (text.empty())
        version = 0;
    else if (text == "5")
        version = 5;
    else if (text == "3.1.1")
        version = 4;
    else
        return false;
    return true;
}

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
    // Only reached once the @ check has passed, so the text put into the failure holds no
    // user:password@. The scheme and trailing slashes are gone from it by now.
    if (!refused.ok()) refused.object = "the URL " + std::string(url);
    return refused;
}

std::string DefaultTopicPrefix() {
    return "tallyport/" + platform::HostName();
}

Failure ReadBrokerSettings(std::string_view iniText, std::optional<BrokerSettings>& settings) {
    // Callers tell three outcomes apart: no settings and no failure when no key is there, settings
    // with a failure when they cannot be used, and settings alone when they can. From emplace()
    // on, `settings` stays filled even when a refusal is returned.
    settings.reset();
    std::vector<platform::ProfileKey> keys = BrokerKeys(kSection, kUrlKey);
    keys.push_back({kSection, kTopicPrefixKey});
    keys.push_back({kSection, kValuesKey});
    const platform::ProfileValues values(iniText, keys);
    bool any = false;
    for (const platform::ProfileKey& k : keys) {
        any = any || values.Find(kSection, k.key).has_value();
    }
    if (!any) return {};

    BrokerSettings& s = settings.emplace();
    TakeBrokerKeys(values, kSection, kUrlKey, s);
    s.topicPrefix = values.Find(kSection, kTopicPrefixKey).value_or(std::string());
    while (!s.topicPrefix.empty() && s.topicPrefix.back() == '/') s.topicPrefix.pop_back();
    // A prefix of nothing but slashes has been stripped to empty by now and gets the default as
    // well.
    if (s.topicPrefix.empty()) s.topicPrefix = DefaultTopicPrefix();
    if (s.url.empty()) return Refusal("[BROKER] has no URL");
    if (Failure refused = ParseBrokerUrl(s.url, s); !refused.ok()) return refused;
    if (s.tls && s.caFile.empty()) {
        return Refusal("mqtts:// needs a CA FILE to check the broker's certificate against");
    }
    if (!ParseProtocol(s.protocol, s.version)) {
        return Refusal("[BROKER] PROTOCOL is to be 5 or 3.1.1, not " + s.protocol);
    }
    // Left out means on. The text itself is compared, so "01" is refused.
    const std::string valuesText = values.Find(kSection, kValuesKey).value_or("1");
    if (valuesText != "1" && valuesText != "0") {
        return Refusal("[BROKER] VALUES is to be 1 or 0, not " + valuesText);
    }
    s.values = valuesText == "1";
    return TakeStationPassword(s);
}

// Takes host, port and tls, not the URL text, so ParseBrokerUrl must have filled them first.
platform::MqttOptions ConnectionOf(const BrokerSettings& settings) {
    platform::MqttOptions o;
    o.host = settings.host;
    o.port = settings.port;
    o.tls = settings.tls;
    o.caFile = settings.caFile;
    o.user = settings.user;
    o.password = settings.password;
    o.protocol = settings.version;
    return o;
}

}  // namespace tallyport
