// The [BROKER] section of the settings file: where every station of this
// user publishes what it files. Without the section nothing is published.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/profile.h"
#include "site/mqtt.h"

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
    std::string protocol;  // as written: "5", "3.1.1" or empty
    int version = 0;       // from `protocol`: 5, 4 (3.1.1) or 0: 5, else 3.1.1
    bool values = true;    // VALUES: each write's records as readings too
};

// "5" or "3.1.1" into `version` (5 or 4), empty into 0; false for others.
bool ParseProtocol(std::string_view text, int& version);

// Takes "mqtt://host:port" or "mqtts://host:port" (the port may be left
// out: 1883 and 8883); an IPv6 address in brackets. A failure says why not.
platform::Failure ParseBrokerUrl(std::string_view url, BrokerSettings& settings);

// The keys that say where the broker is and how to reach it, as the
// station's [BROKER] and the collector's [COLLECT] both have them: the URL
// under `urlKey`, then USER, PASSWORD FILE, CA FILE, PLAIN PASSWORD OK and
// PROTOCOL.
std::vector<platform::ProfileKey> BrokerKeys(const char* section, const char* urlKey);
// Fills each of those settings that `s` does not have yet from `values`
// (read for BrokerKeys): one given already, on a command line, wins.
// Returns the keys whose values were taken.
std::set<std::string> TakeBrokerKeys(const platform::ProfileValues& values, const char* section,
                                     const char* urlKey, BrokerSettings& s);

// The one rule for a password, the station's and the collector's: read
// from the password file, when one is named, and refused when the file
// does not read or others may read it (the failure names the file), or
// when it would go in plain text to a broker not on this machine without
// leave (the failure names nothing and ends in `leave`, the way to give it).
platform::Failure TakePassword(BrokerSettings& s, std::string_view leave);

// Reads the section from the settings file's text into `settings`: nothing
// when the section names no key. A failure when what it holds cannot be
// used as it stands: a missing or unreadable URL, a password file that
// does not read or that others may read, a password that would go in plain
// text to a broker not on this machine.
platform::Failure ReadBrokerSettings(std::string_view iniText,
                                     std::optional<BrokerSettings>& settings);

// The station's default topic prefix: "tallyport/<host name>".
std::string DefaultTopicPrefix();

// The connection the settings name: where, how, in which protocol and as
// whom. What the
// session keeps and how many messages may wait is the caller's to say.
platform::MqttOptions ConnectionOf(const BrokerSettings& settings);

}  // namespace tallyport
