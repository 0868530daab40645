// The [BROKER] section of the settings file: where every station of this
// user publishes what it files. Without the section nothing is published.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "platform/mqtt.h"

namespace tallyport {

struct BrokerSettings {
    std::string url;   // as written
    std::string host;  // from the URL
    int port = 0;
    bool tls = false;  // mqtts://
    std::string user;
    std::string passwordFile;
    std::string caFile;
    std::string topicPrefix;  // without a trailing slash
    bool plainPasswordOk = false;
    std::string password;  // read from passwordFile, never from the settings
};

// Takes "mqtt://host:port" or "mqtts://host:port" (the port may be left
// out: 1883 and 8883); an IPv6 address in brackets. A failure says why not.
platform::Failure ParseBrokerUrl(std::string_view url, BrokerSettings& settings);

// Reads the section from the settings file's text into `settings`: nothing
// when the section names no key. A failure when what it holds cannot be
// used as it stands: a missing or unreadable URL, a password file that
// does not read or that others may read, a password that would go in plain
// text to a broker not on this machine.
platform::Failure ReadBrokerSettings(std::string_view iniText,
                                     std::optional<BrokerSettings>& settings);

// The station's default topic prefix: "tallyport/<host name>".
std::string DefaultTopicPrefix();

// The connection the settings name: where, how and as whom. What the
// session keeps and how many messages may wait is the caller's to say.
platform::MqttOptions ConnectionOf(const BrokerSettings& settings);

}  // namespace tallyport
