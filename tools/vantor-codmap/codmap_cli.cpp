/*
 * Parses the tool's command line and dispatches it: run_cli picks query, daemon, generate or help
 * by the first word, and each handler returns EXIT_OK, EXIT_FAILED or EXIT_USAGE while writing
 * results to `out` and messages to `err`. A query turns its kebab-case tool name and "--name
 * value" pairs into snake_case keys checked against the tool's signature, loads the index from
 * index_file, and prints the tool's answer as JSON. Option syntax errors are reported before the
 * index is read. generate writes a synthetic index through a staged file, and the usage text is
 * built from the same tool signatures that validate options.
 */
#include "codmap_cli.hpp"

#include "codmap_daemon.hpp"
#include "codmap_generate.hpp"
#include "codmap_tools.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace codmap_tool {

namespace {

// Turns snake_case into the kebab-case shown to users, e.g. "include_private" becomes
// "include-private"; options and query map back the other way.
std::string kebab(std::string name) {
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

// The value hint printed after each option in usage, such as "N" for an Integer parameter.
const char* placeholder(ArgType type) {
    switch (type) {
        case ArgType::Text:
            return "TEXT";
        case ArgType::Integer:
            return "N";
        case ArgType::Boolean:
            return "true|false";
        case ArgType::TextList:
            return "A,B,...";
    }
    // Reached only for a value outside the enumerators, which then prints as an empty hint.
    return "";
}

// Rebuilt on each call from tool_signatures, so the listed tools and options match what options
// accepts.
std::string usage() {
    std::string text =
        "usage: vantor-codmap query <tool> [--option value]...\n"
        "       vantor-codmap daemon start|stop|status\n"
        "       vantor-codmap generate --files N --symbols M --output PATH [--components C] [--seed S]\n"
        "\n"
        "The project is the working directory; its index is " +
        std::string(INDEX_RELATIVE_PATH) + " there,\nor the file named by " + INDEX_ENV +
        ". In search-symbols queries \"%\" matches any run of characters.\n\ntools:\n";
    // Each tool becomes one line with its parameters in signature order: required ones bare,
    // optional ones bracketed, e.g. "  get-callers --fqn TEXT [--depth N]".
    for (const ToolSignature& tool : tool_signatures()) {
        text += "  " + kebab(tool.name);
        for (const Param& arg : tool.args)
            text += (arg.required ? " --" : " [--") + kebab(arg.name) + " " + placeholder(arg.type) +
                    (arg.required ? "" : "]");
        text += "\n";
    }
    return text;
}

// Derives from std::runtime_error so the first catch in query covers it together with UsageError,
// while generate catches only this type.
class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "--name value" pairs into a map keyed by snake_case names; a later repeat replaces an earlier one.
Value options(const ToolSignature& tool, const std::vector<std::string>& args, std::size_t from) {
    Value given = Value::object();
    // Steps in pairs, so whatever follows an option is taken as its value even when it starts with
    // "--"; a trailing option with no value is caught below.
    for (std::size_t i = from; i < args.size(); i += 2) {
        const std::string& option = args[i];
        // A bare "--" is rejected, since it would name an empty option.
        if (!option.starts_with("--") || option.size() == 2)
            throw CommandLineError("expected an option, got '" + option + "'");
        std::string name = option.substr(2);
        for (char& c : name)
            if (c == '-') c = '_';
        const auto param =
            std::find_if(tool.args.begin(), tool.args.end(), [&](const Param& a) { return a.name == name; });
        if (param == tool.args.end()) throw CommandLineError("unknown option " + option);
        if (i + 1 >= args.size()) throw CommandLineError("option " + option + " needs a value");
        // The text is converted by the parameter's type; a bad value such as "ten" for an Integer
        // reaches query's first catch and gives status 2.
        given[name] = parse_argument(*param, args[i + 1]);
    }
    return given;
}

int query(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // args[0] is "query", so the tool name is args[1].
    if (args.size() < 2) {
        err << "vantor-codmap: query needs a tool name\n" << usage();
        return EXIT_USAGE;
    }
    const std::string& name = args[1];
    std::string snake = name;
    for (char& c : snake)
        if (c == '-') c = '_';
    // Only the kebab form is accepted: "list_files" is refused even though its snake form would
    // match a tool.
    const ToolSignature* tool = name.find('_') == std::string::npos ? find_tool(snake) : nullptr;
    if (tool == nullptr) {
        err << "vantor-codmap: unknown tool '" << name << "'\n" << usage();
        return EXIT_USAGE;
    }
    const std::string context = "vantor-codmap query " + name + ": ";
    Value arguments;
    try {
        // Options are parsed from args[2] on before the index is loaded, so a syntax error never
        // touches the index file.
        arguments = options(*tool, args, 2);
    } catch (const std::runtime_error& error) {  // CommandLineError or UsageError
        err << context << error.what() << "\n";
        return EXIT_USAGE;
    }
    // The working directory is the project root for both the index path and the tool.
    const std::filesystem::path root = std::filesystem::current_path();
    try {
        const Index index = Index::load(index_file(root));
        // The answer is printed with two-space indentation and a trailing newline.
        out << answer_text(run_tool(index, root, tool->name, arguments), 2) << "\n";
        return EXIT_OK;
    } catch (const UsageError& error) {
        err << context << error.what() << "\n";
        return EXIT_USAGE;
    } catch (const LookupError& error) {
        // Lookup failures are printed bare, e.g. "Symbol not found: x.y".
        err << error.what() << "\n";
        return EXIT_FAILED;
    } catch (const IndexError& error) {
        err << "vantor-codmap: " << error.what() << "\n";
        return EXIT_FAILED;
    }
}

int daemon(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Exactly one word must follow "daemon"; any other count leaves action empty, which falls into
    // the usage error.
    const std::string action = args.size() == 2 ? args[1] : "";
    if (action != "start" && action != "stop" && action != "status") {
        err << "vantor-codmap: daemon needs one of start, stop, status\n";
        return EXIT_USAGE;
    }
    try {
        const std::filesystem::path root = std::filesystem::current_path();
        if (action == "start") return daemon_start(root, index_file(root), out, err);
        if (action == "stop") return daemon_stop(root, out, err);
        return daemon_status(root, out);
    } catch (const std::exception& error) {  // IndexError or a failing system call
        err << "vantor-codmap: " << error.what() << "\n";
        return EXIT_FAILED;
    }
}

// Parses an unsigned decimal: the end check rejects trailing text like "10x", from_chars refuses a
// sign so "-1" fails, and so does a value past the uint64_t range.
std::uint64_t count(const std::string& option, const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw CommandLineError("option " + option + " needs a whole number, not '" + text + "'");
    return value;
}

int generate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    GenerateOptions settings;
    std::string output;
    try {
        // Option/value pairs start at args[1]; fields not given keep their GenerateOptions
        // defaults, and a repeated option overwrites the earlier one.
        for (std::size_t i = 1; i < args.size(); i += 2) {
            const std::string& option = args[i];
            if (i + 1 >= args.size()) throw CommandLineError("option " + option + " needs a value");
            const std::string& value = args[i + 1];
            if (option == "--files")
                settings.files = count(option, value);
            else if (option == "--symbols")
                settings.symbols = count(option, value);
            else if (option == "--components")
                settings.components = count(option, value);
            else if (option == "--seed")
                settings.seed = count(option, value);
            else if (option == "--output")
                output = value;
            else
                throw CommandLineError("unknown option " + option);
        }
        // Usage failures return before any file or directory is touched.
        if (output.empty()) throw CommandLineError("option --output is required");
    } catch (const CommandLineError& error) {
        err << "vantor-codmap generate: " << error.what() << "\n";
        return EXIT_USAGE;
    }
    // Written beside the target and moved into place, so a failure leaves an earlier file intact.
    const std::filesystem::path path(output);
    // e.g. "out/index.json" is staged as "out/index.json.partial" in the same directory, so the
    // rename below stays within one filesystem.
    const std::filesystem::path partial = path.string() + ".partial";
    try {
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        if (!file) throw std::runtime_error("cannot write " + partial.string());
        write_synthetic_index(file, settings);
        file.close();
        // Checked again after close, since buffered data is only written out there and a failure
        // at that point would otherwise go unnoticed.
        if (!file) throw std::runtime_error("cannot write " + partial.string());
        std::filesystem::rename(partial, path);
    } catch (const std::exception& error) {  // std::invalid_argument, filesystem or stream failures
        std::error_code ignored;
        // The error_code overload keeps cleanup from throwing while a failure is already being
        // handled.
        std::filesystem::remove(partial, ignored);
        err << "vantor-codmap generate: " << error.what() << "\n";
        return EXIT_FAILED;
    }
    // Reports the counts as requested, not as read back from the written file.
    out << "wrote " << output << " (" << settings.files << " files, " << settings.symbols << " symbols)\n";
    return EXIT_OK;
}

}  // namespace

std::filesystem::path index_file(const std::filesystem::path& root) {
    // A non-empty INDEX_ENV value is returned unchanged, so a relative one resolves against the
    // working directory and appears as given in error messages; an empty value falls back to the
    // project path.
    if (const char* path = std::getenv(INDEX_ENV); path != nullptr && *path != '\0') return path;
    return root / INDEX_RELATIVE_PATH;
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // An empty args leaves command empty, which leads to the "a command is needed" message.
    const std::string command = args.empty() ? "" : args[0];
    if (command == "query") return query(args, out, err);
    if (command == "daemon") return daemon(args, out, err);
    if (command == "generate") return generate(args, out, err);
    if (command == "help" || command == "--help" || command == "-h") {
        out << usage();
        return EXIT_OK;
    }
    // Both error cases print the full usage after the one-line message.
    err << (command.empty() ? "vantor-codmap: a command is needed\n"
                            : "vantor-codmap: unknown command '" + command + "'\n")
        << usage();
    return EXIT_USAGE;
}

}  // namespace codmap_tool
