// MqttClient over libmosquitto, which speaks the protocol; this file only
// connects it to the station's way of working: one network thread of its
// own, events to the caller through a queue and an eventfd.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

constexpr int kLoopWaitMs = 100;
// How long a broker's port may take to answer before the attempt counts
// as failed and waits its turn to be tried again.
constexpr int kReachWaitMs = 10000;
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
    explicit Impl(MqttOptions o) : options(std::move(o)) {
        wanted = {options.clientId, options.willTopic, options.willPayload};
        identityKnown = !options.clientId.empty() || options.cleanSession;
        if (options.protocol == 4) offer = MQTT_PROTOCOL_V311;
    }

    MqttOptions options;
    mosquitto* mosq = nullptr;
    SSL_CTX* sslCtx = nullptr;
    int eventFd = -1;
    std::thread thread;

    struct Identity {
        std::string clientId, willTopic, willPayload;
        bool operator==(const Identity& o) const {
            return clientId == o.clientId && willTopic == o.willTopic &&
                   willPayload == o.willPayload;
        }
    };
    // How an attempt at a connection ended.
    enum class Outcome : std::uint8_t {
        kStopped,
        kRetake,          // closed to connect again with a new identity
        kOtherVersion,    // the broker refused the protocol version offered
        kLostAfterTaken,  // the broker had taken it
        kFailed,
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<MqttEvent> events;
    std::vector<std::string> filters;
    bool stopping = false;
    Identity wanted;  // under `mutex`
    bool identityKnown = false;
    // Held while the library's client is used from the caller's thread, or
    // made anew on the network thread: a new id makes it anew.
    std::mutex mosqMutex;
    std::atomic<bool> connected{false};
    std::atomic<int> unacked{0};
    std::atomic<int> version{0};  // of the connection that is up; 0: none
    // Network thread only.
    Identity applied;
    bool appliedOnce = false;
    int offer = MQTT_PROTOCOL_V5;  // the version the next attempt offers
    bool answered = false;         // a CONNACK came for this attempt
    bool versionRefused = false;
    std::string refusal;     // from the CONNACK
    std::string lastReason;  // of a refused version, told when both are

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
    Failure Configure();
    bool WaitIdentity();
    bool TakeIdentity();
    bool Stopping();
    void Run();
    Outcome Attempt();
    bool Reachable(std::string& why);
    int Connect();
    Outcome Serve();
    void Retake();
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
                         options.cleanSession || options.clientId.empty(), this);
    if (eventFd < 0 || mosq == nullptr) {
        return {"the MQTT client cannot be made", errno};
    }
    applied.clientId = options.clientId;
    return Configure();
}

// What the options say, on a client just made: made anew, the library's
// client has forgotten it all.
Failure MqttClient::Impl::Configure() {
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
    if (!options.tls) return {};
    if (sslCtx == nullptr) return SetUpTls();
    mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, sslCtx) != MOSQ_ERR_SUCCESS) {
        return Unusable("TLS cannot be set up");
    }
    return {};
}

void MqttClient::Impl::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* impl = static_cast<Impl*>(self);
    impl->answered = true;
    if (rc != 0) {
        // A 3.1.1 broker answers an offer of 5 with its own refusal of the
        // version, which the library hands on as MQTT 5's.
        impl->versionRefused =
            rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION;
        impl->refusal =
            std::string("the broker refused the connection: ") + mosquitto_reason_string(rc);
        return;
    }
    impl->version = impl->offer == MQTT_PROTOCOL_V5 ? 5 : 4;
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
    e.version = impl->version;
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

bool MqttClient::Impl::Stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

// A client that keeps its session needs an id of its own before it may
// connect. False when the client stops first.
bool MqttClient::Impl::WaitIdentity() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return stopping || identityKnown; });
    return !stopping;
}

// The identity asked for, on the library's client, between connections.
// False when it cannot be made anew.
bool MqttClient::Impl::TakeIdentity() {
    Identity next;
    {
        std::lock_guard<std::mutex> lock(mutex);
        next = wanted;
    }
    if (appliedOnce && next == applied) return true;
    if (next.clientId != applied.clientId) {
        std::lock_guard<std::mutex> lock(mosqMutex);
        const char* id = next.clientId.empty() ? nullptr : next.clientId.c_str();
        if (mosquitto_reinitialise(mosq, id, options.cleanSession || id == nullptr, this) !=
                MOSQ_ERR_SUCCESS ||
            !Configure().ok()) {
            return false;
        }
        // What the old client held is gone with it: the caller sends it
        // again after the kDown it was told of.
        unacked = 0;
    }
    mosquitto_will_clear(mosq);
    if (!next.willTopic.empty() &&
        mosquitto_will_set(mosq, next.willTopic.c_str(), static_cast<int>(next.willPayload.size()),
                           next.willPayload.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    applied = std::move(next);
    appliedOnce = true;
    return true;
}

// Whether the broker's port answers, found with a connection of this
// thread's own that it waits for in steps, so that Stop() is never held
// up by a host that does not answer: the library's own connect, which
// follows, waits until the system gives up, and with the broker just seen
// there it does not wait. `why` says why not.
bool MqttClient::Impl::Reachable(std::string& why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    if (const int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        why = ::gai_strerror(rc);
        return false;
    }
    int error = ETIMEDOUT;
    for (const addrinfo* a = found; a != nullptr && error != 0 && !Stopping(); a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) continue;
        error = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        for (int waited = 0; error == EINPROGRESS && waited < kReachWaitMs && !Stopping();
             waited += kLoopWaitMs) {
            pollfd p{s, POLLOUT, 0};
            if (::poll(&p, 1, kLoopWaitMs) <= 0) continue;
            socklen_t len = sizeof error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
        }
        if (error == EINPROGRESS) error = ETIMEDOUT;
        ::close(s);
    }
    ::freeaddrinfo(found);
    why = std::strerror(error);
    return error == 0;
}

// The CONNECT: MQTT 5's with the session's expiry as its property, which
// only the library's waiting connect sends, on this thread.
int MqttClient::Impl::Connect() {
    tlsVerifyFailure.clear();
    answered = false;
    versionRefused = false;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, offer);
    mosquitto_property* props = nullptr;
    if (offer == MQTT_PROTOCOL_V5 && options.sessionExpiryS > 0 &&
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     options.sessionExpiryS) != MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_NOMEM;
    }
    const int rc = mosquitto_connect_bind_v5(mosq, options.host.c_str(), options.port,
                                             options.keepAliveS, nullptr, props);
    mosquitto_property_free_all(&props);
    return rc;
}

// Closes the connection to take it again with the identity now asked for.
void MqttClient::Impl::Retake() {
    mosquitto_disconnect(mosq);
    mosquitto_loop(mosq, kLoopWaitMs, 1);
    connected = false;
    version = 0;
    PushDown({});
}

// Runs the connection until it fails, the identity changes or the client
// stops.
MqttClient::Impl::Outcome MqttClient::Impl::Serve() {
    for (;;) {
        const int rc = mosquitto_loop(mosq, kLoopWaitMs, 1);
        bool retake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return Outcome::kStopped;
            retake = connected && !(wanted == applied);
        }
        if (retake) {
            Retake();
            return Outcome::kRetake;
        }
        if (rc == MOSQ_ERR_SUCCESS) continue;
        const bool was = connected.exchange(false);
        version = 0;
        // A broker that knows only 3.1.1 may close the connection at an
        // offer of 5 without a word.
        const bool closedAtOffer =
            !answered && rc == MOSQ_ERR_CONN_LOST && tlsVerifyFailure.empty();
        if (!was && options.protocol == 0 && (versionRefused || closedAtOffer)) {
            lastReason = FailureReason(rc, false);
            return Outcome::kOtherVersion;
        }
        PushDown(FailureReason(rc, was));
        return was ? Outcome::kLostAfterTaken : Outcome::kFailed;
    }
}

MqttClient::Impl::Outcome MqttClient::Impl::Attempt() {
    if (!TakeIdentity()) {
        PushDown("the client cannot take its identity");
        return Outcome::kFailed;
    }
    std::string why;
    if (!Reachable(why)) {
        if (Stopping()) return Outcome::kStopped;
        PushDown("the broker at " + options.host + ":" + std::to_string(options.port) +
                 " cannot be reached: " + why);
        return Outcome::kFailed;
    }
    if (const int rc = Connect(); rc != MOSQ_ERR_SUCCESS) {
        PushDown(FailureReason(rc, false));
        return Outcome::kFailed;
    }
    return Serve();
}

void MqttClient::Impl::Run() {
    int retryS = kFirstRetryS;
    bool otherTried = false;
    while (WaitIdentity()) {
        const Outcome o = Attempt();
        if (o == Outcome::kStopped) break;
        if (o == Outcome::kRetake) continue;
        if (o == Outcome::kOtherVersion) {
            offer = offer == MQTT_PROTOCOL_V5 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
            // The other version at once; refused too, both wait their turn.
            if (!std::exchange(otherTried, true)) continue;
            PushDown(lastReason);
        } else {
            otherTried = false;
        }
        // A connection that was taken starts the backoff again: the next
        // loss waits the first step, not the last.
        if (o == Outcome::kLostAfterTaken) retryS = kFirstRetryS;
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
    // Offered 5 and taken with 3.1.1 meanwhile, the library refuses a
    // message with properties: one queued while no version is known has none.
    for (const auto& [name, value] : impl_->version == 5 ? properties : MqttProperties{}) {
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                           value.c_str());
    }
    int mid = 0;
    std::lock_guard<std::mutex> lock(impl_->mosqMutex);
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
    std::lock_guard<std::mutex> lock(impl_->mosqMutex);
    if (impl_->connected)
        mosquitto_subscribe_v5(impl_->mosq, nullptr, filter.c_str(), 1, 0, nullptr);
}

void MqttClient::SetIdentity(const std::string& clientId, const std::string& willTopic,
                             const std::string& willPayload) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->wanted = {clientId, willTopic, willPayload};
        impl_->identityKnown = !clientId.empty() || impl_->options.cleanSession;
    }
    impl_->wake.notify_all();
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
