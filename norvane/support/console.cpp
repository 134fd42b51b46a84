/*
 * Renders bracket markup into text with ANSI SGR escapes and decides, at each print, whether a
 * console shows styles. render_markup pairs each '[' with the next ']' and keeps a stack of open
 * styles. After a shown style is closed it resets all attributes and re-emits the styles still
 * open, because SGR cannot undo a single style. Console::mode compares the stream's buffer with
 * the standard buffers saved at load time to find a file descriptor, then checks isatty, TERM and
 * NO_COLOR.
 */
#include "norvane/support/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace norvane::support {

namespace {

struct Style {
    std::string_view name;
    std::string_view code;  // SGR parameter
    // Colour styles are dropped in monochrome mode; bold and dim are kept.
    bool colour;
};

constexpr std::array<Style, 5> STYLES{{
    {"bold", "1", false},
    {"dim", "2", false},
    {"red", "31", true},
    {"green", "32", true},
    {"yellow", "33", true},
}};

const Style* find_style(std::string_view name) {
    auto it = std::find_if(STYLES.begin(), STYLES.end(), [&](const Style& s) { return s.name == name; });
    return it == STYLES.end() ? nullptr : &*it;
}

bool shown(const Style& style, MarkupMode mode) {
    return mode == MarkupMode::colour || (mode == MarkupMode::monochrome && !style.colour);
}

void append_sgr(std::string& out, std::string_view code) {
    out += "\x1b[";
    out += code;
    out += 'm';
}

// The buffers the standard streams write to their file descriptors with, as at load time.
std::streambuf* const STDOUT_BUFFER = std::cout.rdbuf();
std::streambuf* const STDERR_BUFFER = std::cerr.rdbuf();
std::streambuf* const STDLOG_BUFFER = std::clog.rdbuf();

// A variable set to an empty value counts as unset.
bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

std::string render_markup(std::string_view markup, MarkupMode mode) {
    std::string out;
    out.reserve(markup.size());
    std::vector<const Style*> open;  // innermost last

    std::size_t pos = 0;
    while (pos < markup.size()) {
        const std::size_t start = markup.find('[', pos);
        if (start == std::string_view::npos) {
            out += markup.substr(pos);
            break;
        }
        out += markup.substr(pos, start - pos);
        // A '[' met before any ']' makes the first '[' literal, and the scan resumes right after
        // it: in "a[b [c]" the first '[' is copied and "[c]" is then read as an unknown tag.
        const std::size_t end = markup.find_first_of("[]", start + 1);
        if (end == std::string_view::npos || markup[end] == '[') {
            out += '[';
            pos = start + 1;
            continue;
        }
        const std::string_view tag = markup.substr(start + 1, end - start - 1);
        // "[/]" gives an empty name, which closes the innermost style.
        const bool closing = !tag.empty() && tag.front() == '/';
        const std::string_view name = closing ? tag.substr(1) : tag;
        const Style* style = find_style(name);

        if (!closing && style != nullptr) {
            open.push_back(style);
            if (shown(*style, mode)) append_sgr(out, style->code);
        } else if (closing && (style != nullptr || name.empty())) {
            // "[/]" closes the innermost style; "[/name]" the innermost of that name. A closing
            // tag with nothing to close is dropped.
            auto it = open.end();
            if (name.empty()) {
                if (!open.empty()) it = std::prev(open.end());
            } else if (auto rit = std::find(open.rbegin(), open.rend(), style); rit != open.rend()) {
                // std::next(rit).base() is the forward iterator to the element rit points at.
                it = std::next(rit).base();
            }
            if (it != open.end()) {
                const bool was_shown = shown(**it, mode);
                open.erase(it);
                // Example in colour mode: for "[bold]a[green]b[/green]c", closing green writes
                // ESC[0m and then ESC[1m, so "c" stays bold.
                if (was_shown) {
                    append_sgr(out, "0");
                    for (const Style* s : open)
                        if (shown(*s, mode)) append_sgr(out, s->code);
                }
            }
        } else {
            // Unknown tags, "[]" and names in other letter case are copied whole, brackets
            // included.
            out += markup.substr(start, end - start + 1);
        }
        pos = end + 1;
    }

    // One reset ends every open style, and it is written only when an open style was shown, so
    // plain output never gets an escape.
    if (std::any_of(open.begin(), open.end(), [&](const Style* s) { return shown(*s, mode); })) append_sgr(out, "0");
    return out;
}

Console::Console(std::ostream& out, std::optional<MarkupMode> mode) : out_(out), mode_(mode) {}

MarkupMode Console::mode() const {
    if (mode_) return *mode_;
    int fd = -1;
    // A stream on any other buffer, such as a string stream, has no descriptor and renders plain.
    if (out_.rdbuf() == STDOUT_BUFFER)
        fd = STDOUT_FILENO;
    else if (out_.rdbuf() == STDERR_BUFFER || out_.rdbuf() == STDLOG_BUFFER)
        fd = STDERR_FILENO;
    if (fd < 0 || ::isatty(fd) == 0) return MarkupMode::plain;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return MarkupMode::plain;
    // NO_COLOR drops only the colours; bold and dim remain.
    return env_set("NO_COLOR") ? MarkupMode::monochrome : MarkupMode::colour;
}

void Console::print(std::string_view markup) const { out_ << render_markup(markup, mode()) << '\n'; }

}  // namespace norvane::support
