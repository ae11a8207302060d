// The handlers the table of requests names (RequestTable.h): each decodes one
// greeted request's fields, refuses names holding control characters, and
// hands it to the operation that answers it. The half was checked already.
#include "PenRoster.h"

#include "ClientText.h"
#include "PenMapping.h"
#include "PenSamples.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Wire::Status;
using Result = PenRoster::Result;

namespace {

// Names a client gives end up in listings and logs: no control characters.
std::optional<Result> Unclean(const char* what, const std::string& text)
{
    if (!HoldsControlCharacters(text))
        return std::nullopt;
    return Result::Fail(Status::BadArgument, std::string(what) + " holds control characters");
}

Result Malformed(Wire::Op op)
{
    return Result::Malformed("a client sent a malformed request " + std::to_string(int(op)));
}

} // namespace

Result PenRoster::ServeSubscribe(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const bool on = in.Bool();
    if (!in.Done())
        return Malformed(Wire::Op::Subscribe);
    std::lock_guard lock(mutex_);
    client.subscribed = on;
    return Result::Ok();
}

Result PenRoster::ServeSubscribeSamples(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const bool on = in.Bool();
    if (!in.Done())
        return Malformed(Wire::Op::SubscribeSamples);
    streams_.Subscribe(&client, on);
    return Result::Ok();
}

Result PenRoster::ServeSetMapping(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    std::optional<pen_library_mapping_t> mapping;
    if (in.Bool())
        mapping = Wire::ReadMapping(in);
    if (!in.Done())
        return Malformed(Wire::Op::SetMapping);
    return SetMapping(client, mapping);
}

Result PenRoster::ServeEnumeratePens(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    if (!in.Done())
        return Malformed(Wire::Op::EnumeratePens);
    return Enumerate(client, out);
}

Result PenRoster::ServeGetText(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const uint32_t pen = in.U32();
    const uint8_t field = in.U8();
    if (!in.Done())
        return Malformed(Wire::Op::GetText);
    return GetText(client, pen, field, out);
}

Result PenRoster::ServeGetNumber(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const uint32_t pen = in.U32();
    const uint8_t field = in.U8();
    if (!in.Done())
        return Malformed(Wire::Op::GetNumber);
    return GetNumber(client, pen, field, out);
}

Result PenRoster::ServeSetPosting(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const bool on = in.Bool();
    if (!in.Done())
        return Malformed(Wire::Op::SetPosting);
    return SetPosting(client, pen, on);
}

Result PenRoster::ServeSetStreaming(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const bool on = in.Bool();
    if (!in.Done())
        return Malformed(Wire::Op::SetStreaming);
    return SetStreaming(client, pen, on);
}

Result PenRoster::ServeSetPassword(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const std::string password = in.Text();
    const std::string hint = in.Text();
    if (!in.Done())
        return Malformed(Wire::Op::SetPassword);
    if (auto bad = Unclean("the password hint", hint))
        return *bad;
    return SetPassword(client, pen, password, hint);
}

Result PenRoster::ServeClearPassword(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const std::string password = in.Text();
    if (!in.Done())
        return Malformed(Wire::Op::ClearPassword);
    return CheckPassword(client, Wire::Op::ClearPassword, pen, password, {}, {});
}

Result PenRoster::ServeUnlock(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const std::string password = in.Text();
    if (!in.Done())
        return Malformed(Wire::Op::Unlock);
    return CheckPassword(client, Wire::Op::Unlock, pen, password, {}, {});
}

Result PenRoster::ServeChangePassword(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const std::string oldPassword = in.Text();
    const std::string newPassword = in.Text();
    const std::string hint = in.Text();
    if (!in.Done())
        return Malformed(Wire::Op::ChangePassword);
    if (auto bad = Unclean("the password hint", hint))
        return *bad;
    return CheckPassword(client, Wire::Op::ChangePassword, pen, oldPassword, newPassword, hint);
}

Result PenRoster::ServeSync(PenClient&, Wire::Reader& in, Wire::Writer&)
{
    // Answered in order: every event queued for this client before it is out first.
    if (!in.Done())
        return Malformed(Wire::Op::Sync);
    return Result::Ok();
}

Result PenRoster::ServeCreatePen(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const std::string serial = in.Text();
    const uint16_t pid = in.U16();
    const uint16_t vid = in.U16();
    if (!in.Done())
        return Malformed(Wire::Op::CreatePen);
    if (auto bad = Unclean("the pen serial", serial))
        return *bad;
    return CreatePen(client, serial, pid, vid, out);
}

Result PenRoster::ServeFindPen(PenClient&, Wire::Reader& in, Wire::Writer& out)
{
    const std::string serial = in.Text();
    if (!in.Done())
        return Malformed(Wire::Op::FindPen);
    if (auto bad = Unclean("the pen serial", serial))
        return *bad;
    return FindPen(serial, out);
}

Result PenRoster::ServeGetConnections(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const uint32_t pen = in.U32();
    if (!in.Done())
        return Malformed(Wire::Op::GetConnections);
    return GetConnections(client, pen, out);
}

Result PenRoster::ServeForget(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    if (!in.Done())
        return Malformed(Wire::Op::Forget);
    return Forget(client, pen);
}

Result PenRoster::ServeObjectsInfo(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const uint32_t pen = in.U32();
    if (!in.Done())
        return Malformed(Wire::Op::ObjectsInfo);
    return ObjectsInfo(client, pen, out);
}

Result PenRoster::ServeAttach(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const uint8_t connection = in.U8();
    if (!in.Done())
        return Malformed(Wire::Op::Attach);
    return Attach(client, pen, connection);
}

Result PenRoster::ServeDetach(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const uint8_t connection = in.U8();
    if (!in.Done())
        return Malformed(Wire::Op::Detach);
    return Detach(client, pen, connection);
}

Result PenRoster::ServeGetObject(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const uint32_t pen = in.U32();
    const std::string name = in.Text();
    const uint8_t wanted = in.U8();
    if (!in.Done())
        return Malformed(Wire::Op::GetObject);
    if (auto bad = Unclean("the object id", name))
        return *bad;
    return GetObject(client, pen, name, wanted, out);
}

Result PenRoster::ServePutObject(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const std::string name = in.Text();
    const uint8_t kind = in.U8();
    const std::string_view content = in.BytesView(); // the request outlives the call
    if (!in.Done())
        return Malformed(Wire::Op::PutObject);
    if (auto bad = Unclean("the object id", name))
        return *bad;
    return PutObject(client, pen, name, kind, content);
}

Result PenRoster::ServeDeleteObject(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const std::string name = in.Text();
    if (!in.Done())
        return Malformed(Wire::Op::DeleteObject);
    if (auto bad = Unclean("the object id", name))
        return *bad;
    return DeleteObject(client, pen, name);
}

Result PenRoster::ServeGetPermission(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const uint32_t pen = in.U32();
    const std::string name = in.Text();
    const uint8_t permission = in.U8();
    if (!in.Done())
        return Malformed(Wire::Op::GetPermission);
    if (auto bad = Unclean("the object id", name))
        return *bad;
    return GetPermission(client, pen, name, permission, out);
}

Result PenRoster::ServeSetPermission(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const std::string name = in.Text();
    const uint8_t permission = in.U8();
    const bool allowed = in.Bool();
    if (!in.Done())
        return Malformed(Wire::Op::SetPermission);
    if (auto bad = Unclean("the object id", name))
        return *bad;
    return SetPermission(client, pen, name, permission, allowed);
}

Result PenRoster::ServeGetOption(PenClient& client, Wire::Reader& in, Wire::Writer& out)
{
    const uint32_t pen = in.U32();
    const uint8_t option = in.U8();
    if (!in.Done())
        return Malformed(Wire::Op::GetOption);
    return GetOption(client, pen, option, out);
}

Result PenRoster::ServeSetOption(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const uint8_t option = in.U8();
    const bool on = in.Bool();
    if (!in.Done())
        return Malformed(Wire::Op::SetOption);
    return SetOption(client, pen, option, on);
}

Result PenRoster::ServeSendNotification(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const std::string_view data = in.BytesView();
    if (!in.Done())
        return Malformed(Wire::Op::SendNotification);
    return SendNotification(client, pen, data);
}

Result PenRoster::ServeSendSamples(PenClient& client, Wire::Reader& in, Wire::Writer&)
{
    const uint32_t pen = in.U32();
    const uint32_t count = in.U32();
    const std::string_view bytes = in.Rest();
    if (!in.Ok() || bytes.size() != size_t(count) * Wire::SampleSize)
        return Malformed(Wire::Op::SendSamples);
    return SendSamples(client, pen, count, bytes);
}

} // namespace OrvexTOV
