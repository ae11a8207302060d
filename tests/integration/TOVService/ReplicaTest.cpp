// The pen manager's replica: what its queries answer between the events of a
// pen's life, and under a stream of changes from another emulator.
#include "PenWorld.h"

#include "Process.h"

#include <thread>

using namespace PenWorld;

namespace {

// What the library says about a pen handle, in one line.
std::string Describe(unsigned int pen)
{
    char* serial = nullptr;
    // The serial is asked first because it fails for a pen that is absent or forgotten; the error
    // then stands for the whole pen, as in "error 2: pen 'LIFE' is not connected".
    if (const pen_library_err_t code = PenLibraryGetSerial(pen, &serial))
        return "error " + std::to_string(code) + ": " + Details(PenLibraryGetLastErrorDetails());
    std::string text = serial;
    PenLibraryFreeString(serial);
    unsigned int vid = 0, pid = 0, type = 0, connection = 0, charging = 0;
    bool enabled = false, locked = false;
    // The chain stops at the first call that fails, so the error details read below belong to that
    // call and are not replaced by a later one.
    const bool ok = PenLibraryGetVid(pen, &vid) == 0 && PenLibraryGetPid(pen, &pid) == 0
        && PenLibraryGetPenType(pen, &type) == 0 && PenLibraryGetConnectionType(pen, &connection) == 0
        && PenLibraryIsPenCharging(pen, &charging) == 0 && PenLibraryPenProtectionIsEnabled(pen, &enabled) == 0
        && PenLibraryPenProtectionIsLocked(pen, &locked) == 0;
    if (!ok)
        return text + " error: " + Details(PenLibraryGetLastErrorDetails());
    // The product number comes before the vendor number, as "258/2571" for a pen made with 0x0102
    // and 0x0a0b.
    text += " " + std::to_string(pid) + "/" + std::to_string(vid) + " " + PenLibraryPenTypeToString(type) + " "
        + PenLibraryPenConnectionTypeToString(connection) + (charging != 0 ? " charging" : "")
        + (enabled ? " protected" : "") + (locked ? " locked" : "");
    // These getters share one signature, so one loop reads them all. Their order fixes the
    // bracketed part of the line: ID, firmware, name, Bluetooth address, password hint. The
    // expected texts in the tests depend on it.
    for (auto getter : { PenLibraryGetID, PenLibraryGetFirmwareVersion, PenLibraryGetName,
             PenLibraryBluetoothGetAddressString, PenLibraryPenProtectionGetPasswordHint })
        text += " [" + Manager::Text(getter, pen) + "]";
    return text;
}

// A manager whose callbacks write down what the replica says as they run.
class Watcher {
public:
    Watcher()
    {
        EXPECT_EQ(PenLibraryCreatePenManager(&handle), 0);
        EXPECT_EQ(PenLibraryInitPenManager(handle), 0);
        // The object itself is the callbacks' context, so it must stay at its address as long as
        // the manager lives.
        EXPECT_EQ(PenLibrarySubscribeForEvents(handle, &Available, &Unavailable, nullptr, &Changed, this), 0);
    }
    // The manager is destroyed in the destructor's body, before the members go, so a callback that
    // runs until then still finds the recorder alive.
    ~Watcher() { PenLibraryDestroyPenManager(handle); }

    std::vector<unsigned int> Pens() { return PensOf(handle); }

    unsigned int handle = 0;
    Recorder events;

private:
    // Queries the library from inside its own callback, as the two below do, so the recorded text
    // is what the replica held at that moment and not what it holds when the test looks.
    static void Available(unsigned int pen, void* context)
    {
        static_cast<Watcher*>(context)->events.Add("available: " + Describe(pen));
    }
    static void Unavailable(unsigned int pen, void* context)
    {
        static_cast<Watcher*>(context)->events.Add("unavailable: " + Describe(pen));
    }
    static void Changed(unsigned int pen, void* context)
    {
        static_cast<Watcher*>(context)->events.Add("changed: " + Describe(pen));
    }
};

class APenManagersReplica : public HostedService { };

TEST_F(APenManagersReplica, AnswersBetweenTheEventsOfAPensLifeAsTheServiceWould)
{
    Watcher watcher;
    Emulator emulator(false);
    OrvexPenEmulatorPenHandle pen = emulator.CreatePen("LIFE", 0x0102, 0x0a0b);
    unsigned int held = 0; // the watcher's handle of the first LIFE
    unsigned int again = 0; // and of the LIFE created anew

    const std::string name = " [EMU-LIFE] [1.0.0] [Emulated Pen LIFE] [";
    std::string address;
    auto present = [&](const std::string& link, const std::string& flags, const std::string& hint) {
        return "LIFE 258/2571 Kelvo Pen Emulator " + link + flags + name + address + "] [" + hint + "]";
    };
    const std::string notConnected = "error 2: pen 'LIFE' is not connected";
    const std::string forgotten = "error 1: pen 'LIFE' was forgotten";

    using Texts = std::vector<std::string>;
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<std::string()> expected; // what the held handle says right after
        std::function<Texts()> events; // the callbacks it brings, as each saw its pen
    };
    auto none = [] { return Texts {}; };
    const Step steps[] = {
        { "created, not attached", [] {}, [] { return std::string(); }, none },
        { "attached by Bluetooth",
            [&] {
                ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
                ASSERT_EQ(watcher.Pens().size(), 1u);
                held = watcher.Pens()[0];
                address = Manager::Text(PenLibraryBluetoothGetAddressString, held);
            },
            [&] { return present("Bluetooth", "", ""); },
            [&] { return Texts { "available: " + present("Bluetooth", "", "") }; } },
        { "attached by USB too",
            [&] { ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0); },
            [&] { return present("USB", " charging", ""); },
            [&] { return Texts { "changed: " + present("USB", " charging", "") }; } },
        { "protected by the manager",
            [&] { ASSERT_EQ(PenLibraryPenProtectionSetPassword(held, "s3cret", "a hint"), 0); },
            [&] { return present("USB", " charging protected", "a hint"); },
            [&] { return Texts { "changed: " + present("USB", " charging protected", "a hint") }; } },
        { "a new hint, which no callback reports",
            [&] { ASSERT_EQ(PenLibraryPenProtectionChangePassword(held, "s3cret", "s3cret", "new hint"), 0); },
            [&] { return present("USB", " charging protected", "new hint"); }, none },
        { "detached from USB",
            [&] { ASSERT_EQ(OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0); },
            [&] { return present("Bluetooth", " protected", "new hint"); },
            [&] { return Texts { "changed: " + present("Bluetooth", " protected", "new hint") }; } },
        { "detached from Bluetooth",
            [&] { ASSERT_EQ(OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0); },
            [&] { return notConnected; }, [&] { return Texts { "unavailable: " + notConnected }; } },
        { "back, locked", [&] { ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0); },
            [&] { return present("USB", " charging protected locked", "new hint"); },
            [&] { return Texts { "available: " + present("USB", " charging protected locked", "new hint") }; } },
        { "unlocked", [&] { ASSERT_EQ(PenLibraryPenProtectionUnlock(held, "s3cret"), 0); },
            [&] { return present("USB", " charging protected", "new hint"); },
            [&] { return Texts { "changed: " + present("USB", " charging protected", "new hint") }; } },
        { "detached again", [&] { ASSERT_EQ(OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0); },
            [&] { return notConnected; }, [&] { return Texts { "unavailable: " + notConnected }; } },
        { "forgotten while absent, which no callback reports", [&] { ASSERT_EQ(OrvexPenEmulatorPenForget(pen), 0); },
            [&] { return forgotten; }, none },
        { "created again and attached",
            [&] {
                OrvexPenEmulatorPenRelease(pen);
                pen = emulator.CreatePen("LIFE", 0x0102, 0x0a0b);
                ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
                ASSERT_EQ(watcher.Pens().size(), 1u);
                again = watcher.Pens()[0];
                EXPECT_NE(again, held);
                EXPECT_EQ(Describe(again), present("Bluetooth", "", ""));
            },
            [&] { return forgotten; }, [&] { return Texts { "available: " + present("Bluetooth", "", "") }; } },
        { "forgotten while present",
            [&] {
                ASSERT_EQ(OrvexPenEmulatorPenForget(pen), 0);
                EXPECT_EQ(Describe(again), forgotten);
                EXPECT_TRUE(watcher.Pens().empty());
            },
            [&] { return forgotten; }, [&] { return Texts { "unavailable: " + forgotten }; } },
    };

    Texts expectedEvents;
    for (const Step& step : steps) {
        step.act();
        if (::testing::Test::HasFatalFailure())
            return;
        const std::string expected = step.expected();
        // Queried at once: a change this process made is seen without waiting for its event.
        if (held != 0) {
            EXPECT_EQ(Describe(held), expected) << step.what;
        }
        // A manager made now starts from a snapshot that agrees.
        if (expected.rfind("LIFE", 0) == 0) {
            Manager fresh;
            const auto pens = fresh.Pens();
            ASSERT_EQ(pens.size(), 1u) << step.what;
            EXPECT_EQ(Describe(pens[0]), expected) << step.what;
        }
        // Each callback saw the pen as its event left it.
        for (const std::string& event : step.events())
            expectedEvents.push_back(event);
        EXPECT_EQ(watcher.events.WaitFor(expectedEvents.size()), expectedEvents) << step.what;
    }
    OrvexPenEmulatorPenRelease(pen);
}

TEST_F(APenManagersReplica, SeesAnotherProcesssChangeOnceItsEventArrives)
{
    Watcher watcher;
    const std::string stylosim = ORVEX_BIN_DIR "/stylosim";
    // The tool runs as a process of its own, so this process learns of the change only by the
    // event. That is why the listing below is read after the wait, and not at once as in the test
    // above.
    ASSERT_EQ(OrvexTest::Run({ stylosim, "create", "ELSEWHERE", "7", "8" }).out, "pen created\n");
    ASSERT_EQ(OrvexTest::Run({ stylosim, "attach", "ELSEWHERE", "USB" }).out, "pen attached\n");
    ASSERT_EQ(watcher.events.WaitFor(1).size(), 1u);
    const auto pens = watcher.Pens();
    ASSERT_EQ(pens.size(), 1u);
    EXPECT_EQ(Manager::Text(PenLibraryGetSerial, pens[0]), "ELSEWHERE");
    ASSERT_EQ(OrvexTest::Run({ stylosim, "detach", "ELSEWHERE", "USB" }).out, "pen detached\n");
    ASSERT_EQ(watcher.events.WaitFor(2).size(), 2u);
    EXPECT_TRUE(watcher.Pens().empty());
}

TEST_F(APenManagersReplica, ListsAndReadsAThousandPensWhileAnotherEmulatorAttachesAndDetaches)
{
    constexpr int Steady = 1000;
    constexpr int Flipping = 20;
    {
        Emulator maker(false);
        for (int i = 0; i < Steady + Flipping; ++i) {
            const std::string serial = (i < Steady ? "STEADY-" : "FLIP-") + std::to_string(i);
            const auto pen = maker.CreatePen(serial.c_str(), uint16_t(i), uint16_t(i + 1));
            if (i < Steady) {
                ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
            }
            OrvexPenEmulatorPenRelease(pen);
        }
    }
    Watcher watcher;
    std::atomic<bool> stop { false };
    std::thread flipper([&] {
        Emulator other(false);
        std::vector<OrvexPenEmulatorPenHandle> pens;
        for (int i = Steady; i < Steady + Flipping; ++i) {
            OrvexPenEmulatorPenHandle pen = 0;
            EXPECT_EQ(OrvexPenEmulatorGetPen(other.handle, ("FLIP-" + std::to_string(i)).c_str(), &pen), 0);
            pens.push_back(pen);
        }
        for (int round = 0; !stop; ++round)
            for (auto pen : pens)
                EXPECT_EQ((round % 2 == 0 ? OrvexPenEmulatorPenAttach : OrvexPenEmulatorPenDetach)(
                              pen, OrvexPenEmulatorPenConnectionTypeUSB),
                    0);
        for (auto pen : pens)
            OrvexPenEmulatorPenRelease(pen);
    });

    for (int listing = 0; listing < 5; ++listing) {
        int steady = 0;
        for (unsigned int pen : watcher.Pens()) {
            char* serial = nullptr;
            const pen_library_err_t code = PenLibraryGetSerial(pen, &serial);
            if (code != 0) {
                // Only a flipping pen may have left since the listing.
                EXPECT_EQ(code, PEN_LIBRARY_ERR_FAIL);
                EXPECT_THAT(Details(PenLibraryGetLastErrorDetails()),
                    testing::MatchesRegex("pen 'FLIP-[0-9]+' is not connected"));
                continue;
            }
            const std::string text = serial;
            PenLibraryFreeString(serial);
            unsigned int pid = 0, vid = 0;
            if (text.rfind("STEADY-", 0) == 0) {
                ++steady;
                const unsigned int i = unsigned(std::stoul(text.substr(7)));
                ASSERT_EQ(PenLibraryGetPid(pen, &pid), 0);
                ASSERT_EQ(PenLibraryGetVid(pen, &vid), 0);
                EXPECT_EQ(pid, i);
                EXPECT_EQ(vid, i + 1);
                EXPECT_EQ(Manager::Text(PenLibraryGetName, pen), "Emulated Pen " + text);
            } else {
                EXPECT_EQ(text.rfind("FLIP-", 0), 0u) << text;
            }
        }
        EXPECT_EQ(steady, Steady) << listing;
    }
    stop = true;
    flipper.join();
    // The flipper's last changes returned before this: the listing has them.
    Manager fresh;
    EXPECT_EQ(watcher.Pens().size(), fresh.Pens().size());
}

// A manager that lives long keeps the latest 1,024 forgotten pens, for the
// errors their handles give, and lets older ones go with their handles.
TEST_F(APenManagersReplica, KeepsOnlyTheLatestForgottenPens)
{
    constexpr size_t Kept = 1024;
    Watcher watcher;
    Emulator emulator(false);
    std::vector<unsigned int> handles;
    for (size_t i = 0; i <= Kept; ++i) {
        const std::string serial = "GONE-" + std::to_string(i);
        const auto pen = emulator.CreatePen(serial.c_str());
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
        const auto listed = watcher.Pens();
        ASSERT_EQ(listed.size(), 1u) << serial;
        handles.push_back(listed[0]);
        ASSERT_EQ(OrvexPenEmulatorPenForget(pen), 0) << Details(OrvexPenEmulatorGetLastErrorDetails());
        OrvexPenEmulatorPenRelease(pen);
    }
    ASSERT_TRUE(watcher.Pens().empty()); // caught up with the last forgetting
    EXPECT_EQ(
        Manager::Text(PenLibraryGetSerial, handles[0]), "error 1: no pen with handle " + std::to_string(handles[0]));
    EXPECT_EQ(Manager::Text(PenLibraryGetSerial, handles[1]), "error 1: pen 'GONE-1' was forgotten");
    EXPECT_EQ(Manager::Text(PenLibraryGetSerial, handles[Kept]), "error 1: pen 'GONE-1024' was forgotten");
}

} // namespace
