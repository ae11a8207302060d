#include "PenRegistry.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "JsonText.h"
#include "Orvex/Logger.h"
#include "Passwords.h"

namespace OrvexTOV {

using Wire::Status;

struct PenRegistry::Result {
    Status status = Status::Ok;
    std::string details;
    bool malformed = false; // close the connection instead of answering

    static Result Ok() { return {}; }
    static Result Fail(Status status, std::string details) { return { status, std::move(details), false }; }
    static Result Malformed(std::string why) { return { Status::Protocol, std::move(why), true }; }
};

namespace {

constexpr const char* LogContext = "TOV";

const char* ConnectionName(uint8_t connection) { return connection == Wire::ConnectionUSB ? "USB" : "Bluetooth"; }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Values a new emulated pen gets beyond its serial, PID and VID.
constexpr const char* DefaultFirmware = "1.0.0";
constexpr uint32_t EmulatedPenType = 3;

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
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<uint8_t>(hash >> (8 * i));
    bytes[0] = static_cast<uint8_t>((bytes[0] & 0xfc) | 0x02);
    char text[18];
    std::snprintf(
        text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
    return text;
}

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

PenRegistry::PenRegistry(PenStore& store, RegistrySettings settings)
    : store_(store)
    , settings_(settings)
{
}

bool PenRegistry::Load(std::string& error)
{
    std::vector<PenRecord> pens;
    if (!store_.LoadPens(pens, error))
        return false;
    std::lock_guard lock(mutex_);
    pens_.clear();
    bySerial_.clear();
    for (auto& pen : pens) {
        bySerial_[pen.serial] = pen.id;
        const uint32_t id = pen.id;
        pens_.emplace(id, std::move(pen));
    }
    return true;
}

void PenRegistry::AddSession(Session* session)
{
    std::lock_guard lock(mutex_);
    sessions_.insert(session);
}

void PenRegistry::RemoveSession(Session* session)
{
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
}

std::optional<std::string> PenRegistry::Handle(Session& session, const Wire::Message& request, std::string& why)
{
    if (request.kind != Wire::Kind::Request) {
        why = "a client sent a frame that is not a request";
        return std::nullopt;
    }
    Wire::Reader in(request.body);
    Wire::Writer fields;
    const auto op = static_cast<Wire::Op>(request.code);
    Result result;
    bool greeted;
    {
        std::lock_guard lock(mutex_);
        greeted = session.greeted;
    }
    if (op == Wire::Op::Hello)
        result = Hello(session, in, fields);
    else if (!greeted)
        result = Result::Malformed("a client sent request " + std::to_string(request.code) + " before its greeting");
    else
        result = Dispatch(session, op, in, fields);
    if (result.malformed) {
        why = result.details;
        return std::nullopt;
    }
    Wire::Writer reply(Wire::Kind::Reply, request.code, request.id);
    reply.U32(static_cast<uint32_t>(result.status)).Bytes(result.details);
    if (result.status == Status::Ok)
        reply.Raw(fields.TakeFields());
    return reply.Finish();
}

PenRegistry::Result PenRegistry::Hello(Session& session, Wire::Reader& in, Wire::Writer& out)
{
    const uint8_t role = in.U8();
    std::string identity = in.Text();
    if (!in.Done() || role > static_cast<uint8_t>(Wire::Role::Emulator))
        return Result::Malformed("a client sent a malformed greeting");
    std::lock_guard lock(mutex_);
    if (session.greeted)
        return Result::Malformed("a client greeted twice");
    session.greeted = true;
    session.role = static_cast<Wire::Role>(role);
    session.identity = std::move(identity);
    out.U8(Wire::ProtocolVersion);
    return Result::Ok();
}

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

// Call under mutex_; the pointer leads into pens_ and is good only while the lock is held.
// `failure` is set only when the result is null. A handle still listed in forgotten_ is reported
// with the pen's serial, another unknown one with its number.
PenRecord* PenRegistry::Find(uint32_t pen, Result& failure)
{
    const auto it = pens_.find(pen);
    if (it != pens_.end())
        return &it->second;
    const auto gone = forgotten_.find(pen);
    failure = Result::Fail(Status::NoSuchPen,
        gone != forgotten_.end() ? "pen " + Quoted(gone->second) + " was forgotten"
                                 : "no pen with handle id " + std::to_string(pen));
    return nullptr;
}

PenRecord* PenRegistry::FindPresent(uint32_t pen, Result& failure)
{
    PenRecord* record = Find(pen, failure);
    if (record != nullptr && !record->Present()) {
        failure = Result::Fail(Status::NotPresent, "pen " + Quoted(record->serial) + " is not connected");
        return nullptr;
    }
    return record;
}

PenRecord* PenRegistry::FindFor(const Session& session, uint32_t pen, Result& failure)
{
    return session.role == Wire::Role::Manager ? FindPresent(pen, failure) : Find(pen, failure);
}

// Writes `changed` to the store first; the pen in memory follows only when the store took it.
PenRegistry::Result PenRegistry::Save(PenRecord& pen, const PenRecord& changed)
{
    std::string error;
    if (!store_.UpdatePen(changed, error)) {
        Orvex::Logger::Log(LogContext, 1, "Failed to save pen '%s': %s.", pen.serial.c_str(), error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    pen = changed;
    return Result::Ok();
}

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

PenRegistry::Result PenRegistry::Enumerate(Session& session, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    const bool all = session.role == Wire::Role::Emulator;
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

PenRegistry::Result PenRegistry::GetText(Session& session, uint32_t penId, uint8_t field, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindFor(session, penId, failure);
    if (pen == nullptr)
        return failure;
    switch (static_cast<Wire::TextField>(field)) {
    case Wire::TextField::Id:
        out.Text(pen->penId);
        break;
    case Wire::TextField::Serial:
        out.Text(pen->serial);
        break;
    case Wire::TextField::Firmware:
        out.Text(pen->firmware);
        break;
    case Wire::TextField::Name:
        out.Text(pen->name);
        break;
    case Wire::TextField::Address:
        out.Text(pen->address);
        break;
    case Wire::TextField::Hint:
        out.Text(pen->protectionEnabled ? pen->hint : std::string());
        break;
    default:
        return Result::Fail(Status::BadArgument, "unknown text property " + std::to_string(field));
    }
    return Result::Ok();
}

PenRegistry::Result PenRegistry::GetNumber(Session& session, uint32_t penId, uint8_t field, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindFor(session, penId, failure);
    if (pen == nullptr)
        return failure;
    switch (static_cast<Wire::NumberField>(field)) {
    case Wire::NumberField::Vid:
        out.U32(pen->vid);
        break;
    case Wire::NumberField::Pid:
        out.U32(pen->pid);
        break;
    case Wire::NumberField::PenType:
        out.U32(pen->penType);
        break;
    case Wire::NumberField::ConnectionType:
        out.U32(pen->usb ? Wire::ConnectionUSB : Wire::ConnectionBluetooth);
        break;
    case Wire::NumberField::Charging:
        out.U32(pen->usb ? 1 : 0);
        break;
    case Wire::NumberField::ProtectionEnabled:
        out.U32(pen->protectionEnabled ? 1 : 0);
        break;
    case Wire::NumberField::ProtectionLocked:
        out.U32(pen->protectionEnabled && pen->locked ? 1 : 0);
        break;
    default:
        return Result::Fail(Status::BadArgument, "unknown number property " + std::to_string(field));
    }
    return Result::Ok();
}

PenRegistry::Result PenRegistry::SetPosting(Session& session, uint32_t penId, bool on)
{
    std::lock_guard lock(mutex_);
    Result failure;
    if (FindPresent(penId, failure) == nullptr)
        return failure;
    if (on)
        session.posting.insert(penId);
    else
        session.posting.erase(penId);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::SetStreaming(uint32_t penId, bool on)
{
    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = FindPresent(penId, failure);
    if (pen == nullptr)
        return failure;
    if (on && pen->protectionEnabled && pen->locked)
        return Result::Fail(Status::AccessDenied, "pen " + Quoted(pen->serial) + " is locked; unlock it first");
    if (pen->streaming == on)
        return Result::Ok();
    PenRecord changed = *pen;
    changed.streaming = on;
    return Save(*pen, changed);
}

PenRegistry::Result PenRegistry::SetPassword(uint32_t penId, const std::string& password, const std::string& hint)
{
    std::string serial;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindPresent(penId, failure);
        if (pen == nullptr)
            return failure;
        if (pen->protectionEnabled)
            return Result::Fail(Status::BadArgument,
                "pen " + Quoted(pen->serial) + " is already protected; change its password instead");
        serial = pen->serial;
    }
    if (password.empty())
        return Result::Fail(Status::BadArgument, "the password must not be empty");
    // Hashing takes a noticeable moment and much memory: never under the lock.
    const auto hash = Passwords::Hash(password);
    if (!hash)
        return Result::Fail(Status::Failure, "cannot hash the password (out of memory)");

    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = FindPresent(penId, failure);
    if (pen == nullptr)
        return failure;
    if (pen->protectionEnabled)
        return Result::Fail(Status::BadArgument, "pen " + Quoted(pen->serial) + " is already protected");
    PenRecord changed = *pen;
    changed.protectionEnabled = true;
    changed.locked = false;
    changed.hint = hint;
    changed.passwordHash = *hash;
    Result saved = Save(*pen, changed);
    if (saved.status == Status::Ok) {
        blocks_.erase(penId);
        Orvex::Logger::Log(LogContext, 3, "Pen '%s' is now protected.", serial.c_str());
        Broadcast(Wire::Event::PenChanged, penId);
    }
    return saved;
}

PenRegistry::Result PenRegistry::CheckPassword(
    Wire::Op op, uint32_t penId, const std::string& password, const std::string& newPassword, const std::string& hint)
{
    std::string hash;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindPresent(penId, failure);
        if (pen == nullptr)
            return failure;
        if (!pen->protectionEnabled)
            return Result::Fail(Status::BadArgument, "pen " + Quoted(pen->serial) + " is not protected");
        const auto block = blocks_.find(penId);
        const auto now = std::chrono::steady_clock::now();
        if (block != blocks_.end() && block->second.until > now) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(block->second.until - now).count();
            return Result::Fail(Status::TemporaryBlocked,
                "pen " + Quoted(pen->serial) + " is blocked for " + std::to_string(left) + " more seconds after "
                    + std::to_string(settings_.maxWrongPasswords) + " wrong passwords");
        }
        hash = pen->passwordHash;
    }
    if (op == Wire::Op::ChangePassword && newPassword.empty())
        return Result::Fail(Status::BadArgument, "the new password must not be empty");

    const bool right = Passwords::Verify(hash, password);
    std::optional<std::string> newHash;
    if (right && op == Wire::Op::ChangePassword) {
        newHash = Passwords::Hash(newPassword);
        if (!newHash)
            return Result::Fail(Status::Failure, "cannot hash the password (out of memory)");
    }

    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = FindPresent(penId, failure);
    if (pen == nullptr)
        return failure;
    if (pen->passwordHash != hash)
        return Result::Fail(
            Status::Failure, "the password of pen " + Quoted(pen->serial) + " changed during the request; try again");
    if (!right) {
        Block& block = blocks_[penId];
        // A block that ran out starts a fresh count.
        if (block.until != std::chrono::steady_clock::time_point {} && block.until <= std::chrono::steady_clock::now())
            block = Block {};
        if (++block.wrong >= settings_.maxWrongPasswords) {
            block.wrong = 0;
            block.until = std::chrono::steady_clock::now() + settings_.blockDuration;
            Orvex::Logger::Log(LogContext, 3, "Pen '%s' is blocked after %u wrong passwords.", pen->serial.c_str(),
                settings_.maxWrongPasswords);
        }
        return Result::Fail(Status::AccessDenied, "wrong password for pen " + Quoted(pen->serial));
    }
    blocks_.erase(penId);

    PenRecord changed = *pen;
    switch (op) {
    case Wire::Op::ClearPassword:
        changed.protectionEnabled = false;
        changed.locked = false;
        changed.hint.clear();
        changed.passwordHash.clear();
        break;
    case Wire::Op::Unlock:
        changed.locked = false;
        break;
    default: // ChangePassword; the lock state stays as it is
        changed.passwordHash = *newHash;
        changed.hint = hint;
        break;
    }
    const bool stateChanged = changed.protectionEnabled != pen->protectionEnabled || changed.locked != pen->locked;
    Result saved = Save(*pen, changed);
    if (saved.status == Status::Ok && stateChanged)
        Broadcast(Wire::Event::PenChanged, penId);
    return saved;
}

PenRegistry::Result PenRegistry::CreatePen(const std::string& serial, uint16_t pid, uint16_t vid, Wire::Writer& out)
{
    if (serial.empty())
        return Result::Fail(Status::BadArgument, "a pen serial must not be empty");
    std::lock_guard lock(mutex_);
    if (bySerial_.count(serial) != 0)
        return Result::Fail(Status::BadArgument, "a pen with serial " + Quoted(serial) + " already exists");
    PenRecord pen;
    pen.serial = serial;
    pen.pid = pid;
    pen.vid = vid;
    pen.penId = "EMU-" + serial;
    pen.firmware = DefaultFirmware;
    pen.name = "Emulated Pen " + serial;
    pen.address = AddressFor(serial);
    pen.penType = EmulatedPenType;
    std::string error;
    if (!store_.InsertPen(pen, error)) {
        Orvex::Logger::Log(LogContext, 1, "Failed to create pen '%s': %s.", serial.c_str(), error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    const uint32_t id = pen.id;
    bySerial_[serial] = id;
    pens_.emplace(id, std::move(pen));
    Orvex::Logger::Log(LogContext, 3, "Pen '%s' created.", serial.c_str());
    out.U32(id);
    BroadcastSerial(Wire::Event::PenCreated, serial);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::FindPen(const std::string& serial, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    const auto it = bySerial_.find(serial);
    if (it == bySerial_.end())
        return Result::Fail(Status::BadArgument, "no pen with serial " + Quoted(serial));
    out.U32(it->second);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::GetConnections(uint32_t penId, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    out.U32((pen->usb ? 1 : 0) + (pen->bluetooth ? 1 : 0));
    if (pen->usb)
        out.U8(Wire::ConnectionUSB);
    if (pen->bluetooth)
        out.U8(Wire::ConnectionBluetooth);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::Attach(uint32_t penId, uint8_t connection)
{
    if (connection > Wire::ConnectionBluetooth)
        return Result::Fail(Status::BadArgument, "unknown connection type " + std::to_string(connection));
    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = Find(penId, failure);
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
    Result saved = Save(*pen, changed);
    if (saved.status != Status::Ok)
        return saved;
    Orvex::Logger::Log(LogContext, 4, "Pen '%s' attached by %s.", pen->serial.c_str(), ConnectionName(connection));
    Broadcast(wasPresent ? Wire::Event::PenChanged : Wire::Event::PenAvailable, penId);
    return saved;
}

PenRegistry::Result PenRegistry::Detach(uint32_t penId, uint8_t connection)
{
    if (connection > Wire::ConnectionBluetooth)
        return Result::Fail(Status::BadArgument, "unknown connection type " + std::to_string(connection));
    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    const bool attached = connection == Wire::ConnectionUSB ? pen->usb : pen->bluetooth;
    if (!attached)
        return Result::Fail(
            Status::BadArgument, "pen " + Quoted(pen->serial) + " is not attached by " + ConnectionName(connection));
    PenRecord changed = *pen;
    (connection == Wire::ConnectionUSB ? changed.usb : changed.bluetooth) = false;
    changed.detachedOnce = true;
    Result saved = Save(*pen, changed);
    if (saved.status != Status::Ok)
        return saved;
    Orvex::Logger::Log(LogContext, 4, "Pen '%s' detached from %s.", pen->serial.c_str(), ConnectionName(connection));
    if (pen->Present())
        Broadcast(Wire::Event::PenChanged, penId);
    else
        PenLeft(penId);
    return saved;
}

PenRegistry::Result PenRegistry::Forget(uint32_t penId)
{
    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    std::string error;
    if (!store_.DeletePen(penId, error)) {
        Orvex::Logger::Log(LogContext, 1, "Failed to forget pen '%s': %s.", pen->serial.c_str(), error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    const std::string serial = pen->serial;
    const bool wasPresent = pen->Present();
    pens_.erase(penId);
    bySerial_.erase(serial);
    blocks_.erase(penId);
    forgotten_[penId] = serial;
    if (wasPresent)
        PenLeft(penId);
    Orvex::Logger::Log(LogContext, 3, "Pen '%s' forgotten.", serial.c_str());
    BroadcastSerial(Wire::Event::PenForgotten, serial);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::ObjectsInfo(uint32_t penId, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    if (Find(penId, failure) == nullptr)
        return failure;
    std::vector<ObjectSummary> objects;
    std::string error;
    if (!store_.ListObjects(penId, objects, error))
        return Result::Fail(Status::Failure, error);
    out.U32(static_cast<uint32_t>(objects.size()));
    for (const auto& object : objects)
        out.Text(object.name).U32(object.size);
    return Result::Ok();
}

std::chrono::milliseconds PenRegistry::TransferDelay(uint32_t penId)
{
    std::lock_guard lock(mutex_);
    const auto it = pens_.find(penId);
    if (it == pens_.end())
        return {};
    const uint32_t options = it->second.options;
    if (options & (1u << 2))
        return UltraSlowIODelay;
    if (options & (1u << 1))
        return VerySlowIODelay;
    if (options & (1u << 0))
        return SlowIODelay;
    return {};
}

PenRegistry::Result PenRegistry::GetObject(uint32_t penId, const std::string& name, uint8_t wanted, Wire::Writer& out)
{
    std::this_thread::sleep_for(TransferDelay(penId));
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    std::string error;
    auto object = store_.GetObject(penId, name, true, error);
    if (!object) {
        if (!error.empty())
            return Result::Fail(Status::Failure, error);
        return Result::Fail(Status::ObjectNotFound, "no object " + Quoted(name) + " on pen " + Quoted(pen->serial));
    }
    if (!object->permissions[0])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(pen->serial) + " may not be read");
    if (wanted == static_cast<uint8_t>(Wire::ObjectKind::Json) && !object->json)
        return Result::Fail(Status::BadArgument, "object " + Quoted(name) + " is not JSON");
    out.Bytes(object->content);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::PutObject(
    uint32_t penId, const std::string& name, uint8_t kind, const std::string& content)
{
    if (name.empty())
        return Result::Fail(Status::BadArgument, "an object id must not be empty");
    bool json;
    switch (static_cast<Wire::ObjectKind>(kind)) {
    case Wire::ObjectKind::Json:
        if (!IsJsonText(content))
            return Result::Fail(Status::BadArgument, "the text for object " + Quoted(name) + " is not JSON");
        json = true;
        break;
    case Wire::ObjectKind::Binary:
        json = false;
        break;
    case Wire::ObjectKind::Detect:
        json = IsJsonText(content);
        break;
    default:
        return Result::Fail(Status::BadArgument, "unknown object kind " + std::to_string(kind));
    }
    std::this_thread::sleep_for(TransferDelay(penId));
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    std::string error;
    const auto existing = store_.GetObject(penId, name, false, error);
    if (!error.empty())
        return Result::Fail(Status::Failure, error);
    if (existing && !existing->permissions[1])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(pen->serial) + " may not be written");
    if (!store_.PutObject(penId, name, json, content, error)) {
        Orvex::Logger::Log(LogContext, 1, "Failed to write object '%s' of pen '%s': %s.", name.c_str(),
            pen->serial.c_str(), error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    return Result::Ok();
}

PenRegistry::Result PenRegistry::DeleteObject(uint32_t penId, const std::string& name)
{
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    std::string error;
    const auto existing = store_.GetObject(penId, name, false, error);
    if (!error.empty())
        return Result::Fail(Status::Failure, error);
    if (!existing)
        return Result::Fail(Status::ObjectNotFound, "no object " + Quoted(name) + " on pen " + Quoted(pen->serial));
    if (!existing->permissions[2])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(pen->serial) + " may not be removed");
    if (!store_.DeleteObject(penId, name, error))
        return Result::Fail(Status::Failure, error);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::GetPermission(
    uint32_t penId, const std::string& name, uint8_t permission, Wire::Writer& out)
{
    if (permission >= Wire::PermissionCount)
        return Result::Fail(Status::BadArgument, "unknown object permission " + std::to_string(permission));
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    std::string error;
    const auto existing = store_.GetObject(penId, name, false, error);
    if (!error.empty())
        return Result::Fail(Status::Failure, error);
    if (!existing)
        return Result::Fail(Status::ObjectNotFound, "no object " + Quoted(name) + " on pen " + Quoted(pen->serial));
    out.Bool(existing->permissions[permission]);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::SetPermission(
    uint32_t penId, const std::string& name, uint8_t permission, bool allowed)
{
    if (permission >= Wire::PermissionCount)
        return Result::Fail(Status::BadArgument, "unknown object permission " + std::to_string(permission));
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    std::string error;
    const auto existing = store_.GetObject(penId, name, false, error);
    if (!error.empty())
        return Result::Fail(Status::Failure, error);
    if (!existing)
        return Result::Fail(Status::ObjectNotFound, "no object " + Quoted(name) + " on pen " + Quoted(pen->serial));
    if (!store_.SetPermission(penId, name, permission, allowed, error))
        return Result::Fail(Status::Failure, error);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::GetOption(uint32_t penId, uint8_t option, Wire::Writer& out)
{
    if (option >= Wire::OptionCount)
        return Result::Fail(Status::BadArgument, "unknown pen option " + std::to_string(option));
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    out.Bool((pen->options & (1u << option)) != 0);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::SetOption(uint32_t penId, uint8_t option, bool on)
{
    if (option >= Wire::OptionCount)
        return Result::Fail(Status::BadArgument, "unknown pen option " + std::to_string(option));
    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = Find(penId, failure);
    if (pen == nullptr)
        return failure;
    PenRecord changed = *pen;
    if (on)
        changed.options |= 1u << option;
    else
        changed.options &= ~(1u << option);
    if (changed.options == pen->options)
        return Result::Ok();
    return Save(*pen, changed);
}

PenRegistry::Result PenRegistry::SendNotification(uint32_t penId, const std::string& data)
{
    const uint8_t type = IsJsonText(data) ? 1 : 2; // pen_notification_type_t: Json, Binary
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = Find(penId, failure);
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
