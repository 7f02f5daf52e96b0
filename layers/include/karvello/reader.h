// The reader module in C++: a Reader that owns its port, one typed method per command, and
// module loops as streams that end the loop when they go out of scope.
//
//   auto reader = karvello::Reader::Open("/dev/ttyUSB0").value();   // throws on failure
//   if (auto power = reader.GetPower()) std::printf("power %u\n", *power);
//   else std::puts(power.error().Message().c_str());
//
//   auto inventory = reader.StartInventory({.tracker = {.absence = 2s}}).value();
//   while (running) {
//       inventory.NextEvents([](const karvello::Event& e) { ... e.kind, e.tag.epc ... });
//   }   // leaving the scope stops the module's loop
//
// Every method calls the C API function of Karvello_API2.h named in its comment, once, with the
// reader's descriptor, address and flag, and returns a Result (result.h): the value, or the
// Failure with the C API's reason, the status byte and the function's name. Bytes go in as
// std::span; data fields come back inline in a DataField (no heap). Nothing here allocates on
// the way to the C function and back, nor for a stream's replies, reads and events once its
// tags are known; opening, starting a stream and the methods that return tags (vectors) do.
//
// Data fields are the module's: methods hand them back unparsed, except the inventories, which
// split them into tags through the reader's record layout (ReaderOptions::layout, read.h).
//
//   struct Shelf : karvello::InventoryListener { void OnEvent(const karvello::Event&) override; };
//   auto running = reader.RunInventory(shelf).value();   // on a std::jthread of its own
//   running.Stop();                                      // from any thread
//
// A Reader is for one thread at a time; an InventoryThread collects on its own and stops from
// any. While one of its loops runs (a LoopStream, an InventoryStream or an InventoryThread),
// its other commands fail with Reason::Busy; streams hold a share of the port,
// so moving the Reader does not disturb them, and closing it ends them (Reason::Closed).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Karvello_API2.h"
#include "karvello/device.h"
#include "karvello/read.h"
#include "karvello/result.h"
#include "karvello/tag.h"
#include "karvello/tags.h"

namespace karvello {

// The largest data field a reply carries (1015 with the reader address).
inline constexpr std::size_t kMaxDataField = 1017;

// A reply's data field, held inline. Copies copy the bytes in use only.
class DataField {
public:
    DataField() noexcept {}  // NOLINT(modernize-use-equals-default): leaves the buffer unwritten
    DataField(const DataField& o) noexcept : length_(o.length_) {
        std::memcpy(bytes_.data(), o.bytes_.data(), size());
    }
    DataField& operator=(const DataField& o) noexcept {
        length_ = o.length_;
        std::memmove(bytes_.data(), o.bytes_.data(), size());
        return *this;
    }
    ~DataField() = default;

    ByteView bytes() const noexcept { return {bytes_.data(), size()}; }
    operator ByteView() const noexcept { return bytes(); }  // NOLINT(google-explicit-constructor)
    std::size_t size() const noexcept {
        return length_ <= 0 ? 0 : std::min(static_cast<std::size_t>(length_), kMaxDataField);
    }
    bool empty() const noexcept { return size() == 0; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + size(); }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
    std::vector<std::uint8_t> ToVector() const { return {begin(), end()}; }

    // The cells a C function fills.
    unsigned char* buffer() noexcept { return bytes_.data(); }
    int* length_cell() noexcept { return &length_; }

private:
    std::array<std::uint8_t, kMaxDataField> bytes_;
    int length_ = 0;
};

// Line speeds in bit/s (not B9600...: termios.h takes those names as macros).
enum class Speed : std::uint8_t { Bps9600 = 0, Bps19200 = 1, Bps57600 = 2, Bps115200 = 3 };
enum class Bank : std::uint8_t { Reserved = 0, Epc = 1, Tid = 2, User = 3 };

using ReaderAddress = std::array<std::uint8_t, 2>;
using Password = std::array<std::uint8_t, 4>;
using Uid = std::array<std::uint8_t, 8>;

struct SecureKeys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
};

struct ReaderOptions {
    Speed speed = Speed::Bps115200;
    // Put this reader address into every request (FLAG_ADDRESS).
    std::optional<ReaderAddress> address{};
    // Use the secure channel (FLAG_SECURE).
    bool secure = false;
    // Restart the process-wide keystreams from these at open (UhfInitSafeKey). The module must
    // restart its own from the same values.
    std::optional<SecureKeys> keys{};
    // How one tag's record looks in an inventory reply; a many-tag reply is a count byte and
    // such records. The module decides: the default, "len pc epc", is the virtual module's
    // (with its reporting on: "len pc epc rssi antenna").
    std::optional<Layout> layout{};
};

// The frequency plan's fields, sent as they are (UhfSetFrequency), in the order of the record
// GetFrequency answers.
//
// The module gives no units. ChannelsKHz() reads the fields as: the first channel at `start`
// MHz, then `channels` channels `spacing` x 100 kHz apart (`dec` not read). The karvello tool's
// frequency view and the service's LLRP hop table both read a plan this way.
struct FrequencyPlan {
    std::uint8_t mode = 0;
    std::uint8_t base = 0;
    std::array<std::uint8_t, 2> start{};
    std::uint8_t dec = 0;
    std::uint8_t channels = 0;
    std::uint8_t spacing = 0;
    std::uint8_t hop = 0;

    static constexpr std::size_t kRecordSize = 8;

    // The plan of a record's first 8 bytes; nothing when it is shorter.
    static std::optional<FrequencyPlan> Parse(ByteView record) {
        if (record.size() < kRecordSize) return std::nullopt;
        return FrequencyPlan{record[0], record[1], {record[2], record[3]}, record[4], record[5],
                             record[6], record[7]};
    }
    // `start` as a number, most significant byte first.
    std::uint16_t StartValue() const {
        return static_cast<std::uint16_t>(start[0] << 8 | start[1]);
    }
    // The channel frequencies in kHz, as the fields read (see above).
    std::vector<std::uint32_t> ChannelsKHz() const {
        std::vector<std::uint32_t> f;
        f.reserve(channels);
        for (std::uint32_t c = 0; c < channels; ++c)
            f.push_back(std::uint32_t{StartValue()} * 1000 + c * spacing * 100);
        return f;
    }
};

// One select rule (UhfAddSelect): tags whose `bank` bits from bit `pointer` match the first
// `bits` bits of `mask` (all of it when not given). The module interprets every field.
struct SelectRule {
    std::uint8_t type = 0;  // selType: the rule's slot
    Bank bank = Bank::Epc;
    std::uint16_t pointer = 32;
    ByteView mask{};  // at most 32 bytes
    std::optional<std::uint8_t> bits{};
    std::uint8_t target = 0;
    std::uint8_t action = 0;
    std::uint8_t truncate = 0;
    std::uint8_t flag_ab = 0;
};

// Words of one bank for the multi-tag bank reads.
struct BankRange {
    Bank bank = Bank::Epc;
    std::uint16_t word = 0;
    std::uint16_t count = 0;
};

namespace detail {

using CollectFn = int (*)(int, unsigned char*, int*, unsigned char*, unsigned char) noexcept;

// The stop's time limit: how long a secure stop drains at most.
inline constexpr std::chrono::milliseconds kStopLimit{1000};

// The port state a Reader shares with its streams.
struct Port {
    int fd = -1;
    ReaderAddress address{};
    unsigned char flag = 0;
    // The running loop's number; 0: none. Atomic: an inventory's own thread ends its loop
    // while the reader's thread may be refusing commands with Reason::Busy.
    std::atomic<std::uint64_t> loop = 0;
    std::uint64_t loops_started = 0;  // numbers the loops
    CollectFn collect = nullptr;      // the running loop's result function
    // The thread of a running InventoryThread, which Close() stops and joins first.
    std::jthread* background = nullptr;
    Layout record = Layout::Default();
    Layout counted = Layout::Default();
};

inline std::array<unsigned char, 2> Word(std::uint16_t w) noexcept {
    return {static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
}

// The shape of a C API function: whether it takes the reader address second (a request; a
// loop's result function does not) and whether it copies a data field (payload, length,
// status, flag last).
template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> {
    using Params = std::tuple<P...>;
    static constexpr std::size_t kArity = sizeof...(P);
};
template <auto Fn, std::size_t I>
using Param = std::tuple_element_t<I, typename Signature<decltype(Fn)>::Params>;
template <auto Fn>
inline constexpr std::size_t kArity = Signature<decltype(Fn)>::kArity;
template <auto Fn>
inline constexpr bool kTakesAddress = std::is_same_v<Param<Fn, 1>, const unsigned char*>;
template <auto Fn>
constexpr bool CopiesData() {
    if constexpr (kArity<Fn> >= 5) {
        return std::is_same_v<Param<Fn, kArity<Fn> - 3>, int*>;
    } else {
        return false;
    }
}
template <auto Fn>
inline constexpr bool kCopiesData = CopiesData<Fn>();
// What a method calling Fn returns.
template <auto Fn>
using ResultOf = std::conditional_t<kCopiesData<Fn>, Result<DataField>, Result<void>>;

// Ends the module's loop. The plain stop drains what the module still sends up to its answer.
// The secure stop is one exchange: when a loop reply comes before the stop's answer, the replies
// still on their way are taken through the keystream (so that both sides stay in step) until
// the stop's answer, which no collector accepts, or silence, for at most the stop's own time
// limit, as the plain stop does. A module that keeps its loop going past that is left to it.
inline Result<void> StopLoop(Port& p) noexcept {
    const CollectFn collect = p.collect;
    p.loop = 0;
    p.collect = nullptr;
    unsigned char status = kNoReply;
    if (UhfStopOperation(p.fd, p.address.data(), &status, p.flag) == 1) return {};
    const Failure f = Failure::Last(status, "UhfStopOperation");
    if ((p.flag & FLAG_SECURE) == 0 || f.reason != Reason::WrongCode || collect == nullptr)
        return f;
    DataField scratch;
    const auto until = std::chrono::steady_clock::now() + kStopLimit;
    while (std::chrono::steady_clock::now() < until) {
        unsigned char s = kNoReply;
        if (collect(p.fd, scratch.buffer(), scratch.length_cell(), &s, p.flag) == 0 &&
            s == kNoReply) {
            break;
        }
    }
    return {};
}

}  // namespace detail

// A running module loop: one reply per Next(), until Stop() or the end of the stream's life,
// which sends the stop (UhfStopOperation).
class LoopStream {
public:
    LoopStream() = default;
    LoopStream(LoopStream&& o) noexcept { *this = std::move(o); }
    LoopStream& operator=(LoopStream&& o) noexcept {
        if (this != &o) {
            (void)Stop();
            port_ = std::move(o.port_);
            collect_ = o.collect_;
            name_ = o.name_;
            loop_ = o.loop_;
            reply_ = o.reply_;
            status_ = o.status_;
            replies_ = o.replies_;
            o.loop_ = 0;
        }
        return *this;
    }
    LoopStream(const LoopStream&) = delete;
    LoopStream& operator=(const LoopStream&) = delete;
    ~LoopStream() { (void)Stop(); }

    // Waits for the loop's next reply and returns its data field, valid until the next call.
    // A reply with a status that is not the success status fails with Reason::Status; its data
    // field is still in reply(). After the loop has ended: Reason::Stopped, or Reason::Closed
    // when the reader was closed.
    Result<ByteView> Next() noexcept {
        if (port_ == nullptr || port_->fd < 0) [[unlikely]] {
            return Failure{Reason::Closed, kNoReply, 0, name_};
        }
        if (!running()) [[unlikely]]
            return Failure{Reason::Stopped, kNoReply, 0, name_};
        unsigned char status = kNoReply;
        const int ok =
            collect_(port_->fd, reply_.buffer(), reply_.length_cell(), &status, port_->flag);
        status_ = status;
        if (ok == 1) {
            ++replies_;
            return reply_.bytes();
        }
        const Failure f = Failure::Last(status, name_);
        if (f.reason == Reason::Status) ++replies_;
        return f;
    }

    // Ends the loop: the stop request, and what the module still sends drained. Later calls,
    // and calls after the reader ended the loop, do nothing and succeed.
    Result<void> Stop() noexcept {
        if (!running()) return {};
        loop_ = 0;
        return detail::StopLoop(*port_);
    }

    // Whether the loop runs: started by this stream, neither stopped nor closed since.
    bool running() const noexcept {
        return loop_ != 0 && port_ != nullptr && port_->fd >= 0 && port_->loop == loop_;
    }
    const DataField& reply() const noexcept { return reply_; }
    // The status byte of the last reply (kNoReply when none came).
    std::uint8_t status() const noexcept { return status_; }
    // Replies taken, with any status.
    std::uint64_t replies() const noexcept { return replies_; }

private:
    friend class Reader;
    LoopStream(std::shared_ptr<detail::Port> port, detail::CollectFn collect, const char* name)
        : port_(std::move(port)), collect_(collect), name_(name), loop_(port_->loop) {}

    std::shared_ptr<detail::Port> port_;
    detail::CollectFn collect_ = nullptr;
    const char* name_ = nullptr;
    std::uint64_t loop_ = 0;  // the number of the loop this stream started; 0: none
    DataField reply_;
    std::uint8_t status_ = kNoReply;
    std::uint64_t replies_ = 0;
};

struct InventoryOptions {
    // The loop's mode byte (UhfStartInventoryLoop). The module decides what it means; the
    // virtual module: 0x01 one tag a reply, 0x03 many tags a reply.
    std::uint8_t mode = 0x01;
    // The layout of a whole reply. Default: the reader's record layout, with a count byte first
    // when mode bit 1 (many tags) is set.
    std::optional<Layout> layout{};
    // Arrive, depart, summary and report events of NextEvents.
    TrackerOptions tracker{};
    TagTracker::ClockFn clock = &Clock::now;
};

// A running inventory loop: each Next() takes one reply and hands over the reads in it, or,
// through NextEvents(), what the tag tracker makes of them. The loop ends with Stop() or when
// the stream goes out of scope.
class InventoryStream {
public:
    InventoryStream() = default;

    // One reply: its reads, in order, to `sink`; returns how many. Spans in a read are valid
    // during the call. A reply whose status is not the success status (the virtual module's
    // "no tag") carries no reads: 0. Fails when no reply came.
    Result<std::size_t> Next(ReadSink sink) {
        Result<ByteView> reply = loop_.Next();
        if (!reply) {
            if (reply.error().answered()) return std::size_t{0};
            return reply.error();
        }
        return layout_.Split(*reply, sink);
    }

    // One reply through the tag tracker: the events its reads cause, then the departures and
    // summaries that are due, to `sink`; returns how many events. When no reply came, the
    // events that are due are still given before the failure is returned, so tags depart while
    // the line is silent. Spans in an event are valid during the call.
    Result<std::size_t> NextEvents(EventSink sink) {
        return NextEvents(sink, [](const Read&) {});
    }
    // The same, with each read given to `reads` before the events it causes.
    Result<std::size_t> NextEvents(EventSink sink, ReadSink reads) {
        std::size_t events = 0;
        auto counted = [&](const Event& e) {
            ++events;
            sink(e);
        };
        Result<ByteView> reply = loop_.Next();
        if (reply) {
            layout_.Split(*reply, [&](const Read& r) {
                reads(r);
                tracker_.Add(r, counted);
            });
        }
        tracker_.Poll(counted);
        if (!reply && !reply.error().answered()) return reply.error();
        return events;
    }

    // One reply's data field as it came (see LoopStream::Next).
    Result<ByteView> NextReply() noexcept { return loop_.Next(); }

    Result<void> Stop() noexcept { return loop_.Stop(); }
    bool running() const noexcept { return loop_.running(); }
    std::uint8_t last_status() const noexcept { return loop_.status(); }
    std::uint64_t replies() const noexcept { return loop_.replies(); }
    const Layout& layout() const noexcept { return layout_; }
    TagTracker& tracker() noexcept { return tracker_; }
    const TagTracker& tracker() const noexcept { return tracker_; }

private:
    friend class Reader;
    InventoryStream(LoopStream loop, Layout layout, TagTracker tracker)
        : loop_(std::move(loop)), layout_(layout), tracker_(std::move(tracker)) {}

    LoopStream loop_;
    Layout layout_ = Layout::Default();
    TagTracker tracker_;
};

// What an inventory on a thread of its own (Reader::RunInventory) delivers, on that thread, one
// call at a time. Override the methods wanted. A method may call InventoryThread::Stop() (the
// inventory then ends after it returns) but no method of the reader. Spans in a read or an
// event are valid during the call.
class InventoryListener {
public:
    // How an inventory ended.
    enum class Ending : std::uint8_t {
        Stopped,  // Stop(), a stop token, the InventoryThread's end, or the reader's Close()
        Failed,   // the line failed for good (hung up, or the port was closed): `failure`
        Threw,    // a listener method threw: `exception`
    };
    struct End {
        Ending how = Ending::Stopped;
        Failure failure{};
        std::exception_ptr exception{};
    };

    InventoryListener() = default;
    InventoryListener(const InventoryListener&) = default;
    InventoryListener& operator=(const InventoryListener&) = default;
    virtual ~InventoryListener() = default;

    // Every read, in order, before the events it causes.
    virtual void OnRead(const Read& /*read*/) {}
    // Arrivals, departures, summaries and reports; the inventory ends with the departures of
    // the tags still present.
    virtual void OnEvent(const Event& /*event*/) {}
    // A reply that did not come (silence, a garbled or corrupt one): the inventory goes on.
    virtual void OnError(const Failure& /*failure*/) {}
    // Last, once, after the module's loop is stopped and the departures are given.
    virtual void OnStopped(const End& /*end*/) {}
};

// An inventory on a std::jthread of its own: the module's inventory loop, its replies split into
// reads and fed to a tag tracker, reads and events handed to a listener. Started by
// Reader::RunInventory; it ends with Stop() from any thread, with a request through its stop
// token, with the reader's Close(), or when it goes out of scope. Its end stops the module's
// loop, gives the departures of the tags still present and calls OnStopped. While it runs, the
// reader's commands fail with Reason::Busy.
class InventoryThread {
public:
    InventoryThread() = default;
    InventoryThread(InventoryThread&&) noexcept = default;
    InventoryThread& operator=(InventoryThread&& o) noexcept {
        if (this != &o) {
            Stop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    InventoryThread(const InventoryThread&) = delete;
    InventoryThread& operator=(const InventoryThread&) = delete;
    // Stops and waits, as Stop(); not to be destroyed from its own listener.
    ~InventoryThread() { Stop(); }

    // Asks the inventory to end and, unless called from its own listener, waits until it has:
    // the loop stopped, the departures given, OnStopped returned. The wait includes the reply
    // the thread is waiting for (at most the loop's time limit when the module is silent).
    void Stop() noexcept {
        if (state_ == nullptr || !state_->thread.joinable()) return;
        state_->thread.request_stop();
        if (state_->thread.get_id() != std::this_thread::get_id()) state_->thread.join();
    }
    // Waits until the inventory has ended, at most `timeout`; whether it has.
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
        if (state_ == nullptr) return true;
        std::unique_lock lock(state_->mutex);
        return state_->done.wait_for(lock, timeout, [&] { return state_->ended; });
    }
    bool running() const {
        if (state_ == nullptr) return false;
        const std::lock_guard lock(state_->mutex);
        return !state_->ended;
    }
    // Another thread can end the inventory through this, without the InventoryThread.
    std::stop_source stop_source() noexcept {
        return state_ != nullptr ? state_->thread.get_stop_source()
                                 : std::stop_source(std::nostopstate);
    }
    // How it ended, once it has (!running()); Stopped for one that never ran.
    const InventoryListener::End& end() const noexcept {
        static const InventoryListener::End kNever{};
        return state_ != nullptr ? state_->end : kNever;
    }

private:
    friend class Reader;

    // What the thread works on, in one place that does not move while it runs.
    struct State {
        State(std::shared_ptr<detail::Port> p, InventoryStream s, InventoryListener& l,
              std::unique_ptr<InventoryListener> o, TagTracker::ClockFn c)
            : port(std::move(p)),
              stream(std::move(s)),
              listener(l),
              owned(std::move(o)),
              clock(std::move(c)) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            if (thread.joinable()) {
                thread.request_stop();
                thread.join();
            }
            if (port->background == &thread) port->background = nullptr;
        }

        std::shared_ptr<detail::Port> port;
        InventoryStream stream;
        InventoryListener& listener;
        std::unique_ptr<InventoryListener> owned;  // the callback form's listener
        TagTracker::ClockFn clock;
        InventoryListener::End end{};
        mutable std::mutex mutex;
        std::condition_variable done;
        bool ended = false;
        std::jthread thread;  // last: started when the rest is in place
    };

    // Failures after which no reply will come.
    static bool Final(const Failure& f) noexcept {
        return f.reason == Reason::Hangup || f.reason == Reason::Argument ||
               f.reason == Reason::Closed || f.reason == Reason::Stopped;
    }

    static void Run(const std::stop_token& token, State& s) {
        InventoryListener& l = s.listener;
        auto event = [&l](const Event& e) { l.OnEvent(e); };
        auto read = [&l](const Read& r) { l.OnRead(r); };
        try {
            while (!token.stop_requested()) {
                Result<std::size_t> n = s.stream.NextEvents(event, read);
                if (n) continue;
                if (Final(n.error())) {
                    s.end = {InventoryListener::Ending::Failed, n.error(), nullptr};
                    break;
                }
                l.OnError(n.error());
            }
        } catch (...) {
            s.end = {InventoryListener::Ending::Threw, Failure{}, std::current_exception()};
        }
        (void)s.stream.Stop();
        try {
            s.stream.tracker().DepartAll(s.clock(), event);
        } catch (...) {
            if (s.end.how != InventoryListener::Ending::Threw) {
                s.end = {InventoryListener::Ending::Threw, Failure{}, std::current_exception()};
            }
        }
        try {
            l.OnStopped(s.end);
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to tell it to
        }
        {
            const std::lock_guard lock(s.mutex);
            s.ended = true;
        }
        s.done.notify_all();
    }

    explicit InventoryThread(std::unique_ptr<State> state) : state_(std::move(state)) {
        State& s = *state_;
        s.port->background = &s.thread;
        s.thread = std::jthread([&s](const std::stop_token& token) { Run(token, s); });
    }

    std::unique_ptr<State> state_;
};

class Reader {
public:
    // A closed reader: every command fails with Reason::Closed.
    Reader() = default;
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&& o) noexcept {
        if (this != &o) {
            Close();
            port_ = std::move(o.port_);
        }
        return *this;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { Close(); }

    // Opens the serial port (UhfOpenPort), raw 8N1 at the speed given. A path that is no
    // serial port or terminal (a regular file, /dev/null) is refused unopened
    // (Reason::NotSerial), and so is a port whose line settings cannot be applied
    // (Reason::Open, closed again).
    static Result<Reader> Open(const char* path, const ReaderOptions& options = {}) {
        Result<Reader> r;
        if (const char* why = NotSerialDevice(path)) {
            r.Fail(Failure{Reason::NotSerial, kNoReply, 0, "Reader::Open", why});
            return r;
        }
        int fd = -1;
        if (UhfOpenPort(&fd, path, static_cast<unsigned char>(options.speed)) != 1) {
            r.Fail(Failure::Last(kNoReply, "UhfOpenPort"));
            return r;
        }
        if (KarvelloLastError() != KARVELLO_OK) {
            r.Fail(Failure::Last(kNoReply, "UhfOpenPort"));
            UhfClosePort(fd);
            return r;
        }
        r.slot() = Adopt(fd, options);
        return r;
    }
    static Result<Reader> Open(const std::string& path, const ReaderOptions& options = {}) {
        return Open(path.c_str(), options);
    }
    // Takes over a descriptor opened elsewhere; the Reader closes it.
    static Reader Adopt(int fd, const ReaderOptions& options = {}) {
        Reader reader;
        auto p = std::make_shared<detail::Port>();
        p->fd = fd;
        if (options.address) {
            p->address = *options.address;
            p->flag |= FLAG_ADDRESS;
        }
        if (options.secure) p->flag |= FLAG_SECURE;
        if (options.keys) LoadKeys(options.keys->key, options.keys->iv);
        p->record = options.layout ? *options.layout : *Layout::Parse("len pc epc");
        // A many-tag reply: a count byte, then records. A record layout that takes the rest of
        // the field cannot be counted; such replies then come as raw reads.
        p->counted = Layout::Parse("count " + p->record.ToString()).value_or(p->record);
        reader.port_ = std::move(p);
        return reader;
    }

    // Ends a running loop (an InventoryThread's: stopped and joined, unless called from its
    // listener), then closes the port (UhfClosePort). Streams of this reader fail with
    // Reason::Closed from then on.
    void Close() noexcept {
        if (port_ == nullptr || port_->fd < 0) return;
        std::jthread* background = port_->background;
        if (background != nullptr && background->joinable() &&
            background->get_id() != std::this_thread::get_id()) {
            background->request_stop();
            background->join();
        }
        if (port_->loop != 0) (void)detail::StopLoop(*port_);
        UhfClosePort(port_->fd);
        port_->fd = -1;
        port_.reset();
    }
    // Gives the descriptor up without closing it (the reader is closed afterwards): the
    // counterpart of Adopt, for a descriptor its owner keeps. -1 when a loop still runs (end it
    // first) or the reader is closed.
    int Release() noexcept {
        if (port_ == nullptr || port_->fd < 0 || port_->loop != 0) return -1;
        const int fd = port_->fd;
        port_->fd = -1;
        port_.reset();
        return fd;
    }
    bool is_open() const noexcept { return port_ != nullptr && port_->fd >= 0; }
    int fd() const noexcept { return port_ != nullptr ? port_->fd : -1; }
    unsigned char flag() const noexcept { return port_ != nullptr ? port_->flag : 0; }
    // The reader address the requests carry (with FLAG_ADDRESS in flag()); null when closed.
    const unsigned char* address() const noexcept {
        return port_ != nullptr ? port_->address.data() : nullptr;
    }
    const Layout& record_layout() const noexcept { return port_->record; }

    // Restarts the process-wide secure keystreams (UhfInitSafeKey).
    static void LoadKeys(std::span<const std::uint8_t, 16> key,
                         std::span<const std::uint8_t, 16> iv) noexcept {
        UhfInitSafeKey(key.data(), iv.data());
    }

    // Any function of the C API, called with the reader's descriptor, address (when it takes
    // one) and flag around the arguments given; for the commands without a method here.
    //   reader.Call<&UhfHopTest>();
    //   reader.Call<&Hf15693ReadOneBlockOnceWithUID>(block, uid.data());
    // Returns Result<DataField> for functions that copy a data field, else Result<void>.
    template <auto Fn, class... A>
    detail::ResultOf<Fn> Call(A... args) noexcept {
        return Invoke<Fn>(nullptr, args...);
    }

    // ---- Identity, output power, frequency ------------------------------------------------

    Result<DataField> OnlineRequest() noexcept {  // UhfOnlineRequest
        return Invoke<&UhfOnlineRequest>("UhfOnlineRequest");
    }
    Result<std::uint8_t> GetPower() noexcept {  // UhfGetPower
        return Byte<&UhfGetPower>("UhfGetPower");
    }
    Result<void> SetPower(std::uint8_t power) noexcept {  // UhfSetPower
        return Invoke<&UhfSetPower>("UhfSetPower", power);
    }
    // The plan as the module sends it, unparsed.
    Result<DataField> GetFrequency() noexcept {  // UhfGetFrequency
        return Invoke<&UhfGetFrequency>("UhfGetFrequency");
    }
    Result<void> SetFrequency(const FrequencyPlan& f) noexcept {  // UhfSetFrequency
        return Invoke<&UhfSetFrequency>("UhfSetFrequency", f.mode, f.base, f.start.data(), f.dec,
                                        f.channels, f.spacing, f.hop);
    }
    Result<DataField> GetRlmInfo() noexcept {  // UhfGetRlmInfo
        return Invoke<&UhfGetRlmInfo>("UhfGetRlmInfo");
    }

    // ---- Registers, antenna, reader state -------------------------------------------------

    Result<DataField> GetRegisters(std::uint16_t first, std::uint16_t count) noexcept {
        const auto a = detail::Word(first);  // UhfGetRegister
        const auto n = detail::Word(count);
        return Invoke<&UhfGetRegister>("UhfGetRegister", a.data(), n.data());
    }
    // At most 255 bytes.
    Result<void> SetRegisters(std::uint16_t first, ByteView values) noexcept {
        if (values.size() > 255) return Refuse("UhfSetRegister");  // UhfSetRegister
        const auto a = detail::Word(first);
        const auto n = detail::Word(static_cast<std::uint16_t>(values.size()));
        return Invoke<&UhfSetRegister>("UhfSetRegister", a.data(), n.data(), values.data());
    }
    Result<void> SaveRegisters() noexcept {  // UhfSaveRegister
        return Invoke<&UhfSaveRegister>("UhfSaveRegister");
    }
    Result<void> ResetRegisters() noexcept {  // UhfResetRegister
        return Invoke<&UhfResetRegister>("UhfResetRegister");
    }
    Result<void> EnterSleep() noexcept {  // UhfEnterSleepMode
        return Invoke<&UhfEnterSleepMode>("UhfEnterSleepMode");
    }
    // Ends whatever loop the module runs (UhfStopOperation), also one this reader did not start.
    Result<void> StopOperation() noexcept {
        if (!is_open()) return Failure{Reason::Closed, kNoReply, 0, "UhfStopOperation"};
        return detail::StopLoop(*port_);
    }
    // The module's RN32 for FactoryReset (UhfRequstFactoryReset).
    Result<std::array<std::uint8_t, 4>> RequestFactoryReset() noexcept {
        Result<std::array<std::uint8_t, 4>> r;
        Result<DataField> d = Invoke<&UhfRequstFactoryReset>("UhfRequstFactoryReset");
        if (!d) {
            r.Fail(d.error());
        } else if (d->size() < 4) {
            r.Fail(Failure{Reason::Status, 0, 0, "UhfRequstFactoryReset"});
        } else {
            std::memcpy(r.slot().data(), d->data(), 4);
        }
        return r;
    }
    Result<void> FactoryReset(std::span<const std::uint8_t, 4> rn32) noexcept {
        return Invoke<&UhfFactoryReset>("UhfFactoryReset", rn32.data());  // UhfFactoryReset
    }
    Result<std::uint8_t> CheckAntenna() noexcept {  // UhfAntCheck
        return Byte<&UhfAntCheck>("UhfAntCheck");
    }
    Result<void> SetAntenna(std::uint8_t antenna) noexcept {  // UhfAntSet
        return Invoke<&UhfAntSet>("UhfAntSet", antenna);
    }
    Result<void> SetAmplifier(std::uint8_t amp) noexcept {  // UhfAmplifier
        return Invoke<&UhfAmplifier>("UhfAmplifier", amp);
    }

    // ---- UHF select and inventory ---------------------------------------------------------

    Result<void> AddSelect(const SelectRule& rule) noexcept {  // UhfAddSelect
        SELECT s{};
        const std::size_t bits = rule.bits ? *rule.bits : rule.mask.size() * 8;
        if (rule.mask.size() > sizeof s.mask || bits > 255 || (bits + 7) / 8 > rule.mask.size()) {
            return Refuse("UhfAddSelect");
        }
        s.bank = static_cast<std::uint8_t>(rule.bank);
        s.target_res = rule.target;
        s.action = rule.action;
        s.ptr = rule.pointer;
        s.len = static_cast<std::uint8_t>(bits);
        if (!rule.mask.empty()) std::memcpy(s.mask, rule.mask.data(), rule.mask.size());
        s.truncat_match = rule.truncate;
        s.flagAB = rule.flag_ab;
        return Invoke<&UhfAddSelect>("UhfAddSelect", s, rule.type);
    }
    Result<void> DeleteSelect(std::uint8_t type) noexcept {  // UhfDeleteSelect
        return Invoke<&UhfDeleteSelect>("UhfDeleteSelect", type);
    }
    // One tag (UhfInventorySingleTagOnce), through the record layout.
    Result<std::vector<Tag>> InventoryOne() {
        return Tags(Invoke<&UhfInventorySingleTagOnce>("UhfInventorySingleTagOnce"), false);
    }
    // The tags in the field (UhfInventoryMultiTagsOnce): a count byte, then records.
    Result<std::vector<Tag>> InventoryMany() {
        return Tags(Invoke<&UhfInventoryMultiTagsOnce>("UhfInventoryMultiTagsOnce"), true);
    }
    // Starts the module's inventory loop (UhfStartInventoryLoop) and returns its stream, which
    // collects with UhfGetResultFromInventoryLoop and stops the loop when it ends.
    Result<InventoryStream> StartInventory(InventoryOptions options = {}) {
        Result<InventoryStream> r;
        Result<LoopStream> loop = Loop<&UhfStartInventoryLoop, &UhfGetResultFromInventoryLoop>(
            "UhfStartInventoryLoop", "UhfGetResultFromInventoryLoop", options.mode);
        if (!loop) {
            r.Fail(loop.error());
            return r;
        }
        const bool many = (options.mode & 0x02) != 0;
        Layout layout = options.layout ? *options.layout : (many ? port_->counted : port_->record);
        r.slot() = InventoryStream(std::move(*loop), layout,
                                   TagTracker(options.tracker, std::move(options.clock)));
        return r;
    }

    // The inventory on a thread of its own (InventoryThread), delivering to `listener`, which
    // must outlive it.
    Result<InventoryThread> RunInventory(InventoryListener& listener,
                                         InventoryOptions options = {}) {
        return Run(listener, nullptr, std::move(options));
    }
    // The same with a callback for the events only (failures that end it: end()).
    Result<InventoryThread> RunInventory(std::function<void(const Event&)> on_event,
                                         InventoryOptions options = {}) {
        struct Callback : InventoryListener {
            explicit Callback(std::function<void(const Event&)> f) : fn(std::move(f)) {}
            void OnEvent(const Event& e) override { fn(e); }
            std::function<void(const Event&)> fn;
        };
        auto owned = std::make_unique<Callback>(std::move(on_event));
        InventoryListener& listener = *owned;
        return Run(listener, std::move(owned), std::move(options));
    }

    // Any loop: runs Start with the arguments given (the reader's descriptor, address and flag
    // added) and returns the stream that collects with Collect.
    //   auto reads = reader.StartLoop<&UhfStartReadLoopWithoutEpc, &UhfGetResultFromReadLoop>(
    //       bank, ptr.data(), cnt.data());
    template <auto Start, auto Collect, class... A>
    Result<LoopStream> StartLoop(A... args) {
        return Loop<Start, Collect>(nullptr, nullptr, args...);
    }

    // ---- UHF tag memory, lock, kill -------------------------------------------------------
    // With an EPC (or PC + EPC) the WithEpc form acts on that tag; without, on the tag the
    // module picks. The data field (the words read, or the module's answer) comes back as is.

    Result<DataField> ReadMemory(Bank bank, std::uint16_t word, std::uint16_t count,
                                 ByteView epc = {}) noexcept {
        const auto p = detail::Word(word);
        const auto c = detail::Word(count);
        const auto b = static_cast<unsigned char>(bank);
        if (epc.empty()) {
            return Invoke<&UhfReadOnceWithoutEpc>("UhfReadOnceWithoutEpc", b, p.data(), c.data());
        }
        return Invoke<&UhfReadOnceWithEpc>("UhfReadOnceWithEpc", b, p.data(), c.data(), epc.data(),
                                           Length(epc));
    }
    // Whole words: data holds an even number of bytes.
    Result<DataField> WriteMemory(Bank bank, std::uint16_t word, ByteView data,
                                  ByteView epc = {}) noexcept {
        if (data.size() % 2 != 0 || data.size() / 2 > 0xFFFF) {
            return Refuse(epc.empty() ? "UhfWriteOnceWithoutEpc" : "UhfWriteOnceWithEpc");
        }
        const auto p = detail::Word(word);
        const auto c = detail::Word(static_cast<std::uint16_t>(data.size() / 2));
        const auto b = static_cast<unsigned char>(bank);
        if (epc.empty()) {
            return Invoke<&UhfWriteOnceWithoutEpc>("UhfWriteOnceWithoutEpc", b, p.data(), c.data(),
                                                   data.data());
        }
        return Invoke<&UhfWriteOnceWithEpc>("UhfWriteOnceWithEpc", b, p.data(), c.data(),
                                            data.data(), epc.data(), Length(epc));
    }
    // Gives a tag a new EPC (the tag with EPC `target`, or the one the module picks): the PC
    // word's length bits set to the new EPC's words, its other bits (UMI, XI, the ISO toggle
    // and AFI) kept as the tag has them; PC and EPC written together from word 1; then read
    // back from the tag under its new EPC and compared. Returns the PC word written. An EPC
    // of an odd byte count, none, or more than 31 words (62 bytes) is refused (Reason::Argument);
    // other bytes read back fail with Reason::Verify.
    Result<std::uint16_t> WriteEpc(ByteView epc, ByteView target = {}) noexcept {
        Result<std::uint16_t> r;
        if (epc.empty() || epc.size() % 2 != 0 || epc.size() > 62) {
            r.Fail(Refuse("Reader::WriteEpc"));
            return r;
        }
        const Result<DataField> old = ReadMemory(Bank::Epc, 1, 1, target);
        if (!old || old->size() < 2) {
            r.Fail(old ? Failure{Reason::Verify, kNoReply, 0, "Reader::WriteEpc"} : old.error());
            return r;
        }
        const auto words = static_cast<std::uint16_t>(epc.size() / 2);
        const auto pc = static_cast<std::uint16_t>(((*old)[0] << 8 | (*old)[1]) & 0x07FF) |
                        static_cast<std::uint16_t>(words << 11);
        std::array<std::uint8_t, 64> bank{};
        bank[0] = static_cast<std::uint8_t>(pc >> 8);
        bank[1] = static_cast<std::uint8_t>(pc);
        std::memcpy(bank.data() + 2, epc.data(), epc.size());
        const ByteView written(bank.data(), 2 + epc.size());
        if (Result<DataField> w = WriteMemory(Bank::Epc, 1, written, target); !w) {
            r.Fail(w.error());
            return r;
        }
        const Result<DataField> back =
            ReadMemory(Bank::Epc, 1, static_cast<std::uint16_t>(1 + words), epc);
        if (!back) {
            r.Fail(back.error());
        } else if (back->size() != written.size() ||
                   std::memcmp(back->data(), written.data(), written.size()) != 0) {
            r.Fail(Failure{Reason::Verify, kNoReply, 0, "Reader::WriteEpc"});
        } else {
            r.slot() = pc;
        }
        return r;
    }
    Result<DataField> EraseMemory(Bank bank, std::uint16_t word, std::uint16_t count,
                                  ByteView epc = {}) noexcept {
        const auto p = detail::Word(word);
        const auto c = detail::Word(count);
        const auto b = static_cast<unsigned char>(bank);
        if (epc.empty()) {
            return Invoke<&UhfEraseOnceWithoutEpc>("UhfEraseOnceWithoutEpc", b, p.data(), c.data());
        }
        return Invoke<&UhfEraseOnceWithEpc>("UhfEraseOnceWithEpc", b, p.data(), c.data(),
                                            epc.data(), Length(epc));
    }
    // config: the module's lock configuration byte (the virtual module: 0 unlock,
    // 1 permanently unlocked, 2 lock, 3 permanently locked).
    Result<DataField> Lock(Bank bank, std::uint8_t config, ByteView epc = {}) noexcept {
        const auto b = static_cast<unsigned char>(bank);
        if (epc.empty()) return Invoke<&UhfLockOnceWithoutEpc>("UhfLockOnceWithoutEpc", b, config);
        return Invoke<&UhfLockOnceWithEpc>("UhfLockOnceWithEpc", b, config, epc.data(),
                                           Length(epc));
    }
    Result<DataField> Kill(ByteView epc = {}) noexcept {
        if (epc.empty()) return Invoke<&UhfKillOnceWithoutEpc>("UhfKillOnceWithoutEpc");
        return Invoke<&UhfKillOnceWithEpc>("UhfKillOnceWithEpc", epc.data(), Length(epc));
    }
    // Words of one or two banks from every tag (UhfReadMultiTags...Once); see ParseBankReads.
    Result<DataField> ReadMultiTags(const BankRange& first,
                                    std::optional<BankRange> second = {}) noexcept {
        const auto p1 = detail::Word(first.word);
        const auto c1 = detail::Word(first.count);
        const auto b1 = static_cast<unsigned char>(first.bank);
        if (!second) {
            return Invoke<&UhfReadMultiTagsOneBankOnce>("UhfReadMultiTagsOneBankOnce", b1,
                                                        p1.data(), c1.data());
        }
        const auto p2 = detail::Word(second->word);
        const auto c2 = detail::Word(second->count);
        return Invoke<&UhfReadMultiTagsTwoBankOnce>(
            "UhfReadMultiTagsTwoBankOnce", b1, p1.data(), c1.data(),
            static_cast<unsigned char>(second->bank), p2.data(), c2.data());
    }
    Result<DataField> SuperRead(std::uint16_t word, std::uint16_t count) noexcept {
        const auto p = detail::Word(word);  // UhfSuperReadOnce
        const auto c = detail::Word(count);
        return Invoke<&UhfSuperReadOnce>("UhfSuperReadOnce", p.data(), c.data());
    }
    // Whole words: data holds an even number of bytes.
    Result<DataField> SuperWrite(std::uint16_t word, ByteView data) noexcept {
        if (data.size() % 2 != 0 || data.size() / 2 > 0xFFFF) return Refuse("UhfSuperWriteOnce");
        const auto p = detail::Word(word);
        const auto c = detail::Word(static_cast<std::uint16_t>(data.size() / 2));
        return Invoke<&UhfSuperWriteOnce>("UhfSuperWriteOnce", p.data(), c.data(), data.data());
    }
    Result<DataField> WriteSecureParameter(ByteView parameters) noexcept {
        return Invoke<&UhfWriteSecureParameterOnce>("UhfWriteSecureParameterOnce",
                                                    parameters.data(), Length(parameters));
    }
    Result<DataField> ReadUserSpecial(std::uint8_t user, std::uint8_t indicate) noexcept {
        return Invoke<&UhfReadUserSpecialOnce>("UhfReadUserSpecialOnce", user, indicate);
    }

    // ---- Security unit --------------------------------------------------------------------

    Result<DataField> GetRandom(std::uint8_t option) noexcept {
        return Invoke<&UhfGetRandom>("UhfGetRandom", option);
    }
    Result<DataField> CertificateApply() noexcept {
        return Invoke<&UhfCertificateApply>("UhfCertificateApply");
    }
    Result<void> CertificateDownload(ByteView signature) noexcept {
        return Invoke<&UhfCertificateDownload>("UhfCertificateDownload", signature.data(),
                                               Length(signature));
    }
    Result<DataField> AuthenticateRequest(std::uint8_t algorithm) noexcept {
        return Invoke<&UhfAuthenticateRequest>("UhfAuthenticateRequest", algorithm);
    }
    Result<DataField> AuthenticateToken1(ByteView token) noexcept {
        return Invoke<&UhfAuthenticateToken1>("UhfAuthenticateToken1", token.data(), Length(token));
    }
    Result<void> AuthenticateFinish(std::uint8_t verdict) noexcept {
        return Invoke<&UhfAuthenticateFinish>("UhfAuthenticateFinish", verdict);
    }
    Result<DataField> IdentifyRequest(std::uint8_t option) noexcept {
        return Invoke<&UhfIdentifyRequest>("UhfIdentifyRequest", option);
    }
    Result<DataField> IdentifyToken1(std::uint8_t option, ByteView token) noexcept {
        return Invoke<&UhfIdentifyToken1>("UhfIdentifyToken1", option, token.data(), Length(token));
    }
    Result<void> IdentifyFinish(std::uint8_t verdict) noexcept {
        return Invoke<&UhfIdentifyFinish>("UhfIdentifyFinish", verdict);
    }
    Result<void> KeyDownload(std::uint8_t type, ByteView key) noexcept {
        return Invoke<&UhfKeyDownload>("UhfKeyDownload", type, key.data(), Length(key));
    }
    Result<void> KeySave(std::uint8_t type) noexcept {
        return Invoke<&UhfKeySave>("UhfKeySave", type);
    }

    // ---- Firmware update: UpdateRequest, UpdateCheck, UpdateSendSize, one UpdateSendPacket
    // per packet, UpdateFinish. Multi-byte fields go in the array order given. --------------

    Result<DataField> UpdateRequest() noexcept {
        return Invoke<&UhfUpdateRequest>("UhfUpdateRequest");
    }
    Result<void> UpdateCheck(std::span<const std::uint8_t, 4> rn) noexcept {
        return Invoke<&UhfUpdateCheck>("UhfUpdateCheck", rn.data());
    }
    Result<void> UpdateSendSize(std::span<const std::uint8_t, 4> size) noexcept {
        return Invoke<&UhfUpdateSendSize>("UhfUpdateSendSize", size.data());
    }
    Result<void> UpdateSendPacket(std::span<const std::uint8_t, 2> index, bool last,
                                  ByteView packet) noexcept {
        return Invoke<&UhfUpdateSendPack>("UhfUpdateSendPack", index.data(), Length(packet),
                                          static_cast<unsigned char>(last ? 1 : 0), packet.data());
    }
    Result<void> UpdateFinish() noexcept { return Invoke<&UhfUpdateFinish>("UhfUpdateFinish"); }

    // ---- Radio tests (loops: StartLoop with the Start/GetResultFrom pair) -----------------

    Result<DataField> SingleCommandTest(ByteView command) noexcept {
        return Invoke<&UhfSingleCmdTestOnce>("UhfSingleCmdTestOnce", command.data(),
                                             Length(command));
    }
    Result<DataField> UserDefinedTest() noexcept {
        return Invoke<&UhfUserDefineTest>("UhfUserDefineTest");
    }
    Result<DataField> GbTest(std::uint8_t mode) noexcept {
        return Invoke<&UhfGbTestOnce>("UhfGbTestOnce", mode);
    }
    Result<void> FrequencyDotTest(std::uint8_t mode, std::span<const std::uint8_t, 2> a,
                                  std::span<const std::uint8_t, 2> b) noexcept {
        return Invoke<&UhfFrequencyDotTest>("UhfFrequencyDotTest", mode, a.data(), b.data());
    }
    Result<void> HopTest() noexcept { return Invoke<&UhfHopTest>("UhfHopTest"); }

    // ---- HF: HF inventory, ISO 14443A, ISO 15693 ------------------------------------------

    Result<DataField> HfInventory() noexcept {
        return Invoke<&UhfHfInventorySingleTagOnce>("UhfHfInventorySingleTagOnce");
    }
    Result<void> HfAmplifier(std::uint8_t amp) noexcept {
        return Invoke<&Hf14443AAmplifier>("Hf14443AAmplifier", amp);
    }
    Result<DataField> Iso14443aInventory() noexcept {
        return Invoke<&Hf14443AInventorySingleTagOnce>("Hf14443AInventorySingleTagOnce");
    }
    Result<DataField> Iso14443aFindTag() noexcept {
        return Invoke<&Hf14443AFindTagOnce>("Hf14443AFindTagOnce");
    }
    Result<DataField> Iso14443aReadBlock(const Password& password, std::uint8_t block) noexcept {
        return Invoke<&Hf14443AReadOneBlockOnce>("Hf14443AReadOneBlockOnce", password.data(),
                                                 block);
    }
    Result<DataField> Iso14443aReadBlocks(const Password& password, std::uint8_t block,
                                          std::uint8_t count) noexcept {
        return Invoke<&Hf14443AReadMultiBlockOnce>("Hf14443AReadMultiBlockOnce", password.data(),
                                                   block, count);
    }
    Result<DataField> Iso14443aWriteBlock(const Password& password, std::uint8_t block,
                                          std::span<const std::uint8_t, 4> data) noexcept {
        return Invoke<&Hf14443AWriteOnce>("Hf14443AWriteOnce", password.data(), block, data.data());
    }
    Result<DataField> Iso14443aReadCounter(const Password& password) noexcept {
        return Invoke<&Hf14443AReadCounterOnce>("Hf14443AReadCounterOnce", password.data());
    }
    Result<DataField> Iso14443aEnablePrivacy(const Password& password) noexcept {
        return Invoke<&Hf14443AEnablePrivacyOnce>("Hf14443AEnablePrivacyOnce", password.data());
    }
    Result<DataField> Iso14443aLogin(const Password& password) noexcept {
        return Invoke<&Hf14443ALoginOnce>("Hf14443ALoginOnce", password.data());
    }
    // At most 255 bytes handed to the card.
    Result<DataField> Iso14443aTransparent(std::uint8_t option, ByteView data) noexcept {
        if (data.size() > 255) return Refuse("Hf14443ATransOnce");
        return Invoke<&Hf14443ATransOnce>("Hf14443ATransOnce", option,
                                          static_cast<unsigned char>(data.size()), data.data());
    }
    Result<DataField> Iso15693Inventory() noexcept {
        return Invoke<&Hf15693InventorySingleTagOnce>("Hf15693InventorySingleTagOnce");
    }
    Result<void> Iso15693StayQuiet(const Uid& uid) noexcept {
        return Invoke<&Hf15693StayQuietOnce>("Hf15693StayQuietOnce", uid.data());
    }
    // With a UID the addressed form, without it the first tag that is not quiet.
    Result<DataField> Iso15693ReadBlock(std::uint8_t block,
                                        const std::optional<Uid>& uid = {}) noexcept {
        if (uid) {
            return Invoke<&Hf15693ReadOneBlockOnceWithUID>("Hf15693ReadOneBlockOnceWithUID", block,
                                                           uid->data());
        }
        return Invoke<&Hf15693ReadOneBlockOnceWithoutUID>("Hf15693ReadOneBlockOnceWithoutUID",
                                                          block);
    }
    Result<DataField> Iso15693ReadBlocks(std::uint8_t block, std::uint8_t count,
                                         const std::optional<Uid>& uid = {}) noexcept {
        if (uid) {
            return Invoke<&Hf15693ReadMultiBlockOnceWithUID>("Hf15693ReadMultiBlockOnceWithUID",
                                                             block, count, uid->data());
        }
        return Invoke<&Hf15693ReadMultiBlockOnceWithoutUID>("Hf15693ReadMultiBlockOnceWithoutUID",
                                                            block, count);
    }
    Result<DataField> Iso15693WriteBlock(std::uint8_t block, std::span<const std::uint8_t, 4> data,
                                         const std::optional<Uid>& uid = {}) noexcept {
        if (uid) {
            return Invoke<&Hf15693WriteOneBlockOnceWithUID>("Hf15693WriteOneBlockOnceWithUID",
                                                            block, data.data(), uid->data());
        }
        return Invoke<&Hf15693WriteOneBlockOnceWithoutUID>("Hf15693WriteOneBlockOnceWithoutUID",
                                                           block, data.data());
    }
    Result<DataField> Iso15693LockBlock(std::uint8_t block,
                                        const std::optional<Uid>& uid = {}) noexcept {
        if (uid) {
            return Invoke<&Hf15693LockOneBlockOnceWithUID>("Hf15693LockOneBlockOnceWithUID", block,
                                                           uid->data());
        }
        return Invoke<&Hf15693LockOneBlockOnceWithoutUID>("Hf15693LockOneBlockOnceWithoutUID",
                                                          block);
    }

private:
    // Whether a command may go out; fails r otherwise. A loop's result functions (which take
    // no address) are how a running loop is collected, so only requests are refused then.
    template <class R>
    bool Ready(R& r, const char* name, bool request) const noexcept {
        if (port_ == nullptr || port_->fd < 0) [[unlikely]] {
            r.Fail(Failure{Reason::Closed, kNoReply, 0, name});
            return false;
        }
        if (request && port_->loop != 0) [[unlikely]] {
            r.Fail(Failure{Reason::Busy, kNoReply, 0, name});
            return false;
        }
        return true;
    }

    template <auto Fn, class... A>
    detail::ResultOf<Fn> Invoke(const char* name, A... args) noexcept {
        constexpr bool kRequest = detail::kTakesAddress<Fn>;
        unsigned char status = kNoReply;
        if constexpr (detail::kCopiesData<Fn>) {
            Result<DataField> r;
            if (!Ready(r, name, kRequest)) return r;
            DataField& d = r.slot();
            int ok;
            if constexpr (kRequest) {
                ok = Fn(port_->fd, port_->address.data(), args..., d.buffer(), d.length_cell(),
                        &status, port_->flag);
            } else {
                ok = Fn(port_->fd, args..., d.buffer(), d.length_cell(), &status, port_->flag);
            }
            if (ok != 1) r.Fail(Failure::Last(status, name));
            return r;
        } else {
            Result<void> r;
            if (!Ready(r, name, kRequest)) return r;
            int ok;
            if constexpr (kRequest) {
                ok = Fn(port_->fd, port_->address.data(), args..., &status, port_->flag);
            } else {
                ok = Fn(port_->fd, args..., &status, port_->flag);
            }
            if (ok != 1) r.Fail(Failure::Last(status, name));
            return r;
        }
    }

    Result<InventoryThread> Run(InventoryListener& listener,
                                std::unique_ptr<InventoryListener> owned,
                                InventoryOptions options) {
        Result<InventoryThread> r;
        TagTracker::ClockFn clock = options.clock;
        Result<InventoryStream> stream = StartInventory(std::move(options));
        if (!stream) {
            r.Fail(stream.error());
            return r;
        }
        r.slot() = InventoryThread(std::make_unique<InventoryThread::State>(
            port_, std::move(*stream), listener, std::move(owned), std::move(clock)));
        return r;
    }

    template <auto Start, auto Collect, class... A>
    Result<LoopStream> Loop(const char* start_name, const char* collect_name, A... args) {
        static_assert(!detail::kTakesAddress<Collect> && detail::kCopiesData<Collect>,
                      "Collect is a GetResultFrom...Loop function that copies a data field");
        Result<LoopStream> r;
        Result<void> started = Invoke<Start>(start_name, args...);
        if (!started) {
            r.Fail(started.error());
            return r;
        }
        port_->loop = ++port_->loops_started;
        port_->collect = Collect;
        r.slot() = LoopStream(port_, Collect, collect_name);
        return r;
    }

    // The functions that copy the first data byte only.
    template <auto Fn>
    Result<std::uint8_t> Byte(const char* name) noexcept {
        Result<std::uint8_t> r;
        if (!Ready(r, name, true)) return r;
        unsigned char status = kNoReply;
        int length = 0;
        if (Fn(port_->fd, port_->address.data(), &r.slot(), &length, &status, port_->flag) != 1) {
            r.Fail(Failure::Last(status, name));
        }
        return r;
    }

    Result<std::vector<Tag>> Tags(const Result<DataField>& field, bool many) const {
        if (!field) return field.error();
        return SplitTags(*field, many ? port_->counted : port_->record);
    }

    // Arguments the C API would refuse anyway, refused here where they cannot be narrowed.
    static Failure Refuse(const char* name) noexcept {
        return Failure{Reason::Argument, kNoReply, 0, name};
    }
    static int Length(ByteView b) noexcept {
        return b.size() > 0x7FFFFFFF ? -1 : static_cast<int>(b.size());
    }

    std::shared_ptr<detail::Port> port_;
};

}  // namespace karvello
