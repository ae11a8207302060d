// The loggers of one configuration document: built once, then only read, so
// that looking a context up needs neither a lock nor an allocation.
#pragma once

#include "Orvex/Logger.h"

#include <json/value.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
} // namespace spdlog

namespace Orvex::Logger::Detail {

class ContextLogger final : public Logger {
public:
    ContextLogger(std::string context, int32_t level, std::shared_ptr<spdlog::logger> out);
    ~ContextLogger() override;

    int32_t GetLevel() const override { return level_; }
    void Log(int32_t level, int reserved1, int reserved2, int reserved3, const char* format, ...) override
        __attribute__((format(printf, 6, 7)));

    const std::string& Context() const { return context_; }

private:
    const std::string context_;
    const int32_t level_;
    const std::shared_ptr<spdlog::logger> out_;
};

class Configuration {
public:
    Configuration() = default;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // The loggers `document` describes. A context whose level or writer is
    // unusable is left out, and so is every context of a writer that cannot
    // be opened; each such problem is appended to `problems`. Null when the
    // document itself has the wrong shape.
    static std::unique_ptr<Configuration> Build(const Json::Value& document, std::vector<std::string>& problems);

    // The logger of `context`, or null. Safe from any thread.
    Logger* Find(const char* context) const noexcept;

    void Flush() const noexcept;
    std::size_t Size() const { return loggers_.size(); }

private:
    std::vector<std::unique_ptr<ContextLogger>> loggers_;
    // Open addressing on a hash of the name, linear probing, at most half full:
    // a lookup hashes the name once and usually compares it once.
    struct Slot {
        uint32_t hash = 0;
        const char* name = nullptr; // null: empty slot
        ContextLogger* logger = nullptr;
    };
    std::vector<Slot> index_;
    std::size_t mask_ = 0;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
};

} // namespace Orvex::Logger::Detail
