#pragma once
// Reading whole files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::support {

// The content of the file open as `fd`, from its position to its end. A failed read throws OSError
// "<verb> <what>: <reason>" (FileNotFoundError for ENOENT).
std::string read_to_end(int fd, std::string_view verb, const std::string& what);

// The whole file `path`, or none when it cannot be opened or read (missing, a folder, no
// permission, a read failing part way).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace norvane::support
