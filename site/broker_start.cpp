/*
 * Reads the settings file, builds a BrokerPublisher from it, starts it and hooks it to the
 * journal, returning null at the first step that does not work out.
 */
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
    std::optional<BrokerSettings> settings;
    const platform::Failure unusable = ReadBrokerSettings(text, settings);
    // Tested before the failure: without a [BROKER] key there is nothing to tell, while an
    // unusable section leaves `settings` filled and is reported below.
    if (!settings) return nullptr;
    if (!unusable.ok()) {
        Report r(Report::Kind::kBrokerUnusable);
        r.failure = unusable;
        host.Tell(r);
        return nullptr;
    }
    auto publisher = std::make_unique<BrokerPublisher>(host, std::move(*settings), paths.dataRoot,
                                                       platform::StateDir(), journal.Signer());
    if (!publisher->Start()) return nullptr;
    // Only after Start has succeeded: a publisher that did not start is destroyed on return, and
    // the journal must not be left with it.
    journal.AddSink(*publisher);
    return publisher;
}

}  // namespace tallyport
