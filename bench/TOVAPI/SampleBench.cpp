// Pen samples through the pen service, each figure beside its baseline:
//   (a) one batch emulator -> subscribed manager's callback, against one raw
//       Unix-socket one-way hop of a frame of the same size to a reading
//       thread that wakes the sender the same way (ratio), and against the
//       same frame through a raw relay thread that answers the sender, the
//       path's floor with two hops (relay_ratio, ratio_to_relay);
//   (b) 4 pens streaming 240 samples/s each (60 batches of 4) for
//       ORVEX_BENCH_STREAM_SECONDS (default 60): the CPU time of the service's
//       process as a share of one core, and the samples a manager that keeps
//       up received against those sent;
//   (c) the same 4 pens for 10 s while a second manager does not read: the
//       service's resident memory before, at its peak and after, against its
//       client budget, and whether the stalled manager, reading at last,
//       received every transition;
//   (d) one sample's instructions in the service (callgrind, the service's
//       whole process) with 1,000 idle managers connected, against none: the
//       instructions of 1,000 one-sample batches to one subscribed manager,
//       counted from zero after a warm-up (callgrind_control -z, then -d).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Frame.h"
#include "OrvexTOVAPI.h"
#include "PenSamples.h"
#include "PenServiceHost.h"
#include "Protocol.h"
#include "Sandbox.h"
#include "TovService.h"

namespace {

namespace Wire = OrvexTOV::Wire;
using Clock = std::chrono::steady_clock;

// A samples event: prefix 4, header 8, pen 4, coalesced 4, count 4, then the samples.
constexpr size_t SampleEventOverhead = 24;

// Builds sample number k from k alone, so a reader can build the same sample again and compare.
// StalledManagerServiceMemory depends on this to work out which transitions were sent.
pen_sample_t Sample(uint64_t k)
{
    pen_sample_t s {};
    // T is an exact multiple of 4167, so T / 4167 gives k back. Change the factor here and the
    // division in StalledManagerServiceMemory must change with it.
    s.T = k * 4167;
    s.page = 1;
    s.X = int32_t(100 + (k * 7) % 20000);
    s.Y = int32_t(100 + (k * 13) % 29000);
    // S flips every 50 samples: k 0 to 49 give 0, 50 to 99 give 1, 100 gives 0 again. F follows
    // it, 900 while S is 1 and 0 otherwise.
    s.S = (k / 50) % 2;
    s.F = s.S ? 900 : 0;
    s.B1 = (k / 170) % 2;
    s.proximity = 1;
    return s;
}

// A manager subscribed for samples, counting them.
struct Listener {
    unsigned int manager = 0;
    // Atomic because the benchmark thread loads them without the mutex while the callback adds to
    // them. `batches` counts callback calls, the other two add up what each call reports.
    std::atomic<uint64_t> samples { 0 }, batches { 0 }, coalesced { 0 };
    std::mutex mutex;
    std::condition_variable arrived;

    // The subscription hands out `this` as the callback's context, so a Listener must stay at one
    // address while its manager lives.
    Listener()
    {
        PenLibraryCreatePenManager(&manager);
        PenLibraryInitPenManager(manager);
        PenLibrarySubscribeForSamples(manager, &OnSamples, this);
    }
    ~Listener() { PenLibraryDestroyPenManager(manager); }

    static void OnSamples(unsigned int, const pen_sample_t*, unsigned int count, unsigned int dropped, void* context)
    {
        auto* self = static_cast<Listener*>(context);
        self->samples += count;
        self->coalesced += dropped;
        // The sample counts are added before this point, so whoever sees the new batch count sees
        // its samples too. Raising `batches` under the mutex keeps the wake-up from falling
        // between a waiter's check and its sleep.
        std::lock_guard lock(self->mutex);
        ++self->batches;
        self->arrived.notify_all();
    }
    // `total` counts from the Listener's construction, so callers add what they expect to an
    // earlier reading. The wait ends after 30 s even when the total was not reached, and the
    // caller is not told which happened.
    void WaitForBatches(uint64_t total)
    {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return batches.load() >= total; });
    }
    // Looks the pen up by serial in a fresh list each time, since a pen just attached may not be
    // listed yet. It makes up to 500 attempts 10 ms apart, about 5 s of sleeping, then returns
    // without a sign that nothing was enabled.
    void StreamOn(const std::string& serial)
    {
        for (int attempt = 0; attempt < 500; ++attempt) {
            unsigned int* pens = nullptr;
            unsigned int count = 0;
            PenLibraryEnumeratePens(manager, &pens, &count);
            for (unsigned int i = 0; i < count; ++i) {
                char* text = nullptr;
                if (PenLibraryGetSerial(pens[i], &text) == 0 && serial == text) {
                    PenLibraryPenStreamingSetEnabled(pens[i], true);
                    PenLibraryFreeString(text);
                    PenLibraryFreeArray(pens);
                    return;
                }
                PenLibraryFreeString(text);
            }
            PenLibraryFreeArray(pens);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

std::vector<OrvexPenEmulatorPenHandle> StreamingPens(
    OrvexPenEmulatorHandle emulator, Listener& listener, int count, const std::string& prefix)
{
    std::vector<OrvexPenEmulatorPenHandle> pens;
    for (int i = 0; i < count; ++i) {
        const std::string serial = prefix + std::to_string(i);
        OrvexPenEmulatorPenHandle pen = 0;
        OrvexPenEmulatorCreatePen(emulator, serial.c_str(), 1, 1, &pen);
        OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB);
        listener.StreamOn(serial);
        pens.push_back(pen);
    }
    return pens;
}

// A stream socket may deliver a frame in pieces, so this loops until `size` bytes are in. End of
// stream or an error gives false, and the buffer may then hold part of a frame.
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

// (a) The raw baseline: one frame of the same size over a socketpair to a
// thread that reads it whole and wakes the sender through a condition
// variable, as the library's callback wakes the benchmark.
double RawOneWayHopNanoseconds(size_t size, int rounds)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::mutex mutex;
    std::condition_variable arrived;
    long received = 0;
    std::thread reader([&, fd = fds[1]] {
        std::vector<char> buffer(size);
        while (ReadAll(fd, buffer.data(), size)) {
            std::lock_guard lock(mutex);
            ++received;
            arrived.notify_all();
        }
    });
    const std::string frame(size, 's');
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        [[maybe_unused]] const auto n = ::write(fds[0], frame.data(), frame.size());
        std::unique_lock lock(mutex);
        // Round i waits for frame i + 1, so only one frame is ever under way and the result is the
        // time of a hop, not throughput.
        arrived.wait(lock, [&] { return received > i; });
    }
    // Taken before the shutdown and the join, so that ending the thread is not counted.
    const auto elapsed = Clock::now() - start;
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown makes the reader's blocked read return, which ends its loop. The descriptors
    // are closed only after the join, when the thread no longer uses them.
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
}

// (a) The floor of the library's path: the same frame through a relay, as
// the service stands between an emulator and a manager. The sender writes
// to a relay thread, which passes the frame on to a reading thread (the
// manager's) and answers the sender with a 20-byte reply; the reader wakes
// the sender through a condition variable, and the sender reads its reply.
// Two socket hops and the reply, with raw sockets and no library.
double RawRelayNanoseconds(size_t size, int rounds)
{
    constexpr size_t ReplySize = 20;
    int toRelay[2], toReader[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, toRelay);
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, toReader);
    std::mutex mutex;
    std::condition_variable arrived;
    long received = 0;
    std::thread relay([&] {
        std::vector<char> buffer(size);
        const std::string reply(ReplySize, 'r');
        while (ReadAll(toRelay[1], buffer.data(), size)) {
            [[maybe_unused]] auto n = ::write(toReader[0], buffer.data(), size);
            n = ::write(toRelay[1], reply.data(), reply.size());
        }
        ::shutdown(toReader[0], SHUT_RDWR);
    });
    std::thread reader([&, fd = toReader[1]] {
        std::vector<char> buffer(size);
        while (ReadAll(fd, buffer.data(), size)) {
            std::lock_guard lock(mutex);
            ++received;
            arrived.notify_all();
        }
    });
    const std::string frame(size, 's');
    char reply[ReplySize];
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        [[maybe_unused]] const auto n = ::write(toRelay[0], frame.data(), frame.size());
        ReadAll(toRelay[0], reply, sizeof reply);
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return received > i; });
    }
    const auto elapsed = Clock::now() - start;
    ::shutdown(toRelay[0], SHUT_RDWR);
    relay.join();
    reader.join();
    for (int fd : { toRelay[0], toRelay[1], toReader[0], toReader[1] })
        ::close(fd);
    return std::chrono::duration<double, std::nano>(elapsed).count() / rounds;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The three paths take turns, in blocks, so that other load on the machine
// weighs on each alike; each figure is the median of its blocks.
void SampleBatchVsRawOneWayHop(benchmark::State& state)
{
    // Made on first use and ended at exit, before the libraries' own
    // statics go, so that the service stops and its scratch root is removed.
    static OrvexTest::Sandbox* sandbox = new OrvexTest::Sandbox;
    static OrvexTest::PenServiceHost* host = [] {
        auto* made = new OrvexTest::PenServiceHost(TovServiceSettings::Defaults());
        std::atexit([] {
            delete host;
            delete sandbox;
        });
        return made;
    }();
    static Listener* listener = new Listener;
    static OrvexPenEmulatorHandle emulator = [] {
        OrvexPenEmulatorHandle handle = 0;
        OrvexPenEmulatorCreate("bench", &handle);
        return handle;
    }();
    static const auto pens = StreamingPens(emulator, *listener, 1, "HOP-");
    constexpr int Blocks = 15, Rounds = 1000;
    const size_t count = size_t(state.range(0));
    const size_t size = SampleEventOverhead + count * Wire::SampleSize;
    static uint64_t k = 0;
    std::vector<pen_sample_t> batch(count);
    auto library = [&]() -> double {
        const auto start = Clock::now();
        for (int i = 0; i < Rounds; ++i) {
            for (auto& s : batch)
                s = Sample(k++);
            const uint64_t before = listener->batches.load();
            if (OrvexPenEmulatorPenSendSamples(pens[0], batch.data(), batch.size()) != 0)
                return -1;
            listener->WaitForBatches(before + 1);
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Rounds;
    };
    for (auto _ : state) {
        std::vector<double> hops, relays, figures;
        for (int block = 0; block < Blocks; ++block) {
            hops.push_back(RawOneWayHopNanoseconds(size, Rounds));
            relays.push_back(RawRelayNanoseconds(size, Rounds));
            figures.push_back(library());
            if (figures.back() < 0) {
                state.SkipWithError(OrvexPenEmulatorGetLastErrorDetails());
                return;
            }
        }
        if (std::getenv("ORVEX_BENCH_BLOCKS") != nullptr)
            for (int b = 0; b < Blocks; ++b)
                std::fprintf(stderr, "block %d: hop %.0f relay %.0f library %.0f\n", b, hops[b], relays[b], figures[b]);
        const double baseline = Median(hops), relay = Median(relays), figure = Median(figures);
        state.counters["ns_per_batch"] = figure;
        state.counters["raw_hop_ns"] = baseline;
        state.counters["ratio"] = figure / baseline;
        state.counters["raw_relay_ns"] = relay;
        state.counters["relay_ratio"] = relay / baseline; // the floor of `ratio`
        state.counters["ratio_to_relay"] = figure / relay;
    }
}
BENCHMARK(SampleBatchVsRawOneWayHop)->Arg(4)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ORVEX_TOV_SERVICE_HOST
// The service in a process of its own, under a sandbox of its own.
struct ServiceProcess {
    OrvexTest::Sandbox sandbox;
    pid_t pid = -1;

    ServiceProcess()
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = { const_cast<char*>(ORVEX_TOV_SERVICE_HOST), nullptr };
        if (posix_spawn(&pid, ORVEX_TOV_SERVICE_HOST, &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char ready[16] = {};
        [[maybe_unused]] const auto got = ::read(out[0], ready, sizeof ready - 1); // "ready"
        ::close(out[0]);
    }
    ~ServiceProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // User and system time in seconds.
    double CpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    long StatusKiB(const char* field) const
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        const std::string prefix = std::string(field) + ":";
        while (std::getline(status, line))
            if (line.rfind(prefix, 0) == 0)
                return std::stol(line.substr(prefix.size()));
        return -1;
    }
};

// 4 pens at 240 samples/s: 60 batches of 4 a second each, paced.
uint64_t Stream(const std::vector<OrvexPenEmulatorPenHandle>& pens, std::chrono::seconds duration, uint64_t& k)
{
    constexpr int PerSecond = 60, PerBatch = 4;
    uint64_t sent = 0;
    const auto start = Clock::now();
    const auto ticks = duration.count() * PerSecond;
    for (long tick = 0; tick < ticks; ++tick) {
        // Each deadline is counted from the start, so a late tick does not delay the rest.
        // Multiplying before dividing keeps rounding from adding up: tick 60 falls at exactly
        // 1000000 µs, where 60 steps of 16666 would reach 999960.
        std::this_thread::sleep_until(start + std::chrono::microseconds(tick * 1000000 / PerSecond));
        const uint64_t first = k;
        for (auto pen : pens) {
            std::vector<pen_sample_t> batch;
            for (int i = 0; i < PerBatch; ++i)
                batch.push_back(Sample(first + uint64_t(i)));
            if (OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()) == 0)
                sent += PerBatch;
        }
        k += PerBatch;
    }
    return sent;
}

std::chrono::seconds StreamSeconds()
{
    const char* text = std::getenv("ORVEX_BENCH_STREAM_SECONDS");
    // atoi gives 0 for text that is not a number, so unset, unreadable, zero and negative values
    // all fall back to 60.
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

void FourPensStreamingServiceCpu(benchmark::State& state)
{
    for (auto _ : state) {
        // Declared before the listener, so it is destroyed after it and the manager is torn down
        // while the service still runs.
        ServiceProcess service;
        Listener listener;
        OrvexPenEmulatorHandle emulator = 0;
        OrvexPenEmulatorCreate("bench", &emulator);
        const auto pens = StreamingPens(emulator, listener, 4, "CPU-");
        uint64_t k = 0;
        // Read once the pens are streaming, so starting up and creating pens are not charged to
        // the figure.
        const double cpuBefore = service.CpuSeconds();
        const auto start = Clock::now();
        const uint64_t sent = Stream(pens, StreamSeconds(), k);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = service.CpuSeconds() - cpuBefore;
        // One callback per batch is expected: 4 pens for 60 s make 14400. The CPU time and the
        // wall time are already taken, so waiting here does not change them.
        listener.WaitForBatches(uint64_t(pens.size()) * 60 * StreamSeconds().count());
        state.counters["seconds"] = wall;
        state.counters["service_cpu_percent_of_a_core"] = 100.0 * cpu / wall;
        state.counters["samples_sent"] = double(sent);
        state.counters["samples_received"] = double(listener.samples.load());
        state.counters["samples_coalesced"] = double(listener.coalesced.load());
        OrvexPenEmulatorRelease(emulator);
    }
}
BENCHMARK(FourPensStreamingServiceCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A raw manager that subscribes for samples and then does not read.
int StalledManager(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    Wire::Writer hello(Wire::Kind::Request, uint16_t(Wire::Op::Hello), 1);
    hello.U8(uint8_t(Wire::Role::Manager)).Text("stalled");
    Wire::Writer subscribe(Wire::Kind::Request, uint16_t(Wire::Op::SubscribeSamples), 2);
    subscribe.Bool(true);
    // Both requests go out in one write and their replies are left unread, so the replies wait in
    // the socket ahead of the samples.
    const std::string frames = hello.Finish() + subscribe.Finish();
    [[maybe_unused]] const auto n = ::write(fd, frames.data(), frames.size());
    return fd;
}

void StalledManagerServiceMemory(benchmark::State& state)
{
    for (auto _ : state) {
        ServiceProcess service;
        Listener listener;
        const int stalled = StalledManager(service.sandbox.Under("/var/run/orvex/tov.sock").string());
        OrvexPenEmulatorHandle emulator = 0;
        OrvexPenEmulatorCreate("bench", &emulator);
        const auto pens = StreamingPens(emulator, listener, 4, "MEM-");
        const long before = service.StatusKiB("VmRSS");
        uint64_t k = 0;
        const uint64_t sent = Stream(pens, std::chrono::seconds(10), k);
        const long during = service.StatusKiB("VmRSS");
        // Reading at last: every transition of each pen must be there.
        std::map<uint32_t, std::vector<pen_sample_t>> got;
        Wire::FrameDecoder decoder;
        std::vector<char> buffer(1 << 16);
        uint64_t received = 0, coalesced = 0;
        timeval patience { 2, 0 };
        ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        for (;;) {
            const ssize_t n = ::read(stalled, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            decoder.Feed(buffer.data(), size_t(n));
            while (auto message = decoder.Next()) {
                if (message->code != uint16_t(Wire::Event::Samples))
                    continue;
                Wire::Reader in(message->body);
                const uint32_t pen = in.U32();
                coalesced += in.U32();
                const uint32_t count = in.U32();
                std::vector<pen_sample_t> batch(count);
                Wire::ReadSamples(in.Rest(), batch.data(), count);
                got[pen].insert(got[pen].end(), batch.begin(), batch.end());
                received += count;
            }
        }
        uint64_t transitions = 0, lost = 0;
        for (const auto& [pen, samples] : got) {
            std::map<uint64_t, bool> arrived;
            for (const auto& s : samples)
                arrived[s.T / 4167] = true;
            for (uint64_t i = 1; i < k; ++i)
                if (Wire::IsTransition(Sample(i - 1), Sample(i))) {
                    ++transitions;
                    lost += arrived.count(i) ? 0 : 1;
                }
        }
        state.counters["samples_sent"] = double(sent);
        state.counters["stalled_received"] = double(received);
        state.counters["stalled_coalesced"] = double(coalesced);
        state.counters["transitions"] = double(transitions);
        state.counters["transitions_lost"] = double(lost);
        state.counters["rss_kib_before"] = double(before);
        state.counters["rss_kib_stalled"] = double(during);
        state.counters["rss_kib_peak"] = double(service.StatusKiB("VmHWM"));
        state.counters["client_budget_kib"] = double(TovServiceSettings {}.clientQueueBytes / 1024);
        ::close(stalled);
        OrvexPenEmulatorRelease(emulator);
    }
}
BENCHMARK(StalledManagerServiceMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// (d) The service under callgrind, in a sandbox of its own; 0 when valgrind
// is not there.
struct CallgrindService {
    OrvexTest::Sandbox sandbox;
    std::string outFile;
    pid_t pid = -1;

    CallgrindService()
    {
        outFile = (sandbox.Root() / "callgrind.out").string();
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string outArgument = "--callgrind-out-file=" + outFile;
        char* argv[]
            = { const_cast<char*>("valgrind"), const_cast<char*>("--tool=callgrind"), const_cast<char*>("--quiet"),
                  const_cast<char*>(outArgument.c_str()), const_cast<char*>(ORVEX_TOV_SERVICE_HOST), nullptr };
        if (posix_spawnp(&pid, "valgrind", &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char ready[16] = {};
        if (::read(out[0], ready, sizeof ready - 1) <= 0 && pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ::close(out[0]);
    }
    ~CallgrindService()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool Control(const char* what) const
    {
        const std::string command
            = "callgrind_control " + std::string(what) + " " + std::to_string(pid) + " >/dev/null";
        return std::system(command.c_str()) == 0;
    }
    // The instructions of the last dump: its "summary:" line, the sum of every part's.
    uint64_t DumpedInstructions() const
    {
        uint64_t total = 0;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.Root())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("callgrind.out", 0) != 0)
                continue;
            std::ifstream dump(entry.path());
            std::string line;
            uint64_t summary = 0;
            while (std::getline(dump, line))
                if (line.rfind("summary:", 0) == 0)
                    summary = std::stoull(line.substr(8));
            total = std::max(total, summary);
        }
        return total;
    }
};

// A raw manager that greets and then does nothing.
int IdleManager(const std::filesystem::path& socket)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    Wire::Writer hello(Wire::Kind::Request, static_cast<uint16_t>(Wire::Op::Hello), 1);
    hello.U8(static_cast<uint8_t>(Wire::Role::Manager)).Text("idle");
    const std::string frame = hello.Finish();
    char reply[64];
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())
        || ::recv(fd, reply, sizeof reply, 0) <= 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void OneSampleInstructionsWithIdleManagers(benchmark::State& state)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    constexpr int Batches = 1000;
    // As an ordinary user the managers are one user's: past the cap of one user's.
    ::setenv("ORVEX_TOV_MAX_CONNECTIONS_PER_USER", "2048", 1);
    for (auto _ : state) {
        double perSample[2] = { 0, 0 };
        for (const int idle : { 0, 1000 }) {
            CallgrindService service;
            if (service.pid <= 0) {
                state.SkipWithError("valgrind cannot run the service");
                return;
            }
            std::vector<int> managers;
            for (int i = 0; i < idle; ++i)
                if (const int fd = IdleManager(service.sandbox.Under("/var/run/orvex/tov.sock")); fd >= 0)
                    managers.push_back(fd);
            {
                Listener listener;
                OrvexPenEmulatorHandle emulator = 0;
                OrvexPenEmulatorCreate("bench", &emulator);
                const auto pens = StreamingPens(emulator, listener, 1, "CG-");
                uint64_t k = 0;
                auto send = [&](int count) {
                    for (int i = 0; i < count; ++i) {
                        const pen_sample_t sample = Sample(k++);
                        OrvexPenEmulatorPenSendSamples(pens[0], &sample, 1);
                    }
                    listener.WaitForBatches(k);
                };
                send(100); // warm: every path taken once
                service.Control("-z");
                send(Batches);
                service.Control("-d");
                perSample[idle == 0 ? 0 : 1] = double(service.DumpedInstructions()) / Batches;
                state.counters[idle == 0 ? "managers_connected_0" : "managers_connected_1000"]
                    = double(idle == 0 ? 0 : managers.size());
                OrvexPenEmulatorRelease(emulator);
            }
            for (int fd : managers)
                ::close(fd);
        }
        state.counters["instructions_per_sample_none"] = perSample[0];
        state.counters["instructions_per_sample_1000_idle"] = perSample[1];
        state.counters["ratio"] = perSample[0] > 0 ? perSample[1] / perSample[0] : 0;
    }
}
BENCHMARK(OneSampleInstructionsWithIdleManagers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace

// Runs what the BENCHMARK lines registered; the two that start a service process are there only
// when ORVEX_TOV_SERVICE_HOST is defined.
BENCHMARK_MAIN();
