#pragma once
// System calls answered by the test, as a file system's driver might answer them: work run in a
// forked child whose chosen system calls are first put to a function on a supervisor thread
// (seccomp user notification). The function lets a call run, fails it with an errno, or answers
// it with a result of its own.

#include "norvane/testing/file_faults.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace norvane::testing {

// What the supervisor does with one intercepted call.
struct Answer {
    enum class Kind { proceed, fail, result };
    Kind kind = Kind::proceed;
    long value = 0;  // the errno to fail with, or the result

    // The call runs as usual.
    static Answer proceed() { return {}; }
    // The call fails with `error` without running.
    static Answer fail(int error) { return {Kind::fail, error}; }
    // The call returns `value` without running; the answerer did what it does.
    static Answer result(long value) { return {Kind::result, value}; }
};

// Decides a call. It runs on the supervisor thread of the child while the calling thread waits,
// with the same memory and descriptors: it may read the call's path arguments, examine its
// descriptors and write its result buffers directly. Its own system calls are never intercepted.
using Answerer = std::function<Answer(const SystemCall&)>;

// The text (a path) that argument `index` of an answered call points to: an address in the
// answering process itself.
inline const char* text_argument(const SystemCall& call, std::size_t index) {
    return reinterpret_cast<const char*>(call.args.at(index));  // NOLINT(performance-no-int-to-ptr): an address
}

// Runs `body` in a forked child; each call in `numbers` (as <sys/syscall.h> names them) that the
// body's thread makes goes to `answer` first. Returns the child's exit status as run_in_child
// gives it. Children the body starts are not answered for. Fork only from a single-threaded test.
int run_answering(const std::vector<long>& numbers, const Answerer& answer, const std::function<int()>& body);

// In a forked child, as run_answering does for its body: from now on each call in `numbers` that
// the calling thread makes goes to `answer` first, on a supervisor thread that ends with the
// child. False when the filter cannot be installed.
bool answer_system_calls(const std::vector<long>& numbers, Answerer answer);

// In a forked child: makes every later call of the system call `number` fail with `error`, as a
// file system without that operation answers. False when the filter cannot be installed.
bool refuse_system_call(long number, int error);

}  // namespace norvane::testing
