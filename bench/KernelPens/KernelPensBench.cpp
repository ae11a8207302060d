// Kernel pens against a plain libevdev reader of the same uinput styluses,
// side by side in one run inside the VM: the latency of one frame from the
// device's write to the reader, and the CPU of reading four styluses at 200
// reports/s. The figures "ratio" are the watcher's over the plain reader's.
#include "KernelPens/KernelPens.h"

#include <benchmark/benchmark.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
    std::atomic<uint64_t> frames { 0 };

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
                        frames.fetch_add(1, std::memory_order_release);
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
            frames.fetch_add(batch.size(), std::memory_order_release);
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
    std::atomic<uint64_t> frames { 0 };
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

template <class Reader> void Latency(benchmark::State& state, Reader& reader, libevdev_uinput* u)
{
    int i = 0;
    for (auto _ : state) {
        uint64_t before = reader.frames.load(std::memory_order_acquire);
        Frame(u, i++);
        while (reader.frames.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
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
template <class Reader> double ReaderCpu(Reader& reader, const std::vector<libevdev_uinput*>& devices)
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
    (void)reader;
    return cpu() - before - writerCpu;
}

double plainCpu = 0;

void BM_PlainReaderCpu4Pens200Hz(benchmark::State& state)
{
    auto devices = Styluses(4);
    PlainReader reader(devices);
    for (auto _ : state)
        plainCpu = ReaderCpu(reader, devices);
    state.counters["cpu_s"] = plainCpu;
}

void BM_WatcherCpu4Pens200Hz(benchmark::State& state)
{
    auto devices = Styluses(4);
    WatcherReader reader(4);
    double cpu = 0;
    for (auto _ : state)
        cpu = ReaderCpu(reader, devices);
    state.counters["cpu_s"] = cpu;
    if (plainCpu > 0)
        state.counters["ratio"] = cpu / plainCpu;
}

BENCHMARK(BM_PlainReaderLatency)->Iterations(2000);
BENCHMARK(BM_WatcherLatency)->Iterations(2000);
BENCHMARK(BM_PlainReaderCpu4Pens200Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatcherCpu4Pens200Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
