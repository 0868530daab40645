// A connection to an MQTT broker: the station's and the collector's way to
// the broker, over a library that speaks the protocol.
//
// The client runs its own thread for the network: connecting, reading and
// writing, and trying again after a failure, at 1 s and then twice as long
// each time, at most 30 s apart. Nothing here ever waits on the network
// for its caller: Stop() too ends a connection still being made within a
// tenth of a second.
//
// It speaks MQTT 5 and 3.1.1. Unless told which, it offers 5 and, when the
// broker refuses that version (or closes the connection at the offer),
// takes the connection again at once with 3.1.1; it then keeps to the
// version that was taken. What happens comes back as events, in order: the caller
// waits on Descriptor() and takes them with TakeEvents() on its own thread,
// so its logic needs no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.h"

namespace tallyport::platform {

struct MqttOptions {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string caFile;  // the authority the broker's certificate must lead to
    std::string user;    // empty: none
    std::string password;
    // Empty: one the library makes up, or, for a client that keeps its
    // session, none until SetIdentity() gives one: it connects only then.
    std::string clientId;
    // Off: the broker keeps the subscriptions and what arrives for them
    // while the client is away (MQTT 5: clean start off).
    bool cleanSession = true;
    // MQTT 5: how long the broker keeps that session once the connection
    // has ended, in seconds; 0: it ends with the connection. A 3.1.1
    // broker keeps a session that is not clean for as long as it is set to.
    std::uint32_t sessionExpiryS = 0;
    // The broker's PINGREQ interval: it ends a connection it has heard
    // nothing on for one and a half times this, and then publishes the will.
    int keepAliveS = 30;
    // 5 or 4 (3.1.1); 0: 5, and 3.1.1 when the broker refuses 5.
    int protocol = 0;
    // Retained, QoS 1, published by the broker when the connection ends
    // without a DISCONNECT. Empty topic: no last will.
    std::string willTopic;
    std::string willPayload;
    // Messages sent and not yet acknowledged, at most.
    int inflight = 1000;
};

// A message's user properties (MQTT 5), name and value, in order. A broker
// that speaks 3.1.1 carries none: what they say then goes in the payload.
using MqttProperties = std::vector<std::pair<std::string, std::string>>;

struct MqttEvent {
    enum class Kind : std::uint8_t {
        kConnected,  // the broker took the connection, in protocol `version`
        // No connection: `reason` (refused, unreachable, lost, certificate);
        // empty when the client closed it itself to connect again at once
        // with another identity (SetIdentity).
        kDown,
        kAcked,    // the message `mid` is the broker's
        kMessage,  // `topic`, `payload`, `properties`
    };
    Kind kind = Kind::kDown;
    int mid = 0;
    // On kConnected: the protocol taken, 5 or 4 (3.1.1), which carries no
    // user properties.
    int version = 5;
    std::string reason;
    std::string topic;
    std::string payload;
    MqttProperties properties;

    // The value of the property `name`; empty when the message has none.
    std::string PropertyOf(std::string_view name) const;
};

class MqttClient {
public:
    explicit MqttClient(MqttOptions options);
    ~MqttClient();  // Stop(0)
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Sets the client up and starts its thread. A failure when it cannot
    // be set up (a CA file that does not load).
    Failure Start();
    // Who the client is to the broker from its next connection on: its id
    // and its last will (empty topic: none). A connection that is up with
    // another id or will is closed and taken again at once; the old will
    // is not published.
    void SetIdentity(const std::string& clientId, const std::string& willTopic,
                     const std::string& willPayload);
    // Queues a message; its id, or 0 when it could not be queued. Under
    // 3.1.1 the properties are left out.
    int Publish(const std::string& topic, const std::string& payload, bool retain,
                const MqttProperties& properties = {});
    // Subscribed again at each connection.
    void Subscribe(const std::string& filter);
    // Readable while events wait.
    int Descriptor() const;
    std::vector<MqttEvent> TakeEvents();
    // The end: what is queued gets up to `graceMs` to reach the broker, then
    // the connection is closed and the thread ends.
    void Stop(int graceMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether `host` names this machine's loopback interface.
bool IsLoopbackHost(const std::string& host);

}  // namespace tallyport::platform
