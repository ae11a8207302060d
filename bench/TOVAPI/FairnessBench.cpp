// The fairness and rest figures of the pen service in the real daemon, each
// beside its baseline in the same run:
//
//   row 0: a victim's 2 MiB put (stylosim fput, median of 5) while one member
//          of the group holds 16 frames of 16 MiB sent but for their last byte,
//          vs idle: `served` (the aim: every put), `ratio` (aim: at most 2);
//   row 1: one user's password check (p50 and p99 of 8, 1.5 s apart: a user
//          who asks now and then) while 20 other users change their pens'
//          passwords in a loop on 3 connections each, vs idle: `ratio` of
//          the p99 (aim: at most 3);
//   row 2: the daemon's wakeups a minute (its threads' context switches) at
//          rest with 101 idle managers connected (the agent's and 100 more),
//          vs none: `wakeups_per_minute` (aim: at most 15);
//   row 3: the daemon's private memory (Private_Clean + Private_Dirty) 10 s
//          after 1,000 connections of 4 users closed, vs before they opened:
//          `memory_after_vs_before` (aim: at most 1.5); beside it the same
//          of its anonymous memory alone (`anonymous_after_vs_before`): the
//          clean private pages are the libraries' that no other process maps
//          at that moment, and come and go with the processes around it.
//
// The users are made with setpriv, so the benchmark needs root; it skips otherwise.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OtherUsers.h"
#include "PrivateBus.h"
#include "Process.h"
#include "Sandbox.h"

namespace {

using BenchUsers::AsUser;
using BenchUsers::Bin;
using BenchUsers::MemoryKiB;
using BenchUsers::PrivateKiB;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t Victim = 72000;

// Context switches of every thread of `pid` so far: each is a wakeup, or a
// preemption of one that had woken.
long Switches(pid_t pid)
{
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + line.find(':') + 1);
    }
    return total;
}

double WakeupsPerMinute(pid_t pid, std::chrono::seconds window)
{
    const long before = Switches(pid);
    std::this_thread::sleep_for(window);
    return double(Switches(pid) - before) * 60.0 / double(window.count());
}

// The daemon in a scratch root, with its own system bus (no logind on it).
class Scene {
public:
    Scene()
    {
        fs::permissions(sandbox_.Root(), fs::perms(0755));
        files_ = sandbox_.Root() / "files";
        fs::create_directories(files_);
        fs::permissions(files_, fs::perms(01777));
        OrvexTest::ProcessOptions options;
        options.env["NOTIFY_SOCKET"] = std::nullopt;
        options.env["ORVEX_TOV_ACCESS_GROUP"] = "users";
        options.timeout = 900s;
        daemon_ = std::make_unique<OrvexTest::Background>(std::vector<std::string> { Bin("orvexkelvod") }, options);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!(ready_ = OrvexTest::Run({ Bin("stylosim"), "list" }).exitStatus == 0)
            && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        ready_ = ready_ && Pen(Victim, "VICTIM");
    }
    ~Scene()
    {
        daemon_->Signal(SIGTERM);
        daemon_->Wait(20s);
    }
    bool Ready() const { return ready_; }
    pid_t Pid() const { return daemon_->Pid(); }

    static int Tool(uid_t uid, const std::vector<std::string>& command)
    {
        std::vector<std::string> argv = command;
        argv[0] = Bin(argv[0]);
        OrvexTest::ProcessOptions options;
        options.timeout = 300s;
        return OrvexTest::Run(AsUser(uid, true, argv), options).exitStatus;
    }
    static bool Pen(uid_t uid, const std::string& serial)
    {
        return Tool(uid, { "stylosim", "create", serial, "1", "1" }) == 0
            && Tool(uid, { "stylosim", "attach", serial, "USB" }) == 0;
    }
    static std::unique_ptr<OrvexTest::Background> Attack(uid_t uid, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = { ORVEX_TOV_ATTACK };
        command.insert(command.end(), arguments.begin(), arguments.end());
        OrvexTest::ProcessOptions options;
        options.timeout = 600s;
        return std::make_unique<OrvexTest::Background>(AsUser(uid, true, command), options);
    }
    fs::path File(const std::string& name, const std::string& content) const
    {
        const fs::path path = files_ / name;
        sandbox_.WriteFile(path, content);
        fs::permissions(path, fs::perms(0644));
        return path;
    }

private:
    OrvexTest::Sandbox sandbox_;
    OrvexTest::PrivateBus bus_;
    fs::path files_;
    std::unique_ptr<OrvexTest::Background> daemon_;
    bool ready_ = false;
};

// The median time of 5 puts of `file` as the victim, and how many succeeded.
std::pair<double, int> Puts(const fs::path& file)
{
    std::vector<double> times;
    int served = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        served += Scene::Tool(Victim, { "stylosim", "fput", "VICTIM", "big", file.string() }) == 0;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return { times[2], served };
}

// p50 and p99 of the victim's checks, in microseconds; 0 when one failed.
std::pair<double, double> Checks()
{
    OrvexTest::ProcessOptions options;
    options.timeout = 300s;
    const auto result
        = OrvexTest::Run(AsUser(Victim, true, { ORVEX_TOV_ATTACK, "checks", "VICTIM", "pw", "8", "1500" }), options);
    long count = 0, failed = 0;
    double p50 = 0, p99 = 0;
    if (std::sscanf(result.out.c_str(), "checks %ld failed %ld p50_us %lf p99_us %lf", &count, &failed, &p50, &p99) != 4
        || failed != 0)
        return { 0, 0 };
    return { p50, p99 };
}

enum Row { HeldBudget, PasswordStorm, WakeupsAtRest, MemoryAfterConnections };

void Fairness(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the users run as users of their own");
        return;
    }
    const auto row = static_cast<Row>(state.range(0));
    for (auto _ : state) {
        Scene scene;
        if (!scene.Ready()) {
            state.SkipWithError("the daemon did not start");
            return;
        }
        switch (row) {
        case HeldBudget: {
            const fs::path big = scene.File("big", std::string(2u << 20, 'b'));
            const auto idle = Puts(big);
            auto attack = Scene::Attack(72001, { "heldframes", "16", "120" });
            attack->WaitForOutput("held", 120s);
            const auto held = Puts(big);
            attack->Signal(SIGTERM);
            attack->Wait(20s);
            state.counters["baseline_ms"] = idle.first;
            state.counters["held_ms"] = held.first;
            state.counters["ratio"] = idle.first > 0 ? held.first / idle.first : 0;
            state.counters["served"] = held.second;
            state.counters["tries"] = 5;
            break;
        }
        case PasswordStorm: {
            Scene::Tool(Victim, { "tov_protection", "protect", "VICTIM", "pw" });
            const auto idle = Checks();
            std::vector<std::unique_ptr<OrvexTest::Background>> storm;
            for (uid_t uid = 72100; uid < 72120; ++uid) {
                const std::string serial = "S" + std::to_string(uid);
                Scene::Pen(uid, serial);
                Scene::Tool(uid, { "tov_protection", "protect", serial, "pw" });
            }
            for (uid_t uid = 72100; uid < 72120; ++uid)
                storm.push_back(Scene::Attack(uid, { "changepw", "S" + std::to_string(uid), "pw", "3", "40" }));
            std::this_thread::sleep_for(2s);
            const auto stormed = Checks();
            for (auto& attack : storm)
                attack->Signal(SIGTERM);
            for (auto& attack : storm)
                attack->Wait(60s);
            state.counters["baseline_p50_us"] = idle.first;
            state.counters["baseline_p99_us"] = idle.second;
            state.counters["p50_us"] = stormed.first;
            state.counters["p99_us"] = stormed.second;
            state.counters["ratio"] = idle.second > 0 ? stormed.second / idle.second : 0;
            break;
        }
        case WakeupsAtRest: {
            std::this_thread::sleep_for(3s);
            const double none = WakeupsPerMinute(scene.Pid(), 20s);
            auto managers = Scene::Attack(72001, { "connections", "101", "60" });
            managers->WaitForOutput("open", 60s);
            std::this_thread::sleep_for(3s);
            const double connected = WakeupsPerMinute(scene.Pid(), 30s);
            managers->Signal(SIGTERM);
            managers->Wait(20s);
            state.counters["baseline_per_minute"] = none;
            state.counters["wakeups_per_minute"] = connected;
            break;
        }
        case MemoryAfterConnections: {
            std::this_thread::sleep_for(2s);
            const long before = PrivateKiB(scene.Pid());
            const long anonymousBefore = MemoryKiB(scene.Pid(), "Anonymous");
            std::vector<std::unique_ptr<OrvexTest::Background>> floods;
            for (uid_t uid = 72200; uid < 72204; ++uid)
                floods.push_back(Scene::Attack(uid, { "connections", "250", "2" }));
            for (auto& flood : floods)
                flood->Wait(120s);
            std::this_thread::sleep_for(10s);
            const long after = PrivateKiB(scene.Pid());
            const long anonymousAfter = MemoryKiB(scene.Pid(), "Anonymous");
            state.counters["anonymous_kib_before"] = double(anonymousBefore);
            state.counters["anonymous_kib_after"] = double(anonymousAfter);
            state.counters["anonymous_after_vs_before"]
                = anonymousBefore > 0 ? double(anonymousAfter) / double(anonymousBefore) : 0;
            state.counters["private_kib_before"] = double(before);
            state.counters["private_kib_after"] = double(after);
            state.counters["memory_after_vs_before"] = before > 0 ? double(after) / double(before) : 0;
            break;
        }
        }
    }
}
BENCHMARK(Fairness)
    ->ArgName("row")
    ->DenseRange(HeldBudget, MemoryAfterConnections)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
