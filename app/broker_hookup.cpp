/*
 * Feeds a station's journal to a broker publisher when the settings give one. Start judges the
 * settings, starts the publisher and only then registers it as a journal sink. From there the Qt
 * event loop drives it: the publisher's descriptor and a one-second timer both call Pump. If Start
 * leaves no publisher, Close does nothing.
 */
#include "app/broker_hookup.h"

#include <QSocketNotifier>

#include "core/broker_settings.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace tallyport {
namespace {

constexpr int kTickMs = 1000;

}  // namespace

BrokerHookup::BrokerHookup(Station& station, StationHost& host, StationPaths paths, QObject* parent)
    : QObject(parent), station_(station), host_(host), paths_(std::move(paths)) {
    tick_.setInterval(kTickMs);
}

BrokerHookup::~BrokerHookup() {
    Close();
}

void BrokerHookup::Start() {
    std::string text;
    // An unreadable settings file is the station's to report.
    if (!platform::ReadProfileText(paths_.settingsDir + "/KORVAL.ini", text).ok()) return;
    bool usable = false;
    std::string why;
    std::optional<BrokerSettings> settings = ReadBrokerSettings(text, usable, why);
    if (!settings) return;
    // Absent settings pass silently above; settings that are present but unusable are told with
    // their reason.
    if (!usable) {
        Report r(Report::Kind::kBrokerUnusable);
        r.reason = why;
        host_.Tell(r);
        return;
    }
    publisher_ = std::make_unique<BrokerPublisher>(host_, std::move(*settings), paths_.dataRoot,
                                                   platform::StateDir());
    if (!publisher_->Start()) {
        publisher_.reset();
        return;
    }
    station_.AddJournalSink(*publisher_);
    notifier_ = new QSocketNotifier(publisher_->Descriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { publisher_->Pump(); });
    connect(&tick_, &QTimer::timeout, this, [this] { publisher_->Pump(); });
    tick_.start();
}

// Both callers of Pump go before the publisher is closed. publisher_ itself stays set, so the
// destructor closes it again after an explicit Close.
void BrokerHookup::Close() {
    if (!publisher_) return;
    tick_.stop();
    delete notifier_;
    notifier_ = nullptr;
    publisher_->Close();
}

}  // namespace tallyport
