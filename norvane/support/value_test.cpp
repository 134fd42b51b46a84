/*
 * Table-driven checks of truthy, format_float, text_form and quoted_form. Each case pairs an input
 * with its expected result, and a failing case reports its input.
 */
#include "norvane/support/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvane::support {
namespace {

TEST(Truthy, FollowsLooseTruth) {
    struct Case {
        Value value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {-1, true},
        {0u, false},
        {0.0, false},
        {-0.0, false},
        {0.5, true},
        {"", false},
        {" ", true},
        {Value::array(), false},
        {Value::array({0}), true},
        {Value::object(), false},
        {Value{{"k", nullptr}}, true},
    };
    // The failing value's JSON dump is streamed into the message, so it is clear which case broke.
    for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
}

// 0.0001 against 1e-05 and 9999999999999998.0 against 1e16 sit on either side of the two exponent
// thresholds.
TEST(FormatFloat, ShortestRoundTripWithExponentThresholds) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::string>> cases = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e22, "1e+22"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-2.5e-7, "-2.5e-07"},
        {100.0, "100.0"},
        {0.3, "0.3"},
        {1.0 / 3.0, "0.3333333333333333"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(format_float(value), expected);
}

// 18446744073709551615u exercises the unsigned number kind, which the signed path cannot hold.
TEST(TextForm, RendersEveryKindOfValue) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {"plain text", "plain text"},
        {"it's", "it's"},
        {42, "42"},
        {-7, "-7"},
        {18446744073709551615u, "18446744073709551615"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {2.0, "2.0"},
        {Value::array({"a", "b"}), "['a', 'b']"},
        {Value::array(), "[]"},
        {Value::array({1, 2.5, true, nullptr}), "[1, 2.5, True, None]"},
        {Value::array({Value::array({"x"}), Value::object()}), "[['x'], {}]"},
        {Value{{"k", 1}}, "{'k': 1}"},
        {Value{{"a", "b"}, {"c", Value::array({"d"})}}, "{'a': 'b', 'c': ['d']}"},
        {Value::object(), "{}"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(text_form(value), expected);
}

// Covers the quote choice, the named escapes, the hex escapes of each width, and the lone
// surrogates and ill-formed bytes the decoder yields.
TEST(QuotedForm, ChoosesQuotesAndEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"line\nfeed", "'line\\nfeed'"},
        {"tab\there\r", "'tab\\there\\r'"},
        {std::string("nul\0x", 5), "'nul\\x00x'"},
        {"\x1b[0m", "'\\x1b[0m'"},
        {"\x7f", "'\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"\xe4\xb8\xad\xe6\x96\x87", "'\xe4\xb8\xad\xe6\x96\x87'"},
        {"\xc2\xa0", "'\\xa0'"},
        {"\xe2\x80\xa8", "'\\u2028'"},
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
        {"\xed\xa0\x80-\xed\xbf\xbf", "'\\ud800-\\udfff'"},  // lone surrogates kept by the JSON reader
        {"\xed\xa0", "'\xef\xbf\xbd\xef\xbf\xbd'"},          // ill-formed bytes
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_form(Value(text)), expected) << text;
    EXPECT_EQ(quoted_form(Value(3)), "3");
    // Inside a list, the item's own single quote selects double quotes, just as at top level.
    EXPECT_EQ(quoted_form(Value::array({"it's"})), "[\"it's\"]");
}

}  // namespace
}  // namespace norvane::support
