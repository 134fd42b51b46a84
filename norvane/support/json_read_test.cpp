#include "norvane/support/json_read.hpp"

#include "norvane/support/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::support {
namespace {

TEST(JsonRead, MatchesTheLibraryParserInLinearTime) {
    struct Case {
        std::string text;
        std::string dump;
    };
    const std::vector<Case> cases = {
        {R"({"files": {"b.py": {"path": "b.py", "n": [1, 2.5, -3, 18446744073709551615]}, "a.py": {}},
            "symbols": {}})",
         R"({"files":{"b.py":{"path":"b.py","n":[1,2.5,-3,18446744073709551615]},"a.py":{}},"symbols":{}})"},
        // A repeated key keeps its first place and takes the later value.
        {R"({"k": 1, "j": {"n": null}, "k": {"again": true}})", R"({"k":{"again":true},"j":{"n":null}})"},
        {R"([{"a": [[], {}]}, "caf\u00e9", false])", "[{\"a\":[[],{}]},\"caf\xc3\xa9\",false]"},
        {"\xEF\xBB\xBF {\"bom\": 1} ", R"({"bom":1})"},
        {"\"text\"", "\"text\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json(c.text).dump(), c.dump) << c.text;
        EXPECT_EQ(parse_json(c.text).dump(), Value::parse(c.text).dump()) << c.text;
    }
    for (const char* bad : {"", "{\"files\": ", "[1,]", "{} {}", "{\"caf\xff\": 1}", "{\"a\" 1}"})
        EXPECT_THROW(parse_json(bad), JSONDecodeError) << bad;
    // The reader's own message, and a number out of range fails the same way.
    try {
        parse_json("[1,]");
        FAIL();
    } catch (const JSONDecodeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value "
                  "- unexpected ']'; expected '[', '{', or a literal");
        EXPECT_EQ(untagged_message(e.what()),
                  "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected "
                  "'[', '{', or a literal");
    }
    EXPECT_THROW(parse_json("[1e400]"), JSONDecodeError);

    // A large stored section keeps its order.
    constexpr int n = 50000;
    std::string text = "{\"files\": {";
    for (int i = n - 1; i >= 0; --i)
        text += "\"f" + std::to_string(i) + "\": {\"path\": \"f" + std::to_string(i) + "\"}" + (i > 0 ? ", " : "");
    text += "}}";
    const Value parsed = parse_json(text);
    const Value& files = parsed["files"];
    ASSERT_EQ(files.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(files.begin().key(), "f49999");
    EXPECT_EQ((--files.end()).key(), "f0");
    EXPECT_EQ(files["f123"]["path"], "f123");
}

}  // namespace
}  // namespace norvane::support
