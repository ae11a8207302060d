// The real daemon in a scratch root, run as root, against an unprivileged
// local user ("nobody") who tries what an attacker would: JSON nested too
// deep, names with control characters, another user's pen, guessing
// passwords alone and in parallel, the limits of the store, and the access
// policy itself (with logind played by dbusmock). After every row the daemon
// is alive and serves root.
#include "AsRoot.h"
#include "LogindMock.h"
#include "PrivateBus.h"
#include "Process.h"
#include "Sandbox.h"

#include <OrvexTOVAPI.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string Daemon = ORVEX_BIN_DIR "/orvexkelvod";
// The same number is written out in the setpriv arguments of As() and in the refusal texts that
// name "user 65534", so a change here must be made there too.
constexpr uid_t Nobody = 65534;
// The daemon is told the group by name and the clients get it by number, so this gid must be that
// of AccessGroup on the test machine. If the two differ, the Member rows are refused like the
// Nobody rows.
constexpr gid_t AccessGid = 100; // the group "users" plays the access group
const std::string AccessGroup = "users";

std::string Tool(const std::string& name) { return std::string(ORVEX_BIN_DIR) + "/" + name; }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true; // a sanitizer's allocator keeps what is freed, by design
#else
constexpr bool Sanitized = false;
#endif

// The resident memory of a process, in KiB. Not its private pages: the
// pages of a library that another process maps too count as shared, so a
// test that ends beside this one turns them private, and the daemon would
// seem to grow by what it never allocated.
long ResidentKiB(pid_t pid)
{
    // A line such as "Rss:    5120 kB" gives 5120: atol skips the blanks after the label and stops
    // at the unit. If the file cannot be opened the loop reads nothing and the result is 0, which
    // the memory test takes as "cannot be read".
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Rss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    return 0;
}

// Nested empty arrays, the smallest valid JSON of a given depth: Deep(2) is "[[]]", and Deep(256)
// is 512 bytes long.
std::string Deep(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Member and Nobody have the same uid, 65534, and differ only in the supplementary access group. A
// row that passes for one and fails for the other therefore shows the effect of the group alone.
enum class Who { Root, Member, Nobody };

class AHostileClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            return; // each test runs again as root, or is skipped (ORVEX_TEST_NEEDS_ROOT)
        // nobody must reach the socket and the files the tools read and write.
        fs::permissions(sandbox_.Root(), fs::perms(0755));
        files_ = sandbox_.Root() / "files";
        fs::create_directories(files_);
        // World-writable, so that a tool running as an unprivileged user could create its output
        // here, and sticky, so that such a user cannot remove or rename the files root wrote.
        fs::permissions(files_, fs::perms(01777));
    }

    void TearDown() override
    {
        // No daemon was started when the test was skipped or ran without root, so there is nothing
        // to end.
        if (!daemon_)
            return;
        // A daemon that hangs on SIGTERM leaves the wait without a value, and the check tests for
        // that before it reads the exit status. Ending late and ending with an error both fail the
        // test.
        daemon_->Signal(SIGTERM);
        const auto end = daemon_->Wait(20s);
        EXPECT_TRUE(end && end->exitStatus == 0) << "the daemon ends in order";
    }

    // `settings` are the service's (ORVEX_TOV_ and the name); `environment` is set as given.
    void StartDaemon(const std::map<std::string, std::string>& settings = {},
        const std::map<std::string, std::string>& environment = {})
    {
        OrvexTest::ProcessOptions options;
        options.env["NOTIFY_SOCKET"] = std::nullopt;
        options.env["ORVEX_TOV_ACCESS_GROUP"] = AccessGroup;
        for (const auto& [name, value] : settings)
            options.env["ORVEX_TOV_" + name] = value;
        for (const auto& [name, value] : environment)
            options.env[name] = value;
        options.timeout = 600s;
        daemon_ = std::make_unique<OrvexTest::Background>(std::vector<std::string> { Daemon }, options);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (Run(Who::Root, "stylosim", { "list" }).exitStatus != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon does not serve";
            std::this_thread::sleep_for(100ms);
        }
    }

    // Builds the command line without running it, so that Run() can wait for it and a test can
    // also start it in the background. As(Who::Member, "stylosim", { "list" }) gives setpriv with
    // uid and gid 65534, "--groups=100", "--", and then the path of stylosim and "list". Root runs
    // the tool directly.
    static std::vector<std::string> As(Who who, const std::string& tool, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv;
        if (who != Who::Root) {
            argv = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534" };
            // setpriv wants to be told what happens to the supplementary groups when it changes
            // the gid. Keeping root's groups would blur the difference between a member and an
            // outsider, so they are replaced or cleared.
            argv.push_back(who == Who::Member ? "--groups=" + std::to_string(AccessGid) : "--clear-groups");
            argv.push_back("--");
        }
        argv.push_back(Tool(tool));
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    // The C locale keeps the messages in the form the rows compare byte for byte. The time limit
    // turns a client that is never answered into a failed row instead of a test that hangs.
    static OrvexTest::ProcessResult Run(Who who, const std::string& tool, const std::vector<std::string>& arguments)
    {
        OrvexTest::ProcessOptions options;
        options.env["LC_ALL"] = "C";
        options.timeout = 120s;
        return OrvexTest::Run(As(who, tool, arguments), options);
    }

    // The daemon still runs and answers root.
    void ExpectServesRoot(const std::string& row)
    {
        // Two different failures are told apart here. A wait of 0 ms is a mere poll, and a value
        // from it means the process has ended; the "list" after it finds a daemon that still runs
        // but no longer answers.
        ASSERT_TRUE(daemon_);
        EXPECT_FALSE(daemon_->Wait(0ms).has_value()) << "the daemon ended after: " << row;
        const auto list = Run(Who::Root, "stylosim", { "list" });
        EXPECT_EQ(list.exitStatus, 0) << "root is not served after: " << row << "\n" << list.out;
    }

    // Root writes the file, and the mode is set explicitly so that the umask of the test run
    // cannot keep the unprivileged clients from reading it.
    fs::path File(const std::string& name, const std::string& content) const
    {
        const fs::path path = files_ / name;
        sandbox_.WriteFile(path, content);
        fs::permissions(path, fs::perms(0644));
        return path;
    }

    // Needed for the refusal text, in which the client names the socket it tried by its full path
    // inside the sandbox.
    std::string Socket() const { return sandbox_.Under("/var/run/orvex/tov.sock").string(); }

    // The order of these members matters: they are destroyed in reverse, so the daemon's handle
    // goes first, while its directory and its bus still exist.
    OrvexTest::Sandbox sandbox_;
    OrvexTest::PrivateBus bus_;
    fs::path files_;
    std::unique_ptr<OrvexTest::Background> daemon_;
};

// The arguments are either the full command, in the tables that are run row by row, or just a
// label for the failure message. The output must match exactly, including a final newline or its
// absence.
struct Expect {
    std::vector<std::string> arguments;
    std::string out;
    int status;
};

// Both comparisons only record a failure, so a wrong row shows its output and its status together
// and the test goes on. Arguments are cut to 40 characters to keep a long one from drowning the
// message.
void Check(const OrvexTest::ProcessResult& result, const Expect& row)
{
    std::string shown;
    for (const auto& argument : row.arguments)
        shown += " " + argument.substr(0, 40);
    EXPECT_EQ(result.out, row.out) << shown;
    EXPECT_EQ(result.exitStatus, row.status) << shown;
}

// Nobody's emulator call on root's pen in a child process with nobody's
// credentials: the options and permissions have no stylosim command.
int AsNobodyOnPen(const std::string& serial, bool option)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = { AccessGid };
        if (::setgroups(1, groups) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0
            || ::setresuid(Nobody, Nobody, Nobody) != 0)
            ::_exit(100);
        OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
        if (OrvexPenEmulatorCreate("HostileClientTest", &emulator) != OrvexPenEmulatorStatusSuccess)
            ::_exit(101);
        OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
        if (OrvexPenEmulatorGetPen(emulator, serial.c_str(), &pen) != OrvexPenEmulatorStatusSuccess)
            ::_exit(102);
        const auto status = option
            ? OrvexPenEmulatorPenSetOption(pen, OrvexPenEmulatorPenOptionNoReattach, true)
            : OrvexPenEmulatorPenSetObjectPermission(pen, "o", OrvexPenEmulatorPenObjectPermissionRead, false);
        const char* details = OrvexPenEmulatorGetLastErrorDetails();
        const std::string expected = "access denied: pen '" + serial + "' belongs to another user";
        ::_exit(details != nullptr && details == expected ? static_cast<int>(status) : 103);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AHostileClient, CannotEndTheDaemonWithJsonNestedTooDeep)
{
    // SetUp leaves the sandbox unprepared without root, so this check stands before the daemon is
    // started or a file is written.
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as nobody");
    StartDaemon();
    // One level above the limit; the end of the test stores 256 levels. The two together pin the
    // boundary from both sides.
    const std::string tooDeep = Deep(257);
    const fs::path deepFile = File("deep.json", tooDeep);
    Check(Run(Who::Member, "stylosim", { "create", "D", "1", "1" }), { { "create" }, "pen created\n", 0 });
    Check(Run(Who::Member, "stylosim", { "attach", "D", "USB" }), { { "attach" }, "pen attached\n", 0 });

    Check(Run(Who::Member, "stylosim", { "put", "D", "deep", tooDeep }),
        { { "put" }, "Bad argument (the text for object 'deep' nests deeper than 256 levels)\n", 2 });
    ExpectServesRoot("put");
    // Too deep to be JSON for the service, so the file is kept as bytes.
    Check(Run(Who::Member, "stylosim", { "fput", "D", "deep", deepFile.string() }),
        { { "fput" }, "pen object uploaded\n", 0 });
    ExpectServesRoot("fput");
    Check(Run(Who::Member, "stylosim", { "notify", "D", deepFile.string() }), { { "notify" }, "pen notified\n", 0 });
    ExpectServesRoot("notify");
    Check(Run(Who::Member, "stylosim", { "put", "D", "ok", Deep(256) }), { { "put" }, "pen object updated\n", 0 });
    // The text at the limit must come back unchanged: all 512 brackets, with no newline added by
    // "get".
    Check(Run(Who::Member, "stylosim", { "get", "D", "ok" }), { { "get" }, Deep(256), 0 });
}

TEST_F(AHostileClient, CannotForgeLinesWithControlCharacters)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as nobody");
    StartDaemon();
    Check(Run(Who::Member, "stylosim", { "create", "NL\nX (1, 1)", "1", "1" }),
        { { "create" }, "Bad argument (the pen serial holds control characters)\n", 2 });
    Check(Run(Who::Member, "stylosim",
              { "create",
                  "CSI\xc2\x9b"
                  "2J",
                  "1", "1" }),
        { { "create" }, "Bad argument (the pen serial holds control characters)\n", 2 });
    Check(Run(Who::Member, "stylosim", { "create", "P", "1", "1" }), { { "create" }, "pen created\n", 0 });
    Check(Run(Who::Member, "stylosim", { "put", "P", "o\x1b[2J", "{}" }),
        { { "put" }, "Bad argument (the object id holds control characters)\n", 2 });
    Check(Run(Who::Member, "stylosim", { "attach", "P", "USB" }), { { "attach" }, "pen attached\n", 0 });
    Check(Run(Who::Member, "tov_protection", { "protect", "P", "pw", "hint\rX" }),
        { { "protect" }, "PenLibraryPenProtectionSetPassword(P) failed: 1\n", 1 });
    Check(Run(Who::Member, "stylosim", { "list" }), { { "list" }, "P (1, 1)\n", 0 });
    ExpectServesRoot("control characters");
}

TEST_F(AHostileClient, CannotTouchAnotherUsersPen)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as nobody");
    StartDaemon();
    Check(Run(Who::Root, "stylosim", { "create", "ROOT1", "1", "1" }), { { "create" }, "pen created\n", 0 });
    Check(Run(Who::Root, "stylosim", { "attach", "ROOT1", "USB" }), { { "attach" }, "pen attached\n", 0 });
    Check(Run(Who::Root, "stylosim", { "put", "ROOT1", "o", "{}" }), { { "put" }, "pen object updated\n", 0 });
    const std::string path = File("content", "{\"x\":1}").string();
    const std::string fetched = (files_ / "fetched").string();

    const std::string denied = "General failure (access denied: pen 'ROOT1' belongs to another user)\n";
    const Expect rows[] = {
        { { "attach", "ROOT1", "Bluetooth" }, denied, 4 },
        { { "detach", "ROOT1", "USB" }, denied, 4 },
        { { "forget", "ROOT1" }, denied, 4 },
        { { "objects", "ROOT1" }, denied, 4 },
        { { "get", "ROOT1", "o" }, denied, 4 },
        { { "put", "ROOT1", "o", "{\"x\":1}" }, denied, 4 },
        { { "put", "ROOT1", "new", "{}" }, denied, 4 },
        { { "fget", "ROOT1", "o", fetched }, denied, 4 },
        { { "fput", "ROOT1", "o", path }, denied, 4 },
        { { "notify", "ROOT1", path }, denied, 4 },
        { { "create", "ROOT1", "1", "1" },
            "Bad argument (a pen with serial 'ROOT1' already exists and belongs to another user)\n", 2 },
    };
    for (const Expect& row : rows) {
        Check(Run(Who::Member, "stylosim", row.arguments), row);
        ExpectServesRoot(row.arguments[0]);
    }
    // The pen manager's controls: protection, posting, streaming.
    const Expect managerRows[] = {
        { { "tov_protection", "protect", "ROOT1", "mine", "attacker's hint" },
            "PenLibraryPenProtectionSetPassword(ROOT1) failed: 7\n", 7 },
        { { "tov_streaming", "enable", "ROOT1" },
            "Access denied (access denied: pen 'ROOT1' belongs to another user)\n", 7 },
    };
    for (const Expect& row : managerRows) {
        Check(Run(Who::Member, row.arguments[0], { row.arguments.begin() + 1, row.arguments.end() }), row);
        ExpectServesRoot(row.arguments[1]);
    }
    Check(Run(Who::Root, "tov_protection", { "enum" }), { { "enum" }, "ROOT1: Unprotected\n", 0 });
    EXPECT_EQ(AsNobodyOnPen("ROOT1", true), OrvexPenEmulatorStatusFailure) << "SetOption";
    EXPECT_EQ(AsNobodyOnPen("ROOT1", false), OrvexPenEmulatorStatusFailure) << "SetObjectPermission";
    ExpectServesRoot("options and permissions");

    // Root's pen is as it was.
    Check(Run(Who::Root, "stylosim", { "objects", "ROOT1" }), { { "objects" }, "o (2 bytes)\n", 0 });
    Check(Run(Who::Root, "stylosim", { "get", "ROOT1", "o" }), { { "get" }, "{}", 0 });
    Check(Run(Who::Root, "stylosim", { "detach", "ROOT1", "USB" }), { { "detach" }, "pen detached\n", 0 });
    Check(Run(Who::Root, "stylosim", { "forget", "ROOT1" }), { { "forget" }, "pen forgoten\n", 0 });
}

// A pen root protected and that came back locked.
void LockedPen(const std::string& serial)
{
    // Runs as the test process itself, which is root, so the pen belongs to root. The first
    // element is a tool's name and is replaced by its path.
    const auto run = [](std::vector<std::string> argv) {
        argv[0] = Tool(argv[0]);
        return OrvexTest::Run(argv);
    };
    // The pen must be attached before it is protected, and the last two steps make it come back:
    // the tests need it locked, which it is after the new attach. Each step builds on the one
    // before, so the first failure ends the preparation.
    ASSERT_EQ(run({ "stylosim", "create", serial, "1", "1" }).exitStatus, 0);
    ASSERT_EQ(run({ "stylosim", "attach", serial, "USB" }).exitStatus, 0);
    ASSERT_EQ(run({ "tov_protection", "protect", serial, "secret" }).exitStatus, 0);
    ASSERT_EQ(run({ "stylosim", "detach", serial, "USB" }).exitStatus, 0);
    ASSERT_EQ(run({ "stylosim", "attach", serial, "USB" }).exitStatus, 0);
}

// Root's pens belong also to the user at the machine, who may guess; a
// logind answer is kept for a second.
void AtTheMachine(OrvexTest::LogindMock& logind)
{
    logind.AddSession("c1", Nobody, true);
    // A little longer than the second an answer is kept, so that an earlier "no session" cannot
    // still be in use when the first guess arrives.
    std::this_thread::sleep_for(1100ms);
}

TEST_F(AHostileClient, WrongPasswordsBlockOnlyTheUserWhoGaveThem)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as nobody");
    OrvexTest::LogindMock logind;
    StartDaemon();
    LockedPen("LOCK");
    AtTheMachine(logind);
    for (int guess = 1; guess <= 5; ++guess)
        Check(Run(Who::Member, "tov_protection", { "unlock", "LOCK", "guess" + std::to_string(guess) }),
            { { "unlock" }, "PenLibraryPenProtectionUnlock(LOCK) failed: 7\n", 7 });
    Check(Run(Who::Member, "tov_protection", { "unlock", "LOCK", "secret" }),
        { { "unlock" }, "PenLibraryPenProtectionUnlock(LOCK) failed: 6\n", 6 });
    ExpectServesRoot("five wrong passwords");
    // The owner is not blocked by another user's failures.
    Check(
        Run(Who::Root, "tov_protection", { "unlock", "LOCK", "secret" }), { { "unlock" }, "Pen 'LOCK' unlocked\n", 0 });
}

TEST_F(AHostileClient, GainsNothingByGuessingInParallel)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as nobody");
    OrvexTest::LogindMock logind;
    StartDaemon();
    LockedPen("LOCK40");
    AtTheMachine(logind);
    std::vector<std::unique_ptr<OrvexTest::Background>> guesses;
    OrvexTest::ProcessOptions options;
    options.timeout = 300s;
    // All 40 clients are started before the first is waited for, so their attempts overlap. They
    // get more time than Run() gives, because password checks that run one after the other can
    // keep the last clients waiting.
    for (int guess = 0; guess < 40; ++guess)
        guesses.push_back(std::make_unique<OrvexTest::Background>(
            As(Who::Member, "tov_protection", { "unlock", "LOCK40", "guess" + std::to_string(guess) }), options));
    // Counts the clients by exit status. The whole map is compared, so a single success (status 0)
    // or an unexpected error would add a key and fail the test, even if the other counts looked
    // plausible.
    std::map<int, int> statuses;
    for (auto& guess : guesses) {
        const auto result = guess->Wait(300s);
        ASSERT_TRUE(result.has_value());
        ++statuses[result->exitStatus];
    }
    // Five are checked, one after the other; the rest find the pen blocked.
    EXPECT_EQ(statuses, (std::map<int, int> { { 6, 35 }, { 7, 5 } }));
    Check(Run(Who::Member, "tov_protection", { "unlock", "LOCK40", "secret" }),
        { { "unlock" }, "PenLibraryPenProtectionUnlock(LOCK40) failed: 6\n", 6 });
    Check(Run(Who::Root, "tov_protection", { "enum" }), { { "enum" }, "LOCK40: Protected, Locked\n", 0 });
    ExpectServesRoot("40 guesses");
}

TEST_F(AHostileClient, IsHeldToTheStoreLimitsWithNothingHalfStored)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as nobody");
    StartDaemon({ { "MAX_PENS_PER_USER", "3" }, { "MAX_PENS", "5" }, { "MAX_OBJECT_BYTES_PER_USER", "1048576" },
        { "MAX_OBJECT_BYTES", "1572864" } });
    for (const char* serial : { "N1", "N2", "N3" })
        Check(Run(Who::Member, "stylosim", { "create", serial, "1", "1" }), { { "create" }, "pen created\n", 0 });
    Check(Run(Who::Member, "stylosim", { "create", "N4", "1", "1" }),
        { { "create" },
            "General failure (cannot create pen 'N4': user 65534 has 3 emulated pens, the limit per user)\n", 4 });
    ExpectServesRoot("pens per user");
    for (const char* serial : { "R1", "R2" })
        Check(Run(Who::Root, "stylosim", { "create", serial, "1", "1" }), { { "create" }, "pen created\n", 0 });
    Check(Run(Who::Root, "stylosim", { "create", "R3", "1", "1" }),
        { { "create" }, "General failure (cannot create pen 'R3': the service keeps 5 emulated pens, its limit)\n",
            4 });

    const std::string big = File("big", std::string(700000, 'x')).string();
    const std::string small = File("small", std::string(300000, 'y')).string();
    Check(Run(Who::Member, "stylosim", { "fput", "N1", "a", big }), { { "fput" }, "pen object uploaded\n", 0 });
    // Replacing an object counts only the difference.
    Check(Run(Who::Member, "stylosim", { "fput", "N1", "a", big }), { { "fput" }, "pen object uploaded\n", 0 });
    Check(Run(Who::Member, "stylosim", { "fput", "N2", "b", big }),
        { { "fput" },
            "General failure (cannot store object 'b' on pen 'N2': the objects of user 65534 would take 1400000 "
            "bytes, more than the 1048576 allowed)\n",
            4 });
    Check(Run(Who::Member, "stylosim", { "objects", "N2" }), { { "objects" }, "", 0 });
    ExpectServesRoot("bytes per user");
    Check(Run(Who::Root, "stylosim", { "fput", "R1", "c", big }), { { "fput" }, "pen object uploaded\n", 0 });
    Check(Run(Who::Root, "stylosim", { "fput", "R1", "d", small }),
        { { "fput" },
            "General failure (cannot store object 'd' on pen 'R1': the objects of all pens would take 1700000 bytes, "
            "more than the 1572864 allowed)\n",
            4 });
    Check(Run(Who::Root, "stylosim", { "objects", "R1" }), { { "objects" }, "c (700000 bytes)\n", 0 });
    ExpectServesRoot("bytes in total");

    // Forgetting a pen gives its space back.
    Check(Run(Who::Member, "stylosim", { "forget", "N1" }), { { "forget" }, "pen forgoten\n", 0 });
    Check(Run(Who::Member, "stylosim", { "fput", "N2", "b", big }), { { "fput" }, "pen object uploaded\n", 0 });
    Check(Run(Who::Member, "stylosim", { "create", "N4", "1", "1" }), { { "create" }, "pen created\n", 0 });
}

TEST_F(AHostileClient, IsLetInByTheGroupOrAnActiveLocalSessionOnly)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as nobody");
    OrvexTest::LogindMock logind;
    StartDaemon();
    const std::string refusedEmulator = "General failure (the TOV service at " + Socket()
        + " refused the connection: access denied: user 65534 may not use the pen emulator (only root and members "
          "of group 'users' may))\n";
    const std::string refusedManager = "PenLibraryInitPenManager failed: 7\n";

    // No session at all.
    Check(Run(Who::Nobody, "tov_enumerate", {}), { { "enumerate, no session" }, refusedManager, 7 });
    Check(Run(Who::Nobody, "stylosim", { "list" }), { { "list, no session" }, refusedEmulator, 4 });
    Check(Run(Who::Nobody, "tov_protection", { "enum" }), { { "protection, no session" }, refusedManager, 7 });
    ExpectServesRoot("no session");

    // A session that is not active.
    logind.AddSession("c7", Nobody, false);
    Check(Run(Who::Nobody, "tov_enumerate", {}), { { "enumerate, inactive" }, refusedManager, 7 });

    // The person at the machine: the pen-manager half only (once the
    // answer logind gave a moment ago is renewed).
    logind.SetActive("c7", true);
    std::this_thread::sleep_for(1100ms);
    Check(Run(Who::Nobody, "tov_enumerate", {}), { { "enumerate, active" }, "no pens connected\n", 0 });
    Check(Run(Who::Nobody, "tov_streaming", { "enable", "P" }),
        { { "streaming, active" }, "pen P is not connected\n", 0 });
    Check(Run(Who::Nobody, "stylosim", { "list" }), { { "list, active" }, refusedEmulator, 4 });

    // A member of the group: both halves, whatever logind says.
    logind.SetActive("c7", false);
    Check(Run(Who::Member, "stylosim", { "create", "G", "1", "1" }), { { "create, member" }, "pen created\n", 0 });
    Check(Run(Who::Member, "tov_enumerate", {}), { { "enumerate, member" }, "no pens connected\n", 0 });
    ExpectServesRoot("access policy");
}

// Fairness: what one user does never stalls another. Each row runs an attack
// of tov_attack as other users, while a victim (a member of the group) and
// root are served; afterwards the daemon is alive and serves root.
class AnUnfairClient : public AHostileClient {
protected:
    // A user of our own making: setpriv gives the uid, in the access group or not.
    static std::vector<std::string> AsUser(
        uid_t uid, bool member, const std::string& program, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv
            = { "/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                  member ? "--groups=" + std::to_string(AccessGid) : "--clear-groups", "--", program };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }
    static OrvexTest::ProcessResult RunAs(
        uid_t uid, bool member, const std::string& tool, const std::vector<std::string>& arguments)
    {
        OrvexTest::ProcessOptions options;
        options.env["LC_ALL"] = "C";
        options.timeout = 120s;
        return OrvexTest::Run(AsUser(uid, member, Tool(tool), arguments), options);
    }
    std::unique_ptr<OrvexTest::Background> Attack(uid_t uid, bool member, const std::vector<std::string>& arguments)
    {
        OrvexTest::ProcessOptions options;
        options.timeout = 300s;
        return std::make_unique<OrvexTest::Background>(AsUser(uid, member, ORVEX_TOV_ATTACK, arguments), options);
    }
    // A pen of the victim's with an object, and the victim served with it.
    void PrepareVictim()
    {
        Check(RunAs(Victim, true, "stylosim", { "create", "VICTIM", "1", "1" }), { { "create" }, "pen created\n", 0 });
        Check(RunAs(Victim, true, "stylosim", { "attach", "VICTIM", "USB" }), { { "attach" }, "pen attached\n", 0 });
        Check(
            RunAs(Victim, true, "stylosim", { "put", "VICTIM", "o", "{}" }), { { "put" }, "pen object updated\n", 0 });
    }
    void ExpectVictimServed(const std::string& row)
    {
        Check(RunAs(Victim, true, "stylosim", { "get", "VICTIM", "o" }), { { "get, " + row }, "{}", 0 });
        const auto listed = RunAs(Victim, true, "tov_protection", { "enum" });
        EXPECT_EQ(listed.exitStatus, 0) << row << ": " << listed.out;
        EXPECT_NE(listed.out.find("VICTIM: Unprotected\n"), std::string::npos) << row << ": " << listed.out;
        ExpectServesRoot(row);
    }
    static void ExpectEnded(std::unique_ptr<OrvexTest::Background>& attack, const std::string& row)
    {
        const auto end = attack->Wait(120s);
        ASSERT_TRUE(end.has_value()) << row << " did not end";
        EXPECT_NE(end->out.find("done"), std::string::npos) << row << ": " << end->out << end->err;
    }

    // Two users of their own, apart from nobody and from the 70100, 70200 and 70300 ranges in the
    // tests below, so that limits kept per user do not mix.
    static constexpr uid_t Victim = 70000;
    static constexpr uid_t Attacker = 70001;
};

TEST_F(AnUnfairClient, StallsNobodyWithSixtyConnectionsChangingAPassword)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    StartDaemon();
    PrepareVictim();
    Check(RunAs(Attacker, true, "stylosim", { "create", "A", "1", "1" }), { { "create" }, "pen created\n", 0 });
    Check(RunAs(Attacker, true, "stylosim", { "attach", "A", "USB" }), { { "attach" }, "pen attached\n", 0 });
    Check(
        RunAs(Attacker, true, "tov_protection", { "protect", "A", "pw" }), { { "protect" }, "Pen 'A' protected\n", 0 });
    auto attack = Attack(Attacker, true, { "changepw", "A", "pw", "60", "6" });
    std::this_thread::sleep_for(1s);
    ExpectVictimServed("60 password changes");
    ExpectEnded(attack, "changepw");
}

TEST_F(AnUnfairClient, StallsNobodyWhileLogindNeverAnswers)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    // Owns logind's name on the bus and never answers a call.
    OrvexTest::ProcessOptions options;
    options.timeout = 300s;
    OrvexTest::Background mute({ "/usr/bin/python3", "-c",
                                   "import dbus, sys, time\n"
                                   "bus = dbus.SystemBus()\n"
                                   "bus.request_name('org.freedesktop.login1')\n"
                                   "print('owned', flush=True)\n"
                                   "time.sleep(600)\n" },
        options);
    ASSERT_TRUE(mute.WaitForOutput("owned", 20s)) << mute.Err();
    StartDaemon();
    PrepareVictim();
    std::vector<std::unique_ptr<OrvexTest::Background>> attacks;
    for (uid_t uid = 70100; uid < 70108; ++uid)
        attacks.push_back(Attack(uid, false, { "greet", "1", "6" }));
    std::this_thread::sleep_for(1s);
    ExpectVictimServed("logind never answers");
    // The greeting that needs logind's answer is refused in bounded time.
    Check(RunAs(70108, false, "tov_enumerate", {}),
        { { "enumerate, mute logind" }, "PenLibraryInitPenManager failed: 7\n", 7 });
    for (auto& attack : attacks)
        ExpectEnded(attack, "greet");
}

TEST_F(AnUnfairClient, CannotSpendTheBudgetsOfUsersWithAccessWithoutGreeting)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    StartDaemon();
    PrepareVictim();
    std::vector<std::unique_ptr<OrvexTest::Background>> attacks;
    // Uids 70200 to 70264, that is 65 users, none of them in the access group.
    for (uid_t uid = 70200; uid < 70265; ++uid)
        attacks.push_back(Attack(uid, false, { "halfframes", "20", "6" }));
    std::this_thread::sleep_for(2s);
    // 2u << 20 is 2097152 bytes, 2 MiB. A small request might still fit into what the half-sent
    // frames leave over; an upload of this size needs real room.
    const fs::path big = File("big", std::string(2u << 20, 'b'));
    Check(RunAs(Victim, true, "stylosim", { "fput", "VICTIM", "big", big.string() }),
        { { "fput" }, "pen object uploaded\n", 0 });
    ExpectVictimServed("half-sent frames from 65 users");
    for (auto& attack : attacks)
        ExpectEnded(attack, "halfframes");
}

// 16 users without access hold 64 connections each that never greet: the
// budget of connections not greeted is full. The person at the machine
// (outside the group, an active local session) greets all the same, before
// and after logind's last answer about them has gone stale.
TEST_F(AnUnfairClient, CannotLockThePersonAtTheMachineOutWithConnectionsThatNeverGreet)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    OrvexTest::LogindMock logind;
    constexpr uid_t Seated = 70500;
    logind.AddSession("c5", Seated, true);
    StartDaemon({ { "GREETING_TIMEOUT_MS", "120000" } });
    PrepareVictim();
    std::vector<std::unique_ptr<OrvexTest::Background>> floods;
    for (uid_t uid = 70600; uid < 70616; ++uid) {
        OrvexTest::ProcessOptions options;
        options.timeout = 300s;
        floods.push_back(std::make_unique<OrvexTest::Background>(
            AsUser(uid, false, "/usr/bin/python3", { ORVEX_TOV_TEST_DIR "/flood.py", Socket(), "64" }), options));
        ASSERT_TRUE(floods.back()->WaitForOutput("connected 64", 60s)) << floods.back()->Out() << floods.back()->Err();
    }
    for (const char* row : { "seated, answer asked anew", "seated, answer fresh" }) {
        const auto listed = RunAs(Seated, false, "tov_enumerate", {});
        EXPECT_EQ(listed.exitStatus, 0) << row << ": " << listed.out;
        EXPECT_NE(listed.out.find("Serial:  VICTIM"), std::string::npos) << row << ": " << listed.out;
    }
    // Anyone else without access finds the budget full: the connection is refused.
    Check(RunAs(70616, false, "tov_enumerate", {}),
        { { "enumerate, no session" }, "PenLibraryInitPenManager failed: 5\n", 5 });
    ExpectVictimServed("1,024 connections that never greet");
    for (auto& flood : floods)
        flood->CloseInput();
}

// Members of the group hold frames sent but for their last byte, as much
// as the total allows less what the victim's put needs: alone (each user
// has a share) or three of them, each within its share (past the total, the
// user holding the most gives way). The victim's and root's 2 MiB puts are
// served all the same.
TEST_F(AnUnfairClient, CannotSpendTheRequestBudgetOfOthers)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    // Three frames of 16 MiB fit, with a MiB to spare; a fourth user's 2 MiB do not.
    StartDaemon({ { "TOTAL_REQUEST_BYTES", std::to_string(49u << 20) },
        { "REQUEST_BYTES_PER_USER", std::to_string(24u << 20) } });
    PrepareVictim();
    const fs::path big = File("big", std::string(2u << 20, 'b'));
    const struct {
        std::string row;
        std::vector<uid_t> users;
        int connections;
    } rows[] = {
        { "one member holding three frames", { Attacker }, 3 },
        { "three members holding a frame each", { 70401, 70402, 70403 }, 1 },
    };
    for (const auto& row : rows) {
        std::vector<std::unique_ptr<OrvexTest::Background>> attacks;
        for (const uid_t uid : row.users)
            attacks.push_back(Attack(uid, true, { "heldframes", std::to_string(row.connections), "20" }));
        for (auto& attack : attacks)
            ASSERT_TRUE(attack->WaitForOutput("held", 60s)) << row.row << ": " << attack->Out() << attack->Err();
        Check(RunAs(Victim, true, "stylosim", { "fput", "VICTIM", "big", big.string() }),
            { { "fput, " + row.row }, "pen object uploaded\n", 0 });
        Check(Run(Who::Root, "stylosim", { "fput", "VICTIM", "big", big.string() }),
            { { "fput as root, " + row.row }, "pen object uploaded\n", 0 });
        ExpectVictimServed(row.row);
        for (auto& attack : attacks)
            attack->Signal(SIGTERM);
        for (auto& attack : attacks)
            attack->Wait(20s);
    }
}

TEST_F(AnUnfairClient, CannotRotateTheLogAwayOrGrowTheServiceWithRefusalsAndForgottenPens)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    StartDaemon(); // logind absent: every greeting of a user without access asks in vain
    PrepareVictim();
    auto refused = Attack(70300, false, { "greet", "10", "4" });
    auto pens = Attack(Attacker, true, { "createforget", "300" });
    ExpectVictimServed("refused greetings and forgotten pens");
    ExpectEnded(refused, "greet");
    ExpectEnded(pens, "createforget");
    const std::string log = sandbox_.ReadFile(sandbox_.Under("/Library/Logs/Orvex/orvexkelvod.log"));
    size_t asked = 0;
    for (size_t at = log.find("Failed to ask logind"); at != std::string::npos;
         at = log.find("Failed to ask logind", at + 1))
        ++asked;
    EXPECT_LE(asked, 20u) << "lines a user caused are limited";
    EXPECT_NE(log.find("TOV service listening on"), std::string::npos) << "the start-up lines are kept";
}

TEST_F(AnUnfairClient, StallsNobodyWithSubscribersThatNeverRead)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    StartDaemon();
    PrepareVictim();
    auto attack = Attack(Attacker, true, { "subscribers", "20", "6" });
    std::this_thread::sleep_for(2s);
    ExpectVictimServed("20 subscribers that never read");
    ExpectEnded(attack, "subscribers");
    // Asked again once the subscribers are gone, because dropping them with their unread queues is
    // a step of its own that could harm the daemon.
    ExpectVictimServed("after the subscribers");
}

// The store's writes held at the disk (the syncs wait while a gate file
// exists): one user's large puts in parallel hold their share of the workers
// and the store's writing connection, and another user's pen list and object
// read are answered all the same; they do not queue behind the writes.
TEST_F(AnUnfairClient, StallsNobodyWithParallelLargePutsWhileTheDiskIsSlow)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    const fs::path gate = files_ / "sync-gate";
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // The preloaded library comes before the sanitizer runtime in an asan build.
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    StartDaemon({},
        { { "LD_PRELOAD", ORVEX_TOV_SYNC_GATE }, { "ORVEX_TEST_SYNC_GATE", gate.string() }, { "ASAN_OPTIONS", asan } });
    PrepareVictim();
    Check(RunAs(Attacker, true, "stylosim", { "create", "A", "1", "1" }), { { "create" }, "pen created\n", 0 });
    Check(RunAs(Attacker, true, "stylosim", { "attach", "A", "USB" }), { { "attach" }, "pen attached\n", 0 });

    sandbox_.WriteFile(gate, "");
    auto attack = Attack(Attacker, true, { "bigputs", "A", "6", "8" });
    const auto held = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(fs::path(gate.string() + ".waiting")) && std::chrono::steady_clock::now() < held)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(fs::path(gate.string() + ".waiting"))) << "no put reached the disk";
    std::this_thread::sleep_for(2s); // the other puts arrive and wait for their turn to write

    // Served while every write waits: the bound only ends a run that queued behind them.
    OrvexTest::ProcessOptions options;
    options.env["LC_ALL"] = "C";
    options.timeout = 30s;
    const auto read = OrvexTest::Run(AsUser(Victim, true, Tool("stylosim"), { "get", "VICTIM", "o" }), options);
    const auto listed = OrvexTest::Run(AsUser(Victim, true, Tool("tov_enumerate"), {}), options);
    const bool stillHeld = !attack->Wait(0ms).has_value();
    fs::remove(gate);
    Check(read, { { "get, writes held" }, "{}", 0 });
    EXPECT_EQ(listed.exitStatus, 0) << listed.out;
    EXPECT_NE(listed.out.find("VICTIM"), std::string::npos) << listed.out;
    EXPECT_TRUE(stillHeld) << "the puts were not held while the victim was served";

    ASSERT_TRUE(attack->WaitForOutput("failed", 120s)) << attack->Out() << attack->Err();
    EXPECT_NE(attack->Out().find("failed 0\n"), std::string::npos) << attack->Out();
    ExpectEnded(attack, "bigputs");
    ExpectVictimServed("after the puts");
}

// After each flood the daemon gives back what it held: within twice its
// memory at rest, whatever the flood was (queues of subscribers that never
// read, many connections, large frames, pens created and forgotten, checks
// of passwords from connections that left).
TEST_F(AnUnfairClient, GivesTheMemoryOfAFloodBack)
{
    ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root; the clients run as other users");
    StartDaemon();
    PrepareVictim();
    Check(RunAs(Attacker, true, "stylosim", { "create", "A", "1", "1" }), { { "create" }, "pen created\n", 0 });
    Check(RunAs(Attacker, true, "stylosim", { "attach", "A", "USB" }), { { "attach" }, "pen attached\n", 0 });
    // At rest: every kind of worker has started once (a password check too).
    Check(RunAs(Victim, true, "tov_protection", { "protect", "VICTIM", "pw" }),
        { { "protect" }, "Pen 'VICTIM' protected\n", 0 });
    Check(RunAs(Victim, true, "tov_protection", { "unprotect", "VICTIM", "pw" }),
        { { "unprotect" }, "Pen 'VICTIM' unprotected\n", 0 });
    ExpectVictimServed("at rest");
    std::this_thread::sleep_for(2s);
    const long rest = ResidentKiB(daemon_->Pid());
    ASSERT_GT(rest, 0) << "the daemon's memory cannot be read";
    const struct {
        std::string row;
        std::vector<std::string> attack;
        std::string said; // what the attack says when it went as meant
    } floods[] = {
        { "20 subscribers that never read", { "subscribers", "20", "3" }, "done" },
        { "250 connections", { "connections", "250", "2" }, "open 250\n" },
        { "6 puts of 8 MiB at once", { "bigputs", "A", "6", "8" }, "failed 0\n" },
        { "500 pens created and forgotten", { "createforget", "500" }, "done" },
        { "20 subscribers again", { "subscribers", "20", "3" }, "done" },
        { "60 connections changing a password", { "changepw", "A", "pw", "60", "3" }, "done" },
    };
    for (const auto& flood : floods) {
        if (flood.attack[0] == "changepw")
            Check(RunAs(Attacker, true, "tov_protection", { "protect", "A", "pw" }),
                { { "protect" }, "Pen 'A' protected\n", 0 });
        auto attack = Attack(Attacker, true, flood.attack);
        long peak = 0;
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (!attack->WaitForOutput("done", 100ms) && std::chrono::steady_clock::now() < end)
            peak = std::max(peak, ResidentKiB(daemon_->Pid()));
        EXPECT_NE(attack->Out().find(flood.said), std::string::npos) << flood.row << ": " << attack->Out();
        ExpectEnded(attack, flood.row);
        // What ended connections held goes back a second after the last of them.
        long now = 0;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        do {
            std::this_thread::sleep_for(500ms);
            now = ResidentKiB(daemon_->Pid());
        } while (now > 2 * rest && std::chrono::steady_clock::now() < deadline);
        if (!Sanitized) {
            EXPECT_LE(now, 2 * rest) << flood.row << ": KiB at rest " << rest << ", at the peak " << peak << ", after "
                                     << now;
        }
        ExpectVictimServed("after " + flood.row);
    }
}

} // namespace
