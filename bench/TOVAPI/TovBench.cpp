// The pen access library against the hosted TOV service, each figure beside
// a raw Unix-socket baseline of the same sizes measured in the same run:
//   (a) PenLibraryGetSerial round trip vs a raw ping-pong of the same frames;
//   (b) notifications per second emulator -> subscribed manager vs raw
//       one-way throughput of the same frames;
//   (c) PenLibraryEnumeratePens and every serial with 1,000 attached pens;
//   (d) tov_enumerate as a whole process with 1,000 attached pens vs 1 pen;
//   (e) PenLibraryPenNotificationsPostingSetEnabled, and one notification
//       emulator -> subscribed manager, each with the ratio to a raw
//       ping-pong of the same sizes measured in the same benchmark;
//   (f) the threads and memory of a service process with 5,000 idle managers.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Frame.h"
#include "OrvexTOVAPI.h"
#include "Protocol.h"
#include "PenServiceHost.h"
#include "Sandbox.h"
#include "ScopedEnv.h"
#include "TovService.h"

namespace {

namespace Wire = OrvexTOV::Wire;

// GetSerial's request: prefix 4, header 8, pen 4, field 1. Its reply for an
// 8-character serial: prefix 4, header 8, status 4, details 4, serial 4 + 8.
constexpr size_t SerialRequestSize = 17;
constexpr size_t SerialReplySize = 32;
// A notification frame: prefix 4, header 8, pen 4, type 1, bytes 4 + payload.
constexpr size_t NotificationOverhead = 21;
constexpr int NotificationBatch = 256;

// One hosted service with its pens, shared by the benchmarks of a run.
struct World {
    OrvexTest::Sandbox sandbox;
    std::unique_ptr<OrvexTest::PenServiceHost> host;
    OrvexPenEmulatorHandle emulator = 0;
    OrvexPenEmulatorPenHandle pen = 0;
    unsigned int manager = 0;
    unsigned int penHandle = 0;
    std::atomic<int> notifications { 0 };
    std::mutex mutex;
    std::condition_variable arrived;

    World()
    {
        TovServiceSettings settings = TovServiceSettings::Defaults();
        host = std::make_unique<OrvexTest::PenServiceHost>(settings);
        OrvexPenEmulatorCreate("bench", &emulator);
        OrvexPenEmulatorCreatePen(emulator, "SERIAL-1", 1, 2, &pen);
        OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB);
        PenLibraryCreatePenManager(&manager);
        PenLibrarySetApplicationIdentity(manager, "bench");
        PenLibraryInitPenManager(manager);
        PenLibrarySubscribeForEvents(manager, nullptr, nullptr, &Notified, nullptr, this);
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        PenLibraryEnumeratePens(manager, &pens, &count);
        penHandle = count > 0 ? pens[0] : 0;
        PenLibraryFreeArray(pens);
        PenLibraryPenNotificationsPostingSetEnabled(penHandle, true);
    }

    static void Notified(unsigned int, pen_notification_type_t, const char*, unsigned int, void* context)
    {
        auto* world = static_cast<World*>(context);
        if (++world->notifications % NotificationBatch == 0) {
            std::lock_guard lock(world->mutex);
            world->arrived.notify_all();
        }
    }

    void WaitForNotifications(int total)
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return notifications.load() >= total; });
    }
};

World& TheWorld()
{
    // Made on first use and ended at exit, before the libraries' own
    // statics go, so that its service stops and its scratch root is removed.
    static World* world = nullptr;
    if (world == nullptr) {
        world = new World;
        std::atexit([] {
            PenLibraryDestroyPenManager(world->manager);
            OrvexPenEmulatorRelease(world->emulator);
            delete world;
        });
    }
    return *world;
}

bool ReadAll(int fd, char* buffer, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

bool WriteAll(int fd, const char* buffer, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::write(fd, buffer + sent, size - sent);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

void RawPingPong(benchmark::State& state)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([fd = fds[1]] {
        char request[SerialRequestSize];
        const std::string reply(SerialReplySize, 'r');
        while (ReadAll(fd, request, sizeof request) && WriteAll(fd, reply.data(), reply.size())) { }
    });
    const std::string request(SerialRequestSize, 'q');
    char reply[SerialReplySize];
    for (auto _ : state) {
        WriteAll(fds[0], request.data(), request.size());
        ReadAll(fds[0], reply, sizeof reply);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(RawPingPong)->UseRealTime();

void PenLibraryGetSerialRoundTrip(benchmark::State& state)
{
    World& world = TheWorld();
    for (auto _ : state) {
        char* serial = nullptr;
        if (PenLibraryGetSerial(world.penHandle, &serial) != 0) {
            state.SkipWithError(PenLibraryGetLastErrorDetails());
            break;
        }
        PenLibraryFreeString(serial);
    }
}
BENCHMARK(PenLibraryGetSerialRoundTrip)->UseRealTime();

void RawNotificationThroughput(benchmark::State& state)
{
    const size_t frame = NotificationOverhead + size_t(state.range(0));
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::atomic<long> received { 0 };
    std::mutex mutex;
    std::condition_variable arrived;
    std::thread reader([&, fd = fds[1]] {
        std::vector<char> buffer(frame);
        while (ReadAll(fd, buffer.data(), frame)) {
            if (++received % NotificationBatch == 0) {
                std::lock_guard lock(mutex);
                arrived.notify_all();
            }
        }
    });
    const std::string payload(frame, 'n');
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < NotificationBatch; ++i)
            WriteAll(fds[0], payload.data(), payload.size());
        sent += NotificationBatch;
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return received.load() >= sent; });
    }
    state.SetItemsProcessed(sent);
    ::shutdown(fds[0], SHUT_RDWR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(RawNotificationThroughput)->Arg(64)->Arg(4096)->UseRealTime();

// Sends batches back to back as an emulator does, each until the manager's
// callback has had it; the count sent.
long SendInBatches(benchmark::State& state, World& world, const std::string& payload)
{
    const int start = world.notifications.load();
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < NotificationBatch; ++i)
            if (OrvexPenEmulatorPenSendNotification(world.pen, payload.data(), uint32_t(payload.size())) != 0) {
                state.SkipWithError(OrvexPenEmulatorGetLastErrorDetails());
                return sent;
            }
        sent += NotificationBatch;
        world.WaitForNotifications(start + int(sent));
    }
    return sent;
}

void NotificationThroughput(benchmark::State& state)
{
    World& world = TheWorld();
    const std::string payload(size_t(state.range(0)), 'n');
    state.SetItemsProcessed(SendInBatches(state, world, payload));
}
BENCHMARK(NotificationThroughput)->Arg(64)->Arg(4096)->UseRealTime();

// Mean nanoseconds of one raw ping-pong: `request` bytes out, `reply` bytes
// back, through an echo thread, as a client and the service would exchange.
double RawPingPongNanoseconds(size_t request, size_t reply, int rounds)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([fd = fds[1], request, reply] {
        std::vector<char> in(request);
        const std::string out(reply, 'r');
        while (ReadAll(fd, in.data(), in.size()) && WriteAll(fd, out.data(), out.size())) { }
    });
    const std::string out(request, 'q');
    std::vector<char> in(reply);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        WriteAll(fds[0], out.data(), out.size());
        ReadAll(fds[0], in.data(), in.size());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
}

void Compare(benchmark::State& state, std::chrono::steady_clock::duration elapsed, long operations, double baseline)
{
    const double figure = std::chrono::duration<double, std::nano>(elapsed).count() / double(operations);
    state.counters["ns_per_op"] = figure;
    state.counters["raw_pingpong_ns"] = baseline;
    state.counters["ratio"] = figure / baseline;
}

// Request: prefix 4, header 8, pen 4, bool 1. Reply: prefix 4, header 8, status 4, details 4.
constexpr size_t PostingRequestSize = 17;
constexpr size_t StatusReplySize = 20;

void PostingSetEnabledVsRawPingPong(benchmark::State& state)
{
    World& world = TheWorld();
    const double baseline = RawPingPongNanoseconds(PostingRequestSize, StatusReplySize, 20000);
    long operations = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (PenLibraryPenNotificationsPostingSetEnabled(world.penHandle, true) != 0) {
            state.SkipWithError(PenLibraryGetLastErrorDetails());
            break;
        }
        ++operations;
    }
    Compare(state, std::chrono::steady_clock::now() - start, operations, baseline);
}
BENCHMARK(PostingSetEnabledVsRawPingPong)->UseRealTime();

// Notifications emulator -> subscribed manager, sent back to back as an
// emulator does, per notification delivered to the manager's callback;
// against one raw ping-pong of the notification's request and its reply.
void NotificationVsRawPingPong(benchmark::State& state)
{
    World& world = TheWorld();
    const std::string payload(size_t(state.range(0)), 'n');
    const double baseline = RawPingPongNanoseconds(NotificationOverhead + payload.size(), StatusReplySize, 20000);
    const auto begin = std::chrono::steady_clock::now();
    const long sent = SendInBatches(state, world, payload);
    Compare(state, std::chrono::steady_clock::now() - begin, sent, baseline);
}
BENCHMARK(NotificationVsRawPingPong)->Arg(64)->Arg(4096)->UseRealTime();

#ifdef ORVEX_TOV_SERVICE_HOST
long StatusField(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

int ConnectManager(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Greets as a pen manager and subscribes, as PenLibraryInitPenManager and
    // PenLibrarySubscribeForEvents do, then reads the two replies.
    Wire::Writer hello(Wire::Kind::Request, uint16_t(Wire::Op::Hello), 1);
    hello.U8(uint8_t(Wire::Role::Manager)).Text("idle");
    Wire::Writer subscribe(Wire::Kind::Request, uint16_t(Wire::Op::Subscribe), 2);
    subscribe.Bool(true);
    const std::string frames = hello.Finish() + subscribe.Finish();
    WriteAll(fd, frames.data(), frames.size());
    Wire::FrameDecoder decoder;
    int replies = 0;
    char buffer[256];
    while (replies < 2) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        decoder.Feed(buffer, size_t(n));
        while (decoder.Next())
            ++replies;
    }
    return fd;
}

// A service process of its own, so that its threads and memory are its alone.
void IdleManagersThreadsAndMemory(benchmark::State& state)
{
    const int connections = int(state.range(0));
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    OrvexTest::Sandbox sandbox;
    const std::string path = sandbox.Under("/var/run/orvex/tov.sock").string();
    for (auto _ : state) {
        int out[2];
        ::pipe(out);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = { const_cast<char*>(ORVEX_TOV_SERVICE_HOST), nullptr };
        pid_t pid = -1;
        if (posix_spawn(&pid, ORVEX_TOV_SERVICE_HOST, &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the service host");
            return;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char ready[16] = {};
        [[maybe_unused]] const auto got = ::read(out[0], ready, sizeof ready - 1); // "ready"
        std::vector<int> fds;
        fds.push_back(ConnectManager(path)); // one first: what every service has
        const long threadsBefore = StatusField(pid, "Threads");
        const long rssBefore = StatusField(pid, "VmRSS");
        for (int i = 1; i < connections; ++i)
            fds.push_back(ConnectManager(path));
        const long threadsAfter = StatusField(pid, "Threads");
        const long rssAfter = StatusField(pid, "VmRSS");
        state.counters["connections"] = double(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
        state.counters["threads_with_1"] = double(threadsBefore);
        state.counters["threads_with_all"] = double(threadsAfter);
        state.counters["rss_kib_with_1"] = double(rssBefore);
        state.counters["rss_kib_with_all"] = double(rssAfter);
        state.counters["bytes_per_idle_connection"] = double(rssAfter - rssBefore) * 1024.0 / (connections - 1);
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
    }
}
BENCHMARK(IdleManagersThreadsAndMemory)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void EnumerateThousandPensAndReadSerials(benchmark::State& state)
{
    World& world = TheWorld();
    static bool created = false;
    if (!created) {
        for (int i = 0; i < 1000; ++i) {
            const std::string serial = "MANY-" + std::to_string(i);
            OrvexPenEmulatorPenHandle pen = 0;
            OrvexPenEmulatorCreatePen(world.emulator, serial.c_str(), 1, 1, &pen);
            OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth);
            OrvexPenEmulatorPenRelease(pen);
        }
        created = true;
    }
    for (auto _ : state) {
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        PenLibraryEnumeratePens(world.manager, &pens, &count);
        for (unsigned int i = 0; i < count; ++i) {
            char* serial = nullptr;
            if (PenLibraryGetSerial(pens[i], &serial) == 0)
                PenLibraryFreeString(serial);
        }
        PenLibraryFreeArray(pens);
        state.counters["pens"] = count;
    }
}
BENCHMARK(EnumerateThousandPensAndReadSerials)->Unit(benchmark::kMillisecond)->UseRealTime();

// A service of its own in a scratch root of its own, with `count` attached pens.
struct PenRoot {
    OrvexTest::Sandbox sandbox { false };
    std::unique_ptr<OrvexTest::PenServiceHost> host;

    explicit PenRoot(int count)
    {
        const OrvexTest::ScopedEnv root("ORVEX_ROOT", sandbox.Root().string());
        TovServiceSettings settings = TovServiceSettings::Defaults();
        host = std::make_unique<OrvexTest::PenServiceHost>(settings);
        OrvexPenEmulatorHandle emulator = 0;
        OrvexPenEmulatorCreate("bench", &emulator);
        for (int i = 0; i < count; ++i) {
            const std::string serial = "PEN-" + std::to_string(i);
            OrvexPenEmulatorPenHandle pen = 0;
            OrvexPenEmulatorCreatePen(emulator, serial.c_str(), 1, 1, &pen);
            OrvexPenEmulatorPenAttach(
                pen, i % 2 == 0 ? OrvexPenEmulatorPenConnectionTypeUSB : OrvexPenEmulatorPenConnectionTypeBluetooth);
            OrvexPenEmulatorPenRelease(pen);
        }
        OrvexPenEmulatorRelease(emulator);
    }

    struct Run {
        double wallMs = -1; // negative when the tool failed
        double cpuMs = 0; // user and system time of the process, all its threads
    };

    // One whole run of `tool`, its output to /dev/null.
    Run RunTool(const char* tool) const
    {
        const std::string root = "ORVEX_ROOT=" + sandbox.Root().string();
        char* const argv[] = { const_cast<char*>(tool), nullptr };
        char* const envp[] = { const_cast<char*>(root.c_str()), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        int status = -1;
        rusage usage {};
        if (posix_spawn(&pid, tool, &actions, nullptr, argv, envp) == 0)
            ::wait4(pid, &status, 0, &usage);
        const auto end = std::chrono::steady_clock::now();
        posix_spawn_file_actions_destroy(&actions);
        Run run;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return run;
        run.wallMs = std::chrono::duration<double, std::milli>(end - start).count();
        auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
        run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
        return run;
    }
};

// Wall time is the aim; on a shared machine it mostly measures the wait for a
// processor, so the processes' own CPU time is reported beside it.
void TovEnumerateWholeProcess(benchmark::State& state)
{
    static PenRoot one(1);
    static PenRoot thousand(1000);
    const char* tool = ORVEX_BIN_DIR "/tov_enumerate";
    PenRoot::Run sumOne, sumThousand;
    sumOne.wallMs = sumThousand.wallMs = 0;
    long runs = 0;
    for (auto _ : state) {
        // Alternately, so that both see the same load.
        const PenRoot::Run a = one.RunTool(tool);
        const PenRoot::Run b = thousand.RunTool(tool);
        if (a.wallMs < 0 || b.wallMs < 0) {
            state.SkipWithError("tov_enumerate failed");
            return;
        }
        sumOne.wallMs += a.wallMs;
        sumOne.cpuMs += a.cpuMs;
        sumThousand.wallMs += b.wallMs;
        sumThousand.cpuMs += b.cpuMs;
        ++runs;
    }
    state.counters["ms_1"] = sumOne.wallMs / double(runs);
    state.counters["ms_1000"] = sumThousand.wallMs / double(runs);
    state.counters["ratio"] = sumThousand.wallMs / sumOne.wallMs;
    state.counters["cpu_ms_1"] = sumOne.cpuMs / double(runs);
    state.counters["cpu_ms_1000"] = sumThousand.cpuMs / double(runs);
    state.counters["cpu_ratio"] = sumThousand.cpuMs / sumOne.cpuMs;
}
BENCHMARK(TovEnumerateWholeProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
