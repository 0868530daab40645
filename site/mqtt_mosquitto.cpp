// MqttClient over libmosquitto, which speaks the protocol; this file only
// connects it to the station's way of working: one network thread of its
// own, events to the caller through a queue and an eventfd.
#include <arpa/inet.h>
#include <errno.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "site/mqtt.h"

namespace tallyport::platform {
namespace {

constexpr int kKeepAliveS = 30;
constexpr int kLoopWaitMs = 100;
constexpr int kFirstRetryS = 1;
constexpr int kLastRetryS = 30;

void InitLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Why the last handshake on this thread failed its certificate check.
thread_local std::string tlsVerifyFailure;

void NoteTlsAlert(const SSL* ssl, int where, int /*ret*/) {
    if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_WRITE) == 0) return;
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) tlsVerifyFailure = X509_verify_cert_error_string(result);
}

// A client that cannot be set up, in words of its own.
Failure Unusable(std::string why) {
    return {nullptr, 0, {}, std::move(why)};
}

}  // namespace

struct MqttClient::Impl {
    explicit Impl(MqttOptions o) : options(std::move(o)) {}

    MqttOptions options;
    mosquitto* mosq = nullptr;
    SSL_CTX* sslCtx = nullptr;
    int eventFd = -1;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<MqttEvent> events;
    std::vector<std::string> filters;
    bool stopping = false;
    std::atomic<bool> connected{false};
    std::atomic<int> unacked{0};
    std::string refusal;  // from the CONNACK, network thread only

    void Push(MqttEvent e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(e));
        }
        const std::uint64_t one = 1;
        (void)!::write(eventFd, &one, sizeof one);
    }
    void PushDown(std::string reason) {
        MqttEvent e;
        e.kind = MqttEvent::Kind::kDown;
        e.reason = std::move(reason);
        Push(std::move(e));
    }

    Failure SetUp();
    Failure SetUpTls();
    void Run();
    bool Connect();
    bool Serve();
    std::string FailureReason(int rc, bool wasConnected);
    bool WaitRetry(int seconds);

    static void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*);
    static void OnPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                          const mosquitto_property* props);
};

// The TLS context is ours, and so is the check of the broker's certificate:
// OpenSSL's own, against the CA file and for the host the URL names (its
// address when it is one). The library's own check is not used: with a
// context handed to it, it refuses every certificate without saying why,
// and ours tells the operator why a broker is not trusted.
Failure MqttClient::Impl::SetUpTls() {
    sslCtx = SSL_CTX_new(TLS_client_method());
    if (sslCtx == nullptr) {
        return Unusable("TLS cannot be set up");
    }
    SSL_CTX_set_min_proto_version(sslCtx, TLS1_2_VERSION);
    SSL_CTX_set_info_callback(sslCtx, NoteTlsAlert);
    if (SSL_CTX_load_verify_locations(sslCtx, options.caFile.c_str(), nullptr) != 1) {
        return Unusable("the CA file " + options.caFile + " does not load");
    }
    SSL_CTX_set_verify(sslCtx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(sslCtx);
    in6_addr address{};
    const bool isAddress = ::inet_pton(AF_INET, options.host.c_str(), &address) == 1 ||
                           ::inet_pton(AF_INET6, options.host.c_str(), &address) == 1;
    const int named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), 0);
    if (named != 1) {
        return Unusable("the broker's name " + options.host + " cannot be checked");
    }
    mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, sslCtx) != MOSQ_ERR_SUCCESS) {
        return Unusable("TLS cannot be set up");
    }
    return {};
}

Failure MqttClient::Impl::SetUp() {
    InitLibraryOnce();
    eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mosq = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(),
                         options.cleanSession, this);
    if (eventFd < 0 || mosq == nullptr) {
        return {"the MQTT client cannot be made", errno};
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_threaded_set(mosq, true);
    mosquitto_max_inflight_messages_set(mosq, static_cast<unsigned>(options.inflight));
    mosquitto_connect_v5_callback_set(mosq, OnConnect);
    mosquitto_publish_v5_callback_set(mosq, OnPublish);
    mosquitto_message_v5_callback_set(mosq, OnMessage);
    if (!options.user.empty() &&
        mosquitto_username_pw_set(mosq, options.user.c_str(), options.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        return Unusable("the user name cannot be used");
    }
    if (!options.willTopic.empty() &&
        mosquitto_will_set(mosq, options.willTopic.c_str(),
                           static_cast<int>(options.willPayload.size()), options.willPayload.data(),
                           1, true) != MOSQ_ERR_SUCCESS) {
        return Unusable("the last will cannot be set");
    }
    return options.tls ? SetUpTls() : Failure();
}

void MqttClient::Impl::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* impl = static_cast<Impl*>(self);
    if (rc != 0) {
        impl->refusal =
            std::string("the broker refused the connection: ") + mosquitto_reason_string(rc);
        return;
    }
    impl->connected = true;
    std::vector<std::string> filters;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        filters = impl->filters;
    }
    for (const std::string& f : filters) {
        mosquitto_subscribe_v5(impl->mosq, nullptr, f.c_str(), 1, 0, nullptr);
    }
    MqttEvent e;
    e.kind = MqttEvent::Kind::kConnected;
    impl->Push(std::move(e));
}

void MqttClient::Impl::OnPublish(mosquitto*, void* self, int mid, int rc,
                                 const mosquitto_property*) {
    auto* impl = static_cast<Impl*>(self);
    --impl->unacked;
    // A reason code of 128 or above is the broker refusing the message: it
    // is not the broker's, and is sent again with the rest later.
    if (rc >= 128) return;
    MqttEvent e;
    e.kind = MqttEvent::Kind::kAcked;
    e.mid = mid;
    impl->Push(std::move(e));
}

void MqttClient::Impl::OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                                 const mosquitto_property* props) {
    auto* impl = static_cast<Impl*>(self);
    MqttEvent e;
    e.kind = MqttEvent::Kind::kMessage;
    e.topic = m->topic;
    e.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
        char* name = nullptr;
        char* value = nullptr;
        if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
        if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false) ==
            nullptr) {
            continue;
        }
        e.properties.emplace_back(name, value);
        std::free(name);
        std::free(value);
    }
    impl->Push(std::move(e));
}

std::string MqttClient::Impl::FailureReason(int rc, bool wasConnected) {
    const std::string where = options.host + ":" + std::to_string(options.port);
    if (!refusal.empty()) return std::exchange(refusal, {});
    if (!tlsVerifyFailure.empty()) {
        return "the certificate of " + where +
               " is refused: " + std::exchange(tlsVerifyFailure, {});
    }
    const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    return (wasConnected ? "the connection to " + where + " was lost: "
                         : "the broker at " + where + " cannot be reached: ") +
           why;
}

bool MqttClient::Impl::WaitRetry(int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, std::chrono::seconds(seconds), [&] { return stopping; });
}

bool MqttClient::Impl::Connect() {
    tlsVerifyFailure.clear();
    const int rc = mosquitto_connect_async(mosq, options.host.c_str(), options.port, kKeepAliveS);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    PushDown(FailureReason(rc, false));
    return false;
}

// Runs the connection until it fails or the client stops. Whether the
// broker took the connection before it failed.
bool MqttClient::Impl::Serve() {
    for (;;) {
        const int rc = mosquitto_loop(mosq, kLoopWaitMs, 1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return connected;
        }
        if (rc == MOSQ_ERR_SUCCESS) continue;
        const bool was = connected.exchange(false);
        PushDown(FailureReason(rc, was));
        return was;
    }
}

void MqttClient::Impl::Run() {
    int retryS = kFirstRetryS;
    for (;;) {
        // A connection that was taken starts the backoff again: the next
        // loss waits the first step, not the last.
        if (Connect() && Serve()) retryS = kFirstRetryS;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) break;
        }
        if (!WaitRetry(retryS)) break;
        retryS = std::min(retryS * 2, kLastRetryS);
    }
    if (connected) {
        mosquitto_disconnect(mosq);
        mosquitto_loop(mosq, kLoopWaitMs, 1);
    }
    connected = false;
}

MqttClient::MqttClient(MqttOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

MqttClient::~MqttClient() {
    Stop(0);
    if (impl_->mosq != nullptr) mosquitto_destroy(impl_->mosq);
    if (impl_->sslCtx != nullptr) SSL_CTX_free(impl_->sslCtx);
    if (impl_->eventFd >= 0) ::close(impl_->eventFd);
}

Failure MqttClient::Start() {
    if (Failure unusable = impl_->SetUp(); !unusable.ok()) return unusable;
    impl_->thread = std::thread([this] { impl_->Run(); });
    return {};
}

int MqttClient::Publish(const std::string& topic, const std::string& payload, bool retain,
                        const MqttProperties& properties) {
    mosquitto_property* props = nullptr;
    for (const auto& [name, value] : properties) {
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                           value.c_str());
    }
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(impl_->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) return 0;
    ++impl_->unacked;
    return mid;
}

void MqttClient::Subscribe(const std::string& filter) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->filters.push_back(filter);
    }
    if (impl_->connected)
        mosquitto_subscribe_v5(impl_->mosq, nullptr, filter.c_str(), 1, 0, nullptr);
}

int MqttClient::Descriptor() const {
    return impl_->eventFd;
}

std::vector<MqttEvent> MqttClient::TakeEvents() {
    std::uint64_t count = 0;
    (void)!::read(impl_->eventFd, &count, sizeof count);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return std::exchange(impl_->events, {});
}

void MqttClient::Stop(int graceMs) {
    if (!impl_->thread.joinable()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (impl_->connected && impl_->unacked > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->thread.join();
}

std::string MqttEvent::PropertyOf(std::string_view name) const {
    for (const auto& [n, value] : properties) {
        if (n == name) return value;
    }
    return {};
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace tallyport::platform
