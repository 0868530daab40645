// The station's publisher, made from the settings file when it names a
// broker. No Qt: the window and the station without one both start it
// this way and then drive it on their own event loops.
#pragma once

#include <memory>

#include "core/station.h"
#include "journal/journal.h"
#include "site/broker_publisher.h"

namespace tallyport {

// Before the station starts, so that its first entry goes too. Nothing
// when the settings name no broker; a broker that cannot be used is told
// to `host`. The host then calls Pump() when the publisher's Descriptor()
// is readable and about once a second, and Close() after the station.
std::unique_ptr<BrokerPublisher> StartBroker(Journal& journal, StationHost& host,
                                             const StationPaths& paths);

}  // namespace tallyport
