// The root daemon's log and registry against what an unprivileged local user
// (or a careless start) can set up around them in its scratch root: the
// daemon starts, serves, ends on SIGTERM, and writes nothing through what it
// finds there.
#include "PrivateBus.h"
#include "Process.h"
#include "AsRoot.h"
#include "Sandbox.h"

#include "OrvexTOVAPI.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the daemon in a row of prepared scratch roots and judges what it leaves behind. For each
// case, `before` sets up a new Scene, RunDaemon starts the daemon, waits for its pen service and
// ends it, and the checks common to all cases come before the case's own `check`. The Scene
// carries what these steps share: the process holding locks, the log text written beforehand and
// the time the stop took. A case that fills the log must do so through FillLog, because the common
// checks compare the log with the text kept there.
const std::string Daemon = ORVEX_BIN_DIR "/orvexkelvod";
// The start of an argument list: setpriv changes the user and runs what follows. Without
// --clear-groups the process would keep root's supplementary groups.
const std::vector<std::string> AsNobody { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
const std::string LogPath = "/Library/Logs/Orvex/orvexkelvod.log";
const std::string RegistryPath = "/var/lib/orvex/logger-registry";
// Compared whole after the run, and not empty, so that truncating the file through a link shows as
// well as writing to it.
const std::string Victim = "the file a link points to\n";

// As nobody: takes a shared flock and a POSIX read lock on every file and
// directory under the root it can open, says so, and holds them.
const char* const LockEverything = R"(
import fcntl, os, sys, time
held = 0
for top, dirs, files in os.walk(sys.argv[1]):
    for name in dirs + files:
        try:
            fd = os.open(os.path.join(top, name), os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY)
        except OSError:
            continue
        for lock in (fcntl.flock, fcntl.lockf):
            try:
                lock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                held += 1
            except OSError:
                pass
print("held", held, flush=True)
time.sleep(600)
)";

// Connects, rather than looking for the socket's file, because the file already appears at bind,
// before the service listens. Each probe that succeeds is a real connection to the daemon, closed
// at once.
bool Listening(const fs::path& socket)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Does not follow a link. The value includes the set-id and sticky bits, so a comparison with 0755
// fails when one of them is set.
unsigned Mode(const fs::path& path) { return static_cast<unsigned>(fs::symlink_status(path).permissions()); }

// One scratch root, and the daemon run in it from its start to SIGTERM.
class Scene {
public:
    // Declared before `locker`, so destroyed after it: the process with files open under the root
    // is let go before the root is.
    OrvexTest::Sandbox sandbox;
    std::unique_ptr<OrvexTest::Background> locker; // another user's process, kept while the daemon runs

    fs::path Under(const std::string& absolute) const { return sandbox.Under(absolute); }
    fs::path VictimPath() const { return sandbox.Root() / "victim"; }

    void PlantVictim() const { sandbox.WriteFile(VictimPath(), Victim); }

    // A log file just short of its 2 MiB limit, as after a long run: the
    // next banner rotates it.
    void FillLog()
    {
        // Stops at the first length of at least 2097052. The line is 74 bytes, so 28339 of them
        // make 2097086 and leave 66 bytes, fewer than a banner with its time stamp takes. The line
        // has the shape ExpectOnlyWholeLines wants, since the whole log is matched later.
        while (earlierLog.size() < 2097152 - 100)
            earlierLog += "2026-12-16 10:00:00.000 [1] KelvoDaemon <3> an earlier line of a long run\n";
        sandbox.WriteFile(Under(LogPath), earlierLog);
    }
    // Empty unless FillLog ran. Any log then starts with it, and the loop searches from offset 0.
    std::string earlierLog;

    // Other users may reach the scratch root as they reach /.
    void OpenToOthers() const { fs::permissions(sandbox.Root(), fs::perms(0755)); }

    // Starts the daemon (with `umask` when given), waits until its pen
    // service listens, runs `during`, then SIGTERM. Its end, or nothing when
    // it did not end within 5 seconds of the signal.
    std::optional<OrvexTest::ProcessResult> RunDaemon(
        const std::function<void()>& during = {}, const char* umask = nullptr)
    {
        OrvexTest::ProcessOptions options;
        options.env["NOTIFY_SOCKET"] = std::nullopt;
        std::vector<std::string> argv { Daemon };
        // The shell is there only to set the mask. With exec the daemon takes over its process, so
        // SIGTERM and the exit status below concern the daemon and not a shell.
        if (umask != nullptr)
            argv = { "/bin/sh", "-c", std::string("umask ") + umask + " && exec " + Daemon };
        OrvexTest::Background daemon(argv, options);
        const fs::path socket = Under("/var/run/orvex/tov.sock");
        // Gives a slow start about 10 seconds, 1000 probes with 10 ms between them, and goes on at
        // the first that connects.
        for (int i = 0; i < 1000 && !Listening(socket); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(Listening(socket)) << "the daemon's pen service does not listen\n" << daemon.Err();
        if (during)
            during();
        const auto signalled = std::chrono::steady_clock::now();
        daemon.Signal(SIGTERM);
        auto result = daemon.Wait(5s);
        stopTime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
        return result;
    }
    // Of the last run only: the lock cases also run the daemon once in `before`, and the second
    // run overwrites that value.
    std::chrono::milliseconds stopTime {};
};

// One row of the table, used in the order `before`, `during`, `check`. The umask row has to give
// an empty `during` to reach the member after it.
struct Case {
    const char* what;
    std::function<void(Scene&)> before;
    std::function<void(Scene&, const OrvexTest::ProcessResult&)> check;
    std::function<void()> during = {};
    const char* umask = nullptr;
};

// Every line of the daemon's log has the one shape of a log line.
void ExpectOnlyWholeLines(const std::string& log)
{
    // regex_match wants the whole line to fit, and `.` matches neither a line feed nor a carriage
    // return. A message written with a raw line feed would leave a second line without a time
    // stamp, which fails here.
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] [^ ]+ <\d> .*)");
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

} // namespace

TEST(TheDaemonsLogging, WithstandsWhatOthersSetUpAroundItsFiles)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root");
    OrvexTest::PrivateBus bus;
    const std::string forged = "Z\n2026-12-16 17:59:00.000 [1] KelvoDaemon <1> Failed to start TOV service.\x1b[2J";

    const Case cases[] = {
        { "another user holds a shared flock on the registry during start-up",
            [](Scene& scene) {
                ASSERT_TRUE(scene.RunDaemon()); // the registry, as any earlier run leaves it
                scene.OpenToOthers();
                std::vector<std::string> argv = AsNobody;
                for (const std::string& part :
                    { std::string("/usr/bin/flock"), std::string("-s"), scene.Under(RegistryPath).string(),
                        std::string("/bin/sh"), std::string("-c"), std::string("echo held; exec sleep 600") })
                    argv.push_back(part);
                scene.locker = std::make_unique<OrvexTest::Background>(argv);
                ASSERT_TRUE(scene.locker->WaitForOutput("held\n", 30s)) << scene.locker->Err();
            },
            [](Scene& scene, const OrvexTest::ProcessResult&) {
                EXPECT_FALSE(scene.locker->Wait(0ms)) << "the lock was held all along";
            } },
        { "another user holds every lock it can get on every file it can open",
            [](Scene& scene) {
                ASSERT_TRUE(scene.RunDaemon());
                scene.OpenToOthers();
                std::vector<std::string> argv = AsNobody;
                for (const std::string& part : { std::string("/usr/bin/python3"), std::string("-c"),
                         std::string(LockEverything), scene.sandbox.Root().string() })
                    argv.push_back(part);
                scene.locker = std::make_unique<OrvexTest::Background>(argv);
                ASSERT_TRUE(scene.locker->WaitForOutput("held ", 30s)) << scene.locker->Err();
                EXPECT_EQ(scene.locker->Out().find("held 0\n"), std::string::npos) << "no lock taken at all";
            },
            [](Scene& scene, const OrvexTest::ProcessResult&) {
                EXPECT_FALSE(scene.locker->Wait(0ms)) << "the locks were held all along";
            } },
        { "a link at the log path",
            [](Scene& scene) {
                scene.PlantVictim();
                fs::create_directories(scene.Under(LogPath).parent_path());
                fs::create_symlink(scene.VictimPath(), scene.Under(LogPath));
            },
            [](Scene& scene, const OrvexTest::ProcessResult& result) {
                EXPECT_NE(result.err.find("refusing " + scene.Under(LogPath).string() + ": it is a symbolic link"),
                    std::string::npos)
                    << result.err;
            } },
        { "a link at a rotated path",
            [](Scene& scene) {
                scene.PlantVictim();
                scene.FillLog();
                fs::create_symlink(scene.VictimPath(), scene.Under("/Library/Logs/Orvex/orvexkelvod.1.log"));
            },
            [](Scene& scene, const OrvexTest::ProcessResult& result) {
                EXPECT_NE(result.err.find("cannot rotate " + scene.Under(LogPath).string()
                              + ": orvexkelvod.1.log: it is a symbolic link; writing on past its size limit"),
                    std::string::npos)
                    << result.err;
                EXPECT_TRUE(fs::is_symlink(scene.Under("/Library/Logs/Orvex/orvexkelvod.1.log")));
            } },
        { "a directory at the oldest rotated path of a full log",
            [](Scene& scene) {
                scene.FillLog();
                for (const char* rotated : { "1", "2", "3" })
                    scene.sandbox.WriteFile(
                        scene.Under(std::string("/Library/Logs/Orvex/orvexkelvod.") + rotated + ".log"), rotated);
                fs::create_directory(scene.Under("/Library/Logs/Orvex/orvexkelvod.4.log"));
            },
            [](Scene& scene, const OrvexTest::ProcessResult& result) {
                EXPECT_NE(result.err.find("orvexkelvod.4.log: it is not a regular file"), std::string::npos)
                    << result.err;
                for (const char* rotated : { "1", "2", "3" }) {
                    EXPECT_EQ(OrvexTest::Sandbox::ReadFile(
                                  scene.Under(std::string("/Library/Logs/Orvex/orvexkelvod.") + rotated + ".log")),
                        rotated);
                }
            } },
        { "a link at the registry path",
            [](Scene& scene) {
                scene.PlantVictim();
                fs::create_directories(scene.Under(RegistryPath).parent_path());
                fs::create_symlink(scene.VictimPath(), scene.Under(RegistryPath));
            },
            [](Scene& scene, const OrvexTest::ProcessResult& result) {
                EXPECT_NE(result.err.find("logger registry: cannot register in " + scene.Under(RegistryPath).string()
                              + ": refusing it: it is a symbolic link"),
                    std::string::npos)
                    << result.err;
            } },
        { "a start with umask 000", [](Scene&) {},
            [](Scene& scene, const OrvexTest::ProcessResult&) {
                for (const char* directory : { "/Library", "/Library/Logs", "/Library/Logs/Orvex" })
                    EXPECT_EQ(Mode(scene.Under(directory)), 0755u) << directory;
                EXPECT_EQ(Mode(scene.Under(LogPath)), 0644u);
                EXPECT_EQ(Mode(scene.Under("/Library/Logs/Orvex/.orvexkelvod.log.lock")), 0600u);
                EXPECT_EQ(Mode(scene.Under(RegistryPath)), 0644u);
                EXPECT_EQ(Mode(scene.Under(RegistryPath + ".lock")), 0600u);
            },
            {}, "000" },
        { "a pen serial holding a line feed and an escape", [](Scene&) {},
            [&](Scene& scene, const OrvexTest::ProcessResult&) {
                // The service refuses the serial; whatever of it reaches the log
                // stays inside one line (the facility's escaping has its own table).
                const std::string log = OrvexTest::Sandbox::ReadFile(scene.Under(LogPath));
                EXPECT_EQ(log.find("\n2026-12-16 17:59:00.000 [1]"), std::string::npos) << log;
            },
            [&] {
                OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
                ASSERT_EQ(OrvexPenEmulatorCreate("DaemonLoggingTest", &emulator), OrvexPenEmulatorStatusSuccess);
                OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
                EXPECT_NE(
                    OrvexPenEmulatorCreatePen(emulator, forged.c_str(), 1, 1, &pen), OrvexPenEmulatorStatusSuccess);
                OrvexPenEmulatorRelease(emulator);
            } },
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        c.before(scene);
        if (::testing::Test::HasFatalFailure())
            return;
        const auto result = scene.RunDaemon(c.during, c.umask);
        ASSERT_TRUE(result) << "the daemon did not end on SIGTERM";
        EXPECT_EQ(result->exitStatus, 0) << result->err;
        std::printf(
            "[ %s: the daemon ended %lld ms after SIGTERM ]\n", c.what, static_cast<long long>(scene.stopTime.count()));

        if (fs::exists(scene.VictimPath())) {
            EXPECT_EQ(OrvexTest::Sandbox::ReadFile(scene.VictimPath()), Victim) << "written through a link";
        }
        if (!fs::is_symlink(scene.Under(LogPath))) {
            // Whatever stood beside it, the daemon logged in its own file, and
            // nothing in it was cut.
            const std::string log = OrvexTest::Sandbox::ReadFile(scene.Under(LogPath));
            EXPECT_TRUE(log.starts_with(scene.earlierLog)) << "the log lost its earlier lines";
            EXPECT_NE(
                log.find("Orvex Kelvo Core Daemon (version 6258, built '", scene.earlierLog.size()), std::string::npos)
                << log.substr(scene.earlierLog.size());
            EXPECT_NE(log.find("') stopped.\\n", scene.earlierLog.size()), std::string::npos)
                << log.substr(scene.earlierLog.size());
            ExpectOnlyWholeLines(log);
        }
        c.check(scene, *result);
    }
}
