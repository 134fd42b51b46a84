/*
 * Decides the loose truth of a Value and turns Values into text. format_float takes the shortest
 * round-trip scientific digits from std::to_chars and lays them out in plain or exponent notation.
 * quoted_text walks a string code point by code point, choosing the quote and escaping what cannot
 * be shown. text_form and quoted_form print a scalar or an empty container through append_leaf,
 * and hand a non-empty list or map to write_nested with ItemForm. ItemForm quotes every nested
 * string and key, so only a top-level string in text_form stays unquoted.
 */
#include "norvane/support/value.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/nested_write.hpp"
#include "norvane/support/unicode.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <string>

namespace norvane::support {

// Arrays and maps are true when they hold anything; every number kind is compared with zero in its
// own type, so -0.0 is false.
bool truthy(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            return false;
        case Value::value_t::boolean:
            return value.get<bool>();
        case Value::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Value::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Value::value_t::number_float:
            return value.get<double>() != 0.0;
        case Value::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Value::value_t::array:
        case Value::value_t::object:
        case Value::value_t::binary:
            return !value.empty();
    }
    // Reached only for a type value outside the enumerators handled above.
    return false;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form, e.g. "-1.5e+16".
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back exactly; for 1.5e16
    // that is "1.5e+16".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    // The sign is stripped here and put back in front of whichever layout is chosen below.
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto e_pos = sci.find('e');
    std::string digits;
    // The mantissa digits without their point: "1.5e+16" gives "15".
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exponent = 0;
    auto exp_text = sci.substr(e_pos + 1);
    // from_chars accepts a leading '-' but not '+', so the '+' is dropped first.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string out = negative ? "-" : "";
    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // For 1e-05 the exponent is -5, so this branch gives "1e-05"; the magnitude is padded to at
    // least two digits.
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point < n) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    }
    return out;
}

namespace {

// The plain space counts as printable, while every other space, line or paragraph separator,
// control, format, private-use, surrogate or unassigned code point does not.
bool printable(char32_t cp) {
    if (cp == U' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Writes `width` hex digits from the most significant down; 0xA0 with width 2 gives "\xa0".
void append_hex_escape(std::string& out, char prefix, char32_t cp, int width) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    out += prefix;
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

}  // namespace

std::string quoted_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only when the text holds a single quote and no double quote; with
    // both, single quotes are used and escaped at each occurrence.
    const char quote = (has_single && !has_double) ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    // Code points, and lone surrogates that the JSON reader kept (written \udXXX, as unprintable).
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp;
        // pos advances by the byte count the decoder returns, so each pass consumes one encoded
        // code point.
        pos += decode_generalized_utf8(text, pos, cp);
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex_escape(out, 'x', cp, 2);
        } else if (cp < 0x7F || printable(cp)) {
            append_utf8(out, cp);
        } else if (cp <= 0xFF) {
            append_hex_escape(out, 'x', cp, 2);
        } else if (cp <= 0xFFFF) {
            append_hex_escape(out, 'u', cp, 4);
        } else {
            append_hex_escape(out, 'U', cp, 8);
        }
    }
    out += quote;
    return out;
}

namespace {

// A scalar in its text form (strings quoted when `quote_strings`), or an empty list or map; false
// for a non-empty list or map.
bool append_leaf(std::string& out, const Value& value, bool quote_strings) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out += "None";
            return true;
        case Value::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            return true;
        case Value::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return true;
        case Value::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return true;
        case Value::value_t::number_float:
            out += format_float(value.get<double>());
            return true;
        case Value::value_t::string:
            if (quote_strings)
                out += quoted_text(value.get_ref<const std::string&>());
            else
                out += value.get_ref<const std::string&>();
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
    throw TypeError("binary values have no text form");
}

// Items of lists and maps: strings quoted, ", " between items.
struct ItemForm {
    // Strings inside containers are always quoted, whatever the caller of text_form_of asked for.
    static bool leaf(std::string& out, const Value& value) { return append_leaf(out, value, true); }
    static void key(std::string& out, const std::string& name) { out += quoted_text(name); }
    // The separator goes before each item except the first; depth is not used by this form.
    static void item(std::string& out, std::size_t /*depth*/, bool first) {
        if (!first) out += ", ";
    }
    static void close(std::string& /*out*/, std::size_t /*depth*/) {}
};

// Scalars and empty containers finish in append_leaf; only a non-empty list or map reaches
// write_nested.
std::string text_form_of(const Value& root, bool quote_strings) {
    std::string out;
    if (append_leaf(out, root, quote_strings)) return out;
    ItemForm form;
    write_nested(out, root, form);
    return out;
}

}  // namespace

std::string quoted_form(const Value& value) { return text_form_of(value, true); }

std::string text_form(const Value& value) { return text_form_of(value, false); }

}  // namespace norvane::support
