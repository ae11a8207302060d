// Decodes one greeted request and hands it to the operation that answers it.
#include "PenRegistry.h"

#include "RegistryCommon.h"

namespace OrvexTOV {

using Wire::Status;

namespace {

bool ManagerOnly(Wire::Op op)
{
    switch (op) {
    case Wire::Op::SetPosting:
    case Wire::Op::SetStreaming:
    case Wire::Op::SetPassword:
    case Wire::Op::ClearPassword:
    case Wire::Op::Unlock:
    case Wire::Op::ChangePassword:
        return true;
    default:
        return false;
    }
}

bool EmulatorOnly(Wire::Op op) { return static_cast<uint16_t>(op) >= static_cast<uint16_t>(Wire::Op::CreatePen); }

} // namespace

PenRegistry::Result PenRegistry::Dispatch(Session& session, Wire::Op op, Wire::Reader& in, Wire::Writer& out)
{
    const bool manager = session.role == Wire::Role::Manager;
    if (ManagerOnly(op) && !manager)
        return Result::Fail(Status::NotSupported, "only a pen manager can do that");
    if (EmulatorOnly(op) && manager)
        return Result::Fail(Status::NotSupported, "only a pen emulator can do that");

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
        return op == Wire::Op::SetPosting ? SetPosting(session, pen, on) : SetStreaming(pen, on);
    }
    case Wire::Op::SetPassword: {
        const uint32_t pen = in.U32();
        const std::string password = in.Text();
        const std::string hint = in.Text();
        if (!in.Done())
            return malformed();
        return SetPassword(pen, password, hint);
    }
    case Wire::Op::ClearPassword:
    case Wire::Op::Unlock: {
        const uint32_t pen = in.U32();
        const std::string password = in.Text();
        if (!in.Done())
            return malformed();
        return CheckPassword(op, pen, password, {}, {});
    }
    case Wire::Op::ChangePassword: {
        const uint32_t pen = in.U32();
        const std::string oldPassword = in.Text();
        const std::string newPassword = in.Text();
        const std::string hint = in.Text();
        if (!in.Done())
            return malformed();
        return CheckPassword(op, pen, oldPassword, newPassword, hint);
    }
    case Wire::Op::CreatePen: {
        const std::string serial = in.Text();
        const uint16_t pid = in.U16();
        const uint16_t vid = in.U16();
        if (!in.Done())
            return malformed();
        return CreatePen(serial, pid, vid, out);
    }
    case Wire::Op::FindPen: {
        const std::string serial = in.Text();
        if (!in.Done())
            return malformed();
        return FindPen(serial, out);
    }
    case Wire::Op::GetConnections:
    case Wire::Op::Forget:
    case Wire::Op::ObjectsInfo: {
        const uint32_t pen = in.U32();
        if (!in.Done())
            return malformed();
        if (op == Wire::Op::GetConnections)
            return GetConnections(pen, out);
        return op == Wire::Op::Forget ? Forget(pen) : ObjectsInfo(pen, out);
    }
    case Wire::Op::Attach:
    case Wire::Op::Detach: {
        const uint32_t pen = in.U32();
        const uint8_t connection = in.U8();
        if (!in.Done())
            return malformed();
        return op == Wire::Op::Attach ? Attach(pen, connection) : Detach(pen, connection);
    }
    case Wire::Op::GetObject: {
        const uint32_t pen = in.U32();
        const std::string name = in.Text();
        const uint8_t wanted = in.U8();
        if (!in.Done())
            return malformed();
        return GetObject(pen, name, wanted, out);
    }
    case Wire::Op::PutObject: {
        const uint32_t pen = in.U32();
        const std::string name = in.Text();
        const uint8_t kind = in.U8();
        const std::string content = in.Bytes();
        if (!in.Done())
            return malformed();
        return PutObject(pen, name, kind, content);
    }
    case Wire::Op::DeleteObject: {
        const uint32_t pen = in.U32();
        const std::string name = in.Text();
        if (!in.Done())
            return malformed();
        return DeleteObject(pen, name);
    }
    case Wire::Op::GetPermission:
    case Wire::Op::SetPermission: {
        const uint32_t pen = in.U32();
        const std::string name = in.Text();
        const uint8_t permission = in.U8();
        const bool allowed = op == Wire::Op::SetPermission ? in.Bool() : false;
        if (!in.Done())
            return malformed();
        return op == Wire::Op::GetPermission ? GetPermission(pen, name, permission, out)
                                             : SetPermission(pen, name, permission, allowed);
    }
    case Wire::Op::GetOption:
    case Wire::Op::SetOption: {
        const uint32_t pen = in.U32();
        const uint8_t option = in.U8();
        const bool on = op == Wire::Op::SetOption ? in.Bool() : false;
        if (!in.Done())
            return malformed();
        return op == Wire::Op::GetOption ? GetOption(pen, option, out) : SetOption(pen, option, on);
    }
    case Wire::Op::SendNotification: {
        const uint32_t pen = in.U32();
        const std::string data = in.Bytes();
        if (!in.Done())
            return malformed();
        return SendNotification(pen, data);
    }
    case Wire::Op::Hello:
        break;
    }
    return Result::Fail(Status::NotSupported, "request " + std::to_string(int(op)) + " is not supported");
}

} // namespace OrvexTOV
