#pragma once
// Failure kinds shared by every deliverable. `what()` is the message text.

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace norvane::support {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class ValueError : public Error {
public:
    using Error::Error;
};

class TypeError : public Error {
public:
    using Error::Error;
};

// A failed lookup by key.
class KeyError : public Error {
public:
    using Error::Error;
};

class AttributeError : public Error {
public:
    using Error::Error;
};

// Any failure of the file system or of another operating-system service.
class OSError : public Error {
public:
    using Error::Error;
};

// A path that does not exist; a kind of OSError.
class FileNotFoundError : public OSError {
public:
    using OSError::OSError;
};

// Text that is not valid JSON (or not valid UTF-8 where JSON was expected); a kind of ValueError.
class JSONDecodeError : public ValueError {
public:
    using ValueError::ValueError;
};

// A document nested deeper than the reader takes: a decoding failure that a caller keeping
// stored data can tell apart from damage.
class JSONNestingError : public JSONDecodeError {
public:
    using JSONDecodeError::JSONDecodeError;
};

// The system's text for an errno value: "Permission denied".
inline std::string errno_text(int error) { return std::generic_category().message(error); }

// "<verb> <what>: <reason>" for a failed operating-system call: FileNotFoundError where something
// on the way is missing, else OSError.
[[noreturn]] inline void throw_os_error(std::string_view verb, const std::string& what, int error) {
    std::string message = std::string(verb) + " " + what + ": " + errno_text(error);
    if (error == ENOENT) throw FileNotFoundError(message);
    throw OSError(message);
}

// How the steps of the file modules report a failed system call to the operation that runs them,
// which names it with throw_os_error: its errno in a std::system_error.
[[noreturn]] inline void throw_errno(int error) { throw std::system_error(error, std::generic_category()); }

}  // namespace norvane::support
