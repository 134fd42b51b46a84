/*
 * Gives each name one shared spdlog logger that lets every record through, leaving filtering to
 * its default stderr sink. LogCapture swaps that logger's sinks for a recording sink while it
 * lives.
 */
#include "norvane/support/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace norvane::support {

spdlog::logger& logger(const std::string& name) {
    // Holding the mutex across lookup and registration keeps two first callers from both creating
    // a logger for one name.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return *existing;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // The level filter sits on the sink, not the logger, so a capture sink put in later still
    // receives debug and trace records.
    sink->set_level(spdlog::level::warn);
    sink->set_pattern("%v");
    auto created = std::make_shared<spdlog::logger>(name, std::move(sink));
    created->set_level(spdlog::level::trace);
    created->flush_on(spdlog::level::warn);
    spdlog::register_logger(created);
    return *created;
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // base_sink holds mutex_ while calling this; records() takes the same mutex to copy the
        // list.
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture(const std::string& name) : logger_(logger(name)), sink_(std::make_shared<Sink>()) {
    previous_ = logger_.sinks();
    // Replaces rather than adds, which silences stderr until the destructor puts the saved sinks
    // back.
    logger_.sinks() = {sink_};
}

LogCapture::~LogCapture() { logger_.sinks() = previous_; }

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (auto& record : sink_->records())
        if (record.level >= level) out.push_back(record.message);
    return out;
}

}  // namespace norvane::support
