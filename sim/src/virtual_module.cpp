#include "sim/virtual_module.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "link/assembler.h"
#include "link/crc.h"
#include "link/frame.h"
#include "protocol/names.h"
#include "secure/keystream.h"

namespace karvello::sim {

namespace {

using std::chrono::nanoseconds;

// The code of an interleaved loop frame when no loop runs: the UHF inventory, the loop a host
// most often has running.
constexpr std::uint8_t kDefaultLoopCode = protocol::Code(protocol::Op::UhfInventory);

timespec ToTimespec(nanoseconds d) {
    if (d.count() < 0) d = nanoseconds(0);
    return {static_cast<time_t>(d.count() / 1'000'000'000),
            static_cast<long>(d.count() % 1'000'000'000)};
}

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

const char* FaultName(FaultKind kind) {
    static constexpr std::array<const char*, kFaultKinds> kNames{
        "noise", "stray-header", "corrupt-header", "bad-trailer",  "split",    "late",
        "drop",  "wrong-code",   "interleave",     "short-header", "no-status"};
    return protocol::NameOf<FaultKind::NoStatus>(kind, kNames, "?");
}

// The receiving side: both assemblers, the module's keystream pair and the trial copy of its
// inbound stream that the secure assembler deciphers with until a secure frame is complete.
struct VirtualModule::Assembly {
    // The host's frame assembler, taking frames from the request's six bytes on.
    struct Requests {
        std::uint8_t frame[kFrameBufferSize]{};
        FrameAssembler assembler{frame, kMinRequestFrame};
        void Reset() { assembler = FrameAssembler(frame, kMinRequestFrame); }
    };
    Requests plain;
    Requests secure;
    KeystreamPairStorage streams;
    KeystreamPairStorage trial;
};

// Opens the pseudo-terminal pair: master_ (non-blocking), slave_ (raw) and path_.
void VirtualModule::OpenLine() {
    auto fail = [this](const char* what) {
        const int e = errno;
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
        slave_ = master_ = -1;
        errno = e;
        ThrowErrno(what);
    };
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (grantpt(master_) != 0) fail("grantpt");
    if (unlockpt(master_) != 0) fail("unlockpt");
    char name[PATH_MAX] = {};
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    path_ = name;
    const int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
    // Held open for the module's lifetime: while any slave descriptor is open the master reads
    // EAGAIN instead of EIO, so the host may close and reopen the device at will.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) fail("open slave");
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) fail("tcgetattr");
    cfmakeraw(&tio);  // no echo, no line editing, no translation, until the host sets its own
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) fail("tcsetattr");
}

VirtualModule::VirtualModule() : rx_(std::make_unique<Assembly>()) {
    OpenLine();
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        const int e = errno;
        close(slave_);
        close(master_);
        errno = e;
        ThrowErrno("eventfd");
    }

    any_handlers_[kCodePower] = [this](const Request& r) {
        if (r.params.size() == 1 && r.params[0] == 0x00)
            return Outcome::Answer(kStatusOk, {power()});
        if (r.params.size() == 2 && r.params[0] == 0x01) {
            if (r.params[1] < kMinPower || r.params[1] > kMaxPower)
                return Outcome::Answer(kStatusOutOfRange);
            SetPower(r.params[1]);
            return Outcome::Answer(kStatusOk);
        }
        return Outcome::Answer(kStatusBadParameters);
    };
    any_handlers_[kCodeStop] = [](const Request& r) {
        if (!r.params.empty()) return Outcome::Answer(kStatusBadParameters);
        Outcome o = Outcome::Answer(kStatusOk);
        o.stop_loop = true;
        return o;
    };
}

VirtualModule::~VirtualModule() {
    Stop();
    close(wake_);
    close(slave_);
    close(master_);
}

void VirtualModule::Start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return;
    stopping_ = false;
    // The service thread takes no signal: signals are the program's (SIGINT ending a command,
    // SIGTERM a server), for its own threads, and a thread started now inherits this mask.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void VirtualModule::Stop() {
    {
        std::lock_guard lk(mu_);
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    Wake();
    thread_.join();
}

void VirtualModule::HangUp() {
    bool running = false;
    {
        std::lock_guard lk(mu_);
        running = thread_.joinable();
    }
    Stop();
    // Closing the master hangs the line up for every descriptor of the old slave.
    close(slave_);
    close(master_);
    slave_ = master_ = -1;
    OpenLine();
    {
        std::lock_guard lk(mu_);
        out_.clear();
        loop_.reset();
        ResetAssemblers();
        next_byte_ = {};
    }
    if (running) Start();
}

void VirtualModule::Wake() const {
    const std::uint64_t one = 1;
    // A full counter already means "wake up": a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

void VirtualModule::SetKey(std::span<const std::uint8_t, 16> key,
                           std::span<const std::uint8_t, 16> iv) {
    std::lock_guard lk(mu_);
    Keystream(rx_->streams.InRefs()).Init(key.data(), iv.data());
    Keystream(rx_->streams.OutRefs()).Init(key.data(), iv.data());
    // A secure frame half-assembled under the old key cannot complete under the new one.
    rx_->secure.Reset();
    rx_->trial = rx_->streams;
}

void VirtualModule::SetAddress(std::optional<std::array<std::uint8_t, 2>> address) {
    std::lock_guard lk(mu_);
    address_ = address;
}

void VirtualModule::SetFrontEnd(FrontEnd fe) {
    if (fe == FrontEnd::Reader || fe == FrontEnd::Hf) return;
    std::lock_guard lk(mu_);
    front_end_ = fe;
}

namespace {
constexpr std::pair<FrontEnd, const char*> kFrontEndNames[] = {
    {FrontEnd::Uhf, "uhf"}, {FrontEnd::Iso14443A, "14443a"}, {FrontEnd::Iso15693, "15693"}};
}  // namespace

std::optional<FrontEnd> FrontEndNamed(std::string_view name) {
    for (const auto& [fe, n] : kFrontEndNames) {
        if (name == n) return fe;
    }
    return std::nullopt;
}

const char* FrontEndName(FrontEnd fe) {
    for (const auto& [f, n] : kFrontEndNames) {
        if (f == fe) return n;
    }
    return "";
}

FrontEnd VirtualModule::front_end() const {
    std::lock_guard lk(mu_);
    return front_end_;
}

void VirtualModule::SetPacing(unsigned bits_per_second) {
    {
        std::lock_guard lk(mu_);
        pacing_bps_ = bits_per_second;
    }
    Wake();
}

void VirtualModule::On(std::uint8_t code, Handler h) {
    std::lock_guard lk(mu_);
    any_handlers_[code] = std::move(h);
}

void VirtualModule::On(FrontEnd fe, std::uint8_t code, Handler h) {
    std::lock_guard lk(mu_);
    fe_handlers_[static_cast<std::size_t>(fe)][code] = std::move(h);
}

void VirtualModule::Serve(protocol::Op op, Handler h) {
    const protocol::Operation& o = protocol::Of(op);
    // The reader's own and the HF-wide operations have no front end of their own.
    const bool own_front_end = o.front_end != FrontEnd::Reader && o.front_end != FrontEnd::Hf;
    if (o.served == protocol::Served::OwnFe && own_front_end) {
        On(o.front_end, o.code, std::move(h));
    } else {
        On(o.code, std::move(h));
    }
}

bool VirtualModule::Serves(FrontEnd fe, std::uint8_t code) const {
    std::lock_guard lk(mu_);
    return static_cast<bool>(fe_handlers_[static_cast<std::size_t>(fe)][code]) ||
           static_cast<bool>(any_handlers_[code]);
}

void VirtualModule::SetGate(Gate g) {
    std::lock_guard lk(mu_);
    gate_ = std::move(g);
}

void VirtualModule::SetCannedReply(std::uint8_t code, std::uint8_t status,
                                   std::vector<std::uint8_t> data) {
    std::lock_guard lk(mu_);
    canned_[code] = Canned{Reply{status, std::move(data)}, {}};
}

void VirtualModule::SetCannedLoop(std::uint8_t code, Reply start, Reply frame, std::uint64_t count,
                                  std::chrono::nanoseconds period) {
    Loop loop{code, period, count, [frame = std::move(frame)] { return std::optional(frame); }};
    std::lock_guard lk(mu_);
    canned_[code] = Canned{std::move(start), std::move(loop)};
}

void VirtualModule::ClearCanned(std::uint8_t code) {
    std::lock_guard lk(mu_);
    canned_[code].reset();
}

void VirtualModule::StopLoop() {
    {
        std::lock_guard lk(mu_);
        loop_.reset();
    }
    Wake();
}

bool VirtualModule::loop_running() const {
    std::lock_guard lk(mu_);
    return loop_.has_value();
}

std::uint8_t VirtualModule::power() const {
    std::lock_guard lk(mu_);
    return power_;
}

void VirtualModule::SetPower(std::uint8_t p) {
    std::lock_guard lk(mu_);
    power_ = p;
}

void VirtualModule::InjectFault(const Fault& f) {
    std::lock_guard lk(mu_);
    faults_.push_back(f);
}

void VirtualModule::ClearFaults() {
    std::lock_guard lk(mu_);
    faults_.clear();
    random_.probability = 0.0;
}

void VirtualModule::SetRandomFaults(const RandomFaults& r) {
    std::lock_guard lk(mu_);
    random_ = r;
    rng_.seed(r.seed);
}

std::vector<Request> VirtualModule::Requests() const {
    std::lock_guard lk(mu_);
    return {log_.begin(), log_.end()};
}

std::optional<Request> VirtualModule::LastRequest() const {
    std::lock_guard lk(mu_);
    if (log_.empty()) return std::nullopt;
    return log_.back();
}

bool VirtualModule::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return requests_cv_.wait_for(lk, timeout, [&] { return received_since_clear_ >= n; });
}

void VirtualModule::ClearRequests() {
    std::lock_guard lk(mu_);
    log_.clear();
    received_since_clear_ = 0;
}

Stats VirtualModule::stats() const {
    std::lock_guard lk(mu_);
    return stats_;
}

// ----------------------------------------------------------------------------------------------
// Service thread

void VirtualModule::Run() {
    // Paced bytes are due every few tens of microseconds; the default 50 us timer slack would
    // make every wait late by about one byte time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lk(mu_);
    while (!stopping_) {
        ServeLoop(lk, Clock::now());
        Wait w = Pump(Clock::now());
        if (loop_ && out_.empty() && (!w.until || loop_->due < *w.until)) w.until = loop_->due;
        lk.unlock();

        pollfd fds[2] = {{wake_, POLLIN, 0},
                         {master_, static_cast<short>(POLLIN | (w.pollout ? POLLOUT : 0)), 0}};
        timespec ts{};
        if (w.until) ts = ToTimespec(*w.until - Clock::now());
        const int r = ppoll(fds, 2, w.until ? &ts : nullptr, nullptr);
        if (r > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t v = 0;
            [[maybe_unused]] const ssize_t n = read(wake_, &v, sizeof v);
        }
        lk.lock();
        if (r > 0 && (fds[1].revents & POLLIN) != 0) ReadInput(lk);
    }
}

void VirtualModule::ReadInput(std::unique_lock<std::mutex>& lk) {
    // One read per turn, so that a host flooding the line cannot starve the replies.
    std::uint8_t buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) FeedByte(buf[i], lk);
}

void VirtualModule::ResetAssemblers() {
    rx_->plain.Reset();
    rx_->secure.Reset();
    rx_->trial.in = rx_->streams.in;
}

void VirtualModule::FeedByte(std::uint8_t raw, std::unique_lock<std::mutex>& lk) {
    using Step = FrameAssembler::Step;
    ClearStream clear;
    Keystream trial(rx_->trial.InRefs());
    const Step p = rx_->plain.assembler.Feed(raw, clear);
    const Step s = rx_->secure.assembler.Feed(raw, trial);
    if (p == Step::Complete || s == Step::Complete) {
        const bool secure = p != Step::Complete;
        const FrameAssembler& done = secure ? rx_->secure.assembler : rx_->plain.assembler;
        std::uint8_t frame[kFrameBufferSize];
        const int n = done.size();
        std::memcpy(frame, done.frame(), static_cast<std::size_t>(n));
        if (secure) rx_->streams.in = rx_->trial.in;  // commit what the frame consumed
        ResetAssemblers();
        HandleFrame(frame, n, secure, lk);
        return;
    }
    // A frame with a wrong trailer is dropped; hunting starts again with the next byte.
    if (p == Step::TrailerBad) rx_->plain.Reset();
    // A false start of the secure assembler (a byte that happened to decipher to the head byte)
    // must not advance the module's stream: go back to the committed state.
    if (s == Step::HeaderBad || s == Step::TrailerBad) {
        rx_->secure.Reset();
        rx_->trial.in = rx_->streams.in;
    }
}

void VirtualModule::HandleFrame(const std::uint8_t* frame, int n, bool secure,
                                std::unique_lock<std::mutex>& lk) {
    Request req;
    req.received = Clock::now();
    req.secure = secure;
    req.addressed = (frame[1] & 0x80) != 0;
    const int shift = req.addressed ? 2 : 0;
    if (n < 6 + shift) return;  // an address flag without room for address and code
    if (req.addressed) req.address = {frame[3], frame[4]};
    req.code = frame[3 + shift];
    req.params.assign(frame + 4 + shift, frame + n - 2);
    req.frame.assign(frame, frame + n);
    req.front_end = front_end_;

    const bool for_us = !(address_ && req.addressed && req.address != *address_);
    const Outcome o = for_us ? Dispatch(req, lk) : Outcome::Silent();

    const Mode mode{req.secure, req.addressed, req.address};
    if (o.stop_loop) loop_.reset();
    if (o.reply) {
        req.fault = NextFault(req);
        SendReply(mode, req.code, *o.reply, req.fault ? &*req.fault : nullptr);
    }
    if (o.loop) StartLoop(*o.loop, mode);

    ++stats_.requests_received;
    ++received_since_clear_;
    log_.push_back(std::move(req));
    if (log_.size() > kLogCapacity) log_.pop_front();
    requests_cv_.notify_all();
}

Outcome VirtualModule::Dispatch(const Request& req, std::unique_lock<std::mutex>& lk) {
    if (const auto& c = canned_[req.code]) return Outcome{c->reply, c->loop, false};
    const Gate gate = gate_;
    Handler h = fe_handlers_[static_cast<std::size_t>(req.front_end)][req.code];
    if (!h) h = any_handlers_[req.code];
    lk.unlock();
    Outcome o;
    try {
        std::optional<Outcome> gated;
        if (gate) gated = gate(req);
        if (gated) {
            o = std::move(*gated);
        } else if (h) {
            o = h(req);
        } else {
            o = Outcome::Answer(kStatusUnknownCommand);
        }
    } catch (const std::exception& e) {
        // A failing model handler costs its reply, not the module.
        std::fprintf(stderr, "karvello-sim: handler for code 0x%02X failed: %s\n", req.code,
                     e.what());
        o = Outcome::Silent();
    }
    lk.lock();
    return o;
}

std::optional<Fault> VirtualModule::NextFault(const Request& req) {
    std::optional<Fault> f;
    if (!faults_.empty()) {
        f = faults_.front();
        faults_.pop_front();
    } else if (random_.probability > 0.0 &&
               std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < random_.probability) {
        const auto kind =
            static_cast<FaultKind>(std::uniform_int_distribution<int>(0, kFaultKinds - 1)(rng_));
        f = Fault{kind, 0, {}, {}};
        if (kind == FaultKind::Noise) f->count = std::uniform_int_distribution<int>(1, 16)(rng_);
        if (kind == FaultKind::Split) *f = Fault::Split(random_.gap);
        if (kind == FaultKind::Late) f->time = random_.late;
    }
    if (!f) return f;
    if (f->kind == FaultKind::WrongCode && !f->code) {
        f->code = static_cast<std::uint8_t>(req.code ^ 0x80);
    }
    if (f->kind == FaultKind::Interleave && !f->code) {
        f->code = loop_ ? loop_->plan.code : kDefaultLoopCode;
    }
    if (f->kind == FaultKind::Split) f->count = std::max(f->count, 2);
    return f;
}

std::vector<std::uint8_t> VirtualModule::Build(const Mode& m, std::uint8_t code,
                                               const Reply& r) const {
    std::uint8_t buf[kFrameBufferSize];
    const int n = BuildFrame(
        buf, m.addressed ? m.address.data() : nullptr, code,
        {r.status,
         Bytes(r.data.data(), static_cast<int>(std::min<std::size_t>(r.data.size(), INT_MAX)))});
    if (n < 0) {
        std::fprintf(stderr,
                     "karvello-sim: reply to code 0x%02X with %zu data bytes does not fit "
                     "a frame; not sent\n",
                     code, r.data.size());
        return {};
    }
    return {buf, buf + n};
}

void VirtualModule::Encipher(std::vector<std::uint8_t>& bytes) {
    Keystream(rx_->streams.OutRefs())
        .Apply(bytes.data(), bytes.data(), static_cast<int>(bytes.size()));
}

void VirtualModule::Queue(std::vector<std::uint8_t> bytes, nanoseconds delay, bool frame_end,
                          bool loop_frame) {
    Segment s;
    s.bytes = std::move(bytes);
    s.delay = delay;
    s.frame_end = frame_end;
    s.loop_frame = loop_frame;
    out_.push_back(std::move(s));
}

void VirtualModule::SendReply(const Mode& m, std::uint8_t code, const Reply& r, const Fault* f) {
    const FaultKind kind = f != nullptr ? f->kind : FaultKind::Drop;
    if (f != nullptr) ++stats_.faults_applied;
    if (f != nullptr && kind == FaultKind::Drop) return;  // no bytes, no keystream consumed
    // Everything the module "sends" as frame bytes is enciphered in wire order, so that its
    // outbound stream advances exactly as far as a real module's would.
    auto send = [&](std::vector<std::uint8_t> bytes, nanoseconds delay, bool frame_end) {
        if (m.secure) Encipher(bytes);
        Queue(std::move(bytes), delay, frame_end, false);
    };

    if (f != nullptr) {
        switch (kind) {
            case FaultKind::Noise: {
                // Plain bytes, none of which the host can take for a head byte (the secure
                // receiver deciphers with its next inbound byte, which is our next outbound one).
                const std::uint8_t head =
                    m.secure ? static_cast<std::uint8_t>(kFrameHead ^
                                                         Keystream(rx_->streams.OutRefs()).Peek())
                             : kFrameHead;
                std::vector<std::uint8_t> noise(static_cast<std::size_t>(std::max(f->count, 0)));
                for (auto& b : noise) {
                    do {
                        b = static_cast<std::uint8_t>(rng_());
                    } while (b == head);
                }
                Queue(std::move(noise), {}, false, false);
                break;
            }
            case FaultKind::StrayHeader: {
                const std::uint8_t b2 = static_cast<std::uint8_t>(
                    0xE0 | ((HeaderCrc5(0x00, 0xE0) + 1) & 0x1F));  // CRC-5 off by one
                send({kFrameHead, 0x00, b2}, {}, false);
                break;
            }
            case FaultKind::Interleave:
                if (auto lf = Build(m, *f->code, Reply{}); !lf.empty())
                    send(std::move(lf), {}, true);
                break;
            case FaultKind::ShortHeader: {
                const std::uint8_t b1 = m.addressed ? 0x80 : 0x00;
                const std::uint8_t b2 = 2 << 5;  // L = 2: the frame would end inside its header
                send({kFrameHead, b1, static_cast<std::uint8_t>(b2 | HeaderCrc5(b1, b2))}, {},
                     true);
                return;
            }
            case FaultKind::NoStatus: {
                std::uint8_t buf[kFrameBufferSize];
                const int n = BuildFrame(buf, m.addressed ? m.address.data() : nullptr, code, {});
                send({buf, buf + n}, {}, true);
                return;
            }
            default:
                break;
        }
    }

    auto frame = Build(m, kind == FaultKind::WrongCode ? *f->code : code, r);
    if (frame.empty()) return;
    if (kind == FaultKind::CorruptHeader) frame[2] ^= 0x01;  // a CRC-5 bit
    if (kind == FaultKind::BadTrailer) frame.back() ^= 0xFF;
    if (m.secure) Encipher(frame);

    if (kind == FaultKind::Split && f != nullptr) {
        const std::size_t pieces =
            std::min<std::size_t>(static_cast<std::size_t>(f->count), frame.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::size_t end = frame.size() * (i + 1) / pieces;
            Queue({frame.begin() + static_cast<std::ptrdiff_t>(at),
                   frame.begin() + static_cast<std::ptrdiff_t>(end)},
                  i == 0 ? nanoseconds(0) : nanoseconds(f->time), i + 1 == pieces, false);
            at = end;
        }
        return;
    }
    const nanoseconds delay = (kind == FaultKind::Late && f != nullptr) ? f->time : nanoseconds(0);
    Queue(std::move(frame), delay, true, false);
}

void VirtualModule::StartLoop(const Loop& loop, const Mode& m) {
    // The first loop frame follows the reply that started the loop: loop frames are made only
    // while nothing else waits to be written.
    loop_ = ActiveLoop{loop, m, 0, Clock::now(), ++loop_ids_};
}

void VirtualModule::ServeLoop(std::unique_lock<std::mutex>& lk, Clock::time_point now) {
    if (!loop_ || !out_.empty() || now < loop_->due) return;
    const std::uint64_t id = loop_->id;
    const auto next = loop_->plan.next;
    lk.unlock();
    std::optional<Reply> r;
    try {
        if (next) r = next();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "karvello-sim: loop generator failed: %s\n", e.what());
    }
    lk.lock();
    if (!loop_ || loop_->id != id) return;  // stopped or replaced meanwhile
    ActiveLoop& l = *loop_;
    if (r) {
        auto frame = Build(l.mode, l.plan.code, *r);
        if (!frame.empty()) {
            if (l.mode.secure) Encipher(frame);
            Queue(std::move(frame), {}, true, true);
        }
        ++l.sent;
    }
    const nanoseconds period = l.plan.period;
    if (period.count() > 0) {
        // Paced by the period; a module that fell behind does not burst to catch up.
        l.due = std::max(l.due + period, now);
    } else {
        // Back to back; a generator with nothing to send is asked again after a millisecond
        // rather than in a busy loop.
        l.due = r ? now : now + std::chrono::milliseconds(1);
    }
    if (l.plan.count != 0 && l.sent >= l.plan.count) loop_.reset();
}

// Writes what is due from the output queue. Returns what to wait for next: room on the line
// (POLLOUT) and/or the time the next byte or piece is due.
VirtualModule::Wait VirtualModule::Pump(Clock::time_point now) {
    const nanoseconds byte_time =
        pacing_bps_ != 0 ? nanoseconds(10'000'000'000LL / pacing_bps_) : nanoseconds(0);
    while (!out_.empty()) {
        Segment& s = out_.front();
        if (!s.started) {
            s.started = true;
            s.due = now + s.delay;
            // An idle line starts the next byte at once; a busy one after the previous byte.
            if (next_byte_ < s.due) next_byte_ = s.due;
        }
        if (now < s.due) return {false, s.due};
        std::size_t want = s.bytes.size() - s.pos;
        if (byte_time.count() > 0) {
            if (now < next_byte_) return {false, next_byte_};
            // Every byte whose deadline has passed goes now (the thread woke late).
            const auto due_bytes = static_cast<std::size_t>((now - next_byte_) / byte_time) + 1;
            want = std::min(want, due_bytes);
        }
        const ssize_t n = write(master_, s.bytes.data() + s.pos, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return {true, std::nullopt};
            std::perror("karvello-sim: write");
            out_.clear();
            return {};
        }
        s.pos += static_cast<std::size_t>(n);
        if (byte_time.count() > 0) next_byte_ += byte_time * n;
        if (s.pos == s.bytes.size()) {
            if (s.frame_end) {
                ++stats_.frames_sent;
                if (s.loop_frame) ++stats_.loop_frames_sent;
            }
            out_.pop_front();
            now = Clock::now();
            continue;
        }
        if (static_cast<std::size_t>(n) < want) return {true, std::nullopt};  // line full
        return {false, next_byte_};
    }
    return {};
}

}  // namespace karvello::sim
