/*
 * Fans message batches out to subscribers, each with a bounded queue behind its own mutex. Publish
 * holds the hub lock, then each subscriber's lock, and appends what that subscriber wants; when
 * the queue is full it drops the oldest message and counts it. A blocking consumer waits in Take
 * on the condition variable. An event loop can register an eventfd with WakeOn, which Publish
 * writes to when the queue goes from empty to non-empty. Unsubscribe closes a subscriber and keeps
 * its drop count in the hub's total.
 */
#include "serve/hub.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace karvello::serve {

Subscriber::Subscriber(std::string reader, std::size_t capacity)
    : reader_(std::move(reader)), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool Subscriber::Take(std::vector<MessagePtr>& out, std::chrono::milliseconds wait,
                      std::chrono::milliseconds linger) {
    std::unique_lock lk(mu_);
    waiting_ = true;
    cv_.wait_for(lk, wait, [&] { return closed_ || !queue_.empty(); });
    waiting_ = false;
    // After the first message arrives, the lock is released and the call sleeps so later publishes
    // join the same batch; this is skipped on close or on a timeout with nothing queued.
    if (linger.count() > 0 && !closed_ && !queue_.empty()) {
        lk.unlock();
        std::this_thread::sleep_for(linger);
        lk.lock();
    }
    for (MessagePtr& m : queue_) out.push_back(std::move(m));
    queue_.clear();
    // Messages queued before Close are still handed over even though this returns false.
    return !closed_;
}

bool Subscriber::TakeNow(std::vector<MessagePtr>& out, std::size_t max) {
    std::lock_guard lk(mu_);
    // Takes the oldest messages without blocking: with max 2 and 5 queued, 3 stay.
    const std::size_t n = std::min(max, queue_.size());
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return !closed_;
}

void Subscriber::Offer(MessagePtr m) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (queue_.size() >= capacity_) {
        queue_.pop_back();
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_front(std::move(m));
}

void Subscriber::Close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

void Subscriber::WakeOn(int eventfd) {
    std::lock_guard lk(mu_);
    wake_fd_ = eventfd;
}

bool Subscriber::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

std::size_t Subscriber::queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

std::shared_ptr<Subscriber> Hub::Subscribe(const std::string& reader, std::size_t capacity) {
    auto s = std::make_shared<Subscriber>(reader, capacity);
    std::lock_guard lk(mu_);
    subs_.push_back(s);
    return s;
}

void Hub::Unsubscribe(const std::shared_ptr<Subscriber>& s) {
    s->Close();
    std::lock_guard lk(mu_);
    const auto it = std::find(subs_.begin(), subs_.end(), s);
    if (it == subs_.end()) return;
    // The count is added before the erase so Hub::dropped never shrinks; a second Unsubscribe
    // finds nothing and adds nothing.
    dropped_gone_ += s->dropped();
    subs_.erase(it);
}

void Hub::Publish(std::span<const MessagePtr> batch) {
    if (batch.empty()) return;
    std::lock_guard lk(mu_);
    for (const auto& s : subs_) {
        // A subscriber of another reader (each MQTT link has one) is passed over without
        // taking its lock: what it wants does not change.
        if (std::none_of(batch.begin(), batch.end(),
                         [&](const MessagePtr& m) { return s->Wants(*m); }))
            continue;
        bool wake = false;
        {
            std::lock_guard slk(s->mu_);
            if (s->closed_) continue;
            const bool was_empty = s->queue_.empty();
            for (const MessagePtr& m : batch) {
                if (!s->Wants(*m)) continue;
                // With capacity 3, queue [a,b,c] and new message d, a is dropped, giving [b,c,d]
                // and one more drop.
                if (s->queue_.size() >= s->capacity_) {
                    s->queue_.pop_front();
                    s->dropped_.fetch_add(1, std::memory_order_relaxed);
                }
                s->queue_.push_back(m);
            }
            // A Take waiting on an empty queue is the only case needing a signal; a non-empty
            // queue satisfies its predicate without waiting.
            wake = s->waiting_ && was_empty && !s->queue_.empty();
            // Under the lock: once WakeOn(-1) returns, the descriptor is never written again.
            if (was_empty && !s->queue_.empty() && s->wake_fd_ >= 0) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = write(s->wake_fd_, &one, sizeof one);
            }
        }
        if (wake) s->cv_.notify_one();
    }
}

void Hub::CloseAll() {
    std::lock_guard lk(mu_);
    // Subscribers stay listed, so their drop counts remain in dropped().
    for (const auto& s : subs_) s->Close();
}

std::size_t Hub::subscribers() const {
    std::lock_guard lk(mu_);
    return subs_.size();
}

std::uint64_t Hub::dropped() const {
    std::lock_guard lk(mu_);
    std::uint64_t n = dropped_gone_;
    for (const auto& s : subs_) n += s->dropped();
    return n;
}

}  // namespace karvello::serve
