/*
 * Runs an InkRecorder on a scratch folder, hands it pen samples as they would arrive, and then
 * reads the folder back to see which strokes ended up in which document. A recorder is started,
 * fed through OnSamples and stopped or destroyed before the result is read, since that is what
 * completes the saving. The later tests disturb this path: a restart, documents cut short, writes
 * that fail, and a process killed while recording. Results are compared as the number of samples
 * per trace, so the tests give their strokes different lengths to tell them apart.
 */
#include "InkRecorder.h"

#include "LogCapture.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using OrvexInkRouter::InkRecorder;

namespace {

// Handed to the recorder in place of the real date, so the names of the documents are known and no
// test can run across midnight.
const std::string Day = "2026-12-17";

// The clock is static and runs on through all calls, so later samples have later times even across
// strokes and tests. A step of 4167 microseconds is about 240 samples a second.
pen_sample_t At(int32_t x, int32_t y, bool down, uint64_t page = 1, bool eraser = false)
{
    static uint64_t clock = 1000;
    pen_sample_t s {};
    s.T = clock += 4167;
    s.X = x;
    s.Y = y;
    s.F = down ? 2000 : 0;
    s.S = down;
    s.proximity = 1;
    s.page = page;
    s.tool = eraser ? PEN_SAMPLE_TOOL_ERASER : PEN_SAMPLE_TOOL_PEN;
    return s;
}

// A stroke of `n` samples on `page`, with the hover before it and the lift after.
std::vector<pen_sample_t> Stroke(int n, uint64_t page = 1, bool eraser = false)
{
    // Hover and lift are not part of the ink: a stroke made with n = 5 is expected as a trace of 5
    // samples, although 7 are sent.
    std::vector<pen_sample_t> s { At(100, 100, false, page, eraser) };
    for (int i = 0; i < n; ++i)
        s.push_back(At(100 + i, 200 + i, true, page, eraser));
    s.push_back(At(100 + n, 200 + n, false, page, eraser));
    return s;
}

// Joins strokes into one run of samples, as a pen would deliver them in a single call.
std::vector<pen_sample_t> operator+(std::vector<pen_sample_t> a, const std::vector<pen_sample_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every document under `root`: its path below root -> (samples, eraser?) per trace.
using Shelf = std::map<std::string, std::vector<std::pair<size_t, bool>>>;

Shelf Read(const fs::path& root)
{
    Shelf shelf;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        // The lookup creates the entry before the file type is checked, so leftovers such as .tmp
        // or .damaged files appear in the result with no traces. The tests rely on this to see
        // that they exist.
        auto& traces = shelf[fs::relative(e.path(), root).string()];
        if (e.path().extension() != ".inkml")
            continue;
        // Throws if a document cannot be parsed, so reading the folder is itself a check that each
        // .inkml file in it is whole.
        for (const OrvexInk::Stroke& s : OrvexInk::ReadFile(e.path().string()).strokes)
            traces.push_back({ s.samples.size(), s.eraser });
    }
    return shelf;
}

TEST(TheInkRecorder, KeepsEachPensStrokesByPageAndDay)
{
    // The pen stays down while the page number changes after two samples. The recorder has to
    // split there: 2 samples go to page 1 and 3 to page 2, and the lift counts for neither.
    std::vector<pen_sample_t> pageChange = { At(1, 1, true, 1), At(2, 2, true, 1), At(3, 3, true, 2),
        At(4, 4, true, 2), At(5, 5, true, 2), At(6, 6, false, 2) };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<pen_sample_t>>> in; // serial, samples
        Shelf out;
    };
    const std::string page1 = Day + "_page-1.inkml", page2 = Day + "_page-2.inkml";
    // Strokes on one page gather in one document even with another page between them: 3, 4 and 2
    // samples on pages 1, 2 and 1 give {3, 2} and {4}. Two samples with no lift after them are
    // still saved as a stroke by Stop.
    const Case cases[] = {
        { "one stroke", { { "PEN-1", Stroke(5) } }, { { "PEN-1/" + page1, { { 5, false } } } } },
        { "several pages", { { "PEN-1", Stroke(3, 1) + Stroke(4, 2) + Stroke(2, 1) } },
            { { "PEN-1/" + page1, { { 3, false }, { 2, false } } }, { "PEN-1/" + page2, { { 4, false } } } } },
        { "two pens", { { "PEN-1", Stroke(3) }, { "PEN-2", Stroke(4) } },
            { { "PEN-1/" + page1, { { 3, false } } }, { "PEN-2/" + page1, { { 4, false } } } } },
        { "a page change mid-stroke", { { "PEN-1", pageChange } },
            { { "PEN-1/" + page1, { { 2, false } } }, { "PEN-1/" + page2, { { 3, false } } } } },
        { "an eraser stroke", { { "PEN-1", Stroke(3) + Stroke(6, 1, true) } },
            { { "PEN-1/" + page1, { { 3, false }, { 6, true } } } } },
        { "a stroke still down when recording stops", { { "PEN-1", { At(1, 1, true), At(2, 2, true) } } },
            { { "PEN-1/" + page1, { { 2, false } } } } },
        { "a serial that is no name", { { "../x/\n", Stroke(2) } }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrvexTest::Sandbox sandbox(false);
        {
            InkRecorder recorder(sandbox.Root(), [] { return Day; });
            recorder.Start();
            for (const auto& [serial, samples] : c.in)
                recorder.OnSamples(serial, samples.data(), samples.size());
            recorder.Stop();
        }
        Shelf shelf = Read(sandbox.Root());
        // Has its own check because the folder name ends in a hash that the table does not spell
        // out.
        if (std::string(c.what) == "a serial that is no name") {
            // The hash suffix is the folder's business; the name stays inside the root.
            ASSERT_EQ(shelf.size(), 1u);
            // Each slash and the newline became an underscore, so "../x/" and a newline turn into
            // ".._x__". Without a separator the dots cannot lead out of the root.
            EXPECT_EQ(shelf.begin()->first.rfind("pen.._x__-", 0), 0u) << shelf.begin()->first;
            EXPECT_EQ(shelf.begin()->second, (std::vector<std::pair<size_t, bool>> { { 2, false } }));
            continue;
        }
        EXPECT_EQ(shelf, c.out);
    }
}

TEST(TheInkRecorder, AppendsToTheDaysDocumentAfterARestart)
{
    OrvexTest::Sandbox sandbox(false);
    // Neither run calls Stop; the recorder's destructor at the end of the loop body has to save.
    // The lengths 3 and 4 show that the second run added to the document and did not replace it.
    for (int run = 0; run < 2; ++run) {
        InkRecorder recorder(sandbox.Root(), [] { return Day; });
        recorder.Start();
        auto samples = Stroke(3 + run);
        recorder.OnSamples("PEN-1", samples.data(), samples.size());
    }
    EXPECT_EQ(Read(sandbox.Root()), (Shelf { { "PEN-1/" + Day + "_page-1.inkml", { { 3, false }, { 4, false } } } }));
}

TEST(TheInkRecorder, RepairsWhatAnInterruptedRunLeftWithoutLosingAStroke)
{
    OrvexTest::Sandbox sandbox(false);
    {
        InkRecorder recorder(sandbox.Root(), [] { return Day; });
        recorder.Start();
        auto samples = Stroke(3) + Stroke(4);
        recorder.OnSamples("PEN-1", samples.data(), samples.size());
    }
    const fs::path doc = sandbox.Root() / "PEN-1" / (Day + "_page-1.inkml");
    // A sound document with two traces, from which the damaged files below are cut.
    const std::string whole = OrvexTest::Sandbox::ReadFile(doc);
    // A power cut in a save: the document cut inside its second trace, and
    // a temporary copy with a third stroke, itself cut after that stroke.
    const size_t second = whole.find("<trace", whole.find("</trace>"));
    // Forty characters past the start of the second trace, so the first trace is complete and the
    // second is not.
    sandbox.WriteFile(doc, whole.substr(0, second + 40));
    const size_t end = whole.rfind("</ink>");
    sandbox.WriteFile(doc.string() + "2", whole.substr(0, second + 40));
    // Gives page 2 the same cut document but no temporary copy beside it, so this one can be
    // repaired from its own content alone.
    fs::rename(doc.string() + "2", doc.parent_path() / (Day + "_page-2.inkml"));
    // Put where the footer was, so the copy has two complete traces and a third. Dropping the last
    // three characters then breaks the third one's closing tag.
    std::string third = whole.substr(0, end) + OrvexInk::WriteTrace(OrvexInk::Stroke { Stroke(5), false });
    third.resize(third.size() - 3);
    sandbox.WriteFile(doc.string() + ".tmp", third);

    // Created after the first recorder is gone, so the two lines counted below come from the
    // repairs.
    AgentTest::LogCapture log;
    InkRecorder recorder(sandbox.Root(), [] { return Day; });
    // No samples are sent: starting and stopping has to be enough to put the folder in order.
    recorder.Start();
    recorder.Stop();
    const Shelf shelf = Read(sandbox.Root());
    // page 1: the temporary copy held more (its cut stroke is lost, the
    // two before it are kept); page 2: repaired to its one whole stroke,
    // the original kept beside it.
    EXPECT_EQ(shelf.at("PEN-1/" + Day + "_page-1.inkml"), (std::vector<std::pair<size_t, bool>> { { 3, false }, { 4, false } }));
    EXPECT_EQ(shelf.at("PEN-1/" + Day + "_page-2.inkml"), (std::vector<std::pair<size_t, bool>> { { 3, false } }));
    // The cut original must remain under this name, as it may hold part of a stroke that the
    // repaired document lacks.
    EXPECT_TRUE(shelf.count("PEN-1/" + Day + "_page-2.inkml.damaged"));
    EXPECT_FALSE(shelf.count("PEN-1/" + Day + "_page-1.inkml.tmp"));
    EXPECT_EQ(log.Texts("KelvoInkRouter").size(), 2u);
}

TEST(TheInkRecorder, EndsTheRecordingWithOneLineWhenTheDiskIsFull)
{
    OrvexTest::Sandbox sandbox(false);
    AgentTest::LogCapture log;
    InkRecorder recorder(sandbox.Root(), [] { return Day; });
    recorder.Start();
    // A file size limit stands in for a full disk: writes past it fail with
    // EFBIG as they would with ENOSPC.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error the recorder can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowers the soft limit alone. The hard limit stays as it was, so the old value can be put
    // back afterwards without privileges.
    small.rlim_cur = 2000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Goes on sending after the first failure, with pauses that give the recorder time to try
    // again. Five strokes must still lead to a single log line.
    for (int i = 0; i < 5; ++i) {
        auto samples = Stroke(100);
        recorder.OnSamples("PEN-1", samples.data(), samples.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    recorder.Stop();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal apply to the whole process, so both are reset before the checks, where a
    // failed assertion could leave the test early.
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(recorder.Recording());
    const auto lines = log.Texts("KelvoInkRouter");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Ink recording stopped: cannot write ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("File too large"), std::string::npos) << lines[0];
    // Either no file is left or the first one has no traces. Reading it also shows that no
    // half-written document stayed behind.
    EXPECT_TRUE(Read(sandbox.Root()).empty() || Read(sandbox.Root()).begin()->second.empty());
}

// kill -9 of a recording process at random moments: every stroke that
// ended a second before the kill is in the document, which parses as it is.
TEST(TheInkRecorder, LosesNoEndedStrokeToKillNine)
{
    // Seeded anew for each run, so the kill falls at different points of a save from one run to
    // the next.
    std::mt19937 random(std::random_device {}());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        OrvexTest::Sandbox sandbox(false);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child does not leave this block: it records until it is killed and so never returns
        // into the test framework.
        if (child == 0) {
            ::close(pipeFds[0]);
            InkRecorder recorder(sandbox.Root(), [] { return Day; });
            recorder.Start();
            for (uint32_t n = 0;; ++n) {
                auto samples = Stroke(240); // a second's stroke, sent at once
                // The stroke is handed over before its number goes into the pipe, so whatever the
                // parent hears of has already reached the recorder.
                recorder.OnSamples("PEN-1", samples.data(), samples.size());
                (void)!::write(pipeFds[1], &n, sizeof n);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ::close(pipeFds[1]);
        using Clock = std::chrono::steady_clock;
        // Between 1500 and 2499 ms from now, which leaves at least half a second of strokes older
        // than the one-second margin.
        const auto killAt = Clock::now() + std::chrono::milliseconds(1500 + random() % 1000);
        std::vector<Clock::time_point> ended;
        while (Clock::now() < killAt) {
            pollfd p { pipeFds[0], POLLIN, 0 };
            // Waits at most 10 ms, so the loop notices the time of the kill even if the child
            // sends nothing.
            if (::poll(&p, 1, 10) > 0) {
                uint32_t n;
                if (::read(pipeFds[0], &n, sizeof n) == sizeof n)
                    ended.push_back(Clock::now());
            }
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(pipeFds[0]);
        // Strokes reported up to this moment must be saved. With a kill at 1500 ms, that means
        // those from the first 500 ms.
        const auto before = killAt - std::chrono::seconds(1);
        const size_t mustHave = static_cast<size_t>(
            std::count_if(ended.begin(), ended.end(), [&](auto t) { return t <= before; }));
        // With nothing required, the comparison below would pass on any document.
        ASSERT_GT(mustHave, 0u);
        OrvexInk::Document doc;
        // Read directly, with no recorder started in between that could repair it first.
        ASSERT_NO_THROW(doc = OrvexInk::ReadFile((sandbox.Root() / "PEN-1" / (Day + "_page-1.inkml")).string()));
        // More is fine, as strokes from the last second may have been saved as well. Those too
        // must be complete, with all 240 samples.
        EXPECT_GE(doc.strokes.size(), mustHave);
        for (const OrvexInk::Stroke& s : doc.strokes)
            EXPECT_EQ(s.samples.size(), 240u);
    }
}

} // namespace
