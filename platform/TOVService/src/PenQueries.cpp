// The pen-manager half: listing pens, reading their properties, posting and
// streaming.
#include "PenRoster.h"

#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::Quoted;
using Wire::Status;

// Lists pen ids for either role. An emulator gets the pens that are not kernel pens, attached or
// not; a manager gets just those present, kernel pens included.
PenRoster::Result PenRoster::Enumerate(PenClient& client, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    const bool all = client.role == Wire::Role::Emulator;
    std::vector<uint32_t> ids;
    ids.reserve(pens_.size());
    // The ids are gathered before anything is written, because the reply starts with their count.
    for (const auto& [id, pen] : pens_)
        if (all ? !pen.kernel : pen.Present())
            ids.push_back(id);
    out.U32(static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids)
        out.U32(id);
    return Result::Ok();
}

// Answers from AttributesOf, the same view that pen events carry, so a query and an event agree.
// The hint of an unprotected pen therefore reads as empty.
PenRoster::Result PenRoster::GetText(PenClient& client, uint32_t penId, uint8_t field, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindFor(client, penId, failure);
    if (pen == nullptr)
        return failure;
    const Wire::PenAttributes attributes = AttributesOf(*pen);
    switch (static_cast<Wire::TextField>(field)) {
    case Wire::TextField::Id:
        out.Text(attributes.id);
        break;
    case Wire::TextField::Serial:
        out.Text(attributes.serial);
        break;
    case Wire::TextField::Firmware:
        out.Text(attributes.firmware);
        break;
    case Wire::TextField::Name:
        out.Text(attributes.name);
        break;
    case Wire::TextField::Address:
        out.Text(attributes.address);
        break;
    case Wire::TextField::Hint:
        out.Text(attributes.hint);
        break;
    default:
        return Result::Fail(Status::BadArgument, "unknown text property " + std::to_string(field));
    }
    return Result::Ok();
}

// Every number travels as 32 bits, with flags as 1 or 0. The locked flag is 0 for an unprotected
// pen, whatever its record says, since AttributesOf combines the two.
PenRoster::Result PenRoster::GetNumber(PenClient& client, uint32_t penId, uint8_t field, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindFor(client, penId, failure);
    if (pen == nullptr)
        return failure;
    const Wire::PenAttributes attributes = AttributesOf(*pen);
    switch (static_cast<Wire::NumberField>(field)) {
    case Wire::NumberField::Vid:
        out.U32(attributes.vid);
        break;
    case Wire::NumberField::Pid:
        out.U32(attributes.pid);
        break;
    case Wire::NumberField::PenType:
        out.U32(attributes.penType);
        break;
    case Wire::NumberField::ConnectionType:
        out.U32(attributes.connection);
        break;
    case Wire::NumberField::Charging:
        out.U32(attributes.charging ? 1 : 0);
        break;
    case Wire::NumberField::ProtectionEnabled:
        out.U32(attributes.protectionEnabled ? 1 : 0);
        break;
    case Wire::NumberField::ProtectionLocked:
        out.U32(attributes.locked ? 1 : 0);
        break;
    default:
        return Result::Fail(Status::BadArgument, "unknown number property " + std::to_string(field));
    }
    return Result::Ok();
}

// Switches a manager's notifications from one pen on or off. Repeating a request changes nothing,
// as the pens are kept in a set. The entry lasts until it is switched off or PenLeft removes it,
// and SendNotification still asks the access rule for each frame.
PenRoster::Result PenRoster::SetPosting(PenClient& client, uint32_t penId, bool on)
{
    std::lock_guard lock(mutex_);
    Result failure;
    if (FindOwned(client, penId, failure) == nullptr)
        return failure;
    if (on)
        client.posting.insert(penId);
    else
        client.posting.erase(penId);
    return Result::Ok();
}

// Works on a copy of the record: the copy is taken under the lock, changed after its release and
// handed to Commit. The ledger's turn, taken first and held throughout, keeps another ledger
// change from slipping in between and being overwritten by the older copy.
PenRoster::Result PenRoster::SetStreaming(const PenClient& client, uint32_t penId, bool on)
{
    const auto turn = ledger_.Turn();
    PenRecord changed;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        PenRecord* pen = FindOwned(client, penId, failure);
        if (pen == nullptr)
            return failure;
        // A locked pen takes no change of streaming, either way, until it is unlocked.
        if (pen->protectionEnabled && pen->locked)
            return Result::Fail(Status::AccessDenied, "pen " + Quoted(pen->serial) + " is locked; unlock it first");
        // Nothing to change, so the store is not written. This comes after the lock check, so a
        // locked pen refuses even a request that would alter nothing.
        if (pen->streaming == on)
            return Result::Ok();
        changed = *pen;
    }
    // A kernel pen's switch is remembered by its serial, never with the pen in the store.
    if (changed.kernel)
        return SetKernelStreaming(client.peer.uid, penId, changed.serial, on);
    changed.streaming = on;
    return Commit(client.peer.uid, changed);
}

} // namespace OrvexTOV
