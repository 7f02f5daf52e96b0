// The client side of an LLRP connection on loopback, on the service's codec, for the LLRP tests
// and the benchmark: connecting, sending a request, taking whole messages out of the bytes
// received, and the requests that ready a reader for one plain ROSpec.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <vector>

#include "llrp/codec.h"

namespace karvello::testing {

// A blocking TCP connection to 127.0.0.1:port (TCP_NODELAY); -1 when refused.
inline int ConnectLlrp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one message whole; false when the connection broke.
inline bool SendLlrp(int fd, std::uint32_t id, llrp::Node body) {
    llrp::Message m;
    m.id = id;
    m.body = std::move(body);
    const std::vector<std::uint8_t> bytes = llrp::Encode(m);
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Hands each whole message at the front of `in` to `take` (its bytes) and drops it from `in`;
// an incomplete one stays. False on a length below the header (nothing after it can be framed).
template <class Take>
bool TakeMessages(std::vector<std::uint8_t>& in, Take take) {
    std::size_t at = 0;
    bool ok = true;
    while (in.size() - at >= llrp::kHeaderSize) {
        const llrp::Header h = llrp::ReadHeader(std::span(in).subspan(at));
        if (h.length < llrp::kHeaderSize) {
            ok = false;
            break;
        }
        if (in.size() - at < h.length) break;
        take(std::span<const std::uint8_t>(in).subspan(at, h.length));
        at += h.length;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    return ok;
}

// Receives on `fd` until the connection ends or a length cannot be framed, handing each whole
// message to `take` with the time its bytes came in (`clock()`, read once per receive).
template <class Clock, class Take>
void ReceiveMessages(int fd, Clock clock, Take take) {
    std::vector<std::uint8_t> in;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        const auto at = clock();
        in.insert(in.end(), buf, buf + n);
        if (!TakeMessages(in, [&](std::span<const std::uint8_t> bytes) { take(bytes, at); }))
            return;
    }
}

// A factory reset, then ROSpec `id` added and enabled: started by START_ROSPEC and run until
// STOP_ROSPEC, every antenna, EPC C1G2, the factory report trigger (a report per read).
inline std::vector<llrp::Node> PlainROSpec(std::uint32_t id) {
    using llrp::Node;
    Node boundary = Node::Of("ROBoundarySpec");
    boundary.add(Node::Of("ROSpecStartTrigger")).add(Node::Of("ROSpecStopTrigger"));
    Node ai = Node::Of("AISpec");
    ai.set_items("AntennaIDs", {0});
    ai.add(Node::Of("AISpecStopTrigger"));
    ai.add(
        Node::Of("InventoryParameterSpec").set("InventoryParameterSpecID", 1).set("ProtocolID", 1));
    Node rospec = Node::Of("ROSpec").set("ROSpecID", id);
    rospec.add(std::move(boundary)).add(std::move(ai));
    std::vector<Node> out;
    out.push_back(Node::Of("SET_READER_CONFIG").set("ResetToFactoryDefault", 1));
    out.push_back(Node::Of("ADD_ROSPEC").add(std::move(rospec)));
    out.push_back(Node::Of("ENABLE_ROSPEC").set("ROSpecID", id));
    return out;
}

}  // namespace karvello::testing
