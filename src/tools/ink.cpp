// tov_ink: writes with an emulated pen from an InkML document (replay),
// keeps what a pen streams as InkML (record), and draws a document as PNG or
// SVG with the thumbnailer's painting (render).
#include "OrvexInk/Ink.h"
#include "OrvexInk/InkPicture.h"
#include "OrvexInk/OutputFile.h"
#include "OrvexTOVAPI.h"
#include "StrokeAssembler.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Picks one of three commands and turns its result into the exit status. Render and Replay read a
// whole document before they act: Render hands it to the picture writers, while Replay has
// PenStream turn it into one list of samples and sends that list in batches. Record runs the other
// way: the library calls OnSamples, which feeds the assembler and has Recording write the strokes
// that ended, while the main thread waits in sigwait. Recording is shared between them, so its
// mutex guards it until the pen manager is destroyed; after that the main thread works on it
// alone.
constexpr int Usage = -1;
// Status for work that failed although the arguments were fine. Usage, being negative, reaches a
// POSIX shell as 255.
constexpr int Failed = 1;

int PrintUsage()
{
    std::printf("usage: tov_ink replay PEN FILE.inkml [--speed N | --as-fast-as-possible]\n"
                "       tov_ink record PEN [FILE.inkml]\n"
                "       tov_ink render FILE.inkml OUT.png|OUT.svg [--size N]\n");
    return Usage;
}

// Only the text's side is lowered, so `suffix` has to be given in lower case: "OUT.PNG" ends with
// ".png". A text shorter than the suffix is turned away first, because the unsigned index below
// would wrap.
bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        // Without the cast a byte above 127 could reach tolower as a negative value, which it does
        // not accept.
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
            return false;
    }
    return true;
}

int Render(const std::vector<std::string>& args)
{
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--size"))
        return PrintUsage();
    int size = 1024;
    if (args.size() == 4) {
        char* end = nullptr;
        const long value = std::strtol(args[3].c_str(), &end, 10);
        if (end == args[3].c_str() || *end != '\0' || value < 1 || value > 8192) {
            std::fprintf(stderr, "tov_ink: the size must be 1 to 8192 pixels\n");
            return Usage;
        }
        size = static_cast<int>(value);
    }
    const std::string& out = args[1];
    const bool svg = EndsWith(out, ".svg");
    if (!svg && !EndsWith(out, ".png")) {
        std::fprintf(stderr, "tov_ink: %s: the picture's name must end in .png or .svg\n", out.c_str());
        return Usage;
    }
    OrvexInk::Limits limits;
    limits.forDrawing = true;
    OrvexInk::Document document;
    try {
        document = OrvexInk::ReadFile(args[0], limits);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tov_ink: %s\n", e.what());
        return Failed;
    }
    QString error;
    const QString path = QString::fromLocal8Bit(out.c_str());
    if (!(svg ? OrvexInk::WriteSvg(document, size, path, &error) : OrvexInk::WritePng(document, size, path, &error))) {
        std::fprintf(stderr, "tov_ink: cannot write %s: %s\n", out.c_str(), qPrintable(error));
        return Failed;
    }
    return 0;
}

// Turns a null or empty text into words, so it can go straight into a std::string and a message
// never stops after its colon.
std::string Details(const char* details) { return details != nullptr && *details != '\0' ? details : "no details"; }

// What the document's strokes become on the pen: for each stroke the pen
// comes into range above its first point, writes its points, lifts and
// leaves range. Times keep their gaps from the document's first, counted
// from `start` on the pen's clock, and never go back.
std::vector<pen_sample_t> PenStream(const OrvexInk::Document& document, uint64_t start)
{
    // Integer division gives 4166 microseconds, so point 240 of an untimed document lies 999840
    // microseconds after the start.
    constexpr uint64_t Untimed = 1000000 / 240; // a pen's pace when the document has no time
    std::vector<pen_sample_t> out;
    const uint64_t page = document.page.value_or(1);
    // The smallest time of all strokes, not just that of the first point: strokes may be out of
    // order, and the unsigned subtraction below would wrap for a point earlier than `first`.
    uint64_t first = 0;
    bool seen = false;
    for (const auto& stroke : document.strokes)
        for (const auto& sample : stroke.samples)
            if (!seen || sample.T < first)
                first = sample.T, seen = true;
    uint64_t last = start, index = 0;
    // Every sample goes out through here, which keeps the times from going back: with `last` at
    // 5000, a sample meant for 4800 is stored at 5000. It also puts all samples on the one page.
    auto add = [&](pen_sample_t sample, uint64_t t) {
        sample.T = std::max(last, t);
        last = sample.T;
        sample.page = page;
        out.push_back(sample);
    };
    for (const auto& stroke : document.strokes) {
        // An empty stroke yields nothing. The out.back() further down relies on this, as it needs
        // a sample of this very stroke.
        if (stroke.samples.empty())
            continue;
        bool approached = false;
        for (const auto& sample : stroke.samples) {
            pen_sample_t s = sample;
            s.proximity = 1;
            s.tool = stroke.eraser ? PEN_SAMPLE_TOOL_ERASER : PEN_SAMPLE_TOOL_PEN;
            // With `first` at 2000 and `start` at 1000000, a point timed 5000 lands at 1003000.
            // Untimed points are spaced by `index`, which runs on across strokes and counts
            // document points only, not the samples added around them.
            const uint64_t t = document.timed ? start + (sample.T - first) : start + index * Untimed;
            if (!approached) {
                pen_sample_t above = s;
                above.S = 0;
                above.F = 0;
                add(above, t);
                approached = true;
            }
            add(s, t);
            ++index;
        }
        // Copies the stroke's last point, so the pen lifts where it stopped. Both closing samples
        // reuse `last` as their time; a stroke of three points thus becomes six samples.
        pen_sample_t lift = out.back();
        lift.S = 0;
        lift.F = 0;
        add(lift, last);
        pen_sample_t away = lift;
        away.proximity = 0;
        away.B1 = away.B2 = 0;
        add(away, last);
    }
    return out;
}

// Where the first point that the pen's page cannot hold lies, said by its
// channel; empty when every point is on the page. A replay checks all of
// them first, so that it never stops halfway through a document.
std::string OffThePage(const OrvexInk::Document& document)
{
    for (size_t i = 0; i < document.strokes.size(); ++i) {
        const auto& samples = document.strokes[i].samples;
        for (size_t k = 0; k < samples.size(); ++k) {
            const bool xOff = samples[k].X < 0 || samples[k].X > PEN_SAMPLE_PAGE_WIDTH;
            if (!xOff && samples[k].Y >= 0 && samples[k].Y <= PEN_SAMPLE_PAGE_HEIGHT)
                continue;
            char text[200];
            std::snprintf(text, sizeof text,
                "the channel %s of trace %zu, point %zu, is %.2f mm, off the pen's page (0 to %d mm)", xOff ? "X" : "Y",
                i + 1, k + 1, (xOff ? samples[k].X : samples[k].Y) / 100.0,
                (xOff ? PEN_SAMPLE_PAGE_WIDTH : PEN_SAMPLE_PAGE_HEIGHT) / 100);
            return text;
        }
    }
    return {};
}

// Taken from the steady clock, so a change of the wall clock cannot disturb it. Replay uses it as
// the time of the first sample.
uint64_t MonotonicMicroseconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

int Replay(const std::vector<std::string>& args)
{
    if (args.size() < 2 || args.size() > 4)
        return PrintUsage();
    double speed = 1;
    bool waits = true;
    if (args.size() == 3 && args[2] == "--as-fast-as-possible") {
        waits = false;
    } else if (args.size() == 4 && args[2] == "--speed") {
        char* end = nullptr;
        speed = std::strtod(args[3].c_str(), &end);
        if (end == args[3].c_str() || *end != '\0' || !std::isfinite(speed) || speed <= 0 || speed > 1e6) {
            std::fprintf(stderr, "tov_ink: the speed must be a number above 0\n");
            return Usage;
        }
    } else if (args.size() != 2) {
        return PrintUsage();
    }
    const std::string& serial = args[0];
    const std::string& file = args[1];
    OrvexInk::Document document;
    try {
        document = OrvexInk::ReadFile(file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tov_ink: %s\n", e.what());
        return Failed;
    }
    if (!document.onPage) {
        std::fprintf(
            stderr, "tov_ink: %s: X and Y carry no units, so the strokes have no place on the page\n", file.c_str());
        return Failed;
    }
    if (const std::string off = OffThePage(document); !off.empty()) {
        std::fprintf(stderr, "tov_ink: %s: %s\n", file.c_str(), off.c_str());
        return Failed;
    }
    OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
    OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
    if (OrvexPenEmulatorCreate("tov_ink", &emulator) != OrvexPenEmulatorStatusSuccess) {
        std::fprintf(stderr, "tov_ink: cannot reach the pen service: %s\n",
            Details(OrvexPenEmulatorGetLastErrorDetails()).c_str());
        return Failed;
    }
    int status = 0;
    if (OrvexPenEmulatorGetPen(emulator, serial.c_str(), &pen) != OrvexPenEmulatorStatusSuccess) {
        std::fprintf(
            stderr, "tov_ink: pen '%s': %s\n", serial.c_str(), Details(OrvexPenEmulatorGetLastErrorDetails()).c_str());
        status = Failed;
    }
    const std::vector<pen_sample_t> stream
        = status == 0 ? PenStream(document, MonotonicMicroseconds()) : std::vector<pen_sample_t> {};
    // Batches of what is due, a few milliseconds apart, as a pen reports.
    constexpr auto Tick = std::chrono::milliseconds(4);
    const auto begun = std::chrono::steady_clock::now();
    for (size_t at = 0; status == 0 && at < stream.size();) {
        size_t end = at + 1;
        if (waits) {
            const double due = double(stream[at].T - stream.front().T) / speed;
            const auto when = begun + std::chrono::microseconds(static_cast<int64_t>(due));
            std::this_thread::sleep_until(when);
            const double now
                = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun + Tick).count()
                * speed;
            while (end < stream.size() && double(stream[end].T - stream.front().T) <= now && end - at < 256)
                ++end;
        } else {
            end = std::min(stream.size(), at + 256);
        }
        if (OrvexPenEmulatorPenSendSamples(pen, stream.data() + at, end - at) != OrvexPenEmulatorStatusSuccess) {
            std::fprintf(stderr, "tov_ink: pen '%s' refused the samples: %s\n", serial.c_str(),
                Details(OrvexPenEmulatorGetLastErrorDetails()).c_str());
            status = Failed;
        }
        at = end;
    }
    if (pen != OrvexPenEmulatorInvalidHandle)
        OrvexPenEmulatorPenRelease(pen);
    OrvexPenEmulatorRelease(emulator);
    return status;
}

// What `record` keeps: the strokes of one pen, as they end.
struct Recording {
    // Record sets the serial and the path before it subscribes, and nothing changes them
    // afterwards.
    std::string serial;
    std::string path; // empty: standard output
    std::mutex mutex;
    // Spares a library call for each batch. A failed lookup is not stored, so the next batch from
    // that pen asks again.
    std::map<unsigned int, std::string> serials; // pen handle -> serial
    OrvexInkRouter::StrokeAssembler assembler;
    OrvexInk::Document document; // its header's page and pen
    // Stays empty until the first stroke ends, since that stroke supplies the page. Being empty
    // also tells that no header has gone to standard output yet.
    std::string header;
    // Grows with every stroke when recording to a file, because Save writes the document anew each
    // time. Standard output gets its strokes directly and leaves this empty.
    std::string traces;
    std::string failure; // set once writing failed

    // Under `mutex`: writes what ended since the last time.
    void Keep(std::vector<OrvexInkRouter::EndedStroke>& ended)
    {
        if (ended.empty() || !failure.empty())
            return;
        if (header.empty()) {
            document.page = ended.front().page;
            header = OrvexInk::WriteHeader(document);
            if (path.empty())
                std::fwrite(header.data(), 1, header.size(), stdout);
        }
        std::string added;
        for (const auto& e : ended)
            added += OrvexInk::WriteTrace(e.stroke);
        ended.clear();
        if (path.empty()) {
            std::fwrite(added.data(), 1, added.size(), stdout);
            std::fflush(stdout);
            return;
        }
        traces += added;
        Save();
    }
    // The whole document as it stands, replacing the file. A failure ends
    // the recording: the file keeps the last document that was written
    // whole, and the main thread is woken to say so.
    void Save()
    {
        if (path.empty() || !failure.empty())
            return;
        try {
            const std::string head = header.empty() ? OrvexInk::WriteHeader(document) : header;
            OrvexInk::WriteOutputFile(path, head + traces + OrvexInk::Footer());
        } catch (const std::exception& e) {
            failure = e.what();
            ::kill(::getpid(), SIGTERM);
        }
    }
};

void OnSamples(unsigned int pen, const pen_sample_t* samples, unsigned int count, unsigned int, void* context)
{
    auto& recording = *static_cast<Recording*>(context);
    std::lock_guard lock(recording.mutex);
    auto known = recording.serials.find(pen);
    if (known == recording.serials.end()) {
        char* serial = nullptr;
        if (PenLibraryGetSerial(pen, &serial) != PEN_LIBRARY_OK)
            return;
        known = recording.serials.emplace(pen, serial).first;
        PenLibraryFreeString(serial);
    }
    if (known->second != recording.serial)
        return;
    // Holds only what ends during this call. The assembler lives in Recording because a stroke can
    // be spread over several calls.
    std::vector<OrvexInkRouter::EndedStroke> ended;
    for (unsigned int i = 0; i < count; ++i)
        recording.assembler.Feed(samples[i], ended);
    recording.Keep(ended);
}

int Record(const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2)
        return PrintUsage();
    // SIGINT and SIGTERM end the recording: this thread waits for them, the
    // library's threads never see them. A shell starts a background job with
    // SIGINT ignored, and an ignored signal never reaches sigwait.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    Recording recording;
    recording.serial = args[0];
    recording.path = args.size() == 2 ? args[1] : std::string();
    recording.document.pen = recording.serial;
    unsigned int manager = 0;
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "tov_ink: %s: %s\n", what.c_str(), Details(PenLibraryGetLastErrorDetails()).c_str());
        if (manager != 0)
            PenLibraryDestroyPenManager(manager);
        return Failed;
    };
    if (PenLibraryCreatePenManager(&manager) != PEN_LIBRARY_OK
        || PenLibrarySetApplicationIdentity(manager, "tov_ink") != PEN_LIBRARY_OK
        || PenLibraryInitPenManager(manager) != PEN_LIBRARY_OK)
        return fail("cannot reach the pen service");
    if (PenLibrarySubscribeForSamples(manager, &OnSamples, &recording) != PEN_LIBRARY_OK)
        return fail("cannot subscribe for the samples");
    unsigned int* pens = nullptr;
    unsigned int count = 0;
    unsigned int pen = 0;
    bool connected = false;
    if (PenLibraryEnumeratePens(manager, &pens, &count) != PEN_LIBRARY_OK)
        return fail("cannot list the pens");
    for (unsigned int i = 0; i < count && !connected; ++i) {
        char* serial = nullptr;
        if (PenLibraryGetSerial(pens[i], &serial) == PEN_LIBRARY_OK) {
            connected = recording.serial == serial;
            pen = pens[i];
            PenLibraryFreeString(serial);
        }
    }
    PenLibraryFreeArray(pens);
    if (!connected) {
        std::fprintf(stderr, "tov_ink: pen '%s' is not connected\n", recording.serial.c_str());
        PenLibraryDestroyPenManager(manager);
        return Failed;
    }
    // The service sends no samples of a pen this user may not use, and says
    // nothing of it: ask with a call kept for its users that changes nothing
    // (this manager's posting, which it never switched on, off).
    if (PenLibraryPenNotificationsPostingSetEnabled(pen, false) == PEN_LIBRARY_ERR_PEN_ACCESS_DENIED) {
        std::fprintf(stderr, "tov_ink: pen '%s' belongs to another user: this user may not record it\n",
            recording.serial.c_str());
        PenLibraryDestroyPenManager(manager);
        return Failed;
    }
    {
        // A complete, empty document from the start; where it cannot be
        // written, nothing is recorded.
        std::lock_guard lock(recording.mutex);
        recording.Save();
        if (!recording.failure.empty()) {
            std::fprintf(stderr, "tov_ink: cannot write %s: %s\n", recording.path.c_str(), recording.failure.c_str());
            PenLibraryDestroyPenManager(manager);
            return Failed;
        }
    }
    int signal = 0;
    while (sigwait(&ending, &signal) != 0) { }
    PenLibraryDestroyPenManager(manager); // no callback runs after this
    std::vector<OrvexInkRouter::EndedStroke> ended;
    recording.assembler.Finish(ended);
    recording.Keep(ended);
    if (recording.path.empty()) {
        if (recording.header.empty()) {
            recording.header = OrvexInk::WriteHeader(recording.document);
            std::fwrite(recording.header.data(), 1, recording.header.size(), stdout);
        }
        std::fwrite(OrvexInk::Footer().data(), 1, OrvexInk::Footer().size(), stdout);
        std::fflush(stdout);
    } else {
        recording.Save();
    }
    if (!recording.failure.empty()) {
        std::fprintf(stderr, "tov_ink: cannot write %s: %s\n", recording.path.c_str(), recording.failure.c_str());
        return Failed;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setlinebuf(stdout);
    setlinebuf(stderr);
    if (argc < 2)
        return PrintUsage();
    const std::string command = argv[1];
    // Leaves out the program and the command, so args[0] is the command's first operand. The argc
    // check above keeps this range from running backwards.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "render")
        return Render(args);
    if (command == "replay")
        return Replay(args);
    if (command == "record")
        return Record(args);
    return PrintUsage();
}
