// The station's publisher on the host's event loop: started when the
// settings file has a [BROKER] section, woken by its connection's events
// and once a second, closed after the station.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "core/station.h"
#include "journal/journal.h"
#include "site/broker_publisher.h"

class QSocketNotifier;

namespace tallyport {

class BrokerHookup : public QObject {
    Q_OBJECT

public:
    BrokerHookup(Journal& journal, StationHost& host, StationPaths paths,
                 QObject* parent = nullptr);
    ~BrokerHookup() override;

    // Before the station starts, so that its first entry goes too.
    void Start();
    // After the station has closed, so that its last entry goes too.
    void Close();

private:
    void Pump();
    Journal& journal_;
    StationHost& host_;
    const StationPaths paths_;
    std::unique_ptr<BrokerPublisher> publisher_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer tick_;
};

}  // namespace tallyport
