/*
 * Writes JSON text into a caller's string as the content of a JSON string, so every '"' and '\' of
 * the JSON comes out escaped once more. Each writing method first calls separate(), which adds a
 * ',' when after_item_ says an item or closed container came before, and then sets after_item_ for
 * whatever follows. Strings and keys go through quoted(), which copies plain text between escaped
 * quotes and sends anything else through Value::dump() and append_escaped(). value() walks a Value
 * recursively over the same methods, and hands floats to dump().
 */
#include "embedded_json.hpp"

#include <charconv>

namespace codmap_tool {

namespace {

constexpr std::string_view QUOTE = "\\\"";  // '"' of the inner text, escaped

// Text that Value::dump() writes as it is: printable ASCII without '"' and '\'. One pass without
// an early exit, which the compiler turns into vector code.
bool plain(std::string_view text) {
    // OR-ing each test into one flag, e.g. "a\"b" sets it at the '"', gives the same answer as
    // stopping at the first special byte.
    unsigned special = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        special |= (byte < 0x20) | (byte >= 0x80) | (byte == '"') | (byte == '\\');
    }
    return special == 0;
}

template <class Number>
void append_number(std::string& out, Number number) {
    char digits[24];
    // 24 bytes hold the longest result, 20 characters for both int64 minimum and uint64 maximum,
    // so the ptr returned is always the end of the written digits.
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// Appends `text` as the content of a JSON string: '"' and '\' escaped, nothing else.
void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Control bytes never reach here raw: quoted() only calls this on dump() output, where
        // they are already escapes such as \n.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
}

}  // namespace

void EmbeddedJsonWriter::separate() {
    // Only a finished item or container sets after_item_, so the first member of an object or
    // array and the value right after a key get no ','.
    if (after_item_) out_ += ',';
}

void EmbeddedJsonWriter::begin_object() {
    separate();
    out_ += '{';
    // Cleared so the first key or item inside gets no leading ','.
    after_item_ = false;
}

void EmbeddedJsonWriter::end_object() {
    out_ += '}';
    // Set so a sibling after this object is separated from it.
    after_item_ = true;
}

void EmbeddedJsonWriter::begin_array() {
    separate();
    out_ += '[';
    after_item_ = false;
}

void EmbeddedJsonWriter::end_array() {
    out_ += ']';
    after_item_ = true;
}

void EmbeddedJsonWriter::key(std::string_view name) {
    separate();
    quoted(name);
    out_ += ':';
    // Cleared because the value belongs to this key and must follow ':' directly.
    after_item_ = false;
}

void EmbeddedJsonWriter::string(std::string_view text) {
    separate();
    quoted(text);
    after_item_ = true;
}

void EmbeddedJsonWriter::number(std::int64_t number) {
    separate();
    append_number(out_, number);
    after_item_ = true;
}

void EmbeddedJsonWriter::number(std::uint64_t number) {
    separate();
    append_number(out_, number);
    after_item_ = true;
}

void EmbeddedJsonWriter::boolean(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    after_item_ = true;
}

void EmbeddedJsonWriter::null() {
    separate();
    out_ += "null";
    after_item_ = true;
}

void EmbeddedJsonWriter::quoted(std::string_view text) {
    // Plain text needs no escaping inside the inner JSON, so "abc" is written as \"abc\" without
    // building a Value.
    if (plain(text)) {
        out_ += QUOTE;
        out_ += text;
        out_ += QUOTE;
        return;
    }
    // Escapes, non-ASCII and invalid UTF-8: the value writer's own form, escaped once more.
    append_escaped(out_, Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace));
}

void EmbeddedJsonWriter::value(const Value& value) {
    switch (value.type()) {
        case Value::value_t::object:
            begin_object();
            for (const auto& [name, member] : value.items()) {
                key(name);
                // this-> is needed because the parameter named value hides the member function.
                this->value(member);
            }
            end_object();
            return;
        case Value::value_t::array:
            begin_array();
            for (const Value& item : value) this->value(item);
            end_array();
            return;
        case Value::value_t::string:
            string(value.get_ref<const std::string&>());
            return;
        case Value::value_t::boolean:
            boolean(value.get<bool>());
            return;
        case Value::value_t::null:
            null();
            return;
        case Value::value_t::number_integer:
            number(value.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            number(value.get<std::uint64_t>());
            return;
        default:  // floats and anything else: the value writer's own text
            separate();
            // Covers floats such as 3.5 or NaN, whose text only dump() decides.
            append_escaped(out_, value.dump(-1, ' ', false, Value::error_handler_t::replace));
            after_item_ = true;
            return;
    }
}

}  // namespace codmap_tool
