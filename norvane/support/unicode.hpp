#pragma once
// UTF-8 helpers. Lengths, widths, padding and cuts count Unicode code points, not bytes.
// Decoding is lenient: each byte of an ill-formed sequence reads as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::support {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Strict check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Decodes the code point at byte `pos` into `cp`; returns the bytes it occupies.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp);
std::u32string code_points(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(std::u32string_view text);

std::size_t cp_length(std::string_view text);
// Up to `count` code points starting at code point `start` (both clamped to the text).
std::string cp_substr(std::string_view text, std::size_t start, std::size_t count = std::string_view::npos);

// White space as text stripping and splitting understand it: the Unicode White_Space property
// plus the separators U+001C..U+001F.
bool is_unicode_space(char32_t cp);
std::string strip_unicode_space(std::string_view text);
std::string lstrip_unicode_space(std::string_view text);
std::string rstrip_unicode_space(std::string_view text);
// Splits at runs of white space, dropping empty pieces.
std::vector<std::string> split_unicode_space(std::string_view text);

// Full Unicode case mappings (one code point may map to several).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace norvane::support
