// The service's fan-out: every read and tag event of every reader goes to each subscriber (an
// event-stream client, the MQTT publisher) through a bounded queue of its own. A slow subscriber
// never slows a reader: when its queue is full the oldest message is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace karvello::serve {

// One message as it goes out: the JSON object of a read or an event, with its reader.
struct Message {
    std::string reader;
    std::string type;  // "read", "arrive", "depart", ... or "status"
    std::uint64_t seq = 0;
    std::string json;
};
using MessagePtr = std::shared_ptr<const Message>;

class Subscriber {
public:
    // reader: only that reader's messages; empty for all.
    Subscriber(std::string reader, std::size_t capacity);

    // Waits until a message is queued, the subscriber is closed or `wait` passes, then moves
    // every queued message to `out` (in order). With `linger`, waits that much longer once the
    // first message is there, so that one wake-up takes a batch. False once closed.
    bool Take(std::vector<MessagePtr>& out, std::chrono::milliseconds wait,
              std::chrono::milliseconds linger = std::chrono::milliseconds(0));
    // Moves up to `max` queued messages to `out` (in order) without waiting: for a consumer
    // that runs on a clock of its own. False once closed.
    bool TakeNow(std::vector<MessagePtr>& out, std::size_t max);
    // Puts a message back at the front (a publisher that could not deliver it yet); not
    // counted as a drop unless the queue is full.
    void Offer(MessagePtr m);
    void Close();
    bool closed() const;
    // An eventfd that a publish writes to when it queues into an empty queue, for a consumer
    // that waits in poll(); -1: none.
    void WakeOn(int eventfd);
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::size_t queued() const;

private:
    friend class Hub;
    bool Wants(const Message& m) const { return reader_.empty() || m.reader == reader_; }

    const std::string reader_;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<MessagePtr> queue_;
    bool closed_ = false;
    bool waiting_ = false;  // Take is waiting for a first message: Publish must wake it
    int wake_fd_ = -1;
    std::atomic<std::uint64_t> dropped_{0};
};

class Hub {
public:
    std::shared_ptr<Subscriber> Subscribe(const std::string& reader, std::size_t capacity);
    void Unsubscribe(const std::shared_ptr<Subscriber>& s);
    // A reader's messages, in order: each subscriber's queue is locked once for them and its
    // waiting Take woken at most once.
    void Publish(std::span<const MessagePtr> batch);
    void Publish(const MessagePtr& m) { Publish(std::span<const MessagePtr>(&m, 1)); }
    // Closes every subscriber: their Take returns false from then on.
    void CloseAll();

    std::size_t subscribers() const;
    // Messages dropped from full queues, over every subscriber there ever was.
    std::uint64_t dropped() const;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Subscriber>> subs_;
    std::uint64_t dropped_gone_ = 0;  // of subscribers that left
};

}  // namespace karvello::serve
