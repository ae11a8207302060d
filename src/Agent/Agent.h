// The session agent: hosts the per-session pen services and starts or stops
// them as the user's session becomes active or inactive.
#pragma once

#include "OrvexInkRouter/InkRouterService.h"
#include "OrvexMappingManager/MappingManager.h"
#include "OrvexOS/SessionMonitor.h"
#include "OrvexPenManager/PenManager.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class Agent {
public:
    // What the agent creates and switches on; the product uses the platform's
    // own, tests hand in fakes.
    struct Components {
        std::function<std::shared_ptr<OrvexOS::SessionMonitor>()> createSessionMonitor;
        std::function<std::shared_ptr<OrvexInkRouter::InkRouterService>()> createInkRouter;
        std::function<std::shared_ptr<OrvexMappingManager::MappingManager>()> createMappingManager;
        std::function<std::shared_ptr<OrvexPenManager::PenManager>(OrvexPenManager::HIDMode)> createPenManager;
        std::function<void()> enableUninstallOffer;
        std::function<void()> disableUninstallOffer;
    };
    static Components PlatformComponents();

    Agent();
    explicit Agent(Components components);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Creates the services, runs until Stop, cleans up. False only when the
    // session monitor could not be created or started: the agent then hosts
    // nothing and ends at once.
    bool Run();
    void OnSessionStatusChanged(bool active);
    bool Activate();
    void Deactivate();
    void Stop();

private:
    void OnSignal(const boost::system::error_code& error, int signal);
    void Worker();
    bool ActivateLocked();
    void DeactivateLocked();

    const Components components_;

    boost::asio::io_service eventLoop_;
    std::optional<boost::asio::io_service::work> work_;
    boost::asio::signal_set signals_;
    std::thread worker_;

    // Activation runs on the monitor's thread and, at the end, from Run; the
    // flags and handles below are used under this lock. The retry sleep
    // happens outside it.
    std::mutex servicesMutex_;
    bool activated_ = false;
    std::shared_ptr<OrvexOS::SessionMonitor> sessionMonitor_;
    std::shared_ptr<OrvexMappingManager::MappingManager> mappingManager_;
    bool mappingManagerStarted_ = false;
    std::shared_ptr<OrvexPenManager::PenManager> penManager_;
    bool penManagerStarted_ = false;
    std::shared_ptr<OrvexInkRouter::InkRouterService> inkRouter_;
    bool inkRouterStarted_ = false;
};
