#include "norvane/support/json_write.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/unicode.hpp"

#include <cmath>

namespace norvane::support {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;  // start of the current run of plain ASCII bytes
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') continue;
        out.append(text, run, pos - run);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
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
        run = pos + 1;
    }
    out.append(text, run, text.size() - run);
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

// indent < 0 writes the one-line form.
void write_value(std::string& out, const Value& value, int indent, int depth) {
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    const char* separator = indent < 0 ? ", " : ",";
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out += "null";
            return;
        case Value::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Value::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            write_float(out, value.get<double>());
            return;
        case Value::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        case Value::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += separator;
                first = false;
                if (indent >= 0) newline(depth + 1);
                write_value(out, item, indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out += ']';
            return;
        }
        case Value::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += separator;
                first = false;
                if (indent >= 0) newline(depth + 1);
                write_string(out, key);
                out += ": ";
                write_value(out, item, indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out += '}';
            return;
        }
        case Value::value_t::binary:
            break;
    }
    throw TypeError("Object of type bytes is not JSON serializable");
}

}  // namespace

std::string dump_analysis(const Value& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

std::string dump_wire(const Value& value) {
    std::string out;
    write_value(out, value, -1, 0);
    return out;
}

}  // namespace norvane::support
