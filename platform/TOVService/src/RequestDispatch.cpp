// Decodes one greeted request, refuses what its half does not offer and names
// holding control characters, and hands it to the operation that answers it.
#include "PenRegistry.h"

#include "ClientText.h"
#include "PenMapping.h"
#include "PenSamples.h"
#include "RegistryCommon.h"

namespace OrvexTOV {

using Wire::Status;

namespace {

// Names a client gives end up in listings and logs: no control characters.
std::optional<PenRegistry::Result> Unclean(const char* what, const std::string& text)
{
    if (!HoldsControlCharacters(text))
        return std::nullopt;
    // The text itself is left out of the message, which would otherwise carry the control
    // characters on.
    return PenRegistry::Result::Fail(Status::BadArgument, std::string(what) + " holds control characters");
}

} // namespace

PenRegistry::Result PenRegistry::Dispatch(Session& session, Wire::Op op, Wire::Reader& in, Wire::Writer& out)
{
    if (auto refusal = AccessPolicy::RefusalOfRequest(session.role, op))
        return Result::Fail(Status::NotSupported, std::move(*refusal));

    auto malformed = [op] { return Result::Malformed("a client sent a malformed request " + std::to_string(int(op))); };
    switch (op) {
    case Wire::Op::Subscribe: {
        const bool on = in.Bool();
        if (!in.Done())
            return malformed();
        std::lock_guard lock(mutex_);
        session.subscribed = on;
        return Result::Ok();
    }
    case Wire::Op::SubscribeSamples: {
        const bool on = in.Bool();
        if (!in.Done())
            return malformed();
        std::lock_guard lock(mutex_);
        session.samples = on;
        return Result::Ok();
    }
    case Wire::Op::SetMapping: {
        std::optional<pen_library_mapping_t> mapping;
        if (in.Bool())
            mapping = Wire::ReadMapping(in);
        if (!in.Done())
            return malformed();
        return SetMapping(session, mapping);
    }
    case Wire::Op::EnumeratePens:
        if (!in.Done())
            return malformed();
        return Enumerate(session, out);
    case Wire::Op::GetText:
    case Wire::Op::GetNumber: {
        const uint32_t pen = in.U32();
        const uint8_t field = in.U8();
        if (!in.Done())
            return malformed();
        return op == Wire::Op::GetText ? GetText(session, pen, field, out) : GetNumber(session, pen, field, out);
    }
    case Wire::Op::SetPosting:
    case Wire::Op::SetStreaming: {
        const uint32_t pen = in.U32();
        const bool on = in.Bool();
        if (!in.Done())
            return malformed();
        return op == Wire::Op::SetPosting ? SetPosting(session, pen, on) : SetStreaming(session, pen, on);
    }
    case Wire::Op::SetPassword: {
        const uint32_t pen = in.U32();
        const std::string password = in.Text();
        const std::string hint = in.Text();
        if (!in.Done())
            return malformed();
        if (auto bad = Unclean("the password hint", hint))
            return *bad;
        return SetPassword(session, pen, password, hint);
    }
    case Wire::Op::ClearPassword:
    case Wire::Op::Unlock: {
        const uint32_t pen = in.U32();
        const std::string password = in.Text();
        if (!in.Done())
            return malformed();
        return CheckPassword(session, op, pen, password, {}, {});
    }
    case Wire::Op::ChangePassword: {
        const uint32_t pen = in.U32();
        const std::string oldPassword = in.Text();
        const std::string newPassword = in.Text();
        const std::string hint = in.Text();
        if (!in.Done())
            return malformed();
        if (auto bad = Unclean("the password hint", hint))
            return *bad;
        return CheckPassword(session, op, pen, oldPassword, newPassword, hint);
    }
    case Wire::Op::CreatePen: {
        const std::string serial = in.Text();
        const uint16_t pid = in.U16();
        const uint16_t vid = in.U16();
        if (!in.Done())
            return malformed();
        if (auto bad = Unclean("the pen serial", serial))
            return *bad;
        return CreatePen(session, serial, pid, vid, out);
    }
    case Wire::Op::FindPen: {
        const std::string serial = in.Text();
        if (!in.Done())
            return malformed();
        if (auto bad = Unclean("the pen serial", serial))
            return *bad;
        return FindPen(serial, out);
    }
    case Wire::Op::GetConnections:
    case Wire::Op::Forget:
    case Wire::Op::ObjectsInfo: {
        const uint32_t pen = in.U32();
        if (!in.Done())
            return malformed();
        if (op == Wire::Op::GetConnections)
            return GetConnections(session, pen, out);
        return op == Wire::Op::Forget ? Forget(session, pen) : ObjectsInfo(session, pen, out);
    }
    case Wire::Op::Attach:
    case Wire::Op::Detach: {
        const uint32_t pen = in.U32();
        const uint8_t connection = in.U8();
        if (!in.Done())
            return malformed();
        return op == Wire::Op::Attach ? Attach(session, pen, connection) : Detach(session, pen, connection);
    }
    case Wire::Op::GetObject: {
        const uint32_t pen = in.U32();
        const std::string name = in.Text();
        const uint8_t wanted = in.U8();
        if (!in.Done())
            return malformed();
        if (auto bad = Unclean("the object id", name))
            return *bad;
        return GetObject(session, pen, name, wanted, out);
    }
    case Wire::Op::PutObject: {
        const uint32_t pen = in.U32();
        const std::string name = in.Text();
        const uint8_t kind = in.U8();
        const std::string_view content = in.BytesView(); // the request outlives the call
        if (!in.Done())
            return malformed();
        if (auto bad = Unclean("the object id", name))
            return *bad;
        return PutObject(session, pen, name, kind, content);
    }
    case Wire::Op::DeleteObject: {
        const uint32_t pen = in.U32();
        const std::string name = in.Text();
        if (!in.Done())
            return malformed();
        if (auto bad = Unclean("the object id", name))
            return *bad;
        return DeleteObject(session, pen, name);
    }
    case Wire::Op::GetPermission:
    case Wire::Op::SetPermission: {
        const uint32_t pen = in.U32();
        const std::string name = in.Text();
        const uint8_t permission = in.U8();
        const bool allowed = op == Wire::Op::SetPermission ? in.Bool() : false;
        if (!in.Done())
            return malformed();
        if (auto bad = Unclean("the object id", name))
            return *bad;
        return op == Wire::Op::GetPermission ? GetPermission(session, pen, name, permission, out)
                                             : SetPermission(session, pen, name, permission, allowed);
    }
    case Wire::Op::GetOption:
    case Wire::Op::SetOption: {
        const uint32_t pen = in.U32();
        const uint8_t option = in.U8();
        const bool on = op == Wire::Op::SetOption ? in.Bool() : false;
        if (!in.Done())
            return malformed();
        return op == Wire::Op::GetOption ? GetOption(session, pen, option, out) : SetOption(session, pen, option, on);
    }
    case Wire::Op::SendNotification: {
        const uint32_t pen = in.U32();
        const std::string_view data = in.BytesView();
        if (!in.Done())
            return malformed();
        return SendNotification(session, pen, data);
    }
    case Wire::Op::SendSamples: {
        const uint32_t pen = in.U32();
        const uint32_t count = in.U32();
        const std::string_view bytes = in.Rest();
        if (!in.Ok() || bytes.size() != size_t(count) * Wire::SampleSize)
            return malformed();
        return SendSamples(session, pen, count, bytes);
    }
    case Wire::Op::Sync:
        // Answered in order: every event queued for this session before it is out first.
        if (!in.Done())
            return malformed();
        return Result::Ok();
    case Wire::Op::Hello:
        break;
    }
    return Result::Fail(Status::NotSupported, "request " + std::to_string(int(op)) + " is not supported");
}

} // namespace OrvexTOV
