// A victim user's calls while another user attacks the pen service, against
// the same calls with no attack in the same run: each row reports the
// victim's p99 with the attack (`p99_us`), without it (`baseline_p99_us`),
// their `ratio` (the aim is at most 5) and the victim's failed calls (the aim
// is none). The victim is a member of the access group; each iteration makes
// a pen manager, lists its pens and reads one object of its own pen.
//
// Rows: 60 connections changing a password in a loop; 8 greetings while
// logind owns its name and never answers; half-sent 16 MiB frames from 65
// users without access; refused greetings with logind absent and 1,000 pens
// created and forgotten; 20 subscribers that never read; 250 connections
// held open; 6 puts of 8 MiB at once. Every row also reports the service's
// private memory (Private_Clean + Private_Dirty) before the attack, at its
// peak and a few seconds after it ended, `memory_after_vs_before` of it (the
// aim is at most 2), and the resident set before and after.
//
// The attackers and the victim run as users of their own (setpriv), so the
// benchmark needs root; it skips otherwise.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
using BenchUsers::PrivateKiB;
using BenchUsers::ResidentKiB;

using namespace std::chrono_literals;

constexpr uid_t Victim = 71000, Attacker = 71001;
constexpr int Seconds = 4;

struct Figures {
    long calls = 0;
    long failed = 0;
    double p99 = 0;
};

// The service in a scratch root, with the victim's pen.
class Scene {
public:
    Scene()
    {
        std::filesystem::permissions(sandbox_.Root(), std::filesystem::perms(0755));
        OrvexTest::ProcessOptions options;
        options.env["ORVEX_TOV_ACCESS_GROUP"] = "users";
        options.timeout = 600s;
        service_
            = std::make_unique<OrvexTest::Background>(std::vector<std::string> { ORVEX_TOV_SERVICE_HOST }, options);
        ready_ = service_->WaitForOutput("ready", 20s);
        for (auto command : std::vector<std::vector<std::string>> { { "create", "VICTIM", "1", "1" },
                 { "attach", "VICTIM", "USB" }, { "put", "VICTIM", "o", "{\"k\":1}" } }) {
            command.insert(command.begin(), Bin("stylosim"));
            ready_ = ready_ && OrvexTest::Run(AsUser(Victim, true, command)).exitStatus == 0;
        }
    }
    ~Scene()
    {
        if (service_)
            service_->Signal(SIGTERM), service_->Wait(20s);
    }

    bool Ready() const { return ready_; }
    pid_t ServicePid() const { return service_->Pid(); }

    Figures RunVictim()
    {
        OrvexTest::ProcessOptions options;
        options.timeout = 120s;
        const auto result = OrvexTest::Run(
            AsUser(Victim, true, { ORVEX_TOV_ATTACK, "victim", "VICTIM", "o", std::to_string(Seconds) }), options);
        Figures figures;
        double p50 = 0;
        if (std::sscanf(result.out.c_str(), "calls %ld failed %ld p50_us %lf p99_us %lf", &figures.calls,
                &figures.failed, &p50, &figures.p99)
            != 4)
            figures.failed = -1;
        return figures;
    }

    std::unique_ptr<OrvexTest::Background> Attack(uid_t uid, bool member, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = { ORVEX_TOV_ATTACK };
        command.insert(command.end(), arguments.begin(), arguments.end());
        OrvexTest::ProcessOptions options;
        options.timeout = 300s;
        return std::make_unique<OrvexTest::Background>(AsUser(uid, member, command), options);
    }

    void Setup(uid_t uid, const std::vector<std::string>& command)
    {
        std::vector<std::string> argv = command;
        argv[0] = Bin(argv[0]);
        OrvexTest::Run(AsUser(uid, true, argv));
    }

private:
    OrvexTest::Sandbox sandbox_;
    std::unique_ptr<OrvexTest::Background> service_;
    bool ready_ = false;
};

void Report(benchmark::State& state, const Figures& baseline, const Figures& attacked)
{
    state.counters["baseline_p99_us"] = baseline.p99;
    state.counters["p99_us"] = attacked.p99;
    state.counters["ratio"] = baseline.p99 > 0 ? attacked.p99 / baseline.p99 : 0;
    state.counters["calls"] = double(attacked.calls);
    state.counters["failed"] = double(attacked.failed + (baseline.failed > 0 ? baseline.failed : 0));
}

enum Row {
    PasswordChanges,
    MuteLogind,
    HalfFrames,
    RefusalsAndForgotten,
    SilentSubscribers,
    ManyConnections,
    LargeFrames
};

void VictimUnderAttack(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the attackers and the victim run as users of their own");
        return;
    }
    const auto row = static_cast<Row>(state.range(0));
    for (auto _ : state) {
        OrvexTest::PrivateBus bus;
        std::unique_ptr<OrvexTest::Background> mute;
        if (row == MuteLogind) {
            OrvexTest::ProcessOptions options;
            options.timeout = 600s;
            mute = std::make_unique<OrvexTest::Background>(
                std::vector<std::string> { "/usr/bin/python3", "-c",
                    "import dbus, time\nbus = dbus.SystemBus()\nbus.request_name('org.freedesktop.login1')\n"
                    "print('owned', flush=True)\ntime.sleep(600)\n" },
                options);
            if (!mute->WaitForOutput("owned", 20s)) {
                state.SkipWithError("cannot play a logind that never answers");
                return;
            }
        }
        Scene scene;
        if (!scene.Ready()) {
            state.SkipWithError("the service did not start");
            return;
        }
        const Figures baseline = scene.RunVictim();
        std::vector<std::unique_ptr<OrvexTest::Background>> attacks;
        const std::string seconds = std::to_string(Seconds + 1);
        long privateBefore = PrivateKiB(scene.ServicePid()), privatePeak = 0;
        const long residentBefore = ResidentKiB(scene.ServicePid());
        switch (row) {
        case PasswordChanges:
            scene.Setup(Attacker, { "stylosim", "create", "A", "1", "1" });
            scene.Setup(Attacker, { "stylosim", "attach", "A", "USB" });
            scene.Setup(Attacker, { "tov_protection", "protect", "A", "pw" });
            attacks.push_back(scene.Attack(Attacker, true, { "changepw", "A", "pw", "60", seconds }));
            break;
        case MuteLogind:
            for (uid_t uid = 71100; uid < 71108; ++uid)
                attacks.push_back(scene.Attack(uid, false, { "greet", "1", seconds }));
            break;
        case HalfFrames:
            for (uid_t uid = 71200; uid < 71265; ++uid)
                attacks.push_back(scene.Attack(uid, false, { "halfframes", "20", seconds }));
            break;
        case RefusalsAndForgotten:
            attacks.push_back(scene.Attack(71300, false, { "greet", "10", seconds }));
            attacks.push_back(scene.Attack(Attacker, true, { "createforget", "1000" }));
            break;
        case SilentSubscribers:
            attacks.push_back(scene.Attack(Attacker, true, { "subscribers", "20", seconds }));
            break;
        case ManyConnections:
            attacks.push_back(scene.Attack(Attacker, true, { "connections", "250", seconds }));
            break;
        case LargeFrames:
            scene.Setup(Attacker, { "stylosim", "create", "A", "1", "1" });
            scene.Setup(Attacker, { "stylosim", "attach", "A", "USB" });
            for (int i = 0; i < Seconds; ++i)
                attacks.push_back(scene.Attack(Attacker, true, { "bigputs", "A", "6", "8" }));
            break;
        }
        std::this_thread::sleep_for(500ms);
        std::thread peak([&] {
            for (int i = 0; i < Seconds * 10; ++i) {
                privatePeak = std::max(privatePeak, PrivateKiB(scene.ServicePid()));
                std::this_thread::sleep_for(100ms);
            }
        });
        const Figures attacked = scene.RunVictim();
        peak.join();
        for (auto& attack : attacks)
            attack->Wait(120s);
        Report(state, baseline, attacked);
        std::this_thread::sleep_for(3s); // the service gives back what the flood held
        const long privateAfter = PrivateKiB(scene.ServicePid());
        const long residentAfter = ResidentKiB(scene.ServicePid());
        state.counters["private_kib_before"] = double(privateBefore);
        state.counters["private_kib_peak"] = double(privatePeak);
        state.counters["private_kib_after"] = double(privateAfter);
        state.counters["rss_kib_before"] = double(residentBefore);
        state.counters["rss_kib_after"] = double(residentAfter);
        state.counters["memory_after_vs_before"] = privateBefore > 0 ? double(privateAfter) / double(privateBefore) : 0;
    }
}
BENCHMARK(VictimUnderAttack)
    ->ArgName("row")
    ->DenseRange(PasswordChanges, LargeFrames)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
