// tov_ink replay and record against the pen service hosted here, and the
// ink router of a session receiving what a pen streams: a document replayed
// and recorded comes back stroke for stroke; what cannot be replayed or
// recorded ends with a reason and status 1.
#include "OrvexInk/Ink.h"
#include "OrvexInkRouter/InkRouterService.h"
#include "AsRoot.h"
#include "LogCapture.h"
#include "PenServiceHost.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScopedEnv.h"
#include "TovService.h"

#include <OrvexTOVAPI.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string Ink = std::string(ORVEX_BIN_DIR) + "/tov_ink";
const fs::path Word = fs::path(ORVEX_FIXTURES_DIR) / "ink" / "word.inkml";

// Runs the tool to its end and hands back status, signal and both outputs, so a caller may read
// the recording or the documents straight afterwards. The C locale keeps the messages
// untranslated, since the tests compare their text. The 60 s limit also has to cover a replay at a
// chosen speed, not just one sent as fast as possible.
OrvexTest::ProcessResult RunInk(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv { Ink };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    OrvexTest::ProcessOptions options;
    options.env["LC_ALL"] = "C";
    options.timeout = 60s;
    return OrvexTest::Run(argv, options);
}

// The strokes of two documents are the same: points, pressure, tilt,
// buttons, eraser, and times (from each document's first) within 1 ms.
void ExpectSameStrokes(const OrvexInk::Document& expected, const OrvexInk::Document& actual)
{
    // ASSERT, because the loop indexes both documents with the expected count. In a helper it
    // leaves this function and not the calling test, which goes on with the failure noted.
    ASSERT_EQ(actual.strokes.size(), expected.strokes.size());
    // Times are compared as offsets from the first sample of each document, so the two clocks need
    // not agree. With firsts of 5000 and 905000, samples at 12000 and 912400 lie 7000 and 7400 in,
    // which is 400 apart and passes. The expected document must have a stroke with a sample, as
    // front() of an empty vector is undefined.
    const uint64_t t0 = expected.strokes.front().samples.front().T;
    const uint64_t t1 = actual.strokes.front().samples.front().T;
    for (size_t i = 0; i < expected.strokes.size(); ++i) {
        const auto& a = expected.strokes[i];
        const auto& b = actual.strokes[i];
        ASSERT_EQ(b.samples.size(), a.samples.size()) << "stroke " << i;
        EXPECT_EQ(b.eraser, a.eraser) << "stroke " << i;
        for (size_t k = 0; k < a.samples.size(); ++k) {
            const pen_sample_t& x = a.samples[k];
            const pen_sample_t& y = b.samples[k];
            const std::string at = "stroke " + std::to_string(i) + " sample " + std::to_string(k);
            // These fields must match exactly. T stays out of the tuple because it has a tolerance
            // and is checked on its own below.
            EXPECT_EQ(std::make_tuple(y.X, y.Y, y.F, y.OTx, y.OTy, y.B1, y.B2),
                std::make_tuple(x.X, x.Y, x.F, x.OTx, x.OTy, x.B1, x.B2))
                << at;
            // The subtraction is unsigned, and the cast turns a sample earlier than the first one
            // into a negative offset, where it would otherwise be a huge number. The limit of 1000
            // is the 1 ms, so T counts microseconds.
            EXPECT_LE(std::llabs(int64_t(y.T - t1) - int64_t(x.T - t0)), 1000) << at;
        }
    }
}

class InkTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service is up before the emulator is created, and TearDown releases the emulator
        // while the service still stands.
        host_.emplace();
        ASSERT_EQ(OrvexPenEmulatorCreate("ReplayRecordTest", &emulator_), OrvexPenEmulatorStatusSuccess);
    }
    void TearDown() override
    {
        // Pens are released before the emulator they were created from. host_ is a member, so it
        // is destroyed only after TearDown has returned.
        for (auto pen : pens_)
            OrvexPenEmulatorPenRelease(pen);
        OrvexPenEmulatorRelease(emulator_);
    }

    // A new pen, attached, streaming when asked.
    OrvexPenEmulatorPenHandle AddPen(const std::string& serial, bool streaming = true)
    {
        OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
        EXPECT_EQ(OrvexPenEmulatorCreatePen(emulator_, serial.c_str(), 1, 2, &pen), OrvexPenEmulatorStatusSuccess);
        EXPECT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), OrvexPenEmulatorStatusSuccess);
        pens_.push_back(pen);
        if (streaming)
            SetStreaming(serial, true);
        return pen;
    }
    static void SetStreaming(const std::string& serial, bool on)
    {
        const auto set
            = OrvexTest::Run({ std::string(ORVEX_BIN_DIR) + "/tov_streaming", on ? "enable" : "disable", serial });
        EXPECT_EQ(set.exitStatus, 0) << set.out << set.err;
    }

    // `tov_ink record` in the background, once its (empty) document is there.
    std::unique_ptr<OrvexTest::Background> StartRecording(const std::string& serial, const fs::path& file)
    {
        OrvexTest::ProcessOptions options;
        options.timeout = 120s;
        auto recording = std::make_unique<OrvexTest::Background>(
            std::vector<std::string> { Ink, "record", serial, file.string() }, options);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline && !recording->Wait(0ms))
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(fs::exists(file)) << recording->Err();
        return recording;
    }
    static OrvexTest::ProcessResult Stop(std::unique_ptr<OrvexTest::Background>& recording, int signal)
    {
        recording->Signal(signal);
        auto end = recording->Wait(20s);
        EXPECT_TRUE(end.has_value()) << "the recording did not end";
        return end.value_or(OrvexTest::ProcessResult {});
    }

    // Declared first, so it is built before the service and the pens' handles and outlives them.
    // Keep this order when adding members.
    OrvexTest::Sandbox sandbox_;
    std::optional<OrvexTest::PenServiceHost> host_;
    OrvexPenEmulatorHandle emulator_ = OrvexPenEmulatorInvalidHandle;
    std::vector<OrvexPenEmulatorPenHandle> pens_;
};

// The recording is running before the replays begin and is stopped after both have ended, so a
// lost stroke can't be blamed on timing. INK-2 is written on meanwhile to show that its strokes
// stay out of INK-1's document. The times must still match within 1 ms although the replay runs at
// speed 4: the speed may shorten the waiting between samples, not the times they carry.
TEST_F(InkTools, ReplayThenRecordGivesBackTheSameStrokes)
{
    AddPen("INK-1");
    AddPen("INK-2"); // written on at the same time; recorded by nobody
    const fs::path copy = sandbox_.Root() / "copy.inkml";
    auto recording = StartRecording("INK-1", copy);
    OrvexTest::ProcessOptions options;
    options.timeout = 60s;
    OrvexTest::Background other({ Ink, "replay", "INK-2", Word.string(), "--as-fast-as-possible" }, options);
    const auto replay = RunInk({ "replay", "INK-1", Word.string(), "--speed", "4" });
    EXPECT_EQ(replay.exitStatus, 0) << replay.err;
    EXPECT_EQ(replay.out + replay.err, "");
    // INK-2's replay has to be over before the recording stops, so that all its strokes had the
    // chance to get in.
    ASSERT_TRUE(other.Wait(30s).has_value());
    const auto end = Stop(recording, SIGINT);
    EXPECT_EQ(end.exitStatus, 0) << end.err;
    EXPECT_EQ(end.err, "");
    const auto written = OrvexInk::ReadFile(Word.string());
    const auto recorded = OrvexInk::ReadFile(copy.string());
    // The document names the pen that was recorded, whatever pen the replayed document came from.
    EXPECT_EQ(recorded.pen, "INK-1");
    EXPECT_EQ(recorded.page, written.page);
    ExpectSameStrokes(written, recorded);
}

// Here the document goes to standard output, so there is no file whose appearance tells that the
// recording has begun, as StartRecording uses it.
TEST_F(InkTools, RecordToStandardOutputEndsTheDocumentOnSigterm)
{
    AddPen("INK-1");
    OrvexTest::ProcessOptions options;
    options.timeout = 60s;
    OrvexTest::Background recording({ Ink, "record", "INK-1" }, options);
    std::this_thread::sleep_for(500ms); // subscribed by then; the replay would else start too early
    const auto replay = RunInk({ "replay", "INK-1", Word.string(), "--as-fast-as-possible" });
    EXPECT_EQ(replay.exitStatus, 0) << replay.err;
    // The strokes are out before the end: each as it ends.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (recording.Out().find("<trace") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    recording.Signal(SIGTERM);
    const auto end = recording.Wait(20s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exitStatus, 0) << end->err;
    // The whole output is parsed, so what was printed during the recording and what SIGTERM adds
    // at the end must together form one document.
    ExpectSameStrokes(OrvexInk::ReadFile(Word.string()), OrvexInk::ReadMemory(end->out));
}

TEST_F(InkTools, RefuseWhatTheyCannotDoWithAReason)
{
    AddPen("ON");
    AddPen("OFF", false);
    const auto file = [&](const std::string& name, const std::string& text) {
        const fs::path path = sandbox_.Root() / name;
        sandbox_.WriteFile(path, text);
        return path.string();
    };
    const std::string html = file("page.inkml", "<html><body>not ink</body></html>");
    const std::string unknown = file("unknown.inkml",
        "<ink xmlns=\"http://www.w3.org/2003/InkML\"><traceFormat><channel name=\"X\" units=\"mm\"/>"
        "<channel name=\"Y\" units=\"mm\"/><channel name=\"W\"/></traceFormat><trace>1 2 3</trace></ink>");
    const std::string unitless
        = file("unitless.inkml", "<ink xmlns=\"http://www.w3.org/2003/InkML\"><trace>10 10, 20 20</trace></ink>");
    const std::string offPage = file("off.inkml",
        "<ink xmlns=\"http://www.w3.org/2003/InkML\"><traceFormat><channel name=\"X\" units=\"mm\"/>"
        "<channel name=\"Y\" units=\"mm\"/></traceFormat><trace>10 10, 300 20</trace></ink>");
    struct Case {
        std::vector<std::string> arguments;
        std::string err; // a part of what it says
        int status;
    } cases[] = {
        { { "replay", "ON", html }, "not an InkML document", 1 },
        { { "replay", "ON", unknown }, "W", 1 },
        { { "replay", "ON", unitless }, "X and Y carry no units", 1 },
        { { "replay", "ON", (sandbox_.Root() / "missing.inkml").string() }, "missing.inkml", 1 },
        { { "replay", "ON", offPage },
            "the channel X of trace 1, point 2, is 300.00 mm, off the pen's page (0 to 210 mm)", 1 },
        { { "replay", "OFF", Word.string() }, "refused the samples", 1 },
        { { "replay", "NOBODY", Word.string() }, "pen 'NOBODY'", 1 },
        { { "record", "NOBODY" }, "pen 'NOBODY' is not connected", 1 },
        { { "replay", "ON", Word.string(), "--speed", "0" }, "the speed must be a number above 0", 255 },
        { { "replay", "ON" }, "", 255 },
        { { "record" }, "", 255 },
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments)
            shown += " " + a;
        const auto result = RunInk(c.arguments);
        EXPECT_EQ(result.exitStatus, c.status) << shown << "\n" << result.err;
        EXPECT_EQ(result.signal, 0) << shown;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << shown << "\n" << result.err;
        if (c.status == 255 && c.err.empty()) {
            EXPECT_EQ(result.out.rfind("usage: tov_ink", 0), 0u) << shown << "\n" << result.out;
        }
    }
}

// The session's ink router keeps what every pen it may see streams, under
// $XDG_DATA_HOME/orvex/ink, one document per pen and page.
TEST_F(InkTools, TheRouterKeepsEveryStreamingPensStrokes)
{
    // The router runs in this process, so the variable is set here and not in a child's options.
    // It is set before the router is created, so the router finds the sandbox whenever it reads
    // it.
    const fs::path data = sandbox_.Root() / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // The router starts before any pen is attached, so both pens reach it as new arrivals.
    auto router = OrvexInkRouter::CreateInkRouterService();
    ASSERT_TRUE(router->Start());
    AddPen("PEN-A");
    AddPen("PEN-B");
    std::this_thread::sleep_for(1s); // the router's manager sees both pens by then
    for (const char* serial : { "PEN-A", "PEN-B" }) {
        const auto replay = RunInk({ "replay", serial, Word.string(), "--as-fast-as-possible" });
        EXPECT_EQ(replay.exitStatus, 0) << replay.err;
    }
    std::this_thread::sleep_for(500ms); // a stroke is on disk a tenth of a second after its end
    const auto written = OrvexInk::ReadFile(Word.string());
    for (const char* serial : { "PEN-A", "PEN-B" }) {
        std::vector<fs::path> documents;
        // directory_iterator throws on a missing folder. With this test a pen without a document
        // gives an empty list, and the count below fails with the serial.
        if (fs::exists(data / "orvex" / "ink" / serial))
            for (const auto& e : fs::directory_iterator(data / "orvex" / "ink" / serial))
                documents.push_back(e.path());
        // ASSERT, because documents[0] is read next. More than one document would mean that
        // strokes of one page were split.
        ASSERT_EQ(documents.size(), 1u) << serial;
        EXPECT_NE(documents[0].filename().string().find("_page-1.inkml"), std::string::npos) << documents[0];
        ExpectSameStrokes(written, OrvexInk::ReadFile(documents[0].string()));
    }
    router->Stop();
    ::unsetenv("XDG_DATA_HOME");
}

// The pen service stalls past the reply timeout while the router's manager
// catches up with a change this process made: the library closes that
// connection for good. The router takes a new manager, and what the pen
// streams afterwards is kept.
TEST(TheInkRouter, KeepsThePensStrokesAfterThePenLibraryClosedItsConnection)
{
    OrvexTest::Sandbox sandbox;
    OrvexTest::ScopedEnv timeout { "ORVEX_TOV_REPLY_TIMEOUT", "1" };
    const fs::path data = sandbox.Root() / "data";
    OrvexTest::ScopedEnv home { "XDG_DATA_HOME", data.string() };
    AgentTest::LogCapture log;
    OrvexTest::Background service({ ORVEX_BIN_DIR "/../tests/tov_service_host" });
    ASSERT_TRUE(service.WaitForOutput("ready", 10s)) << service.Err();
    OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreate("ReplayRecordTest", &emulator), OrvexPenEmulatorStatusSuccess);
    OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreatePen(emulator, "STALL", 1, 2, &pen), OrvexPenEmulatorStatusSuccess);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), OrvexPenEmulatorStatusSuccess);
    const auto streaming = OrvexTest::Run({ std::string(ORVEX_BIN_DIR) + "/tov_streaming", "enable", "STALL" });
    ASSERT_EQ(streaming.exitStatus, 0) << streaming.out << streaming.err;
    auto router = OrvexInkRouter::CreateInkRouterService();
    ASSERT_TRUE(router->Start());
    std::this_thread::sleep_for(1s); // the router's manager sees the pen by then

    // A change that wakes no callback of the router: its next look at its
    // manager asks the service to catch up, and the service does not answer.
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
    ASSERT_TRUE(service.StopWholly(5s));
    const std::string closed = "The pen library closed the ink router's connection to the pen service (";
    bool said = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !said && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        for (const auto& text : log.Texts("KelvoInkRouter"))
            said = said || text.rfind(closed, 0) == 0;
    }
    service.Signal(SIGCONT);
    ASSERT_TRUE(said) << ::testing::PrintToString(log.Texts("KelvoInkRouter"));
    std::this_thread::sleep_for(2500ms); // the new manager, a second later

    const auto replay = RunInk({ "replay", "STALL", Word.string(), "--as-fast-as-possible" });
    EXPECT_EQ(replay.exitStatus, 0) << replay.err;
    std::this_thread::sleep_for(500ms); // a stroke is on disk a tenth of a second after its end
    router->Stop();
    std::vector<fs::path> documents;
    if (fs::exists(data / "orvex" / "ink" / "STALL"))
        for (const auto& e : fs::directory_iterator(data / "orvex" / "ink" / "STALL"))
            documents.push_back(e.path());
    ASSERT_EQ(documents.size(), 1u) << ::testing::PrintToString(log.Texts("KelvoInkRouter"));
    ExpectSameStrokes(OrvexInk::ReadFile(Word.string()), OrvexInk::ReadFile(documents[0].string()));
    OrvexPenEmulatorPenRelease(pen);
    OrvexPenEmulatorRelease(emulator);
    service.Signal(SIGTERM);
    service.Wait(10s);
}

} // namespace

namespace {

// Handwriting is private, and the service says nothing when it keeps a
// pen's samples from a manager: record asks first, and refuses a pen that
// the user may not use instead of recording nothing.
TEST(TovInkRecord, RefusesAPenOfAnotherUser)
{
    ORVEX_TEST_NEEDS_ROOT("the other user runs through setpriv");
    OrvexTest::Sandbox sandbox;
    fs::permissions(sandbox.Root(), fs::perms(0755));
    TovServiceSettings settings = TovServiceSettings::Defaults();
    settings.accessGroup = "users"; // the other user may use the pen-manager half, but not root's pens
    OrvexTest::PenServiceHost host(settings);
    OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreate("ReplayRecordTest", &emulator), OrvexPenEmulatorStatusSuccess);
    OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
    ASSERT_EQ(OrvexPenEmulatorCreatePen(emulator, "ROOTS", 1, 2, &pen), OrvexPenEmulatorStatusSuccess);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), OrvexPenEmulatorStatusSuccess);
    const fs::path out = sandbox.Root() / "theirs.inkml";
    OrvexTest::ProcessOptions options;
    options.timeout = 20s;
    const auto result = OrvexTest::Run(
        { "/usr/bin/setpriv", "--reuid=70001", "--regid=70001", "--groups=100", Ink, "record", "ROOTS", out.string() },
        options);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_EQ(result.err, "tov_ink: pen 'ROOTS' belongs to another user: this user may not record it\n");
    EXPECT_FALSE(fs::exists(out));
    OrvexPenEmulatorPenRelease(pen);
    OrvexPenEmulatorRelease(emulator);
}

} // namespace
