// Building loggers from a document: levels, the file and stderr writers,
// rotation, contexts without a logger, and documents with problems.
#include "Configuration.h"

#include "AsRoot.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstddef> // offsetof
#include <filesystem>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <regex>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Orvex::Logger::Detail::Configuration;
namespace fs = std::filesystem;

// A syntax error fails the test but does not stop it: the caller still gets whatever value was
// read.
Json::Value Parse(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
    return value;
}

// FileWriter("/a.log", 10, 2) gives {"file" : "/a.log", "max_size" : 10, "max_files" : 2}. The
// path goes in unescaped, so it must hold no quote or backslash. The sizes are unsigned, so rows
// that need a negative or missing number write their JSON by hand.
std::string FileWriter(const std::string& file, unsigned maxSize, unsigned maxFiles)
{
    return R"({"file" : ")" + file + R"(", "max_size" : )" + std::to_string(maxSize) + R"(, "max_files" : )"
        + std::to_string(maxFiles) + "}";
}

// Hidden files such as the writer's lock file are included. A set makes the comparison independent
// of the order in which the directory is listed. The iterator throws if the directory does not
// exist.
std::set<std::string> Names(const fs::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// A closing line feed adds no empty line: "a\nb\n" gives two lines, and so does "a\nb". An empty
// line in the middle is counted, which lets the tests notice a stray feed.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Documents in these tests name absolute paths such as /var/log/x.log, and the files are looked
// for at sandbox_.Under() of the same path.
class AConfiguration : public ::testing::Test {
protected:
    OrvexTest::Sandbox sandbox_;
    // Filled by Build. Tests that build several times clear it before each build, so that a
    // problem left from one row cannot satisfy the check of the next.
    std::vector<std::string> problems_;

    // A null result means the document as a whole was refused. A faulty writer or context still
    // gives a configuration, with the fault described in problems_.
    std::unique_ptr<Configuration> Build(const std::string& text)
    {
        return Configuration::Build(Parse(text), problems_);
    }

    // One file writer, used by the context "C" at `level`.
    std::unique_ptr<Configuration> BuildFileWriter(
        const std::string& file, unsigned maxSize, unsigned maxFiles, int level)
    {
        return Build(R"({ "writers" : { "file" : )" + FileWriter(file, maxSize, maxFiles)
            + R"( }, "contexts" : { "C" : { "level" : )" + std::to_string(level) + R"(, "writer" : "file" } } })");
    }
};

TEST_F(AConfiguration, WritesMessagesUpToTheContextLevelToItsFileUnderTheRoot)
{
    // The limit of 1 << 20 bytes is far above what is logged here, so no rotation interferes with
    // the line count.
    auto configuration = Build(R"({
        "writers" : { "file" : )"
        + FileWriter("/Library/Logs/Orvex/test.log", 1 << 20, 5) + R"( },
        "contexts" : { "KelvoDaemon" : { "level" : 3, "writer" : "file" } } })");
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(problems_.empty());

    Orvex::Logger::Logger* logger = configuration->Find("KelvoDaemon");
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->GetLevel(), 3);
    // Five messages go in; the context is at level 3, so 4 and 5 are dropped and three lines
    // remain.
    for (int level : { 1, 2, 3, 4, 5 })
        logger->Log(level, 0, 0, 0, "message of level %d", level);
    // Flushing first keeps the check from depending on when the writer puts its lines into the
    // file.
    configuration->Flush();

    const auto lines = Lines(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/Library/Logs/Orvex/test.log")));
    ASSERT_EQ(lines.size(), 3u);
    // The first group is the level the logger wrote and the second the number in the message text.
    // Line i must carry i + 1 in both, which proves the order as well as the filter. regex_match
    // covers the whole line, so nothing may precede the date or follow the text.
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] KelvoDaemon <(\d)> message of level (\d))");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        EXPECT_EQ(match[1], std::to_string(i + 1));
        EXPECT_EQ(match[2], match[1]);
    }
}

TEST_F(AConfiguration, GivesNoLoggerToAContextItDoesNotName)
{
    auto configuration = Build(R"({
        "writers" : { "console" : { "file" : "stderr" } },
        "contexts" : { "KelvoDaemon" : { "level" : 3, "writer" : "console" } } })");
    ASSERT_TRUE(configuration);
    EXPECT_NE(configuration->Find("KelvoDaemon"), nullptr);
    // Near misses: other case, one character short, one blank too many, and empty. None may match,
    // so the lookup neither folds case nor accepts a prefix.
    for (const char* other : { "KelvoAgent", "kelvodaemon", "KelvoDaemo", "KelvoDaemon ", "" })
        EXPECT_EQ(configuration->Find(other), nullptr) << '"' << other << '"';
    // A null name is a valid question with the answer "no logger".
    EXPECT_EQ(configuration->Find(nullptr), nullptr);
}

TEST_F(AConfiguration, FindsEveryContextOfTheDaemonDocument)
{
    // This is the daemon's own document, read from the source tree. Adding or removing a context
    // there means changing both the count and the list below.
    auto configuration = Build(OrvexTest::Sandbox::ReadFile(ORVEX_SOURCE_DIR "/src/Daemon/orvexkelvod.logger.json"));
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(problems_.empty());
    EXPECT_EQ(configuration->Size(), 14u);
    for (const char* context : { "CppUtil", "HID-Driver", "IPC", "KelvoDaemon", "TOV", "PenDrv", "PenDrv-APE",
             "PenDrv-DM", "PenDrv-PM", "PenDrv-U-D", "PenDrv-U-M", "PenDrv-U-P", "SA", "SE" }) {
        Orvex::Logger::Logger* logger = configuration->Find(context);
        ASSERT_NE(logger, nullptr) << context;
        EXPECT_EQ(logger->GetLevel(), 3) << context;
    }
    // The unused "console" writer is never opened; the file writer is.
    EXPECT_TRUE(fs::exists(sandbox_.Under("/Library/Logs/Orvex/orvexkelvod.log")));
}

// With max_files 3 the set is the live file, .1 and .2; a higher number is older. The lock file
// comes on top and is not counted.
TEST_F(AConfiguration, RotatesAtMaxSizeAndKeepsMaxFilesFilesInAll)
{
    auto configuration = BuildFileWriter("/var/log/rotating.log", 1000, 3, 4);
    ASSERT_TRUE(configuration);
    Orvex::Logger::Logger* logger = configuration->Find("C");
    ASSERT_NE(logger, nullptr);
    // The text alone is 52 characters, so 200 messages make more than 10400 bytes, while three
    // files of 1000 bytes hold 3000. Several rotations must happen and the first messages must be
    // lost.
    for (int i = 0; i < 200; ++i)
        logger->Log(4, 0, 0, 0, "message %03d %s", i, std::string(40, 'x').c_str());
    configuration->Flush();

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox_.Under("/var/log"))) {
        names.insert(entry.path().filename().string());
        EXPECT_LE(fs::file_size(entry.path()), 1000u) << entry.path();
    }
    EXPECT_EQ(
        names, (std::set<std::string> { "rotating.log", "rotating.1.log", "rotating.2.log", ".rotating.log.lock" }));
    const std::string live = OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/rotating.log"));
    // The newest message has to be in the live file, and the first one must be gone even from the
    // oldest file.
    EXPECT_NE(live.find("message 199"), std::string::npos);
    const std::string oldest = OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/rotating.2.log"));
    EXPECT_EQ(oldest.find("message 000"), std::string::npos);
}

// With no rotated file allowed, a full file has nowhere to go: older lines are given up, no
// single.1.log appears, and the newest line is still there.
TEST_F(AConfiguration, KeepsASingleFileWhenMaxFilesIsOne)
{
    auto configuration = BuildFileWriter("/var/log/single.log", 300, 1, 3);
    ASSERT_TRUE(configuration);
    // The timestamp alone takes 23 characters, so fifty lines exceed the 300 bytes several times
    // over.
    for (int i = 0; i < 50; ++i)
        configuration->Find("C")->Log(3, 0, 0, 0, "line %d", i);
    configuration->Flush();
    EXPECT_EQ(Names(sandbox_.Under("/var/log")), (std::set<std::string> { "single.log", ".single.log.lock" }));
    EXPECT_NE(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/single.log")).find("line 49"), std::string::npos);
}

TEST_F(AConfiguration, WritesLongMessagesWholeAndEndsEveryMessageWithOneLineFeed)
{
    auto configuration = BuildFileWriter("/var/log/long.log", 1 << 20, 2, 3);
    ASSERT_TRUE(configuration);
    // Long enough to show up a formatting buffer of fixed size; the "|end" after it proves that
    // the tail arrived too.
    const std::string longText(5000, 'y');
    configuration->Find("C")->Log(3, 0, 0, 0, "%s|end", longText.c_str());
    // The message's own feed must not be doubled by the one the writer adds. If it were, Lines
    // would return a third, empty line and the count below would fail.
    configuration->Find("C")->Log(3, 0, 0, 0, "with its own line feed\n");
    configuration->Flush();

    const auto lines = Lines(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/long.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(longText + "|end"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("<3> with its own line feed")) << lines[1];
}

// The level belongs to the context and not to the writer: A at 3 and B at 1 write to the same
// file, and B's level 3 message is dropped although A's passes.
TEST_F(AConfiguration, SharesOneFileBetweenContextsOfOneWriter)
{
    auto configuration = Build(R"({
        "writers" : { "file" : )"
        + FileWriter("/var/log/shared.log", 1 << 20, 2) + R"( },
        "contexts" : { "A" : { "level" : 3, "writer" : "file" }, "B" : { "level" : 1, "writer" : "file" } } })");
    ASSERT_TRUE(configuration);
    configuration->Find("A")->Log(3, 0, 0, 0, "from A");
    configuration->Find("B")->Log(3, 0, 0, 0, "dropped: B is at level 1");
    configuration->Find("B")->Log(1, 0, 0, 0, "from B");
    configuration->Flush();
    const auto lines = Lines(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/shared.log")));
    ASSERT_EQ(lines.size(), 2u);
    // The context name in each line tells the two sources apart within the shared file.
    EXPECT_TRUE(lines[0].ends_with(" A <3> from A")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" B <1> from B")) << lines[1];
}

TEST_F(AConfiguration, RefusesADocumentWithoutWritersAndContexts)
{
    // Both sections must be present and both must be objects. The rows leave out one or both, give
    // one the wrong type, or make the whole document an array.
    for (const char* text : { R"({})", R"({"writers" : {}})", R"({"contexts" : {}})",
             R"({"writers" : [], "contexts" : {}})", R"({"writers" : {}, "contexts" : 3})", R"([])" }) {
        problems_.clear();
        EXPECT_FALSE(Build(text)) << text;
        EXPECT_FALSE(problems_.empty()) << text;
    }
}

TEST_F(AConfiguration, LeavesOutOnlyTheContextsOfAnUnusableWriterOrEntry)
{
    // The writer text becomes the writer "w" and the context text becomes the context "Broken";
    // each row spoils just one of the two.
    struct Case {
        const char* why;
        std::string writer;
        std::string context;
    };
    // Used by the rows with a faulty writer, so that the context itself gives no cause for a
    // problem. The later rows turn this round: a usable stderr writer and a faulty context.
    const std::string good = R"({ "level" : 3, "writer" : "w" })";
    const Case cases[] = {
        { "relative file", R"({ "file" : "logs/x.log", "max_size" : 10, "max_files" : 1 })", good },
        { "no file", R"({ "max_size" : 10, "max_files" : 1 })", good },
        { "file not a text", R"({ "file" : 7 })", good },
        { "zero max_size", FileWriter("/var/log/x.log", 0, 2), good },
        { "zero max_files", FileWriter("/var/log/x.log", 10, 0), good },
        { "max_files too large", FileWriter("/var/log/x.log", 10, 300000), good },
        { "no max_size", R"({ "file" : "/var/log/x.log", "max_files" : 2 })", good },
        { "negative max_size", R"({ "file" : "/var/log/x.log", "max_size" : -5, "max_files" : 2 })", good },
        { "writer not an object", R"("stderr")", good },
        { "unknown writer", R"({ "file" : "stderr" })", R"({ "level" : 3, "writer" : "missing" })" },
        { "level not an integer", R"({ "file" : "stderr" })", R"({ "level" : "3", "writer" : "w" })" },
        { "no level", R"({ "file" : "stderr" })", R"({ "writer" : "w" })" },
        { "writer name not a text", R"({ "file" : "stderr" })", R"({ "level" : 3, "writer" : 1 })" },
    };
    for (const Case& c : cases) {
        problems_.clear();
        // "ok" and "Fine" stand beside the faulty pair in the same document and must come through
        // untouched.
        auto configuration = Build(R"({ "writers" : { "w" : )" + c.writer + R"(, "ok" : { "file" : "stderr" } },
            "contexts" : { "Broken" : )"
            + c.context + R"(, "Fine" : { "level" : 2, "writer" : "ok" } } })");
        ASSERT_TRUE(configuration) << c.why;
        EXPECT_EQ(configuration->Find("Broken"), nullptr) << c.why;
        EXPECT_NE(configuration->Find("Fine"), nullptr) << c.why;
        // One fault gives one problem: a bad writer is not reported a second time for the context
        // that wanted it.
        EXPECT_EQ(problems_.size(), 1u) << c.why;
    }
}

TEST_F(AConfiguration, ReportsALogDirectoryThatCannotBeCreated)
{
    // A regular file in the way stops root as well, so this test needs no special user.
    sandbox_.WriteFile(sandbox_.Under("/var/log"), "a file where the directory should be");
    auto configuration = BuildFileWriter("/var/log/x.log", 100, 2, 3);
    // The failure costs only the context its logger; the configuration itself is still built.
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->Find("C"), nullptr);
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_NE(problems_[0].find("/var/log is not a directory"), std::string::npos) << problems_[0];
}

TEST_F(AConfiguration, WritesEveryMessageAsOneLineWithControlCharactersEscaped)
{
    auto configuration = BuildFileWriter("/var/log/escaped.log", 1 << 20, 2, 4);
    ASSERT_TRUE(configuration);
    struct Case {
        std::string text;
        std::string written;
    };
    // The first row is a message with a forged record inside: unescaped, its feed would start a
    // line that looks genuine. Feeds at the end are dropped, those at the start or in the middle
    // are escaped. U+2028, U+2029 and the controls U+0085 and U+009B are escaped, while the
    // neighbours U+2027, U+202A and U+00A0 stay. Bytes that are not valid UTF-8 and a backslash
    // already in the text are written as they are.
    const Case cases[] = {
        { "Z\n2026-12-16 17:59:00.000 [1] KelvoDaemon <1> Failed to start TOV service.",
            "Z\\n2026-12-16 17:59:00.000 [1] KelvoDaemon <1> Failed to start TOV service." },
        { "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m" },
        { "a\tb\rc\x01\x1f\x7f", "a\\tb\\rc\\x01\\x1f\\x7f" },
        { "\nbanner\n====", "\\nbanner\\n====" },
        { "ends with line feeds\r\n\n", "ends with line feeds" },
        { "line\u2028separator\u2029paragraph", "line\\u2028separator\\u2029paragraph" },
        { "next line\u0085c1\u009b", "next line\\u0085c1\\u009b" },
        { "kept: \u00e9 \u65e5\u672c \u2027 \u202a \u00a0 \\n", "kept: \u00e9 \u65e5\u672c \u2027 \u202a \u00a0 \\n" },
        { "invalid \xff\xfe \xe2\x80 \xc2", "invalid \xff\xfe \xe2\x80 \xc2" },
    };
    for (const Case& c : cases)
        configuration->Find("C")->Log(4, 0, 0, 0, "%s", c.text.c_str());
    // A NUL cannot come through "%s", which stops at it, so "%c" puts it in. The text after it
    // must survive, so the message cannot be handled as a C string once formatted.
    configuration->Find("C")->Log(3, 0, 0, 0, "NUL %c inside", 0);
    configuration->Flush();

    const auto lines = Lines(OrvexTest::Sandbox::ReadFile(sandbox_.Under("/var/log/escaped.log")));
    // One line for each row and one for the NUL message: had a control character split a message,
    // there would be more.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    // The expected text begins at "] C <4> ", so a change at the start of the message is caught
    // too, as the row with the leading feed needs.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(lines[i].ends_with("] C <4> " + cases[i].written)) << i << ": " << lines[i];
    EXPECT_TRUE(lines.back().ends_with("] C <3> NUL \\x00 inside")) << lines.back();
}

// What may stand where a file writer writes, planted by someone who can
// write somewhere on the way: nothing is written through it, and the
// writer's contexts get no logger, with the reason.
TEST_F(AConfiguration, RefusesAFileWriterWhereSomethingElseStands)
{
    // The target of the planted links. Its content is compared after each row, so a write or
    // truncation through a link would show.
    const fs::path victim = sandbox_.Root() / "victim";
    const fs::path dir = sandbox_.Under("/var/log");
    const fs::path log = dir / "x.log";
    const bool root = ::geteuid() == 0;
    if (!root) {
        // The rows with another user's files need root: the whole table runs
        // as root if it may, else the other rows run and the test says what it missed.
        OrvexTest::RunThisTestAsRoot("files of another user");
        // Not skipped means the table has been run as root, so there is nothing left to do.
        // Skipped means root was not to be had, and the rows that can do without it follow.
        if (!IsSkipped())
            return;
    }
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* problem;
        bool needsRoot = false;
    };
    // The dangling link has its own row because an open that creates files would follow it and
    // make the target. The FIFO matters because opening one for writing can block until a reader
    // comes. A lock file that others may open is refused because whoever can open it can also hold
    // its lock and stall the writer.
    const Case cases[] = {
        { "a link at the log path", [&] { fs::create_symlink(victim, log); }, "x.log: it is a symbolic link" },
        { "a dangling link at the log path", [&] { fs::create_symlink(dir / "none", log); },
            "x.log: it is a symbolic link" },
        { "a FIFO at the log path", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, "it is not a regular file" },
        { "a directory at the log path", [&] { fs::create_directory(log); }, "x.log: " },
        { "a hard link at the log path", [&] { fs::create_hard_link(victim, log); }, "it has other names" },
        { "a link at the lock file", [&] { fs::create_symlink(victim, dir / ".x.log.lock"); },
            "refusing the lock file" },
        { "a lock file others may open",
            [&] {
                sandbox_.WriteFile(dir / ".x.log.lock", "");
                // The mode is set outright, so the row does not depend on the umask or on how
                // WriteFile creates files.
                fs::permissions(dir / ".x.log.lock", fs::perms(0644));
            },
            "others may open it" },
        { "another user's file at the log path",
            [&] {
                sandbox_.WriteFile(log, "theirs\n");
                // These rows run as root, so a file of user 65534 belongs to somebody else.
                ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
            },
            "it belongs to user 65534", true },
        { "another user's link on the directory path",
            [&] {
                // The directory was only just made for this row and is empty, so a plain remove is
                // enough to free its name for the link.
                fs::remove(dir);
                fs::create_directories(sandbox_.Root() / "elsewhere");
                fs::create_symlink(sandbox_.Root() / "elsewhere", dir);
                // lchown changes the link itself; chown would follow it and give away the
                // directory "elsewhere" instead.
                ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
            },
            "var/log is a symbolic link of user 65534", true },
        { "another user's directory on the directory path",
            [&] { ASSERT_EQ(::chown(dir.parent_path().c_str(), 65534, 65534), 0); }, "var is a directory of user 65534",
            true },
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;
        // Clears everything the previous row planted, the victim included. The order below
        // matters: the directory and the victim have to exist before plant links or replaces them,
        // and plant has to be done before the writer is built.
        fs::remove_all(sandbox_.Root());
        fs::create_directories(dir);
        sandbox_.WriteFile(victim, "precious\n");
        c.plant();
        problems_.clear();
        auto configuration = BuildFileWriter("/var/log/x.log", 1000, 3, 3);
        ASSERT_TRUE(configuration) << c.what;
        // The refusal comes while building, so no message is logged in this test: the victim must
        // be unharmed by the opening alone.
        EXPECT_EQ(configuration->Find("C"), nullptr) << c.what;
        ASSERT_EQ(problems_.size(), 1u) << c.what;
        EXPECT_NE(problems_[0].find(c.problem), std::string::npos) << c.what << ": " << problems_[0];
        EXPECT_EQ(OrvexTest::Sandbox::ReadFile(victim), "precious\n") << c.what;
    }
}

// On a kernel without openat2 nothing is opened the old way, which could be
// steered: the writer is refused with the reason. The child process that
// builds it sees ENOSYS for openat2, as such a kernel answers.
TEST_F(AConfiguration, RefusesAFileWriterWhereTheKernelCannotOpenWithoutFollowingLinks)
{
    int pipeFds[2];
    // The child's answer comes back through this pipe, because a gtest failure recorded in the
    // child would be lost with it.
    ASSERT_EQ(::pipe(pipeFds), 0);
    // A seccomp filter cannot be taken off again; installed in the test process it would also
    // govern every later test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave by _exit. If it returned, it would carry on as a second copy of the
    // test program.
    if (child == 0) {
        ::close(pipeFds[0]);
        // Loads the system call number and compares it with openat2. On a match it goes on to the
        // next statement, which fails the call with ENOSYS; otherwise it skips one statement and
        // allows the call.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program { static_cast<unsigned short>(std::size(filter)), filter };
        // Without the no-new-privileges flag the kernel lets only a privileged process install a
        // filter. Exit status 2 tells the parent that the setup failed, not the code under test.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(2);
        auto configuration = BuildFileWriter("/var/log/x.log", 1000, 3, 3);
        // The reason is sent only if the context has no logger and there is exactly one problem.
        // Otherwise a fixed text goes out that cannot match what the parent looks for.
        std::string report = configuration && configuration->Find("C") == nullptr && problems_.size() == 1
            ? problems_[0]
            : "a writer was built";
        (void)!::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[512];
    // Reads until the end of the pipe, which comes only once all write ends are closed; that is
    // why the parent closed its own before this loop. The text may arrive in several pieces.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    // Waiting after the pipe has been drained means the child can never be stuck writing while the
    // parent waits for it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not install its filter";
    EXPECT_NE(report.find("openat2 needs Linux 5.6 or later"), std::string::npos) << report;
    // The refusal must not leave an empty log file behind.
    EXPECT_FALSE(fs::exists(sandbox_.Under("/var/log/x.log")));
}

// The counterpart of the refused link of user 65534: a link on the directory path is followed when
// it belongs to the user who runs the writer.
TEST_F(AConfiguration, FollowsItsOwnLinksOnTheDirectoryPath)
{
    fs::create_directories(sandbox_.Root() / "real/logs");
    fs::create_directories(sandbox_.Under("/var"));
    // A relative target counts from the folder that holds the link: from /var, "../real" is the
    // folder "real" directly under the sandbox root.
    fs::create_symlink("../real", sandbox_.Under("/var/relative"));
    fs::create_symlink(sandbox_.Root() / "real", sandbox_.Under("/var/absolute"));
    for (const char* file : { "/var/relative/logs/x.log", "/var/absolute/logs/y.log" }) {
        problems_.clear();
        auto configuration = BuildFileWriter(file, 1000, 3, 3);
        ASSERT_TRUE(configuration && configuration->Find("C")) << file << ": " << ::testing::PrintToString(problems_);
        configuration->Find("C")->Log(3, 0, 0, 0, "through a link of ours");
    }
    // Both files must turn up in the real folder, reached once through the relative link and once
    // through the absolute one.
    EXPECT_NE(OrvexTest::Sandbox::ReadFile(sandbox_.Root() / "real/logs/x.log").find("through"), std::string::npos);
    EXPECT_NE(OrvexTest::Sandbox::ReadFile(sandbox_.Root() / "real/logs/y.log").find("through"), std::string::npos);
}

// A rotation that cannot be done moves nothing and truncates nothing: the
// live file keeps its lines and grows past its limit.
TEST_F(AConfiguration, NeverTruncatesWhenARotationCannotBeDone)
{
    const fs::path victim = sandbox_.Root() / "victim";
    const fs::path dir = sandbox_.Under("/var/log");
    if (::geteuid() != 0) {
        OrvexTest::RunThisTestAsRoot("files of another user");
        if (!IsSkipped())
            return;
    }
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool needsRoot = false;
    };
    // With three files a rotation moves x.1.log to x.2.log and then x.log to x.1.log. Each row
    // blocks one of these places. In the second row x.1.log is a good file, but the directory at
    // x.2.log leaves it nowhere to go.
    const Case cases[] = {
        { "a link at a rotated path", [&] { fs::create_symlink(victim, dir / "x.1.log"); } },
        { "a directory at the oldest rotated path",
            [&] {
                sandbox_.WriteFile(dir / "x.1.log", "one\n");
                fs::create_directory(dir / "x.2.log");
            } },
        { "another user's file at a rotated path",
            [&] {
                sandbox_.WriteFile(dir / "x.1.log", "theirs\n");
                ASSERT_EQ(::chown((dir / "x.1.log").c_str(), 65534, 65534), 0);
            },
            true },
    };
    // 951 bytes against a limit of 1000: the first new line may still fit, but two of them, at
    // more than 40 bytes each, do not. Every row therefore reaches the point where a rotation is
    // due.
    const std::string old = std::string(950, 'o') + "\n";
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        fs::remove_all(sandbox_.Root());
        fs::create_directories(dir);
        sandbox_.WriteFile(victim, "precious\n");
        sandbox_.WriteFile(dir / "x.log", old);
        c.plant();
        // Taken after planting, with the lock file added because the writer creates it. The
        // comparison at the end then shows that no file was moved, removed or added.
        std::set<std::string> planted = Names(dir);
        planted.insert(".x.log.lock");
        {
            // The inner scope destroys the configuration before the files are read; there is no
            // Flush here.
            auto configuration = BuildFileWriter("/var/log/x.log", 1000, 3, 4);
            ASSERT_TRUE(configuration && configuration->Find("C")) << c.what;
            // The levels alternate between 3 and 4, and the context at level 4 lets both through,
            // so all ten lines are expected.
            for (int i = 0; i < 10; ++i)
                configuration->Find("C")->Log(i % 2 == 0 ? 3 : 4, 0, 0, 0, "line %d", i);
        }
        const std::string live = OrvexTest::Sandbox::ReadFile(dir / "x.log");
        // The old content must still stand at the very start, followed by the ten new lines even
        // though the file is now over its limit.
        EXPECT_TRUE(live.starts_with(old)) << c.what;
        EXPECT_EQ(Lines(live.substr(old.size())).size(), 10u) << c.what << "\n" << live;
        EXPECT_EQ(OrvexTest::Sandbox::ReadFile(victim), "precious\n") << c.what;
        EXPECT_EQ(Names(dir), planted) << c.what;
    }
}

TEST_F(AConfiguration, CreatesItsDirectoriesAndFilesWithFixedModesWhateverTheUmask)
{
    // With a umask of 0 nothing is masked, so a mode left to the umask would come out too wide.
    // The umask belongs to the whole process and is put back before the first check.
    const mode_t previous = ::umask(0);
    // A line takes at least 50 bytes here, so a file of 100 holds two at most. Ten lines fill more
    // than three files, and both rotated ones are sure to exist.
    auto configuration = BuildFileWriter("/var/log/orvex/x.log", 100, 3, 3);
    for (int i = 0; i < 10; ++i)
        configuration->Find("C")->Log(3, 0, 0, 0, "line %d of a few", i); // rotated files too
    ::umask(previous);

    auto mode = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); };
    for (const char* directory : { "/var", "/var/log", "/var/log/orvex" })
        EXPECT_EQ(mode(sandbox_.Under(directory)), 0755u) << directory;
    for (const char* file : { "/var/log/orvex/x.log", "/var/log/orvex/x.1.log", "/var/log/orvex/x.2.log" })
        EXPECT_EQ(mode(sandbox_.Under(file)), 0644u) << file;
    // Narrower than the log files: a lock file that others may open is refused by the writer, so
    // it has to create its own with 0600.
    EXPECT_EQ(mode(sandbox_.Under("/var/log/orvex/.x.log.lock")), 0600u);
}

} // namespace
