// What a message costs through the logging facility, next to spdlog's
// rotating file sink used directly in the same run:
//   - written to a file (level 4 in a level-4 context): messages per CPU
//     second of the whole process (the facility may write from a thread of
//     its own), and the ratio facility / spdlog;
//   - written to a file at once (level 3, as failures and banners are): the
//     same, against spdlog flushing every line;
//   - filtered out by level (level 4 in a level-3 context): nanoseconds per
//     message, the price every progress message pays when progress is off.
// The files go to a scratch ORVEX_ROOT that is removed at the end.
#include "Orvex/Logger.h"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* Pattern = "%Y-%m-%d %H:%M:%S.%e [%P] %n %v"; // the facility's line
constexpr std::size_t MaxSize = 64 << 20;

fs::path Root;

void FacilityToFile(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        Orvex::Logger::Log("Bench", 4, "message %d of the benchmark run", ++i);
    state.SetItemsProcessed(state.iterations());
}

void SpdlogToFile(benchmark::State& state)
{
    static auto logger = [] {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((Root / "direct.log").string(), MaxSize, 1);
        sink->set_pattern(Pattern);
        auto made = std::make_shared<spdlog::logger>("Bench", sink);
        made->set_level(spdlog::level::trace);
        return made;
    }();
    int i = 0;
    for (auto _ : state)
        logger->log(spdlog::level::debug, "<4> message {} of the benchmark run", ++i);
    state.SetItemsProcessed(state.iterations());
}

void FacilityToFileAtOnce(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        Orvex::Logger::Log("Bench", 3, "message %d of the benchmark run", ++i);
    state.SetItemsProcessed(state.iterations());
}

void SpdlogToFileFlushed(benchmark::State& state)
{
    static auto logger = [] {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((Root / "flushed.log").string(), MaxSize, 1);
        sink->set_pattern(Pattern);
        auto made = std::make_shared<spdlog::logger>("Bench", sink);
        made->set_level(spdlog::level::trace);
        made->flush_on(spdlog::level::info);
        return made;
    }();
    int i = 0;
    for (auto _ : state)
        logger->log(spdlog::level::info, "<3> message {} of the benchmark run", ++i);
    state.SetItemsProcessed(state.iterations());
}

void FacilityFilteredOut(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        Orvex::Logger::Log("Quiet", 4, "progress %d", ++i);
}

void FacilityUnknownContext(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        Orvex::Logger::Log("KelvoAgent", 4, "progress %d", ++i);
}

BENCHMARK(SpdlogToFile)->MeasureProcessCPUTime();
BENCHMARK(FacilityToFile)->MeasureProcessCPUTime();
BENCHMARK(SpdlogToFileFlushed)->MeasureProcessCPUTime();
BENCHMARK(FacilityToFileAtOnce)->MeasureProcessCPUTime();
BENCHMARK(FacilityFilteredOut);
BENCHMARK(FacilityUnknownContext);

// Keeps each run's figures so the ratio can be printed at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter()
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
    {
    }

    std::map<std::string, Run> runs;

    void ReportRuns(const std::vector<Run>& report) override
    {
        // One figure per benchmark: the single run, or the mean of repetitions.
        for (const Run& run : report) {
            if (run.aggregate_name.empty() || run.aggregate_name == "mean")
                runs[run.run_name.function_name] = run;
        }
        ConsoleReporter::ReportRuns(report);
    }
};

} // namespace

int main(int argc, char** argv)
{
    char scratch[] = "/tmp/orvex-logger-bench-XXXXXX";
    if (mkdtemp(scratch) == nullptr)
        return 1;
    Root = scratch;
    setenv("ORVEX_ROOT", scratch, 1);
    const fs::path config = Root / "bench.json";
    std::ofstream(config) << R"({
    "writers" : { "file" : { "file" : "/facility.log", "max_size" : )"
                          << MaxSize << R"(, "max_files" : 2 } },
    "contexts" : { "Bench" : { "level" : 4, "writer" : "file" }, "Quiet" : { "level" : 3, "writer" : "file" } }
})";
    if (!Orvex::Logger::ConfigureFromFile(config)) {
        std::fprintf(stderr, "cannot configure the facility from %s\n", config.c_str());
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto rate = [&](const char* name) {
        auto it = reporter.runs.find(name);
        return it == reporter.runs.end() ? 0.0 : it->second.counters["items_per_second"].value;
    };
    // CPU time: on a shared machine the wall clock mostly measures the neighbours.
    auto nanoseconds = [&](const char* name) {
        auto it = reporter.runs.find(name);
        return it == reporter.runs.end() ? 0.0 : it->second.GetAdjustedCPUTime();
    };
    const double facility = rate("FacilityToFile");
    const double direct = rate("SpdlogToFile");
    if (facility > 0 && direct > 0) {
        std::printf("\nto a file: facility %.0f msg/s, spdlog rotating sink %.0f msg/s, ratio %.2f (aim >= 0.80)\n",
            facility, direct, facility / direct);
    }
    const double atOnce = rate("FacilityToFileAtOnce");
    const double flushed = rate("SpdlogToFileFlushed");
    if (atOnce > 0 && flushed > 0) {
        std::printf("to a file at once: facility %.0f msg/s, spdlog flushing every line %.0f msg/s, ratio %.2f\n",
            atOnce, flushed, atOnce / flushed);
    }
    if (reporter.runs.count("FacilityFilteredOut") != 0)
        std::printf("filtered out by level: %.1f ns per message (aim < 20)\n", nanoseconds("FacilityFilteredOut"));
    if (reporter.runs.count("FacilityUnknownContext") != 0)
        std::printf("context without a logger: %.1f ns per message\n", nanoseconds("FacilityUnknownContext"));
    std::error_code ec;
    fs::remove_all(Root, ec);
    return 0;
}
