#include "norvane/support/file_read.hpp"

#include "norvane/support/errors.hpp"
#include "norvane/support/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace norvane::support {

namespace {

// What a read asks for first where the size is not announced (a pipe, a file of /proc), and the
// space of the probe that looks for more past the announced size.
constexpr std::size_t FIRST_READ = 4096;

// Reads into `content` from `used` up to its size; the bytes read (fewer at the end), or -1.
ssize_t read_some(int fd, std::string& content, std::size_t used) {
    for (;;) {
        const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Reads to the end; the errno of a failed read, or 0. A regular file is read into its announced
// size and one byte more, which finds the end at once; only a file that turns out larger (it grew
// meanwhile, or announces no size) makes the buffer grow.
int read_into(int fd, std::string& content) {
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    content.resize(sized ? static_cast<std::size_t>(st.st_size) + 1 : FIRST_READ);
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) content.resize(content.size() * 2);
        const ssize_t got = read_some(fd, content, used);
        if (got < 0) {
            content.resize(used);
            return errno;
        }
        if (got == 0) {
            content.resize(used);
            return 0;
        }
        used += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string read_to_end(int fd, std::string_view verb, const std::string& what) {
    std::string content;
    if (const int error = read_into(fd, content)) throw_os_error(verb, what, error);
    return content;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content;
    if (!fd || read_into(fd.get(), content) != 0) return std::nullopt;
    return content;
}

}  // namespace norvane::support
