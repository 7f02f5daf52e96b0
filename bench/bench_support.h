// Shared pieces of the benchmark programs: clocks, percentiles, a raw pseudo-terminal with an
// instant responder, command-line options and the figures file that scripts/bench.sh turns into
// docs/performance.md.
//
// Every program takes:
//   --smoke          run each measurement once, tiny (ctest uses it so the programs cannot rot;
//                    nothing is asserted about the figures)
//   --figures=PATH   write the figures as JSON to PATH
// and leaves every other argument to Google Benchmark where the program uses it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace karvello::bench {

// ---------------------------------------------------------------------------------------------
// Clocks

inline std::int64_t NowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
inline std::int64_t WallNs() {
    return NowNs(CLOCK_MONOTONIC);
}
// CPU time of the calling thread only: other threads (the virtual module) are not counted.
inline std::int64_t ThreadCpuNs() {
    return NowNs(CLOCK_THREAD_CPUTIME_ID);
}
inline std::int64_t ProcessCpuNs() {
    return NowNs(CLOCK_PROCESS_CPUTIME_ID);
}

// Wall and thread CPU time of one stretch of work.
class Stopwatch {
public:
    Stopwatch() : wall0_(WallNs()), cpu0_(ThreadCpuNs()) {}
    std::int64_t wall_ns() const { return WallNs() - wall0_; }
    std::int64_t cpu_ns() const { return ThreadCpuNs() - cpu0_; }

private:
    std::int64_t wall0_;
    std::int64_t cpu0_;
};

// Nearest-rank percentile (p in 0..100) of the samples; sorts them.
inline double Percentile(std::vector<std::int64_t>& v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return static_cast<double>(v[std::clamp<std::size_t>(rank, 1, v.size()) - 1]);
}

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
    bool smoke = false;
    std::string figures;
};

// Takes --smoke and --figures=PATH out of argv, leaving the rest (for Google Benchmark).
inline Options ParseOptions(int& argc, char** argv) {
    Options o;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--smoke") {
            o.smoke = true;
        } else if (a.starts_with("--figures=")) {
            o.figures = std::string(a.substr(10));
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    return o;
}

// ---------------------------------------------------------------------------------------------
// Figures: each a value against a baseline measured in the same run.

// How a ratio and its baseline varied over the rounds in which they were measured, ours and the
// baseline taking turns: each round gives a ratio of its own and a baseline value of its own.
struct Spread {
    int rounds = 0;  // 0: not measured in rounds
    double ratio_min = NAN;
    double ratio_max = NAN;
    double baseline_min = NAN;
    double baseline_max = NAN;
};

// The spread of ratio(ours[r], base[r]) over the rounds r, and of base itself.
inline Spread RoundSpread(const std::vector<double>& ours, const std::vector<double>& base,
                          const std::function<double(double, double)>& ratio) {
    Spread s;
    const std::size_t n = std::min(ours.size(), base.size());
    s.rounds = static_cast<int>(n);
    for (std::size_t r = 0; r < n; ++r) {
        const double q = ratio(ours[r], base[r]);
        s.ratio_min = r == 0 ? q : std::min(s.ratio_min, q);
        s.ratio_max = r == 0 ? q : std::max(s.ratio_max, q);
        s.baseline_min = r == 0 ? base[r] : std::min(s.baseline_min, base[r]);
        s.baseline_max = r == 0 ? base[r] : std::max(s.baseline_max, base[r]);
    }
    return s;
}
inline Spread RoundSpread(const std::vector<double>& ours, const std::vector<double>& base) {
    return RoundSpread(ours, base, [](double a, double b) { return a / b; });
}

struct Figure {
    std::string id;    // stable key, e.g. "rt.getpower.vm.p50"
    std::string what;  // what was measured
    double value = NAN;
    std::string unit;
    std::string baseline;  // what it is compared with ("" when it stands alone)
    double baseline_value = NAN;
    double ratio = NAN;  // value / baseline_value unless stated otherwise in the note
    std::string goal;    // e.g. "< 1%", "<= 1.3x"; "" when there is none
    int met = -1;        // 1 met, 0 not met, -1 no goal
    std::string note;
    Spread spread{};
};

class Figures {
public:
    // A figure measured in rounds, with the spread of its rounds.
    void Add(Figure f, const Spread& spread) {
        f.spread = spread;
        Add(std::move(f));
    }

    void Add(Figure f) {
        std::printf("  %-58s %12.4g %-8s", f.what.c_str(), f.value, f.unit.c_str());
        if (!f.baseline.empty()) std::printf("  vs %.4g  ratio %.3g", f.baseline_value, f.ratio);
        if (f.spread.rounds > 0) {
            std::printf("  rounds %d: %.3g..%.3g", f.spread.rounds, f.spread.ratio_min,
                        f.spread.ratio_max);
        }
        if (!f.goal.empty())
            std::printf("  goal %s: %s", f.goal.c_str(), f.met == 1 ? "met" : "NOT met");
        std::printf("\n");
        std::fflush(stdout);
        all_.push_back(std::move(f));
    }

    // Writes {"figures": [...]} to path ("" = nowhere). Returns false on an I/O error.
    bool Write(const std::string& path, const std::string& program) const {
        if (path.empty()) return true;
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return false;
        std::fprintf(f, "{\"program\": %s, \"figures\": [\n", Quote(program).c_str());
        for (std::size_t i = 0; i < all_.size(); ++i) {
            const Figure& g = all_[i];
            std::fprintf(f,
                         "  {\"id\": %s, \"what\": %s, \"value\": %s, \"unit\": %s, "
                         "\"baseline\": %s, \"baseline_value\": %s, \"ratio\": %s, \"goal\": %s, "
                         "\"met\": %s, \"note\": %s, \"value_text\": %s, \"baseline_text\": %s, "
                         "\"ratio_text\": %s, \"rounds\": %d, \"ratio_min\": %s, "
                         "\"ratio_max\": %s, \"baseline_min\": %s, \"baseline_max\": %s}%s\n",
                         Quote(g.id).c_str(), Quote(g.what).c_str(), Num(g.value).c_str(),
                         Quote(g.unit).c_str(), Quote(g.baseline).c_str(),
                         Num(g.baseline_value).c_str(), Num(g.ratio).c_str(), Quote(g.goal).c_str(),
                         g.met < 0 ? "null" : (g.met != 0 ? "true" : "false"),
                         Quote(g.note).c_str(), Quote(Text(g.value)).c_str(),
                         Quote(Text(g.baseline_value)).c_str(), Quote(RatioText(g)).c_str(),
                         g.spread.rounds, Num(g.spread.ratio_min).c_str(),
                         Num(g.spread.ratio_max).c_str(), Num(g.spread.baseline_min).c_str(),
                         Num(g.spread.baseline_max).c_str(), i + 1 < all_.size() ? "," : "");
        }
        std::fprintf(f, "]}\n");
        return std::fclose(f) == 0;
    }

private:
    // A figure as a reader wants it: no more digits than the measurement carries.
    static std::string Text(double v) {
        if (!std::isfinite(v)) return "";
        char buf[64];
        const double a = std::fabs(v);
        if (a >= 100) {
            std::snprintf(buf, sizeof buf, "%.0f", v);
        } else if (a >= 10) {
            std::snprintf(buf, sizeof buf, "%.1f", v);
        } else if (a >= 1) {
            std::snprintf(buf, sizeof buf, "%.2f", v);
        } else {
            std::snprintf(buf, sizeof buf, "%.2g", v);
        }
        return buf;
    }
    // Shares (goals in %) as percentages, everything else as a factor.
    // With rounds, the range of the rounds' own ratios follows.
    static std::string RatioText(const Figure& f) {
        if (!std::isfinite(f.ratio)) return "";
        const bool share = f.goal.find('%') != std::string::npos;
        const auto text = [share](double r) { return share ? Text(r * 100) + "%" : Text(r) + "x"; };
        std::string t = text(f.ratio);
        if (f.spread.rounds > 1) {
            t += " (" + text(f.spread.ratio_min) + " to " + text(f.spread.ratio_max) + " over " +
                 std::to_string(f.spread.rounds) + " rounds)";
        }
        return t;
    }
    static std::string Num(double v) {
        if (!std::isfinite(v)) return "null";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6g", v);
        return buf;
    }
    static std::string Quote(const std::string& s) {
        std::string out = "\"";
        for (const char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                out += ' ';
            } else {
                out += c;
            }
        }
        return out + "\"";
    }
    std::vector<Figure> all_;
};

// ---------------------------------------------------------------------------------------------
// Calls timed one by one

struct Timing {
    double p50_us = NAN;
    double p99_us = NAN;
    double cpu_us = NAN;  // caller's thread CPU per round trip
    int failures = 0;
};

struct Variant {
    const char* name;
    std::function<bool()> call;  // one round trip, true on success
    std::vector<std::int64_t> samples{};
    std::int64_t cpu_ns = 0;
    int failures = 0;
    Timing timing{};
    // Each block's (round's) own median and 99th percentile, in microseconds.
    std::vector<double> block_p50_us{};
    std::vector<double> block_p99_us{};
};

// Runs the variants interleaved, block by block, so that whatever else the machine does at the
// time (other processes, frequency changes, where the scheduler puts the threads) weighs on
// every variant alike. n calls per variant in all, after a warm-up block.
inline void MeasureInterleaved(std::vector<Variant>& variants, int n, int blocks) {
    const int per_block = std::max(1, n / blocks);
    for (Variant& v : variants) {
        for (int i = 0; i < per_block; ++i) v.call();
        v.samples.reserve(static_cast<std::size_t>(per_block * blocks));
    }
    for (int b = 0; b < blocks; ++b) {
        for (Variant& v : variants) {
            const std::int64_t cpu0 = ThreadCpuNs();
            for (int i = 0; i < per_block; ++i) {
                const std::int64_t t0 = WallNs();
                const bool ok = v.call();
                v.samples.push_back(WallNs() - t0);
                if (!ok) ++v.failures;
            }
            v.cpu_ns += ThreadCpuNs() - cpu0;
            std::vector<std::int64_t> block(v.samples.end() - per_block, v.samples.end());
            v.block_p50_us.push_back(Percentile(block, 50) / 1e3);
            v.block_p99_us.push_back(Percentile(block, 99) / 1e3);
        }
    }
    for (Variant& v : variants) {
        const double calls = static_cast<double>(v.samples.size());
        v.timing = {Percentile(v.samples, 50) / 1e3, Percentile(v.samples, 99) / 1e3,
                    static_cast<double>(v.cpu_ns) / 1e3 / calls, v.failures};
        std::printf("  %-52s p50 %8.1f us  p99 %8.1f us  cpu %6.1f us/call%s\n", v.name,
                    v.timing.p50_us, v.timing.p99_us, v.timing.cpu_us,
                    v.failures != 0 ? "  (FAILURES)" : "");
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// A raw pseudo-terminal: the master for a responder, the slave's path for the host. Both ends
// raw and non-blocking; a slave descriptor is kept open so that the master never reads EIO while
// the host closes and reopens the device.

class RawPty {
public:
    RawPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("posix_openpt");
        char name[PATH_MAX] = {};
        if (ptsname_r(master_, name, sizeof name) != 0) Fail("ptsname_r");
        path_ = name;
        slave_ = OpenRaw(path_);
        if (slave_ < 0) Fail("open slave");
    }
    ~RawPty() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;

    int master() const { return master_; }
    const std::string& path() const { return path_; }

    // Opens the device as the library does (non-blocking, no controlling terminal), raw.
    static int OpenRaw(const std::string& path) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        termios tio{};
        if (tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }

private:
    [[noreturn]] static void Fail(const char* what) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// The least a module can do: a thread that answers every request_size bytes it reads with the
// fixed reply bytes, written as soon as the request's last byte is read. No frame checks, no
// bookkeeping: the baseline responder for round trips.
class InstantResponder {
public:
    InstantResponder(int master, std::size_t request_size, std::vector<std::uint8_t> reply)
        : master_(master), request_size_(request_size), reply_(std::move(reply)) {
        stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        thread_ = std::thread([this] { Run(); });
    }
    ~InstantResponder() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
        thread_.join();
        close(stop_);
    }
    InstantResponder(const InstantResponder&) = delete;
    InstantResponder& operator=(const InstantResponder&) = delete;

    std::uint64_t answered() const { return answered_.load(); }

private:
    void Run() {
        std::uint8_t buf[4096];
        std::size_t pending = 0;
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if ((p[1].revents & POLLIN) != 0) return;
            if ((p[0].revents & POLLIN) == 0) continue;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            pending += static_cast<std::size_t>(n);
            while (pending >= request_size_) {
                pending -= request_size_;
                [[maybe_unused]] const ssize_t w = write(master_, reply_.data(), reply_.size());
                answered_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    int master_;
    std::size_t request_size_;
    std::vector<std::uint8_t> reply_;
    int stop_ = -1;
    std::atomic<std::uint64_t> answered_{0};
    std::thread thread_;
};

// A raw client's round trip: one write of the request, then poll and read until reply_size
// bytes have come. Returns false when the reply does not come within a second.
inline bool RawRoundTrip(int fd, const std::uint8_t* req, std::size_t req_size, std::uint8_t* reply,
                         std::size_t reply_size) {
    if (write(fd, req, req_size) != static_cast<ssize_t>(req_size)) return false;
    std::size_t got = 0;
    while (got < reply_size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
        const ssize_t n = read(fd, reply + got, reply_size - got);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace karvello::bench
