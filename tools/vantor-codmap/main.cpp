/*
 * Runs the command-line tool on every argument after the program name.
 */
#include "codmap_cli.hpp"

#include <iostream>

int main(int argc, char** argv) {
    return codmap_tool::run_cli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
