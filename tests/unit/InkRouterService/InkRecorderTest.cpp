/*
 * Feeds made-up pen samples to InkRecorder and finished strokes to InkShelf in a temporary folder,
 * then reads the documents back to see what was kept. The recorder is used in the order Start,
 * OnSamples, then Stop or destruction before the files are read, except where a child process is
 * killed mid-run. With the shelf, Add takes a stroke and Save puts it on disk. Read turns a folder
 * into a map to compare with an expected one, and PageOf prepares documents that start out large
 * or close to a limit. Two tests lower the file size limit of the whole process and put it back
 * afterwards.
 */
#include "InkRecorder.h"
#include "InkShelf.h"

#include "LogCapture.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using OrvexInkRouter::InkRecorder;
using OrvexInkRouter::InkShelf;

namespace {

// Given to the recorder in place of the date, so the file names are the same whenever the tests
// run.
const std::string Day = "2026-12-17";

pen_sample_t At(int32_t x, int32_t y, bool down, uint64_t page = 1, bool eraser = false)
{
    // One clock for the whole process: it moves on by 4167 with each call, so samples made later
    // carry later times, across strokes and tests alike.
    static uint64_t clock = 1000;
    pen_sample_t s {};
    s.T = clock += 4167;
    s.X = x;
    s.Y = y;
    // Pressure and contact go together, 2000 while down and 0 while hovering. Proximity stays 1
    // either way, so a lift shows in these two and not as the pen going away.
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
    // The result has n + 2 samples. The recorder is expected to keep the n in contact and drop the
    // hover at both ends, so Stroke(5) comes back as one trace of 5.
    std::vector<pen_sample_t> s { At(100, 100, false, page, eraser) };
    for (int i = 0; i < n; ++i)
        s.push_back(At(100 + i, 200 + i, true, page, eraser));
    s.push_back(At(100 + n, 200 + n, false, page, eraser));
    return s;
}

// Takes a by value and appends to that copy, so sums can be chained without changing their
// operands.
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
        // Indexing creates the entry before the extension is looked at. A leftover such as a .tmp
        // or .damaged file therefore shows up with an empty list, and a comparison with an
        // expected shelf fails on a stray file.
        auto& traces = shelf[fs::relative(e.path(), root).string()];
        if (e.path().extension() != ".inkml")
            continue;
        // A document that does not parse throws here and fails the test, so a shelf that comes
        // back also means that its .inkml files were readable.
        for (const OrvexInk::Stroke& s : OrvexInk::ReadFile(e.path().string()).strokes)
            traces.push_back({ s.samples.size(), s.eraser });
    }
    return shelf;
}

TEST(TheInkRecorder, KeepsEachPensStrokesByPageAndDay)
{
    // The pen stays down while the page goes from 1 to 2. The stroke has to be split there, two
    // samples to page 1 and three to page 2; the last sample is the lift and belongs to neither.
    std::vector<pen_sample_t> pageChange = { At(1, 1, true, 1), At(2, 2, true, 1), At(3, 3, true, 2), At(4, 4, true, 2),
        At(5, 5, true, 2), At(6, 6, false, 2) };
    struct Case {
        const char* what;
        // Fed in this order, with one OnSamples call per entry.
        std::vector<std::pair<std::string, std::vector<pen_sample_t>>> in; // serial, samples
        Shelf out;
    };
    const std::string page1 = Day + "_page-1.inkml", page2 = Day + "_page-2.inkml";
    // In the long case MaxStrokeSamples + 9 samples go in, and MaxStrokeSamples and 10 come out:
    // the second trace holds one more than the 9 left over. With several pages, the second visit
    // to page 1 continues the first one's document instead of starting another.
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
        { "a stroke longer than one trace holds",
            { { "PEN-1", Stroke(static_cast<int>(OrvexInkRouter::MaxStrokeSamples) + 9) } },
            { { "PEN-1/" + page1, { { OrvexInkRouter::MaxStrokeSamples, false }, { 10, false } } } } },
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
            // Ends a stroke that is still down and finishes the writing. The folder is read only
            // after this, when the recorder is gone.
            recorder.Stop();
        }
        Shelf shelf = Read(sandbox.Root());
        if (std::string(c.what) == "a serial that is no name") {
            // The hash suffix is the folder's business; the name stays inside the root.
            ASSERT_EQ(shelf.size(), 1u);
            // rfind at position 0 is a test for a prefix. "../x/\n" becomes ".._x__": the dots
            // stay, while both slashes and the newline turn into underscores, and without a slash
            // the dots cannot lead out of the root.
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
    for (int run = 0; run < 2; ++run) {
        // There is no Stop here: the destructor at the end of each turn has to finish the document
        // before the next recorder opens it.
        InkRecorder recorder(sandbox.Root(), [] { return Day; });
        recorder.Start();
        auto samples = Stroke(3 + run);
        recorder.OnSamples("PEN-1", samples.data(), samples.size());
    }
    // One file with 3 and then 4 samples shows that the second run neither replaced the document
    // nor began another.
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
    const std::string whole = OrvexTest::Sandbox::ReadFile(doc);
    // A power cut in a save: the document cut inside its second trace, and
    // a temporary copy with a third stroke, itself cut after that stroke.
    const size_t second = whole.find("<trace", whole.find("</trace>"));
    sandbox.WriteFile(doc, whole.substr(0, second + 40));
    const size_t end = whole.rfind("</ink>");
    // Page 2 gets the same cut text but no temporary copy, so the two pages need different
    // repairs: taking the fuller copy, and keeping what is whole.
    sandbox.WriteFile(doc.string() + "2", whole.substr(0, second + 40));
    fs::rename(doc.string() + "2", doc.parent_path() / (Day + "_page-2.inkml"));
    std::string third = whole.substr(0, end) + OrvexInk::WriteTrace(OrvexInk::Stroke { Stroke(5), false, {} });
    // With the last 3 bytes gone, the third trace has no whole end tag. The document's own end tag
    // was already left out, as the text was taken up to end.
    third.resize(third.size() - 3);
    sandbox.WriteFile(doc.string() + ".tmp", third);

    // Set up after the first recorder is gone and before the second starts, so it holds only what
    // the repair logs.
    AgentTest::LogCapture log;
    InkRecorder recorder(sandbox.Root(), [] { return Day; });
    recorder.Start();
    // No samples come in before this, so what changed on disk is the work of starting and stopping
    // alone.
    recorder.Stop();
    const Shelf shelf = Read(sandbox.Root());
    // page 1: the temporary copy held more (its cut stroke is lost, the
    // two before it are kept); page 2: repaired to its one whole stroke,
    // the original kept beside it.
    EXPECT_EQ(shelf.at("PEN-1/" + Day + "_page-1.inkml"),
        (std::vector<std::pair<size_t, bool>> { { 3, false }, { 4, false } }));
    EXPECT_EQ(shelf.at("PEN-1/" + Day + "_page-2.inkml"), (std::vector<std::pair<size_t, bool>> { { 3, false } }));
    EXPECT_TRUE(shelf.count("PEN-1/" + Day + "_page-2.inkml.damaged"));
    EXPECT_FALSE(shelf.count("PEN-1/" + Day + "_page-1.inkml.tmp"));
    // Two lines for the two damaged documents.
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
    struct rlimit saved { };
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process; once it is ignored, write returns EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit goes down. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 2000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Five strokes over some 750 ms, so that samples go on arriving after a write has failed.
    // Those must not bring a second line in the log.
    for (int i = 0; i < 5; ++i) {
        auto samples = Stroke(100);
        recorder.OnSamples("PEN-1", samples.data(), samples.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    recorder.Stop();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Comes after the limit is back: with the default action in force, a write past the low limit
    // would end the process.
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(recorder.Recording());
    const auto lines = log.Texts("KelvoInkRouter");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Ink recording stopped: cannot write ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("File too large"), std::string::npos) << lines[0];
    // Either no file is there at all, or the first one has no traces to show.
    EXPECT_TRUE(Read(sandbox.Root()).empty() || Read(sandbox.Root()).begin()->second.empty());
}

// Bytes this thread has handed to write calls so far.
uint64_t Written()
{
    // Linux keeps these counts per thread, so a save is seen only when it runs on the calling
    // thread, and writes by other threads do not disturb the figure. The count is of bytes passed
    // to write calls, whether or not they have reached the disk.
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:")
            return value;
    }
    // Without the file or the key the count stays 0. A difference of two such counts is 0 as well
    // and fails the lower bound in the test that uses it.
    return 0;
}

// Replaces the content of an existing file in place. The temporary stream closes at the end of the
// statement, so the text is in the file for whatever follows.
void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The number stays the same while a file is appended to or overwritten in place, and changes when
// another file is renamed over it. 0 means that stat failed.
ino_t Inode(const fs::path& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A stroke of `n` samples, as the assembler ends it.
OrvexInk::Stroke Ink(int n)
{
    // Stroke(n) has a hover sample at either end; the + 1 and - 1 below drop them and leave n.
    const std::vector<pen_sample_t> samples = Stroke(n);
    return { { samples.begin() + 1, samples.end() - 1 }, false, {} };
}

// Built from Day, which has to stay above it: within one file such constants are initialised in
// the order of their definitions.
const fs::path Page1 = fs::path("PEN-1") / (Day + "_page-1.inkml");
const fs::path Page1Part2 = fs::path("PEN-1") / (Day + "_page-1_part-2.inkml");

TEST(TheInkShelf, SavesByWritingOnlyTheNewTracesAfterWhatIsOnDisk)
{
    OrvexTest::Sandbox sandbox(false);
    InkShelf shelf(sandbox.Root());
    shelf.Add("PEN-1", 1, Day, Ink(50));
    // The first save creates the document with its header, so it is kept out of the measurements.
    // The turns of the loop are then appends.
    shelf.Save();
    const fs::path doc = sandbox.Root() / Page1;
    const ino_t inode = Inode(doc);
    for (int save = 0; save < 3; ++save) {
        SCOPED_TRACE("save " + std::to_string(save));
        const std::string before = OrvexTest::Sandbox::ReadFile(doc);
        const OrvexInk::Stroke stroke = Ink(100);
        // These are the exact bytes the save should add, used below to check both size and
        // content.
        const std::string trace = OrvexInk::WriteTrace(stroke);
        shelf.Add("PEN-1", 1, Day, stroke);
        // Read after Add and just before Save, so only the save is measured.
        const uint64_t written = Written();
        shelf.Save();
        // The trace and the end tag; a sanitizer's runtime writes a few
        // bytes of its own (to a pipe), a rewrite would write the header and
        // every trace again.
        const uint64_t wrote = Written() - written;
        EXPECT_GE(wrote, trace.size() + OrvexInk::Footer().size());
        EXPECT_LT(wrote, trace.size() + OrvexInk::Footer().size() + 256);
        EXPECT_EQ(Inode(doc), inode) << "the document was replaced, not appended to";
        const std::string after = OrvexTest::Sandbox::ReadFile(doc);
        // What stays of the old file is all but its end tag. The new trace goes where that tag was
        // and a fresh tag follows, so the document is complete again after each save.
        const size_t kept = before.size() - OrvexInk::Footer().size();
        EXPECT_EQ(after.substr(0, kept), before.substr(0, kept));
        EXPECT_EQ(after.substr(kept), trace + OrvexInk::Footer());
        // One stroke from before the loop and save + 1 from within it.
        EXPECT_EQ(OrvexInk::ReadFile(doc.string()).strokes.size(), static_cast<size_t>(save + 2));
    }
    EXPECT_FALSE(shelf.Dirty());
}

// A stroke of `n` samples whose times are a pen's clock after a long day
// (16 digits), so that bytes bind before samples.
OrvexInk::Stroke LongClock(int n)
{
    OrvexInk::Stroke stroke = Ink(n);
    // Longer numbers add text but no samples, so a trace grows in bytes while its count stays n.
    for (pen_sample_t& sample : stroke.samples)
        sample.T += 1734400000000000ull;
    return stroke;
}

// A document as the shelf writes it, of traces like `stroke`, filled until
// another would pass `bytes` or `samples`; then, when `exact`, one more
// trace of the samples left.
std::string PageOf(const OrvexInk::Stroke& stroke, size_t bytes, size_t samples, bool exact = false)
{
    OrvexInk::Document head;
    head.page = 1;
    head.pen = "PEN-1";
    std::string text = OrvexInk::WriteHeader(head);
    const std::string trace = OrvexInk::WriteTrace(stroke);
    text.reserve(bytes + trace.size());
    size_t have = 0;
    // SIZE_MAX as a bound switches it off. The footer is counted here although it is added at the
    // end, so a page filled by this loop stays within bytes as a whole.
    while (text.size() + trace.size() + OrvexInk::Footer().size() <= bytes && have + stroke.samples.size() <= samples) {
        text += trace;
        have += stroke.samples.size();
    }
    if (exact && have < samples) {
        OrvexInk::Stroke rest = stroke;
        // Shrinks the last trace to what is missing: for 1050 samples in strokes of 200 the loop
        // adds five traces, 1000 samples, and this leaves 50.
        rest.samples.resize(samples - have);
        text += OrvexInk::WriteTrace(rest);
    }
    return text + OrvexInk::Footer();
}

TEST(TheInkShelf, GoesOnInTheNextDocumentBeforeAPagePassesWhatAReaderReads)
{
    const OrvexInk::Limits limits;
    struct Case {
        const char* what;
        std::string page;
    };
    // A stroke of 100 samples comes next in each case. It would pass the first page's sample limit
    // by 50, it does not fit into the bytes left on the second, and the third page is already
    // about 3 MiB over the byte limit.
    const Case cases[] = {
        { "a page 50 samples short of the limit", PageOf(Ink(200), SIZE_MAX, limits.maxSamples - 50, true) },
        { "a page less than a stroke short of the byte limit", PageOf(LongClock(100), limits.maxBytes, SIZE_MAX) },
        { "a page grown past the limit before", PageOf(LongClock(200), limits.maxBytes + (3u << 20), SIZE_MAX) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrvexTest::Sandbox sandbox(false);
        const fs::path first = sandbox.Root() / Page1, second = sandbox.Root() / Page1Part2;
        fs::create_directories(first.parent_path());
        Put(first, c.page);
        // The second run is a new shelf on the same folder, as after a restart. It has to find the
        // second document of the first run and append there, which makes two strokes in the end.
        for (int run = 0; run < 2; ++run) {
            std::vector<std::string> notes;
            InkShelf shelf(sandbox.Root(), [&](const std::string& line) { notes.push_back(line); });
            shelf.Add("PEN-1", 1, Day, LongClock(100));
            shelf.Save();
            // Said once: when the next document starts, not at every start after.
            if (run == 0) {
                ASSERT_EQ(notes.size(), 1u);
                EXPECT_EQ(notes[0], first.string() + " is full; the page goes on in " + second.filename().string());
            } else {
                // The message is put together only when the check fails, so front is not called on
                // an empty list.
                EXPECT_TRUE(notes.empty()) << notes.front();
            }
        }
        // Compared inside EXPECT_TRUE, so that a failure prints the note and not two texts of many
        // megabytes.
        EXPECT_TRUE(OrvexTest::Sandbox::ReadFile(first) == c.page) << "the full document changed";
        EXPECT_EQ(OrvexInk::ReadFile(second.string()).strokes.size(), 2u);
    }
}

// Filled by saves up to a bound: the reader still reads every document.
TEST(TheInkShelf, FillsAPageUpToWhatTheReaderReadsAndNoFurther)
{
    const OrvexInk::Limits limits;
    struct Case {
        const char* what;
        std::string page;
        OrvexInk::Stroke stroke;
    };
    // The first page has room for 1000 samples, ten strokes of 100, so the eleventh should open
    // the next document. The second page has at least 30000 bytes left.
    const Case cases[] = {
        { "samples", PageOf(Ink(200), SIZE_MAX, limits.maxSamples - 1000, true), Ink(100) },
        { "bytes", PageOf(LongClock(200), limits.maxBytes - 30000, SIZE_MAX), LongClock(100) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrvexTest::Sandbox sandbox(false);
        const fs::path first = sandbox.Root() / Page1;
        fs::create_directories(first.parent_path());
        Put(first, c.page);
        InkShelf shelf(sandbox.Root());
        // The size one more stroke would add, for the check at the end that the page was not left
        // sooner than needed.
        const size_t trace = OrvexInk::WriteTrace(c.stroke).size();
        size_t added = 0;
        // The loop ends when the next document appears. The 100 turns are a stop in case that
        // never happens.
        while (!fs::exists(sandbox.Root() / Page1Part2) && added < 100) {
            shelf.Add("PEN-1", 1, Day, c.stroke);
            shelf.Save();
            ++added;
        }
        ASSERT_LT(added, 100u) << "the page never went on in a next document";
        OrvexInk::Document read;
        ASSERT_NO_THROW(read = OrvexInk::ReadFile(first.string()));
        size_t samples = 0;
        for (const OrvexInk::Stroke& s : read.strokes)
            samples += s.samples.size();
        const uint64_t size = fs::file_size(first);
        EXPECT_LE(size, limits.maxBytes);
        EXPECT_LE(samples, limits.maxSamples);
        // Full: the next stroke would have passed one of the bounds.
        EXPECT_TRUE(size + trace > limits.maxBytes || samples + c.stroke.samples.size() > limits.maxSamples)
            << size << " bytes, " << samples << " samples";
    }
}

TEST(TheInkShelf, NeverAppendsToAFileItDidNotWrite)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> meddle; // with the document, between two saves
        fs::path kept; // where the second stroke goes
        size_t strokes; // there
        // Whether the shelf reports the change. A document that was removed is begun again under
        // its own name, with the new stroke alone and without a note.
        bool note;
    };
    // Ends in the same closing tag as the shelf's own documents, so that tag does not tell them
    // apart.
    const std::string foreign = "<ink xmlns=\"http://www.w3.org/2003/InkML\"><trace>1 2, 3 4</trace></ink>\n";
    const Case cases[] = {
        { "another writer's document in its place", [&](const fs::path& doc) { Put(doc, foreign); }, Page1Part2, 1,
            true },
        { "the document edited to the same length",
            [](const fs::path& doc) {
                std::string text = OrvexTest::Sandbox::ReadFile(doc);
                // Seven bytes replace seven, with a space after the end tag. The length stays and
                // the XML still parses, so neither gives the edit away.
                text.replace(text.size() - 7, 7, "</ink> ");
                // Opening with in as well keeps the file from being truncated, so it is
                // overwritten in place and keeps its inode.
                std::ofstream(doc, std::ios::binary | std::ios::in) << text;
            },
            Page1Part2, 1, true },
        { "the document removed", [](const fs::path& doc) { fs::remove(doc); }, Page1, 1, false },
        { "a link in its place",
            [](const fs::path& doc) {
                fs::rename(doc, doc.string() + ".elsewhere");
                // The target is a bare file name, resolved from the link's own folder. It leads to
                // the bytes the shelf wrote, so the content matches and the link itself is the
                // difference.
                fs::create_symlink(doc.filename().string() + ".elsewhere", doc);
            },
            Page1Part2, 1, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrvexTest::Sandbox sandbox(false);
        std::vector<std::string> notes;
        InkShelf shelf(sandbox.Root(), [&](const std::string& line) { notes.push_back(line); });
        shelf.Add("PEN-1", 1, Day, Ink(5));
        shelf.Save();
        const fs::path doc = sandbox.Root() / Page1;
        // The same shelf lives on across this, so at its next save it meets something other than
        // what it left.
        c.meddle(doc);
        // Stays empty when the document was removed, which skips the comparison below.
        std::string before;
        if (fs::exists(doc))
            before = OrvexTest::Sandbox::ReadFile(doc);
        shelf.Add("PEN-1", 1, Day, Ink(7));
        shelf.Save();
        EXPECT_EQ(OrvexInk::ReadFile((sandbox.Root() / c.kept).string()).strokes.size(), c.strokes);
        if (c.kept != Page1 && !before.empty()) {
            EXPECT_EQ(OrvexTest::Sandbox::ReadFile(doc), before) << "the file in the document's place changed";
        }
        EXPECT_EQ(notes.size(), c.note ? 1u : 0u);
    }
}

TEST(TheInkShelf, LeavesTheDocumentAsItWasWhenASaveFails)
{
    OrvexTest::Sandbox sandbox(false);
    InkShelf shelf(sandbox.Root());
    shelf.Add("PEN-1", 1, Day, Ink(20));
    shelf.Save();
    const fs::path doc = sandbox.Root() / Page1;
    const std::string before = OrvexTest::Sandbox::ReadFile(doc);
    // A file size limit a little past the document: the new trace's write
    // fails part way (EFBIG), as a full disk's would.
    struct rlimit saved { };
    ::getrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 500 bytes of room let the new trace's write begin, and then stop it: 200 samples take more
    // than that.
    small.rlim_cur = before.size() + 500;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    shelf.Add("PEN-1", 1, Day, Ink(200));
    std::string failure;
    try {
        shelf.Save();
    } catch (const std::system_error& e) {
        failure = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);
    // Save reports the failure as a system_error whose text begins with the path. An empty string
    // here would mean that it did not throw.
    EXPECT_EQ(failure.rfind("cannot write " + doc.string(), 0), 0u) << failure;
    // An append starts where the end tag was, so a save that fails part way has to take its bytes
    // back and restore the tag.
    EXPECT_TRUE(OrvexTest::Sandbox::ReadFile(doc) == before) << "the document was left changed";
}

// kill -9 of a recording process at random moments, while it appends to a
// page of some megabytes: every stroke that ended a second before the kill
// is in the document, the page was appended to and not rewritten, and it
// parses as it is. A kill inside a save's write can cut its tail, as a power
// cut can; the next start mends it, and nothing that ended before is lost.
TEST(TheInkRecorder, LosesNoEndedStrokeToKillNine)
{
    std::mt19937 random(std::random_device {}());
    // Traces of 240 samples, like the strokes the child records, so the last check of a round
    // holds for old and new ones alike.
    const std::string page = PageOf(Ink(240), 4u << 20, SIZE_MAX);
    const size_t before = OrvexInk::ReadMemory(page).strokes.size();
    const size_t kept = page.size() - OrvexInk::Footer().size();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        OrvexTest::Sandbox sandbox(false);
        const fs::path doc = sandbox.Root() / Page1;
        fs::create_directories(doc.parent_path());
        Put(doc, page);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this block: it loops until it is killed. Neither Stop nor a
        // destructor runs in it, so the file holds what the recorder saved while running.
        if (child == 0) {
            ::close(pipeFds[0]);
            InkRecorder recorder(sandbox.Root(), [] { return Day; });
            recorder.Start();
            for (uint32_t n = 0;; ++n) {
                auto samples = Stroke(240); // a second's stroke, sent at once
                // Handed over before its number goes into the pipe, so a number the parent has
                // read stands for a stroke the recorder was already given.
                recorder.OnSamples("PEN-1", samples.data(), samples.size());
                (void)!::write(pipeFds[1], &n, sizeof n);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ::close(pipeFds[1]);
        using Clock = std::chrono::steady_clock;
        // Between 1.5 and 2.5 seconds from now. Strokes must be a second old to count, which
        // leaves at least the first half second of them.
        const auto killAt = Clock::now() + std::chrono::milliseconds(1500 + random() % 1000);
        std::vector<Clock::time_point> ended;
        while (Clock::now() < killAt) {
            pollfd p { pipeFds[0], POLLIN, 0 };
            // Waits 10 ms at most, so the loop still sees its deadline when nothing arrives.
            if (::poll(&p, 1, 10) > 0) {
                uint32_t n;
                // The time is taken on arrival, a little after the stroke was handed over, so the
                // count below can come out too low but not too high.
                if (::read(pipeFds[0], &n, sizeof n) == sizeof n)
                    ended.push_back(Clock::now());
            }
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(pipeFds[0]);
        // Counted back from the planned moment. The kill comes at or after it, so these strokes
        // had a full second or more to be saved.
        const auto second = killAt - std::chrono::seconds(1);
        const size_t mustHave
            = static_cast<size_t>(std::count_if(ended.begin(), ended.end(), [&](auto t) { return t <= second; }));
        // With nothing to expect, the checks below would pass on a page the child had never
        // touched.
        ASSERT_GT(mustHave, 0u);
        const std::string after = OrvexTest::Sandbox::ReadFile(doc);
        // The old footer is left out of the comparison, since an append writes over it.
        EXPECT_EQ(after.compare(0, kept, page, 0, kept), 0) << "the page was rewritten, not appended to";
        OrvexInk::Document read;
        try {
            read = OrvexInk::ReadMemory(after);
        } catch (const OrvexInk::ReadError& e) {
            // Rare: the kill landed inside the write of a save.
            std::cerr << "the kill cut a save (" << e.what() << "); mended at the next start\n";
            // Starting a recorder on the folder is what repairs the document. It must then parse
            // and still hold the strokes counted above.
            InkRecorder again(sandbox.Root(), [] { return Day; });
            again.Start();
            again.Stop();
            ASSERT_NO_THROW(read = OrvexInk::ReadFile(doc.string()));
        }
        // At least this many, since strokes of the last second may have been saved too.
        EXPECT_GE(read.strokes.size(), before + mustHave);
        for (const OrvexInk::Stroke& s : read.strokes)
            EXPECT_EQ(s.samples.size(), 240u);
    }
}

} // namespace
