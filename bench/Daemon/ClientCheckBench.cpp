// One client check of the daemon with 2,000 Desktop Entries installed,
// against the baseline of only listing the same directories.
#include "Daemon.h"
#include "SystemDaemonHost.h"

#include "OrvexSystem/ApplicationRegistry.h"
#include "Sandbox.h"

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <memory>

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

    // The ratio to the baseline, both measured here, one after the other.
    constexpr int Rounds = 50;
    auto time = [](auto&& job) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Rounds; ++i)
            job();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double listing = time([] { benchmark::DoNotOptimize(ListAll()); });
    double checking = time([&] { benchmark::DoNotOptimize(daemon.CountOfKelvoCoreClients()); });
    state.counters["ratio_to_listing"] = checking / listing;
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

} // namespace

BENCHMARK(Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(ClientCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstClientCheck)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
