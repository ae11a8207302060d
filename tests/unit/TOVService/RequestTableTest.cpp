// The table of requests against what the roster answers: each row's half is
// the half the service serves the request to, each owners-only row is one
// that another user is refused on a pen not theirs (and no other row is),
// and a member of the access group at the machine hears the machine's pens
// from the first batch, because subscribing reads logind's answer as its row says.
#include "RequestTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "PenSamples.h"
#include "RosterWorld.h"

using namespace OrvexTOV;
using namespace OrvexTOV::Testing;

namespace {

// The fields of each request after its pen (for those that name one first), well formed.
const std::map<Wire::Op, std::function<void(Wire::Writer&)>>& FieldsAfterThePen()
{
    using W = Wire::Writer;
    const auto none = [](W&) {};
    static const std::map<Wire::Op, std::function<void(W&)>> fields {
        { Wire::Op::GetText, [](W& w) { w.U8(static_cast<uint8_t>(Wire::TextField::Serial)); } },
        { Wire::Op::GetNumber, [](W& w) { w.U8(static_cast<uint8_t>(Wire::NumberField::Vid)); } },
        { Wire::Op::SetPosting, [](W& w) { w.Bool(true); } },
        { Wire::Op::SetStreaming, [](W& w) { w.Bool(true); } },
        { Wire::Op::SetPassword, [](W& w) { w.Text("pw").Text("hint"); } },
        { Wire::Op::ClearPassword, [](W& w) { w.Text("pw"); } },
        { Wire::Op::Unlock, [](W& w) { w.Text("pw"); } },
        { Wire::Op::ChangePassword, [](W& w) { w.Text("pw").Text("new").Text("hint"); } },
        { Wire::Op::GetConnections, none },
        { Wire::Op::Attach, [](W& w) { w.U8(Wire::ConnectionBluetooth); } },
        { Wire::Op::Detach, [](W& w) { w.U8(Wire::ConnectionBluetooth); } },
        { Wire::Op::Forget, none },
        { Wire::Op::ObjectsInfo, none },
        { Wire::Op::GetObject, [](W& w) { w.Text("o").U8(0); } },
        { Wire::Op::PutObject, [](W& w) { w.Text("n").U8(2).Bytes("y"); } },
        { Wire::Op::DeleteObject, [](W& w) { w.Text("n"); } },
        { Wire::Op::GetPermission, [](W& w) { w.Text("o").U8(0); } },
        { Wire::Op::SetPermission, [](W& w) { w.Text("o").U8(0).Bool(true); } },
        { Wire::Op::GetOption, [](W& w) { w.U8(0); } },
        { Wire::Op::SetOption, [](W& w) { w.U8(4).Bool(true); } },
        { Wire::Op::SendNotification, [](W& w) { w.Bytes("{}"); } },
        { Wire::Op::SendSamples, [](W& w) { w.U32(0); } },
    };
    return fields;
}

// A well-formed body of the request, on `pen` for those that name one.
std::string BodyOf(Wire::Op op, uint32_t pen)
{
    Wire::Writer body;
    if (const auto fields = FieldsAfterThePen().find(op); fields != FieldsAfterThePen().end()) {
        body.U32(pen);
        fields->second(body);
        return body.TakeFields();
    }
    switch (op) {
    case Wire::Op::Subscribe:
    case Wire::Op::SubscribeSamples:
    case Wire::Op::SetMapping: // false: withdraws
        body.Bool(false);
        break;
    case Wire::Op::CreatePen:
        body.Text("NEW").U16(1).U16(2);
        break;
    case Wire::Op::FindPen:
        body.Text("USER");
        break;
    default: // EnumeratePens, Sync: no fields
        break;
    }
    return body.TakeFields();
}

// Which half of the library sends each request: the manager half's calls
// (PenLibrary*) and the emulator half's (OrvexPenEmulator*); the rest both.
Requests::Half HalfThatSends(Wire::Op op)
{
    switch (op) {
    case Wire::Op::SetPosting:
    case Wire::Op::SetStreaming:
    case Wire::Op::SetPassword:
    case Wire::Op::ClearPassword:
    case Wire::Op::Unlock:
    case Wire::Op::ChangePassword:
    case Wire::Op::SubscribeSamples:
    case Wire::Op::SetMapping:
        return Requests::Half::Manager;
    case Wire::Op::Hello:
    case Wire::Op::Subscribe:
    case Wire::Op::EnumeratePens:
    case Wire::Op::GetText:
    case Wire::Op::GetNumber:
    case Wire::Op::Sync:
        return Requests::Half::Both;
    default:
        return Requests::Half::Emulator;
    }
}

std::string NameOf(const Requests::Row& row) { return "request " + std::to_string(static_cast<int>(row.op)); }

TEST(TheTableOfRequests, GivesEachRequestTheHalfTheServiceServesItTo)
{
    for (const Requests::Row& row : Requests::Rows) {
        if (row.op == Wire::Op::Hello)
            continue; // a greeting is for either half, once
        for (const Wire::Role role : { Wire::Role::Manager, Wire::Role::Emulator }) {
            World world; // a fresh pen each time: Forget and Detach change it
            const uint32_t pen = world.MakePen(Creator, "USER");
            TestSession& client = world.Connect(Creator, role);
            const Requests::Half half = HalfThatSends(row.op);
            EXPECT_EQ(row.half, half) << NameOf(row);
            const bool offered
                = half == Requests::Half::Both || (half == Requests::Half::Manager) == (role == Wire::Role::Manager);
            const Reply reply = world.Ask(client, row.op, BodyOf(row.op, pen));
            const bool refused = reply.status == Wire::Status::NotSupported
                && (reply.details == "only a pen manager can do that"
                    || reply.details == "only a pen emulator can do that");
            EXPECT_EQ(refused, !offered) << NameOf(row) << " from a "
                                         << (role == Wire::Role::Manager ? "manager" : "emulator") << ": "
                                         << int(reply.status) << " " << reply.details;
        }
    }
    World world;
    const Reply unknown = world.Ask(world.Connect(Creator, Wire::Role::Manager), static_cast<Wire::Op>(99), {});
    EXPECT_EQ(unknown.status, Wire::Status::NotSupported);
    EXPECT_EQ(unknown.details, "request 99 is not supported") << "a number no request has is no access rule";
}

TEST(TheTableOfRequests, MarksOwnersOnlyExactlyTheRequestsRefusedOnAnotherUsersPen)
{
    for (const Requests::Row& row : Requests::Rows) {
        const auto fields = FieldsAfterThePen().find(row.op);
        if (fields == FieldsAfterThePen().end()) {
            EXPECT_FALSE(row.ownersOnly) << NameOf(row) << " names no pen";
            continue;
        }
        World world; // a fresh pen each time: Forget and Detach change it
        const uint32_t pen = world.MakePen(Creator, "USER");
        const Wire::Role role = row.half == Requests::Half::Manager ? Wire::Role::Manager : Wire::Role::Emulator;
        TestSession& other = world.Connect(OtherMember, role);
        const Reply reply = world.Ask(other, row.op, BodyOf(row.op, pen));
        const bool denied = reply.status == Wire::Status::AccessDenied
            && reply.details == "access denied: pen 'USER' belongs to another user";
        EXPECT_EQ(denied, row.ownersOnly) << NameOf(row) << ": " << int(reply.status) << " " << reply.details;
    }
}

TEST(TheTableOfRequests, HasSubscribingForSamplesReadTheSessionAnswerSoAMemberAtTheMachineHearsTheFirstBatch)
{
    World world;
    const uint32_t pen = world.MakePen(Root, "ROOT");
    TestSession& rootManager = world.Connect(Root, Wire::Role::Manager);
    Wire::Writer streaming;
    streaming.U32(pen).Bool(true);
    ASSERT_EQ(world.Ask(rootManager, Wire::Op::SetStreaming, streaming.TakeFields()).status, Wire::Status::Ok);
    // Both are members of the access group: their greetings ask logind nothing.
    TestSession& seated = world.Connect(AtTheMachine, Wire::Role::Manager);
    TestSession& away = world.Connect(OtherMember, Wire::Role::Manager);
    for (TestSession* manager : { &seated, &away }) {
        Wire::Writer on;
        on.Bool(true);
        ASSERT_EQ(world.Ask(*manager, Wire::Op::SubscribeSamples, on.TakeFields()).status, Wire::Status::Ok);
    }
    pen_sample_t sample {};
    sample.T = 1;
    sample.proximity = 1;
    std::string encoded;
    Wire::AppendSamples(encoded, &sample, 1);
    TestSession& emulator = world.Connect(Root, Wire::Role::Emulator);
    Wire::Writer batch;
    batch.U32(pen).U32(1).Raw(encoded);
    const Reply sent = world.Ask(emulator, Wire::Op::SendSamples, batch.TakeFields());
    ASSERT_EQ(sent.status, Wire::Status::Ok) << sent.details;
    EXPECT_EQ(seated.Count(Wire::Event::Samples), 1u) << "the machine's pen is the seated user's";
    EXPECT_EQ(away.Count(Wire::Event::Samples), 0u) << "and no other member's";
}

} // namespace
