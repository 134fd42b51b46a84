/*
 * Implements the fixtures over real files and process state. TempDir makes a uniquely named folder
 * with mkdtemp and removes it with all its contents on destruction. ScopedEnv, ScopedCwd and
 * CapturedStream each save the old value in their constructor and put it back in their destructor.
 * read_file and write_file move whole files as raw bytes and throw std::runtime_error naming the
 * path when the file cannot be opened.
 */
#include "norvane/testing/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace norvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern has to be a writable buffer
    // that ends in NUL; the string's data() gives one.
    std::string pattern = (fs::temp_directory_path() / "norvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolve links (/tmp may be one) so that paths compare equal to resolved ones.
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added first so that a folder a test made unreadable or unwritable can
    // still be emptied; errors are ignored because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& relative, const std::string& content) const {
    fs::path full = path_ / relative;
    fs::create_directories(full.parent_path());
    write_file(full, content);
    return full;
}

fs::path TempDir::mkdir(const fs::path& relative) const {
    fs::path full = path_ / relative;
    fs::create_directories(full);
    return full;
}

std::string TempDir::read(const fs::path& relative) const { return read_file(path_ / relative); }

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // previous_ stays nullopt when the variable was unset, so the destructor unsets it again
    // rather than setting it to an empty string.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << content;
}

// Members are built in the order they are declared (stream_, buffer_, previous_), so buffer_
// already exists when the stream is pointed at it.
CapturedStream::CapturedStream(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}

CapturedStream::~CapturedStream() { stream_.rdbuf(previous_); }

}  // namespace norvane::testing
