#include "norvane/support/json_write.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Both writers walk the value with a stack of their own instead of recursing, so a value nested
// as deep as the reader allows (and deeper) writes without running off the call stack.

namespace norvane::support {

namespace {

using Members = Value::object_t::Container;

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    const char escape[6] = {
        '\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    out.append(escape, 6);
}

// Length of the run of bytes at the start of [s, end) that are written as they are: printable
// ASCII other than '"' and '\\'.
std::size_t plain_run(const unsigned char* s, const unsigned char* end) {
    const unsigned char* start = s;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    while (end - s >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        // Signed comparison: bytes 0x80..0xFF are negative, so below 0x20 as well.
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                         _mm_or_si128(_mm_cmplt_epi8(chunk, space), _mm_cmpeq_epi8(chunk, del)));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0)
            return static_cast<std::size_t>(s - start) +
                   static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
        s += 16;
    }
#endif
    while (s < end && *s >= 0x20 && *s < 0x7F && *s != '"' && *s != '\\') ++s;
    return static_cast<std::size_t>(s - start);
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = data + text.size();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t run = plain_run(data + pos, end);
        out.append(text.data() + pos, run);
        pos += run;
        if (pos == text.size()) break;
        const auto byte = data[pos];
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (byte < 0x80) {
                    append_u_escape(out, byte);
                } else {
                    char32_t cp;
                    pos += decode_utf8(text, pos, cp) - 1;
                    if (cp > 0xFFFF) {
                        append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
                        append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
                    } else {
                        append_u_escape(out, cp);
                    }
                }
        }
        ++pos;
    }
    out += '"';
}

void write_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
    } else {
        out += format_float(value);
    }
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

// A scalar, or an empty array or object; false for a non-empty array or object.
bool write_leaf(std::string& out, const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out += "null";
            return true;
        case Value::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return true;
        case Value::value_t::number_integer:
            write_integer(out, value.get<std::int64_t>());
            return true;
        case Value::value_t::number_unsigned:
            write_integer(out, value.get<std::uint64_t>());
            return true;
        case Value::value_t::number_float:
            write_float(out, value.get<double>());
            return true;
        case Value::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return true;
        case Value::value_t::array:
            if (!value.empty()) return false;
            out += "[]";
            return true;
        case Value::value_t::object:
            if (!value.empty()) return false;
            out += "{}";
            return true;
        case Value::value_t::binary:
            break;
    }
    throw TypeError("Object of type bytes is not JSON serializable");
}

// An open array or object being written.
struct Open {
    const Value* items;                  // arrays
    const Members::value_type* members;  // objects
    std::size_t next;
    std::size_t size;
};

// indent < 0 writes the one-line form.
std::string write_document(const Value& root, int indent) {
    std::string out;
    if (write_leaf(out, root)) return out;

    const char* separator = indent < 0 ? ", " : ",";
    std::string line_start = "\n";  // newline and the indentation of the deepest level so far
    const auto newline = [&](std::size_t level) {
        if (indent < 0) return;
        const std::size_t width = 1 + static_cast<std::size_t>(indent) * level;
        if (line_start.size() < width) line_start.resize(width, ' ');
        out.append(line_start, 0, width);
    };

    std::vector<Open> stack;
    const auto open = [&](const Value& container) {
        if (container.is_array()) {
            const auto& items = container.get_ref<const Value::array_t&>();
            out += '[';
            stack.push_back(Open{items.data(), nullptr, 0, items.size()});
        } else {
            const auto& members = static_cast<const Members&>(container.get_ref<const Value::object_t&>());
            out += '{';
            stack.push_back(Open{nullptr, members.data(), 0, members.size()});
        }
    };
    open(root);
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.size) {
            const bool object = top.members != nullptr;
            stack.pop_back();
            newline(stack.size());
            out += object ? '}' : ']';
            continue;
        }
        if (top.next > 0) out += separator;
        newline(stack.size());
        const Value* child;
        if (top.members != nullptr) {
            const auto& member = top.members[top.next++];
            write_string(out, member.first);
            out += ": ";
            child = &member.second;
        } else {
            child = &top.items[top.next++];
        }
        if (!write_leaf(out, *child)) open(*child);
    }
    return out;
}

}  // namespace

std::string dump_analysis(const Value& value) { return write_document(value, 2); }

std::string dump_wire(const Value& value) { return write_document(value, -1); }

}  // namespace norvane::support
