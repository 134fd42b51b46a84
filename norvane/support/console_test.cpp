/*
 * Tests render_markup against expected text in all three modes, and how Console picks its mode.
 * Each markup case gives the plain, colour and monochrome renderings side by side. Console tests
 * check one rendered line per print and that a standard stream whose buffer a caller has swapped
 * out is treated as no terminal.
 */
#include "norvane/support/console.hpp"

#include "norvane/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace norvane::support {
namespace {

struct MarkupCase {
    std::string markup;
    std::string plain;
    std::string colour;
    std::string monochrome;
};

TEST(RenderMarkup, RendersKnownTagsAndKeepsOtherBrackets) {
    // In the nested case green is never shown in monochrome mode, so closing it writes nothing and
    // bold runs unbroken up to the final reset.
    const std::vector<MarkupCase> cases = {
        {"no markup", "no markup", "no markup", "no markup"},
        {"[yellow]Warning:[/yellow] Stage 'x'", "Warning: Stage 'x'", "\x1b[33mWarning:\x1b[0m Stage 'x'",
         "Warning: Stage 'x'"},
        {"[red]Error:[/red] bad", "Error: bad", "\x1b[31mError:\x1b[0m bad", "Error: bad"},
        {"[bold]a[green]b[/green]c[/bold]", "abc", "\x1b[1ma\x1b[32mb\x1b[0m\x1b[1mc\x1b[0m", "\x1b[1mabc\x1b[0m"},
        {"[dim]x[/] y", "x y", "\x1b[2mx\x1b[0m y", "\x1b[2mx\x1b[0m y"},
        // A style left open is reset at the end.
        {"[red]open", "open", "\x1b[31mopen\x1b[0m", "open"},
        // Unknown, empty, unmatched and nested brackets stay literal.
        {"[INIT] 1. [x] [] [/blue] a[b [c]", "[INIT] 1. [x] [] [/blue] a[b [c]", "[INIT] 1. [x] [] [/blue] a[b [c]",
         "[INIT] 1. [x] [] [/blue] a[b [c]"},
        {"list ['a', 'b'] and [", "list ['a', 'b'] and [", "list ['a', 'b'] and [", "list ['a', 'b'] and ["},
        // A closing tag with nothing to close is markup all the same: dropped.
        {"a[/red]b[/]c", "abc", "abc", "abc"},
        {"[RED]case[/RED]", "[RED]case[/RED]", "[RED]case[/RED]", "[RED]case[/RED]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_markup(c.markup, MarkupMode::plain), c.plain) << c.markup;
        EXPECT_EQ(render_markup(c.markup, MarkupMode::colour), c.colour) << c.markup;
        EXPECT_EQ(render_markup(c.markup, MarkupMode::monochrome), c.monochrome) << c.markup;
    }
}

TEST(Console, PrintsOneRenderedLinePerCall) {
    std::ostringstream out;
    // A string stream has no descriptor, so without a given mode the tags are dropped.
    const Console plain(out);
    plain.print("[yellow]Warning:[/yellow] one");
    plain.print("  two");
    // A given mode overrides detection, so escapes reach the string stream.
    const Console styled(out, MarkupMode::colour);
    styled.print("[green]ok[/green]");
    EXPECT_EQ(out.str(), "Warning: one\n  two\n\x1b[32mok\x1b[0m\n");
}

TEST(Console, StandardStreamRedirectedByCallerIsNoTerminal) {
    // The mode is decided at each print, so a console made before the capture also sees the
    // swapped buffer.
    const Console before;  // standard output
    for (std::ostream* stream : {&std::cout, &std::cerr}) {
        const testing::CapturedStream captured(*stream);
        const Console during(*stream);
        // Only the standard-output pass prints through "before", so the error-stream capture holds
        // just the one line.
        if (stream == &std::cout) before.print("[red]Error:[/red] x");
        during.print("[bold]y[/bold]");
        EXPECT_EQ(before.mode(), MarkupMode::plain);
        EXPECT_EQ(during.mode(), MarkupMode::plain);
        EXPECT_EQ(captured.text(), stream == &std::cout ? "Error: x\ny\n" : "y\n");
    }
}

}  // namespace
}  // namespace norvane::support
