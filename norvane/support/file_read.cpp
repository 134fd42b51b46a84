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

// Bytes asked for by each read beyond what the file's size announces.
constexpr std::size_t READ_CHUNK = std::size_t{1} << 16;

// Reads to the end; the errno of a failed read, or 0.
int read_into(int fd, std::string& content) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        content.reserve(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
        const std::size_t used = content.size();
        content.resize(used + std::max(READ_CHUNK, content.capacity() - used));
        const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        content.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) return 0;
        if (got < 0 && errno != EINTR) return errno;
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
