/*
 * Renders stage, chunk, completion, error and template prompts as bordered text boxes on an output
 * stream. Each emit function builds a Box, which writes the borders and rows with every row padded
 * to the content width by code points, and splits long text into rows through wrap_content. Box
 * checks the stream after each line and throws OSError at the first write that fails. Bad input
 * throws TypeError, KeyError or ValueError. Only emit_chunk's range check runs before any output,
 * so the other failures can leave a partly written box.
 */
#include "norvane/workflow/emit.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/unicode.hpp"

#include <string>

namespace norvane::workflow {

// A padded row is side, space, content, space, side; the build fails if the top border's size
// stops matching that length.
static_assert(BOX_TOP.size() == 2 + 2 + emit::detail::CONTENT_WIDTH, "borders line up with rows of the content width");

namespace {

using support::cp_length;
using support::cp_substr;
using support::text_form;
using support::truthy;

// Cuts are counted in code points. Template lines and fill values are shortened to these lengths
// rather than wrapped.
constexpr std::size_t TEMPLATE_LINE_CUT = 64;
constexpr std::size_t FILL_VALUE_CUT = 50;
const std::string TEMPLATE_RULE(60, '=');

// An absent value and an empty one are treated alike, so an empty command string prints the
// fallback text.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

bool given(const std::optional<std::vector<std::string>>& items) { return items && !items->empty(); }

// Pieces between line feeds: n line feeds give n + 1 lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    // Example: "a\nb\n" gives "a", "b" and "". Empty text gives one empty line, which becomes a
    // blank row.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    return lines;
}

// Writes one box line by line.
class Box {
public:
    // Only a reference to the stream is kept, so the stream must outlive the Box.
    explicit Box(std::ostream& out) : out_(out) {}

    void top() { line(BOX_TOP); }
    void bottom() { line(BOX_BOTTOM); }
    void row(std::string_view text) { line(emit::detail::format_box_line(text)); }
    void blank() { row(""); }

    void wrapped(std::string_view content, std::string_view indent = "") {
        for (const auto& text : emit::detail::wrap_content(content)) row(std::string(indent) + text);
    }

    void list(const std::vector<std::string>& items) {
        for (const auto& item : items) row("  - " + item);
    }

    // "  key: value" per entry, in the map's order; values cut to `cut` code points when given.
    void entries(const Value& map, std::optional<std::size_t> cut = std::nullopt) {
        // emit_stage only calls this for a truthy context, so a truthy non-map context still
        // throws, after earlier rows are written.
        if (!map.is_object()) throw support::TypeError("context must be a map, not " + std::string(map.type_name()));
        for (const auto& [key, value] : map.items()) {
            const auto shown = text_form(value);
            // cp_substr cuts by code points, so a multi-byte character is never split.
            row("  " + key + ": " + (cut ? cp_substr(shown, 0, *cut) : shown));
        }
    }

private:
    void line(std::string_view text) {
        out_ << text << '\n';
        if (!out_) throw support::OSError("cannot write to the output stream");
    }

    std::ostream& out_;
};

// stage_info[key], failing like a map lookup.
const Value& lookup(const StageInfo& stage_info, const std::string& key) {
    // A non-map stage_info throws TypeError, and a missing key throws KeyError with the quoted
    // key, as a map lookup would.
    if (!stage_info.is_object())
        throw support::TypeError("stage_info must be a map, not " + std::string(stage_info.type_name()));
    const auto it = stage_info.find(key);
    if (it == stage_info.end()) throw support::KeyError(support::quoted_text(key));
    return *it;
}

}  // namespace

namespace emit::detail {

// Padding counts code points, not bytes. Example: "héllo" is 6 bytes but 5 code points, so width
// 10 adds 5 spaces. Text longer than the width gets no padding and is not cut.
std::string format_box_line(std::string_view text, std::size_t width) {
    const auto length = cp_length(text);
    std::string line;
    line.reserve(text.size() + width + 4);
    line.append(BOX_SIDE).append(" ").append(text);
    if (length < width) line.append(width - length, ' ');
    line.append(" ").append(BOX_SIDE);
    return line;
}

std::vector<std::string> wrap_content(std::string_view content, std::size_t width) {
    std::vector<std::string> rows;
    for (const auto line : split_lines(content)) {
        // A line that fits is kept whole, and an empty line becomes an empty row.
        if (cp_length(line) <= width) {
            rows.emplace_back(line);
            continue;
        }
        // Words are the pieces between single spaces; runs of spaces give empty words.
        std::string current;
        std::size_t start = 0;
        while (true) {
            const auto sp = line.find(' ', start);
            const auto word = line.substr(start, sp == std::string_view::npos ? sp : sp - start);
            // The +1 counts the joining space. Stripping drops the leading space added when
            // current is empty. Trace at width 10 with "aaaa bbbb cccc": "aaaa" (0+4+1=5), then
            // "aaaa bbbb" (4+4+1=9), then "cccc" gives 9+4+1=14 > 10, so "aaaa bbbb" is pushed and
            // "cccc" starts the next row.
            if (cp_length(current) + cp_length(word) + 1 <= width) {
                current = support::strip_unicode_space(current + " " + std::string(word));
            } else {
                if (!current.empty()) rows.push_back(std::move(current));
                // A single word longer than the width becomes its own row, unbroken.
                current = std::string(word);
            }
            if (sp == std::string_view::npos) break;
            start = sp + 1;
        }
        if (!current.empty()) rows.push_back(std::move(current));
    }
    return rows;
}

}  // namespace emit::detail

void emit_stage(int stage_num, int total_stages, std::string_view title, std::string_view content,
                const std::optional<std::string>& next_cmd, const std::optional<std::string>& alt_cmd,
                const Value& context, std::ostream& out) {
    Box box(out);
    box.top();
    box.row("STAGE: " + std::to_string(stage_num) + "/" + std::to_string(total_stages) + " - " + std::string(title));
    box.blank();
    box.wrapped(content);
    // An empty or null context prints no Context section at all.
    if (truthy(context)) {
        box.blank();
        box.row("Context:");
        box.entries(context);
    }
    box.blank();
    // The alternative command appears only beside a next command.
    if (given(next_cmd)) {
        box.row("NEXT: " + *next_cmd);
        if (given(alt_cmd)) box.row("  OR: " + *alt_cmd);
    } else {
        box.row("NEXT: Workflow stage complete");
    }
    box.bottom();
}

void emit_chunk(int chunk_num, int total_chunks, std::string_view title, std::string_view content,
                const std::optional<std::string>& file_path, std::string_view mode, const std::vector<int>& line_range,
                const std::optional<std::string>& next_cmd, std::ostream& out) {
    // The range is checked before anything is written, so a bad range leaves the stream untouched.
    if (line_range.size() != 2)
        throw support::ValueError("line_range must hold 2 values (min_lines, max_lines), got " +
                                  std::to_string(line_range.size()));
    const int min_lines = line_range[0];
    const int max_lines = line_range[1];

    Box box(out);
    box.top();
    box.row("REPORT CHUNK: " + std::to_string(chunk_num) + "/" + std::to_string(total_chunks) + " - " +
            std::string(title));
    box.blank();
    box.row("Generate ONLY this section (" + std::to_string(min_lines) + "-" + std::to_string(max_lines) + " lines).");
    box.blank();
    box.wrapped(content);
    box.blank();
    // The file path gates both the target row and the mode row.
    if (given(file_path)) {
        box.row("Write to: " + *file_path);
        box.row("Mode: " + std::string(mode));
        box.blank();
    }
    box.row(given(next_cmd) ? "NEXT: " + *next_cmd : "NEXT: Chunk complete");
    box.bottom();
}

void emit_complete(std::string_view title, std::string_view summary,
                   const std::optional<std::vector<std::string>>& next_steps,
                   const std::optional<std::vector<std::string>>& artifacts, std::ostream& out) {
    Box box(out);
    box.top();
    box.row("COMPLETE: " + std::string(title));
    box.blank();
    box.wrapped(summary);
    // Artifacts are printed before next steps, whatever the parameter order.
    if (given(artifacts)) {
        box.blank();
        box.row("Generated artifacts:");
        box.list(*artifacts);
    }
    if (given(next_steps)) {
        box.blank();
        box.row("Next steps:");
        box.list(*next_steps);
    }
    box.bottom();
}

void emit_error(std::string_view error_type, std::string_view message, const std::optional<std::string>& recovery_cmd,
                const std::optional<std::string>& details, std::ostream& out) {
    Box box(out);
    box.top();
    box.row("ERROR: " + std::string(error_type));
    box.blank();
    box.wrapped(message);
    if (given(details)) {
        box.blank();
        box.row("Details:");
        // The details are wrapped first and the indent is added to each resulting row.
        box.wrapped(*details, "  ");
    }
    if (given(recovery_cmd)) {
        box.blank();
        box.row("RECOVERY: " + *recovery_cmd);
    }
    box.bottom();
}

void emit_template(const StageInfo& stage_info, std::string_view template_content, const Value& context,
                   std::string_view output_file, std::ostream& out) {
    Box box(out);
    box.top();
    {
        // These lookups run after the top border is written, so a bad stage_info leaves a partly
        // written box.
        const auto& num = lookup(stage_info, "num");
        const auto& total = lookup(stage_info, "total");
        const auto& title = lookup(stage_info, "title");
        box.row("STAGE: " + text_form(num) + "/" + text_form(total) + " - " + text_form(title));
    }
    box.blank();
    box.row("Create file: " + std::string(output_file));
    box.blank();
    box.row("Use this template:");
    box.row(TEMPLATE_RULE);
    // Template lines are cut, not wrapped, and the rule rows frame them.
    for (const auto line : split_lines(template_content)) box.row(cp_substr(line, 0, TEMPLATE_LINE_CUT));
    box.row(TEMPLATE_RULE);
    box.blank();
    box.row("Fill with:");
    // Unlike emit_stage, there is no truthiness check here: an empty map writes no rows, while
    // null throws TypeError.
    box.entries(context, FILL_VALUE_CUT);
    box.blank();
    // next_cmd is looked up only here, so when it is missing the KeyError comes after almost the
    // whole box is written.
    box.row("NEXT: " + text_form(lookup(stage_info, "next_cmd")));
    box.bottom();
}

}  // namespace norvane::workflow
