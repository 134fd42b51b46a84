#pragma once
// UTF-8 helpers. Lengths, widths, padding and cuts count Unicode code points, not bytes.
// Decoding is lenient: each byte of an ill-formed sequence reads as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::support {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The one rule that
// every check and decoder here applies.
//
// Length of the well-formed sequence (2 to 4 bytes) that starts with the non-ASCII byte at `p`, or
// 0. Inline: the JSON reader calls it for every non-ASCII character of a string.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = p[0];
    const auto remaining = static_cast<std::size_t>(end - p);
    const auto cont = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < remaining && p[i] >= low && p[i] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
    if (lead == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (lead == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (lead == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (lead == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}
// Byte offset of the first ill-formed sequence, or npos.
std::size_t first_invalid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Decodes the code point at byte `pos` into `cp`; returns the bytes it occupies.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp);

// Generalized UTF-8 also holds lone surrogates, each encoded as if it were a code point: ED A0 80
// for U+D800 .. ED BF BF for U+DFFF. parse_json keeps lone surrogate escapes in this form when
// asked (stored data written back); the JSON writers and quoted_text write them as \udXXX again.
// Decodes like decode_utf8, but such a surrogate decodes to its code unit (3 bytes).
std::size_t decode_generalized_utf8(std::string_view text, std::size_t pos, char32_t& cp);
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
