// Another client's wait while pens stream into the HID driver: a victim
// manager's Sync round trip (raw socket, request to reply) at its 99th
// percentile while 8 pens stream 1,000 samples a second each into the
// driver, against the victim alone, measured in alternating blocks of one
// run (ratio; aim <= 1.5x). Where /dev/uinput exists (run it in the VM:
// tests/support/run-in-vm) the driver is the real one, one uinput stylus per
// pen; elsewhere the driver's writer writes to a pipe instead, one write(2)
// a frame as to uinput (`uinput` says which). Beside it, the same while the
// mapping also turns between portrait and landscape every 100 ms, so that
// the driver makes every stylus anew (`remap_ratio`). The pens are root's,
// the machine's, which always drive a stylus, and root sets the mapping: no
// logind is needed.
#include "OrvexHID/Driver.h"
#include "OrvexHID/EventFrameWriter.h"
#include "OrvexHID/StylusWriter.h"

#include "Frame.h"
#include "OrvexTOVAPI.h"
#include "PenSamples.h"
#include "PenServiceHost.h"
#include "Protocol.h"
#include "Sandbox.h"
#include "StreamingPens.h"
#include "TovService.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace Wire = OrvexTOV::Wire;

constexpr int Pens = 8;
constexpr int SamplesPerTick = 10; // every 10 ms: 1,000 samples a second per pen
constexpr int Blocks = 6; // of each kind, alternating
constexpr int SyncsPerBlock = 300;

pen_sample_t Sample(uint64_t k)
{
    pen_sample_t s {};
    s.T = k * 1000;
    s.page = 1;
    s.X = int32_t(100 + (k * 7) % 20000);
    s.Y = int32_t(100 + (k * 13) % 29000);
    s.S = (k / 50) % 2;
    s.F = s.S ? uint16_t(900 + k % 300) : 0;
    s.proximity = 1;
    return s;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(at), values.end());
    return values[at];
}

// Where no uinput exists: the driver's writer per pen, its frames to a pipe
// that a thread drains.
class PipeDriver final : public PenSampleSink {
public:
    PipeDriver()
    {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            fds_[0] = fds_[1] = -1;
        frames_ = std::make_unique<OrvexHID::EventFrameWriter>(fds_[1]);
        drain_ = std::thread([fd = fds_[0]] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) { }
        });
    }
    ~PipeDriver() override
    {
        ::close(fds_[1]);
        drain_.join();
        ::close(fds_[0]);
    }
    void StreamStarted(const std::string& serial, const std::string&, uid_t) override
    {
        std::lock_guard lock(mutex_);
        writers_.insert_or_assign(serial, OrvexHID::StylusWriter());
    }
    void Samples(const std::string& serial, const pen_sample_t* samples, size_t count) override
    {
        std::lock_guard lock(mutex_);
        const auto found = writers_.find(serial);
        if (found == writers_.end())
            return;
        for (size_t i = 0; i < count; ++i)
            found->second.Write(samples[i], *frames_);
    }
    void StreamStopped(const std::string& serial) override
    {
        std::lock_guard lock(mutex_);
        writers_.erase(serial);
    }

private:
    int fds_[2];
    std::unique_ptr<OrvexHID::EventFrameWriter> frames_;
    std::thread drain_;
    std::mutex mutex_;
    std::map<std::string, OrvexHID::StylusWriter> writers_;
};

// The victim: a manager greeted on a raw socket, timing its Syncs.
class Victim {
public:
    explicit Victim(const std::string& socket)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        Wire::Writer hello;
        hello.U8(static_cast<uint8_t>(Wire::Role::Manager)).Text("victim");
        ok_ = ok_ && Ask(Wire::Op::Hello, hello.TakeFields());
    }
    ~Victim() { ::close(fd_); }
    bool Ok() const { return ok_; }
    // One Sync's round trip in nanoseconds; < 0 when the connection broke.
    double Sync()
    {
        const auto start = Clock::now();
        if (!Ask(Wire::Op::Sync, {}))
            return -1;
        return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }

private:
    bool Ask(Wire::Op op, std::string fields)
    {
        Wire::Writer writer(Wire::Kind::Request, static_cast<uint16_t>(op), ++id_);
        writer.Raw(fields);
        const std::string frame = writer.Finish();
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            return false;
        char buffer[4096];
        for (;;) {
            while (auto message = decoder_.Next())
                if (message->kind == Wire::Kind::Reply && message->id == id_)
                    return true;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            decoder_.Feed(buffer, size_t(n));
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    uint32_t id_ = 0;
    Wire::FrameDecoder decoder_;
};

void VictimSyncWhileEightPensStreamIntoTheDriver(benchmark::State& state)
{
    for (auto _ : state) {
        OrvexTest::Sandbox sandbox;
        OrvexTest::PenServiceHost host;
        std::shared_ptr<OrvexHID::Driver> driver = OrvexHID::Driver::Create();
        std::shared_ptr<PenSampleSink> sink = driver;
        if (driver)
            driver->Start();
        else
            sink = std::make_shared<PipeDriver>();
        host.Service().SetSampleSink(sink);

        unsigned int manager = 0;
        PenLibraryCreatePenManager(&manager);
        PenLibraryInitPenManager(manager);
        OrvexPenEmulatorHandle emulator = 0;
        OrvexPenEmulatorCreate("bench", &emulator);
        const std::vector<OrvexPenEmulatorPenHandle> pens
            = BenchPens::StreamingPens(emulator, manager, Pens, "VICTIM-");

        std::atomic<bool> streaming { false }, remapping { false }, done { false };
        std::atomic<uint64_t> sent { 0 };
        std::thread streamer([&] {
            uint64_t k = 0;
            unsigned tick = 0;
            auto next = Clock::now();
            while (!done) {
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
                if (!streaming)
                    continue;
                if (remapping && ++tick % 10 == 0) {
                    pen_library_mapping_t mapping {};
                    mapping.area_width = PEN_SAMPLE_PAGE_WIDTH;
                    mapping.area_height = PEN_SAMPLE_PAGE_HEIGHT;
                    mapping.rotation = (tick / 10) % 2 == 0 ? 90 : 0;
                    mapping.pressure_curve[2] = mapping.pressure_curve[3] = 100;
                    PenLibrarySetMapping(manager, &mapping);
                }
                std::vector<pen_sample_t> batch;
                for (int i = 0; i < SamplesPerTick; ++i)
                    batch.push_back(Sample(k + uint64_t(i)));
                k += SamplesPerTick;
                for (auto pen : pens)
                    if (OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()) == 0)
                        sent += SamplesPerTick;
            }
        });

        Victim victim(sandbox.Under("/var/run/orvex/tov.sock").string());
        if (!victim.Ok()) {
            done = true;
            streamer.join();
            state.SkipWithError("the victim cannot greet");
            break;
        }
        std::vector<double> alone, loaded, remapped;
        Clock::duration streamedFor {};
        for (int block = 0; block < 3 * Blocks; ++block) {
            const bool load = block % 3 != 0, remap = block % 3 == 2;
            const auto blockStart = Clock::now();
            remapping = remap;
            streaming = load;
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the load settles
            for (int i = 0; i < SyncsPerBlock; ++i) {
                const double ns = victim.Sync();
                if (ns >= 0)
                    (remap ? remapped : load ? loaded : alone).push_back(ns);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            if (load)
                streamedFor += Clock::now() - blockStart;
        }
        streaming = false;
        done = true;
        streamer.join();
        const double p99Alone = Percentile(alone, 0.99), p99Loaded = Percentile(loaded, 0.99);
        state.counters["uinput"] = driver ? 1 : 0;
        state.counters["victim_alone_p99_us"] = p99Alone / 1000;
        state.counters["victim_loaded_p99_us"] = p99Loaded / 1000;
        state.counters["victim_alone_p50_us"] = Percentile(alone, 0.5) / 1000;
        state.counters["victim_loaded_p50_us"] = Percentile(loaded, 0.5) / 1000;
        state.counters["ratio"] = p99Alone > 0 ? p99Loaded / p99Alone : 0;
        state.counters["victim_remapped_p99_us"] = Percentile(remapped, 0.99) / 1000;
        state.counters["remap_ratio"] = p99Alone > 0 ? Percentile(remapped, 0.99) / p99Alone : 0;
        state.counters["samples_per_second_sent"]
            = double(sent.load()) / std::max(1e-9, std::chrono::duration<double>(streamedFor).count());
        OrvexPenEmulatorRelease(emulator);
        PenLibraryDestroyPenManager(manager);
        if (driver)
            driver->Stop();
    }
}
BENCHMARK(VictimSyncWhileEightPensStreamIntoTheDriver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
