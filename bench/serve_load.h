// Hostile clients of bench_serve, on raw loopback sockets: an authorised request timed from its
// connect to the last byte of its answer, a crowd of idle and slow-header connections kept open
// for as long as it lives (each one the service closes is opened again), a body of a gigabyte
// announced without the token, and the service's resident size from /proc.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace karvello::bench {

using SteadyClock = std::chrono::steady_clock;

// A non-blocking socket connecting to 127.0.0.1:port; the connect may still be under way.
inline int ConnectLoopback(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS)
        return s;
    close(s);
    return -1;
}

// Waits for `events` on fd until `until`; false on the deadline, or an error or hang-up that
// `events` does not ask for.
inline bool WaitFd(int fd, short events, SteadyClock::time_point until) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        return (p.revents & events) != 0;
    }
}

// Sends all of `data` on a non-blocking socket before `until`.
inline bool SendBefore(int fd, std::string_view data, SteadyClock::time_point until) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) {
            if (!WaitFd(fd, POLLOUT, until)) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Reads one answer (its head and Content-Length body) before `until`: its status, 0 when none
// came whole.
inline int ReadStatus(int fd, SteadyClock::time_point until) {
    std::string in;
    std::size_t want = std::string::npos;
    int status = 0;
    char buf[16384];
    while (want == std::string::npos || in.size() < want) {
        if (!WaitFd(fd, POLLIN, until)) return 0;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return 0;
        in.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = in.find("\r\n\r\n");
        if (want != std::string::npos || end == std::string::npos) continue;
        std::string head = in.substr(0, end + 2);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        status = std::atoi(head.c_str() + 9);
        const std::size_t at = head.find("\r\ncontent-length: ");
        want = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 18)));
    }
    return status;
}

struct Timed {
    int status = 0;  // 0: no answer within the limit
    std::int64_t ns = 0;
};

// One request on a new connection, timed from before the connect to the answer's last byte.
inline Timed TimedRequest(int port, const std::string& request, std::chrono::milliseconds limit) {
    const auto t0 = SteadyClock::now();
    const auto until = t0 + limit;
    Timed t;
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
        if (SendBefore(fd, request, until)) t.status = ReadStatus(fd, until);
        close(fd);
    }
    t.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t0).count();
    return t;
}

// `idle` connections that send nothing and `slow` ones that send a request head a byte every
// half second, opened at once and kept open by a thread of their own while the object lives:
// a connection the service closes (its head's deadline, or evicted at its connection cap) is
// opened again, a second after it was last opened at the soonest.
class IdleAndSlowCrowd {
public:
    IdleAndSlowCrowd(int port, int idle, int slow) : port_(port) {
        const auto now = SteadyClock::now();
        for (int i = 0; i < idle + slow; ++i) {
            Slot s;
            s.slow = i >= idle;
            // The slow ones' bytes spread over the half second, not all at the same instant.
            s.stagger = std::chrono::milliseconds(i % 500);
            Open(s, now);
            slots_.push_back(s);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~IdleAndSlowCrowd() {
        stop_ = true;
        thread_.join();
        for (const Slot& s : slots_) {
            if (s.fd >= 0) close(s.fd);
        }
    }
    IdleAndSlowCrowd(const IdleAndSlowCrowd&) = delete;
    IdleAndSlowCrowd& operator=(const IdleAndSlowCrowd&) = delete;

    // Connections open now, as this side sees them (the service's close not read yet counts).
    int open() const { return open_.load(); }
    // Connections the service closed and this side opened again.
    std::uint64_t reopened() const { return reopened_.load(); }

private:
    static constexpr std::string_view kSlowHead =
        "GET /api/readers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    static constexpr auto kByteEvery = std::chrono::milliseconds(500);
    static constexpr auto kReopenAfter = std::chrono::seconds(1);

    struct Slot {
        int fd = -1;
        bool slow = false;
        std::chrono::milliseconds stagger{0};
        SteadyClock::time_point opened{};
        SteadyClock::time_point next_byte{};
        std::size_t sent = 0;  // of the slow head's bytes
    };

    void Open(Slot& s, SteadyClock::time_point now) {
        s.fd = ConnectLoopback(port_);
        s.opened = now;
        s.sent = 0;
        s.next_byte = now + s.stagger;
        if (s.fd >= 0) ++open_;
    }

    void Closed(Slot& s) {
        close(s.fd);
        s.fd = -1;
        --open_;
    }

    // The slow head's next byte: its request line and Host at once, then one byte at a time.
    void Trickle(Slot& s, SteadyClock::time_point now) {
        if (now < s.next_byte) return;
        std::string_view bytes = kSlowHead.substr(0, s.sent == 0 ? kSlowHead.size() : 0);
        if (bytes.empty()) bytes = "a";
        const ssize_t n = send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s.sent += static_cast<std::size_t>(n);
            s.next_byte = now + kByteEvery;
        } else if (errno != EAGAIN && errno != ENOTCONN) {
            Closed(s);
        }
    }

    void Run() {
        std::vector<pollfd> fds;
        std::vector<Slot*> of;
        char buf[4096];
        while (!stop_) {
            fds.clear();
            of.clear();
            for (Slot& s : slots_) {
                if (s.fd < 0) continue;
                fds.push_back({s.fd, POLLIN, 0});
                of.push_back(&s);
            }
            poll(fds.data(), fds.size(), 20);
            const auto now = SteadyClock::now();
            for (std::size_t i = 0; i < fds.size(); ++i) {
                Slot& s = *of[i];
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    // An answer (a 408) or the close: read it, and close at the end.
                    const ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        Closed(s);
                        continue;
                    }
                }
                if (s.slow) Trickle(s, now);
            }
            for (Slot& s : slots_) {
                if (s.fd >= 0 || now < s.opened + kReopenAfter) continue;
                Open(s, now);
                ++reopened_;
            }
        }
    }

    int port_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<std::uint64_t> reopened_{0};
    std::thread thread_;
};

struct BodyAttempt {
    std::size_t sent = 0;  // body bytes the service took before it refused the rest
    int status = 0;        // its answer, 0 when the close came first (the answer lost)
};

// A request announcing a 1 GiB body without a token, its body sent until the service stops
// taking it (a second without progress, or the connection reset) or `most` bytes have gone.
inline BodyAttempt HugeBodyWithoutToken(int port, std::size_t most) {
    static const std::string chunk(64 * 1024, 'x');
    BodyAttempt a;
    const int fd = ConnectLoopback(port);
    if (fd < 0) return a;
    const auto head_until = SteadyClock::now() + std::chrono::seconds(5);
    if (SendBefore(fd,
                   "POST /api/readers/r01/read HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
                   head_until)) {
        while (a.sent < most) {
            if (!WaitFd(fd, POLLOUT, SteadyClock::now() + std::chrono::seconds(1))) break;
            const ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), most - a.sent),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            a.sent += static_cast<std::size_t>(n);
        }
        a.status = ReadStatus(fd, SteadyClock::now() + std::chrono::seconds(2));
    }
    close(fd);
    return a;
}

struct Resident {
    double rss_mib = NAN;  // VmRSS
    double hwm_mib = NAN;  // VmHWM, the peak so far
};

inline Resident ResidentSize(pid_t pid) {
    Resident r;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) r.rss_mib = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) r.hwm_mib = std::stod(line.substr(6)) / 1024;
    }
    return r;
}

}  // namespace karvello::bench
