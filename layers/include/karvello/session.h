// A reader kept running: a Session opens the port, ends a loop an earlier run left going, checks
// that the module answers, runs the inventory while it is wanted and, when the line hangs up or
// the module stops answering, gives the departures of the tags present, closes the port and
// opens it again after a backoff that doubles up to a limit. What happens goes to a listener:
// connect, disconnect (with the failure and the step it happened at), the inventory's start and
// end, every reply, read and tag event, and every failure met on the way.
//
//   struct Shelf : karvello::SessionListener {
//       void OnEvent(const karvello::Event& e) override { ... e.kind, e.tag.epc ... }
//       void OnDisconnect(const karvello::Disconnect& d) override { ... d.failure.Message() ... }
//   } shelf;
//   karvello::Session session({.path = [] { return std::string("/dev/ttyUSB0"); },
//                              .run_inventory = true}, shelf);
//   std::jthread worker([&](std::stop_token stop) { session.Run(stop); });
//
// A Session belongs to one thread, the one that calls Step() (or Run()); the listener is called
// on it. Wake(), state(), inventory_wanted() and the tag accessors may be called from any thread.
// Waits happen in poll() on the line and on the session's wake-up descriptor, with a deadline.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "karvello/reader.h"

namespace karvello {

enum class SessionState : std::uint8_t { Offline, Online, Inventory };

// The step of a reader's life at which it went offline.
enum class SessionStage : std::uint8_t {
    Open,    // the port could not be opened
    Check,   // the module did not answer the online check after the port was opened
    Start,   // the inventory start was not answered
    Line,    // the line hung up
    Closed,  // Close() (the caller's own end)
};

struct Disconnect {
    SessionStage stage = SessionStage::Closed;
    Failure failure{};
    std::string path;                      // the device it was (or was to be) on
    std::chrono::milliseconds retry_in{};  // until the next attempt; zero: at once
};

class SessionListener {
public:
    SessionListener() = default;
    SessionListener(const SessionListener&) = default;
    SessionListener& operator=(const SessionListener&) = default;
    virtual ~SessionListener() = default;

    // The port is open and the module answered the online check.
    virtual void OnConnect(Reader& /*reader*/) {}
    // Offline: after the departures of the tags present and with the port closed. Also for each
    // attempt that failed while offline.
    virtual void OnDisconnect(const Disconnect& /*why*/) {}
    // The inventory started, or ended for good (not a pause for WithReader), after the
    // departures.
    virtual void OnInventory(bool /*running*/) {}
    // A reply of the loop came, taken at `taken`, with the success status or another; its
    // reads and their events follow.
    virtual void OnReply(TimePoint /*taken*/) {}
    // Reads and tag events are given with the session's tag lock held: they must not call the
    // tag accessors (ForEachTag, tag_count).
    virtual void OnRead(const Read& /*read*/) {}
    virtual void OnEvent(const Event& /*event*/) {}
    // The replies one wake-up took have all been given, before the session waits again: the
    // point to hand on what they made, together.
    virtual void OnBatch() {}
    // Every failure met: an open refused, an online check or inventory start that failed, a
    // reply that did not come whole, the hang-up, a loop that went silent (Reason::Silent,
    // call "Session").
    virtual void OnFailure(const Failure& /*failure*/) {}
};

struct SessionOptions {
    // The device to open, asked at each attempt (a device may come back under another name).
    std::function<std::string()> path;
    ReaderOptions reader{};
    // How the port is opened; unset: Reader::Open(path, reader).
    std::function<Result<Reader>(const std::string& path, const ReaderOptions& options)> open{};
    // Between attempts to open while offline: the first wait, doubled after each failed
    // attempt up to the last. A lost line is opened again at once.
    std::chrono::milliseconds backoff_first{250};
    std::chrono::milliseconds backoff_max{8000};
    // A running loop that sends nothing for this long is started again; a module that does not
    // answer the start then goes offline.
    std::chrono::milliseconds loop_silence{3000};
    // After a collection the session waits this long before it looks at the line again (Wake()
    // and a hang-up still end the wait at once), so that one wake-up takes every reply of that
    // time. The windows of all sessions end on the same instants of the monotonic clock, which
    // lets the kernel wake them on one timer. Zero: a wake-up for each reply.
    std::chrono::milliseconds collect_window{0};
    // The most replies one Step() takes; the rest wait for the next.
    int replies_per_step = 256;
    // The inventory's mode, layout and tag tracker.
    InventoryOptions inventory{};
    // Run the inventory from the start.
    bool run_inventory = false;
};

class Session {
public:
    Session(SessionOptions options, SessionListener& listener)
        : options_(std::move(options)),
          listener_(listener),
          tracker_(options_.inventory.tracker, options_.inventory.clock),
          wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          want_inventory_(options_.run_inventory),
          backoff_(options_.backoff_first) {
        if (!options_.open) {
            options_.open = [](const std::string& path, const ReaderOptions& o) {
                return Reader::Open(path, o);
            };
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        Close();
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    // One turn of the life: opens the port when it is due, starts or ends the loop as wanted,
    // takes the replies the line holds and gives the departures that are due. Waits at most
    // `limit` for something to happen (a reply, a hang-up, Wake(), the next attempt to open).
    void Step(std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
        if (!reader_.is_open()) {
            const auto now = Clock::now();
            if (now >= next_attempt_) {
                Connect();
                return;
            }
            WaitWake(std::min<Clock::duration>(next_attempt_ - now, limit));
            return;
        }
        const bool want = want_inventory_;
        if (want && !stream_) {
            (void)StartLoop();
            return;
        }
        if (!want && stream_) StopLoop(false);
        if (stream_) {
            Collect(limit);
        } else {
            Idle(limit);
        }
    }

    // Turns until `stop` asks to end (which wakes the wait), then Close().
    void Run(const std::stop_token& stop) {
        const std::stop_callback wake(stop, [this] { Wake(); });
        while (!stop.stop_requested()) Step();
        Close();
    }

    // Ends a wait of Step() at once; from any thread.
    void Wake() noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    // Wants the inventory running or not; it stays wanted across reopenings. Online, the loop
    // starts or ends now: a start the module refuses fails (and the inventory is no longer
    // wanted), one it does not answer takes the session offline and fails.
    Result<void> SetInventory(bool on) {
        want_inventory_ = on;
        if (!reader_.is_open()) return {};
        if (on && !stream_) return StartLoop();
        if (!on && stream_) StopLoop(false);
        return {};
    }

    // Runs f(Reader&) with the loop paused (the tags stay) and started again afterwards, also
    // when f throws. Online only (reader() is not null).
    template <class F>
    std::invoke_result_t<F&, Reader&> WithReader(F&& f) {
        const bool resume = stream_.has_value();
        if (resume) StopLoop(true);
        const auto again = [&] {
            if (resume && reader_.is_open() && want_inventory_ && !stream_) (void)StartLoop();
        };
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, Reader&>>) {
                f(reader_);
                again();
            } else {
                auto out = f(reader_);
                again();
                return out;
            }
        } catch (...) {
            again();
            throw;
        }
    }

    // Ends the loop, gives the departures, closes the port: offline (stage Closed) until the
    // next Step() opens it again.
    void Close() {
        if (!reader_.is_open() && !stream_) return;
        GoOffline(SessionStage::Closed, Failure{Reason::Closed, kNoReply, 0, "Session::Close"});
    }

    Reader* reader() noexcept { return reader_.is_open() ? &reader_ : nullptr; }
    SessionState state() const noexcept { return state_; }
    bool inventory_wanted() const noexcept { return want_inventory_; }
    // The layout the inventory's replies are split with, as Reader::StartInventory picks it.
    Layout layout() const {
        if (options_.inventory.layout) return *options_.inventory.layout;
        const Layout record =
            options_.reader.layout ? *options_.reader.layout : *Layout::Parse("len pc epc");
        if ((options_.inventory.mode & 0x02) == 0) return record;
        return Layout::Parse("count " + record.ToString()).value_or(record);
    }
    // The tags present, from any thread; not from the listener's OnRead and OnEvent.
    void ForEachTag(FunctionRef<void(const TagView&)> f) const {
        const std::lock_guard lock(tags_mu_);
        Tracker().ForEach(f);
    }
    std::size_t tag_count() const {
        const std::lock_guard lock(tags_mu_);
        return Tracker().size();
    }
    // The point the tracker counts its windows and summaries from.
    TimePoint origin() const {
        const std::lock_guard lock(tags_mu_);
        return Tracker().origin();
    }

private:
    const TagTracker& Tracker() const { return stream_ ? stream_->tracker() : tracker_; }
    TagTracker& Tracker() { return stream_ ? stream_->tracker() : tracker_; }

    void Connect() {
        path_ = options_.path ? options_.path() : std::string();
        Result<Reader> opened = options_.open(path_, options_.reader);
        if (!opened) {
            Fail(opened.error());
            Retry(SessionStage::Open, opened.error());
            return;
        }
        reader_ = std::move(*opened);
        // A loop left running (by an earlier run, or before a hang-up) would answer the check
        // with its frames: end it first. On the plain channel what it sent meanwhile is
        // dropped; on the secure one every byte must pass the keystream.
        (void)reader_.StopOperation();
        if ((reader_.flag() & FLAG_SECURE) == 0) UhfClearBuffer(reader_.fd(), 0);
        if (Result<std::uint8_t> power = reader_.GetPower(); !power) {
            Fail(power.error());
            reader_.Close();
            Retry(SessionStage::Check, power.error());
            return;
        }
        backoff_ = options_.backoff_first;
        state_ = SessionState::Online;
        listener_.OnConnect(reader_);
    }

    // A failed attempt: offline, the next attempt after the backoff, which doubles.
    void Retry(SessionStage stage, const Failure& f) {
        const std::chrono::milliseconds wait = backoff_;
        backoff_ = std::min(backoff_ * 2, options_.backoff_max);
        next_attempt_ = Clock::now() + wait;
        state_ = SessionState::Offline;
        listener_.OnDisconnect(Disconnect{stage, f, path_, wait});
    }

    void GoOffline(SessionStage stage, const Failure& f) {
        if (stream_) {
            (void)stream_->Stop();
            Park();
        }
        reader_.Close();
        {
            const std::lock_guard lock(tags_mu_);
            tracker_.DepartAll(Clock::now(), Events());
        }
        state_ = SessionState::Offline;
        // A lost line is opened again at once; the backoff is for attempts that fail.
        next_attempt_ = Clock::now();
        listener_.OnDisconnect(Disconnect{stage, f, path_, {}});
    }

    Result<void> StartLoop() {
        Result<InventoryStream> started = reader_.StartInventory(options_.inventory);
        if (!started) {
            const Failure f = started.error();
            Fail(f);
            if (f.answered()) {
                // The module is there and refused: the inventory is no longer wanted (and ends
                // for good when it was a restart).
                want_inventory_ = false;
                if (state_ == SessionState::Inventory) EndInventory();
            } else {
                GoOffline(SessionStage::Start, f);
            }
            return f;
        }
        {
            const std::lock_guard lock(tags_mu_);
            started->tracker() = std::move(tracker_);
            stream_.emplace(std::move(*started));
        }
        last_reply_ = Clock::now();
        if (state_ != SessionState::Inventory) {
            state_ = SessionState::Inventory;
            listener_.OnInventory(true);
        }
        return {};
    }

    // The stream's tracker back into the session, the stream gone (its loop already ended).
    void Park() {
        const std::lock_guard lock(tags_mu_);
        tracker_ = std::move(stream_->tracker());
        stream_.reset();
    }

    // Ends the loop; a pause keeps the tags (the loop goes on right after it), an end gives
    // their departures.
    void StopLoop(bool pause) {
        (void)stream_->Stop();
        Park();
        if (!pause) EndInventory();
    }
    void EndInventory() {
        {
            const std::lock_guard lock(tags_mu_);
            tracker_.DepartAll(Clock::now(), Events());
        }
        state_ = SessionState::Online;
        listener_.OnInventory(false);
    }

    // No loop: wait for Wake() and notice a hang-up meanwhile.
    void Idle(std::chrono::milliseconds limit) {
        pollfd p[2] = {{reader_.fd(), 0, 0}, {wake_fd_, POLLIN, 0}};
        ::poll(p, 2, static_cast<int>(limit.count()));
        if ((p[1].revents & POLLIN) != 0) DrainWake();
        if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) LineLost("poll");
    }

    void Collect(std::chrono::milliseconds limit) {
        pollfd p[2] = {{reader_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Replies the library has read ahead are taken without waiting for the line. Departures
        // are due while the line is silent too: look at least four times a second.
        const bool held = LineHolds();
        int ready =
            ::poll(p, 2, held ? 0 : static_cast<int>(std::min<std::int64_t>(limit.count(), 250)));
        if (held) {
            p[0].revents |= POLLIN;
            ready = std::max(ready, 1);
        }
        bool woken = false;
        if (ready > 0 && (p[1].revents & POLLIN) != 0) {
            DrainWake();
            woken = true;
        }
        const bool hung = ready > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        int taken = 0;
        bool full = false;
        if (ready > 0 && (p[0].revents & POLLIN) != 0) {
            // A reply per call of the library while the line holds bytes; a reply of which
            // only a part has come is read whole by its call.
            for (;;) {
                if (taken == options_.replies_per_step) {
                    full = true;
                    break;
                }
                ++taken;
                if (!TakeReply(hung)) return;
                if (!LineHolds()) break;
            }
        }
        if (hung) {
            LineLost("poll");
            return;
        }
        {
            const std::lock_guard lock(tags_mu_);
            Tracker().Poll(Events());
        }
        listener_.OnBatch();
        if (Clock::now() - last_reply_ > options_.loop_silence) {
            // A running loop that sends nothing: the module may have been reset or hung. Start
            // the loop again; a module that does not answer that goes offline.
            Fail(Failure{Reason::Silent, kNoReply, 0, "Session",
                         "the running inventory loop sent nothing for too long"});
            StopLoop(true);
            (void)StartLoop();
            return;
        }
        if (taken > 0 && !woken && !full) Window();
    }

    // One reply; false when the line was lost (the session is offline then).
    bool TakeReply(bool hung) {
        Result<ByteView> reply = stream_->NextReply();
        if (reply || reply.error().answered()) {
            const TimePoint taken = Clock::now();
            last_reply_ = taken;
            listener_.OnReply(taken);
            if (reply) {
                const std::lock_guard lock(tags_mu_);
                TagTracker& tracker = stream_->tracker();
                stream_->layout().Split(*reply, [&](const Read& r) {
                    listener_.OnRead(r);
                    tracker.Add(r, taken, Events());
                });
            }
            return true;
        }
        Failure f = reply.error();
        if (hung) f.reason = Reason::Hangup;
        if (f.reason != Reason::Hangup) {
            Fail(f);
            return true;
        }
        Fail(f);
        GoOffline(SessionStage::Line, f);
        return false;
    }

    void LineLost(const char* call) {
        const Failure f{Reason::Hangup, kNoReply, 0, call};
        Fail(f);
        GoOffline(SessionStage::Line, f);
    }

    // The collection window, ending on the next multiple of its length on the monotonic clock.
    void Window() {
        if (options_.collect_window.count() <= 0) return;
        const std::chrono::nanoseconds window = options_.collect_window;
        const std::chrono::nanoseconds left = window - Clock::now().time_since_epoch() % window;
        const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
        pollfd q[2] = {{reader_.fd(), 0, 0}, {wake_fd_, POLLIN, 0}};
        ::ppoll(q, 2, &ts, nullptr);
    }

    // Bytes the next reply takes without waiting: those the library read ahead and those on
    // the line.
    bool LineHolds() const { return KarvelloBytesWaiting(reader_.fd()) > 0; }

    void WaitWake(Clock::duration d) {
        pollfd p{wake_fd_, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0))) > 0) DrainWake();
    }
    void DrainWake() noexcept {
        std::uint64_t n = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &n, sizeof n);
    }

    void Fail(const Failure& f) { listener_.OnFailure(f); }
    // The tracker's events to the listener.
    struct EventsTo {
        SessionListener* listener;
        void operator()(const Event& e) const { listener->OnEvent(e); }
    };
    EventsTo Events() noexcept { return EventsTo{&listener_}; }

    SessionOptions options_;
    SessionListener& listener_;
    Reader reader_;
    std::optional<InventoryStream> stream_;
    // The tags while no loop runs; a running stream holds them. Both under tags_mu_.
    TagTracker tracker_;
    mutable std::mutex tags_mu_;
    int wake_fd_ = -1;
    std::atomic<bool> want_inventory_{false};
    std::atomic<SessionState> state_{SessionState::Offline};
    std::string path_;
    std::chrono::milliseconds backoff_{};
    TimePoint next_attempt_{};
    TimePoint last_reply_{};
};

}  // namespace karvello
