// The operations, events and statuses spoken over the TOV socket, shared by
// libOrvexTOVAPI and the service. Numbers are part of the wire format: append,
// never renumber.
#pragma once

#include <cstdint>

namespace OrvexTOV::Wire {

// Requests; each names its fields in order (-> the reply's fields after the status).
enum class Op : uint16_t {
    Hello = 1, // u8 role, text identity [, u8 HelloFlags] -> u8 protocol version
    Subscribe = 2, // bool on                 (manager: pen events; emulator: created/forgotten)
    EnumeratePens = 3, // -> u32 count, count x u32 pen     (manager: present pens; emulator: all pens)
    GetText = 4, // u32 pen, u8 TextField -> text
    GetNumber = 5, // u32 pen, u8 NumberField -> u32
    SetPosting = 6, // u32 pen, bool
    SetStreaming = 7, // u32 pen, bool
    SetPassword = 8, // u32 pen, text password, text hint
    ClearPassword = 9, // u32 pen, text password
    Unlock = 10, // u32 pen, text password
    ChangePassword = 11, // u32 pen, text old, text new, text hint
    Sync = 12, // (any role) answered after every event queued for the caller before it
    SubscribeSamples = 13, // bool on                 (manager: the samples of the pens it may use)
    SetMapping = 14, // bool given [, PenMapping.h fields]   (manager: the stylus mapping; false withdraws)
    CreatePen = 20, // text serial, u16 pid, u16 vid -> u32 pen
    FindPen = 21, // text serial -> u32 pen
    GetConnections = 22, // u32 pen -> u32 count, count x u8 connection
    Attach = 23, // u32 pen, u8 connection
    Detach = 24, // u32 pen, u8 connection
    Forget = 25, // u32 pen
    ObjectsInfo = 26, // u32 pen -> u32 count, count x (text name, u32 size)
    GetObject = 27, // u32 pen, text name, u8 ObjectKind wanted -> bytes
    PutObject = 28, // u32 pen, text name, u8 ObjectKind given, bytes
    DeleteObject = 29, // u32 pen, text name
    GetPermission = 30, // u32 pen, text name, u8 permission -> bool
    SetPermission = 31, // u32 pen, text name, u8 permission, bool
    GetOption = 32, // u32 pen, u8 option -> bool
    SetOption = 33, // u32 pen, u8 option, bool
    SendNotification = 34, // u32 pen, bytes
    SendSamples = 35, // u32 pen, u32 count, count x sample (PenSamples.h), nothing after
};

// The pen events carry the pen's attributes (PenAttributes.h), so that a
// manager that asked for a replica at Hello never needs to ask for them.
enum class Event : uint16_t {
    PenAvailable = 100, // u32 pen, PenAttributes
    PenUnavailable = 101, // u32 pen, u8 PenGone
    PenChanged = 102, // u32 pen, PenAttributes, bool quiet (no pen callback reports it: a new hint)
    Notification = 103, // u32 pen, u8 notification type, bytes
    Samples = 104, // u32 pen, u32 coalesced, u32 count, count x sample (PenSamples.h), nothing after
    PenCreated = 110, // text serial
    PenForgotten = 111, // text serial
};

enum class Role : uint8_t { Manager = 0, Emulator = 1 };

// What a client asks for at Hello.
enum HelloFlags : uint8_t {
    // A manager's replica: before the reply to Hello, one PenAvailable for
    // every present pen, then every pen event, whether subscribed or not, and
    // a PenUnavailable (Forgotten) for every pen forgotten while absent.
    HelloReplica = 1,
};

// Why a PenUnavailable.
enum class PenGone : uint8_t { Detached = 0, Forgotten = 1 };

// Every reply starts with u32 Status and text details (empty on success).
enum class Status : uint32_t {
    Ok = 0,
    BadArgument = 1, // the caller named something wrongly or gave bad values
    NoSuchPen = 2, // the pen handle's pen is gone
    AccessDenied = 3, // wrong password, forbidden object access
    TemporaryBlocked = 4, // too many wrong passwords
    ObjectNotFound = 5,
    Refused = 6, // the pen refuses the request (NoReattach, ...)
    NotPresent = 7, // the pen is not attached
    Failure = 8, // the service failed (store error, ...)
    NotSupported = 9,
    Protocol = 10, // malformed request
};

enum class TextField : uint8_t { Id = 0, Serial = 1, Firmware = 2, Name = 3, Address = 4, Hint = 5 };

enum class NumberField : uint8_t {
    Vid = 0,
    Pid = 1,
    PenType = 2,
    ConnectionType = 3,
    Charging = 4,
    ProtectionEnabled = 5,
    ProtectionLocked = 6,
};

// Wanted kind on GetObject, given kind on PutObject.
enum class ObjectKind : uint8_t { Any = 0, Json = 1, Binary = 2, Detect = 3 };

// Requests that may change what the pen events tell managers; a client that
// made one may find another manager's replica behind until that one's Sync.
constexpr bool ChangesPenAttributes(Op op)
{
    switch (op) {
    case Op::SetPassword:
    case Op::ClearPassword:
    case Op::Unlock:
    case Op::ChangePassword:
    case Op::Attach:
    case Op::Detach:
    case Op::Forget:
        return true;
    default:
        return false;
    }
}

inline constexpr uint8_t ConnectionUSB = 0;
inline constexpr uint8_t ConnectionBluetooth = 1;
inline constexpr uint8_t PermissionCount = 3; // Read, Write, Remove
inline constexpr uint8_t OptionCount = 9; // SlowIO ... FailFirmwareBootVerification

} // namespace OrvexTOV::Wire
