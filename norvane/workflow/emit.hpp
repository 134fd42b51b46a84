#pragma once
// Framed plain-text boxes that tell the agent what to do next: stage, chunk, completion, error and
// template prompts. Every line goes to the output stream as soon as it is made, ended by "\n";
// the stream is never flushed here. Widths, padding and cuts count code points.

#include "norvane/support/value.hpp"

#include <cstddef>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::workflow {

inline constexpr std::string_view BOX_TOP = "+------------------------------------------------------------------+";
inline constexpr std::string_view BOX_BOTTOM = BOX_TOP;
inline constexpr std::string_view BOX_SIDE = "|";

// Stage information for emit_template: a map with the keys "num", "total", "title" and
// "next_cmd" (further keys are ignored). Each key is looked up when its row is written; a
// missing key fails with KeyError at that point.
using StageInfo = Value;

// Failures while writing (a stream in a failed state) raise support::OSError; lines already
// written stay written.

void emit_stage(int stage_num, int total_stages, std::string_view title, std::string_view content,
                const std::optional<std::string>& next_cmd = std::nullopt,
                const std::optional<std::string>& alt_cmd = std::nullopt, const Value& context = Value(),
                std::ostream& out = std::cout);

// Throws support::ValueError, before writing anything, unless `line_range` holds exactly
// {min_lines, max_lines}.
void emit_chunk(int chunk_num, int total_chunks, std::string_view title, std::string_view content,
                const std::optional<std::string>& file_path = std::nullopt, std::string_view mode = "CREATE",
                const std::vector<int>& line_range = {1, 50}, const std::optional<std::string>& next_cmd = std::nullopt,
                std::ostream& out = std::cout);

void emit_complete(std::string_view title = "Workflow Complete", std::string_view summary = "",
                   const std::optional<std::vector<std::string>>& next_steps = std::nullopt,
                   const std::optional<std::vector<std::string>>& artifacts = std::nullopt,
                   std::ostream& out = std::cout);

void emit_error(std::string_view error_type, std::string_view message,
                const std::optional<std::string>& recovery_cmd = std::nullopt,
                const std::optional<std::string>& details = std::nullopt, std::ostream& out = std::cout);

// Throws support::KeyError for a missing stage_info key and support::TypeError when
// `stage_info` or `context` is not a map, each after the rows that precede its use.
void emit_template(const StageInfo& stage_info, std::string_view template_content, const Value& context,
                   std::string_view output_file, std::ostream& out = std::cout);

}  // namespace norvane::workflow

namespace norvane::workflow::emit::detail {

inline constexpr std::size_t CONTENT_WIDTH = 64;

// "| " + text left-justified to `width` code points (never cut) + " |".
std::string format_box_line(std::string_view text, std::size_t width = CONTENT_WIDTH);

// Row texts for `content`: split at line feeds; a line of at most `width` code points is kept
// as it is, a longer one is word-wrapped at single spaces (a word longer than `width` stands
// alone; a long line of spaces only yields nothing).
std::vector<std::string> wrap_content(std::string_view content, std::size_t width = CONTENT_WIDTH);

}  // namespace norvane::workflow::emit::detail
