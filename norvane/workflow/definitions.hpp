#pragma once
// Workflows as data: guards, stages and validated workflows.
//
// Declaring a stage (aggregates, so designated initialisers work):
//
//   StageDefinition{.id = "01-init", .stage_num = 1, .fragment = "01-init", .title = "Init",
//                   .guards = {requires_feature()},
//                   .next_states = {{"scope_A", "02-a"}, {"scope_B", "02-b"}},
//                   .chunks = ChunkMap{{1, "01-init-part1"}, {2, "01-init-part2"}}}
//
// `chunks` and `chunk_scope_map` are optional: `.chunks = ChunkMap{}` is a present, empty
// table, while `.chunks = {}` (or leaving it out) means no table at all.
//
// Stages, guards and tables handed out by a workflow are its own objects, lent read-only
// (`const T*`, null for none); lists and maps built for an answer belong to the caller.

#include "norvane/support/value.hpp"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvane::workflow {

// A small map that keeps insertion order. Assigning to an existing key keeps its position;
// a later duplicate in an initialiser list replaces the earlier value. Equality compares the
// entries regardless of order.
template <class K, class V>
class OrderedMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using container_type = std::vector<value_type>;
    using iterator = typename container_type::iterator;
    using const_iterator = typename container_type::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> entries) {
        for (const auto& [key, value] : entries) insert_or_assign(key, value);
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    template <class Q>
    iterator find(const Q& key) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const value_type& entry) { return entry.first == key; });
    }
    template <class Q>
    const_iterator find(const Q& key) const {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const value_type& entry) { return entry.first == key; });
    }
    template <class Q>
    bool contains(const Q& key) const {
        return find(key) != end();
    }
    // The value under `key`, or null.
    template <class Q>
    const V* get(const Q& key) const {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }

    V& insert_or_assign(K key, V value) {
        auto it = find(key);
        if (it != end()) {
            it->second = std::move(value);
            return it->second;
        }
        return entries_.emplace_back(std::move(key), std::move(value)).second;
    }
    // The value under `key`, appended default-constructed when missing.
    V& operator[](const K& key) {
        auto it = find(key);
        return it != end() ? it->second : entries_.emplace_back(key, V{}).second;
    }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        if (a.size() != b.size()) return false;
        return std::all_of(a.begin(), a.end(), [&](const value_type& entry) {
            const V* other = b.get(entry.first);
            return other != nullptr && *other == entry.second;
        });
    }

private:
    container_type entries_;
};

using TransitionMap = OrderedMap<std::string, std::string>;  // condition key -> target stage id
using ChunkMap = OrderedMap<int, std::string>;               // chunk number -> fragment id
using ChunkScopeMap = OrderedMap<std::string, ChunkMap>;     // scope -> chunk table

using CheckFn = std::function<Value(const Value& ctx)>;

// The callable of a guard, shared between copies: two checks are equal only when they are the
// very same callable object. Calling an empty check throws support::TypeError.
class GuardCheck {
public:
    GuardCheck() = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, GuardCheck> &&
             std::is_invocable_r_v<Value, const std::remove_cvref_t<F>&, const Value&>)
        GuardCheck(F&& fn)  // NOLINT(google-explicit-constructor): a lambda reads as a check
        : fn_(std::make_shared<const CheckFn>(std::forward<F>(fn))) {}
    template <class T>
    requires std::convertible_to<std::shared_ptr<T>, std::shared_ptr<const CheckFn>> GuardCheck(
        std::shared_ptr<T> fn)  // NOLINT(google-explicit-constructor)
        : fn_(std::move(fn)) {}

    Value operator()(const Value& ctx) const;
    explicit operator bool() const { return fn_ && *fn_; }
    const std::shared_ptr<const CheckFn>& target() const { return fn_; }

    friend bool operator==(const GuardCheck& a, const GuardCheck& b) { return a.fn_ == b.fn_; }

private:
    std::shared_ptr<const CheckFn> fn_;
};

// Outcome of one guard: passed, or the message that tells why not.
struct GuardResult {
    bool passed = false;
    std::optional<std::string> message;

    bool operator==(const GuardResult&) const = default;
};

// A named pre-condition on the context map.
struct Guard {
    std::string name;
    GuardCheck check;
    std::string error_type;
    std::string error_message;
    std::string recovery_cmd;

    // {true, none} when the check's result is truthy; {false, error_message} when it is falsy;
    // {false, "Guard check failed: " + what()} when the check throws a std::exception.
    GuardResult validate(const Value& context) const;

    bool operator==(const Guard&) const = default;
};

// A guard that failed (lent from its stage) and its message.
struct GuardFailure {
    const Guard* guard = nullptr;
    std::string message;

    bool operator==(const GuardFailure&) const = default;
};

// One stage of a workflow.
struct StageDefinition {
    std::string id;
    int stage_num = 0;
    std::string fragment;
    std::string title;
    std::vector<Guard> guards{};
    TransitionMap next_states{};
    bool requires_folder = false;
    bool creates_folder = false;
    std::optional<ChunkMap> chunks{};
    std::optional<ChunkScopeMap> chunk_scope_map{};
    bool is_terminal = false;
    std::string priority = "P1";

    // True when either chunk table is present, an empty one included.
    bool is_chunked() const;
    // The chunk table for the scope ("A" unless exactly "B"), or null.
    const ChunkMap* get_chunks(std::string_view scope = "A") const;
    // The target for the context's scope, else under "default"; none for a terminal stage.
    std::optional<std::string> get_next_state(const Value& context) const;
    // Runs every guard in order; one entry per failed guard.
    std::vector<GuardFailure> validate_guards(const Value& context) const;

    bool operator==(const StageDefinition&) const = default;
};

// One named workflow. Construction validates the stage graph and throws support::ValueError
// with "Initial stage '<id>' not found in stages" or
// "Stage '<id>' has transition to unknown stage '<target>'".
class WorkflowConfig {
public:
    WorkflowConfig(std::string name, std::string initial_stage, std::vector<StageDefinition> stages,
                   std::string description = "");

    std::string name;
    std::string initial_stage;
    std::vector<StageDefinition> stages;
    std::string description;

    // The stage for the id (the later one when ids repeat), or null.
    const StageDefinition* get_stage(std::string_view stage_id) const;
    // The first stage in list order with the number, or null.
    const StageDefinition* get_stage_by_num(int stage_num) const;
    int total_stages() const;
    std::vector<const StageDefinition*> terminal_stages() const;
    // Stage ids sorted by stage number; equal numbers keep list order.
    std::vector<std::string> get_stage_order() const;
    // Stage id -> its distinct targets in first-seen order. A repeated id keeps the position of
    // its first stage and the targets of the stage that get_stage returns.
    OrderedMap<std::string, std::vector<std::string>> get_all_transitions() const;
    // Stages whose priority is within the level ("P1" <= "P2" <= "P3"), in list order.
    std::vector<const StageDefinition*> get_stages_by_priority(std::string_view priority) const;

    // Stage id -> index into `stages`, as built at construction.
    const std::map<std::string, std::size_t, std::less<>>& stage_map() const { return stage_map_; }

    // Fields only; the id map plays no part.
    friend bool operator==(const WorkflowConfig& a, const WorkflowConfig& b) {
        return a.name == b.name && a.initial_stage == b.initial_stage && a.stages == b.stages &&
               a.description == b.description;
    }

private:
    std::map<std::string, std::size_t, std::less<>> stage_map_;
};

}  // namespace norvane::workflow
