#include "norvane/testing/syscall_answers.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace norvane::testing {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// Exit status of a child whose filter could not be installed.
constexpr int NOT_FILTERED = 98;

// Installs, on the calling thread alone, a filter that meets each call in `numbers` with `action`
// and lets every other call run; what the seccomp call returns (a listener with
// SECCOMP_FILTER_FLAG_NEW_LISTENER), -1 on failure.
int install_filter(const std::vector<long>& numbers, std::uint32_t action, unsigned flags) {
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const long number : numbers) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// Answers the calls that reach `listener` until it fails (the child exits meanwhile).
void supervise(int listener, const Answerer& answer) {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    // The kernel's structures may be larger than this program's view of them.
    const auto request_space =
        std::make_unique<unsigned char[]>(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    const auto response_space =
        std::make_unique<unsigned char[]>(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* request = reinterpret_cast<seccomp_notif*>(request_space.get());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_space.get());
    for (;;) {
        std::fill_n(request_space.get(), sizes.seccomp_notif, 0);
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            return;
        }
        SystemCall call;
        call.pid = static_cast<pid_t>(request->pid);
        call.number = request->data.nr;
        for (std::size_t i = 0; i < call.args.size(); ++i) call.args[i] = request->data.args[i];
        const Answer decided = answer(call);

        std::fill_n(response_space.get(), sizes.seccomp_notif_resp, 0);
        response->id = request->id;
        switch (decided.kind) {
            case Answer::Kind::proceed:
                response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                break;
            case Answer::Kind::fail:
                response->error = -static_cast<int>(decided.value);
                break;
            case Answer::Kind::result:
                response->val = decided.value;
                break;
        }
        // A call whose thread was interrupted meanwhile is gone (ENOENT): nothing to answer.
        (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
}

}  // namespace

int run_answering(const std::vector<long>& numbers, const Answerer& answer, const std::function<int()>& body) {
    return run_in_child([&] { return answer_system_calls(numbers, answer) ? body() : NOT_FILTERED; });
}

bool answer_system_calls(const std::vector<long>& numbers, Answerer answer) {
    // The supervisor starts before the filter exists, so that its own calls are never filtered.
    std::promise<int> listener_ready;
    std::thread supervisor([answer = std::move(answer), ready = listener_ready.get_future()]() mutable {
        const int listener = ready.get();
        if (listener >= 0) supervise(listener, answer);
    });
    supervisor.detach();
    const int listener = install_filter(numbers, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
    listener_ready.set_value(listener);
    // The child ends with _exit, which ends the supervisor too.
    return listener >= 0;
}

bool refuse_system_call(long number, int error) {
    return install_filter({number}, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA), 0) == 0;
}

}  // namespace norvane::testing
