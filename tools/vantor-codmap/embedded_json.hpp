#pragma once
// Compact JSON text written straight into a buffer as the content of a JSON string: the text is
// that of Value::dump() (no spaces, non-ASCII characters as they are, invalid UTF-8 replaced by
// U+FFFD), and every '"' and '\' of it is escaped once more. The daemon writes its answers this
// way, inside the "text" of its replies, without building them as values first.

#include "norvane/support/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace codmap_tool {

using norvane::Value;

class EmbeddedJsonWriter {
public:
    explicit EmbeddedJsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member's key; its value follows.
    void key(std::string_view name);
    void string(std::string_view text);
    void number(std::int64_t number);
    void number(std::uint64_t number);
    void boolean(bool flag);
    void null();
    // Any value, as Value::dump() writes it.
    void value(const Value& value);

private:
    void separate();
    void quoted(std::string_view text);

    std::string& out_;
    bool after_item_ = false;  // a ',' goes before the next item or key
};

}  // namespace codmap_tool
