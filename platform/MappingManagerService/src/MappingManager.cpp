#include "OrvexMappingManager/MappingManager.h"

#include "MappingConfig.h"

#include "Orvex/Logger.h"
#include "OrvexTOVAPI.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace OrvexMappingManager {
namespace {

constexpr const char* LogContext = "KelvoMappingManager";
// How soon the pen service is asked again after it could not be reached.
constexpr int RetryMilliseconds = 1000;

// The config file's text; empty when it cannot be read (absent: the default).
std::string ReadConfig(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::ostringstream content;
    content << file.rdbuf();
    return file ? content.str() : std::string();
}

// Watches the config file's directory with inotify, so that a file written in
// place, replaced by a rename (as editors save) or removed is seen at once;
// while the directory does not exist, the nearest ancestor that does, until
// the path is there.
class ConfigWatch {
public:
    explicit ConfigWatch(std::filesystem::path file)
        : file_(std::move(file))
        , fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ < 0)
            Orvex::Logger::Log(LogContext, 1, "Cannot watch %s for changes: %s.", file_.c_str(), std::strerror(errno));
        Rewatch();
    }
    ~ConfigWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ConfigWatch(const ConfigWatch&) = delete;
    ConfigWatch& operator=(const ConfigWatch&) = delete;

    int Fd() const { return fd_; }

    // Reads what inotify queued, watching anew when the watched directory
    // went, or when a directory on the way to the file appeared.
    void Drain()
    {
        alignas(inotify_event) char buffer[4096];
        bool rewatch = false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW))
                    rewatch = true;
                if ((event->mask & IN_ISDIR) && watched_ != file_.parent_path())
                    rewatch = true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        if (rewatch || watched_ != file_.parent_path())
            Rewatch();
    }

private:
    void Rewatch()
    {
        if (fd_ < 0)
            return;
        if (wd_ >= 0)
            ::inotify_rm_watch(fd_, wd_);
        wd_ = -1;
        watched_.clear();
        for (std::filesystem::path dir = file_.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            // In the file's own directory a file is read once written
            // (IN_CLOSE_WRITE), not when created empty: a half-written file
            // would hand the default for a moment and remake the styluses.
            // In an ancestor, a directory on the way appearing matters.
            const uint32_t created = dir == file_.parent_path() ? 0 : IN_CREATE;
            wd_ = ::inotify_add_watch(fd_, dir.c_str(),
                IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | created | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF
                    | IN_MOVE_SELF | IN_ONLYDIR);
            if (wd_ >= 0) {
                watched_ = dir;
                return;
            }
            if (dir == dir.parent_path())
                break;
        }
    }

    const std::filesystem::path file_;
    int fd_;
    int wd_ = -1;
    std::filesystem::path watched_;
};

class Manager final : public MappingManager {
public:
    Manager()
        : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~Manager() override
    {
        Stop();
        if (wake_ >= 0)
            ::close(wake_);
    }

    bool Start() override
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            if (wake_ < 0) {
                Orvex::Logger::Log(LogContext, 1, "Cannot start the mapping manager: no event descriptor.");
                return false;
            }
            uint64_t stale;
            [[maybe_unused]] const auto n = ::read(wake_, &stale, sizeof stale); // a wake of an earlier stop
            running_ = true;
            Orvex::Logger::Log(LogContext, 3, "Mapping manager running.");
            watcher_ = std::thread([this] { Watch(); });
        }
        return true;
    }

    void SetScreenAspect(uint32_t width, uint32_t height) override
    {
        std::lock_guard lock(mutex_);
        if (width == 0 || height == 0)
            width = height = 0;
        if (screen_ == std::pair(width, height))
            return;
        screen_ = { width, height };
        if (running_) {
            const uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
        }
    }

    void Stop() override
    {
        std::thread watcher;
        {
            std::lock_guard lock(mutex_);
            if (!running_)
                return;
            running_ = false;
            watcher = std::move(watcher_);
            const uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
        }
        watcher.join();
        Orvex::Logger::Log(LogContext, 3, "Mapping manager stopped.");
    }

private:
    // Whether the manager runs, and the screen's aspect now.
    bool Running(std::pair<uint32_t, uint32_t>& screen)
    {
        std::lock_guard lock(mutex_);
        screen = screen_;
        return running_;
    }

    // Hands the user's mapping to the pen service now and whenever the file
    // changes; withdraws it when the manager stops (the session went inactive).
    void Watch()
    {
        const std::filesystem::path path = MappingConfigPath();
        ConfigWatch watch(path); // before the first read: no change between them is missed
        unsigned int manager = 0;
        std::string last = "\x01"; // what was handed last: never a file's text
        std::pair<uint32_t, uint32_t> screen, lastScreen;
        while (Running(screen)) {
            const std::string text = ReadConfig(path);
            bool retry = false;
            // A pen that became available may be the first after the pen
            // service came back (the library reconnects by itself, and the
            // mapping went with the old connection): hand it again.
            const bool again = rehand_.exchange(false);
            if (text != last || screen != lastScreen || manager == 0 || again) {
                if (manager == 0 && !Connect(manager, this))
                    retry = true;
                else if (Hand(manager, path, text, screen, text != last)) {
                    last = text;
                    lastScreen = screen;
                } else {
                    PenLibraryDestroyPenManager(manager);
                    manager = 0; // asked again shortly
                    retry = true;
                }
            }
            // Without inotify the file is looked at as often as the service is retried.
            pollfd fds[2] = { { wake_, POLLIN, 0 }, { watch.Fd(), POLLIN, 0 } };
            const int timeout = retry || watch.Fd() < 0 ? RetryMilliseconds : -1;
            if (::poll(fds, watch.Fd() >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR)
                break;
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count); // Stop reads Running
            }
            if (fds[1].revents & POLLIN)
                watch.Drain();
        }
        if (manager != 0) {
            PenLibrarySetMapping(manager, nullptr);
            PenLibraryDestroyPenManager(manager);
        }
    }

    // Hands the file's mapping; logs what it ignores when the text is new
    // (not again for each pen or screen change).
    static bool Hand(unsigned int manager, const std::filesystem::path& path, const std::string& text,
        std::pair<uint32_t, uint32_t> screen, bool report)
    {
        std::vector<std::string> problems;
        pen_library_mapping_t mapping = ParseMappingConfig(text, problems);
        if (!report)
            problems.clear();
        if (mapping.keep_aspect && (mapping.aspect_width == 0 || mapping.aspect_height == 0)) { // the file names none
            mapping.aspect_width = screen.first;
            mapping.aspect_height = screen.second;
        }
        for (const std::string& problem : problems)
            Orvex::Logger::Log(LogContext, 1, "Ignored in %s, %s.", path.c_str(), problem.c_str());
        const pen_library_err_t status = PenLibrarySetMapping(manager, &mapping);
        if (status == PEN_LIBRARY_OK)
            return true;
        Orvex::Logger::Log(LogContext, 1, "Cannot hand the stylus mapping to the pen service: %s (%d).",
            PenLibraryGetLastErrorDetails() ? PenLibraryGetLastErrorDetails() : "", status);
        return false;
    }

    // Connects, subscribed for pens becoming available: the subscription
    // also makes the library reconnect after the pen service restarts.
    static bool Connect(unsigned int& manager, Manager* self)
    {
        if (PenLibraryCreatePenManager(&manager) != PEN_LIBRARY_OK)
            return false;
        PenLibrarySetApplicationIdentity(manager, "KelvoMappingManager");
        if (PenLibraryInitPenManager(manager) != PEN_LIBRARY_OK
            || PenLibrarySubscribeForEvents(manager, &PenAvailable, nullptr, nullptr, nullptr, self)
                != PEN_LIBRARY_OK) {
            PenLibraryDestroyPenManager(manager);
            manager = 0;
            return false;
        }
        return true;
    }

    // On the library's event thread: the watcher hands the mapping again.
    static void PenAvailable(unsigned int /*pen*/, void* context)
    {
        auto* self = static_cast<Manager*>(context);
        self->rehand_.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(self->wake_, &one, sizeof one);
    }

    std::mutex mutex_;
    const int wake_; // written by Stop: the watcher's poll returns
    std::thread watcher_;
    bool running_ = false;
    std::pair<uint32_t, uint32_t> screen_ { 0, 0 }; // width:height, 0:0 unknown
    std::atomic<bool> rehand_ { false }; // a pen became available
};

} // namespace

std::shared_ptr<MappingManager> Create() { return std::make_shared<Manager>(); }

} // namespace OrvexMappingManager
