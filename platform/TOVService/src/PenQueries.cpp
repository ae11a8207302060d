// The pen-manager half: listing pens, reading their properties, posting and
// streaming.
#include "PenRegistry.h"

#include "RegistryCommon.h"

namespace OrvexTOV {

using Wire::Status;
using Registry::Quoted;

// Writes the number of ids and then the ids themselves, ascending because pens_ is an ordered map.
// An emulator gets every pen, any other role only those present: with pens 1, 2 and 4 kept and pen
// 2 disconnected, a manager reads 2, 1, 4 (the count first) and an emulator 3, 1, 2, 4.
PenRegistry::Result PenRegistry::Enumerate(Session& session, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    const bool all = session.role == Wire::Role::Emulator;
    // The count goes out ahead of the ids, so the filter has to finish before anything is written.
    std::vector<uint32_t> ids;
    ids.reserve(pens_.size());
    for (const auto& [id, pen] : pens_)
        if (all || pen.Present())
            ids.push_back(id);
    out.U32(static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids)
        out.U32(id);
    return Result::Ok();
}

// Writes one text attribute chosen by `field`. FindFor makes a manager fail on a pen that is not
// connected, while an emulator can read it. Nothing reaches `out` before a failure is returned.
PenRegistry::Result PenRegistry::GetText(Session& session, uint32_t penId, uint8_t field, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindFor(session, penId, failure);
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

// The numeric twin of GetText, with the same lookup. Each property travels as a U32 whatever its
// own width, flags as 1 or 0, so a client reads one format for all of them.
PenRegistry::Result PenRegistry::GetNumber(Session& session, uint32_t penId, uint8_t field, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindFor(session, penId, failure);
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

// Posting belongs to the session and not to the pen: nothing goes to the store, so mutex_ is
// enough and changes_ is not taken.
PenRegistry::Result PenRegistry::SetPosting(Session& session, uint32_t penId, bool on)
{
    std::lock_guard lock(mutex_);
    Result failure;
    if (FindOwned(session, penId, failure) == nullptr)
        return failure;
    if (on)
        session.posting.insert(penId);
    else
        session.posting.erase(penId);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::SetStreaming(const Session& session, uint32_t penId, bool on)
{
    // changes_ is taken before mutex_ and kept through Commit, so no other change can slip in
    // between copying the pen and writing the copy back.
    std::lock_guard changes(changes_);
    PenRecord changed;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        PenRecord* pen = FindOwned(session, penId, failure);
        if (pen == nullptr)
            return failure;
        // A locked pen takes no change of streaming, either way, until it is unlocked.
        if (pen->protectionEnabled && pen->locked)
            return Result::Fail(Status::AccessDenied, "pen " + Quoted(pen->serial) + " is locked; unlock it first");
        // Nothing to change means no store write. The lock test stands before this, so a locked
        // pen refuses even a request for the state it already has.
        if (pen->streaming == on)
            return Result::Ok();
        // Commit needs a full record and takes mutex_ itself, so the change is made on a copy and
        // the inner scope releases the lock first; calling it with mutex_ held would deadlock.
        changed = *pen;
    }
    changed.streaming = on;
    return Commit(session.peer.uid, changed);
}

} // namespace OrvexTOV
