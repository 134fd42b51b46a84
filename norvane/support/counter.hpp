#pragma once
// An insertion-ordered counter: hash lookups per key, entries kept in first-seen order, and a
// most-common order that is stable for equal counts.

#include "norvane/support/value.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvane::support {

// Hash that lets an unordered_map<std::string, ...> be searched with a string_view.
struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class Key, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class BasicCounter {
public:
    using Entry = std::pair<Key, std::int64_t>;

    // Adds `amount` to the count of `key`; a new key is appended with that count.
    template <class K>
    void add(K&& key, std::int64_t amount = 1) {
        auto found = index_.find(key);
        if (found != index_.end()) {
            entries_[found->second].second += amount;
            return;
        }
        index_.emplace(Key(key), entries_.size());
        entries_.emplace_back(Key(std::forward<K>(key)), amount);
    }

    // The count of `key`, 0 when it was never added.
    template <class K>
    std::int64_t count(const K& key) const {
        auto found = index_.find(key);
        return found == index_.end() ? 0 : entries_[found->second].second;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Entries in first-seen order.
    const std::vector<Entry>& entries() const { return entries_; }

    // Entries by count, greatest first; equal counts keep their first-seen order.
    std::vector<Entry> most_common() const {
        std::vector<Entry> ordered = entries_;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const Entry& a, const Entry& b) { return a.second > b.second; });
        return ordered;
    }

private:
    std::vector<Entry> entries_;
    std::unordered_map<Key, std::size_t, Hash, Equal> index_;
};

// Counter of texts, searchable by string_view.
using Counter = BasicCounter<std::string, TransparentStringHash, std::equal_to<>>;

// The first `limit` entries as an ordered map (all of them when there are fewer). The keys of a
// counter are distinct, so they are appended without the map's linear key search.
inline Value entries_to_value(const std::vector<Counter::Entry>& entries,
                              std::size_t limit = static_cast<std::size_t>(-1)) {
    Value out = Value::object();
    auto& members = members_of(out);
    const std::size_t n = std::min(limit, entries.size());
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) members.emplace_back(entries[i].first, entries[i].second);
    return out;
}

}  // namespace norvane::support
