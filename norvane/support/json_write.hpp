#pragma once
// JSON text in the two layouts the system writes. Both escape every non-ASCII character
// (\uXXXX, surrogate pairs above U+FFFF; a lone surrogate in generalized UTF-8 as its own
// escape, \ud800; an ill-formed byte as \ufffd), keep map keys in insertion order, write floats in
// their shortest round-trip form and NaN and the infinities as NaN, Infinity and -Infinity.
// Neither recurses: a value of any depth writes without running off the call stack.

#include "norvane/support/value.hpp"

#include <string>

namespace norvane::support {

// Analysis-file layout: 2-space indentation, "," at line ends, ": " after keys, no final line end.
std::string dump_analysis(const Value& value);

// One-line wire form: ", " between items and ": " after keys.
std::string dump_wire(const Value& value);

}  // namespace norvane::support
