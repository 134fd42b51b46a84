/*
 * UTF-8 decoding, validation, code point cuts, white space stripping and splitting, and case
 * mapping, all resting on utf8_sequence_length for what counts as well-formed. decode_one is the
 * single lenient decoder: ASCII passes through, a well-formed sequence is assembled from its bits,
 * and anything else reads as U+FFFD over one byte. code_points, byte_offset, cp_length, strip and
 * split_unicode_space all step with it, so an ill-formed byte counts as one code point everywhere.
 * first_invalid_utf8 applies the same length rule strictly and reports where it fails. Case
 * mapping converts to UTF-16, calls ICU, and encodes the result back with append_utf8.
 */
#include "norvane/support/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norvane::support {

namespace {

// Decodes one code point at `pos`; returns the number of bytes it occupies and stores the code
// point (U+FFFD for an ill-formed byte, which then occupies one byte).
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& cp) {
    // Reads text[pos] unchecked, so `pos` must be below text.size(); each loop here tests that
    // first.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const unsigned char lead = *p;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    const std::size_t length =
        utf8_sequence_length(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    if (length == 0) {
        cp = REPLACEMENT_CHARACTER;
        return 1;
    }
    // The lead keeps 5, 4 or 3 bits of the code point, each continuation byte 6.
    char32_t value = lead & (0x7F >> length);
    // For C3 A9, length is 2: 0xC3 & 0x1F is 3, then (3 << 6) | 0x29 gives 0xE9.
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
    cp = value;
    return length;
}

// Byte offset of code point number `index` (or the text's size when it has fewer).
std::size_t byte_offset(std::string_view text, std::size_t index) {
    std::size_t pos = 0;
    char32_t cp;
    // For "aé" and index 2 this steps 1 then 2 bytes and returns 3; a larger index stops at the
    // text's end.
    while (index > 0 && pos < text.size()) {
        pos += decode_one(text, pos, cp);
        --index;
    }
    return pos;
}

std::string convert_case(std::string_view text, bool lower) {
    // Pure ASCII skips ICU: only the letters A–Z and a–z change, each to one byte.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    // Ill-formed bytes arrive here as U+FFFD. Code points above U+FFFF become surrogate pairs:
    // U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
    std::u16string source;
    for (char32_t cp : code_points(text)) {
        if (cp > 0xFFFF) {
            source += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            source += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            source += static_cast<char16_t>(cp);
        }
    }
    std::u16string target(source.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    auto* dest = reinterpret_cast<UChar*>(target.data());
    const auto capacity = static_cast<int32_t>(target.size());
    const auto* src = reinterpret_cast<const UChar*>(source.data());
    const auto src_length = static_cast<int32_t>(source.size());
    // Full mappings grow a text at most threefold, so the buffer always suffices.
    const int32_t length = lower ? u_strToLower(dest, capacity, src, src_length, "", &status)
                                 : u_strToUpper(dest, capacity, src, src_length, "", &status);
    // On any ICU error the result is empty rather than an exception; on success `length` is the
    // number of UTF-16 units written.
    target.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        char32_t cp = target[i];
        // A high surrogate joins the following unit: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. A high surrogate in the last position is encoded alone.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < target.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (target[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp) { return decode_one(text, pos, cp); }

std::size_t decode_generalized_utf8(std::string_view text, std::size_t pos, char32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    // Matches only ED A0..BF 80..BF, the three-byte forms of U+D800..U+DFFF; ED A0 80 gives 0xD000
    // | (0x20 << 6) = 0xD800. The size check comes before reading the second and third bytes, and
    // every other input falls through to decode_one.
    if (byte(0) == 0xED && text.size() - pos >= 3 && byte(1) >= 0xA0 && byte(1) <= 0xBF && byte(2) >= 0x80 &&
        byte(2) <= 0xBF) {
        cp = 0xD000 | (static_cast<char32_t>(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        return 3;
    }
    return decode_one(text, pos, cp);
}

std::size_t first_invalid_utf8(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const auto* p = begin;
    while (p < end) {
        // Eight ASCII bytes at a time.
        if (end - p >= 8) {
            // memcpy loads eight bytes without an alignment requirement; the mask tests the high
            // bit of each, and any set bit falls back to the byte-by-byte path for this position.
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t length = utf8_sequence_length(p, end);
        // The offset is that of the lead byte that starts the bad sequence: "12345678\xff" gives
        // 8.
        if (length == 0) return static_cast<std::size_t>(p - begin);
        p += length;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count bounds the result.
    out.reserve(text.size());
    std::size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        pos += decode_one(text, pos, cp);
        out += cp;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // No range check: a surrogate such as U+DBFF gets the three-byte generalized form ED AF BF.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

std::size_t cp_length(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        // ASCII bytes skip decode_one; every ill-formed byte counts once, so "\xff\xfe" has length
        // 2.
        pos += byte < 0x80 ? 1 : decode_one(text, pos, cp);
        ++count;
    }
    return count;
}

std::string cp_substr(std::string_view text, std::size_t start, std::size_t count) {
    // A start past the end gives an empty rest and an empty result. Otherwise `count` is measured
    // from the rest: "aé中😀z" with start 1 and count 2 gives begin 1, end 5, so "é中".
    const std::size_t begin = byte_offset(text, start);
    const std::string_view rest = text.substr(begin);
    const std::size_t end = count == std::string_view::npos ? rest.size() : byte_offset(rest, count);
    return std::string(rest.substr(0, end));
}

bool is_unicode_space(char32_t cp) {
    // The separators U+001C..U+001F are added on top of ICU's White_Space property.
    if (cp >= 0x1C && cp <= 0x1F) return true;
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

namespace {

// Byte range [first, last) of `text` without leading and/or trailing white space.
std::string strip(std::string_view text, bool left, bool right) {
    std::size_t first = 0;
    std::size_t last = 0;
    bool seen = false;
    std::size_t pos = 0;
    char32_t cp;
    // One forward pass: `first` is the start of the first non-space code point and `last` is the
    // end of the latest one, so trailing white space never moves `last`.
    while (pos < text.size()) {
        const std::size_t used = decode_one(text, pos, cp);
        if (!is_unicode_space(cp)) {
            if (!seen) first = pos;
            seen = true;
            last = pos + used;
        }
        pos += used;
    }
    // An empty or all-white text is empty on either side, even for a one-sided strip.
    if (!seen) return {};
    // For "  a  ", rstrip keeps first = 0 and last = 3, giving "  a".
    if (!left) first = 0;
    if (!right) last = text.size();
    return std::string(text.substr(first, last - first));
}

}  // namespace

std::string strip_unicode_space(std::string_view text) { return strip(text, true, true); }
std::string lstrip_unicode_space(std::string_view text) { return strip(text, true, false); }
std::string rstrip_unicode_space(std::string_view text) { return strip(text, false, true); }

std::vector<std::string> split_unicode_space(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    char32_t cp;
    while (pos < text.size()) {
        const std::size_t used = decode_one(text, pos, cp);
        if (is_unicode_space(cp)) {
            // `start` is npos between pieces; each white space code point closes an open piece, so
            // runs of white space yield no empty pieces.
            if (start != std::string_view::npos) pieces.emplace_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += used;
    }
    // A piece still open at the end of the text runs to its last byte.
    if (start != std::string_view::npos) pieces.emplace_back(text.substr(start));
    return pieces;
}

std::string to_lower(std::string_view text) { return convert_case(text, true); }
std::string to_upper(std::string_view text) { return convert_case(text, false); }

}  // namespace norvane::support
