/*
 * Runs a watcher thread that keeps the pen service supplied with the user's stylus mapping. Start
 * launches it; about once a second it reads the configuration file and, when the text has changed
 * or there is no connection, parses it and hands the mapping over. A failed connection or handover
 * is tried again at the next look. Stop clears the running flag, wakes the thread and waits while
 * it withdraws the mapping.
 */
#include "OrvexMappingManager/MappingManager.h"

#include "MappingConfig.h"

#include "Orvex/Logger.h"
#include "OrvexTOVAPI.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace OrvexMappingManager {
namespace {

constexpr const char* LogContext = "KelvoMappingManager";
// How often the config file is looked at for a change.
constexpr auto WatchEvery = std::chrono::seconds(1);

class Manager final : public MappingManager {
public:
    // A std::thread destroyed while still joinable ends the process, so the watcher is joined here
    // at the latest.
    ~Manager() override { Stop(); }

    bool Start() override
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            // Set before the thread exists, because Watch leaves its loop as soon as it finds this
            // false.
            running_ = true;
            Orvex::Logger::Log(LogContext, 3, "Mapping manager running.");
            watcher_ = std::thread([this] { Watch(); });
        }
        return true;
    }

    void Stop() override
    {
        std::thread watcher;
        {
            std::lock_guard lock(mutex_);
            if (!running_)
                return;
            running_ = false;
            // Moved out so the join can happen without the lock: the watcher needs the mutex to
            // see the flag and finish, and joining while holding it would deadlock.
            watcher = std::move(watcher_);
            wake_.notify_all();
        }
        watcher.join();
        Orvex::Logger::Log(LogContext, 3, "Mapping manager stopped.");
    }

private:
    // Hands the user's mapping to the pen service now and whenever the file
    // changes; withdraws it when the manager stops (the session went inactive).
    void Watch()
    {
        unsigned int manager = 0;
        std::string last = "\x01"; // what was handed last: never a file's text
        std::unique_lock lock(mutex_);
        while (running_) {
            // File reading and pen library calls run unlocked, so that Start and Stop need not
            // wait for them to get the mutex.
            lock.unlock();
            std::string text;
            {
                std::ifstream file(MappingConfigPath());
                std::ostringstream content;
                content << file.rdbuf();
                // A missing file counts as empty text, so deleting it brings the defaults back.
                text = file ? content.str() : std::string();
            }
            if (text != last || manager == 0) {
                if (manager == 0 && !Connect(manager)) {
                    lock.lock();
                    wake_.wait_for(lock, WatchEvery, [this] { return !running_; });
                    continue;
                }
                std::vector<std::string> problems;
                const pen_library_mapping_t mapping = ParseMappingConfig(text, problems);
                for (const std::string& problem : problems)
                    Orvex::Logger::Log(LogContext, 1, "Ignored in %s, %s.", MappingConfigPath().c_str(), problem.c_str());
                const pen_library_err_t status = PenLibrarySetMapping(manager, &mapping);
                if (status != PEN_LIBRARY_OK) {
                    Orvex::Logger::Log(LogContext, 1, "Cannot hand the stylus mapping to the pen service: %s (%d).",
                        PenLibraryGetLastErrorDetails() ? PenLibraryGetLastErrorDetails() : "", status);
                    PenLibraryDestroyPenManager(manager);
                    manager = 0; // asked again at the next look
                } else {
                    // Remembered after success only, so a text that was not accepted is not taken
                    // for the current one.
                    last = text;
                }
            }
            lock.lock();
            // The predicate is checked before sleeping, so a Stop that came while the lock was
            // free is not missed.
            wake_.wait_for(lock, WatchEvery, [this] { return !running_; });
        }
        lock.unlock();
        if (manager != 0) {
            PenLibrarySetMapping(manager, nullptr);
            PenLibraryDestroyPenManager(manager);
        }
    }

    static bool Connect(unsigned int& manager)
    {
        if (PenLibraryCreatePenManager(&manager) != PEN_LIBRARY_OK)
            return false;
        PenLibrarySetApplicationIdentity(manager, "KelvoMappingManager");
        if (PenLibraryInitPenManager(manager) != PEN_LIBRARY_OK) {
            PenLibraryDestroyPenManager(manager);
            // Zero means not connected to Watch, which would otherwise go on using the destroyed
            // manager.
            manager = 0;
            return false;
        }
        return true;
    }

    // Guards the running flag and the thread handle; the manager handle and last text are the
    // watcher's own locals.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread watcher_;
    bool running_ = false;
};

} // namespace

std::shared_ptr<MappingManager> Create() { return std::make_shared<Manager>(); }

} // namespace OrvexMappingManager
