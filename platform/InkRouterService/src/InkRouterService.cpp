#include "OrvexInkRouter/InkRouterService.h"

#include "Orvex/Logger.h"

#include <mutex>

namespace OrvexInkRouter {
namespace {

constexpr const char* LogContext = "KelvoInkRouter";

class Router final : public InkRouterService {
public:
    ~Router() override { Stop(); }

    bool Start() override
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            running_ = true;
            Orvex::Logger::Log(LogContext, 3, "Ink router running.");
        }
        return true;
    }

    void Stop() override
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            running_ = false;
            Orvex::Logger::Log(LogContext, 3, "Ink router stopped.");
        }
    }

private:
    std::mutex mutex_;
    bool running_ = false;
};

} // namespace

std::shared_ptr<InkRouterService> CreateInkRouterService() { return std::make_shared<Router>(); }

} // namespace OrvexInkRouter
