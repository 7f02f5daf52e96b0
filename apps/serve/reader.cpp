/*
 * Runs one reader's worker thread: each pass steps the library's Session, flushes what its
 * callbacks produced onto the hub, then runs the requests other threads queued. The Session calls
 * the On* methods on that thread; they number reads, tag events and state changes into a
 * worker-only outbox, and Flush hands that outbox to the hub and folds the worker-only tallies
 * into the counters guarded by mu_. Client requests go through Submit, which queues a Pending
 * under mu_, wakes the session and waits on its promise for up to Timing::call_wait. Stop sets
 * stopping_, wakes the session and joins; Run then closes the session and fails whatever is still
 * queued with 503.
 */
#include "serve/reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "Karvello_API2.h"
#include "port_claim.h"
#include "protocol/names.h"
#include "serve/errors.h"

namespace karvello::serve {

namespace {

using namespace std::chrono_literals;

constexpr int kFramesPerWake = 256;  // a batch: the frames a wake-up takes at most
// The longest frame the module takes: its length field counts up to 1023 for the last byte.
constexpr std::size_t kMaxRequestFrame = FRAME_BUFFER_SIZE - 1;

// Microseconds since the Unix epoch, which Emit splits into whole milliseconds and a three-digit
// fraction.
long long UnixMicros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Whole seconds in UTC with a trailing Z, the fraction dropped; gmtime_r keeps it reentrant, since
// Describe calls it on request threads while the worker may call it in SetState.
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
    // The names follow the enum's order: Offline, Online, Inventory.
    static constexpr std::array<const char*, 3> kNames{"offline", "online", "inventory"};
    return protocol::NameOf<ReaderState::Inventory>(s, kNames, "offline");
}

// session_ is declared last, so SessionOf runs after config_, timing_ and engine_ are built.
// quoted_name_ is escaped once here, so Emit appends the name without escaping it again for each
// message.
Reader::Reader(ReaderConfig config, Hub& hub, Timing timing)
    : config_(std::move(config)),
      hub_(hub),
      timing_(timing),
      engine_(config_.engine),
      session_(SessionOf(), *this) {
    quoted_name_ = Json(config_.name).dump();
    // After session_ exists, since the origin comes from it.
    engine_.SetOrigin(session_.origin());
}

Reader::~Reader() {
    Stop();
}

// Called from the initializer list, before session_ exists, so it may read only config_, timing_
// and engine_.
SessionOptions Reader::SessionOf() {
    SessionOptions o;
    // The lambda copies the shared_ptr and asks for the path at each open, so a virtual source's
    // new device after a hang-up is picked up.
    o.path = [source = config_.source] { return source->Path(); };
    o.reader.speed = static_cast<Speed>(config_.speed_code);
    o.reader.address = config_.address;
    // Keys switch on the secure channel; Service allows only one such reader per process.
    if (config_.keys) {
        o.reader.secure = true;
        o.reader.keys = SecureKeys{config_.keys->key, config_.keys->iv};
    }
    o.reader.layout = engine_.layout();
    // The port for this service alone, as the karvello tool takes it (port_claim.h); a port
    // that cannot be had says why in the claim's words.
    o.open = [this](const std::string& path,
                    const ReaderOptions& options) -> Result<karvello::Reader> {
        // Runs on the worker thread at each open attempt; Adopt hands the claimed descriptor to
        // the library.
        link::PortClaim claim;
        link::ClaimRefusal why;
        if (!link::ClaimPort(path.c_str(), static_cast<unsigned>(config_.speed_code), &claim,
                             &why)) {
            // Kept for OnDisconnect, which prefers these words to the library's when the Open
            // stage fails: a controlling terminal, the holder's description on EBUSY, otherwise
            // strerror.
            open_message_ = "cannot open " + path + ": " +
                            (why.controlling_terminal ? "it is a login's terminal"
                             : why.error == EBUSY     ? link::DescribeHolder(why)
                                                      : std::strerror(why.error));
            return Failure{Reason::Open, kNoReply, why.error, "open"};
        }
        // Cleared on success, so a later open failure that the claim did not report shows no stale
        // reason.
        open_message_.clear();
        return karvello::Reader::Adopt(claim.fd, options);
    };
    o.backoff_first = timing_.backoff_first;
    o.backoff_max = timing_.backoff_max;
    o.loop_silence = timing_.loop_silence;
    o.collect_window = timing_.collect_window;
    // Caps how many replies one Step takes before it returns, so Flush and queued requests still
    // get their turn during a busy loop.
    o.replies_per_step = kFramesPerWake;
    o.inventory.mode = config_.inventory_mode;
    o.inventory.layout = engine_.layout();
    o.inventory.tracker = engine_.tracker();
    o.run_inventory = config_.inventory;
    return o;
}

void Reader::Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { Run(); });
}

// Wake breaks the session out of a wait so Run sees stopping_ promptly; a second call finds the
// thread already joined.
void Reader::Stop() {
    stopping_ = true;
    session_.Wake();
    if (thread_.joinable()) thread_.join();
}

// ---- The worker thread ---------------------------------------------------------------------

void Reader::Run() {
    // A step first: the port is opened before the first requests are answered.
    while (!stopping_) {
        // Step, then Flush so the step's messages reach the hub, then requests, which therefore
        // run between two steps with the loop's output already out.
        session_.Step();
        Flush();
        RunPending();
    }
    // Closing ends the loop and departs the tags; the Flush sends those last messages before the
    // final state.
    session_.Close();
    Flush();
    {
        // Requests still queued are failed now rather than left to run out call_wait; Submit
        // refuses new ones because stopping_ is set.
        std::lock_guard lk(mu_);
        for (auto& p : pending_) {
            p->result.set_exception(
                std::make_exception_ptr(ApiError(503, "stopped", "the service is stopping")));
        }
        pending_.clear();
    }
    // SetState flushes by itself, so "stopped" is the reader's last message on the hub.
    SetState(ReaderState::Offline, "stopped", "the service stopped");
}

// Takes one request at a time under mu_ and runs it with the lock released, so Submit can keep
// queueing and can withdraw requests not yet taken; any exception, the job's own or the offline
// 503, goes into that request's promise.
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
            karvello::Reader* reader = session_.reader();
            // Without an open reader, the job sees descriptor -1 and null pointers; only control
            // jobs can get that.
            const auto port = [](karvello::Reader* r) {
                return r != nullptr ? Port{r->fd(), r->address(), r->flag(), r}
                                    : Port{-1, nullptr, 0, nullptr};
            };
            // Control jobs run even while offline and outside WithReader, because starting or
            // stopping the inventory works on the loop as it stands.
            if (p->control) {
                p->result.set_value(p->job(port(reader)));
                continue;
            }
            if (reader == nullptr) {
                // For example: reader r1 is offline (hangup: the line hung up (reader
                // unplugged?)).
                std::string text = "reader " + config_.name + " is offline (";
                {
                    std::lock_guard lk(mu_);
                    text += reason_;
                    text += ": ";
                    text += message_;
                }
                text += ')';
                throw ApiError(503, "offline", text);
            }
            // Inside WithReader the inventory loop is paused for the job, as Call promises.
            p->result.set_value(
                session_.WithReader([&](karvello::Reader& r) { return p->job(port(&r)); }));
        } catch (...) {
            p->result.set_exception(std::current_exception());
        }
    }
}

// ---- What the session tells ----------------------------------------------------------------

void Reader::OnConnect(karvello::Reader& /*reader*/) {
    {
        std::lock_guard lk(mu_);
        // reason_ is still "starting" only before the first successful open, so that open does not
        // count as a reopen.
        if (reason_ != "starting") ++counters_.reopens;
    }
    // An empty reason clears reason_, which Describe then reports as null.
    SetState(ReaderState::Online);
}

// Turns the stage where the session lost the reader into a reason word and a message. Check and
// Start use the failure's own word as the reason, so a different failure at the same stage is
// still a state change that SetState emits.
void Reader::OnDisconnect(const karvello::Disconnect& why) {
    const std::string reason = FailureWord(why.failure);
    switch (why.stage) {
        case SessionStage::Open:
            SetState(ReaderState::Offline, "open",
                     open_message_.empty() ? why.failure.Message() : open_message_);
            break;
        case SessionStage::Check:
            SetState(ReaderState::Offline, reason,
                     "the reader on " + why.path + " does not answer (" + reason + ")");
            break;
        case SessionStage::Start:
            SetState(ReaderState::Offline, reason,
                     "the inventory start was not answered (" + reason + ")");
            break;
        case SessionStage::Line:
            SetState(ReaderState::Offline, "hangup", "the line hung up (reader unplugged?)");
            break;
        case SessionStage::Closed:  // the worker's own end says "stopped"
            break;
    }
}

void Reader::OnInventory(bool running) {
    SetState(running ? ReaderState::Inventory : ReaderState::Online);
}

// Both clocks are kept for the reads split from this reply: taken_ goes to the engine and
// taken_at_ becomes their timestamp, so every read of one reply carries the same ts.
void Reader::OnReply(TimePoint taken) {
    taken_ = taken;
    taken_at_ = std::chrono::system_clock::now();
    ++new_replies_;
}

void Reader::OnRead(const Read& read) {
    ++new_reads_;
    Emit("read", engine_.ReadJson(read, taken_), taken_at_);
}

void Reader::OnEvent(const Event& event) {
    // Events are stamped when they are reported, not with the reply's time.
    Emit(EventName(event.kind), engine_.EventJson(event), std::chrono::system_clock::now());
}

void Reader::OnFailure(const Failure& failure) {
    // last_failure_ is worker-only, and the control job in SetInventory reads it on the same
    // thread right after the failure; the count by word needs mu_ because counters() reads it from
    // other threads.
    last_failure_ = FailureWord(failure);
    std::lock_guard lk(mu_);
    ++counters_.failures[last_failure_];
}

// ---- Requests from other threads -----------------------------------------------------------

Json Reader::Submit(const std::shared_ptr<Pending>& p) {
    // The future is taken before the request is visible to the worker.
    std::future<Json> f = p->result.get_future();
    {
        std::lock_guard lk(mu_);
        // Without a running thread, for example before Start or after Stop has joined, nothing
        // would ever take the request.
        if (stopping_ || !thread_.joinable()) {
            throw ApiError(503, "stopped", "the service is stopping");
        }
        pending_.push_back(p);
    }
    session_.Wake();
    if (f.wait_for(timing_.call_wait) != std::future_status::ready) {
        std::lock_guard lk(mu_);
        // The check runs under mu_, as does RunPending's pop, so the request is either still
        // queued and removed here, or already taken and waited for below, never both.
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
    // Rethrows the job's exception, such as an ApiError raised by Must.
    return f.get();
}

Json Reader::Call(Job job) {
    auto p = std::make_shared<Pending>();
    p->job = std::move(job);
    return Submit(p);
}

void Reader::CheckTagRequestFits(std::size_t data_bytes, std::size_t epc_bytes) const {
    // A write with an EPC as the library frames it: head, two header bytes, the reader address
    // when given, code, then mode, bank, pointer (2), count (2), data, EPC, and the two trailer
    // bytes.
    const std::size_t framing = 6 + (config_.address ? 2 : 0) + 1 + 1 + 2 + 2;
    // Bounding each size first keeps the sum from wrapping around on absurdly large inputs.
    if (data_bytes <= kMaxRequestFrame && epc_bytes <= kMaxRequestFrame &&
        framing + data_bytes + epc_bytes <= kMaxRequestFrame)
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
        // When the module refuses, OnFailure has already recorded the failure's word: "status"
        // (the module's refusal) becomes 422, any link failure 502.
        if (!session_.SetInventory(on)) {
            throw ApiError(
                last_failure_ == "status" ? 422 : 502, last_failure_,
                "reader " + config_.name + " did not start the inventory (" + last_failure_ + ")");
        }
        return Describe();
    };
    return Submit(p);
}

// ---- State and counters --------------------------------------------------------------------

void Reader::SetState(ReaderState s, const std::string& reason, const std::string& message) {
    // Worker thread only, since it emits. The same state with the same reason is no change:
    // nothing is emitted and the old message stays, even if the new one differs.
    Json status;
    std::chrono::system_clock::time_point since;
    {
        std::lock_guard lk(mu_);
        if (state_ == s && reason_ == reason) return;
        state_ = s;
        reason_ = reason;
        message_ = message;
        since_ = std::chrono::system_clock::now();
        since = since_;
    }
    status = {{"type", "status"}, {"state", StateName(s)}};
    if (!reason.empty()) status["reason"] = reason;
    if (!message.empty()) status["message"] = message;
    status["since"] = Iso(since);
    // The status message's ts is the moment of the change, so it matches "since"; the Flush sends
    // a state change right away, even in the middle of a step.
    Emit("status", status.dump(), since);
    Flush();
}

void Reader::Flush() {
    // mu_ is taken only when there is something to fold in.
    if (new_replies_ + new_reads_ > 0) {
        std::lock_guard lk(mu_);
        counters_.replies += new_replies_;
        counters_.reads += new_reads_;
        new_replies_ = new_reads_ = 0;
    }
    if (outbox_.empty()) return;
    hub_.Publish(outbox_);
    outbox_.clear();
}

// The message, numbered, into the outbox. Only the worker thread makes messages and Flush()
// keeps their order, so the hub gets a reader's messages in the order of their numbers.
void Reader::Emit(std::string_view type, const std::string& json,
                  std::chrono::system_clock::time_point at) {
    // Reads are counted through new_reads_ and status messages not at all; every other type is
    // counted by name, such as arrive and depart.
    if (type != "read" && type != "status") {
        std::lock_guard lk(mu_);
        ++counters_.events[std::string(type)];
    }
    auto m = std::make_shared<Message>();
    m->reader = config_.name;
    m->type = type;
    m->seq = ++seq_;
    m->json.reserve(json.size() + 64 + config_.name.size());
    // Drops the dump's closing brace to append fields, so the JSON must be an object. Worked
    // example: at = 2500 µs gives "ts":2.500, and 7 µs gives 0.007, because of %03lld.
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
    outbox_.push_back(std::move(m));
}

// The reason is null while the reader is fine (SetState without a reason); otherwise the reason
// and message say why, and "since" is in whole seconds.
Json Reader::Describe() const {
    const std::size_t tags = session_.tag_count();
    std::lock_guard lk(mu_);
    Json j = {{"id", config_.name},
              {"port", config_.port},
              {"state", StateName(state_)},
              {"since", Iso(since_)},
              {"inventory_wanted", session_.inventory_wanted()},
              {"secure", config_.keys.has_value()},
              {"virtual", config_.source->is_virtual()},
              {"layout", engine_.layout().ToString()},
              {"reads", counters_.reads},
              {"tags", tags}};
    if (!reason_.empty()) {
        j["reason"] = reason_;
        j["message"] = message_;
    } else {
        j["reason"] = nullptr;
    }
    return j;
}

Json Reader::Tags() const {
    Json rows = Json::array();
    session_.ForEachTag([&](const TagView& t) { rows.push_back(engine_.Row(t)); });
    return rows;
}

// A copy taken under the lock, so Metrics gets one consistent snapshot of each reader.
Reader::Counters Reader::counters() const {
    std::lock_guard lk(mu_);
    return counters_;
}

ReaderState Reader::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

// The word of a failure the session met: an open refused is "open", the library's reasons
// their own words.
std::string FailureWord(const Failure& f) {
    // A path that is not a serial line is reported like a refused open.
    if (f.reason == Reason::Open || f.reason == Reason::NotSerial) return "open";
    return ReasonName(static_cast<int>(f.reason));
}

std::string LastReason() {
    return ReasonName(KarvelloLastError());
}

std::string ReasonName(int reason) {
    return KarvelloErrorName(reason);
}

}  // namespace karvello::serve
