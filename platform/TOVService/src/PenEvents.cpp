// What the registry pushes to sessions: pen events and pen notifications.
#include "PenRegistry.h"

#include "JsonText.h"
#include "RegistryCommon.h"

namespace OrvexTOV {

using Wire::Status;
using Registry::Quoted;

void PenRegistry::Broadcast(Wire::Event event, uint32_t pen)
{
    Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(event), 0);
    writer.U32(pen);
    const std::string frame = writer.Finish();
    for (Session* session : sessions_)
        if (session->role == Wire::Role::Manager && session->subscribed)
            session->Send(frame);
}

void PenRegistry::BroadcastSerial(Wire::Event event, const std::string& serial)
{
    Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(event), 0);
    writer.Text(serial);
    const std::string frame = writer.Finish();
    for (Session* session : sessions_)
        if (session->role == Wire::Role::Emulator && session->subscribed)
            session->Send(frame);
}

// The pen's last connection went away: managers must switch posting on anew.
void PenRegistry::PenLeft(uint32_t pen)
{
    for (Session* session : sessions_)
        session->posting.erase(pen);
    Broadcast(Wire::Event::PenUnavailable, pen);
}

PenRegistry::Result PenRegistry::SendNotification(const Session& session, uint32_t penId, const std::string& data)
{
    const uint8_t type = IsJsonText(data) ? 1 : 2; // pen_notification_type_t: Json, Binary
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindOwned(session, penId, failure);
    if (pen == nullptr)
        return failure;
    if (!pen->Present())
        return Result::Fail(Status::NotPresent, "pen " + Quoted(pen->serial) + " is not attached");
    Wire::Writer writer(Wire::Kind::Event, static_cast<uint16_t>(Wire::Event::Notification), 0);
    writer.U32(penId).U8(type).Bytes(data);
    const std::string frame = writer.Finish();
    for (Session* session : sessions_)
        if (session->role == Wire::Role::Manager && session->posting.count(penId) != 0)
            session->Send(frame);
    return Result::Ok();
}

} // namespace OrvexTOV
