#include "TovService.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ClientConnection.h"
#include "KernelPenHost.h"
#include "Orvex/Logger.h"
#include "OrvexSystem/LocalSessions.h"
#include "OrvexSystem/Paths.h"
#include "Passwords.h"
#include "PeerLog.h"
#include "PenRoster.h"
#include "PenStore.h"
#include "ServiceSettings.h"

using namespace OrvexTOV;

namespace {

constexpr const char* LogContext = "TOV";
// Beside the store: the serials of the kernel pens whose streaming is on.
constexpr const char* KernelStreamingFile = "kernel-streaming";
// How long a greeting or request waits for logind before it counts as no answer.
constexpr std::chrono::milliseconds LogindTimeout { 2000 };
// Connections whose reactor states are made at the start (WarmReactor).
constexpr size_t ReactorStates = 1024;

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

// A password check hashes for tens of milliseconds: as many at once as the
// CPUs the daemon may run on less one, at most 2, so that a stream of one
// user's checks never takes every core from the requests of the others (on
// two cores, two checks at once put 20 times another user's p99 latency).
unsigned PasswordChecksForThisMachine()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    return static_cast<unsigned>(std::clamp(count - 1, 1, 2));
}

} // namespace

TovServiceSettings TovServiceSettings::Defaults()
{
    TovServiceSettings settings;
    settings.socketPath = OrvexSystem::TovSocketPath();
    settings.storePath = OrvexSystem::PenStorePath();
    settings.passwordChecksAtOnce = PasswordChecksForThisMachine();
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
    bool StartTransport();
    void StopTransport();
    void WaitForClients();
    void OnAcceptable(const boost::system::error_code& error);
    void Admit(int fd);
    void Open(int fd, const PeerCredentials& peer, bool greetedBudget);
    void AskThenOpen(int fd, const PeerCredentials& peer);
    void Asked(uid_t uid);
    void Refuse(int fd, const PeerCredentials& peer, const char* why, size_t count);
    void Closed(ClientConnection& connection);
    bool MayGreet(ClientConnection& connection);
    void TrimSoon();
    void WarmReactor(size_t count);
    void Greeted(ClientConnection& connection);
    void Sweep();
    void SweepSoon(); // sweeps now unless the sweeper is armed already
    void SweepWithin(); // arms the sweeper within its period unless it is armed sooner
    void ArmSweep(ClientConnection::Clock::time_point at);
    std::chrono::milliseconds SweepPeriod() const;
    bool sweeping = false; // the sweeper's timer is armed; loop thread only
    ClientConnection::Clock::time_point sweepAt {}; // when it is armed for

    TovServiceSettings settings;
    PenStore store;
    std::unique_ptr<PenRoster> roster;
    std::unique_ptr<KernelPenHost> kernelPens; // goes before the roster it feeds
    std::shared_ptr<PenSampleSink> sampleSink;
    std::shared_ptr<PenMappingSink> mappingSink;
    int listenFd = -1;
    ino_t socketInode = 0;
    bool running = false;

    // The transport: one loop thread serves every connection; the pool runs
    // the requests that may block.
    PeerLog log;
    std::unique_ptr<OrvexSystem::LocalSessions> sessions; // logind, asked without waiting
    std::unique_ptr<boost::asio::io_context> loop;
    std::unique_ptr<OrvexSystem::WorkerPool> pool;
    std::unique_ptr<OrvexSystem::WorkerPool> checks; // password checks, each taking much memory: a few at a time
    std::unique_ptr<Transport> transport;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
    std::unique_ptr<boost::asio::posix::stream_descriptor> listener;
    std::unique_ptr<boost::asio::steady_timer> sweeper;
    std::unique_ptr<boost::asio::steady_timer> trimmer; // gives freed memory back after connections end
    bool trimming = false; // the trimmer is armed; loop thread only
    std::thread loopThread;

    // Loop thread only.
    std::unordered_map<ClientConnection*, std::shared_ptr<ClientConnection>> connections;
    std::unordered_map<uid_t, size_t> perUser; // greeted connections of each user but root
    size_t othersOpen = 0; // greeted connections of all users but root
    std::unordered_map<uid_t, size_t> ungreetedPerUser; // connections of each user but root not greeted (yet)
    size_t ungreetedOpen = 0; // of all users but root
    // While the budget of connections not greeted is full: one connection
    // per user outside the group, held unread while logind is asked whether
    // the user is at the machine (then it counts among the greeted budget).
    struct Held {
        int fd;
        PeerCredentials peer;
    };
    std::unordered_map<uid_t, Held> asking;
    static constexpr size_t MaxAsking = 64;
    bool stopping = false; // loop thread: the transport stops; held connections close
    size_t ungreetedCap = 0; // the settings' cap within the descriptors we have
    size_t othersCap = 0; // the most of those: the settings' cap within the descriptors we have
    size_t everyoneCap = 0; // root's connections go beyond othersCap up to here
    int spareFd = -1; // given up to accept and close a client when descriptors run out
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

void TovService::SetMappingSink(std::shared_ptr<PenMappingSink> sink)
{
    impl_->mappingSink = std::move(sink);
    if (impl_->roster)
        impl_->roster->SetMappingSink(impl_->mappingSink);
}

void TovService::SetSampleSink(std::shared_ptr<PenSampleSink> sink)
{
    impl_->sampleSink = std::move(sink);
    if (impl_->roster)
        impl_->roster->SetSampleSink(impl_->sampleSink);
}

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
    RosterSettings rosterSettings = RosterSettingsFrom(settings);
    rosterSettings.access.askActiveLocalSession
        = [this](uid_t uid, const SessionAnswers::Reply& reply) { sessions->Ask(uid, reply); };
    sessions = std::make_unique<OrvexSystem::LocalSessions>(LogindTimeout);
    // The kernel pens' streaming switches, beside the store and never in it.
    rosterSettings.kernelStreamingPath = settings.storePath.parent_path() / KernelStreamingFile;
    roster = std::make_unique<PenRoster>(store, std::move(rosterSettings), &log);
    roster->SetSampleSink(sampleSink);
    roster->SetMappingSink(mappingSink);
    if (!roster->Load(error)) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: %s.", error.c_str());
        roster.reset();
        store.Close();
        return false;
    }
    // The kernel's styluses are pens before any client comes; without udev
    // the service serves its emulated pens alone.
    if (settings.kernelPens) {
        kernelPens = std::make_unique<KernelPenHost>(*roster);
        if (!kernelPens->Start())
            kernelPens.reset();
    }
    if (!Listen()) {
        kernelPens.reset();
        roster.reset();
        store.Close();
        return false;
    }
    if (!StartTransport()) {
        ::close(listenFd);
        listenFd = -1;
        ::unlink(settings.socketPath.c_str());
        kernelPens.reset();
        roster.reset();
        store.Close();
        return false;
    }
    running = true;
    // The pens left attached and streaming stream again, before any client comes.
    roster->StartStreams();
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

    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: socket: %s.", ErrnoText(errno).c_str());
        return false;
    }
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listenFd, SOMAXCONN) != 0) {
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
    return true;
}

namespace {

// The soft descriptor limit raised to the hard one; what it is afterwards.
size_t RaiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
            Orvex::Logger::Log(LogContext, 3, "Raised the descriptor limit from %llu to %llu.",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_cur));
        else
            limit.rlim_cur = before;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int>::max() : static_cast<size_t>(limit.rlim_cur);
}

} // namespace

bool TovService::Impl::StartTransport()
{
    // Descriptors the process keeps beside the clients' (store, logs, the
    // daemon's other services), and connections kept for root beyond what
    // everyone else may open, so that a flood never locks root out.
    constexpr size_t OtherDescriptors = 128;
    constexpr size_t RootReserve = 32;
    const size_t descriptors = RaiseDescriptorLimit();
    const size_t forClients = descriptors > OtherDescriptors ? descriptors - OtherDescriptors : 1;
    everyoneCap = forClients;
    ungreetedCap = std::max<size_t>(1, std::min(settings.ungreetedConnections, forClients / 4));
    othersCap = std::min(
        settings.maxConnections, forClients > RootReserve + ungreetedCap ? forClients - RootReserve - ungreetedCap : 1);
    if (othersCap < settings.maxConnections)
        Orvex::Logger::Log(LogContext, 2,
            "The TOV service serves at most %zu connections of users other than root: %zu descriptors allow no more.",
            othersCap, descriptors);
    try {
        spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Large blocks (frames and objects up to 16 MiB, queued events) get
        // pages of their own, given back to the system when freed. Left to
        // itself the allocator raises this threshold to the largest block
        // freed so far; later blocks of that size then come from the
        // workers' arenas, whose free tops malloc_trim never shrinks, and a
        // flood of large frames stays resident for good.
        ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        loop = std::make_unique<boost::asio::io_context>(1);
        // One user's requests hold at most half the workers, so that a user
        // with many slow ones (large objects written and synced) never
        // leaves another user's request waiting for a worker.
        const unsigned workers = std::max(1u, settings.workerThreads);
        pool = std::make_unique<OrvexSystem::WorkerPool>(workers, "tov-worker", std::max(1u, workers / 2));
        checks = std::make_unique<OrvexSystem::WorkerPool>(
            std::clamp(settings.passwordChecksAtOnce, 1u, 2u), "tov-password");
        transport = std::make_unique<Transport>(*loop, *pool, *checks, *roster, log,
            RequestBudget(settings.totalRequestBytes, settings.requestBytesPerUser));
        transport->queueFrames = settings.clientQueueFrames;
        transport->queueBytes = settings.clientQueueBytes;
        transport->totalQueueBytes = settings.totalQueueBytes;
        transport->greetingTimeout = settings.greetingTimeout;
        transport->frameTimeout = settings.frameTimeout;
        transport->readBuffer.resize(64 * 1024);
        transport->closed = [this](ClientConnection& connection) { Closed(connection); };
        transport->mayGreet = [this](ClientConnection& connection) { return MayGreet(connection); };
        transport->greeted = [this](ClientConnection& connection) { Greeted(connection); };
        transport->deadlineSoon = [this] { SweepWithin(); };
        listener = std::make_unique<boost::asio::posix::stream_descriptor>(*loop, listenFd);
        sweeper = std::make_unique<boost::asio::steady_timer>(*loop);
        trimmer = std::make_unique<boost::asio::steady_timer>(*loop);
        log.windowOpened = [this] { boost::asio::post(*loop, [this] { SweepWithin(); }); };
        keepRunning.emplace(loop->get_executor());
        boost::asio::post(*loop, [this] {
            WarmReactor(std::min<size_t>(ReactorStates, ungreetedCap));
            listener->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                [this](const boost::system::error_code& error) { OnAcceptable(error); });
            Sweep();
        });
        loopThread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "tov-loop");
            for (;;) {
                try {
                    loop->run();
                    return;
                } catch (const std::exception& e) {
                    Orvex::Logger::Log("IPC", 1, "The TOV service's event loop goes on after: %s.", e.what());
                }
            }
        });
    } catch (const std::exception& e) {
        Orvex::Logger::Log(LogContext, 1, "Failed to start the TOV service: %s.", e.what());
        StopTransport();
        return false;
    }
    return true;
}

// The event loop's reactor keeps a state for each descriptor it watches,
// allocated as descriptors come and, once they go, kept for the next ones.
// Made during a burst of connections, the states would lie between the
// connections' memory and keep the allocator from giving any of it back once
// they end; made here together at the start, a burst of up to this many
// connections reuses them, and what it held is given back whole.
void TovService::Impl::WarmReactor(size_t count)
{
    std::vector<boost::asio::posix::stream_descriptor> warm;
    warm.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::fcntl(spareFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            break;
        try {
            warm.emplace_back(*loop, fd);
        } catch (const std::exception&) {
            ::close(fd);
            break;
        }
    }
    // Each descriptor is closed here; its state stays with the reactor.
}

void TovService::Impl::OnAcceptable(const boost::system::error_code& error)
{
    if (error)
        return; // closed: the service stops
    bool pause = false;
    // A bounded batch, so that a stream of new clients never starves the old ones.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            Admit(fd);
            continue;
        }
        const int failure = errno;
        if (failure == EAGAIN || failure == EWOULDBLOCK)
            break;
        if (failure == EINTR || failure == ECONNABORTED || failure == EPROTO)
            continue;
        if ((failure == EMFILE || failure == ENFILE) && spareFd >= 0) {
            // Out of descriptors: take the client with the spare one and close
            // it at once, so that the waiting ones are told and do not jam the queue.
            ::close(spareFd);
            const int refused = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            PeerCredentials peer;
            if (refused >= 0) {
                peer = ReadPeerCredentials(refused);
                ::close(refused);
            }
            spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            log.Log(peer.uid, "IPC", 1, "Refused %s: the service has run out of descriptors (%zu connections open).",
                refused >= 0 ? ("client pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid)).c_str()
                             : "a client",
                connections.size());
            if (refused >= 0 && spareFd >= 0)
                continue;
        } else {
            log.Log(static_cast<uid_t>(-1), "IPC", 1, "Failed to accept a client: %s.", ErrnoText(failure).c_str());
        }
        pause = true; // no memory, no spare descriptor: give the others a moment to end
        break;
    }
    SweepSoon(); // new connections have deadlines; refusals open log windows
    auto rearm = [this] {
        listener->async_wait(boost::asio::posix::stream_descriptor::wait_read,
            [this](const boost::system::error_code& error) { OnAcceptable(error); });
    };
    if (!pause) {
        rearm();
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(*loop, std::chrono::milliseconds(100));
    timer->async_wait([timer, rearm](const boost::system::error_code& error) {
        if (!error)
            rearm();
    });
}

void TovService::Impl::Refuse(int fd, const PeerCredentials& peer, const char* why, size_t count)
{
    ::close(fd);
    log.Log(peer.uid, "IPC", 1, "Refused client pid %d uid %u: %s (%zu).", static_cast<int>(peer.pid),
        static_cast<unsigned>(peer.uid), why, count);
}

void TovService::Impl::Admit(int fd)
{
    const PeerCredentials peer = ReadPeerCredentials(fd);
    if (peer.uid == static_cast<uid_t>(-1)) {
        const int failure = errno;
        ::close(fd);
        log.Log(static_cast<uid_t>(-1), "IPC", 1, "Refused a client whose credentials cannot be read: %s.",
            ErrnoText(failure).c_str());
        return;
    }
    const bool root = peer.uid == 0;
    if (root && connections.size() >= everyoneCap)
        return Refuse(fd, peer, "the service has as many connections open as its descriptors allow", everyoneCap);
    // Members of the group have access whatever they send, and the user at
    // the machine as logind last said: they count among the greeted
    // connections from the start. Anyone else's connection counts against the
    // budget of connections not greeted until its greeting is accepted, when
    // the caps of greeted ones are checked; when that budget is full, logind
    // is asked about the user before the connection is refused, so users
    // without access never lock out the person at the machine.
    const bool member = !root && roster->Access().IsMember(peer);
    const bool seated = !root && !member && roster->Access().Sessions().Active(peer.uid);
    if (!root && !member && !seated) {
        const auto user = ungreetedPerUser.find(peer.uid);
        if (user != ungreetedPerUser.end() && user->second >= settings.ungreetedConnectionsPerUser) {
            return Refuse(fd, peer, "the user has as many connections waiting to greet as one user may",
                settings.ungreetedConnectionsPerUser);
        }
        if (ungreetedOpen >= ungreetedCap)
            return AskThenOpen(fd, peer);
    }
    Open(fd, peer, member || seated);
}

void TovService::Impl::AskThenOpen(int fd, const PeerCredentials& peer)
{
    if (asking.size() >= MaxAsking || asking.count(peer.uid) != 0)
        return Refuse(fd, peer, "the service has as many connections waiting to greet as it serves", ungreetedCap);
    asking.emplace(peer.uid, Held { fd, peer });
    roster->Access().Sessions().Refresh(
        peer.uid, [this, uid = peer.uid] { boost::asio::post(*loop, [this, uid] { Asked(uid); }); });
}

void TovService::Impl::Asked(uid_t uid)
{
    const auto it = asking.find(uid);
    if (it == asking.end())
        return;
    const Held held = it->second;
    asking.erase(it);
    if (stopping) {
        ::close(held.fd);
        return;
    }
    if (!roster->Access().Sessions().Active(uid))
        return Refuse(
            held.fd, held.peer, "the service has as many connections waiting to greet as it serves", ungreetedCap);
    Open(held.fd, held.peer, true);
}

void TovService::Impl::Open(int fd, const PeerCredentials& peer, bool greetedBudget)
{
    const bool root = peer.uid == 0;
    if (greetedBudget) {
        const auto greeted = perUser.find(peer.uid);
        if (greeted != perUser.end() && greeted->second >= settings.maxConnectionsPerUser)
            return Refuse(
                fd, peer, "the user has as many connections open as one user may", settings.maxConnectionsPerUser);
        if (othersOpen >= othersCap)
            return Refuse(fd, peer, "the service has as many connections open as it serves", othersCap);
    }
    std::shared_ptr<ClientConnection> connection;
    try {
        connection = std::make_shared<ClientConnection>(*transport, fd, peer);
        connections.emplace(connection.get(), connection);
        connection->inGreetedBudget = greetedBudget;
        if (greetedBudget) {
            ++perUser[peer.uid];
            ++othersOpen;
        } else if (!root) {
            ++ungreetedPerUser[peer.uid];
            ++ungreetedOpen;
        }
        connection->Start();
    } catch (const std::exception& e) {
        log.Log(peer.uid, "IPC", 1, "Refused client pid %d uid %u: %s.", static_cast<int>(peer.pid),
            static_cast<unsigned>(peer.uid), e.what());
        if (connection && connection->OwnsSocket()) {
            connection->Close();
        } else {
            if (connection)
                Closed(*connection);
            ::close(fd);
        }
    }
}

void TovService::Impl::Closed(ClientConnection& connection)
{
    const auto it = connections.find(&connection);
    if (it == connections.end())
        return;
    if (connection.peer.uid != 0) {
        auto& counts = connection.inGreetedBudget ? perUser : ungreetedPerUser;
        const auto user = counts.find(connection.peer.uid);
        if (user != counts.end() && --user->second == 0)
            counts.erase(user);
        --(connection.inGreetedBudget ? othersOpen : ungreetedOpen);
    }
    connections.erase(it);
    TrimSoon();
}

// What ended connections held (their queues, their requests) was freed into
// the allocator's arenas, which keep it, and what they stored passed through
// the database's cache; a second after the last of a burst of ends, a worker
// gives both back to the system.
void TovService::Impl::TrimSoon()
{
    if (trimming || !trimmer)
        return;
    trimming = true;
    trimmer->expires_after(std::chrono::seconds(1));
    trimmer->async_wait([this](const boost::system::error_code& error) {
        trimming = false;
        if (error)
            return;
        try {
            pool->Post(0, [this] {
                store.ReleaseMemory();
                ::malloc_trim(0);
            });
        } catch (const std::exception&) {
            // No worker now: the next end of a connection tries again.
        }
    });
}

bool TovService::Impl::MayGreet(ClientConnection& connection)
{
    const PeerCredentials& peer = connection.peer;
    if (peer.uid == 0 || connection.inGreetedBudget)
        return true;
    const auto user = perUser.find(peer.uid);
    const char* why = nullptr;
    size_t count = 0;
    if (user != perUser.end() && user->second >= settings.maxConnectionsPerUser) {
        why = "the user has as many connections open as one user may";
        count = settings.maxConnectionsPerUser;
    } else if (othersOpen >= othersCap) {
        why = "the service has as many connections open as it serves";
        count = othersCap;
    }
    if (why == nullptr)
        return true;
    log.Log(peer.uid, "IPC", 1, "Refused client pid %d uid %u: %s (%zu).", static_cast<int>(peer.pid),
        static_cast<unsigned>(peer.uid), why, count);
    return false;
}

void TovService::Impl::Greeted(ClientConnection& connection)
{
    const uid_t uid = connection.peer.uid;
    if (uid == 0 || connection.inGreetedBudget)
        return;
    connection.inGreetedBudget = true;
    const auto user = ungreetedPerUser.find(uid);
    if (user != ungreetedPerUser.end() && --user->second == 0)
        ungreetedPerUser.erase(user);
    --ungreetedOpen;
    ++perUser[uid];
    ++othersOpen;
}

void TovService::Impl::SweepSoon()
{
    if (!sweeping)
        Sweep();
}

// A connection may have gained a deadline: the sweep looks within its period,
// unless it is armed to look sooner.
void TovService::Impl::SweepWithin()
{
    const auto at = ClientConnection::Clock::now() + SweepPeriod();
    if (sweeping && sweepAt <= at)
        return;
    ArmSweep(at);
}

std::chrono::milliseconds TovService::Impl::SweepPeriod() const
{
    // Often enough that no deadline is overrun by more than a quarter.
    const auto shortest = std::min(settings.greetingTimeout, settings.frameTimeout);
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void TovService::Impl::ArmSweep(ClientConnection::Clock::time_point at)
{
    sweeping = true;
    sweepAt = at;
    sweeper->expires_at(at);
    sweeper->async_wait([this](const boost::system::error_code& error) {
        if (!error)
            Sweep();
    });
}

// Watches the deadlines of the open connections and ends the peer log's
// windows. It wakes only when one of them is due: with no deadline pending
// (connections greeted, idle and read) and no window open it does not arm
// itself, so that a service at rest never wakes; a connection that gains a
// deadline arms it again (SweepWithin).
void TovService::Impl::Sweep()
{
    const auto now = ClientConnection::Clock::now();
    std::vector<std::shared_ptr<ClientConnection>> all;
    all.reserve(connections.size());
    for (const auto& entry : connections)
        all.push_back(entry.second);
    std::optional<ClientConnection::Clock::time_point> next;
    for (const auto& connection : all) {
        connection->CheckDeadlines(now);
        if (const auto at = connection->NextDeadline(); at && (!next || *at < *next))
            next = *at;
    }
    log.Flush();
    if (const auto at = log.NextFlush(); at && (!next || *at < *next))
        next = *at;
    sweeping = false;
    if (!next)
        return;
    // Not sooner than a period's fraction, so that a deadline just passed
    // (a cut connection closing) does not spin the loop.
    ArmSweep(std::max(*next, now + std::chrono::milliseconds(10)));
}

// Ends every connection and every thread of the transport. The roster
// outlives it, so a request still on the pool finishes against it.
void TovService::Impl::StopTransport()
{
    if (loop && loopThread.joinable()) {
        std::promise<void> closed;
        boost::asio::post(*loop, [this, &closed] {
            boost::system::error_code ignored;
            stopping = true;
            for (const auto& [uid, held] : asking)
                ::close(held.fd);
            asking.clear();
            if (sweeper)
                sweeper->cancel();
            if (trimmer)
                trimmer->cancel();
            if (listener)
                listener->release(); // the descriptor is closed below, with the socket file
            std::vector<std::shared_ptr<ClientConnection>> all;
            for (const auto& entry : connections)
                all.push_back(entry.second);
            for (const auto& connection : all)
                connection->Close();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    // Questions to logind end now; their answers find their connections closed.
    if (sessions)
        sessions->Stop();
    if (pool)
        pool->Join(); // requests in progress end; their connections are closed
    if (checks)
        checks->Join();
    keepRunning.reset();
    log.windowOpened = nullptr; // every thread that logs for a peer has ended
    if (loop) {
        loop->stop();
        if (loopThread.joinable())
            loopThread.join();
        loop->restart();
        loop->poll(); // what was left lets go of its connections
    }
    connections.clear();
    perUser.clear();
    othersOpen = 0;
    ungreetedPerUser.clear();
    ungreetedOpen = 0;
    stopping = false;
    sweeper.reset();
    trimmer.reset();
    trimming = false;
    if (listener) {
        listener->release();
        listener.reset();
    }
    transport.reset();
    pool.reset();
    checks.reset();
    loop.reset();
    if (spareFd >= 0)
        ::close(spareFd);
    spareFd = -1;
}

void TovService::Impl::Stop()
{
    if (!running)
        return;
    running = false;
    // 1. No new clients, every client cut, every thread of the transport ended.
    StopTransport();
    kernelPens.reset();
    roster->EndStreams();
    // 2. The socket goes, unless another service has replaced it meanwhile.
    ::close(listenFd);
    listenFd = -1;
    struct stat info;
    if (::lstat(settings.socketPath.c_str(), &info) == 0 && info.st_ino == socketInode)
        ::unlink(settings.socketPath.c_str());
    roster.reset();
    store.Close();
    Orvex::Logger::Log(LogContext, 3, "TOV service stopped.");
}
