// What the roster pushes to its clients: pen events and pen notifications.
#include "PenRoster.h"

#include <utility>

#include "JsonText.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::Quoted;
using Wire::Status;

namespace {

bool WantsPenEvents(const PenClient& client)
{
    return client.role == Wire::Role::Manager && (client.subscribed || client.replica);
}

std::string PenEventFrame(Wire::Event event, uint32_t pen, const Wire::PenAttributes& attributes, bool quiet)
{
    Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(event), 0);
    writer.U32(pen);
    Wire::WriteAttributes(writer, attributes);
    if (event == Wire::Event::PenChanged)
        writer.Bool(quiet);
    return writer.Finish();
}

// A snapshot goes out in pieces of about this size: few sends, few queued frames.
constexpr size_t SnapshotPiece = 64 * 1024;

} // namespace

Wire::PenAttributes PenRoster::AttributesOf(const PenRecord& pen)
{
    Wire::PenAttributes attributes;
    attributes.id = pen.penId;
    attributes.serial = pen.serial;
    attributes.vid = pen.vid;
    attributes.pid = pen.pid;
    attributes.penType = pen.penType;
    attributes.connection = pen.usb ? Wire::ConnectionUSB : Wire::ConnectionBluetooth;
    attributes.charging = pen.kernel ? pen.charging : pen.usb;
    attributes.firmware = pen.firmware;
    attributes.name = pen.name;
    attributes.address = pen.address;
    attributes.protectionEnabled = pen.protectionEnabled;
    attributes.locked = pen.protectionEnabled && pen.locked;
    if (pen.protectionEnabled)
        attributes.hint = pen.hint;
    return attributes;
}

void PenRoster::Broadcast(Wire::Event event, uint32_t pen, bool quiet)
{
    const auto it = pens_.find(pen);
    if (it == pens_.end())
        return;
    const std::string frame = PenEventFrame(event, pen, AttributesOf(it->second), quiet);
    for (PenClient* client : clients_)
        if (WantsPenEvents(*client))
            client->Send(frame);
}

void PenRoster::SendSnapshot(PenClient& client)
{
    std::string piece;
    for (const auto& [id, pen] : pens_) {
        if (!pen.Present())
            continue;
        piece += PenEventFrame(Wire::Event::PenAvailable, id, AttributesOf(pen), false);
        if (piece.size() >= SnapshotPiece)
            client.Send(std::exchange(piece, {}));
    }
    if (!piece.empty())
        client.Send(std::move(piece));
}

void PenRoster::BroadcastSerial(Wire::Event event, const std::string& serial)
{
    Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(event), 0);
    writer.Text(serial);
    const std::string frame = writer.Finish();
    for (PenClient* client : clients_)
        if (client->role == Wire::Role::Emulator && client->subscribed)
            client->Send(frame);
}

// Managers must switch posting on anew when the pen comes back. Replicas
// hear of a pen forgotten while absent too, for their errors about it.
void PenRoster::PenLeft(uint32_t pen, Wire::PenGone why, bool wasPresent)
{
    Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(Wire::Event::PenUnavailable), 0);
    writer.U32(pen).U8(static_cast<uint8_t>(why));
    const std::string frame = writer.Finish();
    for (PenClient* client : clients_) {
        client->posting.erase(pen);
        if (wasPresent ? WantsPenEvents(*client) : client->replica)
            client->Send(frame);
    }
}

PenRoster::Result PenRoster::SendNotification(const PenClient& client, uint32_t penId, std::string_view data)
{
    const uint8_t type = IsJsonText(data) ? 1 : 2; // pen_notification_type_t: Json, Binary
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindOwned(client, penId, failure);
    if (pen == nullptr)
        return failure;
    if (!pen->Present())
        return Result::Fail(Status::NotPresent, "pen " + Quoted(pen->serial) + " is not attached");
    Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(Wire::Event::Notification), 0);
    writer.U32(penId).U8(type).Bytes(data);
    const std::string frame = writer.Finish();
    // Posting was switched on by an owner; the rule is asked again, for the
    // user at the machine may have changed since.
    for (PenClient* listener : clients_)
        if (listener->role == Wire::Role::Manager && listener->posting.count(penId) != 0
            && access_.MayUsePen(listener->peer, *pen))
            listener->Send(frame);
    return Result::Ok();
}

} // namespace OrvexTOV
