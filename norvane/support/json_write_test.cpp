/*
 * Checks both layouts against the full text of one sample map that covers every kind of leaf,
 * escape and nesting, then a few standalone scalars and ill-formed strings.
 */
#include "norvane/support/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvane::support {
namespace {

const Value& sample() {
    // Built once on first call. Key order matters, because members are written in insertion order
    // and the expected texts list them that way.
    static const Value value = [] {
        Value v = Value::object();
        v["name"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
        v["count"] = 3;
        v["ratio"] = 1e-05;
        v["big"] = 1.5e16;
        v["whole"] = 2.0;
        v["flags"] = Value::array({true, false, nullptr});
        v["empty_list"] = Value::array();
        v["empty_map"] = Value::object();
        v["nested"] = Value{{"quote", "a\"b\\c\n\x01\x7f"}};
        v["nan"] = std::nan("");
        v["inf"] = std::numeric_limits<double>::infinity();
        v["-inf"] = -std::numeric_limits<double>::infinity();
        return v;
    }();
    return value;
}

TEST(JsonWrite, AnalysisLayout) {
    const std::string expected = R"({
  "name": "caf\u00e9 \ud83d\ude00",
  "count": 3,
  "ratio": 1e-05,
  "big": 1.5e+16,
  "whole": 2.0,
  "flags": [
    true,
    false,
    null
  ],
  "empty_list": [],
  "empty_map": {},
  "nested": {
    "quote": "a\"b\\c\n\u0001\u007f"
  },
  "nan": NaN,
  "inf": Infinity,
  "-inf": -Infinity
})";
    EXPECT_EQ(dump_analysis(sample()), expected);
}

TEST(JsonWrite, WireForm) {
    const std::string expected =
        R"({"name": "caf\u00e9 \ud83d\ude00", "count": 3, "ratio": 1e-05, "big": 1.5e+16, "whole": 2.0, )"
        R"("flags": [true, false, null], "empty_list": [], "empty_map": {}, )"
        R"("nested": {"quote": "a\"b\\c\n\u0001\u007f"}, "nan": NaN, "inf": Infinity, "-inf": -Infinity})";
    EXPECT_EQ(dump_wire(sample()), expected);
}

TEST(JsonWrite, Scalars) {
    EXPECT_EQ(dump_analysis(Value(nullptr)), "null");
    EXPECT_EQ(dump_wire(Value("\t\b\f\r")), R"("\t\b\f\r")");
    EXPECT_EQ(dump_wire(Value("\xff")), R"("\ufffd")");
    // Lone surrogates in generalized UTF-8 (as the reader keeps them) write as their own escapes;
    // a cut one is two ill-formed bytes.
    EXPECT_EQ(dump_wire(Value("a\xed\xa0\x80\xed\xbf\xbf\xf0\x9f\x98\x80")), R"("a\ud800\udfff\ud83d\ude00")");
    EXPECT_EQ(dump_analysis(Value("\xed\xa0")), R"("\ufffd\ufffd")");
    // Negative integers keep their sign through to_chars.
    EXPECT_EQ(dump_wire(Value(-12)), "-12");
}

}  // namespace
}  // namespace norvane::support
