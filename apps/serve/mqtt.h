// Publishing the service's messages to an MQTT broker with libmosquitto. Each reader has a
// connection of its own, so that its status topic can carry its own last will:
//   PREFIX/<reader>/events   every read, tag event and state change, as JSON (QoS 1)
//   PREFIX/<reader>/status   the reader's state word, retained; "offline" as the last will
// The connection keeps a persistent session (a fixed client id, clean session off), so QoS 1
// messages not yet acknowledged are sent again after a reconnection; messages that arrive
// while the broker is away wait in a bounded queue (oldest dropped first, counted).
//
// One thread drives every connection, on a fixed tick: it reads what the sockets hold (the
// broker's acknowledgements, CONNACK), hands each connection the messages its reader
// published since the last tick, writes them out, keeps the connections alive and reconnects
// a lost one with a backoff. A connection is made without blocking (TCP connect, TLS
// handshake and login advance a step a tick), so that a broker that does not answer delays
// neither the other connections nor a stop. A tick's messages leave together, and an
// acknowledgement wakes nothing: the cost is a few system calls a message, not a thread's wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serve/hub.h"

namespace karvello::serve {

struct MqttOptions {
    std::string host;
    int port = 1883;
    std::string prefix;
    bool tls = false;       // mqtts://
    std::string client_id;  // default: karvello-<prefix>-<reader>
    std::string username;
    std::string password;  // from a file or the environment, never the command line
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    std::size_t queue = 100000;  // messages waiting per reader while the broker is away
    int keepalive_s = 10;
    std::chrono::milliseconds tick{50};  // how often the driver thread runs
    // Messages of a reader that one MQTT message carries at most, one JSON object a line: the
    // ones of one tick go together. 1: one MQTT message for each (a few system calls and an
    // acknowledgement each, which costs more than everything else the service does).
    std::size_t batch = 100;
    // How long a connection attempt may take, from the first packet to the broker's CONNACK
    // (TCP, TLS handshake, login). The attempt never blocks the publisher: a broker that does
    // not answer is given up after this and tried again after the backoff.
    std::chrono::milliseconds connect_limit{5000};
    // Where a connection's failures and recoveries are reported, one line each, once per change
    // (default: standard error). Never a secret in them.
    std::function<void(const std::string&)> log;
};

// "mqtt://HOST:PORT/PREFIX" or "mqtts://..."; throws std::invalid_argument with what is wrong.
MqttOptions ParseMqttUrl(const std::string& url);

class MqttPublisher {
public:
    // Connects in the background (and keeps reconnecting); throws std::runtime_error when the
    // library refuses the options (a TLS file it cannot use).
    MqttPublisher(Hub& hub, const MqttOptions& options, const std::vector<std::string>& readers);
    ~MqttPublisher();  // publishes "offline" on every status topic, then disconnects

    struct Stats {
        std::uint64_t published = 0;
        std::uint64_t acknowledged = 0;
        std::uint64_t dropped = 0;
        int connected = 0;  // links connected now
        int links = 0;
    };
    Stats stats() const;
    void Stop();

private:
    struct Link;
    void Run();
    // Reads what the readable sockets hold, waiting up to `wait_ms` for one; a link whose
    // connection fails goes down (and is reconnected later).
    void ReadSockets(int wait_ms);

    std::vector<std::unique_ptr<Link>> links_;
    std::chrono::milliseconds tick_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
};

}  // namespace karvello::serve
