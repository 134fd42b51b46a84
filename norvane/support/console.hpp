#pragma once
// A console that understands bracket markup: "[red]Error:[/red] text". The tags [red], [green],
// [yellow], [bold] and [dim] open a style and [/name] (or [/]) closes it. On a terminal the
// styles become ANSI escape sequences (colours are left out when NO_COLOR is set to a non-empty
// value); elsewhere the tags are dropped. Bracket text that is not one of these tags, such as
// "[INIT]" or "[x]", is kept literally.

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace norvane::support {

// How markup is rendered.
enum class MarkupMode {
    plain,       // tags dropped
    monochrome,  // bold and dim rendered, colours dropped
    colour,      // every style rendered
};

// `markup` with its tags rendered in `mode`. Styles still open at the end are reset there.
std::string render_markup(std::string_view markup, MarkupMode mode);

class Console {
public:
    // Writes to `out`. Without `mode`, styles are used only while `out` writes through the
    // standard output or error buffer to a terminal (a buffer swapped in by a caller counts as no
    // terminal), decided at each print.
    explicit Console(std::ostream& out = std::cout, std::optional<MarkupMode> mode = std::nullopt);

    // Renders `markup` and writes it followed by a line break.
    void print(std::string_view markup) const;

    // The mode the next print uses.
    MarkupMode mode() const;

private:
    std::ostream& out_;
    std::optional<MarkupMode> mode_;
};

}  // namespace norvane::support
