#pragma once
// The JSON reader of the system: every document the system reads goes through parse_json.
//
// Reading rules, on UTF-8 text:
// - white space is space, \t, \n and \r; anything else after the document (a NUL byte included)
//   is "Extra data";
// - NaN, Infinity and -Infinity are numbers; a number beyond the range of a double reads as an
//   infinity (1e400, -1e400) or as zero (1e-400), whatever the number of its digits;
// - an integer in [-2^63, 2^64) stays an exact integer, kept the way the value type's own parser
//   keeps it (a negative one signed, any other unsigned); a larger one reads as the nearest double
//   (the value type holds no wider integer);
// - a repeated key keeps its first place and takes the later value;
// - strings hold no unescaped control character (U+0000..U+001F); a \uXXXX surrogate pair decodes
//   to its code point;
// - a leading byte-order mark (U+FEFF) is refused, unless the caller asks for it to be skipped.
// It also refuses (JSONDecodeError):
// - ill-formed UTF-8 anywhere in the text (checked before anything else): "Invalid UTF-8 byte 0xff
//   at: line 1 column 10 (char 9)";
// - a lone surrogate escape (\ud800 without a low surrogate after it, or a lone \udc00), which a
//   UTF-8 string cannot hold, unless the caller asks for it to be kept: "Lone surrogate \ud800:
//   line 1 column 2 (char 1)" (position of its backslash), reported only when the rest of the
//   document reads;
// - a document nested deeper than MAX_JSON_DEPTH arrays and objects (JSONNestingError): "Document
//   nested deeper than 1000 levels: line 1 column 1001 (char 1000)" (position of the bracket that
//   opens level 1001).
// Every other failure carries its message and position, e.g. "Expecting value: line 1
// column 1 (char 0)", "Expecting ',' delimiter: line 3 column 5 (char 20)": char is the index in
// code points, line the number of newlines before it plus one, column the distance from the last
// newline before it (or char + 1).
//
// Time and memory are linear in the size of the text; the reader itself does not recurse.

#include "norvane/support/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::support {

// Arrays and objects nested deeper than this are refused. Every value of at most this depth plus a few levels wrapped
// around it copies, prints (text_form, quoted_form) and writes (dump_analysis, dump_wire) safely.
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

struct JsonReadOptions {
    // Skip one leading UTF-8 byte-order mark (EF BB BF) instead of refusing it. Positions in messages then count from
    // after the mark.
    bool skip_byte_order_mark = false;
    // Keep a lone surrogate escape as its code unit in generalized UTF-8 (\ud800 as ED A0 80, see
    // unicode.hpp) instead of refusing the document; a surrogate pair still decodes to its code
    // point. A string holding one is not well-formed UTF-8: it is meant for data that goes back to
    // a file through dump_analysis or dump_wire, which write it as the same escape, and for
    // quoted_form; nothing else (console, boxes, the value type's own dump()) takes it.
    bool keep_lone_surrogates = false;
};

// Throws JSONDecodeError for text that is not a JSON document under the rules above.
// Lenient call for stored data that may start with a byte-order mark and hold lone surrogates:
//   parse_json(text, {.skip_byte_order_mark = true, .keep_lone_surrogates = true})
Value parse_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace norvane::support
