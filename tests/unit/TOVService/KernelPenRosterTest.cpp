// The kernel's styluses as pens of the roster: listed and announced to
// managers while their device exists, the machine's (the seated user may use
// them), never in the store, out of the emulator half's reach, their
// streaming remembered by serial across a restart and their samples handed
// to managers but never to the HID driver.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "PenSamples.h"
#include "RosterWorld.h"

using namespace OrvexTOV;
using namespace OrvexTOV::Testing;

namespace {

// A pen on USB that is not charging, since bluetooth and charging keep their defaults. Tests that
// need two pens pass a serial of their own, because the roster tells kernel pens apart by it.
KernelPen Tablet(const std::string& serial = "056A0357-1A2B3C4D")
{
    KernelPen pen;
    pen.serial = serial;
    pen.name = "Tablet Pen";
    pen.address = "00:00:00:00:00:00";
    pen.vid = 0x056a;
    pen.pid = 0x0357;
    return pen;
}

// Asks for the pens as this session sees them; the answer depends on its role. The ids are the
// handles that the other requests take.
std::vector<uint32_t> Listed(World& world, TestSession& session)
{
    const Reply reply = world.Ask(session, Wire::Op::EnumeratePens, {});
    EXPECT_EQ(reply.status, Wire::Status::Ok) << reply.details;
    Wire::Reader in(reply.fields);
    // The reply is a count followed by that many ids. The parentheses matter: they make a vector
    // of that length, where braces would make one element holding the count. A reply without
    // fields reads as count 0 and gives an empty list.
    std::vector<uint32_t> ids(in.U32());
    for (auto& id : ids)
        id = in.U32();
    return ids;
}

// Runs the callback at once to collect the request's fields, then sends them bare. Lambdas may
// therefore capture locals by reference.
Reply Ask(World& world, TestSession& session, Wire::Op op, const std::function<void(Wire::Writer&)>& fields)
{
    Wire::Writer writer;
    fields(writer);
    return world.Ask(session, op, writer.TakeFields());
}

// Reads one number of a pen: the request is the handle and one byte for the field, the reply a
// single U32. A refusal fails the test here but does not stop it.
uint32_t Number(World& world, TestSession& session, uint32_t pen, Wire::NumberField field)
{
    const Reply reply = Ask(
        world, session, Wire::Op::GetNumber, [&](Wire::Writer& w) { w.U32(pen).U8(static_cast<uint8_t>(field)); });
    EXPECT_EQ(reply.status, Wire::Status::Ok) << reply.details;
    Wire::Reader in(reply.fields);
    return in.U32();
}

std::string Text(World& world, TestSession& session, uint32_t pen, Wire::TextField field)
{
    const Reply reply
        = Ask(world, session, Wire::Op::GetText, [&](Wire::Writer& w) { w.U32(pen).U8(static_cast<uint8_t>(field)); });
    EXPECT_EQ(reply.status, Wire::Status::Ok) << reply.details;
    Wire::Reader in(reply.fields);
    return in.Text();
}

// Returns the status unchecked, because some callers expect a refusal.
Wire::Status Streaming(World& world, TestSession& manager, uint32_t pen, bool on)
{
    const Reply reply = Ask(world, manager, Wire::Op::SetStreaming, [&](Wire::Writer& w) { w.U32(pen).Bool(on); });
    return reply.status;
}

// What the HID driver would be told.
class DriverSink final : public PenSampleSink {
public:
    void StreamStarted(const std::string& serial, const std::string&, uid_t) override { Add("started " + serial); }
    void Samples(const std::string& serial, const pen_sample_t*, size_t) override { Add("samples " + serial); }
    void StreamStopped(const std::string& serial) override { Add("stopped " + serial); }
    std::vector<std::string> Told()
    {
        // Hands out a copy made under the lock, so a test can look at the lines even if the sink
        // is being called on another thread.
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    void Add(std::string line)
    {
        std::lock_guard lock(mutex_);
        told_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> told_;
};

TEST(KernelPenRosterTest, IsListedAndAnnouncedWhileItsDeviceExists)
{
    World world;
    TestSession& manager = world.Connect(OtherMember, Wire::Role::Manager);
    // Subscribed before the pens arrive, so that both arrivals are counted as events below.
    ASSERT_EQ(Ask(world, manager, Wire::Op::Subscribe, [](Wire::Writer& w) { w.Bool(true); }).status, Wire::Status::Ok);

    // Serial and address hold the same digits in different case, and each has to come back exactly
    // as the kernel side gave it.
    KernelPen bluetooth = Tablet("aa:bb:cc:dd:ee:ff");
    bluetooth.bluetooth = true;
    bluetooth.address = "AA:BB:CC:DD:EE:FF";
    bluetooth.charging = true;
    world.Roster().KernelPenArrived(Tablet());
    world.Roster().KernelPenArrived(bluetooth);
    EXPECT_EQ(manager.Count(Wire::Event::PenAvailable), 2u);

    const std::vector<uint32_t> ids = Listed(world, manager);
    // Stops the test on a wrong count, since ids[0] and ids[1] are used from here on. The expected
    // rows follow the order in which the pens arrived.
    ASSERT_EQ(ids.size(), 2u);
    struct Expected {
        const char* serial;
        const char* address;
        uint32_t connection, charging;
    } const expected[] = {
        { "056A0357-1A2B3C4D", "00:00:00:00:00:00", Wire::ConnectionUSB, 0 },
        { "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF", Wire::ConnectionBluetooth, 1 },
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].serial);
        EXPECT_EQ(Text(world, manager, ids[i], Wire::TextField::Serial), expected[i].serial);
        EXPECT_EQ(Text(world, manager, ids[i], Wire::TextField::Name), "Tablet Pen");
        EXPECT_EQ(Text(world, manager, ids[i], Wire::TextField::Address), expected[i].address);
        EXPECT_EQ(Number(world, manager, ids[i], Wire::NumberField::Vid), 0x056au);
        EXPECT_EQ(Number(world, manager, ids[i], Wire::NumberField::Pid), 0x0357u);
        EXPECT_EQ(Number(world, manager, ids[i], Wire::NumberField::PenType), 4u); // "Kernel Stylus"
        EXPECT_EQ(Number(world, manager, ids[i], Wire::NumberField::ConnectionType), expected[i].connection);
        EXPECT_EQ(Number(world, manager, ids[i], Wire::NumberField::Charging), expected[i].charging);
    }

    // Only the pen with this serial goes. The other keeps the handle it had, and the departed
    // pen's handle answers NoSuchPen from then on.
    world.Roster().KernelPenLeft("056A0357-1A2B3C4D");
    EXPECT_EQ(manager.Count(Wire::Event::PenUnavailable), 1u);
    EXPECT_EQ(Listed(world, manager), std::vector<uint32_t> { ids[1] });
    const Reply stale = Ask(world, manager, Wire::Op::GetText,
        [&](Wire::Writer& w) { w.U32(ids[0]).U8(static_cast<uint8_t>(Wire::TextField::Serial)); });
    EXPECT_EQ(stale.status, Wire::Status::NoSuchPen);
}

// The machine's pen: root and the user at the machine switch it; another
// member of the access group is told it belongs to another user.
TEST(KernelPenRosterTest, BelongsToTheMachine)
{
    World world;
    world.Roster().KernelPenArrived(Tablet());
    TestSession& seated = world.Connect(AtTheMachine, Wire::Role::Manager);
    TestSession& member = world.Connect(OtherMember, Wire::Role::Manager);
    TestSession& root = world.Connect(Root, Wire::Role::Manager);
    // One session's handle serves all three, so a handle is not bound to the session that listed
    // it. at(0) throws on an empty list, which fails the test instead of reading past the end.
    const uint32_t pen = Listed(world, seated).at(0);
    EXPECT_EQ(Streaming(world, seated, pen, true), Wire::Status::Ok);
    // The pen is streaming at this point, so the member asks for a real change. The refusal is
    // AccessDenied, not NoSuchPen: the pen's existence is not hidden from a manager.
    EXPECT_EQ(Streaming(world, member, pen, false), Wire::Status::AccessDenied);
    EXPECT_EQ(Streaming(world, root, pen, false), Wire::Status::Ok);
}

// Whatever the emulator half asks about a kernel pen, by handle or by
// serial, it is as if there were none; and no emulated pen takes its serial.
TEST(KernelPenRosterTest, IsOutOfTheEmulatorsReach)
{
    World world;
    world.Roster().KernelPenArrived(Tablet());
    TestSession& manager = world.Connect(Root, Wire::Role::Manager);
    // Both sessions are root's, so the refusals below come from the emulator role and not from a
    // lack of rights.
    TestSession& emulator = world.Connect(Root, Wire::Role::Emulator);
    const uint32_t pen = Listed(world, manager).at(0);

    EXPECT_TRUE(Listed(world, emulator).empty());
    using W = Wire::Writer;
    // Each entry writes what follows the pen handle in its request; the loop puts the handle in
    // front. A new emulator request that names a pen belongs in this table.
    const struct {
        Wire::Op op;
        std::function<void(W&)> rest;
    } calls[] = {
        { Wire::Op::GetText, [](W& w) { w.U8(static_cast<uint8_t>(Wire::TextField::Serial)); } },
        { Wire::Op::GetNumber, [](W& w) { w.U8(static_cast<uint8_t>(Wire::NumberField::Vid)); } },
        { Wire::Op::GetConnections, [](W&) {} },
        { Wire::Op::Attach, [](W& w) { w.U8(Wire::ConnectionBluetooth); } },
        { Wire::Op::Detach, [](W& w) { w.U8(Wire::ConnectionUSB); } },
        { Wire::Op::Forget, [](W&) {} },
        { Wire::Op::ObjectsInfo, [](W&) {} },
        { Wire::Op::PutObject, [](W& w) { w.Text("n").U8(2).Bytes("y"); } },
        { Wire::Op::GetObject, [](W& w) { w.Text("n").U8(0); } },
        { Wire::Op::DeleteObject, [](W& w) { w.Text("n"); } },
        { Wire::Op::GetPermission, [](W& w) { w.Text("n").U8(0); } },
        { Wire::Op::SetPermission, [](W& w) { w.Text("n").U8(0).Bool(false); } },
        { Wire::Op::GetOption, [](W& w) { w.U8(0); } },
        { Wire::Op::SetOption, [](W& w) { w.U8(3).Bool(true); } },
        { Wire::Op::SendNotification, [](W& w) { w.Bytes("{}"); } },
        { Wire::Op::SendSamples, [](W& w) { w.U32(0); } },
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(static_cast<int>(call.op));
        const Reply reply = Ask(world, emulator, call.op, [&](W& w) {
            w.U32(pen);
            call.rest(w);
        });
        EXPECT_EQ(reply.status, Wire::Status::NoSuchPen) << reply.details;
        // The details name the handle as unknown and say nothing of a kernel pen.
        EXPECT_EQ(reply.details, "no pen with handle id " + std::to_string(pen));
    }
    // Looking up by serial fails with BadArgument, not NoSuchPen, because the request names no
    // handle.
    const Reply found = Ask(world, emulator, Wire::Op::FindPen, [](W& w) { w.Text("056A0357-1A2B3C4D"); });
    EXPECT_EQ(found.status, Wire::Status::BadArgument);
    EXPECT_EQ(found.details, "no pen with serial '056A0357-1A2B3C4D'");
    // The serial counts as taken here even though FindPen has just denied it: two pens under one
    // serial would leave calls such as KernelPenLeft, which go by serial alone, without a clear
    // target.
    const Reply created
        = Ask(world, emulator, Wire::Op::CreatePen, [](W& w) { w.Text("056A0357-1A2B3C4D").U16(1).U16(2); });
    EXPECT_EQ(created.status, Wire::Status::BadArgument);
    EXPECT_EQ(created.details, "a pen with serial '056A0357-1A2B3C4D' already exists");
    // Still there, still the kernel's.
    EXPECT_EQ(Text(world, manager, pen, Wire::TextField::Name), "Tablet Pen");
}

// Nothing of a kernel pen reaches the store: not its arrival, not a switch,
// not a password; after a restart it is back only once its device is.
TEST(KernelPenRosterTest, IsNeverStored)
{
    World world;
    world.Roster().KernelPenArrived(Tablet());
    {
        TestSession& manager = world.Connect(Root, Wire::Role::Manager);
        const uint32_t pen = Listed(world, manager).at(0);
        // The switch works and is remembered, but in the file at KernelStreamingPath(), which the
        // next test reads, and not as a row of the store.
        EXPECT_EQ(Streaming(world, manager, pen, true), Wire::Status::Ok);
        const Reply password
            = Ask(world, manager, Wire::Op::SetPassword, [&](Wire::Writer& w) { w.U32(pen).Text("secret").Text("h"); });
        // Even root is refused: a password would have to be kept with a stored pen, and this pen
        // has no record there. ProtectionEnabled must stay 0 as well.
        EXPECT_EQ(password.status, Wire::Status::NotSupported) << password.details;
        EXPECT_EQ(Number(world, manager, pen, Wire::NumberField::ProtectionEnabled), 0u);
    }
    // Opens the store's file a second time to look at what was really written, apart from what the
    // roster holds in memory.
    PenStore store;
    std::string error;
    ASSERT_TRUE(store.Open(world.StorePath(), error)) << error;
    std::vector<PenRecord> pens;
    std::vector<uint32_t> forgotten;
    ASSERT_TRUE(store.LoadPens(pens, forgotten, error)) << error;
    EXPECT_TRUE(pens.empty());
    // Closed before the restart, so that this test's own connection is not open on the file while
    // the service comes up again.
    store.Close();

    // No arrival follows the restart, so the list must be empty although the pen was there and
    // streaming before it.
    world.Restart();
    TestSession& manager = world.Connect(Root, Wire::Role::Manager);
    EXPECT_TRUE(Listed(world, manager).empty());
}

// Off at first; a switch is remembered by serial across a restart, applies
// when the device comes back, and reaches the watcher.
TEST(KernelPenRosterTest, StreamingIsRememberedBySerial)
{
    World world;
    std::vector<std::string> switched;
    // Set before the pens arrive. The exact comparison further down thus also shows that an
    // arrival alone does not call it, only a switch does.
    world.Roster().SetKernelStreamingSwitch(
        [&](const std::string& serial, bool on) { switched.push_back(serial + (on ? " on" : " off")); });
    world.Roster().KernelPenArrived(Tablet("A"));
    world.Roster().KernelPenArrived(Tablet("B"));
    EXPECT_TRUE(world.Roster().KernelStreamingSerials().empty());
    {
        TestSession& manager = world.Connect(Root, Wire::Role::Manager);
        const std::vector<uint32_t> ids = Listed(world, manager);
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(Streaming(world, manager, ids[0], true), Wire::Status::Ok);
        EXPECT_EQ(Streaming(world, manager, ids[1], true), Wire::Status::Ok);
        EXPECT_EQ(Streaming(world, manager, ids[1], false), Wire::Status::Ok);
    }
    // The calls come in the order of the switches, each with the new state. The file keeps just
    // the serials that are on, one to a line, so B is gone from it after being switched off.
    EXPECT_EQ(switched, (std::vector<std::string> { "A on", "B on", "B off" }));
    EXPECT_EQ(OrvexTest::Sandbox::ReadFile(world.KernelStreamingPath()), "A\n");

    world.Restart();
    // Known before any device has arrived: the choice comes from the file and does not depend on
    // the pen being listed.
    EXPECT_EQ(world.Roster().KernelStreamingSerials(), std::vector<std::string> { "A" });
    // A back with streaming on: its samples reach a manager at once.
    world.Roster().KernelPenArrived(Tablet("A"));
    TestSession& manager = world.Connect(Root, Wire::Role::Manager);
    ASSERT_EQ(Ask(world, manager, Wire::Op::SubscribeSamples, [](Wire::Writer& w) { w.Bool(true); }).status,
        Wire::Status::Ok);
    pen_sample_t sample {};
    sample.T = 1;
    sample.proximity = 1;
    // No SetStreaming was sent since the restart, so the event counted below can only come from
    // the remembered choice.
    world.Roster().KernelSamples("A", &sample, 1);
    EXPECT_EQ(manager.Count(Wire::Event::Samples), 1u);
}

// Samples of a streaming kernel pen go to the managers that may use it, and
// never to the HID driver: the desktop has the kernel's device already.
TEST(KernelPenRosterTest, SamplesReachManagersButNeverTheDriver)
{
    World world;
    auto driver = std::make_shared<DriverSink>();
    world.Roster().SetSampleSink(driver);
    world.Roster().KernelPenArrived(Tablet());
    TestSession& seated = world.Connect(AtTheMachine, Wire::Role::Manager);
    TestSession& member = world.Connect(OtherMember, Wire::Role::Manager);
    // The member's subscription is accepted as well. That it gets no samples later is thus decided
    // for each pen by who may use it, not by the subscription.
    for (TestSession* manager : { &seated, &member })
        ASSERT_EQ(Ask(world, *manager, Wire::Op::SubscribeSamples, [](Wire::Writer& w) { w.Bool(true); }).status,
            Wire::Status::Ok);
    const uint32_t pen = Listed(world, seated).at(0);

    // Three samples that differ in time (1000, 1001, 1002) and place (0, 100, 200), with S set on
    // the middle one alone, so a lost or reordered sample is noticed.
    std::vector<pen_sample_t> stroke(3);
    for (size_t i = 0; i < stroke.size(); ++i) {
        stroke[i].T = 1000 + i;
        stroke[i].X = 100 * int32_t(i);
        stroke[i].proximity = 1;
        stroke[i].S = i == 1;
    }
    // Samples sent while streaming is off are dropped, not kept for later: after the switch the
    // count is 1, not 2.
    world.Roster().KernelSamples("056A0357-1A2B3C4D", stroke.data(), stroke.size()); // off: nothing
    EXPECT_EQ(seated.Count(Wire::Event::Samples), 0u);

    ASSERT_EQ(Streaming(world, seated, pen, true), Wire::Status::Ok);
    world.Roster().KernelSamples("056A0357-1A2B3C4D", stroke.data(), stroke.size());
    // Lets the streams finish their pending work first; otherwise an empty driver list could
    // merely mean that nothing had got there yet.
    world.Roster().Streams().Drain();
    ASSERT_EQ(seated.Count(Wire::Event::Samples), 1u);
    EXPECT_EQ(member.Count(Wire::Event::Samples), 0u);
    EXPECT_TRUE(driver->Told().empty());

    // The batch as the manager gets it: the pen, nothing coalesced, the three samples.
    const Wire::Message* batch = nullptr;
    // The count of 1 asserted above guarantees a match, so batch is not null after the loop. It
    // points into the session's events and is valid only while that list does not change.
    for (const auto& message : seated.events)
        if (message.code == static_cast<uint16_t>(Wire::Event::Samples))
            batch = &message;
    Wire::Reader in(batch->body);
    EXPECT_EQ(in.U32(), pen);
    EXPECT_EQ(in.U32(), 0u);
    ASSERT_EQ(in.U32(), 3u);
    const std::string_view bytes = in.Rest();
    // Asserted before decoding, since ReadSamples is told to take three samples from these bytes.
    ASSERT_EQ(bytes.size(), 3 * Wire::SampleSize);
    std::vector<pen_sample_t> received(3);
    Wire::ReadSamples(bytes, received.data(), 3);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i].T, stroke[i].T);
        EXPECT_EQ(received[i].X, stroke[i].X);
        EXPECT_EQ(received[i].S, stroke[i].S);
    }

    // The pen leaves while it is streaming, which ends the stream. The driver never heard of a
    // start, so it must not be told of a stop either.
    world.Roster().KernelPenLeft("056A0357-1A2B3C4D");
    world.Roster().Streams().Drain();
    EXPECT_TRUE(driver->Told().empty());
}

} // namespace
