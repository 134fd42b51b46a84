#pragma once
// The walk that the text forms and the JSON writers share: a list or map written item by item
// with a stack of its own instead of recursion, so that a value nested as deep as the JSON reader
// allows (and deeper) writes without running off the call stack.

#include "norvane/support/value.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace norvane::support {

// Appends `container` (a list or map that style.leaf did not write) to `out`. Style provides
//   bool leaf(std::string& out, const Value& value)   writes `value` and returns true, or returns
//                                                     false, writing nothing, for a non-empty
//                                                     list or map;
//   void key(std::string& out, const std::string& k)  writes a map key (": " follows);
//   void item(std::string& out, std::size_t depth, bool first)
//                                                     writes what comes before an item at nesting
//                                                     `depth` (1 inside `container`);
//   void close(std::string& out, std::size_t depth)   writes what comes before the closing bracket
//                                                     of a container at nesting `depth`.
template <class Style>
void write_nested(std::string& out, const Value& container, Style& style) {
    using Members = Value::object_t::Container;
    struct Open {
        const Value* items;                  // lists
        const Members::value_type* members;  // maps
        std::size_t next;
        std::size_t size;
    };
    std::vector<Open> stack;
    const auto open = [&](const Value& value) {
        if (value.is_array()) {
            const auto& items = value.get_ref<const Value::array_t&>();
            out += '[';
            stack.push_back(Open{items.data(), nullptr, 0, items.size()});
        } else {
            const Members& members = members_of(value);
            out += '{';
            stack.push_back(Open{nullptr, members.data(), 0, members.size()});
        }
    };
    open(container);
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.size) {
            const bool map = top.members != nullptr;
            stack.pop_back();
            style.close(out, stack.size());
            out += map ? '}' : ']';
            continue;
        }
        style.item(out, stack.size(), top.next == 0);
        const Value* child;
        if (top.members != nullptr) {
            const auto& member = top.members[top.next++];
            style.key(out, member.first);
            out += ": ";
            child = &member.second;
        } else {
            child = &top.items[top.next++];
        }
        if (!style.leaf(out, *child)) open(*child);
    }
}

}  // namespace norvane::support
