/*
 * Checks the box writers against exact expected text: the row padding and wrapping helpers, each
 * emit function's block order, how empty or absent options are left out, how far output gets
 * before a failure, and that lines are written without flushing. Expected boxes are rebuilt with
 * the local row and box helpers, which pad by code points, so one change to the frame width or
 * padding shows up in every test at once. One test spells the whole box out literally, as a check
 * on those helpers themselves.
 */
#include "norvane/workflow/emit.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::workflow {
namespace {

using emit::detail::format_box_line;
using emit::detail::wrap_content;
using support::cp_length;

// 66 dashes are the 64 content code points plus the space on each side of a row, so this equals
// BOX_TOP.
const std::string BORDER = "+" + std::string(66, '-') + "+";

// Used to build text whose byte count differs from its code-point count, such as 64 copies of a
// two-byte character.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The expected line of a row text: padded to 64 code points, never cut.
std::string row(const std::string& text) {
    // Pads by code points rather than bytes: "é" is two bytes but one code point, so it gets 63
    // spaces. Text over 64 code points gets no padding, so its row is wider than the border.
    const auto length = cp_length(text);
    return "| " + text + std::string(length < 64 ? 64 - length : 0, ' ') + " |";
}

// The expected output of a box: borders around the rows; `closed` = false stops before the bottom.
std::string box(const std::vector<std::string>& rows, bool closed = true) {
    // A box left open (closed = false) is the expected output when a call throws before writing
    // its bottom border.
    std::string out = BORDER + "\n";
    for (const auto& text : rows) out += row(text) + "\n";
    if (closed) out += BORDER + "\n";
    return out;
}

// Each written line ends in exactly one line feed, so counting them gives the number of lines,
// borders included.
std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(BoxFormat, BordersAndRowsLineUp) {
    EXPECT_EQ(BOX_TOP, BORDER);
    EXPECT_EQ(BOX_BOTTOM, BORDER);
    EXPECT_EQ(BOX_SIDE, "|");

    struct Case {
        std::string text;
        std::size_t width;
        std::string expected;
    };
    // Carriage returns and tabs count as one code point each ("text\r" is 5, so 59 spaces), and
    // CJK characters count as one each even though a terminal shows them two columns wide.
    const std::vector<Case> cases = {
        {"", 64, "|" + std::string(66, ' ') + "|"},
        {"abc", 64, "| abc" + std::string(61, ' ') + " |"},
        {std::string(64, 'x'), 64, "| " + std::string(64, 'x') + " |"},
        {std::string(65, 'x'), 64, "| " + std::string(65, 'x') + " |"},                                // never cut
        {"\xc3\xa9", 64, "| \xc3\xa9" + std::string(63, ' ') + " |"},                                  // é
        {"\xe4\xb8\xad\xe6\x96\x87", 64, "| \xe4\xb8\xad\xe6\x96\x87" + std::string(62, ' ') + " |"},  // 中文
        {"text\r", 64, "| text\r" + std::string(59, ' ') + " |"},
        {"\tx", 64, "| \tx" + std::string(62, ' ') + " |"},
        {"abc", 10, "| abc" + std::string(7, ' ') + " |"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_box_line(c.text, c.width), c.expected) << c.text;
    // 65 content bytes plus "| " and " |" give 69, so the over-long text is kept whole.
    EXPECT_EQ(format_box_line(std::string(65, 'x')).size(), 69u);
}

TEST(BoxFormat, WrapsContent) {
    const std::string nine = "abcdefghi";
    // n nine-letter words joined by single spaces take 10n - 1 code points: six take 59, while a
    // seventh would need 59 + 1 + 9 = 69 > 64, so rows hold six words.
    const auto words = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + nine;
        return out;
    };
    // 40 + 1 + 23 = 64 exactly fills a row; 40 + 1 + 24 = 65 forces the 24-letter word onto the
    // next row.
    const std::string w40(40, 'a'), w23(23, 'b'), w24(24, 'b'), w70(70, 'w');
    const std::string e_acute = "\xc3\xa9", zhong = "\xe4\xb8\xad";

    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> expected;
    };
    // Wrapping only starts for a line over 64 code points; it then splits at single spaces, so
    // runs of spaces and a leading indent vanish. 70 spaces split into nothing but empty words and
    // produce no row at all, while 60 spaces are short enough to be kept.
    const std::vector<Case> cases = {
        {"empty", "", {""}},
        {"final line feed", "one\n", {"one", ""}},
        {"two line feeds", "\n\n", {"", "", ""}},
        {"carriage return is part of the line", "a\rb\r", {"a\rb\r"}},
        {"short line kept as is", "    a  b   c  ", {"    a  b   c  "}},
        {"exactly 64 kept", std::string(64, 'x'), {std::string(64, 'x')}},
        {"over-long word alone", std::string(65, 'x'), {std::string(65, 'x')}},
        {"thirteen words", words(13), {words(6), words(6), nine}},
        {"40 + 23 + 1 fills a row", w40 + " " + w23 + " c d", {w40 + " " + w23, "c d"}},
        {"40 + 24 + 1 overflows", w40 + " " + w24 + " c d", {w40, w24 + " c d"}},
        {"indent of a long line dropped", "    " + words(7), {words(6), nine}},
        {"runs of spaces shrink",
         "one   two  three " + std::string(50, 'z'),
         {"one two three " + std::string(50, 'z')}},
        {"long line of spaces yields nothing", std::string(70, ' '), {}},
        {"short line of spaces kept", std::string(60, ' '), {std::string(60, ' ')}},
        {"long word between short ones", "go " + w70 + " stop", {"go", w70, "stop"}},
        {"joined text trimmed of tabs", "\tab " + w70, {"ab", w70}},
        // The +1 counts for the first word too, so a first word of 64 is kept untrimmed.
        {"first word of exactly 64", "\t" + std::string(63, 'x') + " y", {"\t" + std::string(63, 'x'), "y"}},
        {"lines wrapped one by one", "intro\n" + words(8) + "\n\nend", {"intro", words(6), words(2), "", "end"}},
        {"64 two-byte code points kept", repeat(e_acute, 64), {repeat(e_acute, 64)}},
        {"wrap counts code points",
         repeat(e_acute, 40) + " " + repeat(zhong, 23) + " z",
         {repeat(e_acute, 40) + " " + repeat(zhong, 23), "z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_content(c.content), c.expected) << c.name;

    // The width can be overridden: "aaa bbb" is exactly 7 code points, so it fits in a row of
    // width 7.
    EXPECT_EQ(wrap_content("aaa bbb ccc", 7), (std::vector<std::string>{"aaa bbb", "ccc"}));
}

TEST(EmitStage, WritesEveryBlock) {
    std::ostringstream out;
    // The expected rows show context entries in the order they were inserted, and values rendered
    // as True, None and ['a', 'b'], with strings unquoted.
    Value context = {{"feature", "001-login"}, {"done", true}, {"tags", {"a", "b"}}, {"n", 3}};
    const std::string long_value(200, 'v');
    context["long"] = long_value;
    // "Then " plus 61 x's is 66 code points, so it wraps into "Then" and the 61 x's; the trailing
    // space goes with the split.
    emit_stage(2, 5, "Plan", "Read the plan.\nThen " + std::string(61, 'x'), "norvex plan --stage 3",
               "norvex plan --stage 2", context, out);
    // The 200-character context value is neither wrapped nor cut, so that row runs well past the
    // border.
    EXPECT_EQ(out.str(), box({
                             "STAGE: 2/5 - Plan",
                             "",
                             "Read the plan.",
                             "Then",
                             std::string(61, 'x'),
                             "",
                             "Context:",
                             "  feature: 001-login",
                             "  done: True",
                             "  tags: ['a', 'b']",
                             "  n: 3",
                             "  long: " + long_value,
                             "",
                             "NEXT: norvex plan --stage 3",
                             "  OR: norvex plan --stage 2",
                         }));
}

TEST(EmitStage, OptionalBlocksFollowTruthiness) {
    struct Case {
        std::string name;
        std::optional<std::string> next_cmd;
        std::optional<std::string> alt_cmd;
        Value context;
        std::vector<std::string> expected;
    };
    // An empty next_cmd counts as absent and gives the fallback "Workflow stage complete"; an
    // alt_cmd is not shown when next_cmd is empty, and an empty map writes no Context block.
    const std::vector<Case> cases = {
        {"nothing optional",
         std::nullopt,
         std::nullopt,
         Value(),
         {"STAGE: 1/3 - T", "", "Do it.", "", "NEXT: Workflow stage complete"}},
        {"empty map and empty next; alt not shown",
         "",
         "norvex alt",
         Value::object(),
         {"STAGE: 1/3 - T", "", "Do it.", "", "NEXT: Workflow stage complete"}},
        {"next without alt", "norvex next", "", Value(), {"STAGE: 1/3 - T", "", "Do it.", "", "NEXT: norvex next"}},
        {"context of two entries",
         std::nullopt,
         std::nullopt,
         Value{{"a", 1}, {"b", nullptr}},
         {"STAGE: 1/3 - T", "", "Do it.", "", "Context:", "  a: 1", "  b: None", "", "NEXT: Workflow stage complete"}},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        emit_stage(1, 3, "T", "Do it.", c.next_cmd, c.alt_cmd, c.context, out);
        EXPECT_EQ(out.str(), box(c.expected)) << c.name;
    }
}

// An array is a non-empty context that is not a map: the "Context:" header is written first, then
// TypeError is thrown, so no bottom border appears.
TEST(EmitStage, ContextThatIsNoMapFailsAfterItsHeader) {
    std::ostringstream out;
    EXPECT_THROW(emit_stage(1, 1, "T", "c", std::nullopt, std::nullopt, Value{1, 2}, out), support::TypeError);
    EXPECT_EQ(out.str(), box({"STAGE: 1/1 - T", "", "c", "", "Context:"}, false));
}

TEST(EmitChunk, WritesEveryBlock) {
    std::ostringstream out;
    emit_chunk(3, 7, "Architecture", "Describe the layers.", "wiki/architecture.md", "APPEND", {20, 80},
               "norvex deepwiki --chunk 4", out);
    EXPECT_EQ(out.str(), box({
                             "REPORT CHUNK: 3/7 - Architecture",
                             "",
                             "Generate ONLY this section (20-80 lines).",
                             "",
                             "Describe the layers.",
                             "",
                             "Write to: wiki/architecture.md",
                             "Mode: APPEND",
                             "",
                             "NEXT: norvex deepwiki --chunk 4",
                         }));
    // 10 rows plus the two borders.
    EXPECT_EQ(line_count(out.str()), 12u);
}

TEST(EmitChunk, DefaultsShowNoFileBlock) {
    std::ostringstream out;
    // With no file path the Write to and Mode rows are left out, so the mode value has no effect;
    // an empty next_cmd falls back to "Chunk complete".
    emit_chunk(1, 2, "Intro", "Summarise.", std::nullopt, "IGNORED", {1, 50}, "", out);
    EXPECT_EQ(out.str(), box({
                             "REPORT CHUNK: 1/2 - Intro",
                             "",
                             "Generate ONLY this section (1-50 lines).",
                             "",
                             "Summarise.",
                             "",
                             "NEXT: Chunk complete",
                         }));

    std::ostringstream defaults;
    emit_chunk(1, 2, "Intro", "Summarise.", "", "CREATE", {1, 50}, std::nullopt, defaults);
    // An empty path behaves like an absent one, and an absent next_cmd like an empty one.
    EXPECT_EQ(defaults.str(), out.str());
}

TEST(EmitChunk, LineRangeOfOtherSizeFailsBeforeWriting) {
    // Empty, one-element and three-element ranges are all rejected, and the check runs before the
    // top border is written.
    for (const auto& range : std::vector<std::vector<int>>{{}, {10}, {1, 2, 3}}) {
        std::ostringstream out;
        EXPECT_THROW(emit_chunk(1, 1, "T", "c", "f.md", "CREATE", range, std::nullopt, out), support::ValueError)
            << range.size();
        EXPECT_EQ(out.str(), "");
    }
}

TEST(EmitComplete, WritesBlocksArtifactsFirst) {
    std::ostringstream bare;
    emit_complete("Workflow Complete", "", std::nullopt, std::nullopt, bare);
    // An empty summary still takes a row, so the bare box has two rows after the title.
    EXPECT_EQ(bare.str(), box({"COMPLETE: Workflow Complete", "", ""}));

    std::ostringstream empty_lists;
    emit_complete("Done", "All stages have been completed.", std::vector<std::string>{}, std::vector<std::string>{},
                  empty_lists);
    // Empty lists count as absent, and no blank row follows the summary.
    EXPECT_EQ(empty_lists.str(), box({"COMPLETE: Done", "", "All stages have been completed."}));

    std::ostringstream full;
    const std::string long_step = "Run /norvex.review and then " + std::string(60, 's');
    // The 71-code-point summary wraps into its two words. Artifacts are written before next steps
    // even though they come second in the argument list, and list items are never wrapped, so the
    // long step overflows the border.
    emit_complete("DeepWiki Complete", std::string(30, 'a') + " " + std::string(40, 'b'),
                  std::vector<std::string>{"/norvex.review", long_step}, std::vector<std::string>{"wiki/index.md"},
                  full);
    EXPECT_EQ(full.str(), box({
                              "COMPLETE: DeepWiki Complete",
                              "",
                              std::string(30, 'a'),
                              std::string(40, 'b'),
                              "",
                              "Generated artifacts:",
                              "  - wiki/index.md",
                              "",
                              "Next steps:",
                              "  - /norvex.review",
                              "  - " + long_step,
                          }));
}

TEST(EmitError, WritesBoxText) {
    std::ostringstream out;
    emit_error("Invalid stage", "Stage 9 does not exist.", "norvex plan --stage 1", std::nullopt, out);
    // Spelled out in full so that a shared mistake in row and box cannot hide a mistake in the
    // emitted frame.
    EXPECT_EQ(out.str(),
              "+------------------------------------------------------------------+\n"
              "| ERROR: Invalid stage                                             |\n"
              "|                                                                  |\n"
              "| Stage 9 does not exist.                                          |\n"
              "|                                                                  |\n"
              "| RECOVERY: norvex plan --stage 1                                  |\n"
              "+------------------------------------------------------------------+\n");
}

TEST(EmitError, OptionalBlocksFollowTruthiness) {
    const std::string d64(64, 'd');
    struct Case {
        std::string name;
        std::string message;
        std::optional<std::string> recovery;
        std::optional<std::string> details;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"message only", "Failed.", std::nullopt, std::nullopt, {"ERROR: E", "", "Failed."}},
        {"empty message and empty extras", "", "", "", {"ERROR: E", "", ""}},
        // Details wrap at 64 and are indented afterwards, pushing the border out by two.
        {"details of 64 and recovery",
         "Failed.",
         "norvex fix",
         d64,
         {"ERROR: E", "", "Failed.", "", "Details:", "  " + d64, "", "RECOVERY: norvex fix"}},
        {"details wrapped",
         "Failed.",
         std::nullopt,
         std::string(40, 'p') + " " + std::string(30, 'q') + "\nlast",
         {"ERROR: E", "", "Failed.", "", "Details:", "  " + std::string(40, 'p'), "  " + std::string(30, 'q'),
          "  last"}},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        emit_error("E", c.message, c.recovery, c.details, out);
        EXPECT_EQ(out.str(), box(c.expected)) << c.name;
    }
}

TEST(EmitTemplate, WritesEveryRow) {
    // The "extra" key is ignored; only num, total, title and next_cmd are read.
    const Value stage_info = {
        {"num", 2}, {"total", 4}, {"title", "Design"}, {"next_cmd", "norvex design --stage 3"}, {"extra", "ignored"}};
    const std::string line100(100, 't');
    const Value context = {
        {"feature", std::string(80, 'f')}, {"count", 12}, {"names", {"x", "y"}}, {"wide", repeat("\xe4\xb8\xad", 60)}};
    std::ostringstream out;
    // The {title} placeholder is written verbatim, not substituted. The 100-character line is cut
    // to 64 code points rather than wrapped, and the final line feed yields the empty row before
    // the closing separator.
    emit_template(stage_info, "# {title}\n" + line100 + "\n", context, "specs/001/design.md", out);
    // Context values are cut to 50 code points, whether ASCII (80 f's) or three-byte characters
    // (60 copies of 中), and the 60-character separator rows frame the template.
    EXPECT_EQ(out.str(), box({
                             "STAGE: 2/4 - Design",
                             "",
                             "Create file: specs/001/design.md",
                             "",
                             "Use this template:",
                             std::string(60, '='),
                             "# {title}",
                             std::string(64, 't'),
                             "",
                             std::string(60, '='),
                             "",
                             "Fill with:",
                             "  feature: " + std::string(50, 'f'),
                             "  count: 12",
                             "  names: ['x', 'y']",
                             "  wide: " + repeat("\xe4\xb8\xad", 50),
                             "",
                             "NEXT: norvex design --stage 3",
                         }));
}

TEST(EmitTemplate, EmptyContextAndNextCommand) {
    std::ostringstream out;
    emit_template(Value{{"num", 1}, {"total", 1}, {"title", "Only"}, {"next_cmd", ""}}, "one line", Value::object(),
                  "out.md", out);
    // An empty context leaves the "Fill with:" header followed by nothing. Unlike emit_stage, an
    // empty next_cmd has no fallback and gives a bare "NEXT: ".
    EXPECT_EQ(out.str(), box({"STAGE: 1/1 - Only", "", "Create file: out.md", "", "Use this template:",
                              std::string(60, '='), "one line", std::string(60, '='), "", "Fill with:", "", "NEXT: "}));
    // 12 rows plus the two borders.
    EXPECT_EQ(line_count(out.str()), 14u);
}

TEST(EmitTemplate, FailsAfterTheRowsBeforeTheLookup) {
    const Value full = {{"num", 1}, {"total", 2}, {"title", "T"}, {"next_cmd", "go"}};
    const auto without = [&](const std::string& key) {
        Value info = full;
        info.erase(key);
        return info;
    };
    const std::vector<std::string> before_next = {"STAGE: 1/2 - T",
                                                  "",
                                                  "Create file: f.md",
                                                  "",
                                                  "Use this template:",
                                                  std::string(60, '='),
                                                  "x",
                                                  std::string(60, '='),
                                                  "",
                                                  "Fill with:",
                                                  "  k: v",
                                                  ""};
    // The first ten rows stop at the "Fill with:" header, which is as far as a non-map context
    // gets.
    const std::vector<std::string> before_fill(before_next.begin(), before_next.begin() + 10);

    // The first row needs num, total and title, so if any of them is missing only the top border
    // is written. The KeyError message is the key in single quotes.
    for (const std::string key : {"num", "total", "title"}) {
        std::ostringstream out;
        try {
            emit_template(without(key), "x", Value{{"k", "v"}}, "f.md", out);
            ADD_FAILURE() << key;
        } catch (const support::KeyError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + key + "'");
        }
        EXPECT_EQ(out.str(), BORDER + "\n") << key;
    }

    std::ostringstream no_next;
    // next_cmd is only looked up for the last row, so everything before it, including the blank
    // row after the context, has already been written.
    EXPECT_THROW(emit_template(without("next_cmd"), "x", Value{{"k", "v"}}, "f.md", no_next), support::KeyError);
    EXPECT_EQ(no_next.str(), box(before_next, false));

    std::ostringstream list_context;
    EXPECT_THROW(emit_template(full, "x", Value{"k", "v"}, "f.md", list_context), support::TypeError);
    EXPECT_EQ(list_context.str(), box(before_fill, false));

    std::ostringstream no_map;
    // A stage_info that is not a map fails at the first row, just as a missing key does.
    EXPECT_THROW(emit_template(Value("info"), "x", Value::object(), "f.md", no_map), support::TypeError);
    EXPECT_EQ(no_map.str(), BORDER + "\n");
}

// Counts flushes of the stream it backs.
class SyncCountingBuf : public std::stringbuf {
public:
    int syncs = 0;

protected:
    int sync() override {
        ++syncs;
        return std::stringbuf::sync();
    }
};

TEST(EmitOutput, WritesLinesWithoutFlushing) {
    SyncCountingBuf buf;
    std::ostream out(&buf);
    emit_stage(1, 1, "T", "c", "n", "a", Value{{"k", 1}}, out);
    emit_chunk(1, 1, "T", "c", "f", "CREATE", {1, 50}, "n", out);
    emit_complete("T", "s", std::vector<std::string>{"n"}, std::vector<std::string>{"a"}, out);
    emit_error("E", "m", "r", "d", out);
    emit_template(Value{{"num", 1}, {"total", 1}, {"title", "T"}, {"next_cmd", "n"}}, "t", Value{{"k", 1}}, "o", out);
    EXPECT_EQ(buf.syncs, 0);
    // Per box, borders included: stage 9 rows + 2, chunk 10 + 2, complete 9 + 2, error 8 + 2,
    // template 13 + 2. The template "t" has no final line feed, so no empty row follows it.
    EXPECT_EQ(line_count(buf.str()), 11u + 12u + 11u + 10u + 15u);
}

TEST(EmitOutput, DefaultsToStandardOutput) {
    std::ostringstream captured;
    // Redirects std::cout into a string so that the default stream argument can be checked, and
    // puts the old buffer back before comparing.
    auto* previous = std::cout.rdbuf(captured.rdbuf());
    emit_complete();
    emit_error("E", "m");
    std::cout.rdbuf(previous);
    EXPECT_EQ(captured.str(), box({"COMPLETE: Workflow Complete", "", ""}) + box({"ERROR: E", "", "m"}));
}

TEST(EmitOutput, WriteFailureIsReported) {
    // With no buffer the first write sets badbit, and the writer turns that failed state into
    // OSError.
    std::ostream broken(nullptr);  // no buffer: every write fails
    EXPECT_THROW(emit_error("E", "m", std::nullopt, std::nullopt, broken), support::OSError);
}

}  // namespace
}  // namespace norvane::workflow
