// The daemon at rest: started as root in a scratch root with a private bus and
// no client installed, how often its threads wake up (voluntary context
// switches of all its threads, from /proc) and how much memory it keeps
// resident. Between the 5-second checks it should sleep.
//
// Usage: DaemonAtRestBench [seconds to observe, default 60]
#include "PrivateBus.h"
#include "Process.h"
#include "Sandbox.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The value of `key` in a /proc status file, or -1.
long StatusValue(const fs::path& status, const std::string& key)
{
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

struct Sample {
    long switches = 0;
    int threads = 0;
};

Sample Wakeups(pid_t pid)
{
    Sample sample;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        long value = StatusValue(task.path() / "status", "voluntary_ctxt_switches");
        if (value >= 0) {
            sample.switches += value;
            ++sample.threads;
        }
    }
    return sample;
}

} // namespace

int main(int argc, char* argv[])
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: the daemon runs only as root\n");
        return 1;
    }
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0)
        seconds = 60;

    OrvexTest::Sandbox sandbox;
    OrvexTest::PrivateBus bus;
    OrvexTest::ProcessOptions options;
    options.env["XDG_DATA_DIRS"] = std::nullopt;
    options.env["NOTIFY_SOCKET"] = std::nullopt;
    options.timeout = std::chrono::seconds(seconds + 60);
    OrvexTest::Background daemon({ ORVEX_BIN_DIR "/orvexkelvod" }, options);

    std::this_thread::sleep_for(std::chrono::seconds(6)); // started, first check done
    Sample before = Wakeups(daemon.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Sample after = Wakeups(daemon.Pid());
    long rssKiB = StatusValue("/proc/" + std::to_string(daemon.Pid()) + "/status", "VmRSS");

    daemon.Signal(SIGTERM);
    auto result = daemon.Wait(std::chrono::seconds(10));

    double perMinute = double(after.switches - before.switches) * 60.0 / seconds;
    std::printf("observed            %d s, %d threads\n", seconds, after.threads);
    std::printf("wakeups per minute  %.1f (voluntary context switches, all threads)\n", perMinute);
    std::printf("client checks/min   12 (one every 5 s): %.1f wakeups per check\n", perMinute / 12.0);
    std::printf("resident memory     %ld KiB\n", rssKiB);
    std::printf("exit status         %d\n", result ? result->exitStatus : -1);
    return result && result->exitStatus == 0 ? 0 : 1;
}
