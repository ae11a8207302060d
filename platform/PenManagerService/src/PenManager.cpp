#include "OrvexPenManager/PenManager.h"

#include "Orvex/Logger.h"
#include "OrvexTOVAPI.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace OrvexPenManager {
namespace {

constexpr const char* LogContext = "KelvoPenManager";
// The identity the pen service knows this client by.
constexpr const char* ApplicationIdentity = "TOVPenManagerService";
// How often the connection is looked at besides its pens' events. The
// library reconnects by itself to a service that hung up; this notices that
// for the log. A connection the library closed itself (a reply timeout, too
// many events waiting, a malformed frame) stays closed, and its calls' details
// end in ClosedHere: then the manager is replaced after ReplaceDelay.
constexpr auto WatchInterval = std::chrono::seconds(2);
constexpr auto ReplaceDelay = std::chrono::seconds(1);
constexpr std::string_view ClosedHere = "; the connection was closed";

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
        std::string why;
        const unsigned int manager = Open(why);
        if (manager == 0) {
            Log(LogContext, 1, "%s", why.c_str());
            return false;
        }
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
        if (watcher.joinable())
            watcher.join();
        unsigned int manager;
        {
            std::lock_guard lock(mutex_);
            manager = std::exchange(manager_, 0u);
            connected_ = false;
        }
        // Not under mutex_: it waits for a pen callback in progress, which takes it.
        if (manager != 0) // 0 while a replacement could not connect yet
            PenLibraryDestroyPenManager(manager);
        Log(LogContext, 3, "Disconnected from the pen service.");
    }

    HIDMode GetHIDMode() const override { return mode_; }

private:
    // A manager connected to the pen service whose pen events wake the
    // watcher, or 0 with why (a log line) when there is none.
    unsigned int Open(std::string& why)
    {
        unsigned int manager = 0;
        pen_library_err_t status = PenLibraryCreatePenManager(&manager);
        if (status != PEN_LIBRARY_OK) {
            why = "Failed to create a pen manager: " + std::to_string(status) + " (" + Details() + ").";
            return 0;
        }
        status = PenLibrarySetApplicationIdentity(manager, ApplicationIdentity);
        if (status == PEN_LIBRARY_OK)
            status = PenLibraryInitPenManager(manager);
        if (status != PEN_LIBRARY_OK) {
            why = "Failed to connect to the pen service: " + std::to_string(status) + " (" + Details() + ").";
            PenLibraryDestroyPenManager(manager);
            return 0;
        }
        // The pens' events tell when the service goes and comes back.
        PenLibrarySubscribeForEvents(manager, &PenEvent, &PenEvent, nullptr, nullptr, this);
        return manager;
    }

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

    // Logs the loss of the connection and its return, once each; replaces a
    // manager whose connection the library closed. On its own thread, never
    // in a callback: destroying a manager waits for its running callback.
    void Watch()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, WatchInterval, [this] { return stopping_ || look_; });
            look_ = false;
            if (stopping_)
                return;
            if (manager_ == 0) {
                Replace(lock);
                continue;
            }
            const unsigned int manager = manager_;
            lock.unlock();
            unsigned int* pens = nullptr;
            unsigned int count = 0;
            const pen_library_err_t status = PenLibraryEnumeratePens(manager, &pens, &count);
            if (status == PEN_LIBRARY_OK)
                PenLibraryFreeArray(pens);
            const std::string details = status == PEN_LIBRARY_OK ? std::string() : Details();
            lock.lock();
            if (status == PEN_LIBRARY_ERR_TIMEOUT) {
                look_ = true; // the connection is closed now: its next call says so
            } else if (status == PEN_LIBRARY_ERR_CONNECTION_FAILURE && details.ends_with(ClosedHere)) {
                Log(LogContext, 2,
                    "The pen library closed the connection to the pen service (%s); connecting with a new pen "
                    "manager.",
                    details.c_str());
                manager_ = 0;
                lost_ = false;
                lock.unlock();
                // Not under mutex_: it waits for a pen callback in progress, which takes it.
                PenLibraryDestroyPenManager(manager);
                lock.lock();
                if (wake_.wait_for(lock, ReplaceDelay, [this] { return stopping_; }))
                    return;
                Replace(lock);
            } else if (status == PEN_LIBRARY_ERR_CONNECTION_FAILURE && !lost_) {
                lost_ = true;
                Log(LogContext, 2, "Lost the connection to the pen service (%s); connecting again.", details.c_str());
            } else if (status == PEN_LIBRARY_OK && lost_) {
                lost_ = false;
                Log(LogContext, 3, "Connected to the pen service again.");
            }
        }
    }

    // A new manager in place of the one destroyed, tried again at each look
    // while the service cannot be reached; its return is logged then.
    void Replace(std::unique_lock<std::mutex>& lock)
    {
        lock.unlock();
        std::string why;
        const unsigned int manager = Open(why);
        lock.lock();
        if (manager == 0) {
            lost_ = true;
            return;
        }
        if (stopping_) {
            lock.unlock();
            PenLibraryDestroyPenManager(manager);
            lock.lock();
            return;
        }
        manager_ = manager;
        if (std::exchange(lost_, false))
            Log(LogContext, 3, "Connected to the pen service again.");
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
