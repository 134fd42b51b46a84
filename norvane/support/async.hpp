#pragma once
// Runs one asynchronous operation to completion for a synchronous caller.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace norvane::support {

// Runs `operation` on a fresh io_context and returns its result or rethrows its exception.
template <class T>
T run_sync(asio::awaitable<T> operation) {
    asio::io_context io;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) { error = e; });
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
            if (e)
                error = e;
            else
                result.emplace(std::move(value));
        });
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace norvane::support
