/*
 * Hosts the ink router, mapping manager and pen manager, and starts or stops them as the session
 * monitor reports. Run creates them, starts the monitor and waits for a worker thread that runs
 * the event loop. A signal, or Stop, ends that loop, and Run then shuts the monitor down before
 * the services. The service handles and their started flags are shared by the monitor's callback
 * and Run under servicesMutex_.
 */
#include "Agent.h"

#include "BuildStamp.h"
#include "CommonConfig.h"

#include "Orvex/Logger.h"

#include <chrono>
#include <csignal>

namespace {

constexpr const char* LogContext = "KelvoAgent";

template <typename... Args> void Log(int32_t level, const char* format, Args... args)
{
    Orvex::Logger::Log(LogContext, level, format, args...);
}

void LogBanner(const char* event)
{
    Log(3,
        "\n====================================================================================\n"
        "Orvex Kelvo Core Agent (version %s, built '%s %s') %s.\n"
        "====================================================================================",
        BuildStamp::Number, BuildStamp::Date, BuildStamp::Time, event);
}

} // namespace

Agent::Agent()
    : Agent(PlatformComponents())
{
}

// work_ keeps the event loop running while no handler is due. The signals are registered here, so
// one that arrives before Run is handled once the loop starts.
Agent::Agent(Components components)
    : components_(std::move(components))
    , work_(std::in_place, eventLoop_)
    , signals_(eventLoop_)
{
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.add(SIGQUIT);
    signals_.async_wait([this](const boost::system::error_code& error, int signal) { OnSignal(error, signal); });
}

Agent::~Agent()
{
    if (worker_.joinable()) {
        eventLoop_.stop();
        worker_.join();
    }
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    work_.reset();
}

bool Agent::Run()
{
    LogBanner("started");

    std::shared_ptr<OrvexOS::SessionMonitor> monitor = components_.createSessionMonitor();
    if (!monitor) {
        // Nothing could ever activate the services: host nothing and end, with
        // a failure status that lets the session's service manager retry.
        Log(1, "Failed to create Session Monitor.");
        LogBanner("stopped");
        return false;
    }

    const bool hidDriverDisabled = CommonConfig::IsHIDDriverDisabled();
    {
        // The services must exist before the monitor starts, as its callback may activate them
        // right away.
        std::lock_guard lock(servicesMutex_);
        sessionMonitor_ = monitor;
        inkRouter_ = components_.createInkRouter();
        if (!hidDriverDisabled)
            mappingManager_ = components_.createMappingManager();
        penManager_ = components_.createPenManager(
            hidDriverDisabled ? OrvexPenManager::HIDMode::NoHIDDriver : OrvexPenManager::HIDMode::HIDDriver);
    }

    bool monitoring = monitor->Start([this](bool active) { OnSessionStatusChanged(active); });
    if (!monitoring) {
        Log(1, "Failed to start Session Monitor.");
        // Stopping the loop before it runs makes the worker return at once, so this failure takes
        // the same cleanup path as a normal end.
        Stop();
    }

    components_.enableUninstallOffer();
    worker_ = std::thread([this] { Worker(); });
    worker_.join();
    components_.disableUninstallOffer();

    // Stop returns once no callback runs, so nothing activates after this.
    monitor->Stop();
    monitor.reset();
    {
        std::lock_guard lock(servicesMutex_);
        sessionMonitor_.reset();
    }

    // The session may still be active here; the services have to be stopped before their handles
    // are dropped.
    Deactivate();

    {
        std::lock_guard lock(servicesMutex_);
        inkRouter_.reset();
        penManager_.reset();
        mappingManager_.reset();
    }

    LogBanner("stopped");
    return monitoring;
}

// Holds up the monitor's callback for about a second when the first try fails. A failed Activate
// has stopped whatever it started, so the second try begins afresh.
void Agent::OnSessionStatusChanged(bool active)
{
    Log(4, "Session status changed to %s.", active ? "active" : "inactive");
    if (!active) {
        Deactivate();
        return;
    }
    if (Activate())
        return;

    Log(1, "Activation failed. Will retry in a second.");
    using namespace std::chrono;
    const auto deadline = time_point_cast<microseconds>(system_clock::now()) + seconds(1);
    std::this_thread::sleep_until(deadline);

    if (Activate())
        return;
    Log(1, "Activation retry failed. Will self-terminate.");
    Stop();
}

bool Agent::Activate()
{
    std::lock_guard lock(servicesMutex_);
    return ActivateLocked();
}

void Agent::Deactivate()
{
    std::lock_guard lock(servicesMutex_);
    DeactivateLocked();
}

bool Agent::ActivateLocked()
{
    if (activated_)
        return true;
    // Set before anything is started, because DeactivateLocked does nothing while it is false. If
    // the pen manager fails, the mapping manager and ink router already running are thus stopped
    // again.
    activated_ = true;
    Log(4, "Activating...");

    Log(4, "Starting Ink Router...");
    if (!inkRouter_ || !inkRouter_->Start()) {
        Log(1, "Failed to start Ink Router.");
        DeactivateLocked();
        return false;
    }
    Log(4, "Ink Router started.");
    inkRouterStarted_ = true;

    // Without the HID driver there is no mapping manager to start: passing
    // over it keeps pens working for such users.
    if (mappingManager_) {
        Log(4, "Starting Mapping Manager...");
        if (!mappingManager_->Start()) {
            Log(1, "Failed to start Mapping Manager.");
            DeactivateLocked();
            return false;
        }
        Log(4, "Mapping Manager started.");
        mappingManagerStarted_ = true;
    }

    Log(4, "Starting Pen Manager...");
    if (!penManager_ || !penManager_->Start()) {
        Log(1, "Failed to start Pen Manager.");
        DeactivateLocked();
        return false;
    }
    Log(4, "Pen Manager started.");
    penManagerStarted_ = true;

    Log(4, "Activated.");
    return true;
}

// Stops in the reverse order of starting, and only what its flag says was started, so it serves
// both a full and a half-done activation.
void Agent::DeactivateLocked()
{
    if (!activated_)
        return;
    activated_ = false;

    if (penManagerStarted_) {
        Log(4, "Stopping Pen Manager...");
        penManager_->Stop();
        Log(4, "Pen Manager stopped.");
        penManagerStarted_ = false;
    }
    if (mappingManagerStarted_) {
        Log(4, "Stopping Mapping Manager...");
        mappingManager_->Stop();
        Log(4, "Mapping Manager stopped.");
        mappingManagerStarted_ = false;
    }
    if (inkRouterStarted_) {
        Log(4, "Stopping Ink Router...");
        inkRouter_->Stop();
        Log(4, "Ink Router stopped.");
        inkRouterStarted_ = false;
    }
}

// Only ends the event loop and does not wait; the cleanup happens in Run once the worker has
// returned.
void Agent::Stop()
{
    Log(4, "Stopping Agent...");
    eventLoop_.stop();
}

void Agent::OnSignal(const boost::system::error_code& error, int signal)
{
    if (error)
        return; // the wait was cancelled: the agent is going away
    Log(4, "Got signal: %d", signal);
    Stop();
}

void Agent::Worker() { eventLoop_.run(); }
