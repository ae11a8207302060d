// Thumbnail: orvex-ink-thumbnailer on a page of 50,000 samples at 256 px, as
// a file manager runs it (a whole process), against rsvg-convert rendering
// the same strokes, exported by tov_ink as SVG, at the same size; the two
// interleaved, the ratio of their medians reported.
// MillionPointThumbnail: the thumbnailer at 256 px on a page of 10^6 samples
// (2,000 strokes of 500), against rsvg-convert drawing the same strokes
// written as plain SVG polylines, at the same size, interleaved.
// Recording: 4 pens streaming 240 samples/s each into the ink recorder in
// real time (batches as the pen library delivers them); the process's CPU
// time over the wall time, in percent of one core.
// RouterRecording: the same 4 pens sent by an emulator through the pen
// service (hosted in a process of its own) to the ink router (likewise, as
// the agent hosts it); each process's CPU time in percent of one core.
// SaveOfOneStroke: the bytes the save of one 100-point stroke writes into a
// page of 1 MB and of 60 MB, against that stroke's own trace text.
// RouterMemory: the ink router's private memory after an hour's worth of
// strokes from 8 pens at 240 Hz, sent through the pen service as fast as it
// takes them, against the same router after the first minute's worth.
#include "InkRecorder.h"
#include "InkShelf.h"
#include "OrvexTOVAPI.h"
#include "Process.h"
#include "OrvexInk/Ink.h"
#include "Sandbox.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

OrvexTest::Sandbox& Scratch()
{
    static OrvexTest::Sandbox sandbox(false);
    return sandbox;
}

// Handwriting-like scribbles: 250 strokes of 200 samples over the page.
OrvexInk::Document Page()
{
    OrvexInk::Document document;
    document.page = 1;
    uint64_t t = 1000000;
    for (int stroke = 0; stroke < 250; ++stroke) {
        OrvexInk::Stroke s;
        const double x0 = 1500 + (stroke % 10) * 1800, y0 = 2000 + (stroke / 10) * 1050;
        for (int i = 0; i < 200; ++i) {
            pen_sample_t p {};
            const double a = i / 200.0 * 6.283 * 3;
            p.X = static_cast<int32_t>(x0 + i * 7 + 300 * std::sin(a));
            p.Y = static_cast<int32_t>(y0 + 350 * std::cos(a * 1.3));
            p.F = static_cast<uint16_t>(800 + 3000 * std::fabs(std::sin(a / 2)));
            p.T = t += 4167;
            p.S = 1;
            p.proximity = 1;
            s.samples.push_back(p);
        }
        document.strokes.push_back(std::move(s));
    }
    return document;
}

double Run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Thumbnail(benchmark::State& state)
{
    const fs::path inkml = Scratch().Root() / "page.inkml", svg = Scratch().Root() / "page.svg";
    Scratch().WriteFile(inkml, OrvexInk::Write(Page()));
    const std::string bin = ORVEX_BIN_DIR;
    if (Run({ bin + "/tov_ink", "render", inkml.string(), svg.string(), "--size", "256" }) < 0) {
        state.SkipWithError("tov_ink render failed");
        return;
    }
    const std::string rsvg = "/usr/bin/rsvg-convert";
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        const double a = Run(
            { bin + "/orvex-ink-thumbnailer", "-s", "256", inkml.string(), (Scratch().Root() / "ours.png").string() });
        // The page at 256 px high keeps its aspect: 181 x 256.
        const double b
            = Run({ rsvg, "-w", "181", "-h", "256", "-o", (Scratch().Root() / "theirs.png").string(), svg.string() });
        if (a < 0 || b < 0) {
            state.SkipWithError("a renderer failed (is librsvg2-bin installed?)");
            return;
        }
        ours.push_back(a);
        theirs.push_back(b);
        state.SetIterationTime(a);
    }
    state.counters["thumbnailer_ms"] = Median(ours) * 1000;
    state.counters["rsvg_convert_ms"] = Median(theirs) * 1000;
    state.counters["ratio_to_rsvg_convert"] = Median(ours) / Median(theirs);
}
BENCHMARK(Thumbnail)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// 2,000 strokes of 500 samples, handwriting-sized, over the whole page.
OrvexInk::Document MillionPointPage()
{
    OrvexInk::Document document;
    document.page = 1;
    uint64_t t = 1000000;
    for (int stroke = 0; stroke < 2000; ++stroke) {
        OrvexInk::Stroke s;
        const double x0 = 1000 + (stroke % 40) * 480, y0 = 1000 + (stroke / 40) * 550;
        for (int i = 0; i < 500; ++i) {
            pen_sample_t p {};
            const double a = i / 500.0 * 6.283 * 4;
            p.X = static_cast<int32_t>(x0 + i * 0.8 + 150 * std::sin(a));
            p.Y = static_cast<int32_t>(y0 + 200 * std::cos(a * 1.3));
            p.F = static_cast<uint16_t>(800 + 3000 * std::fabs(std::sin(a / 2)));
            p.T = t += 4167;
            p.S = 1;
            p.proximity = 1;
            s.samples.push_back(p);
        }
        document.strokes.push_back(std::move(s));
    }
    return document;
}

// The strokes as the plainest SVG: one polyline each, in page units.
std::string Polylines(const OrvexInk::Document& document)
{
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"181\" height=\"256\" viewBox=\"0 0 "
        + std::to_string(PEN_SAMPLE_PAGE_WIDTH) + " " + std::to_string(PEN_SAMPLE_PAGE_HEIGHT)
        + "\"><rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (const OrvexInk::Stroke& stroke : document.strokes) {
        svg += "<polyline fill=\"none\" stroke=\"#1a235c\" stroke-width=\"60\" stroke-linecap=\"round\" "
               "stroke-linejoin=\"round\" points=\"";
        for (const pen_sample_t& p : stroke.samples)
            svg += std::to_string(p.X) + "," + std::to_string(p.Y) + " ";
        svg += "\"/>\n";
    }
    return svg + "</svg>\n";
}

void MillionPointThumbnail(benchmark::State& state)
{
    const fs::path inkml = Scratch().Root() / "million.inkml", svg = Scratch().Root() / "million.svg";
    const OrvexInk::Document document = MillionPointPage();
    Scratch().WriteFile(inkml, OrvexInk::Write(document));
    Scratch().WriteFile(svg, Polylines(document));
    const std::string bin = ORVEX_BIN_DIR;
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        const double a = Run({ bin + "/orvex-ink-thumbnailer", "-s", "256", inkml.string(),
            (Scratch().Root() / "million-ours.png").string() });
        const double b = Run({ "/usr/bin/rsvg-convert", "-w", "181", "-h", "256", "-o",
            (Scratch().Root() / "million-theirs.png").string(), svg.string() });
        if (a < 0 || b < 0) {
            state.SkipWithError("a renderer failed (is librsvg2-bin installed?)");
            return;
        }
        ours.push_back(a);
        theirs.push_back(b);
        state.SetIterationTime(a);
    }
    state.counters["inkml_mb"] = double(fs::file_size(inkml)) / 1e6;
    state.counters["thumbnailer_ms"] = Median(ours) * 1000;
    state.counters["rsvg_convert_ms"] = Median(theirs) * 1000;
    state.counters["ratio_to_rsvg_convert"] = Median(ours) / Median(theirs);
}
BENCHMARK(MillionPointThumbnail)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double CpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Recording(benchmark::State& state)
{
    constexpr int Pens = 4, Rate = 240, BatchesPerSecond = 30;
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        OrvexTest::Sandbox sandbox(false);
        OrvexInkRouter::InkRecorder recorder(sandbox.Root());
        recorder.Start();
        const double cpu0 = CpuSeconds();
        const auto start = Clock::now();
        uint64_t n = 0;
        std::vector<pen_sample_t> batch(Rate / BatchesPerSecond);
        for (auto next = start; Clock::now() - start < seconds;
             next += std::chrono::milliseconds(1000 / BatchesPerSecond)) {
            for (int pen = 0; pen < Pens; ++pen) {
                for (pen_sample_t& s : batch) {
                    ++n;
                    s = {};
                    s.T = n * 4167;
                    s.X = static_cast<int32_t>(1000 + n % 19000);
                    s.Y = static_cast<int32_t>(1000 + (n / 7) % 27000);
                    s.F = 2000;
                    // a stroke of a second, then a quarter of a second in the air
                    s.S = (n / Pens) % 300 < 240;
                    s.proximity = 1;
                    s.page = 1;
                }
                recorder.OnSamples("PEN-" + std::to_string(pen), batch.data(), batch.size());
            }
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds() - cpu0;
        recorder.Stop();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_one_core"] = cpu / wall * 100;
    }
}
BENCHMARK(Recording)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Bytes this thread has handed to write calls so far.
uint64_t WrittenByThisThread()
{
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:")
            return value;
    }
    return 0;
}

// A stroke of `n` points as a pen writes it, its clock a long day's (16 digits).
OrvexInk::Stroke PenStroke(int n, uint64_t& clock)
{
    OrvexInk::Stroke stroke;
    for (int i = 0; i < n; ++i) {
        pen_sample_t p {};
        p.T = clock += 4167;
        p.X = 5000 + i * 13;
        p.Y = 6000 + static_cast<int32_t>(400 * std::sin(i / 9.0));
        p.F = static_cast<uint16_t>(900 + i * 20);
        p.OTx = 12;
        p.OTy = -8;
        p.S = 1;
        p.proximity = 1;
        p.page = 1;
        stroke.samples.push_back(p);
    }
    return stroke;
}

void SaveOfOneStroke(benchmark::State& state)
{
    const size_t pageBytes = static_cast<size_t>(state.range(0)) << 20;
    OrvexTest::Sandbox sandbox(false);
    const std::string day = "2026-12-17";
    const fs::path doc = sandbox.Root() / "PEN-1" / OrvexInkRouter::DocumentName(day, 1, 1);
    fs::create_directories(doc.parent_path());
    uint64_t clock = 1734400000000000ull;
    {
        // The page as the router leaves it: its header, strokes, its end tag.
        OrvexInk::Document head;
        head.page = 1;
        head.pen = "PEN-1";
        std::ofstream out(doc, std::ios::binary);
        const std::string header = OrvexInk::WriteHeader(head);
        out << header;
        size_t size = header.size();
        while (size < pageBytes) {
            const std::string trace = OrvexInk::WriteTrace(PenStroke(200, clock));
            out << trace;
            size += trace.size();
        }
        out << OrvexInk::Footer();
    }
    OrvexInkRouter::InkShelf shelf(sandbox.Root());
    // The first save after a start reads the page once, to check that the
    // router wrote it; it is reported on its own.
    const auto opening = Clock::now();
    shelf.Add("PEN-1", 1, day, PenStroke(100, clock));
    shelf.Save();
    state.counters["first_save_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
    uint64_t written = 0, traced = 0, saves = 0;
    for (auto _ : state) {
        const OrvexInk::Stroke stroke = PenStroke(100, clock);
        traced += OrvexInk::WriteTrace(stroke).size();
        const auto start = Clock::now();
        const uint64_t before = WrittenByThisThread();
        shelf.Add("PEN-1", 1, day, stroke);
        shelf.Save();
        written += WrittenByThisThread() - before;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ++saves;
    }
    if (fs::exists(doc.parent_path() / OrvexInkRouter::DocumentName(day, 1, 2)))
        state.SkipWithError("the page went on in a next document: it was full");
    state.counters["page_mb"] = double(fs::file_size(doc)) / (1 << 20);
    state.counters["bytes_written_per_save"] = double(written) / double(saves);
    state.counters["trace_bytes_per_stroke"] = double(traced) / double(saves);
    state.counters["ratio_to_trace"] = double(written) / double(traced);
}
BENCHMARK(SaveOfOneStroke)->Arg(1)->Arg(60)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

#if defined(ORVEX_TOV_SERVICE_HOST) && defined(ORVEX_INK_ROUTER_HOST)
// User and system CPU time of another process, in seconds.
double CpuSecondsOf(pid_t pid)
{
    const std::string stat = OrvexTest::Sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15)
            stime = std::stod(field);
    }
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void RouterRecording(benchmark::State& state)
{
    constexpr int Pens = 4, Rate = 240, BatchesPerSecond = 30;
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        OrvexTest::Sandbox sandbox; // ORVEX_ROOT of the service, the router and this process
        OrvexTest::ProcessOptions options;
        options.timeout = std::chrono::seconds(600);
        OrvexTest::Background service({ ORVEX_TOV_SERVICE_HOST }, options);
        if (!service.WaitForOutput("ready", std::chrono::seconds(20))) {
            state.SkipWithError("the pen service did not start");
            return;
        }
        OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
        std::vector<OrvexPenEmulatorPenHandle> pens(Pens, OrvexPenEmulatorInvalidHandle);
        bool ready = OrvexPenEmulatorCreate("InkBench", &emulator) == OrvexPenEmulatorStatusSuccess;
        for (int i = 0; ready && i < Pens; ++i) {
            const std::string serial = "PEN-" + std::to_string(i);
            ready = OrvexPenEmulatorCreatePen(emulator, serial.c_str(), 1, 2, &pens[i]) == OrvexPenEmulatorStatusSuccess
                && OrvexPenEmulatorPenAttach(pens[i], OrvexPenEmulatorPenConnectionTypeUSB)
                    == OrvexPenEmulatorStatusSuccess
                && OrvexTest::Run({ std::string(ORVEX_BIN_DIR) + "/tov_streaming", "enable", serial }).exitStatus == 0;
        }
        options.env["XDG_DATA_HOME"] = (sandbox.Root() / "data").string();
        OrvexTest::Background router({ ORVEX_INK_ROUTER_HOST }, options);
        ready = ready && router.WaitForOutput("ready", std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::seconds(1)); // its manager sees the pens by then
        if (!ready) {
            state.SkipWithError("cannot set up the pens and the router");
            return;
        }
        const double router0 = CpuSecondsOf(router.Pid()), service0 = CpuSecondsOf(service.Pid());
        const auto start = Clock::now();
        uint64_t n = 0;
        size_t refused = 0;
        std::vector<pen_sample_t> batch(Rate / BatchesPerSecond);
        for (auto next = start; Clock::now() - start < seconds;
             next += std::chrono::milliseconds(1000 / BatchesPerSecond)) {
            for (int pen = 0; pen < Pens; ++pen) {
                for (pen_sample_t& s : batch) {
                    ++n;
                    s = {};
                    s.T = 1000000 + n * 4167; // one clock for all four: it only has to go forward per pen
                    s.X = static_cast<int32_t>(1000 + n % 19000);
                    s.Y = static_cast<int32_t>(1000 + (n / 7) % 27000);
                    s.F = 2000;
                    s.S = (n / Pens) % 300 < 240; // a stroke of a second, a quarter of a second in the air
                    s.proximity = 1;
                    s.page = 1;
                }
                refused += OrvexPenEmulatorPenSendSamples(pens[pen], batch.data(), batch.size())
                    != OrvexPenEmulatorStatusSuccess;
            }
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double routerCpu = CpuSecondsOf(router.Pid()) - router0,
                     serviceCpu = CpuSecondsOf(service.Pid()) - service0;
        for (auto pen : pens)
            OrvexPenEmulatorPenRelease(pen);
        OrvexPenEmulatorRelease(emulator);
        router.Signal(SIGTERM);
        router.Wait(std::chrono::seconds(20));
        service.Signal(SIGTERM);
        service.Wait(std::chrono::seconds(20));
        state.SetIterationTime(wall);
        state.counters["router_cpu_percent_of_one_core"] = routerCpu / wall * 100;
        state.counters["service_cpu_percent_of_one_core"] = serviceCpu / wall * 100;
        state.counters["refused_batches"] = double(refused);
    }
}
BENCHMARK(RouterRecording)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A process's private memory (Private_Clean + Private_Dirty), in bytes.
double PrivateBytesOf(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    double bytes = 0;
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
            bytes += std::stod(line.substr(line.find(':') + 1)) * 1024;
    }
    return bytes;
}

// The bytes of every document under `folder`.
uint64_t InkBytes(const fs::path& folder)
{
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (it->is_regular_file(ec))
            total += it->file_size(ec);
    }
    return total;
}

void RouterMemory(benchmark::State& state)
{
    constexpr int Pens = 8, Rate = 240;
    const int minutes = static_cast<int>(state.range(0));
    for (auto _ : state) {
        OrvexTest::Sandbox sandbox; // ORVEX_ROOT of the service, the router and this process
        OrvexTest::ProcessOptions options;
        options.timeout = std::chrono::seconds(3600);
        OrvexTest::Background service({ ORVEX_TOV_SERVICE_HOST }, options);
        if (!service.WaitForOutput("ready", std::chrono::seconds(20))) {
            state.SkipWithError("the pen service did not start");
            return;
        }
        OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
        std::vector<OrvexPenEmulatorPenHandle> pens(Pens, OrvexPenEmulatorInvalidHandle);
        bool ready = OrvexPenEmulatorCreate("InkBench", &emulator) == OrvexPenEmulatorStatusSuccess;
        for (int i = 0; ready && i < Pens; ++i) {
            const std::string serial = "PEN-" + std::to_string(i);
            ready = OrvexPenEmulatorCreatePen(emulator, serial.c_str(), 1, 2, &pens[i]) == OrvexPenEmulatorStatusSuccess
                && OrvexPenEmulatorPenAttach(pens[i], OrvexPenEmulatorPenConnectionTypeUSB)
                    == OrvexPenEmulatorStatusSuccess
                && OrvexTest::Run({ std::string(ORVEX_BIN_DIR) + "/tov_streaming", "enable", serial }).exitStatus == 0;
        }
        const fs::path data = sandbox.Root() / "data";
        options.env["XDG_DATA_HOME"] = data.string();
        OrvexTest::Background router({ ORVEX_INK_ROUTER_HOST }, options);
        ready = ready && router.WaitForOutput("ready", std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::seconds(1)); // its manager sees the pens by then
        if (!ready) {
            state.SkipWithError("cannot set up the pens and the router");
            return;
        }
        // Until the router has written what it was sent: its documents stop growing.
        auto settle = [&] {
            uint64_t last = InkBytes(data);
            for (int still = 0; still < 5;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const uint64_t now = InkBytes(data);
                still = now == last ? still + 1 : 0;
                last = now;
            }
        };
        std::vector<uint64_t> sent(Pens, 0);
        uint64_t refused = 0;
        // A second's worth of every pen at a time: a stroke of a second, a
        // quarter of a second in the air every fifth second.
        auto send = [&](int seconds) {
            std::vector<pen_sample_t> batch(Rate / 4);
            for (int second = 0; second < seconds; ++second) {
                for (int pen = 0; pen < Pens; ++pen) {
                    for (int part = 0; part < 4; ++part) {
                        for (pen_sample_t& s : batch) {
                            const uint64_t n = sent[pen]++;
                            s = {};
                            s.T = 1734400000000000ull + n * 4167;
                            s.X = static_cast<int32_t>(1000 + (n * 7) % 19000);
                            s.Y = static_cast<int32_t>(1000 + (n / 11) % 27000);
                            s.F = 2000;
                            s.S = (n % (5 * Rate)) < 4 * Rate + Rate * 3 / 4;
                            s.proximity = 1;
                            s.page = 1;
                        }
                        // The service's bounds are the pace: a refused batch waits and goes again.
                        while (OrvexPenEmulatorPenSendSamples(pens[pen], batch.data(), batch.size())
                            != OrvexPenEmulatorStatusSuccess) {
                            ++refused;
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        }
                    }
                }
            }
        };
        const auto start = Clock::now();
        send(60);
        settle();
        const double minute = PrivateBytesOf(router.Pid());
        send(60 * (minutes - 1));
        settle();
        const double all = PrivateBytesOf(router.Pid());
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t ink = InkBytes(data);
        for (auto pen : pens)
            OrvexPenEmulatorPenRelease(pen);
        OrvexPenEmulatorRelease(emulator);
        router.Signal(SIGTERM);
        router.Wait(std::chrono::seconds(60));
        service.Signal(SIGTERM);
        service.Wait(std::chrono::seconds(20));
        state.SetIterationTime(wall);
        state.counters["private_mb_after_a_minute"] = minute / (1 << 20);
        state.counters["private_mb_after_all"] = all / (1 << 20);
        state.counters["ratio_to_a_minute"] = all / minute;
        state.counters["ink_mb_written"] = double(ink) / (1 << 20);
        state.counters["refused_batches"] = double(refused);
    }
}
// An hour's worth.
BENCHMARK(RouterMemory)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

} // namespace

BENCHMARK_MAIN();
