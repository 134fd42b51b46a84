#include "norvane/support/unicode.hpp"

#include <gtest/gtest.h>

namespace norvane::support {
namespace {

TEST(Unicode, CountsAndCutsCodePoints) {
    const std::string text = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";  // a é 中 😀 z
    EXPECT_EQ(cp_length(text), 5u);
    EXPECT_EQ(cp_substr(text, 1, 2), "\xc3\xa9\xe4\xb8\xad");
    EXPECT_EQ(cp_substr(text, 3), "\xf0\x9f\x98\x80z");
    EXPECT_EQ(cp_substr(text, 9, 3), "");
    EXPECT_EQ(code_points(text), U"a\u00e9\u4e2d\U0001F600z");
    EXPECT_EQ(to_utf8(code_points(text)), text);
}

TEST(Unicode, ValidatesStrictly) {
    constexpr std::size_t npos = std::string_view::npos;
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", npos},
        {"plain", npos},
        {"\xef\xbf\xbd", npos},  // a real U+FFFD
        {"a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", npos},
        {"\xc3", 0},              // cut short
        {"\xc0\xaf", 0},          // overlong
        {"\xe0\x9f\xbf", 0},      // overlong
        {"\xed\xa0\x80", 0},      // surrogate
        {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xff", 0},
        {"\x80", 0},          // a continuation byte alone
        {"12345678\xff", 8},  // after a word of ASCII
        {"abcdefgh\xc3\xa9ijklmnop\xed\xbf\xbf", 18},
        {"abcdefg\xc3\xa9hijklmnop\xc3", 18},
    };
    for (const auto& [text, first_invalid] : cases) {
        EXPECT_EQ(first_invalid_utf8(text), first_invalid) << text;
        EXPECT_EQ(is_valid_utf8(text), first_invalid == npos) << text;
    }
    EXPECT_EQ(cp_length("\xff\xfe"), 2u);
}

// Each ill-formed byte decodes as U+FFFD; the generalized decoder also takes a lone surrogate
// encoded as if it were a code point (and nothing else ill-formed).
TEST(Unicode, DecodesCodePointsAndGeneralizedSurrogates) {
    struct Case {
        std::string bytes;
        char32_t cp;
        std::size_t length;
        char32_t generalized_cp;
        std::size_t generalized_length;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1, U'A', 1},
        {"\xc3\xa9", 0xE9, 2, 0xE9, 2},
        {"\xed\x9f\xbf", 0xD7FF, 3, 0xD7FF, 3},
        {"\xed\xa0\x80", 0xFFFD, 1, 0xD800, 3},
        {"\xed\xbf\xbf", 0xFFFD, 1, 0xDFFF, 3},
        {"\xed\xa0", 0xFFFD, 1, 0xFFFD, 1},
        {"\xed\xa0\xc0", 0xFFFD, 1, 0xFFFD, 1},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, 0x1F600, 4},
        {"\xf0\x9f\x98", 0xFFFD, 1, 0xFFFD, 1},
        {"\xa0\x80", 0xFFFD, 1, 0xFFFD, 1},
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.length) << c.bytes;
        EXPECT_EQ(cp, c.cp) << c.bytes;
        EXPECT_EQ(decode_generalized_utf8(c.bytes, 0, cp), c.generalized_length) << c.bytes;
        EXPECT_EQ(cp, c.generalized_cp) << c.bytes;
    }
    // The generalized form is what append_utf8 makes of a surrogate.
    std::string encoded;
    append_utf8(encoded, 0xDBFF);
    EXPECT_EQ(encoded, "\xed\xaf\xbf");
}

TEST(Unicode, StripsAndSplitsUnicodeWhiteSpace) {
    EXPECT_EQ(strip_unicode_space(" \t\n\x1c\x1f\xc2\xa0 text here \xe3\x80\x80\r\x0b\x0c"), "text here");
    EXPECT_EQ(strip_unicode_space("\xe2\x80\x8b"
                                  "x"),
              "\xe2\x80\x8b"
              "x");  // zero-width space is no white space
    EXPECT_EQ(strip_unicode_space("   "), "");
    EXPECT_EQ(lstrip_unicode_space("  a  "), "a  ");
    EXPECT_EQ(rstrip_unicode_space("  a  "), "  a");
    EXPECT_EQ(split_unicode_space("  one\ttwo\xc2\x85three  "), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(split_unicode_space(" \n ").empty());
}

TEST(Unicode, ChangesCaseWithFullMappings) {
    EXPECT_EQ(to_lower("Connection REFUSED"), "connection refused");
    EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
    EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");                   // İ -> i + combining dot
    EXPECT_EQ(to_upper("stra\xc3\x9f"
                       "e"),
              "STRASSE");
}

}  // namespace
}  // namespace norvane::support
