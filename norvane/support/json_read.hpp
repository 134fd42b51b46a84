#pragma once
// The JSON reader of the system. Builds the document in time linear in its size: the ordered
// value type's own parser finds the place of every key by a linear search of the members before
// it, so an object of n members would cost O(n^2). A repeated key keeps its first place and takes
// the later value; a leading UTF-8 byte-order mark is skipped.

#include "norvane/support/value.hpp"

#include <string>
#include <string_view>

namespace norvane::support {

// Throws JSONDecodeError with the reader's message ("[json.exception.parse_error.101] parse error
// at line 1, column 1: ...") for text that is not JSON or holds a number out of range.
Value parse_json(std::string_view text);

// The reader's message without its "[json.exception....] " tag.
std::string untagged_message(std::string_view message);

}  // namespace norvane::support
