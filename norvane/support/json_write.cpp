/*
 * Turns a Value into JSON text in one of two layouts. write_document writes a scalar or empty root
 * straight through write_leaf. It hands any non-empty list or map to write_nested, which walks it
 * with its own stack and asks Layout for each separator, key, leaf and line break. Strings go
 * through write_string, which copies each plain run found by plain_run in one append and escapes
 * the byte that ends it. The two public entry points differ only in the indent given to Layout.
 */
#include "norvane/support/json_write.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/nested_write.hpp"
#include "norvane/support/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvane::support {

namespace {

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
    // Tests 16 bytes per step; a tail shorter than 16 falls through to the byte loop below, which
    // applies the same test.
    while (end - s >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        // Signed comparison: bytes 0x80..0xFF are negative, so below 0x20 as well.
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                         _mm_or_si128(_mm_cmplt_epi8(chunk, space), _mm_cmpeq_epi8(chunk, del)));
        // Bit i of the mask is set when byte i is special, so the count of trailing zeros is the
        // offset of the first one: mask 0b1000 adds 3 to the bytes already passed.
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

// Each pass appends one plain run, then writes exactly one escape for the byte or character that
// stopped it; an empty text writes just the two quotes.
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
                    // A lone surrogate kept by the reader writes as its own escape.
                    char32_t cp;
                    // The decoder's return value is the number of bytes it consumed; subtracting
                    // one leaves the ++pos below to step past the last of them.
                    pos += decode_generalized_utf8(text, pos, cp) - 1;
                    if (cp > 0xFFFF) {
                        // Splits cp into a surrogate pair: for U+1F600, cp - 0x10000 is 0xF600,
                        // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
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

// NaN and the infinities have no JSON number form, so they are written as bare words; every finite
// value goes through format_float.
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
    // A 64-bit value needs at most 20 characters, sign included, so 24 leaves room for any Integer
    // used here.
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
        // Returning false tells the caller to open the container itself; nothing has been appended
        // in that case.
        case Value::value_t::array:
            if (!value.empty()) return false;
            out += "[]";
            return true;
        case Value::value_t::object:
            if (!value.empty()) return false;
            out += "{}";
            return true;
        // Binary leaves the switch and reaches the TypeError below.
        case Value::value_t::binary:
            break;
    }
    throw TypeError("Object of type bytes is not JSON serializable");
}

// The layout of the two writers: indent < 0 writes the one-line form.
class Layout {
public:
    explicit Layout(int indent) : indent_(indent) {}

    bool leaf(std::string& out, const Value& value) const { return write_leaf(out, value); }
    void key(std::string& out, const std::string& name) const { write_string(out, name); }
    // Before every item but the first, writes ", " on one line or a bare "," when indented, since
    // the line break comes next.
    void item(std::string& out, std::size_t depth, bool first) {
        if (!first) out += indent_ < 0 ? ", " : ",";
        newline(out, depth);
    }
    // depth is the level outside the container being closed, so its bracket lines up with its
    // parent's items; the root's closing brace follows a plain "\n".
    void close(std::string& out, std::size_t depth) { newline(out, depth); }

private:
    void newline(std::string& out, std::size_t depth) {
        if (indent_ < 0) return;
        // Indent 2 at depth 3 gives width 7: "\n" and six spaces. line_start_ only grows, so a
        // shallower line reuses a prefix of it.
        const std::size_t width = 1 + static_cast<std::size_t>(indent_) * depth;
        if (line_start_.size() < width) line_start_.resize(width, ' ');
        out.append(line_start_, 0, width);
    }

    int indent_;
    std::string line_start_ = "\n";  // newline and the indentation of the deepest level so far
};

// A root that write_leaf handles never needs a Layout.
std::string write_document(const Value& root, int indent) {
    std::string out;
    if (write_leaf(out, root)) return out;
    Layout layout(indent);
    write_nested(out, root, layout);
    return out;
}

}  // namespace

std::string dump_analysis(const Value& value) { return write_document(value, 2); }

std::string dump_wire(const Value& value) { return write_document(value, -1); }

}  // namespace norvane::support
