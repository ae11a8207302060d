#include "TovService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "ClientConnection.h"
#include "Orvex/Logger.h"
#include "OrvexSystem/Paths.h"
#include "PenRegistry.h"
#include "PenStore.h"
#include "Passwords.h"
#include "ServiceSettings.h"

using namespace OrvexTOV;

namespace {

constexpr const char* LogContext = "TOV";

std::string ErrnoText(int error) { return std::generic_category().message(error); }

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

TovServiceSettings TovServiceSettings::Defaults()
{
    TovServiceSettings settings;
    settings.socketPath = OrvexSystem::TovSocketPath();
    settings.storePath = OrvexSystem::PenStorePath();
    settings.ApplyEnvironment();
    return settings;
}

struct TovService::Impl {
    explicit Impl(TovServiceSettings s)
        : settings(std::move(s))
    {
    }

    bool Start();
    void Stop();
    bool Listen();
    void AcceptLoop();
    void Reap();

    TovServiceSettings settings;
    PenStore store;
    std::unique_ptr<PenRegistry> registry;
    int listenFd = -1;
    int stopPipe[2] = { -1, -1 };
    ino_t socketInode = 0;
    std::thread acceptor;
    std::mutex clientsMutex;
    std::list<std::unique_ptr<ClientConnection>> clients;
    bool running = false;
};

TovService::TovService()
    : TovService(TovServiceSettings::Defaults())
{
}

TovService::TovService(TovServiceSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings)))
{
}

TovService::~TovService() { Stop(); }

bool TovService::Start() { return impl_->Start(); }

void TovService::Stop() { impl_->Stop(); }

bool TovService::Impl::Start()
{
    if (running)
        return true;
    if (!Passwords::Initialize()) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: libsodium cannot be initialised.");
        return false;
    }
    std::string error;
    if (!store.Open(settings.storePath, error)) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: %s.", error.c_str());
        return false;
    }
    registry = std::make_unique<PenRegistry>(store, RegistrySettingsFrom(settings));
    if (!registry->Load(error)) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: %s.", error.c_str());
        registry.reset();
        store.Close();
        return false;
    }
    if (!Listen()) {
        registry.reset();
        store.Close();
        return false;
    }
    running = true;
    acceptor = std::thread([this] { AcceptLoop(); });
    Orvex::Logger::Log(LogContext, 3, "TOV service listening on %s.", settings.socketPath.c_str());
    return true;
}

bool TovService::Impl::Listen()
{
    const auto& path = settings.socketPath;
    sockaddr_un address;
    if (!FillAddress(path, address)) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: socket path %s is too long.", path.c_str());
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: cannot create %s: %s.",
            path.parent_path().c_str(), ec.message().c_str());
        return false;
    }

    // A socket left behind: a live service answers on it, a dead one's refuses.
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            Orvex::Logger::Log(
                LogContext, 1, "Failed to start the TOV service: %s exists and is not a socket.", path.c_str());
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live
            = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const int probeError = errno;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            Orvex::Logger::Log(
                LogContext, 1, "Failed to start the TOV service: another service is serving %s.", path.c_str());
            return false;
        }
        if (probeError != ECONNREFUSED && probeError != ENOENT) {
            Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: cannot probe %s: %s.", path.c_str(),
                ErrnoText(probeError).c_str());
            return false;
        }
        Orvex::Logger::Log(LogContext, 3, "Replacing the stale socket %s.", path.c_str());
        ::unlink(path.c_str());
    }

    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: socket: %s.", ErrnoText(errno).c_str());
        return false;
    }
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listenFd, 64) != 0) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: cannot listen on %s: %s.", path.c_str(),
            ErrnoText(errno).c_str());
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    // Every local user may use the pen tools; protection guards the pens.
    ::chmod(path.c_str(), 0666);
    if (::lstat(path.c_str(), &info) == 0)
        socketInode = info.st_ino;
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: pipe: %s.", ErrnoText(errno).c_str());
        ::close(listenFd);
        listenFd = -1;
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

void TovService::Impl::Reap()
{
    std::lock_guard lock(clientsMutex);
    for (auto it = clients.begin(); it != clients.end();) {
        if ((*it)->Finished())
            it = clients.erase(it); // joins its threads, which have ended
        else
            ++it;
    }
}

void TovService::Impl::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = { { listenFd, POLLIN, 0 }, { stopPipe[0], POLLIN, 0 } };
        if (::poll(fds, 2, 5000) < 0) {
            if (errno == EINTR)
                continue;
            Orvex::Logger::Log(
                "IPC", 1, "The TOV service stops accepting clients: poll: %s.", ErrnoText(errno).c_str());
            return;
        }
        if (fds[1].revents != 0)
            return;
        Reap();
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                Orvex::Logger::Log("IPC", 1, "Failed to accept a client: %s.", ErrnoText(errno).c_str());
                // Out of descriptors: give the others a moment to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        auto client
            = std::make_unique<ClientConnection>(fd, *registry, settings.clientQueueFrames, settings.clientQueueBytes);
        client->Start();
        std::lock_guard lock(clientsMutex);
        clients.push_back(std::move(client));
    }
}

void TovService::Impl::Stop()
{
    if (!running)
        return;
    running = false;
    // 1. No new clients.
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(stopPipe[1], &byte, 1);
    acceptor.join();
    // 2. Cut every client, then wait for their threads.
    std::list<std::unique_ptr<ClientConnection>> ending;
    {
        std::lock_guard lock(clientsMutex);
        ending.swap(clients);
    }
    for (auto& client : ending)
        client->Close();
    ending.clear();
    // 3. The socket goes, unless another service has replaced it meanwhile.
    ::close(listenFd);
    listenFd = -1;
    struct stat info;
    if (::lstat(settings.socketPath.c_str(), &info) == 0 && info.st_ino == socketInode)
        ::unlink(settings.socketPath.c_str());
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
    registry.reset();
    store.Close();
    Orvex::Logger::Log(LogContext, 3, "TOV service stopped.");
}
