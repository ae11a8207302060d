// stylosim end to end: the real executable against the pen service hosted in
// this process, in a scratch ORVEX_ROOT; exact output and exit status.
#include "PenEmulatorAPI.h"
#include "PenServiceHost.h"
#include "Process.h"
#include "Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace Orvex::PenEmulatorAPI;
using testing::HasSubstr;

namespace {

const std::string Stylosim = ORVEX_BIN_DIR "/stylosim";

// Compared whole with the tool's standard output, so a change in its wording, order or spacing has
// to be made here as well.
const std::string Usage = "usage: stylosim create pen_serial pen_pid pen_vid\n"
                          "       stylosim forget pen_serial\n"
                          "       stylosim list\n"
                          "       stylosim attach pen_serial USB|BT\n"
                          "       stylosim detach pen_serial USB|BT\n"
                          "       stylosim objects pen_serial\n"
                          "       stylosim get pen_serial object_id\n"
                          "       stylosim put pen_serial object_id json\n"
                          "       stylosim fget pen_serial object_id path_to_file\n"
                          "       stylosim fput pen_serial object_id path_to_file\n"
                          "       stylosim notify pen_serial path_to_notification_data\n";

OrvexTest::ProcessResult RunStylosim(
    const std::vector<std::string>& words, const OrvexTest::ProcessOptions& options = {})
{
    std::vector<std::string> argv { Stylosim };
    argv.insert(argv.end(), words.begin(), words.end());
    return OrvexTest::Run(argv, options);
}

// Labels an assertion with the command it belongs to. The quotes keep an empty word visible: no
// words give "stylosim", while one empty word gives "stylosim ''".
std::string Joined(const std::vector<std::string>& words)
{
    std::string text = "stylosim";
    for (const auto& word : words)
        text += " '" + word + "'";
    return text;
}

// What the library says when `action` fails, as stylosim must print it.
struct LibraryFailure {
    std::string text;
    int status = 0;
};

LibraryFailure FailureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return { std::string(e.what()) + "\n", static_cast<int>(e.status) };
    }
    ADD_FAILURE() << "the library did not fail";
    return {};
}

// Asks the service through a new emulator object, so a step sees the state the service holds and
// not what the tool claimed in its output.
std::set<_OrvexPenEmulatorPenConnectionType> ConnectionsOf(const std::string& serial)
{
    return IEmulator::Create("StylosimTest")->GetPen(serial)->GetConnections();
}

// Data that would expose any text handling on its way: each byte value three times, then CR, LF,
// LF, a NUL and "end". That makes 3 * 256 + 7 = 775 bytes.
std::string AllByteValues()
{
    std::string bytes;
    for (int round = 0; round < 3; ++round)
        for (int value = 0; value < 256; ++value)
            bytes.push_back(static_cast<char>(value));
    // The length 7 is given because the literal holds a NUL; without it the string would stop
    // after the two line feeds and "end" would be lost.
    return bytes + std::string("\r\n\n\0end", 7);
}

TEST(Stylosim, UsageErrorsPrintTheUsageTextAndExit255WithoutReachingTheService)
{
    // No service: a command that got past parsing would fail to connect.
    OrvexTest::Sandbox sandbox;
    const std::vector<std::vector<std::string>> rows = {
        {},
        { "" },
        { "bogus" },
        { "LIST" },
        { "Create", "S", "1", "2" },
        { "list", "x" },
        { "create", "S", "1" },
        { "create", "S", "1", "2", "3" },
        { "forget" },
        { "forget", "S", "x" },
        { "attach", "S" },
        { "detach", "S", "USB", "x" },
        { "objects" },
        { "get", "S" },
        { "put", "S", "id" },
        { "fget", "S", "id" },
        { "fput", "S", "id", "path", "x" },
        { "notify", "S" },
    };
    for (const auto& words : rows) {
        const auto result = RunStylosim(words);
        EXPECT_EQ(result.out, Usage) << Joined(words);
        EXPECT_EQ(result.err, "") << Joined(words);
        EXPECT_EQ(result.exitStatus, 255) << Joined(words);
    }
}

TEST(Stylosim, WithoutTheServiceACommandFailsWithTheLibrarysConnectionStatus)
{
    OrvexTest::Sandbox sandbox;
    const LibraryFailure expected = FailureOf([] { IEmulator::Create("PenEmulatorControl"); });
    EXPECT_EQ(expected.status, OrvexPenEmulatorStatusConnectionFailure);
    for (const std::vector<std::string>& words : { std::vector<std::string> { "list" }, { "create", "S", "1", "2" } }) {
        const auto result = RunStylosim(words);
        EXPECT_EQ(result.out, expected.text) << Joined(words);
        EXPECT_EQ(result.exitStatus, expected.status) << Joined(words);
    }
}

// Gives each test a fresh root with a running service. The order of the members matters: the
// sandbox has to exist before the service starts under it, and as members are destroyed in
// reverse, the service stops before its root goes away.
class StylosimWithService : public testing::Test {
protected:
    OrvexTest::Sandbox sandbox;
    OrvexTest::PenServiceHost service;

    std::filesystem::path File(const std::string& name) const { return sandbox.Root() / name; }
};

// One command of a session and what it must print; `then` checks what the
// output cannot show.
struct Step {
    std::vector<std::string> words;
    std::string out;
    // A step that names no status expects success.
    int status = 0;
    std::function<void()> then = nullptr;
};

// Runs the steps in order against one service, so later steps build on what earlier ones left. The
// checks are not fatal: after a mismatch the remaining steps still run, and their failures may
// only follow from the first one.
void RunSteps(const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        const auto result = RunStylosim(step.words);
        EXPECT_EQ(result.out, step.out) << Joined(step.words);
        EXPECT_EQ(result.err, "") << Joined(step.words);
        EXPECT_EQ(result.exitStatus, step.status) << Joined(step.words);
        if (step.then) {
            // The checks inside `then` carry no message of their own; the trace adds the command
            // to whatever they report.
            SCOPED_TRACE(Joined(step.words));
            step.then();
        }
    }
}

TEST_F(StylosimWithService, APenGoesThroughEveryCommandWithExactOutput)
{
    const std::string binary = AllByteValues();
    sandbox.WriteFile(File("in.bin"), binary);
    const std::string json = "{\"hand\": \"left\", \"pressure\": [1, 2]}";
    using Set = std::set<_OrvexPenEmulatorPenConnectionType>;
    const auto USB = OrvexPenEmulatorPenConnectionTypeUSB;
    const auto Bluetooth = OrvexPenEmulatorPenConnectionTypeBluetooth;

    RunSteps({
        { { "list" }, "" },
        { { "create", "PEN-A", "70000", "-1" }, "pen created\n" },
        { { "create", "PEN-B", "12abc", "abc" }, "pen created\n" },
        { { "create", "PEN-C", " \t+7", "-65536" }, "pen created\n" },
        { { "list" }, "PEN-A (4464, 65535)\nPEN-B (12, 0)\nPEN-C (7, 0)\n" },
        { { "objects", "PEN-A" }, "" },
        { { "attach", "PEN-A", "USB" }, "pen attached\n", 0, [&] { EXPECT_EQ(ConnectionsOf("PEN-A"), Set { USB }); } },
        { { "attach", "PEN-A", "Bluetooth" }, "pen attached\n", 0,
            [&] {
                EXPECT_EQ(ConnectionsOf("PEN-A"), (Set { USB, Bluetooth }));
            } },
        // Only the exact name selects Bluetooth.
        { { "attach", "PEN-B", "BT" }, "pen attached\n", 0, [&] { EXPECT_EQ(ConnectionsOf("PEN-B"), Set { USB }); } },
        { { "attach", "PEN-C", "bluetooth" }, "pen attached\n", 0,
            [&] { EXPECT_EQ(ConnectionsOf("PEN-C"), Set { USB }); } },
        { { "put", "PEN-A", "settings", json }, "pen object updated\n" },
        { { "get", "PEN-A", "settings" }, json },
        { { "fput", "PEN-A", "stroke", File("in.bin").string() }, "pen object uploaded\n" },
        { { "objects", "PEN-A" },
            "settings (" + std::to_string(json.size()) + " bytes)\nstroke (" + std::to_string(binary.size())
                + " bytes)\n" },
        { { "fget", "PEN-A", "stroke", File("out.bin").string() }, "pen object downloaded\n", 0,
            [&] { EXPECT_EQ(OrvexTest::Sandbox::ReadFile(File("out.bin")), binary); } },
        { { "fget", "PEN-A", "settings", File("out.json").string() }, "pen object downloaded\n", 0,
            [&] { EXPECT_EQ(OrvexTest::Sandbox::ReadFile(File("out.json")), json); } },
        { { "detach", "PEN-A", "Bluetooth" }, "pen detached\n", 0,
            [&] { EXPECT_EQ(ConnectionsOf("PEN-A"), Set { USB }); } },
        { { "detach", "PEN-B", "usb" }, "pen detached\n", 0, [&] { EXPECT_EQ(ConnectionsOf("PEN-B"), Set {}); } },
        { { "forget", "PEN-A" }, "pen forgoten\n" },
        { { "list" }, "PEN-B (12, 0)\nPEN-C (7, 0)\n" },
    });
}

TEST_F(StylosimWithService, LibraryFailuresPrintTheLibrarysTextAndExitWithItsStatus)
{
    RunSteps({ { { "create", "PEN-A", "1", "2" }, "pen created\n" } });
    const auto emulator = IEmulator::Create("StylosimTest");
    const auto pen = emulator->GetPen("PEN-A");
    struct Row {
        std::vector<std::string> words;
        std::function<void()> sameCall;
    };
    const Row rows[] = {
        { { "create", "PEN-A", "1", "2" }, [&] { emulator->CreatePen("PEN-A", 1, 2); } },
        { { "forget", "NOPE" }, [&] { emulator->GetPen("NOPE"); } },
        { { "get", "PEN-A", "missing" }, [&] { pen->GetJsonObject("missing"); } },
        { { "put", "PEN-A", "settings", "{not json" }, [&] { pen->PutJsonObject("settings", "{not json"); } },
        { { "detach", "PEN-A", "Bluetooth" }, [&] { pen->Detach(OrvexPenEmulatorPenConnectionTypeBluetooth); } },
    };
    for (const Row& row : rows) {
        const LibraryFailure expected = FailureOf(row.sameCall);
        const auto result = RunStylosim(row.words);
        EXPECT_EQ(result.out, expected.text) << Joined(row.words);
        EXPECT_EQ(result.exitStatus, expected.status) << Joined(row.words);
        EXPECT_NE(result.exitStatus, 0) << Joined(row.words);
    }
}

TEST_F(StylosimWithService, ALibraryFailureWithoutDetailsPrintsTheBareName)
{
    OrvexTest::ProcessOptions options;
    options.env["LD_PRELOAD"] = ORVEX_LIB_DIR "/libStylosimNoDetails.so";
    // The preloaded library comes before the sanitizer runtime in an asan build.
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const auto result = RunStylosim({ "forget", "NOPE" }, options);
    EXPECT_EQ(result.out, "Bad argument\n");
    EXPECT_EQ(result.exitStatus, 2);
}

// Another client may forget a pen between the listing and the reads of its
// serial and ids: that pen is gone, and the others are listed as ever.
TEST_F(StylosimWithService, ListsThePensLeftWhenOneIsForgottenWhileItReads)
{
    RunSteps(
        { { { "create", "PEN-A", "1", "2" }, "pen created\n" }, { { "create", "PEN-B", "3", "4" }, "pen created\n" } });
    OrvexTest::ProcessOptions options;
    options.env["LD_PRELOAD"] = ORVEX_LIB_DIR "/libStylosimForgetAfterListing.so";
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const auto result = RunStylosim({ "list" }, options);
    EXPECT_EQ(result.out, "PEN-B (3, 4)\n");
    EXPECT_EQ(result.exitStatus, 0);
    RunSteps({ { { "list" }, "PEN-B (3, 4)\n" } });
}

TEST_F(StylosimWithService, FileCommandsReportFilesTheyCannotUseAndStoreNothing)
{
    RunSteps({ { { "create", "PEN-A", "1", "2" }, "pen created\n" },
        { { "put", "PEN-A", "kept", "{}" }, "pen object updated\n" } });
    const std::string missing = File("no-such-file").string();
    const std::string unwritable = File("no-such-dir/out.bin").string();
    for (const auto& [words, path] :
        { std::pair { std::vector<std::string> { "fput", "PEN-A", "new", missing }, missing },
            std::pair { std::vector<std::string> { "fget", "PEN-A", "kept", unwritable }, unwritable } }) {
        const auto result = RunStylosim(words);
        EXPECT_THAT(result.out, HasSubstr(path)) << Joined(words);
        EXPECT_NE(result.exitStatus, 0) << Joined(words);
        EXPECT_NE(result.exitStatus, 255) << Joined(words);
    }
    EXPECT_FALSE(std::filesystem::exists(unwritable));
    RunSteps({ { { "objects", "PEN-A" }, "kept (2 bytes)\n" } });
}

// A pen manager of this process that collects the notifications of every
// present pen, to see what reached the other side.
class NotificationListener {
public:
    NotificationListener()
    {
        EXPECT_EQ(PenLibraryCreatePenManager(&manager_), PEN_LIBRARY_OK);
        EXPECT_EQ(PenLibraryInitPenManager(manager_), PEN_LIBRARY_OK);
        EXPECT_EQ(
            PenLibrarySubscribeForEvents(manager_, nullptr, nullptr, &NotificationListener::Received, nullptr, this),
            PEN_LIBRARY_OK);
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(PenLibraryEnumeratePens(manager_, &pens, &count), PEN_LIBRARY_OK);
        for (unsigned int i = 0; i < count; ++i)
            EXPECT_EQ(PenLibraryPenNotificationsPostingSetEnabled(pens[i], true), PEN_LIBRARY_OK);
        PenLibraryFreeArray(pens);
    }
    ~NotificationListener() { PenLibraryDestroyPenManager(manager_); }

    // The first `count` notifications, or those that came within a generous bound.
    std::vector<std::string> Await(size_t count)
    {
        // Returns a copy made under the lock. It comes back as soon as `count` notifications are
        // there, possibly with more than that, and with fewer when the time runs out; callers
        // compare the whole list, so either case shows up as a mismatch.
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= count; });
        return received_;
    }

private:
    // Static because the library takes a plain function pointer; the object comes back through
    // `context`. The lock allows the call to come from another thread than the one waiting in
    // Await.
    static void Received(unsigned int, pen_notification_type_t, const char* data, unsigned int length, void* context)
    {
        auto* self = static_cast<NotificationListener*>(context);
        std::lock_guard lock(self->mutex_);
        // Built from pointer and length, so NUL bytes inside the data are kept.
        self->received_.emplace_back(data, length);
        self->arrived_.notify_all();
    }

    unsigned int manager_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> received_;
};

TEST_F(StylosimWithService, NotifyLooksThePenUpBeforeItReadsTheFileAndSendsItsBytesUnchanged)
{
    RunSteps(
        { { { "create", "PEN-A", "1", "2" }, "pen created\n" }, { { "attach", "PEN-A", "USB" }, "pen attached\n" } });
    NotificationListener listener;
    sandbox.WriteFile(File("empty"), "");
    sandbox.WriteFile(File("data.bin"), AllByteValues());
    std::filesystem::create_directory(File("folder"));
    const std::string missing = File("missing").string();
    const LibraryFailure unknownPen = FailureOf([] { IEmulator::Create("StylosimTest")->GetPen("NOPE"); });

    RunSteps({
        { { "notify", "PEN-A", File("empty").string() }, "pen notified\n" },
        { { "notify", "PEN-A", File("data.bin").string() }, "pen notified\n" },
        { { "notify", "PEN-A", missing }, "Unable to read file content\n", 255 },
        // Opened, but not readable: nothing is sent.
        { { "notify", "PEN-A", File("folder").string() }, "Unable to read file content\n", 255 },
        // The lookup fails first, so the missing file is never tried.
        { { "notify", "NOPE", missing }, unknownPen.text, unknownPen.status },
    });
    EXPECT_EQ(listener.Await(2), (std::vector<std::string> { "", AllByteValues() }));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true; // the sanitizers reserve more address space than any limit we would set
#else
constexpr bool Sanitized = false;
#endif

TEST_F(StylosimWithService, ReadsFilesUpToTheLimitAndOneByteButPipesToTheEnd)
{
    RunSteps(
        { { { "create", "PEN-A", "1", "2" }, "pen created\n" }, { { "attach", "PEN-A", "USB" }, "pen attached\n" } });
    NotificationListener listener;
    constexpr size_t Limit = OrvexPenEmulatorMaxDataSize;
    const std::string atLimit(Limit, 'x');
    sandbox.WriteFile(File("limit"), atLimit);
    sandbox.WriteFile(File("over"), atLimit + "x");
    const std::string over = File("over").string();
    auto notifyTooBig = [](const std::string& path) {
        return "Bad argument (the notification data in " + path + " is larger than 16777216 bytes)\n";
    };
    auto fputTooBig = [](const std::string& path) {
        return "Bad argument (" + path + " is larger than an object may be (16777216 bytes))\n";
    };
    RunSteps({
        { { "notify", "PEN-A", over }, notifyTooBig(over), 2 },
        { { "notify", "PEN-A", "/dev/zero" }, notifyTooBig("/dev/zero"), 2 },
        { { "fput", "PEN-A", "big", over }, fputTooBig(over), 2 },
        { { "fput", "PEN-A", "big", "/dev/zero" }, fputTooBig("/dev/zero"), 2 },
        { { "objects", "PEN-A" }, "" },
        { { "notify", "PEN-A", File("limit").string() }, "pen notified\n" },
    });

    // Pipes are read to their end, as cat would.
    const std::string bash = "/bin/bash";
    for (const auto& [words, out] : {
             std::pair { "exec \"$0\" notify PEN-A <(printf '{\"piped\":1}')", "pen notified\n" },
             std::pair { "exec \"$0\" fput PEN-A piped <(printf '{\"p\":2}')", "pen object uploaded\n" },
         }) {
        const auto result = OrvexTest::Run({ bash, "-c", words, Stylosim });
        EXPECT_EQ(result.out, out) << words;
        EXPECT_EQ(result.exitStatus, 0) << words;
    }
    RunSteps({ { { "get", "PEN-A", "piped" }, "{\"p\":2}" } });

    // /dev/zero is refused within the memory a 16 MiB file takes.
    if (!Sanitized) {
        const auto result
            = OrvexTest::Run({ bash, "-c", "ulimit -v 400000; exec \"$0\" notify PEN-A /dev/zero", Stylosim });
        EXPECT_EQ(result.out, notifyTooBig("/dev/zero"));
        EXPECT_EQ(result.exitStatus, 2);
    }

    // A pipe with no writer yet: stylosim waits for one, as cat would.
    const std::string fifo = File("fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    OrvexTest::Background waiting({ Stylosim, "notify", "PEN-A", fifo });
    EXPECT_FALSE(waiting.Wait(std::chrono::milliseconds(300)).has_value());
    {
        std::ofstream writer(fifo, std::ios::binary);
        writer << "{\"late\":3}";
    }
    const auto done = waiting.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->out, "pen notified\n");

    // Only what was within the limit was ever sent.
    EXPECT_EQ(listener.Await(3), (std::vector<std::string> { atLimit, "{\"piped\":1}", "{\"late\":3}" }));
}

TEST_F(StylosimWithService, BashCompletionOffersCommandsSerialsConnectionsAndObjects)
{
    RunSteps(
        { { { "create", "PEN-A", "1", "2" }, "pen created\n" }, { { "create", "PEN B", "3", "4" }, "pen created\n" },
            { { "put", "PEN-A", "settings", "{}" }, "pen object updated\n" } });
    // Each completion prints its candidates, sorted, joined by "|".
    const std::string script = R"(
        source "$1"
        candidates() {
            COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
            _stylosim
            printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|'
        }
        candidates stylosim ''
        candidates stylosim de
        candidates stylosim attach ''
        candidates stylosim attach PEN-A ''
        candidates stylosim detach PEN-A B
        candidates stylosim get PEN-A ''
        candidates stylosim create ''
        candidates stylosim list ''
    )";
    OrvexTest::ProcessOptions options;
    options.env["PATH"] = std::string(ORVEX_BIN_DIR) + ":/usr/bin:/bin";
    const auto result = OrvexTest::Run(
        { "/bin/bash", "-c", script, "bash", ORVEX_SOURCE_DIR "/packaging/completion/stylosim" }, options);
    EXPECT_EQ(result.out,
        "attach|create|detach|fget|forget|fput|get|list|notify|objects|put\n"
        "detach\n"
        "PEN B|PEN-A\n"
        "Bluetooth|USB\n"
        "Bluetooth\n"
        "settings\n"
        "\n"
        "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
}

} // namespace
