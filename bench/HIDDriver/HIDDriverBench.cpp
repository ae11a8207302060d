// The HID driver's cost, two figures from one run:
//   (a) one sample from the emulator's call (OrvexPenEmulatorPenSendSamples)
//       to its SYN_REPORT written to the device, through the pen service
//       hosted here and the driver's writer, against a raw one-way Unix
//       socket hop of a frame of the sample's size measured in the same run
//       (medians, ratio; aim <= 2x), with the pen service's part (up to the
//       driver's sink) and the driver's part (to the SYN_REPORT) beside it. Hosts without /dev/uinput (containers,
//       CI) cannot make the device: the driver's frame writer writes to a
//       pipe instead, one write(2) a frame as it writes to uinput;
//   (b) the real daemon (as root, in a scratch root with a private bus)
//       while 4 pens stream 240 samples/s each (60 batches of 4 a second) for
//       ORVEX_BENCH_STREAM_SECONDS (default 60): its CPU as a share of one
//       core (aim <= 1 %). Without /dev/uinput the daemon runs without its
//       HID driver, so the driver's share is measured beside it: the writer's
//       CPU for the same samples into a pipe, and the sum of both.
#include "OrvexHID/EventFrameWriter.h"
#include "OrvexHID/StylusWriter.h"

#include "LogindMock.h"
#include "OrvexTOVAPI.h"
#include "PenSamples.h"
#include "PenServiceHost.h"
#include "PrivateBus.h"
#include "Process.h"
#include "Sandbox.h"
#include "StreamingPens.h"
#include "TovService.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace Wire = OrvexTOV::Wire;
using BenchPens::StreamingPens;

// The emulator's request for one sample: prefix 4, header 8, pen 4, count 4, the sample.
constexpr size_t RequestOverhead = 20;
constexpr int Rounds = 5000;

pen_sample_t Sample(uint64_t k)
{
    pen_sample_t s {};
    s.T = k * 4167;
    s.page = 1;
    s.X = int32_t(100 + (k * 7) % 20000);
    s.Y = int32_t(100 + (k * 13) % 29000);
    s.S = (k / 50) % 2;
    s.F = s.S ? uint16_t(900 + k % 300) : 0;
    s.OTx = int8_t(k % 40);
    s.proximity = 1;
    return s;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The stand-in for a uinput device: a pipe that the driver's frame writer
// writes to (one write(2) per frame, as to uinput); a thread drains it.
class PipeDevice final : public OrvexHID::EventSink {
public:
    PipeDevice()
    {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            fds_[0] = fds_[1] = -1;
        frames_ = std::make_unique<OrvexHID::EventFrameWriter>(fds_[1]);
        drain_ = std::thread([fd = fds_[0]] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) { }
        });
    }
    ~PipeDevice() override
    {
        ::close(fds_[1]);
        drain_.join();
        ::close(fds_[0]);
    }
    void WriteRaw(const char* bytes, size_t size) { [[maybe_unused]] const ssize_t n = ::write(fds_[1], bytes, size); }
    void Write(uint16_t type, uint16_t code, int32_t value) override
    {
        frames_->Write(type, code, value);
        if (type == EV_SYN && code == SYN_REPORT)
            lastReport.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    std::atomic<Clock::rep> lastReport { 0 };

private:
    int fds_[2];
    std::unique_ptr<OrvexHID::EventFrameWriter> frames_;
    std::thread drain_;
};

// The driver's part in the pen service's sink: a writer per streaming pen,
// under one lock, its events to the stand-in device.
class PipeDriver final : public PenSampleSink {
public:
    void StreamStarted(const std::string& serial, const std::string&, uid_t) override
    {
        std::lock_guard lock(mutex_);
        writers_.insert_or_assign(serial, OrvexHID::StylusWriter());
    }
    void Samples(const std::string& serial, const pen_sample_t* samples, size_t count) override
    {
        entered.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        std::lock_guard lock(mutex_);
        const auto found = writers_.find(serial);
        if (found == writers_.end())
            return;
        for (size_t i = 0; i < count; ++i)
            found->second.Write(samples[i], device);
    }
    void StreamStopped(const std::string& serial) override
    {
        std::lock_guard lock(mutex_);
        const auto found = writers_.find(serial);
        if (found != writers_.end()) {
            found->second.ProximityOut(device);
            writers_.erase(found);
        }
    }
    PipeDevice device;
    std::atomic<Clock::rep> entered { 0 };

private:
    std::mutex mutex_;
    std::map<std::string, OrvexHID::StylusWriter> writers_;
};

// A manager that switches a pen's streaming on; it does not subscribe for
// samples: the stylus alone is measured.
unsigned int Manager()
{
    unsigned int manager = 0;
    PenLibraryCreatePenManager(&manager);
    PenLibraryInitPenManager(manager);
    return manager;
}

// (a) The baseline: a frame of the request's size written to a socketpair,
// the time from before the write to the reading thread's return from read.
// The floor of the driver's way: `deviceWrite` > 0 makes the reading thread
// also write a frame of that many bytes to a drained pipe after each read, as
// the service's loop hands a sample to the driver, which writes its frame to
// the device; the time is then taken after that write.
std::vector<double> RawOneWayHops(size_t size, int rounds, size_t deviceWrite = 0)
{
    std::optional<PipeDevice> device;
    if (deviceWrite > 0)
        device.emplace();
    const std::string events(deviceWrite, 'e');
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::atomic<Clock::rep> received { 0 };
    std::atomic<int> count { 0 };
    std::thread reader([&, fd = fds[1]] {
        std::vector<char> buffer(size);
        for (;;) {
            size_t got = 0;
            while (got < size) {
                const ssize_t n = ::read(fd, buffer.data() + got, size - got);
                if (n <= 0)
                    return;
                got += size_t(n);
            }
            if (device)
                device->WriteRaw(events.data(), events.size());
            received.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
            count.fetch_add(1, std::memory_order_acq_rel);
        }
    });
    const std::string frame(size, 's');
    std::vector<double> hops;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        [[maybe_unused]] const auto n = ::write(fds[0], frame.data(), frame.size());
        while (count.load(std::memory_order_acquire) <= i)
            std::this_thread::yield();
        hops.push_back(double(received.load(std::memory_order_acquire) - start.time_since_epoch().count()));
    }
    ::shutdown(fds[0], SHUT_RDWR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return hops;
}

void SampleToSynReportVsRawOneWayHop(benchmark::State& state)
{
    for (auto _ : state) {
        OrvexTest::Sandbox sandbox;
        OrvexTest::PrivateBus bus;
        OrvexTest::LogindMock logind;
        logind.AddSession("c1", ::geteuid(), true); // the user at the machine: the pens get a stylus
        OrvexTest::PenServiceHost host(TovServiceSettings::Defaults());
        auto driver = std::make_shared<PipeDriver>();
        host.Service().SetSampleSink(driver);
        const unsigned int manager = Manager();
        OrvexPenEmulatorHandle emulator = 0;
        OrvexPenEmulatorCreate("bench", &emulator);
        const auto pens = StreamingPens(emulator, manager, 1, "HOP-");

        // Until the pen has its stylus (the service has logind's answer).
        uint64_t k = 0;
        for (int i = 0; i < 500 && driver->device.lastReport.load() == 0; ++i) {
            const pen_sample_t sample = Sample(k++);
            OrvexPenEmulatorPenSendSamples(pens[0], &sample, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (driver->device.lastReport.load() == 0) {
            state.SkipWithError("the pen got no stylus");
            break;
        }
        const std::vector<double> raw = RawOneWayHops(RequestOverhead + Wire::SampleSize, Rounds);
        // A sample's frame: up to 9 events and its SYN_REPORT.
        const std::vector<double> floor
            = RawOneWayHops(RequestOverhead + Wire::SampleSize, Rounds, 10 * sizeof(input_event));
        std::vector<double> hops, toSink, inDriver;
        for (int i = 0; i < Rounds; ++i) {
            const pen_sample_t sample = Sample(k++);
            const auto before = driver->device.lastReport.load(std::memory_order_acquire);
            const auto start = Clock::now();
            if (OrvexPenEmulatorPenSendSamples(pens[0], &sample, 1) != 0) {
                state.SkipWithError(OrvexPenEmulatorGetLastErrorDetails());
                break;
            }
            // The call returns once the service has taken the batch; the
            // device's events follow on the service's thread of the streams.
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (driver->device.lastReport.load(std::memory_order_acquire) == before && Clock::now() < deadline)
                std::this_thread::yield();
            hops.push_back(
                double(driver->device.lastReport.load(std::memory_order_acquire) - start.time_since_epoch().count()));
            const auto entered = driver->entered.load(std::memory_order_acquire);
            toSink.push_back(double(entered - start.time_since_epoch().count()));
            inDriver.push_back(double(driver->device.lastReport.load(std::memory_order_acquire) - entered));
        }
        const double figure = Median(hops), baseline = Median(raw);
        state.counters["sample_to_syn_report_ns"] = figure;
        state.counters["raw_hop_ns"] = baseline;
        // The floor of a hop and a device write, and the way over it.
        state.counters["raw_hop_and_write_ns"] = Median(floor);
        state.counters["ratio_to_floor"] = figure / Median(floor);
        // Where the time goes: the pen service's part (the call, the request's
        // way through the service to its sample sink) and the driver's (the
        // writer and the frame's write).
        state.counters["service_part_ns"] = Median(toSink);
        state.counters["driver_part_ns"] = Median(inDriver);
        state.counters["ratio"] = figure / baseline;
        OrvexPenEmulatorRelease(emulator);
        PenLibraryDestroyPenManager(manager);
    }
}
BENCHMARK(SampleToSynReportVsRawOneWayHop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::chrono::seconds StreamSeconds()
{
    const char* text = std::getenv("ORVEX_BENCH_STREAM_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// User and system time of `pid` in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty())
        return 0;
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

double ThreadCpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 4 pens at 240 samples/s: 60 batches of 4 a second each, paced.
uint64_t Stream(const std::vector<OrvexPenEmulatorPenHandle>& pens, std::chrono::seconds duration)
{
    constexpr int PerSecond = 60, PerBatch = 4;
    uint64_t sent = 0, k = 0;
    const auto start = Clock::now();
    const long ticks = long(duration.count()) * PerSecond;
    for (long tick = 0; tick < ticks; ++tick) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(tick * 1000000 / PerSecond));
        for (auto pen : pens) {
            std::vector<pen_sample_t> batch;
            for (int i = 0; i < PerBatch; ++i)
                batch.push_back(Sample(k + uint64_t(i)));
            if (OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()) == 0)
                sent += PerBatch;
        }
        k += PerBatch;
    }
    return sent;
}

void FourPensStreamingDaemonCpu(benchmark::State& state)
{
    for (auto _ : state) {
        if (::geteuid() != 0) {
            state.SkipWithError("needs root: the daemon runs only as root");
            break;
        }
        const bool uinput = ::access("/dev/uinput", W_OK) == 0;
        OrvexTest::Sandbox sandbox;
        OrvexTest::PrivateBus bus;
        OrvexTest::ProcessOptions options;
        options.env["XDG_DATA_DIRS"] = std::nullopt;
        options.env["NOTIFY_SOCKET"] = std::nullopt;
        options.timeout = StreamSeconds() + std::chrono::seconds(120);
        OrvexTest::Background daemon({ ORVEX_BIN_DIR "/orvexkelvod" }, options);
        const std::string socket = sandbox.Under("/var/run/orvex/tov.sock").string();
        for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const unsigned int manager = Manager();
        OrvexPenEmulatorHandle emulator = 0;
        OrvexPenEmulatorCreate("bench", &emulator);
        const auto pens = StreamingPens(emulator, manager, 4, "CPU-");
        std::this_thread::sleep_for(std::chrono::seconds(6)); // the daemon's first client check is done

        const double before = CpuSeconds(daemon.Pid());
        const auto start = Clock::now();
        const uint64_t sent = Stream(pens, StreamSeconds());
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds(daemon.Pid()) - before;

        // The driver's share where the daemon could not make devices: the
        // writer's CPU for the same samples, one pen's writer each, into a pipe
        // (the draining thread's reads not counted, as the kernel's reading of
        // uinput is not the daemon's).
        double writer = 0;
        if (!uinput) {
            PipeDevice device;
            std::vector<OrvexHID::StylusWriter> writers(pens.size());
            const double writerBefore = ThreadCpuSeconds();
            for (uint64_t k = 0; k < sent / pens.size(); ++k)
                for (auto& w : writers)
                    w.Write(Sample(k), device);
            writer = ThreadCpuSeconds() - writerBefore;
        }
        state.counters["seconds"] = wall;
        state.counters["samples_sent"] = double(sent);
        state.counters["daemon_cpu_percent_of_a_core"] = 100.0 * cpu / wall;
        state.counters["uinput"] = uinput ? 1 : 0;
        state.counters["writer_to_pipe_cpu_percent"] = 100.0 * writer / wall;
        state.counters["daemon_and_writer_cpu_percent"] = 100.0 * (cpu + writer) / wall;
        OrvexPenEmulatorRelease(emulator);
        PenLibraryDestroyPenManager(manager);
        daemon.Signal(SIGTERM);
        daemon.Wait(std::chrono::seconds(10));
    }
}
BENCHMARK(FourPensStreamingDaemonCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
