// Reads of a model's state for tests and tools, each taken under the model's lock: a copy of a
// member, or of the first item of a list that a predicate accepts.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

namespace karvello::sim {

template <class T>
T LockedCopy(std::mutex& mu, const T& value) {
    std::lock_guard lk(mu);
    return value;
}

template <class T, class Match>
std::optional<T> LockedFind(std::mutex& mu, const std::vector<T>& items, Match match) {
    std::lock_guard lk(mu);
    for (const T& item : items) {
        if (match(item)) return item;
    }
    return std::nullopt;
}

}  // namespace karvello::sim
