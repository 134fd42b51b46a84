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
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"\xef\xbf\xbd", true},       // a real U+FFFD
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid);
    EXPECT_EQ(cp_length("\xff\xfe"), 2u);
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
