// Typed layer over the emulator half of libOrvexTOVAPI: statuses become
// exceptions, handles become objects, library-owned results become copies.
#pragma once

#include <OrvexTOVAPI.h>

#include <array>
#include <cstddef> // size_t
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Orvex::PenEmulatorAPI {

// Never a valid emulator or pen handle; copied from the library at start-up.
extern const uint32_t InvalidHandle;

// A library enumeration value paired with its display name.
template <typename T> struct EnumItem {
    T value;
    // Borrowed, never freed by the item. A null name is allowed: Find skips such an entry, so it
    // can't be matched by any key.
    const char* name;

    // The first of `items` whose name equals `key` exactly (same length, same
    // bytes, case-sensitive), else `fallback`.
    template <typename Container, typename Key, typename Item>
    static const Item& Find(const Key& key, const Container& items, const Item& fallback)
    {
        // The view only borrows the characters of `key`, which is enough because it isn't used
        // after the loop. A null C string becomes the empty view and so matches only an item whose
        // name is empty.
        const std::string_view wanted = AsView(key);
        // Returns a reference to an element of `items`, or to `fallback` itself, so both must
        // outlive the use of the result. With Errors::All and Errors::Default, the key "Timed out"
        // yields the Timeout entry, while "timed out" matches nothing and yields the "General
        // failure" item.
        for (const Item& item : items) {
            // The null test must come first: building a string_view from a null pointer is
            // undefined behaviour.
            if (item.name != nullptr && std::string_view(item.name) == wanted)
                return item;
        }
        return fallback;
    }

private:
    static std::string_view AsView(const char* key)
    {
        return key != nullptr ? std::string_view(key) : std::string_view();
    }
    static std::string_view AsView(std::string_view key) { return key; }
};

namespace Errors {
inline constexpr EnumItem<_OrvexPenEmulatorStatus> InvalidHandle { OrvexPenEmulatorStatusInvalidHandle,
    "Invalid handle" };
inline constexpr EnumItem<_OrvexPenEmulatorStatus> BadArgument { OrvexPenEmulatorStatusBadArgument, "Bad argument" };
inline constexpr EnumItem<_OrvexPenEmulatorStatus> ConnectionFailure { OrvexPenEmulatorStatusConnectionFailure,
    "Connection failure" };
inline constexpr EnumItem<_OrvexPenEmulatorStatus> Failure { OrvexPenEmulatorStatusFailure, "General failure" };
inline constexpr EnumItem<_OrvexPenEmulatorStatus> NotSupported { OrvexPenEmulatorStatusNotSupported, "Not supported" };
inline constexpr EnumItem<_OrvexPenEmulatorStatus> Timeout { OrvexPenEmulatorStatusTimeout, "Timed out" };

inline constexpr std::array<EnumItem<_OrvexPenEmulatorStatus>, 6> All { InvalidHandle, BadArgument, ConnectionFailure,
    Failure, NotSupported, Timeout };
// A copy of the Failure item, so it carries the same value and name. A result of "General failure"
// from a search with this fallback therefore doesn't tell a match from a miss.
inline constexpr EnumItem<_OrvexPenEmulatorStatus> Default = Failure;
} // namespace Errors

namespace PenConnectionTypes {
inline constexpr EnumItem<_OrvexPenEmulatorPenConnectionType> USB { OrvexPenEmulatorPenConnectionTypeUSB, "USB" };
inline constexpr EnumItem<_OrvexPenEmulatorPenConnectionType> Bluetooth { OrvexPenEmulatorPenConnectionTypeBluetooth,
    "Bluetooth" };

inline constexpr std::array<EnumItem<_OrvexPenEmulatorPenConnectionType>, 2> All { USB, Bluetooth };
inline constexpr EnumItem<_OrvexPenEmulatorPenConnectionType> Default = USB;
} // namespace PenConnectionTypes

namespace PenObjectPermissions {
inline constexpr EnumItem<_OrvexPenEmulatorPenObjectPermission> Read { OrvexPenEmulatorPenObjectPermissionRead,
    "Read" };
inline constexpr EnumItem<_OrvexPenEmulatorPenObjectPermission> Write { OrvexPenEmulatorPenObjectPermissionWrite,
    "Write" };
inline constexpr EnumItem<_OrvexPenEmulatorPenObjectPermission> Remove { OrvexPenEmulatorPenObjectPermissionRemove,
    "Remove" };
} // namespace PenObjectPermissions

namespace PenOptions {
using Item = EnumItem<_OrvexPenEmulatorPenOption>;
inline constexpr Item SlowIO { OrvexPenEmulatorPenOptionSlowIO, "SlowIO" };
inline constexpr Item VerySlowIO { OrvexPenEmulatorPenOptionVerySlowIO, "VerySlowIO" };
inline constexpr Item UltraSlowIO { OrvexPenEmulatorPenOptionUltraSlowIO, "UltraSlowIO" };
inline constexpr Item NoReattach { OrvexPenEmulatorPenOptionNoReattach, "NoReattach" };
inline constexpr Item FailFactoryReset { OrvexPenEmulatorPenOptionFailFactoryReset, "FailFactoryReset" };
inline constexpr Item FailRebootPen { OrvexPenEmulatorPenOptionFailRebootPen, "FailRebootPen" };
inline constexpr Item FailFirmwareUpload { OrvexPenEmulatorPenOptionFailFirmwareUpload, "FailFirmwareUpload" };
inline constexpr Item FailFirmwareInstall { OrvexPenEmulatorPenOptionFailFirmwareInstall, "FailFirmwareInstall" };
inline constexpr Item FailFirmwareBootVerification { OrvexPenEmulatorPenOptionFailFirmwareBootVerification,
    "FailFirmwareBootVerification" };
} // namespace PenOptions

// A failed library call: the status as returned, the library's details of it,
// and the text what() gives ("<Errors name>" or "<Errors name> (<details>)").
class Exception : public std::exception {
public:
    Exception(_OrvexPenEmulatorStatus status, const std::string& details);
    const char* what() const noexcept override;

    // Kept next to the text so that a handler can branch on the status instead of parsing the
    // message.
    _OrvexPenEmulatorStatus status;
    std::string details;
    // For example, a timeout with the details "pen busy" reads "Timed out (pen busy)", and with
    // empty details just "Timed out".
    std::string message;
};

using PenEventHandler = std::function<void(const std::string&)>;

class IPen {
public:
    struct ObjectInfo {
        std::string name;
        size_t size = 0;
    };

    virtual ~IPen() = default;
    virtual std::string GetSerial() = 0;
    virtual unsigned short GetPID() = 0;
    virtual unsigned short GetVID() = 0;
    virtual std::set<_OrvexPenEmulatorPenConnectionType> GetConnections() = 0;
    virtual void Attach(_OrvexPenEmulatorPenConnectionType type) = 0;
    virtual void Detach(_OrvexPenEmulatorPenConnectionType type) = 0;
    virtual void Forget() = 0;
    virtual std::vector<ObjectInfo> GetObjectsInfo() = 0;
    virtual std::string GetJsonObject(const std::string& id) = 0;
    virtual void PutJsonObject(const std::string& id, const std::string& json) = 0;
    virtual std::vector<char> GetBinaryObject(const std::string& id) = 0;
    virtual void PutBinaryObject(const std::string& id, const std::vector<char>& bytes) = 0;
    virtual void DeleteObject(const std::string& id) = 0;
    virtual void GetObjectWithPath(const std::string& id, const std::string& path) = 0;
    virtual void PutObjectWithPath(const std::string& id, const std::string& path) = 0;
    virtual bool GetObjectPermission(const std::string& id, _OrvexPenEmulatorPenObjectPermission permission) = 0;
    virtual void SetObjectPermission(
        const std::string& id, _OrvexPenEmulatorPenObjectPermission permission, bool allowed)
        = 0;
    virtual bool GetOption(_OrvexPenEmulatorPenOption option) = 0;
    virtual void SetOption(_OrvexPenEmulatorPenOption option, bool enabled) = 0;
    virtual void SendNotification(const std::vector<char>& bytes) = 0;
};

class IEmulator {
public:
    virtual ~IEmulator() = default;
    // Both handlers are passed together, so replacing just one means supplying the other again.
    virtual void SetEventHandlers(PenEventHandler onPenCreated, PenEventHandler onPenForgotten) = 0;
    // The order is `pid`, then `vid`. Both have the same type, so swapped arguments compile
    // without complaint.
    virtual std::shared_ptr<IPen> CreatePen(const std::string& serial, unsigned short pid, unsigned short vid) = 0;
    virtual std::vector<std::shared_ptr<IPen>> GetPens() = 0;
    virtual std::shared_ptr<IPen> GetPen(const std::string& serial) = 0;

    // A new emulator instance of the library under `name`; throws Exception.
    static std::shared_ptr<IEmulator> Create(const std::string& name);
};

// The library's event callbacks: they find the Emulator in the context.
struct EntryOf {
    // Static, so that it can be passed as a plain function pointer; `context` carries the Emulator
    // in place of `this`.
    static void PenCreated(const char* serial, void* context);
    static void PenForgotten(const char* serial, void* context);
};

// Owns one emulator handle. Stays at one address: the library holds it as
// the context of its event callbacks.
class Emulator final : public IEmulator {
public:
    explicit Emulator(const std::string& name);
    ~Emulator() override;
    // Deleting the copy operations also leaves the class without moves, so the address given to
    // the library can't go stale that way and the handle has one owner.
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void SetEventHandlers(PenEventHandler onPenCreated, PenEventHandler onPenForgotten) override;
    std::shared_ptr<IPen> CreatePen(const std::string& serial, unsigned short pid, unsigned short vid) override;
    // Emulator has no pen list among its members, so identify a pen by its serial rather than by
    // comparing pointers.
    std::vector<std::shared_ptr<IPen>> GetPens() override;
    std::shared_ptr<IPen> GetPen(const std::string& serial) override;

private:
    // The callbacks receive only a serial and a context pointer, and need this access to reach the
    // private handlers.
    friend struct EntryOf;

    OrvexPenEmulatorHandle handle;
    // Members are destroyed after the destructor body has run, so both handlers still exist while
    // that body executes.
    PenEventHandler onPenCreated;
    PenEventHandler onPenForgotten;
};

// Owns one library reference on a pen handle.
class Pen final : public IPen {
public:
    // Takes over the caller's reference. Wrapping the same handle twice needs two references;
    // `explicit` keeps a raw handle from turning into an owner by accident.
    explicit Pen(OrvexPenEmulatorPenHandle handle);
    ~Pen() override;
    Pen(const Pen&) = delete;
    Pen& operator=(const Pen&) = delete;

    std::string GetSerial() override;
    unsigned short GetPID() override;
    unsigned short GetVID() override;
    std::set<_OrvexPenEmulatorPenConnectionType> GetConnections() override;
    void Attach(_OrvexPenEmulatorPenConnectionType type) override;
    void Detach(_OrvexPenEmulatorPenConnectionType type) override;
    void Forget() override;
    std::vector<ObjectInfo> GetObjectsInfo() override;
    std::string GetJsonObject(const std::string& id) override;
    void PutJsonObject(const std::string& id, const std::string& json) override;
    std::vector<char> GetBinaryObject(const std::string& id) override;
    void PutBinaryObject(const std::string& id, const std::vector<char>& bytes) override;
    void DeleteObject(const std::string& id) override;
    void GetObjectWithPath(const std::string& id, const std::string& path) override;
    void PutObjectWithPath(const std::string& id, const std::string& path) override;
    bool GetObjectPermission(const std::string& id, _OrvexPenEmulatorPenObjectPermission permission) override;
    void SetObjectPermission(
        const std::string& id, _OrvexPenEmulatorPenObjectPermission permission, bool allowed) override;
    bool GetOption(_OrvexPenEmulatorPenOption option) override;
    void SetOption(_OrvexPenEmulatorPenOption option, bool enabled) override;
    void SendNotification(const std::vector<char>& bytes) override;

private:
    OrvexPenEmulatorPenHandle handle;
};

} // namespace Orvex::PenEmulatorAPI
