// Pen samples from the emulator half through the service to the managers:
// order, refusals that deliver nothing, the sample sink, and privacy.
#include "PenWorld.h"
#include "RawClient.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "AsRoot.h"
#include "LogindMock.h"
#include "PenSamples.h"
#include "PrivateBus.h"
#include "Process.h"

using namespace PenWorld;
using namespace OrvexTOV;
using testing::HasSubstr;
namespace fs = std::filesystem;

// Found by argument-dependent lookup: pen_sample_t is a global type.
static bool operator==(const pen_sample_t& a, const pen_sample_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

namespace {

pen_sample_t Sample(uint64_t T, int32_t X = 1000, int32_t Y = 2000, uint8_t S = 0)
{
    pen_sample_t sample {};
    sample.T = T;
    sample.page = 7;
    sample.X = X;
    sample.Y = Y;
    sample.F = S ? 800 : 0;
    sample.OTx = 10;
    sample.OTy = -5;
    sample.S = S;
    sample.proximity = 1;
    return sample;
}

struct Batch {
    std::string serial;
    std::vector<pen_sample_t> samples;
    unsigned coalesced = 0;
};

// A pen manager that records the sample batches of every pen it may use.
class SampleManager {
public:
    SampleManager()
    {
        EXPECT_EQ(PenLibraryCreatePenManager(&handle), 0);
        EXPECT_EQ(PenLibraryInitPenManager(handle), 0) << Details(PenLibraryGetLastErrorDetails());
        EXPECT_EQ(PenLibrarySubscribeForSamples(handle, &OnSamples, this), 0);
    }
    ~SampleManager() { PenLibraryDestroyPenManager(handle); }

    // The handle of the pen `serial` once it is present here.
    unsigned int Pen(const std::string& serial)
    {
        for (int i = 0; i < 500; ++i) {
            for (unsigned int pen : PensOf(handle))
                if (Manager::Text(PenLibraryGetSerial, pen) == serial)
                    return pen;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "pen " << serial << " never came";
        return 0;
    }

    std::vector<Batch> WaitFor(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        return WaitUntil([count](const std::vector<Batch>& batches) { return batches.size() >= count; }, timeout);
    }
    std::vector<Batch> WaitUntil(
        const std::function<bool(const std::vector<Batch>&)>& done, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return done(batches_); });
        return batches_;
    }

    unsigned int handle = 0;

private:
    static void OnSamples(
        unsigned int pen, const pen_sample_t* samples, unsigned int count, unsigned int coalesced, void* context)
    {
        auto* self = static_cast<SampleManager*>(context);
        Batch batch { Manager::Text(PenLibraryGetSerial, pen), { samples, samples + count }, coalesced };
        std::lock_guard lock(self->mutex_);
        self->batches_.push_back(std::move(batch));
        self->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Batch> batches_;
};

// What the daemon's sample sink would see.
class RecordingSink : public PenSampleSink {
public:
    void StreamStarted(const std::string& serial, const std::string& name, uid_t owner) override
    {
        events.Add("started " + serial + " " + name + " " + std::to_string(owner));
    }
    void Samples(const std::string& serial, const pen_sample_t* samples, size_t count) override
    {
        events.Add("samples " + serial + " " + std::to_string(count) + " from T " + std::to_string(samples[0].T));
    }
    void StreamStopped(const std::string& serial) override { events.Add("stopped " + serial); }

    Recorder events;
};

class ASampleStream : public HostedService {
protected:
    // The sink (the stylus on the desktop) hears only of the machine's pens
    // and those of the user of the active local session: this user is at the
    // machine while the test lives.
    struct AtTheMachine {
        AtTheMachine() { logind.AddSession("c1", ::geteuid(), true); }
        OrvexTest::PrivateBus bus;
        OrvexTest::LogindMock logind;
    };

    // A manager of user `uid` (a member of "users", through setpriv) in a
    // process of its own listens while root's pen ROOTS streams three
    // one-sample batches; `end` is the listener's end, once its input closed.
    void ListenWhileRootsPenStreams(
        uid_t uid, Emulator& emulator, SampleManager& root, std::optional<OrvexTest::ProcessResult>& end)
    {
        fs::permissions(sandbox_.Root(), fs::perms(0755));
        const std::string id = std::to_string(uid);
        OrvexTest::Background listener(
            { "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--groups=100", ORVEX_TOV_SAMPLE_LISTENER });
        ASSERT_TRUE(listener.WaitForOutput("ready", 10s)) << listener.Err();
        const auto pen = emulator.CreatePen("ROOTS");
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
        ASSERT_EQ(PenLibraryPenStreamingSetEnabled(root.Pen("ROOTS"), true), 0);
        for (uint64_t t = 1; t <= 3; ++t) {
            const auto sample = Sample(t);
            ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, &sample, 1), 0) << LastDetails();
        }
        listener.CloseInput();
        end = listener.Wait(20s);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->exitStatus, 0) << end->err;
    }

    // A stream of a user's pen reaches the sink once the service has logind's
    // answer for the user: streams a pen of its own until it does, then
    // forgets it, before the test's manager exists. The sink's events without
    // that pen's.
    static void WaitForTheAnswer(Emulator& emulator, RecordingSink& sink)
    {
        SampleManager manager;
        const auto pen = emulator.CreatePen("WARM");
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
        ASSERT_EQ(PenLibraryPenStreamingSetEnabled(manager.Pen("WARM"), true), 0);
        for (uint64_t t = 1; t < 500; ++t) {
            const auto events = sink.events.Now();
            if (std::find(events.begin(), events.end(), "started WARM Emulated Pen WARM " + std::to_string(::geteuid()))
                != events.end())
                break;
            const std::vector<pen_sample_t> batch { Sample(t) };
            ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()), 0);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(OrvexPenEmulatorPenForget(pen), 0);
    }
    static std::vector<std::string> WithoutWarm(const std::vector<std::string>& events)
    {
        std::vector<std::string> kept;
        for (const std::string& event : events)
            if (event.find(" WARM") == std::string::npos)
                kept.push_back(event);
        return kept;
    }

    static std::string LastDetails() { return Details(OrvexPenEmulatorGetLastErrorDetails()); }

    fs::path Socket() const { return sandbox_.Under("/var/run/orvex/tov.sock"); }

    // The batch sent raw, past the emulator half's own checks: the service's answer.
    std::pair<Wire::Status, std::string> SendRaw(const std::string& serial, const std::vector<pen_sample_t>& samples)
    {
        RawClient client(Socket());
        client.Hello(Wire::Role::Emulator);
        Wire::Writer find;
        find.Text(serial);
        client.Request(Wire::Op::FindPen, find.TakeFields(), 2);
        auto found = client.Next();
        const std::string body = found ? found->body : std::string(); // the reader keeps a view of it
        Wire::Reader in(body);
        in.U32();
        in.Bytes();
        const uint32_t id = in.U32();
        std::string encoded;
        Wire::AppendSamples(encoded, samples.data(), samples.size());
        Wire::Writer fields;
        fields.U32(id).U32(static_cast<uint32_t>(samples.size())).Raw(encoded);
        client.Request(Wire::Op::SendSamples, fields.TakeFields(), 3);
        auto reply = client.Next();
        if (!reply)
            return { Wire::Status::Protocol, "closed" };
        Wire::Reader answer(reply->body);
        const auto status = static_cast<Wire::Status>(answer.U32());
        return { status, answer.Bytes() };
    }
};

TEST_F(ASampleStream, ReachesManagersInOrderAndRefusesBadBatchesWhole)
{
    AtTheMachine atTheMachine;
    Restart(); // asks the private bus's logind
    auto sink = std::make_shared<RecordingSink>();
    host_->Service().SetSampleSink(sink);
    Emulator emulator;
    WaitForTheAnswer(emulator, *sink);
    SampleManager manager;
    const auto pen = emulator.CreatePen("INK");
    const std::vector<pen_sample_t> first { Sample(10), Sample(20, 1010, 2010, 1), Sample(30, 1020, 2020, 1) };

    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, first.data(), first.size()), OrvexPenEmulatorStatusFailure);
    EXPECT_EQ(LastDetails(), "pen 'INK' is not attached");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    const unsigned int handle = manager.Pen("INK");
    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, first.data(), first.size()), OrvexPenEmulatorStatusFailure);
    EXPECT_EQ(LastDetails(), "pen 'INK' is not streaming; switch its streaming on first");

    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(handle, true), 0);
    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, first.data(), first.size()), 0) << LastDetails();
    const std::vector<pen_sample_t> second { Sample(30, 1030, 2030, 1), Sample(40, 1040, 2040, 0) };
    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, second.data(), second.size()), 0) << LastDetails();
    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, nullptr, 0), 0) << "an empty batch is nothing to deliver";

    // Every refusal names the first bad sample and its field; the service
    // refuses the same batches when they come past the emulator half's checks.
    struct Refusal {
        const char* what;
        std::function<void(pen_sample_t&)> spoil; // of the second sample of a good batch
        const char* details;
    };
    const std::vector<Refusal> refusals {
        { "X left of the page", [](pen_sample_t& s) { s.X = -1; }, "sample 1: X -1 is off the page (0 to 21000)" },
        { "X right of it", [](pen_sample_t& s) { s.X = 21001; }, "sample 1: X 21001 is off the page (0 to 21000)" },
        { "Y below it", [](pen_sample_t& s) { s.Y = 29701; }, "sample 1: Y 29701 is off the page (0 to 29700)" },
        { "pressure", [](pen_sample_t& s) { s.F = 4096; }, "sample 1: F 4096 is out of range (0 to 4095)" },
        { "tilt X", [](pen_sample_t& s) { s.OTx = 91; }, "sample 1: OTx 91 is out of range (-90 to 90)" },
        { "tilt Y", [](pen_sample_t& s) { s.OTy = -91; }, "sample 1: OTy -91 is out of range (-90 to 90)" },
        { "tip switch", [](pen_sample_t& s) { s.S = 2; }, "sample 1: S 2 is out of range (0 to 1)" },
        { "button 1", [](pen_sample_t& s) { s.B1 = 2; }, "sample 1: B1 2 is out of range (0 to 1)" },
        { "button 2", [](pen_sample_t& s) { s.B2 = 255; }, "sample 1: B2 255 is out of range (0 to 1)" },
        { "tool", [](pen_sample_t& s) { s.tool = 2; }, "sample 1: tool 2 is unknown (0 to 1)" },
        { "proximity", [](pen_sample_t& s) { s.proximity = 3; }, "sample 1: proximity 3 is out of range (0 to 1)" },
        { "reserved", [](pen_sample_t& s) { s.reserved[6] = 1; }, "sample 1: the reserved bytes are not zero" },
        { "T back in the batch", [](pen_sample_t& s) { s.T = 49; },
            "sample 1: T 49 goes back in time (the sample before is at 50)" },
    };
    for (const Refusal& r : refusals) {
        std::vector<pen_sample_t> batch { Sample(50), Sample(60) };
        r.spoil(batch[1]);
        EXPECT_EQ(OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()), OrvexPenEmulatorStatusBadArgument)
            << r.what;
        EXPECT_EQ(LastDetails(), r.details) << r.what;
        EXPECT_EQ(SendRaw("INK", batch), std::make_pair(Wire::Status::BadArgument, std::string(r.details))) << r.what;
    }
    // Only the service knows the last sample it accepted.
    const std::vector<pen_sample_t> late { Sample(39) };
    EXPECT_EQ(OrvexPenEmulatorPenSendSamples(pen, late.data(), late.size()), OrvexPenEmulatorStatusBadArgument);
    EXPECT_EQ(LastDetails(), "sample 0: T 39 goes back in time (the sample before is at 40)");
    const std::vector<pen_sample_t> tooMany(Wire::MaxSamplesPerBatch + 1, Sample(50));
    EXPECT_EQ(OrvexPenEmulatorPenSendSamples(pen, tooMany.data(), tooMany.size()), OrvexPenEmulatorStatusBadArgument);
    EXPECT_EQ(LastDetails(), "a batch of 4097 samples is over the limit of 4096");
    EXPECT_EQ(OrvexPenEmulatorPenSendSamples(pen, nullptr, 1), OrvexPenEmulatorStatusBadArgument);

    const std::vector<pen_sample_t> third { Sample(40, 0, 0), Sample(41, 21000, 29700) };
    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, third.data(), third.size()), 0) << LastDetails();
    const auto batches = manager.WaitFor(3);
    ASSERT_EQ(batches.size(), 3u) << "nothing of a refused batch arrives";
    const std::vector<std::vector<pen_sample_t>> sent { first, second, third };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batches[i].serial, "INK");
        EXPECT_EQ(batches[i].coalesced, 0u);
        EXPECT_TRUE(batches[i].samples == sent[i]) << "batch " << i;
    }

    // The sink hears of every stream's beginning and end.
    ASSERT_EQ(OrvexPenEmulatorPenDetach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
    const std::vector<pen_sample_t> again { Sample(5) }; // a new stream: its clock starts anew
    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, again.data(), again.size()), 0) << LastDetails();
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(manager.Pen("INK"), false), 0);
    const std::string owner = std::to_string(::geteuid());
    StopService();
    EXPECT_EQ(WithoutWarm(sink->events.Now()),
        (std::vector<std::string> { "started INK Emulated Pen INK " + owner, "samples INK 3 from T 10",
            "samples INK 2 from T 30", "samples INK 2 from T 40", "stopped INK",
            "started INK Emulated Pen INK " + owner, "samples INK 1 from T 5", "stopped INK" }));
}

// The HID driver is called from the streams' own thread: a driver stuck in
// a batch (a device that takes its time) holds up neither the emulator, nor
// the managers, nor any other client's request.
TEST_F(ASampleStream, GoesOnToTheManagersWhileTheSinkIsStuckInABatch)
{
    class StuckSink final : public RecordingSink {
    public:
        void Samples(const std::string& serial, const pen_sample_t* samples, size_t count) override
        {
            if (serial == "STUCK")
                released.wait();
            RecordingSink::Samples(serial, samples, count);
        }
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    AtTheMachine atTheMachine;
    Restart(); // asks the private bus's logind
    auto sink = std::make_shared<StuckSink>();
    host_->Service().SetSampleSink(sink);
    Emulator emulator;
    WaitForTheAnswer(emulator, *sink);
    SampleManager manager;
    const auto pen = emulator.CreatePen("STUCK");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(manager.Pen("STUCK"), true), 0);
    // The calls run beside the test, so that a service stuck with its sink
    // fails the test instead of hanging it.
    auto calls = std::async(std::launch::async, [&] {
        for (uint64_t t = 10; t <= 50; t += 10) {
            const std::vector<pen_sample_t> batch { Sample(t) };
            EXPECT_EQ(OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()), 0) << LastDetails();
        }
        EXPECT_EQ(manager.WaitFor(5, 5s).size(), 5u) << "the managers hear every batch";
        EXPECT_EQ(PensOf(manager.handle).size(), 1u) << "and the service answers other requests";
    });
    const bool answered = calls.wait_for(10s) == std::future_status::ready;
    sink->release.set_value();
    calls.wait();
    EXPECT_TRUE(answered) << "the service waited for its sink";
    StopService();
    EXPECT_EQ(WithoutWarm(sink->events.Now()),
        (std::vector<std::string> { "started STUCK Emulated Pen STUCK " + std::to_string(::geteuid()),
            "samples STUCK 1 from T 10", "samples STUCK 1 from T 20", "samples STUCK 1 from T 30",
            "samples STUCK 1 from T 40", "samples STUCK 1 from T 50", "stopped STUCK" }));
}

TEST_F(ASampleStream, EndsAtForgettingAndAtTheServicesStop)
{
    AtTheMachine atTheMachine;
    Restart(); // asks the private bus's logind
    auto sink = std::make_shared<RecordingSink>();
    host_->Service().SetSampleSink(sink);
    Emulator emulator;
    WaitForTheAnswer(emulator, *sink);
    SampleManager manager;
    const auto first = emulator.CreatePen("ONE");
    const auto second = emulator.CreatePen("TWO");
    for (auto pen : { first, second })
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(manager.Pen("ONE"), true), 0);
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(manager.Pen("TWO"), true), 0);
    ASSERT_EQ(OrvexPenEmulatorPenForget(first), 0);
    StopService();
    const std::string owner = std::to_string(::geteuid());
    EXPECT_EQ(WithoutWarm(sink->events.Now()),
        (std::vector<std::string> { "started ONE Emulated Pen ONE " + owner, "started TWO Emulated Pen TWO " + owner,
            "stopped ONE", "stopped TWO" }));
}

// A stylus moves the pointer of the person at the machine: a pen of a user
// whose session is not the active local one gets none until it is, and loses
// it when the session stops being active.
TEST_F(ASampleStream, ReachesTheSinkOnlyForPensOfTheUserAtTheMachine)
{
    ORVEX_TEST_NEEDS_ORDINARY_USER("root's pens are the machine's and always reach the sink");
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    logind.AddSession("c1", ::geteuid(), false);
    Restart(); // asks the private bus's logind
    auto sink = std::make_shared<RecordingSink>();
    host_->Service().SetSampleSink(sink);
    Emulator emulator;
    SampleManager manager;
    const auto pen = emulator.CreatePen("AWAY");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(manager.Pen("AWAY"), true), 0);
    const std::vector<pen_sample_t> first { Sample(10) };
    ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, first.data(), first.size()), 0) << LastDetails();
    EXPECT_EQ(sink->events.WaitFor(1, 300ms), std::vector<std::string> {}) << "not at the machine: no stylus";

    // Once the user is at the machine, a batch after the service's answer
    // has grown old asks anew and goes by the old answer; a later one gets
    // the stylus, and with it its samples.
    logind.SetActive("c1", true);
    std::this_thread::sleep_for(1100ms); // the service keeps an answer for a second
    uint64_t t = 20;
    for (; t < 200 && sink->events.Now().empty(); t += 10) {
        const std::vector<pen_sample_t> batch { Sample(t) };
        ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()), 0) << LastDetails();
        sink->events.WaitFor(1, 50ms);
    }
    const std::string owner = std::to_string(::geteuid());
    auto events = sink->events.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "started AWAY Emulated Pen AWAY " + owner);
    EXPECT_EQ(events[1], "samples AWAY 1 from T " + std::to_string(t - 10)) << "the batch that brought the stylus";

    logind.SetActive("c1", false);
    std::this_thread::sleep_for(1100ms);
    for (; t < 400; t += 10) {
        const std::vector<pen_sample_t> batch { Sample(t) };
        ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()), 0) << LastDetails();
        sink->events.WaitFor(events.size() + 1, 50ms);
        if (sink->events.Now().back() == "stopped AWAY")
            break;
        events = sink->events.Now();
    }
    EXPECT_EQ(sink->events.Now().back(), "stopped AWAY");
}

// Handwriting is private: a manager of another user hears nothing of a pen it
// may not use, and no error tells it the pen streams.
TEST_F(ASampleStream, ReachesNoManagerOfAnotherUser)
{
    ORVEX_TEST_NEEDS_ROOT("another user's manager runs through setpriv");
    Restart([](TovServiceSettings& settings) { settings.accessGroup = "users"; });
    Emulator emulator;
    SampleManager root;
    std::optional<OrvexTest::ProcessResult> end;
    ASSERT_NO_FATAL_FAILURE(ListenWhileRootsPenStreams(70001, emulator, root, end));
    EXPECT_EQ(end->out, "ready\nMINE-70001 2 2\n") << "its own pen's samples only";
    size_t roots = 0;
    for (const auto& batch : root.WaitFor(4)) // and the listener's last
        roots += batch.serial == "ROOTS" ? 1 : 0;
    EXPECT_EQ(roots, 3u) << "root hears every pen";
}

// The machine's pens are also the seated user's: a member of the access
// group at the machine, whose greeting asked logind nothing, hears them from
// the first batch, because subscribing for samples asks.
TEST_F(ASampleStream, ReachesAMemberAtTheMachineFromTheFirstBatchOfTheMachinesPens)
{
    ORVEX_TEST_NEEDS_ROOT("the seated member's manager runs through setpriv");
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    logind.AddSession("c1", 70004, true);
    Restart([](TovServiceSettings& settings) { settings.accessGroup = "users"; }); // asks the private bus's logind
    Emulator emulator;
    SampleManager root;
    std::optional<OrvexTest::ProcessResult> end;
    ASSERT_NO_FATAL_FAILURE(ListenWhileRootsPenStreams(70004, emulator, root, end));
    EXPECT_EQ(end->out, "ready\nMINE-70004 2 2\nROOTS 3 3\n") << "its own pen's and every batch of the machine's";
}

// A manager that stops reading while four pens stream: the service holds its
// samples back and coalesces the motion between transitions, so that it
// never blocks the pens or the managers that keep up; once it reads again it
// gets every transition, each pen in order, and the count of what went.
class ACoalescingStream : public ASampleStream {
protected:
    static constexpr int Pens = 4;
    static constexpr int Batches = 250;
    static constexpr int PerBatch = 60; // 4 x 15,000 samples: far more than the socket holds

    // The k-th sample of a pen: strokes of 50 samples, a button pressed now
    // and then, a new page every 1,000; the last one leaves the page.
    static pen_sample_t Stroke(int k)
    {
        pen_sample_t s = Sample(uint64_t(k) * 4167, 100 + (k * 7) % 20000, 100 + (k * 13) % 29000, (k / 50) % 2);
        s.B1 = (k / 170) % 2;
        s.page = 1 + k / 1000;
        s.proximity = k == Batches * PerBatch - 1 ? 0 : 1;
        return s;
    }

    struct Received {
        std::vector<pen_sample_t> samples;
        uint64_t coalesced = 0;
    };

    // What the stalled client reads once it reads again, until each pen's last sample.
    static std::map<uint32_t, Received> ReadAll(RawClient& client)
    {
        std::map<uint32_t, Received> pens;
        const uint64_t lastT = Stroke(Batches * PerBatch - 1).T;
        size_t ended = 0;
        while (ended < Pens) {
            auto frame = client.Next();
            if (!frame)
                break;
            if (frame->code != static_cast<uint16_t>(Wire::Event::Samples))
                continue;
            Wire::Reader in(frame->body);
            const uint32_t pen = in.U32();
            const uint32_t coalesced = in.U32();
            const uint32_t count = in.U32();
            std::vector<pen_sample_t> batch(count);
            EXPECT_EQ(in.Rest().size(), count * Wire::SampleSize);
            Wire::ReadSamples(in.Rest(), batch.data(), count);
            auto& received = pens[pen];
            received.coalesced += coalesced;
            received.samples.insert(received.samples.end(), batch.begin(), batch.end());
            if (!batch.empty() && batch.back().T == lastT)
                ++ended;
        }
        return pens;
    }

    // Every transition and the motion sample just before it arrived, in order,
    // and every sample sent either arrived or was counted as coalesced.
    static void ExpectEveryTransition(const Received& received, const std::string& who)
    {
        const int total = Batches * PerBatch;
        EXPECT_EQ(received.samples.size() + received.coalesced, size_t(total)) << who;
        size_t at = 0;
        std::vector<bool> arrived(total, false);
        for (const pen_sample_t& s : received.samples) {
            const int k = int(s.T / 4167);
            ASSERT_TRUE(k >= 0 && k < total && Stroke(k) == s) << who << ": a sample never sent";
            ASSERT_TRUE(at == 0 || k > int(received.samples[at - 1].T / 4167)) << who << ": out of order";
            arrived[k] = true;
            ++at;
        }
        for (int k = 1; k < total; ++k)
            if (Wire::IsTransition(Stroke(k - 1), Stroke(k))) {
                EXPECT_TRUE(arrived[k]) << who << ": transition " << k << " lost";
                EXPECT_TRUE(arrived[k - 1]) << who << ": the motion before transition " << k << " lost";
            }
    }
};

TEST_F(ACoalescingStream, KeepsEveryTransitionForAManagerThatStoppedReading)
{
    Emulator emulator;
    SampleManager keepingUp;
    RawClient stalled(Socket());
    stalled.Hello(Wire::Role::Manager);
    Wire::Writer on;
    on.Bool(true);
    stalled.Request(Wire::Op::SubscribeSamples, on.TakeFields(), 2);
    ASSERT_TRUE(stalled.Next().has_value());

    std::vector<OrvexPenEmulatorPenHandle> pens;
    for (int p = 0; p < Pens; ++p) {
        const std::string serial = "FAST" + std::to_string(p);
        pens.push_back(emulator.CreatePen(serial.c_str()));
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pens.back(), OrvexPenEmulatorPenConnectionTypeUSB), 0);
        ASSERT_EQ(PenLibraryPenStreamingSetEnabled(keepingUp.Pen(serial), true), 0);
    }
    for (int b = 0; b < Batches; ++b)
        for (auto pen : pens) {
            std::vector<pen_sample_t> batch;
            for (int i = 0; i < PerBatch; ++i)
                batch.push_back(Stroke(b * PerBatch + i));
            ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()), 0) << LastDetails();
        }

    const auto received = ReadAll(stalled);
    ASSERT_EQ(received.size(), size_t(Pens));
    uint64_t coalesced = 0;
    for (const auto& [pen, samples] : received) {
        ExpectEveryTransition(samples, "the stalled manager, pen " + std::to_string(pen));
        coalesced += samples.coalesced;
    }
    EXPECT_GT(coalesced, 0u) << "it fell behind, so motion was coalesced";

    std::map<std::string, Received> kept;
    const uint64_t lastT = Stroke(Batches * PerBatch - 1).T;
    const auto allEnded = [lastT](const std::vector<Batch>& batches) {
        return std::count_if(batches.begin(), batches.end(), [lastT](const Batch& b) {
            return !b.samples.empty() && b.samples.back().T == lastT;
        }) == Pens;
    };
    for (const Batch& batch : keepingUp.WaitUntil(allEnded, 30s)) {
        kept[batch.serial].samples.insert(kept[batch.serial].samples.end(), batch.samples.begin(), batch.samples.end());
        kept[batch.serial].coalesced += batch.coalesced;
    }
    ASSERT_EQ(kept.size(), size_t(Pens));
    for (const auto& [serial, samples] : kept)
        ExpectEveryTransition(samples, "the manager that keeps up, " + serial);
}

// Coalescing bounds what a stalled manager costs as long as pens mostly
// move; one that falls behind on transitions alone meets the client budget
// and is cut off like any client that does not read, the pens unharmed.
TEST_F(ACoalescingStream, CutsOffAStalledManagerAtTheBudgetWithoutHoldingUpThePen)
{
    Restart([](TovServiceSettings& settings) { settings.clientQueueBytes = 256 * 1024; });
    Emulator emulator;
    SampleManager manager;
    RawClient stalled(Socket());
    stalled.Hello(Wire::Role::Manager);
    Wire::Writer on;
    on.Bool(true);
    stalled.Request(Wire::Op::SubscribeSamples, on.TakeFields(), 2);
    ASSERT_TRUE(stalled.Next().has_value());
    const auto pen = emulator.CreatePen("CLICKY");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(manager.Pen("CLICKY"), true), 0);
    // Every sample presses or releases a button: nothing may be coalesced.
    for (int b = 0; b < 100; ++b) {
        std::vector<pen_sample_t> batch;
        for (int i = 0; i < 200; ++i) {
            pen_sample_t s = Sample(uint64_t(b * 200 + i));
            s.B2 = i % 2;
            batch.push_back(s);
        }
        ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, batch.data(), batch.size()), 0) << LastDetails();
    }
    stalled.GiveUpAfter(10s);
    size_t frames = 0;
    while (stalled.Next())
        ++frames;
    EXPECT_LT(frames, 100u) << "cut off before the end: what it had not read was dropped";
    EXPECT_EQ(manager.WaitFor(100, 30s).size(), 100u) << "the manager that reads lost nothing";
}

} // namespace

namespace {

// What the daemon's HID driver would be told of the mapping.
class RecordingMappingSink : public PenMappingSink {
public:
    void MappingChanged(const pen_library_mapping_t* mapping) override
    {
        events.Add(mapping == nullptr ? std::string("withdrawn")
                                      : "area " + std::to_string(mapping->area_width) + "x"
                    + std::to_string(mapping->area_height) + " rotation " + std::to_string(mapping->rotation));
    }
    Recorder events;
};

pen_library_mapping_t HalfPage()
{
    pen_library_mapping_t mapping {};
    mapping.area_width = PEN_SAMPLE_PAGE_WIDTH / 2;
    mapping.area_height = PEN_SAMPLE_PAGE_HEIGHT / 2;
    mapping.rotation = 90;
    mapping.pressure_curve[2] = mapping.pressure_curve[3] = 100;
    return mapping;
}

} // namespace

// The mapping is that of the person at the machine: a user without an active
// local session may not set it, member of the access group or not; the user
// at the machine may, and it goes when withdrawn or when its manager ends.
TEST_F(ASampleStream, TakesTheStylusMappingOnlyFromTheUserAtTheMachine)
{
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    logind.AddSession("c1", ::geteuid(), false);
    Restart(); // asks the private bus's logind
    auto sink = std::make_shared<RecordingMappingSink>();
    host_->Service().SetMappingSink(sink);
    const pen_library_mapping_t mapping = HalfPage();
    if (::geteuid() != 0) {
        Manager away;
        EXPECT_EQ(PenLibrarySetMapping(away.handle, &mapping), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED);
        EXPECT_THAT(Details(PenLibraryGetLastErrorDetails()), HasSubstr("has no active local session"));
        EXPECT_EQ(PenLibrarySetMapping(away.handle, nullptr), PEN_LIBRARY_ERR_PEN_ACCESS_DENIED);
        logind.SetActive("c1", true);
        std::this_thread::sleep_for(1100ms); // the service keeps an answer for a second
    }
    {
        Manager here;
        pen_library_mapping_t bad = mapping;
        bad.area_x = 12000;
        EXPECT_EQ(PenLibrarySetMapping(here.handle, &bad), PEN_LIBRARY_ERR_WRONG_ARGUMENT);
        EXPECT_EQ(Details(PenLibraryGetLastErrorDetails()), "the mapping's area_x 12000 is out of range (0 to 10500)");
        ASSERT_EQ(PenLibrarySetMapping(here.handle, &mapping), 0) << Details(PenLibraryGetLastErrorDetails());
        ASSERT_EQ(PenLibrarySetMapping(here.handle, nullptr), 0);
        ASSERT_EQ(PenLibrarySetMapping(here.handle, &mapping), 0);
        Manager other;
        EXPECT_EQ(PenLibrarySetMapping(other.handle, nullptr), 0) << "withdraws only its own: nothing";
    } // both managers end: the mapping goes with its own
    StopService();
    EXPECT_EQ(sink->events.Now(),
        (std::vector<std::string> {
            "area 10500x14850 rotation 90", "withdrawn", "area 10500x14850 rotation 90", "withdrawn" }));
}

// The mapping is that of the person at the machine, also when the test runs
// as root: another user without an active session is refused, member of the
// access group or not; and the mapping is withdrawn when its user leaves the
// machine, though its manager stays connected and the user now at the
// machine sets none: the service itself asks logind again before it maps the
// next batch.
TEST_F(ASampleStream, WithdrawsTheMappingOfAUserWhoseSessionIsNoLongerActive)
{
    ORVEX_TEST_NEEDS_ROOT("the mapping's user runs through setpriv");
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    logind.AddSession("c1", 70002, true);
    logind.AddSession("c2", 70003, false);
    Restart([](TovServiceSettings& settings) { settings.accessGroup = "users"; }); // asks the private bus's logind
    fs::permissions(sandbox_.Root(), fs::perms(0755));
    auto sink = std::make_shared<RecordingMappingSink>();
    host_->Service().SetMappingSink(sink);
    {
        // A user without an active session is refused, a member of the
        // access group too.
        OrvexTest::Background away(
            { "/usr/bin/setpriv", "--reuid=70003", "--regid=70003", "--groups=100", ORVEX_TOV_MAPPING_SETTER });
        const auto refused = away.Wait(10s);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->exitStatus, 1);
        EXPECT_THAT(refused->err, HasSubstr("has no active local session; only the user at the machine and root"));
    }
    OrvexTest::Background setter(
        { "/usr/bin/setpriv", "--reuid=70002", "--regid=70002", "--clear-groups", ORVEX_TOV_MAPPING_SETTER });
    ASSERT_TRUE(setter.WaitForOutput("ready", 10s)) << setter.Err();
    EXPECT_EQ(sink->events.Now(), std::vector<std::string> { "area 10500x14850 rotation 90" });

    // The machine's pen streams on while the other user's session becomes the active one.
    Emulator emulator;
    SampleManager root;
    const auto pen = emulator.CreatePen("SWITCH");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(root.Pen("SWITCH"), true), 0);
    logind.SetActive("c1", false);
    logind.SetActive("c2", true);
    for (uint64_t t = 1; t < 200 && sink->events.Now().size() < 2; ++t) {
        const auto sample = Sample(t);
        ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, &sample, 1), 0) << LastDetails();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(sink->events.Now(), (std::vector<std::string> { "area 10500x14850 rotation 90", "withdrawn" }))
        << "withdrawn while its manager is still connected";

    setter.CloseInput();
    const auto end = setter.Wait(10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exitStatus, 0) << end->err;
    EXPECT_EQ(sink->events.Now().size(), 2u) << "nothing more when its manager ends";
}
