// Where the ink tools write (tov_ink render and record, the thumbnailer):
// only a regular file or a new name. A device, FIFO, socket, directory or a
// link to one is refused with a message; a full or failing disk ends with
// status 1. In every case the target and its folder are afterwards exactly
// as they were: no truncated file, no temporary one.
#include "AsRoot.h"
#include "PenServiceHost.h"
#include "Process.h"
#include "Sandbox.h"

#include <OrvexTOVAPI.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the ink tools as child processes on output targets of many kinds and judges them by exit
// status, message and what is left on disk. WriteEach crosses each Tool with each Hostile target:
// it makes the target in a fresh folder, takes a Snapshot, runs the tool and expects the same
// Snapshot again. Failing disks are played by a library preloaded into the tool and steered
// through environment variables. The last two tests stand apart from that table: one has the
// thumbnailer write where it may and checks the result, the other tries a read-only file directly
// and through a link.
const fs::path Word = fs::path(ORVEX_FIXTURES_DIR) / "ink" / "word.inkml";
const std::string Ink = std::string(ORVEX_BIN_DIR) + "/tov_ink";
const std::string Thumbnailer = std::string(ORVEX_BIN_DIR) + "/orvex-ink-thumbnailer";
const std::string Old = "what was there before\n";

// What a folder holds, each entry's kind, device, link and content.
std::string Snapshot(const fs::path& folder)
{
    std::string out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // lstat describes a link itself, so a link swapped for a file of the same content still
        // shows as a change.
        struct stat st { };
        ::lstat(entry.path().c_str(), &st);
        // The mode carries both kind and permissions. With a umask of 022 the old file reads
        // "out.png mode 33188 rdev 0 size 22" and its text. Times and inode numbers are left out.
        out += entry.path().filename().string() + " mode " + std::to_string(st.st_mode) + " rdev "
            + std::to_string(st.st_rdev);
        // Content is read from regular files only: opening a FIFO here would block with no writer
        // at the other end.
        if (S_ISLNK(st.st_mode))
            out += " -> " + fs::read_symlink(entry.path()).string();
        else if (S_ISREG(st.st_mode))
            out += " size " + std::to_string(st.st_size) + " " + OrvexTest::Sandbox::ReadFile(entry.path());
        out += "\n";
    }
    return out;
}

struct Tool {
    const char* name;
    // The output path must come last: WriteEach takes the last argument as the target to make and
    // to look for in the message.
    std::function<std::vector<std::string>(const fs::path& out)> argv;
};

const Tool Tools[] = {
    { "tov_ink render (PNG)",
        [](const fs::path& out) {
            return std::vector<std::string> { Ink, "render", Word.string(), out.string() };
        } },
    { "tov_ink render (SVG)",
        [](const fs::path& out) {
            // The target here is out.png.svg, not the name passed in.
            return std::vector<std::string> { Ink, "render", Word.string(), out.string() + ".svg" };
        } },
    { "the thumbnailer",
        [](const fs::path& out) {
            return std::vector<std::string> { Thumbnailer, "-s", "256", Word.string(), out.string() };
        } },
    { "tov_ink record",
        [](const fs::path& out) {
            // Needs the pen HOSTILE-1, which WriteEach attaches before the first run.
            return std::vector<std::string> { Ink, "record", "HOSTILE-1", out.string() };
        } },
};

struct Hostile {
    const char* what;
    // Makes the target (the tool's output name, in an empty folder).
    std::function<void(const fs::path& target)> make;
    // The text expected right after "cannot write", the target's path and a colon.
    const char* err;
    const char* failingWrites = ""; // the preloaded failing disk's mode, if any
};

// A device node like /dev/full, made here: never the real one.
void Device(const fs::path& at)
{
    // An ASSERT leaves only this function, so WriteEach has to look for the failure itself. On
    // Linux the pair 1, 7 shows as rdev 263 in a Snapshot.
    ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0) << std::strerror(errno);
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// a tool starts.
void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void Regular(const fs::path& target) { Put(target, Old); }

void Empty(const fs::path& target) { Put(target, ""); }

// A tmpfs of 256 KiB holding the old file, filled to the last byte.
void FullDisk(const fs::path& target)
{
    const fs::path folder = target.parent_path();
    // Mounted over the case's own folder, so the target and any temporary file beside it share the
    // same small disk.
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755"), 0)
        << std::strerror(errno);
    // Written before the filler, while there is still room.
    Put(target, Old);
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // Whole blocks go in until a write fails, then single bytes take up whatever is left.
    for (size_t chunk : { size_t(4096), size_t(1) })
        while (::write(fd, block.data(), chunk) > 0) { }
    ::close(fd);
}

// Takes every tool through every case, so 11 cases make 44 runs. One pen service and one pen serve
// them all.
void WriteEach(const std::vector<Hostile>& cases)
{
    OrvexTest::Sandbox sandbox;
    OrvexTest::PenServiceHost host;
    OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreate("HostileWriteTest", &emulator), OrvexPenEmulatorStatusSuccess);
    OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreatePen(emulator, "HOSTILE-1", 1, 2, &pen), OrvexPenEmulatorStatusSuccess);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), OrvexPenEmulatorStatusSuccess);
    // Counts on across the tools, so each run has a folder of its own and no leftovers from
    // another.
    int n = 0;
    for (const Tool& tool : Tools) {
        for (const Hostile& c : cases) {
            SCOPED_TRACE(std::string(tool.name) + ", " + c.what);
            const fs::path folder = sandbox.Root() / ("case" + std::to_string(++n));
            fs::create_directory(folder);
            const std::vector<std::string> argv = tool.argv(folder / "out.png");
            const fs::path target = argv.back();
            c.make(target);
            // An ASSERT inside make returns from make alone. Without this check the tool would run
            // on a target that was never set up.
            if (::testing::Test::HasFatalFailure())
                return;
            const std::string before = Snapshot(folder);
            OrvexTest::ProcessOptions options;
            options.timeout = 20s;
            options.env["LC_ALL"] = "C";
            if (*c.failingWrites != '\0') {
                // Set for the child only, so this process's own writes, such as those of make, go
                // through untouched.
                options.env["LD_PRELOAD"] = ORVEX_FAILING_WRITES_SHIM;
                // AddressSanitizer wants its runtime first among the loaded libraries and would
                // stop a tool built with it, because the preloaded one comes before it.
                options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
                // The shim compares the start of a file's path, so temporary files in this folder
                // fail too, while the tool's messages still get out.
                options.env["ORVEX_TEST_FAILING_FOLDER"] = folder.string();
                options.env["ORVEX_TEST_FAILING_WRITES"] = c.failingWrites;
            }
            const auto result = OrvexTest::Run(argv, options);
            EXPECT_EQ(result.exitStatus, 1) << result.err;
            // Together with the status this tells a refusal from a crash or a kill at the timeout.
            EXPECT_EQ(result.signal, 0);
            // The path is the one given on the command line, even where it is a link.
            EXPECT_NE(result.err.find("cannot write " + target.string() + ": " + c.err), std::string::npos)
                << result.err;
            // Has to come before the unmount, which takes the full disk's files away with it. In
            // the other cases nothing is mounted, the unmount fails and its result is ignored.
            EXPECT_EQ(Snapshot(folder), before);
            ::umount2(folder.c_str(), MNT_DETACH); // the full disk's, if any
        }
    }
    OrvexPenEmulatorPenRelease(pen);
    OrvexPenEmulatorRelease(emulator);
}

TEST(TheInkToolsWrite, NeverOverAFifoSocketDirectoryOrFailingDisk)
{
    // Static, so that the lambda below can set it without a capture.
    static int socketFd = -1;
    const std::vector<Hostile> cases = {
        { "a FIFO", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
            "it is a FIFO, not a regular file" },
        { "a socket",
            [](const fs::path& t) {
                socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address {};
                address.sun_family = AF_UNIX;
                // sun_path holds 108 bytes on Linux and snprintf cuts a longer path, so the
                // sandbox's root has to stay short for the socket to land on the target.
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", t.c_str());
                // Binding is what creates the socket's file. Nobody needs to listen, as only the
                // kind of file matters.
                ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            },
            "it is a socket, not a regular file" },
        { "a directory", [](const fs::path& t) { fs::create_directory(t); }, "it is a directory, not a regular file" },
        { "a link to a FIFO",
            [](const fs::path& t) {
                ASSERT_EQ(::mkfifo((t.parent_path() / "fifo").c_str(), 0600), 0);
                // A relative link resolves from its own folder, so link and FIFO both lie where
                // the Snapshot sees them.
                fs::create_symlink("fifo", t);
            },
            "it links to a FIFO, not a regular file" },
        { "a link to nothing", [](const fs::path& t) { fs::create_symlink("nowhere", t); },
            "it is a symbolic link to nothing" },
        { "a disk failing every write", Regular, "Input/output error", "EIO" },
        { "a disk failing after a short write", Regular, "Input/output error", "short-then-EIO" },
        { "a disk failing to sync", Regular, "Input/output error", "fsync-EIO" },
        { "a new name on a failing disk", [](const fs::path&) {}, "Input/output error", "EIO" },
        // An empty file is filled where it is: a failure leaves it empty.
        { "an empty file on a disk failing after a short write", Empty, "Input/output error", "short-then-EIO" },
        { "an empty file on a disk failing to sync", Empty, "Input/output error", "fsync-EIO" },
    };
    WriteEach(cases);
    ::close(socketFd);
}

TEST(TheInkToolsWrite, NeverOverADeviceOrOnAFullDisk)
{
    ORVEX_TEST_NEEDS_ROOT("device nodes and a small tmpfs are made as root");
    const std::vector<Hostile> cases = {
        { "a device", Device, "it is a device, not a regular file" },
        { "a link to a device",
            [](const fs::path& t) {
                // Made beside the link, so a change to the node would show in the Snapshot as
                // well.
                Device(t.parent_path() / "full");
                fs::create_symlink("full", t);
            },
            "it links to a device, not a regular file" },
        { "a full disk", FullDisk, "No space left on device" },
    };
    WriteEach(cases);
}

// What they may write over: an empty file its caller made and reads through
// its own descriptor (filled in place), a regular file (its mode kept), the regular file
// a link names (the link kept), a new name (the umask's mode), and all of it
// through a disk that takes a few bytes a call.
TEST(TheInkToolsWrite, ARegularFileOrANewNameWhole)
{
    OrvexTest::Sandbox sandbox(false);
    const auto png = [](const fs::path& file) {
        // Checks just the signature. A file shorter than eight bytes does not match, nor does the
        // old text, so an untouched target fails.
        return OrvexTest::Sandbox::ReadFile(file).compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
    };
    // The picture as it should be, for the short writes to match.
    const fs::path reference = sandbox.Root() / "reference.png";
    // Kept outside the case folders, where it would upset the count of entries. The byte
    // comparisons below rely on the same input giving the same picture.
    ASSERT_EQ(OrvexTest::Run({ Thumbnailer, "-s", "256", Word.string(), reference.string() }).exitStatus, 0);
    struct Case {
        const char* what;
        std::function<void(const fs::path& target)> make;
        std::function<void(const fs::path& target)> check;
        const char* failingWrites = "";
    };
    // The caller's own descriptor of the empty file it made for the picture,
    // as a thumbnail service keeps it and reads it.
    int held = -1;
    const auto readHeld = [&] {
        std::string bytes;
        char buffer[4096];
        // pread takes its own offset, so the descriptor's position plays no part. 10000 bytes are
        // read at 0, 4096 and 8192, and the read at 10000 returns 0 and ends the loop.
        for (ssize_t n; (n = ::pread(held, buffer, sizeof buffer, off_t(bytes.size()))) > 0;)
            bytes.append(buffer, size_t(n));
        ::close(held);
        return bytes;
    };
    const Case cases[] = {
        { "an empty file its caller holds open",
            [&](const fs::path& t) {
                // O_CLOEXEC keeps the descriptor out of the tool, which has to reach the file by
                // its name.
                held = ::open(t.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                ASSERT_GE(held, 0);
            },
            [&](const fs::path& t) {
                // A new file renamed over the name would leave this descriptor on the old, still
                // empty one.
                EXPECT_EQ(readHeld(), OrvexTest::Sandbox::ReadFile(reference)) << "not seen through the caller's file";
                EXPECT_EQ(fs::status(t).permissions(), fs::perms(0600));
            } },
        { "an empty file on a disk taking seven bytes a call",
            [&](const fs::path& t) {
                held = ::open(t.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                ASSERT_GE(held, 0);
            },
            [&](const fs::path&) { EXPECT_EQ(readHeld(), OrvexTest::Sandbox::ReadFile(reference)); }, "short" },
        { "a regular file",
            [](const fs::path& t) {
                Put(t, Old);
                // Set explicitly, past the umask. 0640 is not what a new file gets under the
                // common umask of 022 (0644), so a replacement that lost the mode would show.
                fs::permissions(t, fs::perms(0640));
            },
            [&](const fs::path& t) {
                EXPECT_TRUE(png(t));
                EXPECT_EQ(fs::status(t).permissions(), fs::perms(0640));
            } },
        { "a link to a regular file",
            [](const fs::path& t) {
                Put(t.parent_path() / "real.png", Old);
                fs::create_symlink("real.png", t);
            },
            [&](const fs::path& t) {
                // Renaming a new picture onto the target itself would have replaced the link by a
                // plain file.
                EXPECT_TRUE(fs::is_symlink(t));
                EXPECT_TRUE(png(t.parent_path() / "real.png"));
            } },
        { "a new name", [](const fs::path&) {},
            [&](const fs::path& t) {
                EXPECT_TRUE(png(t));
                // The umask can be read only by setting it, so it is put back at once. The tool
                // inherits it: 022 gives 0644.
                const mode_t mask = ::umask(0);
                ::umask(mask);
                EXPECT_EQ(fs::status(t).permissions(), fs::perms(0666 & ~mask));
            } },
        { "a disk taking seven bytes a call", [](const fs::path&) {},
            [&](const fs::path& t) {
                // The shim takes 20 bytes as 7, 7 and 6, so a writer that ignores the count write
                // returns would lose bytes. The signature alone would not show that.
                EXPECT_EQ(OrvexTest::Sandbox::ReadFile(t), OrvexTest::Sandbox::ReadFile(reference));
            },
            "short" },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = sandbox.Root() / ("case" + std::to_string(++n));
        fs::create_directory(folder);
        const fs::path target = folder / "out.png";
        c.make(target);
        OrvexTest::ProcessOptions options;
        if (*c.failingWrites != '\0') {
            options.env["LD_PRELOAD"] = ORVEX_FAILING_WRITES_SHIM;
            options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
            options.env["ORVEX_TEST_FAILING_FOLDER"] = folder.string();
            options.env["ORVEX_TEST_FAILING_WRITES"] = c.failingWrites;
        }
        const auto result = OrvexTest::Run({ Thumbnailer, "-s", "256", Word.string(), target.string() }, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        c.check(target);
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
            ++entries;
        // The link case holds the link and real.png, the others the picture alone.
        EXPECT_EQ(entries, fs::exists(folder / "real.png") ? 2u : 1u) << "a temporary file was left";
    }
}

// A user may not write over another's file, even where a link leads to it
// from a folder of the user's own.
TEST(TheInkToolsWrite, NothingTheCallerMayNotWrite)
{
    ORVEX_TEST_NEEDS_ORDINARY_USER("root may write every file");
    OrvexTest::Sandbox sandbox(false);
    const fs::path theirs = sandbox.Root() / "theirs.png";
    Put(theirs, Old);
    // The file is made by the test's own user, and the missing write bit stands in for another
    // owner. Its folder is writable, so a rename over it would succeed: the refusal has to come
    // from the file's own permissions.
    fs::permissions(theirs, fs::perms(0444));
    const fs::path link = sandbox.Root() / "mine.png";
    fs::create_symlink(theirs, link);
    for (const fs::path& target : { theirs, link }) {
        SCOPED_TRACE(target.string());
        const auto result = OrvexTest::Run({ Ink, "render", Word.string(), target.string() });
        EXPECT_EQ(result.exitStatus, 1);
        // For the link the message names the link, not the file it leads to.
        EXPECT_NE(result.err.find("cannot write " + target.string() + ": Permission denied"), std::string::npos)
            << result.err;
        // Read through the real file in both rounds, so a write that followed the link would show
        // too.
        EXPECT_EQ(OrvexTest::Sandbox::ReadFile(theirs), Old);
    }
}

} // namespace
