// The daemon's cost, four figures from one run:
//   1. one client check with 2,000 unchanged Desktop Entries, against the
//      baseline of only listing the same directories, measured side by side;
//   2. wakeups at rest: the real daemon, started as root in a scratch root
//      with a private bus and no client installed, observed for a minute
//      (voluntary context switches of each of its threads, from /proc);
//   3. its memory at rest: its own (private pages, and its proportional share
//      Pss) beside the resident set, which also counts the pages of shared
//      libraries that every process mapping them shares;
//   4. the first check, which parses every entry.
//
// Usage: DaemonBench [--rest-seconds=N] [Google Benchmark options]
// (the rest figures need root, as the daemon does; N defaults to 60).
#include "Daemon.h"
#include "SystemDaemonHost.h"

#include "OrvexSystem/ApplicationRegistry.h"
#include "PrivateBus.h"
#include "Process.h"
#include "Sandbox.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int EntryCount = 2000;

// A scratch root with EntryCount entries spread over the system, Flatpak and
// Snap directories, three of them handlers of the client scheme.
struct Installation {
    OrvexTest::Sandbox sandbox;

    Installation()
    {
        ::unsetenv("XDG_DATA_DIRS");
        fs::path program = sandbox.Under("/opt/app/bin/app");
        sandbox.WriteFile(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms(0755));
        const char* dirs[] = { "/usr/share/applications", "/usr/local/share/applications",
            "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications" };
        for (int i = 0; i < EntryCount; ++i) {
            // Most in /usr/share, some in subdirectories, the rest spread out.
            const char* dir = dirs[i % 10 < 7 ? 0 : i % 10 - 6];
            std::string name = (i % 50 == 0 ? "vendor" + std::to_string(i % 7) + "/" : std::string()) + "app"
                + std::to_string(i) + ".desktop";
            bool handler = i % 700 == 1;
            sandbox.WriteFile(sandbox.Under(dir) / name,
                "[Desktop Entry]\nType=Application\nName=App " + std::to_string(i)
                    + "\nComment=An application among many\nExec=/opt/app/bin/app %u\nIcon=app\n"
                      "Categories=Office;\nMimeType=text/plain;image/png;"
                    + (handler ? "x-scheme-handler/orvex-kelvo-core-client;" : "") + "\n");
        }
    }
};

Installation& Installed()
{
    static Installation installation;
    return installation;
}

size_t List(const fs::path& dir)
{
    size_t count = 0;
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr)
        return 0;
    while (const dirent* item = ::readdir(stream)) {
        if (item->d_name[0] == '.')
            continue;
        ++count;
        if (item->d_type == DT_DIR)
            count += List(dir / item->d_name);
    }
    ::closedir(stream);
    return count;
}

size_t ListAll()
{
    size_t count = 0;
    for (const fs::path& dir : OrvexSystem::ApplicationRegistry::DefaultApplicationDirs())
        count += List(dir);
    return count;
}

void Listing(benchmark::State& state)
{
    Installed();
    for (auto _ : state)
        benchmark::DoNotOptimize(ListAll());
}

double checkToListing = 0; // the ratio, measured side by side in ClientCheck

// The steady state: every 5 seconds the daemon checks an unchanged installation.
void ClientCheck(benchmark::State& state)
{
    Installed();
    SystemDaemonHost host;
    Daemon daemon(host);
    if (daemon.CountOfKelvoCoreClients() != 3)
        state.SkipWithError("the installation should hold 3 clients");
    for (auto _ : state)
        benchmark::DoNotOptimize(daemon.CountOfKelvoCoreClients());

    // The ratio to the baseline, both measured here, interleaved so that the
    // load of a shared machine weighs on both alike.
    constexpr int Rounds = 200;
    double listing = 0, checking = 0;
    auto time = [](auto&& job) {
        auto start = std::chrono::steady_clock::now();
        job();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (int i = 0; i < Rounds; ++i) {
        listing += time([] { benchmark::DoNotOptimize(ListAll()); });
        checking += time([&] { benchmark::DoNotOptimize(daemon.CountOfKelvoCoreClients()); });
    }
    checkToListing = checking / listing;
    state.counters["ratio_to_listing"] = checkToListing;
}

// The first check after the start, or after every entry changed: all parsed.
void FirstClientCheck(benchmark::State& state)
{
    Installed();
    for (auto _ : state) {
        SystemDaemonHost host;
        Daemon daemon(host);
        benchmark::DoNotOptimize(daemon.CountOfKelvoCoreClients());
    }
}

BENCHMARK(Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(ClientCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstClientCheck)->Unit(benchmark::kMillisecond);

// Keeps the mean times of the runs it prints.
class Recorder : public benchmark::ConsoleReporter {
public:
    struct Times {
        double realMs = 0, cpuMs = 0;
    };
    std::map<std::string, Times> times;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()]
                    = { run.GetAdjustedRealTime(), run.GetAdjustedCPUTime() }; // in the benchmark's unit, ms
        ConsoleReporter::ReportRuns(runs);
    }
};

// The value of `key` in a /proc status or smaps_rollup file, or -1.
long StatusValue(const fs::path& status, const std::string& key)
{
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

struct ThreadSample {
    std::string name;
    std::string sleepsIn; // the kernel function it waits in (a thread created by another inherits its name)
    long voluntary = 0, involuntary = 0;
};

// Each thread of `pid` by id: its name ("main" for the first) and its context switches.
std::map<long, ThreadSample> Threads(pid_t pid)
{
    std::map<long, ThreadSample> threads;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ThreadSample sample;
        std::ifstream(task.path() / "comm") >> sample.name;
        long tid = std::stol(task.path().filename().string());
        if (tid == pid)
            sample.name = "main";
        std::ifstream(task.path() / "wchan") >> sample.sleepsIn;
        sample.voluntary = StatusValue(task.path() / "status", "voluntary_ctxt_switches");
        sample.involuntary = StatusValue(task.path() / "status", "nonvoluntary_ctxt_switches");
        if (sample.voluntary >= 0)
            threads[tid] = sample;
    }
    return threads;
}

struct AtRest {
    bool measured = false;
    std::string skipped;
    double wakeupsPerMinute = 0;
    std::vector<std::string> byThread;
    long rssKiB = 0, anonKiB = 0, fileKiB = 0;
    long privateKiB = 0, pssKiB = 0; // from smaps_rollup: Private_Clean + Private_Dirty, and Pss
    int exitStatus = -1;
};

AtRest ObserveAtRest(int seconds)
{
    AtRest rest;
    if (::geteuid() != 0) {
        rest.skipped = "needs root: the daemon runs only as root";
        return rest;
    }
    OrvexTest::Sandbox sandbox;
    OrvexTest::PrivateBus bus;
    OrvexTest::ProcessOptions options;
    options.env["XDG_DATA_DIRS"] = std::nullopt;
    options.env["NOTIFY_SOCKET"] = std::nullopt;
    options.timeout = std::chrono::seconds(seconds + 60);
    OrvexTest::Background daemon({ ORVEX_BIN_DIR "/orvexkelvod" }, options);

    std::this_thread::sleep_for(std::chrono::seconds(6)); // started, first check done
    auto before = Threads(daemon.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto after = Threads(daemon.Pid());
    const fs::path status = "/proc/" + std::to_string(daemon.Pid()) + "/status";
    rest.rssKiB = StatusValue(status, "VmRSS");
    rest.anonKiB = StatusValue(status, "RssAnon");
    rest.fileKiB = StatusValue(status, "RssFile");
    const fs::path rollup = "/proc/" + std::to_string(daemon.Pid()) + "/smaps_rollup";
    rest.privateKiB = StatusValue(rollup, "Private_Clean") + StatusValue(rollup, "Private_Dirty");
    rest.pssKiB = StatusValue(rollup, "Pss");

    daemon.Signal(SIGTERM);
    auto result = daemon.Wait(std::chrono::seconds(10));
    rest.exitStatus = result ? result->exitStatus : -1;

    long total = 0;
    for (const auto& [tid, sample] : after) {
        const ThreadSample start = before.contains(tid) ? before[tid] : ThreadSample {};
        const long woke = sample.voluntary - start.voluntary;
        total += woke;
        char line[200];
        std::snprintf(line, sizeof line, "%-15s tid %-7ld %5.1f wakeups/min, %ld preempted, sleeps in %s",
            sample.name.c_str(), tid, double(woke) * 60.0 / seconds, sample.involuntary - start.involuntary,
            sample.sleepsIn.c_str());
        rest.byThread.emplace_back(line);
    }
    rest.wakeupsPerMinute = double(total) * 60.0 / seconds;
    rest.measured = true;
    return rest;
}

} // namespace

int main(int argc, char* argv[])
{
    int seconds = 60;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rest-seconds=", 15) == 0)
            seconds = std::max(1, std::atoi(argv[i] + 15));
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());

    // At rest first, alone on the machine as far as this run goes.
    std::printf("Observing the daemon at rest for %d s...\n", seconds);
    std::fflush(stdout);
    const AtRest rest = ObserveAtRest(seconds);

    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    auto times = [&](const char* name) { return recorder.times[name]; };
    std::printf("\n%-44s %-44s %s\n", "Figure", "Measured", "Aim");
    std::printf("%-44s %6.3f ms vs listing %.3f ms: %.2fx %11s %s\n", "client check, 2,000 unchanged entries",
        times("ClientCheck").realMs, times("Listing").realMs, checkToListing, "", "<= 2x");
    if (rest.measured) {
        std::printf("%-44s %-44.1f %s\n", "wakeups at rest, all threads, per minute", rest.wakeupsPerMinute, "<= 15");
        std::printf("%-44s %ld KiB = %.2f MiB (Pss %ld KiB) %11s %s\n", "private memory at rest", rest.privateKiB,
            rest.privateKiB / 1024.0, rest.pssKiB, "", "<= 3 MiB");
        std::printf("%-44s %ld KiB = %.2f MiB (anon %ld, files %ld) %5s %s\n", "resident memory at rest", rest.rssKiB,
            rest.rssKiB / 1024.0, rest.anonKiB, rest.fileKiB, "", "shared libraries' pages included");
    } else {
        std::printf("%-44s %-44s\n", "wakeups at rest", ("not measured: " + rest.skipped).c_str());
        std::printf("%-44s %-44s\n", "private memory at rest", ("not measured: " + rest.skipped).c_str());
        std::printf("%-44s %-44s\n", "resident memory at rest", ("not measured: " + rest.skipped).c_str());
    }
    std::printf("%-44s %6.1f ms (CPU %.1f ms) %23s %s\n", "first check, parsing every entry",
        times("FirstClientCheck").realMs, times("FirstClientCheck").cpuMs, "", "35 ms or better");
    if (rest.measured) {
        std::printf("\nWakeups at rest by thread (daemon exit status %d):\n", rest.exitStatus);
        for (const std::string& line : rest.byThread)
            std::printf("  %s\n", line.c_str());
    }
    return rest.measured && rest.exitStatus != 0 ? 1 : 0;
}
