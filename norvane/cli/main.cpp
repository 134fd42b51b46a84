// norvex: runs one stage of a staged command. Parses the command line and hands the command, the
// stage, the feature folder and the other options (as context keys) to the stage runner.

#include "norvane/support/value.hpp"
#include "norvane/workflow/executor.hpp"
#include "norvane/workflow/stages.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The commands with a workflow, one line each with its description.
std::string command_list() {
    const auto workflows = norvane::workflow::executable_workflows();
    std::size_t width = 0;
    for (const auto* workflow : workflows) width = std::max(width, workflow->name.size());
    std::string text = "Commands:\n";
    for (const auto* workflow : workflows) {
        text +=
            "  " + workflow->name + std::string(width - workflow->name.size() + 2, ' ') + workflow->description + "\n";
    }
    return text;
}

// Parses the command line and runs the stage; returns the exit status.
int run(int argc, char** argv) {
    CLI::App app{"Runs one stage of a staged command; without --stage the stage is detected from the saved state.",
                 "norvex"};
    app.footer(command_list());

    std::string command;
    int stage = 0;
    std::string feature_dir;
    int iterations = 0;
    struct TextOption {
        std::string flags;
        std::string key;  // context key
        std::string description;
        std::string value;
        CLI::Option* option = nullptr;
    };
    std::vector<TextOption> text_options = {
        {"--feature", "feature", "Feature description", {}},
        {"--jira", "jira", "Ticket reference", {}},
        {"--scope", "scope", "Scope: A (full application) or B (cross-cutting concern)", {}},
        {"--priority", "priority", "Priority level: P1, P2 or P3", {}},
        {"--wiki-dir", "wiki_dir", "Wiki folder (default wiki)", {}},
        {"--project-path,--path", "project_path", "Project to analyse", {}},
        {"--analysis-dir", "analysis_dir", "Analysis folder", {}},
    };

    app.add_option("command", command, "The command to run (see Commands)")->required();
    auto* stage_option = app.add_option("--stage", stage, "Stage number to run, from 1");
    auto* feature_dir_option =
        app.add_option("--feature-dir", feature_dir, "Feature folder: a name under specs/ or a path");
    for (TextOption& text : text_options) text.option = app.add_option(text.flags, text.value, text.description);
    auto* iterations_option = app.add_option("--iterations", iterations, "Iterations done so far");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    norvane::Value context = norvane::Value::object();
    for (const TextOption& text : text_options) {
        if (text.option->count() > 0) context[text.key] = text.value;
    }
    if (iterations_option->count() > 0) context["iterations"] = iterations;

    try {
        norvane::workflow::run_staged_command(
            command, stage_option->count() > 0 ? std::optional<int>(stage) : std::nullopt, std::nullopt,
            feature_dir_option->count() > 0 ? std::optional<std::string>(feature_dir) : std::nullopt, context);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    // A box that could not be written (a full disk, a closed pipe) is a failed run.
    if (!std::cout.flush() || std::fflush(stdout) != 0) {
        std::cerr << "Error: cannot write to standard output\n";
        if (status == 0) status = 1;
    }
#ifndef __SANITIZE_ADDRESS__
    // What was built at load (the workflow catalogue among it) needs no teardown: the process ends
    // as soon as its output is out. Sanitizer builds return normally, so that the leak check runs.
    std::fflush(nullptr);
    std::_Exit(status);
#endif
    return status;
}
