// Publishing the service's messages to an MQTT broker with libmosquitto. Each reader has a
// connection of its own, so that its status topic can carry its own last will:
//   PREFIX/<reader>/events   every read, tag event and state change, as JSON (QoS 1)
//   PREFIX/<reader>/status   the reader's state word, retained; "offline" as the last will
// The connection keeps a persistent session (a fixed client id, clean session off), so QoS 1
// messages not yet acknowledged are sent again after a reconnection; messages that arrive
// while the broker is away wait in a bounded queue (oldest dropped first, counted).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
    std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace karvello::serve
