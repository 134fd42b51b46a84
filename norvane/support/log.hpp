#pragma once
// Named loggers, one per module that logs ("norvane.core.codmap_discovery", ...). Every record
// reaches the logger's sinks; the default sink writes warnings and above to standard error as the
// bare message. Tests attach a LogCapture to read the exact lines.

#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::support {

// The logger of that name, created on first use with the default standard-error sink.
spdlog::logger& logger(const std::string& name);

struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;
};

// Collects every record of one logger while it lives (and silences the default sink meanwhile).
class LogCapture {
public:
    explicit LogCapture(const std::string& name);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Messages at `level` or above, in order.
    std::vector<std::string> messages(spdlog::level::level_enum level = spdlog::level::trace) const;

private:
    class Sink;
    spdlog::logger& logger_;
    std::shared_ptr<Sink> sink_;
    std::vector<spdlog::sink_ptr> previous_;
};

}  // namespace norvane::support
