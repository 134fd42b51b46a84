#pragma once
// The loosely typed value of the system (context maps, result maps, JSON documents) and the
// two ways a value is shown in text: its text form and its quoted form. Neither recurses: a value
// of any depth prints without running off the call stack.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace norvane {

// Keeps the insertion order of map keys, which is visible in every output.
using Value = nlohmann::ordered_json;

}  // namespace norvane

namespace norvane::support {

// Loose truth: null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool truthy(const Value& value);

// Shortest text that reads back as the same double, with a decimal point ("2.0") and exponent
// notation below 1e-4 and from 1e16 on ("1e-05", "1.5e+16"); "inf", "-inf" and "nan" otherwise.
std::string format_float(double value);

// A text unchanged, True/False/None, integers in decimal, floats as format_float, lists and maps
// with their items in quoted form: ['a', 1], {'k': None}.
std::string text_form(const Value& value);

// A text between single quotes (double quotes when it holds a single quote and no double quote)
// with backslash escapes (a lone surrogate that the JSON reader kept as '\ud800'); any other value
// as its text form.
std::string quoted_form(const Value& value);
std::string quoted_text(std::string_view text);

// The members of the map `object`, in order, as the vector the map keeps them in: read by position,
// or appended to without the map's linear search for a key the map is known not to hold (a map
// holds each key once; the caller keeps it so). Throws nlohmann's type_error when `object` is not a
// map.
inline Value::object_t::Container& members_of(Value& object) {
    return static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
}
inline const Value::object_t::Container& members_of(const Value& object) {
    return static_cast<const Value::object_t::Container&>(object.get_ref<const Value::object_t&>());
}

}  // namespace norvane::support
