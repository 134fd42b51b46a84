// The floor under the daemon client's cost: a client in plain C style that pages through one
// symbol kind as MCPClient::search_symbols_all does (same request bytes, one connection per page,
// 4-byte big-endian length frames) but decodes nothing. It stops at the page whose reply no longer
// says "has_more" true, and prints its own CPU and wall time.
//
// usage: codmap_floor_client <socket path> <kind> [page size]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = write(fd, data, size);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool read_all(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t got = read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: codmap_floor_client <socket path> <kind> [page size]\n");
        return 2;
    }
    const char* path = argv[1];
    const char* kind = argv[2];
    const long limit = argc > 3 ? std::atol(argv[3]) : 100;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return 2;
    std::strcpy(address.sun_path, path);

    static const char MORE[] = "\\\"has_more\\\":true";  // as it appears inside the reply's text
    char frame[512];
    size_t capacity = 1 << 16;
    char* body = static_cast<char*>(std::malloc(capacity));
    long pages = 0;
    unsigned long long bytes = 0;
    const double cpu_start = seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall_start = seconds(CLOCK_MONOTONIC);
    for (long offset = 0, id = 1;; offset += limit, ++id) {
        const int length = std::snprintf(frame + 4, sizeof frame - 4,
                                         "{\"jsonrpc\": \"2.0\", \"id\": %ld, \"method\": \"tools/call\", \"params\": "
                                         "{\"name\": \"search_symbols\", \"arguments\": {\"query\": \"%%\", "
                                         "\"limit\": %ld, \"offset\": %ld, \"kind\": \"%s\"}}}",
                                         id, limit, offset, kind);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof frame - 4) return 2;
        frame[0] = static_cast<char>((length >> 24) & 0xFF);
        frame[1] = static_cast<char>((length >> 16) & 0xFF);
        frame[2] = static_cast<char>((length >> 8) & 0xFF);
        frame[3] = static_cast<char>(length & 0xFF);

        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror(path);
            return 1;
        }
        unsigned char header[4];
        if (!write_all(fd, frame, static_cast<size_t>(length) + 4) ||
            !read_all(fd, reinterpret_cast<char*>(header), sizeof header)) {
            std::fprintf(stderr, "exchange failed at offset %ld\n", offset);
            return 1;
        }
        const size_t size = (static_cast<size_t>(header[0]) << 24) | (static_cast<size_t>(header[1]) << 16) |
                            (static_cast<size_t>(header[2]) << 8) | header[3];
        if (size > capacity) {
            capacity = size;
            body = static_cast<char*>(std::realloc(body, capacity));
        }
        if (!read_all(fd, body, size)) {
            std::fprintf(stderr, "short reply at offset %ld\n", offset);
            return 1;
        }
        close(fd);
        ++pages;
        bytes += size;
        // "has_more" is the page's last member: look for it at the end of the reply only.
        const size_t tail = size < 64 ? size : 64;
        if (memmem(body + size - tail, tail, MORE, sizeof MORE - 1) == nullptr) break;
    }
    const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    const double wall = seconds(CLOCK_MONOTONIC) - wall_start;
    std::free(body);
    std::printf("floor client: %ld pages, %llu reply bytes, wall %.2f s, CPU %.3f s (%.1f us a page)\n", pages, bytes,
                wall, cpu, 1e6 * cpu / static_cast<double>(pages));
    std::printf("floor_client_cpu_seconds=%.6f\n", cpu);
    return 0;
}
