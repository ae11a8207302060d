// Kernel pens against a plain libevdev reader of the same uinput styluses,
// side by side in one run inside the VM: the latency of one frame from the
// device's write to the reader, and the CPU of reading four styluses at 200
// reports/s. The figures "ratio" are the watcher's over the plain reader's.
// The same two figures for the pen service as the daemon hosts it: a frame
// to a subscribed manager's sample callback, and the CPU of the service in a
// process of its own (tov_service_host) with the four styluses streaming,
// against the plain reader's thread ("ratio") and against the plain reader
// in a process of its own ("process_ratio"), as the daemon is one: on an
// emulated CPU each switch between processes costs the one switched to.
#include "KernelPens/KernelPens.h"
#include "OrvexTOVAPI.h"
#include "PenServiceHost.h"
#include "Sandbox.h"

#include <benchmark/benchmark.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

libevdev_uinput* MakeStylus(int n)
{
    libevdev* d = libevdev_new();
    std::string name = "Bench Stylus " + std::to_string(n);
    libevdev_set_name(d, name.c_str());
    libevdev_set_id_bustype(d, BUS_USB);
    libevdev_enable_property(d, INPUT_PROP_POINTER);
    for (unsigned key : { BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS })
        libevdev_enable_event_code(d, EV_KEY, key, nullptr);
    for (unsigned code : { ABS_X, ABS_Y, ABS_PRESSURE }) {
        input_absinfo info {};
        info.maximum = 40000;
        info.resolution = code == ABS_PRESSURE ? 0 : 200;
        libevdev_enable_event_code(d, EV_ABS, code, &info);
    }
    libevdev_uinput* u = nullptr;
    if (libevdev_uinput_create_from_device(d, LIBEVDEV_UINPUT_OPEN_MANAGED, &u) != 0)
        u = nullptr;
    libevdev_free(d);
    return u;
}

void Frame(libevdev_uinput* u, int i)
{
    libevdev_uinput_write_event(u, EV_KEY, BTN_TOOL_PEN, 1);
    libevdev_uinput_write_event(u, EV_ABS, ABS_X, 1000 + (i % 1000));
    libevdev_uinput_write_event(u, EV_ABS, ABS_PRESSURE, i % 2000);
    libevdev_uinput_write_event(u, EV_SYN, SYN_REPORT, 0);
}

// The frames a reader's thread counted. A waiter sleeps on the count (a
// futex) and the count that changes it wakes it, so that a frame's latency
// ends in the callback that counts it, not once every other thread has gone
// idle (on one CPU, a waiter that spins lets every runnable thread finish
// first).
class FrameCount {
public:
    void Add(uint32_t n)
    {
        value_.fetch_add(n);
        if (waiting_.load())
            ::syscall(SYS_futex, &value_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    uint32_t load(std::memory_order order = std::memory_order_seq_cst) const { return value_.load(order); }
    // Until the count is no longer `before`; false when `limit` passed first.
    bool WaitPast(uint32_t before, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        waiting_.store(true);
        while (value_.load() == before) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s) {
                waiting_.store(false);
                return false;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec t { time_t(ns / 1000000000), long(ns % 1000000000) };
            ::syscall(SYS_futex, &value_, FUTEX_WAIT_PRIVATE, before, &t, nullptr, 0);
        }
        waiting_.store(false);
        return true;
    }

private:
    std::atomic<uint32_t> value_ { 0 };
    std::atomic<bool> waiting_ { false };
};

// A plain reader: poll, then libevdev until EAGAIN, counting frames.
class PlainReader {
public:
    explicit PlainReader(const std::vector<libevdev_uinput*>& devices)
    {
        for (libevdev_uinput* u : devices) {
            int fd = ::open(libevdev_uinput_get_devnode(u), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            libevdev* d = nullptr;
            libevdev_new_from_fd(fd, &d);
            fds_.push_back(fd);
            devs_.push_back(d);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~PlainReader()
    {
        stop_ = true;
        thread_.join();
        for (size_t i = 0; i < fds_.size(); ++i) {
            libevdev_free(devs_[i]);
            ::close(fds_[i]);
        }
    }
    FrameCount frames;
    // The CPU time of the reader's thread, in seconds.
    double Cpu()
    {
        clockid_t clock {};
        timespec t {};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0)
            return 0;
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }

private:
    void Run()
    {
        std::vector<pollfd> p;
        for (int fd : fds_)
            p.push_back({ fd, POLLIN, 0 });
        while (!stop_) {
            if (::poll(p.data(), p.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < p.size(); ++i) {
                input_event ev {};
                while (libevdev_next_event(devs_[i], LIBEVDEV_READ_FLAG_NORMAL, &ev) == LIBEVDEV_READ_STATUS_SUCCESS)
                    if (ev.type == EV_SYN && ev.code == SYN_REPORT)
                        frames.Add(1);
            }
        }
    }
    std::vector<int> fds_;
    std::vector<libevdev*> devs_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

struct WatcherReader {
    explicit WatcherReader(size_t pens)
    {
        OrvexKernelPens::Watcher::Callbacks c;
        c.samples = [this](const std::string&, const std::vector<pen_sample_t>& batch) {
            frames.Add(uint32_t(batch.size()));
        };
        c.log = [this](int, const std::string& line) {
            if (line.rfind("Reading the stylus", 0) == 0)
                ++reading;
        };
        std::string error;
        watcher = OrvexKernelPens::Watcher::Start(std::move(c), error);
        // The pens present arrived before Start returned.
        if (watcher)
            for (const OrvexKernelPens::PenInfo& info : watcher->Pens())
                if (info.name.rfind("Bench Stylus", 0) == 0)
                    watcher->SetStreaming(info.serial, true);
        while (watcher && reading < pens)
            std::this_thread::sleep_for(10ms);
    }
    FrameCount frames;
    std::atomic<size_t> reading { 0 };
    std::unique_ptr<OrvexKernelPens::Watcher> watcher;
};

std::vector<libevdev_uinput*> Styluses(size_t count)
{
    static std::vector<libevdev_uinput*> made;
    while (made.size() < count)
        made.push_back(MakeStylus(int(made.size())));
    // Let udev tell of them before anyone watches.
    if (std::system("udevadm settle") != 0)
        std::this_thread::sleep_for(1s);
    return { made.begin(), made.begin() + long(count) };
}

// The context switches of every thread of this process so far.
unsigned long Switches()
{
    unsigned long n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                n += std::stoul(line.substr(line.find(':') + 1));
    }
    return n;
}
// Counts the context switches per iteration into the counter "switches"
// (those of the bench's threads, the service's when it is hosted here).
struct SwitchesPerFrame {
    explicit SwitchesPerFrame(benchmark::State& state)
        : state(state)
        , before(Switches())
    {
    }
    ~SwitchesPerFrame()
    {
        if (state.iterations() > 0)
            state.counters["switches"] = double(Switches() - before) / double(state.iterations());
    }
    benchmark::State& state;
    const unsigned long before;
};

template <class Reader> void Latency(benchmark::State& state, Reader& reader, libevdev_uinput* u)
{
    int i = 0;
    SwitchesPerFrame switches(state);
    for (auto _ : state) {
        const uint32_t before = reader.frames.load();
        Frame(u, i++);
        if (!reader.frames.WaitPast(before, 2s)) {
            state.SkipWithError(("frame " + std::to_string(i) + " never came").c_str());
            return;
        }
    }
}

double plainLatency = 0;

void BM_PlainReaderLatency(benchmark::State& state)
{
    auto devices = Styluses(1);
    PlainReader reader(devices);
    auto start = std::chrono::steady_clock::now();
    Latency(state, reader, devices[0]);
    plainLatency
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
}

void BM_WatcherLatency(benchmark::State& state)
{
    auto devices = Styluses(1);
    WatcherReader reader(1);
    auto start = std::chrono::steady_clock::now();
    Latency(state, reader, devices[0]);
    double latency
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    if (plainLatency > 0)
        state.counters["ratio"] = latency / plainLatency;
}

// The process's CPU, less the writer's own, while four styluses write 200
// frames a second each for two seconds.
double ReaderCpu(const std::vector<libevdev_uinput*>& devices)
{
    auto cpu = [] {
        rusage u {};
        getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    double writerCpu = 0;
    double before = cpu();
    std::thread writer([&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 400; ++i) {
            for (libevdev_uinput* u : devices)
                Frame(u, i);
            next += 5ms;
            std::this_thread::sleep_until(next);
        }
        timespec t {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        writerCpu = double(t.tv_sec) + t.tv_nsec / 1e9;
    });
    writer.join();
    std::this_thread::sleep_for(50ms);
    return cpu() - before - writerCpu;
}

double plainCpu = 0;

void BM_PlainReaderCpu4Pens200Hz(benchmark::State& state)
{
    auto devices = Styluses(4);
    PlainReader reader(devices);
    for (auto _ : state)
        plainCpu = ReaderCpu(devices);
    state.counters["cpu_s"] = plainCpu;
}

void BM_WatcherCpu4Pens200Hz(benchmark::State& state)
{
    auto devices = Styluses(4);
    WatcherReader reader(4);
    double cpu = 0;
    for (auto _ : state)
        cpu = ReaderCpu(devices);
    state.counters["cpu_s"] = cpu;
    if (plainCpu > 0)
        state.counters["ratio"] = cpu / plainCpu;
}

// A manager of the pen service, subscribed to samples, streaming switched on
// for every bench stylus it lists; counts the samples its callback gets.
struct ServiceReader {
    explicit ServiceReader(size_t pens)
    {
        if (PenLibraryCreatePenManager(&manager) != 0 || PenLibraryInitPenManager(manager) != 0
            || PenLibrarySubscribeForSamples(manager, &ServiceReader::Samples, this) != 0)
            return;
        for (int tries = 0; tries < 400 && streaming < pens; ++tries) {
            unsigned* ids = nullptr;
            unsigned count = 0;
            streaming = 0;
            if (PenLibraryEnumeratePens(manager, &ids, &count) == 0) {
                for (unsigned k = 0; k < count; ++k) {
                    char* name = nullptr;
                    if (PenLibraryGetName(ids[k], &name) == 0 && std::string(name).rfind("Bench Stylus", 0) == 0
                        && PenLibraryPenStreamingSetEnabled(ids[k], true) == 0)
                        ++streaming;
                    PenLibraryFreeString(name);
                }
                PenLibraryFreeArray(ids);
            }
            if (streaming < pens)
                std::this_thread::sleep_for(50ms);
        }
        ok = streaming >= pens;
    }
    ~ServiceReader()
    {
        if (manager != 0)
            PenLibraryDestroyPenManager(manager);
    }
    static void Samples(unsigned, const pen_sample_t*, unsigned count, unsigned, void* self)
    {
        static_cast<ServiceReader*>(self)->frames.Add(count);
    }
    FrameCount frames;
    unsigned manager = 0;
    size_t streaming = 0;
    bool ok = false;
};

// The device's reader opens a moment after the switch: frames until the
// first one comes through.
template <class Reader> bool WaitReading(Reader& reader, libevdev_uinput* u)
{
    for (int i = 0; i < 500; ++i) {
        const uint32_t before = reader.frames.load();
        Frame(u, i);
        std::this_thread::sleep_for(10ms);
        if (reader.frames.load() != before)
            return true;
    }
    return false;
}

void BM_ServiceLatency(benchmark::State& state)
{
    auto devices = Styluses(1);
    OrvexTest::Sandbox sandbox;
    ::setenv("ORVEX_TOV_KERNEL_PENS", "1", 1);
    OrvexTest::PenServiceHost host;
    ServiceReader reader(1);
    if (!reader.ok || !WaitReading(reader, devices[0])) {
        state.SkipWithError("the service does not stream the stylus");
        return;
    }
    auto start = std::chrono::steady_clock::now();
    int i = 600; // past the frames WaitReading wrote: an unchanged frame brings no sample
    SwitchesPerFrame switches(state);
    for (auto _ : state) {
        const uint32_t before = reader.frames.load();
        Frame(devices[0], i++);
        if (!reader.frames.WaitPast(before, 2s)) {
            state.SkipWithError(("frame " + std::to_string(i) + " never reached the manager").c_str());
            return;
        }
    }

    double latency
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    if (plainLatency > 0)
        state.counters["ratio"] = latency / plainLatency;
}

// The CPU of every thread of process `pid`, in seconds (the scheduler's
// nanoseconds on a CPU).
double ProcessCpu(pid_t pid)
{
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns)
            total += double(ns) / 1e9;
    }
    return total;
}

// The plain reader's thread alone, for the service's figure below.
double plainThreadCpu = 0;

void BM_PlainReaderThreadCpu4Pens200Hz(benchmark::State& state)
{
    auto devices = Styluses(4);
    PlainReader reader(devices);
    for (auto _ : state) {
        const double before = reader.Cpu();
        ReaderCpu(devices);
        plainThreadCpu = reader.Cpu() - before;
    }
    state.counters["cpu_s"] = plainThreadCpu;
}

// A plain reader in a process of its own, as the service is: the bench
// started again as `--plain-reader DEVNODE...`, which reads until stdin
// closes. Its CPU, every thread of it, while the styluses write.
int RunPlainReader(int count, char** devnodes)
{
    std::vector<int> fds;
    std::vector<libevdev*> devs;
    std::vector<pollfd> p;
    for (int i = 0; i < count; ++i) {
        const int fd = ::open(devnodes[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        libevdev* d = nullptr;
        if (fd < 0 || libevdev_new_from_fd(fd, &d) != 0)
            return 1;
        fds.push_back(fd);
        devs.push_back(d);
        p.push_back({ fd, POLLIN, 0 });
    }
    p.push_back({ STDIN_FILENO, POLLIN, 0 });
    uint64_t frames = 0;
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6)
        return 1;
    for (;;) {
        if (::poll(p.data(), p.size(), -1) <= 0)
            continue;
        if (p.back().revents != 0)
            break;
        for (size_t i = 0; i < devs.size(); ++i) {
            input_event ev {};
            while (libevdev_next_event(devs[i], LIBEVDEV_READ_FLAG_NORMAL, &ev) == LIBEVDEV_READ_STATUS_SUCCESS)
                if (ev.type == EV_SYN && ev.code == SYN_REPORT)
                    ++frames;
        }
    }
    return frames > 0 ? 0 : 1;
}

// The watcher in a process of its own, as the service hosts it: the bench
// started again as `--watcher COUNT`, streaming every bench stylus until
// stdin closes.
int RunWatcher(size_t count)
{
    WatcherReader reader(count);
    if (!reader.watcher || ::write(STDOUT_FILENO, "ready\n", 6) != 6)
        return 1;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    return reader.frames.load() > 0 ? 0 : 1;
}

// Starts `argv` with stdout on a pipe and waits for its first line; `in`
// is the write end of its stdin (closing it asks it to end).
pid_t Spawn(char** argv, int* in)
{
    int out[2];
    int input[2] = { -1, -1 };
    if (::pipe2(out, O_CLOEXEC) != 0 || (in != nullptr && ::pipe2(input, O_CLOEXEC) != 0))
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (in != nullptr)
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (in != nullptr) {
        ::close(input[0]);
        *in = input[1];
    }
    char ready[16] = {};
    [[maybe_unused]] const auto got = ::read(out[0], ready, sizeof ready - 1); // "ready"
    ::close(out[0]);
    return spawned ? pid : -1;
}

std::string self; // this program, for the readers in processes of their own

// The CPU of the bench started again with `mode` (a reader in a process of
// its own) while the four styluses write; below 0 when it failed.
double SelfProcessCpu(
    benchmark::State& state, const std::vector<libevdev_uinput*>& devices, std::vector<std::string> args)
{
    args.insert(args.begin(), self);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int in = -1;
    const pid_t pid = Spawn(argv.data(), &in);
    if (pid < 0) {
        state.SkipWithError(("cannot start " + args[1]).c_str());
        return -1;
    }
    double cpu = 0;
    for (auto _ : state) {
        const double before = ProcessCpu(pid);
        ReaderCpu(devices);
        cpu = ProcessCpu(pid) - before;
    }
    ::close(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError((args[1] + " read nothing").c_str());
        return -1;
    }
    state.counters["cpu_s"] = cpu;
    return cpu;
}

double plainProcessCpu = 0;

void BM_PlainReaderProcessCpu4Pens200Hz(benchmark::State& state)
{
    auto devices = Styluses(4);
    std::vector<std::string> args { "--plain-reader" };
    for (libevdev_uinput* u : devices)
        args.push_back(libevdev_uinput_get_devnode(u));
    plainProcessCpu = SelfProcessCpu(state, devices, args);
}

void BM_WatcherProcessCpu4Pens200Hz(benchmark::State& state)
{
    auto devices = Styluses(4);
    const double cpu = SelfProcessCpu(state, devices, { "--watcher", "4" });
    if (cpu > 0 && plainProcessCpu > 0)
        state.counters["process_ratio"] = cpu / plainProcessCpu;
}

void BM_ServiceCpu4Pens200Hz(benchmark::State& state)
{
#ifdef ORVEX_TOV_SERVICE_HOST
    auto devices = Styluses(4);
    OrvexTest::Sandbox sandbox;
    ::setenv("ORVEX_TOV_KERNEL_PENS", "1", 1);
    char* argv[] = { const_cast<char*>(ORVEX_TOV_SERVICE_HOST), nullptr };
    const pid_t pid = Spawn(argv, nullptr);
    if (pid < 0) {
        state.SkipWithError("cannot start the service host");
        return;
    }
    double cpu = 0;
    {
        ServiceReader reader(4);
        bool reading = reader.ok;
        for (libevdev_uinput* u : devices)
            reading = reading && WaitReading(reader, u);
        if (!reading) {
            state.SkipWithError("the service does not stream the styluses");
        } else {
            for (auto _ : state) {
                const double before = ProcessCpu(pid);
                ReaderCpu(devices);
                cpu = ProcessCpu(pid) - before;
            }
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    state.counters["cpu_s"] = cpu;
    if (plainThreadCpu > 0)
        state.counters["ratio"] = cpu / plainThreadCpu;
    if (plainProcessCpu > 0)
        state.counters["process_ratio"] = cpu / plainProcessCpu;
#else
    state.SkipWithError("built without the service host");
#endif
}

BENCHMARK(BM_PlainReaderLatency)->Iterations(2000);
BENCHMARK(BM_WatcherLatency)->Iterations(2000);
BENCHMARK(BM_PlainReaderCpu4Pens200Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatcherCpu4Pens200Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceLatency)->Iterations(2000);
BENCHMARK(BM_PlainReaderThreadCpu4Pens200Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReaderProcessCpu4Pens200Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatcherProcessCpu4Pens200Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceCpu4Pens200Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--plain-reader")
        return RunPlainReader(argc - 2, argv + 2);
    if (argc > 2 && std::string(argv[1]) == "--watcher")
        return RunWatcher(std::stoul(argv[2]));
    self = argv[0];
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
