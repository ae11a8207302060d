// The ownership rule as a table: each caller (the pen's creator, another
// member of the access group, the user of the active local session, root)
// makes each call on a user's pen and on root's pen, through the roster as
// the transport hands requests over. Owners and root are let through (what
// they get then is the call's own business); everyone else is told the pen
// belongs to another user, and listing and attributes stay open to all.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RosterWorld.h"

using namespace OrvexTOV;
using namespace OrvexTOV::Testing;

namespace {

// Sends calls as encoded fields to a World and judges them by the reply alone, so the rule is
// tested where requests come in. The first test plays one table of calls for several pairings of
// caller and pen, and expects a single verdict for all calls of a pairing. The second covers what
// the table leaves out: queries open to everyone, and which Manager sessions hear a notification.
// In both, pens are made first, then sessions connect under a uid, then requests go out with the
// pen id as their leading field.
struct Call {
    const char* name;
    // Chooses the sender: Manager calls go through the row's manager session, the others through
    // its emulator session.
    Wire::Role role;
    Wire::Op op;
    // Must not write the pen id: the test has already put it in, and a second one would shift the
    // fields behind it.
    std::function<void(Wire::Writer&)> rest; // the fields after the pen
};

// The order counts, because one caller runs the whole table against the same pen and later calls
// meet what earlier ones left. Forget comes last: once the pen is gone, a reply to a later call
// would say nothing about ownership.
const std::vector<Call>& Calls()
{
    using W = Wire::Writer;
    // For calls whose body is the pen id alone. It captures nothing, so the copies kept in the
    // static table outlive this local.
    const auto none = [](W&) {};
    static const std::vector<Call> calls {
        { "SetPosting", Wire::Role::Manager, Wire::Op::SetPosting, [](W& w) { w.Bool(true); } },
        { "SetStreaming", Wire::Role::Manager, Wire::Op::SetStreaming, [](W& w) { w.Bool(true); } },
        { "SetPassword", Wire::Role::Manager, Wire::Op::SetPassword, [](W& w) { w.Text("pw").Text("hint"); } },
        { "ChangePassword", Wire::Role::Manager, Wire::Op::ChangePassword,
            [](W& w) { w.Text("pw").Text("new").Text("hint"); } },
        { "Unlock", Wire::Role::Manager, Wire::Op::Unlock, [](W& w) { w.Text("new"); } },
        { "ClearPassword", Wire::Role::Manager, Wire::Op::ClearPassword, [](W& w) { w.Text("new"); } },
        { "GetConnections", Wire::Role::Emulator, Wire::Op::GetConnections, none },
        { "ObjectsInfo", Wire::Role::Emulator, Wire::Op::ObjectsInfo, none },
        { "GetObject", Wire::Role::Emulator, Wire::Op::GetObject, [](W& w) { w.Text("o").U8(0); } },
        { "PutObject", Wire::Role::Emulator, Wire::Op::PutObject, [](W& w) { w.Text("n").U8(2).Bytes("y"); } },
        { "GetPermission", Wire::Role::Emulator, Wire::Op::GetPermission, [](W& w) { w.Text("o").U8(0); } },
        { "SetPermission", Wire::Role::Emulator, Wire::Op::SetPermission, [](W& w) { w.Text("o").U8(0).Bool(true); } },
        { "DeleteObject", Wire::Role::Emulator, Wire::Op::DeleteObject, [](W& w) { w.Text("n"); } },
        { "GetOption", Wire::Role::Emulator, Wire::Op::GetOption, [](W& w) { w.U8(0); } },
        { "SetOption", Wire::Role::Emulator, Wire::Op::SetOption, [](W& w) { w.U8(4).Bool(true); } },
        { "SendNotification", Wire::Role::Emulator, Wire::Op::SendNotification, [](W& w) { w.Bytes("{}"); } },
        { "Attach", Wire::Role::Emulator, Wire::Op::Attach, [](W& w) { w.U8(Wire::ConnectionBluetooth); } },
        { "Detach", Wire::Role::Emulator, Wire::Op::Detach, [](W& w) { w.U8(Wire::ConnectionBluetooth); } },
        { "Forget", Wire::Role::Emulator, Wire::Op::Forget, none },
    };
    return calls;
}

// Serves failure messages only. Root is reached through the default, so a caller added to the rows
// needs a case here or it is reported as root.
const char* NameOf(uid_t uid)
{
    switch (uid) {
    case Creator:
        return "creator";
    case OtherMember:
        return "other member";
    case AtTheMachine:
        return "user at the machine";
    default:
        return "root";
    }
}

TEST(TheOwnershipRule, LetsOwnersAndRootUseAPensDataAndControlsAndNobodyElse)
{
    struct Row {
        uid_t caller;
        // Decides both the pen's creator and the serial expected in the refusal.
        bool usersPen; // else root's pen
        bool allowed;
    };
    // Each caller meets both pens, since access to one says nothing about the other: the user at
    // the machine gets root's pen but not the creator's, and the creator the reverse.
    const Row rows[] = {
        { Creator, true, true },
        { Creator, false, false },
        { OtherMember, true, false },
        { OtherMember, false, false },
        { AtTheMachine, true, false },
        { AtTheMachine, false, true },
        { Root, true, true },
        { Root, false, true },
    };
    for (const Row& row : rows) {
        // A new World for each row, so that a pen changed or forgotten by one caller cannot colour
        // the next caller's replies.
        World world;
        const uint32_t pen = row.usersPen ? world.MakePen(Creator, "USER") : world.MakePen(Root, "ROOT");
        const std::string serial = row.usersPen ? "USER" : "ROOT";
        TestSession& manager = world.Connect(row.caller, Wire::Role::Manager);
        TestSession& emulator = world.Connect(row.caller, Wire::Role::Emulator);
        for (const Call& call : Calls()) {
            Wire::Writer body;
            body.U32(pen);
            call.rest(body);
            const Reply reply
                = world.Ask(call.role == Wire::Role::Manager ? manager : emulator, call.op, body.TakeFields());
            // Status and text must both match. A call that fails for some other reason, such as an
            // object that does not exist, thus counts as let through. For root's pen the text has
            // to be "access denied: pen 'ROOT' belongs to another user".
            const bool denied = reply.status == Wire::Status::AccessDenied
                && reply.details == "access denied: pen '" + serial + "' belongs to another user";
            // EXPECT rather than ASSERT, so one run lists every call that breaks the rule.
            EXPECT_EQ(!denied, row.allowed)
                << NameOf(row.caller) << " on " << (row.usersPen ? "a user's" : "root's") << " pen: " << call.name
                << " -> " << int(reply.status) << " " << reply.details;
        }
    }
}

TEST(TheOwnershipRule, LeavesListingAndAttributesOpenAndNotificationsToOwners)
{
    World world;
    const uint32_t usersPen = world.MakePen(Creator, "USER");
    const uint32_t rootsPen = world.MakePen(Root, "ROOT");
    // Holds addresses only; the sessions have to stay where Connect returned them until their
    // counts are read at the end.
    std::map<uid_t, TestSession*> managers;
    for (uid_t uid : { Creator, OtherMember, AtTheMachine, Root }) {
        TestSession& manager = world.Connect(uid, Wire::Role::Manager);
        managers[uid] = &manager;
        // The body is empty: listing names no pen, so there is no owner to compare with.
        EXPECT_EQ(world.Ask(manager, Wire::Op::EnumeratePens, {}).status, Wire::Status::Ok) << NameOf(uid);
        for (uint32_t pen : { usersPen, rootsPen }) {
            Wire::Writer text, number, posting;
            text.U32(pen).U8(static_cast<uint8_t>(Wire::TextField::Serial));
            number.U32(pen).U8(static_cast<uint8_t>(Wire::NumberField::ProtectionEnabled));
            EXPECT_EQ(world.Ask(manager, Wire::Op::GetText, text.TakeFields()).status, Wire::Status::Ok) << NameOf(uid);
            EXPECT_EQ(world.Ask(manager, Wire::Op::GetNumber, number.TakeFields()).status, Wire::Status::Ok)
                << NameOf(uid);
            // The reply is dropped because some of these callers are refused. The other member
            // asks as well, so its count of zero below cannot come from never having asked.
            posting.U32(pen).Bool(true);
            world.Ask(manager, Wire::Op::SetPosting, posting.TakeFields());
        }
    }
    TestSession& member = world.Connect(OtherMember, Wire::Role::Emulator);
    Wire::Writer find;
    find.Text("ROOT");
    EXPECT_EQ(world.Ask(member, Wire::Op::FindPen, find.TakeFields()).status, Wire::Status::Ok);

    // The owners send, as SendNotification is itself bound to ownership; a refused one would upset
    // the counts below.
    TestSession& creator = world.Connect(Creator, Wire::Role::Emulator);
    TestSession& root = world.Connect(Root, Wire::Role::Emulator);
    Wire::Writer toUsers, toRoots;
    toUsers.U32(usersPen).Bytes("{}");
    toRoots.U32(rootsPen).Bytes("{}");
    EXPECT_EQ(world.Ask(creator, Wire::Op::SendNotification, toUsers.TakeFields()).status, Wire::Status::Ok);
    EXPECT_EQ(world.Ask(root, Wire::Op::SendNotification, toRoots.TakeFields()).status, Wire::Status::Ok);
    // The creator hears its pen, the user at the machine root's, root both, the other member none.
    EXPECT_EQ(managers[Creator]->Notifications(), 1u);
    EXPECT_EQ(managers[AtTheMachine]->Notifications(), 1u);
    // One from each pen, 1 + 1.
    EXPECT_EQ(managers[Root]->Notifications(), 2u);
    EXPECT_EQ(managers[OtherMember]->Notifications(), 0u);
}

} // namespace
