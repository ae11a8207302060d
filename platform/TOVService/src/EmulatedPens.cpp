// The emulator half's pens: creating, finding, attaching, detaching and
// forgetting them, and their behaviour options.
#include "PenRoster.h"

#include <cstdio>

#include "Orvex/Logger.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::LogContext;
using Roster::Quoted;
using Wire::Status;

namespace {

const char* ConnectionName(uint8_t connection) { return connection == Wire::ConnectionUSB ? "USB" : "Bluetooth"; }

// Values a new emulated pen gets beyond its serial, PID and VID.
constexpr const char* DefaultFirmware = "1.0.0";
constexpr uint32_t EmulatedPenType = 3;

// Mixes each byte into the hash by xor and then a multiplication that wraps modulo 2^64. The
// result depends on nothing but the bytes, and AddressFor relies on that: with other constants, a
// new pen with the same serial would get another address.
uint64_t Fnv1a(const std::string& text)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// A stable, locally administered unicast address derived from the serial.
std::string AddressFor(const std::string& serial)
{
    const uint64_t hash = Fnv1a(serial);
    uint8_t bytes[6];
    // The low 48 bits of the hash become the address, lowest byte first, so bytes[0], printed
    // first, is the lowest byte of the hash.
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<uint8_t>(hash >> (8 * i));
    // Bit 0 clear makes the address unicast and bit 1 set makes it locally administered: 0x41
    // becomes 0x42 and 0xff becomes 0xfe.
    bytes[0] = static_cast<uint8_t>((bytes[0] & 0xfc) | 0x02);
    char text[18];
    std::snprintf(
        text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
    return text;
}

} // namespace

PenRoster::Result PenRoster::CreatePen(
    const PenClient& client, const std::string& serial, uint16_t pid, uint16_t vid, Wire::Writer& out)
{
    if (serial.empty())
        return Result::Fail(Status::BadArgument, "a pen serial must not be empty");
    const uid_t user = client.peer.uid;
    const auto turn = ledger_.Turn();
    std::unique_lock lock(mutex_);
    if (const auto it = bySerial_.find(serial); it != bySerial_.end()) {
        if (!access_.MayUsePen(client.peer, pens_.at(it->second)))
            return Result::Fail(Status::BadArgument,
                "a pen with serial " + Quoted(serial) + " already exists and belongs to another user");
        return Result::Fail(Status::BadArgument, "a pen with serial " + Quoted(serial) + " already exists");
    }
    // Nor may an emulated pen take the serial of a kernel pen present now.
    if (kernelBySerial_.count(serial) != 0)
        return Result::Fail(Status::BadArgument, "a pen with serial " + Quoted(serial) + " already exists");
    if (pens_.size() >= settings_.maxPens)
        return Result::Fail(Status::Refused,
            "cannot create pen " + Quoted(serial) + ": the service keeps " + std::to_string(settings_.maxPens)
                + " emulated pens, its limit");
    if (AccessPolicy::HasUserLimits(user) && PensOf(user) >= settings_.maxPensPerUser)
        return Result::Fail(Status::Refused,
            "cannot create pen " + Quoted(serial) + ": user " + std::to_string(user) + " has "
                + std::to_string(settings_.maxPensPerUser) + " emulated pens, the limit per user");
    PenRecord pen;
    pen.owner = user;
    pen.serial = serial;
    pen.pid = pid;
    pen.vid = vid;
    pen.penId = "EMU-" + serial;
    pen.firmware = DefaultFirmware;
    pen.name = "Emulated Pen " + serial;
    pen.address = AddressFor(serial);
    pen.penType = EmulatedPenType;
    lock.unlock(); // the store is written outside it
    std::string error;
    if (!ledger_.Store().InsertPen(pen, error)) {
        Log(client.peer.uid, 1, "Failed to create pen '%s': %s.", serial.c_str(), error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    lock.lock();
    const uint32_t id = pen.id;
    bySerial_[serial] = id;
    pens_.emplace(id, std::move(pen));
    Log(client.peer.uid, 3, "Pen '%s' created by user %u.", serial.c_str(), unsigned(user));
    out.U32(id);
    BroadcastSerial(Wire::Event::PenCreated, serial);
    return Result::Ok();
}

PenRoster::Result PenRoster::FindPen(const std::string& serial, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    const auto it = bySerial_.find(serial);
    if (it == bySerial_.end())
        return Result::Fail(Status::BadArgument, "no pen with serial " + Quoted(serial));
    out.U32(it->second);
    return Result::Ok();
}

PenRoster::Result PenRoster::GetConnections(const PenClient& client, uint32_t penId, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindOwned(client, penId, failure);
    if (pen == nullptr)
        return failure;
    out.U32((pen->usb ? 1 : 0) + (pen->bluetooth ? 1 : 0));
    if (pen->usb)
        out.U8(Wire::ConnectionUSB);
    if (pen->bluetooth)
        out.U8(Wire::ConnectionBluetooth);
    return Result::Ok();
}

PenRoster::Result PenRoster::Attach(const PenClient& client, uint32_t penId, uint8_t connection)
{
    if (connection > Wire::ConnectionBluetooth)
        return Result::Fail(Status::BadArgument, "unknown connection type " + std::to_string(connection));
    const auto turn = ledger_.Turn();
    std::unique_lock lock(mutex_);
    Result failure;
    PenRecord* pen = FindOwned(client, penId, failure);
    if (pen == nullptr)
        return failure;
    const bool attached = connection == Wire::ConnectionUSB ? pen->usb : pen->bluetooth;
    if (attached)
        return Result::Ok();
    if ((pen->options & (1u << 3)) != 0 && pen->detachedOnce)
        return Result::Fail(
            Status::Refused, "pen " + Quoted(pen->serial) + " refuses to be attached again (option NoReattach)");
    const bool wasPresent = pen->Present();
    PenRecord changed = *pen;
    (connection == Wire::ConnectionUSB ? changed.usb : changed.bluetooth) = true;
    // A protected pen comes back locked.
    if (!wasPresent && changed.protectionEnabled)
        changed.locked = true;
    lock.unlock();
    return Commit(client.peer.uid, changed, [&](PenRecord& attachedPen) {
        Log(client.peer.uid, 4, "Pen '%s' attached by %s.", attachedPen.serial.c_str(), ConnectionName(connection));
        Broadcast(wasPresent ? Wire::Event::PenChanged : Wire::Event::PenAvailable, penId);
    });
}

PenRoster::Result PenRoster::Detach(const PenClient& client, uint32_t penId, uint8_t connection)
{
    if (connection > Wire::ConnectionBluetooth)
        return Result::Fail(Status::BadArgument, "unknown connection type " + std::to_string(connection));
    const auto turn = ledger_.Turn();
    std::unique_lock lock(mutex_);
    Result failure;
    PenRecord* pen = FindOwned(client, penId, failure);
    if (pen == nullptr)
        return failure;
    const bool attached = connection == Wire::ConnectionUSB ? pen->usb : pen->bluetooth;
    if (!attached)
        return Result::Fail(
            Status::BadArgument, "pen " + Quoted(pen->serial) + " is not attached by " + ConnectionName(connection));
    PenRecord changed = *pen;
    (connection == Wire::ConnectionUSB ? changed.usb : changed.bluetooth) = false;
    changed.detachedOnce = true;
    lock.unlock();
    return Commit(client.peer.uid, changed, [&](PenRecord& detached) {
        Log(client.peer.uid, 4, "Pen '%s' detached from %s.", detached.serial.c_str(), ConnectionName(connection));
        if (detached.Present())
            Broadcast(Wire::Event::PenChanged, penId);
        else
            PenLeft(penId, Wire::PenGone::Detached, true);
    });
}

PenRoster::Result PenRoster::Forget(const PenClient& client, uint32_t penId)
{
    std::string serial;
    {
        const auto turn = ledger_.Turn();
        {
            std::lock_guard lock(mutex_);
            Result failure;
            const PenRecord* pen = FindOwned(client, penId, failure);
            if (pen == nullptr)
                return failure;
            serial = pen->serial;
        }
        std::string error;
        if (!ledger_.Store().ForgetPen(penId, error)) {
            Log(client.peer.uid, 1, "Failed to forget pen '%s': %s.", serial.c_str(), error.c_str());
            return Result::Fail(Status::Failure, error);
        }
        std::lock_guard lock(mutex_);
        const bool wasPresent = pens_.at(penId).Present();
        streams_.Close(penId);
        pens_.erase(penId);
        bySerial_.erase(serial);
        ForgetBlocks(penId);
        forgotten_[penId] = serial;
        // The latest only: ids grow, so the oldest go first and nothing grows
        // with the number of pens ever forgotten.
        while (forgotten_.size() > ForgottenKept)
            forgotten_.erase(forgotten_.begin());
        PenLeft(penId, Wire::PenGone::Forgotten, wasPresent);
        Log(client.peer.uid, 3, "Pen '%s' forgotten by user %u.", serial.c_str(), unsigned(client.peer.uid));
        BroadcastSerial(Wire::Event::PenForgotten, serial);
    }
    // What the pen held goes in small steps, outside the roster's lock, so
    // that nobody else waits for it; an interrupted purge goes on at the next start.
    std::string error;
    if (!ledger_.Store().PurgePen(penId, error))
        Log(client.peer.uid, 1, "Failed to remove what pen '%s' held: %s.", serial.c_str(), error.c_str());
    return Result::Ok();
}

PenRoster::Result PenRoster::GetOption(const PenClient& client, uint32_t penId, uint8_t option, Wire::Writer& out)
{
    if (option >= Wire::OptionCount)
        return Result::Fail(Status::BadArgument, "unknown pen option " + std::to_string(option));
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindOwned(client, penId, failure);
    if (pen == nullptr)
        return failure;
    out.Bool((pen->options & (1u << option)) != 0);
    return Result::Ok();
}

PenRoster::Result PenRoster::SetOption(const PenClient& client, uint32_t penId, uint8_t option, bool on)
{
    if (option >= Wire::OptionCount)
        return Result::Fail(Status::BadArgument, "unknown pen option " + std::to_string(option));
    const auto turn = ledger_.Turn();
    PenRecord changed;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindOwned(client, penId, failure);
        if (pen == nullptr)
            return failure;
        changed = *pen;
    }
    const uint32_t before = changed.options;
    if (on)
        changed.options |= 1u << option;
    else
        changed.options &= ~(1u << option);
    if (changed.options == before)
        return Result::Ok();
    return Commit(client.peer.uid, changed);
}

} // namespace OrvexTOV
