#include "window/broker_hookup.h"

#include <QSocketNotifier>

#include "site/broker_start.h"

namespace tallyport {
namespace {

// As often as the publisher may want to look: a line the station writes
// between two looks may wait up to its kSignEvery for its signature.
constexpr int kTickMs = static_cast<int>(BrokerPublisher::kSignEvery.count());

}  // namespace

BrokerHookup::BrokerHookup(Journal& journal, StationHost& host, StationPaths paths, QObject* parent)
    : QObject(parent), journal_(journal), host_(host), paths_(std::move(paths)) {
    tick_.setInterval(kTickMs);
}

BrokerHookup::~BrokerHookup() {
    Close();
}

void BrokerHookup::Start() {
    publisher_ = StartBroker(journal_, host_, paths_);
    if (!publisher_) return;
    notifier_ = new QSocketNotifier(publisher_->Descriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Pump(); });
    connect(&tick_, &QTimer::timeout, this, [this] { Pump(); });
    tick_.start();
}

void BrokerHookup::Pump() {
    publisher_->Pump();
}

void BrokerHookup::Close() {
    if (!publisher_) return;
    tick_.stop();
    delete notifier_;
    notifier_ = nullptr;
    publisher_->Close();
}

}  // namespace tallyport
