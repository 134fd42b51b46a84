/*
 * Checks the writer against the form the daemon produced before: a value dumped to compact text,
 * that text dumped again as a JSON string, minus the outer quotes. One test feeds whole Values
 * covering containers, numbers, escapes, non-ASCII and invalid UTF-8 through value(); the other
 * calls the writing methods by hand to check where ',' and ':' go.
 */
#include "embedded_json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace codmap_tool {
namespace {

// What the daemon wrote before: the value's compact text, then that text as a JSON string.
std::string embedded_by_dumping_twice(const Value& value) {
    const auto replace = Value::error_handler_t::replace;
    const std::string text = Value(value.dump(-1, ' ', false, replace)).dump(-1, ' ', false, replace);
    // The second dump wraps everything in '"'; dropping the first and last characters leaves only
    // the content that the writer emits.
    return text.substr(1, text.size() - 2);
}

TEST(EmbeddedJsonWriter, WritesWhatDumpingTwiceWrites) {
    const std::vector<Value> cases{
        Value::object(),
        Value::array(),
        Value{{"a", 1}, {"b", Value::array({1, -2, 3.5, 1e-05, 1.5e+16, nullptr, true, false})}},
        Value{{"nested", {{"deeper", Value::array({Value::object(), Value::array()})}}}, {"x", "y"}},
        Value("plain ASCII text with spaces ~ and DEL \x7f"),
        Value("quotes \" and backslashes \\ and a path C:\\dir\\file"),
        Value("control \b\f\n\r\t\x01\x1f"),
        Value("non-ASCII caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
        Value("invalid \xff byte, cut sequence \xe2\x82 then more, overlong \xc0\xaf, surrogate \xed\xa0\x80"),
        Value("ends in a cut sequence \xf0\x9f\x98"),
        Value{{"k\"ey\xc3\xa9", "v"}, {"\xff", Value::array({"\\", "\""})}},
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(std::numeric_limits<std::uint64_t>::max()),
        Value(std::nan("")),
    };
    for (const Value& value : cases) {
        // A starting "prefix " shows the writer appends to the string instead of replacing it.
        std::string out = "prefix ";
        EmbeddedJsonWriter writer(out);
        writer.value(value);
        EXPECT_EQ(out, "prefix " + embedded_by_dumping_twice(value)) << embedded_by_dumping_twice(value);
    }
}

TEST(EmbeddedJsonWriter, MembersAndItemsAreSeparated) {
    std::string out;
    EmbeddedJsonWriter writer(out);
    writer.begin_object();
    writer.key("items");
    writer.begin_array();
    writer.begin_object();
    writer.key("n");
    writer.number(std::int64_t{-1});
    writer.end_object();
    writer.begin_array();
    writer.end_array();
    writer.string("s");
    writer.null();
    writer.end_array();
    writer.key("count");
    writer.number(std::uint64_t{2});
    writer.key("more");
    writer.boolean(false);
    writer.end_object();
    // Every quote in the expected text is escaped, while commas appear only between siblings,
    // never after '[', '{' or ':'.
    EXPECT_EQ(out, R"({\"items\":[{\"n\":-1},[],\"s\",null],\"count\":2,\"more\":false})");
}

}  // namespace
}  // namespace codmap_tool
