// libFuzzer target of the JSON reader (norvane/support/json_read.hpp) and the writers.
// For any input, with and without the lenient byte-order-mark option, and with and without lone
// surrogates kept:
// - parse_json either gives a value or throws JSONDecodeError with a message that ends in the
//   position suffix (": line L column C (char P)", P within the text); nothing else escapes;
// - a value read: came from well-formed UTF-8, is nested at most MAX_JSON_DEPTH deep, and reads
//   back (under the same options) as the same value (same kinds, same bits for floats, NaN
//   included) from both dump_wire and dump_analysis, whose texts are fixed points; text_form and
//   quoted_form print it;
// - keeping lone surrogates changes nothing but the refusal of a lone surrogate: a document read
//   without it reads the same with it, any other failure stays the same failure.

#include "norvane/support/errors.hpp"
#include "norvane/support/json_read.hpp"
#include "norvane/support/json_write.hpp"
#include "norvane/support/unicode.hpp"
#include "norvane/support/value.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

using norvane::Value;
namespace support = norvane::support;
using Members = Value::object_t::Container;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "invariant broken: %s %.*s\n", what,
                 static_cast<int>(std::min<std::size_t>(detail.size(), 400)), detail.data());
    std::abort();
}

// Same structure, same kinds (but for the integer kinds), same text, same float bits (any NaN
// equal to any NaN).
bool same(const Value& a, const Value& b) {
    std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
    while (!todo.empty()) {
        const auto [x, y] = todo.back();
        todo.pop_back();
        if (x->type() != y->type()) {
            // "-0" reads as a signed 0, which writes as "0" and reads back unsigned, as with the
            // value type's own parser.
            if (x->is_number_integer() && y->is_number_integer() && *x == *y) continue;
            return false;
        }
        switch (x->type()) {
            case Value::value_t::number_float: {
                const double p = x->get<double>();
                const double q = y->get<double>();
                if (std::isnan(p) != std::isnan(q)) return false;
                if (!std::isnan(p) && std::bit_cast<std::uint64_t>(p) != std::bit_cast<std::uint64_t>(q)) return false;
                break;
            }
            case Value::value_t::array: {
                const auto& xs = x->get_ref<const Value::array_t&>();
                const auto& ys = y->get_ref<const Value::array_t&>();
                if (xs.size() != ys.size()) return false;
                for (std::size_t i = 0; i < xs.size(); ++i) todo.emplace_back(&xs[i], &ys[i]);
                break;
            }
            case Value::value_t::object: {
                const auto& xs = static_cast<const Members&>(x->get_ref<const Value::object_t&>());
                const auto& ys = static_cast<const Members&>(y->get_ref<const Value::object_t&>());
                if (xs.size() != ys.size()) return false;
                for (std::size_t i = 0; i < xs.size(); ++i) {
                    if (xs[i].first != ys[i].first) return false;
                    todo.emplace_back(&xs[i].second, &ys[i].second);
                }
                break;
            }
            default:
                if (*x != *y) return false;
        }
    }
    return true;
}

std::size_t depth_of(const Value& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Value*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        const auto [value, depth] = todo.back();
        todo.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value) todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

void check_message(std::string_view text, const std::string& message) {
    static const std::regex suffix(R"(: line (\d+) column (\d+) \(char (\d+)\)$)");
    std::smatch match;
    if (!std::regex_search(message, match, suffix)) broken("message without position:", message);
    const auto chars = std::stoull(match[3].str());
    if (chars > text.size() || std::stoull(match[1].str()) == 0 || std::stoull(match[2].str()) == 0)
        broken("position out of the text:", message);
}

// The value read, or the failure's message.
std::variant<Value, std::string> read(std::string_view text, const support::JsonReadOptions& options) {
    try {
        return support::parse_json(text, options);
    } catch (const support::JSONDecodeError& error) {
        check_message(text, error.what());
        return std::string(error.what());
    }
}

void check(std::string_view text, const Value& value, const support::JsonReadOptions& options) {
    if (!support::is_valid_utf8(text)) broken("read ill-formed UTF-8");
    if (depth_of(value) > support::MAX_JSON_DEPTH) broken("read a document nested too deep");

    const std::string wire = support::dump_wire(value);
    const Value from_wire = support::parse_json(wire, options);
    if (!same(value, from_wire)) broken("dump_wire does not read back:", wire);
    if (support::dump_wire(from_wire) != wire) broken("dump_wire is no fixed point:", wire);

    const std::string analysis = support::dump_analysis(value);
    const Value from_analysis = support::parse_json(analysis, options);
    if (!same(value, from_analysis)) broken("dump_analysis does not read back:", analysis);
    if (support::dump_analysis(from_analysis) != analysis) broken("dump_analysis is no fixed point:", analysis);

    const Value copy = value;
    if (!same(copy, value)) broken("copy differs");
    (void)support::text_form(value);
    (void)support::quoted_form(value);
}

void check(std::string_view text, bool skip_byte_order_mark) {
    const support::JsonReadOptions strict{.skip_byte_order_mark = skip_byte_order_mark};
    const support::JsonReadOptions keep{.skip_byte_order_mark = skip_byte_order_mark, .keep_lone_surrogates = true};
    const auto strictly = read(text, strict);
    const auto keeping = read(text, keep);
    if (const Value* value = std::get_if<Value>(&keeping)) check(text, *value, keep);
    if (const Value* value = std::get_if<Value>(&strictly)) {
        check(text, *value, strict);
        if (!std::holds_alternative<Value>(keeping) || !same(*value, std::get<Value>(keeping)))
            broken("keeping lone surrogates changed a value");
    } else if (const std::string& message = std::get<std::string>(strictly); message.starts_with("Lone surrogate ")) {
        if (!std::holds_alternative<Value>(keeping)) broken("a kept lone surrogate failed:", message);
    } else if (!std::holds_alternative<std::string>(keeping) || std::get<std::string>(keeping) != message) {
        broken("keeping lone surrogates changed a failure:", message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text, false);
    check(text, true);
    return 0;
}
