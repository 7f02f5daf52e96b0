// One reader of the service: a worker thread that owns the reader's port and is the only caller
// of the library on it. The reader's life (open, reopen with backoff after a hang-up or a silent
// module, the continuous inventory while it is wanted, departures) is the C++ layer's Session
// (karvello/session.h); the worker turns what it tells into reads, tag events and state changes
// on the hub, in the JSON form of the tag engine. Requests from clients (info, tag memory) run
// on the worker thread between two loop replies: the loop is paused for them and goes on
// afterwards.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "karvello/session.h"
#include "serve/engine.h"
#include "serve/hub.h"

namespace karvello::serve {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

struct Keys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
};

// Where a reader's port is. A device path, or a virtual module whose device may change (a
// simulated unplug gives it a new pseudo-terminal) and whose field a client may change.
class PortSource {
public:
    virtual ~PortSource() = default;
    // The device to open now.
    virtual std::string Path() = 0;
    virtual bool is_virtual() const { return false; }
    // Virtual module only: place a tag with this EPC, remove the first tag with it, hang the
    // line up as an unplugged adapter does.
    virtual bool PlaceTag(const Bytes& /*epc*/) { return false; }
    virtual bool RemoveTag(const Bytes& /*epc*/) { return false; }
    virtual void HangUp() {}
};

class DevicePort : public PortSource {
public:
    explicit DevicePort(std::string path) : path_(std::move(path)) {}
    std::string Path() override { return path_; }

private:
    std::string path_;
};

struct ReaderConfig {
    std::string name;
    std::string port;  // as given: a device path or "virtual"
    std::shared_ptr<PortSource> source;
    int speed_code = 3;  // 115200 bit/s
    std::optional<std::array<std::uint8_t, 2>> address;
    std::optional<Keys> keys;  // the secure channel
    EngineOptions engine;
    std::uint8_t inventory_mode = 0x01;  // the loop's mode byte
    bool inventory = false;              // run the inventory from the start
};

// How the worker waits between attempts, how long it lets a running loop be silent, and how
// long it lets the line gather frames between two collections.
struct Timing {
    std::chrono::milliseconds backoff_first{250};
    std::chrono::milliseconds backoff_max{8000};
    std::chrono::milliseconds loop_silence{3000};
    std::chrono::milliseconds call_wait{15000};
    // After collecting what the line holds, the worker waits this long before it looks at the
    // line again (a request or a hang-up still wakes it at once), so that one wake-up takes
    // every frame of that time: at 115200 bit/s 5 ms are two or three frames. 0: a wake-up
    // for each frame (SessionOptions::collect_window).
    std::chrono::milliseconds collect_window{10};
};

enum class ReaderState : std::uint8_t { Offline, Online, Inventory };
const char* StateName(ReaderState s);

class Reader : private SessionListener {
public:
    // What a request runs on the worker thread with the port open: the layer's reader, and its
    // descriptor, address and flag for calls of the C API.
    struct Port {
        int fd;
        const unsigned char* address;
        unsigned char flag;
        karvello::Reader* reader;
    };
    using Job = std::function<Json(const Port&)>;

    Reader(ReaderConfig config, Hub& hub, Timing timing = {});
    ~Reader() override;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void Start();
    // Ends the loop on the module (the line goes quiet), departs every tag, closes the port and
    // ends the thread. Idempotent.
    void Stop();

    // Runs `job` on the worker thread, the inventory loop paused meanwhile. Throws ApiError:
    // the job's own, or 503 when the reader is offline, 504 when the worker does not get to it
    // within Timing::call_wait. A job the worker has not started by then is withdrawn and never
    // runs (the client was told it failed); one it has started is waited for, and its answer
    // is the request's. The job must own what it uses: copies, not references to the caller.
    Json Call(Job job);
    // Throws ApiError 400 when a tag-memory request with `data_bytes` of words to write and an
    // EPC of `epc_bytes` would not fit in one request frame to this reader: the client's
    // mistake, found before the module is asked.
    void CheckTagRequestFits(std::size_t data_bytes, std::size_t epc_bytes) const;
    // Starts or stops the continuous inventory; it stays wanted across reopenings. Returns
    // the reader's description afterwards. Throws ApiError when the module refuses the start.
    Json SetInventory(bool on);

    // {id, port, state, reason, message, since, reads, ...}
    Json Describe() const;
    Json Tags() const;
    const std::string& name() const { return config_.name; }
    PortSource& source() { return *config_.source; }
    bool secure() const { return config_.keys.has_value(); }

    struct Counters {
        std::uint64_t reads = 0;
        std::uint64_t replies = 0;
        std::uint64_t reopens = 0;
        std::map<std::string, std::uint64_t> events;    // by type
        std::map<std::string, std::uint64_t> failures;  // by reason
    };
    Counters counters() const;
    ReaderState state() const;

private:
    struct Pending {
        Job job;
        bool control = false;  // runs with the loop as it is (inventory start/stop)
        std::promise<Json> result;
    };

    SessionOptions SessionOf();
    void Run();
    void RunPending();
    void SetState(ReaderState s, const std::string& reason = {}, const std::string& message = {});
    // Onto the hub: the messages made since the last time, in the order of their numbers; the
    // replies and reads since then into the counters.
    void Flush();
    void Emit(std::string_view type, const std::string& json,
              std::chrono::system_clock::time_point at);
    Json Submit(const std::shared_ptr<Pending>& p);

    // What the session tells, on the worker thread.
    void OnConnect(karvello::Reader& reader) override;
    void OnDisconnect(const karvello::Disconnect& why) override;
    void OnInventory(bool running) override;
    void OnReply(TimePoint taken) override;
    void OnRead(const Read& read) override;
    void OnEvent(const Event& event) override;
    void OnFailure(const Failure& failure) override;
    void OnBatch() override { Flush(); }

    ReaderConfig config_;
    std::string quoted_name_;  // the name as a JSON string
    Hub& hub_;
    const Timing timing_;
    TagEngine engine_;
    std::string open_message_;  // why the last open failed, in the port claim's words

    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // Worker thread only.
    std::uint64_t seq_ = 0;
    std::string last_failure_;  // the reason OnFailure saw last
    TimePoint taken_{};         // the reply being split: when it was taken
    std::chrono::system_clock::time_point taken_at_{};
    std::uint64_t new_replies_ = 0;  // not yet in counters_ (Flush adds them)
    std::uint64_t new_reads_ = 0;
    std::vector<MessagePtr> outbox_;

    mutable std::mutex mu_;  // everything below
    std::deque<std::shared_ptr<Pending>> pending_;
    ReaderState state_ = ReaderState::Offline;
    std::string reason_ = "starting";
    std::string message_ = "the reader has not been opened yet";
    std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
    Counters counters_;

    // Last: it calls back into the members above.
    Session session_;
};

}  // namespace karvello::serve
