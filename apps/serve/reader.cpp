#include "serve/reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Karvello_API2.h"
#include "exchange/reply.h"
#include "link/frame.h"
#include "port_claim.h"
#include "protocol/commands.h"
#include "serve/errors.h"

namespace karvello::serve {

namespace {

using namespace std::chrono_literals;

constexpr int kFramesPerWake = 256;  // a batch: the frames a wake-up takes at most

long long UnixMicros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string Iso(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

const char* StateName(ReaderState s) {
    switch (s) {
        case ReaderState::Offline:
            return "offline";
        case ReaderState::Online:
            return "online";
        case ReaderState::Inventory:
            return "inventory";
    }
    return "offline";
}

Reader::Reader(ReaderConfig config, Hub& hub, Timing timing)
    : config_(std::move(config)), hub_(hub), timing_(timing), engine_(config_.engine) {
    want_inventory_ = config_.inventory;
    quoted_name_ = Json(config_.name).dump();
    if (config_.address) {
        address_ = *config_.address;
        flag_ |= FLAG_ADDRESS;
    }
    if (config_.keys) flag_ |= FLAG_SECURE;
    if (!config_.keys) bulk_ = std::make_unique<BulkFrames>();
    backoff_ = timing_.backoff_first;
}

Reader::~Reader() {
    Stop();
}

void Reader::Start() {
    if (thread_.joinable()) return;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
}

void Reader::Stop() {
    stopping_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
}

void Reader::Wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
    cv_.notify_all();
}

Reader::Port Reader::port() const {
    return Port{fd_, address_.data(), flag_};
}

// ---- The worker thread ---------------------------------------------------------------------

void Reader::Run() {
    while (!stopping_) {
        if (fd_ < 0 && !Open()) {
            // Offline: wait out the backoff, answering requests (with "offline") meanwhile.
            const auto until = SteadyClock::now() + backoff_;
            backoff_ = std::min(backoff_ * 2, timing_.backoff_max);
            std::unique_lock lk(mu_);
            while (!stopping_ && SteadyClock::now() < until) {
                if (!pending_.empty()) {
                    lk.unlock();
                    RunPending();
                    lk.lock();
                    continue;
                }
                cv_.wait_until(lk, until);
            }
            continue;
        }
        RunPending();
        if (fd_ < 0) continue;
        bool want;
        {
            std::lock_guard lk(mu_);
            want = want_inventory_;
        }
        if (want && !looping_) {
            if (!StartLoop()) continue;
        } else if (!want && looping_) {
            StopLoop();
        }
        if (looping_) {
            CollectOnce();
        } else {
            // Idle: wait for a request, and notice a hang-up meanwhile.
            pollfd p[2] = {{fd_, 0, 0}, {wake_fd_, POLLIN, 0}};
            poll(p, 2, 1000);
            if (p[1].revents & POLLIN) {
                std::uint64_t n;
                [[maybe_unused]] const ssize_t r = read(wake_fd_, &n, sizeof n);
            }
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                CountFailure("hangup");
                GoOffline("hangup", "the line hung up (reader unplugged?)");
            }
        }
    }
    if (fd_ >= 0) {
        if (looping_) StopLoop();
        Close();
    }
    {
        std::lock_guard lk(mu_);
        engine_.DepartAll(SteadyClock::now(), [&](std::string_view type, const std::string& j) {
            Publish(type, j, std::chrono::system_clock::now());
        });
        for (auto& p : pending_) {
            p->result.set_exception(
                std::make_exception_ptr(ApiError(503, "stopped", "the service is stopping")));
        }
        pending_.clear();
    }
    SetState(ReaderState::Offline, "stopped", "the service stopped");
}

bool Reader::Open() {
    const std::string path = config_.source->Path();
    // The port for this service alone, as the karvello tool takes it (link/port_claim.h).
    link::PortClaim claim;
    link::ClaimRefusal why;
    if (!link::ClaimPort(path.c_str(), static_cast<unsigned>(config_.speed_code), &claim, &why)) {
        CountFailure("open");
        GoOffline("open", "cannot open " + path + ": " +
                              (why.controlling_terminal ? "it is a login's terminal"
                               : why.error == EBUSY     ? link::DescribeHolder(why)
                                                        : std::strerror(why.error)));
        return false;
    }
    const int fd = claim.fd;
    fd_ = fd;
    if (config_.keys) UhfInitSafeKey(config_.keys->key.data(), config_.keys->iv.data());
    // A loop left running (by an earlier run, or before a hang-up) would answer the probe with
    // its frames: end it first. The plain stop reads nothing; the probe's send flushes.
    unsigned char status = 0xFF;
    UhfStopOperation(fd_, address_.data(), &status, flag_);
    if (bulk_) {
        UhfClearBuffer(fd_, 0);
        bulk_->Clear();
    }
    unsigned char power[FRAME_BUFFER_SIZE];
    int length = 0;
    if (UhfGetPower(fd_, address_.data(), power, &length, &status, flag_) != 1) {
        const std::string reason = status == 0xFF ? LastReason() : "status";
        CountFailure(reason);
        Close();
        GoOffline(reason, "the reader on " + path + " does not answer (" + reason + ")");
        return false;
    }
    {
        std::lock_guard lk(mu_);
        if (reason_ != "starting") ++counters_.reopens;
    }
    backoff_ = timing_.backoff_first;
    SetState(ReaderState::Online);
    return true;
}

void Reader::Close() {
    if (fd_ >= 0) UhfClosePort(fd_);
    fd_ = -1;
    looping_ = false;
    if (bulk_) bulk_->Clear();
}

void Reader::GoOffline(const std::string& reason, const std::string& message) {
    Close();
    {
        std::lock_guard lk(mu_);
        engine_.DepartAll(SteadyClock::now(), [&](std::string_view type, const std::string& j) {
            Publish(type, j, std::chrono::system_clock::now());
        });
    }
    SetState(ReaderState::Offline, reason, message);
}

bool Reader::StartLoop() {
    unsigned char status = 0xFF;
    if (UhfStartInventoryLoop(fd_, address_.data(), config_.inventory_mode, &status, flag_) == 1) {
        looping_ = true;
        last_frame_ = SteadyClock::now();
        SetState(ReaderState::Inventory);
        return true;
    }
    const std::string reason = status == 0xFF ? LastReason() : "status";
    CountFailure(reason);
    if (status != 0xFF) {
        // The module answered but refused: it is there; the inventory is not wanted any more.
        std::lock_guard lk(mu_);
        want_inventory_ = false;
        return false;
    }
    GoOffline(reason, "the inventory start was not answered (" + reason + ")");
    return false;
}

void Reader::StopLoop(bool pause) {
    unsigned char status = 0xFF;
    UhfStopOperation(fd_, address_.data(), &status, flag_);
    if ((flag_ & FLAG_SECURE) != 0) {
        // Loop frames that crossed the stop go through the keystream so both sides stay in
        // step; the stop's own answer is taken by no collector.
        unsigned char payload[FRAME_BUFFER_SIZE];
        int length = 0;
        for (int i = 0; i < 256 && status == 0xFF; ++i) {
            if (UhfGetResultFromInventoryLoop(fd_, payload, &length, &status, flag_) == 0 &&
                status == 0xFF)
                break;
            status = 0xFF;
            if (UhfStopOperation(fd_, address_.data(), &status, flag_) == 1) break;
        }
    } else {
        UhfClearBuffer(fd_, 0);
        bulk_->Clear();  // with what was read of the line and not yet taken
    }
    looping_ = false;
    // A pause for a request keeps the tags: the loop goes on right after it.
    if (pause) return;
    {
        std::lock_guard lk(mu_);
        engine_.DepartAll(SteadyClock::now(), [&](std::string_view type, const std::string& j) {
            Publish(type, j, std::chrono::system_clock::now());
        });
    }
    SetState(ReaderState::Online);
}

void Reader::CollectOnce() {
    // Frames an earlier batch left read and untaken are taken now, without waiting. After a
    // collection window that passed quietly (no request, no hang-up), the line has had the
    // window to gather frames: read it at once; a read that finds nothing waits below next time.
    const bool backlog = bulk_ && bulk_->backlog();
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready;
    const bool unpolled = bulk_ && window_passed_;
    window_passed_ = false;
    if (unpolled) {
        p[0].revents = POLLIN;
        ready = 1;
    } else {
        ready = poll(p, 2, backlog ? 0 : 250);
    }
    bool woken = false;
    if (ready > 0 && (p[1].revents & POLLIN)) {
        std::uint64_t n;
        [[maybe_unused]] const ssize_t r = read(wake_fd_, &n, sizeof n);
        woken = true;
    }
    const bool hung = ready > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (hung && (p[0].revents & POLLIN) == 0) {
        CountFailure("hangup");
        GoOffline("hangup", "the line hung up (reader unplugged?)");
        return;
    }
    frames_.clear();
    frame_bytes_.clear();
    std::string failure;
    bool full = false;
    const bool readable = ready > 0 && (p[0].revents & POLLIN) != 0;
    if (readable || backlog) failure = TakeFrames(readable, !unpolled, hung, full);
    if (!frames_.empty()) last_frame_ = frames_.back().taken;

    // The batch's reads and events, and the departures that are due, under one hold of the
    // lock, then onto the hub at once.
    {
        std::lock_guard lk(mu_);
        for (const Frame& f : frames_) {
            ++counters_.replies;
            if (!f.ok || f.length == 0) continue;
            counters_.reads += engine_.Feed(
                std::span<const std::uint8_t>(frame_bytes_.data() + f.offset, f.length), f.taken,
                [&](std::string_view type, const std::string& j) {
                    outbox_.push_back(Make(type, j, f.at));
                });
        }
        engine_.Poll(SteadyClock::now(), [&](std::string_view type, const std::string& j) {
            outbox_.push_back(Make(type, j, std::chrono::system_clock::now()));
        });
    }
    if (!outbox_.empty()) {
        hub_.Publish(outbox_);
        outbox_.clear();
    }
    if (failure == "hangup") {
        GoOffline("hangup", "the line hung up (reader unplugged?)");
        return;
    }
    if (SteadyClock::now() - last_frame_ > timing_.loop_silence) {
        // A running loop that sends nothing: the module may have been reset or hung. Start the
        // loop again; a module that does not answer that goes offline and is reopened.
        CountFailure("silent");
        StopLoop(/*pause=*/true);
        StartLoop();
        return;
    }
    // The collection window: the line gathers the next frames meanwhile. A request (the wake
    // fd) or a hang-up ends it at once; a full batch means the line is ahead, so no wait.
    // Every reader's window ends on the same instants, the multiples of its length on the
    // monotonic clock: the kernel then wakes all the readers on one timer expiry, one after
    // the other, instead of each on a timer of its own from an idle processor, which costs
    // several times more a wake-up (on a virtual machine above all).
    if (frames_.empty() || woken || full || timing_.collect_window.count() <= 0) return;
    const std::chrono::nanoseconds window = timing_.collect_window;
    const std::chrono::nanoseconds left = window - SteadyClock::now().time_since_epoch() % window;
    const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                      static_cast<long>(left.count() % 1'000'000'000)};
    pollfd q[2] = {{fd_, 0, 0}, {wake_fd_, POLLIN, 0}};
    window_passed_ = ppoll(q, 2, &ts, nullptr) == 0;
}

void Reader::AddFrame(bool ok, const unsigned char* payload, int length,
                      SteadyClock::time_point taken, std::chrono::system_clock::time_point at) {
    Frame f;
    f.offset = frame_bytes_.size();
    f.length = ok && length > 0 ? static_cast<std::size_t>(length) : 0;
    f.ok = ok;
    f.taken = taken;
    f.at = at;
    frame_bytes_.insert(frame_bytes_.end(), payload, payload + f.length);
    frames_.push_back(f);
}

std::string Reader::TakeFrames(bool readable, bool polled, bool hung, bool& full) {
    if (!bulk_) return TakeFramesSecure(hung, full);
    // One read of what the line holds; the frames in it are read as the library's collector
    // reads a loop frame, and fail with its reasons.
    const BulkFrames::Read got = readable ? bulk_->Fill(fd_, polled) : BulkFrames::Read::Nothing;
    static constexpr const Command& kLoopResult =
        protocol::Row(protocol::Fn::UhfGetResultFromInventoryLoop).command;
    const SteadyClock::time_point taken = SteadyClock::now();
    const std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
    int n = 0;
    BulkFrames::Event event;
    while (n < kFramesPerWake && bulk_->Next(event)) {
        switch (event) {
            case BulkFrames::Event::Garbage:
                CountFailure(ReasonName(KARVELLO_E_GARBLED));
                break;
            case BulkFrames::Event::BadCrc:
                CountFailure(ReasonName(KARVELLO_E_BAD_CRC));
                break;
            case BulkFrames::Event::Frame: {
                unsigned char payload[FRAME_BUFFER_SIZE];
                int length = 0;
                unsigned char status = 0xFF;
                const Verdict v = DecodeReply(bulk_->frame(), bulk_->size(), flag_, kLoopResult,
                                              {&status, payload, &length});
                if (status == 0xFF) {
                    // Not stored (another command's frame), or the status byte is 0xFF itself.
                    CountFailure(ReasonName(v == Verdict::WrongCode ? KARVELLO_E_WRONG_CODE
                                                                    : KARVELLO_E_STATUS));
                } else {
                    AddFrame(v == Verdict::Ok, payload, length, taken, at);
                    ++n;
                }
                break;
            }
        }
    }
    // The batch is at its limit with bytes left, or the read filled the buffer: no waiting.
    full = bulk_->backlog() || bulk_->filled();
    if (hung || got == BulkFrames::Read::HungUp) {
        CountFailure("hangup");
        return "hangup";
    }
    return {};
}

std::string Reader::TakeFramesSecure(bool hung, bool& full) {
    // Calls of the library, one frame each, while the line holds bytes. A frame of which only
    // a part has come is read whole by its call, as a single collection would.
    for (int n = 0;; ++n) {
        if (n == kFramesPerWake) {
            full = true;
            return {};
        }
        unsigned char payload[FRAME_BUFFER_SIZE];
        int length = 0;
        unsigned char status = 0xFF;
        const int ok = UhfGetResultFromInventoryLoop(fd_, payload, &length, &status, flag_);
        if (status == 0xFF) {
            std::string reason = hung ? std::string("hangup") : LastReason();
            CountFailure(reason);
            if (reason == "hangup") return reason;
        } else {
            AddFrame(ok == 1, payload, length, SteadyClock::now(),
                     std::chrono::system_clock::now());
        }
        int waiting = 0;
        if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) return {};
    }
}

void Reader::RunPending() {
    for (;;) {
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lk(mu_);
            if (pending_.empty()) return;
            p = pending_.front();
            pending_.pop_front();
        }
        try {
            if (fd_ < 0 && !p->control) {
                std::string reason, message;
                {
                    std::lock_guard lk(mu_);
                    reason = reason_;
                    message = message_;
                }
                throw ApiError(
                    503, "offline",
                    "reader " + config_.name + " is offline (" + reason + ": " + message + ")");
            }
            bool resume = false;
            if (!p->control && looping_) {
                StopLoop(/*pause=*/true);
                resume = true;
            }
            Json out = p->job(port());
            if (resume && fd_ >= 0) StartLoop();
            p->result.set_value(std::move(out));
        } catch (...) {
            p->result.set_exception(std::current_exception());
        }
    }
}

// ---- Requests from other threads -----------------------------------------------------------

Json Reader::Submit(const std::shared_ptr<Pending>& p) {
    std::future<Json> f = p->result.get_future();
    {
        std::lock_guard lk(mu_);
        if (stopping_ || !thread_.joinable()) {
            throw ApiError(503, "stopped", "the service is stopping");
        }
        pending_.push_back(p);
    }
    Wake();
    if (f.wait_for(timing_.call_wait) != std::future_status::ready) {
        std::lock_guard lk(mu_);
        if (const auto it = std::find(pending_.begin(), pending_.end(), p); it != pending_.end()) {
            // Not started: withdrawn, since the client is told it failed and it must never
            // run later.
            pending_.erase(it);
            throw ApiError(504, "busy",
                           "reader " + config_.name +
                               " did not get to the request in time (other requests were "
                               "ahead of it): try again");
        }
        // Taken by the worker (or answered by a stop): the module is being asked, and its
        // answer, bounded by the library's time limits, is the request's.
    }
    return f.get();
}

Json Reader::Call(Job job) {
    auto p = std::make_shared<Pending>();
    p->job = std::move(job);
    return Submit(p);
}

void Reader::CheckTagRequestFits(std::size_t data_bytes, std::size_t epc_bytes) const {
    // Framed as the library frames a write with an EPC (mode, bank, pointer, count, data, EPC),
    // from zeros: the request that would go out, but for its values.
    static const unsigned char kZeros[kFrameBufferSize] = {};
    const auto piece = [](std::size_t n) {
        return Piece(kZeros, static_cast<int>(std::min<std::size_t>(n, kFrameBufferSize)));
    };
    const Piece parts[] = {piece(1), piece(1),          piece(2),
                           piece(2), piece(data_bytes), piece(epc_bytes)};
    std::uint8_t frame[kFrameBufferSize];
    const std::uint8_t* address = (flag_ & FLAG_ADDRESS) != 0 ? address_.data() : nullptr;
    if (data_bytes < kFrameBufferSize && epc_bytes < kFrameBufferSize &&
        BuildFrame(frame, address, 0, parts, 6) >= 0)
        return;
    throw ApiError(400, "bad_request",
                   "the request does not fit in one frame to the reader (an EPC of " +
                       std::to_string(epc_bytes) + " bytes, " + std::to_string(data_bytes) +
                       " bytes of data): an EPC is at most 62 bytes, and a write carries less "
                       "data the longer its EPC is");
}

Json Reader::SetInventory(bool on) {
    auto p = std::make_shared<Pending>();
    p->control = true;
    p->job = [this, on](const Port&) -> Json {
        {
            std::lock_guard lk(mu_);
            want_inventory_ = on;
        }
        if (fd_ >= 0) {
            if (on && !looping_) {
                if (!StartLoop()) {
                    throw ApiError(last_failure_ == "status" ? 422 : 502, last_failure_,
                                   "reader " + config_.name + " did not start the inventory (" +
                                       last_failure_ + ")");
                }
            } else if (!on && looping_) {
                StopLoop();
            }
        }
        return Describe();
    };
    return Submit(p);
}

// ---- State and counters --------------------------------------------------------------------

void Reader::SetState(ReaderState s, const std::string& reason, const std::string& message) {
    Json status;
    {
        std::lock_guard lk(mu_);
        if (state_ == s && reason_ == reason) return;
        state_ = s;
        reason_ = reason;
        message_ = message;
        since_ = std::chrono::system_clock::now();
        status = {{"type", "status"}, {"state", StateName(s)}};
        if (!reason.empty()) status["reason"] = reason;
        if (!message.empty()) status["message"] = message;
        status["since"] = Iso(since_);
        Publish("status", status.dump(), since_);
    }
}

// Called with mu_ held. Only the worker thread publishes, so the hub gets a reader's messages
// in the order of their numbers.
void Reader::Publish(std::string_view type, const std::string& json,
                     std::chrono::system_clock::time_point at) {
    hub_.Publish(Make(type, json, at));
}

// Called with mu_ held: the message, numbered.
MessagePtr Reader::Make(std::string_view type, const std::string& json,
                        std::chrono::system_clock::time_point at) {
    if (type != "read" && type != "status") ++counters_.events[std::string(type)];
    auto m = std::make_shared<Message>();
    m->reader = config_.name;
    m->type = type;
    m->seq = ++seq_;
    m->json.reserve(json.size() + 64 + config_.name.size());
    m->json.append(json, 0, json.size() - 1);
    m->json += ",\"reader\":";
    m->json += quoted_name_;
    // The tail: seq, and ts as Unix time in milliseconds with microseconds as the fraction
    // (1765670400123.456), formatted in place: no string of its own per message.
    const long long us = UnixMicros(at);
    char tail[80];
    const int n = std::snprintf(tail, sizeof tail, ",\"seq\":%llu,\"ts\":%lld.%03lld}",
                                static_cast<unsigned long long>(m->seq), us / 1000, us % 1000);
    m->json.append(tail, static_cast<std::size_t>(n));
    return m;
}

void Reader::CountFailure(const std::string& reason) {
    last_failure_ = reason;
    std::lock_guard lk(mu_);
    ++counters_.failures[reason];
}

Json Reader::Describe() const {
    std::lock_guard lk(mu_);
    Json j = {{"id", config_.name},
              {"port", config_.port},
              {"state", StateName(state_)},
              {"since", Iso(since_)},
              {"inventory_wanted", want_inventory_},
              {"secure", config_.keys.has_value()},
              {"virtual", config_.source->is_virtual()},
              {"layout", engine_.layout()},
              {"reads", counters_.reads},
              {"tags", engine_.Table().size()}};
    if (!reason_.empty()) {
        j["reason"] = reason_;
        j["message"] = message_;
    } else {
        j["reason"] = nullptr;
    }
    return j;
}

Json Reader::Tags() const {
    std::lock_guard lk(mu_);
    return engine_.Table();
}

Reader::Counters Reader::counters() const {
    std::lock_guard lk(mu_);
    return counters_;
}

ReaderState Reader::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

std::string LastReason() {
    return ReasonName(KarvelloLastError());
}

std::string ReasonName(int reason) {
    return KarvelloErrorName(reason);
}

}  // namespace karvello::serve
