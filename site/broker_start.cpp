#include "site/broker_start.h"

#include <optional>
#include <string>

#include "platform/paths.h"
#include "platform/profile.h"
#include "site/broker_settings.h"

namespace tallyport {

std::unique_ptr<BrokerPublisher> StartBroker(Journal& journal, StationHost& host,
                                             const StationPaths& paths) {
    std::string text;
    // An unreadable settings file is the station's to report.
    if (!platform::ReadProfileText(paths.settingsDir + "/KORVAL.ini", text).ok()) return nullptr;
    bool usable = false;
    std::string why;
    std::optional<BrokerSettings> settings = ReadBrokerSettings(text, usable, why);
    if (!settings) return nullptr;
    if (!usable) {
        Report r(Report::Kind::kBrokerUnusable);
        r.reason = why;
        host.Tell(r);
        return nullptr;
    }
    auto publisher = std::make_unique<BrokerPublisher>(host, std::move(*settings), paths.dataRoot,
                                                       platform::StateDir());
    if (!publisher->Start()) return nullptr;
    journal.AddSink(*publisher);
    return publisher;
}

}  // namespace tallyport
