#include "OrvexMappingManager/MappingManager.h"

#include "Orvex/Logger.h"

#include <mutex>

namespace OrvexMappingManager {
namespace {

constexpr const char* LogContext = "KelvoMappingManager";

class Manager final : public MappingManager {
public:
    ~Manager() override { Stop(); }

    bool Start() override
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            running_ = true;
            Orvex::Logger::Log(LogContext, 3, "Mapping manager running.");
        }
        return true;
    }

    void Stop() override
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            running_ = false;
            Orvex::Logger::Log(LogContext, 3, "Mapping manager stopped.");
        }
    }

private:
    std::mutex mutex_;
    bool running_ = false;
};

} // namespace

std::shared_ptr<MappingManager> Create() { return std::make_shared<Manager>(); }

} // namespace OrvexMappingManager
