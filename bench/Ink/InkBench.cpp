// Thumbnail: orvex-ink-thumbnailer on a page of 50,000 samples at 256 px, as
// a file manager runs it (a whole process), against rsvg-convert rendering
// the same strokes, exported by tov_ink as SVG, at the same size; the two
// interleaved, the ratio of their medians reported.
// Recording: 4 pens streaming 240 samples/s each into the ink recorder in
// real time (batches as the pen library delivers them); the process's CPU
// time over the wall time, in percent of one core.
#include "InkRecorder.h"
#include "OrvexInk/Ink.h"
#include "Sandbox.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <spawn.h>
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
        const double a = Run({ bin + "/orvex-ink-thumbnailer", "-s", "256", inkml.string(),
            (Scratch().Root() / "ours.png").string() });
        // The page at 256 px high keeps its aspect: 181 x 256.
        const double b = Run({ rsvg, "-w", "181", "-h", "256", "-o", (Scratch().Root() / "theirs.png").string(),
            svg.string() });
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
        for (auto next = start; Clock::now() - start < seconds; next += std::chrono::milliseconds(1000 / BatchesPerSecond)) {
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

} // namespace

BENCHMARK_MAIN();
