#include "norvane/support/json_read.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/json_write.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace norvane::support {
namespace {

std::string read_outcome(std::string_view text, const JsonReadOptions& options = {}) {
    try {
        return dump_wire(parse_json(text, options));
    } catch (const JSONDecodeError& error) {
        return std::string("JSONDecodeError: ") + error.what();
    }
}

// Input -> the value read (in wire form) or the exact failure.
TEST(JsonRead, ReadingRules) {
    struct Case {
        std::string text;
        std::string outcome;  // wire form, or "JSONDecodeError: <message>"
    };
    const std::string E = "JSONDecodeError: ";
    const std::vector<Case> cases = {
        // Values.
        {"\"text\"", "\"text\""},
        {" \t\n\r[1, 2]\r\n\t ", "[1, 2]"},
        {R"({"a": [[], {}], "b": null, "c": true, "d": false})",
         R"({"a": [[], {}], "b": null, "c": true, "d": false})"},
        {"[1.5, -0.0, 1e5, 1E-5, 0.1, 1E+2, -0]", "[1.5, -0.0, 100000.0, 1e-05, 0.1, 100.0, 0]"},
        {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
        {"[1e400, -1e400, 1e-400, -1e-400, 1.7976931348623159e308]", "[Infinity, -Infinity, 0.0, -0.0, Infinity]"},
        {"[1.7976931348623157e308, 4.9e-324, 2.2250738585072011e-308, 0.30000000000000004]",
         "[1.7976931348623157e+308, 5e-324, 2.225073858507201e-308, 0.30000000000000004]"},
        // Integers: exact in [-2^63, 2^64), the nearest double beyond.
        {"[9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808]",
         "[9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808]"},
        {"[18446744073709551616, -9223372036854775809, 123456789012345678901234567890]",
         "[1.8446744073709552e+19, -9.223372036854776e+18, 1.2345678901234568e+29]"},
        // Strings and escapes.
        {R"(" \"\\\/\b\f\n\r\t")", R"(" \"\\/\b\f\n\r\t")"},
        {R"("caf\u00e9 \ud83d\ude00 \uD83D\uDE00")", R"("caf\u00e9 \ud83d\ude00 \ud83d\ude00")"},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\"", R"("caf\u00e9 \ud83d\ude00 \u007f")"},
        // A repeated key keeps its first place and takes the later value.
        {R"({"k": 1, "j": {"n": null}, "k": {"again": true}})", R"({"k": {"again": true}, "j": {"n": null}})"},
        // Failures, message for message.
        {"", E + "Expecting value: line 1 column 1 (char 0)"},
        {"  ", E + "Expecting value: line 1 column 3 (char 2)"},
        {"[", E + "Expecting value: line 1 column 2 (char 1)"},
        {"[1,]", E + "Expecting value: line 1 column 4 (char 3)"},
        {"[,]", E + "Expecting value: line 1 column 2 (char 1)"},
        {"\n\n  [1,\n  ]", E + "Expecting value: line 4 column 3 (char 10)"},
        {R"({"a": [1, {"b": }]})", E + "Expecting value: line 1 column 17 (char 16)"},
        {"[\"\xc3\xa9\", x]", E + "Expecting value: line 1 column 7 (char 6)"},
        {"nul", E + "Expecting value: line 1 column 1 (char 0)"},
        {"-NaN", E + "Expecting value: line 1 column 1 (char 0)"},
        {"-Inf", E + "Expecting value: line 1 column 1 (char 0)"},
        {"-", E + "Expecting value: line 1 column 1 (char 0)"},
        {"\x0b"
         "1",
         E + "Expecting value: line 1 column 1 (char 0)"},
        {"[\xc2\xa0]", E + "Expecting value: line 1 column 2 (char 1)"},
        {"{", E + "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{1: 2}", E + "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {R"({"a": 1,})", E + "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
        {R"({"a")", E + "Expecting ':' delimiter: line 1 column 5 (char 4)"},
        {R"({"a" 1})", E + "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"[1 2]", E + "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"[1", E + "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {R"({"a": 1 "b": 2})", E + "Expecting ',' delimiter: line 1 column 9 (char 8)"},
        {"\"abc", E + "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"[\"a\\", E + "Unterminated string starting at: line 1 column 2 (char 1)"},
        {"\"a\x01\"", E + "Invalid control character at: line 1 column 3 (char 2)"},
        {"\"a\nb\"", E + "Invalid control character at: line 1 column 3 (char 2)"},
        {std::string("\"a\0\"", 4), E + "Invalid control character at: line 1 column 3 (char 2)"},
        {"\"\xc3\xa9\x01\"", E + "Invalid control character at: line 1 column 3 (char 2)"},
        {R"("a\x")", E + "Invalid \\escape: line 1 column 3 (char 2)"},
        {R"("\u12")", E + "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {R"("\u12x4")", E + "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {R"("\u1234)", E + "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {R"("\ud800\u12x4")", E + "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        {R"("\ud800\udc00)", E + "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        {"{} {}", E + "Extra data: line 1 column 4 (char 3)"},
        {"[1]\n  x", E + "Extra data: line 2 column 3 (char 6)"},
        {std::string("1\0", 2), E + "Extra data: line 1 column 2 (char 1)"},
        {std::string("{\"a\": 1}\0 trailing", 18), E + "Extra data: line 1 column 9 (char 8)"},
        {"1 \xc2\xa0", E + "Extra data: line 1 column 3 (char 2)"},
        {"true1", E + "Extra data: line 1 column 5 (char 4)"},
        {"1.", E + "Extra data: line 1 column 2 (char 1)"},
        {"1.e5", E + "Extra data: line 1 column 2 (char 1)"},
        {"1e+", E + "Extra data: line 1 column 2 (char 1)"},
        {"01", E + "Extra data: line 1 column 2 (char 1)"},
        {"-01", E + "Extra data: line 1 column 3 (char 2)"},
        {"\xEF\xBB\xBF{\"bom\": 1}", E + "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {" \xEF\xBB\xBF"
         "1",
         E + "Expecting value: line 1 column 2 (char 1)"},
        // The reader's own failures: lone surrogates (once the rest reads), ill-formed UTF-8 (first).
        {R"("\ud800")", E + "Lone surrogate \\ud800: line 1 column 2 (char 1)"},
        {R"(["ok", "x\udc00y"])", E + "Lone surrogate \\udc00: line 1 column 10 (char 9)"},
        {R"("\ud800\n")", E + "Lone surrogate \\ud800: line 1 column 2 (char 1)"},
        {R"("\ud800\ud800\udc00")", E + "Lone surrogate \\ud800: line 1 column 2 (char 1)"},
        {R"(["\ud800", 1,])", E + "Expecting value: line 1 column 14 (char 13)"},
        {"{\"plan\": \"\xff\"}", E + "Invalid UTF-8 byte 0xff at: line 1 column 11 (char 10)"},
        {"{\"\xc3\xa9\": \"\xed\xa0\x80\"}", E + "Invalid UTF-8 byte 0xed at: line 1 column 8 (char 7)"},
        {"[1,] \xc0\xaf", E + "Invalid UTF-8 byte 0xc0 at: line 1 column 6 (char 5)"},
        {"\"\xf4\x90\x80\x80\"", E + "Invalid UTF-8 byte 0xf4 at: line 1 column 2 (char 1)"},
        {"\"\xe2\x82\"", E + "Invalid UTF-8 byte 0xe2 at: line 1 column 2 (char 1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

// Runs `work` on a thread whose stack is `bytes` large (a quarter of the 8 MiB that the main
// thread and every std::thread get here), so that a recursion that grows with the depth of a value
// shows up as a crash here first.
void on_small_stack(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto* job = new std::function<void()>(work);
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      auto* task = static_cast<std::function<void()>*>(argument);
                      (*task)();
                      delete task;
                      return nullptr;
                  },
                  job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// "[{"k": [{"k": ... 1 ... }]}]": `levels` arrays and objects, alternating.
std::string nested_text(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\": ";
    text += "1";
    for (std::size_t i = levels; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
    return text;
}

TEST(JsonRead, RefusesDocumentsNestedDeeperThanTheLimit) {
    EXPECT_NO_THROW(parse_json(std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']')));
    EXPECT_EQ(read_outcome(std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']')),
              "JSONDecodeError: Document nested deeper than 1000 levels: line 1 column 1001 (char 1000)");
    std::string objects;
    for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) objects += "{\"a\":\n";
    EXPECT_EQ(read_outcome(objects),
              "JSONDecodeError: Document nested deeper than 1000 levels: line 1001 column 1 (char 6000)");
    // A megabyte of brackets fails at the limit, in constant stack.
    EXPECT_EQ(read_outcome(std::string(1 << 20, '[')),
              "JSONDecodeError: Document nested deeper than 1000 levels: line 1 column 1001 (char 1000)");
    EXPECT_EQ(read_outcome(std::string(1 << 20, '[') + "\xff"),
              "JSONDecodeError: Invalid UTF-8 byte 0xff at: line 1 column 1048577 (char 1048576)");
}

// Every value the reader gives, wrapped in a few more levels by a caller, copies, compares, prints
// and writes on a stack a quarter of the usual size, also under AddressSanitizer (whose frames are
// the largest; 1 MiB is too small there): the reader, the writers and the text forms do not
// recurse; the value type's copy, comparison and dump() recurse once per level.
TEST(JsonRead, DeepestValuesCopyPrintAndWrite) {
    on_small_stack(std::size_t{2} << 20, [] {
        const std::string text = nested_text(MAX_JSON_DEPTH);
        const Value deepest = parse_json(text);
        Value wrapped = deepest;
        for (int i = 0; i < 8; ++i) wrapped = i % 2 == 0 ? Value::array({wrapped, 2}) : Value{{"w", wrapped}};
        const Value copy = wrapped;
        EXPECT_EQ(copy, wrapped);
        EXPECT_EQ(dump_wire(deepest), text);
        EXPECT_EQ(parse_json(dump_wire(deepest)), deepest);
        EXPECT_EQ(parse_json(dump_analysis(deepest)), deepest);
        const std::string wire = dump_wire(wrapped);
        EXPECT_TRUE(wire.starts_with(R"({"w": [{"w": [)")) << wire.substr(0, 40);
        std::string analysis = dump_analysis(wrapped);
        EXPECT_EQ(std::count(analysis.begin(), analysis.end(), '\n'), 2 * (MAX_JSON_DEPTH + 8) + 4);
        std::erase_if(analysis, [](char c) { return c == ' ' || c == '\n'; });
        std::string compact = wire;
        std::erase(compact, ' ');
        EXPECT_EQ(analysis, compact);
        const std::string shown = text_form(wrapped);
        EXPECT_TRUE(shown.starts_with("{'w': [{'w': [")) << shown.substr(0, 40);
        EXPECT_EQ(quoted_form(wrapped), shown);
        EXPECT_EQ(wrapped.dump(), compact);
        // Deeper than the limit: refused, with the reader's message.
        EXPECT_THROW(parse_json(wire), JSONDecodeError);
    });
}

TEST(JsonRead, SkipsAByteOrderMarkOnlyWhenAsked) {
    const JsonReadOptions lenient{.skip_byte_order_mark = true};
    EXPECT_EQ(read_outcome("\xEF\xBB\xBF {\"bom\": 1} ", lenient), R"({"bom": 1})");
    EXPECT_EQ(read_outcome("{\"bom\": 1}", lenient), R"({"bom": 1})");
    // One mark only (a second one is refused); positions
    // count from after it.
    EXPECT_EQ(read_outcome("\xEF\xBB\xBF\xEF\xBB\xBF{}", lenient),
              "JSONDecodeError: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    EXPECT_EQ(read_outcome("\xEF\xBB\xBF[1,]", lenient), "JSONDecodeError: Expecting value: line 1 column 4 (char 3)");
}

// Stored data may hold lone surrogate escapes: kept when asked, as their code units in generalized
// UTF-8, and written back as the same escapes; a pair still decodes to its code point.
TEST(JsonRead, KeepsLoneSurrogatesOnlyWhenAsked) {
    struct Case {
        std::string text;
        std::string kept;  // the string read (bytes)
        std::string wire;  // dump_wire and dump_analysis of it
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {R"("\ud800")", "\xed\xa0\x80", R"("\ud800")", R"('\ud800')"},
        {R"("x\uDFFFy")", "x\xed\xbf\xbfy", R"("x\udfffy")", R"('x\udfffy')"},
        {R"("\ud800\udc00")", "\xf0\x90\x80\x80", R"("\ud800\udc00")", "'\xf0\x90\x80\x80'"},
        {R"("\ud800\u0041\udc00")",
         "\xed\xa0\x80"
         "A\xed\xb0\x80",
         R"("\ud800A\udc00")", R"('\ud800A\udc00')"},
        {R"("\udc00\ud800")", "\xed\xb0\x80\xed\xa0\x80", R"("\udc00\ud800")", R"('\udc00\ud800')"},
        {R"("\udbff\udbff\udfff")", "\xed\xaf\xbf\xf4\x8f\xbf\xbf", R"("\udbff\udbff\udfff")", R"('\udbff\U0010ffff')"},
        {R"("\ud800\n\ud83d")", "\xed\xa0\x80\n\xed\xa0\xbd", R"("\ud800\n\ud83d")", R"('\ud800\n\ud83d')"},
        {R"("\ud800\\udc00")", "\xed\xa0\x80\\udc00", R"("\ud800\\udc00")", R"('\ud800\\udc00')"},
    };
    const JsonReadOptions keep{.keep_lone_surrogates = true};
    for (const Case& c : cases) {
        const Value value = parse_json(c.text, keep);
        EXPECT_EQ(value.get<std::string>(), c.kept) << c.text;
        EXPECT_EQ(dump_wire(value), c.wire) << c.text;
        EXPECT_EQ(dump_analysis(value), c.wire) << c.text;
        EXPECT_EQ(quoted_form(value), c.quoted) << c.text;
        EXPECT_EQ(parse_json(c.wire, keep), value) << c.text;
    }
    // In keys and nested values too.
    const std::string stored = R"({"\udfff": ["\ud800", {"k\udc00": "v"}], "ok": "\u00e9"})";
    const Value value = parse_json(stored, keep);
    EXPECT_EQ(dump_wire(value), stored);
    EXPECT_EQ(quoted_form(value), "{'\\udfff': ['\\ud800', {'k\\udc00': 'v'}], 'ok': '\xc3\xa9'}");
    // Without the option they stay refused. Every other failure is the same with it, and ill-formed
    // UTF-8 in the text (a surrogate's own bytes included) is refused either way.
    const std::string E = "JSONDecodeError: ";
    EXPECT_EQ(read_outcome(stored), E + "Lone surrogate \\udfff: line 1 column 3 (char 2)");
    for (const char* text : {R"(["\ud800", 1,])", R"("\ud800\u12x4")", R"(["\ud800" "x"])"})
        EXPECT_EQ(read_outcome(text, keep), read_outcome(text)) << text;
    EXPECT_EQ(read_outcome("\"\xed\xa0\x80\"", keep), E + "Invalid UTF-8 byte 0xed at: line 1 column 2 (char 1)");
}

// A number beyond the range of a double reads on the side of its magnitude (an infinity from 1
// on, zero below), however many digits it has: the exponent is weighed against them.
TEST(JsonRead, NumbersBeyondRangeReadOnTheRightSide) {
    const std::string zeros(2'000'000, '0');
    struct Case {
        std::string text;
        std::string outcome;  // wire form
    };
    const std::vector<Case> cases = {
        {"1" + zeros + "e-2000500", "0.0"},
        {"-1" + zeros + "e-2000500", "-0.0"},
        {"1" + zeros + "e-1999000", "Infinity"},
        {"1" + zeros + "e-2000323", "1e-323"},
        {"1" + zeros + "e-2000330", "0.0"},
        {"1" + zeros + "e-2000001", "0.1"},
        {"0." + zeros + "1e2000500", "Infinity"},
        {"-0." + zeros + "1e2000500", "-Infinity"},
        {"0." + zeros + "1e1999700", "1e-301"},
        {"1e" + zeros + "400", "Infinity"},
        {"1e-" + zeros + "400", "0.0"},
        {"[1e99999999999999999999, 1E+99999999999999999999, -1e-99999999999999999999]", "[Infinity, Infinity, -0.0]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text.substr(0, 3) << ".." << c.text.substr(c.text.size() - 12);
}

TEST(JsonRead, KeepsTheValueTypesIntegerKinds) {
    EXPECT_TRUE(parse_json("1").is_number_unsigned());
    EXPECT_TRUE(parse_json("0").is_number_unsigned());
    EXPECT_TRUE(parse_json("18446744073709551615").is_number_unsigned());
    EXPECT_FALSE(parse_json("-0").is_number_unsigned());
    EXPECT_TRUE(parse_json("-0").is_number_integer());
    EXPECT_EQ(parse_json("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(parse_json("18446744073709551616").is_number_float());
    EXPECT_TRUE(parse_json("1.0").is_number_float());
    EXPECT_TRUE(std::isnan(parse_json("NaN").get<double>()));
    EXPECT_TRUE(std::signbit(parse_json("-1e-400").get<double>()));
    // The same kinds as the value type's own parser wherever both read the text.
    for (const char* text : {"[0, 1, -1, 9223372036854775807, 9223372036854775808, -9223372036854775808]",
                             "[18446744073709551615, 18446744073709551616, -9223372036854775809, 2.5, -0.0]"}) {
        const Value mine = parse_json(text);
        const Value theirs = Value::parse(text);
        ASSERT_EQ(mine.size(), theirs.size());
        for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i].type(), theirs[i].type()) << text << " " << i;
        EXPECT_EQ(mine, theirs);
    }
}

TEST(JsonRead, FloatsReadBackExactly) {
    std::mt19937_64 random(20261212);
    std::string text = "[";
    std::vector<double> values;
    for (int i = 0; i < 20000; ++i) {
        double value;
        do value = std::bit_cast<double>(random());
        while (!std::isfinite(value));
        values.push_back(value);
        char buffer[64];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        if (i > 0) text += ", ";
        text.append(buffer, end);
    }
    text += "]";
    const Value parsed = parse_json(text);
    ASSERT_EQ(parsed.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed[i].get<double>()), std::bit_cast<std::uint64_t>(values[i])) << i;
    // The writer's form reads back as the same document.
    EXPECT_EQ(dump_wire(parse_json(dump_wire(parsed))), dump_wire(parsed));
}

TEST(JsonRead, LargeObjectsKeepOrderAndRepeatedKeys) {
    constexpr int n = 50000;
    std::string text = "{\"files\": {";
    for (int i = n - 1; i >= 0; --i)
        text += "\"f" + std::to_string(i) + "\": {\"path\": \"f" + std::to_string(i) + "\"}" + (i > 0 ? ", " : "");
    text += ", \"f123\": 7, \"f0\": [0]}}";
    const Value parsed = parse_json(text);
    const Value& files = parsed["files"];
    ASSERT_EQ(files.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(files.begin().key(), "f49999");
    EXPECT_EQ((--files.end()).key(), "f0");
    EXPECT_EQ(files["f124"]["path"], "f124");
    EXPECT_EQ(files["f123"], 7);
    EXPECT_EQ(dump_wire(files["f0"]), "[0]");
    // Repeats in a small object, each key in its first place.
    EXPECT_EQ(dump_wire(parse_json(R"({"a": 1, "b": 2, "a": 3, "c": 4, "b": 5, "a": 6})")),
              R"({"a": 6, "b": 5, "c": 4})");
    EXPECT_EQ(dump_wire(parse_json(
                  R"({"a key longer than a short string": [1], "b": 2, "a key longer than a short string": "x"})")),
              R"({"a key longer than a short string": "x", "b": 2})");
}

}  // namespace
}  // namespace norvane::support
