#include "window/broker_hookup.h"

#include <QSocketNotifier>

#include "site/broker_start.h"

namespace tallyport {
namespace {

constexpr int kTickMs = 1000;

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

// The tick follows what the publisher asks for: sooner while a line waits
// for its signature.
void BrokerHookup::Pump() {
    publisher_->Pump();
    const int within = publisher_->PumpWithinMs();
    if (tick_.interval() != within) tick_.start(within);
}

void BrokerHookup::Close() {
    if (!publisher_) return;
    tick_.stop();
    delete notifier_;
    notifier_ = nullptr;
    publisher_->Close();
}

}  // namespace tallyport
