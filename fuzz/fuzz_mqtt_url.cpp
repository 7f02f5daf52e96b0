// The broker address of `karvello serve --mqtt`: any text to ParseMqttUrl. It takes exactly
// what a reference written from the URL's rules takes, with the same host, port, prefix and
// TLS choice; it refuses with std::invalid_argument naming the URL (what stands between "://"
// and the last '@', a user and password, hidden) and nothing else; and the URL written back
// from what it took reads back to the same options.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "reference.h"
#include "serve/mqtt.h"

namespace {

using karvello::fuzz::Check;
using karvello::serve::MqttOptions;

struct Url {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string prefix;
};

bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// SCHEME://HOST[:PORT][/PREFIX], SCHEME mqtt (port 1883) or mqtts (8883, TLS); HOST a name or an
// IPv4 address, or an IPv6 address in brackets; PORT 1..65535 in decimal digits; PREFIX without
// the trailing slashes, "karvello" when empty, and no MQTT wildcard in it. No '@' anywhere after
// the scheme: a user and password do not go in the URL.
std::optional<Url> Reference(const std::string& text) {
    Url u;
    std::string rest;
    if (text.compare(0, 7, "mqtt://") == 0) {
        rest = text.substr(7);
        u.port = 1883;
    } else if (text.compare(0, 8, "mqtts://") == 0) {
        rest = text.substr(8);
        u.tls = true;
        u.port = 8883;
    } else {
        return std::nullopt;
    }
    if (rest.find('@') != std::string::npos) return std::nullopt;
    std::string authority = rest;
    std::string path;
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }
    std::string port;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        u.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            has_port = true;
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port = authority.substr(colon + 1);
        }
    }
    if (u.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    if (u.host.empty()) return std::nullopt;
    if (has_port) {
        if (!AllDigits(port)) return std::nullopt;
        long value = 0;
        for (char c : port) value = std::min(value * 10 + (c - '0'), 100000L);
        if (value < 1 || value > 65535) return std::nullopt;
        u.port = static_cast<int>(value);
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    u.prefix = path.empty() ? "karvello" : path;
    if (u.prefix.find_first_of("+#") != std::string::npos) return std::nullopt;
    return u;
}

// The URL as a refusal quotes it.
std::string Shown(const std::string& text) {
    const std::size_t scheme = text.find("://");
    const std::size_t at = text.rfind('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) return text;
    return text.substr(0, scheme + 3) + "***" + text.substr(at);
}

std::optional<MqttOptions> Parse(const std::string& text) {
    try {
        return karvello::serve::ParseMqttUrl(text);
    } catch (const std::invalid_argument& e) {
        Check(std::string(e.what()).rfind("--mqtt " + Shown(text) + ": ", 0) == 0,
              "a refusal that does not name the URL, or shows its password");
        return std::nullopt;
    }
}

bool Same(const MqttOptions& a, const MqttOptions& b) {
    return a.tls == b.tls && a.host == b.host && a.port == b.port && a.prefix == b.prefix &&
           a.client_id == b.client_id && a.username == b.username && a.queue == b.queue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Half the inputs get a scheme, so that the search spends its time on the rest of the URL.
    std::string text;
    const char* const kSchemes[] = {"", "mqtt://", "mqtts://", ""};
    if (size > 0) {
        text = kSchemes[data[0] & 3];
        text.append(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    // The URL comes from the command line, which cannot hold a NUL.
    if (text.find('\0') != std::string::npos) return 0;
    const std::optional<MqttOptions> got = Parse(text);
    const std::optional<Url> want = Reference(text);
    Check(got.has_value() == want.has_value(),
          got ? "a URL against the rules is taken" : "a URL by the rules is refused");
    if (!got) return 0;
    Check(got->tls == want->tls && got->host == want->host && got->port == want->port &&
              got->prefix == want->prefix,
          "a URL read differently from the rules");
    const bool v6 = got->host.find(':') != std::string::npos;
    const std::string again = std::string(got->tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") +
                              got->host + (v6 ? "]" : "") + ":" + std::to_string(got->port) + "/" +
                              got->prefix;
    const std::optional<MqttOptions> back = Parse(again);
    Check(back.has_value() && Same(*got, *back), "a URL written back reads differently");
    return 0;
}
