/*
 * Holds a connection to the pen service and logs when it is lost and when it returns. Start
 * creates and connects a library manager, subscribes PenEvent and launches Watch on a thread.
 * PenEvent sets look_ and wakes that thread, which probes the connection by listing the pens. Stop
 * ends the thread first and destroys the library manager after it. mutex_ guards the changing
 * fields and is released around the probe, the join and the destroy.
 */
#include "OrvexPenManager/PenManager.h"

#include "Orvex/Logger.h"
#include "OrvexTOVAPI.h"

#include <string>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace OrvexPenManager {
namespace {

constexpr const char* LogContext = "KelvoPenManager";
// The identity the pen service knows this client by.
constexpr const char* ApplicationIdentity = "TOVPenManagerService";
// How often the connection is looked at besides its pens' events (the
// library reconnects by itself; this only notices, for the log).
constexpr auto WatchInterval = std::chrono::seconds(2);

using Orvex::Logger::Log;

// The library's text is null when a failure gave none, and it lasts until the next library call on
// this thread, so it must be logged or copied before that.
const char* Details()
{
    const char* details = PenLibraryGetLastErrorDetails();
    return details != nullptr ? details : "no details";
}

class Manager final : public PenManager {
public:
    explicit Manager(HIDMode mode)
        : mode_(mode)
    {
    }
    ~Manager() override { Stop(); }

    bool Start() override
    {
        std::lock_guard lock(mutex_);
        if (connected_)
            return true;
        unsigned int manager = 0;
        pen_library_err_t status = PenLibraryCreatePenManager(&manager);
        if (status != PEN_LIBRARY_OK) {
            Log(LogContext, 1, "Failed to create a pen manager: %d (%s).", status, Details());
            return false;
        }
        status = PenLibrarySetApplicationIdentity(manager, ApplicationIdentity);
        if (status == PEN_LIBRARY_OK)
            status = PenLibraryInitPenManager(manager);
        if (status != PEN_LIBRARY_OK) {
            // Logged before the destroy, which would clear the details.
            Log(LogContext, 1, "Failed to connect to the pen service: %d (%s).", status, Details());
            PenLibraryDestroyPenManager(manager);
            return false;
        }
        // The pens' events tell when the service goes and comes back.
        PenLibrarySubscribeForEvents(manager, &PenEvent, &PenEvent, nullptr, nullptr, this);
        // A pen event that arrives this early waits in PenEvent for mutex_, which Start holds
        // until it returns.
        manager_ = manager;
        connected_ = true;
        lost_ = false;
        stopping_ = false;
        watcher_ = std::thread([this] { Watch(); });
        Log(LogContext, 3, "Connected to the pen service (HID mode %u).", static_cast<unsigned>(mode_));
        return true;
    }

    void Stop() override
    {
        std::thread watcher;
        {
            std::lock_guard lock(mutex_);
            if (!connected_)
                return;
            stopping_ = true;
            watcher = std::move(watcher_);
        }
        wake_.notify_all();
        // Joined without mutex_, because Watch must take it again before it can see stopping_.
        if (watcher.joinable())
            watcher.join();
        unsigned int manager;
        {
            std::lock_guard lock(mutex_);
            manager = std::exchange(manager_, 0u);
            connected_ = false;
        }
        // Not under mutex_: it waits for a pen callback in progress, which takes it.
        PenLibraryDestroyPenManager(manager);
        Log(LogContext, 3, "Disconnected from the pen service.");
    }

    HIDMode GetHIDMode() const override { return mode_; }

private:
    // Pens come and go with the connection too: look at it now.
    static void PenEvent(unsigned int, void* context)
    {
        auto* self = static_cast<Manager*>(context);
        {
            // Changed under the lock that Watch tests it with, so the wake-up cannot fall between
            // that test and its sleep.
            std::lock_guard lock(self->mutex_);
            self->look_ = true;
        }
        self->wake_.notify_all();
    }

    // Logs the loss of the connection and its return, once each.
    void Watch()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, WatchInterval, [this] { return stopping_ || look_; });
            // Cleared before the probe, so an event during the probe sets it again and brings
            // another round without the wait.
            look_ = false;
            if (stopping_)
                return;
            const unsigned int manager = manager_;
            // The probe may wait for the service, and PenEvent and Stop need the lock meanwhile.
            // The copied handle stays valid, as Stop joins this thread before it destroys the
            // manager.
            lock.unlock();
            unsigned int* pens = nullptr;
            unsigned int count = 0;
            const pen_library_err_t status = PenLibraryEnumeratePens(manager, &pens, &count);
            if (status == PEN_LIBRARY_OK)
                PenLibraryFreeArray(pens);
            const std::string details = status == PEN_LIBRARY_OK ? std::string() : Details();
            lock.lock();
            // The statuses 0, 5, 5, 0 log one loss, at the first 5, and one return, at the last 0.
            // Other codes leave lost_ as it is.
            if (status == PEN_LIBRARY_ERR_CONNECTION_FAILURE && !lost_) {
                lost_ = true;
                Log(LogContext, 2, "Lost the connection to the pen service (%s); connecting again.", details.c_str());
            } else if (status == PEN_LIBRARY_OK && lost_) {
                lost_ = false;
                Log(LogContext, 3, "Connected to the pen service again.");
            }
        }
    }

    // Start connects the same way in both modes; the value is just logged and handed out. Being
    // const, it is read without mutex_.
    const HIDMode mode_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool connected_ = false;
    bool stopping_ = false;
    bool look_ = false;
    bool lost_ = false;
    unsigned int manager_ = 0;
    std::thread watcher_;
};

} // namespace

std::shared_ptr<PenManager> Create(HIDMode mode) { return std::make_shared<Manager>(mode); }

} // namespace OrvexPenManager
