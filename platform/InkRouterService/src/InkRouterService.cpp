#include "OrvexInkRouter/InkRouterService.h"

#include "InkRecorder.h"
#include "Orvex/Logger.h"
#include "OrvexTOVAPI.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace OrvexInkRouter {
namespace {

constexpr const char* LogContext = "KelvoInkRouter";
// How long the router waits before it asks the pen service again, when the
// service is not there (yet). Once connected, the pen library reconnects by
// itself to a service that hung up, but a connection it closed itself (a
// reply timeout, too many events waiting, a malformed frame) stays closed,
// its calls' details ending in ClosedHere: the router looks at its manager
// every WatchInterval and at each pen's leaving, and replaces such a one
// after ReplaceDelay.
constexpr auto RetryFirst = std::chrono::seconds(1);
constexpr auto RetryMost = std::chrono::seconds(30);
constexpr auto WatchInterval = std::chrono::seconds(2);
constexpr auto ReplaceDelay = std::chrono::seconds(1);
constexpr std::string_view ClosedHere = "; the connection was closed";

class Router final : public InkRouterService {
public:
    ~Router() override { Stop(); }

    bool Start() override
    {
        std::lock_guard lock(mutex_);
        if (running_)
            return true;
        running_ = true;
        stopping_ = false;
        look_ = false;
        Orvex::Logger::Log(LogContext, 3, "Ink router running.");
        recorder_ = std::make_unique<InkRecorder>(DefaultInkRoot());
        recorder_->Start();
        connector_ = std::thread(&Router::Connect, this);
        return true;
    }

    void Stop() override
    {
        {
            std::lock_guard lock(mutex_);
            if (!running_)
                return;
            stopping_ = true;
        }
        wake_.notify_all();
        connector_.join();
        // The manager goes first: no samples arrive after this.
        if (manager_ != 0)
            PenLibraryDestroyPenManager(manager_);
        manager_ = 0;
        recorder_->Stop(); // the strokes in progress end and are saved
        std::lock_guard lock(mutex_);
        recorder_.reset();
        serials_.clear();
        running_ = false;
        Orvex::Logger::Log(LogContext, 3, "Ink router stopped.");
    }

private:
    // The connector's thread: a pen manager subscribed for the samples of
    // every pen the session may see, tried again with a growing pause until
    // the pen service answers or the router stops; then kept, and replaced
    // when the library closed its connection.
    void Connect()
    {
        std::unique_lock lock(mutex_);
        bool first = true;
        while (!stopping_) {
            if (!Open(lock, first))
                return;
            first = false;
            if (!Watch(lock))
                return;
        }
    }

    // True with manager_ set; false when the router stops first.
    bool Open(std::unique_lock<std::mutex>& lock, bool first)
    {
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(RetryFirst);
        bool said = false;
        while (!stopping_) {
            lock.unlock();
            std::string why;
            const unsigned int manager = Subscribe(why);
            lock.lock();
            if (manager != 0) {
                manager_ = manager;
                if (said)
                    Orvex::Logger::Log(LogContext, 3, "Ink router receives the pens' samples.");
                return true;
            }
            if (!said && first)
                Orvex::Logger::Log(
                    LogContext, 2, "Ink router cannot reach the pen service (%s); trying again.", why.c_str());
            said = said || first;
            wake_.wait_for(lock, pause, [this] { return stopping_; });
            pause = std::min<std::chrono::milliseconds>(pause * 2, RetryMost);
        }
        return false;
    }

    // Until the library closed manager_'s connection (then it is destroyed
    // and true returned, after ReplaceDelay) or the router stops (false).
    // Not from a callback: destroying a manager waits for its running one.
    bool Watch(std::unique_lock<std::mutex>& lock)
    {
        while (!stopping_) {
            wake_.wait_for(lock, WatchInterval, [this] { return stopping_ || look_; });
            look_ = false;
            if (stopping_)
                return false;
            const unsigned int manager = manager_;
            lock.unlock();
            unsigned int* pens = nullptr;
            unsigned int count = 0;
            const pen_library_err_t status = PenLibraryEnumeratePens(manager, &pens, &count);
            if (status == PEN_LIBRARY_OK)
                PenLibraryFreeArray(pens);
            const char* text = PenLibraryGetLastErrorDetails();
            const std::string details = status == PEN_LIBRARY_OK || text == nullptr ? std::string() : text;
            lock.lock();
            if (status == PEN_LIBRARY_ERR_TIMEOUT) {
                look_ = true; // the connection is closed now: its next call says so
                continue;
            }
            if (status != PEN_LIBRARY_ERR_CONNECTION_FAILURE || !details.ends_with(ClosedHere))
                continue;
            Orvex::Logger::Log(LogContext, 2,
                "The pen library closed the ink router's connection to the pen service (%s); connecting with a new "
                "pen manager.",
                details.c_str());
            manager_ = 0;
            lock.unlock();
            // Not under mutex_: it waits for a callback in progress, which takes it.
            PenLibraryDestroyPenManager(manager);
            lock.lock();
            serials_.clear(); // the handles of the manager destroyed
            return !wake_.wait_for(lock, ReplaceDelay, [this] { return stopping_; });
        }
        return false;
    }

    unsigned int Subscribe(std::string& why)
    {
        unsigned int manager = 0;
        if (PenLibraryCreatePenManager(&manager) != PEN_LIBRARY_OK) {
            why = "no pen manager";
            return 0;
        }
        if (PenLibrarySetApplicationIdentity(manager, "Kelvo Ink Router") == PEN_LIBRARY_OK
            && PenLibraryInitPenManager(manager) == PEN_LIBRARY_OK
            && PenLibrarySubscribeForEvents(manager, nullptr, &Router::OnPenGone, nullptr, nullptr, this)
                == PEN_LIBRARY_OK
            && PenLibrarySubscribeForSamples(manager, &Router::OnSamples, this) == PEN_LIBRARY_OK)
            return manager;
        const char* details = PenLibraryGetLastErrorDetails();
        why = details != nullptr && *details != '\0' ? details : "no details";
        PenLibraryDestroyPenManager(manager);
        return 0;
    }

    // A pen left, or every pen with the connection: look at it now.
    static void OnPenGone(unsigned int, void* context)
    {
        auto& router = *static_cast<Router*>(context);
        {
            std::lock_guard lock(router.mutex_);
            router.look_ = true;
        }
        router.wake_.notify_all();
    }

    // On the manager's event thread, one pen's batch at a time.
    static void OnSamples(
        unsigned int pen, const pen_sample_t* samples, unsigned int count, unsigned int /*coalesced*/, void* context)
    {
        auto& router = *static_cast<Router*>(context);
        std::string serial;
        {
            std::lock_guard lock(router.mutex_);
            const auto known = router.serials_.find(pen);
            if (known != router.serials_.end())
                serial = known->second;
        }
        if (serial.empty()) {
            char* text = nullptr;
            if (PenLibraryGetSerial(pen, &text) != PEN_LIBRARY_OK)
                return; // a pen that has gone since: its samples have no folder
            serial = text;
            PenLibraryFreeString(text);
            std::lock_guard lock(router.mutex_);
            router.serials_[pen] = serial;
        }
        // Only the event thread and Stop (after the manager is gone) touch it.
        router.recorder_->OnSamples(serial, samples, count);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool stopping_ = false;
    bool look_ = false;
    std::thread connector_;
    std::unique_ptr<InkRecorder> recorder_;
    unsigned int manager_ = 0; // the connector's until it ends, then Stop's; 0 while replaced
    std::map<unsigned int, std::string> serials_; // pen handle -> serial
};

} // namespace

std::shared_ptr<InkRouterService> CreateInkRouterService() { return std::make_shared<Router>(); }

} // namespace OrvexInkRouter
